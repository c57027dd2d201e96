/*
 * Builds cast and operator nodes by moving the operands into them, and renders typed expressions
 * as debug text. The overloads here cover the kinds written as a name around one value; the
 * named-field form of other nodes comes from the record tables in the header.
 */
#include "sql/planner/typed_expr.h"

#include <utility>

#include "sql/planner/logical_plan.h"

namespace quivel_sql {

TypedExpr TypedExpr::cast(TypedExpr expr, const ResolvedType& target_type, ast::Span span) {
  // The target is stored twice, in the node and as the result's type. It must not refer to the
  // type inside the expression being moved in, which is already moved from when the target is
  // read.
  return TypedExpr{typed_expr::Cast{std::move(expr), target_type}, target_type, span};
}

TypedExpr TypedExpr::try_cast(TypedExpr expr, const ResolvedType& target_type, ast::Span span) {
  return TypedExpr{typed_expr::TryCast{std::move(expr), target_type}, target_type, span};
}

TypedExpr TypedExpr::binary_op(TypedExpr left, ast::BinaryOp op, TypedExpr right, ResolvedType result_type,
                               ast::Span span) {
  return TypedExpr{typed_expr::BinaryOp{std::move(left), op, std::move(right)}, std::move(result_type), span};
}

std::string TypedExpr::debug_text() const { return ast::debug_string(*this); }

// Leaves out the resolved type and span that the member function's text includes.
std::string debug_text(const TypedExprKind& kind) { return ast::debug_string(kind); }

// ResolvedType keeps its own debug text; embedding it keeps one form of it.
void debug(ast::DebugWriter& w, const ResolvedType& t) { w.raw(t.debug_text()); }

namespace typed_expr {
// `held` is not written, so literals differing only there print alike.
void debug(ast::DebugWriter& w, const Literal& v) { ast::debug_tuple(w, "Literal", v.value); }
void debug(ast::DebugWriter& w, const VectorLiteral& v) { ast::debug_tuple(w, "VectorLiteral", v.values); }
void debug(ast::DebugWriter& w, const ScalarSubquery& v) { ast::debug_tuple(w, "ScalarSubquery", v.plan); }
}  // namespace typed_expr

namespace projection {
void debug(ast::DebugWriter& w, const All& v) { ast::debug_tuple(w, "All", v.columns); }
void debug(ast::DebugWriter& w, const Columns& v) { ast::debug_tuple(w, "Columns", v.columns); }
}  // namespace projection

}  // namespace quivel_sql
