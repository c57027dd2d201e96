/*
 * Drives session-owned transactions on an in-memory store through their states and checks which
 * calls each state accepts. A write session starts Idle, hands its transaction out through one
 * lease at a time, and takes StepSucceeded or StepFailed from how that lease ends.
 * finish_transaction then commits or rolls back, and the tests show it refused while a lease is
 * out, with a commit also refused after a failed step. Read sessions keep their outcome in a
 * shared record, where the first recorded state wins. A probe wrapped around the real transaction
 * makes rollbacks countable and commits fail on demand.
 */
#include "core/kv/owned.h"

#include <gtest/gtest.h>

#include "core/kv/any.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
using S = OwnedSessionState;

// Counts how often the wrapped transaction ends, and can fail its commit.
class ProbeTransaction final : public OwnedKVTransaction {
 public:
  // The counter is borrowed, so it must outlive the probe. Tests declare it before the session,
  // whose destruction can still call rollback.
  ProbeTransaction(OwnedKVTransactionPtr inner, int* rollbacks, bool fail_commit = false)
      : inner_(std::move(inner)), rollbacks_(rollbacks), fail_commit_(fail_commit) {}
  std::uint64_t id() const override { return inner_->id(); }
  TxnMode mode() const override { return inner_->mode(); }
  Result<std::optional<std::string>> get(std::string_view k) override { return inner_->get(k); }
  Result<void> put(std::string k, std::string v) override { return inner_->put(std::move(k), std::move(v)); }
  Result<void> del(std::string k) override { return inner_->del(std::move(k)); }
  Result<std::uint64_t> create_savepoint() override { return inner_->create_savepoint(); }
  Result<void> rollback_to_savepoint(std::uint64_t id) override { return inner_->rollback_to_savepoint(id); }
  Result<void> release_savepoint(std::uint64_t id) override { return inner_->release_savepoint(id); }
  Result<OwnedKVScanPtr> scan_prefix(std::string_view p) override { return inner_->scan_prefix(p); }
  Result<OwnedKVScanPtr> scan_range(std::string_view s, std::string_view e) override {
    return inner_->scan_range(s, e);
  }
  Result<OwnedKVScanPtr> scan_from(std::string_view s) override { return inner_->scan_from(s); }
  Result<PendingWrites> journal_pending_writes() override { return inner_->journal_pending_writes(); }
  // A forced failure returns before the inner commit is reached, so the wrapped transaction has
  // not ended.
  Result<void> commit() override {
    if (fail_commit_) return fail(Error::TxnConflict{});
    return inner_->commit();
  }
  // Counts the call before forwarding it, so an attempt is counted even if the inner rollback
  // fails.
  Result<void> rollback() override {
    ++*rollbacks_;
    return inner_->rollback();
  }

 private:
  OwnedKVTransactionPtr inner_;
  int* rollbacks_;
  bool fail_commit_;
};

TEST(OwnedSessionTest, UnleasedSessionCommitsOrRollsBackFromIdle) {
  auto kv = memory_store();
  OwnedTransactionSession commit_me(kv.begin_owned_kv_transaction(TxnMode::ReadWrite));
  EXPECT_EQ(commit_me.status(), S::Idle);
  EXPECT_EQ(*commit_me.finish_transaction(true), S::Committed);
  OwnedTransactionSession roll_me(kv.begin_owned_kv_transaction(TxnMode::ReadWrite));
  EXPECT_EQ(*roll_me.finish_transaction(false), S::RolledBack);
  // RolledBack is final: neither a second finish nor a new lease is accepted.
  EXPECT_EQ(error_text(roll_me.finish_transaction(false)), "transaction is closed");
  EXPECT_EQ(error_text(roll_me.acquire_lease()), "transaction is closed");
}

