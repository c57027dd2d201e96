/*
 * Packs encoded rows end to end into blocks of 4096, each a byte buffer with the end offset of
 * every row, and fills them from a table scan. The scan loop reports a full block right after the
 * add that filled it, since the next add opens a new one.
 */
#include "sql/executor/query/stored_row_blocks.h"

#include <utility>

namespace quivel_sql::query {

void StoredRowBlocks::add(std::string_view row) {
  if (size_ % kRowsPerBlock == 0) {
    // Rows of one table tend to one size: a block as large as the last
    // one, and an eighth more, is seldom outgrown.
    const std::size_t bytes = blocks_.empty() ? kFirstBlockBytes : blocks_.back()->bytes_.size() * 9 / 8;
    auto block = std::make_unique<Block>();
    block->bytes_.reserve(bytes);
    block->ends_.reserve(kRowsPerBlock);
    blocks_.push_back(std::move(block));
  }
  Block& block = *blocks_.back();
  block.bytes_.append(row);
  block.ends_.push_back(block.bytes_.size());
  ++size_;
}

void StoredRowBlocks::append_blocks(StoredRowBlocks rows) {
  if (rows.blocks_.empty()) return;
  // Set before the loop changes blocks_.size(). With one block of 10 rows here and 5 rows coming,
  // size_ becomes 4096 + 5, so row 4096 is the first one moved in.
  size_ = blocks_.size() * kRowsPerBlock + rows.size_;
  for (std::unique_ptr<Block>& block : rows.blocks_) blocks_.push_back(std::move(block));
}

std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, StoredRowBlocks& rows,
                                              absl::FunctionRef<void(const StoredRowBlocks::Block&)> full) {
  for (;;) {
    auto next = scan.next_encoded();
    if (!next) return ExecutorError::storage(std::move(next).error());
    if (!*next) return std::nullopt;
    rows.add(**next);
    if (rows.size() % StoredRowBlocks::kRowsPerBlock == 0) full(rows.block(rows.block_count() - 1));
  }
}

std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, StoredRowBlocks& rows) {
  return read_stored_rows(scan, rows, [](const StoredRowBlocks::Block&) {});
}

}  // namespace quivel_sql::query
