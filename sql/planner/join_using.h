#pragma once

// The condition of a join written with USING or NATURAL: one equality per
// shared column name, joined by AND. A name that earlier USING or NATURAL
// joins already merged stands for COALESCE over every copy of it, typed
// as the leftmost one, so each further join on the name compares with all
// the earlier copies. The scopes handed in count positions from the join's
// own first column, as for an ON condition.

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
#include "sql/planner/scoped_table.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::planner {

// One visible match of an unqualified column name.
struct FoundScopedColumn {
  std::string table;
  // The earlier merges' positions for the name; empty when it has none.
  std::vector<std::size_t> merged_positions;
  ResolvedType column_type;
  std::uint64_t column_index = 0;
};

// The left columns whose names the right side has, in left-column order,
// once per such left column.
std::vector<std::string> natural_join_columns(std::span<const catalog::ColumnMetadata> left,
                                              std::span<const catalog::ColumnMetadata> right);

// The one table of `scopes` that shows `name` (hidden names skipped; the
// first column of that name per table); none is "not found in table 'JOIN
// input'", several are ambiguous.
PlannerResult<FoundScopedColumn> find_scoped_column(std::span<const ScopedTable> scopes, std::string_view name,
                                                    std::uint64_t line, std::uint64_t column);

// The reference to a found column, or COALESCE over it and its merged
// positions, typed as the found column.
TypedExpr merged_scoped_column_expr(FoundScopedColumn found, std::string_view name, ast::Span span);

// No names, or none at all: no condition. Per name, the left lookup, the
// right lookup and the comparability check, in that order.
PlannerResult<std::optional<TypedExpr>> build_using_condition(const std::optional<std::vector<std::string>>& names,
                                                              std::span<const ScopedTable> left,
                                                              std::span<const ScopedTable> right, ast::Span span);

}  // namespace quivel_sql::planner
