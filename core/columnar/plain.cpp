/*
 * Writes a column as a Plain chunk and reads one back, either into a Column or into a
 * PackedBinary. The encoder puts out the bitmap field, the count and then the values, and
 * read_header followed by a value reader takes them in that same order from one ChunkCursor. Both
 * decoders share read_header and read_binaries, so a chunk fails alike in either form. The packed
 * decoder first tries a bulk copy for values of one length and walks them one by one only if that
 * does not apply. Lengths are checked against what is left of the chunk before bytes are taken.
 */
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

// Copies the vector's memory as it stands, with no conversion of each number; read_numbers does
// the reverse, so the two must change together.
template <class T>
void write_numbers(BinaryWriter& out, const std::vector<T>& values) {
  out.raw(std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
}

// `count` numbers of sizeof(T) bytes each, or the failure `truncated`.
template <class T>
ColumnarResult<std::vector<T>> read_numbers(ChunkCursor& at, std::uint32_t count, const char* truncated) {
  // The product is taken in 64 bits, since 536870912 eight-byte values need 4294967296 bytes,
  // which is 0 in 32 bits. Checking before the vector is made keeps a false count from allocating.
  if (!at.has(std::uint64_t{count} * sizeof(T))) return invalid_format(truncated);
  std::vector<T> values(count);
  // The numbers can start at any offset in the chunk, so they are copied rather than read through
  // a cast pointer. An empty vector may have a null data pointer, hence the test for 0.
  if (count != 0) std::memcpy(values.data(), at.take(std::size_t{count} * sizeof(T)).data(), count * sizeof(T));
  return values;
}

// `count` Binary values, each handed to `take` in order.
template <class Take>
ColumnarResult<void> read_binaries(ChunkCursor& at, std::uint32_t count, Take&& take) {
  // The length and the bytes are checked separately, each before it is taken. `take` gets a view
  // into the chunk, not a copy, and an error it returns ends the walk.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!at.has(4)) return invalid_format("plain binary len truncated");
    const std::uint32_t len = at.u32();
    if (!at.has(len)) return invalid_format("plain binary data truncated");
    QUIVEL_TRY(take(at.take(len)));
  }
  return {};
}

// The bitmap and the count before a chunk's values, the cursor left at
// the first value.
struct Header {
  // Empty when the flag byte is 0.
  std::optional<Bitmap> nulls;
  std::uint32_t count = 0;
};

ColumnarResult<Header> read_header(ChunkCursor& at) {
  if (at.remaining() == 0) return invalid_format("plain data empty");
  Header out;
  if (at.u8() != 0) {
    // The bitmap is parsed from all that remains because its length is not stored ahead of it; its
    // own serialized size then tells how far to move the cursor.
    QUIVEL_TRY_ASSIGN(Bitmap bitmap, Bitmap::from_bytes(at.rest()));
    at.take(bitmap.serialized_size());
    out.nulls = std::move(bitmap);
  }
  if (!at.has(4)) return invalid_format("plain count truncated");
  out.count = at.u32();
  return out;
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
      // One byte a row, so the count itself is the number of bytes needed. On reading, any byte
      // other than 0 is true.
      if (!at.has(count)) return invalid_format("plain bool truncated");
      const std::string_view bytes = at.take(count);
      std::vector<bool> values(count);
      for (std::uint32_t i = 0; i < count; ++i) values[i] = bytes[i] != 0;
      return Column::Bool{std::move(values)};
    }
    case LogicalType::Kind::Binary: {
      std::vector<std::string> values;
      // The count is not yet proven by the data, but each value takes at least its 4 length bytes.
      // A chunk with 40 bytes left reserves at most 10 strings, whatever count it claims.
      values.reserve(std::min<std::size_t>(count, at.remaining() / 4));
      QUIVEL_TRY(read_binaries(at, count, [&](std::string_view v) -> ColumnarResult<void> {
        values.emplace_back(v);
        return {};
      }));
      return Column::Binary{std::move(values)};
    }
    case LogicalType::Kind::Fixed: {
      // The width is stored once, even for a count of 0, and must agree with the type's before it
      // is used to cut the values.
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
  // Each case above returns, so this is reached only by a kind that the switch does not list.
  internal_fault("plain decoding of an unknown logical type");
}

}  // namespace

