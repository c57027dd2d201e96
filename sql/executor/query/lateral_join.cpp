#include "sql/executor/query/lateral_join.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/try.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/subquery.h"

namespace quivel_sql::query {

namespace {

constexpr std::size_t kReservedRows = std::size_t{1} << 20;

}  // namespace

ExecutorResult<std::vector<Row>> execute_lateral_join(const ExecutionContext& ctx, std::vector<Row> left,
                                                      const LogicalPlan& right, logical_plan::JoinType join_type,
                                                      const std::optional<TypedExpr>& condition,
                                                      std::size_t right_width, OuterValues outer,
                                                      QueryExecutionContext& query_ctx) {
  std::vector<Row> out;
  for (auto& left_row : left) {
    const Row right_outer = combine_outer_for_eval(left_row, outer);
    QUIVEL_TRY_ASSIGN(auto inner, execute_query_result_with_context(ctx, right, right_outer.values, query_ctx));
    bool kept_any = false;
    // Room for every left row's share alike, guessed from the first one's
    // and bounded, so that a long first share reserves nothing for rows
    // that may never come; past the guess the list grows as before.
    if (out.empty() && !condition && join_type == logical_plan::JoinType::Inner) {
      out.reserve(std::min(left.size() * inner.rows.size(), kReservedRows));
    }
    for (auto& right_values : inner.rows) {
      Row joined{out.size(), {}};
      joined.values.reserve(left_row.values.size() + right_values.size());
      joined.values.assign(left_row.values.begin(), left_row.values.end());
      joined.values.insert(joined.values.end(), std::make_move_iterator(right_values.begin()),
                           std::make_move_iterator(right_values.end()));
      if (condition) {
        const Row eval_row = combine_outer_for_eval(joined, outer);
        QUIVEL_TRY_ASSIGN(const SqlValue v, evaluate_expr_with_subqueries(ctx, *condition, eval_row.values));
        const auto* b = v.get_if<SqlValue::Boolean>();
        if (b == nullptr || !b->value) continue;
      }
      out.push_back(std::move(joined));
      kept_any = true;
    }
    if (join_type == logical_plan::JoinType::Left && !kept_any) {
      Row padded{out.size(), std::move(left_row.values)};
      padded.values.resize(padded.values.size() + right_width);
      out.push_back(std::move(padded));
    }
  }
  return out;
}

}  // namespace quivel_sql::query
