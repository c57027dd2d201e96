// The rules every data-changing statement applies to its target and to each
// value it stores. The assignment rule is its own, not the implicit casts of
// expression typing: a stored value may widen between numbers, be read from
// text into a temporal or decimal column, or keep its vector dimension under
// another metric, and nothing else; text is never stored as JSON and arrays
// are not converted element by element.

#include <fmt/format.h>

#include <utility>

#include "core/try.h"
#include "sql/planner/from_planning.h"
#include "sql/planner/planner.h"
#include "sql/planner/write_planning.h"

namespace quivel_sql {

namespace {

using RT = ResolvedType;

// Whether a value of type `value` may be stored into a `column` column of
// another type; Null and equal types are settled before.
bool assignable(const RT& value, const RT& column) {
  // A number goes to a wider number, a timestamp or a decimal.
  const bool from_number = column.is_any_of<RT::Float, RT::Double, RT::Timestamp, RT::Decimal>();
  if (value.is<RT::Integer>()) return from_number || column.is<RT::BigInt>();
  if (value.is_any_of<RT::BigInt, RT::Float, RT::Double>()) return from_number;
  if (value.is<RT::Text>()) return column.is_any_of<RT::Timestamp, RT::Date, RT::Time, RT::Interval, RT::Decimal>();
  if (value.is<RT::Decimal>()) return column.is<RT::Decimal>();
  if (const auto* v = value.get_if<RT::Vector>()) {
    // The metric belongs to the column's index, not to the values.
    const auto* c = column.get_if<RT::Vector>();
    return c != nullptr && c->dimension == v->dimension;
  }
  return false;
}

bool is_null_literal(const TypedExpr& value) {
  const auto* literal = std::get_if<typed_expr::Literal>(&value.kind);
  return literal != nullptr && std::holds_alternative<ast::literal::Null>(literal->value);
}

}  // namespace

PlannerResult<void> Planner::ensure_writable_table(const catalog::TableMetadata& table, std::string_view operation,
                                                   std::uint64_t line, std::uint64_t column) {
  if (table.table_type == catalog::TableType::View) {
    return std::unexpected(PlannerError::unsupported_feature(fmt::format("{} on view '{}'", operation, table.name),
                                                             "views are read-only", line, column));
  }
  return {};
}

PlannerResult<void> Planner::validate_resolved_type_assignment(const ResolvedType& value_type,
                                                               const ResolvedType& column_type, std::uint64_t line,
                                                               std::uint64_t column) {
  if (value_type.is<RT::Null>() || value_type == column_type || assignable(value_type, column_type)) return {};
  return std::unexpected(PlannerError::type_mismatch(column_type.to_string(), value_type.to_string(), line, column));
}

TypedExpr Planner::coerce_assignment_value(TypedExpr value, const ResolvedType& column_type, ast::Span span) {
  // Columns of the other kinds take the value as it is and leave any
  // conversion to the executor, so a vector keeps its own metric.
  const bool casts = column_type.is_any_of<RT::Integer, RT::BigInt, RT::Float, RT::Double, RT::Timestamp, RT::Date,
                                           RT::Time, RT::Interval, RT::Decimal>();
  if (!casts || value.resolved_type.is<RT::Null>() || value.resolved_type == column_type) return value;
  return TypedExpr::cast(std::move(value), column_type, span);
}

namespace planner {

PlannerResult<const catalog::TableMetadata*> writable_target(const Planner& planner, std::string_view name,
                                                             std::string_view operation, ast::Span at) {
  const ast::Location start = at.start;
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* table,
                    planner.name_resolver().resolve_table(name, start.line, start.column));
  QUIVEL_TRY(Planner::ensure_writable_table(*table, operation, start.line, start.column));
  return table;
}

PlannerResult<TypedExpr> stored_value(TypedExpr value, const catalog::ColumnMetadata& column, ast::Span value_span,
                                      NullLiteralCheck null_check) {
  const ast::Location at = value_span.start;
  // Only NULL as written: a cast of NULL or an expression of type Null is
  // the executor's to refuse, with the row in hand.
  if (null_check == NullLiteralCheck::Apply && column.not_null && is_null_literal(value)) {
    return std::unexpected(PlannerError::NullConstraintViolation{column.name, SourcePosition{at.line, at.column}});
  }
  QUIVEL_TRY(Planner::validate_resolved_type_assignment(value.resolved_type, column.data_type, at.line, at.column));
  return Planner::coerce_assignment_value(std::move(value), column.data_type, value_span);
}

PlannerResult<AssignedColumn> assigned_column(const catalog::TableMetadata& target, const ast::Assignment& assignment) {
  const ast::Location at = assignment.span.start;
  QUIVEL_TRY_ASSIGN(const catalog::ColumnMetadata* column,
                    NameResolver::resolve_column(target, assignment.column, at.line, at.column));
  // resolve_column hands back the table's own element, so its place in the
  // column list is its place in the row.
  return AssignedColumn{column, static_cast<std::uint64_t>(column - target.columns.data())};
}

PlannerResult<TypedAssignment> plan_assignment(const TypeChecker& checker, const catalog::TableMetadata& target,
                                               const ast::Assignment& assignment, const ScopeContext& ctx,
                                               NullLiteralCheck null_check) {
  QUIVEL_TRY_ASSIGN(const AssignedColumn assigned, assigned_column(target, assignment));
  QUIVEL_TRY_ASSIGN(TypedExpr value, checker.infer_type_with_scope(assignment.value, ctx));
  QUIVEL_TRY_ASSIGN(TypedExpr stored,
                    stored_value(std::move(value), *assigned.column, assignment.value.span, null_check));
  return TypedAssignment{assignment.column, assigned.index, std::move(stored)};
}

PlannerResult<std::optional<Projection>> returning_projection(const Planner& planner,
                                                              const catalog::TableMetadata& target,
                                                              std::span<const ast::SelectItem> items) {
  if (items.empty()) return std::nullopt;
  QUIVEL_TRY_ASSIGN(Projection projection, planner.build_projection(target, items));
  return projection;
}

PlannerResult<void> require_boolean(const TypedExpr& condition, ast::Span at) {
  if (condition.resolved_type.is<RT::Boolean>()) return {};
  return std::unexpected(
      PlannerError::type_mismatch("Boolean", condition.resolved_type.to_string(), at.start.line, at.start.column));
}

std::vector<ScopedTable> target_scope(const catalog::TableMetadata& target) {
  std::vector<ScopedTable> scopes;
  scopes.push_back(planner::borrowed_scope(target, 0));
  return scopes;
}

std::vector<ScopedTable> joined_scopes(const catalog::TableMetadata& target, const catalog::TableMetadata& source) {
  std::vector<ScopedTable> scopes;
  scopes.reserve(2);
  scopes.push_back(planner::borrowed_scope(target, 0));
  scopes.push_back(planner::borrowed_scope(source, target.columns.size()));
  return scopes;
}

}  // namespace planner

}  // namespace quivel_sql
