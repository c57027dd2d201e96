// The building of a join table: the right rows read whole, from any
// input, from a row table's stored rows, straight from its scan or from its
// stretches, each road filing the same keys in the same order.

#include "sql/executor/query/join_table.h"

#include <algorithm>
#include <memory>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/executor/query/task_crew.h"

namespace quivel_sql::query {

using namespace hash_join;

namespace {

// Threads that key the right rows' blocks while the calling thread reads
// the blocks after them: one block takes about as long to key as to read.
constexpr std::size_t kKeyingThreads = 3;

}  // namespace

// Reads the input through next_row_if with a callback that files each row where it lies and
// answers false, so the call runs on to the end of the input and hands no row back. A row that
// does come back therefore breaks the contract and is an internal fault. An error from the
// callback or the input ends the build at once.
ExecutorResult<void> JoinTable::read_all(RowIterator& right) {
  std::vector<SqlValue> kept(stored_.size());
  const auto add = [&](const Row& row) -> ExecutorResult<bool> {
    if (rows_.size() >= kNoRow) {
      return std::unexpected(ExecutorError::ResourceExhausted{"hash join: more than 4294967294 right rows"});
    }
    if (key_column_ >= row.values.size()) return missing_column(key_column_);
    // The key takes its row number from rows_.size() before the row's values are added, so keys_
    // and rows_ must grow in step, one entry each per row.
    QUIVEL_TRY(keys_.add(row.values[key_column_], static_cast<std::uint32_t>(rows_.size())));
    if (every_value_) {
      QUIVEL_TRY(rows_.add(row.values));
      return false;
    }
    for (std::size_t k = 0; k < stored_.size(); ++k) {
      const std::size_t p = stored_[k];
      // Slot k holds the value at right position stored_[k], and place puts it back by the same
      // mapping: with stored_ = {1, 3}, kept is the row's values 1 and 3. A row too short for a
      // position gets a default value there.
      kept[k] = p < row.values.size() ? row.values[p] : SqlValue();
    }
    QUIVEL_TRY(rows_.add(kept));
    return false;
  };
  QUIVEL_TRY_ASSIGN(auto row, right.next_row_if(add));
  if (row) quivel_core::internal_fault("hash join: a right row taken by the build");
  keys_.finish();
  return {};
}

ExecutorResult<void> JoinTable::read_stored(StoredRowBlocks rows, std::optional<ExecutorError> failed,
                                            std::vector<bool> columns, std::size_t worker_count) {
  // Set before any keying starts, since key_row decodes with it on the worker threads and place
  // decodes whole rows with it later.
  stored_columns_ = std::move(columns);
  std::deque<StoredKeys> blocks;
  key_blocks(rows, blocks, worker_count);
  return take_stored(std::move(rows), blocks, std::move(failed));
}

ExecutorResult<void> JoinTable::read_stored_scan(TableScanIterator& scan, std::vector<bool> columns,
                                                 std::size_t worker_count) {
  stored_columns_ = std::move(columns);
  StoredRowBlocks rows;
  std::deque<StoredKeys> blocks;
  std::optional<ExecutorError> failed;
  // The calling thread counts as one worker: a worker_count of 0 or 1 gives no helpers, 3 gives
  // two, and 8 is held to kKeyingThreads. With no helpers the crew is not staffed and key_blocks
  // does all the keying after the scan.
  const std::size_t helpers = std::min<std::size_t>(std::max<std::size_t>(worker_count, 1) - 1, kKeyingThreads);
  with_task_crew(helpers, [&](TaskCrew& crew) {
    failed = read_stored_rows(scan, rows, [&](const StoredRowBlocks::Block& block) {
      // The block handed over is the newest one in `rows`, so its index is the count less one and
      // its first row number follows from that.
      const std::size_t index = rows.block_count() - 1;
      const std::size_t first = index * StoredRowBlocks::kRowsPerBlock;
      // Blocks past the rows a table may hold are left to key_blocks,
      // which keys no row past them.
      if (!crew.staffed() || blocks.size() != index || first + block.size() > kNoRow) return;
      // `blocks` is a deque because its elements stay where they are as more are appended at the
      // end: helpers fill earlier ones through `out` meanwhile. The task also holds `block` by
      // reference, so that must stay in place until the task is done.
      StoredKeys& out = blocks.emplace_back();
      crew.add([this, &block, first, &out] { out = key_block(block, first, kNoRow); });
    });
  });
  // Keys the blocks the crew was not given. The callback queues no block once it has skipped one,
  // so the keyed blocks are an unbroken run from the first, which is what key_blocks relies on to
  // know where to start.
  key_blocks(rows, blocks, worker_count);
  return take_stored(std::move(rows), blocks, std::move(failed));
}

bool JoinTable::read_stretches(std::span<RowStretch> stretches, std::uint32_t table_id, const Schema& columns,
                               std::vector<bool> decoding) {
  stored_columns_ = std::move(decoding);
  constexpr std::size_t kBlock = StoredRowBlocks::kRowsPerBlock;
  const std::size_t n = stretches.size();
  std::vector<StoredRowBlocks> stretch_rows(n);
  std::vector<std::deque<StoredKeys>> keyed(n);
  std::vector<std::size_t> counts(n, 0);
  // One flag a stretch, each written by its own thread only.
  std::vector<std::uint8_t> failed(n, 0);
  // As many chunks as stretches, so each stretch is a chunk of its own. Rows are numbered from 0
  // within their stretch, and the numbers are moved to their place in the table once the counts of
  // all are known.
  aggregate::run_chunks_on_threads(n, n, [&](std::size_t, std::size_t first, std::size_t count) {
    for (std::size_t k = first; k < first + count; ++k) {
      StretchRowsIterator rows(stretches[k], table_id, columns, stored_columns_);
      std::vector<SqlValue> values;
      std::vector<SqlValue> kept(stored_.size());
      // Filled here and handed over at the end: the slots of `keyed`,
      // `stretch_rows` and `counts` share cache lines with other threads'.
      std::deque<StoredKeys> out;
      StoredRowBlocks own_rows;
      std::uint32_t row = 0;
      for (;; ++row) {
        const StoredRow next = rows.next_stored();
        // An empty `next` is a read failure, while a `next` that holds nothing is the plain end of
        // the stretch. A row that would take the number kNoRow counts as a failure too, since that
        // value means no row.
        if (!next || (*next && row >= kNoRow)) {
          failed[k] = 1;
          break;
        }
        if (!*next) break;
        // A new key block starts every kBlock rows, in step with the stored row blocks, because
        // place finds row j's kept values in block j / kRowsPerBlock.
        if (row % kBlock == 0) out.emplace_back().numbers.reserve(kBlock);
        if (!key_row((*next)->second, row, out.back(), values, kept)) {
          failed[k] = 1;
          break;
        }
        if (every_value_) own_rows.add((*next)->second);
      }
      counts[k] = row;
      keyed[k] = std::move(out);
      stretch_rows[k] = std::move(own_rows);
    }
  });
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
  std::size_t total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (counts[k] == 0) continue;
    // Rounds up to the next block start, since a stretch's last block may be part full and blocks
    // are joined whole. If a block held 100 rows, a total of 250 would become 300: numbers 250 to
    // 299 stay unused, with no key filed under them, and the next stretch starts at 300.
    total = total / kBlock * kBlock + (total % kBlock == 0 ? 0 : kBlock);
    // Row numbers past the table's are the single reader's failure.
    if (total + counts[k] >= kNoRow) return false;
    const auto base = static_cast<std::uint32_t>(total);
    for (StoredKeys& block : keyed[k]) {
      for (BuildKeys::PendingKey& key : block.numbers) key.row += base;
      for (auto& entry : block.byte_keys) entry.first += base;
    }
    total += counts[k];
  }
  StoredRowBlocks rows;
  std::deque<StoredKeys> blocks;
  for (std::size_t k = 0; k < n; ++k) {
    // When only some values are read, `rows` stays empty and the values travel in the key blocks.
    // That is why `total` is passed on by itself instead of being taken from rows.size().
    if (every_value_) rows.append_blocks(std::move(stretch_rows[k]));
    for (StoredKeys& block : keyed[k]) blocks.push_back(std::move(block));
  }
  // No failure can be left here: stretches with a failed row have returned false above, the total
  // is below kNoRow and no scan failure is passed.
  if (!take_stored(std::move(rows), total, blocks, std::nullopt)) {
    quivel_core::internal_fault("hash join: keyed stretches that failed to be taken");
  }
  return true;
}

