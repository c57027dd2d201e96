#pragma once

// How the columnar value model is written in the binary record layout of
// the version-2 segment's schema and footer blocks and of the stored
// segment records: a logical type as its u32 tag (a Fixed one followed by
// its u16 width), an encoding as its u32 code, optional integers behind a
// tag byte. A stored tag or code outside its enumeration is a decoding
// error, so a record never yields a type or encoding this build lacks.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

void write_logical_type(BinaryWriter& out, const LogicalType& type);
RecordResult<LogicalType> read_logical_type(BinaryReader& in);
// The bytes write_logical_type writes.
constexpr std::size_t logical_type_size(const LogicalType& type) {
  return type.kind == LogicalType::Kind::Fixed ? 6 : 4;
}

void write_encoding(BinaryWriter& out, EncodingV2 encoding);
RecordResult<EncodingV2> read_encoding(BinaryReader& in);

void write_optional_u32(BinaryWriter& out, const std::optional<std::uint32_t>& v);
RecordResult<std::optional<std::uint32_t>> read_optional_u32(BinaryReader& in);
void write_optional_u64(BinaryWriter& out, const std::optional<std::uint64_t>& v);
RecordResult<std::optional<std::uint64_t>> read_optional_u64(BinaryReader& in);

// A u64 count, then that many elements, each read by `read` (given `in`).
template <class T, class Read>
RecordResult<std::vector<T>> read_list(BinaryReader& in, Read read) {
  auto count = in.length();
  if (!count) return std::unexpected(count.error());
  std::vector<T> list;
  list.reserve(BinaryReader::capped_reserve(*count, sizeof(T)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    RecordResult<T> element = read(in);
    if (!element) return std::unexpected(std::move(element).error());
    list.push_back(std::move(*element));
  }
  return list;
}

// A u64 count, then the numbers.
void write_u64_list(BinaryWriter& out, const std::vector<std::uint64_t>& list);
RecordResult<std::vector<std::uint64_t>> read_u64_list(BinaryReader& in);

// A block of the segment bytes that did not decode: InvalidFormat with the
// serializer's message.
inline std::unexpected<ColumnarError> undecodable(const BinaryRecordError& e) { return invalid_format(e.message); }

}  // namespace quivel_core::columnar
