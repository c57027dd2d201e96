/*
 * Evaluates an expression over one row when subqueries may stand among its operands. A subtree
 * without a subquery goes whole to the plain evaluator, while the operators above a subquery are
 * worked out here from their evaluated operands. Each subquery form gets its rows through
 * subquery_rows, from the kept runs or from a run made on the spot, and reduces them to one value.
 */
#include "sql/executor/query/subquery.h"

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/query/subquery_results.h"
#include "sql/planner/operand_walk.h"

namespace quivel_sql::query {

namespace {

namespace te = typed_expr;
using evaluator::binary_op::Truth;
using quivel_core::Overloaded;

constexpr std::string_view kScalarSubquery = "execute_scalar_subquery";

// One run of a subquery: its rows, with the evaluation row as outer values.
ExecutorResult<SubqueryRows> run_subquery(const ExecutionContext& ctx, const LogicalPlan& plan,
                                          std::span<const SqlValue> row) {
  QUIVEL_TRY_ASSIGN(auto result, execute_query_result_with_outer_and_policy(ctx, plan, row));
  return std::move(result.rows);
}

// The rows of a subquery, read in place: a reusable one's kept rows (run
// now when this is its first use), else those of a run made now into
// `fresh`. Only the kept ones come with an index.
struct SubqueryRowsView {
  const SubqueryRows* rows;
  const KeptSubquery* kept;
};

// `fresh` belongs to the caller and must outlive the view, which points into it when nothing is
// kept. Being reusable is not enough to be kept: without a results store in the context, the plan
// runs again at each call.
ExecutorResult<SubqueryRowsView> subquery_rows(const ExecutionContext& ctx, const LogicalPlan& plan, bool reusable,
                                               std::span<const SqlValue> row, SubqueryRows& fresh) {
  if (reusable && ctx.subqueries != nullptr) {
    const KeptSubquery* kept = ctx.subqueries->find(plan);
    if (kept == nullptr) {
      QUIVEL_TRY_ASSIGN(auto rows, run_subquery(ctx, plan, row));
      kept = &ctx.subqueries->keep(plan, std::move(rows));
    }
    return SubqueryRowsView{&kept->rows(), kept};
  }
  QUIVEL_TRY_ASSIGN(fresh, run_subquery(ctx, plan, row));
  return SubqueryRowsView{&fresh, nullptr};
}

// The quantified comparison over a subquery's rows; see
// execute_quantified_with_outer.
ExecutorResult<Truth> quantified_over(const SubqueryRows& rows, const SqlValue& tested, ast::BinaryOp op,
                                      ast::Quantifier quantifier) {
  // The value that decides at once: a true comparison for ANY, a false one
  // for ALL; without it an unknown comparison leaves the answer unknown.
  const bool decisive = quantifier == ast::Quantifier::Any;
  // With `=` and a NULL comparison giving NULL, 5 = ANY (NULL, 5) is true at the second row, and 5
  // = ANY (NULL, 4) runs out of rows and is unknown. 5 = ALL (NULL, 4) is false at the 4. Because
  // a decisive row returns at once, a comparison that would fail in a later row is not reached.
  bool unknown = false;
  for (const auto& r : rows) {
    if (r.empty()) continue;
    QUIVEL_TRY_ASSIGN(const Truth t, compare_values(op, tested, r.front()));
    if (!t) {
      unknown = true;
    } else if (*t == decisive) {
      return Truth{decisive};
    }
  }
  if (unknown) return Truth{};
  return Truth{!decisive};
}

// NULL and values of other kinds count as not true, so a CASE passes over such a branch instead of
// failing.
bool is_true(const SqlValue& v) {
  const auto* b = v.get_if<SqlValue::Boolean>();
  return b != nullptr && b->value;
}

// Borrows both the context and the row, which must outlive it. One instance serves the whole
// recursion, so subqueries at any depth of the expression get the same outer values.
class SubqueryEvaluator {
 public:
  SubqueryEvaluator(const ExecutionContext& ctx, std::span<const SqlValue> row) : ctx_(ctx), row_(row) {}

