// The argument and result rules of the aggregates that are not typed by
// the call check itself: avg, min and max, the JSON aggregates, the
// ordered-set percentiles and the portable aggregates.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "core/internal_fault.h"
#include "core/try.h"
#include "parser/ascii.h"
#include "sql/planner/aggregate_descriptor.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {

using RT = ResolvedType;
using quivel_parser::ascii_lower;
using quivel_parser::ascii_upper;

// Decimal is not numeric for the portable aggregates nor for avg's
// floating-point result; decimals have their own rule.
bool is_float_or_integer(const RT& t) { return t.is_any_of<RT::Integer, RT::BigInt, RT::Float, RT::Double>(); }

// For errors about the call as a whole, whose position the caller passes in.
PlannerError mismatch_at_call(std::string_view expected, std::string_view found, std::uint64_t line,
                              std::uint64_t column) {
  return PlannerError::type_mismatch(expected, found, line, column);
}

// For errors about one argument: both the reported type and the position are the argument's own.
PlannerError mismatch_at(std::string_view expected, const TypedExpr& arg) {
  return PlannerError::type_mismatch(expected, arg.resolved_type.type_name(), arg.span.start.line,
                                     arg.span.start.column);
}

std::string arguments_text(std::size_t count) { return fmt::format("{} arguments", count); }

using planner::AggregateArguments;
using planner::AggregateResult;

// A portable aggregate's row, matched byte for byte.
const planner::AggregateDescriptor* portable(std::string_view name) {
  const auto* d = planner::find_aggregate(name);
  // The exact comparison makes a name in another case miss even if the lookup finds a row for it,
  // so callers have to pass the table's own spelling.
  return d != nullptr && d->portable && d->name == name ? d : nullptr;
}

}  // namespace

// aggregate_parts asks this with the lower-cased name before it enters its portable branch.
bool is_portable_aggregate_name(std::string_view name) { return portable(name) != nullptr; }

// Any row of the table counts here, portable or not, and how names are matched is left to
// find_aggregate.
bool is_aggregate_name(std::string_view name) { return planner::find_aggregate(name) != nullptr; }

// Checks DISTINCT and *, then the count, then the argument types, then quantile_cont's fraction,
// and reports the first failure. Type errors carry the position of the call, not that of the
// argument.
PlannerResult<ResolvedType> check_portable_aggregate(std::string_view name, std::span<const TypedExpr> args,
                                                     std::size_t count, bool distinct, bool star, std::uint64_t line,
                                                     std::uint64_t column) {
  const planner::AggregateDescriptor* p = portable(name);
  // Callers have to ask is_portable_aggregate_name first; an unknown name is a fault in the
  // planner and not an error for the user.
  if (p == nullptr) quivel_core::internal_fault(fmt::format("'{}' is no portable aggregate", name));
  if (distinct || star) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("{} does not support DISTINCT or *", ascii_upper(name))));
  }
  // Has to come before the reads of args[0] and args[1] below. `count` is the caller's figure, and
  // `args` must hold that many expressions.
  if (count != p->arguments) {
    return std::unexpected(
        mismatch_at_call(fmt::format("{} argument(s)", p->arguments), arguments_text(count), line, column));
  }
  for (const auto& arg : args) {
    const RT& t = arg.resolved_type;
    // An argument of type Null passes under every rule, so a bare NULL is accepted where a number
    // or a boolean is asked for.
    if (t.is<RT::Null>()) continue;
    // The row has one rule for all its arguments, so a second argument has to meet it just like
    // the first.
    switch (p->rule) {
      case AggregateArguments::Numeric:
        if (!is_float_or_integer(t)) return std::unexpected(mismatch_at_call("numeric aggregate argument", t.type_name(), line, column));
        break;
      case AggregateArguments::Bitwise:
        if (!t.is<RT::Integer>() && !t.is<RT::BigInt>()) {
          return std::unexpected(mismatch_at_call("INTEGER or BIGINT", t.type_name(), line, column));
        }
        break;
      case AggregateArguments::Boolean:
        if (!t.is<RT::Boolean>()) return std::unexpected(mismatch_at_call("BOOLEAN", t.type_name(), line, column));
        break;
      case AggregateArguments::Any:
        break;
    }
  }
  // Only the check matters here and the value is dropped; portable_function reads the fraction
  // again when the aggregate is built.
  if (name == "quantile_cont") QUIVEL_TRY(percentile_fraction_named(name, args[1]));
  switch (p->result) {
    case AggregateResult::Double: return RT::Double{};
    case AggregateResult::BigInt: return RT::BigInt{};
    case AggregateResult::Boolean: return RT::Boolean{};
    // If the first argument is a bare NULL, the result type is Null too.
    case AggregateResult::FirstArgument: return args[0].resolved_type;
  }
  // The switch returns for each result kind it lists; this line gives a defined result for any
  // other value.
  return RT::Double{};
}

