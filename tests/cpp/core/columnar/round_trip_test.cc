// Random columns of every logical type through every codec that takes
// them, with and without null bitmaps; every strict prefix of each small
// chunk refused, and every single-byte change of it survived (the
// sanitizer build checks that no decoder reads past a chunk's end).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/columnar/encoding_v2.h"
#include "core/columnar/packed_binary.h"
#include "core/columnar/codec_test_support.h"

namespace quivel_core::columnar {
namespace {

using quivel_test::failure_reason;
using quivel_test::same_column;

// Values drawn so that every codec meets both its good and its bad case:
// wide and narrow ranges, long runs, shared prefixes, NaNs and signed zeros.
class ColumnMaker {
 public:
  explicit ColumnMaker(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t bits() { return rng_(); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  Column make(const LogicalType& type, std::size_t rows, int shape) {
    switch (type.kind) {
      case LogicalType::Kind::Int64: {
        std::vector<std::int64_t> v;
        const std::int64_t base = static_cast<std::int64_t>(bits());
        for (std::size_t i = 0; i < rows; ++i) {
          if (shape == 0) v.push_back(static_cast<std::int64_t>(bits()));
          if (shape == 1) v.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + below(1000)));
          if (shape == 2) v.push_back(i == 0 || below(8) == 0 ? static_cast<std::int64_t>(below(3)) : v.back());
        }
        return Column::Int64{std::move(v)};
      }
      case LogicalType::Kind::Float32: {
        std::vector<float> v;
        for (std::size_t i = 0; i < rows; ++i) v.push_back(shape == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(bits())) : special<float>());
        return Column::Float32{std::move(v)};
      }
      case LogicalType::Kind::Float64: {
        std::vector<double> v;
        for (std::size_t i = 0; i < rows; ++i) v.push_back(shape == 0 ? std::bit_cast<double>(bits()) : special<double>());
        return Column::Float64{std::move(v)};
      }
      case LogicalType::Kind::Bool: {
        std::vector<bool> v;
        for (std::size_t i = 0; i < rows; ++i) v.push_back(shape == 2 && i > 0 && below(8) != 0 ? bool(v.back()) : (bits() & 1));
        return Column::Bool{std::move(v)};
      }
      case LogicalType::Kind::Binary: {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < rows; ++i) {
          if (shape == 2 && i > 0 && below(3) == 0) {
            v.push_back(v[below(i)]);  // a repeat
          } else if (shape != 0 && i > 0) {
            std::string s = v.back().substr(0, below(v.back().size() + 1));  // a shared prefix
            s += bytes(below(6));
            v.push_back(std::move(s));
          } else {
            v.push_back(bytes(below(20)));
          }
        }
        return Column::Binary{std::move(v)};
      }
      case LogicalType::Kind::Fixed: {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < rows; ++i) v.push_back(shape == 2 && i > 0 && below(2) ? v[below(i)] : bytes(type.width));
        return Column::Fixed{std::move(v), type.width};
      }
    }
    return Column::Int64{};
  }

  std::optional<Bitmap> nulls(std::size_t rows) {
    if (bits() & 1) return std::nullopt;
    std::vector<bool> present;
    for (std::size_t i = 0; i < rows; ++i) present.push_back(below(4) != 0);
    return Bitmap::from_bools(present);
  }

 private:
  template <class F>
  F special() {
    const F choices[] = {F(0), -F(0), F(1), F(-1.5), std::numeric_limits<F>::quiet_NaN(), -std::numeric_limits<F>::quiet_NaN(),
                         std::numeric_limits<F>::infinity(), -std::numeric_limits<F>::infinity(),
                         std::numeric_limits<F>::denorm_min(), std::numeric_limits<F>::max()};
    return choices[below(std::size(choices))];
  }

  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(below(4) == 0 ? bits() : 'a' + below(3));
    return s;
  }

  std::mt19937_64 rng_;
};

struct Route {
  LogicalType type;
  std::vector<EncodingV2> encodings;
};

std::vector<Route> routes() {
  using E = EncodingV2;
  using T = LogicalType;
  return {
      {T::int64(), {E::Plain, E::Rle, E::Delta, E::ByteStreamSplit, E::For}},
      {T::float32(), {E::Plain, E::ByteStreamSplit}},
      {T::float64(), {E::Plain, E::ByteStreamSplit}},
      {T::boolean(), {E::Plain, E::Rle, E::Bitpack}},
      {T::binary(), {E::Plain, E::Dictionary, E::IncrementalString}},
      {T::fixed(0), {E::Plain, E::Dictionary}},
      {T::fixed(1), {E::Plain, E::Dictionary}},
      {T::fixed(5), {E::Plain, E::Dictionary}},
  };
}

