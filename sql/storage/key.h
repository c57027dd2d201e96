#pragma once

// KeyEncoder: where SQL tables and secondary indexes live in the key-value
// store. Integers in keys are big-endian and index values use an
// order-preserving form, so the store's bytewise key order is the order
// that scans return rows and index entries in.
//
//   row key          0x01 table_id:u32 row_id:u64        -> the row (RowCodec)
//   index entry key  0x02 index_id:u32 value... row_id:u64 -> empty
//   row-id counter   0x04 table_id:u32                   -> last row id, u64 big-endian

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/types/storage_error.h"
#include "sql/storage/value.h"

namespace quivel_sql {

inline constexpr char kRowKeyTag = 0x01;
inline constexpr char kIndexKeyTag = 0x02;
inline constexpr char kSequenceKeyTag = 0x04;
inline constexpr std::size_t kRowKeyLength = 13;
// Tag and id; every index entry key is longer, its last 8 bytes the row id.
inline constexpr std::size_t kIndexPrefixLength = 5;
inline constexpr std::size_t kMinIndexEntryLength = kIndexPrefixLength + 8;

struct KeyEncoder {
  static std::string table_prefix(std::uint32_t table_id);
  static std::string index_prefix(std::uint32_t index_id);
  static std::string sequence_key(std::uint32_t table_id);
  static std::string row_key(std::uint32_t table_id, std::uint64_t row_id);
  // (table id, row id) of a 13-byte key starting with 0x01.
  static StorageResult<std::pair<std::uint32_t, std::uint64_t>> decode_row_key(std::string_view key);

  static StorageResult<std::string> index_key(std::uint32_t index_id, const SqlValue& value, std::uint64_t row_id);
  // Every entry with exactly this value starts with it and is 8 bytes longer.
  static StorageResult<std::string> index_value_prefix(std::uint32_t index_id, const SqlValue& value);
  static StorageResult<std::string> composite_index_key(std::uint32_t index_id, const std::vector<SqlValue>& values,
                                                        std::uint64_t row_id);
  static StorageResult<std::string> composite_index_prefix(std::uint32_t index_id,
                                                           const std::vector<SqlValue>& values);
};

// Appends the order-preserving form of one value; Vector, Interval,
// Decimal, Json and nested values cannot be indexed.
StorageResult<void> encode_index_value(const SqlValue& value, std::string& out);

void append_u32_be(std::string& out, std::uint32_t v);
void append_u64_be(std::string& out, std::uint64_t v);
// The big-endian number in the 4 or 8 bytes at `at`; the caller checks the length.
std::uint32_t read_u32_be(std::string_view bytes, std::size_t at);
std::uint64_t read_u64_be(std::string_view bytes, std::size_t at);

// Whether `key` has the shape of an entry of index `index_id`.
bool is_index_entry_of(std::string_view key, std::uint32_t index_id);
// The row id in an index entry's last 8 bytes.
inline std::uint64_t index_entry_row_id(std::string_view key) { return read_u64_be(key, key.size() - 8); }

}  // namespace quivel_sql
