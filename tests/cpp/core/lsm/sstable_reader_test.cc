// Reading SSTable files: lookups and scans over several versions of a key,
// the block pool on the read path, and damage detection at open and per block.

#include "core/lsm/sstable.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/crc32.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/metrics.h"
#include "sstable_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

// The helpers read through one pool and one metrics object, under the SSTable id held in id_.
// GoogleTest builds a fresh fixture for each test, so the hit, miss and byte counters start from
// zero and a test may compare them with exact numbers.
class SSTableReaderTest : public TempDirTest {
 protected:
  SSTableReader open_ok(const std::filesystem::path& p) {
    auto r = SSTableReader::open(p);
    if (!r) ADD_FAILURE() << r.error();
    return std::move(*r);
  }

  // A failed read is recorded as a test failure and then returned as nullopt, which looks like an
  // absent key, so a test that expects an error calls get_cached itself. Blocks are cached under
  // id_: the reader passed in must belong to the file written under that id, or the pool may
  // answer with another file's blocks.
  std::optional<SSTableEntry> get(const SSTableReader& r, std::string_view key, std::uint64_t seq) {
    auto got = r.get_cached(pool_, metrics_, id_, key, seq);
    if (!got) ADD_FAILURE() << got.error();
    return got ? *got : std::nullopt;
  }

  // Covers start up to but not including end, as of seq; an empty end means no upper bound. An
  // error becomes a recorded failure and an empty vector, so a test of a failing scan calls
  // scan_range_cached itself.
  std::vector<SSTableEntry> scan(const SSTableReader& r, std::string_view start, std::string_view end,
                                 std::uint64_t seq) {
    auto got = r.scan_range_cached(pool_, metrics_, id_, start, end, seq);
    if (!got) ADD_FAILURE() << got.error();
    return got ? *got : std::vector<SSTableEntry>{};
  }

  // A put takes 25 bytes plus its key and value, and a block adds 12, so "a1" and "b9" together
  // would need 28 + 28 + 12 = 68 bytes and are split. Much shorter entries would break the rule of
  // one per block: two puts of an empty key and value need 62 bytes and fit.
  static SSTableWriterOptions tiny_blocks() {
    SSTableWriterOptions o;
    o.block_size = 64;  // one entry per block
    return o;
  }

  // A test that writes a file again under the same name reads it under a
  // new id: the pool knows blocks by (id, offset), and ids are never reused.
  std::filesystem::path write_new(const std::vector<SSTableEntry>& entries, const SSTableWriterOptions& options) {
    // Raised before use, so that the file name and the id under which get and scan read agree: the
    // first call writes 2.sst and its blocks are cached under id 2.
    ++id_;
    return write(entries, options, std::to_string(id_) + ".sst");
  }

  BufferPool pool_{1 << 20, 0};
  LsmMetrics metrics_;
  // Tests that call write() directly leave this at 1. That is why some of them can pass a literal
  // 1 to the reader and still share cached blocks with get and scan.
  std::uint64_t id_ = 1;
};

// Several versions of "b", newest first; with one entry per block they run over several blocks.
std::vector<SSTableEntry> versioned() {
  // The order is the one the writer demands: key ascending, then seq descending, then op_index
  // descending, so in commit 5 operation 2 stands before operation 1. With one entry per block,
  // "a" is block 0, "b" runs from block 1 to 5 and "c" is block 6; tests that damage block 1 hit
  // the newest "b".
  return {put("a", "a1", 4),     put("b", "b9", 9),       put("b", "b5.2", 5, 2), put("b", "b5.1", 5, 1),
          del("b", 3),           put("b", "b1", 1),       put("c", "c7", 7)};
}

// The same questions go to two layouts. With default options the entries share one block; with
// tiny blocks the search for an older version of "b" has to go on into later blocks.
TEST_F(SSTableReaderTest, PointReadReturnsTheNewestVisibleVersion) {
  for (const auto& opts : {SSTableWriterOptions{}, tiny_blocks()}) {
    auto r = open_ok(write_new(versioned(), opts));
    struct Case {
      std::uint64_t seq;
      std::optional<SSTableEntry> want;
    };
    // A read at seq takes the first version whose seq is not above it. At 8, version 9 is passed
    // over and operation 2 of commit 5 wins. At 4 the answer is the deletion made at 3, returned
    // as an entry: nullopt means that no version is visible, not that the key was deleted.
    const Case cases[] = {
        {100, put("b", "b9", 9)},  {9, put("b", "b9", 9)},  {8, put("b", "b5.2", 5, 2)},
        {5, put("b", "b5.2", 5, 2)}, {4, del("b", 3)},        {3, del("b", 3)},
        {2, put("b", "b1", 1)},    {0, std::nullopt},  // older than every version: absent
    };
    for (const auto& c : cases) EXPECT_EQ(get(r, "b", c.seq), c.want) << c.seq;
    // "a" is in the file but was written at 4, so at 3 it is absent. The absent keys further down
    // lie between two present keys ("bb"), before the first ("") and after the last ("d").
    EXPECT_EQ(get(r, "a", 3), std::nullopt);
    EXPECT_EQ(get(r, "c", 7), put("c", "c7", 7));
    EXPECT_EQ(get(r, "bb", 100), std::nullopt);
    EXPECT_EQ(get(r, "", 100), std::nullopt);
    EXPECT_EQ(get(r, "d", 100), std::nullopt);
  }
}

