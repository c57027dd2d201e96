// The SELECT list and RETURNING list as projections, the columns a
// projection produces, and the typing of a block's expressions with the
// subquery callback that plans nested queries against the enclosing
// scopes. Wildcards become explicit column references wherever a list
// mixes them with other items, since only a lone `*` may pass the input
// row through by name.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/from_planning.h"
#include "sql/planner/planner.h"
#include "sql/types/internal_names.h"

namespace quivel_sql {

namespace {

namespace si = ast::select_item;
namespace te = typed_expr;

// The relation name of column references that address the input row by
// position alone.

PlannerError unavailable_wildcard_table(std::string_view table) {
  return PlannerError::invalid_expression(fmt::format("table '{}' is not available for wildcard projection", table));
}

TypedExpr column_ref(std::string table, const catalog::ColumnMetadata& column, std::uint64_t index, ast::Span span) {
  return TypedExpr{te::ColumnRef{std::move(table), column.name, index}, column.data_type, span};
}

// One reference per column of the scoped table, at its place in the row.
void expand_scope(const ScopedTable& scope, ast::Span span, std::vector<ProjectedColumn>& out) {
  const auto& columns = scope.table->columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back(ProjectedColumn{column_ref(scope.table->name, columns[i], scope.column_offset + i, span), {}});
  }
}

// The input positions a lone `*` lists; the names and the DISTINCT form
// both come from here so that they cannot disagree.
std::vector<std::size_t> visible_wildcard_positions(std::span<const catalog::ColumnMetadata> input_columns,
                                                    std::span<const ScopedTable> scopes) {
  std::vector<std::size_t> positions;
  positions.reserve(input_columns.size());
  for (std::size_t p = 0; p < input_columns.size(); ++p) {
    bool hidden = false;
    for (const auto& scope : scopes) {
      const std::size_t begin = scope.column_offset;
      const std::size_t end = begin + scope.table->columns.size();
      if (p >= begin && p < end && scope.hidden_columns.contains(input_columns[p].name)) {
        hidden = true;
        break;
      }
    }
    if (!hidden) positions.push_back(p);
  }
  return positions;
}

// The merged column of a USING or NATURAL join arrives as coalesce over
// references that all carry the join column's name; it keeps that name.
const std::string* coalesced_column_name(const TypedExpr& expr) {
  const auto* call = std::get_if<te::FunctionCall>(&expr.kind);
  if (call == nullptr || call->name != "coalesce" || call->args.empty()) return nullptr;
  const std::string* name = nullptr;
  for (const auto& arg : call->args) {
    const auto* ref = std::get_if<te::ColumnRef>(&arg.kind);
    if (ref == nullptr || (name != nullptr && ref->column != *name)) return nullptr;
    name = &ref->column;
  }
  return name;
}

std::string output_name(const ProjectedColumn& column, std::size_t position) {
  if (column.alias) return *column.alias;
  if (const auto* ref = std::get_if<te::ColumnRef>(&column.expr.kind)) return ref->column;
  if (const std::string* merged = coalesced_column_name(column.expr)) return *merged;
  return fmt::format("col_{}", position);
}

}  // namespace

PlannerResult<Projection> Planner::build_projection(const catalog::TableMetadata& table,
                                                    std::span<const ast::SelectItem> items) const {
  if (items.size() == 1 && std::holds_alternative<si::Wildcard>(items.front())) {
    std::vector<std::string> names;
    names.reserve(table.columns.size());
    for (const auto& column : table.columns) names.push_back(column.name);
    return projection::All{std::move(names)};
  }

  // A RETURNING expression sees the written row only; its subqueries are
  // statements of their own and cannot correlate with it.
  const std::vector<ScopedTable> scopes{planner::borrowed_scope(table, 0)};
  const SubqueryPlanner standalone = checker_.standalone_subquery_planner();
  const ScopeContext ctx{scopes, standalone};

  projection::Columns result;
  result.columns.reserve(items.size());
  for (const auto& item : items) {
    if (const auto* star = std::get_if<si::Wildcard>(&item)) {
      expand_scope(scopes.front(), star->span, result.columns);
    } else if (const auto* qualified = std::get_if<si::QualifiedWildcard>(&item)) {
      if (qualified->table != table.name) return std::unexpected(unavailable_wildcard_table(qualified->table));
      expand_scope(scopes.front(), qualified->span, result.columns);
    } else {
      const auto& e = std::get<si::Expr>(item);
      QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(e.expr, ctx));
      result.columns.push_back(ProjectedColumn{std::move(typed), e.alias});
    }
  }
  return result;
}

PlannerResult<Projection> Planner::build_projection_with_scope(std::span<const ast::SelectItem> items,
                                                               std::span<const catalog::ColumnMetadata> input_columns,
                                                               std::span<const ScopedTable> scopes,
                                                               const CteMap& ctes) const {
  const SubqueryPlanner subqueries = subquery_planner(ctes);
  return build_projection_with_scope(items, input_columns, ScopeContext{scopes, subqueries});
}

