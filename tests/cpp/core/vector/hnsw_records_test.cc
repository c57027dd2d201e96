/*
 * Pins the stored form of an index: the bytes of the metadata and node records, the store keys,
 * and the checksum over them. Records are encoded, compared with fixed offsets or hex, and decoded
 * again, also with bytes appended, cut short or given bad tags. The expected values are written
 * out here and not computed by the encoder, so a change of layout that encoder and decoder share
 * still fails. The checksum test builds on the encoders, because it sums the CRC-32 of their
 * output.
 */
#include "core/vector/hnsw_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/crc32.h"
#include "core/vector/hnsw_graph.h"
#include "test_bytes.h"

namespace quivel_core {
namespace {

using quivel_test::hex;
using quivel_test::unhex;

// Reads width bytes, at most 8, as a little-endian number: 2C 01 gives 0x2C + (0x01 << 8) = 300.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// bits.
std::uint64_t le_at(const std::string& bytes, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return v;
}

// The numbers all differ, so two fields swapped in the record show up as a wrong value at an
// offset.
HnswMetadata sample_metadata(std::optional<std::uint32_t> entry_point) {
  HnswMetadata m;
  m.version = 1;
  m.config = HnswConfig{300, 12, 150, Metric::InnerProduct};
  m.entry_point = entry_point;
  m.max_level = 3;
  m.node_count = 41;
  m.deleted_count = 2;
  m.node_slots = 45;
  m.checksum = 0xCAFEF00D;
  return m;
}

TEST(HnswRecordsTest, MetadataFieldsSitAtTheirOffsetsWithAndWithoutEntryPoint) {
  struct Case {
    std::optional<std::uint32_t> entry_point;
    std::size_t size;
    std::size_t max_level_at;  // the fields after the entry point shift by 4
  };
  // The presence byte at 32 ends at 33, where max_level starts when there is no entry point. A
  // 4-byte id moves it to 37. From there 8 + 8 + 8 + 4 + 4 = 32 bytes follow, which gives 65 and
  // 69.
  for (const Case& c : {Case{std::nullopt, 65, 33}, Case{7, 69, 37}}) {
    SCOPED_TRACE(c.size);
    const HnswMetadata m = sample_metadata(c.entry_point);
    const std::string bytes = encode_hnsw_metadata(m);
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(le_at(bytes, 0, 4), 1u);
    EXPECT_EQ(le_at(bytes, 4, 8), 300u);
    EXPECT_EQ(le_at(bytes, 12, 4), 2u);  // metric second: inner product
    EXPECT_EQ(le_at(bytes, 16, 8), 12u);
    EXPECT_EQ(le_at(bytes, 24, 8), 150u);
    EXPECT_EQ(le_at(bytes, 32, 1), c.entry_point ? 1u : 0u);
    if (c.entry_point) {
      EXPECT_EQ(le_at(bytes, 33, 4), 7u);
    }
    EXPECT_EQ(le_at(bytes, c.max_level_at, 8), 3u);
    EXPECT_EQ(le_at(bytes, c.max_level_at + 8, 8), 41u);
    EXPECT_EQ(le_at(bytes, c.max_level_at + 16, 8), 2u);
    EXPECT_EQ(le_at(bytes, c.max_level_at + 24, 4), 45u);
    EXPECT_EQ(le_at(bytes, c.max_level_at + 28, 4), 0xCAFEF00Du);

    // Both decode, also with bytes appended.
    for (const std::string& stored : {bytes, bytes + "\x01\x02\x03"}) {
      const auto decoded = decode_hnsw_metadata(stored);
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, m);
    }
    // Every shorter record fails.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(decode_hnsw_metadata(bytes.substr(0, n))) << n;
    }
  }
}

TEST(HnswRecordsTest, MetadataWithABadTagDoesNotDecode) {
  const std::string good = encode_hnsw_metadata(sample_metadata(std::nullopt));
  struct Case {
    std::size_t offset;
    char byte;
  };
  // Offset 12 is the low byte of the metric tag, where 0 to 2 are valid. Offset 32 says whether an
  // entry point follows and may only be 0 or 1.
  for (const Case c : {Case{12, 3}, Case{12, 9}, Case{32, 2}}) {
    std::string bad = good;
    bad[c.offset] = c.byte;
    EXPECT_FALSE(decode_hnsw_metadata(bad)) << c.offset << " " << int(c.byte);
  }
  // The same byte with each valid tag must decode, which shows that the failures above come from
  // the value and not from the patching.
  for (char metric : {0, 1, 2}) {
    std::string ok = good;
    ok[12] = metric;
    const auto decoded = decode_hnsw_metadata(ok);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(metric_tag(decoded->config.metric), metric);
  }
}

