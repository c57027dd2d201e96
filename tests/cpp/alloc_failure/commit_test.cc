// A commit that runs out of memory fails whole: whichever allocation of it
// fails, the store holds what it held before, the next commit publishes
// nothing of it, a snapshot taken before reads on, and a disk store
// reopened holds no more than was committed. The sweep fails allocation
// number 0, 1, 2, ... of the commit (alone, or with every one after it)
// until a commit needs none of the failing ones; with a snapshot open, and
// with none, where the in-memory store overwrites versions in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "../core/kv/kv_test_util.h"
#include "core/kv/any.h"
#include "failing_allocator.h"

namespace quivel_core {
namespace {

using quivel_testing::FailingAllocations;
using namespace quivel_core::testing;

using Contents = std::map<std::string, std::string>;

Contents contents(AnyKV& kv) {
  auto t = kv.begin(TxnMode::ReadOnly);
  auto scan = t.scan_prefix("");
  EXPECT_TRUE(scan);
  if (!scan) return {};
  auto pairs = (*scan)->collect();
  EXPECT_TRUE(pairs);
  Contents out;
  if (pairs) {
    for (auto& p : *pairs) out.emplace(std::move(p.key), std::move(p.value));
  }
  return out;
}

// Keys longer than the in-memory store keeps inside its entries.
std::string long_key(char c) { return std::string(40, c); }
std::string held_key(int i) { return fmt_key(i) + std::string(20, 'k'); }

struct Case {
  const char* name;
  bool disk;
  FailingAllocations::Lasting lasting;
};

class CommitOutOfMemoryTest : public ::testing::TestWithParam<Case> {
 protected:
  AnyKV open() { return GetParam().disk ? small_disk_store(dir_) : memory_store(); }

