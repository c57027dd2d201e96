/*
 * Implements the row-at-a-time operators, each pulling from the input it owns, except the VALUES
 * source, which evaluates the plan's expressions itself. Filters hand their test down to the
 * input, while the limit and DISTINCT ON operators pull rows and decide on each one. The limit and
 * DISTINCT ON operators remember the sort keys of a row already returned and compare later rows
 * with them. Errors from an input or an expression pass straight to the caller.
 */
#include "sql/executor/query/iterators.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::query {

namespace {

std::int64_t now() { return evaluator::context::current_statement_timestamp(); }

}  // namespace

RowResult ValuesIterator::next_row() {
  if (next_ == rows_.size()) return std::nullopt;
  // The position and the row id move on before anything is evaluated, so a row that fails uses up
  // its id: if row 0 fails, the next row is still numbered 1.
  const logical_plan::Row& exprs = rows_[next_++];
  const std::uint64_t row_id = next_row_id_;
  // Stays at the largest id instead of wrapping round to 0.
  if (next_row_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_row_id_;
  const evaluator::EvalContext ctx{context_, now()};
  std::vector<SqlValue> values;
  values.reserve(exprs.size());
  for (const auto& e : exprs) {
    QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(e, ctx));
    values.push_back(std::move(v));
  }
  return Row{row_id, std::move(values)};
}

ExecutorResult<bool> FilterIterator::holds(const Row& row) const {
  if (program_) {
    // An empty answer means the program could not decide this row, and the evaluator below settles
    // it.
    if (const auto kept = program_->is_true_of(row.values)) return *kept;
  }
  QUIVEL_TRY_ASSIGN(const SqlValue v, evaluator::evaluate(*predicate_, evaluator::EvalContext{row.values, now(), &constants_}));
  const auto* b = v.get_if<SqlValue::Boolean>();
  return b != nullptr && b->value;
}

// The input is asked for the rows the predicate keeps rather than for every
// row, so a table scan below decodes the rows it drops into one buffer.
RowResult FilterIterator::next_row() {
  return input_->next_row_if([this](const Row& row) { return holds(row); });
}

// The predicate runs first, so `keep` never sees a row this filter drops. Stacked filters thus
// fold into a single test that reaches the lowest input.
RowResult FilterIterator::next_row_if(RowTest keep) {
  return input_->next_row_if([this, keep](const Row& row) -> ExecutorResult<bool> {
    QUIVEL_TRY_ASSIGN(const bool held, holds(row));
    if (!held) return false;
    return keep(row);
  });
}

RowResult LimitIterator::next_row() {
  if (done_) return std::nullopt;
  // Checked before pulling, so a limit already met costs the input no further row.
  if (limit_ && emitted_ >= *limit_) {
    // WITH TIES: the rows after the limit that tie with the last one
    // returned under it, compared always with that row.
    if (ties_.empty()) return std::nullopt;
    // No row was returned under the limit, as with a limit of 0, so there is nothing to tie with.
    if (!last_keys_) {
      done_ = true;
      return std::nullopt;
    }
    QUIVEL_TRY_ASSIGN(auto row, input_->next_row());
    if (!row) {
      done_ = true;
      return std::nullopt;
    }
    QUIVEL_TRY_ASSIGN(auto keys, evaluate_sort_keys(ties_, row->values, now()));
    // The row that breaks the tie has already been pulled and is dropped; `done_` prevents another
    // pull. With limit 2 and keys 5, 7, 7, 8, the third row is returned as a tie and 8 ends the
    // output.
    if (compare_key_values(keys, *last_keys_, ties_) != 0) {
      done_ = true;
      return std::nullopt;
    }
    return row;
  }
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input_->next_row());
    if (!row) return std::nullopt;
    if (skipped_ < offset_) {
      ++skipped_;
      continue;
    }
    // Kept for each row under the limit, since any of them may prove to be the last; tied rows do
    // not replace it.
    if (!ties_.empty()) {
      QUIVEL_TRY_ASSIGN(auto keys, evaluate_sort_keys(ties_, row->values, now()));
      last_keys_ = std::move(keys);
    }
    ++emitted_;
    return row;
  }
}

std::optional<std::vector<Row>> LimitIterator::take_rest() {
  if (done_ || !ties_.empty()) return std::nullopt;
  auto rest = input_->take_rest();
  if (!rest) return std::nullopt;
  // `skipped_` never exceeds `offset_`, so the subtraction cannot wrap. With offset 3, limit 5 and
  // 10 rows in hand, 3 are erased and the remaining 7 are cut to 5.
  const std::uint64_t skip = std::min<std::uint64_t>(offset_ - skipped_, rest->size());
  rest->erase(rest->begin(), rest->begin() + static_cast<std::ptrdiff_t>(skip));
  skipped_ += skip;
  if (limit_ && rest->size() > *limit_ - emitted_) rest->resize(*limit_ - emitted_);
  // The counters are kept up so that a later pull continues from the right place.
  emitted_ += rest->size();
  return rest;
}

ExecutorResult<std::unique_ptr<DistinctOnIterator>> DistinctOnIterator::create(RowIteratorPtr input,
                                                                               std::span<const SortExpr> order_by,
                                                                               std::size_t key_count,
                                                                               const MemoryPolicy& policy) {
  // Sorting by the whole ORDER BY puts equal DISTINCT ON keys side by side, and the entries after
  // them decide which row comes first in its run.
  QUIVEL_TRY_ASSIGN(auto sorted, SortIterator::new_with_policy(std::move(input), order_by, policy));
  const auto keys = order_by.first(std::min(key_count, order_by.size()));
  return std::unique_ptr<DistinctOnIterator>(new DistinctOnIterator(std::move(sorted), keys));
}

RowResult DistinctOnIterator::next_row() {
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, sorted_->next_row());
    if (!row) return std::nullopt;
    QUIVEL_TRY_ASSIGN(auto keys, evaluate_sort_keys(keys_, row->values, now()));
    if (last_keys_) {
      // Only equality is asked, so the keys' own flags play no part.
      const std::size_t n = std::min(keys.size(), last_keys_->size());
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = compare_single(keys[i], (*last_keys_)[i], true, false) == 0;
      // Drops the row but leaves `last_keys_` as it is, so the run is measured against its
      // returned first row. Only that one key set is held, which works because the input is
      // sorted.
      if (same) continue;
    }
    last_keys_ = std::move(keys);
    return row;
  }
}

}  // namespace quivel_sql::query
