#pragma once

// EXPLAIN's two renderings of a plan, from the plan alone: an indented text
// tree, one node a line, and a tree of JSON node objects. Both walk
// LogicalPlan::explain_children and show each node's kind name and the
// table LogicalPlan::table_name finds for it. The EXPLAIN statement renders
// the input of its Explain node, not the node itself.

#include <cstddef>
#include <string>

#include "sql/planner/logical_plan.h"

namespace quivel_sql::explain {

// Appends the lines of `plan`'s subtree to `out`, its own line at `level`.
// Recurses once per level: plans come from SQL, which the front end's
// nesting limit bounds.
void write_tree(const LogicalPlan& plan, std::size_t level, std::string& out);

}  // namespace quivel_sql::explain