TEST(HnswRecordsTest, NodeRecordMatchesTheDocumentedBytes) {
  const HnswNodeData node{"k", {1.5f, -2.0f}, "", {{3, 5}}, false, 0};
  const std::string bytes = encode_hnsw_node(node);
  // The parts add up to 9 for the key, 16 for the vector, 8 for the empty metadata, 8 for the
  // layer count, 16 for the one list, 1 for the deleted byte and 8 for the level.
  ASSERT_EQ(bytes.size(), 66u);
  EXPECT_EQ(hex(bytes),
            "01 00 00 00 00 00 00 00 6B "                          // key
            "02 00 00 00 00 00 00 00 00 00 C0 3F 00 00 00 C0 "     // vector
            "00 00 00 00 00 00 00 00 "                             // metadata
            "01 00 00 00 00 00 00 00 "                             // one layer
            "02 00 00 00 00 00 00 00 03 00 00 00 05 00 00 00 "     // its ids
            "00 "                                                  // deleted
            "00 00 00 00 00 00 00 00");                            // level
  for (const std::string& stored : {bytes, bytes + "junk"}) {
    const auto decoded = decode_hnsw_node(stored);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, node);
  }
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_hnsw_node(bytes.substr(0, n))) << n;

  std::string deleted = bytes;
  // Offset 57 is the deleted byte, after 9 + 16 + 8 + 8 + 16 bytes. Like the presence byte of the
  // metadata it accepts only 0 and 1.
  deleted[57] = 1;
  ASSERT_TRUE(decode_hnsw_node(deleted));
  EXPECT_TRUE(decode_hnsw_node(deleted)->deleted);
  deleted[57] = 2;
  EXPECT_FALSE(decode_hnsw_node(deleted));
}

TEST(HnswRecordsTest, NodeToDataCopiesTheNodeAndCountsItsLevelFromItsLists) {
  // The level is the number of lists less one, but a node with no lists must give 0 and not wrap
  // around below zero.
  HnswNode without_lists{"a", {1.0f}, "m", {}, 1.0f, false};
  const HnswNodeData plain = HnswStorage::node_to_data(without_lists.view());
  EXPECT_EQ(plain.level, 0u);
  EXPECT_TRUE(plain.neighbors.empty());
  // It ends in layer count 0, the deleted byte and level 0.
  const std::string bytes = encode_hnsw_node(plain);
  EXPECT_EQ(hex(bytes.substr(bytes.size() - 17)), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the key, which a plain C string would cut off. Three lists
  // give level 2, and the empty middle one still counts. The 99.0f has no counterpart in the
  // record data.
  HnswNode layered{"key\0:x"s, {0.5f, 2.0f}, "meta", {{1, 2}, {}, {7}}, 99.0f, true};
  const HnswNodeData data = HnswStorage::node_to_data(layered.view());
  EXPECT_EQ(data, (HnswNodeData{"key\0:x"s, {0.5f, 2.0f}, "meta", {{1, 2}, {}, {7}}, true, 2}));
}

TEST(HnswRecordsTest, KeysAreTheNameAndTheIdOrUserKeyUnescaped) {
  EXPECT_EQ(HnswStorage::meta_key("idx"), "hnsw:meta:idx");
  EXPECT_EQ(HnswStorage::node_key("idx", 0), "hnsw:node:idx:0");
  EXPECT_EQ(HnswStorage::node_key("idx", 1000), "hnsw:node:idx:1000");
  EXPECT_EQ(HnswStorage::node_key("idx", 4294967295u), "hnsw:node:idx:4294967295");
  using namespace std::string_literals;
  // The user key comes last and goes in raw, so a colon, a NUL or a byte such as 0xFF in it stays
  // as it is.
  EXPECT_EQ(HnswStorage::key_index_key("idx", "u:\0\xff"s), "hnsw:key:idx:u:\0\xff"s);
  // 258 is 0x0102, stored as four bytes with the lowest first.
  EXPECT_EQ(hex(HnswStorage::key_index_value(258)), "02 01 00 00");
}

TEST(HnswRecordsTest, ChecksumAddsTheNodeRecordsToTheUnsummedMetadata) {
  // Two nodes under l2; the sum below was worked out by hand from the CRC-32
  // of each record and wraps past 2^32.
  HnswMetadata m;
  m.config = HnswConfig{2, 16, 200, Metric::L2};
  m.entry_point = 0;
  m.node_count = 2;
  m.node_slots = 2;
  const std::string a = encode_hnsw_node({"a", {1.0f, 0.0f}, "", {{1}}, false, 0});
  const std::string b = encode_hnsw_node({"b", {0.0f, 1.0f}, "x", {{0}}, false, 0});
  // The three CRCs add up to 7167801862, and taking off 2^32 = 4294967296 leaves 2872834566, which
  // is 0xAB3BFA06. Checking each CRC first tells a changed record apart from a changed sum.
  ASSERT_EQ(crc32(encode_hnsw_metadata(m)), 404679668u);
  ASSERT_EQ(crc32(a), 2532084000u);
  ASSERT_EQ(crc32(b), 4231038194u);

  HnswChecksum forward;
  forward.add_node_record(a);
  forward.add_node_record(b);
  EXPECT_EQ(forward.finish(m), 0xAB3BFA06u);

  // Any order of nodes, and whatever checksum the metadata carries.
  HnswChecksum backward;
  backward.add_node_record(b);
  backward.add_node_record(a);
  // The result is itself stored in this field, so the field must not feed into the sum.
  m.checksum = 0x12345678;
  EXPECT_EQ(backward.finish(m), 0xAB3BFA06u);

  // With no node records the sum is just the CRC of the metadata, the same as before m.checksum
  // was set.
  EXPECT_EQ(HnswChecksum().finish(m), 404679668u);
}

}  // namespace
}  // namespace quivel_core
