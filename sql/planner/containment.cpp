#include "sql/planner/containment.h"

#include "parser/ascii.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql::planner {

namespace {

namespace ek = ast::expr_kind;
namespace te = typed_expr;

// The three questions differ only in which call is a hit; below a call
// that is not, every walk descends into its arguments, ordering, FILTER
// and window specification alike.
// The subquery question walks the syntax tree the same way and stops at
// the subquery instead of passing it by.
enum class Hit { Aggregate, Window, Grouping, Subquery };

bool is_hit(Hit hit, std::string_view name, bool has_over) {
  switch (hit) {
    case Hit::Aggregate: return !has_over && is_aggregate_function(name);
    case Hit::Window: return has_over;
    case Hit::Grouping: return is_grouping_function(name);
    case Hit::Subquery: return false;
  }
  return false;
}

// ---- syntax tree ----

bool walk(const ast::Expr& e, Hit hit);

bool walk_all(const std::vector<ast::Expr>& list, Hit hit) {
  for (const auto& e : list) {
    if (walk(e, hit)) return true;
  }
  return false;
}
bool walk_order(const std::vector<ast::OrderByExpr>& list, Hit hit) {
  for (const auto& o : list) {
    if (walk(o.expr, hit)) return true;
  }
  return false;
}

bool walk(const ast::Expr& expr, Hit hit) {
  return std::visit(
      quivel_core::Overloaded{
          [&](const ek::FunctionCall& c) {
            if (is_hit(hit, c.name, c.over.has_value())) return true;
            if (walk_all(c.args, hit) || walk_order(c.order_by, hit) || walk_order(c.within_group, hit)) return true;
            if (c.filter && walk(**c.filter, hit)) return true;
            return c.over && (walk_all(c.over->partition_by, hit) || walk_order(c.over->order_by, hit));
          },
          [&](const ek::BinaryOp& e) { return walk(*e.left, hit) || walk(*e.right, hit); },
          [&](const ek::IsDistinctFrom& e) { return walk(*e.left, hit) || walk(*e.right, hit); },
          [&](const ek::UnaryOp& e) { return walk(*e.operand, hit); },
          [&](const ek::IsNull& e) { return walk(*e.expr, hit); },
          [&](const ek::TruthPredicate& e) { return walk(*e.expr, hit); },
          [&](const ek::Cast& e) { return walk(*e.expr, hit); },
          [&](const ek::TryCast& e) { return walk(*e.expr, hit); },
          [&](const ek::Case& e) {
            if (e.operand && walk(**e.operand, hit)) return true;
            for (const auto& b : e.branches) {
              if (walk(b.when, hit) || walk(b.then, hit)) return true;
            }
            return e.else_expr && walk(**e.else_expr, hit);
          },
          [&](const ek::Between& e) { return walk(*e.expr, hit) || walk(*e.low, hit) || walk(*e.high, hit); },
          [&](const ek::Like& e) {
            return walk(*e.expr, hit) || walk(*e.pattern, hit) || (e.escape && walk(**e.escape, hit));
          },
          [&](const ek::InList& e) { return walk(*e.expr, hit) || walk_all(e.list, hit); },
          [&](const ek::Row& e) { return walk_all(e.items, hit); },
          // The tested side only: a subquery is a block of its own.
          [&](const ek::InSubquery& e) { return hit == Hit::Subquery || walk(*e.expr, hit); },
          [&](const ek::Quantified& e) { return hit == Hit::Subquery || walk(*e.expr, hit); },
          [&](const ek::ScalarSubquery&) { return hit == Hit::Subquery; },
          [&](const ek::Exists&) { return hit == Hit::Subquery; },
          [](const auto&) { return false; },
      },
      expr.kind);
}

// ---- typed expressions ----

bool walk(const TypedExpr& e, Hit hit);

bool walk_all(const std::vector<TypedExpr>& list, Hit hit) {
  for (const auto& e : list) {
    if (walk(e, hit)) return true;
  }
  return false;
}
bool walk_sort(const std::vector<SortExpr>& list, Hit hit) {
  for (const auto& s : list) {
    if (walk(s.expr, hit)) return true;
  }
  return false;
}

bool walk(const TypedExpr& expr, Hit hit) {
  return std::visit(
      quivel_core::Overloaded{
          [&](const te::FunctionCall& c) {
            if (is_hit(hit, c.name, c.over.has_value())) return true;
            if (walk_all(c.args, hit) || walk_sort(c.order_by, hit)) return true;
            if (c.filter && walk(**c.filter, hit)) return true;
            return c.over && (walk_all(c.over->partition_by, hit) || walk_sort(c.over->order_by, hit));
          },
          [&](const te::BinaryOp& e) { return walk(*e.left, hit) || walk(*e.right, hit); },
          [&](const te::UnaryOp& e) { return walk(*e.operand, hit); },
          [&](const te::IsNull& e) { return walk(*e.expr, hit); },
          [&](const te::Cast& e) { return walk(*e.expr, hit); },
          [&](const te::TryCast& e) { return walk(*e.expr, hit); },
          [&](const te::Case& e) {
            if (e.operand && walk(**e.operand, hit)) return true;
            for (const auto& b : e.branches) {
              if (walk(b.when, hit) || walk(b.then, hit)) return true;
            }
            return e.else_expr && walk(**e.else_expr, hit);
          },
          [&](const te::Between& e) { return walk(*e.expr, hit) || walk(*e.low, hit) || walk(*e.high, hit); },
          [&](const te::Like& e) {
            return walk(*e.expr, hit) || walk(*e.pattern, hit) || (e.escape && walk(**e.escape, hit));
          },
          [&](const te::InList& e) { return walk(*e.expr, hit) || walk_all(e.list, hit); },
          [&](const te::InSubquery& e) { return walk(*e.expr, hit); },
          [&](const te::Quantified& e) { return walk(*e.expr, hit); },
          [](const auto&) { return false; },
      },
      expr.kind);
}

}  // namespace

bool is_aggregate_function(std::string_view name) { return is_aggregate_name(name); }

bool is_grouping_function(std::string_view name) {
  return quivel_parser::equals_ignoring_case(name, "grouping") || quivel_parser::equals_ignoring_case(name, "grouping_id");
}

bool expr_contains_aggregate(const ast::Expr& expr) { return walk(expr, Hit::Aggregate); }
bool typed_expr_contains_aggregate(const TypedExpr& expr) { return walk(expr, Hit::Aggregate); }
bool expr_contains_window(const ast::Expr& expr) { return walk(expr, Hit::Window); }
bool typed_expr_contains_window(const TypedExpr& expr) { return walk(expr, Hit::Window); }
bool expr_contains_grouping(const ast::Expr& expr) { return walk(expr, Hit::Grouping); }
bool typed_expr_contains_grouping(const TypedExpr& expr) { return walk(expr, Hit::Grouping); }
bool expr_contains_subquery(const ast::Expr& expr) { return walk(expr, Hit::Subquery); }

}  // namespace quivel_sql::planner
