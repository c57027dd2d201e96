/*
 * Converts one run-time value by dispatching first on the target type and then on the kind of the
 * value. The to_* helpers do the scalar work and report failure as a Refusal, which names the
 * source type but not the target; coerce_value_depth adds the target and builds the error through
 * refuse and cast_error_from. Arrays, maps and structs are converted in place by recursion one
 * level deeper, and the first failing part ends the whole cast. The value is owned by the call, so
 * payloads can be moved out of it and a half-converted container is dropped on failure.
 */
#include "sql/evaluator/cast.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/calendar.h"
#include "core/unicode.h"
#include "core/variant_util.h"
#include "parser/ascii.h"
#include "sql/evaluator/number_text.h"
#include "sql/evaluator/temporal_text.h"
#include "sql/types/float_text.h"

namespace quivel_sql::evaluator {

namespace {

using RT = ResolvedType;
using V = SqlValue;
using Cast = std::expected<SqlValue, ExecutorError>;

// A refusal of the engine itself, named by the source type it reports.
struct Refusal {
  std::string_view source;
  // Views a string literal in each Refusal built here, so nothing is allocated; cast_error_from
  // makes the lasting copy.
  std::string_view reason;
};

constexpr std::string_view kUnsupported = "conversion is not supported";

// Takes the source name explicitly for cases where the reported type is not simply that of the
// value at hand, such as an error passed up from a helper.
std::unexpected<ExecutorError> refuse(std::string_view source, const RT& target, std::string_view reason) {
  return std::unexpected(cast_error_from(source, target, reason));
}

std::unexpected<ExecutorError> refuse(const SqlValue& value, const RT& target, std::string_view reason) {
  return refuse(value.type_name(), target, reason);
}

// ---- to INTEGER and BIGINT ----

// Truncation toward zero; an out-of-range static_cast would be undefined,
// so the range is tested first: [-2^63, 2^63).
std::expected<std::int64_t, Refusal> float_to_int64(double d, std::string_view source) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Must precede the range test: NaN compares false with both bounds and would otherwise reach the
  // static_cast.
  if (!std::isfinite(d)) return std::unexpected(Refusal{source, "non-finite or out-of-range numeric value"});
  const double t = std::trunc(d);
  // The upper bound is exclusive because 2^63 is exact as a double while the largest int64, 2^63 -
  // 1, is not. The lower bound -2^63 is itself a valid int64 and is accepted. Truncation comes
  // first, so -2.7 gives -2.
  if (t >= kTwo63 || t < -kTwo63) return std::unexpected(Refusal{source, "non-finite or out-of-range numeric value"});
  return static_cast<std::int64_t>(t);
}

// Serves both integer targets; the INTEGER branch narrows the result itself. The generic lambda at
// the end is chosen only for kinds that have no lambda of their own, so a new value kind is
// refused until a rule is added.
std::expected<std::int64_t, Refusal> to_int64(const SqlValue& v) {
  using R = std::expected<std::int64_t, Refusal>;
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Integer& x) -> R { return x.value; },
          [](const V::BigInt& x) -> R { return x.value; },
          [](const V::Timestamp& x) -> R { return x.micros; },
          [](const V::Boolean& x) -> R { return x.value ? 1 : 0; },
          [&](const V::Float& x) -> R {
            return float_to_int64(static_cast<double>(x.value), v.type_name());
          },
          [&](const V::Double& x) -> R { return float_to_int64(x.value, v.type_name()); },
          [&](const V::Text& x) -> R {
            const auto n = int64_text(quivel_core::unicode::trim_white_space(x.value));
            if (!n) return std::unexpected(Refusal{v.type_name(), "invalid integer text"});
            return *n;
          },
          [&](const V::Decimal& x) -> R {
            // Bounds the division loop below; 10^38 is also the largest power of ten that a signed
            // 128-bit integer can hold.
            if (x.scale > 38) return std::unexpected(Refusal{v.type_name(), "decimal scale is out of range"});
            Int128 q = x.coefficient;
            // Each division truncates toward zero, and repeating it gives the same result as one
            // division by the full power: coefficient -1299 with scale 2 goes to -129, then -12.
            for (std::uint8_t s = 0; s < x.scale; ++s) q /= 10;
            // Compared while still 128 bits wide, since narrowing first would wrap a large
            // quotient into range.
            if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) {
              return std::unexpected(Refusal{v.type_name(), "value is out of range"});
            }
            return static_cast<std::int64_t>(q);
          },
          [&](const auto&) -> R { return std::unexpected(Refusal{v.type_name(), kUnsupported}); },
      },
      v.variant());
}


