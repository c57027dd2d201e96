#pragma once

// An aggregate over the equality join of two row tables, on several
// threads. Where the transaction's scans may step on several threads, each
// side is cut into stretches of row ids: the right table's stretches are
// read and keyed into the hash table of the streamed join on threads of
// their own, then each worker reads a stretch of the left table, probes
// the shared table and folds the joined rows, and the stretches' partial
// states merge in stretch order. Elsewhere, or where that road fails, the
// right table's stored rows are read on the calling thread and keyed a
// block at a time on other threads as the next blocks are read; the
// calling thread then only collects the left table's stored rows, each
// worker decodes its own chunk of them, and the chunks merge in chunk
// order. The joined rows of a stretch or chunk are those the streamed join
// gives for its left rows, so only the order in which they are folded
// differs: the road is for aggregates whose result no order changes.

#include <cstddef>
#include <span>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// Whether every call gives the same result folded in any order and split
// anywhere: count, and sum, min and max of whole numbers, without
// DISTINCT, FILTER or ORDER BY.
bool exact_in_any_order(std::span<const AggregateExpr> aggregates);

// The streamed join of two row tables an aggregate reads: each side's
// scan decoding the columns its flags mark (empty: every column), and the
// join filling the positions `read` marks, as stream_hash_join takes them.
struct JoinedTables {
  const catalog::TableMetadata* left = nullptr;
  std::vector<bool> left_columns;
  const catalog::TableMetadata* right = nullptr;
  std::vector<bool> right_columns;
  logical_plan::JoinType join_type = logical_plan::JoinType::Inner;
  HashJoinKeys keys;
  std::vector<bool> read;
};

// The result rows of a Complete aggregation without grouping sets, whose
// calls are exact_in_any_order, over an inner or left join of the tables,
// on up to `worker_count` threads: those the aggregation over the streamed
// join of the two scans gives, with its failures. The left table's scan
// is opened first, then the right one's, which is read whole before any
// left row, as the streamed join reads them.
ExecutorResult<std::vector<Row>> aggregate_joined_tables(const ExecutionContext& ctx, const JoinedTables& join,
                                                         const TypedExpr* having,
                                                         std::span<const TypedExpr> group_keys,
                                                         std::span<const AggregateExpr> aggregates,
                                                         const Schema& output_schema, std::size_t worker_count);

}  // namespace quivel_sql::query
