/*
 * Evaluates the query to a fixed point with two row lists: the accumulated result, and the working
 * table that each step consumes and replaces. One filter sees the anchor's rows first and then
 * each step's, so its set of keys spans the whole evaluation. The first error returns at once and
 * drops the rows gathered so far.
 */
#include "sql/executor/query/recursive_cte.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/hash_table.h"
#include "core/try.h"
#include "sql/executor/group_key.h"
#include "sql/executor/query/execute.h"

namespace quivel_sql::query {

namespace {

using ValueRows = std::vector<std::vector<SqlValue>>;

// The rows of `rows` not yet seen; under UNION ALL all of them.
class RowFilter {
 public:
  explicit RowFilter(bool union_all) : union_all_(union_all) {}

  // Each key is inserted as its row is tested, so repeats within one batch go too and the first
  // occurrence stays: with 1 and 2 seen, the batch 2, 3, 3 yields one 3.
  ExecutorResult<ValueRows> keep_new(ValueRows rows) {
    if (union_all_) return rows;
    ValueRows kept;
    for (auto& row : rows) {
      QUIVEL_TRY(encode_group_row(row, key_));
      if (seen_.insert(key_).second) kept.push_back(std::move(row));
    }
    return kept;
  }

 private:
  bool union_all_;
  quivel_core::FlatHashSet<std::string> seen_;
  std::string key_;
};

ExecutorError limit_reached(const logical_plan::RecursiveCte& cte, std::string_view what, std::size_t limit) {
  return ExecutorError::ResourceExhausted{fmt::format("recursive CTE '{}' reached {} limit {}", cte.name, what, limit)};
}

}  // namespace

ExecutorResult<QueryResult> execute_recursive_cte_result(const ExecutionContext& ctx,
                                                         QueryExecutionContext& query_ctx, OuterValues outer,
                                                         const logical_plan::RecursiveCte& cte) {
  // The anchor runs under the given context itself: the name is not bound
  // while it runs.
  QUIVEL_TRY_ASSIGN(auto anchor, execute_query_result_with_context(ctx, *cte.anchor, outer, query_ctx));
  RowFilter filter(cte.union_all);
  QUIVEL_TRY_ASSIGN(ValueRows rows, filter.keep_new(std::move(anchor.rows)));
  if (rows.size() > cte.limits.max_rows) return std::unexpected(limit_reached(cte, "row", cte.limits.max_rows));

  ValueRows working = rows;
  for (std::size_t step = 0; !working.empty(); ++step) {
    // Tested before the step runs: with a limit of 3, a third step that still brings rows fails
    // here, while one that brings none ends the loop normally.
    if (step >= cte.limits.max_iterations) {
      return std::unexpected(limit_reached(cte, "iteration", cte.limits.max_iterations));
    }
    // Gives the working rows away; the loop condition reads the list again only after it is
    // refilled from the fresh rows below.
    QueryExecutionContext step_ctx = query_ctx.with_recursive_table(cte.name, {std::move(working), cte.schema});
    QUIVEL_TRY_ASSIGN(auto produced, execute_query_result_with_context(ctx, *cte.recursive_term, outer, step_ctx));
    QUIVEL_TRY_ASSIGN(ValueRows fresh, filter.keep_new(std::move(produced.rows)));
    // Checked before appending, so the result never passes the limit: 8 rows plus 3 fresh fail
    // under 10, plus 2 pass.
    if (rows.size() + fresh.size() > cte.limits.max_rows) {
      return std::unexpected(limit_reached(cte, "row", cte.limits.max_rows));
    }
    // Copied, not moved, because the same rows become the next working table.
    rows.insert(rows.end(), fresh.begin(), fresh.end());
    working = std::move(fresh);
  }

  QueryResult result;
  result.columns.reserve(cte.schema.size());
  for (const auto& c : cte.schema) result.columns.push_back(ColumnInfo{c.name, c.data_type});
  result.rows = std::move(rows);
  return result;
}

}  // namespace quivel_sql::query
