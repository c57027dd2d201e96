#pragma once

// The runtime counters of one LSM store, shared by the store and its
// readers. Every update is an atomic addition or store, so counting never
// takes a lock and the store's statistics read them without one.

#include <atomic>
#include <cstdint>

namespace quivel_core {

// One counter per measured quantity, all zero when the store opens.
struct LsmMetrics {
  std::atomic<std::uint64_t> wal_write_bytes{0};
  std::atomic<std::uint64_t> wal_sync_ms{0};
  std::atomic<std::uint64_t> memtable_size_bytes{0};
  std::atomic<std::uint64_t> memtable_flushes{0};
  std::atomic<std::uint64_t> sstable_read_bytes{0};
  std::atomic<std::uint64_t> compaction_bytes_written{0};  // by the tables merges wrote
  std::atomic<std::uint64_t> compaction_count{0};          // merges made
  std::atomic<std::uint64_t> converges{0};
  std::atomic<std::uint64_t> container_bytes_written{0};
  std::atomic<std::uint64_t> converge_ms_total{0};
  std::atomic<std::uint64_t> rehydrate_bytes{0};
};

}  // namespace quivel_core
