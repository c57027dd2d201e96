#include "sql/executor/query/scan.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/storage/codec.h"
#include "sql/storage/stored_rows.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/rows.h"

namespace quivel_sql::query {

namespace {

// The table's range scan, each row decoded into the one row the base holds.
class TableScanIteratorRows final : public ReusedRowIterator {
 public:
  // The table's columns are borrowed: the statement's catalog outlives
  // the scan.
  TableScanIteratorRows(TableScanIterator scan, const catalog::TableMetadata& table, std::vector<bool> read)
      : scan_(std::move(scan)), schema_(&table.columns), table_id_(table.table_id), read_(std::move(read)) {
    scan_.decode_only(read_);
  }

  const Schema& schema() const override { return *schema_; }

  bool untouched() const { return !pulled_; }
  std::uint32_t table_id() const { return table_id_; }
  std::vector<bool> take_read() && { return std::move(read_); }

 private:
  ExecutorResult<bool> read_into(Row& row) override {
    pulled_ = true;
    if (done_) return false;
    auto found = scan_.next_into(row);
    if (!found) return std::unexpected(ExecutorError::storage(std::move(found).error()));
    done_ = !*found;
    return *found;
  }

  TableScanIterator scan_;
  const Schema* schema_;
  std::uint32_t table_id_;
  std::vector<bool> read_;
  bool pulled_ = false;
  bool done_ = false;
};

// Rows per block of a read-ahead round, and the most blocks a round reads:
// a round's rows that pass the bounds wait in memory until handed out.
constexpr std::size_t kBoundedBlockRows = 8'192;
constexpr std::size_t kBoundedRoundBlocks = 16;
constexpr std::size_t kBoundedMaxWorkers = 4;

// A block of stored rows read ahead, and what its decoding made of them.
struct BoundedBlock {
  aggregate::EncodedRows rows;
  std::vector<std::uint64_t> ids;
  std::vector<Row> passed;  // the rows the bounds may hold, in scan order
  // The failure of the row that failed to decode, which ends the block.
  std::optional<StorageError> failure;

  void clear() {
    rows.bytes.clear();
    rows.ends.clear();
    ids.clear();
    passed.clear();
    failure.reset();
  }
};

// The blocks of a round between the reader, which fills them in order,
// and the threads that decode them, each taking the next one filled.
class RoundQueue {
 public:
  void filled() {
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    ready_.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
  }
  // The index of the next block to decode; none once every block is taken
  // and no more will come.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_ || taken_ < filled_; });
    if (taken_ == filled_) return std::nullopt;
    return taken_++;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;
  bool done_ = false;
};

// A table scan under column bounds. The stored rows are read ahead on the
// calling thread, a round of blocks at a time, and only while a pull waits
// for a row, so that the transaction is never read from two threads; the
// blocks are decoded and tested against the bounds on other threads while
// the next ones are read. The rows that may hold are then handed out in
// scan order to the pull's test; the first row that fails to decode, or
// to read, ends the rows with its error after every row before it, which
// is where the scan itself would have failed. A round is as big as all
// before it, up to kBoundedRoundBlocks blocks, so a query that stops early
// reads little past its last row.
class BoundedTableScan final : public RowIterator {
 public:
  BoundedTableScan(quivel_core::KVScanPtr scan, std::uint32_t table_id, const Schema& schema, std::vector<bool> read,
                   ColumnBounds bounds, std::size_t workers)
      : scan_(std::move(scan)),
        table_id_(table_id),
        schema_(&schema),
        read_(std::move(read)),
        bounds_(std::move(bounds)),
        workers_(workers) {}

  RowResult next_row() override {
    return next_row_if([](const Row&) -> ExecutorResult<bool> { return true; });
  }

  RowResult next_row_if(RowTest keep) override {
    for (;;) {
      while (next_ < ready_.size()) {
        Row& row = ready_[next_++];
        QUIVEL_TRY_ASSIGN(const bool kept, keep(row));
        if (kept) return std::move(row);
      }
      if (failure_) return std::unexpected(ExecutorError::storage(*failure_));
      if (ended_) return std::nullopt;
      read_round();
    }
  }

  const Schema& schema() const override { return *schema_; }

 private:
  void read_round();
  // Fills `block`; false once the scan has no more rows or fails to read.
  bool read_block(BoundedBlock& block);
  void decode_block(BoundedBlock& block, Row& row) const;

