// Malformed chunks: each is refused with the first message that applies in
// the decoder's check order, and no decoder reads past the chunk's end (the
// inputs are exact-size copies, so the sanitizer build catches any read
// beyond them).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/columnar/encoding_v2.h"
#include "core/columnar/codec_test_support.h"
#include "core/storage/compression.h"
#include "test_bytes.h"

namespace quivel_core::columnar {
namespace {

using quivel_test::failure_reason;
using quivel_test::unhex;

// The decoder's view of exactly these bytes, on a heap block of their size.
ColumnarResult<DecodedChunk> decode_exact(EncodingV2 encoding, const std::string& bytes, const LogicalType& type) {
  // A std::string keeps a terminator after its last byte and may store short text inside itself,
  // so a read one byte past the end could go unnoticed there. The vector is built from the range
  // in one step, which leaves no such slack behind the data.
  const std::vector<char> block(bytes.begin(), bytes.end());
  // The block is freed on return, so a result must not be used as a view into it. The tests here
  // look only at success or at the failure reason. For empty input data() may be null, and the
  // decoder then gets a view of length zero.
  return decode_chunk(encoding, std::string_view(block.data(), block.size()), type);
}

// One malformed chunk and the whole message it must give. The type travels beside the bytes
// because a chunk does not record it, which is how a row can pair a well-formed encoding with a
// type it does not take.
struct FailureCase {
  EncodingV2 encoding;
  LogicalType type;
  // Hex text in which spaces only separate fields. Integers are little-endian, so 03000000 is the
  // count 3 and 0300 the 16-bit length 3.
  const char* bytes;
  const char* message;
};

// Even empty input gives a non-empty frame, so a stored payload can exist that decompresses to
// nothing.
std::string zstd(std::string_view raw) { return *ZstdCompressor(3).compress(raw); }

// A framed ByteStreamSplit chunk of one 1-byte value with one stream.
std::string one_stream_chunk(std::uint8_t codec, std::uint32_t raw_len, std::string_view stored) {
  // The fields are the value count 1, then 81, whose high bit marks the framed layout and whose
  // low bits give 1 byte per value, then 00 for no null bitmap and 01 for one stream.
  BinaryWriter out;
  out.raw(unhex("01000000 81 00 01"));
  out.u8(codec);
  // The raw length comes from the caller and may disagree with what the payload decompresses to,
  // while the stored length is always taken from the payload. The chunk is therefore complete as a
  // container, and a failure must come from the stream's contents.
  out.u32(raw_len);
  out.u32(static_cast<std::uint32_t>(stored.size()));
  out.raw(stored);
  return out.take();
}

// Rows with an empty chunk and a wrong type pin the order of the checks: Dictionary, Rle, Bitpack,
// IncrementalString, Delta, For and Pfor name the type before they look for a header. Plain has no
// such check, and Reserved gives Plain's message for empty input. A change of order in a decoder
// shows up here even if every bad chunk is still refused.
TEST(ColumnarCodecFailureTest, EachMalformedChunkGivesItsMessage) {
  using E = EncodingV2;
  using T = LogicalType;
  // Some rows worked through. A bitmap of 9 bits needs two bytes, so a single FF is truncated. Rle
  // runs must add up exactly to the count: count 2 with a run of 3, count 3 with a run of 2, and
  // count 2 with runs of 1 and 2 all mismatch. For and Pfor allow widths up to 64 (hex 40), so 41
  // is refused. Nine varint bytes carry 63 bits, leaving room for one more, so a tenth byte of 81,
  // which also asks for an eleventh, overflows.
  const std::vector<FailureCase> cases = {
      // The serialized bitmap, inside any header.
      {E::Plain, T::int64(), "01 030000", "bitmap header too short"},
      {E::Plain, T::int64(), "01 09000000 FF", "bitmap data truncated"},
      {E::Rle, T::int64(), "01000000 01 0900", "bitmap header too short"},
      {E::Rle, T::int64(), "01000000 01 09000000 FF", "bitmap data truncated"},
      // Plain.
      {E::Plain, T::int64(), "", "plain data empty"},
      {E::Plain, T::int64(), "00 010000", "plain count truncated"},
      {E::Plain, T::int64(), "01 01000000 01 010000", "plain count truncated"},
      {E::Plain, T::int64(), "00 02000000 0100000000000000 02000000000000", "plain int64 truncated"},
      {E::Plain, T::float32(), "00 01000000 000080", "plain float32 truncated"},
      {E::Plain, T::float64(), "00 01000000 00000000000000", "plain float64 truncated"},
      {E::Plain, T::boolean(), "00 02000000 01", "plain bool truncated"},
      {E::Plain, T::binary(), "00 01000000 0100", "plain binary len truncated"},
      {E::Plain, T::binary(), "00 01000000 03000000 6162", "plain binary data truncated"},
      {E::Plain, T::fixed(3), "00 00000000 03", "plain fixed len truncated"},
      {E::Plain, T::fixed(3), "00 00000000 0200", "plain fixed length mismatch"},
      {E::Plain, T::fixed(3), "00 02000000 0300 616263 6465", "plain fixed data truncated"},
      {E::Reserved, T::int64(), "", "plain data empty"},
      // Dictionary.
      {E::Dictionary, T::int64(), "", "Dictionary decoding requires Binary or Fixed"},
      {E::Dictionary, T::binary(), "03000000", "Dictionary header too short"},
      {E::Dictionary, T::fixed(3), "00000000 00 03", "Dictionary fixed_len truncated"},
      {E::Dictionary, T::fixed(3), "00000000 00 0200 00000000", "Dictionary fixed length mismatch"},
      {E::Dictionary, T::binary(), "00000000 00", "Dictionary dict_count truncated"},
      {E::Dictionary, T::fixed(3), "00000000 00 0300 000000", "Dictionary dict_count truncated"},
      {E::Dictionary, T::binary(), "01000000 00 01000000 0100", "Dictionary entry len truncated"},
      {E::Dictionary, T::binary(), "01000000 00 01000000 02000000 61", "Dictionary entry data truncated"},
      {E::Dictionary, T::fixed(2), "01000000 00 0200 02000000 6162 63", "Dictionary fixed entry truncated"},
      {E::Dictionary, T::binary(), "02000000 00 01000000 01000000 61 00000000 0000", "Dictionary index truncated"},
      {E::Dictionary, T::binary(), "01000000 00 01000000 01000000 61 01000000", "Dictionary index out of range"},
      // An index out of range is met before a later one is missing.
      {E::Dictionary, T::binary(), "02000000 00 01000000 01000000 61 05000000", "Dictionary index out of range"},
      // Rle.
      {E::Rle, T::float64(), "", "RLE decoding requires Bool or Int64"},
      {E::Rle, T::int64(), "01000000", "RLE header too short"},
      {E::Rle, T::int64(), "00000000 00", "RLE run_count truncated"},
      {E::Rle, T::boolean(), "00000000 00 010000", "RLE run_count truncated"},
      {E::Rle, T::int64(), "01000000 00 01000000 0700000000000000 0100", "RLE int64 run truncated"},
      {E::Rle, T::boolean(), "01000000 00 01000000 01 010000", "RLE bool run truncated"},
      {E::Rle, T::boolean(), "02000000 00 01000000 01 03000000", "RLE count mismatch"},
      {E::Rle, T::boolean(), "03000000 00 01000000 01 02000000", "RLE count mismatch"},
      {E::Rle, T::int64(), "02000000 00 02000000 0100000000000000 01000000 0200000000000000 02000000",
       "RLE count mismatch"},
      // Bitpack.
      {E::Bitpack, T::int64(), "", "Bitpack decoding requires Bool"},
      {E::Bitpack, T::boolean(), "09000000", "Bitpack header too short"},
      {E::Bitpack, T::boolean(), "09000000 00 FF", "Bitpack data truncated"},
      // IncrementalString.
      {E::IncrementalString, T::fixed(1), "", "IncrementalString decoding requires Binary"},
      {E::IncrementalString, T::binary(), "", "IncrementalString header too short"},
      {E::IncrementalString, T::binary(), "01000000 00 010000", "IncrementalString first len truncated"},
      {E::IncrementalString, T::binary(), "01000000 00 03000000 6162", "IncrementalString first value truncated"},
      {E::IncrementalString, T::binary(), "02000000 00 01000000 61 0100 00", "IncrementalString header truncated"},
      {E::IncrementalString, T::binary(), "02000000 00 01000000 61 0100 0200 62", "IncrementalString suffix truncated"},
      // Delta.
      {E::Delta, T::float32(), "", "delta decoding requires Int64"},
      {E::Delta, T::int64(), "00000000", "delta header too short"},
      {E::Delta, T::int64(), "01000000 00 01020304050607", "delta first value truncated"},
      {E::Delta, T::int64(), "02000000 00 0A00000000000000", "varint truncated"},
      {E::Delta, T::int64(), "02000000 00 0A00000000000000 8080", "varint truncated"},
      {E::Delta, T::int64(), "02000000 00 0000000000000000 808080808080808080 81", "varint overflow"},
      // For.
      {E::For, T::boolean(), "", "FOR decoding requires Int64"},
      {E::For, T::int64(), "01000000", "FOR header too short"},
      {E::For, T::int64(), "01000000 00 0500000000000000", "FOR reference truncated"},
      {E::For, T::int64(), "01000000 00 0500000000000000 41", "FOR width out of range"},
      {E::For, T::int64(), "09000000 00 0000000000000000 01 FF", "FOR data truncated"},
      {E::For, T::int64(), "01000000 00 0000000000000000 40 00000000000000", "FOR data truncated"},
      // Pfor.
      {E::Pfor, T::binary(), "", "PFOR decoding requires Int64"},
      {E::Pfor, T::int64(), "01000000", "PFOR header too short"},
      {E::Pfor, T::int64(), "01000000 00 0500000000000000 01 000000", "PFOR header truncated"},
      {E::Pfor, T::int64(), "01000000 00 0500000000000000 41 00000000", "PFOR width out of range"},
      {E::Pfor, T::int64(), "09000000 00 0000000000000000 01 00000000 FF", "PFOR data truncated"},
      {E::Pfor, T::int64(), "01000000 00 0000000000000000 01 01000000 00 00000000 01000000000000",
       "PFOR exception truncated"},
      // ByteStreamSplit: the header, then every stream, then the type.
      {E::ByteStreamSplit, T::int64(), "01000000 88", "ByteStreamSplit header too short"},
      {E::ByteStreamSplit, T::int64(), "01000000 80 00", "ByteStreamSplit bytes_per_value cannot be zero"},
      {E::ByteStreamSplit, T::int64(), "01000000 88 01 0300", "bitmap header too short"},
      {E::ByteStreamSplit, T::boolean(), "00000000 88 00", "ByteStreamSplit logical type mismatch"},
      {E::ByteStreamSplit, T::int64(), "01000000 88 00", "ByteStreamSplit stream header truncated"},
      {E::ByteStreamSplit, T::int64(), "01000000 88 00 04", "ByteStreamSplit stream count mismatch"},
      {E::ByteStreamSplit, T::float32(), "01000000 84 00 84 05000000", "bitmap data truncated"},
      {E::ByteStreamSplit, T::int64(), "01000000 88 00 08 00 01000000 0100", "ByteStreamSplit stream header truncated"},
      {E::ByteStreamSplit, T::int64(), "01000000 88 00 08 00 02000000 01000000 00",
       "ByteStreamSplit stream length mismatch"},
      {E::ByteStreamSplit, T::int64(), "01000000 88 00 08 00 01000000 02000000 00",
       "ByteStreamSplit stream payload truncated"},
      {E::ByteStreamSplit, T::int64(), "01000000 81 00 01 02 01000000 03000000 FFFFFF",
       "ByteStreamSplit stream decompress failed"},
      {E::ByteStreamSplit, T::int64(), "01000000 81 00 01 01 01000000 01000000 00",
       "ByteStreamSplit compressed stream requires compression-lz4"},
      {E::ByteStreamSplit, T::int64(), "01000000 81 00 01 00 01000000 02000000 0000",
       "ByteStreamSplit stream length invalid"},
      {E::ByteStreamSplit, T::float32(), "02000000 04 00 01020304050607", "ByteStreamSplit data truncated"},
      {E::ByteStreamSplit, T::int64(),
       "01000000 84 00 04 00 01000000 01000000 00 00 01000000 01000000 00 00 01000000 01000000 00"
       " 00 01000000 01000000 00",
       "ByteStreamSplit Int64 length mismatch"},
      {E::ByteStreamSplit, T::float64(), "01000000 04 00 00000000", "ByteStreamSplit Float64 length mismatch"},
      {E::ByteStreamSplit, T::float32(), "01000000 08 00 0000000000000000", "ByteStreamSplit Float32 length mismatch"},
      {E::ByteStreamSplit, T::boolean(), "01000000 81 00 01 00 01000000 01000000 01",
       "ByteStreamSplit requires Float32, Float64, or Int64"},
  };
  // Each row is decoded on its own, and the check below does not stop the test, so one run reports
  // every row whose message differs.
  for (const FailureCase& c : cases) {
    // The message is compared whole, so a change of wording in a decoder needs the same change in
    // the table. The encoding is cast to a number for printing, and the hex text identifies the
    // row.
    EXPECT_EQ(failure_reason(decode_exact(c.encoding, unhex(c.bytes), c.type)), c.message)
        << "encoding " << static_cast<int>(c.encoding) << " as " << c.type << ": " << c.bytes;
  }
}

// In these chunks the raw length equals the value count, 1. With any other number the decoder
// would answer with a stream length mismatch before it tried the payload. Codec 2 selects zstd.
// The Int64 type would not fit a width of 1 byte, but that check comes after the streams and is
// not reached.
TEST(ColumnarCodecFailureTest, ZstdStreamsMustDecompressToTheirRawLength) {
  // More than the raw length does not fit the room; less is the wrong length.
  EXPECT_EQ(failure_reason(decode_exact(EncodingV2::ByteStreamSplit, one_stream_chunk(2, 1, zstd("ab")),
                                        LogicalType::int64())),
            "ByteStreamSplit stream decompress failed");
  // The frame of an empty string is valid and decompresses without error to 0 bytes. Only the
  // comparison with the raw length 1 afterwards can refuse it, hence a different message from the
  // case above.
  EXPECT_EQ(failure_reason(decode_exact(EncodingV2::ByteStreamSplit, one_stream_chunk(2, 1, zstd("")),
                                        LogicalType::int64())),
            "ByteStreamSplit stream length invalid");
  // A frame cut short keeps only the fixed message, not the library's reason.
  std::string cut = zstd("a");
  // The stored length is computed from the shortened string, so the check for a truncated payload
  // passes and it is the decompressor that meets the missing byte.
  cut.pop_back();
  EXPECT_EQ(failure_reason(decode_exact(EncodingV2::ByteStreamSplit, one_stream_chunk(2, 1, cut), LogicalType::int64())),
            "ByteStreamSplit stream decompress failed");
}

// A valid chunk and the message of every strict prefix: prefixes shorter
// than `below` (and not shorter than the entry before) give `message`.
struct PrefixCase {
  // Printed on failure, since the bytes alone do not say which layout a row is meant to cover.
  const char* name;
  EncodingV2 encoding;
  LogicalType type;
  const char* bytes;
  // The bounds are end offsets counted from the start of the chunk, in rising order, and the last
  // one equals the chunk's size. A bound is the length at which the field named beside it becomes
  // complete, so a prefix of exactly that length already gets the next message. The same message
  // can appear more than once where fields repeat, as with dictionary entries.
  std::vector<std::pair<std::size_t, const char*>> messages;
};

// A decoder has to check the room for each field before reading it, in the order the fields are
// stored. Trying every length catches a check that is off by one byte, or one made after a later
// field, which a few hand-picked truncations could miss.
TEST(ColumnarCodecFailureTest, EveryPrefixOfAValidChunkGivesTheMessageOfTheFirstMissingField) {
  using E = EncodingV2;
  using T = LogicalType;
  // The plain row shows how bounds are derived: 1 byte of bitmap flag, 4 of bit count (5), 1 of
  // bits (6), 4 of value count (10) and two 8-byte values (26). Fields tested together share a
  // bound: an Rle run of an int64 and its length is one step of 12 bytes, so two runs go from 9 to
  // 33. In the split float32 row each stream adds 9 header bytes and 1 payload byte, four times,
  // from 12 to 52. The legacy row has neither stream count nor stream headers, just 8 bytes after
  // the 6-byte header.
  const std::vector<PrefixCase> cases = {
      {"plain", E::Plain, T::int64(), "01 02000000 03 02000000 0100000000000000 0200000000000000",
       {{1, "plain data empty"},
        {5, "bitmap header too short"},
        {6, "bitmap data truncated"},
        {10, "plain count truncated"},
        {26, "plain int64 truncated"}}},
      {"dictionary", E::Dictionary, T::binary(),
       "03000000 01 03000000 05 02000000 01000000 62 01000000 61 00000000 01000000 00000000",
       {{5, "Dictionary header too short"},
        {9, "bitmap header too short"},
        {10, "bitmap data truncated"},
        {14, "Dictionary dict_count truncated"},
        {18, "Dictionary entry len truncated"},
        {19, "Dictionary entry data truncated"},
        {23, "Dictionary entry len truncated"},
        {24, "Dictionary entry data truncated"},
        {36, "Dictionary index truncated"}}},
      {"dictionary fixed", E::Dictionary, T::fixed(2), "02000000 00 0200 01000000 6162 00000000 00000000",
       {{5, "Dictionary header too short"},
        {7, "Dictionary fixed_len truncated"},
        {11, "Dictionary dict_count truncated"},
        {13, "Dictionary fixed entry truncated"},
        {21, "Dictionary index truncated"}}},
      {"rle int64", E::Rle, T::int64(), "03000000 00 02000000 0700000000000000 02000000 0900000000000000 01000000",
       {{5, "RLE header too short"}, {9, "RLE run_count truncated"}, {33, "RLE int64 run truncated"}}},
      {"rle bool", E::Rle, T::boolean(), "03000000 00 02000000 01 02000000 00 01000000",
       {{5, "RLE header too short"}, {9, "RLE run_count truncated"}, {19, "RLE bool run truncated"}}},
      {"bitpack", E::Bitpack, T::boolean(), "09000000 00 0D 01",
       {{5, "Bitpack header too short"}, {7, "Bitpack data truncated"}}},
      {"incremental string", E::IncrementalString, T::binary(),
       "03000000 00 05000000 6170706C65 0400 0100 79 0000 0100 62",
       {{5, "IncrementalString header too short"},
        {9, "IncrementalString first len truncated"},
        {14, "IncrementalString first value truncated"},
        {18, "IncrementalString header truncated"},
        {19, "IncrementalString suffix truncated"},
        {23, "IncrementalString header truncated"},
        {24, "IncrementalString suffix truncated"}}},
      {"delta", E::Delta, T::int64(), "03000000 00 0A00000000000000 05 D00F",
       {{5, "delta header too short"}, {13, "delta first value truncated"}, {16, "varint truncated"}}},
      {"for", E::For, T::int64(), "03000000 00 0500000000000000 02 24",
       {{5, "FOR header too short"}, {14, "FOR reference truncated"}, {15, "FOR data truncated"}}},
      {"pfor", E::Pfor, T::int64(), "03000000 00 0500000000000000 02 01000000 24 01000000 6400000000000000",
       {{5, "PFOR header too short"},
        {18, "PFOR header truncated"},
        {19, "PFOR data truncated"},
        {31, "PFOR exception truncated"}}},
      {"byte stream split", E::ByteStreamSplit, T::float32(),
       "01000000 84 00 84 01000000 01 00 01000000 01000000 3F 00 01000000 01000000 80"
       " 00 01000000 01000000 00 00 01000000 01000000 00",
       {{6, "ByteStreamSplit header too short"},
        {7, "ByteStreamSplit stream header truncated"},
        {11, "bitmap header too short"},
        {12, "bitmap data truncated"},
        {21, "ByteStreamSplit stream header truncated"},
        {22, "ByteStreamSplit stream payload truncated"},
        {31, "ByteStreamSplit stream header truncated"},
        {32, "ByteStreamSplit stream payload truncated"},
        {41, "ByteStreamSplit stream header truncated"},
        {42, "ByteStreamSplit stream payload truncated"},
        {51, "ByteStreamSplit stream header truncated"},
        {52, "ByteStreamSplit stream payload truncated"}}},
      {"byte stream split legacy", E::ByteStreamSplit, T::float32(), "02000000 04 00 0000803F 00000000",
       {{6, "ByteStreamSplit header too short"}, {14, "ByteStreamSplit data truncated"}}},
  };
  // The assertions inside this loop end the whole test at the first bad row, because the prefixes
  // of a wrong table row would only give misleading failures.
  for (const PrefixCase& c : cases) {
    const std::string chunk = unhex(c.bytes);
    // This also keeps the inner loop in bounds. Every tested length is below the chunk's size, so
    // the search for an entry stops at the last one at the latest. If the last bound were smaller
    // than the chunk, the index would run off the vector.
    ASSERT_EQ(chunk.size(), c.messages.back().first) << c.name;
    // The full chunk has to decode, otherwise a message for a prefix could stem from a defect in
    // the bytes rather than from the cut.
    ASSERT_TRUE(decode_exact(c.encoding, chunk, c.type)) << c.name;
    // Lengths only grow within a case, so the entry only moves forward and is reset just once per
    // case.
    std::size_t entry = 0;
    // Length 0 is included and the full length is not. In the plain row length 0 uses the first
    // entry, lengths 1 to 4 the second, and length 5 moves on to the third, "bitmap data
    // truncated".
    for (std::size_t len = 0; len < chunk.size(); ++len) {
      while (len >= c.messages[entry].first) ++entry;
      // The prefix is copied again into a block of its own size. A view into the full chunk would
      // let a read past the cut succeed on bytes that are really there.
      EXPECT_EQ(failure_reason(decode_exact(c.encoding, chunk.substr(0, len), c.type)), c.messages[entry].second)
          << c.name << ", prefix of " << len << " bytes";
    }
  }
}

}  // namespace
}  // namespace quivel_core::columnar
