#pragma once

// The one run-time conversion of a value to a SQL type: CAST and TRY_CAST,
// the coercion of assigned and loaded values, key normalisation. The
// planner has already decided that the conversion is allowed between the
// declared types; the rules here apply to the value that actually arrives.
// A pure function: no catalog, no clock, no state.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator {

inline constexpr std::size_t kMaxCastDepth = 16;
inline constexpr std::size_t kMaxCastElements = 100'000;

// `depth` is 0 for a top-level value; every element, key, value and field
// converts one level deeper.
std::expected<SqlValue, ExecutorError> coerce_value_depth(SqlValue value, const ResolvedType& target,
                                                          std::size_t depth);

// "cannot cast {source} to {target}: {reason}".
ExecutorError cast_error_from(std::string_view source, const ResolvedType& target, std::string_view reason);

}  // namespace quivel_sql::evaluator
