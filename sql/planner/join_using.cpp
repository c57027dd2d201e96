#include "sql/planner/join_using.h"


#include <utility>

#include "core/hash_table.h"
#include "core/try.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql::planner {

std::vector<std::string> natural_join_columns(std::span<const catalog::ColumnMetadata> left,
                                              std::span<const catalog::ColumnMetadata> right) {
  quivel_core::FlatHashSet<std::string_view> right_names;
  right_names.reserve(right.size());
  for (const auto& c : right) right_names.insert(c.name);
  std::vector<std::string> names;
  for (const auto& c : left) {
    if (right_names.contains(c.name)) names.push_back(c.name);
  }
  return names;
}

PlannerResult<FoundScopedColumn> find_scoped_column(std::span<const ScopedTable> scopes, std::string_view name,
                                                    std::uint64_t line, std::uint64_t column) {
  // Depths do not matter: the scopes are one join side's own tables.
  const ScopedTable* found = nullptr;
  std::size_t found_at = 0;
  std::vector<std::string> holders;
  for (const auto& s : scopes) {
    if (s.hidden_columns.contains(name)) continue;
    const auto p = s.column_position(name);
    if (!p) continue;
    if (found == nullptr) {
      found = &s;
      found_at = *p;
    }
    holders.push_back(s.table->name);
  }
  if (found == nullptr) return std::unexpected(PlannerError::column_not_found(name, "JOIN input", line, column));
  if (holders.size() > 1) {
    return std::unexpected(PlannerError::AmbiguousColumn{std::string(name), std::move(holders), {line, column}});
  }
  FoundScopedColumn match{
      found->table->name, {}, found->table->columns[found_at].data_type, found->column_offset + found_at};
  if (const auto merged = found->merged_columns.find(name); merged != found->merged_columns.end()) {
    match.merged_positions = merged->second;
  }
  return match;
}

TypedExpr merged_scoped_column_expr(FoundScopedColumn found, std::string_view name, ast::Span span) {
  auto reference = [&](std::uint64_t index) {
    return TypedExpr{typed_expr::ColumnRef{found.table, std::string(name), index}, found.column_type, span};
  };
  TypedExpr base = reference(found.column_index);
  if (found.merged_positions.empty()) return base;
  // The first non-NULL copy: where the left side has no row, a later
  // side's copy holds the value.
  typed_expr::FunctionCall call;
  call.name = "coalesce";
  call.args.reserve(found.merged_positions.size() + 1);
  call.args.push_back(std::move(base));
  for (const std::size_t p : found.merged_positions) call.args.push_back(reference(p));
  return TypedExpr{std::move(call), std::move(found.column_type), span};
}

PlannerResult<std::optional<TypedExpr>> build_using_condition(const std::optional<std::vector<std::string>>& names,
                                                              std::span<const ScopedTable> left,
                                                              std::span<const ScopedTable> right, ast::Span span) {
  std::optional<TypedExpr> condition;
  if (!names) return condition;
  const auto [line, column] = span.start;
  for (const std::string& name : *names) {
    QUIVEL_TRY_ASSIGN(FoundScopedColumn l, find_scoped_column(left, name, line, column));
    QUIVEL_TRY_ASSIGN(FoundScopedColumn r, find_scoped_column(right, name, line, column));
    QUIVEL_TRY(TypeChecker::check_comparison_op(l.column_type, r.column_type, line, column));
    TypedExpr equality =
        TypedExpr::binary_op(merged_scoped_column_expr(std::move(l), name, span), ast::BinaryOp::Eq,
                             merged_scoped_column_expr(std::move(r), name, span), ResolvedType::Boolean{}, span);
    if (!condition) {
      condition = std::move(equality);
    } else {
      condition = TypedExpr::binary_op(std::move(*condition), ast::BinaryOp::And, std::move(equality),
                                       ResolvedType::Boolean{}, span);
    }
  }
  return condition;
}

}  // namespace quivel_sql::planner
