#pragma once

// The memory and batch accounting of one stream. Every source and operator
// reserves from the stream's budget before it builds data, and the
// reservation travels with that data until it leaves the pipeline, so the
// pipeline never holds more than the limits allow. Copies of a budget share
// one pair of counters behind one mutex: a stream's parts may run on a
// thread other than the one that built them, and each operation is one
// short critical section that calls nothing, so budget operations never
// nest.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dataframe/error.h"
#include "dataframe/resource_stage.h"
#include "dataframe/stream/stream_options.h"

namespace quivel_dataframe {

class ResourceReservation;

// The counters as read at one moment.
struct ResourceUsage {
  std::uint64_t reserved_bytes;
  std::size_t in_flight_batches;
  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

class ResourceBudget {
 public:
  ResourceBudget(std::uint64_t byte_limit, std::size_t batch_limit);
  // byte_limit = resource_limit_bytes, batch_limit = max_in_flight_batches.
  explicit ResourceBudget(const StreamOptions& options);

  // Charges `bytes` and `batches` at once, or neither: a total strictly
  // over either limit is refused with ResourceLimit (requested and
  // in_flight the totals that would have been) and changes nothing. The
  // totals saturate, so an absurd request is refused, never wrapped.
  Result<ResourceReservation> reserve_inner(ResourceStage stage, std::uint64_t bytes, std::size_t batches) const;

  // Gives back; each counter floors at 0.
  void release(std::uint64_t bytes, std::size_t batches) const;

  ResourceUsage usage() const;
  std::uint64_t byte_limit() const { return byte_limit_; }
  std::size_t batch_limit() const { return batch_limit_; }

 private:
  friend class ResourceReservation;

  struct Counters {
    std::mutex mutex;
    std::uint64_t reserved_bytes = 0;
    std::size_t in_flight_batches = 0;
  };

  // Adds one in-flight batch unless that goes over the batch limit.
  Result<void> add_batch() const;

  std::shared_ptr<Counters> counters_;
  std::uint64_t byte_limit_;
  std::size_t batch_limit_;
};

// A charge on a budget, owned by whoever holds the data it pays for. It is
// given back exactly once: by release, or when it is dropped unreleased. A
// moved-from reservation holds nothing.
class ResourceReservation {
 public:
  ResourceReservation(ResourceReservation&& other) noexcept;
  ResourceReservation& operator=(ResourceReservation&& other) noexcept;
  ResourceReservation(const ResourceReservation&) = delete;
  ResourceReservation& operator=(const ResourceReservation&) = delete;
  ~ResourceReservation();

  std::uint64_t bytes() const { return bytes_; }
  std::size_t batches() const { return batches_; }
  bool released() const { return released_; }

  // Gives the whole charge back now; later calls and the drop give nothing.
  void release();

  // Keeps only `bytes` of the charge (no more than it holds), giving the
  // rest back at once; the batch stays charged.
  void shrink_to(std::uint64_t bytes);

  // Charges up to `bytes` in all (no less than it holds), or nothing: the
  // refusal is the budget's ResourceLimit in `stage`. For data that turned
  // out larger than the bound reserved ahead of building it.
  Result<void> grow_to(ResourceStage stage, std::uint64_t bytes);

  // Lets a byte-only charge count as one in-flight batch. A released
  // reservation, or one already charging a batch, is left as it is. A
  // refusal (stage output, requested = the bytes reserved on the budget)
  // leaves the reservation byte-only.
  Result<void> promote_to_batch();

 private:
  friend class ResourceBudget;
  ResourceReservation(ResourceBudget budget, std::uint64_t bytes, std::size_t batches);

  ResourceBudget budget_;
  std::uint64_t bytes_;
  std::size_t batches_;
  bool released_ = false;
};

}  // namespace quivel_dataframe