// Keys asked in ascending order through one AscendingBlock, which resumes
// the search of the block it read last, find what a point read of each
// finds: generated files of keys with several versions (some running over
// blocks), deletions and absent keys between them, in small and default
// blocks, stored plain and compressed, at several read sequences, with keys
// asked twice and keys skipped.
TEST_F(SSTableReaderTest, AscendingReadsFindWhatPointReadsFind) {
  // The seed is fixed and the output of mt19937 is set by the standard, so each run builds the
  // same files and asks the same questions, and a failure can be repeated.
  std::mt19937 rng(17);
  SSTableWriterOptions zstd;
  zstd.compression = CompressionV2::zstd(3);
  SSTableWriterOptions small_zstd = tiny_blocks();
  small_zstd.compression = CompressionV2::zstd(3);
  SSTableWriterOptions mid;
  // A put of these keys takes about 40 bytes, so seven fit (7 x 40 + 12 = 292) and a key with
  // twelve versions has to run over a block boundary. This adds the case of blocks that hold
  // several keys and also cut one in two.
  mid.block_size = 300;
  for (const auto& opts : {SSTableWriterOptions{}, tiny_blocks(), zstd, small_zstd, mid}) {
    std::vector<SSTableEntry> entries;
    std::vector<std::string> asked;
    for (int k = 0; k < 400; ++k) {
      // Present keys get even numbers and absent ones odd. The zero padding makes string order the
      // same as numeric order, which both the writer and the ascending reads depend on.
      const std::string key = fmt::format("k{:05}", 2 * k);
      asked.push_back(key);
      asked.push_back(fmt::format("k{:05}", 2 * k + 1));  // absent, between two keys
      const int versions = 1 + static_cast<int>(rng() % (k % 50 == 0 ? 12 : 3));
      std::uint64_t seq = 40;
      for (int v = 0; v < versions; ++v) {
        // Stepping down by 1 to 3 gives distinct versions, newest first, as the writer needs.
        // Three versions end at 40 - 9 = 31 or above, so the read at 30 finds such keys absent and
        // only the long runs of every fiftieth key can still answer.
        seq -= 1 + rng() % 3;
        entries.push_back(rng() % 5 == 0 ? del(key, seq) : put(key, key + "/" + std::to_string(seq), seq));
      }
    }
    asked.insert(asked.begin(), "a");  // before every key
    asked.push_back("z");              // after every key
    auto r = open_ok(write_new(entries, opts));
    for (const std::uint64_t seq : {std::uint64_t{100}, std::uint64_t{37}, std::uint64_t{30}, std::uint64_t{5}}) {
      // Each pass needs a fresh position, because the list of keys starts again at "a" and the
      // block remembered from the pass before lies near the end of the file.
      SSTableReader::AscendingBlock at;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        // Some keys are skipped, some asked twice.
        if (rng() % 4 == 0) continue;
        // The bound is drawn anew at each check. 0 is below both outcomes, so a key that was not
        // skipped is asked at least once; the check at 1 passes when the draw gives 2, about one
        // time in six.
        for (int twice = 0; twice < (rng() % 6 == 0 ? 2 : 1); ++twice) {
          auto ascending = r.get_ascending(pool_, metrics_, id_, asked[i], seq, at);
          ASSERT_TRUE(ascending.has_value()) << ascending.error();
          EXPECT_EQ(*ascending, get(r, asked[i], seq)) << asked[i] << " at " << seq;
        }
      }
    }
  }
}

// A damaged block fails an ascending read as it fails a point read, and
// the reader goes on once the block is whole again.
TEST_F(SSTableReaderTest, AscendingReadsMeetADamagedBlockAsPointReadsDo) {
  auto p = write_new(versioned(), tiny_blocks());
  auto r = open_ok(p);
  const std::string good = file_bytes(p);
  std::string bad = good;
  // After 8 bytes of block header and the entry's kind byte, offset 10 is the second byte of the
  // seq, so the flip turns 9 into 16393. Without the block checksum the read at 100 would pass
  // over this version and quietly answer with an older one.
  bad[r.index()[1].offset + 10] ^= 0x40;
  write_file(p, bad);
  SSTableReader::AscendingBlock at;
  auto first = r.get_ascending(pool_, metrics_, id_, "a", 100, at);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, put("a", "a1", 4));
  // The same position object is used before, during and after the failure, so a failed read must
  // leave neither the bad bytes in it nor a place beyond the block. The point read that follows
  // can fail only if the bad block was not put into the pool either.
  auto damaged = r.get_ascending(pool_, metrics_, id_, "b", 100, at);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), r.get_cached(pool_, metrics_, id_, "b", 100).error().message());
  write_file(p, good);
  auto mended = r.get_ascending(pool_, metrics_, id_, "b", 100, at);
  ASSERT_TRUE(mended.has_value()) << mended.error();
  EXPECT_EQ(*mended, put("b", "b9", 9));
}

