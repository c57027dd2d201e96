#include "sql/executor/query/stored_row_blocks.h"

#include <utility>

namespace quivel_sql::query {

void StoredRowBlocks::add(std::string_view row) {
  if (size_ % kRowsPerBlock == 0) {
    // Rows of one table tend to one size: a block as large as the last
    // one, and an eighth more, is seldom outgrown.
    const std::size_t bytes = blocks_.empty() ? kFirstBlockBytes : blocks_.back().bytes.size() * 9 / 8;
    Block block;
    block.bytes.reserve(bytes);
    block.ends.reserve(kRowsPerBlock);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  block.bytes.append(row);
  block.ends.push_back(block.bytes.size());
  ++size_;
}

std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, StoredRowBlocks& rows) {
  for (;;) {
    auto next = scan.next_encoded();
    if (!next) return ExecutorError::storage(std::move(next).error());
    if (!*next) return std::nullopt;
    rows.add(**next);
  }
}

}  // namespace quivel_sql::query
