#pragma once

// What grouped aggregation reads of its expressions and rows: a key column
// by position, an aggregate's input as a column or a literal with its
// type and output name, and a row's value as a Scalar. Resolved once
// against the first batch's schema; every batch is read at the resolved
// key positions, while an aggregate's input is found by name in each
// batch.

#include <cstdint>
#include <memory>
#include <string>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/scalar.h"

namespace quivel_dataframe::operators {

struct ColumnSpec {
  std::string name;
  std::shared_ptr<arrow::DataType> data_type;
  int index = 0;
};

struct AggSpec {
  std::string output_name;
  Expr input;  // a Column or a Literal
  std::shared_ptr<arrow::DataType> input_type;
  AggFunc func = AggFunc::Count;
};

// A column, or an alias over one at any depth (the outermost alias names
// the key).
Result<ColumnSpec> resolve_column_expr(const Expr& expr, const arrow::Schema& schema);
// An Agg over a column or literal (the input's aliases dropped), or an
// alias over such an Agg (the outermost alias names the output); else the
// output is named "{func}({input debug})".
Result<AggSpec> resolve_agg_expr(const Expr& expr, const arrow::Schema& schema);

// Whether Sum, Min and Max accept `type`: the eight integer types, Float32
// and Float64.
Result<void> numeric_kind(const arrow::DataType& type);
// An Int64 or Float64 scalar as a double; "numeric" naming `type` otherwise.
Result<double> scalar_as_f64(const Scalar& value, const arrow::DataType& type);

// The value at `row` as a Scalar: integers up to the Int64 range as Int64,
// floats as Float64, Utf8, Boolean, Null.
Result<Scalar> scalar_at(const arrow::Array& array, std::int64_t row);

}  // namespace quivel_dataframe::operators
