#include "sql/executor/query/top_n.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/storage/codec.h"
#include "sql/storage/stored_rows.h"
#include "sql/storage/table.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/context.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/executor/query/sort.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::query {

namespace {

// Stretches per worker of a top-N whose workers read the table: a worker
// keeps one heap over all the stretches it takes, so a stretch more costs
// only the opening of its scan.
constexpr std::size_t kTopNStretchesPerWorker = 4;

// The column each key reads when every key is a bare column, whose value
// is the row's own and whose evaluation cannot fail on a row that long.
std::optional<std::vector<std::size_t>> bare_key_columns(std::span<const SortExpr> keys) {
  std::vector<std::size_t> columns;
  for (const SortExpr& key : keys) {
    const auto* ref = std::get_if<typed_expr::ColumnRef>(&key.expr.kind);
    if (ref == nullptr) return std::nullopt;
    columns.push_back(static_cast<std::size_t>(ref->column_index));
  }
  return columns;
}

// compare_single of two values of one plain number kind, without its
// general dispatch: nearly every row a top-N sees is refused on this one
// comparison. None for other kinds, NULLs and NaNs, which it leaves to
// compare_single.
std::optional<std::weak_ordering> plain_order(const SqlValue& a, const SqlValue& b, bool ascending) {
  using K = SqlValue::Kind;
  const auto ordered = [ascending](auto x, auto y) {
    const std::weak_ordering o = x < y ? std::weak_ordering::less
                                       : (y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    return ascending ? o : 0 <=> o;
  };
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case K::Double: {
      const double x = a.get_if<SqlValue::Double>()->value, y = b.get_if<SqlValue::Double>()->value;
      if (x != x || y != y) return std::nullopt;
      return ordered(x, y);
    }
    case K::Integer: return ordered(a.get_if<SqlValue::Integer>()->value, b.get_if<SqlValue::Integer>()->value);
    case K::BigInt: return ordered(a.get_if<SqlValue::BigInt>()->value, b.get_if<SqlValue::BigInt>()->value);
    default: return std::nullopt;
  }
}

// compare_key_values of the keys read in place from `row` against `held`.
std::weak_ordering compare_in_place(std::span<const SqlValue> row, std::span<const std::size_t> columns,
                                    std::span<const SqlValue> held, std::span<const SortExpr> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SqlValue& value = row[columns[i]];
    const auto plain = plain_order(value, held[i], keys[i].asc);
    const auto o = plain ? *plain : compare_single(value, held[i], keys[i].asc, keys[i].nulls_first);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

// The heap of one top-N: rows are offered in input order, and those among
// the first `count` by keys and position are kept. Keys that are bare
// columns are compared where the row holds them: a row that does not
// enter costs no copy of its keys, and no row of its own.
class TopNHeap {
 public:
  // `keys` are borrowed for the heap's life and not empty; they are
  // evaluated at this thread's statement timestamp.
  TopNHeap(std::span<const SortExpr> keys, std::uint64_t count);

  // Whether the next row of the input enters, its keys evaluated; the row
  // that enters is handed to `add` next, before anything else is offered.
  ExecutorResult<bool> admits(const Row& row);
  void add(Row row);

  struct Held {
    KeyValues keys;
    std::uint64_t position;
    Row row;
  };

  // The rows held, in key order; the heap is left empty.
  std::vector<Row> take_rows();
  std::vector<Held> take_held();

  bool before(const Held& a, const Held& b) const;

  // The next row offered stands at `position` of the input.
  void resume_at(std::uint64_t position) { position_ = position; }

 private:
  bool beats_last(std::weak_ordering order) const;

  std::span<const SortExpr> keys_;
  std::uint64_t count_;
  std::int64_t timestamp_;
  evaluator::ConstantValues constants_;
  // The column each key reads when every key is a bare column.
  std::optional<std::vector<std::size_t>> columns_;
  std::size_t width_ = 0;  // the values a row needs for them
  std::vector<Held> heap_;
  KeyValues candidate_;
  std::uint64_t position_ = 0;
};

TopNHeap::TopNHeap(std::span<const SortExpr> keys, std::uint64_t count)
    : keys_(keys),
      count_(count),
      timestamp_(evaluator::context::current_statement_timestamp()),
      constants_(sort_key_constants(keys)),
      columns_(bare_key_columns(keys)) {
  if (columns_) width_ = *std::max_element(columns_->begin(), columns_->end()) + 1;
}

// Output order; the heap keeps the row that would leave last on top.
bool TopNHeap::before(const Held& a, const Held& b) const {
  const auto order = compare_key_values(a.keys, b.keys, keys_);
  return order < 0 || (order == 0 && a.position < b.position);
}

// A row too short for its bare keys goes to the evaluator, which fails it.
ExecutorResult<bool> TopNHeap::admits(const Row& row) {
  if (columns_ && row.values.size() >= width_) {
    ++position_;
    const bool enters =
        heap_.size() < count_ ||
        (count_ > 0 && beats_last(compare_in_place(row.values, *columns_, heap_.front().keys, keys_)));
    if (enters) {
      candidate_.clear();
      for (const std::size_t c : *columns_) candidate_.push_back(row.values[c]);
    }
    return enters;
  }
  QUIVEL_TRY_ASSIGN(candidate_, evaluate_sort_keys(keys_, row.values, timestamp_, &constants_));
  ++position_;
  if (heap_.size() < count_) return true;
  return count_ > 0 && beats_last(compare_key_values(candidate_, heap_.front().keys, keys_));
}

// Offered in input order, a row that ties with the last one held stands
// after it; a worker offered its chunks out of order compares positions.
bool TopNHeap::beats_last(std::weak_ordering order) const {
  return order < 0 || (order == 0 && position_ - 1 < heap_.front().position);
}

void TopNHeap::add(Row row) {
  const auto order = [this](const Held& a, const Held& b) { return before(a, b); };
  if (heap_.size() == count_) {
    std::pop_heap(heap_.begin(), heap_.end(), order);
    heap_.pop_back();
  }
  heap_.push_back(Held{std::move(candidate_), position_ - 1, std::move(row)});
  std::push_heap(heap_.begin(), heap_.end(), order);
}

std::vector<TopNHeap::Held> TopNHeap::take_held() {
  std::sort_heap(heap_.begin(), heap_.end(), [this](const Held& a, const Held& b) { return before(a, b); });
  return std::exchange(heap_, {});
}

std::vector<Row> rows_of(std::vector<TopNHeap::Held> held) {
  std::vector<Row> rows;
  rows.reserve(held.size());
  for (TopNHeap::Held& h : held) rows.push_back(std::move(h.row));
  return rows;
}

std::vector<Row> TopNHeap::take_rows() { return rows_of(take_held()); }

// Stored rows read on the calling thread and decoded on the workers,
// a block at a time: reading the next block goes on while the workers
// decode the last, and a block's buffers serve the blocks after it. Each
// on lines of its own (see WorkerHeap): the reader writes the sizes of
// the block it fills at every row, and the workers read those of theirs.
struct alignas(128) StoredBlock {
  aggregate::EncodedRows rows;
  std::uint64_t first = 0;  // the input position of its first row
};

// The blocks between the reader and the workers. Trouble (a row that
// fails to read or decode, a row too short for its keys, a fault) stops
// both sides; the run is then given up for the scan-fed road, which meets
// the failure where the scan would.
class BlockQueue {
 public:
  explicit BlockQueue(std::size_t blocks) : blocks_(blocks) {
    for (StoredBlock& b : blocks_) free_.push_back(&b);
  }

  // What the reader does next: fill `fill`, its rows cleared, or, where
  // every block waits to be decoded, decode `decode` itself, so that the
  // reading never waits for a worker the pool may not have given it;
  // neither once in trouble.
  struct ReaderTurn {
    StoredBlock* fill = nullptr;
    StoredBlock* decode = nullptr;
  };
  ReaderTurn next_for_reader() {
    std::unique_lock lock(mutex_);
    // Only the reader fills blocks: with none full as it waits, every
    // block is being decoded, and one comes free.
    space_.wait(lock, [this] { return trouble_ || !free_.empty() || !full_.empty(); });
    if (trouble_) return {};
    if (free_.empty()) {
      StoredBlock* b = full_.front();
      full_.pop_front();
      return {nullptr, b};
    }
    StoredBlock* b = free_.back();
    free_.pop_back();
    b->rows.bytes.clear();
    b->rows.ends.clear();
    return {b, nullptr};
  }
  void filled(StoredBlock* b) {
    {
      std::lock_guard lock(mutex_);
      full_.push_back(b);
    }
    work_.notify_one();
  }
  // The next block to decode; none at the end or in trouble.
  StoredBlock* to_decode() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [this] { return trouble_ || done_ || !full_.empty(); });
    if (trouble_ || full_.empty()) return nullptr;
    StoredBlock* b = full_.front();
    full_.pop_front();
    return b;
  }
  void decoded(StoredBlock* b) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(b);
    }
    space_.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    work_.notify_all();
  }
  void fail() {
    {
      std::lock_guard lock(mutex_);
      trouble_ = true;
    }
    space_.notify_all();
    work_.notify_all();
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return trouble_;
  }

 private:
  std::vector<StoredBlock> blocks_;
  std::mutex mutex_;
  std::condition_variable space_;  // the reader waits on it for a free block
  std::condition_variable work_;   // the workers, for a full one
  std::vector<StoredBlock*> free_;
  std::deque<StoredBlock*> full_;
  bool done_ = false;
  bool trouble_ = false;
};

