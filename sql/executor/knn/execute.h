#pragma once

// The nearest-neighbour path of query execution. A query for the k rows of
// one table nearest to a constant vector is answered here, through the
// table's HNSW index (hnsw_path.h) or by an exact scan that keeps only the
// k best rows, instead of by sorting the whole table in the pipeline. Both settings share it: a script's or explicit
// transaction's borrowed transaction with its catalog view, and the
// auto-commit road's own transaction with the shared catalog.

#include <optional>
#include <string>

#include "sql/catalog/catalog.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql::knn {

// The query's result when this path answers the plan, none when the plan is
// not a nearest-neighbour query and the pipeline must run it. Row and
// columnar tables alike are answered by the exact scan. LIMIT 0 is answered with the projection's columns
// before anything is read.
ExecutorResult<std::optional<QueryResult>> execute_knn_query(const query::ExecutionContext& ctx,
                                                             const LogicalPlan& plan);

// EXPLAIN's access-path line for a query plan, none when the pipeline
// would answer it: "ExactKnnScan", or the index the graph road would
// search, "HnswSearch index={} k={}" ("HnswSearchPostFilter index={} k={}
// fallback=ExactKnnScan" under a WHERE). `catalog` is the catalog
// as the statement's transaction sees it, the one the query itself reads,
// so a table created earlier in the same transaction is found.
ExecutorResult<std::optional<std::string>> explain_knn_path(SqlTxn& txn, const catalog::Catalog& catalog,
                                                            const LogicalPlan& plan);

}  // namespace quivel_sql::knn
