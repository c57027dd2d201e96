/*
 * Turns group-by and aggregate expressions into specs checked against a schema, and reads single
 * array cells as Scalars. The two resolvers recurse through aliases down to a column or an Agg and
 * rename the result on the way back out, while numeric_kind, scalar_at and scalar_as_f64 deal with
 * types and values. Integers travel as Int64 and floats as Float64, so code that consumes a Scalar
 * handles two numeric forms instead of ten Arrow types. Failures come back as a Result, either
 * TypeMismatch for a type or value or InvalidOperation for an expression of the wrong shape.
 */
#include "dataframe/physical/aggregate_inputs.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <limits>

#include "core/arrow/type_name.h"
#include "core/try.h"
#include "dataframe/field_index.h"

namespace quivel_dataframe::operators {

namespace {

DataFrameError type_mismatch(std::string expected, std::string got) {
  return DataFrameError::TypeMismatch{std::move(expected), std::move(got), std::nullopt};
}

DataFrameError invalid(std::string message) { return DataFrameError::InvalidOperation{std::move(message)}; }

// The visitor has one lambda per Scalar alternative and no catch-all, so a new alternative fails
// to compile here until it is given an Arrow type. A null literal gets Arrow's null type, which
// numeric_kind refuses.
std::shared_ptr<arrow::DataType> literal_type(const Scalar& value) {
  return std::visit(quivel_core::Overloaded{
                        [](const Scalar::Null&) { return arrow::null(); },
                        [](const Scalar::Boolean&) { return arrow::boolean(); },
                        [](const Scalar::Int64&) { return arrow::int64(); },
                        [](const Scalar::Float64&) { return arrow::float64(); },
                        [](const Scalar::Utf8&) { return arrow::utf8(); },
                    },
                    value.variant());
}

// Widens without loss for signed types and for unsigned ones up to 32 bits. UInt64 must not come
// through here, since a value of 2^63 or more would turn negative; scalar_at range-checks it
// separately.
template <class ArrayType>
std::int64_t signed_at(const arrow::Array& array, std::int64_t row) {
  return static_cast<std::int64_t>(static_cast<const ArrayType&>(array).Value(row));
}

}  // namespace

Result<ColumnSpec> resolve_column_expr(const Expr& expr, const arrow::Schema& schema) {
  if (const auto* column = expr.get_if<Expr::Column>()) {
    QUIVEL_TRY_ASSIGN(auto index, field_index(schema, column->name));
    return ColumnSpec{column->name, schema.field(index)->type(), index};
  }
  if (const auto* alias = expr.get_if<Expr::Alias>()) {
    // The inner call names the spec first and each enclosing alias then overwrites that name. For
    // column a aliased as b and then as c, the name goes a, b, c, while index and type stay those
    // of a.
    auto resolved = resolve_column_expr(*alias->expr, schema);
    if (resolved) resolved->name = alias->name;
    return resolved;
  }
  return fail(invalid("group_by only supports column expressions (with optional alias)"));
}

Result<AggSpec> resolve_agg_expr(const Expr& expr, const arrow::Schema& schema) {
  if (const auto* agg = expr.get_if<Expr::Agg>()) {
    // Aliases inside the Agg are peeled off before the input is stored, so they affect neither the
    // column lookup nor the default output name.
    const Expr* input = &*agg->expr;
    while (const auto* alias = input->get_if<Expr::Alias>()) input = &*alias->expr;
    // The null input_type is only a placeholder: the column and literal branches both set it, and
    // the remaining branch returns an error.
    AggSpec resolved{{}, *input, nullptr, agg->func};
    if (const auto* column = input->get_if<Expr::Column>()) {
      QUIVEL_TRY_ASSIGN(auto index, field_index(schema, column->name));
      resolved.input_type = schema.field(index)->type();
    } else if (const auto* literal = input->get_if<Expr::Literal>()) {
      resolved.input_type = literal_type(literal->value);
    } else {
      return fail(invalid("aggregation input must be a column or literal (optionally aliased)"));
    }
    resolved.output_name = fmt::format("{}({})", agg_func_name(agg->func), resolved.input.debug());
    return resolved;
  }
  if (const auto* alias = expr.get_if<Expr::Alias>()) {
    // Recursion accepts nested aliases but still ends at the Agg check, so an alias over a bare
    // column fails with the message below. A failed result is passed on untouched.
    auto resolved = resolve_agg_expr(*alias->expr, schema);
    if (resolved) resolved->output_name = alias->name;
    return resolved;
  }
  return fail(invalid("aggregation expression must be Agg or Alias(Agg)"));
}

// Success carries no value; the caller only learns that the type is accepted. Boolean, decimal,
// half-float and temporal types all fall to the default and are refused.
Result<void> numeric_kind(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return {};
    default:
      return fail(type_mismatch("numeric type", quivel_core::arrow_type_name(type)));
  }
}

