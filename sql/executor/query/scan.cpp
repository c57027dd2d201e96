#include "sql/executor/query/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/parallel.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/storage/codec.h"
#include "sql/storage/stored_rows.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/row_stretches.h"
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
// Row ids a stretch read by a worker spans, so a stretch holds at most as
// many rows and a round of them no more rows than a round of blocks; two
// a block, so that the second round already keeps four threads busy.
constexpr std::uint64_t kBoundedStretchIds = kBoundedBlockRows / 2;
// A round's stretches hold a row in every so many of their ids at the
// least, or the rest of the table is read on the calling thread after all:
// over sparser ids a stretch holds too few rows to pay for its seek and
// its round's threads.
constexpr std::uint64_t kBoundedSparseIds = 16;
constexpr std::uint64_t kLastRowId = std::numeric_limits<std::uint64_t>::max();

// `work` on up to `count` workers of the pool while `here` runs on the
// calling thread, then raises again what `here` threw, else whatever a
// worker threw. Where the pool has fewer workers free, `work` runs on the
// calling thread once `here` has ended, so `here` must finish what they
// leave; `release` lets them end when `here` throws.
template <class Work, class Here, class Release>
void run_beside_workers(std::size_t count, const Work& work, const Here& here, const Release& release) {
  if (count == 0) {
    here();
    return;
  }
  quivel_core::run_parts_beside(
      count, [&work](std::size_t) { work(); },
      [&] {
        try {
          here();
        } catch (...) {
          release();
          throw;
        }
      });
}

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

// A stretch of a round, read, decoded and tested by one worker, and what
// it made of its rows; on lines of its own, as the worker's scan of it is
// read at every row, and neighbours are written by other workers. Two
// lines, for processors that fetch lines in pairs.
struct alignas(128) BoundedStretch {
  RowStretch stretch;
  std::vector<Row> passed;  // the rows the bounds may hold, in scan order
  // The failure of the row that failed to read or decode, which ends it.
  std::optional<StorageError> failure;
  std::uint64_t rows = 0;  // stored rows read, for the density of its ids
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
//
// Where the transaction's scans may step on several threads (`spread`),
// one reading thread is the limit, so past the first round the workers
// read their own stretches of row ids: each round opens its stretches on
// the calling thread, the workers read, decode and test them, and their
// rows are handed out stretch by stretch. A round covers as many ids as
// its blocks would hold rows, which bounds its rows as the blocks do.
class BoundedTableScan final : public RowIterator {
 public:
  BoundedTableScan(quivel_core::KVScanPtr scan, std::uint32_t table_id, const Schema& schema, std::vector<bool> read,
                   ColumnBounds bounds, std::size_t workers, quivel_core::KVTransaction* spread)
      : scan_(std::move(scan)),
        spread_(spread),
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
      if (stretch_from_) {
        read_stretch_round();
      } else {
        read_round();
      }
    }
  }

  const Schema& schema() const override { return *schema_; }

 private:
  void read_round();
  // Fills `block`; false once the scan has no more rows or fails to read.
  bool read_block(BoundedBlock& block);
  void decode_block(BoundedBlock& block, Row& row) const;
  // Whether the stored row `bytes` decodes; if so, into `row`, which moves
  // to `passed` with id `id` when the bounds may hold.
  bool decode_and_test(std::uint64_t id, std::string_view bytes, Row& row, std::vector<Row>& passed,
                       std::optional<StorageError>& failure) const;
  // Whether the stretched rounds take over after the first round, and from
  // where.
  void spread_after_first_round();
  void read_stretch_round();
  // The next stretches of a round from `from` on, opened here; where the
  // stretches end and whether the table ends there.
  std::vector<BoundedStretch> open_round_stretches(std::uint64_t& from, bool& more,
                                                   std::optional<StorageError>& open_failure);
  // False once the stretch has failed.
  bool read_stretch(BoundedStretch& stretch, Row& row) const;
  // The rows of `failure` after the rows already handed on, or their end.
  void end_with(std::optional<StorageError> failure);

  quivel_core::KVScanPtr scan_;
  // The transaction whose scans may step apart; null where they may not.
  quivel_core::KVTransaction* spread_;
  // Where the stretched rounds go on; none while the calling thread reads.
  std::optional<std::uint64_t> stretch_from_;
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
    if (!decode_and_test(block.ids[i], block.rows.row(i), row, block.passed, block.failure)) return;
  }
}

bool BoundedTableScan::decode_and_test(std::uint64_t id, std::string_view bytes, Row& row, std::vector<Row>& passed,
                                       std::optional<StorageError>& failure) const {
  auto decoded = RowCodec::decode_columns_into(bytes, read_, row.values);
  if (!decoded) {
    failure = std::move(decoded).error();
    return false;
  }
  if (!bounds_.holds(row.values).value_or(true)) return true;
  row.row_id = id;
  passed.push_back(std::exchange(row, Row{}));
  return true;
}

void BoundedTableScan::read_round() {
  ready_.clear();
  next_ = 0;
  if (blocks_.size() < round_blocks_) blocks_.resize(round_blocks_);
  RoundQueue queue;
  std::size_t filled = 0;
  const auto decode_taken = [&] {
    Row row;
    while (const auto b = queue.take()) decode_block(blocks_[*b], row);
  };
  // The first round is decoded here: a small table, or a query that
  // stops at its first rows, starts no thread.
  run_beside_workers(
      round_blocks_ > 1 ? workers_ : 0, decode_taken,
      [&] {
        bool more = true;
        while (more && filled < round_blocks_) {
          more = read_block(blocks_[filled]);
          ++filled;
          queue.filled();
        }
        ended_ = !more;
        queue.finish();
        // The calling thread decodes what the others have not taken.
        decode_taken();
      },
      [&] { queue.finish(); });
  const bool first_round = round_blocks_ == 1;
  round_blocks_ = std::min(round_blocks_ * 2, kBoundedRoundBlocks);

  for (std::size_t b = 0; b < filled; ++b) {
    BoundedBlock& block = blocks_[b];
    std::move(block.passed.begin(), block.passed.end(), std::back_inserter(ready_));
    block.passed.clear();
    if (block.failure) {
      end_with(std::move(block.failure));
      return;
    }
  }
  if (read_failure_) {
    end_with(std::move(read_failure_));
    return;
  }
  if (first_round && !ended_) spread_after_first_round();
}