// A worker's heap on cache lines of its own: a heap is written at every
// row it is offered, and heaps side by side would have the workers take
// lines from one another at every row. Two lines, for processors that
// fetch lines in pairs.
struct alignas(128) WorkerHeap {
  WorkerHeap(std::span<const SortExpr> keys, std::uint64_t count) : heap(keys, count) {}
  TopNHeap heap;
};

// The stored row `bytes` decoded as the table's scan decodes it, offered
// to `heap` as the row at `position`; false where it fails to decode or is
// too short for its keys. `row`'s buffers serve the next row when this one
// does not enter.
bool offer_stored(std::string_view bytes, std::uint64_t position, const std::vector<bool>& read, std::size_t width,
                  TopNHeap& heap, Row& row) {
  if (!RowCodec::decode_columns_into(bytes, read, row.values) || row.values.size() < width) return false;
  heap.resume_at(position);
  const auto enters = heap.admits(row);
  if (!enters) return false;
  if (*enters) heap.add(std::exchange(row, Row{}));
  return true;
}

// The rows of `block` offered to `heap`; false where one fails.
bool offer_block(const StoredBlock& block, const std::vector<bool>& read, std::size_t width, TopNHeap& heap,
                 Row& row) {
  for (std::size_t i = 0; i < block.rows.size(); ++i) {
    if (!offer_stored(block.rows.row(i), block.first + i, read, width, heap, row)) return false;
  }
  return true;
}

