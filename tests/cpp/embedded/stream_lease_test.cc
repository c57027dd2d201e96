// Stream leases: the first finish wins and gives the storage hold back with
// its outcome; a finish that races a cursor read on another thread waits
// for the read and closes the cursor only after it. Also the stream
// options' checks and the per-row byte estimate.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "embedded/database.h"
#include "embedded/stream_lease.h"
#include "embedded/stream_options.h"
#include "embedded/stream_value_bytes.h"

namespace quivel_embedded::testing {
namespace {

using quivel_core::KVPair;
using quivel_core::OwnedKVScan;
using quivel_core::OwnedSessionState;
using quivel_sql::SqlValue;

// The answer is whatever the test puts in code. An empty value means open, and a value is the
// refusal code.
class OpenControl final : public StreamControl {
 public:
  std::optional<std::string_view> ensure_open_for_native_worker() const override { return code; }
  std::optional<std::string_view> code;
};

// What a gated cursor's reads and close share with the test, which
// outlives the cursor: the finish that closes it also destroys it.
class Gate {
 public:
  // The predicate is checked under the mutex, so a read that started before this call is not
  // missed.
  void wait_until_reading() {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return reading_; });
  }
  // The gate stays open once released, so later reads pass without blocking.
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool closed_during_read() {
    std::lock_guard lock(mutex_);
    return closed_during_read_;
  }

 private:
  friend class GatedCursor;
  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  // All four flags are guarded by mutex_. GatedCursor writes reading_ and the two close flags, and
  // the test writes open_ through release().
  bool reading_ = false;
  bool open_ = false;
  bool closed_ = false;
  bool closed_during_read_ = false;
};

