#pragma once

// RowCodec: the one binary form of a row of SQL values. Table rows, sort
// spill runs, export streams and nested columnar values are all stored in
// it. Every non-NULL value carries its type tag, so a row decodes without
// the table's schema. Numbers are little-endian (keys are big-endian).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/resolved_type.h"
#include "sql/types/storage_error.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// What decoding accepts; the encoder writes anything and leaves it to the
// decoder to refuse.
inline constexpr std::uint32_t kMaxNestingDepth = 16;
inline constexpr std::uint32_t kMaxTextBytes = 16'777'216;  // text, blob and JSON
inline constexpr std::uint32_t kMaxVectorElements = 4'194'304;
inline constexpr std::uint32_t kMaxNestedElements = 100'000;  // array elements, map entries, struct fields
// A row counts its columns in two bytes: a table of more could store no row.
inline constexpr std::size_t kMaxRowColumns = 65'535;

struct RowCodec {
  static std::string encode(const std::vector<SqlValue>& values);
  // The same encoding appended to `out`, for writers that reuse one buffer.
  static void encode_into(std::span<const SqlValue> values, std::string& out);
  static StorageResult<std::vector<SqlValue>> decode(std::string_view data);
  // The same into `out`, whose capacity is reused; on a failure `out` holds
  // the values decoded before it.
  static StorageResult<void> decode_into(std::string_view data, std::vector<SqlValue>& out);
  // decode_into for a reader of some columns only: a column whose place in
  // `read` is false is stepped over and left NULL, its bytes checked as
  // decoding it would check them, so a row fails exactly where the full
  // decode fails. Columns past the end of `read` are decoded.
  static StorageResult<void> decode_columns_into(std::string_view data, const std::vector<bool>& read,
                                                 std::vector<SqlValue>& out);

  // A column as a row's bytes hold it, for a reader that computes on it in
  // place: its kind (Null for a NULL column) and its payload, borrowed.
  // Left unset when made, so that a reader's array of them costs nothing
  // per row.
  struct StoredColumn {
    SqlValue::Kind kind;
    const char* data;
    std::size_t size;
    std::string_view payload() const { return {data, size}; }
  };
  // The stored columns at the ascending positions `wanted` into `out`, one
  // for each, after every column of the row has been checked as decoding
  // checks it. False, with `out` unspecified, for a row that holds a kind
  // other than NULL, the numbers, truths, texts and blobs, a row decoding
  // would refuse, and a wanted position past the row's columns: the caller
  // then decodes the row, which gives such a row's value or failure.
  static bool stored_columns(std::string_view data, std::span<const std::uint32_t> wanted,
                             std::span<StoredColumn> out);
};

// Appends a value's payload, without its tag.
void encode_value(const SqlValue& value, std::string& out);
// Appends a nested value: u32 length, then tag and payload.
void encode_nested(const SqlValue& value, std::string& out);

// Reads the payload of `tag` at `pos` and advances `pos` past it. Row
// columns are depth 0, each nesting level one more.
StorageResult<SqlValue> decode_value_depth(std::uint8_t tag, std::string_view in, std::size_t& pos,
                                           std::uint32_t depth);
// Decodes one whole nested value: the bytes after its length.
StorageResult<SqlValue> decode_nested(std::string_view slice, std::uint32_t depth);

// Checks a value against a declared column type, rescaling decimals to the
// declared scale. There is no widening between numeric types.
StorageResult<SqlValue> ensure_type(SqlValue value, const ResolvedType& type);

}  // namespace quivel_sql
