/*
 * Turns a dict of Python columns into an engine frame, and Arrow arrays back into Python lists. On
 * the way in, a column becomes a list or tuple, gets its kind from the schema or from its first
 * non-None value, and is built by the Arrow builder of that kind. On the way out, the array's type
 * id picks a typed view and one shared loop makes the cells. Failures of Python, Arrow and the
 * engine leave as thrown exceptions. Texts travel as views into the Python objects, so these must
 * stay alive until the builder has copied them.
 */
#include "py/dataframe/convert.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "core/arrow/type_name.h"
#include "py/dataframe/errors.h"
#include "py/error.h"

namespace quivel_py::dataframe {

namespace {

namespace nb = nanobind;
using error::checked;
using quivel_dataframe::DataFrame;
using quivel_dataframe::Series;

enum class Kind : std::uint8_t { String, Integer, Timestamp, List };

// The most bytes (of a Utf8 column) or elements (of a List column) that
// 32-bit offsets can address. Tests lower it through the environment, so
// that the refusal runs without gigabytes of text.
std::int64_t offset_limit() {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  const char* lowered = std::getenv("QUIVEL_TEST_ARROW_OFFSET_LIMIT");
  if (lowered == nullptr) return kLimit;
  char* end = nullptr;
  const long long value = std::strtoll(lowered, &end, 10);
  // Text that is empty, has trailing characters or lies outside 0 to kLimit is ignored, so the
  // variable can lower the limit but not raise it: 10 gives 10, while 10x and -1 give 2147483647.
  if (end == lowered || *end != '\0' || value < 0 || value > kLimit) return kLimit;
  return value;
}

[[noreturn]] void offsets_exceeded(std::string_view column) {
  throw error::to_py_err(fmt::format("column '{}' exceeds the 32-bit offsets of its Arrow type", column));
}

void check_status(const arrow::Status& status) {
  if (!status.ok()) throw dataframe_err(quivel_dataframe::DataFrameError::arrow(status));
}

std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> array;
  check_status(builder.Finish(&array));
  return array;
}

// The UTF-8 text of a str, which lives as long as the str; a non-str is
// the conversion TypeError.
std::string_view utf8_of(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  Py_ssize_t size = 0;
  // The UTF-8 form is cached inside the str, so the view needs no copy. A lone surrogate has no
  // UTF-8 form and raises UnicodeEncodeError.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) error::throw_current();
  return {data, static_cast<std::size_t>(size)};
}

std::string key_of(PyObject* key) { return std::string(utf8_of(key)); }

// The values of one column, read once: a one-shot iterator (a generator)
// must give the inference and the building the same values. Lists and
// tuples are used as they are.
nb::object materialise(PyObject* values) {
  // Both branches give a list or a tuple, which the PySequence_Fast macros used on the result
  // require.
  if (PyList_Check(values) || PyTuple_Check(values)) return nb::borrow(values);
  return checked(PySequence_List(values));
}

// The names match exactly, case included: int64 is accepted, Int64 raises ValueError.
Kind kind_of_text(std::string_view column, std::string_view text) {
  if (text == "str" || text == "utf8" || text == "string") return Kind::String;
  if (text == "int" || text == "int64") return Kind::Integer;
  if (text == "datetime" || text == "timestamp_micros") return Kind::Timestamp;
  if (text == "list" || text == "list_utf8" || text == "list[str]") return Kind::List;
  const std::string message = fmt::format("unsupported DataFrame schema for column '{}': {}", column, text);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  error::throw_current();
}

// The first value that is not None decides; a timestamp needs a schema.
Kind infer_kind(PyObject* const* items, Py_ssize_t count) {
  // Only one value is looked at, so [None, 1, 'a'] is an Integer column and fails later, when 'a'
  // is converted. An empty or all-None column becomes String.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = items[i];
    if (value == Py_None) continue;
    if (PyList_Check(value) || PyTuple_Check(value)) return Kind::List;
    // The conversion itself is the test, so True counts as an integer. An int beyond 64 bits
    // overflows and is taken for String, whose build then raises TypeError.
    const long long n = PyLong_AsLongLong(value);
    // -1 is also a real value, so only a pending error marks failure; it is cleared before more
    // Python calls are made.
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return Kind::String;
    }
    return Kind::Integer;
  }
  return Kind::String;
}

