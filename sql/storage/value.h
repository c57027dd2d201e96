#pragma once

// SqlValue: the one SQL runtime value. Every stored column value, literal,
// parameter, expression result, index key part and value handed to Python
// is one. The position of each variant is fixed: it is the type tag of the
// row codec and the key encoding and the index of the binary form.

#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "sql/types/resolved_type.h"
#include "core/variant_util.h"

namespace quivel_sql {

using Int128 = __int128;

// An exact decimal: coefficient × 10^(−scale). Not normalised: (15, 1) and
// (150, 2) differ as values but are equal numbers.
struct DecimalValue {
  Int128 coefficient = 0;
  std::uint8_t scale = 0;

  // A decimal literal: optional sign, digits with at most one '.', at most
  // 38 fractional digits, within the 128-bit range; surrounding whitespace
  // is ignored.
  static std::optional<DecimalValue> parse(std::string_view text);
  // The same number at another scale, rounding half away from zero;
  // nullopt on overflow.
  std::optional<DecimalValue> rescale(std::uint8_t new_scale) const;
  static std::strong_ordering cmp_numeric(const DecimalValue& a, const DecimalValue& b);
  // Whether the coefficient has at most `precision` digits (zero has one).
  bool fits_precision(std::uint8_t precision) const;
  // Plain decimal text: 123.45, -0.005, 0.00; never an exponent.
  std::string to_string() const;

  friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
};

// The decimal digits of |v| (zero is "0").
std::string abs_digits(Int128 v);
// Decimal text of a signed 128-bit integer.
std::string int128_to_string(Int128 v);

// A JSON document held as its canonical text: keys sorted at every depth,
// compact, numbers as written. Equal documents hold equal bytes.
class JsonValue {
 public:
  static quivel_core::json::Result<JsonValue> parse(std::string_view text);
  // Canonicalises a document tree.
  static JsonValue from_tree(quivel_core::json::Value tree);
  // Trusts `text` to be canonical already (it was written from a JsonValue).
  static JsonValue from_canonical_text(std::string text) { return JsonValue(std::move(text)); }

  const std::string& text() const { return text_; }
  // The document as a tree; the text was validated when this was built.
  quivel_core::json::Value tree() const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  explicit JsonValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct IntervalValue {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
  friend bool operator==(const IntervalValue&, const IntervalValue&) = default;
};

struct MapEntry;
struct StructField;

class SqlValue {
 public:
  enum class Kind : std::uint8_t {
    Null = 0,
    Integer = 1,
    BigInt = 2,
    Float = 3,
    Double = 4,
    Text = 5,
    Blob = 6,
    Boolean = 7,
    Timestamp = 8,
    Vector = 9,
    Date = 10,
    Time = 11,
    Interval = 12,
    Decimal = 13,
    Json = 14,
    Array = 15,
    Map = 16,
    Struct = 17,
  };
  static constexpr std::uint32_t kVariantCount = 18;

  struct Null {};
  struct Integer { std::int32_t value; };
  struct BigInt { std::int64_t value; };
  struct Float { float value; };
  struct Double { double value; };
  struct Text { std::string value; };
  struct Blob { std::string value; };
  struct Boolean { bool value; };
  struct Timestamp { std::int64_t micros; };  // since 1970-01-01 00:00:00, no time zone
  struct Vector { std::vector<float> value; };
  struct Date { std::int32_t days; };  // since 1970-01-01
  struct Time { std::int64_t micros; };  // since midnight
  using Interval = IntervalValue;
  using Decimal = DecimalValue;
  using Json = JsonValue;
  struct Array { std::vector<SqlValue> elements; };
  struct Map { std::vector<MapEntry> entries; };
  struct Struct { std::vector<StructField> fields; };

  using Variant = std::variant<Null, Integer, BigInt, Float, Double, Text, Blob, Boolean, Timestamp, Vector, Date,
                               Time, Interval, Decimal, Json, Array, Map, Struct>;

  SqlValue() = default;
  template <quivel_core::AlternativeOf<Variant> V>
  SqlValue(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  static SqlValue integer(std::int32_t v) { return Integer{v}; }
  static SqlValue bigint(std::int64_t v) { return BigInt{v}; }
  static SqlValue float32(float v) { return Float{v}; }
  static SqlValue float64(double v) { return Double{v}; }
  static SqlValue text(std::string v) { return Text{std::move(v)}; }
  static SqlValue blob(std::string v) { return Blob{std::move(v)}; }
  static SqlValue boolean(bool v) { return Boolean{v}; }
  static SqlValue array(std::vector<SqlValue> v);
  static SqlValue map(std::vector<MapEntry> v);
  static SqlValue structure(std::vector<StructField> v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if() { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  // The variant name: "Null", "Integer", ... "Struct".
  std::string_view type_name() const;
  static std::string_view type_name(Kind kind);
  ResolvedType resolved_type() const;
  // Structural: different variants never equal; floats by IEEE equality.
  friend bool operator==(const SqlValue& a, const SqlValue& b);
  // The order of comparisons and sorting; unordered when the values are not
  // comparable (NULL on the left, different variants, NaN, nested values).
  std::partial_ordering partial_cmp(const SqlValue& other) const;
  // Payload bytes, for the memory accounting of operators.
  std::uint64_t estimated_bytes() const;
  std::string debug_text() const;

 private:
  Variant v_;
};

struct MapEntry {
  SqlValue key;
  SqlValue value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct StructField {
  std::string name;
  SqlValue value;
  friend bool operator==(const StructField&, const StructField&) = default;
};

inline SqlValue SqlValue::array(std::vector<SqlValue> v) { return Array{std::move(v)}; }
inline SqlValue SqlValue::map(std::vector<MapEntry> v) { return Map{std::move(v)}; }
inline SqlValue SqlValue::structure(std::vector<StructField> v) { return Struct{std::move(v)}; }

std::ostream& operator<<(std::ostream& os, const SqlValue& v);

}  // namespace quivel_sql
