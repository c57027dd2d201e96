// ON CONFLICT of INSERT. DO UPDATE is evaluated over the existing row (the
// target's n columns) followed by the proposed row (n more), which a SET
// value reaches only as a whole `excluded.c`: "excluded" is no relation in
// scope, so the reference is recognised before typing and anything that
// merely contains it fails to type.

#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "parser/ascii.h"
#include "sql/planner/planner.h"
#include "sql/planner/write_planning.h"

namespace quivel_sql {

namespace {

constexpr std::string_view kExcluded = "excluded";

// The proposed row's column that `value` names as `excluded.c`, or none
// when the value is anything else.
std::optional<PlannerResult<TypedExpr>> excluded_reference(const ast::Expr& value,
                                                           const catalog::TableMetadata& target) {
  const auto* ref = std::get_if<ast::expr_kind::ColumnRef>(&value.kind);
  if (ref == nullptr || !ref->table || !quivel_parser::equals_ignoring_case(*ref->table, kExcluded)) {
    return std::nullopt;
  }
  const std::optional<std::size_t> i = target.get_column_index(ref->column);
  if (!i) {
    const ast::Location at = value.span.start;
    return std::unexpected(PlannerError::column_not_found(ref->column, kExcluded, at.line, at.column));
  }
  return TypedExpr{typed_expr::ColumnRef{std::string(kExcluded), ref->column, target.columns.size() + *i},
                   target.columns[*i].data_type, value.span};
}

}  // namespace

PlannerResult<std::optional<OnConflictPlan>> Planner::plan_on_conflict(const std::optional<ast::OnConflict>& clause,
                                                                       const catalog::TableMetadata& table) const {
  if (!clause) return std::nullopt;
  const ast::Location at = clause->span.start;
  // The ON CONSTRAINT name is the executor's to match.
  for (const auto& name : clause->columns) {
    QUIVEL_TRY(NameResolver::resolve_column(table, name, at.line, at.column));
  }

  const auto* update = std::get_if<ast::on_conflict_action::DoUpdate>(&clause->action);
  if (update == nullptr) {
    return OnConflictPlan{clause->columns, clause->constraint, on_conflict_action_plan::DoNothing{}};
  }

  const std::vector<ScopedTable> scopes = planner::target_scope(table);
  const SubqueryPlanner standalone = checker_.standalone_subquery_planner();
  const ScopeContext ctx{scopes, standalone};
  on_conflict_action_plan::DoUpdate action;
  action.assignments.reserve(update->assignments.size());
  for (const auto& assignment : update->assignments) {
    QUIVEL_TRY_ASSIGN(const planner::AssignedColumn assigned, planner::assigned_column(table, assignment));
    std::optional<PlannerResult<TypedExpr>> excluded = excluded_reference(assignment.value, table);
    QUIVEL_TRY_ASSIGN(TypedExpr value,
                      excluded ? std::move(*excluded) : checker_.infer_type_with_scope(assignment.value, ctx));
    // The executor checks NOT NULL on the updated row.
    QUIVEL_TRY_ASSIGN(TypedExpr stored, planner::stored_value(std::move(value), *assigned.column, assignment.value.span,
                                                              planner::NullLiteralCheck::Skip));
    action.assignments.push_back(TypedAssignment{assignment.column, assigned.index, std::move(stored)});
  }
  if (update->selection) {
    QUIVEL_TRY_ASSIGN(TypedExpr selection, checker_.infer_type_with_scope(*update->selection, ctx));
    QUIVEL_TRY(planner::require_boolean(selection, update->selection->span));
    action.selection = std::move(selection);
  }
  return OnConflictPlan{clause->columns, clause->constraint, std::move(action)};
}

}  // namespace quivel_sql
