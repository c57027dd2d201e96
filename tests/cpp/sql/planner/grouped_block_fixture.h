#pragma once

// Grouped and windowed blocks in tests: real SQL is parsed, its named
// windows resolved and its FROM list planned (a Scan of t), and its
// clauses are carried through the aggregate and window routines in the
// order the statement planner calls them, with the planner's own subquery
// planning. Results are shown as short texts: "__agg__.sum_1#1" for a
// column reference, "upper(t.s#2)" for a call.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/try.h"
#include "planning_fixture.h"
#include "sql/planner/aggregate_collection.h"
#include "sql/planner/aggregate_rewrite.h"
#include "sql/planner/grouping_rewrite.h"
#include "sql/planner/grouping_sets.h"
#include "sql/planner/named_window.h"

namespace quivel_sql::grouped {

namespace te = typed_expr;

// The text of a typed expression as the tests compare it.
inline std::string sketch(const TypedExpr& e);

inline std::string sketch_list(const std::vector<TypedExpr>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ", ") + sketch(e);
  return out;
}

inline std::string sketch(const TypedExpr& e) {
  if (const auto* r = std::get_if<te::ColumnRef>(&e.kind)) {
    return r->table + "." + r->column + "#" + std::to_string(r->column_index);
  }
  if (const auto* l = std::get_if<te::Literal>(&e.kind)) {
    if (const auto* n = std::get_if<ast::literal::Number>(&l->value)) return n->value;
    if (const auto* s = std::get_if<ast::literal::String>(&l->value)) return "'" + s->value + "'";
    return ast::debug_string(l->value);
  }
  if (const auto* c = std::get_if<te::FunctionCall>(&e.kind)) {
    std::string out = c->name + "(" + sketch_list(c->args) + ")";
    if (c->over) {
      std::string window = sketch_list(c->over->partition_by);
      for (const auto& k : c->over->order_by) window += (window.empty() ? "ORDER BY " : ", ORDER BY ") + sketch(k.expr);
      out += " OVER (" + window + ")";
    }
    return out;
  }
  if (const auto* b = std::get_if<te::BinaryOp>(&e.kind)) {
    return "(" + sketch(*b->left) + " " + ast::debug_string(b->op) + " " + sketch(*b->right) + ")";
  }
  if (const auto* c = std::get_if<te::Cast>(&e.kind)) return "CAST(" + sketch(*c->expr) + ")";
  if (const auto* c = std::get_if<te::Case>(&e.kind)) {
    std::string out = "CASE";
    if (c->operand) out += " " + sketch(**c->operand);
    for (const auto& branch : c->branches) out += " WHEN " + sketch(branch.when) + " THEN " + sketch(branch.then);
    if (c->else_expr) out += " ELSE " + sketch(**c->else_expr);
    return out + " END";
  }
  if (const auto* i = std::get_if<te::InSubquery>(&e.kind)) return sketch(*i->expr) + " IN (subquery)";
  if (const auto* q = std::get_if<te::Quantified>(&e.kind)) return sketch(*q->expr) + " quantified (subquery)";
  return std::string(ast::VariantInfo<TypedExprKind>::names[e.kind.index()]);
}

inline std::vector<std::string> sketch_projection(const Projection& projection) {
  std::vector<std::string> out;
  if (const auto* columns = std::get_if<projection::Columns>(&projection)) {
    for (const auto& c : columns->columns) out.push_back(sketch(c.expr));
  }
  return out;
}

inline std::vector<std::string> sketch_keys(const std::vector<SortExpr>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    out.push_back(sketch(k.expr) + (k.asc ? " ASC" : " DESC") + (k.nulls_first ? " NULLS FIRST" : ""));
  }
  return out;
}

// What the grouped steps produce for one block, in the order they are
// built.
struct GroupedBlock {
  planner::ExpandedGroupBy grouping;
  planner::AggregateCollection collected;
  std::vector<catalog::ColumnMetadata> schema;  // "__grouping_id" included
  Projection projection;
  std::optional<TypedExpr> having;
  std::vector<SortExpr> order_by;
};

// One ORDER BY item as a sort key: ascending and nulls last unless said.
inline SortExpr sort_key(TypedExpr expr, const ast::OrderByExpr& item) {
  return SortExpr{std::move(expr), item.asc.value_or(true), item.nulls_first.value_or(false)};
}

struct Block : planning::Planning {
  ast::Select select;
  CteMap ctes;
  std::optional<PlannedRelation> input;
  std::vector<ScopedTable> scopes;
  // GROUP BY holds plain column references only; its subqueries, if any,
  // are statements of their own.
  SubqueryPlanner standalone = planner.type_checker().standalone_subquery_planner();

