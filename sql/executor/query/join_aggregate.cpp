#include "sql/executor/query/join_aggregate.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/row_stretches.h"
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

// The stretches of a table's rows for `workers` workers, `per_worker`
// each where the table is large; none where scans may not step on several
// threads, the table has too few rows to spread or a read fails (the single
// reader meets the failure again).
std::optional<std::vector<RowStretch>> table_stretches(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                                       std::size_t workers, std::size_t per_worker) {
  if (workers < 2 || !scans_step_apart(kv)) return std::nullopt;
  std::optional<std::vector<std::uint64_t>> starts = aggregate_stretch_starts(kv, table_id, workers, per_worker);
  if (!starts) return std::nullopt;
  return open_stretches(kv, table_id, *starts);
}

// The right table's join table with its rows read and keyed on the
// workers, a stretch of row ids each: the calling thread no longer reads
// every right row alone while the others wait. None where that road does
// not apply or fails: the single reader then meets the failure again, in
// the order the streamed join meets it.
std::optional<std::shared_ptr<const JoinTable>> build_on_right_stretches(quivel_core::KVTransaction& kv,
                                                                         const JoinedTables& join,
                                                                         std::size_t worker_count) {
  const std::uint32_t table_id = join.right->table_id;
  std::optional<std::vector<RowStretch>> stretches = table_stretches(kv, table_id, worker_count, 1);
  if (!stretches) return std::nullopt;
  return build_join_table_from_stretches(*stretches, table_id, join.right->columns, join.right_columns, join.keys,
                                         join.left->columns.size(), join.right->columns.size(), join.read);
}

// The aggregation over the join with the left table's rows read on the
// workers themselves, a stretch of row ids each, each worker probing the
// built table with its own rows: the calling thread, which would read every
// left row for them, is no longer the one they all wait on. None where that
// road does not apply or fails: the single reader then meets the failure
// again, in the order the streamed join meets it.
std::optional<std::vector<Row>> aggregate_on_left_stretches(const ExecutionContext& ctx, const JoinedTables& join,
                                                            const std::shared_ptr<const JoinTable>& table,
                                                            const Schema& joined, const TypedExpr* having,
                                                            std::span<const TypedExpr> group_keys,
                                                            std::span<const AggregateExpr> aggregates,
                                                            const Schema& output_schema, std::size_t worker_count) {
  if (!aggregate::cut_free(aggregates)) return std::nullopt;
  const std::uint32_t table_id = join.left->table_id;
  std::optional<std::vector<RowStretch>> stretches =
      table_stretches(ctx.txn.kv(), table_id, worker_count, kAggregateStretchesPerWorker);
  if (!stretches) return std::nullopt;
  const std::size_t left_width = join.left->columns.size();
  const std::size_t right_width = join.right->columns.size();
  const auto read = [&](std::size_t k) -> RowIteratorPtr {
    return probe_join_table(
        std::make_unique<StretchRowsIterator>((*stretches)[k], table_id, join.left->columns, join.left_columns),
        table, join.join_type, join.keys, left_width, right_width, join.read, joined);
  };
  auto result = aggregate::execute_parallel_aggregate_over_stretches(stretches->size(), read, having, group_keys,
                                                                     aggregates, output_schema, worker_count);
  if (!result) return std::nullopt;
  return std::move(*result);
}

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
  std::optional<std::shared_ptr<const JoinTable>> spread = build_on_right_stretches(ctx.txn.kv(), join, worker_count);
  if (!spread) {
    QUIVEL_TRY_ASSIGN(spread, build_join_table_from_scan(*right_scan, join.right_columns, join.keys, left_width,
                                                         right_width, join.read, worker_count));
  }
  const std::shared_ptr<const JoinTable> table = std::move(*spread);
  Schema joined = join.left->columns;
  joined.insert(joined.end(), join.right->columns.begin(), join.right->columns.end());
  if (std::optional<std::vector<Row>> spread = aggregate_on_left_stretches(
          ctx, join, table, joined, having, group_keys, aggregates, output_schema, worker_count)) {
    return std::move(*spread);
  }
  StoredRowBlocks rows;
  const std::optional<ExecutorError> failed = read_stored_rows(*left_scan, rows);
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
