#pragma once

// The canonical primary row key: the 13 bytes under which a table row is
// stored, 0x01, the table id and the row id, both big-endian so that byte
// order is (table id, row id) order and a table's rows are one key range.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quivel_core {

struct CanonicalRowKey {
  static constexpr std::size_t kSize = 13;
  static constexpr char kKeyspace = 0x01;

  std::uint32_t table_id = 0;
  std::uint64_t row_id = 0;

  static std::string encode(std::uint64_t row_id, std::uint32_t table_id);
  static std::expected<CanonicalRowKey, RowKeyRangeError> decode(std::string_view key);

  friend bool operator==(const CanonicalRowKey&, const CanonicalRowKey&) = default;
};

// Checks that [start, end) is a non-empty range of canonical row keys of one table.
std::expected<void, RowKeyRangeError> check_row_key_range(std::string_view start, std::string_view end);

}  // namespace quivel_core
