// Range guards: a commit fails when another commit since the transaction's
// start wrote a key under a guarded prefix, keys it never saw included, on
// both backends and for plain and session-owned transactions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/kv/any.h"
#include "core/kv/range_guard.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
namespace fs = std::filesystem;

enum class Backend { Memory, Lsm };

class RangeGuardTest : public ::testing::TestWithParam<std::tuple<Backend, bool>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Backend::Memory) {
      kv_.emplace(memory_store());
      return;
    }
    dir_ = scratch_dir("range_guard");
    fs::remove_all(dir_);
    kv_.emplace(small_disk_store(dir_ / "db"));
  }
  void TearDown() override {
    kv_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Guards the keys under `prefix` in a new transaction, lets `other`
  // commit, and commits the guarded one, which writes `own` when it is not
  // empty.
  // `before_commit` runs last, just before the commit.
  Result<void> guarded_commit(const std::string& prefix, void (*other)(AnyKV&), const std::string& own,
                              const std::function<void()>& before_commit = {}) {
    const bool owned = std::get<1>(GetParam());
    std::optional<AnyKVTransaction> plain;
    OwnedKVTransactionPtr session;
    std::optional<AnyKVTransaction> adapter;
    if (owned) {
      session = kv_->begin_owned_kv_transaction(TxnMode::ReadWrite);
      adapter.emplace(AnyKVTransaction::adapter(*session));
    } else {
      plain.emplace(kv_->begin(TxnMode::ReadWrite));
    }
    KVTransaction& txn = owned ? *adapter : *plain;
    // The owned family takes its snapshot at its first read.
    EXPECT_TRUE(txn.get("y"));
    EXPECT_TRUE(guard_prefix(txn, prefix));
    if (!own.empty()) {
      EXPECT_TRUE(txn.put(own, "mine"));
    }
    other(*kv_);
    if (before_commit) before_commit();
    return owned ? session->commit() : plain->commit_self();
  }

  AnyKV& kv() { return *kv_; }

 private:
  fs::path dir_;
  std::optional<AnyKV> kv_;
};

struct GuardCase {
  const char* name;
  void (*other)(AnyKV&);
  const char* own;  // the guarded transaction's own write, if any
  bool conflicts;
};

TEST_P(RangeGuardTest, CommitFailsOnlyWhenTheStretchWasWritten) {
  const std::vector<GuardCase> cases = {
      {"new key inside", [](AnyKV& kv) { commit_put(kv, "b5", "x"); }, "z", true},
      {"the prefix itself", [](AnyKV& kv) { commit_put(kv, "b", "x"); }, "z", true},
      {"existing key rewritten", [](AnyKV& kv) { commit_put(kv, "b2", "y"); }, "z", true},
      {"existing key deleted", [](AnyKV& kv) { commit_delete(kv, "b2"); }, "z", true},
      {"guard alone, no own write", [](AnyKV& kv) { commit_put(kv, "b7", "x"); }, "", true},
      {"key after the prefix", [](AnyKV& kv) { commit_put(kv, "c", "x"); }, "z", false},
      {"key before the prefix", [](AnyKV& kv) { commit_put(kv, "a9", "x"); }, "z", false},
      {"nothing written", [](AnyKV&) {}, "z", false},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    commit_put(kv(), "b2", "v");
    auto r = guarded_commit("b", c.other, c.own);
    if (c.conflicts) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<Error::TxnConflict>()) << r.error().message();
    } else {
      EXPECT_TRUE(r) << error_text(r);
    }
    // Each case starts from the same keys.
    auto clear = kv().begin(TxnMode::ReadWrite);
    for (const char* key : {"a9", "b", "b2", "b5", "b7", "c", "z"}) ASSERT_TRUE(clear.del(key));
    ASSERT_TRUE(clear.commit_self());
  }
}

// Short prefixes are held in the guard itself and long ones in a string:
// both guard exactly their keys, bytes past a NUL and the last one included.
TEST_P(RangeGuardTest, PrefixesOfEveryLengthGuardExactlyTheirKeys) {
  static std::string prefix;
  for (const std::size_t length : {1, 14, 15, 16, 40}) {
    prefix = std::string(length, 'p');
    prefix[length / 2] = '\0';
    SCOPED_TRACE(length);
    ASSERT_FALSE(guarded_commit(prefix, [](AnyKV& kv) { commit_put(kv, prefix + "x", "x"); }, "z"));
    // The same bytes but the last: outside the guard.
    ASSERT_TRUE(guarded_commit(prefix, [](AnyKV& kv) { commit_put(kv, prefix.substr(0, prefix.size() - 1) + "q", "x"); },
                               "z"));
  }
}

// The prefixes a commit walks, in the order it walks them.
std::vector<std::string> walked_guards(const CommitSequencers& sequencers) {
  std::vector<std::string> out;
  EXPECT_TRUE(for_each_range_guard(sequencers, [&](std::string_view prefix) -> Result<void> {
    out.emplace_back(prefix);
    return {};
  }));
  return out;
}

void add_guard(CommitSequencers& sequencers, const std::string& prefix) {
  if (prefix.size() > ShortRangeGuard::kMax) {
    sequencers.push_back(RangeGuard{prefix});
    return;
  }
  ShortRangeGuard in_place{};
  std::copy(prefix.begin(), prefix.end(), in_place.bytes);
  in_place.size = static_cast<unsigned char>(prefix.size());
  sequencers.push_back(in_place);
}

