/*
 * Hands the direct operands of one typed expression to a callback, one level per call. Descent is
 * the callback's business: it calls for_each_operand again on the nodes it wants opened. Both
 * public overloads share one template body, so reading and rewriting walks see the same operands
 * in the same order.
 */
#include "sql/planner/operand_walk.h"

#include <type_traits>

#include "core/try.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;

// Strips reference and const first, because decltype of an `auto&` parameter is a reference type
// and is const in the read-only walk; a bare is_same would match neither.
template <class Node, class Kind>
constexpr bool is = std::is_same_v<std::remove_cvref_t<Node>, Kind>;

// One body for both constnesses: E is TypedExpr or const TypedExpr.
template <class E, class Visit>
OperandResult walk_operands(E& expr, Visit visit) {
  auto each = [&](auto& list) -> OperandResult {
    for (auto& e : list) QUIVEL_TRY(visit(e));
    return {};
  };
  auto each_key = [&](auto& keys) -> OperandResult {
    for (auto& k : keys) QUIVEL_TRY(visit(k.expr));
    return {};
  };
  // An absent part, such as the ELSE of a CASE without one, counts as success and is not visited.
  auto optional = [&](auto& box) -> OperandResult {
    if (box) return visit(**box);
    return {};
  };
  return std::visit(
      [&](auto& node) -> OperandResult {
        using N = decltype(node);
        if constexpr (is<N, te::FunctionCall>) {
          QUIVEL_TRY(each(node.args));
          QUIVEL_TRY(optional(node.filter));
          QUIVEL_TRY(each_key(node.order_by));
          if (node.over) {
            QUIVEL_TRY(each(node.over->partition_by));
            QUIVEL_TRY(each_key(node.over->order_by));
          }
          return {};
        } else if constexpr (is<N, te::BinaryOp>) {
          QUIVEL_TRY(visit(*node.left));
          return visit(*node.right);
        } else if constexpr (is<N, te::UnaryOp>) {
          return visit(*node.operand);
        } else if constexpr (is<N, te::Case>) {
          QUIVEL_TRY(optional(node.operand));
          for (auto& branch : node.branches) {
            QUIVEL_TRY(visit(branch.when));
            QUIVEL_TRY(visit(branch.then));
          }
          return optional(node.else_expr);
        } else if constexpr (is<N, te::Between>) {
          QUIVEL_TRY(visit(*node.expr));
          QUIVEL_TRY(visit(*node.low));
          return visit(*node.high);
        } else if constexpr (is<N, te::Like>) {
          QUIVEL_TRY(visit(*node.expr));
          QUIVEL_TRY(visit(*node.pattern));
          return optional(node.escape);
        } else if constexpr (is<N, te::InList>) {
          QUIVEL_TRY(visit(*node.expr));
          return each(node.list);
        } else if constexpr (is<N, te::Cast> || is<N, te::TryCast> || is<N, te::IsNull> || is<N, te::InSubquery> ||
                             is<N, te::Quantified>) {
          return visit(*node.expr);
        } else {
          // Also taken by a newly added kind, so one with operands needs its own branch above.
          return {};
        }
      },
      expr.kind);
}

}  // namespace

OperandResult for_each_operand(const TypedExpr& expr, absl::FunctionRef<OperandResult(const TypedExpr&)> visit) {
  return walk_operands(expr, visit);
}

// The callback may replace the operand it is given, but must not add or remove elements in the
// lists of `expr`, which are being iterated while it runs.
OperandResult for_each_operand(TypedExpr& expr, absl::FunctionRef<OperandResult(TypedExpr&)> visit) {
  return walk_operands(expr, visit);
}

}  // namespace quivel_sql::planner