PlannerResult<Projection> Planner::build_projection_with_scope(std::span<const ast::SelectItem> items,
                                                               std::span<const catalog::ColumnMetadata> input_columns,
                                                               const ScopeContext& ctx) const {
  const std::span<const ScopedTable> scopes = ctx.scopes;
  if (items.size() == 1 && std::holds_alternative<si::Wildcard>(items.front())) {
    return projection::All{planner::visible_wildcard_columns(input_columns, scopes)};
  }

  projection::Columns result;
  result.columns.reserve(items.size());
  for (const auto& item : items) {
    if (const auto* star = std::get_if<si::Wildcard>(&item)) {
      // The block's own relations only: enclosing blocks' columns would
      // widen a derived table's row, which a lone `*` never does. Hidden
      // merged columns stay, since the list already names them apart.
      for (const auto& scope : scopes) {
        if (scope.depth == 0) expand_scope(scope, star->span, result.columns);
      }
    } else if (const auto* qualified = std::get_if<si::QualifiedWildcard>(&item)) {
      // Any depth: t.* may name an enclosing block's relation.
      std::vector<const ScopedTable*> matches;
      for (const auto& scope : scopes) {
        if (scope.table->name == qualified->table) matches.push_back(&scope);
      }
      if (matches.empty()) return std::unexpected(unavailable_wildcard_table(qualified->table));
      if (matches.size() > 1) {
        std::vector<std::string> names;
        names.reserve(matches.size());
        for (const auto* scope : matches) names.push_back(scope->table->name);
        const auto& at = qualified->span.start;
        return std::unexpected(PlannerError::AmbiguousColumn{qualified->table, std::move(names), {at.line, at.column}});
      }
      expand_scope(*matches.front(), qualified->span, result.columns);
    } else {
      const auto& e = std::get<si::Expr>(item);
      auto typed = checker_.infer_type_with_scope(e.expr, ctx);
      if (!typed) return std::unexpected(std::move(typed).error());
      result.columns.emplace_back(std::move(*typed), e.alias);
    }
  }
  return result;
}

PlannerResult<std::vector<ProjectedColumn>> Planner::build_projected_columns_for_distinct_with_scope(
    std::span<const ast::SelectItem> items, std::span<const catalog::ColumnMetadata> input_columns,
    std::span<const ScopedTable> scopes, const CteMap& ctes) const {
  QUIVEL_TRY_ASSIGN(Projection built, build_projection_with_scope(items, input_columns, scopes, ctes));
  if (auto* columns = std::get_if<projection::Columns>(&built)) return std::move(columns->columns);

  // DISTINCT groups by the projected expressions, so the pass-through
  // becomes one reference per visible input column.
  std::vector<ProjectedColumn> result;
  for (const std::size_t p : visible_wildcard_positions(input_columns, scopes)) {
    result.push_back(ProjectedColumn{column_ref(std::string(kLiteralRelation), input_columns[p], p, ast::Span{}), {}});
  }
  return result;
}

PlannerResult<TypedExpr> Planner::infer_expr_with_scope(const ast::Expr& expr, std::span<const ScopedTable> scopes,
                                                        const CteMap& ctes) const {
  const SubqueryPlanner subqueries = subquery_planner(ctes);
  return checker_.infer_type_with_scope(expr, ScopeContext{scopes, subqueries});
}

SubqueryPlanner Planner::subquery_planner(const CteMap& ctes) const {
  // The type checker hands each subquery the scopes visible where it
  // stands, so nested subqueries correlate with every enclosing block.
  return [this, &ctes](const ast::Statement& statement,
                       std::span<const ScopedTable> outer) -> PlannerResult<PlannedSubquery> {
    if (const auto* select = std::get_if<ast::Select>(&statement.kind)) {
      QUIVEL_TRY_ASSIGN(PlannedRelation relation, plan_select_relation(*select, outer, ctes));
      return PlannedSubquery{std::move(relation.plan), std::move(relation.output_columns)};
    }
    if (const auto* values = std::get_if<ast::Values>(&statement.kind)) {
      QUIVEL_TRY_ASSIGN(PlannedRelation relation, plan_values_relation(*values, outer, ctes));
      return PlannedSubquery{std::move(relation.plan), std::move(relation.output_columns)};
    }
    const auto& at = statement.span.start;
    return std::unexpected(
        PlannerError::unsupported_feature("non-query subquery", "a future version", at.line, at.column));
  };
}

namespace planner {

std::vector<std::string> visible_wildcard_columns(std::span<const catalog::ColumnMetadata> input_columns,
                                                  std::span<const ScopedTable> scopes) {
  std::vector<std::string> names;
  for (const std::size_t p : visible_wildcard_positions(input_columns, scopes)) names.push_back(input_columns[p].name);
  return names;
}

std::vector<catalog::ColumnMetadata> projection_schema(const Projection& projection,
                                                       std::span<const catalog::ColumnMetadata> input_columns) {
  std::vector<catalog::ColumnMetadata> out;
  std::visit(quivel_core::Overloaded{
                 [&](const projection::Columns& p) {
                   out.reserve(p.columns.size());
                   for (std::size_t i = 0; i < p.columns.size(); ++i) {
                     // Built in place from the name: a column record is
                     // large to move.
                     out.emplace_back(output_name(p.columns[i], i), p.columns[i].expr.resolved_type);
                   }
                 },
                 [&](const projection::All& p) {
                   out.reserve(p.columns.size());
                   // Same length: the names are the input passed through in
                   // order, so repeated names still get their own types.
                   const bool aligned = p.columns.size() == input_columns.size();
                   for (std::size_t i = 0; i < p.columns.size(); ++i) {
                     const std::string& name = p.columns[i];
                     ResolvedType type = ResolvedType::Null{};
                     if (aligned) {
                       type = input_columns[i].data_type;
                     } else {
                       for (const auto& column : input_columns) {
                         if (column.name == name) {
                           type = column.data_type;
                           break;
                         }
                       }
                     }
                     out.emplace_back(name, std::move(type));
                   }
                 },
             },
             projection);
  return out;
}

}  // namespace planner

}  // namespace quivel_sql
