#pragma once

// One committed version of one key, as memtable and SSTable reads return it.
// Of two versions of a key the one with the greater seq, then the greater
// op_index, is newer.

#include <cstdint>
#include <optional>
#include <string>

namespace quivel_core {

struct SSTableEntry {
  std::string key;
  std::optional<std::string> value;  // absent: a deletion
  std::uint64_t seq = 0;
  std::uint64_t op_index = 0;
  friend bool operator==(const SSTableEntry&, const SSTableEntry&) = default;
};

}  // namespace quivel_core
