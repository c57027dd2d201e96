// Merging SSTables into one: what the merged table answers against what
// its inputs answer, over random inputs, and the outcomes that write no
// table (nothing survives, the stop flag, failures).

#include "core/lsm/table_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/lsm/buffer_pool.h"
#include "core/lsm/metrics.h"
#include "sstable_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
namespace fs = std::filesystem;

using Readers = std::vector<std::shared_ptr<const SSTableReader>>;

// Keys ascending, then newest first: the order of a file.
bool file_order(const SSTableEntry& a, const SSTableEntry& b) {
  return std::forward_as_tuple(a.key, b.seq, b.op_index) < std::forward_as_tuple(b.key, a.seq, a.op_index);
}

bool same_version(const SSTableEntry& a, const SSTableEntry& b) {
  return a.key == b.key && a.seq == b.seq && a.op_index == b.op_index;
}

// What a merge keeps, worked out over all the inputs' versions at once:
// per key, the newest operation of each sequence above keep_from, then the
// newest version at or below it unless that is a deletion with nothing
// older elsewhere.
std::vector<SSTableEntry> expected_merge(std::vector<SSTableEntry> all, std::uint64_t keep_from,
                                         const std::function<bool(std::string_view, std::uint64_t)>& elsewhere) {
  std::sort(all.begin(), all.end(), file_order);
  all.erase(std::unique(all.begin(), all.end(), same_version), all.end());
  std::vector<SSTableEntry> out;
  for (std::size_t b = 0; b < all.size();) {
    std::size_t e = b;
    while (e < all.size() && all[e].key == all[b].key) ++e;
    std::vector<SSTableEntry> newest_of_seq;
    for (std::size_t i = b; i < e; ++i) {
      if (i == b || all[i].seq != all[i - 1].seq) newest_of_seq.push_back(all[i]);
    }
    for (const auto& v : newest_of_seq) {
      if (v.seq > keep_from) out.push_back(v);
    }
    auto floor = std::find_if(newest_of_seq.begin(), newest_of_seq.end(),
                              [&](const SSTableEntry& v) { return v.seq <= keep_from; });
    if (floor != newest_of_seq.end() && (floor->value || elsewhere(floor->key, floor->seq))) out.push_back(*floor);
    b = e;
  }
  return out;
}

class TableMergeTest : public TempDirTest {
 protected:
  // The random merges write and sync about two thousand small tables: in
  // memory where the system keeps a file system there, as a sync on a disk
  // costs a few milliseconds each; in the temporary directory otherwise.
  void SetUp() override {
    TempDirTest::SetUp();
    std::error_code ec;
    const fs::path in_memory = fs::path("/dev/shm") / dir_.filename();
    if (!fs::is_directory(in_memory.parent_path(), ec)) return;
    fs::remove_all(in_memory, ec);
    if (!fs::create_directory(in_memory, ec)) return;
    fs::remove_all(dir_);
    dir_ = in_memory;
  }

  std::shared_ptr<const SSTableReader> input(std::vector<SSTableEntry> entries,
                                             const SSTableWriterOptions& options = {}) {
    std::sort(entries.begin(), entries.end(), file_order);
    const auto p = write(entries, options, "in" + std::to_string(next_name_++) + ".sst");
    return open_file(p);
  }

  std::shared_ptr<const SSTableReader> open_file(const fs::path& p) {
    auto r = SSTableReader::open(p);
    if (!r) {
      ADD_FAILURE() << p << ": " << r.error();
      return nullptr;
    }
    return std::make_shared<const SSTableReader>(std::move(*r));
  }

  Result<TableMergeOutcome> merge(const Readers& inputs, const fs::path& out, const TableMergeOptions& options,
                                  const std::function<bool(std::string_view, std::uint64_t)>& elsewhere) {
    return merge_tables(inputs, out, options, [&](std::string_view k, std::uint64_t s) { return elsewhere(k, s); });
  }

  // Every reader gets an id of its own, as the pool knows blocks by (id,
  // offset). A reader is known by its address, which a later one may take
  // once it is gone: the pool then starts afresh.
  void forget_readers() {
    ids_.clear();
    pool_.emplace(1 << 20, 0);
  }
  std::uint64_t id_of(const SSTableReader& r) {
    return ids_.try_emplace(&r, ids_.size() + 1).first->second;
  }

