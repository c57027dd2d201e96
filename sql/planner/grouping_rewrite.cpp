/*
 * Replaces grouping calls in a typed expression with division, remainder, multiplication and
 * addition over one grouping id column. GroupingRewrite::create records where each key sits and
 * which column holds the id. rewrite_grouping_calls then copies an expression and sends the copy
 * through Lowering, whose walk and call recurse into each other until a grouping call is handed to
 * lower_grouping_call. Errors travel back through QUIVEL_TRY and stop the walk at the first one.
 */
#include "sql/planner/grouping_rewrite.h"

#include <fmt/format.h>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/grouping_sets.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;
using RT = ResolvedType;
using Result = PlannerResult<void>;

TypedExpr bigint_literal(std::uint64_t value, ast::Span span) {
  return TypedExpr{te::Literal{ast::literal::Number{std::to_string(value)}}, RT::BigInt{}, span};
}

// Looks at the filter and the ORDER BY as well as the arguments, since a grouping call may hide in
// each. The window clause is not looked at: call() asks this only for aggregates without OVER.
bool any_grouping(const te::FunctionCall& c) {
  for (const auto& a : c.args) {
    if (typed_expr_contains_grouping(a)) return true;
  }
  if (c.filter && typed_expr_contains_grouping(**c.filter)) return true;
  for (const auto& item : c.order_by) {
    if (typed_expr_contains_grouping(item.expr)) return true;
  }
  return false;
}

// Rewrites a copy in place: the caller's expression is never touched, and
// on an error the copy is dropped whole.
struct Lowering {
  const GroupingRewrite& rewrite;

  Result all(std::vector<TypedExpr>& list) {
    for (auto& e : list) QUIVEL_TRY(walk(e));
    return {};
  }
  Result sort_keys(std::vector<SortExpr>& list) {
    for (auto& item : list) QUIVEL_TRY(walk(item.expr));
    return {};
  }

  Result call(TypedExpr& expr, te::FunctionCall& c) {
    if (is_grouping_function(c.name)) {
      if (c.over) return invalid("GROUPING cannot be used as a window function");
      // The replacement is built completely before it is assigned: `c` lives inside `expr`, so the
      // assignment destroys it and nothing may read `c` afterwards.
      QUIVEL_TRY_ASSIGN(TypedExpr lowered, lower_grouping_call(c.args, rewrite, expr.span));
      expr = std::move(lowered);
      return {};
    }
    // A plain aggregate is checked but not walked, so its operands stay as written. An aggregate
    // name with OVER falls through to the walk below, where its arguments, filter, sort keys and
    // partition keys may hold grouping calls.
    if (!c.over && is_aggregate_function(c.name)) {
      if (any_grouping(c)) return invalid("GROUPING cannot appear inside aggregate function arguments");
      return {};
    }
    QUIVEL_TRY(all(c.args));
    if (c.filter) QUIVEL_TRY(walk(**c.filter));
    QUIVEL_TRY(sort_keys(c.order_by));
    if (c.over) {
      QUIVEL_TRY(all(c.over->partition_by));
      QUIVEL_TRY(sort_keys(c.over->order_by));
    }
    return {};
  }

  // Every alternative that owns operands needs its own lambda, because the last one accepts
  // whatever is left as a leaf: a kind missing here would keep its grouping calls without an
  // error. For InSubquery and Quantified only the outer operand is walked.
  Result walk(TypedExpr& expr) {
    return std::visit(quivel_core::Overloaded{
                          [&](te::FunctionCall& c) { return call(expr, c); },
                          [&](te::BinaryOp& e) -> Result {
                            QUIVEL_TRY(walk(*e.left));
                            return walk(*e.right);
                          },
                          [&](te::UnaryOp& e) { return walk(*e.operand); },
                          [&](te::IsNull& e) { return walk(*e.expr); },
                          [&](te::Case& e) -> Result {
                            if (e.operand) QUIVEL_TRY(walk(**e.operand));
                            for (auto& b : e.branches) {
                              QUIVEL_TRY(walk(b.when));
                              QUIVEL_TRY(walk(b.then));
                            }
                            if (e.else_expr) QUIVEL_TRY(walk(**e.else_expr));
                            return {};
                          },
                          [&](te::Cast& e) { return walk(*e.expr); },
                          [&](te::TryCast& e) { return walk(*e.expr); },
                          [&](te::Between& e) -> Result {
                            QUIVEL_TRY(walk(*e.expr));
                            QUIVEL_TRY(walk(*e.low));
                            return walk(*e.high);
                          },
                          [&](te::Like& e) -> Result {
                            QUIVEL_TRY(walk(*e.expr));
                            QUIVEL_TRY(walk(*e.pattern));
                            if (e.escape) QUIVEL_TRY(walk(**e.escape));
                            return {};
                          },
                          [&](te::InList& e) -> Result {
                            QUIVEL_TRY(walk(*e.expr));
                            return all(e.list);
                          },
                          [&](te::InSubquery& e) { return walk(*e.expr); },
                          [&](te::Quantified& e) { return walk(*e.expr); },
                          [](auto&) -> Result { return {}; },
                      },
                      expr.kind);
  }
};

}  // namespace

