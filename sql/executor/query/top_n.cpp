#include "sql/executor/query/top_n.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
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
// keeps one buffer over all the stretches it takes, so a stretch more costs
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

// The rows of one top-N: rows are offered in input order, and those among
// the first `count` by keys and position are kept. Those that enter are
// held as they come; once they are twice `count`, the best `count` of
// them are chosen and the others dropped, and the last of those chosen
// bars every later row that does not come before it, until the next such
// cut. At the end the rows held are ordered as the whole sort orders its
// buffer. A top-N that keeps half its input or more is thus never cut and
// costs what the whole sort costs, where a heap of nearly every row would
// compare each one a score of times more; a small one is cut often, over
// few rows. Keys that are bare columns are compared where the row holds
// them: a row that does not enter costs no copy of its keys, and no row
// of its own.
class TopNBuffer {
 public:
  // `keys` are borrowed for the buffer's life and not empty; they are
  // evaluated at this thread's statement timestamp.
  TopNBuffer(std::span<const SortExpr> keys, std::uint64_t count);

  // Whether the next row of the input enters, its keys evaluated; the row
  // that enters is handed to `add` next, before anything else is offered.
  ExecutorResult<bool> admits(const Row& row);
  void add(Row row);

  struct Held {
    KeyValues keys;
    std::uint64_t position;
    Row row;
  };

  // The first `count` rows held, in key order; the buffer is left empty.
  std::vector<Row> take_rows();
  std::vector<Held> take_held();

  bool before(const Held& a, const Held& b) const;

  // The next row offered stands at `position` of the input, past every
  // row offered before.
  void resume_at(std::uint64_t position) { position_ = position; }

 private:
  bool enters(std::weak_ordering against_bar) const;
  // Whether held row `a` comes before held row `b`.
  bool held_before(std::size_t a, std::size_t b) const;
  void cut();
  // The positions in held_ of the rows kept, in key order: the whole
  // sort's order over rows held in input order.
  const std::vector<std::size_t>& kept_order();

  std::span<const SortExpr> keys_;
  std::uint64_t count_;
  std::uint64_t cut_at_;  // the rows held that make a cut
  std::int64_t timestamp_;
  evaluator::ConstantValues constants_;
  // The column each key reads when every key is a bare column.
  std::optional<std::vector<std::size_t>> columns_;
  std::size_t width_ = 0;  // the values a row needs for them
  // The rows held in input order, and the position of each.
  std::vector<SortEntry> held_;
  std::vector<std::uint64_t> positions_;
  // The last row the latest cut kept, once there was one.
  KeyValues bar_;
  std::uint64_t bar_position_ = 0;
  bool barred_ = false;
  KeyValues candidate_;
  std::uint64_t position_ = 0;
  SortScratch scratch_;
};

TopNBuffer::TopNBuffer(std::span<const SortExpr> keys, std::uint64_t count)
    : keys_(keys),
      count_(count),
      cut_at_(count > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : 2 * count),
      timestamp_(evaluator::context::current_statement_timestamp()),
      constants_(sort_key_constants(keys)),
      columns_(bare_key_columns(keys)) {
  if (columns_) width_ = *std::max_element(columns_->begin(), columns_->end()) + 1;
}

bool TopNBuffer::before(const Held& a, const Held& b) const {
  const auto order = compare_key_values(a.keys, b.keys, keys_);
  return order < 0 || (order == 0 && a.position < b.position);
}

bool TopNBuffer::held_before(std::size_t a, std::size_t b) const {
  const auto order = compare_key_values(held_[a].keys, held_[b].keys, keys_);
  return order < 0 || (order == 0 && positions_[a] < positions_[b]);
}

// A row too short for its bare keys goes to the evaluator, which fails it.
ExecutorResult<bool> TopNBuffer::admits(const Row& row) {
  if (columns_ && row.values.size() >= width_) {
    ++position_;
    const bool in = count_ > 0 && (!barred_ || enters(compare_in_place(row.values, *columns_, bar_, keys_)));
    if (in) {
      candidate_.clear();
      for (const std::size_t c : *columns_) candidate_.push_back(row.values[c]);
    }
    return in;
  }
  QUIVEL_TRY_ASSIGN(candidate_, evaluate_sort_keys(keys_, row.values, timestamp_, &constants_));
  ++position_;
  return count_ > 0 && (!barred_ || enters(compare_key_values(candidate_, bar_, keys_)));
}

