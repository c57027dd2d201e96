/*
 * Joins each left row with the rows its right side yields when run with that left row's values in
 * scope. In general the right plan is run anew for every left row and the joined rows are gathered
 * in a list. Where right_side_repeats shows that the right side cannot depend on the left row,
 * stream_repeated_right runs it once and an iterator makes the pairs on demand. Both roads list
 * the pairs left row by left row and number them from 0.
 */
#include "sql/executor/query/lateral_join.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/constant_values.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/subquery.h"

namespace quivel_sql::query {

namespace {

constexpr std::size_t kReservedRows = std::size_t{1} << 20;

// Every left row followed by every right row, in the order the whole join
// lists them.
class RepeatedRightIterator final : public RowIterator {
 public:
  RepeatedRightIterator(Schema schema, std::vector<Row> left, std::vector<std::vector<SqlValue>> right)
      : schema_(std::move(schema)), left_(std::move(left)), right_(std::move(right)) {}

  RowResult next_row() override {
    // An empty right side ends the output at once, as no left row has anything to pair with and
    // none is padded here.
    if (left_at_ == left_.size() || right_.empty()) return std::nullopt;
    const std::vector<SqlValue>& from_left = left_[left_at_].values;
    const std::vector<SqlValue>& from_right = right_[right_at_];
    Row joined{produced_++, {}};
    joined.values.reserve(from_left.size() + from_right.size());
    joined.values.assign(from_left.begin(), from_left.end());
    joined.values.insert(joined.values.end(), from_right.begin(), from_right.end());
    if (++right_at_ == right_.size()) {
      right_at_ = 0;
      // Drops the left row's values after its last pair. This must follow the copying above, since
      // from_left refers to them.
      left_[left_at_++].values = {};
    }
    return joined;
  }

  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
  std::vector<Row> left_;
  std::vector<std::vector<SqlValue>> right_;
  std::size_t left_at_ = 0;
  std::size_t right_at_ = 0;
  std::size_t produced_ = 0;
};

}  // namespace

bool right_side_repeats(const logical_plan::LateralJoin& join) {
  // A left join's unmatched rows are padded, which only a condition can
  // leave unmatched.
  if (join.condition || join.join_type == logical_plan::JoinType::Left) return false;
  const auto* f = join.right->get_if<logical_plan::TableFunction>();
  if (f == nullptr || f->function == TableFunctionKind::FtsSearch) return false;
  // Constant arguments read nothing from the left row, so one run serves all. A function with no
  // arguments passes as well, all_of being true of an empty list.
  return std::ranges::all_of(f->args, [](const TypedExpr& arg) { return evaluator::is_constant_expression(arg); });
}

// Call this only where right_side_repeats holds: join.condition is not looked at and no left row
// is padded. With no left rows the right side is not run, so an error in it does not surface, just
// as in execute_lateral_join.
ExecutorResult<RowIteratorPtr> stream_repeated_right(const ExecutionContext& ctx, std::vector<Row> left,
                                                     const logical_plan::LateralJoin& join, Schema schema,
                                                     OuterValues outer, QueryExecutionContext& query_ctx) {
  std::vector<std::vector<SqlValue>> right;
  if (!left.empty()) {
    // Any left row would do for the outer values, as the right side reads none of them; the first
    // is at hand.
    const Row right_outer = combine_outer_for_eval(left.front(), outer);
    QUIVEL_TRY_ASSIGN(auto inner, execute_query_result_with_context(ctx, *join.right, right_outer.values, query_ctx));
    right = std::move(inner.rows);
  }
  return std::make_unique<RepeatedRightIterator>(std::move(schema), std::move(left), std::move(right));
}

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
      // With 1000 left rows and a first share of 50, room for 50000 rows is reserved; a first
      // share of 5000 would ask for 5000000 and is held to 1048576.
      out.reserve(std::min(left.size() * inner.rows.size(), kReservedRows));
    }
    for (auto& right_values : inner.rows) {
      Row joined{out.size(), {}};
      joined.values.reserve(left_row.values.size() + right_values.size());
      // The left values are copied because later right rows need them again, while each right row
      // is used once and can be moved from.
      joined.values.assign(left_row.values.begin(), left_row.values.end());
      joined.values.insert(joined.values.end(), std::make_move_iterator(right_values.begin()),
                           std::make_move_iterator(right_values.end()));
      if (condition) {
        const Row eval_row = combine_outer_for_eval(joined, outer);
        QUIVEL_TRY_ASSIGN(const SqlValue v, evaluate_expr_with_subqueries(ctx, *condition, eval_row.values));
        const auto* b = v.get_if<SqlValue::Boolean>();
        // Only a true Boolean keeps the pair; NULL or a value of another kind rejects it. Since
        // rows are numbered by out.size(), a rejected pair leaves no gap.
        if (b == nullptr || !b->value) continue;
      }
      out.push_back(std::move(joined));
      kept_any = true;
    }
    if (join_type == logical_plan::JoinType::Left && !kept_any) {
      // The left values can be moved here, as no pair of this row was kept and nothing reads them
      // afterwards. A left row of 3 values with a right_width of 2 grows to 5, the last two being
      // default values.
      Row padded{out.size(), std::move(left_row.values)};
      padded.values.resize(padded.values.size() + right_width);
      out.push_back(std::move(padded));
    }
  }
  return out;
}

}  // namespace quivel_sql::query
