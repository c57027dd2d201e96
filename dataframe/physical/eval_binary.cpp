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
      return (is_instant(left) && is_duration(right)) ||
             (left.id() == arrow::Type::TIMESTAMP && right.id() == arrow::Type::TIMESTAMP);
    default:
      return false;
  }
}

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
  quivel_core::internal_fault("expression operator out of range");
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> eval_binary(Operator op, const std::shared_ptr<arrow::Array>& left,
                                                  const std::shared_ptr<arrow::Array>& right) {
  const std::string kernel = kernel_name(op, *left->type());
  if (op == Operator::And || op == Operator::Or) {
    QUIVEL_TRY(require_boolean(*left));
    QUIVEL_TRY(require_boolean(*right));
    if (left->length() != right->length()) {
      return fail(DataFrameError::arrow(arrow::Status::Invalid("Cannot perform bitwise operation on arrays of different length")));
    }
  } else if (!left->type()->Equals(*right->type()) && !temporal_pair(op, *left->type(), *right->type())) {
    return fail(DataFrameError::arrow(arrow::Status::TypeError(fmt::format(
        "{} needs operands of one type, got {} and {}", kernel, arrow_type_name(*left->type()),
        arrow_type_name(*right->type())))));
  }
  return call_array_kernel(kernel, {left, right});
}

}  // namespace quivel_dataframe
