/*
 * Replaces nulls in table columns by one fill rule, joining the input batches first and then
 * filling column by column into a batch under the same schema. A strategy leads to a carry, a
 * column statistic or a constant, while a given value goes to the fill for the column's type.
 * Statistics and constants are wrapped in a Scalar and end in fill_typed, so they share its range
 * check and copying; carries build row positions and gather through them. Input arrays are not
 * modified: a column comes back as the same array or is rebuilt, and the first failure ends the
 * call.
 */
#include "dataframe/ops/nulls.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "core/arrow/try.h"
#include "core/arrow/type_name.h"
#include "core/internal_fault.h"
#include "dataframe/make_batch.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/ops/concrete_array.h"
#include "dataframe/ops/scratch.h"
#include "dataframe/ops/take_rows.h"
#include "dataframe/ops/validity.h"

namespace quivel_dataframe {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using quivel_core::arrow_type_name;

DataFrameError type_mismatch(std::string expected, std::string got) {
  return DataFrameError::TypeMismatch{std::move(expected), std::move(got), std::nullopt};
}

std::string debug_text(const Scalar& value) {
  std::string out;
  value.append_debug(out);
  return out;
}

// Reports an array object whose C++ class is not the one its type id calls for.
DataFrameError bad_downcast(arrow::Type::type id) {
  return DataFrameError::InvalidOperation{fmt::format("bad {} downcast", concrete_array_name(id))};
}

Result<ArrayPtr> finish(arrow::ArrayBuilder& builder) {
  ArrayPtr array;
  QUIVEL_ARROW_TRY(builder.Finish(&array), DataFrameError::arrow);
  return array;
}

// Carrying a value over nulls is a gather: each row takes the row of the
// nearest value before it (after it, backward), or a null where there is
// none yet. 64-bit positions, so no column is too long for it.
Result<ArrayPtr> carry(const ArrayPtr& array, bool forward) {
  const std::string_view concrete = concrete_array_name(array->type_id());
  if (concrete.empty()) {
    return fail(DataFrameError::InvalidOperation{fmt::format(
        "unsupported fill_null {} type {}", forward ? "forward" : "backward", arrow_type_name(*array->type()))});
  }
  // The type id alone does not prove the class of the array object, so the class is checked as
  // well before rows are read.
  if (!is_concrete_array(*array)) {
    const arrow::Type::type id = array->type_id();
    if (id == arrow::Type::BOOL || id == arrow::Type::STRING) return fail(bad_downcast(id));
    return fail(DataFrameError::InvalidOperation{"bad array downcast"});
  }
  if (bitmap_null_count(*array) == 0) return array;
  const std::int64_t n = array->length();
  // Both buffers come uninitialised, so the loop below has to write a position and a validity bit
  // for each row, null or not.
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(n * static_cast<std::int64_t>(sizeof(std::int64_t))));
  QUIVEL_TRY_ASSIGN(auto validity, allocate_buffer(arrow::bit_util::BytesForBits(n)));
  auto* source = reinterpret_cast<std::int64_t*>(values->mutable_data());
  std::uint8_t* bits = validity->mutable_data();
  std::int64_t nearest = -1;
  std::int64_t nulls = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    // Backward runs the same loop from the last row to the first. For [null, 5, null, 7], forward
    // gives positions [null, 1, 1, 3] and backward gives [1, 1, 3, 3].
    const std::int64_t i = forward ? k : n - 1 - k;
    if (!null_at(*array, i)) nearest = i;
    // Position 0 is only a placeholder where nothing has been seen yet; the cleared validity bit
    // below is what makes the row null.
    source[i] = nearest < 0 ? 0 : nearest;
    arrow::bit_util::SetBitTo(bits, i, nearest >= 0);
    if (nearest < 0) ++nulls;
  }
  // Arrow reads a missing bitmap as all valid, so the bitmap is kept only when some row has no
  // value to take. The null count passed below must agree with it.
  std::shared_ptr<arrow::Buffer> bitmap = nulls > 0 ? std::move(validity) : nullptr;
  const ArrayPtr positions =
      arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), n, {std::move(bitmap), std::move(values)}, nulls));
  return take_column(*array, *positions);
}

// The fill value in the column's type, checked before any data is read.
template <class T>
Result<T> numeric_fill_value(const Scalar& value, const std::string& expected) {
  if (const auto* i = value.get_if<Scalar::Int64>()) {
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(i->value);
    } else {
      // Tested before the cast, which would otherwise wrap: 300 for an Int8 column or -1 for a
      // UInt8 column fails here instead of becoming 44 or 255.
      if (!std::in_range<T>(i->value)) return fail(type_mismatch(expected, "out of range"));
      return static_cast<T>(i->value);
    }
  }
  // An integer column has no branch for a Float64 value, so even Float64(2.0) falls through to the
  // mismatch below.
  if constexpr (std::is_floating_point_v<T>) {
    if (const auto* f = value.get_if<Scalar::Float64>()) return static_cast<T>(f->value);
  }
  return fail(type_mismatch(expected, debug_text(value)));
}

