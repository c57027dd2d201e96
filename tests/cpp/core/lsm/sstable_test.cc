// The SSTable file layout and its writer: golden bytes, bloom sizing, the
// writer's checks and the parsers of the index, filter and footer.

#include "core/lsm/sstable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/crc32.h"
#include "core/kv/packed_value.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/metrics.h"
#include "core/lsm/sstable_format.h"
#include "sstable_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

// Two digits per byte, high half first, so multi-byte numbers appear in file order: a
// little-endian 1 reads 01000000. The loop variable is unsigned because a negative char, as bytes
// from 0x80 up can be, would give a negative index into digits.
std::string hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(BloomFilterTest, SizingGolden) {
  struct Case {
    std::uint64_t keys;
    double rate;
    std::uint64_t bits, bytes;
    std::uint32_t hashes;
  };
  // The numbers agree with the usual formulas: bits = keys x ln(1/rate) / (ln 2)^2 rounded up, and
  // hashes = bits / keys x ln 2 rounded. For 1000 keys at 0.01 that is 9585.06, so 9586 bits in
  // 1199 bytes, and 6.6, so 7 hashes.
  const Case cases[] = {
      {1000, 0.01, 9586, 1199, 7},
      {1, 0.01, 10, 2, 7},
      {0, 0.01, 10, 2, 7},  // sized as for one key
      {5, 0.6, 8, 1, 1},    // rate lowered to 0.5; at least 8 bits
      {10, 1e-12, 432, 54, 30},  // rate raised to 1e-9
  };
  for (const auto& c : cases) {
    auto s = BloomFilter::sizing(c.keys, c.rate);
    EXPECT_EQ(s.bits, c.bits) << c.keys << " @ " << c.rate;
    EXPECT_EQ(s.bytes, c.bytes) << c.keys << " @ " << c.rate;
    EXPECT_EQ(s.num_hashes, c.hashes) << c.keys << " @ " << c.rate;
  }
}

TEST(BloomFilterTest, ThousandKeysAdmitAllAndRejectMost) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hashes;
  for (int i = 0; i < 1000; ++i) hashes.push_back(BloomFilter::hashes("key" + std::to_string(i)));
  auto f = BloomFilter::build(hashes, 0.01);
  EXPECT_EQ(f.bits.size(), 1199u);
  // 1199 bytes give 9592 bits, not the 9586 of the sizing. A stored filter keeps only its byte
  // length, so the bit count has to be the one that follows from the bytes, or a filter read back
  // would look at other bits than the ones that were set.
  EXPECT_EQ(f.bit_count(), 9592u);
  EXPECT_EQ(f.num_hashes, 7u);
  // A key that was added must be admitted without exception: a wrong no would make a stored key
  // unreadable. A wrong yes only costs a block read, so the limit further down is loose, 3% where
  // about 1% is expected.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(f.may_contain("key" + std::to_string(i)));
  int false_positives = 0;
  for (int i = 0; i < 10000; ++i) false_positives += f.may_contain("other" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(false_positives, 300);  // about 1% expected
}

// Filters are stored in files, so the hashes are part of the format: the checksum of the key, and
// the checksum of the key with the byte 0xA5 added. With any other pair, filters already written
// would rule out keys that are there.
TEST(BloomFilterTest, HashesAreTwoCrcs) {
  auto [h, d] = BloomFilter::hashes("abc");
  EXPECT_EQ(h, crc32("abc"));
  EXPECT_EQ(d, crc32(std::string("abc\xA5")));
}

TEST(BloomFilterTest, SectionRoundTripAndParseErrors) {
  BloomFilter f{std::string("\x01\x80", 2), 3};
  const std::string bytes = f.to_bytes();
  // Hash count 3, byte length 2, then the two bytes of bits, the numbers being little-endian.
  EXPECT_EQ(hex(bytes), "03000000020000000180");
  auto back = BloomFilter::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bits, f.bits);
  EXPECT_EQ(back->num_hashes, 3u);
  // Seven bytes end inside the length field, nine have one of the two promised bytes of bits, and
  // the last case has one byte too many. The length must match the section exactly.
  const std::pair<std::string, const char*> bad[] = {
      {bytes.substr(0, 7), "invalid format: SSTable block/index truncated"},
      {bytes.substr(0, 9), "invalid format: SSTable bloom truncated"},
      {bytes + "x", "invalid format: SSTable bloom has trailing bytes"},
  };
  for (const auto& [in, msg] : bad) {
    auto r = BloomFilter::from_bytes(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), msg);
  }
}

