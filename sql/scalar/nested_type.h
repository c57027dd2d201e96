#pragma once

#include <expected>
#include <span>

#include "sql/planner/error.h"
#include "sql/planner/types.h"

namespace quivel_sql::scalar {

// The common element type of nested values: NULLs give way, numeric types
// widen, and anything else has none.
std::expected<ResolvedType, PlannerError> common_nested_type(std::span<const ResolvedType> types);

}  // namespace quivel_sql::scalar
