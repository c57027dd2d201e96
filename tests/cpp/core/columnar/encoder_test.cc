// What the encoders refuse: a column of a kind they do not take, and data
// their 16-bit fields cannot hold, which written truncated would decode to
// other values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/columnar/encoding_v2.h"
#include "core/columnar/codec_test_support.h"

namespace quivel_core::columnar {
namespace {

using quivel_test::failure_reason;

// One column that must be refused, with the full message. No null bitmap is involved, so a refusal
// can come only from the encoding and the column.
struct RefusalCase {
  EncodingV2 encoding;
  Column column;
  const char* message;
};

TEST(ColumnarCodecEncoderTest, EncodersRefuseWhatTheyCannotWrite) {
  using E = EncodingV2;
  // One byte more than a 16-bit length can express: 65536 cut to 16 bits would be written as 0.
  const std::string long_value(65536, 'x');
  // Columns without rows are in the table on purpose: the kind and the Fixed width are checked
  // even when there is no value to write, since an empty Fixed chunk still stores its width. With
  // width 70000 and the value "a" both Fixed rules are broken, and the width is reported first.
  const std::vector<RefusalCase> cases = {
      {E::Dictionary, Column::Int64{{1}}, "Dictionary encoding requires Binary or Fixed"},
      {E::Rle, Column::Float64{{1.0}}, "RLE encoding requires Bool or Int64"},
      {E::Rle, Column::Binary{}, "RLE encoding requires Bool or Int64"},
      {E::Bitpack, Column::Int64{{1}}, "Bitpack encoding requires Bool"},
      {E::IncrementalString, Column::Fixed{{"a"}, 1}, "IncrementalString encoding requires Binary"},
      {E::Delta, Column::Float32{{1.0f}}, "delta encoding requires Int64"},
      {E::Delta, Column::Bool{}, "delta encoding requires Int64"},
      {E::For, Column::Bool{{true}}, "FOR encoding requires Int64"},
      {E::ByteStreamSplit, Column::Binary{{"a"}}, "ByteStreamSplit requires Float32, Float64, or Int64"},
      {E::ByteStreamSplit, Column::Bool{}, "ByteStreamSplit requires Float32, Float64, or Int64"},
      // The 16-bit lengths of IncrementalString, whichever value is long.
      {E::IncrementalString, Column::Binary{{long_value}}, "IncrementalString value longer than 65535 bytes"},
      {E::IncrementalString, Column::Binary{{"a", "b", long_value}},
       "IncrementalString value longer than 65535 bytes"},
      // The 16-bit width of every Fixed encoding, and values of that width.
      {E::Plain, Column::Fixed{{}, 65536}, "Fixed width exceeds 65535"},
      {E::Dictionary, Column::Fixed{{}, 65536}, "Fixed width exceeds 65535"},
      {E::Plain, Column::Fixed{{"a"}, 70000}, "Fixed width exceeds 65535"},
      {E::Plain, Column::Fixed{{"ab", "abc"}, 2}, "Fixed value length differs from width"},
      {E::Dictionary, Column::Fixed{{"ab", "a"}, 2}, "Fixed value length differs from width"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(failure_reason(encode_chunk(c.encoding, c.column, nullptr)), c.message)
        << "encoding " << static_cast<int>(c.encoding);
  }
}

// The counterpart of the refusals: 65535 is the last length accepted, so a limit set one too low
// fails here.
TEST(ColumnarCodecEncoderTest, TheLongestValuesThe16BitFieldsHoldRoundTrip) {
  // The second value shares no prefix with the first, so its suffix length is 65535. The third
  // equals the second, so its prefix length is 65535 and its suffix is empty. Both 16-bit fields
  // thus reach their maximum.
  const Column strings = Column::Binary{{std::string(65535, 'a'), std::string(65535, 'b'), std::string(65535, 'b')}};
  const auto inc = encode_chunk(EncodingV2::IncrementalString, strings, nullptr);
  ASSERT_TRUE(inc);
  const auto inc_back = decode_chunk(EncodingV2::IncrementalString, *inc, LogicalType::binary());
  ASSERT_TRUE(inc_back);
  EXPECT_TRUE(quivel_test::same_column(inc_back->column, strings));

  // The width itself is written in 16 bits, here as FFFF, and the one value has exactly that
  // width.
  const Column wide = Column::Fixed{{std::string(65535, 'z')}, 65535};
  for (const EncodingV2 encoding : {EncodingV2::Plain, EncodingV2::Dictionary}) {
    const auto encoded = encode_chunk(encoding, wide, nullptr);
    ASSERT_TRUE(encoded);
    // The width must be given again for decoding, where it is compared with the stored one.
    const auto decoded = decode_chunk(encoding, *encoded, LogicalType::fixed(65535));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(quivel_test::same_column(decoded->column, wide));
  }
}

TEST(ColumnarCodecEncoderTest, ABitmapIsWrittenUnchangedWhateverItsBitCount) {
  // Five bits for a column of two values: the encoder neither compares the two counts nor trims
  // the bitmap.
  const Bitmap nulls = Bitmap::from_bools({true, false, true, true, false});
  const auto encoded = encode_chunk(EncodingV2::Rle, Column::Int64{{4, 4}}, &nulls);
  ASSERT_TRUE(encoded);
  const auto decoded = decode_chunk(EncodingV2::Rle, *encoded, LogicalType::int64());
  ASSERT_TRUE(decoded);
  // Equality covers a bitmap that is present with all five bits. A missing one would not compare
  // equal.
  EXPECT_EQ(decoded->nulls, nulls);
}

}  // namespace
}  // namespace quivel_core::columnar
