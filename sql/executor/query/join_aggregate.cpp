#include "sql/executor/query/join_aggregate.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/scan.h"
#include "sql/executor/query/scan_aggregate.h"
#include "sql/storage/codec.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {

namespace {

namespace af = aggregate_function;

bool exact_call(const AggregateExpr& call) {
  if (call.distinct || call.filter || !call.order_by.empty() || !call.extra_args.empty()) return false;
  if (std::holds_alternative<af::Count>(call.function)) return true;
  const bool whole = call.arg && call.arg->resolved_type.is_any_of<ResolvedType::Integer, ResolvedType::BigInt>();
  return whole && (std::holds_alternative<af::Sum>(call.function) || std::holds_alternative<af::Min>(call.function) ||
                   std::holds_alternative<af::Max>(call.function));
}

// Rows `first` .. `first + count - 1` of stored rows, decoded as the
// table's scan decodes them, each into the one row the base holds.
class StoredRowsIterator final : public ReusedRowIterator {
 public:
  StoredRowsIterator(const StoredRowBlocks& rows, std::size_t first, std::size_t count,
                     const std::vector<bool>& columns, const Schema& schema)
      : rows_(&rows), next_(first), end_(first + count), columns_(&columns), schema_(&schema) {}

  const Schema& schema() const override { return *schema_; }

 private:
  ExecutorResult<bool> read_into(Row& row) override {
    if (next_ == end_) return false;
    auto decoded = RowCodec::decode_columns_into(rows_->row(next_), *columns_, row.values);
    if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    ++next_;
    return true;
  }

  const StoredRowBlocks* rows_;
  std::size_t next_;
  std::size_t end_;
  const std::vector<bool>* columns_;
  const Schema* schema_;
};

}  // namespace

bool exact_in_any_order(std::span<const AggregateExpr> aggregates) {
  return std::all_of(aggregates.begin(), aggregates.end(), exact_call);
}

ExecutorResult<std::vector<Row>> aggregate_joined_tables(const ExecutionContext& ctx, const JoinedTables& join,
                                                         const TypedExpr* having,
                                                         std::span<const TypedExpr> group_keys,
                                                         std::span<const AggregateExpr> aggregates,
                                                         const Schema& output_schema, std::size_t worker_count) {
  auto left_scan = TableStorage(*join.left, ctx.txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!left_scan) return std::unexpected(ExecutorError::storage(std::move(left_scan).error()));
  // The right table's stored rows are decoded for their keys on the
  // workers too: only their bytes are read here.
  auto right_scan = TableStorage(*join.right, ctx.txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!right_scan) return std::unexpected(ExecutorError::storage(std::move(right_scan).error()));
  const std::size_t left_width = join.left->columns.size();
  const std::size_t right_width = join.right->columns.size();
  QUIVEL_TRY_ASSIGN(auto table, build_join_table_from_scan(*right_scan, join.right_columns, join.keys, left_width,
                                                           right_width, join.read, worker_count));
  StoredRowBlocks rows;
  const std::optional<ExecutorError> failed = read_stored_rows(*left_scan, rows);
  Schema joined = join.left->columns;
  joined.insert(joined.end(), join.right->columns.begin(), join.right->columns.end());
  const auto read = [&](std::size_t first, std::size_t count) -> RowIteratorPtr {
    return probe_join_table(
        std::make_unique<StoredRowsIterator>(rows, first, count, join.left_columns, join.left->columns), table,
        join.join_type, join.keys, left_width, right_width, join.read, joined);
  };
  // Rows after a failed read never reach the fold: those before it are
  // folded first, on this thread, as the streamed join pulls them.
  auto result = aggregate::execute_parallel_aggregate_over_chunks(rows.size(), read, having, group_keys, aggregates,
                                                                  output_schema, failed ? 1 : worker_count);
  if (failed && result) return std::unexpected(std::move(*failed));
  return result;
}

}  // namespace quivel_sql::query
