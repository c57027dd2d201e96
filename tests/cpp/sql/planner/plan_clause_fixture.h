#pragma once

// Plans of ORDER BY, DISTINCT ON, pagination and USING joins written out
// compactly, so a test case is a line of SQL beside the plan it gives:
// one node a line, children indented, expressions as the grouped-block
// tests sketch them (a column reference as table.column#position).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/variant_util.h"
#include "grouped_block_fixture.h"
#include "planning_fixture.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::clause_text {

namespace lp = logical_plan;

// Expressions are written as the grouped-block tests write them.
inline std::string expr(const TypedExpr& e) { return grouped::sketch(e); }

inline std::string sort_key(const SortExpr& k) {
  return expr(k.expr) + (k.asc ? "" : " DESC") + (k.nulls_first ? " NULLS FIRST" : "");
}

inline std::string sort_keys(const std::vector<SortExpr>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + sort_key(k);
  return "[" + out + "]";
}

inline std::string projection(const Projection& p);

inline std::string count(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

inline std::string exprs(const std::vector<TypedExpr>& list) { return "[" + grouped::sketch_list(list) + "]"; }

// An aggregate as its function and arguments: "Sum(t.b#1)".
inline std::string aggregate(const AggregateExpr& a) {
  std::string out(ast::VariantInfo<AggregateFunction>::names[a.function.index()]);
  out += "(";
  if (a.distinct) out += "DISTINCT ";
  if (a.arg) out += expr(*a.arg);
  return out + ")";
}

// A window as its function, PARTITION BY and ORDER BY: "Rank(ORDER BY
// __agg__.sum_1#1)".
inline std::string window(const WindowExpr& w) {
  std::string out(ast::VariantInfo<WindowFunction>::names[w.function.index()]);
  std::string over = w.partition_by.empty() ? "" : "PARTITION BY " + grouped::sketch_list(w.partition_by);
  if (!w.order_by.empty()) {
    std::string keys;
    for (const auto& k : w.order_by) keys += (keys.empty() ? "" : ", ") + sort_key(k);
    over += (over.empty() ? "ORDER BY " : " ORDER BY ") + keys;
  }
  return out + "(" + over + ")";
}

// One line per node: its kind, then what this file's tests are about.
inline void plan(const LogicalPlan& p, std::size_t level, std::string& out) {
  out.append(2 * level, ' ');
  out += p.node_name();
  std::visit(quivel_core::Overloaded{
                 [&](const lp::Scan& s) { out += " " + s.table; },
                 [&](const lp::Filter& f) { out += " " + expr(f.predicate); },
                 [&](const lp::Sort& s) { out += " " + sort_keys(s.order_by); },
                 [&](const lp::DistinctOn& d) {
                   out += " keys=" + std::to_string(d.key_count) + " " + sort_keys(d.order_by);
                 },
                 [&](const lp::Limit& l) {
                   out += " limit=" + count(l.limit) + " offset=" + count(l.offset);
                   if (l.ties) out += " ties=" + sort_keys(*l.ties);
                 },
                 [&](const lp::Join& j) {
                   out += " on=" + (j.condition ? expr(*j.condition) : std::string("-"));
                   if (j.using_columns) {
                     std::string names;
                     for (const auto& n : *j.using_columns) names += (names.empty() ? "" : ", ") + n;
                     out += " using=[" + names + "]";
                   }
                 },
                 [&](const lp::LateralJoin& j) {
                   out += " on=" + (j.condition ? expr(*j.condition) : std::string("-"));
                 },
                 [&](const lp::Aggregate& a) {
                   out += " keys=" + exprs(a.group_keys) + " aggs=[";
                   for (std::size_t i = 0; i < a.aggregates.size(); ++i) {
                     out += (i == 0 ? "" : ", ") + aggregate(a.aggregates[i]);
                   }
                   out += "]";
                   if (a.having) out += " having=" + expr(*a.having);
                   if (a.grouping_sets) out += " sets=" + std::to_string(a.grouping_sets->size());
                   out += " out=" + projection(a.projection);
                 },
                 [&](const lp::Window& w) {
                   out += " [";
                   for (std::size_t i = 0; i < w.windows.size(); ++i) out += (i == 0 ? "" : ", ") + window(w.windows[i]);
                   out += "]";
                 },
                 [](const auto&) {},
             },
             p.variant());
  out += '\n';
  for (const LogicalPlan* child : p.explain_children()) plan(*child, level + 1, out);
}

inline std::string plan(const LogicalPlan& p) {
  std::string out;
  plan(p, 0, out);
  return out;
}

// The plan written out, or the error's message.
inline std::string plan_or_error(planning::Planning& f, std::string_view sql) {
  auto planned = f.plan(sql);
  return planned ? plan(*planned) : planned.error().message();
}

struct Case {
  std::string_view sql;
  std::string expected;  // the plan written out, or the exact message
};

inline void check(planning::Planning& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(plan_or_error(f, c.sql), c.expected) << c.sql;
}

// The projection carried by the plan's Scan or Project, written out.
inline std::string projection(const Projection& p) {
  if (const auto* all = std::get_if<projection::All>(&p)) {
    std::string out;
    for (const auto& n : all->columns) out += (out.empty() ? "" : ", ") + n;
    return "*[" + out + "]";
  }
  std::string out;
  for (const auto& c : std::get<projection::Columns>(p).columns) {
    out += (out.empty() ? "" : ", ") + expr(c.expr) + (c.alias ? " AS " + *c.alias : "");
  }
  return out;
}

}  // namespace quivel_sql::clause_text
