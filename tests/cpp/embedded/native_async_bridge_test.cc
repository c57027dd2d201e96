// The asynchronous stream bridge over a source whose items the test hands
// out one by one: the read-ahead rule, the single consumer, idle expiry,
// each way a stream ends and what later calls see, the stopping of the
// worker, and many streams opened and stopped at random (run under
// ThreadSanitizer too). Also the SQL source over a real database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embedded/database.h"
#include "embedded/native_async_bridge.h"
#include "embedded/native_async_source.h"
#include "embedded/owned_sql.h"
#include "embedded/sql_result_stream.h"

namespace quivel_embedded::testing {
namespace {

using quivel_sql::SqlValue;
using Received = StreamResult<std::optional<NativeAsyncPayload>>;

std::atomic<int> fake_sources_alive{0};

// The threads that read the sources a test watches, and how many of them
// have ended. A thread ends only once everything it held is let go of (a
// worker's hold on its bridge among them), so when all of them have ended
// and the test holds nothing, a watched source still alive has leaked.
class ReaderThreads {
 public:
  // Counts the calling thread, once.
  void count_this_thread() {
    thread_local Ending ending;
    if (ending.threads != nullptr) return;
    ending.threads = this;
    std::lock_guard lock(mutex_);
    ++entered_;
  }
  void wait_for_ends(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ >= count; });
  }
  // Until every thread counted so far has ended.
  void wait_for_all_ends() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ == entered_; });
  }

 private:
  // Destroyed at its thread's very end, after the thread's function and
  // what it captured.
  struct Ending {
    ReaderThreads* threads = nullptr;
    ~Ending() {
      if (threads == nullptr) return;
      std::lock_guard lock(threads->mutex_);
      ++threads->ended_;
      threads->changed_.notify_all();
    }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int ended_ = 0;
};

// Where a watched source was freed.
struct Freed {
  bool done = false;
  bool by_its_reader = false;  // on the thread that read it last
  std::thread::id by;
};

// A source whose reads wait until the test releases an item for them: a
// row (numbered from 1), the end, an error, or a throw. Counts what the
// bridge asked of it.
class FakeSource final : public NativeAsyncSource {
 public:
  // `run`: the most payloads the bridge may read into one run.
  explicit FakeSource(std::size_t run = 1) : run_(run) { ++fake_sources_alive; }
  ~FakeSource() override {
    if (freed_ != nullptr) *freed_ = {true, last_reader_ == std::this_thread::get_id(), std::this_thread::get_id()};
    --fake_sources_alive;
  }

  // Counts the threads that read it among `readers`, and tells `freed`
  // (when given) where it was freed. Before its first read only.
  void watch(ReaderThreads* readers, Freed* freed = nullptr) {
    readers_ = readers;
    freed_ = freed;
  }