TEST_F(SSTableReaderTest, ScanReturnsEachKeyOnceAtItsNewestVisibleVersion) {
  for (const auto& opts : {SSTableWriterOptions{}, tiny_blocks()}) {
    auto r = open_ok(write_new(versioned(), opts));
    EXPECT_EQ(scan(r, "", "", 100), (std::vector{put("a", "a1", 4), put("b", "b9", 9), put("c", "c7", 7)}));
    // "c" was written at 7 and is not visible at 6, so it is left out, while "b" falls back from
    // version 9 to the later operation of commit 5.
    EXPECT_EQ(scan(r, "", "", 6), (std::vector{put("a", "a1", 4), put("b", "b5.2", 5, 2)}));
    EXPECT_EQ(scan(r, "", "", 3), (std::vector{del("b", 3)}));  // deletions are returned
    EXPECT_EQ(scan(r, "b", "c", 2), (std::vector{put("b", "b1", 1)}));
    EXPECT_EQ(scan(r, "a0", "", 100), (std::vector{put("b", "b9", 9), put("c", "c7", 7)}));  // empty end: to the end
    EXPECT_EQ(scan(r, "b", "", 100), (std::vector{put("b", "b9", 9), put("c", "c7", 7)}));
    EXPECT_TRUE(scan(r, "c0", "", 100).empty());
    // The end key itself is excluded: "a" is in the file and visible at 100, yet a scan up to "a"
    // finds nothing.
    EXPECT_TRUE(scan(r, "", "a", 100).empty());
    EXPECT_TRUE(scan(r, "", "", 0).empty());
  }
}

// The empty string is an ordinary key that sorts before the others, so neither a point read nor
// key_range may take it for "no key". In a scan an empty start is simply the smallest key; only an
// empty end has a special meaning.
TEST_F(SSTableReaderTest, TheEmptyKeyIsAKey) {
  auto r = open_ok(write({put("", "e2", 2), put("", "e1", 1), put("x", "x", 1)}, tiny_blocks()));
  EXPECT_EQ(get(r, "", 5), put("", "e2", 2));
  EXPECT_EQ(get(r, "", 1), put("", "e1", 1));
  EXPECT_EQ(scan(r, "", "", 1), (std::vector{put("", "e1", 1), put("x", "x", 1)}));
  EXPECT_EQ(r.key_range(), (std::pair<std::string, std::string>{"", "x"}));
}

// The two entries do not fit one 64-byte block (27 + 27 + 12 = 66), so the blocks cover "a" to "a"
// and "c" to "c". "b" lies in neither range and the index alone answers. The pool must not even be
// asked, as that would count as a miss.
TEST_F(SSTableReaderTest, KeyBetweenTwoBlocksReadsNoBlock) {
  SSTableWriterOptions opts = tiny_blocks();
  opts.bloom_enabled = false;  // nothing rules the key out before the index does
  auto r = open_ok(write({put("a", "1", 1), put("c", "3", 1)}, opts));
  ASSERT_EQ(r.index().size(), 2u);
  EXPECT_EQ(get(r, "b", 10), std::nullopt);
  EXPECT_EQ(metrics_.sstable_read_bytes.load(), 0u);
  EXPECT_EQ(pool_.misses(), 0u);
  EXPECT_EQ(pool_.hits(), 0u);
}

TEST_F(SSTableReaderTest, FilterRulesKeysOutWithoutReadingBlocks) {
  std::vector<SSTableEntry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(put("k" + std::to_string(100 + i), "v", 1));
  auto r = open_ok(write(entries));
  ASSERT_TRUE(r.bloom().has_value());
  int ruled_out = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string k = "k1" + std::to_string(i) + "x";  // inside the key range, never written
    // A key the filter admits by mistake may lead to a block read and spoil the zero counters
    // checked after the loop, so it is not asked.
    if (r.bloom()->may_contain(k)) continue;
    ++ruled_out;
    EXPECT_EQ(get(r, k, 10), std::nullopt);
  }
  // This keeps the loop honest: with a filter that admitted nearly everything, it would pass
  // without having checked a read. At a false positive rate of about 1%, some 198 of the 200 keys
  // should be ruled out.
  EXPECT_GT(ruled_out, 150);
  EXPECT_EQ(pool_.misses() + pool_.hits(), 0u);
  EXPECT_EQ(metrics_.sstable_read_bytes.load(), 0u);
}

