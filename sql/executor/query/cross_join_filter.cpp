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
#include "sql/executor/query/join_keys.h"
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

// The FROM list's columns, item by item.
class Layout {
 public:
  static constexpr std::size_t kOut = std::numeric_limits<std::size_t>::max();

  explicit Layout(const std::vector<std::size_t>& widths) : widths_(widths) {
    offsets_.push_back(0);
    for (std::size_t w : widths) offsets_.push_back(offsets_.back() + w);
  }

  std::size_t items() const { return widths_.size(); }
  std::size_t columns() const { return offsets_.back(); }
  std::size_t offset(std::size_t item) const { return offsets_[item]; }
  std::size_t width(std::size_t item) const { return widths_[item]; }
  std::size_t item_of(std::size_t column) const {
    return static_cast<std::size_t>(std::ranges::upper_bound(offsets_, column) - offsets_.begin()) - 1;
  }

 private:
  std::vector<std::size_t> widths_;
  std::vector<std::size_t> offsets_;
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
    test.direct();
    return test;
  }
  static Test in_place(const TypedExpr& expr, std::size_t offset, std::size_t columns, bool every_row) {
    Test test(every_row);
    test.expr_ = &expr;
    test.offset_ = offset;
    test.scratch_.resize(columns);
    if (!contains_subquery(expr)) test.direct();
    return test;
  }

  // Whether it must be tried on every row, even one another test dropped.
  bool every_row() const { return every_row_; }
  // The row of an in-place test, for the caller to fill.
  std::vector<SqlValue>& scratch() { return scratch_; }

  ExecutorResult<bool> holds(const ExecutionContext& ctx, std::span<const SqlValue> row, std::int64_t timestamp) {
    if (!scratch_.empty()) {
      std::ranges::copy(row, scratch_.begin() + static_cast<std::ptrdiff_t>(offset_));
      return holds_for_scratch(ctx, timestamp);
    }
    return decide(ctx, row, timestamp);
  }
  ExecutorResult<bool> holds_for_scratch(const ExecutionContext& ctx, std::int64_t timestamp) {
    return decide(ctx, scratch_, timestamp);
  }

 private:
  explicit Test(bool every_row) : every_row_(every_row) {}

  void direct() {
    constants_ = std::make_unique<evaluator::ConstantValues>(*expr_);
    program_ = evaluator::direct::StoredRowProgram::compile(*expr_);
  }

  ExecutorResult<bool> decide(const ExecutionContext& ctx, std::span<const SqlValue> row, std::int64_t timestamp) {
    SqlValue v;
    if (!constants_) {
      QUIVEL_TRY_ASSIGN(v, evaluate_expr_with_subqueries(ctx, *expr_, row));
    } else {
      if (program_) {
        if (const auto kept = program_->is_true_of(row)) return *kept;
      }
      QUIVEL_TRY_ASSIGN(v, evaluator::evaluate(*expr_, evaluator::EvalContext{row, timestamp, constants_.get()}));
    }
    const auto* b = v.get_if<SqlValue::Boolean>();
    return b != nullptr && b->value;
  }

  const TypedExpr* expr_ = nullptr;
  std::unique_ptr<TypedExpr> owned_;
  bool every_row_;
  // Without them (a tree with subqueries) the tree is walked with its
  // subqueries run.
  std::unique_ptr<evaluator::ConstantValues> constants_;
  // Decides most rows without a walk of the tree.
  std::optional<evaluator::direct::StoredRowProgram> program_;
  std::size_t offset_ = 0;
  std::vector<SqlValue> scratch_;
};

// The rows a join of `rows` rows with an item of `size` is expected to
// give: about as many as the larger side on an equality, else the whole
// product.
double joined_rows(double rows, double size, bool linked) { return linked ? std::max(rows, size) : rows * size; }

