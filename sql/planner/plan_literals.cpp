/*
 * Finds the literals of a plan by their source spans in two passes. LiteralWalk first goes through
 * the plan and its expressions, gathering a pointer to each literal it meets; literals_at then
 * looks up each requested span among them. The result is all or nothing: a plan part the walk
 * refuses, or a span without exactly one literal, yields no list at all. On success the pointers
 * follow the order of the spans.
 */
#include "sql/planner/plan_literals.h"

#include <variant>

#include "core/variant_util.h"
#include "sql/planner/nesting.h"
#include "sql/planner/operand_walk.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;
namespace lp = logical_plan;

class LiteralWalk {
 public:
  // False where the plan holds what the walk does not enter.
  bool plan(LogicalPlan& plan) {
    // Deep plans end in a refusal instead of a stack overflow; expr makes the same check for deep
    // expressions.
    if (stack_nearly_exhausted()) return false;
    return std::visit(quivel_core::Overloaded{
                          [&](lp::Scan& v) { return projection(v.projection); },
                          [&](lp::Values& v) {
                            for (auto& row : v.rows) {
                              if (!exprs(row)) return false;
                            }
                            return true;
                          },
                          [&](lp::Filter& v) { return expr(v.predicate) && this->plan(*v.input); },
                          [&](lp::Project& v) { return projection(v.projection) && this->plan(*v.input); },
                          [&](lp::Join& v) {
                            return (!v.condition || expr(*v.condition)) && this->plan(*v.left) &&
                                   this->plan(*v.right);
                          },
                          [&](lp::Sort& v) { return sort_keys(v.order_by) && this->plan(*v.input); },
                          [&](lp::Limit& v) { return (!v.ties || sort_keys(*v.ties)) && this->plan(*v.input); },
                          [](auto&) { return false; },
                      },
                      plan.variant());
  }

  // Points into the walked plan, and is incomplete if the walk returned false.
  std::vector<TypedExpr*> literals;

 private:
  bool expr(TypedExpr& e) {
    if (stack_nearly_exhausted()) return false;
    if (std::holds_alternative<te::ScalarSubquery>(e.kind) || std::holds_alternative<te::InSubquery>(e.kind) ||
        std::holds_alternative<te::Exists>(e.kind) || std::holds_alternative<te::Quantified>(e.kind)) {
      return false;
    }
    if (std::holds_alternative<te::Literal>(e.kind)) literals.push_back(&e);
    // The callback's own result reports no failure, so a refusal travels through this flag; once
    // it is false, the remaining operands are not entered.
    bool entered = true;
    (void)for_each_operand(e, [&](TypedExpr& operand) -> OperandResult {
      entered = entered && expr(operand);
      return {};
    });
    return entered;
  }

  bool exprs(std::vector<TypedExpr>& list) {
    for (auto& e : list) {
      if (!expr(e)) return false;
    }
    return true;
  }

  bool sort_keys(std::vector<SortExpr>& keys) {
    for (auto& key : keys) {
      if (!expr(key.expr)) return false;
    }
    return true;
  }

  bool projection(Projection& p) {
    auto* columns = std::get_if<projection::Columns>(&p);
    // Without a column list there are no expressions to visit, which counts as success.
    if (columns == nullptr) return true;
    for (auto& column : columns->columns) {
      if (!expr(column.expr)) return false;
    }
    return true;
  }
};

}  // namespace

std::optional<std::vector<TypedExpr*>> literals_at(LogicalPlan& plan, std::span<const ast::Span> spans) {
  LiteralWalk walk;
  if (!walk.plan(plan)) return std::nullopt;
  std::vector<TypedExpr*> found;
  found.reserve(spans.size());
  for (const ast::Span& span : spans) {
    TypedExpr* at = nullptr;
    for (TypedExpr* literal : walk.literals) {
      if (literal->span != span) continue;
      // The scan goes on after a hit to catch a second one. Alias substitution can cause it: for a
      // + 1 AS x with ORDER BY x, only the root of the copy gets a new span, so the 1 keeps the
      // same span in both places.
      if (at != nullptr) return std::nullopt;
      at = literal;
    }
    if (at == nullptr) return std::nullopt;
    found.push_back(at);
  }
  return found;
}

}  // namespace quivel_sql::planner