// A Binary chunk read packed gives what decode_chunk gives: the same
// values and bitmap, or the same failure.
void expect_packed_as_decoded(EncodingV2 encoding, std::string_view chunk, const LogicalType& type) {
  if (type.kind != LogicalType::Kind::Binary) return;
  const auto decoded = decode_chunk(encoding, chunk, type);
  const auto packed = decode_packed_binary(encoding, chunk);
  ASSERT_EQ(packed.has_value(), decoded.has_value()) << "encoding " << static_cast<int>(encoding);
  if (!decoded) {
    EXPECT_EQ(failure_reason(packed), failure_reason(decoded)) << "encoding " << static_cast<int>(encoding);
    return;
  }
  const auto& values = decoded->column.get_if<Column::Binary>()->values;
  ASSERT_EQ(packed->values.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(packed->values[i], values[i]) << "value " << i;
  EXPECT_EQ(packed->nulls, decoded->nulls);
}

// Every byte of the chunk set in turn to a few telling values: whatever
// the decoder makes of it, it returns (the sanitizer build checks that it
// stays inside the chunk), and whatever it decodes holds the row count that
// chunk_row_count reads from the header alone.
void expect_mutations_survived(EncodingV2 encoding, const std::string& chunk, const LogicalType& type) {
  for (std::size_t at = 0; at < chunk.size(); ++at) {
    for (const char byte : {'\x00', '\x01', '\x7F', '\x80', '\xFF'}) {
      std::vector<char> block(chunk.begin(), chunk.end());
      block[at] = byte;
      const std::string_view mutated(block.data(), block.size());
      expect_packed_as_decoded(encoding, mutated, type);
      const auto decoded = decode_chunk(encoding, mutated, type);
      if (!decoded) {
        EXPECT_TRUE(decoded.error().is<ColumnarError::InvalidFormat>());
      } else {
        EXPECT_EQ(chunk_row_count(encoding, mutated, type), std::optional<std::uint32_t>(decoded->column.size()))
            << "encoding " << static_cast<int>(encoding) << " as " << type << ", byte " << at << " set";
      }
    }
  }
}

void expect_prefixes_refused(EncodingV2 encoding, const std::string& chunk, const LogicalType& type) {
  for (std::size_t len = 0; len < chunk.size(); ++len) {
    const std::vector<char> block(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(len));
    expect_packed_as_decoded(encoding, std::string_view(block.data(), block.size()), type);
    const auto decoded = decode_chunk(encoding, std::string_view(block.data(), block.size()), type);
    ASSERT_FALSE(decoded) << "encoding " << static_cast<int>(encoding) << " as " << type << ": prefix of " << len
                          << " of " << chunk.size() << " bytes decoded";
    ASSERT_TRUE(decoded.error().is<ColumnarError::InvalidFormat>());
  }
}

TEST(ColumnarCodecRoundTripTest, EveryCodecRestoresEveryTypeBitForBit) {
  ColumnMaker maker(20240611);
  const std::size_t sizes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 33, 255, 256, 257, 1000};
  for (const Route& route : routes()) {
    for (const EncodingV2 encoding : route.encodings) {
      for (const std::size_t rows : sizes) {
        for (int shape = 0; shape < 3; ++shape) {
          const Column column = maker.make(route.type, rows, shape);
          const std::optional<Bitmap> nulls = maker.nulls(rows);
          const auto encoded = encode_chunk(encoding, column, nulls ? &*nulls : nullptr);
          ASSERT_TRUE(encoded) << encoded.error();
          const auto decoded = decode_chunk(encoding, *encoded, route.type);
          ASSERT_TRUE(decoded) << "encoding " << static_cast<int>(encoding) << " of " << rows << " rows of "
                               << route.type << ": " << decoded.error();
          EXPECT_TRUE(same_column(decoded->column, column))
              << "encoding " << static_cast<int>(encoding) << " of " << rows << " rows of " << route.type;
          // The two numeric encodings drop the bitmap of an empty column.
          const bool dropped = rows == 0 && (encoding == EncodingV2::Delta || encoding == EncodingV2::For);
          EXPECT_EQ(decoded->nulls, dropped ? std::nullopt : nulls);
          EXPECT_EQ(chunk_row_count(encoding, *encoded, route.type), std::optional<std::uint32_t>(rows));
          expect_packed_as_decoded(encoding, *encoded, route.type);
          if (rows > 0 && encoded->size() <= 600) expect_prefixes_refused(encoding, *encoded, route.type);
          // Rows of a Fixed width of 0 take no bytes, so one changed count
          // byte asks, as the format allows, for billions of empty values:
          // that is for the reader, which knows the row group's row count.
          if (encoded->size() <= 300 && route.type != LogicalType::fixed(0)) {
            expect_mutations_survived(encoding, *encoded, route.type);
          }
        }
      }
    }
  }
}

