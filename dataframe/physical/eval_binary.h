#pragma once

// One binary operator over two evaluated arrays of one length (or an array
// and a literal's scalar, which stands for that many copies), done by
// Arrow's compute kernels: checked arithmetic (integer overflow and integer
// division by zero fail, a float division by zero is infinite), comparison,
// and Kleene logic for And and Or (null is "unknown", as in SQL).
//
// Arrow would cast mixed operands itself (Int64 + Float64 to Float64); the
// engine does not. Two operands of different types are refused before the
// kernel, except the temporal pairs the kernels define (a timestamp or date
// with a duration, one timestamp minus another), so that every type change
// is one the user asked for.

#include <memory>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"

namespace quivel_dataframe {

// Arithmetic gives the kernel's type, every other operator Boolean.
// And/Or take Boolean arrays only (TypeMismatch "Boolean", the left operand
// checked first); a kernel failure and a refused type pair are `Arrow`.
// At least one operand is an array.
Result<std::shared_ptr<arrow::Array>> eval_binary(Operator op, const arrow::Datum& left, const arrow::Datum& right);

}  // namespace quivel_dataframe
