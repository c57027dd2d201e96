/*
 * Encodes byte strings as a list of distinct values and one index per row, and decodes by copying
 * the indexed entry for each row. Encoding builds the whole dictionary in memory first, because
 * its size and entries precede the indexes in the chunk. Decoding keeps the entries as views into
 * the chunk and makes owned strings only for rows. The Binary and Fixed paths share the dictionary
 * building and the index reading, and differ in how an entry's bounds are found.
 */
#include "core/columnar/dictionary.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/hash_table.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// The dictionary of `values` (views into them, first appearance first) and
// each value's index into it: one table probe per value.
struct Dictionary {
  // These views point into the column's strings, so the column must stay alive and unchanged until
  // the entries are written.
  std::vector<std::string_view> entries;
  std::vector<std::uint32_t> indexes;
};

// For the values b, a, b the entries are b, a and the indexes 0, 1, 0. The null bitmap is not
// consulted, so what a NULL row's slot holds gets an entry as well.
Dictionary build_dictionary(const std::vector<std::string>& values) {
  Dictionary dict;
  dict.indexes.reserve(values.size());
  // absl's own try_emplace probes once for a value met before and for a
  // new one alike; room is made before it, so it never grows in place, and
  // its element (a view and a number) cannot throw.
  absl::flat_hash_map<std::string_view, std::uint32_t> position;
  for (const std::string& v : values) {
    make_room_for_insert(position);
    // The number offered is the index a new entry would take. For a value met before it is
    // ignored, and `it` leads to the earlier index.
    const auto [it, added] = position.try_emplace(std::string_view(v), static_cast<std::uint32_t>(dict.entries.size()));
    if (added) dict.entries.push_back(v);
    dict.indexes.push_back(it->second);
  }
  return dict;
}

void write_indexes(BinaryWriter& out, const std::vector<std::uint32_t>& indexes) {
  // The indexes are copied as they lie in memory, which matches the decoder's u32 reads because
  // the build requires a little-endian machine.
  out.raw(std::string_view(reinterpret_cast<const char*>(indexes.data()), indexes.size() * sizeof(std::uint32_t)));
}

// Reads count indexes below `size`, each checked before it is used.
ColumnarResult<std::vector<std::uint32_t>> read_indexes(ChunkCursor& at, std::uint32_t count, std::size_t size) {
  std::vector<std::uint32_t> indexes;
  // The count comes from the chunk, so the room reserved is bounded by the bytes present. A count
  // of 1000000 with 40 bytes left reserves 10 and fails at the eleventh index.
  indexes.reserve(std::min<std::size_t>(count, at.remaining() / 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!at.has(4)) return invalid_format("Dictionary index truncated");
    const std::uint32_t index = at.u32();
    // An empty dictionary makes every index fail here, so rows cannot refer to entries that do not
    // exist.
    if (index >= size) return invalid_format("Dictionary index out of range");
    indexes.push_back(index);
  }
  return indexes;
}

ColumnarResult<Column> decode_binary(ChunkCursor& at, std::uint32_t count, std::uint32_t dict_size) {
  std::vector<std::string_view> entries;
  // Each entry takes at least its 4-byte length, which bounds the reservation even if all entries
  // are empty.
  entries.reserve(std::min<std::size_t>(dict_size, at.remaining() / 4));
  for (std::uint32_t i = 0; i < dict_size; ++i) {
    if (!at.has(4)) return invalid_format("Dictionary entry len truncated");
    const std::uint32_t len = at.u32();
    if (!at.has(len)) return invalid_format("Dictionary entry data truncated");
    entries.push_back(at.take(len));
  }
  QUIVEL_TRY_ASSIGN(auto indexes, read_indexes(at, count, entries.size()));
  std::vector<std::string> values;
  values.reserve(indexes.size());
  // Needs no bounds check, as read_indexes has compared each index with entries.size().
  for (const std::uint32_t index : indexes) values.emplace_back(entries[index]);
  return Column::Binary{std::move(values)};
}

