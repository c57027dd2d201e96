// Window calls: their shape before the arguments are typed, the argument
// and result rules after, and an explicit frame against the function and
// the window's ORDER BY.

#include <fmt/format.h>

#include <string>

#include "core/try.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {

using RT = ResolvedType;

// Converts only ASCII a to z, so the spelling in messages does not depend on the locale and other
// bytes pass through unchanged.
std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An argument typed as NULL passes wherever an integer is wanted, so a bare NULL is not a type
// error in the checks below.
bool is_integer_or_null(const RT& t) { return t.is<RT::Integer>() || t.is<RT::BigInt>() || t.is<RT::Null>(); }

PlannerError mismatch_at(std::string_view expected, const TypedExpr& arg) {
  return PlannerError::type_mismatch(expected, arg.resolved_type.type_name(), arg.span.start.line,
                                     arg.span.start.column);
}

// CURRENT ROW and the two UNBOUNDED bounds carry no distance, so they do not count here.
bool is_offset_bound(const ast::WindowFrameBound& b) {
  return std::holds_alternative<ast::frame_bound::Preceding>(b) || std::holds_alternative<ast::frame_bound::Following>(b);
}

}  // namespace

// DISTINCT and star are refused before the count is compared, so such a call gets the message
// about its form even when its count is also wrong.
PlannerResult<void> validate_exact_window_call(std::string_view name, std::size_t count, std::size_t expected,
                                               bool distinct, bool star) {
  if (distinct) return invalid(fmt::format("{}() window function does not support DISTINCT", upper(name)));
  if (star) return invalid(fmt::format("{}() window function does not support a star argument", upper(name)));
  if (count == expected) return {};
  // Indexed by the expected count: 1 gives "one argument". From 3 up the number itself is printed,
  // which also keeps the index inside the array.
  static constexpr std::string_view kWords[] = {"no arguments", "one argument", "two arguments"};
  const std::string words = expected < 3 ? std::string(kWords[expected]) : fmt::format("{} arguments", expected);
  return invalid(fmt::format("{}() window function takes {}", upper(name), words));
}

PlannerResult<void> validate_offset_window_call(std::string_view name, std::size_t count, bool distinct, bool star) {
  if (distinct) return invalid(fmt::format("{}() window function does not accept DISTINCT", upper(name)));
  if (star) return invalid(fmt::format("{}() window function does not accept a star argument", upper(name)));
  if (count >= 1 && count <= 3) return {};
  return invalid(fmt::format("{}() window function expects 1 to 3 arguments", upper(name)));
}

// Only the type is examined here; the argument's value is not looked at.
PlannerResult<void> validate_positive_integer_argument(std::string_view name, const TypedExpr& arg) {
  if (is_integer_or_null(arg.resolved_type)) return {};
  return std::unexpected(mismatch_at(fmt::format("positive INTEGER {} argument", upper(name)), arg));
}

// Settles one type for the value and the optional default, then rewrites both in `args` to it.
// `args` must hold at least `count` entries, since args[1] and args[2] are read on the strength of
// `count` alone.
TypeChecker::TypeResult TypeChecker::infer_offset_window_result_type(std::string_view name,
                                                                     std::vector<TypedExpr>& args,
                                                                     std::size_t count) {
  if (count == 0 || args.empty()) return invalid(fmt::format("{}() window function expects 1 to 3 arguments", upper(name)));
  if (count >= 2 && !is_integer_or_null(args[1].resolved_type)) {
    return std::unexpected(mismatch_at("INTEGER offset", args[1]));
  }
  RT result = args[0].resolved_type;
  if (count == 3) {
    const RT& v = args[0].resolved_type;
    const RT& d = args[2].resolved_type;
    const auto& at = args[2].span.start;
    // A NULL value takes the default's type, so two NULLs leave the result NULL.
    if (v.is<RT::Null>()) {
      result = d;
    } else if (d.is<RT::Null>() || d == v) {
      result = v;
    } else if (!v.is_numeric() || !d.is_numeric()) {
      // The value's type is tried first, so it wins when casts exist in both directions.
      if (d.can_cast_to(v)) {
        result = v;
      } else if (v.can_cast_to(d)) {
        result = d;
      } else {
        return std::unexpected(PlannerError::type_mismatch(v.type_name(), d.type_name(), at.line, at.column));
      }
    } else {
      // Two different numeric types get the type arithmetic on them would have, rather than one
      // side's by preference.
      QUIVEL_TRY_ASSIGN(result, check_arithmetic_op(v, d, at.line, at.column));
    }
  }
  // Done only once the result is final, as the branches above read the original types. The offset
  // in args[1] is left as typed.
  coerce_case_result(args[0], result);
  if (count == 3) coerce_case_result(args[2], result);
  return result;
}

// The three names are compared in lower case, so `name` must arrive that way. The checks run from
// the function to the ORDER BY to the bounds, and the first failure is the one reported.
PlannerResult<void> validate_window_frame(std::string_view name, const ast::WindowFrame& frame,
                                          std::span<const SortExpr> order_by) {
  if (!is_aggregate_name(name) && name != "first_value" && name != "last_value" && name != "nth_value") {
    return invalid(fmt::format(
        "explicit window frames are only supported for aggregate functions and FIRST_VALUE/LAST_VALUE/NTH_VALUE, "
        "not {}()",
        upper(name)));
  }
  if (order_by.empty()) return invalid("explicit ROWS/RANGE window frames require ORDER BY for deterministic evaluation");
  namespace fb = ast::frame_bound;
  if (std::holds_alternative<fb::UnboundedFollowing>(frame.start_bound)) {
    return invalid("window frame start cannot be UNBOUNDED FOLLOWING");
  }
  if (std::holds_alternative<fb::UnboundedPreceding>(frame.end_bound)) {
    return invalid("window frame end cannot be UNBOUNDED PRECEDING");
  }
  // Bounds are compared by kind, not by distance: CURRENT ROW to 1 PRECEDING is refused, while 1
  // PRECEDING to 3 PRECEDING passes here.
  const bool start_current = std::holds_alternative<fb::CurrentRow>(frame.start_bound);
  const bool start_following = std::holds_alternative<fb::Following>(frame.start_bound);
  const bool end_preceding = std::holds_alternative<fb::Preceding>(frame.end_bound);
  const bool end_current = std::holds_alternative<fb::CurrentRow>(frame.end_bound);
  if ((start_current && end_preceding) || (start_following && (end_preceding || end_current))) {
    return invalid("window frame bounds are reversed");
  }
  // A RANGE offset is a distance in the sort key's value, which needs a single numeric key. ROWS
  // offsets count rows, and RANGE with only CURRENT ROW or UNBOUNDED bounds measures no distance,
  // so both accept several keys of other types.
  if (frame.units == ast::WindowFrameUnits::Range &&
      (is_offset_bound(frame.start_bound) || is_offset_bound(frame.end_bound))) {
    if (order_by.size() != 1) return invalid("RANGE offset frames require exactly one ORDER BY expression");
    const RT& key = order_by.front().expr.resolved_type;
    if (!key.is_numeric()) {
      return invalid(fmt::format("RANGE offset ORDER BY expression must be numeric, found {}", key.debug_text()));
    }
  }
  return {};
}

}  // namespace quivel_sql