TEST(OwnedSessionTest, StepsRunUnderLeasesAndCommit) {
  auto kv = memory_store();
  OwnedTransactionSession session(kv.begin_owned_kv_transaction(TxnMode::ReadWrite));
  {
    // The block ends the lease's lifetime before the session is used again below.
    auto lease = session.acquire_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(session.status(), S::Leased);
    // While this lease is out, a second lease, a commit and a rollback are all refused, and none
    // of the refusals disturbs the lease, which still runs its step below.
    EXPECT_EQ(error_text(session.acquire_lease()), "transaction is closed");
    EXPECT_EQ(error_text(session.finish_transaction(true)), "transaction is closed");
    EXPECT_EQ(error_text(session.finish_transaction(false)), "transaction is closed");
    ASSERT_TRUE(lease->run([](OwnedKVTransaction& t) { return t.put("k", "v"); }));
    // The argument says whether the step failed: false gives StepSucceeded, true gives StepFailed.
    EXPECT_EQ(*lease->finish(false), S::StepSucceeded);
    // The lease object is still in scope here, but finishing it has already ended its access to
    // the transaction.
    EXPECT_EQ(error_text(lease->run([](OwnedKVTransaction& t) { return t.put("k", "w"); })),
              "transaction is closed");
  }
  EXPECT_EQ(session.status(), S::StepSucceeded);
  // The lease is a temporary that is destroyed before the next line runs, and a lease dropped
  // without finish counts as a failed step.
  ASSERT_TRUE(session.acquire_lease());  // released unfinished...
  EXPECT_EQ(session.status(), S::StepFailed);
  EXPECT_EQ(error_text(session.acquire_lease()), "transaction is closed");
  EXPECT_EQ(error_text(session.finish_transaction(true)), "transaction is closed");
  EXPECT_EQ(*session.finish_transaction(false), S::RolledBack);
  // The put of "k" came from a step that succeeded, yet it is gone because the rollback covers the
  // whole transaction.
  EXPECT_EQ(*kv.begin(TxnMode::ReadOnly).get("k"), std::nullopt);
}

TEST(OwnedSessionTest, FailedStepAllowsOnlyRollback) {
  auto kv = memory_store();
  OwnedTransactionSession session(kv.begin_owned_kv_transaction(TxnMode::ReadWrite));
  auto lease = session.acquire_lease();
  // The lease stays in scope to the end of the test, so it is finish, not destruction, that lets
  // the session be ended below.
  EXPECT_EQ(*lease->finish(true), S::StepFailed);
  EXPECT_EQ(error_text(session.finish_transaction(true)), "transaction is closed");
  EXPECT_EQ(*session.finish_transaction(false), S::RolledBack);
}

TEST(OwnedSessionTest, ReleaseSavepointThroughTheSession) {
  auto kv = memory_store();
  OwnedTransactionSession session(kv.begin_owned_kv_transaction(TxnMode::ReadWrite));
  std::uint64_t sp = 0;
  {
    auto lease = session.acquire_lease();
    // run passes the callback's result through, which is how the savepoint identifier gets out of
    // the step.
    sp = *lease->run([](OwnedKVTransaction& t) { return t.create_savepoint(); });
    ASSERT_TRUE(lease->finish(false));
  }
  // sp is the one savepoint created, so sp + 5 is unknown. The failed release leaves the session
  // at StepSucceeded, and the real release and the commit still go through.
  EXPECT_EQ(error_text(session.release_savepoint(sp + 5)), "invalid parameter savepoint: unknown savepoint identifier");
  EXPECT_EQ(session.status(), S::StepSucceeded);
  EXPECT_TRUE(session.release_savepoint(sp));
  EXPECT_EQ(*session.finish_transaction(true), S::Committed);
}

TEST(OwnedSessionTest, FailedCommitLeavesTheSessionFinishing) {
  auto kv = memory_store();
  int rollbacks = 0;
  OwnedTransactionSession session(std::make_unique<ProbeTransaction>(
      kv.begin_owned_kv_transaction(TxnMode::ReadWrite), &rollbacks, /*fail_commit=*/true));
  // After a commit error the session stays in Finishing instead of returning to a state that could
  // be retried. The later rollback request is refused before it reaches the transaction, so the
  // probe still counts zero.
  EXPECT_EQ(error_text(session.finish_transaction(true)), "transaction conflict");
  EXPECT_EQ(session.status(), S::Finishing);
  EXPECT_EQ(error_text(session.finish_transaction(false)), "transaction is closed");
  EXPECT_EQ(rollbacks, 0);
}

