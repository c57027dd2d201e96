/*
 * Serves the rows of a SELECT plan through a registered lease that can also be ended from outside,
 * producing them ahead in runs. Raw entries are read from the lease into entries_, turned into
 * rows in ahead_, and handed out one per call; whatever ends production is kept in stop_ and met
 * only after the rows before it are delivered. The lease's outcome is copied into terminal_ at the
 * start of calls, and the first terminal state set is final. mutex_ guards the rows, the stop and
 * the terminal state, and is not held during calls on the lease.
 */
#include "embedded/sql_result_stream.h"

#include <algorithm>
#include <utility>

#include "embedded/database.h"
#include "embedded/stream_row.h"
#include "embedded/stream_value_bytes.h"
#include "sql/evaluator/context.h"

namespace quivel_embedded {

namespace {

using quivel_core::OwnedSessionState;
using Row = std::vector<quivel_sql::SqlValue>;

// The error a call gets on a stream that has already ended, so asking again after a failure
// repeats that failure. next_native_row deals with Open and Exhausted before it comes here.
NativeStreamError terminal_error(StreamTerminal terminal, const std::optional<NativeStreamError>& failure) {
  switch (terminal) {
    case StreamTerminal::Closed:
      return {"stream is closed", std::string(stream_code::kClosed)};
    case StreamTerminal::Cancelled:
      return {"stream was cancelled", std::string(stream_code::kCancelled)};
    case StreamTerminal::TimedOut:
      return {"stream timed out", std::string(stream_code::kTimeout)};
    case StreamTerminal::ResourceLimit:
      return {"stream row exceeds resource_limit_bytes", std::string(stream_code::kResourceLimit)};
    case StreamTerminal::Open:
    case StreamTerminal::Exhausted:
    case StreamTerminal::Failed:
      break;
  }
  if (failure) return *failure;
  // Reached when the lease ended as failed without an error of its own being stored in the stream.
  return {"stream failed", std::string(stream_code::kFailure)};
}

// A lease has no outcome for a timeout or an oversized row. Those finish it as Cancelled or
// Failed, and their callers set the finer terminal themselves instead of going through here.
StreamTerminal terminal_of(LeaseOutcome outcome) {
  switch (outcome) {
    case LeaseOutcome::Exhausted:
      return StreamTerminal::Exhausted;
    case LeaseOutcome::Closed:
      return StreamTerminal::Closed;
    case LeaseOutcome::Cancelled:
      return StreamTerminal::Cancelled;
    case LeaseOutcome::Failed:
      break;
  }
  return StreamTerminal::Failed;
}

// Says what can still be done with the transaction the stream reads in; a stream opened on a
// database has no such session and reports "none".
std::string_view transaction_effect(const std::optional<quivel_core::OwnedTransactionSession>& session) {
  if (!session) return "none";
  switch (session->status()) {
    case OwnedSessionState::Idle:
    case OwnedSessionState::StepSucceeded:
      return "committable";
    case OwnedSessionState::Leased:
      return "active";
    case OwnedSessionState::StepFailed:
      return "must_abort";
    case OwnedSessionState::Committed:
    case OwnedSessionState::RolledBack:
    case OwnedSessionState::Finishing:
      break;
  }
  return "closed";
}

// Outcomes of a read session (core/kv/owned.h).
constexpr std::uint8_t kReadFailed = 3;

// The most entries a stream reads ahead at a time.
constexpr std::size_t kMostEntriesAhead = 128;
// Rows produced ahead stop at this many bytes.
constexpr std::uint64_t kMostBytesAhead = 1 << 20;

quivel_core::Result<quivel_core::OwnedKVScanPtr> open_plan_cursor(const OwnedSqlStreamPlan& plan,
                                                                  quivel_core::OwnedKVTransaction& txn) {
  return plan.open_cursor([&](std::string_view prefix) { return txn.scan_prefix(prefix); });
}

}  // namespace

std::string_view terminal_text(StreamTerminal terminal) {
  switch (terminal) {
    case StreamTerminal::Open:
      return "open";
    case StreamTerminal::Exhausted:
      return "exhausted";
    case StreamTerminal::Closed:
      return "closed";
    case StreamTerminal::Cancelled:
      return "cancelled";
    case StreamTerminal::TimedOut:
      return "timed_out";
    case StreamTerminal::ResourceLimit:
      return "resource_limit";
    case StreamTerminal::Failed:
      break;
  }
  return "failed";
}

NativeSqlStream::NativeSqlStream(OwnedSqlStreamPlan plan, StreamOptions options,
                                 std::optional<quivel_core::OwnedTransactionSession> session, StreamLease lease)
    : plan_(std::move(plan)),
      resource_limit_bytes_(options.resource_limit_bytes),
      deadline_(options.deadline),
      statement_timestamp_(quivel_sql::evaluator::context::current_statement_timestamp()),
      session_(std::move(session)),
      lease_(std::move(lease)) {
  // Built once and shared by pointer with each row handed out, so rows copy no column names and
  // may outlive the stream.
  std::vector<std::string> names;
  names.reserve(plan_.columns.size());
  for (const auto& column : plan_.columns) names.push_back(column.name);
  names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
}

quivel_core::Result<std::shared_ptr<NativeSqlStream>> NativeSqlStream::open_database(
    const Database& database, std::shared_ptr<const StreamControl> control, StreamRegistry& registry,
    OwnedSqlStreamPlan plan, StreamOptions options) {
  quivel_core::OwnedKVTransactionPtr txn =
      database.store().begin_owned_kv_transaction(quivel_core::TxnMode::ReadOnly);
  // A transaction in another mode is rolled back before the refusal, not left open.
  if (txn->mode() != quivel_core::TxnMode::ReadOnly) {
    (void)txn->rollback();
    return quivel_core::fail(
        quivel_core::Error::InvalidParameter{"owned_read_session", "requires a read-only transaction"});
  }
  std::shared_ptr<quivel_core::OwnedReadInner> session = quivel_core::new_read_session(std::move(txn));
  quivel_core::OwnedReadLease lease(session);
  auto cursor = lease.run([&](quivel_core::OwnedKVTransaction& t) { return open_plan_cursor(plan, t); });
  if (!cursor) {
    (void)lease.finish(kReadFailed);
    return quivel_core::fail(std::move(cursor).error());
  }
  // Registered only after the cursor has opened, so a failed open has just its own lease to finish
  // and leaves no entry in the registry. From here the hold keeps session and lease together.
  StreamLease registered = StreamLease::register_lease(std::move(control), registry, std::move(*cursor),
                                                       ReadHold{std::move(session), std::move(lease)});
  return std::shared_ptr<NativeSqlStream>(
      new NativeSqlStream(std::move(plan), options, std::nullopt, std::move(registered)));
}

quivel_core::Result<std::shared_ptr<NativeSqlStream>> NativeSqlStream::open_transaction(
    std::shared_ptr<const StreamControl> control, StreamRegistry& registry,
    const quivel_core::OwnedTransactionSession& session, OwnedSqlStreamPlan plan, StreamOptions options) {
  // The stream keeps its own copy of the session handle: one goes into the hold, the other stays
  // in session_, where status reads the transaction's state.
  quivel_core::OwnedTransactionSession handle(session);
  auto lease = handle.acquire_lease();
  if (!lease) return quivel_core::fail(std::move(lease).error());
  auto cursor = lease->run([&](quivel_core::OwnedKVTransaction& t) { return open_plan_cursor(plan, t); });
  if (!cursor) {
    (void)lease->finish(true);
    return quivel_core::fail(std::move(cursor).error());
  }
  StreamLease registered = StreamLease::register_lease(std::move(control), registry, std::move(*cursor),
                                                       TransactionHold{handle, std::move(*lease)});
  return std::shared_ptr<NativeSqlStream>(
      new NativeSqlStream(std::move(plan), options, std::move(handle), std::move(registered)));
}

// The first terminal state wins: a stream already Cancelled stays so when a later step reports
// Failed. An error is stored only together with Failed, the one state for which terminal_error
// looks it up.
void NativeSqlStream::set_terminal_native(StreamTerminal terminal, std::optional<NativeStreamError> failure) {
  std::lock_guard lock(mutex_);
  if (terminal_ != StreamTerminal::Open) return;
  terminal_ = terminal;
  if (terminal == StreamTerminal::Failed) failure_ = std::move(failure);
}

// Brings in an end that came through the lease, such as a cancellation from outside. An empty
// outcome means the lease still runs, and nothing changes.
StreamResult<void> NativeSqlStream::sync_terminal_from_lease() {
  auto outcome = lease_.terminal_without_access_check_native();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (*outcome) set_terminal_native(terminal_of(**outcome));
  return {};
}

// Ending an ended stream succeeds and does nothing. The lease is finished before terminal_ is set,
// so when finishing fails the stream does not claim an end that the lease did not confirm. The
// lock is dropped in between because both the lease call and set_terminal_native must run without
// it.
StreamResult<void> NativeSqlStream::end_native(LeaseOutcome outcome, StreamTerminal terminal) {
  if (auto synced = sync_terminal_from_lease(); !synced) return synced;
  {
    std::lock_guard lock(mutex_);
    if (terminal_ != StreamTerminal::Open) return {};
  }
  if (auto finished = lease_.finish_native(outcome); !finished) return finished;
  set_terminal_native(terminal);
  return {};
}

// Like end_native with Closed, except that the lease must first pass its open check.
StreamResult<void> NativeSqlStream::exit_native() {
  if (auto synced = sync_terminal_from_lease(); !synced) return synced;
  {
    std::lock_guard lock(mutex_);
    if (terminal_ != StreamTerminal::Open) return {};
  }
  // A refused check leaves the stream open.
  if (auto open = lease_.ensure_native_open(); !open) return open;
  if (auto finished = lease_.finish_native(LeaseOutcome::Closed); !finished) return finished;
  set_terminal_native(StreamTerminal::Closed);
  return {};
}

std::unexpected<NativeStreamError> NativeSqlStream::timeout_native() {
  // The lease records a cancellation, while the stream keeps TimedOut, so later calls still report
  // a timeout.
  if (auto finished = lease_.finish_native(LeaseOutcome::Cancelled); !finished) {
    return std::unexpected(std::move(finished).error());
  }
  set_terminal_native(StreamTerminal::TimedOut);
  return stream_fail(stream_code::kTimeout, "stream timed out");
}

// An error from finishing the lease is dropped in favour of the one that caused the failure. That
// error is copied into the stream for later calls and then moved to the caller.
std::unexpected<NativeStreamError> NativeSqlStream::fail_native(NativeStreamError error) {
  (void)lease_.finish_native(LeaseOutcome::Failed);
  set_terminal_native(StreamTerminal::Failed, error);
  return std::unexpected(std::move(error));
}

// A SQL error keeps its own code and text; the others share the general failure code.
std::unexpected<NativeStreamError> NativeSqlStream::fail_embedded_native(const Error& error) {
  if (const quivel_sql::SqlError* sql = error.sql()) return fail_native({sql->display(), sql->code()});
  return fail_native({error.message(), std::string(stream_code::kFailure)});
}

StreamResult<std::optional<NativeSqlRow>> NativeSqlStream::end_exhausted() {
  if (auto finished = lease_.finish_native(LeaseOutcome::Exhausted); !finished) {
    return std::unexpected(std::move(finished).error());
  }
  set_terminal_native(StreamTerminal::Exhausted);
  return std::optional<NativeSqlRow>();
}

// Each turn of the loop hands out a row already produced, meets the stop behind those rows, or
// produces more and tries again. If the third of five entries fails to decode, the first two calls
// still return their rows and the third returns the error.
StreamResult<std::optional<NativeSqlRow>> NativeSqlStream::next_native_row() {
  if (auto synced = sync_terminal_from_lease(); !synced) return std::unexpected(std::move(synced).error());
  {
    std::lock_guard lock(mutex_);
    if (terminal_ == StreamTerminal::Exhausted) return std::optional<NativeSqlRow>();
    if (terminal_ != StreamTerminal::Open) return std::unexpected(terminal_error(terminal_, failure_));
  }
  const auto statement = quivel_sql::evaluator::context::begin_statement_at(statement_timestamp_);
  for (;;) {
    // Tested before the buffered rows, so a call past the deadline times out even when rows are
    // ready.
    if (expired()) return timeout_native();
    std::optional<AheadStop> stop;
    // The check made before every read, made before every row handed out.
    if (auto open = lease_.ensure_native_open(); !open) {
      {
        // A stream at its LIMIT ends without it, as it reads nothing more.
        std::lock_guard lock(mutex_);
        if (ahead_at_ == ahead_.size() && stop_ && stop_->kind == AheadStop::Kind::Limit) {
          stop = std::move(stop_);
          stop_.reset();
        }
      }
      if (stop) return meet(std::move(*stop));
      return fail_native(std::move(open).error());
    }
    {
      std::lock_guard lock(mutex_);
      if (ahead_at_ < ahead_.size()) {
        // Counted when handed out, not when produced, so status leaves out rows still waiting in
        // ahead_.
        ++rows_delivered_;
        return std::optional<NativeSqlRow>(NativeSqlRow{names_, std::move(ahead_[ahead_at_++])});
      }
      stop = std::move(stop_);
      // Moving from an optional leaves it engaged, so it has to be cleared or the same stop would
      // be met twice.
      stop_.reset();
    }
    if (stop) return meet(std::move(*stop));
    // Called without the lock, which it takes itself. It may yield neither a row nor a stop, when
    // a whole run is filtered out; the loop then calls it again.
    produce_ahead();
  }
}

// Refills ahead_ from the entries in hand, reading a new run only when those are used up. The
// caller must have handed out the earlier rows and met any stop, because ahead_ is emptied here.
void NativeSqlStream::produce_ahead() {
  using Kind = AheadStop::Kind;
  // Entries can be left from the last run when its rows reached the byte cap; they are used before
  // the cursor is read again.
  if (entries_at_ == entries_end_.count) {
    std::size_t most = run_entries_;
    {
      std::lock_guard lock(mutex_);
      if (plan_.limit) {
        if (*plan_.limit == 0) {
          stop_ = AheadStop{Kind::Limit, std::nullopt, std::nullopt};
          return;
        }
        // Each row left to produce takes an entry at least, and so does
        // each row OFFSET skips: no more are read past a LIMIT.
        if (*plan_.limit < most) {
          // LIMIT 3 with OFFSET 4 at a run of 32 asks for 3 + 4 = 7 entries. Capping the offset at
          // the run size keeps the sum from overflowing for a huge OFFSET.
          most = static_cast<std::size_t>(*plan_.limit + std::min<std::uint64_t>(plan_.offset, most));
        }
      }
    }
    // Sets the size of the next run, not this one: after 8 come 32, then 128, where it stays. A
    // caller who wants a few rows thus pays for few reads.
    run_entries_ = std::min(run_entries_ * 4, kMostEntriesAhead);
    entries_end_ = lease_.read_entries(most, entries_);
    entries_at_ = 0;
  }
  std::lock_guard lock(mutex_);
  ahead_.clear();
  ahead_at_ = 0;
  std::uint64_t ahead_bytes = 0;
  while (entries_at_ < entries_end_.count) {
    // Tested again for each entry, as producing a row counts the limit down. Entries read beyond
    // the last row wanted are not decoded.
    if (plan_.limit && *plan_.limit == 0) {
      stop_ = AheadStop{Kind::Limit, std::nullopt, std::nullopt};
      return;
    }
    // Offers a row given back through give_back_rows, so that its buffer can serve again in place
    // of a new allocation.
    Row* spare = spare_rows_.empty() ? nullptr : &spare_rows_.back();
    auto produced = produce_stream_row(plan_, entries_[entries_at_++], scratch_, statement_timestamp_, spare);
    // A spare whose buffer was taken is spent; one a skipped row left whole
    // waits for the next.
    if (spare != nullptr && spare->capacity() == 0) spare_rows_.pop_back();
    if (!produced) {
      // Only recorded here: the rows already in ahead_ are delivered before the error is.
      stop_ = AheadStop{Kind::Failed, std::nullopt, std::move(produced).error()};
      return;
    }
    // The entry was filtered out or skipped for OFFSET; it used up a place in the run but gives no
    // row.
    if (!*produced) continue;
    // Each row by itself: nothing accumulates across rows.
    std::uint64_t bytes = 0;
    for (const auto& value : **produced) bytes += estimated_value_bytes(value);
    // A row of exactly the limit passes: at 100 bytes allowed, 100 is delivered and 101 stops the
    // stream.
    if (!(*produced)->empty() && bytes > resource_limit_bytes_) {
      stop_ = AheadStop{Kind::OverLimit, std::nullopt, std::nullopt};
      return;
    }
    ahead_.push_back(std::move(**produced));
    // Large rows are not held many at a time: the entries left wait.
    ahead_bytes += bytes;
    if (ahead_bytes >= kMostBytesAhead) return;
  }
  // With the run worked through, the way the read stopped becomes the stream's stop. A full run
  // sets none, so the next call reads on.
  switch (entries_end_.stop) {
    case StreamLease::ReadStop::Full:
      break;
    case StreamLease::ReadStop::CursorEnd:
      stop_ = AheadStop{Kind::CursorEnd, std::nullopt, std::nullopt};
      break;
    case StreamLease::ReadStop::Ended:
      stop_ = AheadStop{Kind::LeaseEnded, std::nullopt, std::nullopt};
      break;
    case StreamLease::ReadStop::Failed:
      stop_ = AheadStop{Kind::ReadFailed, entries_end_.failure, std::nullopt};
      break;
  }
}

// Turns a stop into the stream's terminal state and the caller's result, once the rows before it
// are gone. Limit, failures and oversized rows are settled inside the switch; the cursor's end and
// a lease ended elsewhere go on to the shared part below.
StreamResult<std::optional<NativeSqlRow>> NativeSqlStream::meet(AheadStop stop) {
  using Kind = AheadStop::Kind;
  switch (stop.kind) {
    case Kind::Limit:
      return end_exhausted();
    case Kind::CursorEnd:
      if (auto finished = lease_.finish_native(LeaseOutcome::Exhausted); !finished) {
        return fail_native(std::move(finished).error());
      }
      break;
    case Kind::LeaseEnded:
      break;
    case Kind::ReadFailed:
      return fail_native(std::move(*stop.read_failure));
    case Kind::OverLimit:
      (void)lease_.finish_native(LeaseOutcome::Failed);
      // Set directly, since the lease's Failed would translate to the general failure and lose the
      // reason.
      set_terminal_native(StreamTerminal::ResourceLimit);
      return stream_fail(stream_code::kResourceLimit, "stream row exceeds resource_limit_bytes");
    case Kind::Failed:
      return fail_embedded_native(*stop.failure);
  }
  // The lease has ended, by the cursor's end or from outside.
  auto outcome = lease_.terminal_without_access_check_native();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // The result follows what the lease recorded, not what the stop suggested; with no outcome
  // recorded, the end counts as a failure.
  const LeaseOutcome ended = outcome->value_or(LeaseOutcome::Failed);
  set_terminal_native(terminal_of(ended));
  switch (ended) {
    case LeaseOutcome::Exhausted:
      return std::optional<NativeSqlRow>();
    case LeaseOutcome::Closed:
      return stream_fail(stream_code::kClosed, "stream is closed");
    case LeaseOutcome::Cancelled:
      return stream_fail(stream_code::kCancelled, "stream was cancelled");
    case LeaseOutcome::Failed:
      break;
  }
  return stream_fail(stream_code::kFailure, "stream ended unexpectedly");
}

// Takes back rows the caller is done with, for produce_ahead to refill. Rows beyond the cap are
// freed with the argument.
void NativeSqlStream::give_back_rows(std::vector<Row> rows) {
  std::lock_guard lock(mutex_);
  // Held at most as many as one read ahead produces.
  for (Row& row : rows) {
    if (spare_rows_.size() == kMostEntriesAhead) break;
    spare_rows_.push_back(std::move(row));
  }
}

StreamResult<SqlStreamStatus> NativeSqlStream::status() {
  // Synced first, so an end from outside shows here even if no row has been asked for since.
  if (auto synced = sync_terminal_from_lease(); !synced) return std::unexpected(std::move(synced).error());
  // Read before the stream lock: the session's own lock is never taken
  // under it.
  const std::string_view effect = transaction_effect(session_);
  std::lock_guard lock(mutex_);
  return SqlStreamStatus{terminal_, rows_delivered_, resource_limit_bytes_, effect};
}

}  // namespace quivel_embedded
