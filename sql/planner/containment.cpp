#include "sql/planner/containment.h"

#include "parser/ascii.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql::planner {

namespace {

namespace ek = ast::expr_kind;
namespace te = typed_expr;

// The three questions differ only in which call is a hit; below a call
// that is not, every walk descends into its arguments, ordering, FILTER
// and OVER clause alike.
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

// Walks the syntax tree as every question about it does. `visit.call` is
// asked at each call and `visit.subquery` at each subquery; either ends
// the walk by answering true, which is then the walk's answer. Below a
// call the walk enters its arguments, ordering, FILTER and OVER
// clause; of IN (subquery) and a quantified comparison it enters
// the tested side only.
template <class Visit>
bool walk_syntax(const ast::Expr& expr, Visit& visit) {
  auto all = [&](const std::vector<ast::Expr>& list) {
    for (const auto& e : list) {
      if (walk_syntax(e, visit)) return true;
    }
    return false;
  };
  auto order = [&](const std::vector<ast::OrderByExpr>& list) {
    for (const auto& o : list) {
      if (walk_syntax(o.expr, visit)) return true;
    }
    return false;
  };
  auto one = [&](const ast::Expr& e) { return walk_syntax(e, visit); };
  return std::visit(
      quivel_core::Overloaded{
          [&](const ek::FunctionCall& c) {
            if (visit.call(c)) return true;
            if (all(c.args) || order(c.order_by) || order(c.within_group)) return true;
            if (c.filter && one(**c.filter)) return true;
            return c.over && (all(c.over->partition_by) || order(c.over->order_by));
          },
          [&](const ek::BinaryOp& e) { return one(*e.left) || one(*e.right); },
          [&](const ek::IsDistinctFrom& e) { return one(*e.left) || one(*e.right); },
          [&](const ek::UnaryOp& e) { return one(*e.operand); },
          [&](const ek::IsNull& e) { return one(*e.expr); },
          [&](const ek::TruthPredicate& e) { return one(*e.expr); },
          [&](const ek::Cast& e) { return one(*e.expr); },
          [&](const ek::TryCast& e) { return one(*e.expr); },
          [&](const ek::Case& e) {
            if (e.operand && one(**e.operand)) return true;
            for (const auto& b : e.branches) {
              if (one(b.when) || one(b.then)) return true;
            }
            return e.else_expr && one(**e.else_expr);
          },
          [&](const ek::Between& e) { return one(*e.expr) || one(*e.low) || one(*e.high); },
          [&](const ek::Like& e) { return one(*e.expr) || one(*e.pattern) || (e.escape && one(**e.escape)); },
          [&](const ek::InList& e) { return one(*e.expr) || all(e.list); },
          [&](const ek::Row& e) { return all(e.items); },
          // The tested side only: a subquery is a block of its own.
          [&](const ek::InSubquery& e) { return visit.subquery() || one(*e.expr); },
          [&](const ek::Quantified& e) { return visit.subquery() || one(*e.expr); },
          [&](const ek::ScalarSubquery&) { return visit.subquery(); },
          [&](const ek::Exists&) { return visit.subquery(); },
          [](const auto&) { return false; },
      },
      expr.kind);
}

// One question: is there a hit? For either tree; the typed walk never
// asks `subquery`.
struct FirstHit {
  Hit hit;
  template <class Call>
  bool call(const Call& c) const {
    return is_hit(hit, c.name, c.over.has_value());
  }
  bool subquery() const { return hit == Hit::Subquery; }
};

bool walk(const ast::Expr& expr, Hit hit) {
  FirstHit visit{hit};
  return walk_syntax(expr, visit);
}

// All four questions at once: the walk goes on past every hit, and a
// flag is set exactly where the question of its kind would stop.
struct EveryHit {
  ContainedCalls found;
  template <class Call>
  bool call(const Call& c) {
    const bool over = c.over.has_value();
    found.aggregate = found.aggregate || is_hit(Hit::Aggregate, c.name, over);
    found.window = found.window || is_hit(Hit::Window, c.name, over);
    found.grouping = found.grouping || is_hit(Hit::Grouping, c.name, over);
    return false;
  }
  bool subquery() {
    found.subquery = true;
    return false;
  }
};

// ---- typed expressions ----

// The same walk over a typed expression, whose calls `visit.call` is
// asked at; a typed subquery is a plan, which no question enters.
template <class Visit>
bool walk_typed(const TypedExpr& expr, Visit& visit) {
  auto all = [&](const std::vector<TypedExpr>& list) {
    for (const auto& e : list) {
      if (walk_typed(e, visit)) return true;
    }
    return false;
  };
  auto sort = [&](const std::vector<SortExpr>& list) {
    for (const auto& s : list) {
      if (walk_typed(s.expr, visit)) return true;
    }
    return false;
  };
  auto one = [&](const TypedExpr& e) { return walk_typed(e, visit); };
  return std::visit(
      quivel_core::Overloaded{
          [&](const te::FunctionCall& c) {
            if (visit.call(c)) return true;
            if (all(c.args) || sort(c.order_by)) return true;
            if (c.filter && one(**c.filter)) return true;
            return c.over && (all(c.over->partition_by) || sort(c.over->order_by));
          },
          [&](const te::BinaryOp& e) { return one(*e.left) || one(*e.right); },
          [&](const te::UnaryOp& e) { return one(*e.operand); },
          [&](const te::IsNull& e) { return one(*e.expr); },
          [&](const te::Cast& e) { return one(*e.expr); },
          [&](const te::TryCast& e) { return one(*e.expr); },
          [&](const te::Case& e) {
            if (e.operand && one(**e.operand)) return true;
            for (const auto& b : e.branches) {
              if (one(b.when) || one(b.then)) return true;
            }
            return e.else_expr && one(**e.else_expr);
          },
          [&](const te::Between& e) { return one(*e.expr) || one(*e.low) || one(*e.high); },
          [&](const te::Like& e) { return one(*e.expr) || one(*e.pattern) || (e.escape && one(**e.escape)); },
          [&](const te::InList& e) { return one(*e.expr) || all(e.list); },
          [&](const te::InSubquery& e) { return one(*e.expr); },
          [&](const te::Quantified& e) { return one(*e.expr); },
          [](const auto&) { return false; },
      },
      expr.kind);
}

bool walk(const TypedExpr& expr, Hit hit) {
  FirstHit visit{hit};
  return walk_typed(expr, visit);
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

ContainedCalls& ContainedCalls::operator|=(const ContainedCalls& other) {
  aggregate = aggregate || other.aggregate;
  window = window || other.window;
  grouping = grouping || other.grouping;
  subquery = subquery || other.subquery;
  return *this;
}

ContainedCalls expr_contained_calls(const ast::Expr& expr) {
  EveryHit visit;
  walk_syntax(expr, visit);
  return visit.found;
}

ContainedCalls typed_expr_contained_calls(const TypedExpr& expr) {
  EveryHit visit;
  walk_typed(expr, visit);
  return visit.found;
}

}  // namespace quivel_sql::planner