TEST_F(SSTableReaderTest, BlocksComeFromThePoolOnceWarm) {
  auto r = open_ok(write(versioned(), tiny_blocks()));
  auto first = r.read_block_cached(pool_, metrics_, 7, 0);
  ASSERT_TRUE(first.has_value());
  // The counter grows by the stored size of the block, its header and checksum included: 8 + 28 +
  // 4 = 40 bytes for the single entry "a".
  EXPECT_EQ(metrics_.sstable_read_bytes.load(), r.index()[0].length);
  EXPECT_EQ(pool_.misses(), 1u);
  auto again = r.read_block_cached(pool_, metrics_, 7, 0);
  ASSERT_TRUE(again.has_value());
  // Both results point to the same block, so a hit costs neither a file read nor a copy of the
  // bytes.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(pool_.hits(), 1u);
  EXPECT_EQ(metrics_.sstable_read_bytes.load(), r.index()[0].length);
  // Another SSTable id is another block identity.
  ASSERT_TRUE(r.read_block_cached(pool_, metrics_, 8, 0).has_value());
  EXPECT_EQ(pool_.misses(), 2u);
  EXPECT_EQ(r.read_block_cached(pool_, metrics_, 7, r.index().size()).error().message(),
            "invalid format: SSTable index out of bounds");

  // The outer dereference unwraps the result, the inner one the handle to the cached block.
  // decode_block_entries takes the block in its stored form, with header and checksum.
  auto entries = r.decode_block_entries(**first);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector{put("a", "a1", 4)}));
}

// What a merge reads: the block as stored, each checked, into one buffer, with the pool left as it was.
TEST_F(SSTableReaderTest, UncachedBlockReadsPassThePoolBy) {
  const auto p = write(versioned(), tiny_blocks());
  auto r = open_ok(p);
  // One buffer serves all the reads, so each must replace both content and length. The 42-byte
  // block of "b5.1" is followed by the shorter one of the deletion, where bytes left over from the
  // block before would fail the comparison.
  std::string block;
  for (std::size_t i = 0; i < r.index().size(); ++i) {
    ASSERT_TRUE(r.read_block_uncached(i, block).has_value()) << i;
    EXPECT_EQ(block, file_bytes(p).substr(r.index()[i].offset, r.index()[i].length)) << i;
  }
  EXPECT_EQ(pool_.len(), 0u);
  EXPECT_EQ(pool_.misses(), 0u);
  EXPECT_EQ(r.read_block_uncached(r.index().size(), block).error().message(),
            "invalid format: SSTable index out of bounds");

  // The patched byte belongs to the seq of the entry in block 1. Block 0 is then read into the
  // same buffer, to show that a refused block leaves nothing behind that disturbs the next read.
  patch_byte(p, r.index()[1].offset + 10, 'X');
  EXPECT_TRUE(r.read_block_uncached(1, block).error().is<Error::ChecksumMismatch>());
  ASSERT_TRUE(r.read_block_uncached(0, block).has_value());
  EXPECT_EQ(r.decode_block_entries(block), (std::vector{put("a", "a1", 4)}));
}

TEST_F(SSTableReaderTest, DecodeBlockErrors) {
  auto r = open_ok(write({put("a", "1", 1)}));
  // Wraps entry bytes as a stored block: count, byte length, the entries, and a checksum over
  // everything before it. Length and checksum are right by construction, so a case built with it
  // fails for what is wrong in its count or entries.
  auto frame = [](std::uint32_t count, std::string entries) {
    std::string b;
    BinaryWriter w;
    w.u32(count);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    b = w.take() + entries;
    BinaryWriter c;
    c.u32(crc32(b));
    return b + c.data();
  };
  std::string one;
  encode_entry(one, "key", std::string_view("value"), 3, 4);
  std::string deletion;
  encode_entry(deletion, "gone", std::nullopt, 2, 0);
  // The first byte of an entry is its kind. A put has 0 there, and 2 is no known kind.
  std::string bad_kind = one;
  bad_kind[0] = 2;
  // The smallest block is 4 + 4 + 4 = 12 bytes, so 11 is one short. The entry has 25 bytes of
  // fixed fields, 3 of key and 5 of value: cut to 24 bytes it loses part of the fixed fields, cut
  // to 32 only the last byte of the value.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(11, '\0'), "invalid format: SSTable block too small"},
      {frame(2, one), "invalid format: SSTable entry count mismatch"},
      {frame(1, one.substr(0, 24)), "invalid format: SSTable entry truncated"},
      {frame(1, one.substr(0, one.size() - 1)), "invalid format: SSTable entry truncated (kv)"},
      {frame(1, bad_kind), "invalid format: unknown SSTable entry type"},
  };
  for (const auto& [block, msg] : cases) {
    auto d = r.decode_block_entries(block);
    ASSERT_FALSE(d.has_value()) << msg;
    EXPECT_EQ(d.error().message(), msg);
  }
  auto ok = r.decode_block_entries(frame(2, one + deletion));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (std::vector{put("key", "value", 3, 4), del("gone", 2)}));
  // Count 0 without entry bytes is exactly the 12-byte minimum; it decodes to an empty list, not
  // to an error.
  EXPECT_TRUE(r.decode_block_entries(frame(0, ""))->empty());
}

