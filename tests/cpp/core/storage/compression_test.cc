/*
 * Checks the compressors that create_compressor builds from a CompressionV2 value, and the two
 * ways such a value is read from bytes: the flag and level of an SSTable header, and the stored
 * record form. A value keeps its level as given when it is parsed or stored; the level is limited
 * when the compressor is created. The zstd tests also feed joined frames, frames without a content
 * size and damaged bytes, to pin down what decompress accepts.
 */
#include "core/storage/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <limits>
#include <string>

namespace quivel_core {
namespace {

// Gives the same bytes for the same n, since the generator starts from a constant and unsigned
// arithmetic wraps by definition. One byte in seven is the top byte of x; the others run through
// 'a' to 'm'.
std::string sample(std::size_t n) {
  std::string s;
  s.reserve(n);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly repetitive text with some noise, so zstd has something to do.
    s.push_back(i % 7 == 0 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (i % 13)));
  }
  return s;
}

// Records a refusal as a test failure and returns null, because ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<Compressor> make(CompressionV2 c) {
  auto r = create_compressor(c);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : nullptr;
}

TEST(CompressionTest, ZstdLevelIsClamped) {
  // Requested level, then the level in use: below 1 becomes 1, above 22 becomes 22. A request of 0
  // also gives 1 and not the library's default level.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {22, 22}, {30, 22},
                                                         {std::numeric_limits<std::int32_t>::min(), 1}};
  for (auto [requested, used] : cases) {
    auto c = make(CompressionV2::zstd(requested));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->compression_type(), CompressionV2::zstd(used)) << requested;
  }
}

TEST(CompressionTest, Lz4IsRefused) {
  auto r = create_compressor(CompressionV2::lz4());
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<FormatError::UnsupportedCompression>());
  // The error carries 3 for LZ4, although its SSTable header flag and its stored variant index are
  // both 1; these numberings must not be mixed.
  EXPECT_EQ(r.error().get_if<FormatError::UnsupportedCompression>()->algorithm, 3);
  EXPECT_EQ(r.error().message(), "Compression algorithm 3 is not supported in this build");
}

TEST(CompressionTest, FlagsOfTheSSTableHeader) {
  EXPECT_EQ(*compression_from_flag(0, 9), CompressionV2::none());
  EXPECT_EQ(*compression_from_flag(1, 9), CompressionV2::lz4());
  EXPECT_EQ(*compression_from_flag(2, 3), CompressionV2::zstd(3));
  auto top = compression_from_flag(2, 255);
  ASSERT_TRUE(top.has_value());
  // Parsing does not limit the level: byte 255 stays 255 here and becomes 22 when the compressor
  // is made.
  EXPECT_EQ(*top, CompressionV2::zstd(255));
  EXPECT_EQ(make(*top)->compression_type(), CompressionV2::zstd(22));
  for (int level : {0, 1, 128, 255}) {
    for (int flag : {3, 4, 255}) {
      auto bad = compression_from_flag(static_cast<std::uint8_t>(flag), static_cast<std::uint8_t>(level));
      ASSERT_FALSE(bad.has_value());
      EXPECT_TRUE(bad.error().is<Error::InvalidFormat>());
      EXPECT_EQ(bad.error().message(), "invalid format: unknown SSTable compression flag");
    }
  }
}

TEST(CompressionTest, NoneCopiesExactly) {
  auto c = make(CompressionV2::none());
  EXPECT_EQ(c->compression_type(), CompressionV2::none());
  for (const std::string& in : {std::string(), std::string("\0x\0", 3), sample(1 << 20)}) {
    EXPECT_EQ(*c->compress(in), in);
    EXPECT_EQ(*c->decompress(in, 0), in);
  }
}

TEST(CompressionTest, ZstdRoundTripIgnoresTheLengthHint) {
  auto c = make(CompressionV2::zstd(3));
  for (const std::string& in : {std::string(), std::string("x"), sample(4096), sample(3 << 20)}) {
    auto packed = c->compress(in);
    ASSERT_TRUE(packed.has_value());
    // One standard frame that records its size.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(packed->data(), packed->size()), packed->size());
    // Hints that are too small, exact and far too large must give the same bytes, so the hint may
    // neither cap the output nor have to match it.
    for (std::uint32_t hint : {std::uint32_t{0}, std::uint32_t{1}, static_cast<std::uint32_t>(in.size()),
                               std::numeric_limits<std::uint32_t>::max()}) {
      auto back = c->decompress(*packed, hint);
      ASSERT_TRUE(back.has_value()) << in.size() << " " << hint;
      EXPECT_EQ(*back, in);
    }
  }
}