// ---- to FLOAT and DOUBLE ----

std::expected<double, Refusal> to_double(const SqlValue& v) {
  using R = std::expected<double, Refusal>;
  // Non-finite input may pass through here; the DOUBLE and FLOAT branches of coerce_value_depth
  // test the result. 64-bit integers beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Integer& x) -> R { return static_cast<double>(x.value); },
          [](const V::BigInt& x) -> R { return static_cast<double>(x.value); },
          [](const V::Timestamp& x) -> R { return static_cast<double>(x.micros); },
          [](const V::Float& x) -> R { return static_cast<double>(x.value); },
          [](const V::Double& x) -> R { return x.value; },
          [](const V::Boolean& x) -> R { return x.value ? 1.0 : 0.0; },
          [&](const V::Text& x) -> R {
            const auto d = double_text(quivel_core::unicode::trim_white_space(x.value), FloatWords::Accepted);
            if (!d) return std::unexpected(Refusal{v.type_name(), "invalid floating-point text"});
            return *d;
          },
          [&](const V::Decimal& x) -> R {
            // Going through decimal text lets from_chars round once to the nearest double;
            // converting the coefficient and then dividing by a power of ten could round twice.
            const std::string text = x.to_string();
            double d = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            // Both tests are needed: ec reports a value outside the range of double, and end shows
            // whether the whole text was consumed.
            if (ec != std::errc{} || end != text.data() + text.size()) {
              return std::unexpected(Refusal{v.type_name(), "value is out of range"});
            }
            return d;
          },
          [&](const auto&) -> R { return std::unexpected(Refusal{v.type_name(), kUnsupported}); },
      },
      v.variant());
}

// ---- to TEXT ----

std::string date_text(std::int64_t days) {
  const auto civil = quivel_core::calendar::civil_from_days(days);
  std::string year;
  // Years of up to four digits are zero-padded and longer positive ones get a sign: 12 gives 0012,
  // 10000 gives +10000, and -5 gives -0005. Year 0 takes the last branch and gives 0000.
  if (civil.year > 9999) {
    year = fmt::format("+{}", civil.year);
  } else if (civil.year < 0) {
    year = fmt::format("-{:04}", -civil.year);
  } else {
    year = fmt::format("{:04}", civil.year);
  }
  return fmt::format("{}-{:02}-{:02}", year, civil.month, civil.day);
}

// Text and blob payloads move into the result; everything else is written.
std::expected<std::string, Refusal> to_text(SqlValue& v) {
  using R = std::expected<std::string, Refusal>;
  if (auto* t = v.get_if<V::Text>()) return std::move(t->value);
  if (auto* b = v.get_if<V::Blob>()) {
    // Checked before the move, so a refused blob still holds its bytes. Text is assumed valid
    // already and is not checked.
    if (!quivel_core::is_valid_utf8(b->value)) return std::unexpected(Refusal{v.type_name(), "invalid UTF-8"});
    return std::move(b->value);
  }
  // Timestamps are written as their plain microsecond count, not as a calendar date. The Float and
  // Double cases differ in the flag that tells float_cast_text whether the value is single
  // precision.
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Integer& x) -> R { return std::to_string(x.value); },
          [](const V::BigInt& x) -> R { return std::to_string(x.value); },
          [](const V::Timestamp& x) -> R { return std::to_string(x.micros); },
          [](const V::Float& x) -> R { return float_cast_text(x.value, true); },
          [](const V::Double& x) -> R { return float_cast_text(x.value, false); },
          [](const V::Boolean& x) -> R { return std::string(x.value ? "true" : "false"); },
          [&](const V::Date& x) -> R {
            if (!quivel_core::calendar::in_range(x.days)) {
              return std::unexpected(Refusal{v.type_name(), "date is out of range"});
            }
            return date_text(x.days);
          },
          [&](const V::Time& x) -> R {
            constexpr std::int64_t kDay = 86'400'000'000;
            // The end of the day is exclusive, so 24:00:00 is refused. Ruling out negatives here
            // also keeps signs out of the divisions below: 3723000004 microseconds is 3723 seconds
            // and 4 microseconds, written 01:02:03.000004.
            if (x.micros < 0 || x.micros >= kDay) return std::unexpected(Refusal{v.type_name(), "time is out of range"});
            const std::int64_t seconds = x.micros / 1'000'000;
            return fmt::format("{:02}:{:02}:{:02}.{:06}", seconds / 3600, seconds / 60 % 60, seconds % 60,
                               x.micros % 1'000'000);
          },
          [](const V::Interval& x) -> R {
            // The three parts are written as stored, without carrying between them: 14 months
            // stays 14 months.
            return fmt::format("{} months {} days {} microseconds", x.months, x.days, x.micros);
          },
          [](const V::Decimal& x) -> R { return x.to_string(); },
          [](const V::Json& x) -> R { return x.text(); },
          [&](const auto&) -> R { return std::unexpected(Refusal{v.type_name(), kUnsupported}); },
      },
      v.variant());
}

