/*
 * Pulls the rows of a plan from a KV cursor, opened either in a read session of its own or under
 * the lease of a caller's transaction. The stream takes the lease before it opens the cursor, so
 * the lease has an owner on each path out of an opener. Calls of next_row then read entries until
 * one yields a row, while exhaustion, an error, close and the destructor meet in end, where ended_
 * lets only the first of them release anything.
 */
#include "embedded/row_stream.h"

#include <utility>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/stream_row.h"
#include "sql/evaluator/context.h"

namespace quivel_embedded {

namespace {

using Row = std::vector<quivel_sql::SqlValue>;

// Outcomes of a read session (core/kv/owned.h): exhausted, closed, failed.
constexpr std::uint8_t kExhausted = 0;
constexpr std::uint8_t kClosed = 1;
constexpr std::uint8_t kFailed = 3;

}  // namespace

SqlRowStream::SqlRowStream(std::shared_ptr<Database> database, OwnedSqlStreamPlan plan) noexcept
    : database_(std::move(database)),
      plan_(std::move(plan)),
      statement_timestamp_(quivel_sql::evaluator::context::current_statement_timestamp()) {}

Result<SqlRowStream> SqlRowStream::open(std::shared_ptr<Database> database, OwnedSqlStreamPlan plan) {
  auto session = quivel_core::new_read_session(
      database->store().begin_owned_kv_transaction(quivel_core::TxnMode::ReadOnly));
  SqlRowStream stream(std::move(database), std::move(plan));
  stream.read_lease_.emplace(std::move(session));
  auto cursor = stream.read_lease_->run([&](quivel_core::OwnedKVTransaction& txn) {
    return stream.plan_.open_cursor([&](std::string_view prefix) { return txn.scan_prefix(prefix); });
  });
  if (!cursor) {
    (void)stream.read_lease_->finish(kFailed);
    // Set by hand because the lease was finished just above: the destructor's call of end would
    // otherwise finish it again, as closed.
    stream.ended_ = true;
    return fail(std::move(cursor).error());
  }
  stream.cursor_ = std::move(*cursor);
  return stream;
}

Result<SqlRowStream> SqlRowStream::open_in(const OwnedEmbeddedTransaction& transaction, OwnedSqlStreamPlan plan) {
  auto leased = LeasedStep::acquire(transaction.session());
  if (!leased) return fail(std::move(leased).error());
  SqlRowStream stream(transaction.database(), std::move(plan));
  stream.transaction_lease_.emplace(std::move(*leased));
  auto cursor = stream.transaction_lease_->run([&](quivel_core::OwnedKVTransaction& txn) {
    return stream.plan_.open_cursor([&](std::string_view prefix) { return txn.scan_prefix(prefix); });
  });
  if (!cursor) {
    (void)stream.end(kFailed);
    return fail(std::move(cursor).error());
  }
  stream.cursor_ = std::move(*cursor);
  return stream;
}

SqlRowStream::~SqlRowStream() { (void)end(kClosed); }

Result<void> SqlRowStream::close() { return end(kClosed); }

// Lets go of the cursor before the session or lease whose transaction it scans. A step that fails
// does not stop the later ones, and the first error is the one returned.
Result<void> SqlRowStream::end(std::uint8_t read_outcome) {
  if (ended_) return {};
  // Set before the releases, so a failed one is not tried again by a later close or by the
  // destructor.
  ended_ = true;
  Result<void> result = {};
  if (cursor_) {
    if (auto closed = cursor_->close(); !closed) result = fail(std::move(closed).error());
    cursor_.reset();
  }
  if (read_lease_) {
    if (auto finished = read_lease_->finish(read_outcome); !finished && result) {
      result = fail(std::move(finished).error());
    }
  }
  if (transaction_lease_) {
    if (auto finished = transaction_lease_->finish(Result<void>{}); !finished && result) result = finished;
  }
  return result;
}

Result<std::optional<Row>> SqlRowStream::next_row() {
  const auto statement = quivel_sql::evaluator::context::begin_statement_at(statement_timestamp_);
  for (;;) {
    if (ended_) return std::optional<Row>();
    // Tested before each read: LIMIT 0 ends the stream without reading an entry.
    if (plan_.limit && *plan_.limit == 0) {
      if (auto ended = end(kExhausted); !ended) return fail(std::move(ended).error());
      return std::optional<Row>();
    }
    auto entry = cursor_->next_entry();
    if (!entry) {
      (void)end(kFailed);
      return fail(std::move(entry).error());
    }
    if (!*entry) {
      if (auto ended = end(kExhausted); !ended) return fail(std::move(ended).error());
      return std::optional<Row>();
    }
    auto row = produce_stream_row(plan_, **entry, row_, statement_timestamp_);
    if (!row) {
      (void)end(kFailed);
      return fail(std::move(row).error());
    }
    // No row here means the filter or OFFSET dropped the entry, so the loop goes on to the next
    // one.
    if (*row) return std::move(*row);
  }
}

}  // namespace quivel_embedded
