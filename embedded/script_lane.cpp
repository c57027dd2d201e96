#include "embedded/script_lane.h"

namespace quivel_embedded {

namespace {

// This thread's place in the lane: whether it holds a claim or runs a
// counted writing attempt; scripts nested in either pass.
enum class Role { None, Claims, Writes };
thread_local Role t_role = Role::None;

}  // namespace

// A writer counts itself before it looks for a claim, and a claimant claims
// before it counts the writers: of the two, at least one sees the other.
ScriptLane::Writer::Writer(ScriptLane& lane) {
  if (t_role != Role::None) return;
  lane.writers_.fetch_add(1);
  while (lane.claims_.load() != 0) {
    lane.end_writer();
    lane.wait_for_none(lane.claims_);
    lane.writers_.fetch_add(1);
  }
  lane_ = &lane;
  t_role = Role::Writes;
}

ScriptLane::Writer::~Writer() {
  if (lane_ == nullptr) return;
  t_role = Role::None;
  lane_->end_writer();
}

ScriptLane::Claim::Claim(ScriptLane& lane) {
  if (t_role != Role::None) return;
  lane.claims_.fetch_add(1);
  lane.claimant_.lock();
  lane.wait_for_none(lane.writers_);
  lane_ = &lane;
  t_role = Role::Claims;
}

ScriptLane::Claim::~Claim() {
  if (lane_ == nullptr) return;
  t_role = Role::None;
  lane_->claimant_.unlock();
  if (lane_->claims_.fetch_sub(1) == 1) lane_->wake_all();
}

void ScriptLane::end_writer() {
  if (writers_.fetch_sub(1) == 1 && claims_.load() != 0) wake_all();
}

void ScriptLane::wait_for_none(const std::atomic<int>& count) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return count.load() == 0; });
}

// Taking the mutex orders the wake after a waiter's last look at the count.
void ScriptLane::wake_all() {
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

}  // namespace quivel_embedded
