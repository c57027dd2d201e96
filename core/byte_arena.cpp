#include "core/byte_arena.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/internal_fault.h"

namespace quivel_core {

std::string_view ByteArena::copy(std::string_view bytes) {
  if (bytes.empty()) return std::string_view();
  if (kept_whole(bytes.size())) return take(std::string(bytes));
  const std::size_t n = bytes.size();
  if (n > left_) {
    // A string too long for the current block size gets a block of its
    // own, and the current block stays open for the short ones after it.
    const bool own = n > block_size_ / 4;
    const std::size_t size = own ? n : block_size_;
    blocks_.reserve(blocks_.size() + 1);
    std::unique_ptr<char[]> block(new char[size]);
    char* at = block.get();
    blocks_.push_back(std::move(block));
    held_ += size;
    if (own) {
      std::memcpy(at, bytes.data(), n);
      return std::string_view(at, n);
    }
    next_ = at;
    left_ = size;
    block_size_ = std::min(block_size_ * 2, kMaxBlock);
  }
  char* at = next_;
  std::memcpy(at, bytes.data(), n);
  next_ += n;
  left_ -= n;
  return std::string_view(at, n);
}

std::string_view ByteArena::take(std::string&& bytes) {
  const std::size_t n = bytes.size();
  if (!kept_whole(n)) return copy(bytes);
  // A buffer grown by doubling may hold twice its bytes; an exact copy
  // costs one copy, where keeping it would hold the room for good.
  if (bytes.capacity() - n > n / 8) bytes = std::string(bytes);
  return keep_whole(std::move(bytes));
}

std::string_view ByteArena::take_as_is(std::string&& bytes) {
  if (!kept_whole(bytes.size())) return copy(bytes);
  return keep_whole(std::move(bytes));
}

std::string_view ByteArena::keep_whole(std::string&& bytes) {
  const std::size_t n = bytes.size();
  const char* at = bytes.data();
  const std::size_t held = bytes.capacity();
  whole_.try_emplace(at, std::move(bytes));
  whole_held_ += held;
  whole_size_ += n;
  return std::string_view(at, n);
}

bool ByteArena::release(std::string_view copy) { return hand_back(copy).has_value(); }

std::optional<std::string> ByteArena::hand_back(std::string_view copy) {
  if (!kept_whole(copy.size())) return std::nullopt;
  const auto it = whole_.find(copy.data());
  if (it == whole_.end()) return std::nullopt;
  std::optional<std::string> bytes(std::move(it->second));
  whole_held_ -= bytes->capacity();
  whole_size_ -= bytes->size();
  whole_.erase(it);
  return bytes;
}

void ByteArena::take_whole_copies(ByteArena& other) {
  if (!whole_.empty()) internal_fault("an arena took whole copies over its own");
  // A swap allocates nothing: the copies cannot be lost half-way.
  whole_.swap(other.whole_);
  whole_held_ = std::exchange(other.whole_held_, 0);
  whole_size_ = std::exchange(other.whole_size_, 0);
}

void ByteArena::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  blocks_.reserve(blocks_.size() + 1);
  blocks_.emplace_back(new char[bytes]);
  held_ += bytes;
  next_ = blocks_.back().get();
  left_ = bytes;
}

}  // namespace quivel_core
