#pragma once

// Group-key bytes: the identity of a SQL value wherever the engine groups or
// de-duplicates (GROUP BY, DISTINCT sets of aggregates, set operations, the
// seen rows of recursive queries). Two values are one value there exactly
// when their bytes are equal; nothing compares values.
//
// A value is its variant index as one tag byte, then its payload with every
// number little-endian and every length a u32; array elements, map keys and
// values and struct field values follow recursively, each with its own tag.
// Nothing is normalised: Integer 1 and BigInt 1 differ, 0.0 and -0.0 differ,
// and so do the decimals 1.0 and 1.00. The bytes of several values are
// simply concatenated; users that need a count or a prefix add their own.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "sql/types/executor_error.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// Appends the group-key bytes of `value` to `out`. On failure `out` holds a
// partial encoding that the caller discards.
ExecutorResult<void> encode_group_value(const SqlValue& value, std::string& out);

// The key of a whole row in `key`, which is cleared first so that one
// buffer serves row after row: its values' bytes in column order.
ExecutorResult<void> encode_group_row(std::span<const SqlValue> row, std::string& key);

// Whether a text, blob, JSON or vector payload of `length` bytes or
// elements can carry its u32 length; "{what} length exceeds u32::MAX"
// when it cannot.
ExecutorResult<void> check_group_length(std::size_t length, std::string_view what);

// "invalid operation: {operation} - {reason}", the error of a grouping or
// aggregate state that cannot be built; the encoder names "aggregate".
ExecutorError invalid_aggregate_state(std::string operation, std::string reason);

}  // namespace quivel_sql
