#pragma once

// A row table's stored rows, undecoded, as a join reads them ahead of its
// workers: each row's RowCodec bytes in blocks of a fixed number of rows
// that never move once written. One growing buffer of a whole table
// copies all it holds each time it grows and touches twice the memory it
// ends with; blocks copy each row once, and a block is sized by the one
// before it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/storage/table.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::query {

class StoredRowBlocks {
 public:
  void add(std::string_view row);

  std::size_t size() const { return size_; }

  std::string_view row(std::size_t i) const {
    const Block& block = blocks_[i / kRowsPerBlock];
    const std::size_t at = i % kRowsPerBlock;
    const std::size_t begin = at == 0 ? 0 : block.ends[at - 1];
    return std::string_view(block.bytes).substr(begin, block.ends[at] - begin);
  }

 private:
  static constexpr std::size_t kRowsPerBlock = 4096;
  static constexpr std::size_t kFirstBlockBytes = 64 * 1024;

  struct Block {
    std::string bytes;
    std::vector<std::size_t> ends;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// Reads `scan` to its end into `rows`; the failure that ends it early, if
// any, after the rows read before it.
std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, StoredRowBlocks& rows);

}  // namespace quivel_sql::query
