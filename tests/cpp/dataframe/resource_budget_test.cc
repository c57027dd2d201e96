/*
 * Checks the budget that limits how many bytes and batches a stream holds at once, and the state
 * that records how a stream ended. A successful reserve_inner adds to the budget's counters and
 * returns a reservation that owns the charge; the charge goes back when that object is released,
 * shrunk or destroyed. The tests therefore watch object lifetimes closely and compare usage()
 * after each step. The terminal-state tests check that the first ending recorded is the one that
 * stays, also when threads race. The last test checks that concurrent reservations leave no charge
 * behind.
 */
#include "dataframe/stream/resource_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "budget_fixture.h"
#include "dataframe/stream/stream_terminal_state.h"

namespace quivel_dataframe {
namespace {

// The largest byte count, used to push a total past the range of the 64-bit counter.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using DataFrameBudgetTest = BudgetFixture;

// One request of a sequence and what it must give: nothing for success,
// otherwise the refusal's requested bytes and in-flight count.
struct Request {
  std::uint64_t bytes;
  std::size_t batches;
  // The first number is a total, not the size of the request: with 100 bytes held, asking for 1
  // more reports 101. The second likewise counts the batch being asked for.
  std::optional<std::pair<std::uint64_t, std::size_t>> refused;
};

struct SequenceCase {
  std::string name;
  std::uint64_t byte_limit;
  std::size_t batch_limit;
  std::vector<Request> requests;
  // Usage while the granted reservations are still held. A refused request must have added nothing
  // to it.
  ResourceUsage after;
};

// Plays requests one after another against one budget. A total equal to a limit is accepted, and
// only one above it is refused.
TEST_F(DataFrameBudgetTest, ReservationSequencesStopStrictlyAboveALimit) {
  // In the second case 1 + (2^64 - 1) would wrap to 0 and seem to fit. The sum has to stop at 2^64
  // - 1 instead, which is above the limit and is reported as the requested total.
  const std::vector<SequenceCase> cases = {
      {"bytes reach the limit exactly, one more is refused",
       100,
       8,
       {{60, 0, {}}, {40, 0, {}}, {1, 0, std::pair<std::uint64_t, std::size_t>{101, 0}}},
       {100, 0}},
      {"a total past 2^64 - 1 saturates and is refused",
       67'108'864,
       8,
       {{1, 0, {}}, {kMax64, 0, std::pair<std::uint64_t, std::size_t>{kMax64, 0}}},
       {1, 0}},
      {"batch limit 1 takes one batch, not two",
       1000,
       1,
       {{10, 1, {}}, {10, 1, std::pair<std::uint64_t, std::size_t>{20, 2}}},
       {10, 1}},
      {"batch limit 0 refuses any batch but takes bytes",
       1000,
       0,
       {{0, 1, std::pair<std::uint64_t, std::size_t>{0, 1}}, {5, 0, {}}},
       {5, 0}},
      {"a zero request always fits", 0, 0, {{0, 0, {}}}, {0, 0}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceBudget b = budget(c.byte_limit, c.batch_limit);
    // Keeps the granted reservations alive through the sequence. If they were dropped after each
    // request, their charges would go back and no total would build up.
    std::vector<ResourceReservation> held;
    for (const Request& r : c.requests) {
      auto reserved = b.reserve_inner(ResourceStage::Decode, r.bytes, r.batches);
      if (!r.refused) {
        ASSERT_TRUE(reserved.has_value()) << reserved.error();
        EXPECT_EQ(reserved->bytes(), r.bytes);
        EXPECT_EQ(reserved->batches(), r.batches);
        held.push_back(*std::move(reserved));
        continue;
      }
      ASSERT_FALSE(reserved.has_value());
      const auto* limit = reserved.error().get_if<DataFrameError::ResourceLimit>();
      ASSERT_NE(limit, nullptr) << reserved.error();
      EXPECT_EQ(limit->stage, ResourceStage::Decode);
      // Both totals are reported whichever limit was passed: with a batch limit of 1, the refusal
      // shows 20 bytes, well within 1000, beside 2 batches.
      EXPECT_EQ(limit->requested, r.refused->first);
      EXPECT_EQ(limit->limit, c.byte_limit);
      EXPECT_EQ(limit->in_flight, r.refused->second);
      EXPECT_EQ(limit->max, c.batch_limit);
    }
    EXPECT_EQ(b.usage(), c.after);
  }
}

TEST_F(DataFrameBudgetTest, RefusalRendersTheTotals) {
  ResourceBudget b = budget(100, 1);
  auto first = b.reserve_inner(ResourceStage::Source, 100, 1);
  ASSERT_TRUE(first.has_value());
  auto refused = b.reserve_inner(ResourceStage::Source, 1, 1);
  ASSERT_FALSE(refused.has_value());
  // Both limits are exceeded here: 100 + 1 bytes against 100, and 1 + 1 batches against 1.
  EXPECT_EQ(refused.error().message(),
            "resource limit exceeded in source: requested total 101 bytes exceeds 100 bytes (in-flight batches 2/1)");
}

TEST_F(DataFrameBudgetTest, ABatchSlotComesBackWhenItsHolderDrops) {
  ResourceBudget b = budget(1000, 1);
  {
    auto first = b.reserve_inner(ResourceStage::Decode, 10, 1);
    ASSERT_TRUE(first.has_value());
    // The 20 bytes would fit into 1000, so it is the single batch slot that causes this refusal.
    EXPECT_FALSE(b.reserve_inner(ResourceStage::Decode, 10, 1).has_value());
  }
  auto again = b.reserve_inner(ResourceStage::Decode, 10, 1);
  ASSERT_TRUE(again.has_value());
  // Shows one charge, not two: the first was returned at the end of the block and the refused one
  // was never added.
  EXPECT_EQ(b.usage(), (ResourceUsage{10, 1}));
}

TEST_F(DataFrameBudgetTest, ReleaseFloorsAtZero) {
  ResourceBudget b = budget(100, 4);
  auto held = b.reserve_inner(ResourceStage::Operator, 4, 1);
  ASSERT_TRUE(held.has_value());
  // Gives back more than the 4 bytes and 1 batch in use. With unsigned counters a plain
  // subtraction would wrap to a huge value and block later requests.
  b.release(10, 3);
  EXPECT_EQ(b.usage(), (ResourceUsage{0, 0}));
  // The holder's own give-back finds nothing left and stays at zero.
  held->release();
  EXPECT_EQ(b.usage(), (ResourceUsage{0, 0}));
}

// A copy is another handle on the same counters, so a charge made through one is visible through
// the other.
TEST_F(DataFrameBudgetTest, CopiesShareOneCounterPair) {
  ResourceBudget b = budget(100, 1);
  ResourceBudget copy = b;
  auto held = copy.reserve_inner(ResourceStage::Source, 30, 1);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(b.usage(), (ResourceUsage{30, 1}));
  EXPECT_EQ(copy.byte_limit(), 100u);
  EXPECT_EQ(copy.batch_limit(), 1u);
  // The options' third value becomes the byte limit and the first the batch limit.
  EXPECT_EQ(ResourceBudget(StreamOptions{2, 8192, 64}).byte_limit(), 64u);
  EXPECT_EQ(ResourceBudget(StreamOptions{2, 8192, 64}).batch_limit(), 2u);
}

// Promotion turns a reservation of bytes only into one that also holds a batch slot, without
// charging its bytes again.
TEST_F(DataFrameBudgetTest, PromotionChargesOneBatchOnce) {
  ResourceBudget b = budget(100, 1);
  auto held = b.reserve_inner(ResourceStage::Operator, 40, 0);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->promote_to_batch().has_value());
  // The second call succeeds but charges nothing. The limit is 1, so another slot would have been
  // refused.
  ASSERT_TRUE(held->promote_to_batch().has_value());
  EXPECT_EQ(held->batches(), 1u);
  EXPECT_EQ(held->bytes(), 40u);
  EXPECT_EQ(b.usage(), (ResourceUsage{40, 1}));

  // The only slot is taken, so a second promotion is refused and leaves
  // that reservation byte-only.
  auto other = b.reserve_inner(ResourceStage::Operator, 20, 0);
  ASSERT_TRUE(other.has_value());
  auto refused = other->promote_to_batch();
  ASSERT_FALSE(refused.has_value());
  const auto* limit = refused.error().get_if<DataFrameError::ResourceLimit>();
  ASSERT_NE(limit, nullptr);
  // The refusal names the Output stage, although the reservation was made for Operator.
  EXPECT_EQ(limit->stage, ResourceStage::Output);
  // The total of 40 + 20 bytes already held; promotion asks for no new bytes. The batch count is
  // the one held plus the one wanted.
  EXPECT_EQ(limit->requested, 60u);
  EXPECT_EQ(limit->limit, 100u);
  EXPECT_EQ(limit->in_flight, 2u);
  EXPECT_EQ(limit->max, 1u);
  EXPECT_EQ(other->batches(), 0u);
  EXPECT_EQ(b.usage(), (ResourceUsage{60, 1}));

  // Without any batch slot no promotion succeeds.
  ResourceBudget none = budget(100, 0);
  auto bytes_only = none.reserve_inner(ResourceStage::Operator, 10, 0);
  ASSERT_TRUE(bytes_only.has_value());
  EXPECT_FALSE(bytes_only->promote_to_batch().has_value());
  EXPECT_EQ(none.usage(), (ResourceUsage{10, 0}));
}

TEST_F(DataFrameBudgetTest, AReleasedReservationIsNeitherPromotedNorGivenBackTwice) {
  ResourceBudget b = budget(100, 2);
  // A refusal throws from value(), failing the test.
  std::optional<ResourceReservation> held(b.reserve_inner(ResourceStage::Operator, 10, 0).value());
  // Keeps 5 bytes and 1 batch in use so that a double release would show. With nothing else held,
  // the floor at zero would hide it.
  ResourceReservation other = b.reserve_inner(ResourceStage::Operator, 5, 1).value();
  held->release();
  EXPECT_TRUE(held->released());
  // Promoting a released reservation reports success but takes no slot, as the two checks below
  // confirm.
  ASSERT_TRUE(held->promote_to_batch().has_value());
  EXPECT_EQ(held->batches(), 0u);
  EXPECT_EQ(b.usage(), (ResourceUsage{5, 1}));
  held.reset();  // dropped after the explicit release
  EXPECT_EQ(b.usage(), (ResourceUsage{5, 1}));
}

TEST_F(DataFrameBudgetTest, MovingHandsTheChargeOver) {
  ResourceBudget b = budget(100, 2);
  std::optional<ResourceReservation> from(b.reserve_inner(ResourceStage::Decode, 10, 1).value());
  ResourceReservation second = b.reserve_inner(ResourceStage::Decode, 20, 1).value();
  // Takes the charge out of the optional's value but leaves the optional engaged, so the emptied
  // reservation can still be examined.
  ResourceReservation moved = *std::move(from);
  EXPECT_EQ(from->bytes(), 0u);  // NOLINT: the moved-from state is what is checked
  EXPECT_TRUE(from->released());
  // Destroys the emptied reservation. The usage stays at 10 + 20 bytes and 2 batches because the
  // charge now belongs to moved.
  from.reset();
  EXPECT_EQ(b.usage(), (ResourceUsage{30, 2}));
  // Assigning over a held charge gives that charge back.
  moved = std::move(second);
  // The 10 bytes and 1 batch that moved held are returned; the 20 bytes and 1 batch taken from
  // second remain.
  EXPECT_EQ(b.usage(), (ResourceUsage{20, 1}));
  EXPECT_EQ(moved.bytes(), 20u);
}

TEST_F(DataFrameBudgetTest, ShrinkingGivesTheDifferenceBack) {
  ResourceBudget b = budget(100, 1);
  auto held = b.reserve_inner(ResourceStage::Operator, 50, 1);
  ASSERT_TRUE(held.has_value());
  // Returns 50 - 20 = 30 bytes and keeps the batch slot.
  held->shrink_to(20);
  EXPECT_EQ(held->bytes(), 20u);
  EXPECT_EQ(b.usage(), (ResourceUsage{20, 1}));
  held->shrink_to(30);  // growing is no shrink
  EXPECT_EQ(b.usage(), (ResourceUsage{20, 1}));
}

using S = StreamTerminalState;

// Once a state has left Open, later endings are ignored, whatever their kind.
TEST(DataFrameBudgetTerminalTest, TheFirstEndingWins) {
  struct Case {
    std::string name;
    std::vector<S::State> endings;
    S::State after;
  };
  const S::State failed = S::Failed{StreamFailureClass::Source, "source_error"};
  const std::vector<Case> cases = {
      {"closed after exhausted stays exhausted", {S::Exhausted{}, S::Closed{}}, S::Exhausted{}},
      {"failed on open", {failed}, failed},
      {"cancel after failure", {failed, S::Cancelled{}}, failed},
      {"failure after close", {S::Closed{}, failed}, S::Closed{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S state;
    EXPECT_EQ(state.status(), S::State(S::Open{}));
    // finish returns the state in force after the call, not the one passed in. The first ending in
    // each list is the expected one, so every call gives the same answer.
    for (const S::State& ending : c.endings) EXPECT_EQ(state.finish(ending), c.after);
    EXPECT_EQ(state.status(), c.after);
  }
}

// Repeats the race many times, since one round shows only one order of the threads.
TEST(DataFrameBudgetTerminalTest, RacingEndingsLeaveExactlyOneWinner) {
  for (int round = 0; round < 50; ++round) {
    S state;
    std::atomic<int> winners{0};
    // Holds the threads back until all have been started; otherwise the first could finish before
    // the last exists.
    std::atomic<bool> go{false};
    // The endings must all differ. A thread knows it won by getting its own ending back, so two
    // equal ones would both count as winners.
    const std::vector<S::State> endings = {S::Closed{}, S::Cancelled{},
                                           S::Failed{StreamFailureClass::Decode, "decode_error"}, S::Exhausted{}};
    std::vector<std::thread> threads;
    for (const S::State& ending : endings) {
      threads.emplace_back([&, ending] {
        while (!go.load()) std::this_thread::yield();
        if (state.finish(ending) == ending) winners.fetch_add(1);
      });
    }
    go.store(true);
    // The threads use this round's locals by reference, so they must be joined before those go out
    // of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_FALSE(std::holds_alternative<S::Open>(state.status()));
  }
}

TEST(DataFrameBudgetConcurrencyTest, ReservationsFromManyThreadsBalance) {
  ResourceBudget b(1000, 4);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Lives for one pass of the loop, so each thread holds at most one reservation. The peak
        // is 4 batches and 400 bytes, within both limits.
        auto held = b.reserve_inner(ResourceStage::Decode, 100, 1);
        if (held) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 500 passes, with no refusal. The zero usage below then shows that each charge
  // was returned.
  EXPECT_EQ(taken.load(), 2000);  // four threads never exceed four slots
  EXPECT_EQ(b.usage(), (ResourceUsage{0, 0}));
}

}  // namespace
}  // namespace quivel_dataframe
