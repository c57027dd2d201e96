/*
 * Checks that run_beside runs its two callables at the same time, the first on another thread and
 * the second on the caller's, and that it hands control back, normally or by throwing, only after
 * both have finished.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quivel_core {
namespace {

TEST(RunBeside, HereRunsOnTheCallingThreadWhileBesideRunsOnItsOwn) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id here_on;
  std::thread::id beside_on;
  // Each waits for the other: they can only both end if they run at once.
  std::atomic<int> arrived{0};
  const auto meet = [&] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  };
  run_beside(
      [&] {
        beside_on = std::this_thread::get_id();
        meet();
      },
      [&] {
        here_on = std::this_thread::get_id();
        meet();
      });
  // The ids are plain variables, read here without a lock because both callables have ended by the
  // time run_beside returns.
  EXPECT_EQ(here_on, caller);
  EXPECT_NE(beside_on, caller);
}

TEST(RunBeside, FailuresAreRaisedOnceBothHaveEnded) {
  struct Case {
    bool beside_throws;
    bool here_throws;
    const char* raised;  // nullptr: nothing
  };
  // When both throw, the first callable's exception is the one that reaches the caller.
  const Case cases[] = {
      {false, false, nullptr}, {true, false, "beside"}, {false, true, "here"}, {true, true, "beside"}};
  for (const Case& c : cases) {
    bool here_ended = false;
    bool beside_ended = false;
    std::optional<std::string> raised;
    try {
      run_beside(
          [&] {
            beside_ended = true;
            if (c.beside_throws) throw std::runtime_error("beside");
          },
          [&] {
            here_ended = true;
            if (c.here_throws) throw std::runtime_error("here");
          });
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    // Each flag is set before its callable can throw, so both must be true even in the failing
    // cases.
    EXPECT_TRUE(here_ended && beside_ended);
    EXPECT_EQ(raised, c.raised ? std::optional<std::string>(c.raised) : std::nullopt);
  }
}

}  // namespace
}  // namespace quivel_core
