#pragma once

// What WITH clauses, recursive common table expressions, set operations
// and VALUES lists share beside the Planner's own entries: the syntactic
// reference counters that tell a recursive clause from an ordinary one,
// the column checks every pair of operands goes through, and the column
// type rule of VALUES.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/types/planner_error.h"
#include "sql/planner/planner.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::planner {

// ---- references by name, read off the syntax tree ----

// Table items named exactly `name` in FROM lists, set-operation operands
// and the definitions of nested WITH clauses; never in expressions (WHERE,
// the SELECT list, HAVING, ORDER BY) nor in VALUES rows. A nested WITH
// that redefines the name does not hide the references below it.
std::size_t query_body_table_reference_count(const ast::QueryBody& body, std::string_view name);
std::size_t select_table_reference_count(const ast::Select& select, std::string_view name);
std::size_t from_item_count(const ast::FromItem& item, std::string_view name);
// Only what the block reads itself: table items of its FROM list, through
// joins, not inside derived tables or table functions.
std::size_t direct_from_reference_count(std::span<const ast::FromItem> items, std::string_view name);
std::size_t direct_from_item_reference_count(const ast::FromItem& item, std::string_view name);

// Whether the expressions of one clause read themselves or each other in
// a cycle; a self-reference is one.
bool cte_dependency_cycle(std::span<const ast::CommonTableExpr> ctes);

// ---- WITH ----

// The first name of `names` that repeats an earlier one.
std::optional<std::string_view> first_repeated_name(std::span<const std::string> names);

// WITH RECURSIVE over a cycle: the one self-referencing expression planned
// into a RecursiveCte; the result is `ctes` plus that expression.
PlannerResult<CteMap> plan_recursive_with_clause(const Planner& planner, const ast::WithClause& with,
                                                 const CteMap& ctes);

// ---- operands ----

// A SELECT block as the first operand of its own chain: without its WITH
// clause, its set-operation links, ORDER BY, LIMIT, OFFSET and WITH TIES,
// every other clause as written.
ast::Select first_operand(const ast::Select& select);

// The one scope through which a query body's result is addressed.
std::vector<ScopedTable> literal_scope(const std::vector<catalog::ColumnMetadata>& columns);

// A later operand against the columns so far: as many columns, each of
// exactly the same type (no widening); errors at `at`.
PlannerResult<void> check_operand_columns(std::span<const catalog::ColumnMetadata> left,
                                          std::span<const catalog::ColumnMetadata> right, ast::Span at);

// ---- VALUES ----

// The type of a VALUES column after one more value: NULL takes the other
// type, the integers widen to BIGINT, an integer meeting a float and two
// floats of different width give DOUBLE, two decimals widen to hold both;
// any other difference is a mismatch at the value's position.
PlannerResult<ResolvedType> common_values_type(const ResolvedType& so_far, const ResolvedType& next, std::uint64_t line,
                                               std::uint64_t column);

}  // namespace quivel_sql::planner
