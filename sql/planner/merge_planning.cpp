// MERGE of one table into another. Every expression reads the target's row
// followed by the source's, each table under its own name (aliases on the
// items are not applied). The shapes MERGE cannot plan yet are refused
// before any table is looked up, so their refusal does not depend on the
// catalog.

#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/planner.h"
#include "sql/planner/write_planning.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace ma = ast::merge_action;

// Turns a parsed MERGE into one logical plan node that holds the typed ON condition and the
// planned WHEN clauses in the order they were written. Both tables are resolved first, because the
// scope built from them is what types ON, each clause condition, each assignment and each inserted
// value. Every clause then goes through a visitor that picks the planning by action kind. The
// first error ends planning and is returned in place of a plan.
constexpr std::string_view kLaterRelease = "a later release";
// Shared by the UPDATE and INSERT branches, so either mismatch gives the same text, whichever half
// was broken.
constexpr std::string_view kClauseKinds =
    "MERGE UPDATE requires WHEN MATCHED and MERGE INSERT requires WHEN NOT MATCHED";

// The error points at the start of the given span; callers pass the whole statement or a single
// clause, depending on what is refused.
PlannerError later_release(std::string_view feature, ast::Span at) {
  return PlannerError::unsupported_feature(feature, kLaterRelease, at.start.line, at.start.column);
}

// Types the expression in the given scope, then requires the result to be boolean, with a failure
// reported at the expression's own span. ON and every WHEN condition pass through here, so they
// obey one rule.
PlannerResult<TypedExpr> boolean_condition(const TypeChecker& checker, const ast::Expr& expr, const ScopeContext& ctx) {
  QUIVEL_TRY_ASSIGN(TypedExpr typed, checker.infer_type_with_scope(expr, ctx));
  QUIVEL_TRY(planner::require_boolean(typed, expr.span));
  return typed;
}

}  // namespace

PlannerResult<LogicalPlan> Planner::plan_merge(const ast::Merge& merge) const {
  if (!merge.returning.empty()) return std::unexpected(later_release("MERGE RETURNING", merge.span));
  const auto* target_item = std::get_if<ast::from_item::Table>(&merge.target);
  if (target_item == nullptr) return std::unexpected(later_release("non-table MERGE target", merge.span));
  const auto* source_item = std::get_if<ast::from_item::Table>(&merge.source);
  if (source_item == nullptr) return std::unexpected(later_release("non-table MERGE source", merge.span));

  const ast::Location target_at = target_item->span.start;
  // The target is resolved before the source, so when neither exists the error names the target.
  // Each lookup reports at its own table item, not at the start of the statement.
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* target,
                    names_.resolve_table(target_item->name, target_at.line, target_at.column));
  // Only the target is checked for writing; the source is just read.
  QUIVEL_TRY(ensure_writable_table(*target, "MERGE", merge.span.start.line, merge.span.start.column));
  const ast::Location source_at = source_item->span.start;
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* source,
                    names_.resolve_table(source_item->name, source_at.line, source_at.column));

  const std::vector<ScopedTable> scopes = planner::joined_scopes(*target, *source);
  const SubqueryPlanner standalone = checker_.standalone_subquery_planner();
  // One context serves the whole statement, so a column reference means the same thing in ON, in a
  // condition and in a value.
  const ScopeContext ctx{scopes, standalone};
  QUIVEL_TRY_ASSIGN(TypedExpr on, boolean_condition(checker_, merge.on, ctx));

  // No value is refused for being NULL as written: the executor checks the
  // finished row.
  constexpr auto kNoNullCheck = planner::NullLiteralCheck::Skip;
  std::vector<MergeClausePlan> clauses;
  clauses.reserve(merge.clauses.size());
  for (const auto& clause : merge.clauses) {
    // Stays empty when the clause has no extra condition, which keeps "no condition" distinct from
    // a condition that is the literal TRUE.
    std::optional<TypedExpr> when;
    if (clause.condition) {
      QUIVEL_TRY_ASSIGN(TypedExpr typed, boolean_condition(checker_, *clause.condition, ctx));
      when = std::move(typed);
    }
    using Action = PlannerResult<MergeActionPlan>;
    // Each lambda names Action as its return type because std::visit needs one common type, while
    // the branches build different plan structs. An error inside a branch returns from the lambda
    // first, and the outer macro then returns it from plan_merge.
    QUIVEL_TRY_ASSIGN(
        MergeActionPlan action,
        std::visit(
            quivel_core::Overloaded{
                [&](const ma::Update& update) -> Action {
                  if (!clause.matched) return std::unexpected(PlannerError::invalid_expression(kClauseKinds));
                  merge_action_plan::Update planned;
                  planned.assignments.reserve(update.assignments.size());
                  for (const auto& assignment : update.assignments) {
                    QUIVEL_TRY_ASSIGN(TypedAssignment typed,
                                      planner::plan_assignment(checker_, *target, assignment, ctx, kNoNullCheck));
                    planned.assignments.push_back(std::move(typed));
                  }
                  return planned;
                },
                [&](const ma::Delete&) -> Action {
                  return std::unexpected(later_release("MERGE DELETE", clause.span));
                },
                [&](const ma::Insert& insert) -> Action {
                  if (clause.matched) return std::unexpected(PlannerError::invalid_expression(kClauseKinds));
                  merge_action_plan::Insert planned;
                  // Without a column list the values fill every target column in table order: for
                  // a target (id, name), two values go to id and name.
                  if (insert.columns.empty()) {
                    for (const auto& column : target->columns) planned.columns.push_back(column.name);
                  } else {
                    planned.columns = insert.columns;
                  }
                  // Must come before the loop, which indexes planned.columns by value position.
                  // Two columns with three values stop here with the counts 2 and 3, where the
                  // loop would read past the end.
                  if (planned.columns.size() != insert.values.size()) {
                    const ast::Location at = clause.span.start;
                    return std::unexpected(PlannerError::ColumnValueCountMismatch{
                        planned.columns.size(), insert.values.size(), SourcePosition{at.line, at.column}});
                  }
                  planned.values.reserve(insert.values.size());
                  for (std::size_t i = 0; i < insert.values.size(); ++i) {
                    const ast::Expr& value = insert.values[i];
                    const ast::Location at = value.span.start;
                    // The lookup checks the name against the target and yields the column metadata
                    // that stored_value needs. An unknown column is reported at the value paired
                    // with it.
                    QUIVEL_TRY_ASSIGN(const catalog::ColumnMetadata* column,
                                      NameResolver::resolve_column(*target, planned.columns[i], at.line, at.column));
                    QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(value, ctx));
                    QUIVEL_TRY_ASSIGN(TypedExpr stored,
                                      planner::stored_value(std::move(typed), *column, value.span, kNoNullCheck));
                    // Values are appended in column order, so values[i] belongs to columns[i] in
                    // the finished action.
                    planned.values.push_back(std::move(stored));
                  }
                  return planned;
                },
                [&](const ma::DoNothing&) -> Action { return merge_action_plan::DoNothing{}; },
            },
            clause.action));
    clauses.push_back(MergeClausePlan{clause.matched, std::move(when), std::move(action)});
  }
  // The node carries the tables' names, not the metadata pointers used while planning.
  return lp::Merge{target->name, source->name, std::move(on), std::move(clauses)};
}

}  // namespace quivel_sql
