#pragma once

// SlabHeap: the memory of one store's long-lived small blocks (its map's
// nodes), carved from slabs of its own instead of taken from the process
// heap one at a time. Each statement allocates and frees thousands of
// short-lived blocks; a store's blocks taken from the same heap among them
// stay behind when the rest are freed, and every later statement finds a
// heap of small holes that malloc sorts, merges and splits again, at a
// cost that grows with the store: a bulk load of many statements ran
// twice as slow at its end as at its start. Carved from slabs, the
// store's blocks hold a few large blocks of the heap where they held
// thousands of small ones, and a freed one is reused from a list of its
// size.
//
// Not thread-safe: its owner allocates and frees under its writer's lock.

#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace quivel_core {

class SlabHeap {
 public:
  SlabHeap() = default;
  SlabHeap(const SlabHeap&) = delete;
  SlabHeap& operator=(const SlabHeap&) = delete;
  ~SlabHeap();

  // A block of `bytes`, aligned to 16; throws std::bad_alloc. A block
  // larger than a slab serves is the process heap's.
  void* allocate(std::size_t bytes);
  // Takes back a block `allocate` gave for the same `bytes`.
  void deallocate(void* block, std::size_t bytes) noexcept;

  // Bytes of the slabs, used or not.
  std::size_t slab_bytes() const { return slabs_.size() * kSlab; }

  static constexpr std::size_t kAlignment = 16;
  // The largest block a slab serves: a slab's unused tail is never more.
  static constexpr std::size_t kLargest = 4 * 1024;

 private:
  // Under malloc's threshold for mapping a block apart: a slab lands in
  // the heap's free space, where a bulk commit's freed writes are.
  static constexpr std::size_t kSlab = 128 * 1024 - 64;
  struct FreeBlock {
    FreeBlock* next;
  };
  static std::size_t size_class(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment; }

  std::array<FreeBlock*, kLargest / kAlignment + 1> free_{};
  std::vector<void*> slabs_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// A container's allocator over a SlabHeap the container's owner keeps.
template <class T>
class SlabAllocator {
 public:
  static_assert(alignof(T) <= SlabHeap::kAlignment);
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit SlabAllocator(SlabHeap& heap) noexcept : heap_(&heap) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) noexcept : heap_(other.heap()) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(heap_->allocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { heap_->deallocate(block, n * sizeof(T)); }
  SlabHeap* heap() const { return heap_; }

  template <class U>
  friend bool operator==(const SlabAllocator& a, const SlabAllocator<U>& b) {
    return a.heap() == b.heap();
  }

 private:
  SlabHeap* heap_;
};

}  // namespace quivel_core