  ExecutorResult<SqlValue> eval(const TypedExpr& expr) {
    return std::visit(Overloaded{
                          [&](const te::BinaryOp& e) -> ExecutorResult<SqlValue> {
                            // The test is repeated at each level on the way down, and the first
                            // subtree found without a subquery is handed over whole.
                            if (!contains_subquery(expr)) return plain(expr);
                            return binary(e);
                          },
                          [&](const te::Case& e) -> ExecutorResult<SqlValue> {
                            if (!contains_subquery(expr)) return plain(expr);
                            return case_of(e);
                          },
                          [&](const te::Cast& e) -> ExecutorResult<SqlValue> {
                            if (!contains_subquery(expr)) return plain(expr);
                            QUIVEL_TRY_ASSIGN(auto v, eval(*e.expr));
                            return evaluator::coerce_value_depth(std::move(v), e.target_type, 0);
                          },
                          [&](const te::TryCast& e) -> ExecutorResult<SqlValue> {
                            if (!contains_subquery(expr)) return plain(expr);
                            return try_cast(e);
                          },
                          [&](const te::ScalarSubquery& e) { return scalar(e); },
                          [&](const te::InSubquery& e) { return in_subquery(e); },
                          [&](const te::Exists& e) -> ExecutorResult<SqlValue> {
                            SubqueryRows fresh;
                            QUIVEL_TRY_ASSIGN(const auto rows,
                                              subquery_rows(ctx_, *e.subquery, e.reusable, row_, fresh));
                            // EXISTS over three rows compares false with false and is true; NOT
                            // EXISTS over them compares false with true and is false. The values
                            // in the rows are not looked at, so NULLs in them do not matter.
                            return SqlValue::boolean(rows.rows->empty() == e.negated);
                          },
                          [&](const te::Quantified& e) -> ExecutorResult<SqlValue> {
                            // Evaluated before the subquery, so a failing operand ends the test
                            // without a run, and it is evaluated even when the subquery turns out
                            // to be empty.
                            QUIVEL_TRY_ASSIGN(auto tested, eval(*e.expr));
                            SubqueryRows fresh;
                            QUIVEL_TRY_ASSIGN(const auto rows,
                                              subquery_rows(ctx_, *e.subquery, e.reusable, row_, fresh));
                            QUIVEL_TRY_ASSIGN(const Truth t, quantified_over(*rows.rows, tested, e.op, e.quantifier));
                            return evaluator::binary_op::truth_value(t);
                          },
                          [&](const auto&) { return plain(expr); },
                      },
                      expr.kind);
  }

 private:
  ExecutorResult<SqlValue> plain(const TypedExpr& expr) const {
    return evaluator::evaluate(expr,
                               evaluator::EvalContext{row_, evaluator::context::current_statement_timestamp()});
  }

  // Both sides always: AND and OR do not short-circuit around a subquery.
  ExecutorResult<SqlValue> binary(const te::BinaryOp& e) {
    // For `x AND (SELECT ...)` the subquery runs even where x is false, and its failure fails the
    // whole expression.
    QUIVEL_TRY_ASSIGN(auto left, eval(*e.left));
    QUIVEL_TRY_ASSIGN(auto right, eval(*e.right));
    return evaluator::binary_op::eval_binary_values_with_type(e.op, std::move(left), std::move(right), nullptr);
  }

  // A branch is evaluated only when reached, its THEN only when chosen.
  ExecutorResult<SqlValue> case_of(const te::Case& e) {
    // Stays empty for a CASE without an operand, which is different from an operand whose value is
    // NULL. It is evaluated once, ahead of the branches.
    std::optional<SqlValue> operand;
    if (e.operand) {
      QUIVEL_TRY_ASSIGN(auto v, eval(**e.operand));
      operand = std::move(v);
    }
    for (const auto& branch : e.branches) {
      QUIVEL_TRY_ASSIGN(auto when, eval(branch.when));
      bool matched = false;
      if (operand) {
        // The operand is not moved, as the next branch compares it again. An Eq that gives NULL
        // leaves the branch unchosen.
        QUIVEL_TRY_ASSIGN(auto eq, evaluator::binary_op::eval_binary_values_with_type(ast::BinaryOp::Eq, *operand,
                                                                                      std::move(when), nullptr));
        matched = is_true(eq);
      } else {
        matched = is_true(when);
      }
      if (matched) return eval(branch.then);
    }
    if (e.else_expr) return eval(**e.else_expr);
    return SqlValue{};
  }

  // NULL only for a value the conversion refuses; every other failure
  // stands.
  ExecutorResult<SqlValue> try_cast(const te::TryCast& e) {
    // Outside the forgiving part: TRY_CAST around a CAST that refuses its value returns the inner
    // failure, even though it is a CannotCast too.
    QUIVEL_TRY_ASSIGN(auto v, eval(*e.expr));
    auto cast = evaluator::coerce_value_depth(std::move(v), e.target_type, 0);
    if (!cast) {
      const auto* failed = cast.error().get_if<ExecutorError::Evaluation>();
      if (failed != nullptr && failed->error.is<EvaluationError::CannotCast>()) return SqlValue{};
    }
    return cast;
  }