  void release_rows(int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) script_.push_back(Step{Kind::Row, ++rows_released_});
    changed_.notify_all();
  }
  void release_end() { release({Kind::End, 0}); }
  void release_error() { release({Kind::Error, 0}); }
  void release_throw() { release({Kind::Throw, 0}); }
  // Every later read answers at once: `rows` more rows, then the end.
  void release_all(int rows) {
    release_rows(rows);
    release_end();
  }

  void wait_for_reads_started(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  void wait_for_cancels(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancels_ >= count; });
  }
  int reads_started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  std::thread::id last_reader() {
    std::lock_guard lock(mutex_);
    return last_reader_;
  }

  StreamResult<std::optional<NativeAsyncPayload>> next() override {
    if (readers_ != nullptr) readers_->count_this_thread();
    std::unique_lock lock(mutex_);
    ++started_;
    last_reader_ = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait(lock, [&] { return !script_.empty() || ended_; });
    if (script_.empty()) return std::optional<NativeAsyncPayload>();
    const Step step = script_.front();
    script_.pop_front();
    switch (step.kind) {
      case Kind::Row:
        return std::optional<NativeAsyncPayload>(NativeSqlRow{names(), {SqlValue::integer(step.row)}});
      case Kind::End:
        // Reads after the end answer with the end again, as a stream does.
        ended_ = true;
        return std::optional<NativeAsyncPayload>();
      case Kind::Error:
        return stream_fail("QUIVEL-E020", "source failed");
      case Kind::Throw:
        break;
    }
    throw std::runtime_error("source threw");
  }
  StreamResult<void> cancel() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    changed_.notify_all();
    return {};
  }
  StreamResult<void> close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    changed_.notify_all();
    return {};
  }
  std::size_t max_run() const override { return run_; }
  std::optional<NativeStreamError> ended_outside() const override {
    if (!closed_outside_) return std::nullopt;
    return NativeStreamError{"stream is closed", "stream_closed"};
  }
  // As a database's close ends its streams.
  void close_outside() { closed_outside_ = true; }
  void reuse(std::vector<NativeAsyncPayload> spent) override {
    std::lock_guard lock(mutex_);
    reused_ += static_cast<int>(spent.size());
    reused_by_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  void wait_for_reused(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reused_ >= count; });
  }
  int reused() {
    std::lock_guard lock(mutex_);
    return reused_;
  }
  std::thread::id reused_by() {
    std::lock_guard lock(mutex_);
    return reused_by_;
  }

 private:
  enum class Kind { Row, End, Error, Throw };
  struct Step {
    Kind kind;
    int row;
  };
  static std::shared_ptr<const std::vector<std::string>> names() {
    static const auto shared = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"n"});
    return shared;
  }
  void release(Step step) {
    std::lock_guard lock(mutex_);
    script_.push_back(step);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  int rows_released_ = 0;
  int started_ = 0;
  int cancels_ = 0;
  int closes_ = 0;
  bool ended_ = false;
  std::thread::id last_reader_;
  ReaderThreads* readers_ = nullptr;
  Freed* freed_ = nullptr;
  const std::size_t run_;
  std::atomic<bool> closed_outside_{false};
  int reused_ = 0;
  std::thread::id reused_by_;
};

std::shared_ptr<NativeAsyncBridgeInner> open(const std::shared_ptr<FakeSource>& source, std::uint64_t prefetch,
                                             std::uint64_t max_buffered,
                                             std::optional<double> idle_timeout = std::nullopt,
                                             bool inline_reads = false) {
  auto bridge = NativeAsyncBridgeInner::from_source(source, inline_reads, prefetch, max_buffered, idle_timeout);
  if (!bridge) throw std::runtime_error(bridge.error().message);
  return std::move(*bridge);
}

// The row number of a payload, or what else came: "end" or the error's
// "code: message".
std::string seen(const Received& received) {
  if (!received) return received.error().code + ": " + received.error().message;
  if (!*received) return "end";
  const auto& row = std::get<NativeSqlRow>(**received);
  return std::to_string(row.values.at(0).get_if<SqlValue::Integer>()->value);
}

const std::string kClosed = "stream_closed: stream is closed";
const std::string kCancelled = "stream_cancelled: stream was cancelled";
const std::string kIdle = "stream_timeout: stream consumer idle timeout elapsed";
const std::string kPending = "stream_pending: native async stream has no ready payload";
const std::string kBusy = "stream_busy: only one __anext__ call may be in flight";
const std::string kSourceFailed = "QUIVEL-E020: source failed";
const std::string kWorkerStopped = "stream_failure: native async stream worker stopped without a terminal outcome";

void wait_for_outcome(const NativeAsyncBridgeInner& bridge, BridgeOutcome::Kind kind) {
  while (bridge.outcome().kind != kind) std::this_thread::yield();
}

// A consumer call on its own thread, for the test to meet while it waits.
// It tries again while the test's own probe happens to be in flight.
class Consumer {
 public:
  explicit Consumer(std::shared_ptr<NativeAsyncBridgeInner> bridge)
      : thread_([this, bridge = std::move(bridge)] {
          do {
            result_ = seen(bridge->next_native());
          } while (result_ == kBusy);
        }) {}
  std::string result() {
    thread_.join();
    return result_;
  }

 private:
  std::string result_;
  std::thread thread_;
};