// Fixed entries are found by position, so a dictionary of many empty
// entries costs nothing to read.
ColumnarResult<Column> decode_fixed(ChunkCursor& at, std::uint32_t count, std::uint32_t dict_size,
                                    std::uint16_t width) {
  // The product is taken in 64 bits: 2^31 entries of width 2 would wrap to 0 in 32 bits and pass
  // the check.
  if (!at.has(std::uint64_t{dict_size} * width)) return invalid_format("Dictionary fixed entry truncated");
  const std::string_view entries = at.take(std::size_t{dict_size} * width);
  QUIVEL_TRY_ASSIGN(auto indexes, read_indexes(at, count, dict_size));
  std::vector<std::string> values;
  values.reserve(indexes.size());
  // With width 4, index 3 starts at byte 12. With width 0 each row gets an empty string.
  for (const std::uint32_t index : indexes) values.emplace_back(entries.substr(std::size_t{index} * width, width));
  return Column::Fixed{std::move(values), width};
}

}  // namespace

ColumnarResult<std::string> encode_dict_binary(const Column::Binary& column, const Bitmap* nulls) {
  // Comes first because a dictionary has no more entries than rows: once the row count fits u32,
  // so do the dictionary size and the indexes.
  const std::uint32_t count = chunk_count(column.values.size());
  const Dictionary dict = build_dictionary(column.values);
  BinaryWriter out;
  write_chunk_header(out, count, nulls);
  out.u32(static_cast<std::uint32_t>(dict.entries.size()));
  for (const std::string_view entry : dict.entries) {
    out.u32(stored_length(entry.size()));
    out.raw(entry);
  }
  write_indexes(out, dict.indexes);
  return out.take();
}

ColumnarResult<std::string> encode_dict_fixed(const Column::Fixed& column, const Bitmap* nulls) {
  // Fixed entries are stored without lengths, so one value of another size would shift the entries
  // after it.
  QUIVEL_TRY(check_fixed_column(column));
  const std::uint32_t count = chunk_count(column.values.size());
  const Dictionary dict = build_dictionary(column.values);
  BinaryWriter out;
  write_chunk_header(out, count, nulls);
  out.u16(static_cast<std::uint16_t>(column.width));
  out.u32(static_cast<std::uint32_t>(dict.entries.size()));
  for (const std::string_view entry : dict.entries) out.raw(entry);
  write_indexes(out, dict.indexes);
  return out.take();
}

ColumnarResult<std::string> encode_dictionary(const Column& column, const Bitmap* nulls) {
  if (const auto* binary = column.get_if<Column::Binary>()) return encode_dict_binary(*binary, nulls);
  if (const auto* fixed = column.get_if<Column::Fixed>()) return encode_dict_fixed(*fixed, nulls);
  return invalid_format("Dictionary encoding requires Binary or Fixed");
}

ColumnarResult<DecodedChunk> decode_dictionary(std::string_view chunk, const LogicalType& type) {
  const bool fixed = type.kind == LogicalType::Kind::Fixed;
  if (!fixed && type.kind != LogicalType::Kind::Binary) {
    return invalid_format("Dictionary decoding requires Binary or Fixed");
  }
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "Dictionary header too short", header));
  ChunkCursor at(chunk, header.end);
  if (fixed) {
    if (!at.has(2)) return invalid_format("Dictionary fixed_len truncated");
    // Once this matches, type.width is known to fit 16 bits, so passing it to decode_fixed loses
    // nothing.
    if (at.u16() != type.width) return invalid_format("Dictionary fixed length mismatch");
  }
  if (!at.has(4)) return invalid_format("Dictionary dict_count truncated");
  const std::uint32_t dict_size = at.u32();
  // A chunk of no rows must still carry the width and dictionary size fields, but its entries are
  // not read.
  if (header.count == 0) return DecodedChunk{Column::empty(type), std::move(header.nulls)};
  if (fixed) {
    QUIVEL_TRY_ASSIGN(Column column, decode_fixed(at, header.count, dict_size, type.width));
    return DecodedChunk{std::move(column), std::move(header.nulls)};
  }
  QUIVEL_TRY_ASSIGN(Column column, decode_binary(at, header.count, dict_size));
  return DecodedChunk{std::move(column), std::move(header.nulls)};
}

}  // namespace quivel_core::columnar
