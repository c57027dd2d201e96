/*
 * Gives SQL values their type names, resolved types, equality, ordering, size estimate and debug
 * text, and holds the exact decimal and JSON forms beneath them. Most operations pick a branch by
 * the variant's alternative, and nested arrays, maps and structs go back through the same
 * operation for their elements. Equality and ordering never convert: values of different
 * alternatives are unequal and unordered. A decimal is a 128-bit coefficient divided by ten to its
 * scale, and operations that could leave that range return nothing instead of wrapping.
 */
#include "sql/storage/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "core/unicode.h"
#include "core/internal_fault.h"
#include "core/text_format.h"

namespace quivel_sql {

using quivel_core::Overloaded;

namespace json = quivel_core::json;

namespace {

// Indexed by the variant's position and by Kind, so the order here must match both. A name left
// out would still compile and leave an empty one at the end.
constexpr std::string_view kTypeNames[SqlValue::kVariantCount] = {
    "Null", "Integer", "BigInt", "Float", "Double", "Text",     "Blob",    "Boolean", "Timestamp",
    "Vector", "Date",  "Time",   "Interval", "Decimal", "Json", "Array", "Map",     "Struct"};

// The shift is done unsigned because 2^127 does not fit the signed type; the minimum is then
// reached from the maximum without overflow.
constexpr Int128 kInt128Max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr Int128 kInt128Min = -kInt128Max - 1;

std::string_view trim_unicode(std::string_view s) { return quivel_core::unicode::trim_white_space(s); }

// 10^n for n in 0..38; nullopt beyond.
std::optional<Int128> pow10(unsigned n) {
  // 10^38 is the largest power of ten below 2^127, which is about 1.7 * 10^38.
  if (n > 38) return std::nullopt;
  Int128 p = 1;
  for (unsigned i = 0; i < n; ++i) p *= 10;
  return p;
}

// Brings strong orderings to the one return type that the branches of partial_cmp's visitor must
// share.
std::partial_ordering from_strong(std::strong_ordering o) { return o; }

template <class F>
std::partial_ordering float_cmp(F a, F b) {
  return a <=> b;  // unordered when either is NaN; -0.0 == 0.0
}

void append_debug(const SqlValue& v, std::string& out);

// `item` receives an index and writes to the output itself; this adds only brackets and
// separators, so no items give "[]".
void append_list(std::string& out, std::size_t n, auto&& item) {
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    item(i);
  }
  out += ']';
}

void append_debug(const SqlValue& v, std::string& out) {
  using V = SqlValue;
  // There is a handler for each alternative and no catch-all, so a new alternative fails to
  // compile until it gets one. An array of Integer 1 and NULL comes out as Array([Integer(1),
  // Null]).
  std::visit(Overloaded{
                 [&](const V::Null&) { out += "Null"; },
                 [&](const V::Integer& x) { out += fmt::format("Integer({})", x.value); },
                 [&](const V::BigInt& x) { out += fmt::format("BigInt({})", x.value); },
                 [&](const V::Float& x) { out += "Float(" + quivel_core::format_float_debug(x.value, true) + ")"; },
                 [&](const V::Double& x) { out += "Double(" + quivel_core::format_float_debug(x.value) + ")"; },
                 [&](const V::Text& x) {
                   out += "Text(";
                   quivel_core::append_debug_quoted(x.value, out);
                   out += ')';
                 },
                 [&](const V::Blob& x) {
                   out += "Blob(";
                   // The bytes are printed as unsigned numbers, so 0xFF reads 255 even where char
                   // is signed.
                   append_list(out, x.value.size(),
                               [&](std::size_t i) { out += std::to_string(static_cast<unsigned char>(x.value[i])); });
                   out += ')';
                 },
                 [&](const V::Boolean& x) { out += x.value ? "Boolean(true)" : "Boolean(false)"; },
                 [&](const V::Timestamp& x) { out += fmt::format("Timestamp({})", x.micros); },
                 [&](const V::Vector& x) {
                   out += "Vector(";
                   append_list(out, x.value.size(),
                               [&](std::size_t i) { out += quivel_core::format_float_debug(x.value[i], true); });
                   out += ')';
                 },
                 [&](const V::Date& x) { out += fmt::format("Date({})", x.days); },
                 [&](const V::Time& x) { out += fmt::format("Time({})", x.micros); },
                 [&](const V::Interval& x) {
                   // Doubled braces are fmt's way to write a literal brace.
                   out += fmt::format("Interval {{ months: {}, days: {}, micros: {} }}", x.months, x.days, x.micros);
                 },
                 [&](const V::Decimal& x) {
                   out += fmt::format("Decimal(DecimalValue {{ coefficient: {}, scale: {} }})",
                                      int128_to_string(x.coefficient), x.scale);
                 },
                 [&](const V::Json& x) {
                   out += "Json(JsonValue(";
                   quivel_core::append_debug_quoted(x.text(), out);
                   out += "))";
                 },
                 [&](const V::Array& x) {
                   out += "Array(";
                   append_list(out, x.elements.size(), [&](std::size_t i) { append_debug(x.elements[i], out); });
                   out += ')';
                 },
                 [&](const V::Map& x) {
                   out += "Map(";
                   append_list(out, x.entries.size(), [&](std::size_t i) {
                     out += '(';
                     append_debug(x.entries[i].key, out);
                     out += ", ";
                     append_debug(x.entries[i].value, out);
                     out += ')';
                   });
                   out += ')';
                 },
                 [&](const V::Struct& x) {
                   out += "Struct(";
                   append_list(out, x.fields.size(), [&](std::size_t i) {
                     out += '(';
                     quivel_core::append_debug_quoted(x.fields[i].name, out);
                     out += ", ";
                     append_debug(x.fields[i].value, out);
                     out += ')';
                   });
                   out += ')';
                 },
             },
             v.variant());
}

// The first value that is not NULL decides, and later ones are not compared with it. An empty or
// all-NULL sequence gives the Null type.
ResolvedType first_non_null_type(auto begin, auto end, auto&& get) {
  for (auto it = begin; it != end; ++it) {
    const SqlValue& v = get(*it);
    if (!v.is_null()) return v.resolved_type();
  }
  return ResolvedType::Null{};
}

}  // namespace