void JoinTable::key_blocks(const StoredRowBlocks& rows, std::deque<StoredKeys>& blocks,
                           std::size_t worker_count) const {
  const std::size_t from = blocks.size();
  const std::size_t left = rows.block_count() - from;
  blocks.resize(rows.block_count());
  constexpr std::size_t kBlocksPerChunk = 4;
  // One thread for every four blocks left, at least one and at most worker_count: with 8 workers,
  // 3 blocks use one thread, 10 use two and 100 use eight.
  const std::size_t n = std::clamp<std::size_t>(left / kBlocksPerChunk, 1, std::max<std::size_t>(worker_count, 1));
  aggregate::run_chunks_on_threads(n, left, [&](std::size_t, std::size_t first, std::size_t count) {
    for (std::size_t b = from + first; b < from + first + count; ++b) {
      // Each thread assigns only the elements of its own chunk. The resize above has already made
      // them all, so the deque does not change shape while threads run.
      blocks[b] = key_block(rows.block(b), b * StoredRowBlocks::kRowsPerBlock, kNoRow);
    }
  });
}

ExecutorResult<void> JoinTable::take_stored(StoredRowBlocks rows, std::deque<StoredKeys>& blocks,
                                            std::optional<ExecutorError> failed) {
  // Counted before the move, because the order in which a call's arguments are evaluated is
  // unspecified and rows.size() could otherwise be read from a moved-from object.
  const std::size_t count = rows.size();
  return take_stored(std::move(rows), count, blocks, std::move(failed));
}

