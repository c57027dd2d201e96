#pragma once

// GROUP BY straight over a row table on several threads. Reading rows
// costs more than folding them, most of it in decoding their values, and
// the parallel aggregation of rows read beforehand left all of that on the
// calling thread, so that it ran slower on all processors than on one.
// Here every worker reads a stretch of the table's row ids itself and
// folds it as it reads: where the fold over typed columns takes every key
// and call (columnar_fold.h), gathering the rows into typed columns a
// thousand at a time, else row by row. Where the calls' values depend on where the rows
// are cut (a floating sum rounds as its parts are added), the stretches
// are the very chunks the aggregation over rows read beforehand would cut,
// found by counting the rows on the workers first. Where that fails, the
// workers read every row's bytes, a stretch each, and fold those chunks;
// else the calling thread reads them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {

// The stored bytes of the rows `scan` has yet to give, appended to `rows`;
// the failure of the row that ended the read early, if one did.
std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, aggregate::EncodedRows& rows);

// The stored bytes of every row of `table`, read on up to `worker_count`
// workers a stretch each, into parts in stretch order: together the rows
// one scan of the table reads, in its order. None where the
// transaction's scans cannot step apart, the table has too few rows to
// spread, or a read fails: the single reader then reads them and meets the
// failure.
std::optional<std::vector<aggregate::EncodedRows>> read_stored_rows_on_workers(quivel_core::KVTransaction& kv,
                                                                               const catalog::TableMetadata& table,
                                                                               std::size_t worker_count);

// Stretches of a table a worker takes where the table is large: a worker
// the machine holds back leaves the stretches it has not taken to the
// others, while the merge, on the calling thread, folds a stretch's groups
// once each.
inline constexpr std::size_t kAggregateStretchesPerWorker = 2;

// Where each stretch of row ids of a table begins for `workers` workers
// that aggregate its rows, `per_worker` stretches each where it is large;
// none when it has too few rows to spread or a read fails (the single
// reader meets the failure again).
std::optional<std::vector<std::uint64_t>> aggregate_stretch_starts(quivel_core::KVTransaction& kv,
                                                                   std::uint32_t table_id, std::size_t workers,
                                                                   std::size_t per_worker);

// The table positions an aggregation's keys and calls read of its input
// rows, and `predicate` when given; none when one of them runs a subquery,
// which may read any column.
std::optional<std::set<std::size_t>> positions_read(std::span<const TypedExpr> group_keys,
                                                    std::span<const AggregateExpr> aggregates,
                                                    const TypedExpr* predicate = nullptr);

// The result rows of a Complete aggregation without grouping sets over
// every row of `table` (a row table), on up to `worker_count` threads,
// exactly as the aggregation over its scan gives them. A failure is the
// one the scan-fed aggregation meets first: a row that fails to read ends
// the read, and the rows before it are aggregated first. With a
// `predicate` (over the table's columns, without subqueries) the rows are
// those the filter over the scan passes, each worker filtering its own.
ExecutorResult<std::vector<Row>> aggregate_table_rows(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                      const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                      std::span<const AggregateExpr> aggregates,
                                                      const Schema& output_schema, std::size_t worker_count,
                                                      const TypedExpr* predicate = nullptr);

// The roads aggregate_table_rows tries, in this order: the workers read
// stretches of the table, gather their rows into typed columns and fold
// those (columnar_fold.h); they fold the rows as they read them; they
// read every row's bytes first, a stretch each, and fold the chunks of
// them; the calling thread reads them first.
enum class TableAggregateRoad : std::uint8_t { Typed, Stretches, ReadOnWorkers, ReadOnCaller };

// For tests: the road aggregate_table_rows tries first, so that a test can
// run a query on each.
void set_table_aggregate_road(TableAggregateRoad road);
// For tests: how many aggregations the typed road answered since the
// process began.
std::uint64_t typed_table_aggregates();

}  // namespace quivel_sql::query
