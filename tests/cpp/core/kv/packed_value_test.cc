#include "core/kv/packed_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

// Sizes on each side of a chunk's end: a short last chunk, a full one, and
// one byte past.
TEST(PackedValueTest, UnpacksToTheBytesItPacked) {
  constexpr std::size_t kFrom = PackedValue::kPackFrom;
  for (std::size_t size : {kFrom, kFrom + 1, 2 * kFrom - 1, 2 * kFrom, 3 * kFrom + 12345}) {
    const std::string bytes = repetitive_bytes(size, static_cast<char>('a' + size % 26));
    const auto packed = PackedValue::pack(bytes);
    ASSERT_NE(packed, nullptr) << size;
    EXPECT_EQ(packed->size(), size);
    EXPECT_LT(packed->packed_size(), size / 2) << size;
    std::string out = "what was there before";
    packed->unpack(out);
    EXPECT_EQ(out.size(), size);
    EXPECT_TRUE(out == bytes) << size;
  }
}

// Pieces of every length about a packer's chunk, an empty one among them,
// then a head put ahead and the bytes of the values packed next after:
// read back whole and a chunk at a time, they are the bytes handed over,
// in order. A packer taken from packs only what came after, and one taken
// from with nothing since packs nothing.
TEST(PackedValueTest, APackerPacksBytesHandedOverPieceByPiece) {
  const std::string bytes = repetitive_bytes(5 * PackedValue::kPackFrom + 777, 'p');
  const std::size_t cuts[] = {0, 1, 0, (1 << 18) - 1, 1 << 18, (1 << 18) + 1, 3 << 19, 1 << 20};
  PackedValue::Packer first;
  std::size_t at = 0;
  for (const std::size_t n : cuts) {
    first.append(std::string_view(bytes).substr(at, n));
    at += n;
  }
  const std::size_t half = at + (bytes.size() - at) / 2;
  const std::size_t three_quarters = half + (bytes.size() - half) / 2;
  first.append(std::string_view(bytes).substr(at, half - at));
  std::unique_ptr<PackedValue> packed = first.take();
  EXPECT_EQ(packed->size(), half);
  first.append(std::string_view(bytes).substr(half, three_quarters - half));
  std::unique_ptr<PackedValue> next = first.take();
  EXPECT_EQ(next->size(), three_quarters - half);
  packed->append(std::move(*next));
  EXPECT_EQ(first.take()->size(), 0u);
  PackedValue::Packer second;
  second.append(std::string_view(bytes).substr(three_quarters));
  packed->append(std::move(*second.take()));
  packed->prepend("head:");
  const std::string want = "head:" + bytes;
  EXPECT_EQ(packed->size(), want.size());
  EXPECT_LT(packed->packed_size(), want.size() / 2);
  std::string out = "what was there before";
  packed->unpack(out);
  EXPECT_TRUE(out == want);
  std::string chunks;
  packed->read_chunks([&](std::string_view chunk) { chunks += chunk; });
  EXPECT_TRUE(chunks == want);
}

// Pieces packed at once, of every length about a chunk, empty ones among
// them: read back whole or a chunk at a time (several rounds of chunks,
// some short), with a head put ahead, they are the pieces' bytes in order.
TEST(PackedValueTest, PiecesPackedAtOnceReadBackInOrder) {
  constexpr std::size_t kChunk = PackedValue::kPackFrom;
  const std::string bytes = repetitive_bytes(9 * kChunk + 4321, 'q');
  const std::size_t cuts[] = {0, 1, kChunk - 1, kChunk, 0, kChunk + 1, 3 * kChunk, 17};
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (const std::size_t n : cuts) {
    pieces.push_back(std::string_view(bytes).substr(at, n));
    at += n;
  }
  pieces.push_back(std::string_view(bytes).substr(at));
  const auto packed = PackedValue::pack(pieces);
  ASSERT_NE(packed, nullptr);
  packed->prepend("head:");
  EXPECT_EQ(packed->size(), bytes.size() + 5);
  EXPECT_LT(packed->packed_size(), bytes.size() / 2);
  std::string out;
  packed->unpack(out);
  EXPECT_TRUE(out == "head:" + bytes);
  std::string chunks;
  std::size_t reads = 0;
  packed->read_chunks([&](std::string_view chunk) {
    chunks += chunk;
    ++reads;
  });
  EXPECT_TRUE(chunks == "head:" + bytes);
  EXPECT_GT(reads, 10U);
}

// Stretches read of a packed value, with a head ahead of its frames, are
// the bytes they stand for: in the head, across it, inside one frame, over
// frame ends, over enough frames to be spread, at the value's end, and
// empty; read again from the frames kept, frame by frame, and from several
// threads at once.
TEST(PackedValueTest, AStretchReaderReadsTheBytesOfAnyStretch) {
  constexpr std::size_t kChunk = PackedValue::kPackFrom;
  const std::string bytes = "head:" + repetitive_bytes(40 * kChunk + 999, 'r');
  auto packed = PackedValue::pack(std::string_view(bytes).substr(5));
  ASSERT_NE(packed, nullptr);
  packed->prepend("head:");
  const PackedValue::StretchReader reader(std::move(packed));
  ASSERT_EQ(reader.size(), bytes.size());
  struct Stretch {
    std::size_t offset;
    std::size_t length;
  };
  const std::vector<Stretch> stretches = {
      {0, 3},           {2, 10},          {5, kChunk},          {100, 200},         {kChunk, 10},
      {kChunk - 3, 9},  {5 + kChunk, kChunk}, {7, 3 * kChunk}, {kChunk / 2, 6 * kChunk + 17},
      {0, bytes.size()}, {bytes.size() - 5, 5}, {bytes.size(), 0}, {12345, 0},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Stretch& s : stretches) {
      EXPECT_TRUE(reader.read(s.offset, s.length) == bytes.substr(s.offset, s.length)) << s.offset << "+" << s.length;
    }
  }
  // Frame by frame, twice: the second round reads the frames kept.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t at = 5; at + 100 < bytes.size(); at += kChunk / 2) {
      ASSERT_TRUE(reader.read(at, 100) == bytes.substr(at, 100)) << at;
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t at = 5 + static_cast<std::size_t>(t) * 4099; at + 70000 < bytes.size(); at += kChunk / 3) {
        if (reader.read(at, 70000) != bytes.substr(at, 70000)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PackedValueTest, BytesThatDoNotCompressStayAsTheyAre) {
  EXPECT_EQ(PackedValue::pack(random_bytes(PackedValue::kPackFrom + 100, 7)), nullptr);
  const std::string noise = random_bytes(2 * PackedValue::kPackFrom, 8);
  const std::string_view pieces[] = {std::string_view(noise).substr(0, 5), std::string_view(noise).substr(5)};
  EXPECT_EQ(PackedValue::pack(std::span<const std::string_view>(pieces)), nullptr);
}

}  // namespace
}  // namespace quivel_core