// The next block of `scan`'s rows into `block`, at most `limit` of them;
// false where a row fails to read.
bool read_block(TableScanIterator& scan, std::size_t limit, StoredBlock& block, bool& ended) {
  while (block.rows.size() < limit) {
    auto next = scan.next_encoded();
    if (!next) return false;
    if (!*next) {
      ended = true;
      return true;
    }
    block.rows.bytes.append(**next);
    block.rows.ends.push_back(block.rows.bytes.size());
  }
  return true;
}

// The rows the workers' heaps hold, merged: every position is distinct,
// so the merged rows have the one order the single heap keeps.
std::vector<Row> merged_rows(std::vector<WorkerHeap>& workers, std::uint64_t count) {
  std::vector<TopNHeap::Held> held;
  for (WorkerHeap& worker : workers) {
    for (TopNHeap::Held& h : worker.heap.take_held()) held.push_back(std::move(h));
  }
  const TopNHeap& order = workers.front().heap;
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(count, held.size()));
  std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(kept), held.end(),
                    [&order](const TopNHeap::Held& a, const TopNHeap::Held& b) { return order.before(a, b); });
  held.resize(kept);
  return rows_of(std::move(held));
}

// Where each stretch of a top-N's table begins, a few per worker so that
// a worker the machine holds back leaves the stretches it has not taken
// to the others; none where the table's row ids span less than a block,
// so that it holds less than one (a small table is decoded on the calling
// thread), or a read fails. The first probe past a block spares a small
// table the search for its last row.
std::optional<std::vector<std::uint64_t>> top_stretch_starts(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                                             std::size_t workers) {
  const std::optional<std::uint64_t> first = first_row_from(kv, table_id, 0);
  if (!first || *first > std::numeric_limits<std::uint64_t>::max() - (kParallelTopNBlockRows - 1) ||
      !first_row_from(kv, table_id, *first + (kParallelTopNBlockRows - 1))) {
    return std::nullopt;
  }
  const std::optional<RowIdSpan> span = row_id_span(kv, table_id);
  if (!span) return std::nullopt;
  const std::uint64_t width = span->last - span->first;
  const std::size_t many = workers * kTopNStretchesPerWorker;
  return stretch_starts(*span, width / kParallelTopNBlockRows >= many ? many : workers);
}

