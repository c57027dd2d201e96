#pragma once

// The block buffer pool: one per LSM store, shared by the readers of all its
// SSTables. It caches data blocks exactly as stored (compressed, checksum
// included) so a warm read never touches the file, bounded by a byte
// capacity: the least recently used block goes first, and with a
// time-to-live a block inserted at least that long ago goes before it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/brief_lock.h"
#include "core/hash_table.h"

namespace quivel_core {

// Which block: the SSTable id the reader was opened under and the block's offset.
struct BlockId {
  std::uint64_t sstable_id = 0;
  std::uint64_t offset = 0;

  friend bool operator==(const BlockId&, const BlockId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BlockId& id) {
    return H::combine(std::move(h), id.sstable_id, id.offset);
  }
};

// One data block as stored. Shared, so a reader keeps it valid after the
// pool has evicted it.
using DataBlockPtr = std::shared_ptr<const std::string>;

using MonotonicTime = std::chrono::steady_clock::time_point;

// What the pool keeps per block.
struct CacheEntry {
  std::uint64_t size = 0;  // what counts toward the capacity
  DataBlockPtr block;
  MonotonicTime inserted_at;  // the last insertion, not the last use
};

// A block the pool gave up, with its entry.
struct EvictedBlock {
  BlockId id;
  CacheEntry entry;
};

// The recency list of the pool: an intrusive doubly linked list over a slot
// table with a hash index, so lookups, moves and removals are constant time
// and a warm pool reuses its slots instead of allocating nodes.
class LruCache {
 public:
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  struct Node {
    std::size_t prev = kNoSlot;  // toward the most recently used end
    std::size_t next = kNoSlot;  // toward the least recently used end
    BlockId id;
    CacheEntry entry;
  };

  std::size_t find(const BlockId& id) const;
  // The live node in slot `i`, or null for a vacant or unknown slot.
  Node* node(std::size_t i);
  const Node* node(std::size_t i) const;
  // Links a new node at the head; the id must not be cached yet.
  std::size_t insert_front(const BlockId& id, CacheEntry entry);
  void move_to_front(std::size_t i);
  std::optional<EvictedBlock> remove_at(std::size_t i);

  std::size_t head() const { return head_; }
  std::size_t tail() const { return tail_; }
  std::size_t len() const { return len_; }
  // Slots ever allocated, vacant ones included.
  std::size_t slot_count() const { return slots_.size(); }

 private:
  void unlink(std::size_t i);
  void link_front(std::size_t i);

  std::vector<std::optional<Node>> slots_;
  std::size_t head_ = kNoSlot;
  std::size_t tail_ = kNoSlot;
  std::vector<std::size_t> free_slots_;  // the slot freed last is reused first
  FlatHashMap<BlockId, std::size_t> index_;
  std::size_t len_ = 0;
};

// The counters the store reports as its cache statistics.
struct BufferPoolStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t used_bytes = 0;
};

// The cache itself: one lock held only for a few list and index steps, never
// during file reads; counters and used bytes are atomic so statistics need
// no lock.
class BufferPool {
 public:
  using Clock = MonotonicTime (*)();

  // A time-to-live of 0 ms means none. `clock` replaces the steady clock
  // (tests drive the time-to-live with it).
  BufferPool(std::uint64_t capacity_bytes, std::uint64_t ttl_ms, Clock clock = nullptr);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The cached block, made the most recently used; null on a miss.
  DataBlockPtr get(const BlockId& id);
  // Inserts or replaces a block. A block larger than the capacity is not cached.
  void put(std::uint64_t sstable_id, std::uint64_t offset, DataBlockPtr block);
  // Stores the new capacity and evicts until the cached bytes fit in it.
  void set_capacity(std::uint64_t capacity_bytes);
  // Drops every cached block; returns the bytes they held.
  std::uint64_t clear();

  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t inserts() const { return inserts_.load(std::memory_order_relaxed); }
  std::uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  std::uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds ttl() const { return ttl_; }
  BufferPoolStats stats() const { return {hits(), misses(), used_bytes()}; }
  // Number of cached blocks.
  std::size_t len() const;

 private:
  MonotonicTime now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // Requires mu_. Removes the first block (from the least recently used end)
  // that is at least `ttl` old, else the least recently used one.
  std::optional<EvictedBlock> evict_one_locked(MonotonicTime now, std::chrono::nanoseconds ttl);
  // Requires mu_. Evicts until used_bytes fits the capacity or nothing is left.
  void evict_to_capacity_locked(MonotonicTime now);

  mutable BriefLock mu_;
  LruCache cache_;
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> used_bytes_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> inserts_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::chrono::nanoseconds ttl_;
  Clock clock_;
};

}  // namespace quivel_core
