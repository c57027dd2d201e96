#include "sql/executor/query/cross_join_filter.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/direct.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/literal.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/subquery.h"
#include "sql/planner/nesting.h"
#include "sql/planner/operand_walk.h"
#include "sql/scalar/volatility.h"

namespace quivel_sql::query {

namespace {

namespace lp = logical_plan;
using RT = ResolvedType;

// A column, or a literal that reads as its type.
bool plain_operand(const TypedExpr& e) {
  if (std::holds_alternative<typed_expr::ColumnRef>(e.kind)) return true;
  const auto* literal = std::get_if<typed_expr::Literal>(&e.kind);
  return literal != nullptr && evaluator::literal::evaluate_literal(literal->value, e.resolved_type).has_value();
}

// Types whose values compare without a conversion that could fail.
bool comparable(const RT& a, const RT& b) {
  if (a.is<RT::Null>() || b.is<RT::Null>()) return true;
  if (a.is_numeric() && b.is_numeric()) return true;
  return a == b && a.is_any_of<RT::Text, RT::Boolean, RT::Date, RT::Time, RT::Timestamp>();
}

bool comparable_operands(const TypedExpr& a, const TypedExpr& b) {
  return plain_operand(a) && plain_operand(b) && comparable(a.resolved_type, b.resolved_type);
}

bool is_comparison(ast::BinaryOp op) {
  using enum ast::BinaryOp;
  return op == Eq || op == Neq || op == Lt || op == Gt || op == LtEq || op == GtEq;
}

// Whether evaluating `e` over any row of the columns it was typed against
// can only give a value, never an error.
bool cannot_fail(const TypedExpr& e) {
  return std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, typed_expr::BinaryOp>) {
          if (k.op == ast::BinaryOp::And || k.op == ast::BinaryOp::Or) {
            return cannot_fail(*k.left) && cannot_fail(*k.right);
          }
          return is_comparison(k.op) && comparable_operands(*k.left, *k.right);
        } else if constexpr (std::is_same_v<K, typed_expr::UnaryOp>) {
          return k.op == ast::UnaryOp::Not && cannot_fail(*k.operand);
        } else if constexpr (std::is_same_v<K, typed_expr::IsNull>) {
          return plain_operand(*k.expr);
        } else if constexpr (std::is_same_v<K, typed_expr::Between>) {
          return comparable_operands(*k.expr, *k.low) && comparable_operands(*k.expr, *k.high);
        } else if constexpr (std::is_same_v<K, typed_expr::ColumnRef> || std::is_same_v<K, typed_expr::Literal>) {
          return e.resolved_type.is_any_of<RT::Boolean, RT::Null>() && plain_operand(e);
        } else {
          return false;
        }
      },
      e.kind);
}

// Calls `f` on every column reference of `e`, outside its subqueries
// (those that may go where this road puts them read no row of this query);
// `Expr` is TypedExpr or const TypedExpr. False when the tree is too deep
// to walk.
template <class Expr, class F>
bool each_column(Expr& e, F&& f) {
  if (planner::stack_nearly_exhausted()) return false;
  if (auto* ref = std::get_if<typed_expr::ColumnRef>(&e.kind)) {
    f(*ref);
    return true;
  }
  bool walked = true;
  (void)planner::for_each_operand(e, [&](Expr& operand) -> planner::OperandResult {
    walked = walked && each_column(operand, f);
    return {};
  });
  return walked;
}

// Whether `e` may be evaluated over other rows, and other times, than the
// plain filter would: nothing in it is volatile, and each subquery in it
// runs once for the statement.
bool movable(const TypedExpr& e) {
  if (planner::stack_nearly_exhausted()) return false;
  const bool here = std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, typed_expr::FunctionCall>) {
          return !k.over && !scalar::is_volatile_function(k.name);
        } else if constexpr (std::is_same_v<K, typed_expr::ScalarSubquery> ||
                             std::is_same_v<K, typed_expr::InSubquery> || std::is_same_v<K, typed_expr::Exists> ||
                             std::is_same_v<K, typed_expr::Quantified>) {
          return k.reusable;
        } else {
          return true;
        }
      },
      e.kind);
  bool operands = true;
  (void)planner::for_each_operand(e, [&](const TypedExpr& operand) -> planner::OperandResult {
    operands = operands && movable(operand);
    return {};
  });
  return here && operands;
}

