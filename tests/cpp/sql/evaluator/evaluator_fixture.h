#pragma once

// Evaluating in tests: SQL text is parsed as `SELECT <expr>`, its item typed
// in an empty scope through the type checker and evaluated over an empty
// row, so that cases run the road a statement takes. Hand-built typed
// expressions cover what SQL cannot spell.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/planner/logical_plan.h"
#include "../planner/typing_fixture.h"

namespace quivel_sql::evaluator::testing {

using RT = ResolvedType;
using V = SqlValue;

// A value's debug text, or "error: " and the error's display text.
inline std::string render(const ExecutorResult<SqlValue>& r) {
  return r ? r->debug_text() : "error: " + r.error().message();
}

// "error: evaluation error: " followed by `text`.
inline std::string eval_error(std::string_view text) { return "error: evaluation error: " + std::string(text); }

struct SqlEvaluation {
  typing::Typing typing;

  SqlEvaluation() { typing.scopes.clear(); }

  // The expression of `SELECT <expr>`, typed; a planning failure fails the
  // test.
  TypedExpr typed(std::string_view expr) {
    auto t = typing.type_sql("SELECT " + std::string(expr));
    EXPECT_TRUE(t.has_value()) << expr << ": " << (t ? "" : t.error().message());
    return t ? std::move(*t) : TypedExpr{typed_expr::Literal{ast::literal::Null{}}, RT::Null{}, {}};
  }

  // The outcome of evaluating `expr` over an empty row.
  std::string run(std::string_view expr) {
    const TypedExpr e = typed(expr);
    return render(evaluate(e, EvalContext{{}, context::current_statement_timestamp()}));
  }
};

struct SqlCase {
  std::string_view expr;  // evaluated as the item of SELECT <expr>
  std::string want;       // render()
};

inline void expect_sql(const std::vector<SqlCase>& cases) {
  SqlEvaluation eval;
  for (const auto& c : cases) EXPECT_EQ(eval.run(c.expr), c.want) << c.expr;
}

// ---- hand-built typed expressions ----

inline TypedExpr literal(ast::Literal value, RT type) {
  return TypedExpr{typed_expr::Literal{std::move(value)}, std::move(type), {}};
}
inline TypedExpr number(std::string text, RT type) { return literal(ast::literal::Number{std::move(text)}, std::move(type)); }
inline TypedExpr integer(std::int32_t v) { return number(std::to_string(v), RT::Integer{}); }
inline TypedExpr text(std::string s) { return literal(ast::literal::String{std::move(s)}, RT::Text{}); }
inline TypedExpr boolean(bool b) { return literal(ast::literal::Boolean{b}, RT::Boolean{}); }
inline TypedExpr null() { return literal(ast::literal::Null{}, RT::Null{}); }
inline TypedExpr column(std::uint64_t index, RT type) {
  return TypedExpr{typed_expr::ColumnRef{"t", "c" + std::to_string(index), index}, std::move(type), {}};
}
inline TypedExpr binary(TypedExpr left, ast::BinaryOp op, TypedExpr right, RT type) {
  return TypedExpr::binary_op(std::move(left), op, std::move(right), std::move(type), {});
}
// 1 / 0 as Integers: evaluating it fails with division by zero.
inline TypedExpr division_by_zero() { return binary(integer(1), ast::BinaryOp::Div, integer(0), RT::Integer{}); }

inline TypedExpr call(std::string name, std::vector<TypedExpr> args, RT type) {
  typed_expr::FunctionCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  return TypedExpr{std::move(c), std::move(type), {}};
}

// The arguments of a hand-built call.
template <class... E>
std::vector<TypedExpr> vec(E... e) {
  std::vector<TypedExpr> out;
  (out.push_back(std::move(e)), ...);
  return out;
}

inline std::string run(const TypedExpr& e, std::span<const SqlValue> row = {}) {
  return render(evaluate(e, EvalContext{row, 0}));
}

}  // namespace quivel_sql::evaluator::testing
