/*
 * Carries a stream's cursor and storage hold from registration to a single release. register_lease
 * enters the shared state in the registry, read_entries pulls rows under the lease lock, and
 * finish_native records the outcome and moves both resources out under that lock before handing
 * them to release. If no finish came first, the destructor of the shared state takes the same
 * path. No function here holds the registry's lock and a lease's lock together.
 */
#include "embedded/stream_lease.h"

#include <algorithm>
#include <string>

#include "core/internal_fault.h"
#include "core/variant_util.h"

namespace quivel_embedded {

namespace {

// The first finish's work once the lease lock is released: the cursor
// closed, then the hold given back with the outcome.
StreamResult<void> release(quivel_core::OwnedKVScanPtr cursor, std::optional<CoreLease> core, LeaseOutcome outcome) {
  if (cursor) {
    if (auto closed = cursor->close(); !closed) {
      // Dropping the hold unfinished gives it back all the same: a read
      // session ends as closed, a transaction's step as failed.
      core.reset();
      // The caller gets the cursor's error; how giving the hold back went is not reported.
      return stream_fail(stream_code::kFailure, closed.error().message());
    }
    // The cursor is destroyed before the hold is finished, since it reads through the session the
    // hold keeps.
    cursor.reset();
  }
  if (!core) return {};
  std::optional<quivel_core::Error> failed;
  std::visit(quivel_core::Overloaded{
                 [&](ReadHold& hold) {
                   // The enum's number goes to the session as it is, Cancelled as 2 for example,
                   // so reordering LeaseOutcome would change what the session is told.
                   auto finished = hold.lease.finish(static_cast<std::uint8_t>(outcome));
                   if (!finished) failed = std::move(finished).error();
                 },
                 [&](TransactionHold& hold) {
                   // True for Closed, Cancelled and Failed alike: a stream closed halfway counts
                   // the same as one that failed.
                   auto finished = hold.lease.finish(outcome != LeaseOutcome::Exhausted);
                   if (!finished) failed = std::move(finished).error();
                 },
             },
             *core);
  if (failed) return stream_fail(stream_code::kFailure, failed->message());
  return {};
}

}  // namespace

// Takes no lock: once the last strong handle is gone, a weak one can no longer reach this state. A
// release error is dropped because a destructor has no caller to give it to.
StreamLeaseInner::~StreamLeaseInner() {
  if (outcome) return;
  outcome = LeaseOutcome::Closed;
  ended.store(true, std::memory_order_release);
  (void)release(std::move(cursor), std::move(core), LeaseOutcome::Closed);
}

void StreamRegistry::enter(const std::shared_ptr<StreamLeaseInner>& inner) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const std::weak_ptr<StreamLeaseInner>& entry) { return entry.expired(); });
  entries_.push_back(inner);
}

std::vector<StreamLease> StreamRegistry::live() {
  std::lock_guard lock(mutex_);
  std::vector<StreamLease> out;
  // lock() tests the entry and takes its handle in one step; asking expired() first would let the
  // stream vanish in between.
  std::erase_if(entries_, [&](const std::weak_ptr<StreamLeaseInner>& entry) {
    std::shared_ptr<StreamLeaseInner> inner = entry.lock();
    if (!inner) return true;
    out.push_back(StreamLease(std::move(inner)));
    return false;
  });
  return out;
}

// Sweeps nothing, so the two numbers can differ: three streams entered and one gone give 3 and 2
// until the next enter or live.
std::pair<std::size_t, std::size_t> StreamRegistry::counts() {
  std::lock_guard lock(mutex_);
  const auto alive = std::ranges::count_if(entries_, [](const auto& entry) { return !entry.expired(); });
  return {entries_.size(), static_cast<std::size_t>(alive)};
}

StreamLease StreamLease::register_lease(std::shared_ptr<const StreamControl> control, StreamRegistry& registry,
                                        quivel_core::OwnedKVScanPtr cursor, CoreLease hold) {
  // ensure_native_open dereferences the control without a test, so a lease must never exist
  // without one.
  if (!control) quivel_core::internal_fault("stream lease without a database control");
  auto inner = std::make_shared<StreamLeaseInner>(std::move(control), std::move(cursor), std::move(hold));
  registry.enter(inner);
  return StreamLease(std::move(inner));
}

StreamResult<void> StreamLease::finish_native(LeaseOutcome outcome) const {
  quivel_core::OwnedKVScanPtr cursor;
  std::optional<CoreLease> core;
  {
    std::lock_guard lock(inner_->mutex);
    // A later finish returns here at once, possibly while the first is still closing the cursor
    // outside the lock.
    if (inner_->outcome) return {};
    inner_->outcome = outcome;
    inner_->ended.store(true, std::memory_order_release);
    cursor = std::move(inner_->cursor);
    // The holds cannot be assigned, only moved into place.
    if (inner_->core) core.emplace(std::move(*inner_->core));
    // An optional that was moved from still counts as engaged, so it is emptied by hand.
    inner_->core.reset();
  }
  return release(std::move(cursor), std::move(core), outcome);
}

StreamResult<std::optional<LeaseOutcome>> StreamLease::terminal_without_access_check_native() const {
  // The flag spares a live lease the lock; once it is set, the outcome itself is still read under
  // the lock.
  if (!inner_->ended.load(std::memory_order_acquire)) return std::optional<LeaseOutcome>();
  std::lock_guard lock(inner_->mutex);
  return inner_->outcome;
}

StreamResult<void> StreamLease::ensure_native_open(const StreamControl& control) {
  const std::optional<std::string_view> code = control.ensure_open_for_native_worker();
  if (!code) return {};
  if (*code == stream_code::kThreadModeViolation) {
    return stream_fail(stream_code::kThreadModeViolation, "database is restricted to its creating thread");
  }
  if (*code == stream_code::kClosed) return stream_fail(stream_code::kClosed, "stream is closed");
  return stream_fail(*code, "database stream control is unavailable");
}

// With `most` 3, one place in `out` and two entries left, `out` grows to three places, the third
// read meets the end, and the result is CursorEnd with count 2.
StreamLease::EntriesRead StreamLease::read_entries(std::size_t most, std::vector<quivel_core::KVPair>& out) const {
  std::lock_guard lock(inner_->mutex);
  if (inner_->outcome) return {ReadStop::Ended, std::nullopt, 0};
  if (!inner_->cursor) {
    return {ReadStop::Failed, NativeStreamError{"stream cursor is closed", std::string(stream_code::kClosed)}, 0};
  }
  std::size_t count = 0;
  while (count < most) {
    if (count == out.size()) out.emplace_back();
    auto read = inner_->cursor->next_entry_into(out[count]);
    if (!read) {
      return {ReadStop::Failed, NativeStreamError{read.error().message(), std::string(stream_code::kFailure)}, count};
    }
    if (!*read) return {ReadStop::CursorEnd, std::nullopt, count};
    ++count;
  }
  return {ReadStop::Full, std::nullopt, count};
}

}  // namespace quivel_embedded
