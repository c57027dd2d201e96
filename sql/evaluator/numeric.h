#pragma once

// The numeric functions: abs, round, the logarithms, the trigonometric and
// hyperbolic functions and their kin. Arguments outside a function's
// mathematical domain give NULL rather than an error. Integer and BigInt
// arguments of the exact functions (abs, sign, floor, ceil, trunc, mod and
// round to a whole number of places) are computed in 64-bit integers; every
// other result goes through 64-bit floating point.

#include <optional>
#include <span>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::numeric {

std::span<const ScalarBinding> bindings();

// The numeric function `name` over evaluated arguments; a name of no
// numeric function is refused as unsupported.
ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values);

// Integer, BigInt, Float and Double as a 64-bit float; none for every other
// kind, Decimal included.
std::optional<double> as_f64(const SqlValue& value);

// `result` in the kind of `like`: Integer and BigInt truncated toward zero
// and saturated at their limits (NaN becomes 0), Float rounded to the
// nearest 32-bit float, Double as is.
SqlValue preserve_numeric(double result, const SqlValue& like);

}  // namespace quivel_sql::evaluator::numeric
