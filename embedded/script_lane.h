#pragma once

// ScriptLane: what keeps a script whose commit loses again and again from
// losing for good. Running it again does not by itself get a writer through
// while others keep committing to a key it needs (a table's row-id counter,
// a sequence): whoever just won begins again at once, and a loser coming
// back meets it again. A script that lost several times therefore claims
// the lane: the writing attempts of other scripts wait while a claim is
// held or waited for, and the claimant runs once the writing attempts
// already under way have ended, so no other script commits beside it.
// Without a claim, a writing attempt costs two atomic updates and a load.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quivel_embedded {

class ScriptLane {
  // What a writing attempt and a claim share: the lane they hold, none
  // when nested in another on the same thread.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   protected:
    Hold() = default;
    ~Hold() = default;
    ScriptLane* lane_ = nullptr;
  };

 public:
  // One writing attempt of a script, from before it begins its transaction
  // to the end of its commit. It first waits while the lane is claimed;
  // a script run from inside a writing attempt or a claim on the same
  // thread (the tests' commit hook runs one) neither waits nor counts.
  class Writer : Hold {
   public:
    explicit Writer(ScriptLane& lane);
    ~Writer();
  };

  // The remaining attempts of one script: waits for the claims before it,
  // then for the writing attempts under way to end, and holds the lane
  // until it is dropped.
  class Claim : Hold {
   public:
    explicit Claim(ScriptLane& lane);
    ~Claim();
  };

 private:
  void end_writer();
  // Waits until `count` is 0; whoever takes it to 0 wakes the waiters.
  void wait_for_none(const std::atomic<int>& count);
  void wake_all();

  std::mutex claimant_;  // held by the claim that runs
  // With changed_: the waits for claims_ or writers_ to reach 0.
  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<int> claims_{0};
  std::atomic<int> writers_{0};
};

}  // namespace quivel_embedded