// How a block is unpacked follows from the file the reader was opened on, so a zstd file has to be
// opened first, although the block under test is made by hand.
TEST_F(SSTableReaderTest, ZstdDecompressionFailureIsReported) {
  SSTableWriterOptions opts;
  opts.compression = CompressionV2::zstd(3);
  auto r = open_ok(write({put("a", "1", 1)}, opts));
  // The length is given because the literal holds zero bytes, at which it would otherwise end. The
  // header says one entry of 27 bytes, which is what this file's entry takes unpacked, and 8 bytes
  // that are no zstd frame follow. The right checksum added below lets the block get as far as
  // decompression.
  const std::string block("\x01\0\0\0\x1b\0\0\0not zstd", 16);
  BinaryWriter c;
  c.u32(crc32(block));
  auto d = r.decode_block_entries(block + c.data());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "invalid format: SSTable decompression failed: DecompressionFailed { algorithm: 2 }");
}

TEST_F(SSTableReaderTest, MissingFileIsAnIoError) {
  auto r = SSTableReader::open(file("absent.sst"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<Error::Io>());
}

TEST_F(SSTableReaderTest, FileOf79BytesIsTooSmall) {
  // A header of 32 bytes and a footer of 48 make 80, so 79 is the largest size that cannot hold
  // both.
  write_file(file(), std::string(79, 'Q'));
  EXPECT_EQ(SSTableReader::open(file()).error().message(), "invalid format: SSTable file too small");
}

// Every single-byte change anywhere in the file is refused at open; none is read as data.
TEST_F(SSTableReaderTest, EveryFlippedByteIsDetectedAtOpen) {
  for (bool bloom : {true, false}) {
    SSTableWriterOptions opts = tiny_blocks();
    opts.bloom_enabled = bloom;
    const std::string good = file_bytes(write(versioned(), opts));
    const std::size_t footer = good.size() - 48;
    const auto p = file("bad.sst");
    write_file(p, good);
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      for (unsigned char mask : {0x01, 0x80}) {
        // The file is damaged in place and mended again before the assertions, so each round
        // differs from the good file in one byte only.
        patch_byte(p, pos, static_cast<char>(good[pos] ^ mask));
        auto r = SSTableReader::open(p);
        patch_byte(p, pos, good[pos]);
        ASSERT_FALSE(r.has_value()) << "byte " << pos << " mask " << int(mask);
        // The file checksum covers everything before the footer. Magic, version and the filter
        // flag (bit 0 of byte 6) have checks of their own that speak earlier, and the footer lies
        // outside the checksum, so for those either kind of error will do. The other flag bits
        // tried here must give the checksum error.
        const bool checksummed = (pos >= 8 && pos < footer) || (pos >= 6 && pos < 8 && !(pos == 6 && mask == 1));
        if (checksummed) {
          EXPECT_TRUE(r.error().is<Error::ChecksumMismatch>()) << pos << ": " << r.error();
        } else {
          EXPECT_TRUE(r.error().is<Error::InvalidFormat>() || r.error().is<Error::ChecksumMismatch>())
              << pos << ": " << r.error();
        }
      }
    }
  }
}

