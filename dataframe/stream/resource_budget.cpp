/*
 * Implements admission control as a pair of counters and an owning handle. reserve_inner checks
 * and charges both counters under one lock and returns a reservation; that reservation later
 * adjusts or returns its share through the same budget. Its released_ flag decides whether
 * anything is still owed, so whoever takes over a charge must set the flag on the old holder.
 */
#include "dataframe/stream/resource_budget.h"

#include <utility>

#include "core/saturating.h"
#include "core/try.h"

namespace quivel_dataframe {

using quivel_core::saturating_add;

namespace {

template <class T>
T floored_sub(T a, T b) {
  // Unsigned subtraction would wrap, so 5 minus 8 gives 0 here.
  return b > a ? T{0} : a - b;
}

}  // namespace

ResourceBudget::ResourceBudget(std::uint64_t byte_limit, std::size_t batch_limit)
    : counters_(std::make_shared<Counters>()), byte_limit_(byte_limit), batch_limit_(batch_limit) {}

ResourceBudget::ResourceBudget(const StreamOptions& options)
    : ResourceBudget(options.resource_limit_bytes, options.max_in_flight_batches) {}

Result<ResourceReservation> ResourceBudget::reserve_inner(ResourceStage stage, std::uint64_t bytes,
                                                          std::size_t batches) const {
  {
    std::lock_guard lock(counters_->mutex);
    std::uint64_t total_bytes = saturating_add(counters_->reserved_bytes, bytes);
    std::size_t total_batches = saturating_add(counters_->in_flight_batches, batches);
    // Reaching a limit exactly is allowed: with 700 of 1,000 bytes reserved, 300 more pass and 301
    // are refused. Both totals are tested before either counter is written.
    if (total_bytes > byte_limit_ || total_batches > batch_limit_) {
      return fail(DataFrameError::ResourceLimit{stage, total_bytes, byte_limit_, total_batches, batch_limit_});
    }
    counters_->reserved_bytes = total_bytes;
    counters_->in_flight_batches = total_batches;
  }
  return ResourceReservation(*this, bytes, batches);
}

void ResourceBudget::release(std::uint64_t bytes, std::size_t batches) const {
  std::lock_guard lock(counters_->mutex);
  counters_->reserved_bytes = floored_sub(counters_->reserved_bytes, bytes);
  counters_->in_flight_batches = floored_sub(counters_->in_flight_batches, batches);
}

ResourceUsage ResourceBudget::usage() const {
  std::lock_guard lock(counters_->mutex);
  return {counters_->reserved_bytes, counters_->in_flight_batches};
}

Result<void> ResourceBudget::add_batch() const {
  std::lock_guard lock(counters_->mutex);
  std::size_t total_batches = saturating_add(counters_->in_flight_batches, std::size_t{1});
  if (total_batches > batch_limit_) {
    return fail(DataFrameError::ResourceLimit{ResourceStage::Output, counters_->reserved_bytes, byte_limit_,
                                              total_batches, batch_limit_});
  }
  counters_->in_flight_batches = total_batches;
  return {};
}

ResourceReservation::ResourceReservation(ResourceBudget budget, std::uint64_t bytes, std::size_t batches)
    : budget_(std::move(budget)), bytes_(bytes), batches_(batches) {}

// Marks the source as released so its destructor returns nothing. The budget is copied, not moved,
// which leaves the source with valid counters.
ResourceReservation::ResourceReservation(ResourceReservation&& other) noexcept
    : budget_(other.budget_),
      bytes_(std::exchange(other.bytes_, 0)),
      batches_(std::exchange(other.batches_, 0)),
      released_(std::exchange(other.released_, true)) {}

ResourceReservation& ResourceReservation::operator=(ResourceReservation&& other) noexcept {
  if (this != &other) {
    // The charge held so far is returned first; overwriting it would leave it on the budget for
    // good.
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
    batches_ = std::exchange(other.batches_, 0);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

ResourceReservation::~ResourceReservation() { release(); }

void ResourceReservation::release() {
  if (released_) return;
  budget_.release(bytes_, batches_);
  released_ = true;
}

void ResourceReservation::shrink_to(std::uint64_t bytes) {
  if (released_ || bytes >= bytes_) return;
  // Returns only the difference: shrinking 1,000 to 400 gives back 600 bytes.
  budget_.release(bytes_ - bytes, 0);
  bytes_ = bytes;
}

Result<void> ResourceReservation::grow_to(ResourceStage stage, std::uint64_t bytes) {
  if (released_ || bytes <= bytes_) return {};
  // Only the increase needs room, so growing 1,000 to 1,500 asks for 500. On refusal the old
  // charge stays.
  QUIVEL_TRY_ASSIGN(auto extra, budget_.reserve_inner(stage, bytes - bytes_, 0));
  extra.released_ = true;  // its charge now belongs to this reservation
  bytes_ = bytes;
  return {};
}

Result<void> ResourceReservation::promote_to_batch() {
  if (released_ || batches_ != 0) return {};
  auto added = budget_.add_batch();
  if (!added) return added;
  // Recorded so that release also returns the batch.
  batches_ = 1;
  return {};
}

}  // namespace quivel_dataframe