std::optional<Kind> schema_kind(PyObject* schema, PyObject* key, std::string_view column) {
  if (schema == nullptr) return std::nullopt;
  PyObject* entry = PyDict_GetItemWithError(schema, key);
  if (entry == nullptr) {
    // A null entry is either an absent key, which leaves the column to inference, or a failed
    // lookup, such as a raising __eq__.
    if (PyErr_Occurred()) error::throw_current();
    return std::nullopt;
  }
  return kind_of_text(column, utf8_of(entry));
}

std::shared_ptr<arrow::Array> string_array(std::string_view column, PyObject* const* items, Py_ssize_t count) {
  // The first pass checks each cell and adds up the bytes, so that the limit is tested before
  // Arrow allocates anything. The views stay good because the caller holds the list or tuple.
  std::vector<std::optional<std::string_view>> texts;
  texts.reserve(static_cast<std::size_t>(count));
  std::int64_t bytes = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (items[i] == Py_None) {
      texts.emplace_back(std::nullopt);
      continue;
    }
    const std::string_view text = utf8_of(items[i]);
    bytes += static_cast<std::int64_t>(text.size());
    texts.emplace_back(text);
  }
  // With a limit of 10, 'hello' and 'world' just fit, and one more byte is refused.
  if (bytes > offset_limit()) offsets_exceeded(column);
  arrow::StringBuilder builder;
  check_status(builder.Reserve(count));
  check_status(builder.ReserveData(bytes));
  // UnsafeAppend does no capacity check; the two reserves above, of count slots and of the exact
  // bytes, are what make it valid.
  for (const auto& text : texts) {
    if (text) {
      builder.UnsafeAppend(*text);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  return finish(builder);
}

I64Values i64_values_of(PyObject* const* items, Py_ssize_t count) {
  I64Values out;
  out.values.resize(static_cast<std::size_t>(count));
  out.valid.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (items[i] == Py_None) {
      out.values[at] = 0;
      out.valid[at] = 0;
      continue;
    }
    const long long n = PyLong_AsLongLong(items[i]);
    // Unlike in infer_kind the error is kept: an int beyond 64 bits raises OverflowError and a str
    // TypeError.
    if (n == -1 && PyErr_Occurred()) error::throw_current();
    out.values[at] = n;
    out.valid[at] = 1;
  }
  return out;
}

template <class Builder>
std::shared_ptr<arrow::Array> integer_array(Builder builder, const I64Values& values) {
  check_status(builder.AppendValues(values.values.data(), static_cast<std::int64_t>(values.values.size()),
                                    values.valid.data()));
  return finish(builder);
}

// Each cell is iterated as it is read: a str cell gives its characters.
std::shared_ptr<arrow::Array> list_array(std::string_view column, PyObject* const* items, Py_ssize_t count) {
  auto values = std::make_shared<arrow::StringBuilder>();
  // The list builder keeps offsets and nulls, and the texts go into the child builder, which both
  // pointers share.
  arrow::ListBuilder builder(arrow::default_memory_pool(), values);
  check_status(builder.Reserve(count));
  const std::int64_t limit = offset_limit();
  std::int64_t elements = 0;
  std::int64_t bytes = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (items[i] == Py_None) {
      check_status(builder.AppendNull());
      continue;
    }
    nb::object iterator = checked(PyObject_GetIter(items[i]));
    // Opens a list at the child's present length, so it must come before the cell's elements.
    // [['a', 'b'], None, []] gives the child a, b and the offsets 0, 2, 2, 2.
    check_status(builder.Append());
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
      nb::object element = nb::steal(raw);
      // A null element also takes a child slot, so it is counted before the None test. Checking at
      // each step also stops an endless iterator at the limit.
      if (++elements > limit) offsets_exceeded(column);
      if (element.ptr() == Py_None) {
        check_status(values->AppendNull());
        continue;
      }
      const std::string_view text = utf8_of(element.ptr());
      bytes += static_cast<std::int64_t>(text.size());
      if (bytes > limit) offsets_exceeded(column);
      check_status(values->Append(text));
    }
    // PyIter_Next returns null both at the end and on an error.
    if (PyErr_Occurred()) error::throw_current();
  }
  return finish(builder);
}