// Until a call of the test's own is refused as busy: the other consumer
// call is then in flight.
void wait_until_in_flight(NativeAsyncBridgeInner& bridge) {
  while (seen(bridge.poll_native()) != kBusy) std::this_thread::yield();
}

// ---- options ----

struct OptionCase {
  std::uint64_t prefetch;
  std::uint64_t max_buffered;
  std::optional<double> idle_timeout;
  std::string refusal;  // empty: accepted
};

TEST(NativeAsyncBridgeOptions, RefusesBeforeAnyThreadStarts) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string between = "stream_resource_limit: prefetch_batches must be between zero and max_buffered_batches";
  const std::string idle = "stream_timeout: consumer_idle_timeout must be a finite non-negative number of seconds";
  const std::vector<OptionCase> cases = {
      {0, 1, std::nullopt, ""},
      {1, 1, std::nullopt, ""},
      {2, 2, std::nullopt, ""},
      {2, 1, std::nullopt, between},
      {3, 2, std::nullopt, between},
      {1, 0, std::nullopt, "stream_resource_limit: max_buffered_batches must be at least one"},
      {1, 65'536, std::nullopt, ""},
      {1, 65'537, std::nullopt, "stream_resource_limit: max_buffered_batches must be at most 65536"},
      {1, std::numeric_limits<std::uint64_t>::max(), std::nullopt,
       "stream_resource_limit: max_buffered_batches must be at most 65536"},
      {1, 1, 0.0, ""},
      {1, 1, -0.0, ""},
      {1, 1, 1e19, ""},
      {1, 1, -1.0, idle},
      {1, 1, -1e-300, idle},
      {1, 1, inf, idle},
      {1, 1, std::nan(""), idle},
      {1, 1, 18446744073709551616.0, "stream_timeout: timeout is too large"},
  };
  for (const OptionCase& c : cases) {
    auto source = std::make_shared<FakeSource>();
    auto bridge = NativeAsyncBridgeInner::from_source(source, false, c.prefetch, c.max_buffered, c.idle_timeout);
    const std::string what = bridge ? "" : bridge.error().code + ": " + bridge.error().message;
    EXPECT_EQ(what, c.refusal) << c.prefetch << " " << c.max_buffered;
    if (!bridge) {
      EXPECT_EQ(source->reads_started(), 0);
      continue;
    }
    source->release_all(0);
    EXPECT_TRUE((*bridge)->stop(true));
  }
}

// ---- the ends of a stream and what later calls see ----

TEST(NativeAsyncBridge, RunningDeliversPayloadsInOrder) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 2, 4);
  source->release_rows(3);
  EXPECT_EQ(seen(bridge->next_native()), "1");
  EXPECT_EQ(seen(bridge->next_native()), "2");
  EXPECT_EQ(seen(bridge->next_native()), "3");
  EXPECT_EQ(bridge->outcome().kind, BridgeOutcome::Kind::None);
  source->release_end();
  EXPECT_TRUE(bridge->stop(true));
}

// The end or an error read by the worker while a payload still waits.
struct EndCase {
  bool error;
  BridgeOutcome::Kind outcome;
  std::string repeated;
};

TEST(NativeAsyncBridge, AnEndOrErrorComesAfterTheWaitingPayloadsThenAgainAndAgain) {
  for (const EndCase& c : {EndCase{false, BridgeOutcome::Kind::Ended, "end"},
                           EndCase{true, BridgeOutcome::Kind::Failed, kSourceFailed}}) {
    auto source = std::make_shared<FakeSource>();
    auto bridge = open(source, 2, 2);
    source->release_rows(2);
    if (c.error) {
      source->release_error();
    } else {
      source->release_end();
    }
    EXPECT_EQ(seen(bridge->next_native()), "1");
    wait_for_outcome(*bridge, c.outcome);
    EXPECT_EQ(seen(bridge->next_native()), "2");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen(bridge->next_native()), c.repeated);
      EXPECT_EQ(seen(bridge->poll_native()), c.repeated);
    }
    // Stopping a stream that ended by itself changes nothing and leaves
    // the source alone.
    EXPECT_TRUE(bridge->stop(true));
    EXPECT_TRUE(bridge->stop(false));
    EXPECT_EQ(seen(bridge->next_native()), c.repeated);
    EXPECT_EQ(source->closes() + source->cancels(), 0);
  }
}