// A commit walks the guarded prefixes once in order: short and long guards
// come out together, sorted, each once, and other sequencers are no guards.
// The short ones are held apart, and a transaction going back to a mark
// drops those added since as it drops the others.
TEST(RangeGuardsTest, ListsEveryGuardedPrefixOnceInOrder) {
  CommitSequencers sequencers;
  const std::string long_b = "b" + std::string(30, 'x');
  for (const std::string& p : {std::string("c"), long_b, std::string("a"), std::string("c"), long_b}) {
    add_guard(sequencers, p);
  }
  sequencers.push_back([](const CommitTimeReader&, WriteSet&) -> Result<void> { return {}; });
  EXPECT_EQ(sequencers.short_guards().size(), 3u);
  EXPECT_EQ(sequencers.others().size(), 3u);
  EXPECT_EQ(walked_guards(sequencers), (std::vector<std::string>{"a", long_b, "c"}));

  const CommitSequencers::Mark mark = sequencers.mark();
  add_guard(sequencers, "0");
  add_guard(sequencers, "d" + std::string(30, 'y'));
  sequencers.push_back([](const CommitTimeReader&, WriteSet&) -> Result<void> { return {}; });
  EXPECT_EQ(walked_guards(sequencers).size(), 5u);
  sequencers.truncate(mark);
  EXPECT_EQ(walked_guards(sequencers), (std::vector<std::string>{"a", long_b, "c"}));
  EXPECT_EQ(sequencers.others().size(), 3u);
  sequencers.clear();
  EXPECT_TRUE(sequencers.empty());
}

// Short guards held by the bytes each adds to the one before read back as
// they were given: prefixes that share all, some or none of their bytes,
// one inside another, the empty one, and the longest; a repeat is walked
// once, and a mark taken between them goes back to where it was taken.
TEST(RangeGuardsTest, ShortGuardsReadBackAsGiven) {
  const std::vector<std::string> given = {"",        "\x02k0001", "\x02k0001", "\x02k0002", "\x02k0010",
                                          "\x02k1",  "\x02l",     std::string(15, 'z')};
  CommitSequencers sequencers;
  std::vector<std::string> once;
  for (std::size_t i = 0; i < given.size(); ++i) {
    add_guard(sequencers, given[i]);
    if (i == 0 || given[i] != given[i - 1]) once.push_back(given[i]);
  }
  EXPECT_TRUE(sequencers.short_guards().ascending());
  EXPECT_EQ(walked_guards(sequencers), once);

  const CommitSequencers::Mark mark = sequencers.mark();
  add_guard(sequencers, "\x02k0005");
  EXPECT_FALSE(sequencers.short_guards().ascending());
  std::vector<std::string> sorted = once;
  sorted.push_back("\x02k0005");
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(walked_guards(sequencers), sorted);
  sequencers.truncate(mark);
  EXPECT_TRUE(sequencers.short_guards().ascending());
  add_guard(sequencers, std::string(16, 'z'));  // a long guard
  add_guard(sequencers, std::string(15, 'z'));  // the last short one again
  once.push_back(std::string(16, 'z'));
  EXPECT_EQ(walked_guards(sequencers), once);
}

// A guard checks the commits before its own, never the ones after it.
TEST_P(RangeGuardTest, LaterCommitsAreNotHeldBack) {
  ASSERT_TRUE(guarded_commit("b", [](AnyKV&) {}, "z"));
  commit_put(kv(), "b5", "x");
  auto t = kv().begin(TxnMode::ReadOnly);
  EXPECT_EQ(*t.get("b5"), std::optional<std::string>("x"));
}

// A guarded key deleted since the start must still fail the commit when
// other commits land while it waits for the commit lock: nothing else keeps
// the deletion's version once no snapshot needs it.
TEST_P(RangeGuardTest, ADeletionStaysAConflictWhileTheCommitWaitsItsTurn) {
  commit_put(kv(), "b2", "v");
  std::atomic<bool> ready{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  Result<void> r;
  std::thread guarded([&] {
    r = guarded_commit("b", [](AnyKV& kv) { commit_delete(kv, "b2"); }, "z", [&] {
      ready = true;
      while (!holding) std::this_thread::yield();
    });
  });
  while (!ready) std::this_thread::yield();
  // Another commit holds the commit lock, so the guarded one queues behind
  // it; that commit then prunes what no snapshot needs.
  std::thread holder([&] {
    auto t = kv().begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.put("q", "x"));
    ASSERT_TRUE(t.sequence_at_commit([&](const CommitTimeReader&, WriteSet&) -> Result<void> {
      holding = true;
      while (!release) std::this_thread::yield();
      return {};
    }));
    EXPECT_TRUE(t.commit_self());
  });
  while (!holding) std::this_thread::yield();
  // Time for the guarded commit to reach the lock; were it to get there
  // later, the test would pass whatever the store does.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release = true;
  holder.join();
  guarded.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::TxnConflict>()) << r.error().message();
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Backend, bool>>& info) {
  return std::string(std::get<0>(info.param) == Backend::Memory ? "Memory" : "Lsm") +
         (std::get<1>(info.param) ? "Owned" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(All, RangeGuardTest,
                         ::testing::Combine(::testing::Values(Backend::Memory, Backend::Lsm),
                                            ::testing::Bool()),
                         case_name);

}  // namespace
}  // namespace quivel_core
