#pragma once

// The one text a float or double is written as: CAST to TEXT, typeof-style
// renderings and the parameters spliced into SQL text all use it, so a
// value reads the same wherever it is shown.

#include <string>

namespace quivel_sql {

// The canonical TEXT form of a float or double: the shortest digits that
// read back to the value in its own precision, positional, no exponent;
// "NaN", "inf", "-inf".
std::string float_cast_text(double value, bool single);

}  // namespace quivel_sql