TEST(NativeAsyncBridge, IdleExpiryGoesBeforeWaitingPayloadsAndCancelsTheSource) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 1, 1, 0.0);
  source->release_rows(1);
  wait_for_outcome(*bridge, BridgeOutcome::Kind::Failed);
  source->wait_for_cancels(1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen(bridge->next_native()), kIdle);
    EXPECT_EQ(seen(bridge->poll_native()), kIdle);
  }
  EXPECT_EQ(source->reads_started(), 1);
  EXPECT_EQ(source->closes(), 0);
}

TEST(NativeAsyncBridge, AConsumerInFlightReceivesThePayloadInsteadOfTheExpiry) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 1, 1, 0.0);
  source->wait_for_reads_started(1);
  Consumer consumer(bridge);
  wait_until_in_flight(*bridge);
  source->release_rows(1);
  EXPECT_EQ(consumer.result(), "1");
  // Taking the last waiting payload stopped the idle clock: the worker
  // reads on, and only the next payload left unclaimed expires the stream.
  source->wait_for_reads_started(2);
  source->release_rows(1);
  wait_for_outcome(*bridge, BridgeOutcome::Kind::Failed);
  EXPECT_EQ(seen(bridge->next_native()), kIdle);
}

// How a stream stands before a stop: running, expired, closed or cancelled.
enum class Before { Running, IdleExpired, Closed, Cancelled };

struct StopCase {
  Before before;
  bool close;
  std::string outcome;
};

TEST(NativeAsyncBridge, EachStopReplacesAForcedOrMissingOutcome) {
  const std::vector<StopCase> cases = {
      {Before::Running, true, kClosed},       {Before::Running, false, kCancelled},
      {Before::IdleExpired, true, kClosed},   {Before::IdleExpired, false, kCancelled},
      {Before::Closed, true, kClosed},        {Before::Closed, false, kCancelled},
      {Before::Cancelled, true, kClosed},     {Before::Cancelled, false, kCancelled},
  };
  for (const StopCase& c : cases) {
    auto source = std::make_shared<FakeSource>();
    const bool idle = c.before == Before::IdleExpired;
    auto bridge = open(source, 1, 1, idle ? std::optional(0.0) : std::nullopt);
    source->release_rows(1);
    if (idle) {
      // The worker cancels the source as it exits from an expiry.
      wait_for_outcome(*bridge, BridgeOutcome::Kind::Failed);
      source->wait_for_cancels(1);
    }
    if (c.before == Before::Closed || c.before == Before::Cancelled) {
      EXPECT_TRUE(bridge->stop(c.before == Before::Closed));
    }
    // A worker that waits in a read finishes it before it can stop.
    source->release_rows(1);
    EXPECT_TRUE(bridge->stop(c.close));
    // Waiting payloads are no longer delivered.
    EXPECT_EQ(seen(bridge->next_native()), c.outcome);
    EXPECT_EQ(seen(bridge->poll_native()), c.outcome);
    const BridgeOutcome outcome = bridge->outcome();
    EXPECT_EQ(outcome.failure.code + ": " + outcome.failure.message, c.outcome);
    // The stopper releases the source once per stop, the worker only
    // after an expiry.
    const int stops = 1 + (c.before == Before::Closed || c.before == Before::Cancelled ? 1 : 0);
    EXPECT_EQ(source->closes() + source->cancels(), stops + (idle ? 1 : 0));
  }
}

TEST(NativeAsyncBridge, CloseWakesABlockedConsumer) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 0, 1);
  Consumer consumer(bridge);
  wait_until_in_flight(*bridge);
  source->wait_for_reads_started(1);
  // The close waits for the worker's read in progress, whose row is dropped.
  std::thread closer([&] { EXPECT_TRUE(bridge->stop(true)); });
  wait_for_outcome(*bridge, BridgeOutcome::Kind::Failed);
  source->release_rows(1);
  closer.join();
  EXPECT_EQ(consumer.result(), kClosed);
  EXPECT_EQ(seen(bridge->next_native()), kClosed);
  EXPECT_EQ(source->closes(), 1);
  EXPECT_EQ(source->cancels(), 0);
}