// The rows an order of the items is expected to pass on the way, from the
// items' filtered sizes.
double expected_rows(const std::vector<std::size_t>& order, const std::vector<std::size_t>& sizes,
                     const std::vector<std::vector<bool>>& linked) {
  double rows = static_cast<double>(sizes[order.front()]);
  double total = rows;
  for (std::size_t s = 1; s < order.size(); ++s) {
    const std::size_t item = order[s];
    const bool link = std::ranges::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(s),
                                          [&](std::size_t before) { return linked[item][before]; });
    const auto size = static_cast<double>(sizes[item]);
    rows = joined_rows(rows, size, link);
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
      const double next = joined_rows(rows, size, link);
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

// The rows joined so far, as the position of each one's row within each
// item joined, in the order joined: `width` positions a row.
struct Tuples {
  std::size_t width = 0;
  std::vector<std::uint32_t> at;

  std::size_t size() const { return width == 0 ? 0 : at.size() / width; }
  const std::uint32_t* row(std::size_t i) const { return at.data() + i * width; }
};

// The order of the joined rows by their items' positions, item by item in
// the written order; `step_of` is each item's place in the joined rows and
// `sizes` its row count. Positions are unique per row, so no two rows
// compare equal.
std::vector<std::size_t> written_order(const Tuples& joined, const std::vector<std::size_t>& step_of,
                                       const std::vector<std::size_t>& sizes) {
  const std::size_t items = step_of.size();
  std::vector<std::size_t> order(joined.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // One number a row when the positions fit one word, each a digit.
  std::vector<std::uint64_t> stride(items, 1);
  bool fits = true;
  for (std::size_t k = items; k-- > 0 && fits;) {
    const std::uint64_t below = k + 1 < items ? stride[k + 1] : 1;
    const std::uint64_t size = k + 1 < items ? sizes[k + 1] : 1;
    fits = size == 0 || below <= std::numeric_limits<std::uint64_t>::max() / size;
    if (fits) stride[k] = below * size;
  }
  fits = fits && (sizes[0] == 0 || stride[0] <= std::numeric_limits<std::uint64_t>::max() / sizes[0]);
  if (fits) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(joined.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      std::uint64_t key = 0;
      for (std::size_t k = 0; k < items; ++k) key += joined.row(i)[step_of[k]] * stride[k];
      keyed[i] = {key, i};
    }
    std::ranges::sort(keyed);
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
    return order;
  }
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < items; ++k) {
      const std::uint32_t pa = joined.row(a)[step_of[k]];
      const std::uint32_t pb = joined.row(b)[step_of[k]];
      if (pa != pb) return pa < pb;
    }
    return false;
  });
  return order;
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

