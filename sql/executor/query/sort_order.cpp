/*
 * Orders SQL values for sorting, across kinds as well as within one. compare_key_values walks the
 * keys and lets compare_single place NULLs and apply the direction; below that value_order picks
 * the rule for the kinds at hand, sending numbers of different kinds to an exact comparison and
 * nested values back through itself. key_prefix condenses some kinds into 64 bits whose unsigned
 * order has to agree with value_order, so a change to the order of a kind must be made in both
 * places.
 */
#include "sql/executor/query/sort_order.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/internal_fault.h"
#include "sql/evaluator/binary_op.h"

namespace quivel_sql::query {

namespace {

using V = SqlValue;
using K = SqlValue::Kind;
using W = std::weak_ordering;

W from_strong(std::strong_ordering o) { return o; }

// Bytes compare as unsigned, as key_prefix packs them, and a text that is a prefix of another
// comes first.
W bytes_order(std::string_view a, std::string_view b) { return from_strong(a.compare(b) <=> 0); }

// NaN equals NaN and is above every number.
W float_order(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? W::equivalent : (na ? W::greater : W::less);
  // Neither test holds for -0 against 0, so the two are equivalent.
  return a < b ? W::less : (b < a ? W::greater : W::equivalent);
}

bool is_number(K k) {
  return k == K::Integer || k == K::BigInt || k == K::Float || k == K::Double || k == K::Decimal;
}

bool is_integer(K k) { return k == K::Integer || k == K::BigInt; }

// Anything but an Integer is read as a BigInt, so callers check is_integer first.
std::int64_t integer_of(const V& v) {
  return v.kind() == K::Integer ? v.get_if<V::Integer>()->value : v.get_if<V::BigInt>()->value;
}

// Widening a Float to double is exact, so no order is lost by it. Anything but a Float is read as
// a Double.
double float_of(const V& v) {
  return v.kind() == K::Float ? static_cast<double>(v.get_if<V::Float>()->value) : v.get_if<V::Double>()->value;
}

// Where a kind stands among kinds without an order between them: every
// number where Integer stands, so that comparing numbers by value keeps the
// order transitive.
int kind_rank(K k) { return is_number(k) ? static_cast<int>(K::Integer) : static_cast<int>(k); }

// The parts of a plain decimal text ("-12.50", "0.0031"): its sign, its
// integral digits without leading zeros and its fraction without trailing
// zeros, so that equal numbers give equal parts.
struct DecimalParts {
  bool negative = false;
  std::string_view integral;
  std::string_view fraction;
};

// Takes plain digits only, with neither an exponent nor a plus sign. "007.500" gives "7" and "5";
// "-0.00" gives two empty parts and loses its sign, so that it equals "0".
DecimalParts split_decimal(std::string_view text) {
  DecimalParts p;
  if (!text.empty() && text.front() == '-') {
    p.negative = true;
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  p.integral = text.substr(0, dot);
  if (dot != std::string_view::npos) p.fraction = text.substr(dot + 1);
  while (!p.integral.empty() && p.integral.front() == '0') p.integral.remove_prefix(1);
  while (!p.fraction.empty() && p.fraction.back() == '0') p.fraction.remove_suffix(1);
  if (p.integral.empty() && p.fraction.empty()) p.negative = false;  // -0 is 0
  return p;
}

W decimal_text_order(std::string_view a, std::string_view b) {
  const DecimalParts x = split_decimal(a), y = split_decimal(b);
  if (x.negative != y.negative) return x.negative ? W::less : W::greater;
  // Without leading zeros the longer integral part is the larger number, and equal lengths compare
  // digit by digit. Fractions need no length test, as their digits line up from the point: "05" is
  // below "5", and "12" below "125". For -12.5 against -3 the lengths 2 and 1 give greater, which
  // the sign turns into less.
  W magnitude = from_strong(x.integral.size() <=> y.integral.size());
  if (magnitude == 0) magnitude = bytes_order(x.integral, y.integral);
  if (magnitude == 0) magnitude = bytes_order(x.fraction, y.fraction);
  return x.negative ? 0 <=> magnitude : magnitude;
}

// A decimal against a float by exact value: every finite double has a
// finite decimal expansion, at most 1074 fractional digits long.
W decimal_vs_float(const DecimalValue& d, double f) {
  if (std::isnan(f)) return W::less;
  // Infinities and NaN have no digits to compare, so they are settled before the float is printed.
  if (std::isinf(f)) return f > 0 ? W::less : W::greater;
  // Printing every digit keeps the comparison exact: the double nearest to 0.1 is slightly above
  // it, so the decimal 0.1 sorts before that double.
  return decimal_text_order(d.to_string(), fmt::format("{:.1074f}", f));
}

// Two numbers of different kinds by exact value.
W mixed_number_order(const V& a, const V& b) {
  const K ka = a.kind(), kb = b.kind();
  if (ka == K::Decimal || kb == K::Decimal) {
    if (ka == kb) return from_strong(DecimalValue::cmp_numeric(*a.get_if<V::Decimal>(), *b.get_if<V::Decimal>()));
    // Swapping the operands puts the decimal first, and 0 <=> turns the result back round.
    if (kb == K::Decimal) return 0 <=> mixed_number_order(b, a);
    const DecimalValue& d = *a.get_if<V::Decimal>();
    if (is_integer(kb)) return from_strong(DecimalValue::cmp_numeric(d, DecimalValue{integer_of(b), 0}));
    return decimal_vs_float(d, float_of(b));
  }
  if (is_integer(ka) && is_integer(kb)) return from_strong(integer_of(a) <=> integer_of(b));
  // A Float 0.1 and a Double 0.1 differ here, since the widened Float keeps its own rounding and
  // is slightly the larger.
  if (!is_integer(ka) && !is_integer(kb)) return float_order(float_of(a), float_of(b));
  const double f = is_integer(ka) ? float_of(b) : float_of(a);
  // NaN has to be settled here, above every integer, because an unordered result below is an
  // internal fault.
  if (std::isnan(f)) return is_integer(ka) ? W::less : W::greater;
  const auto exact = evaluator::binary_op::numeric_order(a, b);
  if (!exact || *exact == std::partial_ordering::unordered) quivel_core::internal_fault("numbers without an order");
  return *exact < 0 ? W::less : (*exact > 0 ? W::greater : W::equivalent);
}

W value_order(const V& a, const V& b);

// The first unequal pair decides; if there is none, the shorter sequence comes first. So [1, 2] is
// below [1, 2, 0], and an empty sequence is below every other.
template <class Seq, class Item>
W sequence_order(const Seq& a, const Seq& b, Item item) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const W o = item(a[i], b[i]); o != 0) return o;
  }
  return from_strong(a.size() <=> b.size());
}