TEST(NativeAsyncBridge, CancelAfterCloseReplacesTheOutcome) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 1, 1);
  source->release_rows(1);
  EXPECT_TRUE(bridge->stop(true));
  EXPECT_EQ(seen(bridge->next_native()), kClosed);
  EXPECT_TRUE(bridge->stop(false));
  EXPECT_EQ(seen(bridge->next_native()), kCancelled);
  EXPECT_EQ(bridge->outcome().failure.code, "stream_cancelled");
}

TEST(NativeAsyncBridge, AThrowingSourceEndsWithTheWorkerStoppedError) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 2, 2);
  source->release_rows(1);
  EXPECT_EQ(seen(bridge->next_native()), "1");
  // A consumer waiting in the channel wakes when the worker is gone.
  Consumer consumer(bridge);
  wait_until_in_flight(*bridge);
  source->release_throw();
  EXPECT_EQ(consumer.result(), kWorkerStopped);
  EXPECT_EQ(seen(bridge->next_native()), kWorkerStopped);
  EXPECT_EQ(seen(bridge->poll_native()), kWorkerStopped);
  // The worker let go of the source itself: a later stop has nothing to do.
  source->wait_for_cancels(1);
  EXPECT_TRUE(bridge->stop(true));
  EXPECT_EQ(source->closes(), 0);
  EXPECT_EQ(source->cancels(), 1);
}

// ---- the read-ahead rule ----

TEST(NativeAsyncBridge, PrefetchZeroReadsExactlyOneItemPerRequest) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 0, 1);
  source->release_rows(10);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(seen(bridge->next_native()), std::to_string(i));
  // Time for a worker that reads ahead to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->reads_started(), 3);
  EXPECT_TRUE(bridge->stop(true));
  EXPECT_EQ(source->reads_started(), 3);
}

TEST(NativeAsyncBridge, PollWithPrefetchZeroIsPendingThenReturnsTheOneItemItAskedFor) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 0, 1);
  // The rows come only once the poll has asked: with them there before, the
  // worker could read the one item between the poll's request and its look.
  EXPECT_EQ(seen(bridge->poll_native()), kPending);
  source->wait_for_reads_started(1);
  source->release_rows(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->reads_started(), 1);
  Received polled = bridge->poll_native();
  while (seen(polled) == kPending) polled = bridge->poll_native();
  EXPECT_EQ(seen(polled), "1");
  EXPECT_TRUE(bridge->stop(false));
}

TEST(NativeAsyncBridge, PrefetchTwoNeverHoldsThree) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 2, 2);
  source->release_rows(20);
  source->wait_for_reads_started(2);
  for (int taken = 1; taken <= 8; ++taken) {
    EXPECT_EQ(seen(bridge->next_native()), std::to_string(taken));
    source->wait_for_reads_started(taken + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(source->reads_started(), taken + 2);
  }
  EXPECT_TRUE(bridge->stop(true));
}

// ---- runs ----

// A source that allows runs of 8: the runs hold 1, 2, 4 and then 8 rows,
// and prefetch 1 keeps one run waiting besides the one the consumer holds.
TEST(NativeAsyncBridge, RunsGrowWithinThePrefetchBound) {
  auto source = std::make_shared<FakeSource>(8);
  auto bridge = open(source, 1, 1);
  source->release_rows(100);
  // The expected reads once the worker has read as far as it may.
  const std::vector<std::pair<std::string, int>> steps = {
      {"1", 3},  // runs [1] taken, [2 3] waiting
      {"2", 7},  // [2 3] taken, [4 5 6 7] waiting
      {"3", 7},  // from the run in hand: nothing more is read
      {"4", 15},
  };
  for (const auto& [row, reads] : steps) {
    EXPECT_EQ(seen(bridge->next_native()), row);
    source->wait_for_reads_started(reads);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(source->reads_started(), reads) << "after row " << row;
  }
  EXPECT_TRUE(bridge->stop(true));
}

