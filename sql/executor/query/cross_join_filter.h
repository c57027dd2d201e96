#pragma once

// A WHERE over a FROM list of several items, run without forming the whole
// product. Its conjuncts that read one item only filter that item's rows
// before the join, an equality between an item and the items before it
// becomes the hash key that joins it on, and every other conjunct filters
// the joined rows as soon as all the items it reads are in. The rows are
// those the filter keeps over the full product, in the same order: each
// join keeps its left input's order and, per left row, its right input's.
//
// Only predicates whose every conjunct cannot fail take this road
// (comparisons, IS NULL and their AND, OR and NOT over columns and
// literals of comparable types): with those, evaluating a conjunct over
// fewer rows, or over rows the product would have dropped first, never
// changes whether the statement fails. The caller keeps everything else,
// subqueries and volatile calls among them, on the plain road.

#include <cstddef>
#include <optional>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/row.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// The items of a FROM list of plain items under `input`, left to right:
// none unless it is a chain of at least one cross join whose items are no
// joins and no lateral items.
std::optional<std::vector<const LogicalPlan*>> cross_join_items(const LogicalPlan& input);

class CrossJoinFilter {
 public:
  // None when a conjunct of `predicate` (borrowed for the filter's life)
  // might fail.
  static std::optional<CrossJoinFilter> over(const TypedExpr& predicate);

  // Joins the next item's rows, `width` values each, onto the rows so far
  // (the first item's become them) and filters them.
  ExecutorResult<void> add(std::vector<Row> rows, std::size_t width);
  // The rows after the last item; numbered from 0 when an item was joined.
  ExecutorResult<std::vector<Row>> take();

 private:
  struct Conjunct {
    const TypedExpr* expr;
    std::size_t first_column;  // of the combined row; 0 when it reads none
    std::size_t end_column;    // one past its last column; 0 when it reads none
    bool applied = false;
  };

  ExecutorResult<std::vector<Row>> keep_local(std::vector<Row> rows, std::size_t offset, std::size_t width);
  std::optional<TypedExpr> hash_condition(std::size_t offset, std::size_t width);
  ExecutorResult<void> keep_joined(std::size_t width);

  std::vector<Conjunct> conjuncts_;
  std::vector<Row> rows_;
  std::size_t width_ = 0;
  std::size_t items_ = 0;
};

}  // namespace quivel_sql::query
