/*
 * Buffers the whole input, appends one value per window expression to every row, then hands the
 * rows out in input order. Each window sorts numbered copies of the rows by partition and order
 * keys, cuts the sorted run into partitions, and writes the results back by input position. Each
 * buffer is charged to the iterator's memory account by estimate, with sums checked for overflow.
 * Sort and partition scratch is charged per window and released once that window's values are
 * stored, while the charge for the rows shrinks as they are handed out.
 */
#include "sql/executor/query/window.h"

#include <fmt/format.h>

#include <compare>
#include <utility>
#include <variant>

#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/sort.h"
#include "sql/executor/query/sort_order.h"
#include "sql/executor/query/window_evaluation.h"

namespace quivel_sql::query {

namespace {

// Flat per-slot estimates, not tied to sizeof: a change to the layout of Row or SqlValue does not
// move them.
constexpr std::uint64_t kRowSlotBytes = 32;
constexpr std::uint64_t kValueSlotBytes = 48;
constexpr std::uint64_t kFrameRowBytes = 24;

std::unexpected<ExecutorError> estimate_overflow() {
  return std::unexpected(
      ExecutorError(ExecutorError::ResourceExhausted{"window materialization byte estimate overflow"}));
}

// a + b × c, or the overflow error.
ExecutorResult<std::uint64_t> add_product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  std::uint64_t sum = 0;
  // The || stops at a failed multiplication, so the sum is never formed from a wrapped product.
  if (__builtin_mul_overflow(b, c, &product) || __builtin_add_overflow(a, product, &sum)) return estimate_overflow();
  return sum;
}

// 48 per slot of `slots` plus the values' own sizes.
ExecutorResult<std::uint64_t> values_bytes(std::span<const SqlValue> values, std::size_t slots) {
  QUIVEL_TRY_ASSIGN(std::uint64_t bytes, add_product(0, kValueSlotBytes, slots));
  for (const SqlValue& v : values) {
    QUIVEL_TRY_ASSIGN(bytes, add_product(bytes, 1, v.estimated_bytes()));
  }
  return bytes;
}

// A framed aggregate keeps a frame per row beside its outputs.
bool framed_aggregate(const WindowExpr& window) {
  return window.frame.has_value() && std::holds_alternative<window_function::Aggregate>(window.function);
}

// The partition keys ascending with NULLs last, then the window's order.
std::vector<SortExpr> window_sort_keys(const WindowExpr& window) {
  std::vector<SortExpr> keys;
  keys.reserve(window.partition_by.size() + window.order_by.size());
  for (const TypedExpr& e : window.partition_by) keys.push_back(SortExpr{e, true, false});
  keys.insert(keys.end(), window.order_by.begin(), window.order_by.end());
  return keys;
}

// Two NULLs are one partition: keys compare as an ascending sort does.
bool same_partition(std::span<const SqlValue> a, std::span<const SqlValue> b) {
  // Without PARTITION BY both keys are empty, the loop does not run, and all rows fall into one
  // partition.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (compare_single(a[i], b[i], true, false) != std::weak_ordering::equivalent) return false;
  }
  return true;
}

}  // namespace

// Charges capacity, not size, since spare slots are held too: 3 values in a vector of capacity 4
// cost 4 × 48 = 192 bytes plus the 3 values' own sizes.
ExecutorResult<std::uint64_t> estimated_row_payload_bytes(const Row& row) {
  return values_bytes(row.values, row.values.capacity());
}

// Charges size rather than capacity, because a copied vector need not take over the source's spare
// slots.
ExecutorResult<std::uint64_t> estimated_cloned_rows_bytes(std::span<const Row> rows) {
  QUIVEL_TRY_ASSIGN(std::uint64_t bytes, add_product(0, kRowSlotBytes, rows.size()));
  for (const Row& row : rows) {
    QUIVEL_TRY_ASSIGN(const std::uint64_t one, values_bytes(row.values, row.values.size()));
    QUIVEL_TRY_ASSIGN(bytes, add_product(bytes, 1, one));
  }
  return bytes;
}

// Evaluates every key of every row only to measure it and keeps none, so a failing key expression
// surfaces here, before anything is sorted. One timestamp and one set of constants serve all rows.
ExecutorResult<std::uint64_t> estimated_sort_key_bytes(std::span<const Row> rows, const WindowExpr& window) {
  const std::int64_t now = evaluator::context::current_statement_timestamp();
  evaluator::ConstantValues constants = window_constants(window);
  std::uint64_t bytes = 0;
  for (const Row& row : rows) {
    QUIVEL_TRY_ASSIGN(const auto partition, evaluate_exprs(row.values, window.partition_by, &constants));
    QUIVEL_TRY_ASSIGN(const auto order, evaluate_sort_keys(window.order_by, row.values, now, &constants));
    QUIVEL_TRY_ASSIGN(const std::uint64_t p, values_bytes(partition, partition.size()));
    QUIVEL_TRY_ASSIGN(const std::uint64_t o, values_bytes(order, order.size()));
    QUIVEL_TRY_ASSIGN(bytes, add_product(bytes, 1, p));
    QUIVEL_TRY_ASSIGN(bytes, add_product(bytes, 1, o));
  }
  return bytes;
}

