/*
 * Turns a parsed statement into a logical plan by dispatching on its kind. Queries go through the
 * relation planners, which also report output columns; other kinds go to their own planning
 * method, are wrapped as they stand, or are refused. Name lookup against the catalog sits
 * alongside. The type checker calls back into the planner for subqueries, so typing an expression
 * can plan a whole nested statement. Errors are returned as values and end the planning at once.
 */
#include "sql/planner/planner.h"

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/from_planning.h"
#include "sql/planner/nesting.h"

namespace quivel_sql {

namespace {

namespace sk = ast::statement_kind;

PlannerError refused_statement(ast::Span at) {
  return PlannerError::unsupported_feature("statement kind for the generic SQL planner", "a statement-specific planner",
                                           at.start.line, at.start.column);
}

}  // namespace

// A table found outside the default catalog and namespace gives the same TableNotFound as a
// missing one, so callers can't tell the two apart. On success the pointer is the one the catalog
// handed out, not a copy.
PlannerResult<const catalog::TableMetadata*> NameResolver::resolve_table(std::string_view name, std::uint64_t line,
                                                                         std::uint64_t column) const {
  const catalog::TableMetadata* table = catalog_.get_table(name);
  if (table == nullptr || table->catalog_name != "default" || table->namespace_name != "default") {
    return std::unexpected(PlannerError::TableNotFound{std::string(name), SourcePosition{line, column}});
  }
  return table;
}

// Names are compared exactly, and the first match wins. The pointer leads into table.columns, so
// it holds only while that table's column list is left unchanged.
PlannerResult<const catalog::ColumnMetadata*> NameResolver::resolve_column(const catalog::TableMetadata& table,
                                                                           std::string_view name, std::uint64_t line,
                                                                           std::uint64_t column) {
  for (const auto& c : table.columns) {
    if (c.name == name) return &c;
  }
  return std::unexpected(PlannerError::column_not_found(name, table.name, line, column));
}

PlannerResult<LogicalPlan> Planner::plan(const ast::Statement& statement) const {
  using Result = PlannerResult<LogicalPlan>;
  // A named local, so that it lasts until the whole statement is planned; a temporary would be
  // gone by the end of its line. EXPLAIN calls plan again and so creates another for the inner
  // statement.
  const planner::StatementReserve reserve(statement);
  const ast::Span at = statement.span;
  // Every statement kind is listed, with no catch-all, so that a new kind
  // fails to compile until it is planned or refused here.
  return std::visit(
      quivel_core::Overloaded{
          [&](const sk::Explain& e) -> Result {
            // The inner statement passes through the same dispatch, so EXPLAIN of a refused kind
            // such as BEGIN fails with the inner statement's error and position.
            QUIVEL_TRY_ASSIGN(LogicalPlan inner, plan(*e.statement));
            return logical_plan::Explain{e.analyze, e.format, PlanBox(std::move(inner))};
          },
          [&](const ast::Select& s) -> Result {
            // A top-level query starts with an empty CteMap, and only its plan is kept. The output
            // columns dropped here matter to standalone_subquery_planner, which asks for the
            // relation directly.
            QUIVEL_TRY_ASSIGN(PlannedRelation relation, plan_select_relation(s, {}, CteMap{}));
            return std::move(relation.plan);
          },
          [&](const ast::Values& v) -> Result {
            QUIVEL_TRY_ASSIGN(PlannedRelation relation, plan_values_relation(v, {}, CteMap{}));
            return std::move(relation.plan);
          },
          [&](const ast::CreateTable& c) -> Result { return plan_create_table(c); },
          [&](const ast::DropTable& d) -> Result { return plan_drop_table(d); },
          [&](const ast::AlterTable& a) -> Result { return plan_alter_table(a); },
          [&](const ast::CreateIndex& c) -> Result { return plan_create_index(c); },
          [&](const ast::DropIndex& d) -> Result { return plan_drop_index(d); },
          [&](const ast::DropView& d) -> Result { return plan_drop_view(d); },
          [&](const ast::CreateView& c) -> Result { return plan_create_view(c); },
          [&](const ast::CopyStatement& c) -> Result { return plan_copy(c); },
          // The executor checks sequences, their options and OWNED BY.
          [&](const ast::CreateSequence& c) -> Result { return logical_plan::CreateSequence{c}; },
          [&](const ast::AlterSequence& a) -> Result { return logical_plan::AlterSequence{a}; },
          [&](const ast::DropSequence& d) -> Result { return logical_plan::DropSequence{d}; },
          [&](const sk::Pragma& p) -> Result { return plan_pragma(p.name, p.value); },
          [&](const ast::Insert& i) -> Result { return plan_insert(i); },
          [&](const ast::Update& u) -> Result { return plan_update(u); },
          [&](const ast::Delete& d) -> Result { return plan_delete(d); },
          [&](const ast::Merge& m) -> Result { return plan_merge(m); },
          [&](const ast::Truncate& t) -> Result { return plan_truncate(t); },
          [&](const ast::CreateContinuousAggregate&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::Begin&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::SetTransaction&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::Commit&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::Rollback&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::Savepoint&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::RollbackToSavepoint&) -> Result { return std::unexpected(refused_statement(at)); },
          [&](const sk::ReleaseSavepoint&) -> Result { return std::unexpected(refused_statement(at)); },
      },
      statement.kind);
}

// The returned callable captures this and must not outlive the checker. Its scope parameter is
// unnamed and unused: the subquery is planned by itself, without the enclosing query's tables.
// Each call builds its own Planner from the checker's catalog and evaluation.
SubqueryPlanner TypeChecker::standalone_subquery_planner() const {
  return [this](const ast::Statement& statement, std::span<const ScopedTable>) -> PlannerResult<PlannedSubquery> {
    const Planner planner(catalog_, evaluation_);
    // A query's output columns type the subquery; other statements have none.
    std::optional<Planner::Relation> relation;
    // SELECT and VALUES skip Planner::plan because it returns the plan without the columns. Any
    // other kind leaves relation empty and falls through to plan, ending with an empty column
    // list.
    if (const auto* select = std::get_if<ast::Select>(&statement.kind)) {
      relation = planner.plan_select_relation(*select, {}, CteMap{});
    } else if (const auto* values = std::get_if<ast::Values>(&statement.kind)) {
      relation = planner.plan_values_relation(*values, {}, CteMap{});
    }
    if (relation) {
      // A failed relation returns its error here, so the optional being set means only that a
      // query was attempted, not that it succeeded.
      QUIVEL_TRY_ASSIGN(PlannedRelation planned, std::move(*relation));
      return PlannedSubquery{std::move(planned.plan), std::move(planned.output_columns)};
    }
    QUIVEL_TRY_ASSIGN(LogicalPlan plan, planner.plan(statement));
    return PlannedSubquery{std::move(plan), {}};
  };
}

// Types an expression that sees a single table, for callers without a FROM clause of their own.
// The scope list and the subquery planner are named locals, so both last through the inference
// call that uses them.
TypeChecker::Typed TypeChecker::infer_type(const ast::Expr& expr, const catalog::TableMetadata& table) const {
  const std::vector<ScopedTable> scopes{planner::borrowed_scope(table, 0)};
  const SubqueryPlanner subqueries = standalone_subquery_planner();
  return infer_type_with_scope(expr, ScopeContext{scopes, subqueries});
}

}  // namespace quivel_sql
