// Function calls: whether the clauses fit together, window arity, the
// arguments, the sort list and FILTER, and the result type through the
// aggregate, window and scalar rules. Nothing is cast except the value and
// default of lag and lead.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/try.h"
#include "parser/ascii.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/scalar_arguments.h"
#include "sql/planner/subquery_watch.h"
#include "sql/planner/type_checker.h"
#include "sql/scalar/signature.h"
#include "sql/scalar/volatility.h"

namespace quivel_sql {

namespace {

using RT = ResolvedType;
using quivel_parser::ascii_lower;
using quivel_parser::ascii_upper;

// Refuses a construct the planner doesn't plan yet; the error points at the start of `at`, which
// may be narrower than the whole call, as for a subquery inside FILTER.
std::unexpected<PlannerError> future(std::string feature, ast::Span at) {
  return std::unexpected(PlannerError::unsupported_feature(feature, "future", at.start.line, at.start.column));
}

// Compares exactly, so the caller must pass the name already lowered. `mode` differs from the two
// percentiles: it may also be called without WITHIN GROUP, while they may not.
bool is_ordered_set(std::string_view lower) {
  return lower == "mode" || lower == "percentile_disc" || lower == "percentile_cont";
}

bool any_subquery(const std::vector<ast::OrderByExpr>& items) {
  for (const auto& item : items) {
    if (planner::expr_contains_subquery(item.expr)) return true;
  }
  return false;
}

// FILTER, WITHIN GROUP and the argument-list ORDER BY, checked on the
// syntax tree before anything is typed.
TypeChecker::CheckResult check_clause_shape(const ast::expr_kind::FunctionCall& call, std::string_view lower,
                                            bool aggregate, ast::Span span) {
  // OVER is looked at first because it rules out FILTER, WITHIN GROUP and the argument ORDER BY
  // alike. Past these tests a windowed call carries none of the three, so its sort list and filter
  // stay empty in the typed call.
  const bool over = call.over.has_value();
  if (call.filter) {
    if (over) return future("FILTER on a window function call", span);
    if (!aggregate) {
      return invalid(fmt::format("FILTER (WHERE ...) is only valid for aggregate functions, not '{}'", lower));
    }
    // The position is that of the predicate, not of the call, since the predicate is a single
    // expression with its own span.
    if (planner::expr_contains_subquery(**call.filter)) return future("subquery in aggregate FILTER", (*call.filter)->span);
  } else if (over && !call.within_group.empty()) {
    return invalid("WITHIN GROUP cannot be combined with OVER");
  } else if (over && !call.order_by.empty()) {
    return invalid("aggregate ORDER BY cannot be combined with OVER");
  }
  // This branch returns on its own, so the tests below it only see calls without WITHIN GROUP.
  if (!call.within_group.empty()) {
    if (!is_ordered_set(lower)) {
      return invalid(
          fmt::format("WITHIN GROUP is only valid for ordered-set aggregate functions, not '{}'", lower));
    }
    if (call.distinct) return invalid("DISTINCT is not supported with WITHIN GROUP");
    if (any_subquery(call.within_group)) return future("subquery in aggregate ORDER BY", span);
    if (!call.order_by.empty()) {
      return invalid(fmt::format("ORDER BY in the argument list is only valid for aggregate functions, not '{}'", lower));
    }
    return {};
  }
  if (!call.order_by.empty()) {
    // Ordered-set names are refused here even though they are aggregates: their sort key belongs
    // in WITHIN GROUP, so mode(ORDER BY x) fails while mode() WITHIN GROUP (ORDER BY x) passes.
    if (!aggregate || is_ordered_set(lower)) {
      return invalid(fmt::format("ORDER BY in the argument list is only valid for aggregate functions, not '{}'", lower));
    }
    if (any_subquery(call.order_by)) return future("subquery in aggregate ORDER BY", span);
  }
  // Reached only without WITHIN GROUP. A percentile with OVER therefore ends either here or in the
  // OVER test above, and the window branches of the typing below never meet one.
  if (lower == "percentile_disc" || lower == "percentile_cont") {
    return invalid(fmt::format("WITHIN GROUP (ORDER BY ...) is required for {}", ascii_upper(lower)));
  }
  return {};
}

// Arity of the window functions, before their arguments are typed.
TypeChecker::CheckResult check_window_arity(const ast::expr_kind::FunctionCall& call, std::string_view lower) {
  const std::size_t count = call.args.size();
  // lag and lead have optional arguments, so they go to a check of their own instead of one exact
  // count.
  if (lower == "lag" || lower == "lead") return validate_offset_window_call(call.name, count, call.distinct, call.star);
  std::size_t expected = 0;
  if (lower == "ntile" || lower == "first_value" || lower == "last_value") {
    expected = 1;
  } else if (lower == "nth_value") {
    // The typing of nth_value later reads args[0] and args[1] without looking at the size again,
    // and ntile, first_value and last_value read args[0]; the counts required here are what make
    // those reads valid.
    expected = 2;
  } else if (lower != "cume_dist" && lower != "percent_rank") {
    // Names not listed are left to later steps: row_number, rank and dense_rank are checked where
    // their result is chosen, aggregates in check_function_call, and the rest are refused with
    // OVER.
    return {};
  }
  return validate_exact_window_call(call.name, count, expected, call.distinct, call.star);
}

// Ascending and nulls last unless the item says otherwise.
SortExpr sort_item(TypedExpr expr, const ast::OrderByExpr& item) {
  return SortExpr{std::move(expr), item.asc.value_or(true), item.nulls_first.value_or(false)};
}

}  // namespace

// Types one call in a fixed order: clause shape and window arity from the syntax tree, then
// arguments, sort list and FILTER, then the result type, and the window specification last. The
// first failure ends the work, so the order also decides which error is reported: sum(nope) FILTER
// (WHERE true) OVER () is refused for its FILTER before the argument is resolved.
TypeChecker::Typed TypeChecker::infer_function_call_type_with_scope(const ast::expr_kind::FunctionCall& call,
                                                                    const ScopeContext& ctx, ast::Span span) const {
  const std::string lowered = ascii_lower(call.name);
  const std::string_view lower = lowered;
  const bool aggregate = is_aggregate_name(lower);
  const auto& at = span.start;

  QUIVEL_TRY(check_clause_shape(call, lower, aggregate, span));
  if (call.over) QUIVEL_TRY(check_window_arity(call, lower));
  // Noted as soon as the name is known, before the arguments are typed, so the note stands
  // whatever the rest of the call turns out to be.
  if (scalar::is_volatile_function(lower)) planner::SubqueryWatch::note_volatile_call();

  // Everything inside the call but its result: arguments, FILTER, the sort
  // list and the window.
  const ScopeContext* switched = call.over ? ctx.window_arguments : aggregate ? ctx.aggregate_arguments : nullptr;
  // OVER is tested before the aggregate name, so sum(x) OVER () takes the window context and plain
  // sum(x) the aggregate one. A context that provides no switch, or a scalar call, keeps the
  // current scope.
  const ScopeContext& inner = switched != nullptr ? *switched : ctx;

  std::vector<TypedExpr> args;
  args.reserve(call.args.size());
  for (const auto& arg : call.args) {
    Typed typed = infer_type_with_scope(arg, inner);
    if (!typed) return typed;
    args.push_back(std::move(*typed));
  }

  // The clause check has refused a call that has both lists, so picking one loses nothing.
  const auto& sort_source = call.within_group.empty() ? call.order_by : call.within_group;
  std::vector<SortExpr> sort_list;
  sort_list.reserve(sort_source.size());
  for (const auto& item : sort_source) {
    QUIVEL_TRY_ASSIGN(TypedExpr key, infer_type_with_scope(item.expr, inner));
    // Tested on the typed key, so it has to follow the inference. The same two tests guard the
    // FILTER predicate below.
    if (planner::typed_expr_contains_aggregate(key)) return invalid("aggregate functions are not allowed in aggregate ORDER BY");
    if (planner::typed_expr_contains_window(key)) return invalid("window functions are not allowed in aggregate ORDER BY");
    sort_list.push_back(sort_item(std::move(key), item));
  }

  std::optional<TypedExprBox> filter;
  if (call.filter) {
    QUIVEL_TRY_ASSIGN(TypedExpr predicate, infer_type_with_scope(**call.filter, inner));
    if (planner::typed_expr_contains_aggregate(predicate)) return invalid("aggregate functions are not allowed in FILTER");
    if (planner::typed_expr_contains_window(predicate)) return invalid("window functions are not allowed in FILTER");
    const RT& t = predicate.resolved_type;
    // A bare NULL predicate has the Null type and is accepted next to Boolean; FILTER (WHERE 1) is
    // a mismatch reported at the predicate.
    if (!t.is<RT::Boolean>() && !t.is<RT::Null>()) {
      const auto& p = predicate.span.start;
      return std::unexpected(PlannerError::type_mismatch("BOOLEAN FILTER predicate", t.type_name(), p.line, p.column));
    }
    filter.emplace(std::move(predicate));
  }

  // DISTINCT with WITHIN GROUP was refused earlier, so the keys here come from the argument list's
  // ORDER BY. Signatures leave out spans, which lets the two `a` in string_agg(DISTINCT a, ','
  // ORDER BY a) match although they stand in different places; ORDER BY b finds no match and is
  // refused.
  if (call.distinct && !sort_list.empty()) {
    std::vector<std::string> signatures;
    signatures.reserve(args.size());
    for (const auto& a : args) signatures.push_back(planner::distinct_on_expr_signature(a));
    for (const auto& key : sort_list) {
      const std::string sig = planner::distinct_on_expr_signature(key.expr);
      if (std::find(signatures.begin(), signatures.end(), sig) == signatures.end()) {
        return invalid("in an aggregate with DISTINCT, ORDER BY expressions must appear in the argument list");
      }
    }
  }

  // Null is only a starting value: each branch below either assigns the type or returns an error.
  RT result = RT::Null{};
  if (!call.over) {
    if (lower == "percentile_disc" || lower == "percentile_cont") {
      // A percentile's result depends on the WITHIN GROUP key as well as the fraction, so the
      // typed sort list goes along with the arguments.
      QUIVEL_TRY_ASSIGN(result, check_percentile(lower, args, args.size(), sort_list, at.line, at.column));
    } else if (lower == "mode" && !call.within_group.empty()) {
      // Only the WITHIN GROUP form is handled here; mode without it goes through
      // check_function_call. The value comes from the sort key, so mode() WITHIN GROUP (ORDER BY
      // name) has the type of `name`.
      if (!args.empty() || sort_list.size() != 1) {
        return invalid("MODE requires no arguments and exactly one WITHIN GROUP sort expression");
      }
      result = sort_list.front().expr.resolved_type;
    } else {
      QUIVEL_TRY_ASSIGN(result, check_function_call(call.name, args, call.distinct, call.star, at.line, at.column));
    }
  } else if (lower == "lag" || lower == "lead") {
    // Has to run while `args` is still in place, before it is moved into the typed call.
    QUIVEL_TRY_ASSIGN(result, infer_offset_window_result_type(call.name, args, args.size()));
  } else if (lower == "ntile") {
    QUIVEL_TRY(validate_positive_integer_argument(call.name, args[0]));
    result = RT::BigInt{};
  } else if (lower == "nth_value") {
    QUIVEL_TRY(validate_positive_integer_argument(call.name, args[1]));
    result = args[0].resolved_type;
  } else if (lower == "first_value" || lower == "last_value") {
    result = args[0].resolved_type;
  } else if (lower == "cume_dist" || lower == "percent_rank") {
    result = RT::Double{};
  } else if (lower == "row_number" || lower == "rank" || lower == "dense_rank") {
    // These three have no arity check before typing, so rank(nope) reports the unresolved argument
    // rather than the argument count.
    if (call.distinct || call.star || !args.empty()) {
      return invalid(fmt::format("{}() window function takes no arguments", ascii_upper(call.name)));
    }
    result = RT::BigInt{};
  } else if (aggregate) {
    // An aggregate used as a window function follows the same argument and result rules as a plain
    // one.
    QUIVEL_TRY_ASSIGN(result, check_function_call(lower, args, call.distinct, call.star, at.line, at.column));
  } else {
    return future(fmt::format("function '{}' with OVER", call.name), span);
  }

  std::optional<TypedWindowSpec> over;
  if (call.over) {
    const ast::WindowSpec& window = *call.over;
    // A reference to a named window must have been replaced by its definition before the call gets
    // here; a remaining base name is an error.
    if (window.base) return invalid(fmt::format("named window '{}' was not resolved in its query block", *window.base));
    TypedWindowSpec typed;
    typed.partition_by.reserve(window.partition_by.size());
    for (const auto& e : window.partition_by) {
      // Partition and order keys use the same scope as the arguments, so a column means the same
      // thing throughout the call.
      QUIVEL_TRY_ASSIGN(TypedExpr p, infer_type_with_scope(e, inner));
      typed.partition_by.push_back(std::move(p));
    }
    typed.order_by.reserve(window.order_by.size());
    for (const auto& item : window.order_by) {
      QUIVEL_TRY_ASSIGN(TypedExpr key, infer_type_with_scope(item.expr, inner));
      typed.order_by.push_back(sort_item(std::move(key), item));
    }
    if (window.frame) {
      // Validated after the order keys are typed, because the check takes those typed keys along
      // with the function name.
      QUIVEL_TRY(validate_window_frame(lower, *window.frame, typed.order_by));
      typed.frame = window.frame;
    }
    over.emplace(std::move(typed));
  }

  typed_expr::FunctionCall typed_call;
  // Keeps the spelling of the query; the lowered copy serves only the comparisons in this
  // function.
  typed_call.name = call.name;
  // `args`, `filter`, `sort_list` and `over` are emptied from here on, so any further check that
  // reads them belongs above this point.
  typed_call.args = std::move(args);
  typed_call.distinct = call.distinct;
  typed_call.star = call.star;
  typed_call.filter = std::move(filter);
  // Holds the WITHIN GROUP keys or the argument list's ORDER BY keys, with no mark of which clause
  // they came from.
  typed_call.order_by = std::move(sort_list);
  typed_call.over = std::move(over);
  return TypedExpr{std::move(typed_call), std::move(result), span};
}

namespace {

std::string arguments_text(std::size_t count) { return fmt::format("{} arguments", count); }

// For errors about the call as a whole, such as a wrong count; mismatch_at is for one argument of
// the wrong type and points at that argument.
PlannerError mismatch(std::string_view expected, std::string_view found, std::uint64_t line, std::uint64_t column) {
  return PlannerError::type_mismatch(expected, found, line, column);
}

PlannerError mismatch_at(std::string_view expected, const TypedExpr& arg) {
  return PlannerError::type_mismatch(expected, arg.resolved_type.type_name(), arg.span.start.line,
                                     arg.span.start.column);
}

// An untyped NULL fits wherever text is expected.
bool is_text_or_null(const RT& t) { return t.is<RT::Text>() || t.is<RT::Null>(); }

}  // namespace

// Chooses the result type by name, for plain calls and for aggregates with OVER. Names are tried
// in order: the aggregates spelled out here, the portable aggregates, GROUPING, then the scalar
// signature table, so a name matched earlier never reaches that table. `name` keeps its spelling
// for messages.
TypeChecker::TypeResult TypeChecker::check_function_call(std::string_view name, std::span<const TypedExpr> args,
                                                         bool distinct, bool star, std::uint64_t line,
                                                         std::uint64_t column) {
  const std::string lowered = ascii_lower(name);
  const std::string_view lower = lowered;
  const std::size_t count = args.size();
  auto one_argument = [&]() -> CheckResult {
    if (count != 1) return std::unexpected(mismatch("1 argument", arguments_text(count), line, column));
    return {};
  };
  auto numeric_argument = [&]() -> CheckResult {
    // The count comes first, since args[0] is read right after it.
    QUIVEL_TRY(one_argument());
    if (const RT& t = args[0].resolved_type; !t.is_numeric() && !t.is<RT::Null>()) return std::unexpected(mismatch_at("numeric", args[0]));
    return {};
  };
  auto text_arguments = [&]() -> CheckResult {
    // Passes on an empty list, so a caller must check the count itself.
    for (const auto& arg : args) {
      if (!is_text_or_null(arg.resolved_type)) return std::unexpected(mismatch_at("Text", arg));
    }
    return {};
  };

  if (lower == "sum") {
    // Tested before the count, so that SUM(*) is reported as a star call and not as a missing
    // argument.
    if (star) return std::unexpected(mismatch("numeric argument", "COUNT(*) style", line, column));
    QUIVEL_TRY(numeric_argument());
    return aggregate_expr::sum_result_type(args[0].resolved_type);
  }
  if (lower == "avg") return check_avg(args, count, star, line, column);
  if (lower == "min" || lower == "max") return check_min_max(args, count, star, line, column);
  if (lower == "count") {
    if (star) {
      if (distinct) {
        return std::unexpected(PlannerError::unsupported_feature("COUNT(DISTINCT *)", "future", line, column));
      }
      if (count != 0) return std::unexpected(mismatch("no arguments with COUNT(*)", arguments_text(count), line, column));
      return RT::BigInt{};
    }
    // The argument's type isn't examined: COUNT takes one argument of whatever type and yields
    // BigInt.
    QUIVEL_TRY(one_argument());
    return RT::BigInt{};
  }
  if (lower == "total") {
    if (star) return std::unexpected(mismatch("numeric argument", "COUNT(*) style", line, column));
    if (distinct) return std::unexpected(PlannerError::unsupported_feature("TOTAL(DISTINCT ...)", "future", line, column));
    QUIVEL_TRY(numeric_argument());
    // Double whatever the numeric type of the argument, unlike sum, whose result is derived from
    // it.
    return RT::Double{};
  }
  if (lower == "string_agg" || lower == "group_concat") {
    if (star) return std::unexpected(mismatch("text argument", "COUNT(*) style", line, column));
    const bool pair = lower == "string_agg";
    // string_agg needs its separator, group_concat may omit it: group_concat(x) passes and
    // string_agg(x) is refused.
    if (pair ? count != 2 : (count != 1 && count != 2)) {
      return std::unexpected(mismatch(pair ? "2 arguments" : "1 or 2 arguments", arguments_text(count), line, column));
    }
    QUIVEL_TRY(text_arguments());
    return RT::Text{};
  }
  if (lower == "array_agg" || lower == "json_group_array") {
    if (star || count != 1) return std::unexpected(mismatch("1 argument", arguments_text(count), line, column));
    if (lower == "json_group_array") return RT::Text{};
    // The element type is the argument's own, so array_agg over a Text column gives an array of
    // Text.
    return RT::array(args[0].resolved_type);
  }
  if (lower == "jsonb_agg") {
    // The jsonb forms share the argument rules of the json ones and differ in the result, Json
    // instead of the type those checks return.
    QUIVEL_TRY(check_json_group_array(count, star, line, column));
    return RT::Json{};
  }
  if (lower == "jsonb_object_agg") {
    QUIVEL_TRY(check_json_group_object(args, count, star, line, column));
    return RT::Json{};
  }
  if (lower == "json_group_object") return check_json_group_object(args, count, star, line, column);

  if (is_portable_aggregate_name(lower)) {
    return check_portable_aggregate(lower, args, count, distinct, star, line, column);
  }

  if (lower == "grouping" || lower == "grouping_id") {
    if (distinct || star) return invalid("GROUPING does not support DISTINCT or *");
    if (args.empty()) return invalid("GROUPING requires at least one argument");
    // The grouping id is a 64-bit mask with one bit per argument.
    if (args.size() > 63) return invalid("GROUPING accepts at most 63 arguments");
    // With 63 arguments the largest mask is 2^63 - 1, the highest value a signed 64-bit integer
    // holds; one more bit would not fit. GROUPING(a, b, c) uses three bits, values 0 to 7.
    return RT::BigInt{};
  }

  const scalar::ScalarSignature* row = scalar::signature(lower);
  // No family knows the name, so this is where an unknown function ends up.
  if (row == nullptr) {
    return std::unexpected(PlannerError::unsupported_feature(fmt::format("function '{}'", name), "future", line, column));
  }
  if (distinct || star) return invalid(fmt::format("scalar function '{}' does not support DISTINCT or *", name));
  return row->type_call(name, planner::scalar_arguments(args));
}

// Reduces typed arguments to what a scalar signature needs: type, position and, for a string
// literal, its text. For f('day', x) with x a column, the first entry points at "day" and the
// second has a null text.
std::vector<scalar::Argument> planner::scalar_arguments(std::span<const TypedExpr> args) {
  std::vector<scalar::Argument> out;
  out.reserve(args.size());
  for (const TypedExpr& arg : args) {
    // Borrowed from the literal inside `args`, so the result must not outlive those expressions.
    // Null means the argument is not a string literal, which is different from an empty one.
    const std::string* text = nullptr;
    if (const auto* lit = std::get_if<typed_expr::Literal>(&arg.kind)) {
      if (const auto* s = std::get_if<ast::literal::String>(&lit->value)) text = &s->value;
    }
    out.push_back(scalar::Argument{arg.resolved_type, arg.span.start, text});
  }
  return out;
}

}  // namespace quivel_sql