// The rows of `stretch` offered to `heap` at their row ids, which rise
// along the scan as its positions do; false where one fails to read or is
// refused as offer_stored refuses it, or another worker failed.
bool offer_stretch(RowStretch& stretch, const catalog::TableMetadata& table, const std::vector<bool>& read,
                   std::size_t width, TopNHeap& heap, Row& row, const std::atomic<bool>& failed) {
  StretchRowsIterator rows(stretch, table.table_id, table.columns, read);
  for (;;) {
    const StoredRow next = rows.next_stored();
    if (!next) return false;
    if (!*next) return true;
    if (!offer_stored((*next)->second, (*next)->first, read, width, heap, row)) return false;
    if (failed.load(std::memory_order_relaxed)) return false;
  }
}

// top_table_rows with every worker, the calling thread among them, reading
// the stretches it takes itself, so that no single reader bounds the run.
std::optional<std::vector<Row>> top_on_stretches(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                 const std::vector<bool>& read, std::span<const SortExpr> keys,
                                                 std::uint64_t count, std::size_t width,
                                                 const std::vector<std::uint64_t>& starts, std::size_t worker_count) {
  std::optional<std::vector<RowStretch>> stretches = open_stretches(ctx.txn.kv(), table.table_id, starts);
  if (!stretches) return std::nullopt;
  worker_count = std::min(worker_count, stretches->size());
  std::vector<WorkerHeap> workers;
  workers.reserve(worker_count);
  for (std::size_t k = 0; k < worker_count; ++k) workers.emplace_back(keys, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  quivel_core::run_parts(worker_count, [&](std::size_t k) {
    try {
      Row row;
      for (std::size_t s = next.fetch_add(1); s < stretches->size() && !failed.load(); s = next.fetch_add(1)) {
        if (!offer_stretch((*stretches)[s], table, read, width, workers[k].heap, row, failed)) failed.store(true);
      }
    } catch (...) {
      failed.store(true);
      throw;
    }
  });
  if (failed.load()) return std::nullopt;
  return merged_rows(workers, count);
}

// The present road where scans may not step apart: the calling thread
// reads the stored rows a block at a time for the workers to decode.
std::optional<std::vector<Row>> top_on_blocks(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                              const std::vector<bool>& read, std::span<const SortExpr> keys,
                                              std::uint64_t count, std::size_t width, std::size_t worker_count) {
  auto scan = TableStorage(table, ctx.txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!scan) return std::nullopt;

  BlockQueue queue(worker_count + 2);
  // A heap for each worker, and the last for the reader, which decodes a
  // block itself where all of them wait.
  std::vector<WorkerHeap> workers;
  workers.reserve(worker_count + 1);
  for (std::size_t k = 0; k <= worker_count; ++k) workers.emplace_back(keys, count);
  const auto decode_blocks = [&](std::size_t k) {
    try {
      Row row;
      while (StoredBlock* b = queue.to_decode()) {
        const bool clean = offer_block(*b, read, width, workers[k].heap, row);
        queue.decoded(b);
        if (!clean) queue.fail();
      }
    } catch (...) {
      queue.fail();
      throw;
    }
  };

  // A table of one block is decoded here, as it would be without workers.
  StoredBlock* first = queue.next_for_reader().fill;
  bool ended = false;
  if (!read_block(*scan, kParallelTopNBlockRows, *first, ended)) return std::nullopt;
  if (ended) {
    Row row;
    if (!offer_block(*first, read, width, workers.front().heap, row)) return std::nullopt;
    return workers.front().heap.take_rows();
  }
  queue.filled(first);

  quivel_core::run_parts_beside(worker_count, decode_blocks, [&] {
    try {
      Row row;
      std::uint64_t position = first->rows.size();
      while (!ended) {
        const BlockQueue::ReaderTurn turn = queue.next_for_reader();
        if (turn.decode != nullptr) {
          const bool clean = offer_block(*turn.decode, read, width, workers[worker_count].heap, row);
          queue.decoded(turn.decode);
          if (!clean) queue.fail();
          continue;
        }
        StoredBlock* b = turn.fill;
        if (b == nullptr) break;
        b->first = position;
        const bool clean = read_block(*scan, kParallelTopNBlockRows, *b, ended);
        position += b->rows.size();
        queue.filled(b);
        if (!clean) queue.fail();
      }
      queue.finish();
    } catch (...) {
      queue.fail();
      throw;
    }
  });
  if (queue.failed()) return std::nullopt;
  return merged_rows(workers, count);
}
}  // namespace