// Copies the whole value buffer and then overwrites the null slots, which keeps the column's type
// and length. The steps are ordered: class check, Null value, conversion of the value, and only
// then the shortcut for a column without nulls.
template <class ArrowType>
Result<ArrayPtr> fill_typed(const ArrayPtr& array, const Scalar& value) {
  using T = typename ArrowType::c_type;
  const auto* typed = dynamic_cast<const arrow::NumericArray<ArrowType>*>(array.get());
  if (typed == nullptr) return fail(bad_downcast(ArrowType::type_id));
  // Has to come before the conversion, which would reject Null as a type mismatch.
  if (value.get_if<Scalar::Null>()) return array;
  QUIVEL_TRY_ASSIGN(auto fill,
                    numeric_fill_value<T>(value, arrow_type_name(*arrow::TypeTraits<ArrowType>::type_singleton())));
  if (bitmap_null_count(*typed) == 0) return array;
  const std::int64_t n = typed->length();
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(n * static_cast<std::int64_t>(sizeof(T))));
  T* out = reinterpret_cast<T*>(values->mutable_data());
  // raw_values() already allows for a slice's offset, so the copy starts at row 0 of the new
  // buffer. Whatever bytes lie under the nulls are copied too and replaced in the loop.
  std::memcpy(out, typed->raw_values(), static_cast<std::size_t>(n) * sizeof(T));
  for (std::int64_t i = 0; i < n; ++i) {
    if (null_at(*typed, i)) out[i] = fill;
  }
  // Every null slot now holds the fill, hence no bitmap and a null count of 0.
  return arrow::MakeArray(arrow::ArrayData::Make(array->type(), n, {nullptr, std::move(values)}, 0));
}

// Calls `numeric` with the Arrow type of an integer or float column, and
// `other` for any other column.
template <class Numeric, class Other>
Result<ArrayPtr> by_numeric_type(const ArrayPtr& array, Numeric&& numeric, Other&& other) {
  switch (array->type_id()) {
    case arrow::Type::INT8: return numeric(std::type_identity<arrow::Int8Type>{});
    case arrow::Type::INT16: return numeric(std::type_identity<arrow::Int16Type>{});
    case arrow::Type::INT32: return numeric(std::type_identity<arrow::Int32Type>{});
    case arrow::Type::INT64: return numeric(std::type_identity<arrow::Int64Type>{});
    case arrow::Type::UINT8: return numeric(std::type_identity<arrow::UInt8Type>{});
    case arrow::Type::UINT16: return numeric(std::type_identity<arrow::UInt16Type>{});
    case arrow::Type::UINT32: return numeric(std::type_identity<arrow::UInt32Type>{});
    case arrow::Type::UINT64: return numeric(std::type_identity<arrow::UInt64Type>{});
    case arrow::Type::FLOAT: return numeric(std::type_identity<arrow::FloatType>{});
    case arrow::Type::DOUBLE: return numeric(std::type_identity<arrow::DoubleType>{});
    default: return other();
  }
}

Result<ArrayPtr> not_numeric(const arrow::Array& array) {
  return fail(type_mismatch("numeric", arrow_type_name(*array.type())));
}

// The statistic as the value to fill, or none for a column without values.
template <class ArrowType>
Result<std::optional<Scalar>> statistic(const arrow::NumericArray<ArrowType>& array, NumericStat stat) {
  using T = typename ArrowType::c_type;
  // Counts the values that are not null. Zero also marks the first value, which seeds min and max;
  // starting from their initial 0 would give [5, 7] a minimum of 0.
  std::int64_t count = 0;
  if constexpr (std::is_floating_point_v<T>) {
    double min = 0, max = 0, sum = 0;
    for (std::int64_t i = 0; i < array.length(); ++i) {
      if (null_at(array, i)) continue;
      const double v = static_cast<double>(array.Value(i));
      min = count == 0 ? v : std::fmin(min, v);
      max = count == 0 ? v : std::fmax(max, v);
      // A NaN spreads through the sum, unlike through fmin and fmax: [1, NaN, 3] has min 1 and max
      // 3, but its mean is NaN.
      sum += v;
      ++count;
    }
    if (count == 0) return std::nullopt;
    const double mean = sum / static_cast<double>(count);
    const double result = stat == NumericStat::Min ? min : stat == NumericStat::Max ? max : mean;
    return Scalar(Scalar::Float64{result});
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
    T min = 0, max = 0;
    // Wide enough for any column: fewer than 2^63 rows of 64-bit values cannot overflow 128 bits.
    // The signedness follows T, so negative values add up correctly.
    Wide sum = 0;
    for (std::int64_t i = 0; i < array.length(); ++i) {
      if (null_at(array, i)) continue;
      const T v = array.Value(i);
      min = count == 0 ? v : std::min(min, v);
      max = count == 0 ? v : std::max(max, v);
      sum += v;
      ++count;
    }
    if (count == 0) return std::nullopt;
    // For example, -3 and -4 sum to -7, and -7 / 2 gives -3.
    const Wide mean = sum / static_cast<Wide>(count);  // truncates toward zero
    const Wide result = stat == NumericStat::Min ? Wide{min} : stat == NumericStat::Max ? Wide{max} : mean;
    // Signed results survive the round trip through uint64 unchanged. A UInt64 result of 2^63
    // turns into -2^63, which numeric_fill_value then refuses for that column because it is
    // negative.
    return Scalar(Scalar::Int64{static_cast<std::int64_t>(static_cast<std::uint64_t>(result))});
  }
}

