/*
 * Serves small blocks from per-size free lists first, then from the unused end of the current
 * slab, and passes anything above kLargest to operator new and delete. No size is stored with a
 * block, so deallocate must get the byte count given to allocate to find the same list. Slabs are
 * released only by the destructor.
 */
#include "core/slab_heap.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUIVEL_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define QUIVEL_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define QUIVEL_POISON(at, size) ((void)(at), (void)(size))
#define QUIVEL_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace quivel_core {

SlabHeap::~SlabHeap() {
  for (void* slab : slabs_) ::operator delete(slab);
}

void* SlabHeap::allocate(std::size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  // Classes count 16-byte units: 17 bytes become class 2, a 32-byte block, and 0 bytes shares
  // class 1.
  const std::size_t cls = size_class(bytes == 0 ? 1 : bytes);
  const std::size_t size = cls * kAlignment;
  if (FreeBlock* block = free_[cls]) {
    QUIVEL_UNPOISON(block, size);
    free_[cls] = block->next;
    return block;
  }
  if (size > left_) {
    // Reserving first keeps push_back from throwing, which would leak the new slab.
    slabs_.reserve(slabs_.size() + 1);
    void* slab = ::operator new(kSlab);
    slabs_.push_back(slab);
    QUIVEL_POISON(slab, kSlab);
    // The old slab's tail serves blocks of its own size.
    if (left_ >= kAlignment) {
      QUIVEL_UNPOISON(next_, left_);
      deallocate(next_, left_);
    }
    next_ = static_cast<char*>(slab);
    left_ = kSlab;
  }
  char* at = next_;
  next_ += size;
  left_ -= size;
  QUIVEL_UNPOISON(at, size);
  return at;
}

void SlabHeap::deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes > kLargest) {
    ::operator delete(block);
    return;
  }
  const std::size_t cls = size_class(bytes == 0 ? 1 : bytes);
  const std::size_t size = cls * kAlignment;
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = free_[cls];
  free_[cls] = free_block;
  // Poisoned last, because the list link is written into the block itself.
  QUIVEL_POISON(block, size);
}

}  // namespace quivel_core
