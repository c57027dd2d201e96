#pragma once

// JSON text to a value of a given ARRAY, MAP or STRUCT type, for importing
// nested columns from text: the shape of the JSON is checked against the
// type level by level. Errors name the function NESTED.

#include <cstddef>
#include <string_view>

#include "core/json/json.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::nested {

// Deepest level converted; the top value is at depth 0.
inline constexpr std::size_t kMaxTypedJsonDepth = 16;
// Elements of one array, entries of one map.
inline constexpr std::size_t kMaxTypedJsonElements = 100'000;

ExecutorResult<SqlValue> parse_typed_json(std::string_view text, const ResolvedType& target);

// A JSON null is NULL at any depth and for any target. Map keys must not
// be null: no map of the engine holds a NULL key.
ExecutorResult<SqlValue> from_json(const quivel_core::json::Value& value, const ResolvedType& target,
                                   std::size_t depth);

}  // namespace quivel_sql::evaluator::nested