// The section says 5 hashes and a bit array of length 0. With no bits there is nothing to take a
// position modulo, so the lookup has to answer yes: a no would hide keys that may be in the file.
TEST(BloomFilterTest, EmptyBitArrayExcludesNothing) {
  auto f = BloomFilter::from_bytes(std::string("\x05\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->may_contain("anything"));
}

TEST(SSTableIndexTest, RoundTripAndParseErrors) {
  // The second entry starts with an empty key, which sorts before the first entry's keys, and
  // decoding accepts it. The decoder looks at the shape of the bytes only; whether the keys fit
  // the blocks is checked when a file is opened.
  const std::vector<SSTableIndexEntry> entries = {{"a", "b", 32, 40}, {"", "zz", 72, 100}};
  const std::string bytes = encode_index(entries);
  EXPECT_EQ(hex(bytes),
            "02000000"                                                   // two entries
            "2000000000000000" "28000000" "01000000" "61" "01000000" "62"  // 32, 40, "a", "b"
            "4800000000000000" "64000000" "00000000" "02000000" "7a7a");   // 72, 100, "", "zz"
  auto back = decode_index(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, entries);
  EXPECT_TRUE(decode_index(std::string(4, '\0'))->empty());

  // An entry is offset (8), length (4), first key length (4), the key, last key length (4), the
  // key. After the 4-byte count, the first entry has its offset at 4, its first key length at 16,
  // "a" at 20, its last key length at 21 and "b" at 25, so each cut falls inside or just before a
  // known field.
  const std::pair<std::string, const char*> bad[] = {
      {"", "SSTable block/index truncated"},
      {bytes.substr(0, 3), "SSTable block/index truncated"},
      {bytes.substr(0, 10), "SSTable block/index truncated"},  // inside the offset
      {bytes.substr(0, 19), "SSTable block/index truncated"},  // inside the first key's length
      {bytes.substr(0, 20), "SSTable index truncated (first key)"},
      {bytes.substr(0, 23), "SSTable block/index truncated"},  // inside the last key's length
      {bytes.substr(0, 25), "SSTable index truncated (last key)"},
      {bytes + "!", "SSTable index block has trailing bytes"},
  };
  for (const auto& [in, msg] : bad) {
    auto r = decode_index(in);
    ASSERT_FALSE(r.has_value()) << in.size();
    EXPECT_EQ(r.error(), Error(Error::InvalidFormat{msg})) << in.size();
  }
}

// The count claims 4294967295 entries and no bytes follow. An entry takes at least 20 bytes, so
// memory set aside on the strength of the count would run to many gigabytes before the missing
// data was noticed.
TEST(SSTableIndexTest, HugeCountFailsWithoutAllocating) {
  auto r = decode_index(std::string("\xff\xff\xff\xff", 4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid format: SSTable block/index truncated");
}

TEST(SSTableFooterTest, RoundTripAndMagic) {
  // In order: index offset and length, filter offset and length, lowest and highest seq, checksum.
  // They take 8 + 4 + 8 + 4 + 8 + 8 + 4 = 44 bytes, and the magic fills the rest of the 48.
  SSTableFooter f{100, 20, 120, 30, 5, 9, 0xdeadbeef};
  const std::string bytes = f.to_bytes();
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes.substr(44), "TSSQ");
  EXPECT_EQ(*SSTableFooter::from_bytes(bytes), f);
  std::string bad = bytes;
  bad[47] = 'R';
  EXPECT_EQ(SSTableFooter::from_bytes(bad).error().message(), "invalid format: SSTable footer magic mismatch");
}

class SSTableWriterTest : public TempDirTest {
 protected:
  // The remaining options keep their defaults, so files written with these have a filter.
  static SSTableWriterOptions options_with(CompressionV2 compression, std::uint64_t block_size) {
    SSTableWriterOptions options;
    options.compression = compression;
    options.block_size = block_size;
    return options;
  }
};

// One entry, no filter: every byte of the file, with the checksums recomputed independently.
TEST_F(SSTableWriterTest, SingleEntryFileGolden) {
  SSTableWriterOptions opts;
  opts.bloom_enabled = false;
  auto p = write({put("k", "v", 5, 1)}, opts);
  const std::string b = file_bytes(p);
  // Header 32, block 39, index 26 and footer 48 bytes. The parts lie in this order without gaps,
  // which gives the offsets 32, 71 and 97 used in the rest of the test.
  ASSERT_EQ(b.size(), 145u);
  // Magic, version 1, flags 0, one block, one entry, then the shortest and the longest key length,
  // both 1, and the compression parameter 0. A change here is a change of the format and would
  // leave files already written unreadable.
  EXPECT_EQ(hex(b.substr(0, 32)),
            "51535354" "0100" "0000" "01000000" "0100000000000000" "01000000" "01000000" "00000000");
  const std::string block = b.substr(32, 39);
  EXPECT_EQ(hex(block.substr(0, 35)),
            "01000000" "1b000000"                                      // one entry, 27 encoded bytes
            "00" "0500000000000000" "0100000000000000" "01000000" "01000000" "6b" "76");
  // The block's checksum covers its count, length and entries, 8 + 27 = 35 bytes, and is stored
  // right behind them. It lets a single block be checked without reading the rest of the file.
  EXPECT_EQ(le_u32(block, 35), crc32(std::string_view(block).substr(0, 35)));
  // One index entry: a block at 32 (hex 20), 39 bytes long (hex 27, header and checksum included),
  // with "k" as both its first and its last key.
  EXPECT_EQ(hex(b.substr(71, 26)), "01000000" "2000000000000000" "27000000" "01000000" "6b" "01000000" "6b");
  EXPECT_EQ(hex(b.substr(97, 40)),
            "4700000000000000" "1a000000"  // index at 71, 26 bytes
            "0000000000000000" "00000000"  // no filter
            "0500000000000000" "0500000000000000");
  // The file checksum covers the 97 bytes before the footer and not the footer that holds it.
  // Damage to the footer's own fields has to be found by comparing them with the layout and the
  // entries.
  EXPECT_EQ(le_u32(b, 137), crc32(std::string_view(b).substr(0, 97)));
  EXPECT_EQ(b.substr(141), "TSSQ");
}

TEST_F(SSTableWriterTest, DefaultSettingsHeader) {
  std::vector<SSTableEntry> entries;
  // Each entry takes 25 + 7 + 40 = 72 bytes, so 56 of them fit a block (56 x 72 + 12 = 4044 of
  // 4096 bytes) and the file gets several blocks.
  for (int i = 0; i < 300; ++i) entries.push_back(put("key" + std::to_string(1000 + i), std::string(40, 'v'), 7 + i));
  entries.push_back(del("key999", 2));  // shortest key, lowest seq
  // The writer takes entries in byte order only. "key999" sorts behind "key1299" because '9' is
  // greater than '1', so the shortest key and the lowest seq arrive last, and the header and
  // footer values must come from all the entries, not from the first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  const std::string b = file_bytes(write(entries));
  EXPECT_EQ(b.substr(0, 4), "QSST");
  EXPECT_EQ(hex(b.substr(4, 4)), "01000100");  // version 1, flags 1: filter, no compression
  auto reader = SSTableReader::open(file());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_GT(reader->header().block_count, 1u);
  EXPECT_EQ(le_u32(b, 8), reader->index().size());
  EXPECT_EQ(le_u64(b, 12), 301u);
  EXPECT_EQ(le_u32(b, 20), 6u);
  EXPECT_EQ(le_u32(b, 24), 7u);
  EXPECT_EQ(le_u32(b, 28), 0u);  // no compression parameter
  const std::size_t footer = b.size() - 48;
  EXPECT_EQ(le_u64(b, footer + 24), 2u);
  EXPECT_EQ(le_u64(b, footer + 32), 306u);
  EXPECT_EQ(b.substr(b.size() - 4), "TSSQ");
  // The filter is the last section before the footer and is sized for 301 keys.
  const auto sizing = BloomFilter::sizing(301, 0.01);
  // The filter section is 8 bytes of hash count and length, followed by the bits. The next check,
  // offset plus length equal to the footer's position, shows that nothing lies between the filter
  // and the footer.
  EXPECT_EQ(le_u32(b, footer + 20), 8 + sizing.bytes);
  EXPECT_EQ(le_u64(b, footer + 12) + le_u32(b, footer + 20), footer);
  // Every block except the last stays within the block size.
  for (std::size_t i = 0; i + 1 < reader->index().size(); ++i) EXPECT_LE(reader->index()[i].length, 4096u);
}

TEST_F(SSTableWriterTest, ZstdLevelAboveRangeIsRecordedAndClampedForCompression) {
  SSTableWriterOptions opts;
  opts.compression = CompressionV2::zstd(30);
  std::vector<SSTableEntry> entries;
  for (int i = 0; i < 500; ++i) entries.push_back(put("k" + std::to_string(10000 + i), std::string(100, 'x'), 1));
  const std::string b = file_bytes(write(entries, opts));
  // Bit 0 of the flags stands for the filter and the bits above it hold the compression: 1 + 2 x 2
  // = 5.
  EXPECT_EQ(hex(b.substr(6, 2)), "0500");         // filter, compression flag 2
  EXPECT_EQ(hex(b.substr(28, 4)), "001e0000");   // level 30 in byte 29
  auto reader = SSTableReader::open(file());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // The header keeps the level that was asked for, 30, while the reader's compressor works at 22,
  // the highest it uses. Code that needs the level in force must ask the compressor, not the
  // header.
  EXPECT_EQ(reader->compressor().compression_type(), CompressionV2::zstd(22));
  BufferPool pool(1 << 20, 0);
  LsmMetrics metrics;
  auto all = reader->scan_range_cached(pool, metrics, 1, "", "", 1);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, entries);
  EXPECT_LT(b.size(), 500u * 100u / 4);  // the repetitive values did compress
}

// A level below zero does not fit the header's field and is recorded as 0, which the reader then
// turns into level 1. A negative level is therefore not kept across writing and opening.
TEST_F(SSTableWriterTest, ZstdNegativeLevelRecordsZero) {
  SSTableWriterOptions opts;
  opts.compression = CompressionV2::zstd(-3);
  const std::string b = file_bytes(write({put("a", "b", 1)}, opts));
  EXPECT_EQ(hex(b.substr(28, 4)), "00000000");
  auto reader = SSTableReader::open(file());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->compressor().compression_type(), CompressionV2::zstd(1));
}

// The compression is refused only after the file has been created, so an empty file stays behind.
// At 0 bytes it is below the 80 that header and footer need, so it cannot be opened as a table.
TEST_F(SSTableWriterTest, Lz4IsRefusedAfterTheFileIsCreated) {
  SSTableWriterOptions opts;
  opts.compression = CompressionV2::lz4();
  auto r = write_sstable(file(), std::vector<SSTableEntry>{}, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid format: SSTable compression unavailable: UnsupportedCompression { algorithm: 3 }");
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(std::filesystem::file_size(file()), 0u);
}

// The block size is checked before the disk is touched: for 63 not even the parent directory
// appears. 64 is the smallest size accepted, and the same path then works because missing parents
// are created.
TEST_F(SSTableWriterTest, BlockSizeBelow64IsRefusedBeforeAnyFile) {
  SSTableWriterOptions opts;
  opts.block_size = 63;
  auto p = dir_ / "nested" / "1.sst";
  auto r = write_sstable(p, std::vector{put("a", "b", 1)}, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error(Error::InvalidFormat{"SSTable block_size too small"}));
  EXPECT_FALSE(std::filesystem::exists(p.parent_path()));
  opts.block_size = 64;
  EXPECT_TRUE(write_sstable(p, std::vector{put("a", "b", 1)}, opts).has_value());  // parents are created
  EXPECT_TRUE(SSTableReader::open(p).has_value());
}

// Keys must ascend as unsigned bytes; within a key, seq and then op_index must descend, and two
// equal versions are refused. Readers depend on this, because they take the first version that is
// visible. Compared as signed chars, 0x80 would be -128 and wrongly come before 0x7f.
TEST_F(SSTableWriterTest, EntryOrderRule) {
  struct Case {
    SSTableEntry first, second;
    bool accepted;
  };
  const Case cases[] = {
      {put("a", "1", 5), put("b", "1", 9), true},
      {put("a", "1", 5), put("ab", "1", 1), true},   // a prefix orders first
      {put("a", "1", 5), put("a", "0", 4), true},    // older version of the same key
      {put("a", "1", 5, 2), del("a", 5, 1), true},   // same commit, earlier operation
      {put("a", "1", 4), put("a", "2", 5), false},   // newer version after an older one
      {put("a", "1", 5, 1), put("a", "1", 5, 2), false},
      {put("a", "1", 5, 1), put("a", "1", 5, 1), false},  // the same version twice
      {put("b", "1", 5), put("a", "1", 9), false},
      {put("ab", "1", 5), put("a", "1", 9), false},
      {put(std::string("\x80"), "1", 1), put("\x7f", "1", 1), false},  // bytes compare unsigned
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a writer and a file of its own, so a refused entry cannot influence the next
    // case. The file number is also the case number shown when a check fails.
    auto w = SSTableWriter::create(file(std::to_string(++n) + ".sst"), {});
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->add(c.first).has_value());
    auto r = w->add(c.second);
    EXPECT_EQ(r.has_value(), c.accepted) << n;
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message(), "invalid format: SSTable entries must be appended in sorted order");
    }
  }
}