  std::filesystem::path dir_ = scratch_dir("oom_commit");
};

TEST_P(CommitOutOfMemoryTest, FailsWholeAtEveryAllocation) {
  Contents before;
  for (int i = 0; i < 6; ++i) before[fmt_key(i)] = "old" + std::to_string(i);
  before[long_key('p')] = "long old";
  before[long_key('q')] = "to delete";
  // Deleted after every key the commit writes a value to.
  before[long_key('s')] = "deleted last";
  Contents after = before;
  after[fmt_key(1)] = std::string(100, 'n');
  after[fmt_key(3)] = "new3";
  after.erase(fmt_key(4));
  after.erase(long_key('q'));
  after.erase(long_key('s'));
  after[long_key('p')] = "long new";
  for (int i = 10; i < 20; ++i) after[fmt_key(i)] = "fresh" + std::to_string(i);
  after[long_key('r')] = "long fresh";
  // Values longer than an arena block, which the in-memory store keeps whole.
  after[fmt_key(5)] = std::string(40000, 'L');
  after[fmt_key(15)] = std::string(50000, 'M');

  for (const bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "snapshot open" : "no snapshot");
    std::uint64_t failures = 0;
    for (std::uint64_t k = 0;; ++k) {
      std::filesystem::remove_all(dir_);
      std::optional<AnyKV> kv(open());
      for (const auto& [key, value] : before) commit_put(*kv, key, value);
      bool threw = false;
      bool failed = false;
      Contents expected;
      {
        // An older snapshot keeps the versions the commit replaces.
        std::optional<AnyKVTransaction> reader;
        if (snapshot) {
          reader.emplace(kv->begin(TxnMode::ReadOnly));
          ASSERT_EQ(*reader->get(fmt_key(1)), "old1");
        }

        auto t = kv->begin(TxnMode::ReadWrite);
        for (const auto& [key, value] : after) {
          if (!before.contains(key) || before.at(key) != value) {
            ASSERT_TRUE(t.put(key, value));
          }
        }
        for (const auto& [key, value] : before) {
          if (!after.contains(key)) {
            ASSERT_TRUE(t.del(key));
          }
        }
        ASSERT_TRUE(t.del("absent"));

        Result<void> committed;
        {
          FailingAllocations failing(k, GetParam().lasting);
          try {
            committed = t.commit_self();
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          failed = failing.failed();
        }
        ASSERT_TRUE(threw || committed) << "allocation " << k << ": " << committed.error().message();
        expected = threw ? before : after;
        EXPECT_EQ(contents(*kv), expected) << "allocation " << k;
        if (reader) {
          EXPECT_EQ(*reader->get(fmt_key(1)), "old1") << "allocation " << k;
          EXPECT_EQ(*reader->get(fmt_key(10)), std::nullopt) << "allocation " << k;
        }
      }

      // The disk store cuts a failed batch off its log again, or, with no
      // memory left for that, before the next commit.
      commit_put(*kv, "zz", "next");
      expected["zz"] = "next";
      EXPECT_EQ(contents(*kv), expected) << "allocation " << k;
      if (GetParam().disk) {
        kv.reset();
        kv.emplace(open());
        EXPECT_EQ(contents(*kv), expected) << "allocation " << k << ", reopened";
      }
      if (HasFailure()) break;
      if (!failed) break;
      ++failures;
    }
    // The commit allocates at many points; each of them was made to fail.
    EXPECT_GT(failures, 5u);
  }
  std::filesystem::remove_all(dir_);
}

// The allocations a commit that succeeds makes: `write` over `before`.
template <class Write>
std::uint64_t allocations_of_commit(AnyKV& kv, const Contents& before, const Write& write) {
  for (const auto& [key, value] : before) commit_put(kv, key, value);
  auto t = kv.begin(TxnMode::ReadWrite);
  write(t);
  const std::uint64_t start = quivel_testing::allocations_so_far();
  EXPECT_TRUE(t.commit_self());
  return quivel_testing::allocations_so_far() - start;
}

// A commit of many more writes than the in-memory store applies between
// two erasures of the applied ones from its write set: a failure after
// batches of them were erased still takes back every version placed. The
// first keys are new, or deletions of absent ones; the keys met last are
// overwritten or deleted, which keeps their batches. Each key is longer than
// the store keeps inside its entry, so that placing it allocates: the
// allocations to fail run through the whole commit.
TEST(LargeCommitOutOfMemoryTest, FailsWholeAfterBatchesWereApplied) {
  constexpr int kKeys = 6000;
  Contents before;
  for (int i = 4500; i < kKeys; i += 3) before[held_key(i)] = "old" + std::to_string(i);
  auto write_all = [&](AnyKVTransaction& t) {
    for (int i = 0; i < kKeys; ++i) {
      if (i % 7 == 0) {
        ASSERT_TRUE(t.del(held_key(i)));
      } else {
        ASSERT_TRUE(t.put(held_key(i), "new" + std::to_string(i)));
      }
    }
  };
  Contents after;
  for (int i = 0; i < kKeys; ++i) {
    if (i % 7 != 0) after[held_key(i)] = "new" + std::to_string(i);
  }

  for (const bool snapshot : {true, false}) {
    for (const auto lasting : {FailingAllocations::Lasting::Once, FailingAllocations::Lasting::Onward}) {
      SCOPED_TRACE(snapshot ? "snapshot open" : "no snapshot");
      std::uint64_t needed = 0;
      {
        AnyKV kv = memory_store();
        needed = allocations_of_commit(kv, before, write_all);
        ASSERT_EQ(contents(kv), after);
      }
      ASSERT_GT(needed, 100u);
      for (std::uint64_t k = 0; k < needed; k += needed / 40) {
        AnyKV kv = memory_store();
        for (const auto& [key, value] : before) commit_put(kv, key, value);
        std::optional<AnyKVTransaction> reader;
        if (snapshot) reader.emplace(kv.begin(TxnMode::ReadOnly));
        auto t = kv.begin(TxnMode::ReadWrite);
        write_all(t);
        bool threw = false;
        {
          FailingAllocations failing(k, lasting);
          try {
            (void)t.commit_self();
          } catch (const std::bad_alloc&) {
            threw = true;
          }
        }
        ASSERT_TRUE(threw) << "allocation " << k << " of " << needed;
        EXPECT_EQ(contents(kv), before) << "allocation " << k;
        if (reader) {
          EXPECT_EQ(*reader->get(held_key(4500)), "old4500") << "allocation " << k;
        }
        commit_put(kv, "zz", "next");
        Contents expected = before;
        expected["zz"] = "next";
        EXPECT_EQ(contents(kv), expected) << "allocation " << k;
        if (HasFailure()) return;
      }
    }
  }
}

// A disk commit of thousands of writes: memory that runs out on any
// thread, while its frame is written or its memtable filled, fails the
// commit whole, and the log holds nothing of it after a reopen. One value
// is long enough for the log to write it from its own bytes, which the
// memtable takes over only once the log has ended; the commit is merged
// with a memtable far smaller than it, or put into one that is not.
TEST(LargeCommitOutOfMemoryTest, DiskCommitFailsWholeWhereverMemoryRunsOut) {
  constexpr int kKeys = 5000;
  const std::string long_value(std::size_t{1} << 20, 'L');
  const auto new_value = [&](int i) { return i == kKeys / 2 ? long_value : "new" + std::to_string(i); };
  const std::filesystem::path dir = scratch_dir("oom_large_disk");
  LsmConfig config;
  config.wal.segment_size = 1 << 20;
  config.wal.max_segments = 3;
  config.container = ContainerMode::off();
  const auto open = [&] {
    auto kv = StorageFactory::create(StorageMode::disk(dir, config));
    EXPECT_TRUE(kv) << kv.error().message();
    return std::move(*kv);
  };
  const auto write_all = [&](AnyKVTransaction& t) {
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(t.put(fmt_key(i), new_value(i)));
  };
  for (const int stored_every : {500, 4}) {
    SCOPED_TRACE("a stored key every " + std::to_string(stored_every));
    Contents before;
    for (int i = 0; i < kKeys; i += stored_every) before[fmt_key(i)] = "old" + std::to_string(i);
    std::uint64_t needed = 0;
    {
      std::filesystem::remove_all(dir);
      AnyKV kv = open();
      needed = allocations_of_commit(kv, before, write_all);
    }
    // The memtable takes its nodes a slab at a time, which leaves the commit
    // few enough allocations that the sweep fails each of them in turn.
    ASSERT_GT(needed, 20u);
    const std::uint64_t step = std::max<std::uint64_t>(needed / 40, 1);
    for (const auto lasting : {FailingAllocations::Lasting::Once, FailingAllocations::Lasting::Onward}) {
      for (std::uint64_t k = 0; k < needed; k += step) {
        std::filesystem::remove_all(dir);
        std::optional<AnyKV> kv(open());
        for (const auto& [key, value] : before) commit_put(*kv, key, value);
        bool threw = false;
        Result<void> committed;
        {
          auto t = kv->begin(TxnMode::ReadWrite);
          write_all(t);
          FailingAllocations failing(k, lasting, FailingAllocations::Threads::All);
          try {
            committed = t.commit_self();
          } catch (const std::bad_alloc&) {
            threw = true;
          }
        }
        ASSERT_TRUE(threw || committed) << "allocation " << k << ": " << committed.error().message();
        Contents expected = before;
        if (!threw) {
          for (int i = 0; i < kKeys; ++i) expected[fmt_key(i)] = new_value(i);
        }
        EXPECT_EQ(contents(*kv), expected) << "allocation " << k;
        commit_put(*kv, "zz", "next");
        expected["zz"] = "next";
        EXPECT_EQ(contents(*kv), expected) << "allocation " << k;
        kv.reset();
        kv.emplace(open());
        EXPECT_EQ(contents(*kv), expected) << "allocation " << k << ", reopened";
        if (HasFailure()) return;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CommitOutOfMemoryTest,
    ::testing::Values(Case{"memory_once", false, FailingAllocations::Lasting::Once},
                      Case{"memory_onward", false, FailingAllocations::Lasting::Onward},
                      Case{"disk_once", true, FailingAllocations::Lasting::Once},
                      Case{"disk_onward", true, FailingAllocations::Lasting::Onward}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quivel_core