bool column_equality(const TypedExpr& e) {
  const auto* op = std::get_if<typed_expr::BinaryOp>(&e.kind);
  return op != nullptr && op->op == ast::BinaryOp::Eq &&
         std::holds_alternative<typed_expr::ColumnRef>(op->left->kind) &&
         std::holds_alternative<typed_expr::ColumnRef>(op->right->kind);
}

// The conjuncts of an AND chain, left to right.
std::vector<const TypedExpr*> conjuncts_of(const TypedExpr& predicate) {
  std::vector<const TypedExpr*> out;
  std::vector<const TypedExpr*> pending{&predicate};
  while (!pending.empty()) {
    const TypedExpr* e = pending.back();
    pending.pop_back();
    const auto* op = std::get_if<typed_expr::BinaryOp>(&e->kind);
    if (op != nullptr && op->op == ast::BinaryOp::And) {
      pending.push_back(&*op->right);
      pending.push_back(&*op->left);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The FROM list's columns, item by item, and where each item's columns
// (and, when the items are joined out of their order, its position after
// them) lie in the rows joined so far.
class Layout {
 public:
  static constexpr std::size_t kOut = std::numeric_limits<std::size_t>::max();

  explicit Layout(const std::vector<std::size_t>& widths) : widths_(widths), at_(widths.size(), kOut) {
    offsets_.push_back(0);
    for (std::size_t w : widths) offsets_.push_back(offsets_.back() + w);
  }

  std::size_t items() const { return widths_.size(); }
  std::size_t width(std::size_t item) const { return widths_[item]; }
  std::size_t columns() const { return offsets_.back(); }
  std::size_t item_of(std::size_t column) const {
    return static_cast<std::size_t>(std::ranges::upper_bound(offsets_, column) - offsets_.begin()) - 1;
  }
  bool joined(std::size_t item) const { return at_[item] != kOut; }
  std::size_t at(std::size_t item) const { return at_[item]; }
  void place(std::size_t item, std::size_t at) { at_[item] = at; }

  // `e` reading the rows joined so far.
  TypedExpr relocated(const TypedExpr& e) const {
    TypedExpr out = e;
    (void)each_column(out, [&](typed_expr::ColumnRef& ref) {
      const std::size_t owner = item_of(ref.column_index);
      ref.column_index = at_[owner] + ref.column_index - offsets_[owner];
    });
    return out;
  }

 private:
  std::vector<std::size_t> widths_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> at_;
};

// One conjunct as the rows it is tried on lay their values out. A tree
// with subqueries is evaluated where it lies, never copied: reusable
// subqueries are known by the address of their plan. Its row is then put
// at its columns' place in a row of the FROM list's width.
class Test {
 public:
  static Test owning(TypedExpr expr, bool every_row) {
    Test test(every_row);
    test.owned_ = std::make_unique<TypedExpr>(std::move(expr));
    test.expr_ = test.owned_.get();
    test.constants_ = std::make_unique<evaluator::ConstantValues>(*test.expr_);
    test.program_ = evaluator::direct::StoredRowProgram::compile(*test.expr_);
    return test;
  }
  static Test in_place(const TypedExpr& expr, std::size_t offset, std::size_t columns, bool every_row) {
    Test test(every_row);
    test.expr_ = &expr;
    test.offset_ = offset;
    test.scratch_.resize(columns);
    return test;
  }

  // Whether it must be tried on every row, even one another test dropped.
  bool every_row() const { return every_row_; }

  ExecutorResult<bool> holds(const ExecutionContext& ctx, std::span<const SqlValue> row, std::int64_t timestamp) {
    SqlValue v;
    if (!constants_) {
      std::ranges::copy(row, scratch_.begin() + static_cast<std::ptrdiff_t>(offset_));
      QUIVEL_TRY_ASSIGN(v, evaluate_expr_with_subqueries(ctx, *expr_, scratch_));
    } else {
      if (program_) {
        if (const auto kept = program_->is_true_of(row)) return *kept;
      }
      QUIVEL_TRY_ASSIGN(v, evaluator::evaluate(*expr_, evaluator::EvalContext{row, timestamp, constants_.get()}));
    }
    const auto* b = v.get_if<SqlValue::Boolean>();
    return b != nullptr && b->value;
  }

 private:
  explicit Test(bool every_row) : every_row_(every_row) {}

  const TypedExpr* expr_ = nullptr;
  std::unique_ptr<TypedExpr> owned_;
  bool every_row_;
  std::unique_ptr<evaluator::ConstantValues> constants_;
  // Decides most rows without a walk of the tree.
  std::optional<evaluator::direct::StoredRowProgram> program_;
  std::size_t offset_ = 0;
  std::vector<SqlValue> scratch_;
};

// The rows that every test holds for, in order; the first failure.
ExecutorResult<void> keep_passing(const ExecutionContext& ctx, std::vector<Row>& rows, std::vector<Test>& tests) {
  if (tests.empty()) return {};
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool passes = true;
    for (Test& test : tests) {
      if (!passes && !test.every_row()) continue;
      QUIVEL_TRY_ASSIGN(const bool holds, test.holds(ctx, rows[i].values, timestamp));
      passes = passes && holds;
    }
    if (passes) {
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  }
  rows.resize(kept);
  return {};
}

// The rows an order of the items is expected to pass on the way, from the
// items' filtered sizes: a join on an equality keeps about as many rows as
// the larger side, any other join makes the whole product.
double expected_rows(const std::vector<std::size_t>& order, const std::vector<std::size_t>& sizes,
                     const std::vector<std::vector<bool>>& linked) {
  double rows = static_cast<double>(sizes[order.front()]);
  double total = rows;
  for (std::size_t s = 1; s < order.size(); ++s) {
    const std::size_t item = order[s];
    const bool link = std::ranges::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(s),
                                          [&](std::size_t before) { return linked[item][before]; });
    const auto size = static_cast<double>(sizes[item]);
    rows = link ? std::max(rows, size) : rows * size;
    total += rows;
  }
  return total;
}

// The order to join the items in: the written one, unless a greedy order
// (the smallest item first, then always the item that adds the fewest
// rows) is expected to pass far fewer rows, which pays for putting the
// result back in the written order.
std::vector<std::size_t> join_order(const std::vector<std::size_t>& sizes,
                                    const std::vector<std::vector<bool>>& linked, bool always) {
  std::vector<std::size_t> written(sizes.size());
  std::iota(written.begin(), written.end(), std::size_t{0});
  if (sizes.size() < 3) return written;
  std::vector<std::size_t> greedy{static_cast<std::size_t>(std::ranges::min_element(sizes) - sizes.begin())};
  std::vector<bool> taken(sizes.size(), false);
  taken[greedy.front()] = true;
  double rows = static_cast<double>(sizes[greedy.front()]);
  while (greedy.size() < sizes.size()) {
    std::size_t best = 0;
    double best_rows = std::numeric_limits<double>::infinity();
    for (std::size_t item = 0; item < sizes.size(); ++item) {
      if (taken[item]) continue;
      const bool link = std::ranges::any_of(greedy, [&](std::size_t in) { return linked[item][in]; });
      const auto size = static_cast<double>(sizes[item]);
      const double next = link ? std::max(rows, size) : rows * size;
      if (next < best_rows) {
        best = item;
        best_rows = next;
      }
    }
    greedy.push_back(best);
    taken[best] = true;
    rows = best_rows;
  }
  constexpr double kWorthSorting = 4.0;
  constexpr double kFewRows = 4096.0;
  if (always ||
      expected_rows(written, sizes, linked) > kWorthSorting * expected_rows(greedy, sizes, linked) + kFewRows) {
    return greedy;
  }
  return written;
}

// The joined rows, whose items' positions lie where `layout` says, in the
// order of those positions item by item in the written order, each row's
// values in the written order without the positions.
std::vector<Row> in_written_order(std::vector<Row> rows, const Layout& layout) {
  const std::size_t items = layout.items();
  std::vector<std::size_t> position_at(items);
  for (std::size_t k = 0; k < items; ++k) position_at[k] = layout.at(k) + layout.width(k);
  const auto position = [&](const Row& row, std::size_t k) {
    return row.values[position_at[k]].get_if<SqlValue::BigInt>()->value;
  };
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Positions are unique per row, so no two rows compare equal.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < items; ++k) {
      const std::int64_t pa = position(rows[a], k);
      const std::int64_t pb = position(rows[b], k);
      if (pa != pb) return pa < pb;
    }
    return false;
  });
  std::vector<Row> out(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::vector<SqlValue>& from = rows[order[i]].values;
    out[i].row_id = i;
    out[i].values.reserve(layout.columns());
    for (std::size_t k = 0; k < items; ++k) {
      const auto begin = from.begin() + static_cast<std::ptrdiff_t>(layout.at(k));
      out[i].values.insert(out[i].values.end(), std::make_move_iterator(begin),
                           std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(layout.width(k))));
    }
  }
  return out;
}