// ---- decimals ----

std::string abs_digits(Int128 v) {
  // Negated as unsigned because the magnitude of the minimum, 2^127, has no signed form.
  unsigned __int128 u = v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                              : static_cast<unsigned __int128>(v);
  char buf[40];
  int n = 0;
  // Runs at least once so that zero gives "0". Digits come out lowest first, which is why the text
  // is reversed; a 128-bit number has at most 39 of them, so the buffer is large enough.
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  std::string out(buf, n);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string int128_to_string(Int128 v) { return v < 0 ? "-" + abs_digits(v) : abs_digits(v); }

// Accepts surrounding white space, one sign, and digits with at most one dot; "5." and ".5" pass,
// while "." and "1e5" do not. The dot sets the scale and trailing zeros are kept, so "-12.50"
// becomes coefficient -1250 with scale 2.
std::optional<DecimalValue> DecimalValue::parse(std::string_view text) {
  std::string_view s = trim_unicode(text);
  bool negative = false;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  std::string_view int_part = s.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (frac_part.find('.') != std::string_view::npos) return std::nullopt;
  // Needed because all_digits is true for an empty part, which would let a lone sign or dot
  // through as zero.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  auto all_digits = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(int_part) || !all_digits(frac_part)) return std::nullopt;
  // Keeps the scale within what pow10 can cover and within the eight bits it is stored in.
  if (frac_part.size() > 38) return std::nullopt;
  // Accumulate as a negative number, whose range includes the 128-bit minimum.
  Int128 acc = 0;
  for (std::string_view part : {int_part, frac_part}) {
    for (char c : part) {
      const int d = c - '0';
      // Tests before multiplying whether acc * 10 - d would pass the minimum. Division rounds
      // toward zero, which makes the bound exact: were the minimum -128, acc = -12 could take the
      // digit 8 (-120 / 10 is -12) but not 9 (-119 / 10 is -11).
      if (acc < (kInt128Min + d) / 10) return std::nullopt;
      acc = acc * 10 - d;
    }
  }
  // The digits must fit the signed range before the sign applies.
  if (acc == kInt128Min) return std::nullopt;
  if (!negative) acc = -acc;
  return DecimalValue{acc, static_cast<std::uint8_t>(frac_part.size())};
}

std::optional<DecimalValue> DecimalValue::rescale(std::uint8_t t) const {
  if (t == scale) return *this;
  // A larger scale only adds zeros, so the value is unchanged: 15 at scale 1 becomes 1500 at scale
  // 3. It fails when the coefficient outgrows 128 bits.
  if (t > scale) {
    auto factor = pow10(t - scale);
    if (!factor) return std::nullopt;
    Int128 out;
    if (__builtin_mul_overflow(coefficient, *factor, &out)) return std::nullopt;
    return DecimalValue{out, t};
  }
  auto d = pow10(scale - t);
  if (!d) return std::nullopt;
  Int128 q = coefficient / *d;
  Int128 r = coefficient % *d;
  // The remainder takes the coefficient's sign, so it is made positive before the test for a half.
  Int128 abs_r = r < 0 ? -r : r;
  Int128 twice;
  if (__builtin_mul_overflow(abs_r, static_cast<Int128>(2), &twice)) return std::nullopt;
  // Rounds halves away from zero. 125 at scale 2 going to scale 1 gives q = 12 and r = 5; twice 5
  // reaches 10, so the result is 13, and -125 likewise gives -13.
  if (twice >= *d) {
    // The direction comes from the coefficient because the quotient may be 0: -6 at scale 1 going
    // to scale 0 has q = 0 and must become -1.
    if (__builtin_add_overflow(q, static_cast<Int128>(coefficient < 0 ? -1 : 1), &q)) return std::nullopt;
  }
  return DecimalValue{q, t};
}

// Works on digit texts instead of rescaling, so no pair of scales can overflow.
std::strong_ordering DecimalValue::cmp_numeric(const DecimalValue& a, const DecimalValue& b) {
  auto sign = [](Int128 c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
  const int sa = sign(a.coefficient), sb = sign(b.coefficient);
  if (sa != sb) return sa <=> sb;
  // Zeros are equal whatever their scales, and the digit comparison below can count on nonzero
  // numbers.
  if (sa == 0) return std::strong_ordering::equal;
  std::string da = abs_digits(a.coefficient), db = abs_digits(b.coefficient);
  // The position of the leading digit relative to the point: 2 for 12.5, 0 for 0.5 and -1 for
  // 0.05. As the digits have no leading zeros, the larger position is the larger magnitude.
  const long ia = static_cast<long>(da.size()) - a.scale, ib = static_cast<long>(db.size()) - b.scale;
  std::strong_ordering magnitude = std::strong_ordering::equal;
  if (ia != ib) {
    magnitude = ia <=> ib;
  } else {
    // With equal positions, padding the smaller scale gives texts of equal length, whose text
    // order is their numeric order. For 1.5 and 1.45 this compares "150" with "145".
    if (a.scale < b.scale) da.append(b.scale - a.scale, '0');
    if (b.scale < a.scale) db.append(a.scale - b.scale, '0');
    const int c = da.compare(db);
    magnitude = c <=> 0;
  }
  // Among negatives the larger magnitude is the smaller number; comparing 0 with the ordering
  // flips it.
  return sa < 0 ? 0 <=> magnitude : magnitude;
}

// Compared against 10^precision instead of counting digits: sums and
// arithmetic check every result, and 128-bit divisions are slow.
bool DecimalValue::fits_precision(std::uint8_t precision) const {
  if (precision == 0) return false;  // zero has one digit
  if (precision > 38) return true;   // no 128-bit coefficient has more than 39
  static constexpr auto kPowers = [] {
    // Entries 0 to 38 cover the precisions left after the two early returns. Unsigned entries
    // match the magnitude's type below.
    std::array<unsigned __int128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  const auto magnitude = coefficient < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(coefficient)
                                         : static_cast<unsigned __int128>(coefficient);
  // The scale does not count: 999 fits precision 3 and 1000 does not, while 0.001, whose
  // coefficient is 1, fits precision 1.
  return magnitude < kPowers[precision];
}

std::string DecimalValue::to_string() const {
  const std::string digits = abs_digits(coefficient);
  const std::string sign = coefficient < 0 ? "-" : "";
  const std::size_t n = digits.size();
  if (scale == 0) return sign + digits;
  // 1250 at scale 2 splits into "12" and "50". When the scale reaches the digit count there is no
  // whole part, so 25 at scale 2 gives "0.25" and 5 at scale 3 gives "0.005".
  if (scale < n) return sign + digits.substr(0, n - scale) + "." + digits.substr(n - scale);
  return sign + "0." + std::string(scale - n, '0') + digits;
}

// ---- JSON documents ----

json::Result<JsonValue> JsonValue::parse(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return from_tree(std::move(*tree));
}

JsonValue JsonValue::from_tree(json::Value tree) {
  // Sorting must come before printing: it gives documents that differ only in key order or white
  // space the same text, and partial_cmp compares that text.
  json::sort_keys(tree);
  return JsonValue(json::to_string(tree));
}

// Parses the text again on each call, so a caller that needs the tree repeatedly should keep it.
json::Value JsonValue::tree() const {
  auto tree = json::parse(text_);
  if (!tree) quivel_core::internal_fault("JsonValue is validated on construction");
  return std::move(*tree);
}

// ---- values ----

std::string_view SqlValue::type_name(Kind kind) { return kTypeNames[static_cast<std::size_t>(kind)]; }
std::string_view SqlValue::type_name() const { return kTypeNames[v_.index()]; }

ResolvedType SqlValue::resolved_type() const {
  using T = ResolvedType;
  switch (kind()) {
    case Kind::Null: return T::Null{};
    case Kind::Integer: return T::Integer{};
    case Kind::BigInt: return T::BigInt{};
    case Kind::Float: return T::Float{};
    case Kind::Double: return T::Double{};
    case Kind::Text: return T::Text{};
    case Kind::Blob: return T::Blob{};
    case Kind::Boolean: return T::Boolean{};
    case Kind::Timestamp: return T::Timestamp{};
    case Kind::Date: return T::Date{};
    case Kind::Time: return T::Time{};
    case Kind::Interval: return T::Interval{};
    case Kind::Json: return T::Json{};
    case Kind::Vector:
      // The dimension is the value's own length, while the metric is Cosine for each vector value.
      return T::Vector{static_cast<std::uint32_t>(get_if<Vector>()->value.size()), ast::VectorMetric::Cosine};
    // Reports the full precision of 38 whatever the digits, with the value's own scale: 1.50 is
    // Decimal(38, 2).
    case Kind::Decimal: return T::Decimal{38, get_if<Decimal>()->scale};
    case Kind::Array: {
      const auto& e = get_if<Array>()->elements;
      return T::array(first_non_null_type(e.begin(), e.end(), [](const SqlValue& v) -> const SqlValue& { return v; }));
    }
    case Kind::Map: {
      const auto& e = get_if<Map>()->entries;
      // Key and value types are sought separately, so they may come from different entries when
      // some values are NULL.
      return T::map(first_non_null_type(e.begin(), e.end(), [](const MapEntry& m) -> const SqlValue& { return m.key; }),
                    first_non_null_type(e.begin(), e.end(),
                                        [](const MapEntry& m) -> const SqlValue& { return m.value; }));
    }
    case Kind::Struct: {
      T::Struct s;
      for (const auto& f : get_if<Struct>()->fields) s.fields.emplace_back(f.name, f.value.resolved_type());
      return s;
    }
  }
  return T::Null{};
}

bool operator==(const SqlValue& a, const SqlValue& b) {
  // Also what makes the std::get below valid, since both sides then hold the same alternative.
  if (a.v_.index() != b.v_.index()) return false;
  using V = SqlValue;
  return std::visit(
      [&](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        const X& y = std::get<X>(b.v_);
        if constexpr (std::is_same_v<X, V::Null>) {
          // NULL equals NULL here, so rows and nested values can be compared as data; partial_cmp
          // gives unordered for the same pair.
          return true;
        } else if constexpr (std::is_same_v<X, V::Timestamp> || std::is_same_v<X, V::Time>) {
          return x.micros == y.micros;
        } else if constexpr (std::is_same_v<X, V::Date>) {
          return x.days == y.days;
        } else if constexpr (std::is_same_v<X, V::Interval> || std::is_same_v<X, V::Decimal> ||
                             std::is_same_v<X, V::Json>) {
          return x == y;
        } else if constexpr (std::is_same_v<X, V::Array>) {
          return x.elements == y.elements;
        } else if constexpr (std::is_same_v<X, V::Map>) {
          return x.entries == y.entries;
        } else if constexpr (std::is_same_v<X, V::Struct>) {
          return x.fields == y.fields;
        } else {
          return x.value == y.value;  // floats and vectors compare with IEEE equality
        }
      },
      a.v_);
}

std::partial_ordering SqlValue::partial_cmp(const SqlValue& other) const {
  // Testing this side for NULL is enough, because a NULL on the other side alone already differs
  // in index.
  if (is_null() || v_.index() != other.v_.index()) return std::partial_ordering::unordered;
  return std::visit(
      [&](const auto& x) -> std::partial_ordering {
        using X = std::decay_t<decltype(x)>;
        const X& y = std::get<X>(other.v_);
        if constexpr (std::is_same_v<X, Integer> || std::is_same_v<X, BigInt> || std::is_same_v<X, Boolean>) {
          return from_strong(x.value <=> y.value);
        } else if constexpr (std::is_same_v<X, Timestamp> || std::is_same_v<X, Time>) {
          return from_strong(x.micros <=> y.micros);
        } else if constexpr (std::is_same_v<X, Date>) {
          return from_strong(x.days <=> y.days);
        } else if constexpr (std::is_same_v<X, Float> || std::is_same_v<X, Double>) {
          return float_cmp(x.value, y.value);
        } else if constexpr (std::is_same_v<X, Text> || std::is_same_v<X, Blob>) {
          return from_strong(x.value.compare(y.value) <=> 0);
        } else if constexpr (std::is_same_v<X, Interval>) {
          // The parts are compared in turn and not converted into each other, so one month is
          // greater than 40 days.
          if (auto c = x.months <=> y.months; c != 0) return from_strong(c);
          if (auto c = x.days <=> y.days; c != 0) return from_strong(c);
          return from_strong(x.micros <=> y.micros);
        } else if constexpr (std::is_same_v<X, Decimal>) {
          return from_strong(DecimalValue::cmp_numeric(x, y));
        } else if constexpr (std::is_same_v<X, Json>) {
          return x.text() == y.text() ? std::partial_ordering::equivalent : std::partial_ordering::unordered;
        } else {
          // Vectors, arrays, maps and structs have no order, not even equivalence: two equal
          // arrays give unordered here and true from ==.
          return std::partial_ordering::unordered;
        }
      },
      v_);
}

// Counts payload only, without the cost of containers, so an empty array weighs 0 just like NULL.
std::uint64_t SqlValue::estimated_bytes() const {
  switch (kind()) {
    case Kind::Null: return 0;
    case Kind::Boolean: return 1;
    case Kind::Integer:
    case Kind::Float:
    case Kind::Date: return 4;
    case Kind::BigInt:
    case Kind::Double:
    case Kind::Timestamp:
    case Kind::Time: return 8;
    case Kind::Interval: return 16;
    // Sixteen bytes of coefficient and one of scale.
    case Kind::Decimal: return 17;
    case Kind::Text: return get_if<Text>()->value.size();
    case Kind::Blob: return get_if<Blob>()->value.size();
    case Kind::Json: return get_if<Json>()->text().size();
    case Kind::Vector: return 4 * get_if<Vector>()->value.size();
    case Kind::Array: {
      std::uint64_t n = 0;
      for (const auto& e : get_if<Array>()->elements) n += e.estimated_bytes();
      return n;
    }
    case Kind::Map: {
      std::uint64_t n = 0;
      for (const auto& e : get_if<Map>()->entries) n += e.key.estimated_bytes() + e.value.estimated_bytes();
      return n;
    }
    case Kind::Struct: {
      std::uint64_t n = 0;
      // Field names count for each struct value: a field "id" holding an Integer adds 2 + 4 = 6.
      for (const auto& f : get_if<Struct>()->fields) n += f.name.size() + f.value.estimated_bytes();
      return n;
    }
  }
  return 0;
}

std::string SqlValue::debug_text() const {
  std::string out;
  append_debug(*this, out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const SqlValue& v) { return os << v.debug_text(); }

}  // namespace quivel_sql
