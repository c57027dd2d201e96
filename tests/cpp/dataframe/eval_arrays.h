/*
 * Builds small Arrow arrays and expression trees so that tests can state inputs and expected
 * results in a line or two. The array builders here take optionals, where nullopt becomes a null
 * slot; a failed append is recorded as a test failure, while a failed Finish aborts through
 * ValueOrDie. The expression helpers take operands by value and move them into the new node, so
 * calls nest freely.
 */
#pragma once

// Arrays, batches and expressions for the evaluator and operator tests.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataframe/expr.h"
#include "test_arrow.h"

namespace quivel_dataframe::testing {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

inline ArrayPtr bools(const std::vector<std::optional<bool>>& values) { return booleans(values); }

inline ArrayPtr timestamps(const std::vector<std::optional<std::int64_t>>& values,
                           arrow::TimeUnit::type unit = arrow::TimeUnit::MICRO, std::string zone = "") {
  // Values are raw counts of the unit: with the default, 10 is 10 microseconds after the epoch.
  arrow::TimestampBuilder builder(arrow::timestamp(unit, std::move(zone)), arrow::default_memory_pool());
  for (const auto& v : values) EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  return builder.Finish().ValueOrDie();
}

using TextList = std::vector<std::optional<std::string>>;

// List<Utf8> with the item field "item".
inline ArrayPtr text_lists(const std::vector<std::optional<TextList>>& lists) {
  auto items = std::make_shared<arrow::StringBuilder>();
  // The list builder shares the item builder, so whatever is appended to items belongs to the list
  // opened last.
  arrow::ListBuilder builder(arrow::default_memory_pool(), items);
  for (const auto& list : lists) {
    if (!list) {
      EXPECT_TRUE(builder.AppendNull().ok());
      continue;
    }
    // The slot is opened before its items go in. An empty list gets a slot too, which keeps it
    // distinct from a null: {p, q} followed by {} gives offsets 0, 2, 2.
    EXPECT_TRUE(builder.Append().ok());
    for (const auto& item : *list) EXPECT_TRUE((item ? items->Append(*item) : items->AppendNull()).ok());
  }
  return builder.Finish().ValueOrDie();
}

inline void expect_array(const ArrayPtr& actual, const ArrayPtr& expected) {
  // A fatal assertion returns from this helper only; the calling test carries on.
  ASSERT_NE(actual, nullptr);
  EXPECT_TRUE(actual->Equals(*expected)) << "actual " << actual->type()->ToString() << " " << actual->ToString()
                                         << "\nexpected " << expected->type()->ToString() << " "
                                         << expected->ToString();
}

inline Expr col(std::string name) { return Expr::column(std::move(name)); }
inline Expr lit_i(std::int64_t v) { return Expr::literal(Scalar::Int64{v}); }
inline Expr lit_f(double v) { return Expr::literal(Scalar::Float64{v}); }
inline Expr lit_s(std::string v) { return Expr::literal(Scalar::Utf8{std::move(v)}); }
inline Expr lit_null() { return Expr::literal(Scalar::Null{}); }
inline Expr binary(Expr left, Operator op, Expr right) { return Expr::BinaryOp{std::move(left), op, std::move(right)}; }
inline Expr fn(Expr input, StringFunction f) { return Expr::Function{std::move(input), ExprFunction(std::move(f))}; }
inline Expr fn(Expr input, DatetimeFunction f) { return Expr::Function{std::move(input), ExprFunction(std::move(f))}; }
inline Expr fn(Expr input, ListFunction f) { return Expr::Function{std::move(input), ExprFunction(std::move(f))}; }

}  // namespace quivel_dataframe::testing
