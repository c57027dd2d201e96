#pragma once

// What the scalar function table's checks see of a call's typed
// arguments (scalar::Argument): their types, their starts and the text of
// string literals, borrowed from the arguments, which must outlive them.

#include <span>
#include <vector>

#include "sql/planner/typed_expr.h"
#include "sql/scalar/checks.h"

namespace quivel_sql::planner {

std::vector<scalar::Argument> scalar_arguments(std::span<const TypedExpr> args);

}  // namespace quivel_sql::planner