// ---- to BOOLEAN ----

std::expected<bool, Refusal> to_boolean(const SqlValue& v) {
  using R = std::expected<bool, Refusal>;
  // Any non-zero number is true. Decimal has no case here, so it falls to the catch-all and is
  // refused.
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Integer& x) -> R { return x.value != 0; },
          [](const V::BigInt& x) -> R { return x.value != 0; },
          [](const V::Timestamp& x) -> R { return x.micros != 0; },
          [&](const V::Float& x) -> R {
            // NaN != 0 holds in C++, so without this test NaN would turn into true.
            if (!std::isfinite(x.value)) return std::unexpected(Refusal{v.type_name(), "non-finite numeric value"});
            return x.value != 0;
          },
          [&](const V::Double& x) -> R {
            if (!std::isfinite(x.value)) return std::unexpected(Refusal{v.type_name(), "non-finite numeric value"});
            return x.value != 0;
          },
          [](const V::Boolean& x) -> R { return x.value; },
          [&](const V::Text& x) -> R {
            // Trimming and lowering come first, so ' YES ' matches "yes". The word list is closed:
            // the text '2' is refused although the integer 2 converts to true.
            const std::string word = quivel_parser::ascii_lower(quivel_core::unicode::trim_white_space(x.value));
            if (word == "t" || word == "true" || word == "y" || word == "yes" || word == "1") return true;
            if (word == "f" || word == "false" || word == "n" || word == "no" || word == "0") return false;
            return std::unexpected(Refusal{v.type_name(), "invalid boolean text"});
          },
          [&](const auto&) -> R { return std::unexpected(Refusal{v.type_name(), kUnsupported}); },
      },
      v.variant());
}

// ---- to DECIMAL ----

std::expected<DecimalValue, Refusal> to_decimal(const SqlValue& v, const RT::Decimal& target) {
  const std::string_view source = v.type_name();
  std::optional<DecimalValue> d;
  if (const auto* x = v.get_if<V::Integer>()) {
    // Integers enter with scale 0; the common tail below brings each source to the target scale.
    d = DecimalValue{x->value, 0};
  } else if (const auto* x = v.get_if<V::BigInt>()) {
    d = DecimalValue{x->value, 0};
  } else if (const auto* x = v.get_if<V::Decimal>()) {
    d = *x;
  } else if (const auto* x = v.get_if<V::Text>()) {
    d = DecimalValue::parse(x->value);
    if (!d) return std::unexpected(Refusal{source, "invalid decimal text"});
  } else if (v.is<V::Float>() || v.is<V::Double>()) {
    // Kept because f is widened to double either way, and float_cast_text needs to know that the
    // value started as a 32-bit float.
    const bool single = v.is<V::Float>();
    const double f = single ? static_cast<double>(v.get_if<V::Float>()->value) : v.get_if<V::Double>()->value;
    if (!std::isfinite(f)) return std::unexpected(Refusal{source, kUnsupported});
    d = DecimalValue::parse(float_cast_text(f, single));
    if (!d) return std::unexpected(Refusal{source, "invalid decimal value"});
  } else {
    return std::unexpected(Refusal{source, kUnsupported});
  }
  // Rescaling must come before the precision test because the fraction digits count toward
  // precision: 123 cast to DECIMAL(4,2) becomes 123.00, which has five digits and is refused.
  const auto rescaled = d->rescale(target.scale);
  if (!rescaled) return std::unexpected(Refusal{source, "decimal overflow"});
  if (!rescaled->fits_precision(target.precision)) return std::unexpected(Refusal{source, "decimal precision overflow"});
  return *rescaled;
}

}  // namespace

