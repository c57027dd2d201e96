#pragma once

// The functions over arrays, maps and structs: building them, changing and
// searching arrays, subscripts and slices, and arrays to and from
// delimited text. Positions are 1-based; elements, keys and search values
// compare by SqlValue equality (same kind and payload, NULL equal to NULL).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::nested {

inline constexpr std::size_t kMaxArrayElements = 100'000;

std::span<const ScalarBinding> bindings();

// "invalid argument for {function}: {reason}", the name as given.
ExecutorError invalid(std::string_view function, std::string reason);

// The elements of an Array; null for NULL; any other kind is "expected
// ARRAY, found {}".
ExecutorResult<std::vector<SqlValue>*> array(std::string_view function, SqlValue& value);

// The number of an Integer or BigInt; nothing for NULL; any other kind is
// "expected INTEGER, found {}".
ExecutorResult<std::optional<std::int64_t>> index(std::string_view function, const SqlValue& value);

ExecutorResult<SqlValue> eval_array_value(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_append(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_prepend(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_cat(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_remove(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_replace(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_length(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_position(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_positions(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_string_to_array(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_array_to_string(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_map(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_struct_pack(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_subscript(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_slice(std::span<SqlValue> args);

}  // namespace quivel_sql::evaluator::nested
