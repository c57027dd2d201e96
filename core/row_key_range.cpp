/*
 * Converts a table id and row id to a fixed-size key and back, and checks that two such keys bound
 * a non-empty range within one table. Both ids are stored big-endian, so comparing keys bytewise
 * orders them by table, then row.
 */
#include "core/row_key_range.h"

namespace quivel_core {

std::string CanonicalRowKey::encode(std::uint64_t row_id, std::uint32_t table_id) {
  std::string key(kSize, '\0');
  key[0] = kKeyspace;
  for (int i = 0; i < 4; ++i) key[1 + i] = static_cast<char>(table_id >> (8 * (3 - i)));
  for (int i = 0; i < 8; ++i) key[5 + i] = static_cast<char>(row_id >> (8 * (7 - i)));
  return key;
}

std::expected<CanonicalRowKey, RowKeyRangeError> CanonicalRowKey::decode(std::string_view key) {
  if (key.size() != kSize || key[0] != kKeyspace) return std::unexpected(RowKeyRangeError::InvalidEncoding);
  CanonicalRowKey out;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the bits
  // already gathered.
  for (int i = 0; i < 4; ++i) out.table_id = (out.table_id << 8) | static_cast<unsigned char>(key[1 + i]);
  for (int i = 0; i < 8; ++i) out.row_id = (out.row_id << 8) | static_cast<unsigned char>(key[5 + i]);
  return out;
}

std::expected<void, RowKeyRangeError> check_row_key_range(std::string_view start, std::string_view end) {
  auto s = CanonicalRowKey::decode(start);
  if (!s) return std::unexpected(s.error());
  auto e = CanonicalRowKey::decode(end);
  if (!e) return std::unexpected(e.error());
  if (s->table_id != e->table_id) return std::unexpected(RowKeyRangeError::DifferentTables);
  // Equal keys count as empty. Row 255 ends in 00 ff and row 256 in 01 00, so byte order agrees
  // with row order.
  if (start >= end) return std::unexpected(RowKeyRangeError::EmptyRange);
  return {};
}

}  // namespace quivel_core
