/*
 * Evaluates the numeric SQL functions over values that are already evaluated. Two routes meet in
 * one dispatcher, eval_op: the binding table calls an entry fixed to its operation, while
 * eval_named looks the name up at run time. The dispatcher settles constants, NULLs and the
 * two-argument operations first, then switches on the rest with the first argument at hand both as
 * a double and, where it has one, as an exact integer. Integer results leave through saturated,
 * floating ones that keep the argument's kind through preserve_numeric, and functions with a
 * limited domain through domain. The only state kept between calls is the per-thread random
 * generator.
 */
#include "sql/evaluator/numeric.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include "sql/evaluator/evaluator.h"

namespace quivel_sql::evaluator::numeric {

namespace {

using V = SqlValue;
using Int128 = __int128;

// Names that share an operation share one enumerator. A new one needs a row in kNames, a row in
// kBindings and a branch in eval_op, since the two tables serve separate routes.
enum class Op {
  Pi, Random, Abs, Sign, Round, Trunc, Floor, Ceil, Mod, Power, Sqrt, Exp, Ln, Log, Log10, Log2, Cbrt,
  Sin, Cos, Tan, Atan, Cot, Asin, Acos, Atan2, Sinh, Cosh, Tanh, Asinh, Acosh, Atanh, IsNan, Degrees, Radians,
};

struct Named {
  std::string_view name;
  Op op;
};

// Where two names share an operation, their order matters: name_of takes the first, so "ceil"
// stands before "ceiling" and "power" before "pow".
constexpr Named kNames[] = {
    {"pi", Op::Pi},       {"radians", Op::Radians}, {"abs", Op::Abs},     {"sign", Op::Sign},
    {"round", Op::Round}, {"floor", Op::Floor},     {"ceil", Op::Ceil},   {"ceiling", Op::Ceil},
    {"trunc", Op::Trunc}, {"mod", Op::Mod},         {"power", Op::Power}, {"pow", Op::Power},
    {"sqrt", Op::Sqrt},   {"exp", Op::Exp},         {"ln", Op::Ln},       {"log", Op::Log},
    {"log10", Op::Log10}, {"random", Op::Random},   {"cbrt", Op::Cbrt},   {"cot", Op::Cot},
    {"log2", Op::Log2},   {"acosh", Op::Acosh},     {"asinh", Op::Asinh}, {"atanh", Op::Atanh},
    {"cosh", Op::Cosh},   {"sinh", Op::Sinh},       {"tanh", Op::Tanh},   {"isnan", Op::IsNan},
    {"sin", Op::Sin},     {"cos", Op::Cos},         {"tan", Op::Tan},     {"asin", Op::Asin},
    {"acos", Op::Acos},   {"atan", Op::Atan},       {"atan2", Op::Atan2}, {"degrees", Op::Degrees},
};

std::unexpected<ExecutorError> invalid_arguments(std::string_view name) {
  return fail(EvaluationError::UnsupportedFunction{fmt::format("{}: invalid arguments", name)});
}

// Goes by as_f64, so a Decimal is a type mismatch here just as text is. eval_op turns NULL away
// before calling it.
ExecutorResult<double> read(const SqlValue& v) {
  if (const auto x = as_f64(v)) return *x;
  return value_mismatch("Numeric", v);
}

// The value of an Integer or BigInt; none for the other kinds.
std::optional<std::int64_t> integral(const SqlValue& v) {
  if (const auto* i = v.get_if<V::Integer>()) return i->value;
  if (const auto* b = v.get_if<V::BigInt>()) return b->value;
  return std::nullopt;
}

// An exact integer result in the kind of `like` (Integer or BigInt),
// saturated at that kind's limits.
SqlValue saturated(Int128 r, const SqlValue& like) {
  // A result such as 2147483648 becomes 2147483647 for an Integer, but stays as it is for a
  // BigInt. Both limits are compared in 128 bits, before the narrowing cast.
  if (like.kind() == V::Kind::Integer) {
    using L = std::numeric_limits<std::int32_t>;
    return V::integer(static_cast<std::int32_t>(r > L::max() ? L::max() : r < L::min() ? L::min() : r));
  }
  using L = std::numeric_limits<std::int64_t>;
  return V::bigint(static_cast<std::int64_t>(r > L::max() ? L::max() : r < L::min() ? L::min() : r));
}

// 10^k as a 128-bit integer, for k up to 38.
Int128 power_of_ten(int k) {
  Int128 m = 1;
  for (int i = 0; i < k; ++i) m *= 10;
  return m;
}

// round or trunc of an integer to `places` decimal places, exactly. A
// non-negative count leaves the integer as it is.
SqlValue round_integral(std::int64_t x, double places, bool truncate, const SqlValue& like) {
  // Comparing the count while it is still a double also settles infinite counts, which pass the
  // caller's whole-number test but could not be cast to int.
  if (places >= 0) return saturated(x, like);
  // Beyond 10^20 every 64-bit integer rounds and truncates to 0.
  if (places < -20) return saturated(0, like);
  const Int128 m = power_of_ten(static_cast<int>(-places));
  Int128 q = Int128{x} / m;
  const Int128 r = Int128{x} % m;
  // Halves go away from zero, as std::round does: 25 at -1 places has m 10, q 2 and r 5, and 2 * 5
  // >= 10 lifts q to 3, giving 30; -25 gives -30.
  if (!truncate && 2 * (r < 0 ? -r : r) >= m) q += x < 0 ? -1 : 1;
  // The product can exceed 64 bits: the largest BigInt at -19 places rounds to 10^19, which
  // saturates back to the limit.
  return saturated(q * m, like);
}

// Top 53 bits of a 64-bit draw scaled into [0, 1).
double random_unit() {
  // Seeded once per thread, on its first draw, so threads share no generator and need no lock.
  thread_local std::mt19937_64 generator{[] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }()};
  // Dropping 11 bits leaves an integer below 2^53, which a double holds exactly. The largest
  // result is therefore 1 - 2^-53, never 1.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// The value is computed before the test and dropped when outside. A NaN argument fails the
// callers' range comparisons, so these functions turn it into NULL, while sin or exp pass it on.
SqlValue domain(bool inside, double value) { return inside ? V::float64(value) : SqlValue{}; }

ExecutorResult<SqlValue> eval_op(Op op, std::string_view name, std::span<SqlValue> values) {
  // Pi and random come before the argument checks, so they ignore whatever they are given.
  if (op == Op::Pi) return V::float64(std::numbers::pi);
  if (op == Op::Random) return V::float64(random_unit());
  if (values.empty()) return SqlValue{};
  // One NULL anywhere gives NULL, even in an argument the operation would not read, and before any
  // kind is checked.
  for (const SqlValue& v : values) {
    if (v.is_null()) return SqlValue{};
  }
  const SqlValue& first = values[0];

  if (op == Op::Mod) {
    if (values.size() < 2) return invalid_arguments(name);
    const auto y = read(values[1]);
    if (!y) return std::unexpected(y.error());
    const auto x = read(first);
    if (!x) return std::unexpected(x.error());
    const auto xi = integral(first);
    const auto yi = integral(values[1]);
    // Only two integers take the exact path. The remainder has the sign of the dividend, so -7 mod
    // 3 is -1, and 128 bits keep the smallest BigInt mod -1 from overflowing.
    if (xi && yi) {
      if (*yi == 0) return SqlValue{};
      return saturated(Int128{*xi} % Int128{*yi}, first);
    }
    // A zero divisor gives NULL here as well, where fmod would give NaN.
    if (*y == 0) return SqlValue{};
    return preserve_numeric(std::fmod(*x, *y), first);
  }
  if (op == Op::Power || op == Op::Atan2) {
    if (values.size() < 2) return invalid_arguments("numeric");
    const auto a = read(first);
    if (!a) return std::unexpected(a.error());
    const auto b = read(values[1]);
    if (!b) return std::unexpected(b.error());
    // The result is a Double even for two integers: power(2, 3) is 8.0.
    return V::float64(op == Op::Power ? std::pow(*a, *b) : std::atan2(*a, *b));
  }

  const auto xr = read(first);
  if (!xr) return std::unexpected(xr.error());
  const double x = *xr;
  // Kept beside x because a double cannot hold every BigInt: 9007199254740993 would become
  // 9007199254740992.
  const auto exact = integral(first);

  switch (op) {
    case Op::Abs:
      // Widened before the sign changes, because the smallest BigInt has no positive counterpart
      // in 64 bits; its result saturates at the largest.
      if (exact) return saturated(*exact < 0 ? -Int128{*exact} : Int128{*exact}, first);
      return preserve_numeric(std::fabs(x), first);
    case Op::Sign:
      // The result is an Integer whatever the argument's kind. On the floating path below, NaN
      // fails both comparisons and gives 0.
      if (exact) return V::integer(*exact > 0 ? 1 : *exact < 0 ? -1 : 0);
      return V::integer(x > 0 ? 1 : x < 0 ? -1 : 0);
    case Op::Floor:
      if (exact) return first;
      return preserve_numeric(std::floor(x), first);
    case Op::Ceil:
      if (exact) return first;
      return preserve_numeric(std::ceil(x), first);
    case Op::Round:
    case Op::Trunc: {
      const bool truncate = op == Op::Trunc;
      double places = 0;
      if (values.size() > 1) {
        const auto d = read(values[1]);
        if (!d) return std::unexpected(d.error());
        places = *d;
      }
      // A fractional count sends even an integer through floating point below.
      if (exact && !std::isnan(places) && std::trunc(places) == places) {
        return round_integral(*exact, places, truncate, first);
      }
      const double m = values.size() > 1 ? std::pow(10.0, places) : 1.0;
      const double scaled = x * m;
      // Scales, rounds and scales back: 1.25 to 1 place becomes 12.5, then 13, then 1.3, where
      // trunc gives 1.2.
      return preserve_numeric((truncate ? std::trunc(scaled) : std::round(scaled)) / m, first);
    }
    case Op::Sqrt: return domain(x >= 0, std::sqrt(x));
    case Op::Exp: return V::float64(std::exp(x));
    case Op::Ln: return domain(x > 0, std::log(x));
    case Op::Log: {
      // With one argument the base is 10. With two, the first is the base, so log(2, 8) is 3.
      if (values.size() < 2) return domain(x > 0, std::log10(x));
      const auto target = read(values[1]);
      if (!target) return std::unexpected(target.error());
      const double b = x;
      const double t = *target;
      // Base 1 is excluded because its logarithm, the divisor, is zero.
      return domain(b > 0 && b != 1 && t > 0, std::log(t) / std::log(b));
    }
    case Op::Log10: return domain(x > 0, std::log10(x));
    case Op::Log2: return domain(x > 0, std::log2(x));
    case Op::Cbrt: return V::float64(std::cbrt(x));
    case Op::Sin: return V::float64(std::sin(x));
    case Op::Cos: return V::float64(std::cos(x));
    case Op::Tan: return V::float64(std::tan(x));
    case Op::Atan: return V::float64(std::atan(x));
    case Op::Cot: return V::float64(1.0 / std::tan(x));
    case Op::Asin: return domain(x >= -1 && x <= 1, std::asin(x));
    case Op::Acos: return domain(x >= -1 && x <= 1, std::acos(x));
    case Op::Sinh: return V::float64(std::sinh(x));
    case Op::Cosh: return V::float64(std::cosh(x));
    case Op::Tanh: return V::float64(std::tanh(x));
    case Op::Asinh: return V::float64(std::asinh(x));
    case Op::Acosh: return domain(x >= 1, std::acosh(x));
    // This form, rather than atanh itself, so that -1 gives -infinity.
    case Op::Atanh: return domain(x >= -1 && x < 1, 0.5 * std::log(1 + 2 * x / (1 - x)));
    case Op::IsNan: return V::boolean(std::isnan(x));
    case Op::Degrees: return V::float64(x * 57.29577951308232);
    case Op::Radians: return V::float64(x * 0.017453292519943295);
    // These have returned above; they are listed so that the switch names every operation.
    case Op::Pi:
    case Op::Random:
    case Op::Mod:
    case Op::Power:
    case Op::Atan2: break;
  }
  return fail(EvaluationError::UnsupportedFunction{std::string(name)});
}

template <Op op>
constexpr std::string_view name_of() {
  for (const Named& n : kNames) {
    if (n.op == op) return n.name;
  }
  return {};
}

// One entry per name, bound to its operation so that a call never compares
// names; ceiling and pow reach the operation of ceil and power.
template <Op op>
ExecutorResult<SqlValue> entry(std::span<SqlValue> values) {
  // Supplies the name for error messages, since a binding calls its function with the values
  // alone.
  return eval_op(op, name_of<op>(), values);
}

// Written out because name_of would report the alias under its first name.
ExecutorResult<SqlValue> ceiling_entry(std::span<SqlValue> values) { return eval_op(Op::Ceil, "ceiling", values); }
ExecutorResult<SqlValue> pow_entry(std::span<SqlValue> values) { return eval_op(Op::Power, "pow", values); }

constexpr ScalarBinding kBindings[] = {
    {"pi", &entry<Op::Pi>},       {"radians", &entry<Op::Radians>}, {"abs", &entry<Op::Abs>},
    {"sign", &entry<Op::Sign>},   {"round", &entry<Op::Round>},     {"floor", &entry<Op::Floor>},
    {"ceil", &entry<Op::Ceil>},   {"ceiling", &ceiling_entry},      {"trunc", &entry<Op::Trunc>},
    {"mod", &entry<Op::Mod>},     {"power", &entry<Op::Power>},     {"pow", &pow_entry},
    {"sqrt", &entry<Op::Sqrt>},   {"exp", &entry<Op::Exp>},         {"ln", &entry<Op::Ln>},
    {"log", &entry<Op::Log>},     {"log10", &entry<Op::Log10>},     {"random", &entry<Op::Random>},
    {"cbrt", &entry<Op::Cbrt>},   {"cot", &entry<Op::Cot>},         {"log2", &entry<Op::Log2>},
    {"acosh", &entry<Op::Acosh>}, {"asinh", &entry<Op::Asinh>},     {"atanh", &entry<Op::Atanh>},
    {"cosh", &entry<Op::Cosh>},   {"sinh", &entry<Op::Sinh>},       {"tanh", &entry<Op::Tanh>},
    {"isnan", &entry<Op::IsNan>}, {"sin", &entry<Op::Sin>},         {"cos", &entry<Op::Cos>},
    {"tan", &entry<Op::Tan>},     {"asin", &entry<Op::Asin>},       {"acos", &entry<Op::Acos>},
    {"atan", &entry<Op::Atan>},   {"atan2", &entry<Op::Atan2>},     {"degrees", &entry<Op::Degrees>},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values) {
  // The match is exact, case included, and the caller's spelling goes on to eval_op for its
  // messages.
  for (const Named& n : kNames) {
    if (n.name == name) return eval_op(n.op, name, values);
  }
  return fail(EvaluationError::UnsupportedFunction{std::string(name)});
}

std::optional<double> as_f64(const SqlValue& value) {
  switch (value.kind()) {
    case V::Kind::Integer: return value.get_if<V::Integer>()->value;
    // Rounds to the nearest double once the magnitude passes 2^53, hence the separate integral
    // reading for exact work.
    case V::Kind::BigInt: return static_cast<double>(value.get_if<V::BigInt>()->value);
    case V::Kind::Float: return value.get_if<V::Float>()->value;
    case V::Kind::Double: return value.get_if<V::Double>()->value;
    default: return std::nullopt;
  }
}

SqlValue preserve_numeric(double result, const SqlValue& like) {
  switch (like.kind()) {
    case V::Kind::Integer: {
      if (std::isnan(result)) return V::integer(0);
      using L = std::numeric_limits<std::int32_t>;
      // The limits are tested before the cast, because converting an out-of-range double to an
      // integer is undefined. So 3e9 gives 2147483647, and -2.7 gives -2.
      if (result >= L::max()) return V::integer(L::max());
      if (result <= L::min()) return V::integer(L::min());
      return V::integer(static_cast<std::int32_t>(result));
    }
    case V::Kind::BigInt: {
      if (std::isnan(result)) return V::bigint(0);
      using L = std::numeric_limits<std::int64_t>;
      // Compared with 2^63 itself because the largest 64-bit integer, 2^63 - 1, has no exact
      // double.
      if (result >= 0x1.0p63) return V::bigint(L::max());
      if (result <= -0x1.0p63) return V::bigint(L::min());
      return V::bigint(static_cast<std::int64_t>(result));
    }
    case V::Kind::Float: return V::float32(static_cast<float>(result));
    default: return V::float64(result);
  }
}

}  // namespace quivel_sql::evaluator::numeric