// A flush serves reads from the layout its writer hands on, without
// reading the file back: it must be the one open reads back and checks.
TEST_F(SSTableWriterTest, FinishGivesTheLayoutOpenReadsBack) {
  struct Case {
    const char* name;
    SSTableWriterOptions options;
    std::size_t keys;
  };
  SSTableWriterOptions no_bloom;
  no_bloom.bloom_enabled = false;
  SSTableWriterOptions zstd;
  // Small blocks together with compression make a table of many compressed blocks, so offsets and
  // lengths in the index must follow the stored sizes and not the sizes before compression.
  zstd.compression = CompressionV2::zstd(300);  // clamped in the header
  zstd.block_size = 128;
  SSTableWriterOptions small_blocks;
  small_blocks.block_size = 64;
  const Case cases[] = {
      {"defaults", {}, 50}, {"no bloom", no_bloom, 50}, {"zstd", zstd, 400}, {"small blocks", small_blocks, 300},
      {"one key", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SSTableEntry> entries;
    for (std::size_t i = 0; i < c.keys; ++i) {
      const std::string key = "key" + std::to_string(1000 + i);
      // Values grow from 0 to 30 bytes and start again, so the first one is empty. Every fifth key
      // also gets a deletion at 3 to 6, which is older than any put here (10 and up) and so has to
      // follow the key's put.
      entries.push_back(put(key, std::string(i % 7 * 5, 'v'), 10 + i));
      if (i % 5 == 0) entries.push_back(del(key, 3 + i % 4));
    }
    const auto path = file(std::string(c.name) + ".sst");
    auto written = write_sstable(path, entries, c.options);
    ASSERT_TRUE(written) << written.error().message();
    auto opened = SSTableReader::open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    // The result holds a pointer to the layout, hence the two dereferences. mine was put together
    // while writing and read was parsed from the file, so a field that differs means that the
    // writer described something it did not write.
    const SSTableLayout& mine = **written;
    const SSTableLayout& read = *opened->layout();
    EXPECT_EQ(mine.path, read.path);
    EXPECT_EQ(mine.file_size, read.file_size);
    EXPECT_EQ(mine.file_size, std::filesystem::file_size(path));
    EXPECT_EQ(mine.header, read.header);
    EXPECT_EQ(mine.footer, read.footer);
    EXPECT_EQ(mine.index, read.index);
    ASSERT_EQ(mine.bloom.has_value(), read.bloom.has_value());
    if (mine.bloom) {
      EXPECT_EQ(mine.bloom->bits, read.bloom->bits);
      EXPECT_EQ(mine.bloom->num_hashes, read.bloom->num_hashes);
    }
    ASSERT_TRUE(mine.compressor);
    // Only the kind is compared here. The recorded level is part of the header, which was compared
    // as a whole above.
    EXPECT_EQ(mine.compressor->compression_type().kind, read.compressor->compression_type().kind);
    // And a reader over it reads what the file holds.
    auto reopened = SSTableReader::reopen(*written);
    ASSERT_TRUE(reopened) << reopened.error().message();
    BufferPool pool(1 << 20, 0);
    LsmMetrics metrics;
    auto all = reopened->scan_range_cached(pool, metrics, 1, "", "", 1000);
    ASSERT_TRUE(all) << all.error().message();
    // One entry per key, although some keys have two versions: the highest seq is 409, so at 1000
    // the put is the newest visible version and hides the older deletion.
    EXPECT_EQ(all->size(), c.keys);
  }
}

// finish can succeed once. After that both calls return an error and must leave the file alone,
// which opening it at the end confirms: a late entry would break the layout and the checksum.
TEST_F(SSTableWriterTest, ClosedWriterRefusesEverything) {
  auto w = SSTableWriter::create(file(), {});
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add(put("a", "1", 1)).has_value());
  ASSERT_TRUE(w->finish().has_value());
  EXPECT_EQ(w->finish().error().message(), "invalid format: SSTable writer already closed");
  EXPECT_EQ(w->add(put("b", "1", 1)).error().message(), "invalid format: SSTable writer already closed");
  EXPECT_TRUE(SSTableReader::open(file()).has_value());
}