// Each change lowers a field (clears its byte's lowest set bit), so every
// case has one expected outcome.
TEST_F(SSTableReaderTest, DamageMessagesOfTheFixedFields) {
  const std::string good = file_bytes(write(versioned()));
  const std::size_t footer = good.size() - 48;
  struct Case {
    std::size_t pos;
    const char* msg;
  };
  // The messages also fix the order of the checks. A changed magic, version or filter flag breaks
  // the file checksum too, yet the more precise message has to win. In the footer, the 26-byte
  // index ends where the filter starts and the filter ends at the footer: lowering the index
  // length to 24 leaves a gap of 2 bytes, lowering the filter offset makes the two overlap.
  const Case cases[] = {
      {0, "invalid format: SSTable header magic mismatch"},
      {3, "invalid format: SSTable header magic mismatch"},
      {4, "invalid format: unsupported SSTable version: 0"},
      {6, "invalid format: SSTable bloom presence mismatch between header flag and footer size"},
      {20, "checksum mismatch"},          // header counts are covered by the file checksum
      {40, "checksum mismatch"},          // the block
      {footer - 1, "checksum mismatch"},  // the filter
      {footer + 0, "invalid format: SSTable sections do not end at the footer"},   // index offset
      {footer + 8, "invalid format: SSTable sections do not end at the footer"},   // index length
      {footer + 12, "invalid format: SSTable index and bloom ranges overlap"},     // filter offset
      {footer + 20, "invalid format: SSTable sections do not end at the footer"},  // filter length
      {footer + 24, "invalid format: SSTable footer sequence range does not match the entries"},
      {footer + 32, "invalid format: SSTable footer sequence range does not match the entries"},
      {footer + 39, "invalid format: SSTable footer sequence range does not match the entries"},
      {footer + 40, "checksum mismatch"},
      {footer + 44, "invalid format: SSTable footer magic mismatch"},
      {footer + 47, "invalid format: SSTable footer magic mismatch"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    const auto byte = static_cast<unsigned char>(bad[c.pos]);
    // byte & (~byte + 1) keeps only the lowest set bit: 26 is binary 11010 and gives 2, so the
    // index length becomes 24. A zero byte has no such bit and gets bit 0 set instead, as happens
    // in the top byte of the highest seq at footer + 39.
    const unsigned char lowest = byte == 0 ? 1 : static_cast<unsigned char>(byte & (~byte + 1));
    bad[c.pos] = static_cast<char>(byte ^ lowest);
    write_file(file("bad.sst"), bad);
    auto r = SSTableReader::open(file("bad.sst"));
    ASSERT_FALSE(r.has_value()) << c.pos;
    EXPECT_EQ(r.error().message(), c.msg) << c.pos;
  }
}

// Files whose checksum is intact but whose header or footer disagree with
// the layout: the checks behind the whole-file checksum.
TEST_F(SSTableReaderTest, InconsistentSealedFilesAreRefused) {
  const std::string good = file_bytes(write(versioned()));
  const std::size_t footer = good.size() - 48;
  const std::uint64_t index_offset = le_u64(good, footer);
  const std::uint64_t index_len = le_u32(good, footer + 8);
  const std::uint64_t bloom_offset = le_u64(good, footer + 12);
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    const char* msg;
  };
  // The overflow cases need a check of their own: an offset of 2^64 - 3 plus the 26 bytes of the
  // index wraps round to 23, which a plain comparison of the end with the footer would accept.
  const Case cases[] = {
      {"version 2", [](std::string& b) { b[4] = 2; }, "invalid format: unsupported SSTable version: 2"},
      {"index overflow", [&](std::string& b) { set_u64(b, footer, ~std::uint64_t{0} - 2); },
       "invalid format: SSTable index range overflow"},
      {"index before header", [&](std::string& b) { set_u64(b, footer, 8); },
       "invalid format: SSTable index range is out of bounds"},
      {"index past footer", [&](std::string& b) { set_u32(b, footer + 8, 0xffff); },
       "invalid format: SSTable index range is out of bounds"},
      {"bloom overflow", [&](std::string& b) { set_u64(b, footer + 12, ~std::uint64_t{0}); },
       "invalid format: SSTable bloom range overflow"},
      {"bloom before header", [&](std::string& b) { set_u64(b, footer + 12, 4); },
       "invalid format: SSTable bloom range is out of bounds"},
      {"bloom overlaps index", [&](std::string& b) { set_u64(b, footer + 12, index_offset + index_len - 1); },
       "invalid format: SSTable index and bloom ranges overlap"},
      {"bloom not after index", [&](std::string& b) { set_u64(b, footer + 12, bloom_offset + 1);
                                                     // One byte off the length makes up for the offset
                                                     // moved by one, so the filter still ends at the
                                                     // footer. What is wrong is the one-byte gap after
                                                     // the index, which a look at the filter's end alone
                                                     // would miss.
                                                     set_u32(b, footer + 20, le_u32(b, footer + 20) - 1); },
       "invalid format: SSTable sections do not end at the footer"},
      {"compression flag 3", [](std::string& b) { b[6] = static_cast<char>(b[6] | 6); },
       "invalid format: unknown SSTable compression flag"},
      {"lz4 flag", [](std::string& b) { b[6] = static_cast<char>(b[6] | 2); },
       "invalid format: SSTable compression unavailable: UnsupportedCompression { algorithm: 3 }"},
      {"block count", [](std::string& b) { set_u32(b, 8, le_u32(b, 8) + 1); },
       "invalid format: SSTable block count mismatch"},
      {"entry count", [](std::string& b) { set_u64(b, 12, le_u64(b, 12) - 1); },
       "invalid format: SSTable header does not match the entries"},
      {"max key length", [](std::string& b) { set_u32(b, 24, 9); },
       "invalid format: SSTable header does not match the entries"},
      {"index first key", [&](std::string& b) { b[index_offset + 4 + 16] = 'Z'; },
       "invalid format: SSTable index keys do not match the blocks"},
      {"index offset", [&](std::string& b) { set_u64(b, index_offset + 4, 33); },
       "invalid format: SSTable blocks do not fill the file"},
      {"block entry count", [](std::string& b) {
         // The first block's count field, with its own checksum kept valid.
         const std::uint32_t len = 8 + le_u32(b, 36) + 4;
         // The count goes from 7 to 2 while the bytes stay, so entries are left over. The block's
         // checksum is its last 4 bytes and covers the rest; if it were not renewed, the case
         // would stop at a checksum mismatch.
         set_u32(b, 32, 2);
         set_u32(b, 32 + len - 4, crc32(std::string_view(b).substr(32, len - 4)));
       },
       "invalid format: SSTable entry count mismatch"},
      {"block checksum", [](std::string& b) { b[32 + 8] ^= 1; }, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    c.edit(bad);
    // Must come after the edit: with the old file checksum, damage before the footer would be
    // reported as a checksum mismatch and the checks meant here would not be reached.
    reseal(bad);
    write_file(file("bad.sst"), bad);
    auto r = SSTableReader::open(file("bad.sst"));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.msg) << c.what;
  }
}