GroupingRewrite GroupingRewrite::create(std::span<const TypedExpr> keys, std::size_t aggregate_count,
                                        const std::optional<std::vector<std::uint64_t>>& grouping_sets) {
  GroupingRewrite rewrite;
  rewrite.key_positions.reserve(keys.size());
  // With keys a, b, a the map ends as a -> 2, b -> 1, while key_count below stays 3, because
  // shifts are counted over positions and not over distinct keys.
  for (std::size_t p = 0; p < keys.size(); ++p) rewrite.key_positions.insert_or_assign(expr_key(keys[p]), p);
  rewrite.key_count = keys.size();
  // Zero-based: 2 keys and 3 aggregates fill columns 0 to 4, so the id is column 5.
  rewrite.grouping_id_column = keys.size() + aggregate_count;
  rewrite.has_grouping_sets = grouping_sets.has_value();
  return rewrite;
}

TypedExpr bigint_binary_op(TypedExpr left, ast::BinaryOp op, TypedExpr right, ast::Span span) {
  return TypedExpr::binary_op(std::move(left), op, std::move(right), RT::BigInt{}, span);
}

PlannerResult<TypedExpr> lower_grouping_call(std::span<const TypedExpr> args, const GroupingRewrite& rewrite,
                                             ast::Span span) {
  const std::size_t n = args.size();
  if (n == 0) return invalid("GROUPING requires at least one argument");
  // With 63 arguments the largest result is 2^63-1, which still fits a signed 64-bit integer.
  if (n > kMaxGroupingColumns) return invalid(fmt::format("GROUPING accepts at most {} arguments", kMaxGroupingColumns));
  std::vector<std::size_t> positions;
  positions.reserve(n);
  // All arguments are resolved before the constant case below, so an argument that is no key is
  // refused even when the answer would be 0.
  for (const auto& arg : args) {
    const auto it = rewrite.key_positions.find(expr_key(arg));
    if (it == rewrite.key_positions.end()) {
      return invalid("arguments to GROUPING must be grouping expressions of the query");
    }
    positions.push_back(it->second);
  }
  if (!rewrite.has_grouping_sets) return bigint_literal(0, span);

  const TypedExpr grouping_id{
      te::ColumnRef{std::string(kAggregateQualifier), std::string(kGroupingIdColumn), rewrite.grouping_id_column},
      RT::BigInt{}, span};
  std::optional<TypedExpr> sum;
  // Keys a, b, c and GROUPING(c, a): c has shift 0 and weight 1, a has shift 2 and weight 0,
  // giving id / 1 % 2 * 2 + id / 4 % 2. For the set {a} the id is 3, so c gives 2, a gives 0 and
  // the result is 2.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t shift = rewrite.key_count - 1 - positions[i];
    const std::size_t weight = n - 1 - i;
    // Dividing by 2^shift moves the wanted bit to the lowest place and the remainder by 2 isolates
    // it; this needs Div to drop the remainder. `grouping_id` is copied into each term.
    TypedExpr term = bigint_binary_op(
        bigint_binary_op(grouping_id, ast::BinaryOp::Div, bigint_literal(std::uint64_t{1} << shift, span), span),
        ast::BinaryOp::Mod, bigint_literal(2, span), span);
    if (weight != 0) {
      term =
          bigint_binary_op(std::move(term), ast::BinaryOp::Mul, bigint_literal(std::uint64_t{1} << weight, span), span);
    }
    sum = sum ? bigint_binary_op(std::move(*sum), ast::BinaryOp::Add, std::move(term), span) : std::move(term);
  }
  // `sum` is set here, since an empty argument list was refused at the top.
  return std::move(*sum);
}

PlannerResult<TypedExpr> rewrite_grouping_calls(const TypedExpr& expr, const GroupingRewrite& rewrite) {
  TypedExpr copy = expr;
  QUIVEL_TRY(Lowering{rewrite}.walk(copy));
  return copy;
}

}  // namespace quivel_sql::planner
