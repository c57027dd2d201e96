#pragma once

// ByteArena: byte strings copied into shared blocks. A store of a million
// short values spends as much on one heap block a value (its header, its
// rounding, a string object pointing at it) as on the bytes; copied end to
// end into blocks of some kilobytes they cost their length and nothing
// more. Nothing is freed one string at a time: the owner keeps count of
// what it no longer needs and copies what it still does into a new arena
// once that is worth it, letting the old one go whole.
//
// A string longer than the largest block is the exception: kept whole in a
// buffer of its own, handed over by its owner where it can be, and freed the
// moment the owner lets it go. A bulk statement's change record runs to a
// hundred megabytes; copied, it would be held twice at the peak of the
// commit, and dead, it would wait for a whole copy of the arena.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_table.h"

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
  // The same from a string the caller gives up: a long one's buffer is
  // kept as it is when it holds little room past its bytes. A throw leaves
  // the arena as it was and may take `bytes` with it.
  std::string_view take(std::string&& bytes);
  // The same, a long one's buffer kept however much room it holds: for an
  // owner that lets its copies go soon, where a copy would cost more.
  std::string_view take_as_is(std::string&& bytes);
  // Frees the bytes of a copy at once when it is kept whole, and says so;
  // a copy in a block stays until the arena goes.
  bool release(std::string_view copy);
  // The bytes of a copy kept whole, handed over in their buffer, which
  // the arena no longer holds; none for a copy in a block. Throws nothing.
  std::optional<std::string> hand_back(std::string_view copy);
  // Whether copies of `size` bytes are kept whole.
  static constexpr bool kept_whole(std::size_t size) { return size > kMaxBlock; }
  // Takes over every copy `other` keeps whole, which stay where they are,
  // into an arena that keeps none yet; allocates nothing.
  void take_whole_copies(ByteArena& other);
  // Makes room for copies of `bytes` bytes in all in one block, so that
  // they cannot fail; throws std::bad_alloc and then holds what it held.
  void reserve(std::size_t bytes);
  // Bytes held, used or not: the blocks and the copies kept whole.
  std::size_t held_bytes() const { return held_ + whole_held_; }
  // Bytes of the blocks alone, used or not.
  std::size_t block_bytes() const { return held_; }
  // Bytes of the copies kept whole, their room past them left out.
  std::size_t whole_bytes() const { return whole_size_; }

 private:
  // Blocks grow from small to this size, so that a small store costs
  // little and a large one few allocations; a block this size also fits
  // in the holes the strings it replaces leave behind.
  static constexpr std::size_t kMaxBlock = 16 * 1024;
  static constexpr std::size_t kFirstBlock = 512;

  std::string_view keep_whole(std::string&& bytes);

  std::vector<std::unique_ptr<char[]>> blocks_;
  // The copies kept whole, by where their bytes are. Moving a long string
  // moves no bytes, so they stay put as the table grows.
  FlatHashMap<const char*, std::string> whole_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t held_ = 0;        // by the blocks
  std::size_t whole_held_ = 0;  // by the copies kept whole
  std::size_t whole_size_ = 0;
  std::size_t block_size_ = kFirstBlock;
};

}  // namespace quivel_core
