#pragma once

// Which "hnsw:" keys a transaction sees, as a stamp that two transactions
// share only when they see the same bytes under every such key. A graph
// kept from one transaction may serve another exactly when their stamps
// are equal: a store's records of its graphs need not be read, compared or
// trusted to tell two states apart.
//
// A transaction that wrote such keys itself is stamped with its own id and
// how many such writes (and rollbacks over them) it made so far. One that
// did not sees the store's last commit that wrote such keys, if its
// snapshot holds that commit, and takes that commit's stamp: the writer's
// own, when the writer's snapshot held the commit before it (nothing else
// changed those keys between them), or one of the commit's alone.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace quivel_core {

struct HnswKeysStamp {
  std::uint64_t store = 0;   // which store, for the process's life
  std::uint64_t writer = 0;  // a transaction id, or one a commit took alone
  std::uint64_t writes = 0;  // the writer's count; 0 for a stamp of a commit alone
  friend bool operator==(const HnswKeysStamp&, const HnswKeysStamp&) = default;
};

// Which committed state a read-only transaction reads: two such
// transactions with equal stamps see the same bytes under every key, since
// a snapshot at a version holds exactly the commits at or below it. An
// answer worked out from a whole range's keys may serve every transaction
// that shares the stamp of the one that worked it out.
struct SnapshotStamp {
  std::uint64_t store = 0;    // which store, for the process's life
  std::uint64_t version = 0;  // the snapshot's version (sequence)
  friend bool operator==(const SnapshotStamp&, const SnapshotStamp&) = default;
};

// Whether a write of `key` counts toward a transaction's stamp.
inline bool is_hnsw_key(std::string_view key) { return key.starts_with("hnsw:"); }

// A store's last commit that wrote "hnsw:" keys. Snapshot positions are
// the store's versions (sequences): a snapshot at `s` holds the commits at
// or below `s`.
class HnswCommitLog {
 public:
  HnswCommitLog() : store_(next_store_.fetch_add(1, std::memory_order_relaxed)), last_{store_, 0, 0} {}

  // Which store the log is of, for the process's life.
  std::uint64_t store() const { return store_; }

  // The stamp of a transaction that reads at `snapshot`, with id `txn_id`
  // and `hnsw_writes` writes of such keys; none when it cannot be proven.
  std::optional<HnswKeysStamp> stamp_of(std::uint64_t txn_id, std::uint64_t hnsw_writes,
                                        std::uint64_t snapshot) const {
    if (hnsw_writes != 0) return HnswKeysStamp{store_, txn_id, hnsw_writes};
    std::lock_guard lock(mu_);
    if (last_version_ > snapshot) return std::nullopt;
    return last_;
  }

  // Under the store's commit lock, once the commit at `version` of a
  // transaction that read at `snapshot` can no longer fail, and before it
  // is visible to any snapshot.
  void record(std::uint64_t version, std::uint64_t snapshot, std::uint64_t txn_id, std::uint64_t hnsw_writes) {
    if (hnsw_writes == 0) return;
    std::lock_guard lock(mu_);
    last_ = snapshot >= last_version_ ? HnswKeysStamp{store_, txn_id, hnsw_writes} : HnswKeysStamp{store_, ++alone_, 0};
    last_version_ = version;
  }

 private:
  static inline std::atomic<std::uint64_t> next_store_{1};
  const std::uint64_t store_;
  mutable std::mutex mu_;
  // The state a store opens with is stamped (store, 0, 0), at version 0.
  HnswKeysStamp last_;
  std::uint64_t last_version_ = 0;
  std::uint64_t alone_ = 0;
};

}  // namespace quivel_core
