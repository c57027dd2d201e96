// Named relations and subqueries in FROM. Whatever a name turns out to be,
// the block sees it as one scoped table under the alias or the name, at
// the item's offset; the scopes a subquery or a common table expression
// used inside stay inside. The information-schema names are tried before
// the common table expressions and the catalog so that no table or CTE can
// shadow them.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/planner/from_planning.h"
#include "sql/planner/nesting.h"
#include "sql/planner/planner.h"
#include "sql/planner/subquery_watch.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace fi = ast::from_item;

constexpr std::array<std::string_view, 4> kInformationSchemaRelations = {
    "information_schema.tables", "information_schema.columns", "information_schema.indexes",
    "information_schema.table_constraints"};

bool is_information_schema_relation(std::string_view name) {
  for (const std::string_view relation : kInformationSchemaRelations) {
    if (name == relation) return true;
  }
  return false;
}

std::vector<std::string> column_names(std::span<const catalog::ColumnMetadata> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Passes the inner relation's columns through by their inner names; the
// alias column list renames them only in the scope above.
LogicalPlan project_all(LogicalPlan inner, std::span<const catalog::ColumnMetadata> inner_columns) {
  return lp::Project{PlanBox(std::move(inner)), projection::All{column_names(inner_columns)}};
}

PlannedRelation single_scope_relation(LogicalPlan plan, catalog::TableMetadata scope_table, std::size_t column_offset) {
  std::vector<catalog::ColumnMetadata> columns = scope_table.columns;
  std::vector<ScopedTable> scopes;
  scopes.push_back(ScopedTable::create(std::move(scope_table), column_offset));
  return PlannedRelation{std::move(plan), std::move(columns), std::move(scopes)};
}

// A relation planned elsewhere (a common table expression, a subquery),
// wrapped and renamed for this reference.
Planner::Relation named_inner_relation(LogicalPlan inner_plan, std::span<const catalog::ColumnMetadata> inner_columns,
                                       const std::string& name, std::span<const std::string> alias_columns,
                                       ast::Span span, std::size_t column_offset) {
  std::vector<catalog::ColumnMetadata> columns(inner_columns.begin(), inner_columns.end());
  QUIVEL_TRY(planner::apply_alias_columns(name, alias_columns, columns, span.start.line, span.start.column));
  LogicalPlan plan = project_all(std::move(inner_plan), inner_columns);
  return single_scope_relation(std::move(plan), catalog::TableMetadata::create(name, std::move(columns)),
                               column_offset);
}

}  // namespace

Planner::Relation planner::plan_table_reference(const Planner& planner, const ast::from_item::Table& item,
                                                std::size_t column_offset, std::span<const ScopedTable>,
                                                std::span<const ScopedTable>, const CteMap& ctes) {
  const ast::Location at = item.span.start;
  const std::string& relation_name = item.alias ? *item.alias : item.name;

  if (is_information_schema_relation(item.name)) {
    QUIVEL_TRY_ASSIGN(LogicalPlan listing, planner.metadata_values(item.name, std::nullopt, at.line, at.column));
    auto* values = listing.get_if<lp::Values>();
    if (values == nullptr) {
      quivel_core::internal_fault("internal error: entered unreachable code: metadata surfaces are local VALUES plans");
    }
    // The cells are positional: only the scope above sees the alias names.
    std::vector<catalog::ColumnMetadata> columns = values->schema;
    QUIVEL_TRY(apply_alias_columns(relation_name, item.columns, columns, at.line, at.column));
    return single_scope_relation(std::move(listing), catalog::TableMetadata::create(relation_name, std::move(columns)),
                                 column_offset);
  }

  // The map shares one planned definition; every reference embeds its own
  // copy, since the executor owns each subtree once.
  if (const auto cte = ctes.find(item.name); cte != ctes.end()) {
    planner::SubqueryWatch::note_definition_read();
    const PlannedRelation& definition = *cte->second;
    // Expressions that read each other nest their plans without nesting
    // the planner: the copy below must stay within the bound.
    if (planner::plan_depth(definition.plan) >= planner::kMaxPlanDepth) {
      return std::unexpected(planner::plan_depth_error());
    }
    return named_inner_relation(definition.plan, definition.output_columns, relation_name, item.columns, item.span,
                                column_offset);
  }

  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* table,
                    planner.name_resolver().resolve_table(item.name, at.line, at.column));
  if (table->table_type == catalog::TableType::View) return planner.plan_view_reference(*table, item, column_offset);
  // The scan reads the stored columns by their stored names; the alias
  // list renames them for the block only. The scope keeps the whole
  // catalog record, constraints included.
  lp::Scan scan{item.name, projection::All{column_names(table->columns)}};
  if (item.columns.empty() && table->name == relation_name) {
    // Seen under its own name and columns: the scope reads the catalog's
    // record in place.
    std::vector<ScopedTable> scopes;
    scopes.push_back(planner::borrowed_scope(*table, column_offset));
    return PlannedRelation{LogicalPlan(std::move(scan)), table->columns, std::move(scopes)};
  }
  catalog::TableMetadata scope_table = *table;
  scope_table.name = relation_name;
  QUIVEL_TRY(apply_alias_columns(relation_name, item.columns, scope_table.columns, at.line, at.column));
  return single_scope_relation(LogicalPlan(std::move(scan)), std::move(scope_table), column_offset);
}

Planner::Relation planner::plan_derived_table(const Planner& planner, const ast::from_item::Derived& item,
                                              std::size_t column_offset, std::span<const ScopedTable>,
                                              std::span<const ScopedTable> lateral_scopes, const CteMap& ctes) {
  // Without LATERAL a subquery in FROM is planned as if it stood alone.
  const std::span<const ScopedTable> sees = item.lateral ? lateral_scopes : std::span<const ScopedTable>{};
  QUIVEL_TRY_ASSIGN(PlannedRelation inner, planner.plan_query_body(*item.subquery, sees, ctes));
  // Checked only now, so that an error inside the subquery comes first.
  if (!item.alias) return std::unexpected(PlannerError::invalid_expression("derived table requires an alias"));
  return named_inner_relation(std::move(inner.plan), inner.output_columns, *item.alias, item.columns, item.span,
                              column_offset);
}

}  // namespace quivel_sql
