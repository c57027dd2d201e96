#pragma once

// The WINDOW clause of one query block. An OVER clause may name a window
// of the clause (OVER w) or build on one (OVER (w ORDER BY c)), and a
// definition may build on another; before the block is typed every such
// reference is replaced by the complete window it stands for, so typing
// and window planning see only complete windows. A block's names are its
// own: subqueries are never entered and resolve their own clauses.


#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_table.h"
#include "sql/ast/ast.h"
#include "sql/types/planner_error.h"

namespace quivel_sql::named_window {

// The state of one resolution. Names match by key, the name with its ASCII
// letters lower-cased; messages quote them as written.
class NamedWindowResolver {
 public:
  // Fails on the first name defined twice.
  static PlannerResult<NamedWindowResolver> create(const std::vector<ast::NamedWindow>& windows);

  // Every definition in clause order, used or not.
  PlannerResult<void> resolve_all();
  // The complete window of the definition `name` refers to.
  PlannerResult<ast::WindowSpec> resolve_definition(std::string_view name);
  // `window` with its base merged in and no base left.
  PlannerResult<ast::WindowSpec> resolve_spec(const ast::WindowSpec& window);
  // A copy of `expr` whose OVER clauses are all complete.
  PlannerResult<ast::Expr> resolve_expr(const ast::Expr& expr);

 private:
  std::vector<std::string> order_;
  quivel_core::FlatHashMap<std::string, ast::NamedWindow> definitions_;
  // Each definition is merged once; later references copy it from here.
  quivel_core::FlatHashMap<std::string, ast::WindowSpec> resolved_;
  quivel_core::FlatHashSet<std::string> resolving_;
};

// A copy of `select` whose window specifications in the SELECT list,
// WHERE, GROUP BY, HAVING, QUALIFY and ORDER BY name no window, and whose
// WINDOW clause is empty.
PlannerResult<ast::Select> resolve_named_windows(const ast::Select& select);

}  // namespace quivel_sql::named_window