  std::optional<SSTableEntry> get(const SSTableReader& r, std::string_view key, std::uint64_t seq) {
    auto got = r.get_cached(*pool_, metrics_, id_of(r), key, seq);
    if (!got) ADD_FAILURE() << got.error();
    return got ? *got : std::nullopt;
  }

  std::vector<SSTableEntry> scan(const SSTableReader& r, std::uint64_t seq) {
    auto got = r.scan_range_cached(*pool_, metrics_, id_of(r), "", "", seq);
    if (!got) ADD_FAILURE() << got.error();
    return got ? *got : std::vector<SSTableEntry>{};
  }

  static std::vector<SSTableEntry> all_entries(const SSTableReader& r) {
    std::vector<SSTableEntry> out;
    std::string block;
    for (std::size_t i = 0; i < r.index().size(); ++i) {
      auto rd = r.read_block_uncached(i, block);
      if (!rd) {
        ADD_FAILURE() << rd.error();
        return out;
      }
      auto entries = r.decode_block_entries(block);
      if (!entries) {
        ADD_FAILURE() << entries.error();
        return out;
      }
      out.insert(out.end(), entries->begin(), entries->end());
    }
    return out;
  }

  // The merged file opened and checked whole, holding exactly `want`, with
  // the outcome's layout, key range and counts telling the same.
  std::shared_ptr<const SSTableReader> check_written(const TableMergeOutcome& got, const fs::path& p,
                                                     const std::vector<SSTableEntry>& want, std::uint64_t entries_in) {
    EXPECT_EQ(got.kind, TableMergeOutcome::Kind::Written);
    EXPECT_EQ(got.entries_in, entries_in);
    EXPECT_EQ(got.entries_out, want.size());
    auto r = open_file(p);
    if (!r || want.empty()) return r;
    EXPECT_EQ(all_entries(*r), want);
    EXPECT_EQ(got.first_key, want.front().key);
    EXPECT_EQ(got.last_key, want.back().key);
    const auto [min_seq, max_seq] = std::minmax_element(
        want.begin(), want.end(), [](const SSTableEntry& a, const SSTableEntry& b) { return a.seq < b.seq; });
    EXPECT_EQ(r->footer().min_seq, min_seq->seq);
    EXPECT_EQ(r->footer().max_seq, max_seq->seq);
    EXPECT_NE(got.layout, nullptr);
    if (got.layout) {
      EXPECT_EQ(got.layout->header, r->header());
      EXPECT_EQ(got.layout->footer, r->footer());
      EXPECT_EQ(got.layout->index, r->index());
      EXPECT_EQ(got.layout->file_size, r->file_size());
    }
    return r;
  }

  std::optional<BufferPool> pool_{std::in_place, 1 << 20, 0};
  LsmMetrics metrics_;
  std::map<const SSTableReader*, std::uint64_t> ids_;
  int next_name_ = 0;
};

bool never(std::string_view, std::uint64_t) { return false; }
bool always(std::string_view, std::uint64_t) { return true; }
// Depends on both arguments, so a merge that asks about another version than the one it drops is caught.
bool sometimes(std::string_view key, std::uint64_t seq) { return (key.size() + seq) % 2 == 0; }

