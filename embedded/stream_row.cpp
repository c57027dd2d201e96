/*
 * Turns one cursor entry into at most one output row. The caller's scratch row carries the decoded
 * values from step to step, and the projection either moves them out or evaluates expressions over
 * them. An empty result means the entry was skipped, and an error ends the call at the step that
 * met it. Because the plan itself counts OFFSET and LIMIT down, entries have to be passed in
 * cursor order, once each.
 */
#include "embedded/stream_row.h"

#include <span>
#include <utility>
#include <variant>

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

std::unexpected<Error> e020(std::string message) {
  return fail(SqlError(SqlError::Kind::Execution, "QUIVEL-E020", std::move(message)));
}

// The row's own values moved out, when every projected column is a plain
// reference to a different column of the row: what evaluating them would
// copy. None otherwise.
std::optional<Row> move_plain_columns(std::span<const quivel_sql::ProjectedColumn> columns, Row& row, Row* spare) {
  constexpr std::uint64_t kTracked = 64;
  std::uint64_t seen = 0;  // the indexes taken; only rows this narrow are moved
  for (const auto& column : columns) {
    const auto* ref = std::get_if<quivel_sql::typed_expr::ColumnRef>(&column.expr.kind);
    // This first pass only checks, so a refusal leaves the row whole for project_row. An index of
    // 64 or more is refused because shifting a 64-bit mask that far is undefined.
    if (ref == nullptr || ref->column_index >= row.size() || ref->column_index >= kTracked) return std::nullopt;
    const std::uint64_t bit = std::uint64_t{1} << ref->column_index;
    // A second move of the same column would find a moved-from value. For columns 2, 0, 2 the mask
    // goes 4, then 5, and the third bit is already set.
    if ((seen & bit) != 0) return std::nullopt;
    seen |= bit;
  }
  Row out;
  if (spare != nullptr) {
    out = std::move(*spare);
    // Drops the old row's values but keeps their buffer for the new one.
    out.clear();
  }
  out.reserve(columns.size());
  for (const auto& column : columns) {
    out.push_back(std::move(row[std::get<quivel_sql::typed_expr::ColumnRef>(column.expr.kind).column_index]));
  }
  return out;
}

}  // namespace

Result<std::optional<Row>> produce_stream_row(OwnedSqlStreamPlan& plan, const quivel_core::KVPair& entry, Row& scratch,
                                              std::int64_t statement_timestamp, Row* spare) {
  Row& row = scratch;
  row.clear();
  // Without a source the entry is not read, and the filter and projection see a row of no columns.
  if (plan.source) {
    auto key = quivel_sql::KeyEncoder::decode_row_key(entry.key);
    if (!key) return fail(SqlError::from(std::move(key).error()));
    if (key->first != plan.source->table_id) return e020("owned table cursor yielded a row from another table");
    if (auto decoded = quivel_sql::RowCodec::decode_into(entry.value, row); !decoded) {
      return fail(SqlError::from(std::move(decoded).error()));
    }
  }
  if (plan.filter) {
    const quivel_sql::evaluator::EvalContext ctx{row, statement_timestamp};
    auto kept = quivel_sql::evaluator::evaluate(*plan.filter, ctx);
    if (!kept) return fail(SqlError::from(std::move(kept).error()));
    const auto* flag = kept->get_if<SqlValue::Boolean>();
    // Leaves before either counter changes. A NULL result is not a Boolean and skips the row too.
    if (flag == nullptr || !flag->value) return std::optional<Row>();
  }
  // Only rows that passed the filter count against OFFSET.
  if (plan.offset > 0) {
    --plan.offset;
    return std::optional<Row>();
  }
  Row out;
  if (const auto* all = std::get_if<quivel_sql::projection::All>(&plan.projection)) {
    if (row.size() != all->columns.size()) return e020("owned stream projection no longer matches the table schema");
    out = std::move(row);
    // The decoding buffer goes with the row; the spare's takes its place.
    if (spare != nullptr) {
      row = std::move(*spare);
      row.clear();
    }
  } else {
    const auto& columns = std::get<quivel_sql::projection::Columns>(plan.projection).columns;
    // On success the row is left with moved-from values, which the clear at the start of the next
    // call removes.
    if (std::optional<Row> moved = move_plain_columns(columns, row, spare)) {
      out = std::move(*moved);
    } else {
      auto projected = owned_sql::project_row(columns, row);
      if (!projected) return fail(std::move(projected).error());
      out = std::move(*projected);
    }
  }
  // Counts only rows that were really produced. A limit of 0 stays 0 and does not hold the row
  // back, so ending the stream is up to the caller.
  if (plan.limit && *plan.limit > 0) --*plan.limit;
  return std::optional<Row>(std::move(out));
}

}  // namespace quivel_embedded