PlannerResult<double> percentile_fraction_named(std::string_view name, const TypedExpr& fraction) {
  const TypedExpr* literal = &fraction;
  bool negate = false;
  // Takes off one minus sign, so that -0.25 is read as a number and fails with the range message
  // rather than as no literal. A second minus leaves another UnaryOp, which is no literal.
  if (const auto* minus = std::get_if<typed_expr::UnaryOp>(&fraction.kind); minus && minus->op == ast::UnaryOp::Minus) {
    literal = &*minus->operand;
    negate = true;
  }
  const auto* lit = std::get_if<typed_expr::Literal>(&literal->kind);
  const auto* number = lit ? std::get_if<ast::literal::Number>(&lit->value) : nullptr;
  std::optional<double> value;
  if (number != nullptr) {
    // Decimal float syntax with an optional sign; NaN and infinity parse
    // and then fail the range test.
    std::string_view text = number->value;
    // std::from_chars accepts a leading "-" but no "+", so the plus is removed by hand. Emptying
    // the text for "+-" keeps "+-0.5" from being read as -0.5.
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      if (!text.empty() && text.front() == '-') text = {};
    }
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number has to use up the whole text, or "0.5x" would pass as 0.5. One too large for a
    // double, such as 1e999, sets ec and is reported as no numeric literal.
    if (!text.empty() && ec == std::errc{} && end == text.data() + text.size()) value = negate ? -parsed : parsed;
  }
  if (!value) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("{} fraction must be a numeric literal", ascii_upper(name))));
  }
  // The test is a negated "inside the range" because comparisons with NaN are false; asking for
  // below 0 or above 1 would let NaN through. Both ends, 0 and 1, are allowed.
  if (!(*value >= 0.0 && *value <= 1.0)) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("{} fraction must be between 0 and 1", ascii_upper(name))));
  }
  return *value;
}

TypeChecker::TypeResult TypeChecker::check_avg(std::span<const TypedExpr> args, std::size_t count, bool star,
                                               std::uint64_t line, std::uint64_t column) {
  if (star) return std::unexpected(mismatch_at_call("numeric argument", "COUNT(*) style", line, column));
  // Comes before the read of args[0], which needs at least one element.
  if (count != 1) return std::unexpected(mismatch_at_call("1 argument", arguments_text(count), line, column));
  const RT& t = args[0].resolved_type;
  // The mean of decimals is a decimal with at least six fractional digits,
  // the type the aggregate operator produces.
  if (const auto* d = t.get_if<RT::Decimal>()) {
    // aggregate_parts works out this type a second time, so a change to the rule has to be made in
    // both places.
    return RT::Decimal{38, std::max<std::uint8_t>(d->scale, 6)};
  }
  // A bare NULL is typed like a number, so avg(NULL) is a Double and no error.
  if (is_float_or_integer(t) || t.is<RT::Null>()) return RT::Double{};
  return std::unexpected(mismatch_at("numeric", args[0]));
}

TypeChecker::TypeResult TypeChecker::check_min_max(std::span<const TypedExpr> args, std::size_t count, bool star,
                                                   std::uint64_t line, std::uint64_t column) {
  if (star) return std::unexpected(mismatch_at_call("argument", "COUNT(*) style", line, column));
  if (count != 1) return std::unexpected(mismatch_at_call("1 argument", arguments_text(count), line, column));
  // Vector is the one type refused here; any other, Null included, goes through and becomes the
  // result type unchanged.
  if (args[0].resolved_type.is<RT::Vector>()) return std::unexpected(mismatch_at("comparable", args[0]));
  return args[0].resolved_type;
}

// Takes no argument list because every argument type is accepted; only the count and the star
// matter.
TypeChecker::TypeResult TypeChecker::check_json_group_array(std::size_t count, bool star, std::uint64_t line,
                                                            std::uint64_t column) {
  if (count != 1 || star) return std::unexpected(mismatch_at_call("1 argument", arguments_text(count), line, column));
  return RT::Text{};
}

TypeChecker::TypeResult TypeChecker::check_json_group_object(std::span<const TypedExpr> args, std::size_t count,
                                                             bool star, std::uint64_t line, std::uint64_t column) {
  if (count != 2 || star) return std::unexpected(mismatch_at_call("2 arguments", arguments_text(count), line, column));
  const RT& key = args[0].resolved_type;
  // The key must be text, though a bare NULL is let through at this point. The second argument,
  // the value, may have any type.
  if (!key.is<RT::Text>() && !key.is<RT::Null>()) return std::unexpected(mismatch_at("Text", args[0]));
  return RT::Text{};
}

// `args` holds the fraction alone, while the values to rank come from `within_group`. `name` has
// to be in lower case: the comparison below is exact, and another spelling of percentile_cont
// would get the sort key's type.
TypeChecker::TypeResult TypeChecker::check_percentile(std::string_view name, std::span<const TypedExpr> args,
                                                      std::size_t count, std::span<const SortExpr> within_group,
                                                      std::uint64_t line, std::uint64_t column) {
  if (count != 1) return std::unexpected(mismatch_at_call("1 argument", arguments_text(count), line, column));
  // The value is dropped, since the type does not depend on it; aggregate_parts reads the same
  // literal again for the function value.
  QUIVEL_TRY(percentile_fraction_named(name, args[0]));
  // Also guards the front() in the last line, which an empty list would make undefined.
  if (within_group.size() != 1) {
    return std::unexpected(PlannerError::invalid_expression(fmt::format(
        "{} requires WITHIN GROUP (ORDER BY ...) with exactly one sort expression", ascii_upper(name))));
  }
  // An interpolated percentile lies between two values, so it is a Double
  // whatever the ordering key; the discrete one is one of the values.
  if (name == "percentile_cont") return RT::Double{};
  return within_group.front().expr.resolved_type;
}

}  // namespace quivel_sql
