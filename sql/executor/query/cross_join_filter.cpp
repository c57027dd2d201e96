#include "sql/executor/query/cross_join_filter.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/literal.h"
#include "sql/executor/query/join.h"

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

// Calls `f` on every column reference of an expression `cannot_fail`
// accepted; `Expr` is TypedExpr or const TypedExpr.
template <class Expr, class F>
void each_column(Expr& e, F&& f) {
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, typed_expr::ColumnRef>) {
          f(k);
        } else if constexpr (std::is_same_v<K, typed_expr::BinaryOp>) {
          each_column(*k.left, f);
          each_column(*k.right, f);
        } else if constexpr (std::is_same_v<K, typed_expr::UnaryOp>) {
          each_column(*k.operand, f);
        } else if constexpr (std::is_same_v<K, typed_expr::IsNull>) {
          each_column(*k.expr, f);
        } else if constexpr (std::is_same_v<K, typed_expr::Between>) {
          each_column(*k.expr, f);
          each_column(*k.low, f);
          each_column(*k.high, f);
        }
      },
      e.kind);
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

// Rows for which every one of `tests` is TRUE, in order.
ExecutorResult<std::vector<Row>> keep_passing(std::vector<Row> rows, const std::vector<const TypedExpr*>& tests) {
  if (tests.empty()) return rows;
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool passes = true;
    for (const TypedExpr* test : tests) {
      QUIVEL_TRY_ASSIGN(const SqlValue v,
                        evaluator::evaluate(*test, evaluator::EvalContext{rows[i].values, timestamp}));
      const auto* b = v.get_if<SqlValue::Boolean>();
      if (b == nullptr || !b->value) {
        passes = false;
        break;
      }
    }
    if (passes) {
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  }
  rows.resize(kept);
  return rows;
}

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

std::optional<CrossJoinFilter> CrossJoinFilter::over(const TypedExpr& predicate) {
  CrossJoinFilter filter;
  for (const TypedExpr* e : conjuncts_of(predicate)) {
    if (!cannot_fail(*e)) return std::nullopt;
    Conjunct c{e, std::numeric_limits<std::size_t>::max(), 0};
    each_column(*e, [&](const typed_expr::ColumnRef& ref) {
      c.first_column = std::min<std::size_t>(c.first_column, ref.column_index);
      c.end_column = std::max<std::size_t>(c.end_column, ref.column_index + 1);
    });
    if (c.end_column == 0) c.first_column = 0;
    filter.conjuncts_.push_back(c);
  }
  return filter;
}

// The conjuncts that read this item alone, evaluated over its own rows
// (its columns moved down to their positions there); the first item also
// takes those that read no column.
ExecutorResult<std::vector<Row>> CrossJoinFilter::keep_local(std::vector<Row> rows, std::size_t offset,
                                                             std::size_t width) {
  std::vector<TypedExpr> shifted;
  for (Conjunct& c : conjuncts_) {
    const bool constant = c.end_column == 0;
    const bool local = !constant && c.first_column >= offset && c.end_column <= offset + width;
    if (c.applied || !(local || (constant && items_ == 0))) continue;
    c.applied = true;
    shifted.push_back(*c.expr);
    each_column(shifted.back(), [&](typed_expr::ColumnRef& ref) { ref.column_index -= offset; });
  }
  std::vector<const TypedExpr*> tests;
  for (const TypedExpr& e : shifted) tests.push_back(&e);
  return keep_passing(std::move(rows), tests);
}

// The first equality between a column of the rows so far and one of the
// item at `offset`: the hash join's condition.
std::optional<TypedExpr> CrossJoinFilter::hash_condition(std::size_t offset, std::size_t width) {
  for (Conjunct& c : conjuncts_) {
    if (c.applied || c.first_column >= offset || c.end_column <= offset || c.end_column > offset + width) continue;
    if (!hash_join_keys(lp::JoinType::Inner, *c.expr, offset)) continue;
    c.applied = true;
    return *c.expr;
  }
  return std::nullopt;
}

// The conjuncts every column of which the rows now hold.
ExecutorResult<void> CrossJoinFilter::keep_joined(std::size_t width) {
  std::vector<const TypedExpr*> tests;
  for (Conjunct& c : conjuncts_) {
    if (c.applied || c.end_column > width) continue;
    c.applied = true;
    tests.push_back(c.expr);
  }
  QUIVEL_TRY_ASSIGN(rows_, keep_passing(std::move(rows_), tests));
  return {};
}

ExecutorResult<void> CrossJoinFilter::add(std::vector<Row> rows, std::size_t width) {
  const std::size_t offset = width_;
  QUIVEL_TRY_ASSIGN(auto kept, keep_local(std::move(rows), offset, width));
  if (items_ == 0) {
    rows_ = std::move(kept);
  } else {
    const std::optional<TypedExpr> condition = hash_condition(offset, width);
    const lp::JoinType type = condition ? lp::JoinType::Inner : lp::JoinType::Cross;
    QUIVEL_TRY_ASSIGN(rows_,
                      execute_join_with_widths(std::move(rows_), std::move(kept), type, condition, offset, width));
  }
  width_ += width;
  ++items_;
  return keep_joined(width_);
}

ExecutorResult<std::vector<Row>> CrossJoinFilter::take() {
  // Only a conjunct reading past the last item is left: it fails as the
  // plain filter fails on it.
  QUIVEL_TRY(keep_joined(std::numeric_limits<std::size_t>::max()));
  return std::move(rows_);
}

}  // namespace quivel_sql::query
