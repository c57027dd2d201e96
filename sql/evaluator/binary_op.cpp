/*
 * Applies one binary operator to two computed values: eval_binary_values_read picks a helper by
 * operator family, and each helper settles NULLs, checks kinds and returns a value or an
 * ExecutorError. Arithmetic goes through an ordered chain of same-width integers, decimals, NULLs,
 * temporal pairs and last a common numeric domain, where an empty optional means "not mine, try
 * the next step" and an error inside it is final. The six comparisons share compare, which reduces
 * both operands to a partial ordering and tests the operator against it. No state is kept between
 * calls, and integer, decimal and calendar results that do not fit are reported instead of
 * wrapping.
 */
#include "sql/evaluator/binary_op.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/calendar.h"
#include "core/internal_fault.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/ordering.h"

namespace quivel_sql::evaluator::binary_op {

namespace {

using V = SqlValue;
using RT = ResolvedType;
using Op = ast::BinaryOp;
namespace cal = quivel_core::calendar;

// 24 * 3,600 * 1,000,000. Dates count days while timestamps and times count microseconds, so this
// constant converts between the two.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// An unexpected converts to an ExecutorResult of whatever value type, so helpers with different
// results can all return these.
std::unexpected<ExecutorError> overflow() { return fail(EvaluationError::IntegerOverflow{}); }
std::unexpected<ExecutorError> division_by_zero() { return fail(EvaluationError::DivisionByZero{}); }
std::unexpected<ExecutorError> mismatch(std::string_view expected, const V& left, const V& right) {
  return std::unexpected(type_mismatch(expected, left, right));
}

bool is_integer(const V& v) { return v.is<V::Integer>() || v.is<V::BigInt>(); }

// Integer and BigInt only.
std::int64_t integer_value(const V& v) {
  if (const auto* i = v.get_if<V::Integer>()) return i->value;
  // Dereferenced unchecked: callers establish is_integer, or an integer pairing, first.
  return v.get_if<V::BigInt>()->value;
}

// ---- decimal arithmetic ----

// Integer and BigInt take part as coefficients of scale 0.
std::optional<DecimalValue> decimal_operand(const V& v) {
  if (const auto* d = v.get_if<V::Decimal>()) return *d;
  if (is_integer(v)) return DecimalValue{integer_value(v), 0};
  // Float and Double have no exact decimal form here. Arithmetic then falls through to a mismatch,
  // while order compares both sides as doubles.
  return std::nullopt;
}

// To the result scale, rounding half away from zero. Dropping more digits
// than a 128-bit coefficient has leaves zero, which the power of ten that
// rescale divides by could not express.
ExecutorResult<SqlValue> finish_decimal(DecimalValue value, const RT::Decimal& type) {
  std::optional<DecimalValue> out;
  // A coefficient's magnitude is at most 2^127, about 1.7e38. Dropping 39 digits leaves at most
  // 0.17, which rounds to 0; dropping 38 can leave 1.7, which rounds to 2, so that case still
  // needs rescale.
  if (type.scale < value.scale && value.scale - type.scale > 38) {
    out = DecimalValue{0, type.scale};
  } else {
    out = value.rescale(type.scale);
  }
  // Precision is checked after rounding, because rounding can add a digit: 9.99 as DECIMAL(2,1)
  // becomes 10.0, which needs three digits and overflows.
  if (!out || !out->fits_precision(type.precision)) return overflow();
  return SqlValue(*out);
}

// Add, Sub and Mul compute exactly and round once, in finish_decimal: 1.25 * 0.5 is 625 at scale
// 3, which a result scale of 2 turns into 0.63. Div has no exact form in general, so it aims at
// the result scale directly and rounds by its remainder.
ExecutorResult<SqlValue> decimal_binary(Op op, const DecimalValue& a, const DecimalValue& b, const RT::Decimal& type) {
  switch (op) {
    case Op::Add:
    case Op::Sub: {
      // Raising both to the larger scale drops no digits: 1.5 + 0.25 is added as 150 + 25 = 175 at
      // scale 2. The raised coefficient may outgrow 128 bits, hence the check on x and y.
      const std::uint8_t scale = std::max(a.scale, b.scale);
      const auto x = a.rescale(scale);
      const auto y = b.rescale(scale);
      Int128 sum;
      if (!x || !y) return overflow();
      const bool overflowed = op == Op::Add ? __builtin_add_overflow(x->coefficient, y->coefficient, &sum)
                                            : __builtin_sub_overflow(x->coefficient, y->coefficient, &sum);
      if (overflowed) return overflow();
      return finish_decimal(DecimalValue{sum, scale}, type);
    }
    case Op::Mul: {
      Int128 product;
      unsigned scale = 0;
      // A scale beyond the 8-bit field cannot be held, let alone rescaled.
      if (__builtin_mul_overflow(a.coefficient, b.coefficient, &product) ||
          __builtin_add_overflow(unsigned{a.scale}, unsigned{b.scale}, &scale) ||
          scale > std::numeric_limits<std::uint8_t>::max()) {
        return overflow();
      }
      return finish_decimal(DecimalValue{product, static_cast<std::uint8_t>(scale)}, type);
    }
    case Op::Div: {
      if (b.coefficient == 0) return division_by_zero();
      // Zero is answered before any scaling, since scaling the divisor or a large k could report
      // an overflow for a quotient that is plainly 0.
      if (a.coefficient == 0) return finish_decimal(DecimalValue{0, type.scale}, type);
      // Scale the dividend or the divisor so that the integer quotient has
      // the result's scale.
      const int k = int{type.scale} + int{b.scale} - int{a.scale};
      // c * 10^by, as rescaling from scale 0 computes it.
      const auto scaled = [](Int128 c, int by) -> std::optional<Int128> {
        // k adds two scales and can pass 255, which the narrowing cast below would wrap to a
        // different power of ten.
        if (by > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
        const auto r = DecimalValue{c, 0}.rescale(static_cast<std::uint8_t>(by));
        if (!r) return std::nullopt;
        return r->coefficient;
      };
      // For 1.00 / 3 at result scale 4, k = 4 + 0 - 2 = 2: the dividend 100 becomes 10000, and
      // 10000 / 3 = 3333 reads as 0.3333. With a negative k the divisor is multiplied instead of
      // the dividend divided, so no digit is lost before the rounding below.
      const auto dividend = k >= 0 ? scaled(a.coefficient, k) : std::optional(a.coefficient);
      const auto divisor = k < 0 ? scaled(b.coefficient, -k) : std::optional(b.coefficient);
      if (!dividend || !divisor) return overflow();
      const Int128 n = *dividend;
      const Int128 d = *divisor;
      // This quotient would be 2^127, one more than Int128 holds, and both / and % are undefined
      // for it.
      if (n == std::numeric_limits<Int128>::min() && d == -1) return overflow();
      // Division truncates toward zero, so the correction below always moves the quotient away
      // from zero.
      Int128 q = n / d;
      const Int128 r = n % d;
      using U = unsigned __int128;
      const U abs_r = r < 0 ? U(0) - U(r) : U(r);
      // d may be the smallest Int128, whose magnitude only the unsigned type can hold; subtracting
      // from zero in U avoids a signed overflow.
      const U abs_d = d < 0 ? U(0) - U(d) : U(d);
      // Twice the remainder at least the divisor, without doubling it.
      if (abs_r >= abs_d - abs_r) {
        // The sign comes from the operands because q may be 0 and carry none: -1 / 2 truncates to
        // 0 and must round to -1.
        const Int128 unit = (n < 0) != (d < 0) ? -1 : 1;
        if (__builtin_add_overflow(q, unit, &q)) return overflow();
      }
      const DecimalValue out{q, type.scale};
      // q already has the result's scale, so only the precision is left to check, again after
      // rounding.
      if (!out.fits_precision(type.precision)) return overflow();
      return SqlValue(out);
    }
    default:
      quivel_core::internal_fault("decimal arithmetic on a non-arithmetic operator");
  }
}

// ---- temporal arithmetic ----

// `day` plus `months` calendar months, the day of month clamped to the
// month's last day; none outside the calendar.
std::optional<std::int64_t> add_months(std::int64_t day, std::int32_t months) {
  // Returned without a calendar check; both callers check the day they end up with.
  if (months == 0) return day;
  if (months == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  const cal::CivilDate civil = cal::civil_from_days(day);
  // Months are counted from year 0 with January as 0, so dividing by 12 splits them again.
  // 2024-01-31 plus 1 month: 24288 + 0 + 1 = 24289, which is year 2024, remainder 1, so February,
  // and day 31 is clamped to 29. The floor forms keep the month in 1 to 12 when the total is
  // negative. Clamping cannot be undone: taking the month off again gives January 29.
  const std::int64_t total = civil.year * 12 + (civil.month - 1) + months;
  const std::int64_t year = cal::floor_div(total, 12);
  const auto month = static_cast<unsigned>(cal::floor_mod(total, 12) + 1);
  if (year < cal::kMinYear || year > cal::kMaxYear) return std::nullopt;
  return cal::days_from_civil(year, month, std::min(civil.day, cal::days_in_month(year, month)));
}

ExecutorResult<SqlValue> add_date_interval(const V& date, const IntervalValue& iv, const V& shown_interval) {
  // A date has no time of day to take the rest: 48 hours count as two days, 36 hours are a
  // mismatch.
  if (iv.micros % kMicrosPerDay != 0) return mismatch("DATE with whole-day INTERVAL", date, shown_interval);
  const auto moved = add_months(date.get_if<V::Date>()->days, iv.months);
  if (!moved) return overflow();
  // Cannot overflow 64 bits: the interval's days have 32 bits and its microseconds make at most
  // about 107 million days.
  const std::int64_t day = *moved + iv.days + iv.micros / kMicrosPerDay;
  // The day must lie in the calendar and also fit the 32-bit field of Date, or the cast below
  // would change it.
  if (!cal::in_range(day) || day < std::numeric_limits<std::int32_t>::min() ||
      day > std::numeric_limits<std::int32_t>::max()) {
    return overflow();
  }
  return SqlValue(V::Date{static_cast<std::int32_t>(day)});
}

// None when the interval has months, which a time of day cannot take.
std::optional<ExecutorResult<SqlValue>> add_time_interval(std::int64_t time, const IntervalValue& iv) {
  if (iv.months != 0) return std::nullopt;
  std::int64_t total;
  std::int64_t sum;
  // Checked because 32-bit days in microseconds can pass 64 bits: 2^31 days are about 1.9e20.
  if (__builtin_mul_overflow(std::int64_t{iv.days}, kMicrosPerDay, &total) ||
      __builtin_add_overflow(total, iv.micros, &total) || __builtin_add_overflow(time, total, &sum)) {
    return overflow();
  }
  // A time of day wraps around midnight, so whole days vanish: 23:00 plus 2 hours is 01:00.
  // floor_mod keeps the result non-negative, making 01:00 minus 2 hours 23:00.
  return SqlValue(V::Time{cal::floor_mod(sum, kMicrosPerDay)});
}

// Each field negated; none when one holds its type's smallest value.
std::optional<IntervalValue> negated(const IntervalValue& iv) {
  IntervalValue out;
  if (__builtin_sub_overflow(0, iv.months, &out.months) || __builtin_sub_overflow(0, iv.days, &out.days) ||
      __builtin_sub_overflow(std::int64_t{0}, iv.micros, &out.micros)) {
    return std::nullopt;
  }
  return out;
}

// `temporal` plus `iv`: Timestamp, Date, Time or Interval on the left. The
// interval value as written is kept for messages.
std::optional<ExecutorResult<SqlValue>> add_interval(const V& temporal, const IntervalValue& iv,
                                                     const V& shown_interval) {
  switch (temporal.kind()) {
    case V::Kind::Timestamp:
      return add_timestamp_interval(temporal.get_if<V::Timestamp>()->micros, iv.months, iv.days, iv.micros);
    case V::Kind::Date: return add_date_interval(temporal, iv, shown_interval);
    case V::Kind::Time: return add_time_interval(temporal.get_if<V::Time>()->micros, iv);
    case V::Kind::Interval: {
      const IntervalValue& a = *temporal.get_if<V::Interval>();
      IntervalValue out;
      // The three fields add separately with no carry, because a month has no fixed number of
      // days: 20 hours plus 10 hours stays 30 hours of microseconds, not 1 day and 6 hours.
      if (__builtin_add_overflow(a.months, iv.months, &out.months) ||
          __builtin_add_overflow(a.days, iv.days, &out.days) ||
          __builtin_add_overflow(a.micros, iv.micros, &out.micros)) {
        return overflow();
      }
      return SqlValue(out);
    }
    default: return std::nullopt;
  }
}

// None when the pairing is not temporal; the numeric step decides then.
std::optional<ExecutorResult<SqlValue>> temporal(Op op, const V& left, const V& right) {
  // An interval on the right is tried with whatever is on the left; add_interval declines the
  // kinds it does not know.
  if (const auto* iv = right.get_if<V::Interval>()) {
    if (op == Op::Add) return add_interval(left, *iv, right);
    // Subtraction is addition of the negated interval, so the month clamping and range checks
    // exist once.
    const auto minus = negated(*iv);
    if (!minus) return std::nullopt;
    return add_interval(left, *minus, right);
  }
  if (op == Op::Add) {
    if (const auto* iv = left.get_if<V::Interval>()) {
      // Two intervals were taken above, so only a point in time is left to accept. The operands
      // swap because this addition commutes; interval minus date has no meaning and finds no case
      // below.
      if (right.is<V::Timestamp>() || right.is<V::Date>() || right.is<V::Time>()) return add_interval(right, *iv, left);
    }
    return std::nullopt;
  }
  // Only Sub gets this far, with no interval on the right: the difference of two like temporal
  // values.
  if (left.kind() != right.kind()) return std::nullopt;
  std::int64_t diff;
  switch (left.kind()) {
    case V::Kind::Timestamp:
      if (__builtin_sub_overflow(left.get_if<V::Timestamp>()->micros, right.get_if<V::Timestamp>()->micros, &diff)) {
        return overflow();
      }
      // The difference is never expressed in months or days: 2024-03-01 minus 2024-02-01 as
      // timestamps is 29 days' worth of microseconds.
      return SqlValue(IntervalValue{0, 0, diff});
    case V::Kind::Time:
      if (__builtin_sub_overflow(left.get_if<V::Time>()->micros, right.get_if<V::Time>()->micros, &diff)) {
        return overflow();
      }
      return SqlValue(IntervalValue{0, 0, diff});
    case V::Kind::Date: {
      std::int32_t days;
      if (__builtin_sub_overflow(left.get_if<V::Date>()->days, right.get_if<V::Date>()->days, &days)) {
        return overflow();
      }
      // Dates differ by whole days, so the result goes in the days field, unlike the microseconds
      // of the cases above.
      return SqlValue(IntervalValue{0, days, 0});
    }
    default: return std::nullopt;
  }
}

// ---- integer and float arithmetic ----

enum class Domain { I32, I64, F32, F64 };

// The one domain two plain numeric operands are computed in.
std::optional<Domain> pairing(const V& left, const V& right) {
  // Ranks order the kinds by width, integers below floats, and -1 marks a kind with no plain
  // arithmetic.
  const auto rank = [](const V& v) -> int {
    switch (v.kind()) {
      case V::Kind::Integer: return 0;
      case V::Kind::BigInt: return 1;
      case V::Kind::Float: return 2;
      case V::Kind::Double: return 3;
      default: return -1;
    }
  };
  const int l = rank(left), r = rank(right);
  if (l < 0 || r < 0) return std::nullopt;
  if (l <= 1 && r <= 1) return l == 0 && r == 0 ? Domain::I32 : Domain::I64;
  // Only two Floats stay in 32 bits. An Integer with a Float goes to F64, since a float's 24-bit
  // significand cannot hold 16777217 while a double holds every 32-bit integer.
  if (l == 2 && r == 2) return Domain::F32;
  return Domain::F64;
}

double as_double(const V& v) {
  switch (v.kind()) {
    case V::Kind::Integer: return v.get_if<V::Integer>()->value;
    // Rounds beyond 2^53, so BigInt arithmetic with a float is approximate; numeric_order avoids
    // this conversion for integers.
    case V::Kind::BigInt: return static_cast<double>(v.get_if<V::BigInt>()->value);
    case V::Kind::Float: return v.get_if<V::Float>()->value;
    default: return v.get_if<V::Double>()->value;
  }
}

template <class I>
ExecutorResult<I> integer_arithmetic(Op op, I a, I b) {
  I out;
  switch (op) {
    case Op::Add:
      if (__builtin_add_overflow(a, b, &out)) return overflow();
      return out;
    case Op::Sub:
      if (__builtin_sub_overflow(a, b, &out)) return overflow();
      return out;
    case Op::Mul:
      if (__builtin_mul_overflow(a, b, &out)) return overflow();
      return out;
    case Op::Div:
    case Op::Mod:
      if (b == 0) return division_by_zero();
      if (a == std::numeric_limits<I>::min() && b == -1) return overflow();
      // Both truncate toward zero: -7 / 2 is -3 and -7 % 2 is -1, the remainder taking the
      // dividend's sign.
      return op == Op::Div ? a / b : a % b;
    default: quivel_core::internal_fault("integer arithmetic on a non-arithmetic operator");
  }
}

template <class F>
ExecutorResult<F> float_arithmetic(Op op, F a, F b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div:
      // Also true for -0.0. This is the only error here: a result too large becomes an infinity.
      if (b == F{0}) return division_by_zero();
      return a / b;
    default: quivel_core::internal_fault("float arithmetic on a non-arithmetic operator");
  }
}

// R is named by the caller and T is deduced, so the result kind follows the domain computed in.
template <class R, class T>
ExecutorResult<SqlValue> wrap(ExecutorResult<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return SqlValue(R{*r});
}

ExecutorResult<SqlValue> arithmetic(Op op, const V& left, const V& right, const RT* result_type) {
  // Integers of one width, the commonest operands (`v + 1`), can be none of
  // the decimal, NULL or temporal cases below.
  if (left.kind() == right.kind()) {
    if (const auto* a = left.get_if<V::Integer>()) {
      return wrap<V::Integer>(integer_arithmetic<std::int32_t>(op, a->value, right.get_if<V::Integer>()->value));
    }
    if (const auto* a = left.get_if<V::BigInt>()) {
      return wrap<V::BigInt>(integer_arithmetic<std::int64_t>(op, a->value, right.get_if<V::BigInt>()->value));
    }
  }
  if (left.is<V::Decimal>() || right.is<V::Decimal>()) {
    // Settled before the result type is looked at, so a NULL beside a decimal gives NULL even when
    // no DECIMAL type was passed.
    if (left.is_null() || right.is_null()) return SqlValue{};
    const auto* type = result_type != nullptr ? result_type->get_if<RT::Decimal>() : nullptr;
    const auto a = decimal_operand(left);
    const auto b = decimal_operand(right);
    // Otherwise control falls through, and as Decimal has no rank in pairing, the operation ends
    // as a "Numeric" mismatch.
    if (type != nullptr && a && b) return decimal_binary(op, *a, *b, *type);
  }
  // Comes before the kind checks, so NULL plus a text is NULL and not a mismatch.
  if (left.is_null() || right.is_null()) return SqlValue{};
  if (op == Op::Add || op == Op::Sub) {
    // An overflow or mismatch found inside is returned as is; only an empty optional goes on to
    // the numeric step. Mul and Div skip this, so an interval times 2 is a mismatch.
    if (auto t = temporal(op, left, right)) return std::move(*t);
  }
  const auto domain = pairing(left, right);
  if (!domain) return mismatch("Numeric", left, right);
  switch (*domain) {
    case Domain::I32:
      return wrap<V::Integer>(
          integer_arithmetic<std::int32_t>(op, left.get_if<V::Integer>()->value, right.get_if<V::Integer>()->value));
    case Domain::I64:
      return wrap<V::BigInt>(integer_arithmetic<std::int64_t>(op, integer_value(left), integer_value(right)));
    case Domain::F32:
      return wrap<V::Float>(float_arithmetic<float>(op, left.get_if<V::Float>()->value, right.get_if<V::Float>()->value));
    case Domain::F64:
      return wrap<V::Double>(float_arithmetic<double>(op, as_double(left), as_double(right)));
  }
  quivel_core::internal_fault("numeric domain out of range");
}

ExecutorResult<SqlValue> modulo(const V& left, const V& right) {
  if (left.is_null() || right.is_null()) return SqlValue{};
  if (!is_integer(left) || !is_integer(right)) return mismatch("Integer/BigInt", left, right);
  if (left.is<V::Integer>() && right.is<V::Integer>()) {
    return wrap<V::Integer>(integer_arithmetic<std::int32_t>(Op::Mod, left.get_if<V::Integer>()->value,
                                                             right.get_if<V::Integer>()->value));
  }
  // One BigInt operand is enough to make the result a BigInt, however small.
  return wrap<V::BigInt>(integer_arithmetic<std::int64_t>(Op::Mod, integer_value(left), integer_value(right)));
}

// ---- logic, text and bits ----

// A logic operand: a truth value, or a value of another kind.
enum class Logic { False, True, Null, Other };

Logic logic_operand(const V& v) {
  if (v.is_null()) return Logic::Null;
  if (const auto* b = v.get_if<V::Boolean>()) return b->value ? Logic::True : Logic::False;
  return Logic::Other;
}

// FALSE AND anything and TRUE OR anything decide without the right operand.
ExecutorResult<SqlValue> logic(Op op, const V& left, const V& right) {
  // The operand that settles the result alone; AND and OR then share the rest of the function.
  const Logic decisive = op == Op::And ? Logic::False : Logic::True;
  const Logic l = logic_operand(left);
  // Returned before the right side's kind is checked, so FALSE AND 5 is FALSE, whereas 5 AND FALSE
  // is a mismatch.
  if (l == decisive) return SqlValue::boolean(decisive == Logic::True);
  const Logic r = logic_operand(right);
  if (l == Logic::Other || r == Logic::Other) return mismatch("Boolean", left, right);
  // Left is the other constant or NULL: a decisive right wins, otherwise
  // the constant passes the right through and NULL stays NULL.
  if (r == decisive) return SqlValue::boolean(decisive == Logic::True);
  // NULL AND FALSE has already been answered as FALSE, so here NULL meets TRUE under AND, or FALSE
  // under OR, and the result is unknown.
  if (l == Logic::Null || r == Logic::Null) return SqlValue{};
  // Both sides are now the constant that does not decide: TRUE AND TRUE is TRUE, FALSE OR FALSE is
  // FALSE.
  return SqlValue::boolean(r == Logic::True);
}

// Takes its operands by value so that the right text can be appended to the left one's own buffer;
// a caller that moves its strings in saves the copy.
ExecutorResult<SqlValue> concat(V left, V right) {
  if (left.is_null() || right.is_null()) return SqlValue{};
  auto* l = left.get_if<V::Text>();
  const auto* r = right.get_if<V::Text>();
  if (l == nullptr || r == nullptr) return mismatch("Text", left, right);
  // l points into left, so this changes the value returned below.
  l->value += r->value;
  return left;
}

ExecutorResult<SqlValue> bitwise(Op op, const V& left, const V& right) {
  if (left.is_null() || right.is_null()) return SqlValue{};
  if (!is_integer(left) || !is_integer(right)) return mismatch("Integer/BigInt", left, right);
  const auto apply = [op](auto a, auto b) {
    switch (op) {
      case Op::BitAnd: return a & b;
      case Op::BitOr: return a | b;
      default: return a ^ b;
    }
  };
  if (left.is<V::Integer>() && right.is<V::Integer>()) {
    return SqlValue::integer(apply(left.get_if<V::Integer>()->value, right.get_if<V::Integer>()->value));
  }
  // The Integer side is sign-extended, so -1 & 4294967296 keeps all of the BigInt and gives
  // 4294967296.
  return SqlValue::bigint(apply(integer_value(left), integer_value(right)));
}

ExecutorResult<SqlValue> shift(Op op, const V& left, const V& right) {
  if (left.is_null() || right.is_null()) return SqlValue{};
  if (!is_integer(right)) return mismatch("Integer/BigInt", left, right);
  // The kind of the amount counts too: an Integer 1 shifted left by a BigInt 40 is computed in 64
  // bits and gives 1099511627776.
  const bool narrow = left.is<V::Integer>() && right.is<V::Integer>();
  const std::int64_t amount = integer_value(right);
  // Must precede the shifts below, which are undefined for a negative amount or one as large as
  // the shifted type's width.
  if (amount < 0 || amount >= (narrow ? 32 : 64)) return overflow();
  if (!is_integer(left)) return mismatch("Integer/BigInt", left, SqlValue::integer(0));
  const std::int64_t value = integer_value(left);
  if (op == Op::ShiftRight) {
    // The shift copies the sign bit, so it rounds down: -8 >> 1 is -4 and -1 stays -1. The value
    // came from 32 bits, so the cast loses nothing.
    if (narrow) return SqlValue::integer(static_cast<std::int32_t>(value >> amount));
    return SqlValue::bigint(value >> amount);
  }
  // The exact product value * 2^amount must fit the result.
  const Int128 factor = Int128{1} << amount;
  if (narrow) {
    std::int32_t out;
    // The builtin compares the exact product with the range of out: 1 << 31 is 2147483648 and
    // overflows an Integer, while -1 << 31 is -2147483648 and fits.
    if (__builtin_mul_overflow(Int128{value}, factor, &out)) return overflow();
    return SqlValue::integer(out);
  }
  std::int64_t out;
  if (__builtin_mul_overflow(Int128{value}, factor, &out)) return overflow();
  return SqlValue::bigint(out);
}

// ---- comparison ----

bool is_plain_numeric(const V& v) {
  return v.is<V::Integer>() || v.is<V::BigInt>() || v.is<V::Float>() || v.is<V::Double>();
}

// A decimal against a decimal or integer compares exactly; against a Float or Double both sides
// become doubles, so close values may tie. Whatever cannot be ordered comes back unordered, which
// compare turns into an error.
std::partial_ordering order(const V& left, const V& right) {
  if (left.is<V::Decimal>() || right.is<V::Decimal>()) {
    const auto a = decimal_operand(left);
    const auto b = decimal_operand(right);
    if (a && b) return DecimalValue::cmp_numeric(*a, *b);
    const auto x = numeric_as_f64(left);
    const auto y = numeric_as_f64(right);
    if (x && y) return *x <=> *y;
    return std::partial_ordering::unordered;
  }
  // Mixed numeric kinds are settled here first; partial_cmp receives only pairs where some side is
  // not a plain number.
  if (const auto n = numeric_order(left, right)) return *n;
  return left.partial_cmp(right);
}

}  // namespace

SqlValue truth_value(Truth t) { return t ? SqlValue::boolean(*t) : SqlValue{}; }

Truth truth_and(Truth a, Truth b) {
  // Comparing an empty optional with false yields false, so this matches only a held FALSE. The
  // next line's !a tests for NULL, not for falsity.
  if (a == false || b == false) return false;
  if (!a || !b) return std::nullopt;
  return true;
}

ExecutorError type_mismatch(std::string_view expected, const SqlValue& left, const SqlValue& right) {
  return ExecutorError::evaluation(EvaluationError::TypeMismatch{
      std::string(expected), fmt::format("{} vs {}", left.type_name(), right.type_name())});
}

std::partial_ordering integer_double_order(std::int64_t i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // 2^63 is exact as a double, while the largest BigInt, 2^63 - 1, is not. The lower bound is
  // strict because -2^63 is itself a valid integer. Infinities are settled by these two tests,
  // which also keep the cast below within range.
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  // Inside [-2^63, 2^63) the integral part converts exactly; the fraction
  // left over then decides between equal integral parts.
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i <=> w;
  // The fraction keeps the sign of d: 3 against 3.5 compares 0 with 0.5 and is less, -3 against
  // -3.5 compares 0 with -0.5 and is greater.
  return 0.0 <=> (d - whole);
}

std::optional<std::partial_ordering> numeric_order(const SqlValue& left, const SqlValue& right) {
  if (!is_plain_numeric(left) || !is_plain_numeric(right)) return std::nullopt;
  const bool li = is_integer(left), ri = is_integer(right);
  if (li && ri) return integer_value(left) <=> integer_value(right);
  // Converting the integer instead would tie 9007199254740993 with 9007199254740992.0, as 2^53 + 1
  // has no double.
  if (li) return integer_double_order(integer_value(left), as_double(right));
  // Comparing 0 with an ordering reverses it, since the operands were passed swapped; unordered
  // stays unordered.
  if (ri) return 0 <=> integer_double_order(integer_value(right), as_double(left));
  return as_double(left) <=> as_double(right);
}

std::optional<double> numeric_as_f64(const SqlValue& value) {
  if (is_plain_numeric(value)) return as_double(value);
  if (value.is<V::Decimal>()) {
    // Through the one conversion of decimals to doubles, the CAST engine's.
    auto d = coerce_value_depth(value, RT::Double{}, 0);
    // A failed conversion is dropped and becomes none, which order reports as unordered.
    if (d && d->is<V::Double>()) return d->get_if<V::Double>()->value;
  }
  return std::nullopt;
}

ExecutorResult<Truth> compare(const SqlValue& left, const SqlValue& right, ast::BinaryOp op) {
  // NULL is settled before kinds are compared, so NULL against an incomparable kind is unknown and
  // not an error.
  if (left.is_null() || right.is_null()) return Truth{};
  // JSON documents are held canonical, so equal documents have equal texts.
  if ((op == Op::Eq || op == Op::Neq) && left.is<V::Json>() && right.is<V::Json>()) {
    const bool same = left.get_if<V::Json>()->text() == right.get_if<V::Json>()->text();
    // For Neq the right-hand side is false, which inverts same. Unequal documents have to be
    // answered here, as they have no order to fall back on.
    return Truth{same == (op == Op::Eq)};
  }
  const std::partial_ordering o = order(left, right);
  // Applies to Eq and Neq as well: a NaN compared with a number is an error, not FALSE.
  if (o == std::partial_ordering::unordered) {
    return fail(EvaluationError::TypeMismatch{
        "Comparable", fmt::format("\"{}\" vs \"{}\"", left.type_name(), right.type_name())});
  }
  return Truth{comparison_holds(op, o)};
}

ExecutorResult<SqlValue> add_timestamp_interval(std::int64_t timestamp, std::int32_t months, std::int32_t days,
                                                std::int64_t micros) {
  // Floor division keeps the time of day non-negative before the epoch: timestamp -1 is day -1 at
  // 86,399,999,999 microseconds.
  const std::int64_t day = cal::floor_div(timestamp, kMicrosPerDay);
  const std::int64_t time_of_day = cal::floor_mod(timestamp, kMicrosPerDay);
  if (!cal::in_range(day)) return overflow();
  // Months move the date before the days are added, and the order shows: 2023-01-30 plus 1 month 1
  // day is February 28 and then March 1, while days first would end on February 28.
  const auto moved = add_months(day, months);
  if (!moved) return overflow();
  std::int64_t start, duration, out;
  // Each step reads what the one before it wrote, and || stops at the first overflow, so the final
  // range check sees out only when it is valid.
  if (__builtin_mul_overflow(*moved, kMicrosPerDay, &start) || __builtin_add_overflow(start, time_of_day, &start) ||
      __builtin_mul_overflow(std::int64_t{days}, kMicrosPerDay, &duration) ||
      __builtin_add_overflow(duration, micros, &duration) || __builtin_add_overflow(start, duration, &out) ||
      !cal::in_range(cal::floor_div(out, kMicrosPerDay))) {
    return overflow();
  }
  return SqlValue(V::Timestamp{out});
}

ExecutorResult<SqlValue> eval_binary_values_with_type(ast::BinaryOp op, SqlValue left, SqlValue right,
                                                      const ResolvedType* result_type) {
  // Only concatenation gains from owning its operands; the other operators just read them.
  if (op == Op::StringConcat) return concat(std::move(left), std::move(right));
  return eval_binary_values_read(op, left, right, result_type);
}

ExecutorResult<SqlValue> eval_binary_values_read(ast::BinaryOp op, const SqlValue& left, const SqlValue& right,
                                                 const ResolvedType* result_type) {
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div: return arithmetic(op, left, right, result_type);
    case Op::Mod: return modulo(left, right);
    case Op::Eq:
    case Op::Neq:
    case Op::Lt:
    case Op::Gt:
    case Op::LtEq:
    case Op::GtEq: {
      auto t = compare(left, right, op);
      if (!t) return std::unexpected(std::move(t).error());
      return truth_value(*t);
    }
    case Op::And:
    case Op::Or: return logic(op, left, right);
    // Copies both operands, because concat takes them by value and the caller keeps its own.
    case Op::StringConcat: return concat(left, right);
    case Op::BitAnd:
    case Op::BitOr:
    case Op::BitXor: return bitwise(op, left, right);
    case Op::ShiftLeft:
    case Op::ShiftRight: return shift(op, left, right);
  }
  quivel_core::internal_fault("binary operator out of range");
}

}  // namespace quivel_sql::evaluator::binary_op
