// Column references: resolved depth by depth from the block being typed
// outwards, so that an inner name hides an outer one; within one depth a
// name must be unique.

#include <algorithm>
#include <vector>

#include "core/internal_fault.h"
#include "sql/planner/join_using.h"
#include "sql/planner/subquery_watch.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {

SourcePosition position_of(ast::Span span) { return {span.start.line, span.start.column}; }

// The reference made in its place: every column reference of every
// statement is made here, and each move of one moves its two names.
TypedExpr column_ref(const std::string& table, std::string_view column, std::uint64_t index, const ResolvedType& type,
                     ast::Span span) {
  return TypedExpr{TypedExprKind(std::in_place_type<typed_expr::ColumnRef>, table, std::string(column), index), type,
                   span};
}

TypeChecker::Typed resolve_in(const ScopedTable& scope, std::size_t position, std::string_view column, bool merge,
                              ast::Span span) {
  const catalog::ColumnMetadata& meta = scope.table->columns[position];
  // Most scopes merge nothing; their references skip the hash lookup.
  const bool lookup = merge && !scope.merged_columns.empty();
  const auto merged = lookup ? scope.merged_columns.find(column) : scope.merged_columns.end();
  if (scope.grouped_positions) {
    // Over a grouped block's aggregate row only the group keys are left;
    // a merged column never is one, since it is no plain column.
    const auto& grouped = *scope.grouped_positions;
    if (position >= grouped.size()) quivel_core::internal_fault("grouped positions cover every column");
    if (!grouped[position] || merged != scope.merged_columns.end()) {
      return std::unexpected(
          PlannerError::invalid_expression("column reference must appear in GROUP BY or be aggregated"));
    }
    return column_ref(scope.table->name, column, scope.column_offset + *grouped[position], meta.data_type, span);
  }
  const std::uint64_t index = scope.column_offset + position;
  if (merged == scope.merged_columns.end()) {
    return column_ref(scope.table->name, column, index, meta.data_type, span);
  }
  // A merged join column: the same form as in the join's own condition.
  return planner::merged_scoped_column_expr(
      planner::FoundScopedColumn{scope.table->name, merged->second, meta.data_type, index}, column, span);
}

}  // namespace

TypeChecker::Typed TypeChecker::infer_column_ref_type_with_scope(std::span<const ScopedTable> scopes,
                                                                 const std::optional<std::string>& qualifier,
                                                                 std::string_view column, ast::Span span) {
  // Every reference of every statement comes through here, mostly with one
  // or two scopes, so the depths are walked in place and the relation
  // names are listed only for an error.
  auto visible = [&](const ScopedTable& s) {
    if (qualifier) return s.table->name == *qualifier;
    return s.hidden_columns.empty() || !s.hidden_columns.contains(column);
  };
  auto next_depth = [&](std::optional<std::uint64_t> after) {
    std::optional<std::uint64_t> next;
    for (const auto& s : scopes) {
      if ((!after || s.depth > *after) && (!next || s.depth < *next)) next = s.depth;
    }
    return next;
  };

  for (auto depth = next_depth(std::nullopt); depth; depth = next_depth(depth)) {
    const ScopedTable* first_candidate = nullptr;
    std::size_t candidates = 0;
    const ScopedTable* found = nullptr;
    std::size_t found_at = 0;
    std::size_t holders = 0;
    for (const auto& s : scopes) {
      if (s.depth != *depth || !visible(s)) continue;
      if (first_candidate == nullptr) first_candidate = &s;
      ++candidates;
      const auto p = s.column_position(column);
      if (!p) continue;
      if (found == nullptr) {
        found = &s;
        found_at = *p;
      }
      ++holders;
    }
    if (candidates == 0) continue;
    // Two relations of one block under one name: whether they hold the
    // column does not matter.
    if (qualifier && candidates > 1) {
      std::vector<std::string> names(candidates, *qualifier);
      return std::unexpected(PlannerError::AmbiguousColumn{std::string(column), std::move(names), position_of(span)});
    }
    if (found == nullptr) {
      if (qualifier) {
        return std::unexpected(PlannerError::column_not_found(column, first_candidate->table->name, span.start.line,
                                                              span.start.column));
      }
      continue;
    }
    if (holders > 1) {
      std::vector<std::string> names;
      for (const auto& s : scopes) {
        if (s.depth == *depth && visible(s) && s.column_position(column)) names.push_back(s.table->name);
      }
      return std::unexpected(PlannerError::AmbiguousColumn{std::string(column), std::move(names), position_of(span)});
    }
    if (found_at >= found->table->columns.size()) {
      quivel_core::internal_fault("filtered on the column being present");
    }
    planner::SubqueryWatch::note_reference(*found);
    return resolve_in(*found, found_at, column, !qualifier, span);
  }

  if (qualifier) {
    return std::unexpected(PlannerError::TableNotFound{*qualifier, position_of(span)});
  }
  // The first scope of the smallest depth names where the name was missed.
  std::string_view table = "unknown";
  if (!scopes.empty()) {
    const auto first = std::min_element(scopes.begin(), scopes.end(),
                                        [](const ScopedTable& a, const ScopedTable& b) { return a.depth < b.depth; });
    table = first->table->name;
  }
  return std::unexpected(PlannerError::column_not_found(column, table, span.start.line, span.start.column));
}

}  // namespace quivel_sql
