// Scans that start inside a block: the start a block's list of entries
// gives is the one a decode from the block's first entry reaches, and short
// scans and first-pair reads of an LSM store started again and again in the
// same blocks, plain and compressed, in one table or merged over several,
// yield what the store holds.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/kv.h"
#include "core/lsm/block_seek.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"
#include "temp_dir.h"

namespace quivel_core {
namespace {

// The offset a decode from the first entry stops at: the first entry whose
// key is not below `key`.
std::size_t decoded_start(std::string_view entries, std::string_view key) {
  SSTableEntryDecoder decoder(entries);
  SSTableEntryView e;
  for (;;) {
    const std::size_t at = decoder.position();
    auto more = decoder.next(e);
    EXPECT_TRUE(more);
    if (!more || !*more || e.key >= key) return at;
  }
}

TEST(BlockSeekIndexTest, StartsWhereADecodeFromTheFirstEntryStops) {
  // Versions of a key lie together, newest first; "b" has three.
  std::string entries;
  const std::vector<std::pair<std::string, std::uint64_t>> stored = {
      {"a", 1}, {"b", 9}, {"b", 5}, {"b", 2}, {"bb", 3}, {"d", 4}, {std::string("d\0x", 3), 1}, {"f", 8}};
  for (const auto& [key, seq] : stored) encode_entry(entries, key, std::string(seq, 'v'), seq, 0);
  BlockSeekIndex seeks;
  const std::vector<std::string> probes = {"", "a", "a\x01", "b", "ba", "bb", "c", "d", std::string("d\0", 2),
                                           std::string("d\0x", 3), "e", "f", "g", "\xff"};
  // The first start in a block is decoded; the list serves the next ones.
  EXPECT_EQ(seeks.seek(0, entries, "d"), 0u);
  for (const std::string& probe : probes) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(seeks.seek(0, entries, probe), decoded_start(entries, probe));
  }
  EXPECT_EQ(seeks.seek(0, entries, "\xff"), entries.size());
  // Another block of the file has a list of its own.
  std::string other;
  encode_entry(other, "m", std::nullopt, 3, 0);
  encode_entry(other, "p", "x", 2, 0);
  EXPECT_EQ(seeks.seek(1, other, "n"), 0u);
  EXPECT_EQ(seeks.seek(1, other, "n"), decoded_start(other, "n"));
  EXPECT_EQ(seeks.seek(0, entries, "bb"), decoded_start(entries, "bb"));
}

TEST(BlockSeekIndexTest, ABlockThatDoesNotDecodeIsReadFromItsFirstEntry) {
  std::string entries;
  encode_entry(entries, "a", "1", 1, 0);
  encode_entry(entries, "c", "2", 1, 0);
  entries.append("\x07junk", 5);  // a truncated entry after the good ones
  BlockSeekIndex seeks;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seeks.seek(0, entries, "b"), 0u);
}

TEST(BlockSeekIndexTest, ABusyFileForgetsItsOldestBlocks) {
  std::string entries;
  for (char c = 'a'; c <= 'z'; ++c) encode_entry(entries, std::string(1, c), "v", 1, 0);
  BlockSeekIndex seeks;
  for (std::size_t block = 0; block < BlockSeekIndex::kMaxBlocks + 10; ++block) {
    seeks.seek(block, entries, "m");
    seeks.seek(block, entries, "m");
  }
  EXPECT_EQ(seeks.block_count(), BlockSeekIndex::kMaxBlocks);
  // The newest are remembered, with their lists; the oldest start afresh.
  EXPECT_EQ(seeks.seek(BlockSeekIndex::kMaxBlocks + 9, entries, "m"), decoded_start(entries, "m"));
  EXPECT_EQ(seeks.seek(0, entries, "m"), 0u);
}

using Model = std::map<std::string, std::string>;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

LsmConfig small_blocks(CompressionV2 compression) {
  LsmConfig c;
  c.container = ContainerMode::off();
  c.wal.sync_mode = WalSyncMode::never();
  c.block_size = 512;
  c.compression = compression;
  return c;
}

