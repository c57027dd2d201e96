#pragma once

#include <expected>
#include <span>

#include "sql/types/planner_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::scalar {

// The common element type of nested values: NULLs give way, numeric types
// widen, and anything else has none.
PlannerResult<ResolvedType> common_nested_type(std::span<const ResolvedType> types);

}  // namespace quivel_sql::scalar