// Booleans are packed as bits, so the column is rebuilt through a builder rather than copied and
// patched as in fill_typed.
Result<ArrayPtr> fill_boolean(const ArrayPtr& array, const Scalar& value) {
  const auto* booleans = dynamic_cast<const arrow::BooleanArray*>(array.get());
  if (booleans == nullptr) return fail(bad_downcast(arrow::Type::BOOL));
  if (value.get_if<Scalar::Null>()) return array;
  const auto* fill = value.get_if<Scalar::Boolean>();
  if (fill == nullptr) return fail(type_mismatch("Boolean", debug_text(value)));
  if (bitmap_null_count(*booleans) == 0) return array;
  arrow::BooleanBuilder builder;
  // UnsafeAppend does no capacity check, so room for all rows must be reserved before the loop.
  QUIVEL_ARROW_TRY(builder.Reserve(booleans->length()), DataFrameError::arrow);
  for (std::int64_t i = 0; i < booleans->length(); ++i) {
    builder.UnsafeAppend(null_at(*booleans, i) ? fill->value : booleans->Value(i));
  }
  return finish(builder);
}

// Strings vary in length, so filling one null shifts all text after it; the offsets and the text
// are both built anew.
Result<ArrayPtr> fill_utf8(const ArrayPtr& array, const Scalar& value) {
  const auto* strings = dynamic_cast<const arrow::StringArray*>(array.get());
  if (strings == nullptr) return fail(bad_downcast(arrow::Type::STRING));
  if (value.get_if<Scalar::Null>()) return array;
  const auto* fill = value.get_if<Scalar::Utf8>();
  if (fill == nullptr) return fail(type_mismatch("Utf8", debug_text(value)));
  const std::int64_t nulls = bitmap_null_count(*strings);
  if (nulls == 0) return array;
  arrow::StringBuilder builder;
  QUIVEL_ARROW_TRY(builder.Reserve(strings->length()), DataFrameError::arrow);
  // An upper bound on the text to append: the bytes this array's offsets span plus one fill per
  // null. For ["ab", null, null] filled with "xyz" that is 2 + 2 * 3 = 8 bytes.
  const std::int64_t text = strings->total_values_length() + nulls * static_cast<std::int64_t>(fill->value.size());
  // The unchecked appends rely on this as well as on the row reservation. Text too long for the
  // 32-bit offsets of a string array comes back as an error here.
  QUIVEL_ARROW_TRY(builder.ReserveData(text), DataFrameError::arrow);
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    builder.UnsafeAppend(null_at(*strings, i) ? std::string_view(fill->value) : strings->GetView(i));
  }
  return finish(builder);
}

Result<ArrayPtr> fill_with_value(const ArrayPtr& array, const Scalar& value) {
  switch (array->type_id()) {
    case arrow::Type::BOOL: return fill_boolean(array, value);
    case arrow::Type::STRING: return fill_utf8(array, value);
    default:
      return by_numeric_type(
          array, [&]<class ArrowType>(std::type_identity<ArrowType>) { return fill_typed<ArrowType>(array, value); },
          [&]() -> Result<ArrayPtr> {
            // Reached for column types with no value fill. A Null value is no exception here: it
            // fails too, while the supported types return the column as it is.
            return fail(type_mismatch(arrow_type_name(*array->type()), debug_text(value)));
          });
  }
}

