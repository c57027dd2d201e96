#include "sql/executor/query/top_n.h"

#include <algorithm>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/context.h"
#include "sql/executor/query/sort.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::query {

namespace {

struct Held {
  KeyValues keys;
  std::uint64_t position;
  Row row;
};

}  // namespace

ExecutorResult<std::unique_ptr<TopNIterator>> TopNIterator::create(RowIteratorPtr input,
                                                                   std::span<const SortExpr> keys,
                                                                   std::uint64_t count) {
  std::unique_ptr<TopNIterator> top(new TopNIterator(input->schema()));
  // Output order; the heap keeps the row that would leave last on top.
  const auto before = [keys](const Held& a, const Held& b) {
    const auto order = compare_key_values(a.keys, b.keys, keys);
    return order < 0 || (order == 0 && a.position < b.position);
  };
  std::vector<Held> heap;
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  evaluator::ConstantValues constants = sort_key_constants(keys);
  KeyValues candidate;
  std::uint64_t position = 0;
  // A refused row is never handed out, so a scan need not build it.
  const auto admits = [&](const Row& row) -> ExecutorResult<bool> {
    QUIVEL_TRY_ASSIGN(candidate, evaluate_sort_keys(keys, row.values, timestamp, &constants));
    ++position;
    if (heap.size() < count) return true;
    return count > 0 && compare_key_values(candidate, heap.front().keys, keys) < 0;
  };
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input->next_row_if(admits));
    if (!row) break;
    if (heap.size() == count) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
    heap.push_back(Held{std::move(candidate), position - 1, std::move(*row)});
    std::push_heap(heap.begin(), heap.end(), before);
  }
  input.reset();
  std::sort_heap(heap.begin(), heap.end(), before);
  top->rows_.reserve(heap.size());
  for (Held& held : heap) top->rows_.push_back(std::move(held.row));
  return top;
}

RowResult TopNIterator::next_row() {
  if (next_ == rows_.size()) return std::nullopt;
  return std::move(rows_[next_++]);
}

}  // namespace quivel_sql::query
