#pragma once

// The way between Arrow arrays and the storage core's DataFrame kernels,
// which take and give plain lists of optional values: a null slot is an
// absent value and back. Taking values out copies no text (the views point
// into the array, which must outlive them); building an array is one pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/dataframe/columns.h"
#include "dataframe/error.h"

namespace quivel_dataframe {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// The first room of a builder of texts, in values and in text bytes.
inline constexpr std::int64_t kBuilderInitialRoom = 1024;

// The builder's array; its failure is `Arrow`.
Result<ArrayPtr> finish_array(arrow::ArrayBuilder& builder);

std::vector<std::optional<std::string_view>> texts_of(const arrow::StringArray& array);
// Items [begin, end) of a list's values.
quivel_core::dataframe::TextList texts_of(const arrow::StringArray& array, std::int64_t begin, std::int64_t end);
std::vector<std::optional<std::int64_t>> timestamps_of(const arrow::TimestampArray& array);

Result<ArrayPtr> utf8_from_core(const quivel_core::dataframe::Texts& values);
Result<ArrayPtr> bool_from_core(const quivel_core::dataframe::Booleans& values);
Result<ArrayPtr> uint_from_core(const quivel_core::dataframe::Counts& values);
// Month, day and weekday, widened to UInt64.
Result<ArrayPtr> uint_from_core(const quivel_core::dataframe::DateFields& values);
Result<ArrayPtr> int32_from_core(const quivel_core::dataframe::Years& values);
// Microsecond timestamps without a time zone.
Result<ArrayPtr> timestamp_from_core(const quivel_core::dataframe::Timestamps& values);
// List<Utf8> with the nullable item field "item" and 32-bit offsets.
Result<ArrayPtr> list_from_core(const quivel_core::dataframe::Pieces& values);

}  // namespace quivel_dataframe