// An entry larger than the block size is not refused or split; the block grows to hold it. The
// block before it is closed first, and the one after starts afresh, so the large block holds that
// single entry.
TEST_F(SSTableWriterTest, OversizedEntryGetsABlockOfItsOwn) {
  SSTableWriterOptions opts;
  opts.block_size = 64;
  opts.bloom_enabled = false;
  write({put("a", "1", 1), put("b", std::string(200, 'x'), 1), put("c", "3", 1), put("d", "4", 1)}, opts);
  auto reader = SSTableReader::open(file());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const auto& idx = reader->index();
  // Two small entries need 2 x 27 + 12 = 66 bytes, so even they do not share a 64-byte block.
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx[0].first_key, "a");
  EXPECT_EQ(idx[1].first_key, "b");
  EXPECT_EQ(idx[1].last_key, "b");
  EXPECT_EQ(idx[1].length, 12u + 25 + 1 + 200);  // larger than the block size
  EXPECT_EQ(idx[2].first_key, "c");               // the next entry starts a new block
  EXPECT_EQ(idx[2].length, 12u + 27);
  EXPECT_EQ(idx[3].first_key, "d");
}

// An entry past the block size is written from where it lies, not copied
// into the block buffer first: its block must hold the very bytes the
// buffered road would have encoded, a deletion and a long key included.
TEST_F(SSTableWriterTest, OversizedEntryBlockHoldsTheEncodedEntry) {
  struct Case {
    const char* name;
    SSTableEntry entry;
  };
  // The middle keys begin with "b", which keeps them between "a" and "c" whatever follows. Each
  // entry is larger than 64 bytes by itself, even the one with the empty value (25 + 101 = 126),
  // so all of them take the direct way into the file.
  const Case cases[] = {
      {"long value", put("b", std::string(300, 'v'), 7, 2)},
      {"long key, deletion", del("b" + std::string(300, 'k'), 7, 2)},
      {"long key and value", put("b" + std::string(100, 'k'), std::string(5000, 'v'), 7, 2)},
      {"empty value", put("b" + std::string(100, 'k'), "", 7, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSTableWriterOptions opts;
    opts.block_size = 64;
    opts.bloom_enabled = false;
    const auto path = write({put("a", "1", 7, 1), c.entry, put("c", "3", 7, 3)}, opts);
    const std::string bytes = file_bytes(path);
    auto reader = SSTableReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // "a" was still waiting in the block buffer when the large entry came, so it must go out first
    // as block 0. The entry under test is then block 1 and "c" is block 2.
    ASSERT_EQ(reader->index().size(), 3u);
    const auto& block = reader->index()[1];
    std::string encoded;
    encode_entry(encoded, c.entry.key, c.entry.value, c.entry.seq, c.entry.op_index);
    // The expected block is built by hand: count 1, the length of the encoded entry, the entry,
    // and the checksum. The checksum is taken before the 4 bytes for it are added, since it covers
    // only what stands before it.
    std::string want(8, '\0');
    set_u32(want, 0, 1);
    set_u32(want, 4, static_cast<std::uint32_t>(encoded.size()));
    want += encoded;
    const std::uint32_t crc = crc32(want);
    want.append(4, '\0');
    set_u32(want, want.size() - 4, crc);
    EXPECT_EQ(bytes.substr(block.offset, block.length), want);
    EXPECT_EQ(block.first_key, c.entry.key);
    EXPECT_EQ(block.last_key, c.entry.key);
    auto decoded = reader->decode_block_entries(want);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, std::vector<SSTableEntry>{c.entry});
  }
}

// A packed value is stored as the bytes it stands for: in a block of its
// own, unpacked a chunk at a time into the file, or, compressed or short
// enough to share a block, unpacked first. Each file must be the one its
// unpacked value makes.
TEST_F(SSTableWriterTest, APackedValueIsStoredAsItsBytes) {
  // The text repeats after 1000 rows, so it packs well, and it is a little longer than kPackFrom.
  // pack can return null, and the test would have nothing to store then, hence the check below.
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < PackedValue::kPackFrom + 777; ++i) {
    bytes += fmt::format("row {} of the record, ", i % 1000);
  }
  const std::unique_ptr<PackedValue> packed = PackedValue::pack(bytes);
  ASSERT_NE(packed, nullptr);
  struct Case {
    const char* name;
    SSTableWriterOptions options;
  };
  // The block size decides the way taken: at 4096 bytes the value is too large to share a block,
  // at four times kPackFrom it fits beside its neighbours. Compression needs the whole block in
  // memory, so there the value is unpacked whatever its size.
  const Case cases[] = {
      {"a block of its own", options_with(CompressionV2::none(), 4096)},
      {"sharing a block", options_with(CompressionV2::none(), 4 * PackedValue::kPackFrom)},
      {"compressed", options_with(CompressionV2::zstd(3), 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = write({put("a", "1", 7, 1), put("b", bytes, 7, 2), put("c", "3", 7, 3)}, c.options, "want.sst");
    const auto path = file("packed.sst");
    auto writer = SSTableWriter::create(path, c.options);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->add("a", "1", 7, 1));
    ASSERT_TRUE(writer->add_packed("b", *packed, 7, 2));
    ASSERT_TRUE(writer->add("c", "3", 7, 3));
    auto layout = writer->finish();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // Comparing whole files covers the block and file checksums, the index and the filter as well.
    // The comparison sits inside EXPECT_TRUE so that a failure does not print both files.
    EXPECT_TRUE(file_bytes(path) == file_bytes(want));
  }
}

// A block of one long value is read as its fields and key, the value
// streamed in pieces through the block's checksum; a block that is short,
// compressed or not one value is read whole as any other.
TEST_F(SSTableWriterTest, ALongValueIsStreamedThroughItsChecksum) {
  std::string value;
  for (std::size_t i = 0; value.size() < SSTableReader::kLongBlockBytes + 333; ++i) {
    value += fmt::format("{},", i);
  }
  struct Case {
    const char* name;
    std::vector<SSTableEntry> entries;
    SSTableWriterOptions options;
    bool long_entry;
  };
  // The 5000-byte value is alone in its block, as it exceeds the default block size, but is too
  // short to be worth streaming. The last case has no "a" in front: with blocks of 8 MiB "a" would
  // share the block and be its first key, and the search for "b" in the index would find nothing.
  const Case cases[] = {
      {"long value", {put("a", "1", 7, 1), put("b", value, 7, 2), put("c", "3", 7, 3)}, {}, true},
      {"short value", {put("a", "1", 7, 1), put("b", std::string(5000, 'v'), 7, 2)}, {}, false},
      {"compressed", {put("a", "1", 7, 1), put("b", value, 7, 2)}, options_with(CompressionV2::zstd(1), 4096), false},
      {"a block of two", {put("b", value, 7, 2), put("c", "3", 7, 3)}, options_with(CompressionV2::none(), 8 << 20),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.entries, c.options, "long.sst");
    auto reader = SSTableReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    const auto& index = reader->index();
    const auto block = std::find_if(index.begin(), index.end(), [](const auto& e) { return e.first_key == "b"; });
    ASSERT_NE(block, index.end());
    // Three outcomes are possible: an error, an empty optional and an entry. The empty one is not
    // a failure; it tells the caller to read the block whole in the usual way.
    auto got = reader->read_long_entry(static_cast<std::size_t>(block - index.begin()));
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->has_value(), c.long_entry);
    if (!c.long_entry) continue;
    const SSTableReader::LongEntry& entry = **got;
    EXPECT_EQ(entry.key, "b");
    EXPECT_EQ(entry.seq, 7u);
    EXPECT_EQ(entry.op_index, 2u);
    EXPECT_EQ(entry.value_size, value.size());
    std::string streamed;
    std::size_t pieces = 0;
    ASSERT_TRUE(reader->stream_long_value(entry, [&](std::string_view piece) -> Result<void> {
      streamed += piece;
      ++pieces;
      return {};
    }));
    EXPECT_TRUE(streamed == value);
    // More than one piece shows that the value was not loaded in one go, which is the point of
    // reading it this way.
    EXPECT_GT(pieces, 1u);
    // A value damaged after the open fails once it is read through.
    patch_byte(path, entry.value_offset + value.size() / 2, '#');
    const Result<void> damaged = reader->stream_long_value(entry, [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().is<Error::ChecksumMismatch>()) << damaged.error();
  }
}

// A writer told how many distinct keys come fills its filter as they come,
// and writes the file a writer that collects their hashes writes.
TEST_F(SSTableWriterTest, AFilterFilledAsTheKeysComeIsTheOneBuiltAtTheEnd) {
  std::vector<SSTableEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = fmt::format("key{:05}", i);
    entries.push_back(put(key, "v", 9, 1));
    if (i % 7 == 0) entries.push_back(del(key, 4, 1));  // a second version, of the same key
  }
  SSTableWriterOptions collecting;
  collecting.block_size = 512;
  SSTableWriterOptions told = collecting;
  // The number must count keys, not entries. The file holds 3429 entries, 429 of them second
  // versions; at a rate of 0.01, 3000 keys need 3595 bytes of filter and 3429 would need 4109, so
  // a wrong count would give a different file.
  told.distinct_keys = 3000;
  const auto want = write(entries, collecting, "collecting.sst");
  const auto got = write(entries, told, "told.sst");
  EXPECT_TRUE(file_bytes(got) == file_bytes(want));
}

