// UPDATE, DELETE and TRUNCATE. Without FROM or USING the WHERE becomes the
// node's filter over the target row. With them the statement joins exactly
// one more table: its expressions read the target's row followed by that
// table's, and the WHERE becomes the join condition. A longer list, or a
// join, subquery or function, is refused rather than planned over its first
// item, since the executor would join that item alone and change rows
// whatever the others hold.

#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/planner/planner.h"
#include "sql/planner/write_planning.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
using Plan = PlannerResult<LogicalPlan>;

// The one plain table of FROM or USING.
PlannerResult<const ast::from_item::Table*> single_joined_table(std::span<const ast::FromItem> items,
                                                                std::string_view feature, ast::Span statement) {
  const auto* table = items.size() == 1 ? std::get_if<ast::from_item::Table>(&items.front()) : nullptr;
  if (table == nullptr) {
    return std::unexpected(
        PlannerError::unsupported_feature(feature, "a future version", statement.start.line, statement.start.column));
  }
  return table;
}

// The second table, under its own name: an alias on it is not applied.
PlannerResult<const catalog::TableMetadata*> joined_table(const Planner& planner, const ast::from_item::Table& item) {
  return planner.name_resolver().resolve_table(item.name, item.span.start.line, item.span.start.column);
}

// WHERE over `ctx`, which must be Boolean.
PlannerResult<std::optional<TypedExpr>> condition(const TypeChecker& checker, const std::optional<ast::Expr>& where,
                                                  const ScopeContext& ctx) {
  if (!where) return std::nullopt;
  QUIVEL_TRY_ASSIGN(TypedExpr typed, checker.infer_type_with_scope(*where, ctx));
  QUIVEL_TRY(planner::require_boolean(typed, where->span));
  return typed;
}

}  // namespace

Plan Planner::plan_update(const ast::Update& update) const {
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* target,
                    planner::writable_target(*this, update.table, "UPDATE", update.span));
  const SubqueryPlanner standalone = checker_.standalone_subquery_planner();

  // The SET items over `scopes`, in order; an item naming a column again
  // stays, for the executor to apply in order.
  const auto assignments = [&](std::span<const ScopedTable> scopes,
                               planner::NullLiteralCheck null_check) -> PlannerResult<std::vector<TypedAssignment>> {
    const ScopeContext ctx{scopes, standalone};
    std::vector<TypedAssignment> out;
    out.reserve(update.assignments.size());
    for (const auto& assignment : update.assignments) {
      QUIVEL_TRY_ASSIGN(TypedAssignment typed,
                        planner::plan_assignment(checker_, *target, assignment, ctx, null_check));
      out.push_back(std::move(typed));
    }
    return out;
  };

  if (update.from.empty()) {
    const std::vector<ScopedTable> scopes = planner::target_scope(*target);
    QUIVEL_TRY_ASSIGN(std::vector<TypedAssignment> set, assignments(scopes, planner::NullLiteralCheck::Apply));
    QUIVEL_TRY_ASSIGN(std::optional<TypedExpr> filter,
                      condition(checker_, update.selection, ScopeContext{scopes, standalone}));
    QUIVEL_TRY_ASSIGN(std::optional<Projection> returning,
                      planner::returning_projection(*this, *target, update.returning));
    return lp::Update{target->name, std::move(set), std::move(filter), std::nullopt, std::move(returning)};
  }

  QUIVEL_TRY_ASSIGN(const ast::from_item::Table* item,
                    single_joined_table(update.from, "UPDATE ... FROM other than a single table", update.span));
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* source, joined_table(*this, *item));
  const std::vector<ScopedTable> scopes = planner::joined_scopes(*target, *source);
  // NOT NULL is checked by the executor on every joined row.
  QUIVEL_TRY_ASSIGN(std::vector<TypedAssignment> set, assignments(scopes, planner::NullLiteralCheck::Skip));
  QUIVEL_TRY_ASSIGN(std::optional<TypedExpr> on,
                    condition(checker_, update.selection, ScopeContext{scopes, standalone}));
  QUIVEL_TRY_ASSIGN(std::optional<Projection> returning,
                    planner::returning_projection(*this, *target, update.returning));
  return lp::Update{target->name, std::move(set), std::nullopt, JoinedDmlSource{source->name, std::move(on)},
                    std::move(returning)};
}

Plan Planner::plan_delete(const ast::Delete& del) const {
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* target,
                    planner::writable_target(*this, del.table, "DELETE", del.span));
  const SubqueryPlanner standalone = checker_.standalone_subquery_planner();

  if (del.using_items.empty()) {
    const std::vector<ScopedTable> scopes = planner::target_scope(*target);
    QUIVEL_TRY_ASSIGN(std::optional<TypedExpr> filter,
                      condition(checker_, del.selection, ScopeContext{scopes, standalone}));
    QUIVEL_TRY_ASSIGN(std::optional<Projection> returning,
                      planner::returning_projection(*this, *target, del.returning));
    return lp::Delete{target->name, std::move(filter), std::nullopt, std::move(returning)};
  }

  QUIVEL_TRY_ASSIGN(const ast::from_item::Table* item,
                    single_joined_table(del.using_items, "DELETE ... USING other than a single table", del.span));
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* source, joined_table(*this, *item));
  const std::vector<ScopedTable> scopes = planner::joined_scopes(*target, *source);
  QUIVEL_TRY_ASSIGN(std::optional<TypedExpr> on, condition(checker_, del.selection, ScopeContext{scopes, standalone}));
  QUIVEL_TRY_ASSIGN(std::optional<Projection> returning, planner::returning_projection(*this, *target, del.returning));
  return lp::Delete{target->name, std::nullopt, JoinedDmlSource{source->name, std::move(on)}, std::move(returning)};
}

Plan Planner::plan_truncate(const ast::Truncate& truncate) const {
  // Found as a write target is, but a view passes: what emptying one
  // means is the executor's to decide.
  const ast::Location at = truncate.span.start;
  QUIVEL_TRY(names_.resolve_table(truncate.name, at.line, at.column));
  return lp::Truncate{truncate.name};
}

}  // namespace quivel_sql
