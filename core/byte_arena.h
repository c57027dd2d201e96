#pragma once

// ByteArena: byte strings copied into shared blocks. A store of a million
// short values spends as much on one heap block a value (its header, its
// rounding, a string object pointing at it) as on the bytes; copied end to
// end into blocks of some kilobytes they cost their length and nothing
// more. Nothing is freed one string at a time: the owner keeps count of
// what it no longer needs and copies what it still does into a new arena
// once that is worth it, letting the old one go whole.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quivel_core {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  // A copy of `bytes` that stays where it is until the arena goes; an
  // empty copy points at no block. Throws std::bad_alloc and then holds
  // what it held.
  std::string_view copy(std::string_view bytes);
  // Makes room for copies of `bytes` bytes in all in one block, so that
  // they cannot fail; throws std::bad_alloc and then holds what it held.
  void reserve(std::size_t bytes);
  // Bytes of the blocks held, used or not.
  std::size_t held_bytes() const { return held_; }

 private:
  // Blocks grow from small to this size, so that a small store costs
  // little and a large one few allocations; a block this size also fits
  // in the holes the strings it replaces leave behind.
  static constexpr std::size_t kMaxBlock = 16 * 1024;
  static constexpr std::size_t kFirstBlock = 512;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t held_ = 0;
  std::size_t block_size_ = kFirstBlock;
};

}  // namespace quivel_core