// Random versions of a few keys ("" and "a" beside "a\0", and a key past
// every ASCII one), some at one sequence with several operation indexes,
// spread over 1 to 8 tables with some versions in two. For every read
// sequence from keep_from on and every key, the merged table answers what
// the inputs answer, but for a deletion the merge was free to drop: with
// nothing older elsewhere, that one reads as absent.
TEST_F(TableMergeTest, MergedTableReadsAsItsInputs) {
  const std::vector<std::string> keys = {"", "a", std::string("a\0", 2), "ab", "b", "\xff", "never written"};
  const std::pair<const char*, bool (*)(std::string_view, std::uint64_t)> modes[] = {
      {"never", never}, {"always", always}, {"sometimes", sometimes}};
  constexpr std::uint64_t kMaxSeq = 16;
  const std::uint64_t block_sizes[] = {64, 160, 4096};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::mt19937 rng(static_cast<std::uint32_t>(round));
    const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
      return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> made;
    std::vector<std::vector<SSTableEntry>> tables(pick(1, 8));
    std::vector<SSTableEntry> all;
    for (std::uint64_t n = pick(0, 30); n > 0; --n) {
      SSTableEntry v{keys[pick(0, keys.size() - 2)], std::nullopt, pick(1, kMaxSeq), pick(0, 2)};
      if (!made.emplace(v.key, v.seq, v.op_index).second) continue;
      if (pick(0, 2) != 0) {
        v.value = "v" + std::to_string(v.seq) + "." + std::to_string(v.op_index) + std::string(pick(0, 40), 'x');
      }
      const std::size_t home = pick(0, tables.size() - 1);
      tables[home].push_back(v);
      all.push_back(v);
      // Also in another table, as a replayed log leaves it.
      if (tables.size() > 1 && pick(0, 4) == 0) {
        tables[(home + pick(1, tables.size() - 1)) % tables.size()].push_back(v);
        all.push_back(v);
      }
    }
    Readers inputs;
    for (auto& t : tables) {
      SSTableWriterOptions o;
      o.block_size = block_sizes[pick(0, 2)];
      if (pick(0, 3) == 0) o.compression = CompressionV2::zstd(1);
      inputs.push_back(input(t, o));
    }
    TableMergeOptions options;
    options.keep_from = pick(0, kMaxSeq + 2);
    options.writer.block_size = block_sizes[pick(0, 2)];

    for (const auto& [mode_name, elsewhere] : modes) {
      SCOPED_TRACE(::testing::Message() << "older elsewhere: " << mode_name << ", keep_from " << options.keep_from);
      forget_readers();
      const fs::path out = file("out_" + std::string(mode_name) + ".sst");
      auto got = merge(inputs, out, options, elsewhere);
      ASSERT_TRUE(got.has_value()) << got.error();
      const auto want = expected_merge(all, options.keep_from, elsewhere);
      if (want.empty()) {
        EXPECT_EQ(got->kind, TableMergeOutcome::Kind::Empty);
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      auto merged = check_written(*got, out, want, all.size());
      ASSERT_NE(merged, nullptr);
      for (std::uint64_t at = options.keep_from; at <= std::max(options.keep_from, kMaxSeq + 1); ++at) {
        std::vector<SSTableEntry> visible;
        for (const auto& key : keys) {
          std::optional<SSTableEntry> newest;
          for (const auto& in : inputs) {
            auto v = get(*in, key, at);
            if (v && (!newest || std::tie(v->seq, v->op_index) > std::tie(newest->seq, newest->op_index))) newest = v;
          }
          // A version this old at `at` is the newest at or below keep_from.
          if (newest && !newest->value && newest->seq <= options.keep_from && !elsewhere(key, newest->seq)) {
            newest.reset();
          }
          EXPECT_EQ(get(*merged, key, at), newest) << "key " << ::testing::PrintToString(key) << " at " << at;
          if (newest) visible.push_back(*newest);
        }
        std::sort(visible.begin(), visible.end(), file_order);
        EXPECT_EQ(scan(*merged, at), visible) << "scan at " << at;
      }
    }
  }
}