void BoundedTableScan::end_with(std::optional<StorageError> failure) {
  failure_ = std::move(failure);
  ended_ = true;
}

// The first round read its block's rows in full, none past them; their
// ids show whether the table is dense enough for stretches of ids.
void BoundedTableScan::spread_after_first_round() {
  if (spread_ == nullptr) return;
  const std::vector<std::uint64_t>& ids = blocks_.front().ids;
  if (ids.empty() || ids.back() == kLastRowId) return;
  if ((ids.back() - ids.front()) / kBoundedSparseIds >= ids.size()) return;
  stretch_from_ = ids.back() + 1;
}

std::vector<BoundedStretch> BoundedTableScan::open_round_stretches(std::uint64_t& from, bool& more,
                                                                   std::optional<StorageError>& open_failure) {
  const std::size_t count = round_blocks_ * kBoundedBlockRows / kBoundedStretchIds;
  std::vector<BoundedStretch> stretches;
  stretches.reserve(count);
  while (more && stretches.size() < count) {
    auto scan = open_stored_rows(*spread_, table_id_, from);
    if (!scan) {
      open_failure = std::move(scan).error();
      more = false;
      break;
    }
    StoredRow first = next_stored_row(**scan, table_id_);
    if (first && !*first) {
      more = false;
      break;
    }
    // A stretch begins at its first row, so a gap in the ids between
    // stretches costs no stretch; one whose first read fails ends the
    // round with that failure.
    std::uint64_t last = from;
    if (first) {
      const std::uint64_t begin = (*first)->first;
      last = begin > kLastRowId - (kBoundedStretchIds - 1) ? kLastRowId : begin + (kBoundedStretchIds - 1);
    }
    more = first && last != kLastRowId;
    stretches.push_back(BoundedStretch{RowStretch{std::move(*scan), std::move(first), last}, {}, {}, 0});
    if (more) from = last + 1;
  }
  return stretches;
}

bool BoundedTableScan::read_stretch(BoundedStretch& stretch, Row& row) const {
  StretchRowsIterator rows(stretch.stretch, table_id_, *schema_, read_);
  // Counted here and stored once, so that no row writes the stretch.
  std::uint64_t read = 0;
  const auto ended = [&](bool clean) {
    stretch.rows = read;
    return clean;
  };
  for (;;) {
    StoredRow next = rows.next_stored();
    if (!next) {
      stretch.failure = std::move(next).error();
      return ended(false);
    }
    if (!*next) return ended(true);
    ++read;
    if (!decode_and_test((*next)->first, (*next)->second, row, stretch.passed, stretch.failure)) return ended(false);
  }
}

void BoundedTableScan::read_stretch_round() {
  ready_.clear();
  next_ = 0;
  std::uint64_t from = *stretch_from_;
  bool more = true;
  std::optional<StorageError> open_failure;
  std::vector<BoundedStretch> stretches = open_round_stretches(from, more, open_failure);
  std::atomic<std::size_t> taken{0};
  // The first stretch that failed: those after it are never handed out.
  std::atomic<std::size_t> failed{stretches.size()};
  const auto read_taken = [&] {
    Row row;
    for (std::size_t k = taken.fetch_add(1); k < stretches.size() && k <= failed.load(); k = taken.fetch_add(1)) {
      if (read_stretch(stretches[k], row)) continue;
      std::size_t before = failed.load();
      while (k < before && !failed.compare_exchange_weak(before, k)) {
      }
    }
  };
  run_beside_workers(stretches.empty() ? 0 : std::min(workers_, stretches.size() - 1), read_taken, read_taken,
                     [] {});
  round_blocks_ = std::min(round_blocks_ * 2, kBoundedRoundBlocks);

  std::uint64_t rows = 0;
  for (BoundedStretch& stretch : stretches) {
    rows += stretch.rows;
    std::move(stretch.passed.begin(), stretch.passed.end(), std::back_inserter(ready_));
    if (stretch.failure) {
      end_with(std::move(stretch.failure));
      return;
    }
  }
  if (open_failure) {
    end_with(std::move(open_failure));
    return;
  }
  if (!more) {
    ended_ = true;
    return;
  }
  stretch_from_ = from;
  if (rows >= stretches.size() * kBoundedStretchIds / kBoundedSparseIds) return;
  // Ids this sparse are read on the calling thread again, from where the
  // stretches ended.
  stretch_from_.reset();
  auto scan = open_stored_rows(*spread_, table_id_, from);
  if (!scan) {
    end_with(std::move(scan).error());
    return;
  }
  scan_ = std::move(*scan);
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
  quivel_core::KVTransaction* spread = scans_step_apart(txn.kv()) ? &txn.kv() : nullptr;
  return std::make_unique<BoundedTableScan>(std::move(*stored), scan->table_id(), schema,
                                            std::move(*scan).take_read(), std::move(bounds), workers, spread);
}

ExecutorResult<std::vector<Row>> execute_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  QUIVEL_TRY_ASSIGN(auto scan, open_table_scan(txn, table));
  return drain_rows(std::move(scan));
}

}  // namespace quivel_sql::query
