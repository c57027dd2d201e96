/*
 * Checks ResolvedType::from_ast, which turns a parsed column type into the type the planner works
 * with. One test runs a table of single types, where several parsed names may share a result, and
 * the other converts a nested type and also checks its printed form.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sql/ast/data_type.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {
namespace {

namespace d = ast::data_type;
using ast::DataType;
using ast::VectorMetric;
using T = ResolvedType;

// Lets a single alternative such as d::Serial convert to a DataType at the call, which the element
// types of Array and Map need.
DataType boxed(DataType t) { return t; }

TEST(FromAstTest, EveryParsedTypeMapsToItsResolvedType) {
  const std::vector<std::pair<DataType, ResolvedType>> cases = {
      {d::Integer{}, T::Integer{}},
      {d::Int{}, T::Integer{}},
      {d::BigInt{}, T::BigInt{}},
      {d::SmallSerial{}, T::Integer{}},
      {d::Serial{}, T::Integer{}},
      {d::BigSerial{}, T::BigInt{}},
      {d::Float{}, T::Float{}},
      {d::Double{}, T::Double{}},
      {d::Text{}, T::Text{}},
      {d::Blob{}, T::Blob{}},
      {d::Boolean{}, T::Boolean{}},
      {d::Bool{}, T::Boolean{}},
      {d::Timestamp{}, T::Timestamp{}},
      {d::Date{}, T::Date{}},
      {d::Time{}, T::Time{}},
      {d::Interval{}, T::Interval{}},
      {d::Decimal{10, 2}, T::Decimal{10, 2}},
      {d::Decimal{38, 0}, T::Decimal{38, 0}},
      {d::Json{}, T::Json{}},
      {d::Array{boxed(d::Serial{})}, T::array(T::Integer{})},
      {d::Map{boxed(d::Text{}), boxed(d::Bool{})}, T::map(T::Text{}, T::Boolean{})},
      {d::Struct{}, T::Struct{}},
      {d::Vector{3, std::nullopt}, T::Vector{3, VectorMetric::Cosine}},
      {d::Vector{8, VectorMetric::L2}, T::Vector{8, VectorMetric::L2}},
      {d::Vector{2, VectorMetric::Inner}, T::Vector{2, VectorMetric::Inner}},
  };
  // The three extra cases are one more Decimal and two more Vectors. A type newly added to the
  // variant fails here until the table covers it.
  ASSERT_EQ(std::variant_size_v<ast::DataTypeVariant> + 3, cases.size());
  for (const auto& [parsed, resolved] : cases) {
    EXPECT_EQ(T::from_ast(parsed), resolved) << ast::debug_string(parsed) << " gave "
                                             << T::from_ast(parsed).debug_text();
  }
}

TEST(FromAstTest, NestedTypesConvertRecursivelyKeepingFieldNamesInOrder) {
  // MAP<BIGSERIAL, ARRAY<STRUCT<b BOOL, a VECTOR(4)>>>
  const DataType parsed = d::Map{
      boxed(d::BigSerial{}),
      boxed(d::Array{boxed(d::Struct{{ast::StructField{"b", d::Bool{}},
                                      ast::StructField{"a", d::Vector{4, std::nullopt}}}})})};
  T::Struct expected_struct;
  // b comes before a, so a conversion that sorted the fields would fail.
  expected_struct.fields.emplace_back("b", T::Boolean{});
  // The parsed vector names no metric, and Cosine is filled in.
  expected_struct.fields.emplace_back("a", T::Vector{4, VectorMetric::Cosine});
  const ResolvedType expected = T::map(T::BigInt{}, T::array(expected_struct));
  const ResolvedType got = T::from_ast(parsed);
  EXPECT_EQ(got, expected);
  // Commas between type arguments and fields have no space after them, but the one inside VECTOR
  // does.
  EXPECT_EQ(got.to_string(), "MAP<BIGINT,ARRAY<STRUCT<b BOOLEAN,a VECTOR(4, Cosine)>>>");
}

}  // namespace
}  // namespace quivel_sql
