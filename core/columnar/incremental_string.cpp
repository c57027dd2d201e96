/*
 * Stores each string after the first as the length it shares with its predecessor plus the
 * remaining bytes, and rebuilds the strings in the same order. Every value depends on the one
 * before it, so a chunk can only be decoded from the front.
 */
#include "core/columnar/incremental_string.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

std::size_t shared_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Both ranges are cut to the shorter length, because this form of std::mismatch does not check
  // the end of the second one.
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first -
                                  a.begin());
}

}  // namespace

ColumnarResult<std::string> encode_incremental_string(const Column& column, const Bitmap* nulls) {
  const auto* binary = column.get_if<Column::Binary>();
  if (!binary) return invalid_format("IncrementalString encoding requires Binary");
  const std::vector<std::string>& values = binary->values;
  // All lengths are checked before anything is written. The prefix and suffix are never longer
  // than the value, so this one check lets both fit 16 bits.
  for (const std::string& v : values) {
    if (v.size() > std::numeric_limits<std::uint16_t>::max()) {
      return invalid_format("IncrementalString value longer than 65535 bytes");
    }
  }
  BinaryWriter out;
  write_chunk_header(out, chunk_count(values.size()), nulls);
  if (values.empty()) return out.take();
  out.u32(static_cast<std::uint32_t>(values[0].size()));
  out.raw(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) {
    // "apple" then "apply" share 4 bytes, so the second is stored as prefix 4, suffix length 1 and
    // "y". A repeated value is stored with an empty suffix.
    const std::size_t prefix = shared_prefix(values[i - 1], values[i]);
    out.u16(static_cast<std::uint16_t>(prefix));
    out.u16(static_cast<std::uint16_t>(values[i].size() - prefix));
    out.raw(std::string_view(values[i]).substr(prefix));
  }
  return out.take();
}

ColumnarResult<DecodedChunk> decode_incremental_string(std::string_view chunk, const LogicalType& type) {
  if (type.kind != LogicalType::Kind::Binary) return invalid_format("IncrementalString decoding requires Binary");
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "IncrementalString header too short", header));
  if (header.count == 0) return DecodedChunk{Column::Binary{}, std::move(header.nulls)};
  ChunkCursor at(chunk, header.end);
  if (!at.has(4)) return invalid_format("IncrementalString first len truncated");
  const std::uint32_t first_len = at.u32();
  if (!at.has(first_len)) return invalid_format("IncrementalString first value truncated");
  std::vector<std::string> values;
  // Each further value takes at least 4 bytes, so the bytes left bound the reservation whatever
  // count the header claims: with 40 bytes left it is at most 11 strings.
  values.reserve(std::min<std::size_t>(header.count, 1 + at.remaining() / 4));
  values.emplace_back(at.take(first_len));
  for (std::uint32_t i = 1; i < header.count; ++i) {
    if (!at.has(4)) return invalid_format("IncrementalString header truncated");
    const std::uint16_t prefix = at.u16();
    const std::uint16_t suffix_len = at.u16();
    if (!at.has(suffix_len)) return invalid_format("IncrementalString suffix truncated");
    // This reference dies if push_back reallocates, so the new value is built completely before it
    // is added.
    const std::string& previous = values.back();
    std::string value;
    // A prefix longer than the previous value is shortened, not refused: prefix 9 after a 5-byte
    // value keeps 5 bytes.
    const std::size_t kept = std::min<std::size_t>(prefix, previous.size());
    value.reserve(kept + suffix_len);
    value.append(previous, 0, kept);
    value.append(at.take(suffix_len));
    values.push_back(std::move(value));
  }
  return DecodedChunk{Column::Binary{std::move(values)}, std::move(header.nulls)};
}

}  // namespace quivel_core::columnar