  // t(a INTEGER, b INTEGER, s TEXT, d DECIMAL(10,2), x DOUBLE, g INTEGER),
  // u(a INTEGER, k INTEGER).
  Block() {
    table("t", {{"a", ResolvedType::Integer{}},
                {"b", ResolvedType::Integer{}},
                {"s", ResolvedType::Text{}},
                {"d", ResolvedType::Decimal{10, 2}},
                {"x", ResolvedType::Double{}},
                {"g", ResolvedType::Integer{}}});
    table("u", {{"a", ResolvedType::Integer{}}, {"k", ResolvedType::Integer{}}});
  }

  // The FROM list's columns, once loaded.
  const std::vector<catalog::ColumnMetadata>& input_columns() const { return input->output_columns; }

  // Parses the one SELECT of `sql`, resolves its named windows and plans
  // its FROM list.
  PlannerResult<void> load(std::string_view sql) {
    auto parsed = Parser::parse_sql(sql);
    EXPECT_TRUE(parsed.has_value() && parsed->size() == 1) << sql;
    if (!parsed || parsed->size() != 1) return std::unexpected(PlannerError::invalid_expression("test: parse"));
    const auto* s = std::get_if<ast::Select>(&parsed->front().kind);
    EXPECT_NE(s, nullptr) << sql;
    if (s == nullptr) return std::unexpected(PlannerError::invalid_expression("test: not a SELECT"));
    QUIVEL_TRY_ASSIGN(select, named_window::resolve_named_windows(*s));
    QUIVEL_TRY_ASSIGN(input, planner.plan_from_items(select.from, {}, ctes));
    scopes = input->scopes;
    return {};
  }

  PlannerResult<TypedExpr> type(const ast::Expr& expr) {
    return planner.infer_expr_with_scope(expr, scopes, ctes);
  }

  // The steps of a grouped block without window calls: GROUP BY expanded,
  // the SELECT list typed, the aggregates collected from it, HAVING and
  // ORDER BY, HAVING validated, the schema and grouping rewrite built, and
  // the projection, HAVING and ORDER BY rewritten onto the aggregate row.
  PlannerResult<GroupedBlock> grouped(std::string_view sql) {
    QUIVEL_TRY(load(sql));
    GroupedBlock b;
    QUIVEL_TRY_ASSIGN(b.grouping, planner::expand_group_by_items(planner.type_checker(), select,
                                                   ScopeContext{scopes, standalone}));
    QUIVEL_TRY_ASSIGN(std::vector<ProjectedColumn> columns,
        planner.build_projected_columns_for_aggregate_with_scope(select.projection, scopes, ctes));
    for (const auto& c : columns) QUIVEL_TRY(planner::collect_aggregates_from_typed_expr(c.expr, b.collected));
    if (select.having) {
      QUIVEL_TRY_ASSIGN(b.having, type(*select.having));
      QUIVEL_TRY(planner::collect_aggregates_from_typed_expr(*b.having, b.collected));
    }
    for (const auto& item : select.order_by) {
      QUIVEL_TRY_ASSIGN(TypedExpr key, type(item.expr));
      QUIVEL_TRY(planner::collect_aggregates_from_typed_expr(key, b.collected));
      b.order_by.push_back(sort_key(std::move(key), item));
    }
    const auto& keys = b.grouping.keys;
    const auto& aggregates = b.collected.aggregates;
    if (b.having) QUIVEL_TRY(TypeChecker::validate_having_expr(*b.having, keys, aggregates));

    b.schema = planner::build_aggregate_schema(keys, aggregates);
    const std::vector<std::string> names = planner::column_names(b.schema);
    const auto rewrite = planner::GroupingRewrite::create(keys, aggregates.size(), b.grouping.grouping_sets);
    if (b.grouping.grouping_sets) {
      b.schema.push_back(catalog::ColumnMetadata::create(planner::kGroupingIdColumn, ResolvedType::BigInt{}));
    }
    QUIVEL_TRY_ASSIGN(b.projection,
        planner::build_aggregate_projection(std::move(columns), keys, aggregates, names, rewrite));
    if (b.having) {
      QUIVEL_TRY_ASSIGN(b.having,
          planner::rewrite_expr_for_aggregate(std::move(*b.having), keys, aggregates, names, rewrite));
    }
    QUIVEL_TRY_ASSIGN(b.order_by, planner::rewrite_sort_exprs_for_aggregate(std::move(b.order_by), keys,
                                                               aggregates, names, rewrite));
    return b;
  }
};

}  // namespace quivel_sql::grouped
