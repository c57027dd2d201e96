#pragma once

// One SSTable of the store's level list: enough to choose the files a read
// must visit without opening them.

#include <cstdint>
#include <string>

namespace quivel_core {

struct SSTableMeta {
  std::string first_key;    // the smallest key of the file
  std::string last_key;     // the largest key of the file
  std::uint64_t id = 0;     // the file is "{id}.sst" in the store's sst directory
  std::uint64_t level = 0;  // 0 for every file a flush writes
  std::uint64_t file_size = 0;

  friend bool operator==(const SSTableMeta&, const SSTableMeta&) = default;
};

}  // namespace quivel_core