// Both values non-NULL, or nested (where NULL goes last).
W value_order(const V& a, const V& b) {
  const K ka = a.kind(), kb = b.kind();
  if (ka == K::Null || kb == K::Null) return ka == kb ? W::equivalent : (ka == K::Null ? W::greater : W::less);
  if (ka != kb) {
    if (is_number(ka) && is_number(kb)) return mixed_number_order(a, b);
    // Only the kinds count here, not the values: a Text stands on the same side of every number,
    // whichever number kind it meets.
    return from_strong(kind_rank(ka) <=> kind_rank(kb));
  }
  switch (ka) {
    case K::Integer: return from_strong(a.get_if<V::Integer>()->value <=> b.get_if<V::Integer>()->value);
    case K::BigInt: return from_strong(a.get_if<V::BigInt>()->value <=> b.get_if<V::BigInt>()->value);
    case K::Float:
    case K::Double: return float_order(float_of(a), float_of(b));
    case K::Text: return bytes_order(a.get_if<V::Text>()->value, b.get_if<V::Text>()->value);
    case K::Blob: return bytes_order(a.get_if<V::Blob>()->value, b.get_if<V::Blob>()->value);
    case K::Boolean: return from_strong(a.get_if<V::Boolean>()->value <=> b.get_if<V::Boolean>()->value);
    case K::Timestamp: return from_strong(a.get_if<V::Timestamp>()->micros <=> b.get_if<V::Timestamp>()->micros);
    case K::Date: return from_strong(a.get_if<V::Date>()->days <=> b.get_if<V::Date>()->days);
    case K::Time: return from_strong(a.get_if<V::Time>()->micros <=> b.get_if<V::Time>()->micros);
    // Fields are compared in turn without converting one into another, so 1 month is above 40
    // days, and 1 day is above 25 hours held in micros.
    case K::Interval: {
      const auto &x = *a.get_if<V::Interval>(), &y = *b.get_if<V::Interval>();
      if (auto c = x.months <=> y.months; c != 0) return from_strong(c);
      if (auto c = x.days <=> y.days; c != 0) return from_strong(c);
      return from_strong(x.micros <=> y.micros);
    }
    case K::Decimal: return mixed_number_order(a, b);
    // The order is that of the text and not of the value: "10" comes before "9".
    case K::Json: return bytes_order(a.get_if<V::Json>()->text(), b.get_if<V::Json>()->text());
    case K::Vector:
      return sequence_order(a.get_if<V::Vector>()->value, b.get_if<V::Vector>()->value,
                            [](float x, float y) { return float_order(x, y); });
    case K::Array:
      return sequence_order(a.get_if<V::Array>()->elements, b.get_if<V::Array>()->elements, value_order);
    case K::Map:
      // Entries are compared in the order they are held, the key before the value, so the first
      // differing entry decides.
      return sequence_order(a.get_if<V::Map>()->entries, b.get_if<V::Map>()->entries,
                            [](const MapEntry& x, const MapEntry& y) {
                              const W o = value_order(x.key, y.key);
                              return o != 0 ? o : value_order(x.value, y.value);
                            });
    // Field names take part in the order: at the first position where the names differ, the values
    // there are not looked at.
    case K::Struct:
      return sequence_order(a.get_if<V::Struct>()->fields, b.get_if<V::Struct>()->fields,
                            [](const StructField& x, const StructField& y) {
                              const W o = bytes_order(x.name, y.name);
                              return o != 0 ? o : value_order(x.value, y.value);
                            });
    case K::Null: break;
  }
  quivel_core::internal_fault("value of an unknown kind");
}

}  // namespace

