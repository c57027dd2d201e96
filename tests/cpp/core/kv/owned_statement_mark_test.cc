// Statement marks of session-owned transactions on both backends, and the
// savepoint-based defaults of a transaction without its own undo log:
// rolling back to a mark restores exactly what the transaction held at the
// mark, and nothing before it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/kv/any.h"
#include "core/kv/owned.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
namespace fs = std::filesystem;

// SavepointDefault runs on the memory store too; it differs from Memory in which mark functions
// are called, not in storage.
enum class Backend { Memory, Lsm, SavepointDefault };

// Gives each test a fresh store for its backend. Tests reach statement marks through mark, undo
// and keep, so that one body covers the overrides and the defaults.
class StatementMarkTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Lsm) {
      dir_ = scratch_dir("statement-mark");
      // Clears leftovers of an interrupted run, so the store starts empty.
      fs::remove_all(dir_);
      kv_.emplace(small_disk_store(dir_ / "db"));
    } else {
      kv_.emplace(memory_store());
    }
  }
  bool defaults() const { return GetParam() == Backend::SavepointDefault; }

  void TearDown() override {
    // The store is destroyed before its directory is removed, so it no longer uses the files. dir_
    // stays empty for the memory-backed cases, which have nothing to delete.
    kv_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  AnyKV& kv() { return *kv_; }
  OwnedKVTransactionPtr begin() { return kv_->begin_owned_kv_transaction(TxnMode::ReadWrite); }

  // The backend's statement marks, or the savepoint-based defaults called
  // past its overrides.
  Result<StatementMark> mark(OwnedKVTransaction& t) const {
    // The qualified name bypasses virtual dispatch and runs the base class version. mark, undo and
    // keep all choose by defaults(), so a mark goes back to the implementation that issued it.
    return defaults() ? t.OwnedKVTransaction::mark_statement() : t.mark_statement();
  }
  Result<void> undo(OwnedKVTransaction& t, StatementMark m) const {
    return defaults() ? t.OwnedKVTransaction::rollback_to_statement_mark(m) : t.rollback_to_statement_mark(m);
  }
  Result<void> keep(OwnedKVTransaction& t, StatementMark m) const {
    return defaults() ? t.OwnedKVTransaction::release_statement_mark(m) : t.release_statement_mark(m);
  }

 private:
  fs::path dir_;
  std::optional<AnyKV> kv_;
};

// Lists what the transaction sees, pending writes included, since the empty prefix matches all
// keys. Call it with no cursor open: the result of scan_prefix is dereferenced unchecked. A failed
// collect is reported as a test failure and yields an empty list.
std::vector<KVPair> visible(OwnedKVTransaction& txn) {
  auto all = OwnedKVTransactionAdapter::collect_cursor(*txn.scan_prefix(""));
  EXPECT_TRUE(all) << all.error().message();
  return all ? *all : std::vector<KVPair>{};
}

TEST_P(StatementMarkTest, RollbackRestoresEveryKindOfWriteSinceTheMark) {
  commit_put(kv(), "stored", "s");
  commit_put(kv(), "stored-gone", "s");
  auto t = begin();
  ASSERT_TRUE(t->put("before", "b"));
  ASSERT_TRUE(t->put("rewritten", "r0"));
  ASSERT_TRUE(t->del("stored-gone"));
  // Holds before=b, rewritten=r0 and stored=s; stored-gone is absent because its deletion is
  // already pending.
  const std::vector<KVPair> at_mark = visible(*t);
  auto at = mark(*t);
  ASSERT_TRUE(at) << at.error().message();
  // A new key written twice and deleted, a pending write replaced, a
  // pending deletion undone, a stored key replaced and one deleted.
  ASSERT_TRUE(t->put("new", "n1"));
  ASSERT_TRUE(t->put("new", "n2"));
  ASSERT_TRUE(t->del("new"));
  ASSERT_TRUE(t->put("rewritten", "r1"));
  ASSERT_TRUE(t->put("stored-gone", "back"));
  ASSERT_TRUE(t->put("stored", "s1"));
  ASSERT_TRUE(t->del("before"));
  ASSERT_TRUE(undo(*t, *at));
  EXPECT_EQ(visible(*t), at_mark);
  EXPECT_EQ(*t->get("new"), std::nullopt);
  // Undo must bring back the pending deletion, not merely drop the later put, which would expose
  // the stored "s" again.
  EXPECT_EQ(*t->get("stored-gone"), std::nullopt);
  // The mark is gone with its rollback.
  EXPECT_EQ(error_text(undo(*t, *at)), "invalid parameter savepoint: unknown savepoint identifier");
  ASSERT_TRUE(t->commit());
  // Reading after the commit checks that the restored write set is what gets stored, not just what
  // the transaction showed.
  auto r = kv().begin(TxnMode::ReadOnly);
  EXPECT_EQ(**r.get("before"), "b");
  EXPECT_EQ(**r.get("rewritten"), "r0");
  EXPECT_EQ(**r.get("stored"), "s");
  EXPECT_EQ(*r.get("stored-gone"), std::nullopt);
  EXPECT_EQ(*r.get("new"), std::nullopt);
}