std::shared_ptr<arrow::Array> column_array(Kind kind, std::string_view column, PyObject* const* items,
                                           Py_ssize_t count) {
  switch (kind) {
    case Kind::String:
      return string_array(column, items, count);
    case Kind::Integer:
      return integer_array(arrow::Int64Builder(), i64_values_of(items, count));
    // The cells are plain integers counting microseconds, without a time zone; a datetime object
    // fails the integer conversion.
    case Kind::Timestamp:
      return integer_array(arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool()),
                           i64_values_of(items, count));
    case Kind::List:
      break;
  }
  return list_array(column, items, count);
}

PyObject* const* items_of(PyObject* fast) { return PySequence_Fast_ITEMS(fast); }

// --- reading back ---

nb::object str_of(std::string_view text) {
  // A null error mode means strict decoding, so bytes that are not UTF-8 raise UnicodeDecodeError.
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

[[noreturn]] void not_of_kind(std::string_view expected, const arrow::DataType& type) {
  throw error::to_py_err(fmt::format("internal DataFrame conversion error: expected {}, got {}", expected,
                                     quivel_core::arrow_type_name(type)));
}

template <class ArrayType>
const ArrayType& viewed_as(const std::shared_ptr<arrow::Array>& array, std::string_view expected) {
  const auto* typed = dynamic_cast<const ArrayType*>(array.get());
  if (typed == nullptr) not_of_kind(expected, *array->type());
  return *typed;
}

// A list of `count` cells, each None when null and `make(i)` otherwise.
template <class Make>
nb::object build_list(const arrow::Array& array, std::int64_t begin, std::int64_t end, Make&& make) {
  // The new list's slots are empty until filled, and cells are stored from 0 whatever begin is:
  // the range 3 to 5 fills slots 0 and 1. If make throws, the list is released with the cells made
  // so far.
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(end - begin)));
  for (std::int64_t i = begin; i < end; ++i) {
    PyObject* cell = array.IsNull(i) ? Py_NewRef(Py_None) : make(i).release().ptr();
    // PyList_SET_ITEM takes over the reference, hence the new reference to None and the release of
    // the made cell.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i - begin), cell);
  }
  return list;
}

template <class ArrayType, class Make>
nb::object typed_list(const std::shared_ptr<arrow::Array>& array, std::string_view expected, Make&& make) {
  const ArrayType& typed = viewed_as<ArrayType>(array, expected);
  return build_list(typed, 0, typed.length(), [&](std::int64_t i) { return make(typed, i); });
}

nb::object utf8_range_to_py(const arrow::StringArray& strings, std::int64_t begin, std::int64_t end) {
  return build_list(strings, begin, end, [&](std::int64_t i) { return str_of(strings.GetView(i)); });
}

}  // namespace

DataFrame dataframe_from_py(PyObject* data, PyObject* schema) {
  const Py_ssize_t size = PyDict_GET_SIZE(data);
  // The key list keeps each key alive and records the order seen at the start, for the identity
  // check in the loop.
  nb::object keys = checked(PyDict_Keys(data));
  std::vector<Series> series;
  series.reserve(static_cast<std::size_t>(size));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* values = nullptr;
  for (Py_ssize_t index = 0; PyDict_Next(data, &position, &key, &values); ++index) {
    if (PyDict_GET_SIZE(data) != size) error::internal_fault("dictionary changed size during iteration");
    // Compares identities, which catches a change that keeps the size, such as one key removed and
    // another added by a conversion.
    if (index >= size || PyList_GET_ITEM(keys.ptr(), index) != key) {
      error::internal_fault("dictionary keys changed during iteration");
    }
    // The entry is held while Python code (iteration, conversions) runs.
    nb::object held_key = nb::borrow(key);
    nb::object held_values = nb::borrow(values);
    std::string name = key_of(key);
    std::optional<Kind> kind = schema_kind(schema, key, name);
    nb::object fast = materialise(values);
    PyObject* const* items = items_of(fast.ptr());
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
    if (!kind) kind = infer_kind(items, count);
    std::shared_ptr<arrow::Array> array = column_array(*kind, name, items, count);
    // Building the column may have run Python code, and after the last column no further loop step
    // would notice a change of size.
    if (PyDict_GET_SIZE(data) != size) error::internal_fault("dictionary changed size during iteration");
    series.push_back(Series{std::move(name), {std::move(array)}});
  }
  auto frame = DataFrame::create(std::move(series));
  if (!frame) throw dataframe_err(std::move(frame).error());
  return *std::move(frame);
}