TEST_F(SSTableReaderTest, DamagedIndexOrFilterBehindAValidChecksum) {
  const std::string good = file_bytes(write(versioned()));
  const std::size_t footer = good.size() - 48;
  const std::uint64_t index_offset = le_u64(good, footer);
  const std::uint64_t bloom_offset = le_u64(good, footer + 12);
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    const char* msg;
  };
  // The index of this one-block file is a count, then offset, length and, at byte 16, the length
  // of the first key. The filter is a hash count, then its byte length at 4. A number too large
  // runs past the section and one too small leaves bytes over; both are refused, so a section has
  // to be used up exactly.
  const Case cases[] = {
      {"index count", [&](std::string& b) { set_u32(b, index_offset, 99); },
       "invalid format: SSTable block/index truncated"},
      {"index key length", [&](std::string& b) { set_u32(b, index_offset + 16, 500); },
       "invalid format: SSTable index truncated (first key)"},
      {"index count low", [&](std::string& b) { set_u32(b, index_offset, 0); },
       "invalid format: SSTable index block has trailing bytes"},
      {"bloom length", [&](std::string& b) { set_u32(b, bloom_offset + 4, 1000); },
       "invalid format: SSTable bloom truncated"},
      {"bloom short", [&](std::string& b) { set_u32(b, bloom_offset + 4, 0); },
       "invalid format: SSTable bloom has trailing bytes"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    c.edit(bad);
    reseal(bad);
    write_file(file("bad.sst"), bad);
    auto r = SSTableReader::open(file("bad.sst"));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.msg) << c.what;
  }
}

// A block damaged after the reader was opened fails its own checksum, is
// not cached, and the reader stays usable.
TEST_F(SSTableReaderTest, BlockDamagedAfterOpenIsReportedNotCached) {
  auto p = write(versioned(), tiny_blocks());
  auto r = open_ok(p);
  const std::string good = file_bytes(p);
  // Read under id 1, which is also the value of id_ here, so the get further down finds this block
  // in the pool.
  ASSERT_TRUE(r.read_block_cached(pool_, metrics_, 1, 0).has_value());  // block 0 is warm
  std::string bad = good;
  bad[r.index()[1].offset + 10] ^= 0x40;
  write_file(p, bad);

  auto damaged = r.get_cached(pool_, metrics_, 1, "b", 100);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "checksum mismatch");
  EXPECT_EQ(pool_.len(), 1u);
  EXPECT_EQ(get(r, "a", 100), put("a", "a1", 4));  // the warm block needs no read
  // Block 0 comes from the pool and block 1 from the damaged file. The scan returns the error and
  // not the entries it had found by then.
  auto scan = r.scan_range_cached(pool_, metrics_, 1, "", "", 100);
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().is<Error::ChecksumMismatch>());

  write_file(p, good);
  // A failure is not remembered: once the good bytes are back, the same reader finds the key under
  // the same id.
  EXPECT_EQ(get(r, "b", 100), put("b", "b9", 9));
  // Reopening the damaged file is refused by the whole-file checksum.
  write_file(p, bad);
  EXPECT_TRUE(SSTableReader::open(p).error().is<Error::ChecksumMismatch>());
}

TEST_F(SSTableReaderTest, CachedBlocksAreNotReadOrVerifiedAgain) {
  auto r = open_ok(write(versioned(), tiny_blocks()));
  auto all = scan(r, "", "", 100);
  const std::uint64_t read_once = metrics_.sstable_read_bytes.load();
  // The blocks fill the file from the end of the 32-byte header to the index, so this difference
  // is their stored size in total. A block skipped or read twice would change the sum.
  EXPECT_EQ(read_once, r.footer().index_offset - 32);  // every block once
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scan(r, "", "", 100), all);
  EXPECT_EQ(metrics_.sstable_read_bytes.load(), read_once);
}

