#pragma once

// Null filling: every column of the combined input gets one rule, a
// neighbouring value carried forward or backward, a statistic of the
// column, a constant, or a given value. The input is combined first, so
// values are carried across batch borders and statistics cover every row;
// the output is one batch under the input schema exactly (nullability and
// metadata included). NaN is a value, never filled.
//
// Value fills check the value against the column's type before they look
// at the data, so a value that cannot fit fails even on a column without
// nulls. The per-column fills return the input array itself where the
// column stays as it is.

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/ops/fill_null.h"
#include "dataframe/scalar.h"

namespace quivel_dataframe {

// Exactly one batch; an input without rows is returned combined as it is.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> fill_null_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const FillNull& fill);

// Nulls before the first value (after the last, backward) stay null. For
// Boolean, the integers, Float32, Float64 and Utf8 only.
Result<std::shared_ptr<arrow::Array>> fill_forward(const std::shared_ptr<arrow::Array>& array);
Result<std::shared_ptr<arrow::Array>> fill_backward(const std::shared_ptr<arrow::Array>& array);

enum class NumericStat { Min, Max, Mean };

// The integers and floats only ("numeric"). Integers are summed in 128
// bits and their mean truncates toward zero; float Min and Max pass over
// NaN unless every value is NaN. A column without values stays as it is;
// otherwise the statistic is filled as an Int64 (the low 64 bits) or
// Float64 value, so a UInt64 statistic beyond Int64 is "out of range".
Result<std::shared_ptr<arrow::Array>> fill_numeric_stat(const std::shared_ptr<arrow::Array>& array, NumericStat stat);
// The integers and floats only ("numeric"), filled with `value` as Int64.
Result<std::shared_ptr<arrow::Array>> fill_numeric_constant(const std::shared_ptr<arrow::Array>& array,
                                                            std::int64_t value);

// The typed value fills. Null leaves the column as it is; an Int64 must lie
// in the type's range ("out of range"); Float32 and Float64 also take a
// Float64 and round an Int64 to the nearest float. Any other value fails
// naming the type ("Int8") and the value's rendering (Float64(1.5)).
Result<std::shared_ptr<arrow::Array>> fill_int8(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_int16(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_int32(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_int64(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_uint8(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_uint16(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_uint32(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_uint64(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_float32(const std::shared_ptr<arrow::Array>& array, const Scalar& value);
Result<std::shared_ptr<arrow::Array>> fill_float64(const std::shared_ptr<arrow::Array>& array, const Scalar& value);

}  // namespace quivel_dataframe
