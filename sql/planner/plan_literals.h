#pragma once

// The literal nodes of a query plan that stand at given places of its
// statement's text. A plan kept for reuse takes the values of another
// binding through them instead of being planned again, so a node is
// named only where nothing else of the plan can have been derived from
// its value: the walk enters the few plan kinds whose fields hold nothing
// but their inputs and typed expressions, and no subquery.

#include <optional>
#include <span>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// For each span, the one Literal node of `plan` with exactly that span.
// None when a span has no such node or several, or when the plan holds a
// kind other than Scan, Values, Filter, Project, Join, Sort and Limit, or
// an expression holding a subquery. The nodes live as long as the plan
// is neither changed nor moved.
std::optional<std::vector<TypedExpr*>> literals_at(LogicalPlan& plan, std::span<const ast::Span> spans);

}  // namespace quivel_sql::planner
