// WITH RECURSIVE over one self-referencing expression: an anchor term,
// UNION or UNION ALL, and a recursive term that reads the previous
// iteration through exactly one plain table item. Every other shape is
// refused before anything is planned; the pipeline iterates the
// RecursiveCte node until no new rows come, within the node's limits.
//
// A WITH clause at the head of the body belongs to both terms: it is
// planned once against the expressions in force, and both terms are
// planned under what it adds (the recursive term with the self-reference
// on top). Dropping it would leave the anchor reading whatever table
// happens to carry one of its names.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"

namespace quivel_sql::planner {

namespace {

namespace lp = logical_plan;

std::unexpected<PlannerError> refused(std::string_view feature, ast::Span at) {
  return std::unexpected(
      PlannerError::unsupported_feature(feature, "a future version", at.start.line, at.start.column));
}

// The shape checks, in the order they are reported; none needs a plan.
PlannerResult<void> check_shape(const ast::WithClause& with) {
  if (with.ctes.size() != 1) {
    return refused("recursive WITH containing anything other than exactly one common table expression", with.span);
  }
  const ast::CommonTableExpr& cte = with.ctes.front();
  if (const auto repeated = first_repeated_name(cte.columns)) {
    return std::unexpected(
        PlannerError::duplicate_cte_column(cte.name, *repeated, cte.span.start.line, cte.span.start.column));
  }
  const auto* body = std::get_if<ast::Select>(&*cte.query);
  if (body == nullptr) return refused("recursive common table expression whose outer body is not SELECT", cte.span);
  if (body->set_operations.size() != 1) {
    return refused("recursive common table expression without exactly one UNION or UNION ALL", cte.span);
  }
  if (!body->order_by.empty() || body->limit || body->offset || body->limit_with_ties) {
    return refused("ORDER BY, LIMIT, OFFSET, or FETCH inside a recursive common table expression", body->span);
  }
  const ast::SetOperation& link = body->set_operations.front();
  if (link.op != ast::SetOperator::Union) {
    return refused("recursive common table expression using an operator other than UNION or UNION ALL", link.span);
  }
  // The anchor is the body without its link. The head WITH clause counts
  // with it: it is planned before the self-reference exists, so a
  // reference in it could only misread.
  const std::size_t anchor_references =
      select_table_reference_count(*body, cte.name) - query_body_table_reference_count(*link.right, cte.name);
  if (anchor_references != 0) {
    return refused("recursive common table expression without an anchor term that does not reference itself",
                   body->span);
  }
  const auto* term = std::get_if<ast::Select>(&*link.right);
  if (term == nullptr) {
    return refused("recursive common table expression whose recursive term is not SELECT", link.span);
  }
  if (select_contains_subquery(*term)) return refused("subquery in a recursive term", term->span);
  if (select_table_reference_count(*term, cte.name) != 1 || direct_from_reference_count(term->from, cte.name) != 1) {
    return refused("recursive term without exactly one direct self-reference", term->span);
  }
  if (term->with || !term->set_operations.empty()) {
    return refused("nested WITH or set operation in a recursive term", term->span);
  }
  return {};
}

// The anchor's columns under the declared names, or its own names when
// none were declared, which must then be distinct.
PlannerResult<void> name_columns(const ast::CommonTableExpr& cte, std::vector<catalog::ColumnMetadata>& columns) {
  const ast::Location at = cte.span.start;
  if (cte.columns.empty()) {
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const auto& c : columns) names.push_back(c.name);
    if (const auto repeated = first_repeated_name(names)) {
      return std::unexpected(PlannerError::duplicate_cte_column(cte.name, *repeated, at.line, at.column));
    }
    return {};
  }
  if (cte.columns.size() != columns.size()) {
    return std::unexpected(PlannerError::CteColumnCountMismatch{cte.name, cte.columns.size(), columns.size(),
                                                                SourcePosition{at.line, at.column}});
  }
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].name = cte.columns[i];
  return {};
}

std::shared_ptr<const PlannedRelation> named_relation(LogicalPlan plan, const std::string& name,
                                                      std::vector<catalog::ColumnMetadata> columns) {
  std::vector<ScopedTable> scopes;
  scopes.push_back(ScopedTable::create(catalog::TableMetadata::create(name, columns), 0));
  return std::make_shared<const PlannedRelation>(
      PlannedRelation{std::move(plan), std::move(columns), std::move(scopes)});
}

}  // namespace

PlannerResult<CteMap> plan_recursive_with_clause(const Planner& planner, const ast::WithClause& with,
                                                 const CteMap& ctes) {
  QUIVEL_TRY(check_shape(with));
  const ast::CommonTableExpr& cte = with.ctes.front();
  const auto& body = std::get<ast::Select>(*cte.query);
  const ast::SetOperation& link = body.set_operations.front();
  const auto& term = std::get<ast::Select>(*link.right);

  QUIVEL_TRY_ASSIGN(const CteMap body_ctes, planner.plan_with_clause(body.with, ctes));
  QUIVEL_TRY_ASSIGN(PlannedRelation anchor, planner.plan_select_relation(first_operand(body), {}, body_ctes));
  std::vector<catalog::ColumnMetadata> columns = std::move(anchor.output_columns);
  QUIVEL_TRY(name_columns(cte, columns));

  // The recursive term reads the previous iteration under the expression's
  // own name, in place of any outer entry of that name.
  CteMap term_ctes = body_ctes;
  term_ctes.insert_or_assign(cte.name, named_relation(lp::RecursiveReference{cte.name, columns}, cte.name, columns));
  QUIVEL_TRY_ASSIGN(PlannedRelation recursive, planner.plan_select_relation(term, {}, term_ctes));
  QUIVEL_TRY(check_operand_columns(columns, recursive.output_columns, link.span));

  lp::RecursiveCte node{cte.name,
                        PlanBox(std::move(anchor.plan)),
                        PlanBox(std::move(recursive.plan)),
                        link.all,
                        columns,
                        RecursiveCteLimits{}};
  CteMap result = ctes;
  result.insert_or_assign(cte.name, named_relation(std::move(node), cte.name, std::move(columns)));
  return result;
}

}  // namespace quivel_sql::planner