std::atomic<CrossJoinRoad> g_road{CrossJoinRoad::kFiltered};

}  // namespace

std::optional<std::vector<const LogicalPlan*>> cross_join_items(const LogicalPlan& input) {
  std::vector<const LogicalPlan*> items;
  const LogicalPlan* node = &input;
  while (const auto* j = node->get_if<lp::Join>()) {
    if (j->join_type != lp::JoinType::Cross || j->condition) return std::nullopt;
    if (j->right->is<lp::Join>() || j->right->is<lp::LateralJoin>()) return std::nullopt;
    items.push_back(&*j->right);
    node = &*j->left;
  }
  if (items.empty() || node->is<lp::LateralJoin>()) return std::nullopt;
  items.push_back(node);
  std::reverse(items.begin(), items.end());
  return items;
}

CrossJoinRoad cross_join_road() { return g_road.load(std::memory_order_relaxed); }
void set_cross_join_road(CrossJoinRoad road) { g_road.store(road, std::memory_order_relaxed); }

std::optional<CrossJoinFilter> CrossJoinFilter::over(const TypedExpr& predicate) {
  CrossJoinFilter filter;
  for (const TypedExpr* e : conjuncts_of(predicate)) {
    if (!movable(*e)) return std::nullopt;
    Conjunct c{e, !cannot_fail(*e), {}};
    if (!each_column(*e, [&](const typed_expr::ColumnRef& ref) { c.columns.push_back(ref.column_index); })) {
      return std::nullopt;
    }
    std::ranges::sort(c.columns);
    c.columns.erase(std::ranges::unique(c.columns).begin(), c.columns.end());
    filter.conjuncts_.push_back(std::move(c));
  }
  return filter;
}

