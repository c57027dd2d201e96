// Whether a query holds a subquery anywhere a refusing clause cares about,
// asked on the syntax tree before anything is typed. A derived table or a
// table function in FROM counts as one on its own, since either is planned
// as a nested relation. DISTINCT ON, QUALIFY, the WINDOW clause and window
// frames are never entered: their own planning refuses or ignores what
// they hold.

#include <optional>
#include <variant>
#include <vector>

#include "core/variant_util.h"
#include "sql/planner/containment.h"
#include "sql/planner/planner.h"

namespace quivel_sql::planner {

namespace {

namespace fi = ast::from_item;

bool any_expr(const std::vector<ast::Expr>& exprs) {
  for (const auto& e : exprs) {
    if (expr_contains_subquery(e)) return true;
  }
  return false;
}

bool optional_expr(const std::optional<ast::Expr>& expr) { return expr && expr_contains_subquery(*expr); }

bool query_body_contains_subquery(const ast::QueryBody& body) {
  return std::visit(quivel_core::Overloaded{
                        [](const ast::Select& s) { return select_contains_subquery(s); },
                        [](const ast::Values& v) { return values_contains_subquery(v); },
                    },
                    body);
}

// What a SELECT and a VALUES block share after their own rows: the chain
// operands, then ORDER BY, LIMIT and OFFSET.
bool tail_contains_subquery(const std::vector<ast::SetOperation>& set_operations,
                            const std::vector<ast::OrderByExpr>& order_by, const std::optional<ast::Expr>& limit,
                            const std::optional<ast::Expr>& offset) {
  for (const auto& op : set_operations) {
    if (query_body_contains_subquery(*op.right)) return true;
  }
  for (const auto& o : order_by) {
    if (expr_contains_subquery(o.expr)) return true;
  }
  return optional_expr(limit) || optional_expr(offset);
}

bool with_contains_subquery(const std::optional<ast::WithClause>& with) {
  if (!with) return false;
  for (const auto& cte : with->ctes) {
    if (query_body_contains_subquery(*cte.query)) return true;
  }
  return false;
}

}  // namespace

bool select_contains_subquery(const ast::Select& select) {
  for (const auto& item : select.projection) {
    const auto* e = std::get_if<ast::select_item::Expr>(&item);
    if (e != nullptr && expr_contains_subquery(e->expr)) return true;
  }
  for (const auto& item : select.from) {
    if (from_item_contains_subquery(item)) return true;
  }
  if (optional_expr(select.selection)) return true;
  if (select.group_by) {
    for (const auto& item : *select.group_by) {
      for (const auto& e : ast::group_by_exprs(item)) {
        if (expr_contains_subquery(e)) return true;
      }
    }
  }
  if (optional_expr(select.having)) return true;
  if (tail_contains_subquery(select.set_operations, select.order_by, select.limit, select.offset)) return true;
  return with_contains_subquery(select.with);
}

bool from_item_contains_subquery(const ast::FromItem& item) {
  return std::visit(quivel_core::Overloaded{
                        [](const fi::Table&) { return false; },
                        [](const fi::Derived&) { return true; },
                        [](const fi::Function&) { return true; },
                        [](const fi::Join& j) {
                          return from_item_contains_subquery(*j.left) || from_item_contains_subquery(*j.right) ||
                                 optional_expr(j.condition);
                        },
                    },
                    item);
}

bool values_contains_subquery(const ast::Values& values) {
  for (const auto& row : values.rows) {
    if (any_expr(row)) return true;
  }
  if (tail_contains_subquery(values.set_operations, values.order_by, values.limit, values.offset)) return true;
  return with_contains_subquery(values.with);
}

}  // namespace quivel_sql::planner