Result<ArrayPtr> fill_column(const ArrayPtr& column, const FillNull& fill) {
  const auto* strategy = fill.get_if<FillNull::Strategy>();
  // A FillNull that holds no Strategy must hold a Value, since the pointer is used without a
  // check.
  if (strategy == nullptr) return fill_with_value(column, fill.get_if<FillNull::Value>()->value);
  switch (strategy->strategy) {
    case FillNullStrategy::Forward: return fill_forward(column);
    case FillNullStrategy::Backward: return fill_backward(column);
    case FillNullStrategy::Min: return fill_numeric_stat(column, NumericStat::Min);
    case FillNullStrategy::Max: return fill_numeric_stat(column, NumericStat::Max);
    case FillNullStrategy::Mean: return fill_numeric_stat(column, NumericStat::Mean);
    // The Int64 constants 0 and 1 fit every integer type and convert exactly to both float types,
    // so the range check cannot fail for them.
    case FillNullStrategy::Zero: return fill_numeric_constant(column, 0);
    case FillNullStrategy::One: return fill_numeric_constant(column, 1);
  }
  // Reached only when the enum holds a value not listed above. No result is returned after this
  // call, so it must not come back.
  quivel_core::internal_fault("a fill-null strategy outside its seven values");
}

}  // namespace

Result<ArrayPtr> fill_forward(const ArrayPtr& array) { return carry(array, /*forward=*/true); }

Result<ArrayPtr> fill_backward(const ArrayPtr& array) { return carry(array, /*forward=*/false); }

// Works in two passes, one to compute the statistic and one to fill it in. The first pass runs
// even when the column has no nulls, so a statistic that does not fit the type fails there too.
Result<ArrayPtr> fill_numeric_stat(const ArrayPtr& array, NumericStat stat) {
  return by_numeric_type(
      array,
      [&]<class ArrowType>(std::type_identity<ArrowType>) -> Result<ArrayPtr> {
        const auto* typed = dynamic_cast<const arrow::NumericArray<ArrowType>*>(array.get());
        if (typed == nullptr) return fail(bad_downcast(ArrowType::type_id));
        QUIVEL_TRY_ASSIGN(auto value, statistic(*typed, stat));
        // An empty or all-null column has nothing to compute from and keeps its nulls.
        if (!value) return array;
        return fill_typed<ArrowType>(array, *value);
      },
      [&] { return not_numeric(*array); });
}

// The constant takes the same range check as a given value: 200 fails on an Int8 column and fits a
// UInt8 one.
Result<ArrayPtr> fill_numeric_constant(const ArrayPtr& array, std::int64_t value) {
  return by_numeric_type(
      array,
      [&]<class ArrowType>(std::type_identity<ArrowType>) {
        return fill_typed<ArrowType>(array, Scalar(Scalar::Int64{value}));
      },
      [&] { return not_numeric(*array); });
}

// This and the fills below are each bound to one column type. A column of another type fails as a
// bad downcast, with no conversion between types.
Result<ArrayPtr> fill_int8(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::Int8Type>(array, value);
}
Result<ArrayPtr> fill_int16(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::Int16Type>(array, value);
}
Result<ArrayPtr> fill_int32(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::Int32Type>(array, value);
}
Result<ArrayPtr> fill_int64(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::Int64Type>(array, value);
}
Result<ArrayPtr> fill_uint8(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::UInt8Type>(array, value);
}
Result<ArrayPtr> fill_uint16(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::UInt16Type>(array, value);
}
Result<ArrayPtr> fill_uint32(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::UInt32Type>(array, value);
}
Result<ArrayPtr> fill_uint64(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::UInt64Type>(array, value);
}
Result<ArrayPtr> fill_float32(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::FloatType>(array, value);
}
Result<ArrayPtr> fill_float64(const ArrayPtr& array, const Scalar& value) {
  return fill_typed<arrow::DoubleType>(array, value);
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> fill_null_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const FillNull& fill) {
  QUIVEL_TRY_ASSIGN(auto combined, join::concat_batches(batches));
  // Lets go of the input batches before filling, so that memory nothing else holds can be freed
  // while the new columns are built.
  batches.clear();
  const arrow::RecordBatch& batch = *combined;
  // Returns before any column is looked at, so a rule that does not suit a column's type raises no
  // error on input without rows.
  if (batch.num_rows() == 0) return std::vector{std::move(combined)};
  std::vector<ArrayPtr> columns;
  columns.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (const ArrayPtr& column : batch.columns()) {
    // Each fill keeps the column's type and length, which lets the results go back under the input
    // schema in the same order. One column that cannot be filled fails the whole call, so a Mean
    // over a table with a string column returns an error.
    QUIVEL_TRY_ASSIGN(auto filled, fill_column(column, fill));
    columns.push_back(std::move(filled));
  }
  QUIVEL_TRY_ASSIGN(auto out, make_batch(batch.schema(), std::move(columns)));
  return std::vector{std::move(out)};
}

}  // namespace quivel_dataframe
