#pragma once

// Which built-in calls may give another value, or change something, each
// time they run with the same arguments. Work that evaluates an expression
// once and reuses its value (constant parts of an expression, subqueries
// without outer references) must leave every such call to run as often as
// it is written to.

#include <string_view>

namespace quivel_sql::scalar {

// The random and unique-id generators, the sequence functions, the
// statistics and cache calls and every call the type checker makes up
// (names beginning "__quivel_"), compared without regard to ASCII case.
// The statement timestamp (now, current_timestamp) is fixed per statement
// and so is not volatile.
bool is_volatile_function(std::string_view name);

}  // namespace quivel_sql::scalar