void CrossJoinFilter::want(std::set<std::size_t>& columns) const {
  for (const Conjunct& c : conjuncts_) columns.insert(c.columns.begin(), c.columns.end());
}

ExecutorResult<bool> CrossJoinFilter::add(const ExecutionContext& ctx, RowIterator& rows, std::size_t width) {
  const std::size_t offset = width_;
  const std::size_t end = offset + width;
  widths_.push_back(width);
  width_ = end;
  std::vector<Test> tests;
  for (Conjunct& c : conjuncts_) {
    if (c.columns.empty() || c.columns.front() < offset || c.columns.front() >= end) continue;
    if (c.columns.back() >= end) {
      if (c.may_fail) return false;
      continue;
    }
    c.applied = true;
    if (contains_subquery(*c.expr)) {
      // Read where it lies, at its columns' place in the combined row.
      tests.push_back(Test::in_place(*c.expr, offset, end, c.may_fail));
    } else {
      TypedExpr moved = *c.expr;
      (void)each_column(moved, [&](typed_expr::ColumnRef& ref) { ref.column_index -= offset; });
      tests.push_back(Test::owning(std::move(moved), c.may_fail));
    }
  }
  // Every conjunct that can fail is tried over every row of its item
  // before any result is trusted.
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  bool failed = false;
  std::size_t read = 0;
  std::vector<Row> kept;
  const auto keep = [&](const Row& row) -> ExecutorResult<bool> {
    ++read;
    bool passes = true;
    for (Test& test : tests) {
      if (!passes && !test.every_row()) continue;
      auto holds = test.holds(ctx, row.values, timestamp);
      if (!holds) {
        failed = true;
        return std::unexpected(std::move(holds).error());
      }
      passes = passes && *holds;
    }
    return passes;
  };
  if (tests.empty()) {
    if (auto rest = rows.take_rest()) {
      empty_item_ = empty_item_ || rest->empty();
      items_.push_back(std::move(*rest));
      return true;
    }
  }
  for (;;) {
    auto row = tests.empty() ? rows.next_row() : rows.next_row_if(keep);
    if (!row && failed) return false;
    QUIVEL_TRY_ASSIGN(auto next, std::move(row));
    if (!next) break;
    if (tests.empty()) ++read;
    kept.push_back(std::move(*next));
  }
  empty_item_ = empty_item_ || read == 0;
  items_.push_back(std::move(kept));
  return true;
}

