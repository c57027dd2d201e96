#include "embedded/row_stream.h"

#include <utility>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace {

using quivel_sql::SqlError;
using quivel_sql::SqlValue;
using Row = std::vector<SqlValue>;

// Outcomes of a read session (core/kv/owned.h): exhausted, closed, failed.
constexpr std::uint8_t kExhausted = 0;
constexpr std::uint8_t kClosed = 1;
constexpr std::uint8_t kFailed = 3;

std::unexpected<Error> e020(std::string message) {
  return fail(SqlError(SqlError::Kind::Execution, "QUIVEL-E020", std::move(message)));
}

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

Result<void> SqlRowStream::end(std::uint8_t read_outcome) {
  if (ended_) return {};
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
    auto row = produce(**entry);
    if (!row) {
      (void)end(kFailed);
      return fail(std::move(row).error());
    }
    if (*row) return std::move(*row);
  }
}

Result<std::optional<Row>> SqlRowStream::produce(const quivel_core::KVPair& entry) {
  // Rows the filter or OFFSET skips leave their buffer to the next one.
  Row& row = row_;
  row.clear();
  if (plan_.source) {
    auto key = quivel_sql::KeyEncoder::decode_row_key(entry.key);
    if (!key) return fail(SqlError::from(std::move(key).error()));
    if (key->first != plan_.source->table_id) return e020("owned table cursor yielded a row from another table");
    if (auto decoded = quivel_sql::RowCodec::decode_into(entry.value, row); !decoded) {
      return fail(SqlError::from(std::move(decoded).error()));
    }
  }
  if (plan_.filter) {
    const quivel_sql::evaluator::EvalContext ctx{row, statement_timestamp_};
    auto kept = quivel_sql::evaluator::evaluate(*plan_.filter, ctx);
    if (!kept) return fail(SqlError::from(std::move(kept).error()));
    const auto* flag = kept->get_if<SqlValue::Boolean>();
    if (flag == nullptr || !flag->value) return std::optional<Row>();
  }
  if (plan_.offset > 0) {
    --plan_.offset;
    return std::optional<Row>();
  }
  Row out;
  if (const auto* all = std::get_if<quivel_sql::projection::All>(&plan_.projection)) {
    if (row.size() != all->columns.size()) return e020("owned stream projection no longer matches the table schema");
    out = std::move(row);
  } else {
    const auto& columns = std::get<quivel_sql::projection::Columns>(plan_.projection).columns;
    auto projected = owned_sql::project_row(columns, row);
    if (!projected) return fail(std::move(projected).error());
    out = std::move(*projected);
  }
  if (plan_.limit && *plan_.limit > 0) --*plan_.limit;
  return std::optional<Row>(std::move(out));
}

}  // namespace quivel_embedded