// Copies the views into owned strings, so the error may outlive the value and any temporary text
// the reason came from.
ExecutorError cast_error_from(std::string_view source, const ResolvedType& target, std::string_view reason) {
  return ExecutorError::evaluation(
      EvaluationError::CannotCast{std::string(source), target.to_string(), std::string(reason)});
}

Cast coerce_value_depth(SqlValue value, const ResolvedType& target, std::size_t depth) {
  // Depth 16 itself is accepted: a scalar inside 16 nested arrays converts, and one more array
  // around it is refused. This also bounds the recursion.
  if (depth > kMaxCastDepth) return refuse(value, target, "nested value exceeds depth 16");
  if (target.is<RT::Null>()) return refuse(value, target, "NULL is not a cast target");
  // NULL converts to NULL for each remaining target, at any depth, so the helpers below never see
  // one. The Null target is tested before this, so it is refused even for a NULL value.
  if (value.is_null()) return SqlValue{};

  // For conversions whose helper result needs no further check: a Refusal gains the target, and a
  // success is moved into the factory `make`. Branches that still have to test a range or
  // finiteness spell these steps out.
  auto lift = [&](auto&& result, auto make) -> Cast {
    if (!result) return refuse(result.error().source, target, result.error().reason);
    return make(std::move(*result));
  };

  return std::visit(
      quivel_core::Overloaded{
          [&](const RT::Integer&) -> Cast {
            auto n = to_int64(value);
            if (!n) return refuse(n.error().source, target, n.error().reason);
            if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
              // Reports BigInt whatever the source was, because the value being narrowed is the
              // 64-bit intermediate: the text '3000000000' parses, exceeds 2147483647 and is
              // refused as a BigInt.
              return refuse("BigInt", target, "value is out of range");
            }
            return SqlValue::integer(static_cast<std::int32_t>(*n));
          },
          [&](const RT::BigInt&) -> Cast { return lift(to_int64(value), SqlValue::bigint); },
          [&](const RT::Double&) -> Cast {
            auto d = to_double(value);
            if (!d) return refuse(d.error().source, target, d.error().reason);
            if (!std::isfinite(*d)) return refuse(value, target, "non-finite numeric value");
            return SqlValue::float64(*d);
          },
          [&](const RT::Float&) -> Cast {
            auto d = to_double(value);
            if (!d) return refuse(d.error().source, target, d.error().reason);
            if (!std::isfinite(*d)) return refuse(value, target, "non-finite numeric value");
            const float f = static_cast<float>(*d);
            // The double was finite, so an infinity here can come only from narrowing, as with
            // 1e39. Values too small for a float are not refused; 1e-50 becomes 0.
            if (std::isinf(f)) return refuse(value, target, "value is out of range");
            return SqlValue::float32(f);
          },
          [&](const RT::Text&) -> Cast { return lift(to_text(value), SqlValue::text); },
          [&](const RT::Blob&) -> Cast {
            // The bytes of the text are taken unchanged; no escape or hex form is interpreted.
            if (auto* t = value.get_if<V::Text>()) return SqlValue::blob(std::move(t->value));
            // The explicit move is needed because `value` is captured by reference, so a plain
            // return would copy it.
            if (value.is<V::Blob>()) return std::move(value);
            return refuse(value, target, kUnsupported);
          },
          [&](const RT::Boolean&) -> Cast { return lift(to_boolean(value), SqlValue::boolean); },
          [&](const RT::Timestamp&) -> Cast { return coerce_timestamp(std::move(value)); },
          [&](const RT::Date&) -> Cast { return coerce_date(std::move(value)); },
          [&](const RT::Time&) -> Cast { return coerce_time(std::move(value)); },
          [&](const RT::Interval&) -> Cast {
            if (value.is<V::Interval>()) return std::move(value);
            if (const auto* t = value.get_if<V::Text>()) {
              auto parsed = parse_interval(t->value);
              // The parser's error is returned as it is, unlike the JSON branch, which wraps the
              // parse error in the cast message.
              if (!parsed) return std::unexpected(std::move(parsed.error()));
              return SqlValue(*parsed);
            }
            return refuse(value, target, kUnsupported);
          },
          [&](const RT::Decimal& d) -> Cast {
            auto r = to_decimal(value, d);
            if (!r) return refuse(r.error().source, target, r.error().reason);
            return SqlValue(*r);
          },
          [&](const RT::Json&) -> Cast {
            if (value.is<V::Json>()) return std::move(value);
            if (const auto* t = value.get_if<V::Text>()) {
              auto parsed = JsonValue::parse(t->value);
              if (!parsed) return refuse(value, target, parsed.error().to_string());
              return SqlValue(std::move(*parsed));
            }
            return refuse(value, target, kUnsupported);
          },
          [&](const RT::Array& a) -> Cast {
            auto* array = value.get_if<V::Array>();
            if (array == nullptr) return refuse(value, target, "expected ARRAY");
            // Limits each array on its own, not the total over nested arrays.
            if (array->elements.size() > kMaxCastElements) return refuse(value, target, "array exceeds 100000 elements");
            for (auto& element : array->elements) {
              // The element is moved out, converted and written back to its slot. A NULL element
              // comes back as NULL.
              auto converted = coerce_value_depth(std::move(element), *a.element, depth + 1);
              if (!converted) return converted;
              element = std::move(*converted);
            }
            return std::move(value);
          },
          [&](const RT::Map& m) -> Cast {
            auto* map = value.get_if<V::Map>();
            if (map == nullptr) return refuse(value, target, "expected MAP");
            if (map->entries.size() > kMaxCastElements) return refuse(value, target, "map exceeds 100000 entries");
            for (auto& entry : map->entries) {
              // Needed before the recursive call, which would accept a NULL key and return NULL as
              // a success.
              if (entry.key.is_null()) return refuse("Null", target, "map keys must not be NULL");
              auto key = coerce_value_depth(std::move(entry.key), *m.key, depth + 1);
              if (!key) return key;
              entry.key = std::move(*key);
              auto val = coerce_value_depth(std::move(entry.value), *m.value, depth + 1);
              if (!val) return val;
              entry.value = std::move(*val);
            }
            return std::move(value);
          },
          [&](const RT::Struct& st) -> Cast {
            auto* s = value.get_if<V::Struct>();
            if (s == nullptr) return refuse(value, target, "expected STRUCT");
            // Equal counts make the index into s->fields valid in the loop below.
            if (s->fields.size() != st.fields.size()) return refuse(value, target, "struct field count mismatch");
            for (std::size_t i = 0; i < st.fields.size(); ++i) {
              // Fields match by position and exact name, so a struct (a, b) is refused for a
              // target (b, a) rather than reordered.
              if (s->fields[i].name != st.fields[i].first) return refuse("Struct", target, "struct field name mismatch");
              auto converted = coerce_value_depth(std::move(s->fields[i].value), st.fields[i].second, depth + 1);
              if (!converted) return converted;
              s->fields[i].value = std::move(*converted);
            }
            return std::move(value);
          },
          [&](const RT::Vector& vt) -> Cast {
            const auto* vec = value.get_if<V::Vector>();
            if (vec == nullptr) return refuse(value, target, kUnsupported);
            // Vectors are only validated, never converted: the dimension must match exactly and
            // each component must be finite, then the value is returned as it came.
            if (vec->value.size() != vt.dimension) return refuse(value, target, "vector dimension does not match");
            for (const float f : vec->value) {
              if (!std::isfinite(f)) return refuse(value, target, "vector contains a non-finite value");
            }
            return std::move(value);
          },
          [&](const RT::Null&) -> Cast { return refuse(value, target, "NULL is not a cast target"); },
      },
      target.variant());
}

}  // namespace quivel_sql::evaluator
