/*
 * Turns a typed aggregate call into a function value, its arguments and a result type.
 * aggregate_parts picks a branch by the lower-cased name, checks argument counts and literals, and
 * fills an AggregateParts whose pointers and spans refer to the caller's expressions.
 * aggregate_call_parts stops there, while the two build functions go on to copy the parts into an
 * owning AggregateExpr and take the signature from the same parts. Input a user can get wrong
 * comes back as a PlannerError; a state that earlier steps should have ruled out raises
 * internal_fault.
 */
#include "sql/planner/aggregate_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "core/try.h"
#include "parser/ascii.h"
#include "sql/planner/aggregate_descriptor.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql::planner {

namespace {

namespace af = aggregate_function;
using RT = ResolvedType;

// The count is put in front of a fixed plural, so a single argument reads "1 arguments".
std::unexpected<PlannerError> mismatch(std::string_view expected, std::size_t count, const ast::Location& at) {
  return std::unexpected(
      PlannerError::type_mismatch(expected, fmt::format("{} arguments", count), at.line, at.column));
}

// The result points into `expr`, so a caller that keeps the text has to copy it. Null stands for
// an expression that is no literal as well as for a literal of another kind.
const std::string* string_literal(const TypedExpr& expr) {
  const auto* lit = std::get_if<typed_expr::Literal>(&expr.kind);
  const auto* text = lit ? std::get_if<ast::literal::String>(&lit->value) : nullptr;
  return text ? &text->value : nullptr;
}

// quantile_cont reads its fraction from the second argument.
PlannerResult<AggregateFunction> portable_function(std::string_view lower, std::span<const TypedExpr> args) {
  if (lower == "quantile_cont") {
    // Guards the read of args[1] on the next line; a span does not check its bounds.
    if (args.size() < 2) quivel_core::internal_fault("quantile_cont built with fewer than two arguments");
    QUIVEL_TRY_ASSIGN(const double fraction, percentile_fraction_named("quantile_cont", args[1]));
    return af::QuantileCont{fraction};
  }
  const AggregateDescriptor* d = find_aggregate(lower);
  // aggregate_parts has already asked is_portable_aggregate_name, so a miss here is a broken
  // invariant and not a user's mistake.
  if (d == nullptr) quivel_core::internal_fault(fmt::format("'{}' has no aggregate kind", lower));
  return aggregate_function_of(*d);
}

}  // namespace

// On success the pointer is not null and refers to an element of `args`, so it lives no longer
// than the caller's expressions.
PlannerResult<const TypedExpr*> require_single_aggregate_arg(std::span<const TypedExpr> args, std::uint64_t line,
                                                             std::uint64_t column) {
  if (args.size() != 1) {
    return std::unexpected(
        PlannerError::type_mismatch("1 argument", fmt::format("{} arguments", args.size()), line, column));
  }
  return &args.front();
}

