#pragma once

// The longest text the string functions build: a result that would be longer
// is refused before it is allocated, rather than left to exhaust memory.

#include <cstddef>
#include <string_view>

#include "sql/types/executor_error.h"

namespace quivel_sql::evaluator::string {

inline constexpr std::size_t kMaxResultBytes = 16'777'216;

// "invalid argument for {FUNCTION}: result exceeds 16777216 bytes".
std::unexpected<ExecutorError> result_too_long(std::string_view function);

}  // namespace quivel_sql::evaluator::string
