// The exact bytes of every encoding for small columns, and their decoding
// back (also with bytes after the chunk, which decoders ignore).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/columnar/bitmap.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/codec_test_support.h"
#include "test_bytes.h"

namespace quivel_core::columnar {
namespace {

using quivel_test::hex;
using quivel_test::unhex;

// One column with its chunk, used in both directions: the column must encode to the bytes, and the
// bytes must decode to the column. A row added to the table is thereby covered by both tests.
struct BytesCase {
  const char* name;
  EncodingV2 encoding;
  Column column;
  // Needed only for decoding, because the chunk does not say which type it holds. It has to agree
  // with the column, including the width of a Fixed one.
  LogicalType type;
  // Empty means that no bitmap is written, which is distinct from a bitmap of zero bits.
  std::optional<Bitmap> nulls;
  const char* bytes;
};

// Rows [present, NULL, present].
Bitmap present_null_present() { return Bitmap::from_bools({true, false, true}); }

// Built anew for each caller, so the rows' columns and bitmaps must be kept alive by whoever loops
// over them.
std::vector<BytesCase> bytes_cases() {
  using E = EncodingV2;
  using T = LogicalType;
  // Some rows worked through. Delta writes 10 in full, then the steps -3 and +1 in zigzag form as
  // 5 and 2; from the largest to the smallest int64 the step wraps to +1, again 2. For stores 5,
  // 6, 7 as reference 5 and 2-bit offsets 0, 1, 2, lowest bits first: 0 + 4 + 32 is 24 in hex.
  // Equal values still take width 1. The split floats keep their signs in a bitmap, so the top
  // byte of -1.0, BF, is stored as 3F, and streams run from the highest byte to the lowest.
  return {
      {"plain int64", E::Plain, Column::Int64{{1, 2}}, T::int64(), std::nullopt,
       "00 02000000 0100000000000000 0200000000000000"},
      {"plain empty", E::Plain, Column::Int64{}, T::int64(), std::nullopt, "00 00000000"},
      {"plain bool with bitmap", E::Plain, Column::Bool{{true, false, true}}, T::boolean(), present_null_present(),
       "01 03000000 05 03000000 01 00 01"},
      {"plain float32", E::Plain, Column::Float32{{-1.0f}}, T::float32(), std::nullopt, "00 01000000 000080BF"},
      {"plain float64", E::Plain, Column::Float64{{1.5}}, T::float64(), std::nullopt,
       "00 01000000 000000000000F83F"},
      {"plain binary", E::Plain, Column::Binary{{"", "xy"}}, T::binary(), std::nullopt,
       "00 02000000 00000000 02000000 7879"},
      {"plain fixed", E::Plain, Column::Fixed{{"abc", "def"}, 3}, T::fixed(3), std::nullopt,
       "00 02000000 0300 616263 646566"},
      {"plain empty fixed", E::Plain, Column::Fixed{{}, 3}, T::fixed(3), std::nullopt, "00 00000000 0300"},
      {"dictionary binary", E::Dictionary, Column::Binary{{"b", "a", "b"}}, T::binary(), std::nullopt,
       "03000000 00 02000000 01000000 62 01000000 61 00000000 01000000 00000000"},
      {"dictionary fixed", E::Dictionary, Column::Fixed{{"ab", "cd", "ab"}, 2}, T::fixed(2), std::nullopt,
       "03000000 00 0200 02000000 6162 6364 00000000 01000000 00000000"},
      {"dictionary empty", E::Dictionary, Column::Binary{}, T::binary(), std::nullopt, "00000000 00 00000000"},
      {"rle bool", E::Rle, Column::Bool{{true, true, false}}, T::boolean(), std::nullopt,
       "03000000 00 02000000 01 02000000 00 01000000"},
      {"rle bool with bitmap", E::Rle, Column::Bool{{true, false, true}}, T::boolean(), present_null_present(),
       "03000000 01 03000000 05 03000000 01 01000000 00 01000000 01 01000000"},
      {"rle int64", E::Rle, Column::Int64{{7, 7, 7, -1}}, T::int64(), std::nullopt,
       "04000000 00 02000000 0700000000000000 03000000 FFFFFFFFFFFFFFFF 01000000"},
      {"rle empty", E::Rle, Column::Int64{}, T::int64(), std::nullopt, "00000000 00 00000000"},
      {"bitpack nine values", E::Bitpack, Column::Bool{{true, false, true, true, false, false, false, false, true}},
       T::boolean(), std::nullopt, "09000000 00 0D 01"},
      {"bitpack empty", E::Bitpack, Column::Bool{}, T::boolean(), std::nullopt, "00000000 00"},
      {"incremental string", E::IncrementalString, Column::Binary{{"apple", "apply", "b"}}, T::binary(), std::nullopt,
       "03000000 00 05000000 6170706C65 0400 0100 79 0000 0100 62"},
      {"incremental string empty", E::IncrementalString, Column::Binary{}, T::binary(), std::nullopt, "00000000 00"},
      {"delta", E::Delta, Column::Int64{{10, 7, 8}}, T::int64(), std::nullopt, "03000000 00 0A00000000000000 05 02"},
      {"delta wrapping", E::Delta,
       Column::Int64{{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
       T::int64(), std::nullopt, "02000000 00 FFFFFFFFFFFFFF7F 02"},
      {"for", E::For, Column::Int64{{5, 6, 7}}, T::int64(), std::nullopt, "03000000 00 0500000000000000 02 24"},
      {"for equal values", E::For, Column::Int64{{9, 9, 9}}, T::int64(), std::nullopt,
       "03000000 00 0900000000000000 01 00"},
      {"for full range", E::For,
       Column::Int64{{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
       T::int64(), std::nullopt, "02000000 00 0000000000000080 40 0000000000000000 FFFFFFFFFFFFFFFF"},
      {"byte stream split float32", E::ByteStreamSplit, Column::Float32{{-1.0f}}, T::float32(), std::nullopt,
       "01000000 84 00 84 01000000 01 00 01000000 01000000 3F 00 01000000 01000000 80"
       " 00 01000000 01000000 00 00 01000000 01000000 00"},
      {"byte stream split int64", E::ByteStreamSplit, Column::Int64{{0x0102030405060708}}, T::int64(),
       std::nullopt,
       "01000000 88 00 08 00 01000000 01000000 01 00 01000000 01000000 02 00 01000000 01000000 03"
       " 00 01000000 01000000 04 00 01000000 01000000 05 00 01000000 01000000 06"
       " 00 01000000 01000000 07 00 01000000 01000000 08"},
      {"byte stream split with bitmap", E::ByteStreamSplit, Column::Float32{{2.0f, 0.0f, -0.0f}}, T::float32(),
       present_null_present(),
       "03000000 84 01 03000000 05 84 03000000 04 00 03000000 03000000 400000"
       " 00 03000000 03000000 000000 00 03000000 03000000 000000 00 03000000 03000000 000000"},
      {"byte stream split empty float64", E::ByteStreamSplit, Column::Float64{}, T::float64(), std::nullopt,
       "00000000 88 00 88 00000000"
       " 00 00000000 00000000 00 00000000 00000000 00 00000000 00000000 00 00000000 00000000"
       " 00 00000000 00000000 00 00000000 00000000 00 00000000 00000000 00 00000000 00000000"},
  };
}

// Round trips alone would not notice an encoder and a decoder changing together. Comparing with
// fixed bytes does, and so protects chunks that are already stored.
TEST(ColumnarCodecBytesTest, EncodersWriteTheExactBytes) {
  for (const BytesCase& c : bytes_cases()) {
    // The encoder takes the bitmap by pointer, null meaning none. It points into the row, which
    // outlives the call.
    const auto encoded = encode_chunk(c.encoding, c.column, c.nulls ? &*c.nulls : nullptr);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error();
    // The expected text goes through unhex and hex as well, because the table groups digits by
    // field while hex spaces them by byte.
    EXPECT_EQ(hex(*encoded), hex(unhex(c.bytes))) << c.name;
  }
}

// Decoders find the end of a chunk from its own counts and lengths, not from the size of the
// input, so bytes behind it must change neither the values nor the bitmap.
TEST(ColumnarCodecBytesTest, DecodersReadTheBytesBackAndIgnoreWhatFollows) {
  for (const BytesCase& c : bytes_cases()) {
    for (const std::string tail : {"", "\xFF\x00\x7F"}) {
      // The concatenated input is a temporary that is gone after this statement, yet the result is
      // compared below, so a decoded chunk must not refer back to its input.
      const auto decoded = decode_chunk(c.encoding, unhex(c.bytes) + tail, c.type);
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_TRUE(quivel_test::same_column(decoded->column, c.column)) << c.name;
      // Compares presence as well as bits: a row without a bitmap must decode to no bitmap, not to
      // an empty one.
      EXPECT_EQ(decoded->nulls, c.nulls) << c.name;
    }
  }
}

// The five bytes are a count of zero and a cleared bitmap flag. These two encoders drop the bitmap
// when there are no values, so it does not survive the round trip.
TEST(ColumnarCodecBytesTest, EmptyDeltaAndForChunksAreFiveZeroBytesEvenWithABitmap) {
  const Bitmap nulls = present_null_present();
  for (const EncodingV2 encoding : {EncodingV2::Delta, EncodingV2::For}) {
    const auto encoded = encode_chunk(encoding, Column::Int64{}, &nulls);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(hex(*encoded), "00 00 00 00 00");
    const auto decoded = decode_chunk(encoding, *encoded, LogicalType::int64());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->column.size(), 0u);
    // With no values to show the kind, an empty column could pass the size check and still be of
    // the wrong kind.
    EXPECT_TRUE(decoded->column.is<Column::Int64>());
    EXPECT_FALSE(decoded->nulls.has_value());
  }
}

// Bits are filled from the lowest upward, so rows 0 and 2 give 1 + 4, the byte 05.
TEST(ColumnarCodecBytesTest, BitmapSerializesItsBitCountAndBytes) {
  const Bitmap nulls = present_null_present();
  EXPECT_EQ(nulls.len(), 3u);
  EXPECT_EQ(nulls.bytes(), std::vector<std::uint8_t>{0x05});
  EXPECT_TRUE(nulls.is_set(0));
  EXPECT_FALSE(nulls.is_set(1));
  EXPECT_TRUE(nulls.is_set(2));
  // Three bits need one data byte, so the trailing FFFF is not part of the bitmap and must not
  // affect equality.
  const auto read = Bitmap::from_bytes(unhex("03000000 05 FFFF"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, nulls);
  // Four bytes of bit count and one of bits. The size counts only the bitmap's own bytes, not the
  // seven that were passed in.
  EXPECT_EQ(read->serialized_size(), 5u);

  const auto nine = Bitmap::from_bools(std::vector<bool>(9, true));
  EXPECT_EQ(nine.bytes(), (std::vector<std::uint8_t>{0xFF, 0x01}));  // bits past the count stay clear
  // A count of zero needs no data bytes, so the four-byte header alone is complete.
  const auto empty = Bitmap::from_bytes(unhex("00000000"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);
}

// The first input has three of the four count bytes. The second declares 9 bits, which need two
// bytes, and has one.
TEST(ColumnarCodecBytesTest, BitmapFailuresNameWhatIsMissing) {
  EXPECT_EQ(quivel_test::failure_reason(Bitmap::from_bytes(unhex("030000"))), "bitmap header too short");
  EXPECT_EQ(quivel_test::failure_reason(Bitmap::from_bytes(unhex("09000000 FF"))), "bitmap data truncated");
}

// The numeric codes are pinned because renumbering the enum would make existing codes select
// another decoder.
TEST(ColumnarCodecBytesTest, CodesMapToTheirEncodings) {
  for (std::uint8_t code = 0; code <= 9; ++code) {
    const auto e = encoding_v2_from_code(code);
    ASSERT_TRUE(e.has_value()) << int(code);
    EXPECT_EQ(static_cast<std::uint8_t>(*e), code);
    // Codes 5 and 8 are recognised but have no encoder, so a known code does not imply that it can
    // be written.
    EXPECT_EQ(has_encoder(*e), code != 5 && code != 8) << int(code);
  }
  // The first value past the range and the largest a byte can hold; an unknown code gives an empty
  // result instead of an invalid enum value.
  EXPECT_FALSE(encoding_v2_from_code(10).has_value());
  EXPECT_FALSE(encoding_v2_from_code(0xFF).has_value());
}

}  // namespace
}  // namespace quivel_core::columnar
