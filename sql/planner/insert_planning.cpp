// INSERT into Insert (typed VALUES rows) or InsertSelect (a planned query).
// A VALUES row is typed over the target row, so a value may name the
// target's columns, and each value is cast to its column here. A query's
// values are left as it produces them: the executor converts every stored
// value to its column's type on both roads, so the query road only checks
// that the conversion is one the assignment rule admits. Columns the
// statement does not name, defaults and generated values are the
// executor's to fill.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/nesting.h"
#include "sql/planner/planner.h"
#include "sql/planner/type_checker.h"
#include "sql/planner/write_planning.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
using Plan = PlannerResult<LogicalPlan>;

PlannerError width_mismatch(std::size_t columns, std::size_t values, ast::Location at) {
  return PlannerError::ColumnValueCountMismatch{columns, values, SourcePosition{at.line, at.column}};
}

// A plain literal in a VALUES row, typed and made ready for its column as
// the checker and stored_value would, building its TypedExpr once in the
// row rather than moving it through each step: bulk VALUES statements are
// mostly literals, and those moves were a good part of planning them.
PlannerResult<void> push_stored_literal(lp::Row& row, const ast::Literal& literal,
                                        const catalog::ColumnMetadata& column, ast::Span span) {
  if (planner::stack_nearly_exhausted()) return std::unexpected(planner::stack_depth_error());
  const ast::Location at = span.start;
  ResolvedType type = literal_type(literal);
  if (column.not_null && std::holds_alternative<ast::literal::Null>(literal)) {
    return std::unexpected(PlannerError::NullConstraintViolation{column.name, SourcePosition{at.line, at.column}});
  }
  QUIVEL_TRY(Planner::validate_resolved_type_assignment(type, column.data_type, at.line, at.column));
  // A value of the column's own type, or NULL, is stored as written.
  if (type.is<ResolvedType::Null>() || type == column.data_type) {
    row.push_back(TypedExpr{typed_expr::Literal{literal}, std::move(type), span});
  } else {
    row.push_back(Planner::coerce_assignment_value(TypedExpr{typed_expr::Literal{literal}, std::move(type), span},
                                                   column.data_type, span));
  }
  return {};
}

}  // namespace

Plan Planner::plan_insert(const ast::Insert& insert) const {
  const ast::Location at = insert.span.start;
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* table,
                    planner::writable_target(*this, insert.table, "INSERT", insert.span));

  // The columns values are supplied for, in the order they are supplied; a
  // name listed twice stays twice, for the executor to settle.
  std::vector<const catalog::ColumnMetadata*> targets;
  std::vector<std::string> names;
  if (insert.columns) {
    targets.reserve(insert.columns->size());
    for (const auto& name : *insert.columns) {
      QUIVEL_TRY_ASSIGN(const catalog::ColumnMetadata* column,
                        NameResolver::resolve_column(*table, name, at.line, at.column));
      targets.push_back(column);
    }
    names = *insert.columns;
  } else {
    targets.reserve(table->columns.size());
    names.reserve(table->columns.size());
    for (const auto& column : table->columns) {
      targets.push_back(&column);
      names.push_back(column.name);
    }
  }

  // Before the source, so that its errors come first.
  QUIVEL_TRY_ASSIGN(std::optional<Projection> returning,
                    planner::returning_projection(*this, *table, insert.returning));

  const auto from_query = [&](Relation source) -> Plan {
    if (!source) return std::unexpected(std::move(source).error());
    return finish_insert_query(insert, *table, std::move(names), std::move(*source), std::move(returning));
  };
  return std::visit(
      quivel_core::Overloaded{
          [&](const ast::insert_source::Values& values) -> Plan {
            const std::vector<ScopedTable> scopes = planner::target_scope(*table);
            const SubqueryPlanner standalone = checker_.standalone_subquery_planner();
            const ScopeContext ctx{scopes, standalone};
            std::vector<lp::Row> rows;
            rows.reserve(values.values.size());
            for (const auto& row : values.values) {
              if (row.size() != targets.size()) return std::unexpected(width_mismatch(targets.size(), row.size(), at));
              lp::Row typed_row;
              typed_row.reserve(row.size());
              for (std::size_t i = 0; i < row.size(); ++i) {
                if (const auto* literal = std::get_if<ast::expr_kind::Literal>(&row[i].kind)) {
                  QUIVEL_TRY(push_stored_literal(typed_row, literal->literal, *targets[i], row[i].span));
                  continue;
                }
                QUIVEL_TRY_ASSIGN(TypedExpr value, checker_.infer_type_with_scope(row[i], ctx));
                QUIVEL_TRY_ASSIGN(TypedExpr stored, planner::stored_value(std::move(value), *targets[i], row[i].span,
                                                                          planner::NullLiteralCheck::Apply));
                typed_row.push_back(std::move(stored));
              }
              rows.push_back(std::move(typed_row));
            }
            QUIVEL_TRY_ASSIGN(std::optional<OnConflictPlan> conflict, plan_on_conflict(insert.on_conflict, *table));
            return lp::Insert{table->name, std::move(names), std::move(rows), std::move(conflict),
                              std::move(returning)};
          },
          [&](const ast::insert_source::Select& select) -> Plan {
            return from_query(plan_select_relation(*select.select, {}, CteMap{}));
          },
          [&](const ast::insert_source::Query& query) -> Plan {
            return from_query(std::visit(
                quivel_core::Overloaded{
                    [&](const ast::Select& s) { return plan_select_relation(s, {}, CteMap{}); },
                    [&](const ast::Values& v) { return plan_values_relation(v, {}, CteMap{}); },
                },
                *query.query));
          },
      },
      insert.source);
}

Plan Planner::finish_insert_query(const ast::Insert& insert, const catalog::TableMetadata& table,
                                  std::vector<std::string> columns, PlannedRelation source,
                                  std::optional<Projection> returning) const {
  const ast::Location at = insert.span.start;
  const auto& output = source.output_columns;
  if (output.size() != columns.size()) return std::unexpected(width_mismatch(columns.size(), output.size(), at));
  for (std::size_t i = 0; i < output.size(); ++i) {
    const catalog::ColumnMetadata* target = table.get_column(columns[i]);
    if (target == nullptr) {
      quivel_core::internal_fault(fmt::format("INSERT into '{}' lost its validated target column '{}'", table.name,
                                              columns[i]));
    }
    if (target->not_null && output[i].data_type.is<ResolvedType::Null>()) {
      return std::unexpected(PlannerError::NullConstraintViolation{target->name, SourcePosition{at.line, at.column}});
    }
    QUIVEL_TRY(validate_resolved_type_assignment(output[i].data_type, target->data_type, at.line, at.column));
  }
  QUIVEL_TRY_ASSIGN(std::optional<OnConflictPlan> conflict, plan_on_conflict(insert.on_conflict, table));
  return lp::InsertSelect{table.name, std::move(columns), PlanBox(std::move(source.plan)), std::move(conflict),
                          std::move(returning)};
}

}  // namespace quivel_sql
