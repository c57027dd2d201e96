/*
 * Takes a nearest-neighbour query from plan to result: the context is extracted, the table and
 * vector column are resolved, the graph or the exact scan collects scored entries, and these
 * become rows for the projection. EXPLAIN picks its road through the same selected_hnsw_index
 * call, which keeps its answer in step with execution.
 */
#include "sql/executor/knn/execute.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/try.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/knn/heap_scan.h"
#include "sql/executor/knn/hnsw_path.h"
#include "sql/executor/knn/materialize.h"
#include "sql/executor/query/execute.h"

namespace quivel_sql::knn {

namespace {

constexpr std::string_view kExactScan = "ExactKnnScan";

}  // namespace

ExecutorResult<std::optional<QueryResult>> execute_knn_query(const query::ExecutionContext& ctx,
                                                             const LogicalPlan& plan) {
  auto knn = extract_knn_context(plan);
  if (!knn) return std::nullopt;
  const catalog::TableMetadata* table = ctx.catalog.get_table(knn->pattern.table_name);
  if (table == nullptr) return std::unexpected(ExecutorError::TableNotFound{knn->pattern.table_name});

  // Stands before the column lookup, so LIMIT 0 succeeds even when the column name would not
  // resolve.
  if (knn->pattern.k == 0) {
    return query::execute_project_with_subqueries(ctx, {}, knn->projection, table->columns, std::nullopt);
  }

  const auto& columns = table->columns;
  const auto column = std::ranges::find(columns, knn->pattern.column_name, &catalog::ColumnMetadata::name);
  if (column == columns.end()) return std::unexpected(ExecutorError::ColumnNotFound{knn->pattern.column_name});
  const auto position = static_cast<std::size_t>(column - columns.begin());

  // Null selects the exact scan. For k = 10 and dimension 128 the threshold is 10 * 8192 / 10 *
  // 128 / 128 = 8192, so the graph needs at least 8193 rows.
  QUIVEL_TRY_ASSIGN(const catalog::IndexMetadata* index, selected_hnsw_index(ctx.txn, ctx.catalog, *table, *knn));
  std::vector<HeapEntry> entries;
  if (index != nullptr) {
    QUIVEL_TRY_ASSIGN(entries, execute_hnsw_search(ctx, *table, *index, *knn, position));
  } else {
    QUIVEL_TRY_ASSIGN(entries, execute_heap_scan(ctx, *table, *knn, position));
  }
  // Both searches already return rank order; a stable sort leaves their ties as they were, earlier
  // row ids first after an exact scan.
  order_entries(entries, knn->pattern.descending);
  QUIVEL_TRY_ASSIGN(auto rows, materialize_rows_by_id(ctx.txn, *table, knn->projection, std::move(entries)));
  return query::execute_project_with_subqueries(ctx, std::move(rows), knn->projection, columns, std::nullopt);
}

ExecutorResult<std::optional<std::string>> explain_knn_path(SqlTxn& txn, const catalog::Catalog& catalog,
                                                            const LogicalPlan& plan) {
  const auto knn = extract_knn_context(plan);
  if (!knn) return std::nullopt;
  const catalog::TableMetadata* table = catalog.get_table(knn->pattern.table_name);
  // Execution reports a missing table as an error; here it only means no access-path line.
  if (table == nullptr) return std::nullopt;
  // Says which road the query would take; the graph is not searched.
  QUIVEL_TRY_ASSIGN(const catalog::IndexMetadata* index, selected_hnsw_index(txn, catalog, *table, *knn));
  if (index == nullptr) return std::string(kExactScan);
  if (knn->filter) {
    return fmt::format("HnswSearchPostFilter index={} k={} fallback=ExactKnnScan", index->name, knn->pattern.k);
  }
  return fmt::format("HnswSearch index={} k={}", index->name, knn->pattern.k);
}

}  // namespace quivel_sql::knn
