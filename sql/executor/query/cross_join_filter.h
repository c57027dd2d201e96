#pragma once

// A WHERE over a FROM list of several items, run without forming the whole
// product. Its conjuncts that read one item only filter that item's rows
// before any join, an equality between two items becomes the hash key that
// joins one onto the other, and every other conjunct filters the joined
// rows as soon as all the items it reads are in. The joins pass only each
// row's positions within its items; the values are copied once, into the
// rows that come out. Those are the rows the filter keeps over the full
// product, in the same order: joined in the written order, each join
// keeps its left input's order and, per left row, its right input's;
// joined in another order, the rows are put back in the product's order
// by their positions.
//
// The outcome must also be the product's when the filter fails. A conjunct
// that cannot fail (comparisons, IS NULL and their AND, OR and NOT over
// columns and literals of comparable types) may be evaluated over any
// subset of the product. One that can (an IN list, LIKE, a call, CASE, a
// subquery that runs once) is taken only when it reads a single item, and
// is evaluated first over every row of that item: when none fails, none
// fails anywhere in the product either, and the rows are the same. When
// one fails, the product might still never reach that row (another item
// empty, another conjunct false first), so this road gives up and the
// plain road over the product meets the failure where it meets it. A
// volatile call, a subquery that runs per row, and a conjunct that can fail
// over several items keep the plain road too.

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/row.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// The items of a FROM list of plain items under `input`, left to right:
// none unless it is a chain of at least one cross join whose items are no
// joins and no lateral items.
std::optional<std::vector<const LogicalPlan*>> cross_join_items(const LogicalPlan& input);

// Which road a WHERE over such a list takes: the tests hold this one to
// the plain road, and its joins out of order to those in order.
enum class CrossJoinRoad {
  kPlain,
  kFiltered,
  // Out of order whenever the greedy order differs, however few the rows.
  kAlwaysReordered,
};
CrossJoinRoad cross_join_road();
void set_cross_join_road(CrossJoinRoad road);

class CrossJoinFilter {
 public:
  // None when a conjunct of `predicate` (borrowed for the filter's life)
  // calls something volatile or holds a subquery that does not run once.
  static std::optional<CrossJoinFilter> over(const TypedExpr& predicate);

  // Adds the columns of the combined row that the conjuncts read to
  // `columns`, those read above the filter. When those are `all_read_above`
  // the rows taken need hold no other (they are NULL there); else every
  // column is read.
  void want(std::set<std::size_t>& columns, bool all_read_above);

  // Reads the next item's rows, `width` values each, keeping those that
  // the conjuncts reading this item alone hold for. False when the plain
  // road must decide: a conjunct that can fail reads this item and a later
  // one, or failed on a row of this one.
  ExecutorResult<bool> add(const ExecutionContext& ctx, RowIterator& rows, std::size_t width);

  // The rows the filter keeps over the product of the items added, in the
  // product's order and numbered from 0; none when the plain road must
  // decide.
  ExecutorResult<std::optional<std::vector<Row>>> take(const ExecutionContext& ctx);

 private:
  struct Conjunct {
    const TypedExpr* expr;
    bool may_fail = false;
    // Columns of the combined row, ascending; empty when it reads none.
    std::vector<std::size_t> columns;
    bool applied = false;
  };

  std::vector<Conjunct> conjuncts_;
  std::vector<std::vector<Row>> items_;
  std::vector<std::size_t> widths_;
  std::size_t width_ = 0;
  std::optional<std::set<std::size_t>> read_above_;
  // An item without a row: the product has none, whatever the conjuncts.
  bool empty_item_ = false;
};

}  // namespace quivel_sql::query
