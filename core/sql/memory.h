#pragma once

// The memory budget of a query operator that buffers rows: the policy it
// is given (a byte limit, where its sorted runs may go, who hears of a
// spill) and the tracker that counts what it holds against that limit.
// Sizes are the operators' estimates of what they hold, not allocator
// figures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace quivel_core::sql {

// Where the sorted runs of a database's queries go. A private directory is
// made only when the first run is written, so a query that never spills
// touches no file system; it is removed, with anything left in it, when its
// last holder lets go. The operators remove their own runs long before.
class SpillDirectory {
 public:
  // A directory of the caller's, made with its missing parents on first use
  // and never removed.
  static std::shared_ptr<SpillDirectory> at(std::filesystem::path path);
  // A fresh directory of this process under the system's temporary
  // directory (TMPDIR when set), readable by its owner only.
  static std::shared_ptr<SpillDirectory> private_temporary();

  SpillDirectory(const SpillDirectory&) = delete;
  SpillDirectory& operator=(const SpillDirectory&) = delete;
  ~SpillDirectory();

  // The directory, made on the first call; queries on several threads may
  // share one. A failure leaves it unmade, so a later call tries again.
  Result<std::filesystem::path> ensure();
  // The directory once it has been made.
  std::optional<std::filesystem::path> made() const;

 private:
  SpillDirectory(std::filesystem::path path, bool is_private) : path_(std::move(path)), private_(is_private) {}

  mutable std::mutex mu_;
  std::filesystem::path path_;  // of a private directory: empty until made
  bool private_;
  bool made_ = false;
};

// Told after each run is written: its bytes and the number of runs (1).
using SpillObserver = std::function<void(std::uint64_t bytes_written, std::uint64_t runs_written)>;

// The empty policy (no limit) lets an operator hold everything.
struct MemoryPolicy {
  std::optional<std::uint64_t> limit;
  std::shared_ptr<SpillDirectory> spill_directory;
  SpillObserver spill_observer;
};

class MemoryTracker {
 public:
  explicit MemoryTracker(MemoryPolicy policy) : policy_(std::move(policy)) {}

  // Counts `bytes` more (saturating; the count stays raised after a
  // failure). Past the limit it fails with MemoryLimitExceeded, the new
  // count as the bytes requested, unless the operator may spill instead.
  // Reaching the limit exactly is allowed.
  Result<void> add_bytes(std::uint64_t bytes);

  bool over_limit() const { return policy_.limit && used_ > *policy_.limit; }
  // Over the limit with somewhere to spill to: time to write a run.
  bool should_spill() const { return over_limit() && policy_.spill_directory != nullptr; }
  std::uint64_t used() const { return used_; }
  // After a spill: what was counted is on disk now.
  void reset() { used_ = 0; }
  const MemoryPolicy& policy() const { return policy_; }

 private:
  MemoryPolicy policy_;
  std::uint64_t used_ = 0;
};

}  // namespace quivel_core::sql
