#pragma once

// GROUP BY and plain aggregates over a columnar table, its row groups
// decoded by the workers that fold them. The road an aggregate over any
// other input takes reads the scan whole first: every kept row of the
// table decoded into SQL values on the calling thread, many times the
// table's stored size, before the first is folded. Here the rows are cut
// into the very chunks that road cuts the held rows into, one per worker,
// and each worker decodes (and filters) the row groups its chunk spans and
// folds them a group at a time, so memory holds the segments, a group's
// rows a worker and the groups made. Where every key and call is one the
// fold over typed columns takes (columnar_fold.h), each worker folds its
// chunk there, straight from the decoded columns; where that gives way,
// the chunks are folded again as rows of SQL values.
//
// The outcome is that road's, rows and errors alike: the same cut gives
// the same partial states, merged in chunk order. Any failure on the way
// (a group that does not decode, a filter or a fold that fails) has the
// aggregation redone on that road, which decides which error comes first;
// with a filter, a first pass counts the rows each group keeps, so that
// the chunks start where that road's would.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::query {

// The result rows of a Complete aggregation without grouping sets over
// the rows `scan` gives of `table` (a columnar table), on up to
// `worker_count` workers, exactly as the parallel aggregation over the
// scan's rows read whole gives them.
ExecutorResult<std::vector<Row>> aggregate_columnar_table(const ExecutionContext& ctx,
                                                          const catalog::TableMetadata& table,
                                                          const columnar_scan::ColumnarScan& scan,
                                                          const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                          std::span<const AggregateExpr> aggregates,
                                                          const Schema& output_schema, std::size_t worker_count);

// For tests: while set, aggregate_columnar_table reads the scan whole, as
// the road whose outcome it gives, so that a test can run a query both ways.
void set_columnar_aggregate_reads_whole(bool whole);

// For tests: while cleared, no aggregation is folded over typed columns
// (columnar_fold.h), so that a test can run the row fold; and how many
// aggregations were so folded since the process began.
void set_columnar_aggregate_folds_batches(bool batches);
std::uint64_t columnar_batch_folds();

}  // namespace quivel_sql::query