TEST_F(SSTableReaderTest, ColdPoolStillServesReads) {
  // The pool turns the block away, but the read still has to return what it fetched. Code on the
  // read path cannot count on finding a block in the pool after reading it.
  BufferPool none(0, 0);  // caches nothing
  auto r = open_ok(write(versioned(), tiny_blocks()));
  auto got = r.get_cached(none, metrics_, 1, "c", 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, put("c", "c7", 7));
  EXPECT_GT(none.rejected(), 0u);
}

TEST_F(SSTableReaderTest, OneReaderServesManyThreads) {
  std::vector<SSTableEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "key" + std::to_string(10000 + i);
    entries.push_back(put(k, "new" + std::to_string(i), 20));
    entries.push_back(put(k, "old" + std::to_string(i), 10));
  }
  SSTableWriterOptions opts;
  opts.compression = CompressionV2::zstd(1);
  auto r = open_ok(write(entries, opts));
  BufferPool small(16 * 1024, 0);  // forces reads from the file as well as hits
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable goes on changing while the threads run.
    // Even threads read at 25 and must see the put at 20, odd ones read at 15 and must see the one
    // at 10. Threads 0 and 3 walk the same keys from 3 on, at different seqs, and so ask for the
    // same blocks.
    threads.emplace_back([&, t] {
      for (int i = t; i < 2000; i += 3) {
        const std::string k = "key" + std::to_string(10000 + i);
        auto got = r.get_cached(small, metrics_, 1, k, t % 2 == 0 ? 25 : 15);
        const std::string want = (t % 2 == 0 ? "new" : "old") + std::to_string(i);
        if (!got || !*got || (*got)->value != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SSTableReaderTest, ReadsBackWhatWasWritten) {
  std::vector<SSTableEntry> entries;
  std::uint32_t x = 7;
  std::set<std::string> keys;
  while (keys.size() < 3000) {
    // A fixed generator whose arithmetic wraps at 32 bits, so the keys are the same on each run.
    // The set drops duplicates and hands the keys out in the unsigned byte order the writer
    // demands.
    x = x * 1103515245u + 12345u;
    keys.insert(std::string(1 + x % 13, static_cast<char>('a' + (x >> 8) % 26)) + std::to_string(x >> 16));
  }
  std::uint64_t seq = 1;
  for (const auto& k : keys) {
    if (seq % 5 == 0) {
      entries.push_back(del(k, seq));
    } else {
      // Values are up to 299 bytes long and filled with the low byte of the seq, so they include
      // zero bytes (seq 256) and bytes above 0x7f. A seq divisible by 300 is also divisible by 5
      // and becomes a deletion, so no value here is empty.
      entries.push_back(put(k, std::string(seq % 300, static_cast<char>(seq)), seq));
    }
    ++seq;
  }
  for (auto compression : {CompressionV2::none(), CompressionV2::zstd(3)}) {
    SSTableWriterOptions opts;
    opts.compression = compression;
    auto r = open_ok(write_new(entries, opts));
    EXPECT_EQ(r.header().entry_count, entries.size());
    EXPECT_EQ(r.footer().min_seq, 1u);
    EXPECT_EQ(r.footer().max_seq, entries.size());
    EXPECT_EQ(r.key_range(), (std::pair{entries.front().key, entries.back().key}));
    // Each key has a single version, so a scan at the highest possible seq must give back the
    // whole list, deletions included.
    EXPECT_EQ(scan(r, "", "", ~std::uint64_t{0}), entries);
    for (std::size_t i = 0; i < entries.size(); i += 97) {
      EXPECT_EQ(get(r, entries[i].key, entries[i].seq), entries[i]);
      // Just below the seq of its only version a key is absent. For the first entry this is a read
      // at seq 0.
      EXPECT_EQ(get(r, entries[i].key, entries[i].seq - 1), std::nullopt);
    }
    // Joined together, the blocks must give the same list in the same order, with nothing lost or
    // doubled where one block ends and the next begins. The first and last key of each block must
    // match the index, since lookups choose their block by those keys.
    std::vector<SSTableEntry> from_blocks;
    for (std::size_t b = 0; b < r.index().size(); ++b) {
      auto block = r.read_block_cached(pool_, metrics_, id_, b);
      ASSERT_TRUE(block.has_value());
      auto decoded = r.decode_block_entries(**block);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->front().key, r.index()[b].first_key);
      EXPECT_EQ(decoded->back().key, r.index()[b].last_key);
      from_blocks.insert(from_blocks.end(), decoded->begin(), decoded->end());
    }
    EXPECT_EQ(from_blocks, entries);
  }
}

}  // namespace
}  // namespace quivel_core
