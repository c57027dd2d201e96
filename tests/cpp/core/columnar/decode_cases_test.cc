// Chunks no encoder of this system writes, or writes differently, that the
// decoders must still read as the formats define them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/codec_test_support.h"
#include "core/storage/compression.h"
#include "test_bytes.h"

namespace quivel_core::columnar {
namespace {

using quivel_test::same_column;
using quivel_test::unhex;

// One chunk, the encoding and type the decoder is told, and the column it must give.
struct DecodeCase {
  const char* name;
  EncodingV2 encoding;
  LogicalType type;
  std::string bytes;
  Column expected;
};

// The zigzag decoding of 2^63, which is even and so halves to a positive value. The delta cases
// reach it from nine 0x80 bytes, which add only shifts, and a tenth byte whose lowest bit lands at
// position 63.
constexpr std::int64_t k2To62 = std::int64_t{1} << 62;

std::string framed_int64_with_signs() {
  // One Int64 value 1 with a sign bitmap that claims it negative.
  std::string s = unhex("01000000 88 00 88 01000000 01");
  // Eight streams of one byte each, most significant first, so the value 1 sits in the last. Each
  // has a codec byte, then its plain and its stored size.
  for (int k = 0; k < 8; ++k) s += unhex(k == 7 ? "00 01000000 01000000 01" : "00 01000000 01000000 00");
  return s;
}

// Repacks a chunk from encode_chunk and relies on its eight streams being stored uncompressed. The
// stream headers are rebuilt, and whatever stands before them is copied as it is.
std::string zstd_float64_chunk(const std::vector<double>& values) {
  // The encoder's chunk with every stream compressed as one zstd frame.
  const std::string plain = *encode_chunk(EncodingV2::ByteStreamSplit, Column::Float64{values}, nullptr);
  const std::size_t count = values.size();
  // Found from the end, since each stream takes 9 header bytes (codec and two u32 sizes) and one
  // byte per value: with 4 values the streams fill the last 8 * 13 = 104 bytes. A compressed
  // stream would break this sum.
  const std::size_t first_stream = plain.size() - 8 * (9 + count);
  BinaryWriter out;
  out.raw(std::string_view(plain).substr(0, first_stream));
  for (std::size_t k = 0; k < 8; ++k) {
    const std::string_view stream = std::string_view(plain).substr(first_stream + k * (9 + count) + 9, count);
    const std::string packed = *ZstdCompressor(3).compress(stream);
    out.u8(2);
    out.u32(static_cast<std::uint32_t>(count));
    out.u32(static_cast<std::uint32_t>(packed.size()));
    out.raw(packed);
  }
  return out.take();
}

// The legacy layout (streams stored bare, stream j holding byte j of each
// value, least significant first) of the values' patterns.
template <class T>
std::string legacy_chunk(const std::vector<T>& values) {
  // The width byte is bare here, where the framed layout sets its top bit (0x84 for 4 bytes). No
  // stream sizes follow, as each stream holds one byte per value.
  BinaryWriter out;
  out.u32(static_cast<std::uint32_t>(values.size()));
  out.u8(sizeof(T));
  out.u8(0);
  for (std::size_t j = 0; j < sizeof(T); ++j) {
    // Reads the value's bytes in memory order, which is least significant first only on a
    // little-endian machine.
    for (const T& v : values) out.u8(reinterpret_cast<const std::uint8_t*>(&v)[j]);
  }
  return out.take();
}

// Enough values of distinct bytes that the decoder's wide loop and its
// tail both run.
template <class T>
std::vector<T> distinct_patterns(std::size_t n) {
  std::vector<T> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b[sizeof(T)];
    // Taken modulo 256. As 37 is odd, the bytes at one position differ for up to 256 values, so
    // mixed-up rows would show: value 0 starts 3, 104, 205, 50 and value 1 starts with 40.
    for (std::size_t j = 0; j < sizeof(T); ++j) b[j] = static_cast<std::uint8_t>(i * 37 + j * 101 + 3);
    std::memcpy(&values[i], b, sizeof(T));
  }
  return values;
}

// The long legacy cases use 37, 35 and 50 values, none a multiple of 4, so a loop taking 4 or more
// at a time leaves a tail.
std::vector<DecodeCase> decode_cases() {
  using E = EncodingV2;
  using T = LogicalType;
  // In the pfor cases 0x24 holds the 2-bit offsets 0, 1 and 2, lowest first, which on reference 5
  // give 5, 6 and 7. An exception replaces the offset, not the value: index 1 is patched to 100,
  // then 200, and reads 205; index 0 is patched to -1 and reads 4. The incremental string case
  // claims 5 bytes shared with "a", gets 1 and appends "b".
  return {
      {"reserved code reads as plain", E::Reserved, T::int64(), unhex("00 01000000 0700000000000000"),
       Column::Int64{{7}}},
      {"plain bool reads any non-zero byte as true", E::Plain, T::boolean(), unhex("00 03000000 00 02 FF"),
       Column::Bool{{false, true, true}}},
      {"any non-zero flag means a bitmap", E::Rle, T::boolean(), unhex("01000000 07 01000000 01 01000000 01 01000000"),
       Column::Bool{{true}}},
      {"dictionary of count 0 ignores its entries", E::Dictionary, T::binary(),
       unhex("00000000 00 05000000 FFFF"), Column::Binary{}},
      {"dictionary fixed of width 0", E::Dictionary, T::fixed(0), unhex("02000000 00 0000 03000000 02000000 00000000"),
       Column::Fixed{{"", ""}, 0}},
      {"rle skips runs of length 0", E::Rle, T::int64(),
       unhex("02000000 00 03000000 0100000000000000 00000000 0200000000000000 02000000 0300000000000000 00000000"),
       Column::Int64{{2, 2}}},
      {"rle of count 0 reads no runs", E::Rle, T::int64(), unhex("00000000 00 05000000"), Column::Int64{}},
      {"bitpack reads only the first count bits", E::Bitpack, T::boolean(), unhex("03000000 00 FA"),
       Column::Bool{{false, true, false}}},
      {"incremental string cuts a prefix to the previous value", E::IncrementalString, T::binary(),
       unhex("03000000 00 01000000 61 0500 0100 62 FFFF 0000"), Column::Binary{{"a", "ab", "ab"}}},
      {"delta: nine 0x80 then 0x01 is 2^63", E::Delta, T::int64(),
       unhex("02000000 00 0000000000000000 808080808080808080 01"), Column::Int64{{0, k2To62}}},
      {"delta: of a tenth byte only bit 0 counts", E::Delta, T::int64(),
       unhex("02000000 00 0000000000000000 808080808080808080 7F"), Column::Int64{{0, k2To62}}},
      {"delta: the largest difference wraps", E::Delta, T::int64(),
       unhex("02000000 00 0000000000000080 FEFFFFFFFFFFFFFFFF01"),
       Column::Int64{{std::numeric_limits<std::int64_t>::min(), -1}}},
      {"for of width 0 repeats the reference", E::For, T::int64(), unhex("03000000 00 FBFFFFFFFFFFFFFF 00"),
       Column::Int64{{-5, -5, -5}}},
      {"for adds wrapping", E::For, T::int64(), unhex("01000000 00 FFFFFFFFFFFFFF7F 02 01"),
       Column::Int64{{std::numeric_limits<std::int64_t>::min()}}},
      {"pfor patches its exceptions, later ones winning", E::Pfor, T::int64(),
       unhex("03000000 00 0500000000000000 02 03000000 24"
             " 01000000 6400000000000000 01000000 C800000000000000 00000000 FFFFFFFFFFFFFFFF"),
       Column::Int64{{4, 205, 7}}},
      {"pfor ignores an exception at index count", E::Pfor, T::int64(),
       unhex("03000000 00 0500000000000000 02 01000000 24 03000000 6400000000000000"), Column::Int64{{5, 6, 7}}},
      {"pfor of width 0", E::Pfor, T::int64(), unhex("02000000 00 0900000000000000 00 00000000"),
       Column::Int64{{9, 9}}},
      {"byte stream split: codec 7 is read as stored", E::ByteStreamSplit, T::float32(),
       unhex("01000000 84 00 04 07 01000000 01000000 3F 00 01000000 01000000 80"
             " 00 01000000 01000000 00 FF 01000000 01000000 00"),
       Column::Float32{{1.0f}}},
      {"byte stream split: a sign bitmap is ignored for Int64", E::ByteStreamSplit, T::int64(),
       framed_int64_with_signs(), Column::Int64{{1}}},
      {"byte stream split: w = 4 of count 0 as Int64", E::ByteStreamSplit, T::int64(), unhex("00000000 84 00"),
       Column::Int64{}},
      {"byte stream split: rows past the sign bitmap keep their bytes", E::ByteStreamSplit, T::float32(),
       unhex("02000000 84 00 84 01000000 01 00 02000000 02000000 3F3F 00 02000000 02000000 8080"
             " 00 02000000 02000000 0000 00 02000000 02000000 0000"),
       Column::Float32{{-1.0f, 1.0f}}},
      {"byte stream split: the legacy layout", E::ByteStreamSplit, T::float32(),
       unhex("02000000 04 00 0000 0000 8000 3FC0"), Column::Float32{{1.0f, -2.0f}}},
      {"byte stream split: the legacy layout of many int64s", E::ByteStreamSplit, T::int64(),
       legacy_chunk(distinct_patterns<std::int64_t>(37)), Column::Int64{distinct_patterns<std::int64_t>(37)}},
      {"byte stream split: the legacy layout of many float64s", E::ByteStreamSplit, T::float64(),
       legacy_chunk(distinct_patterns<double>(35)), Column::Float64{distinct_patterns<double>(35)}},
      {"byte stream split: the legacy layout of many float32s", E::ByteStreamSplit, T::float32(),
       legacy_chunk(distinct_patterns<float>(50)), Column::Float32{distinct_patterns<float>(50)}},
      {"byte stream split: zstd streams", E::ByteStreamSplit, T::float64(),
       zstd_float64_chunk({1.5, -2.25, 0.0, 1e300}), Column::Float64{{1.5, -2.25, 0.0, 1e300}}},
  };
}

TEST(ColumnarCodecDecodeTest, DecodersReadWhatTheFormatsAllow) {
  for (const DecodeCase& c : decode_cases()) {
    const auto decoded = decode_chunk(c.encoding, c.bytes, c.type);
    // There is no column to compare after a failure, so the test stops here; a wrong value fails
    // its own case and the rest still run.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_TRUE(same_column(decoded->column, c.expected)) << c.name;
  }
}

TEST(ColumnarCodecDecodeTest, PlainFixedCarriesTheWidthItRead) {
  // The width is the little-endian u16 04 00 ahead of the four value bytes.
  const auto decoded = decode_chunk(EncodingV2::Plain, unhex("00 01000000 0400 61626364"), LogicalType::fixed(4));
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->column.is<Column::Fixed>());
  EXPECT_EQ(decoded->column.get_if<Column::Fixed>()->width, 4u);
}

TEST(ColumnarCodecDecodeTest, ABitmapIsReturnedAsReadWhateverItsBitCount) {
  // Ten bits for one row: the decoder does not compare them.
  const auto decoded = decode_chunk(EncodingV2::Bitpack, unhex("01000000 01 0A000000 FF03 01"), LogicalType::boolean());
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->nulls.has_value());
  // The bitmap states its length in bits, so 10 bits take the two bytes FF 03 and the value byte
  // 01 follows. Sized by the row count it would take one byte and 03 would still read as true, so
  // only the checks on length and bytes tell the two apart.
  EXPECT_EQ(decoded->nulls->len(), 10u);
  EXPECT_EQ(decoded->nulls->bytes(), (std::vector<std::uint8_t>{0xFF, 0x03}));
}

}  // namespace
}  // namespace quivel_core::columnar