// A cursor whose reads block until its gate is released, and that records
// whether it was closed while a read was still running.
class GatedCursor final : public OwnedKVScan {
 public:
  explicit GatedCursor(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  quivel_core::Result<std::optional<KVPair>> next_entry() override {
    // Waiting on the condition gives up the gate's mutex. A close() that came in during the read
    // could therefore take the mutex and would find reading_ still true, which is how an early
    // close is detected.
    std::unique_lock lock(gate_->mutex_);
    gate_->reading_ = true;
    gate_->entered_.notify_all();
    gate_->released_.wait(lock, [&] { return gate_->open_; });
    // Cleared before the entry is returned, still under the mutex, so a close that follows the
    // read records no overlap.
    gate_->reading_ = false;
    return std::optional<KVPair>(KVPair{"k", "v"});
  }
  quivel_core::Result<void> close() override {
    std::lock_guard lock(gate_->mutex_);
    gate_->closed_during_read_ = gate_->reading_;
    gate_->closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Stands at its end from the first read, for tests that are about the lease and not about entries.
class EmptyCursor final : public OwnedKVScan {
 public:
  quivel_core::Result<std::optional<KVPair>> next_entry() override { return std::optional<KVPair>(); }
  quivel_core::Result<void> close() override { return {}; }
};

// Members are destroyed in reverse order, so the registry and the control go before the database.
class SqlStreamLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open_new();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use db_ without
    // checking it.
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }

  // A lease over a read session of its own; `session` receives the session.
  StreamLease read_lease(quivel_core::OwnedKVScanPtr cursor, std::shared_ptr<quivel_core::OwnedReadInner>& session) {
    // The test keeps a shared pointer to the session beside the one in the hold, so it can inspect
    // the session's state after the lease has let go.
    session = quivel_core::new_read_session(db_->store().begin_owned_kv_transaction(quivel_core::TxnMode::ReadOnly));
    return StreamLease::register_lease(control_, registry_, std::move(cursor),
                                       ReadHold{session, quivel_core::OwnedReadLease(session)});
  }

  std::shared_ptr<Database> db_;
  std::shared_ptr<OpenControl> control_ = std::make_shared<OpenControl>();
  StreamRegistry registry_;
};

// Each pair is run twice: over a lease with its own read session, then over a lease inside a
// read-write transaction. The second finish must succeed as a call and change nothing.
TEST_F(SqlStreamLeaseTest, TwoFinishesKeepTheFirstOutcome) {
  struct Case {
    LeaseOutcome first;
    LeaseOutcome second;
    OwnedSessionState transaction_after;
  };
  // The last column follows from the first outcome alone. For example, Closed then Exhausted still
  // leaves StepFailed, because the late exhaustion is ignored.
  const Case cases[] = {
      {LeaseOutcome::Exhausted, LeaseOutcome::Failed, OwnedSessionState::StepSucceeded},
      {LeaseOutcome::Closed, LeaseOutcome::Exhausted, OwnedSessionState::StepFailed},
      {LeaseOutcome::Cancelled, LeaseOutcome::Exhausted, OwnedSessionState::StepFailed},
      {LeaseOutcome::Failed, LeaseOutcome::Closed, OwnedSessionState::StepFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    std::shared_ptr<quivel_core::OwnedReadInner> session;
    StreamLease lease = read_lease(std::make_unique<EmptyCursor>(), session);
    ASSERT_TRUE(lease.finish_native(c.first));
    ASSERT_TRUE(lease.finish_native(c.second));
    EXPECT_EQ(lease.terminal_without_access_check_native().value(), c.first);
    // A finished read session is 2 + its outcome, its transaction gone.
    EXPECT_EQ(session->state, 2 + static_cast<int>(c.first));
    EXPECT_EQ(session->transaction, nullptr);
    std::vector<KVPair> entries;
    const StreamLease::EntriesRead after = lease.read_entries(4, entries);
    // A finished lease answers Ended, not CursorEnd, although this cursor is empty too. The
    // difference tells a finished lease from a cursor that ran out.
    EXPECT_EQ(after.stop, StreamLease::ReadStop::Ended);
    EXPECT_EQ(after.count, 0u);

    // Inside a transaction only exhaustion leaves it committable.
    quivel_core::OwnedTransactionSession txn(db_->store().begin_owned_kv_transaction(quivel_core::TxnMode::ReadWrite));
    // The lease must be acquired before the hold is built, since the hold takes ownership of it.
    // The transaction then reports Leased until the finish.
    auto held = txn.acquire_lease();
    ASSERT_TRUE(held);
    StreamLease in_txn = StreamLease::register_lease(control_, registry_, std::make_unique<EmptyCursor>(),
                                                     TransactionHold{txn, std::move(*held)});
    EXPECT_EQ(txn.status(), OwnedSessionState::Leased);
    ASSERT_TRUE(in_txn.finish_native(c.first));
    ASSERT_TRUE(in_txn.finish_native(c.second));
    // The first finish gave the transaction's lease back and set this status. Had the second one
    // counted, the first case would read StepFailed.
    EXPECT_EQ(txn.status(), c.transaction_after);
  }
}

// The reader is parked inside the cursor before the closer starts, so the finish is certain to
// meet a running read.
TEST_F(SqlStreamLeaseTest, AFinishRacingAReadWaitsForItAndClosesTheCursorAfter) {
  auto cursor = std::make_shared<Gate>();
  std::shared_ptr<quivel_core::OwnedReadInner> session;
  // The lease owns the cursor, while the test keeps the gate through its own shared pointer and
  // can query it after the cursor is gone.
  StreamLease lease = read_lease(std::make_unique<GatedCursor>(cursor), session);

  std::vector<KVPair> entries;
  StreamLease::EntriesRead read;
  std::thread reader([&] { read = lease.read_entries(1, entries); });
  // Without this wait the closer could win the lease first, and the read would then return no
  // entry.
  cursor->wait_until_reading();
  std::atomic<bool> finished{false};
  std::thread closer([&] {
    EXPECT_TRUE(lease.finish_native(LeaseOutcome::Closed));
    finished = true;
  });
  // The finish waits on the lease lock the read holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The sleep gives a finish that does not wait time to show itself. A slow closer thread leaves
  // the flag false as well, so bad timing cannot make this check fail.
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(cursor->closed());
  // Nothing else unblocks the read, so this must come before the joins or both threads would wait
  // forever.
  cursor->release();
  reader.join();
  closer.join();
  // The read began before the finish and still delivers its entry. Joining the reader first makes
  // its writes to read and entries visible here.
  ASSERT_EQ(read.count, 1u);
  EXPECT_EQ(entries[0].key, "k");
  EXPECT_TRUE(cursor->closed());
  EXPECT_FALSE(cursor->closed_during_read());
  EXPECT_EQ(session->state, 2 + static_cast<int>(LeaseOutcome::Closed));
  // After the finish a read finds the lease ended, not the cursor.
  EXPECT_EQ(lease.read_entries(1, entries).stop, StreamLease::ReadStop::Ended);
}

// The reader finishes the lease where it meets the cursor's end, after the
// entries before it: a read that meets the end ends nothing.
TEST_F(SqlStreamLeaseTest, TheEndOfTheCursorIsReportedAndEndsNothing) {
  std::shared_ptr<quivel_core::OwnedReadInner> session;
  StreamLease lease = read_lease(std::make_unique<EmptyCursor>(), session);
  std::vector<KVPair> entries;
  // Asks for up to four entries and gets none, with CursorEnd as the reason.
  const StreamLease::EntriesRead read = lease.read_entries(4, entries);
  EXPECT_EQ(read.stop, StreamLease::ReadStop::CursorEnd);
  EXPECT_EQ(read.count, 0u);
  // No outcome is recorded yet, so the reader is still free to choose how the lease ends.
  EXPECT_EQ(lease.terminal_without_access_check_native().value(), std::nullopt);
  ASSERT_TRUE(lease.finish_native(LeaseOutcome::Exhausted));
  EXPECT_EQ(lease.terminal_without_access_check_native().value(), LeaseOutcome::Exhausted);
}

// The lease is destroyed at the end of each pass without an explicit finish, and its destructor
// has to end it.
TEST_F(SqlStreamLeaseTest, DroppedLeasesEndClosedAndRegistrationPrunesThem) {
  std::shared_ptr<quivel_core::OwnedReadInner> session;
  for (int i = 0; i < 100; ++i) {
    StreamLease lease = read_lease(std::make_unique<EmptyCursor>(), session);
    // The second count covers live leases only: the one from the previous pass is already gone.
    EXPECT_EQ(registry_.counts().second, 1u);
  }
  // The session belongs to the last pass, so this shows the outcome of a lease that was merely
  // dropped.
  EXPECT_EQ(session->state, 2 + static_cast<int>(LeaseOutcome::Closed));
  // The first count may still include the last dead entry, since entries are pruned on
  // registration. Without pruning it would be 100.
  EXPECT_LE(registry_.counts().first, 1u);
  StreamLease kept = read_lease(std::make_unique<EmptyCursor>(), session);
  // Registering one more lease removes that leftover, so the total and the live count agree.
  EXPECT_EQ(registry_.counts(), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(registry_.live().size(), 1u);
}

TEST_F(SqlStreamLeaseTest, TheDatabaseCheckNamesItsRefusal) {
  struct Case {
    std::optional<std::string_view> code;
    std::string_view expected_code;
    std::string_view message;
  };
  const Case cases[] = {
      {std::nullopt, "", ""},
      {"thread_mode_violation", "thread_mode_violation", "database is restricted to its creating thread"},
      {"stream_closed", "stream_closed", "stream is closed"},
      {"stream_failure", "stream_failure", "database stream control is unavailable"},
  };
  for (const Case& c : cases) {
    // The control is shared and mutable, so one object serves all cases.
    control_->code = c.code;
    auto checked = StreamLease::ensure_native_open(*control_);
    if (!c.code) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, c.expected_code);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

// A refused option names its own code, and an accepted one is turned into a byte limit and a
// deadline.
TEST(StreamOptionsTest, OptionsAreCheckedOnce) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<double> timeout;
    std::string_view message;  // empty: accepted
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The edges: -0.0 compares equal to zero and passes, while -1e-300 is truly negative and fails.
  // 1e300 is finite and so gets past the first check, only to fail on size. The literal
  // 9223372036854775807.0 rounds to 2^63 as a double, one more than a signed 64-bit integer can
  // hold. In nanoseconds 1e9 seconds is 1e18, which still fits.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {0, std::nullopt, "resource_limit_bytes must be positive"},
      {1, std::nullopt, ""},
      {std::nullopt, -0.0, ""},
      {std::nullopt, 0.0, ""},
      {std::nullopt, std::nan(""), "timeout must be a finite non-negative number of seconds"},
      {std::nullopt, inf, "timeout must be a finite non-negative number of seconds"},
      {std::nullopt, -inf, "timeout must be a finite non-negative number of seconds"},
      {std::nullopt, -1e-300, "timeout must be a finite non-negative number of seconds"},
      {std::nullopt, 1e300, "timeout is too large"},
      {std::nullopt, 9223372036854775807.0, "timeout is too large"},
      {std::nullopt, 1e9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout ? std::to_string(*c.timeout) : "no timeout");
    auto options = StreamOptions::make(c.limit, c.timeout);
    if (c.message.empty()) {
      ASSERT_TRUE(options) << options.error().message;
      // Without a limit the default is 67,108,864 bytes, which is 64 MiB.
      EXPECT_EQ(options->resource_limit_bytes, c.limit.value_or(67'108'864));
      EXPECT_EQ(options->deadline.has_value(), c.timeout.has_value());
      continue;
    }
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message, c.message);
    // The refused cases set either a limit or a timeout, not both, so the presence of a limit is
    // enough to pick the expected code.
    EXPECT_EQ(options.error().code, c.limit ? "stream_resource_limit" : "stream_timeout");
  }
  // Zero expires at once; a day does not.
  EXPECT_TRUE(StreamOptions::make(std::nullopt, 0.0)->expired());
  EXPECT_TRUE(StreamOptions::make(std::nullopt, -0.0)->expired());
  EXPECT_FALSE(StreamOptions::make(std::nullopt, 86400.0)->expired());
  // With no timeout there is no deadline, so the options do not expire.
  EXPECT_FALSE(StreamOptions::make(std::nullopt, std::nullopt)->expired());
}

TEST(StreamValueBytesTest, EachKindCountsByItsOwnTable) {
  // Text counts UTF-8 bytes, so the five letters of "héllo" give 6. A vector takes 4 bytes an
  // element, here 3 * 4 = 12. Containers add up their contents with no overhead: the array is 8 +
  // 1 for an integer and a null, the map 2 + 8, and an empty array 0, less than a null's 1. A
  // structure counts its field names too. An integer counts 8, the same as a bigint.
  const std::pair<SqlValue, std::uint64_t> cases[] = {
      {SqlValue(), 1},
      {SqlValue::boolean(true), 1},
      {SqlValue::integer(7), 8},
      {SqlValue::bigint(7), 8},
      {SqlValue::float32(1), 4},
      {SqlValue::float64(1), 8},
      {SqlValue(SqlValue::Date{1}), 4},
      {SqlValue(SqlValue::Time{1}), 8},
      {SqlValue(SqlValue::Timestamp{1}), 8},
      {SqlValue(SqlValue::Interval{}), 16},
      {SqlValue(SqlValue::Decimal{}), 17},
      {SqlValue::text("héllo"), 6},
      {SqlValue::blob("abc"), 3},
      {SqlValue(SqlValue::Vector{{1, 2, 3}}), 12},
      {SqlValue::array({}), 0},
      {SqlValue::array({SqlValue::integer(1), SqlValue()}), 9},
      {SqlValue::map({{SqlValue::text("ab"), SqlValue::bigint(1)}}), 10},
      {SqlValue::structure({{"name", SqlValue::text("xyz")}, {"n", SqlValue::integer(1)}}), 4 + 3 + 1 + 8},
  };
  for (const auto& [value, bytes] : cases) EXPECT_EQ(estimated_value_bytes(value), bytes) << value.debug_text();
}

}  // namespace
}  // namespace quivel_embedded::testing