void CrossJoinFilter::want(std::set<std::size_t>& columns, bool all_read_above) {
  if (all_read_above) read_above_ = columns;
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
  for (const auto& rows : items) {
    // Positions are 32-bit words; the product of such items could never be
    // held anyway.
    if (rows.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    sizes.push_back(rows.size());
  }
  for (std::size_t c = 0; c < conjuncts_.size(); ++c) {
    if (reads[c].size() == 2 && column_equality(*conjuncts_[c].expr)) {
      linked[reads[c][0]][reads[c][1]] = linked[reads[c][1]][reads[c][0]] = true;
    }
  }
  const std::vector<std::size_t> order = join_order(sizes, linked, cross_join_road() == CrossJoinRoad::kAlwaysReordered);
  std::vector<std::size_t> step_of(count, Layout::kOut);
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  // The value of column `column` of the list in joined row `row`.
  const auto value_at = [&](const Tuples& joined, std::size_t row, std::size_t column) -> const SqlValue& {
    const std::size_t item = layout.item_of(column);
    return items[item][joined.row(row)[step_of[item]]].values[column - layout.offset(item)];
  };

  Tuples joined{1, {}};
  for (std::size_t r = 0; r < sizes[order.front()]; ++r) joined.at.push_back(static_cast<std::uint32_t>(r));
  step_of[order.front()] = 0;
  for (std::size_t s = 1; s < count; ++s) {
    const std::size_t item = order[s];
    const auto& right = items[item];
    // The first equality between an item joined and this one keys the
    // join: this item's column, then the joined one's.
    std::optional<std::pair<std::size_t, std::size_t>> key;
    for (std::size_t c = 0; c < conjuncts_.size() && !key; ++c) {
      const auto& owners = reads[c];
      if (applied[c] || owners.size() != 2 || !column_equality(*conjuncts_[c].expr)) continue;
      if ((owners[0] != item && owners[1] != item) || step_of[owners[0] + owners[1] - item] == Layout::kOut) continue;
      const auto& op = std::get<typed_expr::BinaryOp>(conjuncts_[c].expr->kind);
      const std::size_t left = std::get<typed_expr::ColumnRef>(op.left->kind).column_index;
      const std::size_t other = std::get<typed_expr::ColumnRef>(op.right->kind).column_index;
      applied[c] = true;
      key = layout.item_of(left) == item ? std::pair{left, other} : std::pair{other, left};
    }
    Tuples next{joined.width + 1, {}};
    const auto emit = [&](std::size_t row, std::size_t partner) {
      next.at.insert(next.at.end(), joined.row(row), joined.row(row) + joined.width);
      next.at.push_back(static_cast<std::uint32_t>(partner));
    };
    if (key) {
      const std::size_t own = key->first - layout.offset(item);
      const auto numbers = std::ranges::all_of(right, [&](const Row& r) {
        return r.values[own].is_null() || hash_join::number_key(r.values[own]).has_value();
      });
      // Numbers meet by their number key, and nothing else meets them; any
      // other key by its bytes. NULL meets nothing.
      std::string bytes;
      const auto joined_on = [&]<class Key>(auto key_of) -> bool {
        quivel_core::FlatHashMap<Key, std::vector<std::uint32_t>> partners;
        for (std::size_t r = 0; r < right.size(); ++r) {
          const std::optional<std::optional<Key>> k = key_of(right[r].values[own]);
          if (!k) return false;
          if (*k) partners[**k].push_back(static_cast<std::uint32_t>(r));
        }
        for (std::size_t row = 0; row < joined.size(); ++row) {
          const std::optional<std::optional<Key>> k = key_of(value_at(joined, row, key->second));
          if (!k) return false;
          if (!*k) continue;
          const auto found = partners.find(**k);
          if (found == partners.end()) continue;
          for (std::uint32_t partner : found->second) emit(row, partner);
        }
        return true;
      };
      // The key of a value, none for NULL; none at all where it has none.
      const bool met = numbers
                           ? joined_on.template operator()<hash_join::NumberKey>(
                                 [](const SqlValue& v) { return std::optional{hash_join::number_key(v)}; })
                           : joined_on.template operator()<std::string>(
                                 [&](const SqlValue& v) -> std::optional<std::optional<std::string>> {
                                   bytes.clear();
                                   const auto keyed = hash_key(v, bytes);
                                   if (!keyed) return std::nullopt;
                                   return *keyed ? std::optional{bytes} : std::optional<std::string>{};
                                 });
      if (!met) return std::nullopt;
    } else {
      for (std::size_t row = 0; row < joined.size(); ++row) {
        for (std::size_t partner = 0; partner < right.size(); ++partner) emit(row, partner);
      }
    }
    joined = std::move(next);
    step_of[item] = s;
    // Every conjunct whose items are all in, over a row of the list's width
    // holding the columns it reads.
    std::vector<Test> tests;
    std::vector<const std::vector<std::size_t>*> columns;
    for (std::size_t c = 0; c < conjuncts_.size(); ++c) {
      if (applied[c] ||
          !std::ranges::all_of(reads[c], [&](std::size_t k) { return step_of[k] != Layout::kOut; })) {
        continue;
      }
      applied[c] = true;
      tests.push_back(Test::in_place(*conjuncts_[c].expr, 0, layout.columns(), false));
      columns.push_back(&conjuncts_[c].columns);
    }
    if (tests.empty()) continue;
    std::size_t kept = 0;
    for (std::size_t row = 0; row < joined.size(); ++row) {
      bool passes = true;
      for (std::size_t t = 0; t < tests.size() && passes; ++t) {
        for (std::size_t column : *columns[t]) tests[t].scratch()[column] = value_at(joined, row, column);
        const auto holds = tests[t].holds_for_scratch(ctx, timestamp);
        if (!holds) return std::nullopt;
        passes = *holds;
      }
      if (!passes) continue;
      std::copy_n(joined.row(row), joined.width, joined.at.begin() + static_cast<std::ptrdiff_t>(kept * joined.width));
      ++kept;
    }
    joined.at.resize(kept * joined.width);
  }

  // The rows in the product's order, each with the values its items hold,
  // NULL for the columns no one reads. Under an aggregate, a row ends at
  // the last column read above: the aggregate reads no other, and a count
  // reads none, whose rows then hold nothing whose order could be seen.
  const std::size_t row_width =
      !read_above_ ? layout.columns() : (read_above_->empty() ? 0 : *read_above_->rbegin() + 1);
  const bool reordered = !std::ranges::is_sorted(order) && row_width > 0;
  const std::vector<std::size_t> written = reordered ? written_order(joined, step_of, sizes) : std::vector<std::size_t>{};
  std::vector<std::vector<std::size_t>> held(count);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t c = 0; c < widths[k]; ++c) {
      if (!read_above_ || read_above_->contains(layout.offset(k) + c)) held[k].push_back(c);
    }
  }
  std::vector<Row> out(joined.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t* at = joined.row(reordered ? written[i] : i);
    out[i].row_id = i;
    out[i].values.resize(row_width);
    for (std::size_t k = 0; k < count; ++k) {
      const std::vector<SqlValue>& from = items[k][at[step_of[k]]].values;
      for (std::size_t c : held[k]) {
        if (layout.offset(k) + c < row_width) out[i].values[layout.offset(k) + c] = from[c];
      }
    }
  }
  return out;
}

}  // namespace quivel_sql::query
