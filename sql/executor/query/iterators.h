#pragma once

// The streaming operators between the sources and the projection: VALUES
// rows evaluated one per call, WHERE and other row predicates, LIMIT with
// OFFSET and WITH TIES, and DISTINCT ON over a sorted input. Expressions and
// keys are borrowed from the plan, which outlives the pipeline. Rows keep
// their row ids through every one of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/direct.h"
#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/sort.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// One row per call: the next VALUES row's expressions evaluated over the
// context values (the outer row of a correlated query, or none), numbered
// from 0. After an error the iterator goes on with the following row.
class ValuesIterator final : public RowIterator {
 public:
  ValuesIterator(Schema schema, std::span<const logical_plan::Row> rows, std::vector<SqlValue> context)
      : schema_(std::move(schema)), rows_(rows), context_(std::move(context)) {}

  RowResult next_row() override;
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
  std::span<const logical_plan::Row> rows_;
  std::vector<SqlValue> context_;
  std::size_t next_ = 0;
  std::uint64_t next_row_id_ = 0;
};

// The rows whose predicate is Boolean true; false, NULL and values of any
// other kind drop the row without an error.
class FilterIterator final : public RowIterator {
 public:
  FilterIterator(const TypedExpr& predicate, RowIteratorPtr input)
      : predicate_(&predicate),
        input_(std::move(input)),
        constants_(predicate),
        program_(evaluator::direct::StoredRowProgram::compile(predicate)) {}

  RowResult next_row() override;
  // The predicate, then `keep`, over each row the input offers.
  RowResult next_row_if(RowTest keep) override;
  const Schema& schema() const override { return input_->schema(); }

 private:
  ExecutorResult<bool> holds(const Row& row) const;

  const TypedExpr* predicate_;
  RowIteratorPtr input_;
  // Filled as rows reach the predicate's constant parts.
  mutable evaluator::ConstantValues constants_;
  // The predicate as a program when the direct road decides it whatever
  // the row: it decides most rows without a walk of the tree.
  std::optional<evaluator::direct::StoredRowProgram> program_;
};

// Skips `offset` rows, returns up to `limit` (all without one), and with
// `ties` (the ORDER BY keys of WITH TIES) then every following row whose
// keys equal those of the last row returned under the limit. It never
// pulls a row beyond the limit without ties, and exactly one beyond the
// last tie with them.
class LimitIterator final : public RowIterator {
 public:
  LimitIterator(RowIteratorPtr input, std::optional<std::uint64_t> limit, std::uint64_t offset,
                std::span<const SortExpr> ties)
      : input_(std::move(input)), limit_(limit), offset_(offset), ties_(ties) {}

  RowResult next_row() override;
  // The input's list whole, cut to the offset and limit; without ties
  // only, whose rows past the limit are compared one by one.
  std::optional<std::vector<Row>> take_rest() override;
  const Schema& schema() const override { return input_->schema(); }

 private:
  RowIteratorPtr input_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t offset_;
  std::span<const SortExpr> ties_;
  std::uint64_t emitted_ = 0;
  std::uint64_t skipped_ = 0;
  std::optional<KeyValues> last_keys_;
  bool done_ = false;
};

// The first row of each run of equal DISTINCT ON keys in ORDER BY order.
class DistinctOnIterator final : public RowIterator {
 public:
  // Sorts `input` by the whole `order_by` (borrowed), whose first
  // `key_count` entries are the DISTINCT ON keys (all of them when the count
  // is larger).
  static ExecutorResult<std::unique_ptr<DistinctOnIterator>> create(RowIteratorPtr input,
                                                                    std::span<const SortExpr> order_by,
                                                                    std::size_t key_count, const MemoryPolicy& policy);

  RowResult next_row() override;
  const Schema& schema() const override { return sorted_->schema(); }

 private:
  DistinctOnIterator(std::unique_ptr<SortIterator> sorted, std::span<const SortExpr> keys)
      : sorted_(std::move(sorted)), keys_(keys) {}

  std::unique_ptr<SortIterator> sorted_;
  std::span<const SortExpr> keys_;
  std::optional<KeyValues> last_keys_;
};

}  // namespace quivel_sql::query