// A row offered in input order that ties with the bar stands after it; a
// worker offered its chunks out of order compares positions.
bool TopNBuffer::enters(std::weak_ordering against_bar) const {
  return against_bar < 0 || (against_bar == 0 && position_ - 1 < bar_position_);
}

void TopNBuffer::add(Row row) {
  if (!positions_.empty() && position_ - 1 <= positions_.back()) {
    quivel_core::internal_fault("a top-N offered a row before one it holds");
  }
  held_.push_back(SortEntry{std::move(row), std::move(candidate_)});
  positions_.push_back(position_ - 1);
  if (held_.size() >= cut_at_) cut();
}

// Keys and positions together order the rows strictly, so exactly
// `count` of them come no later than the count-th.
void TopNBuffer::cut() {
  std::vector<std::size_t>& order = scratch_.order;
  order.resize(held_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto last = order.begin() + static_cast<std::ptrdiff_t>(count_ - 1);
  std::nth_element(order.begin(), last, order.end(),
                   [this](std::size_t a, std::size_t b) { return held_before(a, b); });
  const std::size_t bar = *last;
  bar_ = held_[bar].keys;
  bar_position_ = positions_[bar];
  barred_ = true;
  // Against the bar's copy: the rows kept move down over the others.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const auto order = compare_key_values(held_[i].keys, bar_, keys_);
    if (order > 0 || (order == 0 && positions_[i] > bar_position_)) continue;
    if (kept != i) {
      held_[kept] = std::move(held_[i]);
      positions_[kept] = positions_[i];
    }
    ++kept;
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(kept), held_.end());
  positions_.resize(kept);
}

const std::vector<std::size_t>& TopNBuffer::kept_order() {
  stable_key_order(held_, keys_, scratch_);
  std::vector<std::size_t>& order = scratch_.order;
  if (order.size() > count_) order.resize(static_cast<std::size_t>(count_));
  return order;
}

std::vector<TopNBuffer::Held> TopNBuffer::take_held() {
  const std::vector<std::size_t>& order = kept_order();
  std::vector<Held> held;
  held.reserve(order.size());
  for (const std::size_t i : order) {
    held.push_back(Held{std::move(held_[i].keys), positions_[i], std::move(held_[i].row)});
  }
  held_.clear();
  positions_.clear();
  return held;
}

std::vector<Row> TopNBuffer::take_rows() {
  const std::vector<std::size_t>& order = kept_order();
  std::vector<Row> rows;
  rows.reserve(order.size());
  for (const std::size_t i : order) rows.push_back(std::move(held_[i].row));
  held_.clear();
  positions_.clear();
  return rows;
}

// Stored rows read on the calling thread and decoded on the workers,
// a block at a time: reading the next block goes on while the workers
// decode the last, and a block's buffers serve the blocks after it. Each
// on lines of its own (see WorkerBuffer): the reader writes the sizes of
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

// A worker's rows on cache lines of their own: a buffer is written at
// every row it is offered, and buffers side by side would have the
// workers take lines from one another at every row. Two lines, for
// processors that fetch lines in pairs.
struct alignas(128) WorkerBuffer {
  WorkerBuffer(std::span<const SortExpr> keys, std::uint64_t count) : buffer(keys, count) {}
  TopNBuffer buffer;
};

// The stored row `bytes` decoded as the table's scan decodes it, offered
// to `buffer` as the row at `position`; false where it fails to decode or is
// too short for its keys. `row`'s buffers serve the next row when this one
// does not enter.
bool offer_stored(std::string_view bytes, std::uint64_t position, const std::vector<bool>& read, std::size_t width,
                  TopNBuffer& buffer, Row& row) {
  if (!RowCodec::decode_columns_into(bytes, read, row.values) || row.values.size() < width) return false;
  buffer.resume_at(position);
  const auto enters = buffer.admits(row);
  if (!enters) return false;
  if (*enters) buffer.add(std::exchange(row, Row{}));
  return true;
}