TEST(OwnedSessionTest, DroppingTheLastHandleRollsBack) {
  auto kv = memory_store();
  int rollbacks = 0;
  {
    OwnedTransactionSession session(
        std::make_unique<ProbeTransaction>(kv.begin_owned_kv_transaction(TxnMode::ReadWrite), &rollbacks));
    // Locals are destroyed in reverse order, so the unfinished lease goes first and the session
    // after it. Together they must roll back once, not once each.
    auto lease = session.acquire_lease();
    ASSERT_TRUE(lease->run([](OwnedKVTransaction& t) { return t.put("k", "v"); }));
  }
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(*kv.begin(TxnMode::ReadOnly).get("k"), std::nullopt);
}

TEST(OwnedSessionTest, ReadSessionFinishesOnce) {
  auto kv = memory_store();
  int rollbacks = 0;
  auto record = new_read_session(
      std::make_unique<ProbeTransaction>(kv.begin_owned_kv_transaction(TxnMode::ReadOnly), &rollbacks));
  // Finishing with 0 records 2 and rolls back. The second call asks for 3 but gets the recorded 2
  // and causes no further rollback.
  EXPECT_EQ(*finish_read_session(*record, 0), 2);
  EXPECT_EQ(*finish_read_session(*record, 3), 2);
  EXPECT_EQ(rollbacks, 1);
}

TEST(OwnedSessionTest, ReadLeaseReleasedUnfinishedRecordsClosed) {
  auto kv = memory_store();
  auto record = new_read_session(kv.begin_owned_kv_transaction(TxnMode::ReadOnly));
  {
    // Dropping this lease without finish stores 3 in the record, even though its read succeeded.
    OwnedReadLease lease(record);
    EXPECT_TRUE(lease.run([](OwnedKVTransaction& t) { return t.get("k"); }));
  }
  EXPECT_EQ(record->state, 3);
  // A lease can still be constructed on a closed record, but its run is refused and finish(2)
  // reports the 3 already stored.
  OwnedReadLease late(record);
  EXPECT_EQ(error_text(late.run([](OwnedKVTransaction& t) { return t.get("k"); })), "transaction is closed");
  EXPECT_EQ(*late.finish(2), 3);
}

TEST(OwnedSessionTest, AdapterRefusesToEndTheTransaction) {
  auto kv = memory_store();
  commit_put(kv, "a1", "x");
  OwnedTransactionSession session(kv.begin_owned_kv_transaction(TxnMode::ReadWrite));
  auto lease = session.acquire_lease();
  // The explicit return type is needed for the bare "return {}". It also rules out ASSERT macros
  // in the body, since those need a function returning void.
  ASSERT_TRUE(lease->run([](OwnedKVTransaction& owned) -> Result<void> {
    auto t = AnyKVTransaction::adapter(owned);
    EXPECT_EQ(t.kind(), 3);
    const std::string refusal =
        "invalid parameter owned_transaction_adapter: terminal ownership belongs to OwnedTransactionSession";
    EXPECT_EQ(error_text(t.commit_self()), refusal);
    EXPECT_EQ(error_text(t.rollback_self()), refusal);
    EXPECT_TRUE(t.put("a2", "y"));
    // The scan is a temporary that is gone by the end of this statement, so the range scan below
    // can open its own. It merges the stored a1 with the pending a2.
    auto pairs = (*t.scan_prefix("a"))->collect().value();
    EXPECT_EQ(pairs, (std::vector<KVPair>{{"a1", "x"}, {"a2", "y"}}));
    // The start of the range is inclusive: a1 sorts before it and a2 is the one pair counted.
    EXPECT_EQ((*t.scan_range("a2", "b"))->collect().value().size(), 1u);
    // With a cursor of its own open, the adapter cannot open another.
    auto cursor = owned.scan_prefix("a");
    EXPECT_EQ(error_text(t.scan_prefix("a")), "transaction is closed");
    return {};
  }));
  // The cursor opened in the callback was destroyed when the callback returned, before the step
  // finishes and the session commits.
  ASSERT_TRUE(lease->finish(false));
  EXPECT_EQ(*session.finish_transaction(true), S::Committed);
  EXPECT_EQ(**kv.begin(TxnMode::ReadOnly).get("a2"), "y");
}

}  // namespace
}  // namespace quivel_core
