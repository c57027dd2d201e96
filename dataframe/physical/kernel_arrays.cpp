/*
 * Copies values between Arrow arrays and lists of optionals, slot by slot and in order. The
 * readers turn a null slot into nullopt; the writers pick a builder for the output type and, but
 * for the list writer, share one append loop. An Arrow failure stops the appending and is returned
 * as a DataFrameError.
 */
#include "dataframe/physical/kernel_arrays.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include "core/arrow/try.h"

namespace quivel_dataframe {

namespace {

namespace core = quivel_core::dataframe;

// Appends each value (converted to the builder's value type) or a null.
template <class Builder, class Values>
Result<ArrayPtr> build(Builder& builder, const Values& values) {
  // The status is tested before each append, so the first failure ends the loop and is the one
  // reported.
  arrow::Status status = builder.Reserve(static_cast<std::int64_t>(values.size()));
  for (std::size_t i = 0; i < values.size() && status.ok(); ++i) {
    status = values[i] ? builder.Append(*values[i]) : builder.AppendNull();
  }
  QUIVEL_ARROW_TRY(status, DataFrameError::arrow);
  return finish_array(builder);
}

template <class Values>
Result<ArrayPtr> build_uint64(const Values& values) {
  arrow::UInt64Builder builder;
  return build(builder, values);
}

}  // namespace

Result<ArrayPtr> finish_array(arrow::ArrayBuilder& builder) {
  QUIVEL_ARROW_TRY_ASSIGN(auto array, builder.Finish(), DataFrameError::arrow);
  return array;
}

std::vector<std::optional<std::string_view>> texts_of(const arrow::StringArray& array) {
  return texts_of(array, 0, array.length());
}

// Begin 2 and end 5 give items 2, 3 and 4. `begin` must not exceed `end`, as a negative difference
// would become a huge size in the reserve.
core::TextList texts_of(const arrow::StringArray& array, std::int64_t begin, std::int64_t end) {
  core::TextList out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (std::int64_t i = begin; i < end; ++i) {
    out.push_back(array.IsNull(i) ? std::nullopt : std::optional<std::string_view>(array.GetView(i)));
  }
  return out;
}

// The numbers are taken raw in the array's own time unit, with no conversion to microseconds.
std::vector<std::optional<std::int64_t>> timestamps_of(const arrow::TimestampArray& array) {
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(static_cast<std::size_t>(array.length()));
  for (std::int64_t i = 0; i < array.length(); ++i) {
    out.push_back(array.IsNull(i) ? std::nullopt : std::optional<std::int64_t>(array.Value(i)));
  }
  return out;
}

Result<ArrayPtr> utf8_from_core(const core::Texts& values) {
  arrow::StringBuilder builder;
  // Room for text bytes only; `build` reserves the slots.
  QUIVEL_ARROW_TRY(builder.ReserveData(kBuilderInitialRoom), DataFrameError::arrow);
  return build(builder, values);
}

Result<ArrayPtr> bool_from_core(const core::Booleans& values) {
  arrow::BooleanBuilder builder;
  return build(builder, values);
}

Result<ArrayPtr> uint_from_core(const core::Counts& values) { return build_uint64(values); }

Result<ArrayPtr> uint_from_core(const core::DateFields& values) { return build_uint64(values); }

Result<ArrayPtr> int32_from_core(const core::Years& values) {
  arrow::Int32Builder builder;
  return build(builder, values);
}

Result<ArrayPtr> timestamp_from_core(const core::Timestamps& values) {
  arrow::TimestampBuilder builder(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  return build(builder, values);
}

Result<ArrayPtr> list_from_core(const core::Pieces& values) {
  // The list builder shares this item builder, so pieces appended to it directly land in the list
  // opened last. For {"a", "b"}, null, {} the offsets become 0, 2, 2, 2, and only the validity bit
  // tells the null from the empty list.
  auto items = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder builder(arrow::default_memory_pool(), items, arrow::list(arrow::field("item", arrow::utf8(), true)));
  arrow::Status status = items->Reserve(kBuilderInitialRoom);
  if (status.ok()) status = items->ReserveData(kBuilderInitialRoom);
  for (std::size_t i = 0; i < values.size() && status.ok(); ++i) {
    if (!values[i]) {
      status = builder.AppendNull();
      continue;
    }
    status = builder.Append();
    for (const std::string& piece : *values[i]) {
      // Keeps a failure of the list's own Append, or of an earlier piece, from being overwritten.
      if (!status.ok()) break;
      status = items->Append(piece);
    }
  }
  QUIVEL_ARROW_TRY(status, DataFrameError::arrow);
  return finish_array(builder);
}

}  // namespace quivel_dataframe
