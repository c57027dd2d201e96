/*
 * Moves OVER calls out of typed expressions in three passes. Collection turns each distinct call
 * into a WindowExpr and records its list position under its key text. Rewriting computes the same
 * key text, finds the position in that map and puts a column reference where the call stood, so an
 * expression has to be collected before it is rewritten. ORDER BY keys are matched to projected
 * columns by key text as well, so both sides must be in the same form: a window call does not
 * match the reference that replaced it.
 */
#include "sql/planner/window_collection.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/internal_fault.h"
#include "core/try.h"
#include "parser/ascii.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/operand_walk.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;
namespace wf = window_function;
namespace vf = value_window_function;
using Result = PlannerResult<void>;

bool any_window(std::span<const TypedExpr> exprs) {
  for (const auto& e : exprs) {
    if (typed_expr_contains_window(e)) return true;
  }
  return false;
}

bool any_window(std::span<const SortExpr> keys) {
  for (const auto& k : keys) {
    if (typed_expr_contains_window(k.expr)) return true;
  }
  return false;
}

// The typed call has the arguments its function takes.
const TypedExpr& argument(std::span<const TypedExpr> args, std::size_t i, std::string_view lower) {
  if (i >= args.size()) quivel_core::internal_fault(fmt::format("{} window call typed without argument {}", lower, i + 1));
  return args[i];
}

// The function of a window call by its lower-cased name: the ranking and
// value functions first, then the aggregates, then lag and lead. The
// argument counts were enforced when the call was typed.
PlannerResult<WindowFunction> window_function_of(const TypedExpr& expr, const te::FunctionCall& call) {
  const std::string lowered = quivel_parser::ascii_lower(call.name);
  // A view into `lowered`, which must stay alive and unchanged while `lower` or the lambda below
  // is used.
  const std::string_view lower = lowered;
  const auto& args = call.args;
  auto arg = [&](std::size_t i) -> const TypedExpr& { return argument(args, i, lower); };
  if (lower == "row_number") return wf::RowNumber{};
  if (lower == "rank") return wf::Rank{};
  if (lower == "dense_rank") return wf::DenseRank{};
  if (lower == "percent_rank") return wf::PercentRank{};
  if (lower == "cume_dist") return wf::CumeDist{};
  if (lower == "ntile") return wf::Ntile{arg(0)};
  if (lower == "first_value") return wf::Value{vf::FirstValue{arg(0)}};
  if (lower == "last_value") return wf::Value{vf::LastValue{arg(0)}};
  if (lower == "nth_value") return wf::Value{vf::NthValue{arg(0), arg(1)}};
  if (is_aggregate_function(lower)) {
    // DISTINCT and star are passed on from the call; one with FILTER or an argument ORDER BY was
    // already refused by Collector::window.
    QUIVEL_TRY_ASSIGN(BuiltAggregate built,
                      build_aggregate_expr_from_typed(expr, lower, args, call.distinct, call.star, nullptr, {}));
    return wf::Aggregate{std::move(built.aggregate)};
  }
  if (lower == "lag" || lower == "lead") {
    QUIVEL_TRY_ASSIGN(OffsetWindowFunction offset, build_offset_window_function(call.name, args));
    if (lower == "lag") return wf::Lag{std::move(offset)};
    return wf::Lead{std::move(offset)};
  }
  const auto& at = expr.span.start;
  return std::unexpected(PlannerError::unsupported_feature(fmt::format("function '{}' with OVER", call.name), "future",
                                                           at.line, at.column));
}

struct Collector {
  WindowCollection& into;

  Result window(const TypedExpr& expr, const te::FunctionCall& call) {
    // `call.order_by` is the ordering inside the argument list; the window's own is
    // `call.over->order_by` and is allowed.
    if (call.filter || !call.order_by.empty()) {
      return invalid("FILTER and aggregate ORDER BY cannot be combined with OVER");
    }
    // One Window node computes all the calls from its input row, so a call inside another would
    // need a value that row does not hold.
    if (any_window(call.args) || any_window(call.over->partition_by) || any_window(call.over->order_by)) {
      return invalid("nested window functions are not supported");
    }
    std::string key = expr_key(expr);
    // A repeat adds nothing: calls with keys A, B, A leave two windows, and both A's later read
    // position 0.
    if (into.map.contains(key)) return {};
    // Built before anything is appended, so a refused function leaves list and map in step.
    QUIVEL_TRY_ASSIGN(WindowFunction function, window_function_of(expr, call));
    into.windows.push_back(WindowExpr{std::move(function), call.over->partition_by, call.over->order_by,
                                      call.over->frame, expr.resolved_type});
    // Follows the push_back, so size() - 1 is the new window's own position: 0 for the first.
    into.map.emplace(std::move(key), into.windows.size() - 1);
    return {};
  }