namespace {

// Each branch checks the count before it touches `args`, and looks at the size of `sort_list`
// before taking its front, because front() on an empty span is undefined. Keep that order when
// adding a branch.
PlannerResult<AggregateParts> aggregate_parts(const TypedExpr& call, std::string_view name,
                                              std::span<const TypedExpr> args, bool distinct, bool star,
                                              const TypedExpr* filter, std::span<const SortExpr> sort_list) {
  // Compared as a view: against literals that is a length and a memcmp.
  const std::string lowered = quivel_parser::ascii_lower(name);
  const std::string_view lower = lowered;
  const auto& at = call.span.start;
  const std::size_t count = args.size();

  AggregateParts built;
  // DISTINCT starts as the call has it, and branches that do not carry it on clear it again.
  built.distinct = distinct;
  built.filter = filter;
  // Where the test fails, order_by stays empty, and the sort list counts only in the branches that
  // take their argument from it.
  if (is_order_sensitive_aggregate(lower)) built.order_by = sort_list;
  auto first_arg = [&] { built.arg = &args.front(); };
  // Sets `arg` along with the check, so a branch that calls this must not do it again.
  auto exactly = [&](std::size_t n, std::string_view expected) -> PlannerResult<void> {
    if (count != n) return mismatch(expected, count, at);
    first_arg();
    return {};
  };

  // Both count branches keep the default function Count{}. They differ in `arg`, which stays null
  // for count(*); with no argument to compare or sort, DISTINCT and the sort list are dropped.
  if (lower == "count" && star) {
    built.result_type = RT::BigInt{};
    built.distinct = false;
    built.order_by = {};
  } else if (lower == "count") {
    QUIVEL_TRY(exactly(1, "1 argument"));
    built.result_type = RT::BigInt{};
  } else if (lower == "sum") {
    QUIVEL_TRY(exactly(1, "1 argument"));
    built.function = af::Sum{};
    built.result_type = aggregate_expr::sum_result_type(args[0].resolved_type);
  } else if (lower == "total") {
    QUIVEL_TRY(exactly(1, "1 argument"));
    built.function = af::Total{};
    built.result_type = RT::Double{};
    built.distinct = false;
  } else if (lower == "avg") {
    QUIVEL_TRY(exactly(1, "1 argument"));
    built.function = af::Avg{};
    // The mean of decimals keeps at least six fractional digits.
    const auto* d = args[0].resolved_type.get_if<RT::Decimal>();
    // A decimal of scale 2 averages to scale 6, while one of scale 8 keeps 8; the precision is 38
    // in either case.
    built.result_type = d ? RT(RT::Decimal{38, std::max<std::uint8_t>(d->scale, 6)}) : RT(RT::Double{});
  } else if (lower == "min" || lower == "max") {
    QUIVEL_TRY_ASSIGN(const TypedExpr* only, require_single_aggregate_arg(args, at.line, at.column));
    built.function = lower == "min" ? AggregateFunction(af::Min{}) : AggregateFunction(af::Max{});
    built.arg = only;
    built.result_type = only->resolved_type;
  } else if (lower == "group_concat") {
    if (count != 1 && count != 2) return mismatch("1 or 2 arguments", count, at);
    // Stays empty for the form with one argument, so the function value can tell a missing
    // separator from a given one.
    std::optional<std::string> separator;
    if (count == 2) {
      const std::string* text = string_literal(args[1]);
      if (text == nullptr) return invalid("GROUP_CONCAT separator must be a string literal");
      separator = *text;
    }
    first_arg();
    // The separator travels inside the function value and is therefore not listed in extra_args;
    // string_agg does the same.
    built.function = af::GroupConcat{std::move(separator)};
    built.result_type = RT::Text{};
  } else if (lower == "string_agg") {
    if (count != 2) return mismatch("2 arguments", count, at);
    const std::string* text = string_literal(args[1]);
    if (text == nullptr) return invalid("STRING_AGG separator must be a string literal");
    first_arg();
    built.function = af::StringAgg{*text};
    built.result_type = RT::Text{};
  } else if (lower == "array_agg") {
    QUIVEL_TRY(exactly(1, "1 argument"));
    built.function = af::ArrayAgg{};
    built.result_type = RT::array(args[0].resolved_type);
  } else if (lower == "json_group_array" || lower == "jsonb_agg") {
    QUIVEL_TRY(exactly(1, "1 argument"));
    const bool binary = lower == "jsonb_agg";
    built.function = binary ? AggregateFunction(af::JsonbAgg{}) : AggregateFunction(af::JsonGroupArray{});
    built.result_type = binary ? RT(RT::Json{}) : RT(RT::Text{});
  } else if (lower == "json_group_object" || lower == "jsonb_object_agg") {
    QUIVEL_TRY(exactly(2, "2 arguments"));
    const bool binary = lower == "jsonb_object_agg";
    built.function = binary ? AggregateFunction(af::JsonbObjectAgg{}) : AggregateFunction(af::JsonGroupObject{});
    // exactly(2) has put the key in `arg`; this is the value, and the count check makes the
    // subspan valid.
    built.extra_args = args.subspan(1, 1);
    built.result_type = binary ? RT(RT::Json{}) : RT(RT::Text{});
  } else if (lower == "percentile_disc") {
    if (count != 1) return mismatch("1 argument", count, at);
    // The call's own argument is the fraction, and the values come from the sort list.
    // percentile_disc(0.5) WITHIN GROUP (ORDER BY x) ends up with fraction 0.5 and `arg` pointing
    // to x.
    QUIVEL_TRY_ASSIGN(const double fraction, percentile_fraction_named("percentile_disc", args[0]));
    if (sort_list.size() != 1) {
      return invalid("PERCENTILE_DISC requires WITHIN GROUP (ORDER BY ...) with exactly one sort expression");
    }
    built.function = af::PercentileDisc{fraction};
    built.arg = &sort_list.front().expr;
    built.result_type = sort_list.front().expr.resolved_type;
    built.distinct = false;
  } else if (lower == "percentile_cont") {
    if (count == 0) quivel_core::internal_fault("percentile_cont built without its fraction");
    QUIVEL_TRY_ASSIGN(const double fraction, percentile_fraction_named(name, args[0]));
    if (sort_list.empty()) return invalid("PERCENTILE_CONT requires WITHIN GROUP (ORDER BY ...)");
    built.function = af::PercentileCont{fraction};
    built.arg = &sort_list.front().expr;
    built.result_type = RT::Double{};
    built.distinct = false;
  } else if (lower == "mode" && count == 0) {
    // Only the form without arguments comes here. mode(x) goes to the last branch and is accepted
    // there only if the name is portable.
    if (sort_list.empty()) return invalid("MODE requires WITHIN GROUP (ORDER BY ...)");
    built.function = af::Mode{};
    built.arg = &sort_list.front().expr;
    built.result_type = sort_list.front().expr.resolved_type;
    built.distinct = false;
  } else {
    // The message quotes the name as the caller wrote it, not the lower-cased one.
    if (!is_portable_aggregate_name(lower)) {
      return std::unexpected(
          PlannerError::unsupported_feature(fmt::format("function '{}'", name), "future", at.line, at.column));
    }
    // Both first_arg and subspan(1) below need at least one argument.
    if (count == 0) quivel_core::internal_fault(fmt::format("'{}' built without arguments", lower));
    QUIVEL_TRY_ASSIGN(built.function, portable_function(lower, args));
    first_arg();
    // quantile_cont's second argument is the fraction, which the function value already holds, so
    // it is not carried a second time.
    if (lower != "quantile_cont") built.extra_args = args.subspan(1);
    // The type the call already has is taken over, so the table's result rule is not applied again
    // here.
    built.result_type = call.resolved_type;
    built.distinct = false;
  }

  return built;
}

}  // namespace