  quivel_core::KVScanPtr scan_;
  std::uint32_t table_id_;
  const Schema* schema_;
  std::vector<bool> read_;
  ColumnBounds bounds_;
  std::size_t workers_;
  std::vector<BoundedBlock> blocks_;
  std::size_t round_blocks_ = 1;
  std::vector<Row> ready_;
  std::size_t next_ = 0;
  // After the rows in ready_: the failure that ends them, or their end.
  std::optional<StorageError> failure_;
  bool ended_ = false;
  std::optional<StorageError> read_failure_;
};

bool BoundedTableScan::read_block(BoundedBlock& block) {
  block.clear();
  while (block.ids.size() < kBoundedBlockRows) {
    auto next = next_stored_row(*scan_, table_id_);
    if (!next) {
      read_failure_ = std::move(next).error();
      return false;
    }
    if (!*next) return false;
    block.rows.bytes.append((*next)->second);
    block.rows.ends.push_back(block.rows.bytes.size());
    block.ids.push_back((*next)->first);
  }
  return true;
}

// Each row decoded as the scan decodes it; `row` lends its buffers from
// row to row, as the scan's own row does.
void BoundedTableScan::decode_block(BoundedBlock& block, Row& row) const {
  for (std::size_t i = 0; i < block.ids.size(); ++i) {
    auto decoded = RowCodec::decode_columns_into(block.rows.row(i), read_, row.values);
    if (!decoded) {
      block.failure = std::move(decoded).error();
      return;
    }
    if (!bounds_.holds(row.values).value_or(true)) continue;
    row.row_id = block.ids[i];
    block.passed.push_back(std::exchange(row, Row{}));
  }
}

void BoundedTableScan::read_round() {
  ready_.clear();
  next_ = 0;
  if (blocks_.size() < round_blocks_) blocks_.resize(round_blocks_);
  RoundQueue queue;
  std::size_t filled = 0;
  std::vector<std::exception_ptr> faults(workers_);
  const auto work = [&](std::size_t k) {
    try {
      quivel_core::ready_thread_for_exceptions();
      Row row;
      while (const auto b = queue.take()) decode_block(blocks_[*b], row);
    } catch (...) {
      faults[k] = std::current_exception();
    }
  };
  // The first round is decoded here: a small table, or a query that
  // stops at its first rows, starts no thread.
  std::vector<std::thread> threads;
  const auto stop = [&] {
    queue.finish();
    for (auto& t : threads) t.join();
  };
  if (round_blocks_ > 1) {
    threads.reserve(workers_);
    try {
      for (std::size_t k = 0; k < workers_; ++k) threads.emplace_back(work, k);
    } catch (const std::system_error& e) {
      // Without room for a thread the blocks are decoded here.
      if (e.code() != std::errc::resource_unavailable_try_again) {
        stop();
        quivel_core::internal_fault("failed to spawn thread");
      }
    } catch (const std::bad_alloc&) {
    }
  }
  try {
    bool more = true;
    while (more && filled < round_blocks_) {
      more = read_block(blocks_[filled]);
      ++filled;
      queue.filled();
    }
    ended_ = !more;
    queue.finish();
    // The calling thread decodes what the others have not taken.
    Row row;
    while (const auto b = queue.take()) decode_block(blocks_[*b], row);
  } catch (...) {
    stop();
    throw;
  }
  aggregate::join_and_rethrow(threads, faults);
  round_blocks_ = std::min(round_blocks_ * 2, kBoundedRoundBlocks);

  for (std::size_t b = 0; b < filled; ++b) {
    BoundedBlock& block = blocks_[b];
    std::move(block.passed.begin(), block.passed.end(), std::back_inserter(ready_));
    block.passed.clear();
    if (block.failure) {
      failure_ = std::move(block.failure);
      ended_ = true;
      return;
    }
  }
  if (read_failure_) {
    failure_ = std::move(read_failure_);
    ended_ = true;
  }
}

}  // namespace

ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  return open_table_scan(txn, table, {});
}

ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table,
                                               std::vector<bool> read) {
  auto scan = TableStorage(table, txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  return std::make_unique<TableScanIteratorRows>(std::move(*scan), table, std::move(read));
}

RowIteratorPtr drop_out_of_bounds(SqlTxn& txn, ColumnBounds bounds, RowIteratorPtr input) {
  // A transaction that may write keeps the stretch of keys its scans pass
  // for its commit check: reading ahead would widen it.
  auto* scan = dynamic_cast<TableScanIteratorRows*>(input.get());
  const std::optional<std::size_t> processors = aggregate::usable_processors();
  if (scan == nullptr || !scan->untouched() || txn.can_write() || !processors || *processors < 2) {
    return std::make_unique<BoundsPrefilter>(std::move(bounds), std::move(input));
  }
  // The rows are read afresh, through the same transaction: the scan
  // has read none yet.
  auto stored = open_stored_rows(txn.kv(), scan->table_id());
  if (!stored) return std::make_unique<BoundsPrefilter>(std::move(bounds), std::move(input));
  const Schema& schema = scan->schema();
  const std::size_t workers = std::min(*processors, kBoundedMaxWorkers) - 1;
  return std::make_unique<BoundedTableScan>(std::move(*stored), scan->table_id(), schema,
                                            std::move(*scan).take_read(), std::move(bounds), workers);
}

ExecutorResult<std::vector<Row>> execute_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  QUIVEL_TRY_ASSIGN(auto scan, open_table_scan(txn, table));
  return drain_rows(std::move(scan));
}

}  // namespace quivel_sql::query
