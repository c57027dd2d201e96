#pragma once

// NativeSqlStream: the rows of one streamable SELECT handed out one at a
// time, bounded by its stream options, with a terminal state that says how
// it ended. It is the engine half of the binding's SqlResultStream and the
// SQL source of its asynchronous streams, so nothing here touches Python
// objects: any thread may drive it, one call at a time.
//
// The stream lock guards the plan's counters and the terminal state; the
// cursor is read through the lease, under the lease's lock; the two are
// never held together, so a close on another thread either ends the lease
// before a read (which then finds it ended) or waits for the read in
// progress. The first terminal recorded wins.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kv/owned.h"
#include "embedded/owned_sql.h"
#include "embedded/stream_lease.h"
#include "embedded/stream_options.h"
#include "sql/storage/value.h"

namespace quivel_embedded {

class Database;

// In the order of the status texts.
enum class StreamTerminal : std::uint8_t { Open, Exhausted, Closed, Cancelled, TimedOut, ResourceLimit, Failed };

// "open", "exhausted", "closed", "cancelled", "timed_out", "resource_limit", "failed".
std::string_view terminal_text(StreamTerminal terminal);

// One handed-out row: the output names and one value per output column.
struct NativeSqlRow {
  std::shared_ptr<const std::vector<std::string>> names;  // shared by every row of the stream
  std::vector<quivel_sql::SqlValue> values;
};

struct SqlStreamStatus {
  StreamTerminal terminal = StreamTerminal::Open;
  std::uint64_t rows_delivered = 0;
  std::uint64_t resource_limit_bytes = 0;
  // "none" without a transaction; else "committable", "active", "must_abort" or "closed".
  std::string_view transaction_effect;
};

class NativeSqlStream {
 public:
  // Over a read-only read session of its own on `database`. A cursor that
  // cannot be opened finishes the session as failed. The stream holds the
  // store only through its lease, so a database closed with its streams
  // ended is let go by them.
  static quivel_core::Result<std::shared_ptr<NativeSqlStream>> open_database(
      const Database& database, std::shared_ptr<const StreamControl> control, StreamRegistry& registry,
      OwnedSqlStreamPlan plan, StreamOptions options);
  // Inside an explicit transaction, holding its session's lease until the
  // stream ends: refused ("transaction is closed") while another stream or
  // step holds it. A cursor that cannot be opened leaves the transaction
  // only a rollback.
  static quivel_core::Result<std::shared_ptr<NativeSqlStream>> open_transaction(
      std::shared_ptr<const StreamControl> control, StreamRegistry& registry,
      const quivel_core::OwnedTransactionSession& session, OwnedSqlStreamPlan plan, StreamOptions options);

  NativeSqlStream(const NativeSqlStream&) = delete;
  NativeSqlStream& operator=(const NativeSqlStream&) = delete;

  // The next row, none at the end, or the error of a stream that has
  // ended otherwise (again on every later call).
  StreamResult<std::optional<NativeSqlRow>> next_native_row();
  // No database check, so a stream closes also after its database closed
  // or from another thread; a no-op once ended.
  StreamResult<void> close_native() { return end_native(LeaseOutcome::Closed, StreamTerminal::Closed); }
  StreamResult<void> cancel_native() { return end_native(LeaseOutcome::Cancelled, StreamTerminal::Cancelled); }
  // The context manager's exit: like close, but after the database check.
  StreamResult<void> exit_native();

  StreamResult<SqlStreamStatus> status();

  // Rows handed out and done with, whose buffers later rows take: a row's
  // buffer is then allocated once, not once a row.
  void give_back_rows(std::vector<std::vector<quivel_sql::SqlValue>> rows);

  const StreamLease& lease() const { return lease_; }

 private:
  NativeSqlStream(OwnedSqlStreamPlan plan, StreamOptions options,
                  std::optional<quivel_core::OwnedTransactionSession> session, StreamLease lease);

  // Takes over an outcome the lease recorded from outside (a database
  // close) while the stream is still open.
  StreamResult<void> sync_terminal_from_lease();
  // Under the stream lock, first terminal wins.
  void set_terminal_native(StreamTerminal terminal, std::optional<NativeStreamError> failure = std::nullopt);
  StreamResult<void> end_native(LeaseOutcome outcome, StreamTerminal terminal);
  std::unexpected<NativeStreamError> timeout_native();
  std::unexpected<NativeStreamError> fail_native(NativeStreamError error);
  std::unexpected<NativeStreamError> fail_embedded_native(const Error& error);
  StreamResult<std::optional<NativeSqlRow>> end_exhausted();
  bool expired() const { return deadline_ && MonotonicInstant::now() >= *deadline_; }

  // What stopped the rows produced ahead, met once they are handed out.
  struct AheadStop {
    enum class Kind : std::uint8_t { Limit, CursorEnd, LeaseEnded, ReadFailed, OverLimit, Failed };
    Kind kind;
    std::optional<NativeStreamError> read_failure;  // ReadFailed
    std::optional<Error> failure;                   // Failed
  };
  // Reads entries under one hold of the lease lock and produces their rows
  // under one hold of the stream lock, up to what stops them.
  void produce_ahead();
  // Does what a row-by-row read does where it meets `stop`.
  StreamResult<std::optional<NativeSqlRow>> meet(AheadStop stop);

  std::mutex mutex_;  // the stream lock
  OwnedSqlStreamPlan plan_;
  StreamTerminal terminal_ = StreamTerminal::Open;
  std::optional<NativeStreamError> failure_;
  std::uint64_t rows_delivered_ = 0;
  std::vector<quivel_sql::SqlValue> scratch_;  // the row being decoded
  // Rows produced ahead of the consumer, from `ahead_at_` on not yet handed
  // out, then what stopped them: the cursor is read a run of entries at a
  // time, and each row is still handed out with the checks of a read, so
  // rows, errors and ends come where reading row by row meets them.
  std::vector<std::vector<quivel_sql::SqlValue>> ahead_;
  std::size_t ahead_at_ = 0;
  std::vector<std::vector<quivel_sql::SqlValue>> spare_rows_;  // given back
  std::optional<AheadStop> stop_;
  // The entries read (the first `entries_end_.count` of `entries_`), from
  // `entries_at_` on not yet produced, and how their read stopped; the
  // places are written over by the next read.
  std::vector<quivel_core::KVPair> entries_;
  std::size_t entries_at_ = 0;
  StreamLease::EntriesRead entries_end_;
  // The next read's length: few first, so that a stream stopped early
  // reads little, then four times as many each time.
  std::size_t run_entries_ = 8;
  std::shared_ptr<const std::vector<std::string>> names_;
  const std::uint64_t resource_limit_bytes_;
  const std::optional<MonotonicInstant> deadline_;
  // Every row reads the instant the stream opened at.
  const std::int64_t statement_timestamp_;
  const std::optional<quivel_core::OwnedTransactionSession> session_;
  const StreamLease lease_;
};

}  // namespace quivel_embedded
