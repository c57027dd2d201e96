#include "sql/executor/query/primary_key_scan.h"

#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/executor/primary_key_path.h"
#include "sql/executor/query/iterators.h"

namespace quivel_sql::query {

namespace {

namespace lp = logical_plan;
namespace te = typed_expr;

// The row table a scan reads, when it names one.
const catalog::TableMetadata* scanned_row_table(const ExecutionContext& ctx, const lp::Scan& scan) {
  if (scan.literal_row) return nullptr;
  const catalog::TableMetadata* table = ctx.catalog.get_table(scan.table);
  if (table == nullptr || table->storage_options.storage_type != catalog::StorageType::Row) return nullptr;
  return table;
}

// The candidate rows under `predicate`, or as they are when the index read
// them exactly, served as the scan would have been, over the table's
// columns as the scan borrows them.
QueryPipeline candidate_rows(const lp::Scan& scan, const catalog::TableMetadata& table, const TypedExpr& predicate,
                             bool exact, std::vector<Row> rows) {
  RowIteratorPtr read = VecIterator::borrowing(table.columns, std::move(rows));
  if (!exact) read = std::make_unique<FilterIterator>(predicate, std::move(read));
  return QueryPipeline::over_table(std::move(read), scan.projection, table.columns);
}

// The sort is by the key column of `table` as `scan` names it.
bool sorts_by_key(const SortExpr& key, const lp::Scan& scan, const catalog::TableMetadata& table) {
  if (!key.asc || key.nulls_first) return false;
  const auto* ref = std::get_if<te::ColumnRef>(&key.expr.kind);
  if (ref == nullptr || ref->table != scan.table) return false;
  if (!table.primary_key || table.primary_key->size() != 1) return false;
  const std::optional<std::size_t> position = table.get_column_index(table.primary_key->front());
  return position && ref->column_index == *position;
}

// An exclusive bound on a key of whole numbers as the inclusive bound of
// its successor. The index would otherwise read the bound's own entry only
// to pass over it, one entry past the n + m the limit needs. Text and
// floating-point keys have no successor in their encoding and keep the
// exclusive scan.
template <typename Alt, typename Field>
bool step_past(SqlValue& value, Field Alt::* field) {
  auto* alt = value.get_if<Alt>();
  if (alt == nullptr || alt->*field == std::numeric_limits<Field>::max()) return false;
  ++(alt->*field);
  return true;
}

void make_inclusive(KeyBound& bound) {
  if (bound.inclusive) return;
  SqlValue& v = bound.value;
  bound.inclusive = step_past(v, &SqlValue::Integer::value) || step_past(v, &SqlValue::BigInt::value) ||
                 step_past(v, &SqlValue::Date::days) ||
                 step_past(v, &SqlValue::Timestamp::micros);
}

}  // namespace

ExecutorResult<std::optional<QueryPipeline>> build_primary_key_equality_filter(const ExecutionContext& ctx,
                                                                               const lp::Filter& filter,
                                                                               OuterValues outer) {
  if (outer) return std::nullopt;
  const auto* scan = filter.input->get_if<lp::Scan>();
  if (scan == nullptr) return std::nullopt;
  // The lookup takes only key = constant, which holds no subquery: one
  // with a subquery is refused by its shape, without a walk of the whole
  // predicate per statement.
  const catalog::TableMetadata* table = scanned_row_table(ctx, *scan);
  if (table == nullptr) return std::nullopt;
  QUIVEL_TRY_ASSIGN(auto found, lookup_primary_key_rows(ctx.txn, ctx.catalog, *table, filter.predicate));
  if (!found) return std::nullopt;
  return candidate_rows(*scan, *table, filter.predicate, found->exact, std::move(found->rows));
}

ExecutorResult<std::optional<QueryPipeline>> build_primary_key_ordered_limit(const ExecutionContext& ctx,
                                                                             const LogicalPlan& plan) {
  const auto* limit = plan.get_if<lp::Limit>();
  if (limit == nullptr || !limit->limit || limit->ties) return std::nullopt;
  const auto* sort = limit->input->get_if<lp::Sort>();
  if (sort == nullptr || sort->order_by.size() != 1) return std::nullopt;
  const auto* filter = sort->input->get_if<lp::Filter>();
  if (filter == nullptr) return std::nullopt;
  const auto* scan = filter->input->get_if<lp::Scan>();
  if (scan == nullptr) return std::nullopt;
  const catalog::TableMetadata* table = scanned_row_table(ctx, *scan);
  if (table == nullptr || !sorts_by_key(sort->order_by.front(), *scan, *table)) return std::nullopt;

  QUIVEL_TRY_ASSIGN(auto bound, primary_key_lower_bound(*table, filter->predicate));
  if (!bound) return std::nullopt;
  make_inclusive(*bound);
  const std::uint64_t offset = limit->offset.value_or(0);
  std::uint64_t budget = 0;
  if (__builtin_add_overflow(*limit->limit, offset, &budget)) return std::nullopt;
  QUIVEL_TRY_ASSIGN(auto rows,
                    scan_primary_key_from(ctx.txn, ctx.catalog, *table, bound->value, bound->inclusive, budget));
  if (!rows) return std::nullopt;

  QueryPipeline filtered = candidate_rows(*scan, *table, filter->predicate, bound->exact, std::move(*rows));
  auto limited = std::make_unique<LimitIterator>(std::move(filtered.iterator), limit->limit, offset,
                                                 std::span<const SortExpr>());
  return std::move(filtered).with_iterator(std::move(limited));
}

}  // namespace quivel_sql::query