ExecutorResult<void> JoinTable::take_stored(StoredRowBlocks rows, std::size_t count, std::deque<StoredKeys>& blocks,
                                            std::optional<ExecutorError> failed) {
  // The rows the scan would add before it fails for too many.
  const std::size_t keyed = std::min<std::size_t>(count, kNoRow);
  // Only the keys of other kinds, seldom many, are filed one by one
  // here: the number keys are filed in one pass once every block holds.
  keys_.add_rows(keyed);
  std::vector<std::vector<BuildKeys::PendingKey>> numbers(blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    StoredKeys& block = blocks[k];
    std::size_t begin = 0;
    // Only the end of each key is stored, so a key begins where the last one ended: ends of 5 and
    // 12 mean bytes 0 to 5 and 5 to 12.
    for (const auto& [row, end] : block.byte_keys) {
      keys_.link_bytes(std::string_view(block.bytes).substr(begin, end - begin), row);
      begin = end;
    }
    // Blocks are looked at in row order and each stops at its first bad row, so the failure
    // returned is that of the earliest bad row, whichever thread finished first. Keys already
    // linked stay in keys_, so a table whose build failed must be dropped, as the build functions
    // do.
    if (block.failed) return std::unexpected(*block.failed);
    numbers[k] = std::move(block.numbers);
  }
  if (!every_value_) {
    kept_.reserve(blocks.size());
    for (StoredKeys& block : blocks) kept_.push_back(std::move(block.kept));
  }
  if (count > keyed) {
    std::vector<SqlValue> values;
    // The first row past the limit is decoded before the limit is reported, because a reader going
    // row by row would meet its decoding failure first.
    auto decoded = RowCodec::decode_columns_into(rows.row(keyed), stored_columns_, values);
    if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    return std::unexpected(ExecutorError::ResourceExhausted{"hash join: more than 4294967294 right rows"});
  }
  if (failed) return std::unexpected(std::move(*failed));
  keys_.file(numbers);
  stored_count_ = keyed;
  // Having stored_rows_ set is what turns size and place to the stored road, even when it holds no
  // rows because only kept values are used.
  stored_rows_ = std::move(rows);
  return {};
}

