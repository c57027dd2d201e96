// Arbitrary bytes into the column chunk decoders, as a segment reader
// hands them a stored chunk: every chunk decodes to a column of the type
// asked for, or to one InvalidFormat error with a message; it never reads
// past the chunk, throws or crashes. A chunk that decodes must survive
// the trip a segment writer makes: encoded again by the same codec (where
// one writes it) and decoded to the same column and bitmap, bit for bit.
//
// Input: the encoding code (mod 10), the logical type tag (mod 6), the
// width of a Fixed type, then the chunk.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/encoding_v2.h"
#include "core/storage/compression.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

namespace {

using quivel_core::columnar::Bitmap;
using quivel_core::columnar::Column;
using quivel_core::columnar::ColumnarError;
using quivel_core::columnar::DecodedChunk;
using quivel_core::columnar::EncodingV2;
using quivel_core::columnar::LogicalType;

constexpr std::string_view kTarget = "columnar chunk fuzz";
constexpr std::size_t kPrefix = 3;
constexpr std::size_t kMaxChunk = 1 << 16;
// The decoders build as many values as a chunk's count claims, and a few
// bytes may claim billions (For or Pfor of width 0, one long Rle run, Fixed
// values of width 0): the target keeps to counts a row group could hold,
// so that each input stays cheap.
constexpr std::uint32_t kMaxRows = 1 << 16;

LogicalType type_of(std::uint8_t tag, std::uint8_t width) {
  switch (tag % 6) {
    case 0: return LogicalType::int64();
    case 1: return LogicalType::float32();
    case 2: return LogicalType::float64();
    case 3: return LogicalType::boolean();
    case 4: return LogicalType::binary();
    default: return LogicalType::fixed(width);
  }
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Equal values, floats by their bit patterns (NaNs and signed zeros are data).
bool same_column(const Column& a, const Column& b) {
  if (a.kind() != b.kind()) return false;
  if (auto x = a.get_if<Column::Int64>()) return x->values == b.get_if<Column::Int64>()->values;
  if (auto x = a.get_if<Column::Float32>()) return same_bits(x->values, b.get_if<Column::Float32>()->values);
  if (auto x = a.get_if<Column::Float64>()) return same_bits(x->values, b.get_if<Column::Float64>()->values);
  if (auto x = a.get_if<Column::Bool>()) return x->values == b.get_if<Column::Bool>()->values;
  if (auto x = a.get_if<Column::Binary>()) return x->values == b.get_if<Column::Binary>()->values;
  const auto* x = a.get_if<Column::Fixed>();
  const auto* y = b.get_if<Column::Fixed>();
  return x->width == y->width && x->values == y->values;
}

using quivel_fuzz::broken;

void note(const ColumnarError& e, std::string_view input) {
  if (!e.is<ColumnarError::InvalidFormat>()) broken(kTarget, "a decoder error other than InvalidFormat: " + e.message(), input);
  if (e.get_if<ColumnarError::InvalidFormat>()->reason.empty()) broken(kTarget, "an error without a message", input);
  quivel_fuzz::error_tally().note(e.message());
}

int one_input(std::string_view input) {
  if (input.size() < kPrefix || input.size() > kPrefix + kMaxChunk) return -1;
  const auto code = static_cast<std::uint8_t>(static_cast<std::uint8_t>(input[0]) % 10);
  const EncodingV2 encoding = *quivel_core::columnar::encoding_v2_from_code(code);
  const LogicalType type = type_of(static_cast<std::uint8_t>(input[1]), static_cast<std::uint8_t>(input[2]));
  // An exact-size heap copy, so that the sanitizer sees a read past its end.
  const std::vector<char> block(input.begin() + kPrefix, input.end());
  const std::string_view chunk(block.data(), block.size());
  const std::optional<std::uint32_t> claimed = quivel_core::columnar::chunk_row_count(encoding, chunk, type);
  if (claimed.value_or(0) > kMaxRows) return -1;

  auto first = quivel_core::columnar::decode_chunk(encoding, chunk, type);
  if (!first) {
    note(first.error(), input);
    return 0;
  }
  if (first->column.kind() != type.kind) broken(kTarget, "decoded a column of another kind", input);
  // The segment readers refuse a chunk by this count before decoding it.
  if (claimed != first->column.size()) broken(kTarget, "decoded another row count than the header claims", input);
  if (const auto* fixed = first->column.get_if<Column::Fixed>()) {
    if (fixed->width != type.width) broken(kTarget, "decoded a Fixed column of another width", input);
    for (const std::string& v : fixed->values) {
      if (v.size() != fixed->width) broken(kTarget, "decoded a Fixed value of another width", input);
    }
  }
  if (first->nulls && first->nulls->bytes().size() != quivel_core::columnar::bitmap_bytes(first->nulls->len())) {
    broken(kTarget, "decoded a bitmap whose bytes differ from its length", input);
  }
  if (!quivel_core::columnar::has_encoder(encoding)) return 0;

  const Bitmap* nulls = first->nulls ? &*first->nulls : nullptr;
  auto again = quivel_core::columnar::encode_chunk(encoding, first->column, nulls);
  if (!again) {
    // A value the format reads but its encoder refuses, such as a shared
    // prefix beyond 16 bits: counted, not a fault.
    quivel_fuzz::error_tally().note("encode: " + again.error().message());
    return 0;
  }
  auto second = quivel_core::columnar::decode_chunk(encoding, *again, type);
  if (!second) broken(kTarget, "a re-encoded chunk does not decode: " + second.error().message(), input);
  if (!same_column(first->column, second->column)) broken(kTarget, "a re-encoded chunk decodes to other values", input);
  // An empty Delta or For column is written without its bitmap.
  const bool drops_bitmap =
      first->column.size() == 0 && (encoding == EncodingV2::Delta || encoding == EncodingV2::For);
  if (first->nulls != second->nulls && !(drops_bitmap && !second->nulls)) {
    broken(kTarget, "a re-encoded chunk decodes to another bitmap", input);
  }
  return 0;
}

std::string prefixed(EncodingV2 encoding, const LogicalType& type, std::string_view chunk) {
  std::string out;
  out += static_cast<char>(encoding);
  out += static_cast<char>(type.tag());
  out += static_cast<char>(type.width);
  out.append(chunk);
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned byte = 0;
  for (char c : text) {
    if (c == ' ') continue;
    byte = byte * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(byte));
      nibbles = 0;
      byte = 0;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// Every encoder over small columns of each type it takes, with and without
// a bitmap; the chunks only a decoder reads (Pfor, zstd streams of
// ByteStreamSplit) as the codec tests write them.
std::vector<std::string> seed_inputs() {
  using E = EncodingV2;
  using T = LogicalType;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Sample {
    T type;
    Column column;
  };
  const std::vector<Sample> samples = {
      {T::int64(), Column::Int64{{1, 2, 3, 4, 100, -5}}},
      {T::int64(), Column::Int64{{7, 7, 7, 9, 9, 1}}},
      {T::int64(), Column::Int64{{std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()}}},
      {T::int64(), Column::Int64{{}}},
      {T::float32(), Column::Float32{{1.5f, -0.0f, 3.25f}}},
      {T::float64(), Column::Float64{{2.5, -1.0, nan, 1e300}}},
      {T::boolean(), Column::Bool{{true, true, false, true, false, false, false, true, true}}},
      {T::binary(), Column::Binary{{"apple", "apply", "b", "", "apple"}}},
      {T::binary(), Column::Binary{{}}},
      {T::fixed(2), Column::Fixed{{"ab", "cd", "ab"}, 2}},
      {T::fixed(0), Column::Fixed{{"", ""}, 0}},
  };
  const E encodings[] = {E::Plain, E::Dictionary, E::Rle, E::Bitpack, E::Delta, E::ByteStreamSplit, E::For,
                         E::IncrementalString};
  std::vector<std::string> seeds;
  for (const Sample& s : samples) {
    const Bitmap all_set = Bitmap::from_bools(std::vector<bool>(s.column.size(), true));
    std::vector<bool> flags(s.column.size(), true);
    if (!flags.empty()) flags[flags.size() / 2] = false;
    const Bitmap nulls = Bitmap::from_bools(flags);
    for (E e : encodings) {
      for (const Bitmap* bitmap : {static_cast<const Bitmap*>(nullptr), &nulls, &all_set}) {
        auto chunk = quivel_core::columnar::encode_chunk(e, s.column, bitmap);
        if (chunk) seeds.push_back(prefixed(e, s.type, *chunk));
      }
    }
  }
  const char* pfor[] = {
      "03000000 00 0500000000000000 02 03000000 24 01000000 6400000000000000 01000000 C800000000000000 00000000 "
      "FFFFFFFFFFFFFFFF",
      "03000000 00 0500000000000000 02 01000000 24 03000000 6400000000000000",
      "02000000 00 0900000000000000 00 00000000",
  };
  for (const char* p : pfor) seeds.push_back(prefixed(E::Pfor, T::int64(), unhex(p)));
  seeds.push_back(prefixed(E::Reserved, T::int64(), unhex("00 01000000 0700000000000000")));
  // A framed ByteStreamSplit chunk of one 1-byte-stream value, its stream in zstd.
  const std::string stored = *quivel_core::ZstdCompressor(3).compress(std::string(1, '\x2a'));
  quivel_core::BinaryWriter framed;
  framed.raw(unhex("01000000 81 00 01 02 01000000"));
  framed.u32(static_cast<std::uint32_t>(stored.size()));
  framed.raw(stored);
  seeds.push_back(prefixed(E::ByteStreamSplit, T::int64(), framed.data()));
  return seeds;
}

std::string_view insert_alphabet() {
  // Counts and flags, widths, the bytes that extend a varint, and a
  // zstd frame's magic.
  static const char kBytes[] = "\x00\x01\x02\x03\x04\x05\x07\x08\x09\x10\x20\x24\x40\x41\x7f\x80\x81\x84\xff"
                               "\x28\xb5\x2f\xfd";
  return std::string_view(kBytes, sizeof kBytes - 1);
}

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