// nulls_first alone places a top-level NULL, whatever the direction. With a NULL on the left and
// nulls_first set the result is less; with the NULL on the right it is greater.
std::weak_ordering compare_single(const SqlValue& a, const SqlValue& b, bool ascending, bool nulls_first) {
  const bool an = a.is_null(), bn = b.is_null();
  if (an || bn) {
    if (an && bn) return W::equivalent;
    return an == nulls_first ? W::less : W::greater;
  }
  const W o = value_order(a, b);
  // Descending reverses the whole result, so a NULL nested in an array, last when ascending, then
  // comes first.
  return ascending ? o : 0 <=> o;
}

// The bits rise with the value in ascending order; direction and NULL placement are left to the
// caller. The flag is true where equal bits mean equal values. Prefixes compare only between kinds
// encoded alike: Integer with BigInt or Float with Double, but not Integer with Double, whose bits
// for 1 differ.
std::optional<KeyPrefix> key_prefix(const SqlValue& value) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Flipping the sign bit moves negatives below positives in unsigned order: -1 becomes
  // 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
  const auto signed_bits = [&](std::int64_t v) { return KeyPrefix{static_cast<std::uint64_t>(v) ^ kSign, true}; };
  const auto bytes_prefix = [](std::string_view b) {
    std::uint64_t bits = 0;
    // The first byte lands highest and short values are filled with zeros, so "ab" gives
    // 0x6162000000000000. A text "ab" followed by a zero byte gives the same bits, as do texts
    // that differ only after eight bytes, hence the false flag: a tie needs the full comparison.
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | (i < b.size() ? static_cast<std::uint8_t>(b[i]) : 0);
    return KeyPrefix{bits, false};
  };
  switch (value.kind()) {
    case K::Integer: return signed_bits(value.get_if<V::Integer>()->value);
    case K::BigInt: return signed_bits(value.get_if<V::BigInt>()->value);
    case K::Timestamp: return signed_bits(value.get_if<V::Timestamp>()->micros);
    case K::Date: return signed_bits(value.get_if<V::Date>()->days);
    case K::Time: return signed_bits(value.get_if<V::Time>()->micros);
    case K::Boolean: return KeyPrefix{value.get_if<V::Boolean>()->value ? 1u : 0u, true};
    case K::Float:
    case K::Double: {
      // The IEEE bits made monotone; every NaN above infinity, -0 as 0.
      double d = float_of(value);
      if (std::isnan(d)) return KeyPrefix{~std::uint64_t{0}, true};
      if (d == 0) d = 0;
      const auto bits = std::bit_cast<std::uint64_t>(d);
      // Negative doubles grow in bits as they fall in value, so all their bits are inverted; the
      // others only gain the top bit. So -2 gives 0x3FFFFFFFFFFFFFFF, -1 gives 0x400FFFFFFFFFFFFF
      // and 1 gives 0xBFF0000000000000.
      return KeyPrefix{(bits & kSign) != 0 ? ~bits : bits | kSign, true};
    }
    case K::Text: return bytes_prefix(value.get_if<V::Text>()->value);
    case K::Blob: return bytes_prefix(value.get_if<V::Blob>()->value);
    // NULL, Decimal, Interval, Json and the nested kinds have no prefix and need the full
    // comparison.
    default: return std::nullopt;
  }
}

std::weak_ordering compare_key_values(std::span<const SqlValue> a, std::span<const SqlValue> b,
                                      std::span<const SortExpr> keys) {
  // Extra values are ignored, but too few would be read past their end.
  if (a.size() < keys.size() || b.size() < keys.size()) quivel_core::internal_fault("fewer key values than sort keys");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (const W o = compare_single(a[i], b[i], keys[i].asc, keys[i].nulls_first); o != 0) return o;
  }
  return W::equivalent;
}

}  // namespace quivel_sql::query