ColumnarResult<std::string> encode_plain(const Column& column, const Bitmap* nulls) {
  // Fixed values are written without lengths, and the reader cuts them by width alone, so the
  // column is checked before anything is written.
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
                   // The values "ab" and "" without a bitmap make 15 bytes: flag 1, count 4, then
                   // 4 + 2 and 4 + 0.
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
  ChunkCursor at(chunk);
  QUIVEL_TRY_ASSIGN(Header header, read_header(at));
  QUIVEL_TRY_ASSIGN(Column column, read_values(at, header.count, type));
  return DecodedChunk{std::move(column), std::move(header.nulls)};
}

namespace {

// The `count` values that fill `rest` where every one has the first one's
// length: value i then lies past its length at i * (4 + length), so the
// lengths are checked side by side rather than one after another. None
// where they differ or do not fill `rest` exactly.
std::optional<PackedBinary> same_length_values(std::string_view rest, std::uint32_t count) {
  // The first length can be read only if there is a first value and 4 bytes for it.
  if (count == 0 || rest.size() < 4) return std::nullopt;
  std::uint32_t len;
  std::memcpy(&len, rest.data(), sizeof len);
  const std::size_t stride = sizeof len + std::size_t{len};
  // With 18 bytes, a count of 3 and a first length of 2, the stride is 6 and 18 / 6 is 3, so the
  // values lie at 4, 10 and 16. This test also keeps the loop below inside `rest`, whatever the
  // later lengths say.
  if (rest.size() % stride != 0 || rest.size() / stride != count) return std::nullopt;
  const std::size_t total = std::size_t{count} * len;
  // The caller's slower path then reports the excess as an error.
  if (total > PackedBinary::kMostBytes) return std::nullopt;
  // Copied as they are checked, so that the chunk is read once.
  bool same = true;
  std::string bytes;
  bytes.resize_and_overwrite(total, [&](char* out, std::size_t) {
    const auto copy = [&](auto&& copy_one) {
      const char* at = rest.data();
      for (std::size_t i = 0; i < count; ++i, at += stride) {
        std::uint32_t l;
        std::memcpy(&l, at, sizeof l);
        // A mismatch does not stop the loop: each copy still takes `len` bytes from within `rest`,
        // and the result is dropped afterwards.
        same &= l == len;
        copy_one(out + i * len, at + sizeof len);
      }
    };
    // The commonest key, a one-byte flag, without a call a value.
    if (len == 1) {
      copy([](char* to, const char* from) { *to = *from; });
    } else {
      copy([len](char* to, const char* from) { std::memcpy(to, from, len); });
    }
    return total;
  });
  if (!same) return std::nullopt;
  return PackedBinary::of_width(count, len, std::move(bytes));
}

}  // namespace

ColumnarResult<PackedBinaryChunk> decode_plain_packed(std::string_view chunk) {
  ChunkCursor at(chunk);
  QUIVEL_TRY_ASSIGN(Header header, read_header(at));
  // A failed attempt leaves the cursor at the first value, because rest() only looks, so the walk
  // below can start from there.
  if (std::optional<PackedBinary> values = same_length_values(at.rest(), header.count)) {
    return PackedBinaryChunk{std::move(*values), std::move(header.nulls)};
  }
  // Else a value after another, with decode_plain's checks; the bytes
  // cannot pass what is left of the chunk.
  std::vector<std::uint32_t> offsets{0};
  // Each value uses at least 4 bytes of the chunk, so this covers every push_back below and none
  // reallocates inside the callback, from which no exception may escape.
  offsets.reserve(std::min<std::size_t>(header.count, at.remaining() / 4) + 1);
  std::string bytes;
  std::optional<ColumnarError> failed;
  bytes.resize_and_overwrite(at.remaining(), [&](char* out, std::size_t) {
    std::size_t end = 0;
    auto read = read_binaries(at, header.count, [&](std::string_view v) -> ColumnarResult<void> {
      std::memcpy(out + end, v.data(), v.size());
      end += v.size();
      // An offset must fit 32 bits, so the sum is tested before it is narrowed and stored.
      if (end > PackedBinary::kMostBytes) return PackedBinary::too_large(end);
      offsets.push_back(static_cast<std::uint32_t>(end));
      return {};
    });
    // The callback has to return a size, so the error is carried out through `failed`; `end`
    // counts only bytes that were written.
    if (!read) failed = std::move(read.error());
    return end;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return PackedBinaryChunk{PackedBinary(std::move(offsets), std::move(bytes)), std::move(header.nulls)};
}

// Follows the same steps as read_header and must stay in step with it. The count is what the chunk
// claims; whether the values are there is not checked.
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
