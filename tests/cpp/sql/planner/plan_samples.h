/*
 * Builds typed expressions and logical plans directly as values, without parsing or planning
 * anything. The expression builders feed the plan builders, which take their inputs by value and
 * move them into the new node, so calls nest from the inside out. Nothing is checked on the way:
 * types, indexes and names are whatever the builder fixes or the caller passes, and a sample may
 * therefore be a plan that no SQL would give.
 */
#pragma once

// Small builders of typed expressions and plans for the planner model's
// tests, so each case states only what it is about.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::samples {

// Both ends lie on the same line; a span over several lines has to be built by hand.
inline ast::Span span_of(std::uint64_t line, std::uint64_t start, std::uint64_t end) {
  return ast::Span{{line, start}, {line, end}};
}

// The debug text of span_of(line, start, end).
inline std::string span_text(std::uint64_t line, std::uint64_t start, std::uint64_t end) {
  // Written out by hand, so a change to the debug format of spans must be repeated here. The order
  // is line, start column, line, end column, the same arguments span_of takes.
  return "Span { start: Location { line: " + std::to_string(line) + ", column: " + std::to_string(start) +
         " }, end: Location { line: " + std::to_string(line) + ", column: " + std::to_string(end) + " } }";
}

// The index is stored as given and is not checked against any table. The default span here is
// columns 8 to 9, while the literals below default to 1 to 2.
inline TypedExpr column(std::string table, std::string name, std::uint64_t index,
                        ResolvedType type = ResolvedType::Integer{}, ast::Span span = span_of(1, 8, 9)) {
  return TypedExpr{typed_expr::ColumnRef{std::move(table), std::move(name), index}, std::move(type), span};
}

// The digits stay text and the type is Integer whatever they spell, so "1.5" would be typed
// Integer too.
inline TypedExpr number(std::string digits, ast::Span span = span_of(1, 1, 2)) {
  return TypedExpr{typed_expr::Literal{ast::literal::Number{std::move(digits)}}, ResolvedType::Integer{}, span};
}

inline TypedExpr boolean(bool value, ast::Span span = span_of(1, 1, 2)) {
  return TypedExpr{typed_expr::Literal{ast::literal::Boolean{value}}, ResolvedType::Boolean{}, span};
}

inline Projection all_of(std::vector<std::string> names) { return projection::All{std::move(names)}; }

// The projection is the single name "a" for each table, which matters when a test compares column
// names or debug text.
inline LogicalPlan scan(std::string table) { return logical_plan::Scan{std::move(table), all_of({"a"})}; }

inline catalog::ColumnMetadata int_column(std::string name) {
  return catalog::ColumnMetadata::create(name, ResolvedType::Integer{});
}

inline std::vector<catalog::ColumnMetadata> schema_of(std::vector<std::string> names) {
  std::vector<catalog::ColumnMetadata> columns;
  // The list was taken by value, so its strings can be moved out. Order is kept, and an empty list
  // gives an empty schema.
  for (auto& n : names) columns.push_back(int_column(std::move(n)));
  return columns;
}

inline LogicalPlan filter(LogicalPlan input, TypedExpr predicate) {
  return logical_plan::Filter{std::move(input), std::move(predicate)};
}

inline LogicalPlan sort(LogicalPlan input) {
  std::vector<SortExpr> keys;
  // The key is fixed as t.a at index 0, ascending with NULLs not first, whatever the input
  // produces. Use sort_by when the keys matter.
  keys.push_back(SortExpr{column("t", "a", 0), true, false});
  return logical_plan::Sort{std::move(input), std::move(keys)};
}

inline LogicalPlan limit(LogicalPlan input, std::uint64_t n) {
  // Only the first count is set; the two optional fields after it stay empty.
  return logical_plan::Limit{std::move(input), n, std::nullopt, std::nullopt};
}

inline LogicalPlan project(LogicalPlan input, Projection projection) {
  return logical_plan::Project{std::move(input), std::move(projection)};
}

inline LogicalPlan join(LogicalPlan left, LogicalPlan right) {
  // An inner join with its two trailing optional fields left empty.
  return logical_plan::Join{std::move(left), std::move(right), logical_plan::JoinType::Inner, std::nullopt,
                            std::nullopt};
}

inline LogicalPlan set_operation(LogicalPlan left, LogicalPlan right) {
  return logical_plan::SetOperation{std::move(left), std::move(right), logical_plan::SetOperator::Union, false};
}

inline TypedExpr string_literal(std::string value, ast::Span span = span_of(1, 1, 2)) {
  return TypedExpr{typed_expr::Literal{ast::literal::String{std::move(value)}}, ResolvedType::Text{}, span};
}

inline TypedExpr vector_literal(std::vector<double> values, ast::Span span = span_of(1, 1, 2)) {
  // Must be read before the vector is moved into the literal below, after which its size could no
  // longer be relied on. Three values give a Vector of dimension 3; the metric is fixed as Cosine.
  const auto dimension = static_cast<std::uint32_t>(values.size());
  return TypedExpr{typed_expr::VectorLiteral{std::move(values)},
                   ResolvedType::Vector{dimension, ast::VectorMetric::Cosine}, span};
}

// A plain scalar call: no DISTINCT, FILTER, ORDER BY or OVER.
inline TypedExpr call(std::string name, std::vector<TypedExpr> args, ResolvedType type = ResolvedType::Double{},
                      ast::Span span = span_of(1, 1, 2)) {
  // Typed Double unless the caller says otherwise; the type is not worked out from the name or the
  // arguments.
  return TypedExpr{typed_expr::FunctionCall{std::move(name), std::move(args), false, false, std::nullopt, {},
                                            std::nullopt},
                   std::move(type), span};
}

inline TypedExpr scalar_subquery(LogicalPlan plan) {
  // Typed Integer regardless of what the subplan returns.
  return TypedExpr{typed_expr::ScalarSubquery{std::move(plan)}, ResolvedType::Integer{}, span_of(1, 1, 2)};
}

inline TypedExpr exists(LogicalPlan plan) {
  return TypedExpr{typed_expr::Exists{std::move(plan), false}, ResolvedType::Boolean{}, span_of(1, 1, 2)};
}

inline SortExpr sort_key(TypedExpr expr, bool asc = true, bool nulls_first = false) {
  return SortExpr{std::move(expr), asc, nulls_first};
}

inline LogicalPlan sort_by(LogicalPlan input, std::vector<SortExpr> keys) {
  return logical_plan::Sort{std::move(input), std::move(keys)};
}

}  // namespace quivel_sql::samples
