/*
 * Builds and reads the byte strings under which rows, index entries and row-id counters are
 * stored. Integers go through one pair of big-endian helpers, and SQL values go through
 * encode_index_value, which writes a kind byte and then a payload. The index builders write tag,
 * index id and values in that order, and the key forms add the row id last, so a prefix form is
 * the exact beginning of the matching key form. No state is kept between calls, and a value that
 * cannot be indexed turns the whole build into an error.
 */
#include "sql/storage/key.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/internal_fault.h"
#include "core/row_key_range.h"
#include "core/try.h"

namespace quivel_sql {

namespace {

// Whole words rather than byte by byte: every row key of a scan is read.
template <class U>
U to_big_endian(U v) {
  // The swap is its own inverse, so writing and reading share this function. On a little-endian
  // machine 0x00000102 lies in memory as 02 01 00 00, and after the swap as 00 00 01 02.
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

template <class U>
void append_be(std::string& out, U v) {
  char bytes[sizeof(U)];
  const U big = to_big_endian(v);
  std::memcpy(bytes, &big, sizeof(U));
  out.append(bytes, sizeof(U));
}

template <class U>
U read_be(std::string_view bytes, std::size_t at) {
  U v;
  // Copied rather than read through a cast pointer, because the numbers in keys start at offsets
  // such as 1 and 5, which are not aligned for their type.
  std::memcpy(&v, bytes.data() + at, sizeof(U));
  return to_big_endian(v);
}

}  // namespace

void append_u32_be(std::string& out, std::uint32_t v) { append_be(out, v); }

void append_u64_be(std::string& out, std::uint64_t v) { append_be(out, v); }

std::uint32_t read_u32_be(std::string_view bytes, std::size_t at) { return read_be<std::uint32_t>(bytes, at); }

std::uint64_t read_u64_be(std::string_view bytes, std::size_t at) { return read_be<std::uint64_t>(bytes, at); }

bool is_index_entry_of(std::string_view key, std::uint32_t index_id) {
  // The length test has to come first: more than 12 bytes means room for the tag, the four id
  // bytes and an eight-byte row id, so the reads here and in index_entry_row_id stay inside the
  // key.
  return key.size() > 12 && key[0] == kIndexKeyTag && read_u32_be(key, 1) == index_id;
}

namespace {

// Gives the five bytes that open a row key or an index entry, or that form a whole counter key.
// Since the id is big-endian, the keys of id 1 form one run before those of id 2.
std::string tagged_id(char tag, std::uint32_t id) {
  std::string key;
  key.reserve(5);
  key.push_back(tag);
  append_u32_be(key, id);
  return key;
}

// IEEE bits in total order: positives above negatives, negatives reversed.
template <class U>
U order_float_bits(U bits) {
  constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
  // A set sign bit means negative, where a larger magnitude must sort lower, so all bits are
  // inverted; otherwise the sign bit is set to lift the value above the negatives. As floats, -2.0
  // (C0000000) becomes 3FFFFFFF, -1.0 (BF800000) becomes 407FFFFF and 1.0 (3F800000) becomes
  // BF800000, which is ascending.
  return (bits & sign) ? ~bits : (bits | sign);
}

}  // namespace

std::string KeyEncoder::table_prefix(std::uint32_t table_id) { return tagged_id(kRowKeyTag, table_id); }
std::string KeyEncoder::index_prefix(std::uint32_t index_id) { return tagged_id(kIndexKeyTag, index_id); }
std::string KeyEncoder::sequence_key(std::uint32_t table_id) { return tagged_id(kSequenceKeyTag, table_id); }

// The canonical row key's layout, written here in whole words: every row a
// statement writes or removes builds one.
static_assert(kRowKeyTag == quivel_core::CanonicalRowKey::kKeyspace &&
              kRowKeyLength == quivel_core::CanonicalRowKey::kSize);
std::string KeyEncoder::row_key(std::uint32_t table_id, std::uint64_t row_id) {
  // Written whole into the string's own room: a statement makes one a row,
  // and the key is short enough to need no allocation.
  std::string key(kRowKeyLength, kRowKeyTag);
  const std::uint32_t table = to_big_endian(table_id);
  const std::uint64_t row = to_big_endian(row_id);
  // The constructor filled all 13 bytes with the tag; byte 0 keeps it and these two copies replace
  // the other twelve. Table 1, row 2 gives 01, 00000001, 0000000000000002.
  std::memcpy(key.data() + 1, &table, sizeof(table));
  std::memcpy(key.data() + 5, &row, sizeof(row));
  return key;
}

StorageResult<std::pair<std::uint32_t, std::uint64_t>> KeyEncoder::decode_row_key(std::string_view key) {
  // The exact length is tested before any byte is read, which keeps key[0] and both number reads
  // inside the view. A bare table prefix of five bytes is refused here too.
  if (key.size() != kRowKeyLength || key[0] != kRowKeyTag) return std::unexpected(StorageError::InvalidKeyFormat{});
  return std::pair{read_u32_be(key, 1), read_u64_be(key, 5)};
}

StorageResult<void> encode_index_value(const SqlValue& value, std::string& out) {
  using K = SqlValue::Kind;
  const K kind = value.kind();
  // Rejects before anything is appended, so a refused value leaves `out` as it was.
  switch (kind) {
    case K::Null:
    case K::Integer:
    case K::BigInt:
    case K::Float:
    case K::Double:
    case K::Text:
    case K::Blob:
    case K::Boolean:
    case K::Timestamp:
    case K::Date:
    case K::Time:
      break;
    default:
      return std::unexpected(StorageError::TypeMismatch{"indexable scalar type", std::string(value.type_name())});
  }
  // The kind leads the payload, so values of different kinds sort by kind number and a NULL still
  // takes one byte. Renumbering Kind would change the bytes of the keys.
  out.push_back(static_cast<char>(kind));
  // Flipping the sign bit makes two's complement sort as unsigned bytes: -1 goes from FFFFFFFF to
  // 7FFFFFFF, 0 to 80000000 and 1 to 80000001.
  constexpr std::uint32_t kSign32 = 0x80000000u;
  constexpr std::uint64_t kSign64 = 0x8000000000000000ull;
  switch (kind) {
    case K::Integer:
      append_u32_be(out, static_cast<std::uint32_t>(value.get_if<SqlValue::Integer>()->value) ^ kSign32);
      break;
    case K::Date:
      append_u32_be(out, static_cast<std::uint32_t>(value.get_if<SqlValue::Date>()->days) ^ kSign32);
      break;
    case K::BigInt:
      append_u64_be(out, static_cast<std::uint64_t>(value.get_if<SqlValue::BigInt>()->value) ^ kSign64);
      break;
    case K::Timestamp:
      append_u64_be(out, static_cast<std::uint64_t>(value.get_if<SqlValue::Timestamp>()->micros) ^ kSign64);
      break;
    case K::Time:
      append_u64_be(out, static_cast<std::uint64_t>(value.get_if<SqlValue::Time>()->micros) ^ kSign64);
      break;
    case K::Float:
      append_u32_be(out, order_float_bits(std::bit_cast<std::uint32_t>(value.get_if<SqlValue::Float>()->value)));
      break;
    case K::Double:
      append_u64_be(out, order_float_bits(std::bit_cast<std::uint64_t>(value.get_if<SqlValue::Double>()->value)));
      break;
    case K::Text:
      // Unescaped: a text with a NUL byte shares its encoding's first bytes
      // with a shorter text, so readers compare whole encoded lengths.
      out.append(value.get_if<SqlValue::Text>()->value);
      // Ends the text below any other byte, so "ab" sorts before "abc" whatever follows in the
      // key. Without it the next value or the row id would be compared with the longer text's
      // letters.
      out.push_back('\0');
      break;
    case K::Blob: {
      const auto& b = value.get_if<SqlValue::Blob>()->value;
      if (b.size() > std::numeric_limits<std::uint32_t>::max()) {
        quivel_core::internal_fault("blob length exceeds u32::MAX (index encoding limit)");
      }
      // A blob may contain zero bytes, so its extent is given by a length in front instead of a
      // terminator.
      append_u32_be(out, static_cast<std::uint32_t>(b.size()));
      out.append(b);
      break;
    }
    case K::Boolean:
      out.push_back(value.get_if<SqlValue::Boolean>()->value ? 1 : 0);
      break;
    default:
      break;  // NULL: the tag alone
  }
  return {};
}

namespace {

// Shared by index_value_prefix and index_key, which is what makes the prefix match the start of
// each entry for the same value.
StorageResult<void> append_index_value_prefix(std::uint32_t index_id, const SqlValue& value, std::string& key) {
  key.push_back(kIndexKeyTag);
  append_u32_be(key, index_id);
  return encode_index_value(value, key);
}

}  // namespace

// Nothing reserved: the prefix of a number or a date fits in the string
// itself, and a point lookup builds one per statement.
StorageResult<std::string> KeyEncoder::index_value_prefix(std::uint32_t index_id, const SqlValue& value) {
  std::string key;
  QUIVEL_TRY(append_index_value_prefix(index_id, value, key));
  return key;
}

// The row id at the end keeps entries with equal values apart and orders them by row. Index 7,
// Integer 5, row 9 gives 02, 00000007, the kind byte, 80000005 and 0000000000000009, 18 bytes in
// all.
StorageResult<std::string> KeyEncoder::index_key(std::uint32_t index_id, const SqlValue& value,
                                                 std::uint64_t row_id) {
  std::string key;
  key.reserve(32);  // a number's whole entry, row id included, at once
  QUIVEL_TRY(append_index_value_prefix(index_id, value, key));
  append_u64_be(key, row_id);
  return key;
}

StorageResult<std::string> KeyEncoder::composite_index_prefix(std::uint32_t index_id,
                                                              const std::vector<SqlValue>& values) {
  std::string key;
  // Sixteen bytes a value is only an estimate, and long texts grow the string past it; the 5 is
  // the tag and the id.
  key.reserve(16 * values.size() + 5);
  key.push_back(kIndexKeyTag);
  append_u32_be(key, index_id);
  // Values are laid down in list order, so the first one decides the sort before the second is
  // looked at, and a list of leading values gives a prefix of the entries that begin with them. An
  // empty list gives the same bytes as index_prefix.
  for (const auto& v : values) QUIVEL_TRY(encode_index_value(v, key));
  return key;
}

StorageResult<std::string> KeyEncoder::composite_index_key(std::uint32_t index_id,
                                                           const std::vector<SqlValue>& values,
                                                           std::uint64_t row_id) {
  std::string key;
  key.reserve(16 * values.size() + 13);
  key.push_back(kIndexKeyTag);
  append_u32_be(key, index_id);
  for (const auto& v : values) QUIVEL_TRY(encode_index_value(v, key));
  append_u64_be(key, row_id);
  return key;
}

}  // namespace quivel_sql
