#include "core/byte_arena.h"

#include <algorithm>
#include <cstring>

namespace quivel_core {

std::string_view ByteArena::copy(std::string_view bytes) {
  if (bytes.empty()) return std::string_view();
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

void ByteArena::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  blocks_.reserve(blocks_.size() + 1);
  blocks_.emplace_back(new char[bytes]);
  held_ += bytes;
  next_ = blocks_.back().get();
  left_ = bytes;
}

}  // namespace quivel_core