TEST_F(SSTableWriterTest, EmptyFile) {
  const std::string b = file_bytes(write({}));
  // 94 bytes in all: the index is just its count, 0. The filter is sized as for one key, 10 bits
  // in 2 bytes, so a table without entries needs no special case.
  EXPECT_EQ(b.size(), 32u + 4 + 8 + 2 + 48);  // empty index, a two-byte filter
  EXPECT_EQ(hex(b.substr(4, 28)), "0100" "0100" "00000000" "0000000000000000" "00000000" "00000000" "00000000");
  auto reader = SSTableReader::open(file());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // There is no first or last key, so the range is absent. A pair of empty strings would be wrong,
  // because the empty string is a valid key.
  EXPECT_FALSE(reader->key_range().has_value());
  EXPECT_EQ(reader->bloom()->bits.size(), 2u);
  EXPECT_EQ(reader->bloom()->num_hashes, 7u);
  BufferPool pool(1024, 0);
  LsmMetrics metrics;
  EXPECT_EQ(*reader->get_cached(pool, metrics, 1, "a", 10), std::nullopt);
  EXPECT_TRUE(reader->scan_range_cached(pool, metrics, 1, "", "", 10)->empty());

  SSTableWriterOptions no_bloom;
  no_bloom.bloom_enabled = false;
  // Without the filter 84 bytes are left, the smallest table the writer makes, and still above the
  // 80 needed for header and footer.
  EXPECT_EQ(file_bytes(write({}, no_bloom, "2.sst")).size(), 32u + 4 + 48);
  EXPECT_TRUE(SSTableReader::open(file("2.sst")).has_value());
}

TEST_F(SSTableWriterTest, FilterCountsDistinctKeysNotVersions) {
  std::vector<SSTableEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    const std::string k = "key" + std::to_string(10000 + i);
    entries.push_back(put(k, "new", 30));
    entries.push_back(put(k, "mid", 20));
    entries.push_back(del(k, 10));
  }
  const std::string b = file_bytes(write(entries));
  const std::size_t footer = b.size() - 48;
  // 1199 bytes is the size for 1000 keys at 0.01. Counting all 3000 versions would give 3595 bytes
  // and make the filter three times as large without ruling out more of what matters.
  EXPECT_EQ(le_u32(b, footer + 20), 8u + 1199);
  EXPECT_EQ(le_u32(b, le_u64(b, footer + 12)), 7u);  // hash count
  EXPECT_EQ(le_u64(b, 12), 3000u);                   // every version is stored
}

}  // namespace
}  // namespace quivel_core
