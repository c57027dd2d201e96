/*
 * Evaluates one binary operator by choosing an Arrow kernel name, checking the operand types and
 * then calling the kernel. And and Or need Boolean operands; every other operator needs equal
 * types or a permitted temporal pair. The checks come before the call so that the kernel never
 * gets the chance to cast mixed operands implicitly.
 */
#include "dataframe/physical/eval_binary.h"

#include <arrow/array.h>
#include <arrow/status.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <fmt/format.h>

#include <string>

#include "core/arrow/type_name.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "dataframe/compute.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe {

namespace {

using quivel_core::arrow_type_name;

bool is_instant(const arrow::DataType& type) {
  return type.id() == arrow::Type::TIMESTAMP || type.id() == arrow::Type::DATE32 || type.id() == arrow::Type::DATE64;
}

bool is_duration(const arrow::DataType& type) { return type.id() == arrow::Type::DURATION; }

// The pairs of different types that the kernels define themselves.
bool temporal_pair(Operator op, const arrow::DataType& left, const arrow::DataType& right) {
  switch (op) {
    case Operator::Add:
      return (is_instant(left) && is_duration(right)) || (is_duration(left) && is_instant(right));
    case Operator::Sub:
      // Subtraction is not symmetric: a timestamp minus a duration is allowed, a duration minus a
      // timestamp is not. The timestamp pair matters when the two types differ, as in unit or time
      // zone, since equal types never reach this function.
      return (is_instant(left) && is_duration(right)) ||
             (left.id() == arrow::Type::TIMESTAMP && right.id() == arrow::Type::TIMESTAMP);
    default:
      return false;
  }
}

// Looking at the left type alone is enough for Div, because eval_binary refuses operands of
// different types before the kernel runs.
std::string kernel_name(Operator op, const arrow::DataType& left) {
  switch (op) {
    case Operator::Add: return "add_checked";
    case Operator::Sub: return "subtract_checked";
    case Operator::Mul: return "multiply_checked";
    // The checked division fails a float division by zero too, which is
    // infinite.
    case Operator::Div: return arrow::is_floating(left.id()) ? "divide" : "divide_checked";
    case Operator::Eq: return "equal";
    case Operator::Neq: return "not_equal";
    case Operator::Gt: return "greater";
    case Operator::Lt: return "less";
    case Operator::Ge: return "greater_equal";
    case Operator::Le: return "less_equal";
    case Operator::And: return "and_kleene";
    case Operator::Or: return "or_kleene";
  }
  // The switch has no default, so this is reached only by a value outside the enumerators.
  quivel_core::internal_fault("expression operator out of range");
}

// A literal's scalar is Boolean by its type alone.
Result<void> require_boolean(const arrow::Datum& operand) {
  // The qualified name selects the array check declared outside this unnamed namespace. Scalars
  // are checked by type alone, so a null Boolean scalar passes.
  if (operand.is_array()) return quivel_dataframe::require_boolean(*operand.make_array());
  if (operand.type()->id() != arrow::Type::BOOL) return type_mismatch("Boolean", *operand.type());
  return {};
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> eval_binary(Operator op, const arrow::Datum& left, const arrow::Datum& right) {
  const arrow::DataType& left_type = *left.type();
  const arrow::DataType& right_type = *right.type();
  const std::string kernel = kernel_name(op, left_type);
  if (op == Operator::And || op == Operator::Or) {
    QUIVEL_TRY(require_boolean(left));
    QUIVEL_TRY(require_boolean(right));
    // Lengths are compared only when both sides are arrays. A scalar operand stands for every row,
    // so its own length says nothing about a mismatch.
    if (left.is_array() && right.is_array() && left.length() != right.length()) {
      return fail(DataFrameError::arrow(arrow::Status::Invalid("Cannot perform bitwise operation on arrays of different length")));
    }
  } else if (!left_type.Equals(right_type) && !temporal_pair(op, left_type, right_type)) {
    // Int64 + Float64 ends here, with a message that starts "add_checked needs operands of one
    // type" and then names both types.
    return fail(DataFrameError::arrow(arrow::Status::TypeError(fmt::format(
        "{} needs operands of one type, got {} and {}", kernel, arrow_type_name(left_type),
        arrow_type_name(right_type)))));
  }
  return call_kernel(kernel, {left, right});
}

}  // namespace quivel_dataframe