TEST(NativeAsyncBridge, AnEndOrErrorInARunComesAfterItsRows) {
  for (const EndCase& c : {EndCase{false, BridgeOutcome::Kind::Ended, "end"},
                           EndCase{true, BridgeOutcome::Kind::Failed, kSourceFailed}}) {
    auto source = std::make_shared<FakeSource>(8);
    auto bridge = open(source, 2, 2);
    source->release_rows(5);
    if (c.error) {
      source->release_error();
    } else {
      source->release_end();
    }
    // Runs [1], [2 3] and [4 5], the last stopped by the end or the error.
    for (const char* row : {"1", "2", "3", "4"}) EXPECT_EQ(seen(bridge->next_native()), row);
    wait_for_outcome(*bridge, c.outcome);
    EXPECT_EQ(seen(bridge->poll_native()), "5");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(seen(bridge->next_native()), c.repeated);
      EXPECT_EQ(seen(bridge->poll_native()), c.repeated);
    }
  }
}

struct HeldRunCase {
  std::string name;
  std::function<void(NativeAsyncBridgeInner&, FakeSource&)> end;
  std::string outcome;
};

// Rows of the run in hand are not delivered after a stop or an end from
// outside, and the outcome stays.
TEST(NativeAsyncBridge, AStopOrAnEndFromOutsideGoesBeforeTheRunInHand) {
  const std::vector<HeldRunCase> cases = {
      {"close", [](NativeAsyncBridgeInner& b, FakeSource&) { EXPECT_TRUE(b.stop(true)); }, kClosed},
      {"cancel", [](NativeAsyncBridgeInner& b, FakeSource&) { EXPECT_TRUE(b.stop(false)); }, kCancelled},
      {"outside", [](NativeAsyncBridgeInner&, FakeSource& s) { s.close_outside(); }, kClosed},
  };
  for (const HeldRunCase& c : cases) {
    auto source = std::make_shared<FakeSource>(8);
    auto bridge = open(source, 1, 1);
    source->release_rows(20);
    EXPECT_EQ(seen(bridge->next_native()), "1");
    EXPECT_EQ(seen(bridge->next_native()), "2");  // row 3 waits in hand
    c.end(*bridge, *source);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(seen(bridge->next_native()), c.outcome) << c.name;
      EXPECT_EQ(seen(bridge->poll_native()), c.outcome) << c.name;
    }
    EXPECT_TRUE(bridge->outcome().kind == BridgeOutcome::Kind::Failed) << c.name;
    // A stream ended from outside stops its worker, which lets go of the
    // source as after an expiry.
    if (c.name == "outside") source->wait_for_cancels(1);
    EXPECT_TRUE(bridge->stop(true));
  }
}

// Payloads given back reach the source on the thread that reads it: the
// worker's, at its next read; the consumer's at once without a worker; and
// none once the worker has gone.
TEST(NativeAsyncBridge, PayloadsGivenBackReachTheSourceOnItsReadingThread) {
  const auto spent_run = [](std::vector<std::string>& order, Received r) {
    order.push_back(seen(r));
    NativeAsyncRun run;
    run.push_back(std::move(**r));
    return run;
  };
  {
    auto source = std::make_shared<FakeSource>(8);
    auto bridge = open(source, 1, 1);
    source->release_rows(20);
    std::vector<std::string> order;
    bridge->give_back(spent_run(order, bridge->next_native()));
    // Taking the next run lets the worker read again, and take the row back
    // first.
    EXPECT_EQ(seen(bridge->next_native()), "2");
    source->wait_for_reused(1);
    EXPECT_EQ(source->reused_by(), source->last_reader());
    EXPECT_NE(source->reused_by(), std::this_thread::get_id());
    EXPECT_TRUE(bridge->stop(true));
    bridge->give_back(spent_run(order, Received(std::in_place, NativeSqlRow{nullptr, {SqlValue::integer(9)}})));
    EXPECT_EQ(source->reused(), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "9"}));
  }
  {
    auto source = std::make_shared<FakeSource>(8);
    auto bridge = open(source, 1, 1, std::nullopt, true);
    source->release_rows(1);
    std::vector<std::string> order;
    bridge->give_back(spent_run(order, bridge->next_native()));
    EXPECT_EQ(source->reused(), 1);
    EXPECT_EQ(source->reused_by(), std::this_thread::get_id());
  }
}