I64Values py_i64_values(PyObject* values) {
  nb::object fast = materialise(values);
  return i64_values_of(items_of(fast.ptr()), PySequence_Fast_GET_SIZE(fast.ptr()));
}

nb::object utf8_array_to_py(const std::shared_ptr<arrow::Array>& array) {
  const auto& strings = viewed_as<arrow::StringArray>(array, "StringArray");
  return utf8_range_to_py(strings, 0, strings.length());
}

nb::object array_to_py_list(const std::shared_ptr<arrow::Array>& array) {
  const arrow::DataType& type = *array->type();
  switch (type.id()) {
    case arrow::Type::BOOL:
      return typed_list<arrow::BooleanArray>(array, "BooleanArray", [](const arrow::BooleanArray& a, std::int64_t i) {
        return nb::borrow(a.Value(i) ? Py_True : Py_False);
      });
    case arrow::Type::INT32:
      return typed_list<arrow::Int32Array>(array, "Int32Array", [](const arrow::Int32Array& a, std::int64_t i) {
        return checked(PyLong_FromLong(a.Value(i)));
      });
    case arrow::Type::INT64:
      return typed_list<arrow::Int64Array>(array, "Int64Array", [](const arrow::Int64Array& a, std::int64_t i) {
        return checked(PyLong_FromLongLong(a.Value(i)));
      });
    case arrow::Type::UINT64:
      return typed_list<arrow::UInt64Array>(array, "UInt64Array", [](const arrow::UInt64Array& a, std::int64_t i) {
        // Values from 9223372036854775808 up need the unsigned conversion to stay positive.
        return checked(PyLong_FromUnsignedLongLong(a.Value(i)));
      });
    case arrow::Type::TIMESTAMP:
      // Other units leave for the error at the end: returned as bare integers, 5 seconds would be
      // read as 5 microseconds.
      if (static_cast<const arrow::TimestampType&>(type).unit() != arrow::TimeUnit::MICRO) break;
      return typed_list<arrow::TimestampArray>(
          array, "TimestampMicrosecondArray",
          [](const arrow::TimestampArray& a, std::int64_t i) { return checked(PyLong_FromLongLong(a.Value(i))); });
    case arrow::Type::STRING:
      return utf8_array_to_py(array);
    case arrow::Type::LARGE_STRING:
      return typed_list<arrow::LargeStringArray>(
          array, "LargeStringArray",
          [](const arrow::LargeStringArray& a, std::int64_t i) { return str_of(a.GetView(i)); });
    case arrow::Type::LIST: {
      if (static_cast<const arrow::ListType&>(type).value_type()->id() != arrow::Type::STRING) break;
      const auto& lists = viewed_as<arrow::ListArray>(array, "ListArray");
      const auto& strings = viewed_as<arrow::StringArray>(lists.values(), "StringArray");
      // The child holds the texts of all cells, and the offsets index into it: with offsets 0, 2,
      // 2 cell 0 is items 0 and 1, and cell 1 is an empty list.
      return build_list(lists, 0, lists.length(), [&](std::int64_t i) {
        return utf8_range_to_py(strings, lists.value_offset(i), lists.value_offset(i + 1));
      });
    }
    default:
      break;
  }
  throw error::to_py_err(
      fmt::format("unsupported DataFrame column type for Python conversion: {}", quivel_core::arrow_type_name(type)));
}

}  // namespace quivel_py::dataframe
