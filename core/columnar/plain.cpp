#include "core/columnar/plain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

template <class T>
void write_numbers(BinaryWriter& out, const std::vector<T>& values) {
  out.raw(std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
}

// `count` numbers of sizeof(T) bytes each, or the failure `truncated`.
template <class T>
ColumnarResult<std::vector<T>> read_numbers(ChunkCursor& at, std::uint32_t count, const char* truncated) {
  if (!at.has(std::uint64_t{count} * sizeof(T))) return invalid_format(truncated);
  std::vector<T> values(count);
  if (count != 0) std::memcpy(values.data(), at.take(std::size_t{count} * sizeof(T)).data(), count * sizeof(T));
  return values;
}

ColumnarResult<Column> read_values(ChunkCursor& at, std::uint32_t count, const LogicalType& type) {
  switch (type.kind) {
    case LogicalType::Kind::Int64: {
      QUIVEL_TRY_ASSIGN(auto values, read_numbers<std::int64_t>(at, count, "plain int64 truncated"));
      return Column::Int64{std::move(values)};
    }
    case LogicalType::Kind::Float32: {
      QUIVEL_TRY_ASSIGN(auto values, read_numbers<float>(at, count, "plain float32 truncated"));
      return Column::Float32{std::move(values)};
    }
    case LogicalType::Kind::Float64: {
      QUIVEL_TRY_ASSIGN(auto values, read_numbers<double>(at, count, "plain float64 truncated"));
      return Column::Float64{std::move(values)};
    }
    case LogicalType::Kind::Bool: {
      if (!at.has(count)) return invalid_format("plain bool truncated");
      const std::string_view bytes = at.take(count);
      std::vector<bool> values(count);
      for (std::uint32_t i = 0; i < count; ++i) values[i] = bytes[i] != 0;
      return Column::Bool{std::move(values)};
    }
    case LogicalType::Kind::Binary: {
      std::vector<std::string> values;
      values.reserve(std::min<std::size_t>(count, at.remaining() / 4));
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!at.has(4)) return invalid_format("plain binary len truncated");
        const std::uint32_t len = at.u32();
        if (!at.has(len)) return invalid_format("plain binary data truncated");
        values.emplace_back(at.take(len));
      }
      return Column::Binary{std::move(values)};
    }
    case LogicalType::Kind::Fixed: {
      if (!at.has(2)) return invalid_format("plain fixed len truncated");
      const std::uint16_t width = at.u16();
      if (width != type.width) return invalid_format("plain fixed length mismatch");
      if (!at.has(std::uint64_t{count} * width)) return invalid_format("plain fixed data truncated");
      std::vector<std::string> values;
      values.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) values.emplace_back(at.take(width));
      return Column::Fixed{std::move(values), width};
    }
  }
  internal_fault("plain decoding of an unknown logical type");
}

}  // namespace

ColumnarResult<std::string> encode_plain(const Column& column, const Bitmap* nulls) {
  if (const auto* fixed = column.get_if<Column::Fixed>()) QUIVEL_TRY(check_fixed_column(*fixed));
  const std::uint32_t count = chunk_count(column.size());
  BinaryWriter out;
  write_bitmap_field(out, nulls);
  out.u32(count);
  std::visit(Overloaded{
                 [&](const Column::Int64& c) { write_numbers(out, c.values); },
                 [&](const Column::Float32& c) { write_numbers(out, c.values); },
                 [&](const Column::Float64& c) { write_numbers(out, c.values); },
                 [&](const Column::Bool& c) {
                   for (const bool v : c.values) out.u8(v ? 1 : 0);
                 },
                 [&](const Column::Binary& c) {
                   for (const std::string& v : c.values) {
                     out.u32(stored_length(v.size()));
                     out.raw(v);
                   }
                 },
                 [&](const Column::Fixed& c) {
                   out.u16(static_cast<std::uint16_t>(c.width));
                   for (const std::string& v : c.values) out.raw(v);
                 },
             },
             column.variant());
  return out.take();
}

ColumnarResult<DecodedChunk> decode_plain(std::string_view chunk, const LogicalType& type) {
  if (chunk.empty()) return invalid_format("plain data empty");
  ChunkCursor at(chunk);
  std::optional<Bitmap> nulls;
  if (at.u8() != 0) {
    QUIVEL_TRY_ASSIGN(Bitmap bitmap, Bitmap::from_bytes(at.rest()));
    at.take(bitmap.serialized_size());
    nulls = std::move(bitmap);
  }
  if (!at.has(4)) return invalid_format("plain count truncated");
  const std::uint32_t count = at.u32();
  QUIVEL_TRY_ASSIGN(Column column, read_values(at, count, type));
  return DecodedChunk{std::move(column), std::move(nulls)};
}

std::optional<std::uint32_t> plain_chunk_count(std::string_view chunk) {
  if (chunk.empty()) return std::nullopt;
  ChunkCursor at(chunk);
  if (at.u8() != 0) {
    const std::optional<std::size_t> bitmap = bitmap_field_size(at.rest());
    if (!bitmap) return std::nullopt;
    at.take(*bitmap);
  }
  if (!at.has(4)) return std::nullopt;
  return at.u32();
}

}  // namespace quivel_core::columnar