// `type` serves only the error text; the conversion depends on what the Scalar holds. Int64 values
// beyond 2^53 may round: 9007199254740993 becomes 9007199254740992. A Null scalar is an error
// here, so callers must deal with nulls first.
Result<double> scalar_as_f64(const Scalar& value, const arrow::DataType& type) {
  if (const auto* i = value.get_if<Scalar::Int64>()) return static_cast<double>(i->value);
  if (const auto* f = value.get_if<Scalar::Float64>()) return f->value;
  return fail(type_mismatch("numeric", quivel_core::arrow_type_name(type)));
}

Result<Scalar> scalar_at(const arrow::Array& array, std::int64_t row) {
  // Nulls are settled before the type switch because the value slot under a null has no defined
  // content. It also means a null cell in a column of an unsupported type yields Null, and the
  // error appears only at a non-null cell.
  if (array.IsNull(row)) return Scalar(Scalar::Null{});
  switch (array.type_id()) {
    case arrow::Type::BOOL:
      return Scalar(Scalar::Boolean{static_cast<const arrow::BooleanArray&>(array).Value(row)});
    case arrow::Type::INT8: return Scalar(Scalar::Int64{signed_at<arrow::Int8Array>(array, row)});
    case arrow::Type::INT16: return Scalar(Scalar::Int64{signed_at<arrow::Int16Array>(array, row)});
    case arrow::Type::INT32: return Scalar(Scalar::Int64{signed_at<arrow::Int32Array>(array, row)});
    case arrow::Type::INT64: return Scalar(Scalar::Int64{signed_at<arrow::Int64Array>(array, row)});
    case arrow::Type::UINT8: return Scalar(Scalar::Int64{signed_at<arrow::UInt8Array>(array, row)});
    case arrow::Type::UINT16: return Scalar(Scalar::Int64{signed_at<arrow::UInt16Array>(array, row)});
    case arrow::Type::UINT32: return Scalar(Scalar::Int64{signed_at<arrow::UInt32Array>(array, row)});
    case arrow::Type::UINT64: {
      const std::uint64_t v = static_cast<const arrow::UInt64Array&>(array).Value(row);
      // The comparison is done in unsigned arithmetic, before the cast. 9223372036854775807 passes
      // and becomes an Int64; 9223372036854775808 fails with its own digits in the error instead
      // of wrapping to a negative number.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(type_mismatch("UInt64 within i64 range", std::to_string(v)));
      }
      return Scalar(Scalar::Int64{static_cast<std::int64_t>(v)});
    }
    case arrow::Type::FLOAT:
      return Scalar(Scalar::Float64{static_cast<double>(static_cast<const arrow::FloatArray&>(array).Value(row))});
    case arrow::Type::DOUBLE: return Scalar(Scalar::Float64{static_cast<const arrow::DoubleArray&>(array).Value(row)});
    case arrow::Type::STRING:
      // GetView points into the array's buffer, so the text is copied into a std::string that the
      // Scalar owns and that can outlive the batch.
      return Scalar(Scalar::Utf8{std::string(static_cast<const arrow::StringArray&>(array).GetView(row))});
    default:
      return fail(type_mismatch("scalar extraction supported type", quivel_core::arrow_type_name(*array.type())));
  }
}

}  // namespace quivel_dataframe::operators
