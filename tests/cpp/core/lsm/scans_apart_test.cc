// Scans of one read-only LSM transaction stepped on threads of their own
// at once, each after its first step on the opening thread, while another
// transaction commits, freezes the memtable and flushes: every scan yields
// its snapshot's pairs, as it does alone. A scan reads its memtables,
// tables, table readers and the block pool next to the others, so the
// pool is kept small enough that they evict each other's blocks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kv/any.h"
#include "core/lsm/lsm_kv.h"
#include "temp_dir.h"

namespace quivel_core {
namespace {

using Model = std::map<std::string, std::string>;

constexpr int kKeys = 1500;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

LsmConfig apart_config(CompressionV2 compression) {
  LsmConfig c;
  c.container = ContainerMode::off();
  c.wal.segment_size = 4 << 20;
  c.wal.max_segments = 4;
  c.wal.sync_mode = WalSyncMode::never();
  c.block_size = 256;
  c.compression = compression;
  // Only a commit of large values freezes the memtable.
  c.memtable_flush_threshold = 1 << 20;
  c.max_immutable_memtables = 8;
  c.buffer_pool_capacity = 8 << 10;
  c.background_merges = false;  // the tables stay as the commits left them
  return c;
}

// Commits `writes` (a value, or none for a deletion) in one transaction
// and applies them to `model`.
void commit(LsmKV& kv, Model& model, const std::vector<std::pair<std::string, std::optional<std::string>>>& writes) {
  auto t = kv.begin(TxnMode::ReadWrite);
  for (const auto& [key, value] : writes) {
    if (value) {
      ASSERT_TRUE(t.put(key, *value));
      model[key] = *value;
    } else {
      ASSERT_TRUE(t.del(key));
      model.erase(key);
    }
  }
  auto r = t.commit_self();
  ASSERT_TRUE(r) << r.error().message();
}

// A round of writes over the "k" keys: every `step`-th key from `offset`
// rewritten, every `gap`-th deleted.
void round_of(LsmKV& kv, Model& model, int offset, int step, int gap, const std::string& tag) {
  std::vector<std::pair<std::string, std::optional<std::string>>> writes;
  for (int i = offset; i < kKeys; i += step) {
    if (i % gap == 0) {
      writes.emplace_back(key_of(i), std::nullopt);
    } else {
      writes.emplace_back(key_of(i), std::string(20 + i % 50, static_cast<char>('a' + i % 26)) + tag);
    }
  }
  commit(kv, model, writes);
}

// Large values under "z/" that push the memtable past its threshold.
void freeze(LsmKV& kv, Model& model, const std::string& tag) {
  std::vector<std::pair<std::string, std::optional<std::string>>> writes;
  for (int i = 0; i < 20; ++i) writes.emplace_back("z/" + tag + std::to_string(i), std::string(60'000, 'p'));
  commit(kv, model, writes);
}

std::vector<KVPair> pairs_in(const Model& model, const std::string& start, const std::string& end) {
  std::vector<KVPair> out;
  for (auto it = model.lower_bound(start); it != model.end() && it->first < end; ++it) {
    out.push_back(KVPair{it->first, it->second});
  }
  return out;
}

// Three tables, each of a round over all "k" keys and a range of its own
// ("t1/" ...); a frozen memtable with a round and "f/"; the active
// memtable with a round and "m/". Each of "t1/", "f/" and "m/" is read
// from its one source straight through.
void build(LsmKV& kv, Model& model) {
  for (int table = 1; table <= 3; ++table) {
    round_of(kv, model, table - 1, table, 7 + table, "t" + std::to_string(table));
    std::vector<std::pair<std::string, std::optional<std::string>>> own;
    for (int i = 0; i < 300; ++i) own.emplace_back("t" + std::to_string(table) + "/" + key_of(i), "table value");
    commit(kv, model, own);
    ASSERT_TRUE(kv.flush());
  }
  round_of(kv, model, 1, 4, 13, "f");
  std::vector<std::pair<std::string, std::optional<std::string>>> frozen_only;
  for (int i = 0; i < 300; ++i) frozen_only.emplace_back("f/" + key_of(i), "frozen value");
  commit(kv, model, frozen_only);
  freeze(kv, model, "a");
  round_of(kv, model, 2, 5, 17, "m");
  std::vector<std::pair<std::string, std::optional<std::string>>> active_only;
  for (int i = 0; i < 300; ++i) active_only.emplace_back("m/" + key_of(i), "active value");
  commit(kv, model, active_only);
  const auto v = kv.view();
  ASSERT_EQ((*v->levels)[0].size(), 3u);
  ASSERT_EQ(v->frozen.size(), 1u);
  ASSERT_GT(v->active->entry_count(), 0u);
}

// The ranges the scans read: stretches of the "k" keys that meet end to
// end, as a table's row stretches do, the whole store twice, and each
// range that one source alone holds.
std::vector<std::pair<std::string, std::string>> scan_ranges() {
  std::vector<std::pair<std::string, std::string>> ranges;
  constexpr int kStretches = 8;
  for (int s = 0; s < kStretches; ++s) {
    ranges.emplace_back(key_of(s * kKeys / kStretches), s + 1 == kStretches ? "l" : key_of((s + 1) * kKeys / kStretches));
  }
  ranges.emplace_back("", "\xff");
  ranges.emplace_back("", "\xff");
  for (const char* only : {"t1/", "t2/", "t3/", "f/", "m/"}) {
    std::string end = only;
    end.back() = '0';  // the byte after '/'
    ranges.emplace_back(only, end);
  }
  return ranges;
}

struct ApartCase {
  const char* name;
  CompressionV2 compression;
};

class LsmScansApartTest : public testing::TestWithParam<ApartCase> {};

TEST_P(LsmScansApartTest, ScansSteppedOnThreadsAtOnceYieldTheirSnapshot) {
  TempDir dir;
  auto opened = LsmKV::open_with_config(dir.path(), apart_config(GetParam().compression));
  ASSERT_TRUE(opened) << opened.error().message();
  LsmKV& kv = **opened;
  Model model;
  build(kv, model);
  if (HasFatalFailure()) return;
  const auto ranges = scan_ranges();

  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      // The last round's writer flushed: a frozen memtable and an active
      // one with a commit again.
      freeze(kv, model, "s" + std::to_string(round));
      commit(kv, model, {{key_of(round), "active"}, {"m/" + key_of(round), "active"}});
      ASSERT_FALSE(kv.view()->frozen.empty());
    }
    const Model at_begin = model;
    auto reader = kv.begin(TxnMode::ReadOnly);
    std::vector<KVScanPtr> scans;
    std::vector<std::vector<KVPair>> seen(ranges.size());
    for (std::size_t s = 0; s < ranges.size(); ++s) {
      auto scan = reader.scan_range(ranges[s].first, ranges[s].second);
      ASSERT_TRUE(scan) << scan.error().message();
      auto first = (*scan)->next_view();
      ASSERT_TRUE(first) << first.error().message();
      if (*first) seen[s].push_back(KVPair{std::string((*first)->key), std::string((*first)->value)});
      scans.push_back(std::move(*scan));
    }

    // Commits over every source's keys, and a freeze and a flush, while
    // the scans step.
    std::atomic<int> stepping = static_cast<int>(ranges.size());
    const unsigned seed = static_cast<unsigned>(rng());
    std::thread writer([&] {
      std::mt19937 wrng(seed);
      for (int n = 0; stepping.load() > 0 || n < 6; ++n) {
        std::vector<std::pair<std::string, std::optional<std::string>>> writes;
        for (int w = 0; w < 30; ++w) {
          const int i = static_cast<int>(wrng() % kKeys);
          const char* prefixes[] = {"", "t1/", "f/", "m/"};
          const std::string key = std::string(prefixes[wrng() % 4]) + key_of(i % (w % 2 ? 300 : kKeys));
          if (wrng() % 4 == 0) {
            writes.emplace_back(key, std::nullopt);
          } else {
            writes.emplace_back(key, "later " + std::to_string(n));
          }
        }
        commit(kv, model, writes);
        if (n == 2) freeze(kv, model, "r" + std::to_string(round));
        if (n == 4) {
          ASSERT_TRUE(kv.flush());
        }
      }
    });
    std::vector<std::thread> steppers;
    std::vector<std::string> failures(ranges.size());
    for (std::size_t s = 0; s < ranges.size(); ++s) {
      steppers.emplace_back([&, s] {
        for (;;) {
          auto step = scans[s]->next_view();
          if (!step) {
            failures[s] = step.error().message();
            break;
          }
          if (!*step) break;
          seen[s].push_back(KVPair{std::string((*step)->key), std::string((*step)->value)});
        }
        --stepping;
      });
    }
    for (auto& t : steppers) t.join();
    writer.join();

    for (std::size_t s = 0; s < ranges.size(); ++s) {
      EXPECT_EQ(failures[s], "") << ranges[s].first;
      EXPECT_EQ(seen[s], pairs_in(at_begin, ranges[s].first, ranges[s].second)) << ranges[s].first;
    }
    // The stretches together are one scan of the "k" keys.
    std::vector<KVPair> joined;
    for (std::size_t s = 0; s < 8; ++s) joined.insert(joined.end(), seen[s].begin(), seen[s].end());
    EXPECT_EQ(joined, pairs_in(at_begin, "k", "l"));
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, LsmScansApartTest,
                         testing::Values(ApartCase{"Plain", CompressionV2::none()},
                                         ApartCase{"Compressed", CompressionV2::zstd(1)}),
                         [](const testing::TestParamInfo<ApartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quivel_core
