#pragma once

// ResolvedType: the SQL type of every typed expression, catalog column and
// function result.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/data_type.h"
#include "core/variant_util.h"

namespace quivel_sql {

class ResolvedType {
 public:
  struct Integer {};
  struct BigInt {};
  struct Float {};
  struct Double {};
  struct Text {};
  struct Blob {};
  struct Boolean {};
  struct Timestamp {};
  struct Date {};
  struct Time {};
  struct Interval {};
  struct Decimal {
    std::uint8_t precision;
    std::uint8_t scale;
  };
  struct Json {};
  struct Array {
    quivel_core::Box<ResolvedType> element;
  };
  struct Map {
    quivel_core::Box<ResolvedType> key;
    quivel_core::Box<ResolvedType> value;
  };
  struct Struct {
    std::vector<std::pair<std::string, ResolvedType>> fields;
  };
  struct Vector {
    std::uint32_t dimension;
    ast::VectorMetric metric;
  };
  struct Null {};

  using Variant = std::variant<Integer, BigInt, Float, Double, Text, Blob, Boolean, Timestamp, Date, Time, Interval,
                               Decimal, Json, Array, Map, Struct, Vector, Null>;

  template <quivel_core::AlternativeOf<Variant> V>
  ResolvedType(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  static ResolvedType array(ResolvedType element) { return Array{std::move(element)}; }
  static ResolvedType map(ResolvedType key, ResolvedType value) { return Map{std::move(key), std::move(value)}; }
  // The resolved form of a parsed column type; never fails. Spellings of
  // one type (INT and INTEGER, serial and integer types) become one type.
  static ResolvedType from_ast(const ast::DataType& t);
  static std::vector<ResolvedType> from_elem(const ResolvedType& t, std::size_t n) { return std::vector(n, t); }
  // A decimal of at most 38 digits: a wider precision is cut to 38 and the
  // scale lowered by the excess, never below 0.
  static Decimal capped_decimal(std::int64_t precision, std::int64_t scale);

  std::size_t index() const { return v_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class... V>
  bool is_any_of() const { return (is<V>() || ...); }
  // Integer, BigInt, Float, Double or Decimal: the types arithmetic,
  // ordering by value and numeric promotion accept.
  bool is_numeric() const { return is_any_of<Integer, BigInt, Float, Double, Decimal>(); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  // The variant name, without parameters: "Integer", "Decimal", "Array"...
  std::string_view type_name() const;
  // The SQL form: INTEGER, DECIMAL(10,2), ARRAY<TEXT>, STRUCT<a INTEGER>...
  std::string to_string() const;
  // The debug form: Integer, Decimal { precision: 10, scale: 2 }, Array(Integer)...
  std::string debug_text() const;

  // Whether a value of this type may stand where `target` is expected
  // without an explicit CAST.
  bool can_cast_to(const ResolvedType& target) const;

  friend bool operator==(const ResolvedType& a, const ResolvedType& b);

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const ResolvedType& t);

}  // namespace quivel_sql