TEST(NativeAsyncBridge, PollingWithNothingReadyIsPendingAndLeavesTheStreamUsable) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 1, 1);
  EXPECT_EQ(seen(bridge->poll_native()), kPending);
  EXPECT_EQ(seen(bridge->poll_native()), kPending);
  source->release_rows(1);
  EXPECT_EQ(seen(bridge->next_native()), "1");
  source->release_end();
  EXPECT_EQ(seen(bridge->next_native()), "end");
}

// ---- consumers ----

TEST(NativeAsyncBridge, ASecondConsumerCallIsRefusedAndTheFirstGoesOn) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 1, 1);
  Consumer consumer(bridge);
  wait_until_in_flight(*bridge);
  EXPECT_EQ(seen(bridge->next_native()), kBusy);
  source->release_rows(1);
  EXPECT_EQ(consumer.result(), "1");
  source->release_end();
  EXPECT_EQ(seen(bridge->next_native()), "end");
}

TEST(NativeAsyncBridge, InlineReadsTheSourceOnTheCallingThread) {
  auto source = std::make_shared<FakeSource>();
  auto bridge = open(source, 0, 1, 0.0, true);
  source->release_rows(2);
  source->release_end();
  EXPECT_EQ(source->reads_started(), 0);
  EXPECT_EQ(seen(bridge->poll_native()), "1");
  EXPECT_EQ(source->last_reader(), std::this_thread::get_id());
  std::string from_other;
  std::thread other([&] { from_other = seen(bridge->next_native()); });
  other.join();
  EXPECT_EQ(from_other, "2");
  EXPECT_EQ(seen(bridge->next_native()), "end");
  // The source's own end answers again.
  EXPECT_EQ(seen(bridge->next_native()), "end");
  EXPECT_EQ(source->reads_started(), 4);
  EXPECT_TRUE(bridge->stop(false));
  EXPECT_EQ(seen(bridge->next_native()), kCancelled);
  EXPECT_EQ(source->cancels(), 1);
  EXPECT_EQ(source->reads_started(), 4);
}

TEST(NativeAsyncBridge, AnEndedBridgeDroppedAtOnceIsFreedByWhicheverThreadLetsGoLast) {
  constexpr int kBridges = 50;
  ReaderThreads readers;
  std::vector<Freed> freed(kBridges);
  for (int i = 0; i < kBridges; ++i) {
    auto source = std::make_shared<FakeSource>();
    source->watch(&readers, &freed[i]);
    if (i % 2 == 0) {
      source->release_end();
    } else {
      source->release_error();
    }
    auto bridge = open(source, 1, 1);
    // The worker hands over the end or the error and exits by itself,
    // racing this drop.
  }
  // Each worker reads its source once; when all have ended, nothing holds
  // a bridge any more.
  readers.wait_for_ends(kBridges);
  const std::thread::id here = std::this_thread::get_id();
  for (int i = 0; i < kBridges; ++i) {
    EXPECT_TRUE(freed[i].done) << "source " << i << " outlived its worker";
    // By its worker, which let go last, or here, where the drop waited
    // for the worker.
    EXPECT_TRUE(freed[i].by_its_reader || freed[i].by == here) << "source " << i;
  }
}

// ---- many streams ----