// Writes every `step`-th key from `offset` (every `gap`-th of them deleted)
// in one commit, and flushes it to a table of its own.
void table_of(LsmKV& kv, Model& model, int keys, int offset, int step, int gap, const std::string& tag) {
  auto t = kv.begin(TxnMode::ReadWrite);
  for (int i = offset; i < keys; i += step) {
    if (i % gap == 0) {
      ASSERT_TRUE(t.del(key_of(i)));
      model.erase(key_of(i));
    } else {
      const std::string value = tag + std::string(static_cast<std::size_t>(i % 40), 'v');
      ASSERT_TRUE(t.put(key_of(i), value));
      model[key_of(i)] = value;
    }
  }
  ASSERT_TRUE(t.commit_self());
  ASSERT_TRUE(kv.flush());
}

// Short scans from each key and from between keys, each read twice so that
// the second starts from a block's list, and the first pair of each range;
// also the range of the one key and a range between two keys.
void expect_short_reads(LsmKV& kv, const Model& model, int keys) {
  for (int round = 0; round < 2; ++round) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < keys; ++i) {
      const std::pair<std::string, std::string> ranges[] = {{key_of(i), key_of(i + 3)},
                                                            {key_of(i) + "!", key_of(i + 3)},
                                                            {key_of(i), key_of(i) + std::string(1, '\0')},
                                                            {key_of(i) + "!", key_of(i) + "#"}};
      for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(start + ".." + end);
        auto scan = t.scan_range(start, end);
        ASSERT_TRUE(scan);
        std::vector<KVPair> seen;
        for (;;) {
          auto next = (*scan)->next();
          ASSERT_TRUE(next) << next.error().message();
          if (!*next) break;
          seen.push_back(std::move(**next));
        }
        std::vector<KVPair> expected;
        for (auto it = model.lower_bound(start); it != model.end() && it->first < end; ++it) {
          expected.push_back(KVPair{it->first, it->second});
        }
        ASSERT_EQ(seen, expected);
        std::optional<KVPair> first;
        bool more = false;
        auto found = t.read_first(start, end, [&](const KVView& pair, bool m) {
          first = KVPair{std::string(pair.key), std::string(pair.value)};
          more = m;
        });
        ASSERT_TRUE(found);
        ASSERT_EQ(*found, !expected.empty());
        if (*found) {
          EXPECT_EQ(*first, expected.front());
          EXPECT_EQ(more, expected.size() > 1);
        }
      }
    }
  }
}

class LsmBlockSeekTest : public testing::TestWithParam<CompressionV2> {};

TEST_P(LsmBlockSeekTest, ShortReadsOfOneTableYieldItsPairs) {
  TempDir dir;
  auto opened = LsmKV::open_with_config(dir.path(), small_blocks(GetParam()));
  ASSERT_TRUE(opened) << opened.error().message();
  Model model;
  constexpr int kKeys = 400;
  table_of(**opened, model, kKeys, 0, 1, 9, "a");
  if (HasFatalFailure()) return;
  ASSERT_EQ((*(*opened)->view()->levels)[0].size(), 1u);
  expect_short_reads(**opened, model, kKeys);
}

TEST_P(LsmBlockSeekTest, ShortReadsMergedOverTablesYieldTheNewestVersions) {
  TempDir dir;
  auto opened = LsmKV::open_with_config(dir.path(), small_blocks(GetParam()));
  ASSERT_TRUE(opened) << opened.error().message();
  Model model;
  constexpr int kKeys = 400;
  table_of(**opened, model, kKeys, 0, 1, 1000, "a");
  table_of(**opened, model, kKeys, 1, 2, 5, "b");
  table_of(**opened, model, kKeys, 0, 3, 4, "c");
  if (HasFatalFailure()) return;
  expect_short_reads(**opened, model, kKeys);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LsmBlockSeekTest, testing::Values(CompressionV2::none(), CompressionV2::zstd(1)),
                         [](const testing::TestParamInfo<CompressionV2>& info) {
                           return info.index == 0 ? std::string("Plain") : std::string("Compressed");
                         });

}  // namespace
}  // namespace quivel_core
