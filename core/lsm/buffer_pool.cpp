/*
 * Keeps recently read blocks in memory under a byte limit, with a slot-based recency list below
 * and the locked, counted pool on top. get() moves a hit to the front; put() inserts or replaces
 * at the front and then evicts from the tail until the used bytes fit. The list does no locking or
 * byte counting itself, so the pool holds mu_ around list calls and adjusts used_bytes_ alongside
 * them.
 */
#include "core/lsm/buffer_pool.h"

namespace quivel_core {

std::size_t LruCache::find(const BlockId& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? kNoSlot : it->second;
}

LruCache::Node* LruCache::node(std::size_t i) {
  if (i >= slots_.size() || !slots_[i]) return nullptr;
  return &*slots_[i];
}

const LruCache::Node* LruCache::node(std::size_t i) const {
  if (i >= slots_.size() || !slots_[i]) return nullptr;
  return &*slots_[i];
}

// What may run out of memory comes first, so that a failed insert leaves
// the slots, the list and the index agreeing.
std::size_t LruCache::insert_front(const BlockId& id, CacheEntry entry) {
  index_.make_room_for_one();
  std::size_t i;
  if (!free_slots_.empty()) {
    i = free_slots_.back();
    free_slots_.pop_back();
  } else {
    i = slots_.size();
    slots_.emplace_back();
  }
  // The node starts unlinked; link_front below sets its neighbours and the head or tail.
  slots_[i].emplace(Node{kNoSlot, kNoSlot, id, std::move(entry)});
  index_.insert_or_assign(id, i);
  ++len_;
  link_front(i);
  return i;
}

// Takes the node out of the list only: its slot, index entry and len_ stay as they are, so the
// caller must either link it again or free the slot. The slot must be occupied.
void LruCache::unlink(std::size_t i) {
  Node& n = *slots_[i];
  if (n.prev != kNoSlot) {
    slots_[n.prev]->next = n.next;
  } else {
    head_ = n.next;
  }
  if (n.next != kNoSlot) {
    slots_[n.next]->prev = n.prev;
  } else {
    tail_ = n.prev;
  }
  n.prev = kNoSlot;
  n.next = kNoSlot;
}

void LruCache::link_front(std::size_t i) {
  Node& n = *slots_[i];
  n.prev = kNoSlot;
  n.next = head_;
  if (head_ != kNoSlot) {
    slots_[head_]->prev = i;
  } else {
    tail_ = i;
  }
  head_ = i;
}

void LruCache::move_to_front(std::size_t i) {
  if (node(i) == nullptr || i == head_) return;
  unlink(i);
  link_front(i);
}

std::optional<EvictedBlock> LruCache::remove_at(std::size_t i) {
  if (node(i) == nullptr) return std::nullopt;
  unlink(i);
  // The node is moved out before the slot is reset, because its id is still needed to erase the
  // index entry and its entry is handed to the caller.
  Node n = std::move(*slots_[i]);
  slots_[i].reset();
  index_.erase(n.id);
  free_slots_.push_back(i);
  --len_;
  return EvictedBlock{n.id, std::move(n.entry)};
}

BufferPool::BufferPool(std::uint64_t capacity_bytes, std::uint64_t ttl_ms, Clock clock)
    : capacity_(capacity_bytes),
      ttl_(std::chrono::seconds(ttl_ms / 1000) + std::chrono::nanoseconds((ttl_ms % 1000) * 1'000'000)),
      clock_(clock) {}

std::size_t BufferPool::len() const {
  std::lock_guard lock(mu_);
  return cache_.len();
}

// Age is not checked here: a block past its time-to-live still counts as a hit, since the
// time-to-live only decides which block is evicted first.
DataBlockPtr BufferPool::get(const BlockId& id) {
  std::lock_guard lock(mu_);
  std::size_t slot = cache_.find(id);
  if (slot == LruCache::kNoSlot) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  cache_.move_to_front(slot);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return cache_.node(slot)->entry.block;
}

void BufferPool::put(std::uint64_t sstable_id, std::uint64_t offset, DataBlockPtr block) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t size = block ? block->size() : 0;
  // A block that could never fit is turned away before the lock is taken, so it pushes nothing
  // else out. It still counts as an insert as well as a rejection.
  if (size > capacity()) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(mu_);
  const MonotonicTime t = now();
  const BlockId id{sstable_id, offset};
  std::size_t slot = cache_.find(id);
  if (slot != LruCache::kNoSlot) {
    CacheEntry& e = cache_.node(slot)->entry;
    // Unsigned wrap-around adds a negative difference.
    used_bytes_.fetch_add(size - e.size, std::memory_order_relaxed);
    e.size = size;
    e.block = std::move(block);
    e.inserted_at = t;
    cache_.move_to_front(slot);
  } else {
    cache_.insert_front(id, CacheEntry{size, std::move(block), t});
    used_bytes_.fetch_add(size, std::memory_order_relaxed);
  }
  evict_to_capacity_locked(t);
}

void BufferPool::set_capacity(std::uint64_t capacity_bytes) {
  capacity_.store(capacity_bytes, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  evict_to_capacity_locked(now());
}

std::uint64_t BufferPool::clear() {
  std::lock_guard lock(mu_);
  const std::uint64_t bytes = used_bytes_.exchange(0, std::memory_order_relaxed);
  while (cache_.len() > 0) (void)cache_.remove_at(cache_.tail());
  return bytes;
}

// With capacity 100, 130 bytes used and blocks of 20 and 40 next to go, the first eviction leaves
// 110 and the second 70, where the loop ends.
void BufferPool::evict_to_capacity_locked(MonotonicTime t) {
  while (used_bytes() > capacity()) {
    auto evicted = evict_one_locked(t, ttl_);
    if (!evicted) break;
    used_bytes_.fetch_sub(evicted->entry.size, std::memory_order_relaxed);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<EvictedBlock> BufferPool::evict_one_locked(MonotonicTime t, std::chrono::nanoseconds ttl) {
  if (cache_.len() == 0) return std::nullopt;
  if (ttl.count() == 0) return cache_.remove_at(cache_.tail());
  // The list is ordered by use, not by insertion, so an expired block may lie anywhere and the
  // search walks from the tail toward the head. With a 10 s limit, a tail block inserted 3 s ago
  // is passed over for its neighbour inserted 12 s ago. When none has expired the whole list is
  // walked, under the lock, before the tail goes.
  for (std::size_t i = cache_.tail(); i != LruCache::kNoSlot;) {
    const LruCache::Node* n = cache_.node(i);
    // A clock that reads earlier than the insertion counts as age 0.
    auto age = t > n->entry.inserted_at ? t - n->entry.inserted_at : std::chrono::nanoseconds(0);
    if (age >= ttl) return cache_.remove_at(i);
    i = n->prev;
  }
  return cache_.remove_at(cache_.tail());
}

}  // namespace quivel_core