bool top_n_splits(std::span<const SortExpr> keys) { return bare_key_columns(keys).has_value(); }

std::optional<std::vector<Row>> top_table_rows(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                               const std::vector<bool>& read, std::span<const SortExpr> keys,
                                               std::uint64_t count, std::size_t worker_count) {
  const auto columns = bare_key_columns(keys);
  if (!columns) quivel_core::internal_fault("a split top-N over keys that are not bare columns");
  if (count == 0 || worker_count < 2) return std::nullopt;
  const std::size_t width = *std::max_element(columns->begin(), columns->end()) + 1;
  quivel_core::KVTransaction& kv = ctx.txn.kv();
  if (scans_step_apart(kv)) {
    const std::size_t workers = std::min(worker_count, kStretchTopNMaxWorkers);
    if (auto starts = top_stretch_starts(kv, table.table_id, workers)) {
      return top_on_stretches(ctx, table, read, keys, count, width, *starts, workers);
    }
  }
  return top_on_blocks(ctx, table, read, keys, count, width, std::min(worker_count, kParallelTopNMaxWorkers));
}

ExecutorResult<std::unique_ptr<TopNIterator>> TopNIterator::create(RowIteratorPtr input,
                                                                   std::span<const SortExpr> keys,
                                                                   std::uint64_t count) {
  std::unique_ptr<TopNIterator> top(new TopNIterator(input->schema()));
  TopNHeap heap(keys, count);
  // A refused row is never handed out, so a scan need not build it.
  const auto admits = [&heap](const Row& row) { return heap.admits(row); };
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input->next_row_if(admits));
    if (!row) break;
    heap.add(std::move(*row));
  }
  input.reset();
  top->rows_ = heap.take_rows();
  return top;
}

RowResult TopNIterator::next_row() {
  if (next_ == rows_.size()) return std::nullopt;
  return std::move(rows_[next_++]);
}

}  // namespace quivel_sql::query