TEST(NativeAsyncBridge, ThousandOpensAndStopsAtRandomFinishWithoutLeaks) {
  const int before = fake_sources_alive.load();
  ReaderThreads readers;
  std::mt19937 random(20240611);
  for (int round = 0; round < 1000; ++round) {
    auto source = std::make_shared<FakeSource>();
    source->watch(&readers);
    const std::uint64_t max_buffered = 1 + random() % 4;
    const std::uint64_t prefetch = random() % (max_buffered + 1);
    const std::uint32_t idle = random() % 3;
    auto bridge = open(source, prefetch, max_buffered,
                       idle == 0 ? std::nullopt : std::optional(idle == 1 ? 0.0 : 0.001), random() % 5 == 0);
    source->release_all(static_cast<int>(random() % 6));
    const int calls = static_cast<int>(random() % 8);
    const bool poll = random() % 2 == 0;
    // Closed or cancelled from another thread, from two at once, here
    // once the consumer is done, or by the consumer itself.
    const std::uint32_t ending = random() % 4;
    std::thread consumer([bridge, calls, poll, ending] {
      for (int i = 0; i < calls; ++i) (void)(poll ? bridge->poll_native() : bridge->next_native());
      if (ending == 3) (void)bridge->stop(false);
    });
    std::optional<std::thread> stopper;
    if (ending < 2) stopper.emplace([bridge, ending] { (void)bridge->stop(ending == 0); });
    if (ending == 1) (void)bridge->stop(false);
    consumer.join();
    if (ending == 2) (void)bridge->stop(true);
    if (stopper) stopper->join();
  }
  // Each round ends with a stop, which waits for a worker that has not
  // read the end or an error itself; the others have read their sources.
  // Once every thread that read one has ended, every source is let go of.
  readers.wait_for_all_ends();
  EXPECT_EQ(fake_sources_alive.load(), before);
}

// ---- the SQL source ----

class OpenControl final : public StreamControl {
 public:
  std::optional<std::string_view> ensure_open_for_native_worker() const override { return std::nullopt; }
};

// A SQL row stream of `sql` over table t holding `ids`, and a bridge over
// it with the given buffers.
struct SqlBridge {
  std::shared_ptr<Database> db;
  StreamRegistry registry;
  std::shared_ptr<NativeSqlStream> stream;
  std::shared_ptr<NativeAsyncBridgeInner> bridge;
};

void open_sql_bridge(SqlBridge& out, std::string_view values, std::string_view sql, std::uint64_t prefetch,
                     std::uint64_t max_buffered) {
  auto db = Database::open_new();
  ASSERT_TRUE(db);
  out.db = *db;
  ASSERT_TRUE(out.db->execute_sql("CREATE TABLE t (id INT)"));
  ASSERT_TRUE(out.db->execute_sql("INSERT INTO t VALUES " + std::string(values)));
  auto plan = OwnedSqlStreamPlan::preflight(*out.db, sql);
  ASSERT_TRUE(plan);
  auto stream = NativeSqlStream::open_database(*out.db, std::make_shared<OpenControl>(), out.registry,
                                               std::move(*plan), StreamOptions{});
  ASSERT_TRUE(stream);
  out.stream = *stream;
  auto bridge = NativeAsyncBridgeInner::from_source(std::make_shared<NativeAsyncSqlSource>(out.stream), false,
                                                    prefetch, max_buffered, std::nullopt);
  ASSERT_TRUE(bridge);
  out.bridge = *bridge;
}

TEST(NativeAsyncBridge, SqlSourceReadsTheRowsOfAStreamAhead) {
  SqlBridge sql;
  open_sql_bridge(sql, "(1), (2), (3), (4)", "SELECT id FROM t WHERE id > 1", 2, 4);
  ASSERT_TRUE(sql.bridge);
  std::vector<std::string> rows;
  for (Received r = sql.bridge->next_native(); r && *r; r = sql.bridge->next_native()) rows.push_back(seen(r));
  EXPECT_EQ(rows, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(seen(sql.bridge->next_native()), "end");
  auto status = sql.stream->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->terminal, StreamTerminal::Exhausted);
  EXPECT_EQ(status->rows_delivered, 3u);
}

TEST(NativeAsyncBridge, SqlSourceClosedThroughTheBridge) {
  SqlBridge sql;
  open_sql_bridge(sql, "(1), (2), (3)", "SELECT id FROM t", 1, 1);
  ASSERT_TRUE(sql.bridge);
  EXPECT_EQ(seen(sql.bridge->next_native()), "1");
  EXPECT_TRUE(sql.bridge->stop(true));
  EXPECT_EQ(seen(sql.bridge->next_native()), kClosed);
  auto status = sql.stream->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->terminal, StreamTerminal::Closed);
}

}  // namespace
}  // namespace quivel_embedded::testing
