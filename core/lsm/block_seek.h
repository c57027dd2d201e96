#pragma once

// Where a scan starts inside a data block. A block stores its entries one
// after another with no table of where each begins, so a scan that starts
// at a key in the middle of a block would decode every entry before it:
// about half a block for each table a short scan opens, the whole cost of
// a lookup of one key range. A block scans start in again gets a list of
// where its entries begin, which later starts halve. The lists live
// beside the file's layout, as long as the file is open; the blocks stay
// in the buffer pool exactly as stored.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/hash_table.h"

namespace quivel_core {

class BlockSeekIndex {
 public:
  // The offset in `entries` (the decoded entries of block `block`) of the
  // first entry whose key is not below `key`, or entries.size() when every
  // key is. 0 the first time, when the entries do not decode, or when no
  // list can be made: the caller's decoder then starts at the first entry,
  // and meets any fault where it lies.
  std::size_t seek(std::size_t block, std::string_view entries, std::string_view key) const;

  // How many blocks were started in and are remembered; those of a busy
  // file are forgotten, oldest first, past kMaxBlocks.
  std::size_t block_count() const;
  static constexpr std::size_t kMaxBlocks = 256;

 private:
  mutable std::mutex mu_;
  mutable FlatHashMap<std::size_t, std::vector<std::uint32_t>> starts_;  // under mu_
  mutable std::vector<std::size_t> order_;  // blocks with a list, as they came; under mu_
};

}  // namespace quivel_core