  Result walk(const TypedExpr& expr) {
    if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind)) {
      if (call->over) return window(expr, *call);
      // A window call in FILTER or an argument ORDER BY has been refused
      // with its own message; only the arguments are searched.
      for (const auto& arg : call->args) QUIVEL_TRY(walk(arg));
      return {};
    }
    return for_each_operand(expr, [this](const TypedExpr& operand) { return walk(operand); });
  }
};

// Rewrites an owned tree in place.
struct WindowRewrite {
  const WindowMap& map;
  std::size_t base;
  std::span<const std::string> names;

  // The replaced node is not entered again, so the operands of a window call go away with it.
  Result walk(TypedExpr& expr) {
    const auto* call = std::get_if<te::FunctionCall>(&expr.kind);
    if (call != nullptr && call->over) {
      // Only a window call can have the key of one.
      const auto it = map.find(expr_key(expr));
      if (it == map.end()) return invalid("window expression is not part of the window plan");
      const std::size_t t = it->second;
      // Names may be fewer than windows; the fallback has to keep the spelling of
      // hidden_window_names.
      std::string column = t < names.size() ? names[t] : fmt::format("__window_{}", t);
      // With base 3, the window at position 1 becomes column 4. The new node is complete before it
      // is assigned, so taking the type and span from `expr` is sound, but `call` points into the
      // old node and must not be used afterwards.
      expr = TypedExpr{te::ColumnRef{std::string(kWindowQualifier), std::move(column), base + t},
                       std::move(expr.resolved_type), expr.span};
      return {};
    }
    return for_each_operand(expr, [this](TypedExpr& operand) { return walk(operand); });
  }
};

}  // namespace

PlannerResult<void> collect_windows_from_typed_expr(const TypedExpr& expr, WindowCollection& collection) {
  return Collector{collection}.walk(expr);
}

PlannerResult<OffsetWindowFunction> build_offset_window_function(std::string_view name,
                                                                 std::span<const TypedExpr> args) {
  // Comes before args[0] is read, since indexing a span checks no bounds.
  QUIVEL_TRY(validate_offset_window_call(name, args.size(), false, false));
  OffsetWindowFunction function{args[0], std::nullopt, std::nullopt};
  if (args.size() >= 2) function.offset = args[1];
  // lag(x) leaves both fields empty, lag(x, 2) sets the offset, and lag(x, 2, 0) sets both.
  if (args.size() == 3) function.default_value = args[2];
  return function;
}

std::vector<std::string> hidden_window_names(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("__window_{}", i));
  return names;
}

PlannerResult<TypedExpr> rewrite_expr_for_windows(const TypedExpr& expr, const WindowMap& map, std::size_t base,
                                                  std::span<const std::string> names) {
  // The caller's tree stays as it was, also when a call is refused halfway.
  TypedExpr copy = expr;
  WindowRewrite rewrite{map, base, names};
  QUIVEL_TRY(rewrite.walk(copy));
  return copy;
}

PlannerResult<Projection> rewrite_projection_for_windows(Projection projection, const WindowMap& map, std::size_t base,
                                                         std::span<const std::string> names) {
  if (auto* columns = std::get_if<projection::Columns>(&projection)) {
    WindowRewrite rewrite{map, base, names};
    // The first refusal returns at once and drops the partly rewritten projection, so a caller
    // that moved its own in does not get it back.
    for (auto& column : columns->columns) QUIVEL_TRY(rewrite.walk(column.expr));
  }
  return projection;
}

PlannerResult<TypedExpr> rewrite_expr_for_projected_output(const TypedExpr& expr, const Projection& projection,
                                                           std::span<const catalog::ColumnMetadata> output) {
  std::optional<std::size_t> position;
  if (const auto* columns = std::get_if<projection::Columns>(&projection)) {
    const std::string key = expr_key(expr);
    // Ends at the first match: for a, b, a the key a gives position 0, not 2.
    for (std::size_t i = 0; i < columns->columns.size() && !position; ++i) {
      if (expr_key(columns->columns[i].expr) == key) position = i;
    }
  } else if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind); ref && ref->column_index < output.size()) {
    // Without a column list the input index serves as the output index; one beyond `output` leaves
    // `position` empty and gets the first message below.
    position = ref->column_index;
  }
  if (!position) return invalid("ORDER BY expression must appear in the SELECT projection for window queries");
  // Guards the index taken from the column list, which was not compared with `output` before; the
  // other branch has done so.
  if (*position >= output.size()) return invalid("ORDER BY projection index is outside the output schema");
  const catalog::ColumnMetadata& column = output[*position];
  // Name and type come from the output column, while the span stays that of the ORDER BY key.
  return TypedExpr{te::ColumnRef{std::string(kProjectQualifier), column.name, *position}, column.data_type, expr.span};
}

}  // namespace quivel_sql::planner
