/*
 * Turns a row input into a sorted one, either wholly in memory or as runs on disk that are merged.
 * While the input is read, each row is paired with its evaluated keys in a buffer; when the
 * tracker asks for a spill, the buffer becomes one run and counting starts afresh. After that
 * exactly one source feeds next_row: the sorted rows when no run was written, else the merge.
 */
#include "sql/executor/query/sort.h"

#include <utility>

#include "core/try.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::query {

namespace {

// What the sort holds, counted against the policy's limit.
ExecutorResult<void> count(MemoryTracker* tracker, std::span<const SqlValue> values) {
  // A null tracker means the policy sets no limit, so counting does nothing and cannot fail.
  if (tracker == nullptr) return {};
  auto added = add_values(*tracker, values);
  if (!added) return std::unexpected(map_core_memory_error(std::move(added).error()));
  return {};
}

}  // namespace

ExecutorResult<KeyValues> evaluate_sort_keys(std::span<const SortExpr> keys, std::span<const SqlValue> row,
                                             std::int64_t statement_timestamp,
                                             evaluator::ConstantValues* constants) {
  // Value i belongs to keys[i], the pairing compare_key_values relies on.
  KeyValues values;
  values.reserve(keys.size());
  const evaluator::EvalContext ctx{row, statement_timestamp, constants};
  for (const auto& key : keys) {
    QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(key.expr, ctx));
    values.push_back(std::move(v));
  }
  return values;
}

evaluator::ConstantValues sort_key_constants(std::span<const SortExpr> keys) {
  evaluator::ConstantValues constants;
  for (const auto& key : keys) constants.add(key.expr);
  return constants;
}

ExecutorResult<std::unique_ptr<SortIterator>> SortIterator::new_with_policy(RowIteratorPtr input,
                                                                            std::span<const SortExpr> keys,
                                                                            const MemoryPolicy& policy) {
  // The schema is taken here because the input is released before the sort is finished.
  std::unique_ptr<SortIterator> sort(new SortIterator(input->schema()));
  // Without a limit there is nothing to count against.
  std::optional<MemoryTracker> tracker;
  if (policy.limit) tracker.emplace(policy);
  MemoryTracker* counted = tracker ? &*tracker : nullptr;

  // With nothing to order by, rows are counted but no run is written, and merge_ stays unset.
  if (keys.empty()) {
    for (;;) {
      QUIVEL_TRY_ASSIGN(auto row, input->next_row());
      if (!row) break;
      QUIVEL_TRY(count(counted, row->values));
      sort->rows_.push_back(std::move(*row));
    }
    return sort;
  }

  evaluator::ConstantValues constants = sort_key_constants(keys);
  // Read once, so that the keys of all rows are evaluated against the same time.
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  std::vector<SortEntry> buffer;
  SortScratch scratch;
  std::vector<RunFile> runs;  // removed with this frame unless the merge takes them
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input->next_row());
    if (!row) break;
    QUIVEL_TRY_ASSIGN(auto key_values, evaluate_sort_keys(keys, row->values, timestamp, &constants));
    QUIVEL_TRY(count(counted, row->values));
    // The keys stay in the buffer beside their row, so they count towards the limit too.
    QUIVEL_TRY(count(counted, key_values));
    buffer.push_back(SortEntry{std::move(*row), std::move(key_values)});
    if (counted != nullptr && counted->should_spill()) {
      // The loop goes on filling this buffer, so the spill has to leave it empty. Runs are
      // appended in input order, earlier rows in earlier runs.
      QUIVEL_TRY_ASSIGN(auto run, spill_run(buffer, keys, policy, scratch));
      runs.push_back(std::move(run));
      counted->reset();
    }
  }
  input.reset();

  if (runs.empty()) {
    sort->rows_ = take_rows_in_key_order(buffer, keys, scratch);
    return sort;
  }
  // The rows read since the last spill form the final run; there are none when the spill came on
  // the last row.
  if (!buffer.empty()) {
    QUIVEL_TRY_ASSIGN(auto run, spill_run(buffer, keys, policy, scratch));
    runs.push_back(std::move(run));
  }
  QUIVEL_TRY_ASSIGN(auto merge, ExternalSortState::open(keys, std::move(runs)));
  sort->merge_.emplace(std::move(merge));
  return sort;
}

RowResult SortIterator::next_row() {
  if (merge_) return merge_->next_row();
  if (next_ == rows_.size()) return std::nullopt;
  return std::move(rows_[next_++]);
}

// Rows already given by next_row are left out. While a merge is feeding the output there is no
// list to hand over, and the caller has to keep calling next_row.
std::optional<std::vector<Row>> SortIterator::take_rest() {
  if (merge_) return std::nullopt;
  return take_rows_from(rows_, next_);
}

}  // namespace quivel_sql::query