// The rows of `block` offered to `buffer`; false where one fails.
bool offer_block(const StoredBlock& block, const std::vector<bool>& read, std::size_t width, TopNBuffer& buffer,
                 Row& row) {
  for (std::size_t i = 0; i < block.rows.size(); ++i) {
    if (!offer_stored(block.rows.row(i), block.first + i, read, width, buffer, row)) return false;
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

// The rows the workers' buffers keep, merged: each worker orders its own
// at once, and every position is distinct, so the merged rows have the
// one order a single buffer gives.
std::vector<Row> merged_rows(std::vector<WorkerBuffer>& workers, std::uint64_t count) {
  std::vector<std::vector<TopNBuffer::Held>> kept(workers.size());
  quivel_core::run_parts(workers.size(), [&](std::size_t k) { kept[k] = workers[k].buffer.take_held(); });
  const TopNBuffer& order = workers.front().buffer;
  // The lists whose next row comes first on top, as std heaps keep the
  // greatest.
  std::vector<std::size_t> next(kept.size(), 0);
  std::vector<std::size_t> heads;
  const auto later = [&](std::size_t a, std::size_t b) { return order.before(kept[b][next[b]], kept[a][next[a]]); };
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (!kept[k].empty()) heads.push_back(k);
  }
  std::make_heap(heads.begin(), heads.end(), later);
  std::vector<Row> rows;
  while (!heads.empty() && rows.size() < count) {
    std::pop_heap(heads.begin(), heads.end(), later);
    const std::size_t k = heads.back();
    rows.push_back(std::move(kept[k][next[k]].row));
    if (++next[k] == kept[k].size()) {
      heads.pop_back();
    } else {
      std::push_heap(heads.begin(), heads.end(), later);
    }
  }
  return rows;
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

// The rows of `stretch` offered to `buffer` at their row ids, which rise
// along the scan as its positions do; false where one fails to read or is
// refused as offer_stored refuses it, or another worker failed.
bool offer_stretch(RowStretch& stretch, const catalog::TableMetadata& table, const std::vector<bool>& read,
                   std::size_t width, TopNBuffer& buffer, Row& row, const std::atomic<bool>& failed) {
  StretchRowsIterator rows(stretch, table.table_id, table.columns, read);
  for (;;) {
    const StoredRow next = rows.next_stored();
    if (!next) return false;
    if (!*next) return true;
    if (!offer_stored((*next)->second, (*next)->first, read, width, buffer, row)) return false;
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
  std::vector<WorkerBuffer> workers;
  workers.reserve(worker_count);
  for (std::size_t k = 0; k < worker_count; ++k) workers.emplace_back(keys, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  quivel_core::run_parts(worker_count, [&](std::size_t k) {
    try {
      Row row;
      for (std::size_t s = next.fetch_add(1); s < stretches->size() && !failed.load(); s = next.fetch_add(1)) {
        if (!offer_stretch((*stretches)[s], table, read, width, workers[k].buffer, row, failed)) failed.store(true);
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
  // A buffer for each worker, and the last for the reader, which decodes a
  // block itself where all of them wait.
  std::vector<WorkerBuffer> workers;
  workers.reserve(worker_count + 1);
  for (std::size_t k = 0; k <= worker_count; ++k) workers.emplace_back(keys, count);
  const auto decode_blocks = [&](std::size_t k) {
    try {
      Row row;
      while (StoredBlock* b = queue.to_decode()) {
        const bool clean = offer_block(*b, read, width, workers[k].buffer, row);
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
    if (!offer_block(*first, read, width, workers.front().buffer, row)) return std::nullopt;
    return workers.front().buffer.take_rows();
  }
  queue.filled(first);

  quivel_core::run_parts_beside(worker_count, decode_blocks, [&] {
    try {
      Row row;
      std::uint64_t position = first->rows.size();
      while (!ended) {
        const BlockQueue::ReaderTurn turn = queue.next_for_reader();
        if (turn.decode != nullptr) {
          const bool clean = offer_block(*turn.decode, read, width, workers[worker_count].buffer, row);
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
  TopNBuffer buffer(keys, count);
  // A refused row is never handed out, so a scan need not build it.
  const auto admits = [&buffer](const Row& row) { return buffer.admits(row); };
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input->next_row_if(admits));
    if (!row) break;
    buffer.add(std::move(*row));
  }
  input.reset();
  top->rows_ = buffer.take_rows();
  return top;
}

RowResult TopNIterator::next_row() {
  if (next_ == rows_.size()) return std::nullopt;
  return std::move(rows_[next_++]);
}

}  // namespace quivel_sql::query