TEST_P(StatementMarkTest, ReleaseKeepsTheStatementAndTheNextMarkStartsAfterIt) {
  auto t = begin();
  auto first = *mark(*t);
  ASSERT_TRUE(t->put("a", "1"));
  ASSERT_TRUE(t->put("b", "1"));
  ASSERT_TRUE(keep(*t, first));
  EXPECT_EQ(error_text(keep(*t, first)), "invalid parameter savepoint: unknown savepoint identifier");
  // The second mark starts from a=1 and b=1. Undoing it must return a from 2 to 1 rather than
  // remove it, and must drop c.
  auto second = *mark(*t);
  ASSERT_TRUE(t->put("a", "2"));
  ASSERT_TRUE(t->put("c", "2"));
  ASSERT_TRUE(undo(*t, second));
  EXPECT_EQ(visible(*t), (std::vector<KVPair>{{"a", "1"}, {"b", "1"}}));
  ASSERT_TRUE(t->commit());
}

TEST_P(StatementMarkTest, RollbackDropsTheSequencersAddedSince) {
  commit_put(kv(), "count", "0");
  auto t = begin();
  auto bump = [](std::string value) {
    // The closure holds its own copy of value, because it runs at commit, long after bump has
    // returned.
    return [value](const CommitTimeReader&, WriteSet& writes) -> Result<void> {
      writes.insert_or_assign(std::string("count"), std::optional<std::string>(value));
      return {};
    };
  };
  ASSERT_TRUE(t->sequence_at_commit(bump("kept")));
  auto at = *mark(*t);
  // Both sequencers write the same key, so the final value shows which of them took part in the
  // commit.
  ASSERT_TRUE(t->sequence_at_commit(bump("undone")));
  ASSERT_TRUE(undo(*t, at));
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(**kv().begin(TxnMode::ReadOnly).get("count"), "kept");
}

TEST_P(StatementMarkTest, ASavepointRollbackOrAnOpenCursorLeavesNoMarkToRollBackTo) {
  auto t = begin();
  // The savepoint is older than the mark, so rolling back to it also discards the point the mark
  // refers to. The put of "a" is already undone by then, and the refused undo must not bring it
  // back.
  auto savepoint = *t->create_savepoint();
  auto at = *mark(*t);
  ASSERT_TRUE(t->put("a", "1"));
  ASSERT_TRUE(t->rollback_to_savepoint(savepoint));
  EXPECT_FALSE(undo(*t, at));
  EXPECT_EQ(*t->get("a"), std::nullopt);

  auto cursor = *t->scan_prefix("");
  EXPECT_EQ(error_text(mark(*t)), "transaction is closed");
  // The cursor is closed before the transaction ends, so the last refusal comes from the ended
  // transaction and not from an open cursor.
  ASSERT_TRUE(cursor->close());
  ASSERT_TRUE(t->rollback());
  EXPECT_EQ(error_text(mark(*t)), "transaction is closed");
}

// Many statements over overlapping keys, some undone: the transaction sees
// and commits exactly the statements kept.
TEST_P(StatementMarkTest, RandomStatementsUndoneAmongKeptOnes) {
  using View = std::map<std::string, std::optional<std::string>>;
  // An empty optional stands for a deleted key. Keeping such entries lets the final loop check
  // that deletions were committed too.
  View stored;
  // Stores 67 keys, numbers 0 to 198 in steps of 3. Writes below draw from 220 numbers, so they
  // hit both stored and new keys.
  for (int i = 0; i < 200; i += 3) {
    commit_put(kv(), fmt_key(i), "s");
    stored[fmt_key(i)] = "s";
  }
  View seen = stored;
  // The fixed seed gives each backend the same sequence of statements.
  std::mt19937 rng(11);
  auto t = begin();
  for (int statement = 0; statement < 60; ++statement) {
    // The statement is modelled on a copy, so undoing it just means dropping the copy.
    View during = seen;
    auto at = *mark(*t);
    const int writes = 1 + static_cast<int>(rng() % 12);
    for (int w = 0; w < writes; ++w) {
      const std::string key = fmt_key(static_cast<int>(rng() % 220));
      // About one write in four is a deletion, which may name a key that does not exist.
      if (rng() % 4 == 0) {
        ASSERT_TRUE(t->del(key));
        during[key] = std::nullopt;
      } else {
        // Values such as "v7.3" name the statement and the write, so a mismatch shows where a
        // stray value came from.
        const std::string value = "v" + std::to_string(statement) + "." + std::to_string(w);
        ASSERT_TRUE(t->put(key, value));
        during[key] = value;
      }
    }
    if (rng() % 3 == 0) {
      ASSERT_TRUE(undo(*t, at));
    } else {
      ASSERT_TRUE(keep(*t, at));
      seen = std::move(during);
    }
    // The map iterates in key order, matching the order of the scan, and deleted keys are left out
    // because a scan does not return them.
    std::vector<KVPair> expected;
    for (const auto& [key, value] : seen) {
      if (value) expected.push_back({key, *value});
    }
    ASSERT_EQ(visible(*t), expected) << "statement " << statement;
  }
  ASSERT_TRUE(t->commit());
  auto r = kv().begin(TxnMode::ReadOnly);
  // Compares optionals, so a deleted key must read as absent and an untouched stored key must
  // still read "s".
  for (const auto& [key, value] : seen) EXPECT_EQ(*r.get(key), value) << key;
}

INSTANTIATE_TEST_SUITE_P(Backends, StatementMarkTest,
                         ::testing::Values(Backend::Memory, Backend::Lsm, Backend::SavepointDefault),
                         [](const ::testing::TestParamInfo<Backend>& info) -> std::string {
                           // The returned string becomes part of the test name, so it must be
                           // unique per backend and free of spaces and punctuation.
                           switch (info.param) {
                             case Backend::Memory: return "Memory";
                             case Backend::Lsm: return "Lsm";
                             case Backend::SavepointDefault: return "SavepointDefault";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace quivel_core
