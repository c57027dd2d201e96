#pragma once

// A filter of one column against constant bounds, `c BETWEEN lo AND hi`
// (or NOT BETWEEN) and `c op constant` either way round, compared in place
// for the rows it can answer: whole numbers against whole numbers, doubles
// against doubles. The evaluator would copy the column's value and look
// each constant up again for every row of a scan. Any other row, and any
// other predicate, is left to the evaluator, so every answer and every
// error stays the evaluator's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sql/executor/query/row_iterator.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {

class ColumnBounds {
 public:
  // None unless `predicate` has that shape, with bounds that are literals
  // (under casts) of one numeric kind that evaluate, and none NULL.
  static std::optional<ColumnBounds> over(const TypedExpr& predicate);

  // Whether the predicate is TRUE for `row`; none where the evaluator must
  // say: a value of another kind, a NaN, a row too short.
  std::optional<bool> holds(std::span<const SqlValue> row) const;

 private:
  // The bound's number, read out of its value once rather than per row:
  // `whole` when the bounds are whole numbers, else `real`.
  struct Bound {
    std::int64_t whole = 0;
    double real = 0;
    bool inclusive = true;
  };

  template <class T>
  bool within(T value) const;

  std::size_t column_ = 0;
  std::optional<Bound> lower_;
  std::optional<Bound> upper_;
  bool negated_ = false;
  bool integers_ = true;  // else doubles
};

// Drops the rows its bounds say are not TRUE and hands on the others, for
// the filter above to evaluate: a scan's rows then reach the evaluator
// only when they may be kept.
class BoundsPrefilter final : public RowIterator {
 public:
  BoundsPrefilter(ColumnBounds bounds, RowIteratorPtr input) : bounds_(std::move(bounds)), input_(std::move(input)) {}

  RowResult next_row() override;
  RowResult next_row_if(RowTest keep) override;
  const Schema& schema() const override { return input_->schema(); }

 private:
  bool may_hold(const Row& row) const { return bounds_.holds(row.values).value_or(true); }

  ColumnBounds bounds_;
  RowIteratorPtr input_;
};

}  // namespace quivel_sql::query