// Plain texts all of one length, which the packed read takes side by side,
// and the same chunks with a byte more or a length changed, which it reads
// a value after another: each read as decode_chunk reads it.
TEST(ColumnarCodecRoundTripTest, PackedPlainTextsOfOneLengthReadAsDecoded) {
  ColumnMaker maker(5);
  for (const std::size_t len : {0, 1, 2, 3, 17}) {
    for (const std::size_t rows : {1, 2, 9, 1000}) {
      std::vector<std::string> values;
      for (std::size_t i = 0; i < rows; ++i) values.push_back(std::string(len, static_cast<char>('a' + i % 26)));
      const std::optional<Bitmap> nulls = maker.nulls(rows);
      const auto encoded = encode_chunk(EncodingV2::Plain, Column::Binary{values}, nulls ? &*nulls : nullptr);
      ASSERT_TRUE(encoded);
      const auto packed = decode_packed_binary(EncodingV2::Plain, *encoded);
      ASSERT_TRUE(packed);
      ASSERT_EQ(packed->values.size(), rows);
      for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(packed->values[i], values[i]);
      EXPECT_EQ(packed->nulls, nulls);
      expect_packed_as_decoded(EncodingV2::Plain, *encoded, LogicalType::binary());
      expect_packed_as_decoded(EncodingV2::Plain, *encoded + "x", LogicalType::binary());
      // The last value's length one less, its last byte then trailing.
      std::string shorter = *encoded;
      const std::size_t last = shorter.size() - len - 4;
      shorter[last] = static_cast<char>(static_cast<unsigned char>(shorter[last]) - 1);
      if (len > 0) expect_packed_as_decoded(EncodingV2::Plain, shorter, LogicalType::binary());
    }
  }
}

TEST(ColumnarCodecRoundTripTest, ForRestoresEveryWidthAtEveryBitOffset) {
  ColumnMaker maker(7);
  for (unsigned width = 1; width <= 64; ++width) {
    const std::uint64_t span = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    for (std::size_t rows = 2; rows <= 18; ++rows) {
      // The smallest and the largest value set the width; the rest fall
      // anywhere between, so fields start at every bit offset of a byte.
      // Signed order must follow the offsets: the base lies at most
      // ~span above i64's minimum, so base + span does not pass its maximum.
      const std::uint64_t room = ~span;
      const std::uint64_t base = (std::uint64_t{1} << 63) + (room == 0 ? 0 : maker.bits() % (room + 1));
      std::vector<std::int64_t> values;
      for (std::size_t i = 0; i < rows; ++i) {
        std::uint64_t offset = maker.bits() & span;
        if (i == rows / 2 - 1) offset = 0;
        if (i == rows - 1) offset = span;
        values.push_back(static_cast<std::int64_t>(base + offset));
      }
      const auto encoded = encode_chunk(EncodingV2::For, Column::Int64{values}, nullptr);
      ASSERT_TRUE(encoded);
      ASSERT_EQ(static_cast<unsigned>(static_cast<std::uint8_t>((*encoded)[13])), width);
      ASSERT_EQ(encoded->size(), 14 + (rows * width + 7) / 8);
      const auto decoded = decode_chunk(EncodingV2::For, *encoded, LogicalType::int64());
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(same_column(decoded->column, Column::Int64{values})) << "width " << width << ", " << rows << " rows";
    }
  }
}

TEST(ColumnarCodecRoundTripTest, ForOfTheExtremesTakesWidth64) {
  const std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::max(), 0,
                                            std::numeric_limits<std::int64_t>::min(), -1};
  const auto encoded = encode_chunk(EncodingV2::For, Column::Int64{values}, nullptr);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(static_cast<std::uint8_t>((*encoded)[13]), 64);
  const auto decoded = decode_chunk(EncodingV2::For, *encoded, LogicalType::int64());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(same_column(decoded->column, Column::Int64{values}));
}

TEST(ColumnarCodecRoundTripTest, DeltaRestoresDifferencesOfEverySize) {
  ColumnMaker maker(11);
  std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0};
  for (unsigned bits = 0; bits < 64; ++bits) {
    values.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(values.back()) + (maker.bits() >> bits)));
    values.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(values.back()) - (maker.bits() >> bits)));
  }
  const auto encoded = encode_chunk(EncodingV2::Delta, Column::Int64{values}, nullptr);
  ASSERT_TRUE(encoded);
  const auto decoded = decode_chunk(EncodingV2::Delta, *encoded, LogicalType::int64());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(same_column(decoded->column, Column::Int64{values}));
}

}  // namespace
}  // namespace quivel_core::columnar
