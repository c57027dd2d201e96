#pragma once

// Syntax-tree types of data definition statements.

#include <cstdint>
#include <string_view>

namespace quivel_sql::ast {

// The distance metric of a vector column or index.
enum class VectorMetric : std::uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

// "Cosine", "L2" or "Inner".
std::string_view vector_metric_name(VectorMetric m);

}  // namespace quivel_sql::ast
