#pragma once

// What the planners of INSERT, UPDATE, DELETE, MERGE and ON CONFLICT share:
// finding the table they write, storing one value into one column, the
// typing of a SET item, and the Boolean test of the conditions the executor
// acts on only where they are TRUE.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/types/planner_error.h"
#include "sql/planner/planner.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// The target of a write: resolved at `at` and refused when it is a view.
PlannerResult<const catalog::TableMetadata*> writable_target(const Planner& planner, std::string_view name,
                                                             std::string_view operation, ast::Span at);

// Whether a NULL written as such is refused for a NOT NULL column: INSERT
// ... VALUES and the single-table UPDATE refuse it; the other writes leave
// it to the executor.
enum class NullLiteralCheck : bool { Skip, Apply };

// A typed value made ready to be stored into `column`: the literal-NULL
// check when asked, the assignment rule, then the cast the rule wants, all
// at the value's own span.
PlannerResult<TypedExpr> stored_value(TypedExpr value, const catalog::ColumnMetadata& column, ast::Span value_span,
                                      NullLiteralCheck null_check);

// The column a SET item names in `target`, resolved at the item, and its
// place in the target's row.
struct AssignedColumn {
  const catalog::ColumnMetadata* column;
  std::uint64_t index;
};
PlannerResult<AssignedColumn> assigned_column(const catalog::TableMetadata& target, const ast::Assignment& assignment);

// One SET item over `target`, its value typed against `ctx`.
PlannerResult<TypedAssignment> plan_assignment(const TypeChecker& checker, const catalog::TableMetadata& target,
                                               const ast::Assignment& assignment, const ScopeContext& ctx,
                                               NullLiteralCheck null_check);

// A WHERE, ON or WHEN condition: anything but Boolean would make the write
// silently act on no row.
PlannerResult<void> require_boolean(const TypedExpr& condition, ast::Span at);

// RETURNING over the written table; none without items.
PlannerResult<std::optional<Projection>> returning_projection(const Planner& planner,
                                                              const catalog::TableMetadata& target,
                                                              std::span<const ast::SelectItem> items);

// The target alone at offset 0: single-table writes, RETURNING, ON CONFLICT.
std::vector<ScopedTable> target_scope(const catalog::TableMetadata& target);
// The target's row followed by a second table's, each under its own name.
std::vector<ScopedTable> joined_scopes(const catalog::TableMetadata& target, const catalog::TableMetadata& source);

}  // namespace quivel_sql::planner