JoinTable::StoredKeys JoinTable::key_block(const StoredRowBlocks::Block& block, std::size_t first,
                                          std::size_t end) const {
  StoredKeys out;
  // Rows numbered `end` or more are left out: none when the block starts there, otherwise at most
  // end - first of them.
  const std::size_t count = first >= end ? 0 : std::min(block.size(), end - first);
  out.numbers.reserve(count);
  std::vector<SqlValue> values;
  std::vector<SqlValue> kept(stored_.size());
  for (std::size_t at = 0; at < count; ++at) {
    if (!key_row(block.row(at), static_cast<std::uint32_t>(first + at), out, values, kept)) break;
  }
  return out;
}

bool JoinTable::key_row(std::string_view bytes, std::uint32_t row, StoredKeys& out, std::vector<SqlValue>& values,
                        std::vector<SqlValue>& kept) const {
  auto decoded = RowCodec::decode_columns_into(bytes, stored_columns_, values);
  if (!decoded) {
    out.failed = ExecutorError::storage(std::move(decoded).error());
    return false;
  }
  if (key_column_ >= values.size()) {
    out.failed = missing_column(key_column_).error();
    return false;
  }
  const SqlValue& value = values[key_column_];
  if (value.is_null()) {
    // No key: the row meets nothing, but its values are kept alike.
  } else if (const auto key = number_key(value)) {
    out.numbers.push_back({key->word, row, key->tag});
  } else {
    // The key's bytes are appended to those of the rows before it. A failure part way may leave
    // stray bytes, but it also ends the block, and no end is recorded for them.
    auto written = hash_key(value, out.bytes);
    if (!written) {
      out.failed = std::move(written).error();
      return false;
    }
    out.byte_keys.emplace_back(row, out.bytes.size());
  }
  if (!every_value_) {
    for (std::size_t k = 0; k < stored_.size(); ++k) {
      const std::size_t p = stored_[k];
      // Moves values out of the decoded row, possibly the key's own, so this must come after the
      // key is filed: `value` refers into `values`.
      kept[k] = p < values.size() ? std::move(values[p]) : SqlValue();
    }
    RowCodec::encode_into(kept, out.kept.bytes);
    out.kept.ends.push_back(out.kept.bytes.size());
  }
  return true;
}

ExecutorResult<std::shared_ptr<const JoinTable>> build_join_table(RowIterator& right, HashJoinKeys keys,
                                                                  std::size_t left_width, std::size_t right_width,
                                                                  const std::vector<bool>& read) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  QUIVEL_TRY(table->read_all(right));
  return table;
}

ExecutorResult<std::shared_ptr<const JoinTable>> build_stored_join_table(
    StoredRowBlocks rows, std::optional<ExecutorError> failed, std::vector<bool> columns, HashJoinKeys keys,
    std::size_t left_width, std::size_t right_width, const std::vector<bool>& read, std::size_t worker_count) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  QUIVEL_TRY(table->read_stored(std::move(rows), std::move(failed), std::move(columns), worker_count));
  return table;
}

ExecutorResult<std::shared_ptr<const JoinTable>> build_join_table_from_scan(
    TableScanIterator& scan, std::vector<bool> columns, HashJoinKeys keys, std::size_t left_width,
    std::size_t right_width, const std::vector<bool>& read, std::size_t worker_count) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  QUIVEL_TRY(table->read_stored_scan(scan, std::move(columns), worker_count));
  return table;
}

std::optional<std::shared_ptr<const JoinTable>> build_join_table_from_stretches(
    std::span<RowStretch> stretches, std::uint32_t table_id, const Schema& columns, std::vector<bool> decoding,
    HashJoinKeys keys, std::size_t left_width, std::size_t right_width, const std::vector<bool>& read) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  // The stretch's own error is not passed on. An empty result tells the caller to read the rows
  // another way, which reports it.
  if (!table->read_stretches(stretches, table_id, columns, std::move(decoding))) return std::nullopt;
  return table;
}

}  // namespace quivel_sql::query