// Cases with a known answer: duplicates, lower operation indexes, deletions
// above and at keep_from, keys that sort next to each other, many inputs.
TEST_F(TableMergeTest, KnownMerges) {
  struct Case {
    const char* name;
    std::vector<std::vector<SSTableEntry>> tables;
    std::uint64_t keep_from;
    bool elsewhere;
    std::vector<SSTableEntry> want;
  };
  // Input i: version 100 - i of "k", and version i + 1 of "k<i % 8>".
  std::vector<std::vector<SSTableEntry>> sixty_four;
  for (std::uint64_t i = 0; i < 64; ++i) {
    sixty_four.push_back({put("k", "v" + std::to_string(i), 100 - i), put("k" + std::to_string(i % 8), "w", i + 1)});
  }
  // keep_from 87: "k" keeps 100 down to 88 and then 87; "k<j>", all of whose
  // versions are older, only its newest, 57 + j.
  std::vector<SSTableEntry> sixty_four_want;
  for (std::uint64_t i = 0; i < 14; ++i) sixty_four_want.push_back(put("k", "v" + std::to_string(i), 100 - i));
  for (std::uint64_t j = 0; j < 8; ++j) sixty_four_want.push_back(put("k" + std::to_string(j), "w", 57 + j));
  std::sort(sixty_four_want.begin(), sixty_four_want.end(), file_order);
  const std::vector<Case> cases = {
      {"a single input keeps what readers see",
       {{put("a", "3", 3), put("a", "2", 2), put("a", "1", 1), del("b", 5), put("b", "4", 4)}},
       2,
       false,
       {put("a", "3", 3), put("a", "2", 2), del("b", 5), put("b", "4", 4)}},
      {"one version in two inputs is written once",
       {{put("a", "x", 4, 1), del("b", 2)}, {put("a", "x", 4, 1), del("b", 2)}},
       9,
       true,
       {put("a", "x", 4, 1), del("b", 2)}},
      {"a lower operation index at a sequence written is dropped, across inputs",
       {{put("a", "hi", 7, 2), put("a", "lo", 3, 0)}, {put("a", "mid", 7, 1), put("a", "lower", 3, 1)}},
       5,
       false,
       {put("a", "hi", 7, 2), put("a", "lower", 3, 1)}},
      {"a deletion above keep_from stays, the one at it goes with what it hides",
       {{del("a", 9), put("a", "8", 8)}, {del("a", 5), put("a", "1", 1)}},
       6,
       false,
       {del("a", 9), put("a", "8", 8)}},
      {"a deletion at keep_from stays when something older may lie elsewhere",
       {{del("a", 5)}, {put("a", "1", 1)}},
       6,
       true,
       {del("a", 5)}},
      {"the empty key, a and a\\0 keep their order",
       {{put(std::string("a\0", 2), "z", 1)}, {put("a", "a", 2)}, {put("", "e", 3), put("\xff", "f", 1)}},
       0,
       false,
       {put("", "e", 3), put("a", "a", 2), put(std::string("a\0", 2), "z", 1), put("\xff", "f", 1)}},
      {"sixty-four inputs", sixty_four, 87, false, sixty_four_want},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Readers inputs;
    std::uint64_t in = 0;
    for (const auto& t : c.tables) {
      SSTableWriterOptions tiny;
      tiny.block_size = 64;
      inputs.push_back(input(t, tiny));
      in += t.size();
    }
    // The inputs in either order.
    for (int reversed = 0; reversed < 2; ++reversed) {
      if (reversed) std::reverse(inputs.begin(), inputs.end());
      TableMergeOptions options;
      options.keep_from = c.keep_from;
      const fs::path out = file("out" + std::to_string(n++) + ".sst");
      auto got = merge(inputs, out, options, c.elsewhere ? always : never);
      ASSERT_TRUE(got.has_value()) << got.error();
      check_written(*got, out, c.want, in);
    }
  }
}

