#include "sql/executor/query/top_n.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/try.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/context.h"
#include "sql/executor/query/sort.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::query {

namespace {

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

// compare_key_values of the keys read in place from `row` against `held`.
std::weak_ordering compare_in_place(std::span<const SqlValue> row, std::span<const std::size_t> columns,
                                    std::span<const SqlValue> held, std::span<const SortExpr> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (const auto o = compare_single(row[columns[i]], held[i], keys[i].asc, keys[i].nulls_first); o != 0) return o;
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

  // The rows held, in key order; the heap is left empty.
  std::vector<Row> take_rows();

 private:
  struct Held {
    KeyValues keys;
    std::uint64_t position;
    Row row;
  };

  bool before(const Held& a, const Held& b) const;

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
    const bool enters = heap_.size() < count_ ||
                        (count_ > 0 && compare_in_place(row.values, *columns_, heap_.front().keys, keys_) < 0);
    if (enters) {
      candidate_.clear();
      for (const std::size_t c : *columns_) candidate_.push_back(row.values[c]);
    }
    return enters;
  }
  QUIVEL_TRY_ASSIGN(candidate_, evaluate_sort_keys(keys_, row.values, timestamp_, &constants_));
  ++position_;
  if (heap_.size() < count_) return true;
  return count_ > 0 && compare_key_values(candidate_, heap_.front().keys, keys_) < 0;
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

std::vector<Row> TopNHeap::take_rows() {
  std::sort_heap(heap_.begin(), heap_.end(), [this](const Held& a, const Held& b) { return before(a, b); });
  std::vector<Row> rows;
  rows.reserve(heap_.size());
  for (Held& held : heap_) rows.push_back(std::move(held.row));
  heap_.clear();
  return rows;
}

}  // namespace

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
