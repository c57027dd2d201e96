/*
 * Runs a logical plan to a fully materialised result. The entry points that take a transaction set
 * up what one query shares, then offer the plan to the nearest-neighbour road; if that returns
 * nothing, the plan becomes an iterator pipeline that is drained and then projected. The functions
 * below them take a ready context and optional outer values, so they rely on their caller for that
 * setup.
 */
#include "sql/executor/query/execute.h"

#include <algorithm>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/executor/knn/execute.h"
#include "sql/executor/query/builder.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/subquery.h"
#include "sql/executor/query/subquery_results.h"

namespace quivel_sql::query {

ExecutorResult<QueryResult> execute_query(SqlTxn& txn, const catalog::Catalog& catalog, const LogicalPlan& plan) {
  return execute_query_with_policy(txn, catalog, plan, MemoryPolicy{});
}

ExecutorResult<QueryResult> execute_query_with_policy(SqlTxn& txn, const catalog::Catalog& catalog,
                                                      const LogicalPlan& plan, MemoryPolicy memory) {
  // Every expression of the query reads one instant, also when no
  // statement was opened around it.
  const auto statement = evaluator::context::begin_statement();
  // A query changes no table while it runs, so a subquery that reads no
  // enclosing row and calls nothing volatile gives the same rows each time.
  SubqueryResults subqueries;
  // Holds a pointer to the local `subqueries`, which is declared first and so outlives the
  // context.
  const ExecutionContext ctx{txn, catalog, std::move(memory), &subqueries};
  QUIVEL_TRY_ASSIGN(auto nearest, knn::execute_knn_query(ctx, plan));
  // An empty optional means only that this road did not answer the plan; an error has already
  // returned above.
  if (nearest) return std::move(*nearest);
  return execute_query_result_with_outer_and_policy(ctx, plan, std::nullopt);
}

// Starts with a fresh query context, where the function below shares its caller's.
ExecutorResult<QueryResult> execute_query_result_with_outer_and_policy(const ExecutionContext& ctx,
                                                                       const LogicalPlan& plan, OuterValues outer) {
  QueryExecutionContext query_ctx;
  return execute_query_result_with_context(ctx, plan, outer, query_ctx);
}

ExecutorResult<QueryResult> execute_query_result_with_context(const ExecutionContext& ctx, const LogicalPlan& plan,
                                                              OuterValues outer, QueryExecutionContext& query_ctx) {
  QUIVEL_TRY_ASSIGN(auto pipeline, build_iterator_pipeline_with_outer(ctx, plan, outer, query_ctx));
  // Only the iterator is moved out: the projection and schema are still read from `pipeline`
  // afterwards. An error in the input therefore surfaces before any column is projected.
  QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(pipeline.iterator)));
  return execute_project_with_subqueries(ctx, std::move(rows), pipeline.projection(), pipeline.schema(), outer);
}

ExecutorResult<QueryResult> execute_project_with_subqueries(const ExecutionContext& ctx, std::vector<Row> rows,
                                                            const Projection& projection, const Schema& input_columns,
                                                            OuterValues outer) {
  const auto* cols = std::get_if<projection::Columns>(&projection);
  // Outer values force the row-by-row road even without a subquery, since a plain column
  // expression may read them. A projection that is not a column list goes to `execute_project`
  // even then.
  if (cols == nullptr ||
      (!outer && std::none_of(cols->columns.begin(), cols->columns.end(),
                              [](const ProjectedColumn& c) { return contains_subquery(c.expr); }))) {
    return execute_project(std::move(rows), projection, input_columns);
  }
  QueryResult result;
  // Filled outside the row loop, so a result with no rows still describes its columns.
  for (std::size_t i = 0; i < cols->columns.size(); ++i) {
    result.columns.push_back(column_info_from_projection(cols->columns[i], i));
  }
  result.rows.reserve(rows.size());
  for (const auto& row : rows) {
    const Row combined = combine_outer_for_eval(row, outer);
    std::vector<SqlValue> values;
    values.reserve(cols->columns.size());
    for (const auto& c : cols->columns) {
      // The first failure drops the rows already built.
      QUIVEL_TRY_ASSIGN(auto v, evaluate_expr_with_subqueries(ctx, c.expr, combined.values));
      values.push_back(std::move(v));
    }
    result.rows.push_back(std::move(values));
  }
  return result;
}

}  // namespace quivel_sql::query