  // No row gives NULL, and a single row of a single column gives its value. Column counts are
  // checked only on a row that exists, so a two-column subquery without rows gives NULL and fails
  // only once it returns a row.
  ExecutorResult<SqlValue> scalar(const te::ScalarSubquery& e) {
    SubqueryRows fresh;
    QUIVEL_TRY_ASSIGN(const auto view, subquery_rows(ctx_, *e.plan, e.reusable, row_, fresh));
    const SubqueryRows& rows = *view.rows;
    if (rows.empty()) return SqlValue{};
    if (rows.size() > 1) {
      return std::unexpected(
          ExecutorError::invalid_operation(std::string(kScalarSubquery), "scalar subquery returned multiple rows"));
    }
    if (rows.front().size() != 1) {
      return std::unexpected(ExecutorError::invalid_operation(
          std::string(kScalarSubquery), fmt::format("scalar subquery returned {} columns", rows.front().size())));
    }
    // A run made for this evaluation can give its value away. A kept row is copied, because later
    // evaluations read it again.
    if (view.kept == nullptr) return std::move(fresh.front().front());
    return rows.front().front();
  }

  // A match settles the test, and without one any NULL met makes it unknown. 3 IN (1, NULL) and 3
  // NOT IN (1, NULL) are both NULL, while 1 NOT IN (1, NULL) is false.
  ExecutorResult<SqlValue> in_subquery(const te::InSubquery& e) {
    QUIVEL_TRY_ASSIGN(auto tested, eval(*e.expr));
    SubqueryRows fresh;
    QUIVEL_TRY_ASSIGN(const auto view, subquery_rows(ctx_, *e.subquery, e.reusable, row_, fresh));
    const SubqueryRows& rows = *view.rows;
    const auto answer = [&](bool found) { return SqlValue::boolean(found != e.negated); };
    // Has to precede every look at `tested`: over no rows, NULL IN is false and NULL NOT IN is
    // true.
    if (rows.empty()) return answer(false);
    if (view.kept != nullptr) {
      // An empty result, as for a NULL or text operand, means the index cannot tell and the scan
      // below decides. A false one is an answer, still to be weighed against the NULLs among the
      // rows.
      if (const auto found = view.kept->indexed_match(tested)) {
        if (*found) return answer(true);
        return view.kept->saw_null() ? SqlValue{} : answer(false);
      }
    }
    bool saw_null = false;
    for (const auto& r : rows) {
      if (r.empty()) continue;
      // A NULL is only noted and the scan goes on, since a later row may still match and override
      // it.
      if (tested.is_null() || r.front().is_null()) {
        saw_null = true;
        continue;
      }
      QUIVEL_TRY_ASSIGN(const Truth t, compare_values(ast::BinaryOp::Eq, tested, r.front()));
      // `t` is an optional: comparing it with true rejects both false and unknown, while testing
      // `t` by itself asks only whether the result is known.
      if (t == true) return answer(true);
      if (!t) saw_null = true;
    }
    return saw_null ? SqlValue{} : answer(false);
  }

  const ExecutionContext& ctx_;
  std::span<const SqlValue> row_;
};

}  // namespace

bool contains_subquery(const TypedExpr& expr) {
  if (std::holds_alternative<te::ScalarSubquery>(expr.kind) || std::holds_alternative<te::InSubquery>(expr.kind) ||
      std::holds_alternative<te::Exists>(expr.kind) || std::holds_alternative<te::Quantified>(expr.kind)) {
    return true;
  }
  bool found = false;
  (void)planner::for_each_operand(expr, [&](const TypedExpr& operand) -> planner::OperandResult {
    // Once a subquery is found, the remaining operands are visited without being searched.
    found = found || contains_subquery(operand);
    return {};
  });
  return found;
}

ExecutorResult<SqlValue> evaluate_expr_with_subqueries(const ExecutionContext& ctx, const TypedExpr& expr,
                                                       std::span<const SqlValue> row) {
  return SubqueryEvaluator(ctx, row).eval(expr);
}

// NULL is taken out before the kind check, so that an unknown comparison is not reported as a
// mismatch. An operator that yields a number does end in the mismatch.
ExecutorResult<Truth> compare_values(ast::BinaryOp op, SqlValue left, SqlValue right) {
  QUIVEL_TRY_ASSIGN(auto v, evaluator::binary_op::eval_binary_values_with_type(op, std::move(left), std::move(right),
                                                                               nullptr));
  if (v.is_null()) return Truth{};
  if (const auto* b = v.get_if<SqlValue::Boolean>()) return Truth{b->value};
  return evaluator::value_mismatch("Boolean", v);
}

ExecutorResult<Truth> execute_quantified_with_outer(const ExecutionContext& ctx, const SqlValue& tested,
                                                    ast::BinaryOp op, ast::Quantifier quantifier,
                                                    const LogicalPlan& subquery, std::span<const SqlValue> row) {
  // Neither reads nor fills the kept results, unlike the quantified case in eval, so each call
  // costs a full run.
  QUIVEL_TRY_ASSIGN(const auto rows, run_subquery(ctx, subquery, row));
  return quantified_over(rows, tested, op, quantifier);
}

}  // namespace quivel_sql::query
