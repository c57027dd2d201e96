#include "sql/executor/query/scan_aggregate.h"

#include <limits>
#include <utility>

#include "sql/executor/aggregate/parallel.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {

std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, aggregate::EncodedRows& rows) {
  for (;;) {
    auto next = scan.next_encoded();
    if (!next) return ExecutorError::storage(std::move(next).error());
    if (!*next) return std::nullopt;
    rows.bytes.append(**next);
    rows.ends.push_back(rows.bytes.size());
  }
}

ExecutorResult<std::vector<Row>> aggregate_table_rows(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                      const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                      std::span<const AggregateExpr> aggregates,
                                                      const Schema& output_schema, std::size_t worker_count,
                                                      const TypedExpr* predicate) {
  auto scan = TableStorage(table, ctx.txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  aggregate::EncodedRows rows;
  const std::optional<ExecutorError> failed = read_stored_rows(*scan, rows);
  auto result = aggregate::execute_parallel_aggregate_over_encoded(rows, table.columns, having, group_keys, aggregates,
                                                                   output_schema, failed ? 1 : worker_count, predicate);
  if (failed && result) return std::unexpected(std::move(*failed));
  return result;
}

}  // namespace quivel_sql::query
