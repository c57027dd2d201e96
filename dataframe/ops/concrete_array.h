#pragma once

// The row operations read the twelve column types they handle (Boolean,
// Int8 to Int64, UInt8 to UInt64, Float32, Float64, Utf8) through the
// concrete array class of each type. An array object built as the generic
// class over typed data would be misread by a static cast, so each
// operation checks the class once per column and refuses such an array by
// the class it expected ("bad Int32Array", ...).

#include <string_view>

#include <arrow/type_fwd.h>

namespace quivel_dataframe {

// "BooleanArray", "Int8Array", ..., "Float64Array", "StringArray" for the
// twelve types; empty for every other type.
std::string_view concrete_array_name(arrow::Type::type id);

// Whether `array` is an object of the concrete class of its type; true for
// types outside the twelve, which have no such check.
bool is_concrete_array(const arrow::Array& array);

}  // namespace quivel_dataframe
