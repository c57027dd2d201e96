#pragma once

// Whether an expression holds an aggregate, window or GROUPING call, over
// the syntax tree and over typed expressions. The planner asks these to
// decide that a block groups or is windowed and to refuse calls where they
// may not stand. Every walk enters every operand, the tested side of IN
// (subquery) and of a quantified comparison included, and never a
// subquery itself.

#include <string_view>

#include "sql/ast/ast.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// The 48 aggregate names, ASCII letters compared without case; GROUPING is
// none of them.
bool is_aggregate_function(std::string_view name);
bool is_grouping_function(std::string_view name);

// An aggregate call is one without OVER and with an aggregate name; a
// window call is any call with OVER; a grouping call is one with a
// grouping name, with or without OVER.
bool expr_contains_aggregate(const ast::Expr& expr);
bool typed_expr_contains_aggregate(const TypedExpr& expr);
bool expr_contains_window(const ast::Expr& expr);
bool typed_expr_contains_window(const TypedExpr& expr);
bool expr_contains_grouping(const ast::Expr& expr);
bool typed_expr_contains_grouping(const TypedExpr& expr);

// A scalar, IN, EXISTS or quantified subquery anywhere, function
// arguments, CASE branches and window specifications included.
bool expr_contains_subquery(const ast::Expr& expr);

// The four answers for one syntax-tree expression from one walk, for a
// planner that asks them all of every clause.
struct ContainedCalls {
  bool aggregate = false;
  bool window = false;
  bool grouping = false;
  bool subquery = false;

  ContainedCalls& operator|=(const ContainedCalls& other);
};
ContainedCalls expr_contained_calls(const ast::Expr& expr);
// The same for a typed expression; `subquery` stays unset, since a typed
// subquery is a plan of its own.
ContainedCalls typed_expr_contained_calls(const TypedExpr& expr);

}  // namespace quivel_sql::planner