// With nothing surviving, no file is left, not even one that was there before.
TEST_F(TableMergeTest, NothingSurvivingLeavesNoFile) {
  const Readers inputs = {input({del("a", 3), put("a", "1", 1), del("b", 2)}), input({del("a", 3), del("c", 4)})};
  const fs::path out = file("out.sst");
  write_file(out, "left from before");
  TableMergeOptions options;
  options.keep_from = 4;
  auto got = merge(inputs, out, options, never);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->kind, TableMergeOutcome::Kind::Empty);
  EXPECT_EQ(got->entries_in, 5u);
  EXPECT_EQ(got->entries_out, 0u);
  EXPECT_FALSE(fs::exists(out));

  const Readers none;
  got = merge(none, out, options, always);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->kind, TableMergeOutcome::Kind::Empty);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(TableMergeTest, StopFlagGivesUpAndLeavesNoFile) {
  SSTableWriterOptions tiny;
  tiny.block_size = 64;  // one entry a block
  const Readers inputs = {input({put("a", "1", 5), del("b", 3), put("c", "1", 5), put("d", "1", 5)}, tiny)};
  const fs::path out = file("out.sst");
  std::atomic<bool> stop{true};
  TableMergeOptions options;
  options.keep_from = 10;
  options.stop = &stop;
  auto got = merge(inputs, out, options, always);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->kind, TableMergeOutcome::Kind::Stopped);
  EXPECT_EQ(got->entries_in, 0u);
  EXPECT_FALSE(fs::exists(out));

  // Set once the file holds "a" and "b": the next block is not read.
  stop = false;
  got = merge(inputs, out, options, [&](std::string_view key, std::uint64_t) {
    EXPECT_EQ(key, "b");
    stop = true;
    return true;
  });
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->kind, TableMergeOutcome::Kind::Stopped);
  EXPECT_EQ(got->entries_in, 2u);
  EXPECT_EQ(got->entries_out, 2u);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(TableMergeTest, FailureLeavesNoFile) {
  SSTableWriterOptions tiny;
  tiny.block_size = 64;
  const Readers inputs = {input({put("a", "1", 1), put("b", "1", 1), put("c", "1", 1)}, tiny)};
  TableMergeOptions options;

  // The file's directory cannot be made: a file stands where it would go.
  write_file(file("not_a_dir"), "");
  const fs::path beneath = file("not_a_dir") / "out.sst";
  auto got = merge(inputs, beneath, options, never);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(beneath));

  // The writer made the file and then refused it: this build has no LZ4.
  const fs::path refused = file("refused.sst");
  TableMergeOptions lz4 = options;
  lz4.writer.compression = CompressionV2::lz4();
  got = merge(inputs, refused, lz4, never);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(refused));

  // An input block damaged after its table was opened fails when the
  // merge reaches it, after the output holds the keys before it.
  const fs::path damaged = file("damaged.sst");
  fs::copy_file(inputs[0]->path(), damaged);
  const Readers damaged_inputs = {open_file(damaged)};
  ASSERT_NE(damaged_inputs[0], nullptr);
  patch_byte(damaged, damaged_inputs[0]->index().back().offset + kBlockHeaderSize, 'X');
  const fs::path out = file("out.sst");
  got = merge(damaged_inputs, out, options, never);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<Error::ChecksumMismatch>()) << got.error();
  EXPECT_FALSE(fs::exists(out));
}

// Long values, each a block of its own, are copied from their tables
// into the merged one: straight into a block of its own again, or into a
// compressed table whole. A version the merge drops is never read, and a
// damaged one it keeps fails the merge and leaves no file.
TEST_F(TableMergeTest, LongValuesAreCopiedFromTheirTables) {
  const auto long_value = [](char mark) {
    std::string value;
    for (std::size_t i = 0; value.size() < SSTableReader::kLongBlockBytes + 99; ++i) {
      value += fmt::format("{}{},", mark, i);
    }
    return value;
  };
  const std::vector<SSTableEntry> newer = {put("a", "1", 4, 1), put("m", long_value('x'), 5, 1), put("z", "9", 5, 2)};
  const std::vector<SSTableEntry> older = {put("b", "2", 1, 1), put("m", long_value('y'), 2, 1),
                                           put("m", long_value('w'), 1, 1)};
  const Readers inputs = {input(newer), input(older)};
  std::vector<SSTableEntry> all = newer;
  all.insert(all.end(), older.begin(), older.end());
  TableMergeOptions options;
  options.keep_from = 3;
  const std::vector<SSTableEntry> want = expected_merge(all, options.keep_from, never);
  ASSERT_EQ(want.size(), 5u);  // "m" at 1 is under the floor
  for (const CompressionV2 compression : {CompressionV2::none(), CompressionV2::zstd(1)}) {
    SCOPED_TRACE(static_cast<int>(compression.kind));
    TableMergeOptions written = options;
    written.writer.compression = compression;
    const fs::path out = file("out.sst");
    auto got = merge(inputs, out, written, never);
    ASSERT_TRUE(got.has_value()) << got.error();
    check_written(*got, out, want, all.size());
    fs::remove(out);
  }

  const fs::path damaged = file("damaged.sst");
  fs::copy_file(inputs[0]->path(), damaged);
  const Readers damaged_inputs = {open_file(damaged), inputs[1]};
  ASSERT_NE(damaged_inputs[0], nullptr);
  auto entry = damaged_inputs[0]->read_long_entry(1);
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  patch_byte(damaged, (*entry)->value_offset + 1000, '#');
  const fs::path out = file("out.sst");
  auto got = merge(damaged_inputs, out, options, never);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<Error::ChecksumMismatch>()) << got.error();
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace quivel_core
