#pragma once

// ORDER BY: the sort operator. It reads its whole input when it is made,
// evaluating each row's keys once, and then hands the rows out in key
// order; rows with equal keys keep their input order. Under a memory limit
// it counts the estimated bytes it holds, and past the limit it either
// writes a sorted run to disk (when the policy names a spill directory) or
// fails with the query memory message.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"
#include "sql/executor/query/external_sort.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::evaluator {
class ConstantValues;
}  // namespace quivel_sql::evaluator

namespace quivel_sql::query {

// The values of `keys` over one row, in key order; with `constants` (made
// over the keys) their constant parts are evaluated once.
ExecutorResult<KeyValues> evaluate_sort_keys(std::span<const SortExpr> keys, std::span<const SqlValue> row,
                                             std::int64_t statement_timestamp,
                                             evaluator::ConstantValues* constants = nullptr);
// The constant parts of `keys`, to be handed to evaluate_sort_keys.
evaluator::ConstantValues sort_key_constants(std::span<const SortExpr> keys);

class SortIterator final : public RowIterator {
 public:
  // Consumes `input`. `keys` (borrowed for the iterator's life) may be
  // empty: the rows then keep their input order. Runs written before a
  // failure are removed.
  static ExecutorResult<std::unique_ptr<SortIterator>> new_with_policy(RowIteratorPtr input,
                                                                       std::span<const SortExpr> keys,
                                                                       const MemoryPolicy& policy);

  RowResult next_row() override;
  // The sorted rows whole, when no run was spilled.
  std::optional<std::vector<Row>> take_rest() override;
  const Schema& schema() const override { return schema_; }

 private:
  explicit SortIterator(Schema schema) : schema_(std::move(schema)) {}

  Schema schema_;
  std::vector<Row> rows_;  // the output when nothing spilled
  std::size_t next_ = 0;
  std::optional<ExternalSortState> merge_;
};

}  // namespace quivel_sql::query