ExecutorResult<std::unique_ptr<WindowIterator>> WindowIterator::create(RowIteratorPtr input,
                                                                       std::span<const WindowExpr> windows,
                                                                       WindowMemory memory) {
  std::unique_ptr<WindowIterator> it(new WindowIterator(input->schema(), std::move(memory)));
  QUIVEL_TRY(it->read_input(*input));
  input.reset();
  // One window at a time: each releases its scratch before the next reserves, so the peak holds
  // one window's scratch, not the sum.
  for (const WindowExpr& window : windows) QUIVEL_TRY(it->add_window(window));
  for (std::size_t k = 0; k < windows.size(); ++k) {
    // Columns are added in the order add_window appended the values, so column k of the new ones
    // matches window k.
    it->schema_.push_back(catalog::ColumnMetadata::create(fmt::format("__window_{}", k), windows[k].result_type));
  }
  return it;
}

ExecutorResult<void> WindowIterator::read_input(RowIterator& input) {
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input.next_row());
    if (!row) return {};
    // Only growth of the buffer is charged: going from capacity 4 to 8 adds 4 × 32 = 128 bytes,
    // and a push that fits adds 0.
    const std::size_t before = rows_.capacity();
    rows_.push_back(std::move(*row));
    QUIVEL_TRY_ASSIGN(const std::uint64_t grown, add_product(0, kRowSlotBytes, rows_.capacity() - before));
    QUIVEL_TRY(memory_.reserve_bytes(grown));
    QUIVEL_TRY_ASSIGN(const std::uint64_t payload, estimated_row_payload_bytes(rows_.back()));
    QUIVEL_TRY(memory_.reserve_bytes(payload));
  }
}

ExecutorResult<void> WindowIterator::add_window(const WindowExpr& window) {
  const std::size_t n = rows_.size();
  QUIVEL_TRY_ASSIGN(std::uint64_t working, estimated_sort_key_bytes(rows_, window));
  QUIVEL_TRY_ASSIGN(const std::uint64_t copies, estimated_cloned_rows_bytes(rows_));
  QUIVEL_TRY_ASSIGN(working, add_product(working, 1, copies));
  // 80 bytes a row beyond keys and copies, so 1,000 rows add 80,000, and a framed aggregate
  // another 24,000 below. The total stays in `working` because the same amount must be released at
  // the end.
  QUIVEL_TRY_ASSIGN(working, add_product(working, kRowSlotBytes + kValueSlotBytes, n));
  if (framed_aggregate(window)) {
    QUIVEL_TRY_ASSIGN(working, add_product(working, kFrameRowBytes, n));
  }
  QUIVEL_TRY(memory_.reserve_bytes(working));

  // Each copy carries its input position, where its value goes back to.
  std::vector<Row> numbered;
  numbered.reserve(n);
  // Copies are sorted so that rows_ itself stays in input order, the order next_row gives.
  for (std::size_t i = 0; i < n; ++i) numbered.push_back(Row{i, rows_[i].values});
  const std::vector<SortExpr> keys = window_sort_keys(window);
  QUIVEL_TRY_ASSIGN(auto sorted_rows, SortIterator::new_with_policy(
                                          std::make_unique<VecIterator>(schema_, std::move(numbered)), keys, {}));
  QUIVEL_TRY_ASSIGN(auto sorted, drain_rows(std::move(sorted_rows)));

  evaluator::ConstantValues constants = window_constants(window);
  std::vector<SqlValue> outputs(n);
  WindowBudgets budgets;
  std::vector<Row> partition;
  std::vector<SqlValue> partition_key;
  for (Row& row : sorted) {
    QUIVEL_TRY_ASSIGN(auto key, evaluate_exprs(row.values, window.partition_by, &constants));
    // The sort made equal partition keys adjacent, so comparing with the previous row's key finds
    // every boundary: keys 1, 1, NULL, NULL give two partitions. The comparison must treat NULLs
    // and ties as the sort does, or a partition would be split.
    if (!partition.empty() && !same_partition(partition_key, key)) {
      QUIVEL_TRY(evaluate_partition(window, partition, outputs, budgets, memory_, &constants));
      partition.clear();
    }
    partition_key = std::move(key);
    partition.push_back(std::move(row));
  }
  // The last partition has no following row to close it; empty input has none to evaluate.
  if (!partition.empty()) QUIVEL_TRY(evaluate_partition(window, partition, outputs, budgets, memory_, &constants));

  for (std::size_t i = 0; i < n; ++i) {
    std::vector<SqlValue>& values = rows_[i].values;
    const std::size_t before = values.capacity();
    // Appending at the end keeps the input columns at their positions for the expressions of later
    // windows.
    values.push_back(std::move(outputs[i]));
    QUIVEL_TRY_ASSIGN(const std::uint64_t grown, add_product(0, kValueSlotBytes, values.capacity() - before));
    QUIVEL_TRY(memory_.reserve_bytes(grown));
  }
  return memory_.release_bytes(working);
}

RowResult WindowIterator::next_row() {
  if (next_ == rows_.size()) return std::nullopt;
  Row row = std::move(rows_[next_++]);
  // While rows remain, only this row's payload is released; the row slots stay charged because
  // rows_ keeps its buffer.
  if (next_ < rows_.size()) {
    QUIVEL_TRY_ASSIGN(const std::uint64_t payload, estimated_row_payload_bytes(row));
    QUIVEL_TRY(memory_.release_bytes(payload));
  } else {
    // The last row is already moved out, so the buffer can go, and swapping frees it where clear()
    // would keep the capacity. With next_ back at 0 and rows_ empty, further calls keep returning
    // the end.
    std::vector<Row>().swap(rows_);
    next_ = 0;
    memory_.clear();
  }
  return row;
}

}  // namespace quivel_sql::query
