/*
 * Checks ResolvedType through tables of cases: the name, display text and debug text of a type,
 * the casts it allows, its equality, and the common element type chosen for nested values. Nested
 * cases are built with the array, map and strct helpers, which shows that texts and cast rules
 * recurse into element types. A cast is judged for one ordered pair of types, while the common
 * type is found for a whole list and can end in an error.
 */
#include "sql/types/resolved_type.h"

#include <gtest/gtest.h>

#include "sql/scalar/nested_type.h"

namespace quivel_sql {
namespace {

using T = ResolvedType;

T strct(std::vector<std::pair<std::string, T>> fields) { return T::Struct{std::move(fields)}; }

TEST(ResolvedTypeTest, NamesDisplayAndDebugForms) {
  struct Case {
    T type;
    std::string name, display, debug;
  };
  const std::vector<Case> cases = {
      {T::Integer{}, "Integer", "INTEGER", "Integer"},
      {T::Interval{}, "Interval", "INTERVAL", "Interval"},
      {T::Decimal{10, 2}, "Decimal", "DECIMAL(10,2)", "Decimal { precision: 10, scale: 2 }"},
      {T::Json{}, "Json", "JSON", "Json"},
      {T::array(T::array(T::Double{})), "Array", "ARRAY<ARRAY<DOUBLE>>", "Array(Array(Double))"},
      {T::map(T::Text{}, T::Integer{}), "Map", "MAP<TEXT,INTEGER>", "Map { key: Text, value: Integer }"},
      {strct({{"a", T::Integer{}}, {"b", T::Text{}}}), "Struct", "STRUCT<a INTEGER,b TEXT>",
       "Struct([(\"a\", Integer), (\"b\", Text)])"},
      {strct({}), "Struct", "STRUCT<>", "Struct([])"},
      {T::Vector{3, ast::VectorMetric::Cosine}, "Vector", "VECTOR(3, Cosine)",
       "Vector { dimension: 3, metric: Cosine }"},
      {T::Vector{8, ast::VectorMetric::L2}, "Vector", "VECTOR(8, L2)", "Vector { dimension: 8, metric: L2 }"},
      {T::Null{}, "Null", "NULL", "Null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.type_name(), c.name);
    EXPECT_EQ(c.type.to_string(), c.display);
    EXPECT_EQ(c.type.debug_text(), c.debug);
  }
}

TEST(ResolvedTypeTest, ImplicitConversions) {
  struct Case {
    T from, to;
    bool ok;
  };
  // Direction matters: Null casts to a vector, but Integer does not cast to Null. Containers
  // follow their parts, so an array of Integer widens to Double and not the reverse. Struct field
  // names must match in case ("A" against "a" fails), and vectors need the same dimension and the
  // same metric.
  const std::vector<Case> cases = {
      {T::Decimal{10, 2}, T::Decimal{5, 0}, true},
      {T::BigInt{}, T::Integer{}, false},
      {T::BigInt{}, T::Float{}, false},
      {T::Integer{}, T::Timestamp{}, true},
      {T::Double{}, T::Float{}, true},
      {T::Text{}, T::Integer{}, false},
      {T::Text{}, T::Decimal{3, 1}, true},
      {T::Json{}, T::Text{}, true},
      {T::Text{}, T::Json{}, true},
      {T::Integer{}, T::Null{}, false},
      {T::Null{}, T::Vector{3, ast::VectorMetric::L2}, true},
      {strct({{"A", T::Integer{}}}), strct({{"a", T::Integer{}}}), false},
      {strct({{"a", T::Integer{}}}), strct({{"a", T::BigInt{}}}), true},
      {T::array(T::Integer{}), T::array(T::Double{}), true},
      {T::array(T::Double{}), T::array(T::Integer{}), false},
      {T::map(T::Text{}, T::Integer{}), T::map(T::Json{}, T::BigInt{}), true},
      {T::Vector{3, ast::VectorMetric::Cosine}, T::Vector{4, ast::VectorMetric::Cosine}, false},
      {T::Vector{3, ast::VectorMetric::Cosine}, T::Vector{3, ast::VectorMetric::L2}, false},
      {T::Boolean{}, T::Integer{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.can_cast_to(c.to), c.ok) << c.from << " -> " << c.to;
  }
}

TEST(ResolvedTypeTest, EqualityIsStructural) {
  // The outer T(...) wraps the bare Decimal alternative, so the comparison runs on whole
  // ResolvedType values.
  EXPECT_EQ(T(T::Decimal{10, 2}), T(T::Decimal{10, 2}));
  EXPECT_NE(T(T::Decimal{10, 2}), T(T::Decimal{10, 3}));
  EXPECT_NE(strct({{"a", T::Integer{}}}), strct({{"b", T::Integer{}}}));
  EXPECT_EQ(T::from_elem(T::Null{}, 3).size(), 3u);
}

TEST(CommonNestedTypeTest, WidensNumbersAndSkipsNulls) {
  auto common = [](std::vector<T> ts) { return scalar::common_nested_type(ts); };
  EXPECT_EQ(*common({T::Integer{}, T::Float{}}), T(T::Float{}));
  EXPECT_EQ(*common({T::Float{}, T::Integer{}}), T(T::Float{}));
  // The result may be a type that neither input has: BigInt with Float gives Double.
  EXPECT_EQ(*common({T::BigInt{}, T::Float{}}), T(T::Double{}));
  EXPECT_EQ(*common({T::Integer{}, T::BigInt{}}), T(T::BigInt{}));
  EXPECT_EQ(*common({T::Double{}, T::Integer{}}), T(T::Double{}));
  EXPECT_EQ(*common({T::Null{}, T::Text{}, T::Null{}}), T(T::Text{}));
  // With no element to decide, the answer is Null and not an error.
  EXPECT_EQ(*common({}), T(T::Null{}));
  // Being castable is not enough here: an Integer array casts to a Double array, yet arrays of
  // Integer and BigInt find no common type, and neither do decimals that differ only in scale.
  for (auto bad : {std::vector<T>{T::Text{}, T::Integer{}}, {T::array(T::Integer{}), T::array(T::BigInt{})},
                   {T::Decimal{10, 2}, T::Decimal{10, 3}}}) {
    auto r = common(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "error[QUIVEL-T007]: invalid expression: nested values require a common element type");
  }
}

}  // namespace
}  // namespace quivel_sql
