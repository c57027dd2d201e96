/*
 * Checks eval_binary on pairs of small arrays: three-valued logic, operand types, arithmetic
 * failures, comparisons and empty input. Results expected to succeed go through ok(), which
 * unwraps them, and mostly on to expect_array(), which compares type and values. Refusals are
 * examined through the alternative the error holds: a non-Boolean operand of And or Or gives
 * TypeMismatch, while the other failures tested here arrive as Arrow errors. The only shared data
 * is a constant operator list, so the tests are independent.
 */
#include "dataframe/physical/eval_binary.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "eval_arrays.h"

namespace quivel_dataframe {
namespace {

using namespace testing;  // NOLINT: the test helpers

const std::vector<Operator> kAllOperators = {Operator::Add, Operator::Sub, Operator::Mul, Operator::Div,
                                             Operator::Eq,  Operator::Neq, Operator::Gt,  Operator::Lt,
                                             Operator::Ge,  Operator::Le,  Operator::And, Operator::Or};

// Unwraps a result. A failure is recorded and turned into null, which expect_array then reports
// instead of dereferencing. The streamed error() is evaluated only when the expectation fails, so
// a good result is never asked for its error.
ArrayPtr ok(Result<ArrayPtr> result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? *result : nullptr;
}

TEST(DataFrameBinaryTest, KleeneTruthTable) {
  const std::optional<bool> T = true, F = false, N = std::nullopt;
  struct Row {
    // The trailing underscores are needed because "and" and "or" are operator tokens in C++.
    std::optional<bool> left, right, and_, or_;
  };
  // The nine rows are the 3 x 3 combinations of true, false and null. A null gives way when the
  // other operand settles the outcome: F and N is F, T or N is T. Otherwise the result is null, as
  // in T and N.
  const std::vector<Row> table = {
      {T, T, T, T}, {T, F, F, T}, {F, T, F, T}, {F, F, F, F}, {T, N, N, T},
      {F, N, F, N}, {N, T, N, T}, {N, F, F, N}, {N, N, N, N},
  };
  std::vector<std::optional<bool>> left, right, and_, or_;
  for (const Row& r : table) {
    left.push_back(r.left);
    right.push_back(r.right);
    and_.push_back(r.and_);
    or_.push_back(r.or_);
  }
  expect_array(ok(eval_binary(Operator::And, bools(left), bools(right))), bools(and_));
  expect_array(ok(eval_binary(Operator::Or, bools(left), bools(right))), bools(or_));
}

TEST(DataFrameBinaryTest, LogicAgainstAllNulls) {
  const auto values = bools({true, false, std::nullopt});
  // These are nulls of Boolean type, which the logic operators accept. An array of Arrow's Null
  // type is refused, as the next test shows.
  const auto nulls = bools({std::nullopt, std::nullopt, std::nullopt});
  expect_array(ok(eval_binary(Operator::And, values, nulls)), bools({std::nullopt, false, std::nullopt}));
  expect_array(ok(eval_binary(Operator::Or, values, nulls)), bools({true, std::nullopt, std::nullopt}));
}

TEST(DataFrameBinaryTest, LogicTakesBooleansOnlyLeftFirst) {
  const auto flags = bools({true, false});
  const ArrayPtr null_literal = std::make_shared<arrow::NullArray>(2);
  const auto numbers = int64s({1, 2});
  struct Case {
    ArrayPtr left, right;
    std::string got;
  };
  // The third row has two wrong operands and must name Int64, which shows that the left one is
  // checked first. In the first and last rows the left is fine, so the right one is named. The
  // operands have equal lengths, so only the type can be at fault.
  const std::vector<Case> cases = {
      {flags, null_literal, "Null"},
      {null_literal, flags, "Null"},
      {numbers, null_literal, "Int64"},
      {flags, numbers, "Int64"},
  };
  for (Operator op : {Operator::And, Operator::Or}) {
    for (const Case& c : cases) {
      auto result = eval_binary(op, c.left, c.right);
      ASSERT_FALSE(result.has_value());
      const auto* e = result.error().get_if<DataFrameError::TypeMismatch>();
      ASSERT_NE(e, nullptr) << result.error();
      EXPECT_EQ(e->expected, "Boolean");
      EXPECT_EQ(e->got, c.got);
      EXPECT_FALSE(e->column.has_value());
    }
  }
  // Both sides are Boolean here, so the type check passes and the length difference of 2 against 1
  // surfaces as an Arrow error.
  auto uneven = eval_binary(Operator::And, flags, bools({true}));
  ASSERT_FALSE(uneven.has_value());
  EXPECT_TRUE(uneven.error().is<DataFrameError::Arrow>());
  EXPECT_NE(uneven.error().message().find("Cannot perform bitwise operation on arrays of different length"),
            std::string::npos);
}

TEST(DataFrameBinaryTest, OperandsOfDifferentTypesAreRefused) {
  // No operand is cast to the other's type. The message has to name both types so that a user can
  // see which side to convert.
  auto mixed = eval_binary(Operator::Add, int64s({1}), float64s({1.5}));
  ASSERT_FALSE(mixed.has_value());
  ASSERT_TRUE(mixed.error().is<DataFrameError::Arrow>()) << mixed.error();
  EXPECT_TRUE(mixed.error().library_status()->IsTypeError());
  const std::string text = mixed.error().message();
  EXPECT_NE(text.find("Int64"), std::string::npos) << text;
  EXPECT_NE(text.find("Float64"), std::string::npos) << text;

  // Even a lossless widening from Int32 to Int64 is not done implicitly, and comparisons are as
  // strict as arithmetic.
  arrow::Int32Builder narrow;
  ASSERT_TRUE(narrow.Append(1).ok());
  auto widened = eval_binary(Operator::Lt, narrow.Finish().ValueOrDie(), int64s({2}));
  ASSERT_FALSE(widened.has_value());
  EXPECT_TRUE(widened.error().is<DataFrameError::Arrow>());

  // With equal types the sum works slot by slot: 1 + 2 is 3, null + 3 is null, and the type stays
  // Int64.
  auto same = ok(eval_binary(Operator::Add, int64s({1, std::nullopt}), int64s({2, 3})));
  expect_array(same, int64s({3, std::nullopt}));
  EXPECT_EQ(same->type_id(), arrow::Type::INT64);
}

TEST(DataFrameBinaryTest, TemporalPairsTheKernelsDefine) {
  // A timestamp and a duration are an exception to the equal type rule: 10 + 5 gives the instant
  // 15 and 10 - 5 the instant 5. Subtracting two instants gives a duration, not an instant.
  arrow::DurationBuilder durations(arrow::duration(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  ASSERT_TRUE(durations.Append(5).ok());
  const ArrayPtr duration = durations.Finish().ValueOrDie();
  const auto instant = timestamps({10});

  auto later = ok(eval_binary(Operator::Add, instant, duration));
  expect_array(later, timestamps({15}));
  auto earlier = ok(eval_binary(Operator::Sub, instant, duration));
  expect_array(earlier, timestamps({5}));
  auto between = ok(eval_binary(Operator::Sub, timestamps({30}), instant));
  ASSERT_NE(between, nullptr);
  EXPECT_EQ(between->type_id(), arrow::Type::DURATION);
  // Multiplying an instant by a duration has no kernel, so it must come back as an error and not
  // as a number.
  auto product = eval_binary(Operator::Mul, instant, duration);
  ASSERT_FALSE(product.has_value());
  EXPECT_TRUE(product.error().is<DataFrameError::Arrow>());
}

TEST(DataFrameBinaryTest, IntegerOverflowAndDivisionByZeroFail) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Operator op;
    std::int64_t left, right;
  };
  // Each row steps just outside the Int64 range, except the last, which divides by zero. The
  // operation has to fail instead of wrapping around.
  const std::vector<Case> cases = {
      {Operator::Add, max, 1},
      {Operator::Sub, std::numeric_limits<std::int64_t>::min(), 1},
      {Operator::Mul, max, 2},
      {Operator::Div, 7, 0},
  };
  for (const Case& c : cases) {
    auto result = eval_binary(c.op, int64s({c.left}), int64s({c.right}));
    ASSERT_FALSE(result.has_value()) << operator_name(c.op);
    EXPECT_TRUE(result.error().is<DataFrameError::Arrow>()) << result.error();
  }
  // Integer division truncates toward zero: -7 / 2 is -3, where rounding down would give -4.
  expect_array(ok(eval_binary(Operator::Div, int64s({7, -7}), int64s({2, 2}))), int64s({3, -3}));
  // A float division by zero is no error.
  auto infinite = ok(eval_binary(Operator::Div, float64s({1.0, -1.0}), float64s({0.0, 0.0})));
  expect_array(infinite, float64s({std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}));
}

TEST(DataFrameBinaryTest, ComparisonsFollowTheirNamesAndPropagateNulls) {
  // The four slots are greater, less, equal and null on the left, so no two of the six operators
  // share an expected row and a mix-up between them is caught.
  const auto left = int64s({2, 1, 1, std::nullopt});
  const auto right = int64s({1, 2, 1, 1});
  const std::optional<bool> N = std::nullopt;
  const std::vector<std::pair<Operator, std::vector<std::optional<bool>>>> cases = {
      {Operator::Eq, {false, false, true, N}}, {Operator::Neq, {true, true, false, N}},
      {Operator::Gt, {true, false, false, N}}, {Operator::Lt, {false, true, false, N}},
      {Operator::Ge, {true, false, true, N}},  {Operator::Le, {false, true, true, N}},
  };
  for (const auto& [op, expected] : cases) expect_array(ok(eval_binary(op, left, right)), bools(expected));

  // Strings compare in lexicographic order, so "apple" < "banana" holds, and a null on either side
  // would leave no answer.
  const auto a = utf8s({"apple", "b", std::nullopt});
  const auto b = utf8s({"banana", "b", "c"});
  expect_array(ok(eval_binary(Operator::Lt, a, b)), bools({true, false, N}));
  expect_array(ok(eval_binary(Operator::Eq, a, b)), bools({false, true, N}));
}

TEST(DataFrameBinaryTest, ZeroRowsGiveZeroLengthResults) {
  for (Operator op : kAllOperators) {
    const bool logical = op == Operator::And || op == Operator::Or;
    // And and Or check types even without rows, so they need an empty Boolean array; the other
    // operators get an empty Int64 one.
    const ArrayPtr empty = logical ? bools({}) : int64s({});
    auto result = ok(eval_binary(op, empty, empty));
    ASSERT_NE(result, nullptr) << operator_name(op);
    EXPECT_EQ(result->length(), 0);
    const bool arithmetic = op == Operator::Add || op == Operator::Sub || op == Operator::Mul || op == Operator::Div;
    // An empty result still has the right type: Int64 for the four arithmetic operators, Boolean
    // for comparisons and logic.
    EXPECT_EQ(result->type_id(), arithmetic ? arrow::Type::INT64 : arrow::Type::BOOL) << operator_name(op);
  }
}

}  // namespace
}  // namespace quivel_dataframe
