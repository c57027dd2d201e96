#pragma once

// A row table's stored rows, undecoded, as a join reads them ahead of its
// workers: each row's RowCodec bytes in blocks of a fixed number of rows
// that never move once written. One growing buffer of a whole table
// copies all it holds each time it grows and touches twice the memory it
// ends with; blocks copy each row once, and a block is sized by the one
// before it.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/storage/table.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::query {

class StoredRowBlocks {
 public:
  static constexpr std::size_t kRowsPerBlock = 4096;

  // Rows `kRowsPerBlock * k` on of block `k`, the last one perhaps short.
  // A block stays where it is as more are added, so that once full it may
  // be read on another thread while rows go into the blocks after it.
  class Block {
   public:
    std::size_t size() const { return ends_.size(); }
    std::string_view row(std::size_t at) const {
      const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
      return std::string_view(bytes_).substr(begin, ends_[at] - begin);
    }

   private:
    friend class StoredRowBlocks;
    std::string bytes_;
    std::vector<std::size_t> ends_;
  };

  void add(std::string_view row);

  // Moves the blocks of `rows` in after this one's, the first of them
  // starting a block of its own, so that the stretches of a table read
  // apart on several threads line up in row order without a row copied.
  // The row numbers a short last block here leaves unused up to the next
  // block hold no row; size() counts them.
  void append_blocks(StoredRowBlocks rows);

  std::size_t size() const { return size_; }
  std::size_t block_count() const { return blocks_.size(); }
  const Block& block(std::size_t k) const { return *blocks_[k]; }

  std::string_view row(std::size_t i) const { return blocks_[i / kRowsPerBlock]->row(i % kRowsPerBlock); }

 private:
  static constexpr std::size_t kFirstBlockBytes = 64 * 1024;

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

// Reads `scan` to its end into `rows`; the failure that ends it early, if
// any, after the rows read before it. `full` is told of each block as it
// fills, before any row goes into the next.
std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, StoredRowBlocks& rows,
                                              absl::FunctionRef<void(const StoredRowBlocks::Block&)> full);
std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, StoredRowBlocks& rows);

}  // namespace quivel_sql::query