ExecutorResult<std::optional<std::vector<Row>>> CrossJoinFilter::take(const ExecutionContext& ctx) {
  Layout layout(widths_);
  const std::size_t count = items_.size();
  auto& items = items_;
  const auto& widths = widths_;
  // Each conjunct's items, ascending.
  std::vector<std::vector<std::size_t>> reads;
  for (const Conjunct& c : conjuncts_) {
    if (!c.columns.empty() && c.columns.back() >= layout.columns()) return std::nullopt;
    std::vector<std::size_t> owners;
    for (std::size_t column : c.columns) {
      const std::size_t owner = layout.item_of(column);
      if (owners.empty() || owners.back() != owner) owners.push_back(owner);
    }
    reads.push_back(std::move(owners));
  }
  // The product of an empty item is empty before any conjunct is tried.
  if (empty_item_) return std::vector<Row>{};
  std::vector<bool> applied;
  for (const Conjunct& c : conjuncts_) applied.push_back(c.applied);
  // One that reads no column is tried once.
  bool constant_false = false;
  for (std::size_t c = 0; c < conjuncts_.size(); ++c) {
    if (!reads[c].empty()) continue;
    applied[c] = true;
    Test test = Test::in_place(*conjuncts_[c].expr, 0, 0, true);
    const auto holds = test.holds(ctx, {}, evaluator::context::current_statement_timestamp());
    if (!holds) return std::nullopt;
    constant_false = constant_false || !*holds;
  }
  // From here on nothing can fail.
  if (constant_false || std::ranges::any_of(items, [](const std::vector<Row>& rows) { return rows.empty(); })) {
    return std::vector<Row>{};
  }

  std::vector<std::size_t> sizes;
  std::vector<std::vector<bool>> linked(count, std::vector<bool>(count, false));
  for (const auto& rows : items) sizes.push_back(rows.size());
  for (std::size_t c = 0; c < conjuncts_.size(); ++c) {
    if (reads[c].size() == 2 && column_equality(*conjuncts_[c].expr)) {
      linked[reads[c][0]][reads[c][1]] = linked[reads[c][1]][reads[c][0]] = true;
    }
  }
  const std::vector<std::size_t> order = join_order(sizes, linked, cross_join_road() == CrossJoinRoad::kAlwaysReordered);
  const bool reordered = !std::ranges::is_sorted(order);
  // Out of order, each row carries its position within its item after its
  // values.
  const std::size_t carried = reordered ? 1 : 0;
  if (reordered) {
    for (auto& rows : items) {
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i].values.push_back(SqlValue::bigint(static_cast<std::int64_t>(i)));
    }
  }

  // Every conjunct whose items are all in, over the rows joined so far.
  const auto keep_joined = [&](std::vector<Row>& rows) -> ExecutorResult<void> {
    std::vector<Test> tests;
    for (std::size_t c = 0; c < conjuncts_.size(); ++c) {
      if (applied[c] || !std::ranges::all_of(reads[c], [&](std::size_t k) { return layout.joined(k); })) continue;
      applied[c] = true;
      tests.push_back(Test::owning(layout.relocated(*conjuncts_[c].expr), false));
    }
    return keep_passing(ctx, rows, tests);
  };

  std::vector<Row> rows = std::move(items[order.front()]);
  layout.place(order.front(), 0);
  std::size_t width = widths[order.front()] + carried;
  for (std::size_t s = 1; s < count; ++s) {
    const std::size_t item = order[s];
    layout.place(item, width);
    // The first equality between an item joined and this one keys the join.
    std::optional<TypedExpr> condition;
    for (std::size_t c = 0; c < conjuncts_.size() && !condition; ++c) {
      const auto& owners = reads[c];
      if (applied[c] || owners.size() != 2 || !column_equality(*conjuncts_[c].expr)) continue;
      if ((owners[0] != item && owners[1] != item) || !layout.joined(owners[0] + owners[1] - item)) continue;
      TypedExpr keyed = layout.relocated(*conjuncts_[c].expr);
      if (!hash_join_keys(lp::JoinType::Inner, keyed, width)) continue;
      applied[c] = true;
      condition = std::move(keyed);
    }
    const lp::JoinType type = condition ? lp::JoinType::Inner : lp::JoinType::Cross;
    const std::size_t item_width = widths[item] + carried;
    QUIVEL_TRY_ASSIGN(rows, execute_join_with_widths(std::move(rows), std::move(items[item]), type, condition, width,
                                                     item_width));
    width += item_width;
    QUIVEL_TRY(keep_joined(rows));
  }
  if (!reordered) return rows;
  return in_written_order(std::move(rows), layout);
}

}  // namespace quivel_sql::query
