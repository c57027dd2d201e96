// WITH clauses. Common table expressions are inlined: each definition is
// planned once per clause, against the expressions written before it, and
// every reference copies its plan. Whether a WITH RECURSIVE clause is
// really recursive is decided on the syntax tree, by counting table items
// of each definition that name another (or the same) expression.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"

namespace quivel_sql {

namespace planner {

namespace {

namespace fi = ast::from_item;

std::size_t set_operation_count(std::span<const ast::SetOperation> links, std::string_view name) {
  std::size_t n = 0;
  for (const auto& link : links) n += query_body_table_reference_count(*link.right, name);
  return n;
}

std::size_t with_count(const std::optional<ast::WithClause>& with, std::string_view name) {
  if (!with) return 0;
  std::size_t n = 0;
  for (const auto& cte : with->ctes) n += query_body_table_reference_count(*cte.query, name);
  return n;
}

// Depth-first over the definitions' references: 0 unvisited, 1 on the
// current path, 2 finished. Meeting a node on the path closes a cycle.
enum class Mark : std::uint8_t { Unvisited, OnPath, Finished };

bool closes_cycle(std::size_t node, const std::vector<std::vector<std::size_t>>& successors, std::vector<Mark>& marks) {
  marks[node] = Mark::OnPath;
  for (const std::size_t next : successors[node]) {
    if (marks[next] == Mark::OnPath) return true;
    if (marks[next] == Mark::Unvisited && closes_cycle(next, successors, marks)) return true;
  }
  marks[node] = Mark::Finished;
  return false;
}

}  // namespace

std::size_t query_body_table_reference_count(const ast::QueryBody& body, std::string_view name) {
  return std::visit(quivel_core::Overloaded{
                        [&](const ast::Select& s) { return select_table_reference_count(s, name); },
                        [&](const ast::Values& v) {
                          return set_operation_count(v.set_operations, name) + with_count(v.with, name);
                        },
                    },
                    body);
}

std::size_t select_table_reference_count(const ast::Select& select, std::string_view name) {
  std::size_t n = 0;
  for (const auto& item : select.from) n += from_item_count(item, name);
  return n + set_operation_count(select.set_operations, name) + with_count(select.with, name);
}

std::size_t from_item_count(const ast::FromItem& item, std::string_view name) {
  return std::visit(quivel_core::Overloaded{
                        [&](const fi::Table& t) -> std::size_t { return t.name == name ? 1 : 0; },
                        [&](const fi::Join& j) { return from_item_count(*j.left, name) + from_item_count(*j.right, name); },
                        [&](const fi::Derived& d) { return query_body_table_reference_count(*d.subquery, name); },
                        [](const fi::Function&) -> std::size_t { return 0; },
                    },
                    item);
}

std::size_t direct_from_reference_count(std::span<const ast::FromItem> items, std::string_view name) {
  std::size_t n = 0;
  for (const auto& item : items) n += direct_from_item_reference_count(item, name);
  return n;
}

std::size_t direct_from_item_reference_count(const ast::FromItem& item, std::string_view name) {
  if (const auto* t = std::get_if<fi::Table>(&item)) return t->name == name ? 1 : 0;
  if (const auto* j = std::get_if<fi::Join>(&item)) {
    return direct_from_item_reference_count(*j->left, name) + direct_from_item_reference_count(*j->right, name);
  }
  return 0;
}

bool cte_dependency_cycle(std::span<const ast::CommonTableExpr> ctes) {
  std::vector<std::vector<std::size_t>> successors(ctes.size());
  for (std::size_t i = 0; i < ctes.size(); ++i) {
    for (std::size_t j = 0; j < ctes.size(); ++j) {
      if (query_body_table_reference_count(*ctes[i].query, ctes[j].name) > 0) successors[i].push_back(j);
    }
  }
  std::vector<Mark> marks(ctes.size(), Mark::Unvisited);
  for (std::size_t i = 0; i < ctes.size(); ++i) {
    if (marks[i] == Mark::Unvisited && closes_cycle(i, successors, marks)) return true;
  }
  return false;
}

std::optional<std::string_view> first_repeated_name(std::span<const std::string> names) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return name;
  }
  return std::nullopt;
}

}  // namespace planner

PlannerResult<CteMap> Planner::plan_with_clause(const std::optional<ast::WithClause>& with, const CteMap& ctes) const {
  if (!with) return ctes;

  // Before any definition is planned, so that a repeated name is what is
  // reported even when the first definition would fail.
  std::unordered_set<std::string_view> names;
  for (const auto& cte : with->ctes) {
    if (!names.insert(cte.name).second) {
      return std::unexpected(PlannerError::invalid_expression(
          fmt::format("common table expression '{}' is defined more than once", cte.name)));
    }
  }

  // A clause marked RECURSIVE in which nothing reads itself is an ordinary
  // one; a plain WITH whose expression names itself reads an outer
  // expression or a table of that name.
  if (with->recursive && planner::cte_dependency_cycle(with->ctes)) {
    return planner::plan_recursive_with_clause(*this, *with, ctes);
  }

  // The outer entries are shared, not copied; each definition sees the
  // outer expressions and those written before it in this clause.
  CteMap planned = ctes;
  for (const auto& cte : with->ctes) {
    QUIVEL_TRY_ASSIGN(PlannedRelation relation, plan_query_body_relation(*cte.query, planned));
    if (!cte.columns.empty()) {
      const ast::Location at = cte.span.start;
      if (cte.columns.size() != relation.output_columns.size()) {
        return std::unexpected(PlannerError::CteColumnCountMismatch{
            cte.name, cte.columns.size(), relation.output_columns.size(), SourcePosition{at.line, at.column}});
      }
      if (const auto repeated = planner::first_repeated_name(cte.columns)) {
        return std::unexpected(PlannerError::duplicate_cte_column(cte.name, *repeated, at.line, at.column));
      }
      for (std::size_t i = 0; i < cte.columns.size(); ++i) relation.output_columns[i].name = cte.columns[i];
    }
    planned.insert_or_assign(cte.name, std::make_shared<const PlannedRelation>(std::move(relation)));
  }
  return planned;
}

}  // namespace quivel_sql