// Copies each expression the parts point to, so the result owns its data and may outlive the call.
// A null `arg` or `filter` becomes an empty optional, and the parts stay usable afterwards.
AggregateExpr AggregateParts::build() const {
  return AggregateExpr{function,
                       arg ? std::optional<TypedExpr>(*arg) : std::nullopt,
                       std::vector<TypedExpr>(extra_args.begin(), extra_args.end()),
                       distinct,
                       result_type,
                       filter ? ast::OptionalBox<TypedExpr>(*filter) : std::nullopt,
                       std::vector<SortExpr>(order_by.begin(), order_by.end())};
}

PlannerResult<AggregateParts> aggregate_call_parts(const TypedExpr& call) {
  const auto* f = std::get_if<typed_expr::FunctionCall>(&call.kind);
  // A call with OVER is a window function and must be sorted out by the caller beforehand.
  if (f == nullptr || f->over) quivel_core::internal_fault("an aggregate is built from a call without OVER");
  return aggregate_parts(call, f->name, f->args, f->distinct, f->star, f->filter ? &**f->filter : nullptr, f->order_by);
}

PlannerResult<BuiltAggregate> build_aggregate_expr_from_typed(const TypedExpr& call, std::string_view name,
                                                              std::span<const TypedExpr> args, bool distinct, bool star,
                                                              const TypedExpr* filter,
                                                              std::span<const SortExpr> sort_list) {
  QUIVEL_TRY_ASSIGN(const AggregateParts parts, aggregate_parts(call, name, args, distinct, star, filter, sort_list));
  // The expression and its signature are read from the same parts, so they cannot disagree about
  // dropped DISTINCT or sort lists.
  return BuiltAggregate{parts.build(), signature_of(parts.view())};
}

PlannerResult<BuiltAggregate> build_aggregate_call(const TypedExpr& call) {
  QUIVEL_TRY_ASSIGN(const AggregateParts parts, aggregate_call_parts(call));
  return BuiltAggregate{parts.build(), signature_of(parts.view())};
}

}  // namespace quivel_sql::planner