TEST(CompressionTest, ZstdDecodesConsecutiveFrames) {
  auto c = make(CompressionV2::zstd(1));
  std::string a = sample(1000), b = sample(70000);
  std::string joined = *c->compress(a) + *c->compress(b) + *c->compress("");
  // 1000 + 70000 bytes come back although the hint says 10, and the empty third frame adds
  // nothing.
  EXPECT_EQ(*c->decompress(joined, 10), a + b);
}

TEST(CompressionTest, ZstdDecodesFramesWithoutContentSize) {
  // A streamed frame does not record its content size.
  std::string in = sample(300000);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // ZSTD_compress2 knows the input size and would record it by default, so the flag has to be
  // turned off.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(in.size()), '\0');
  std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), in.data(), in.size());
  // Freed before the assertion, which may leave the function.
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto c = make(CompressionV2::zstd(3));
  EXPECT_EQ(*c->decompress(frame + frame, 0), in + in);
}

TEST(CompressionTest, ZstdRejectsDamagedInput) {
  auto c = make(CompressionV2::zstd(3));
  std::string packed = *c->compress(sample(5000));
  std::string flipped = packed;
  flipped[0] = static_cast<char>(flipped[0] ^ 0x01);  // the magic
  const std::string bad[] = {
      "not zstd at all",
      packed.substr(0, packed.size() - 1),  // cut inside the frame
      packed.substr(0, 3),
      flipped,
      packed + "x",  // garbage after a complete frame
  };
  for (const auto& in : bad) {
    // The hint is the true length, so the failure comes from the damaged bytes alone.
    auto r = c->decompress(in, 5000);
    ASSERT_FALSE(r.has_value()) << in.size();
    EXPECT_EQ(r.error(), FormatError(FormatError::DecompressionFailed{2}));
    EXPECT_EQ(r.error().message(), "Decompression failed for algorithm 2");
  }
}

TEST(CompressionTest, StoredForm) {
  struct Case {
    CompressionV2 value;
    std::string bytes;
  };
  // A little-endian 32-bit variant index (0 none, 1 LZ4, 2 zstd), followed for zstd by a signed
  // 32-bit level. Level -1 is stored unchanged, as four 0xff bytes.
  const Case cases[] = {
      {CompressionV2::zstd(3), std::string("\x02\x00\x00\x00\x03\x00\x00\x00", 8)},
      {CompressionV2::none(), std::string(4, '\0')},
      {CompressionV2::lz4(), std::string("\x01\x00\x00\x00", 4)},
      {CompressionV2::zstd(-1), std::string("\x02\x00\x00\x00\xff\xff\xff\xff", 8)},
  };
  for (const auto& c : cases) {
    BinaryWriter w;
    write_compression(w, c.value);
    EXPECT_EQ(w.data(), c.bytes) << debug_string(c.value);
    BinaryReader r(c.bytes);
    auto back = read_compression(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.finish().has_value());
  }
}

TEST(CompressionTest, StoredFormErrors) {
  const std::string stored_three("\x03\x00\x00\x00", 4);
  BinaryReader three(stored_three);
  auto bad = read_compression(three);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, BinaryRecordError::Kind::InvalidValue);
  EXPECT_EQ(bad.error().message, "invalid value: integer `3`, expected variant index 0 <= i < 3");

  // Input that ends before the index, inside it, and one byte into the zstd level.
  for (const std::string& cut : {std::string(), std::string("\x02\x00", 2), std::string("\x02\x00\x00\x00\x03", 5)}) {
    BinaryReader r(cut);
    auto short_read = read_compression(r);
    ASSERT_FALSE(short_read.has_value()) << cut.size();
    EXPECT_EQ(short_read.error().kind, BinaryRecordError::Kind::EndOfInput);
  }
}

TEST(CompressionTest, DebugNames) {
  EXPECT_EQ(debug_string(CompressionV2::none()), "None");
  EXPECT_EQ(debug_string(CompressionV2::lz4()), "Lz4");
  EXPECT_EQ(debug_string(CompressionV2::zstd(3)), "Zstd(3)");
}

}  // namespace
}  // namespace quivel_core
