/*
 * Converts between Python objects and the C++ field types of the record classes, and parses
 * constructor arguments. The from_py specializations serve constructors and property setters, and
 * the to_py overloads serve property getters. Failures leave as C++ exceptions carrying the Python
 * error, with the argument or attribute label put in front of TypeErrors. The helpers in the
 * anonymous namespace hold the shared number, sequence and enumeration rules, so plain and
 * optional variants of a type accept the same values.
 */
#include "py/types/record.h"

#include <fmt/format.h>

#include "py/types/enums.h"

namespace quivel_py::record {

namespace {

using error::checked;

// A TypeError gets the argument's or attribute's name in front.
[[noreturn]] void rethrow_named(std::string_view label) {
  // Needs a pending Python error. Errors of other kinds, such as OverflowError, skip this block
  // and go on unchanged.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    // Takes the pending error out of the interpreter, so that PyObject_Str runs with none set. The
    // text is then reused: for a str passed as dim it becomes "argument 'dim': 'str' object cannot
    // be interpreted as an integer".
    nb::python_error original;
    nb::object text = checked(PyObject_Str(original.value().ptr()));
    const char* message = PyUnicode_AsUTF8(text.ptr());
    if (message == nullptr) error::throw_current();
    const std::string named = fmt::format("{}: {}", label, message);
    PyErr_SetString(PyExc_TypeError, named.c_str());
  }
  error::throw_current();
}

// An int passed as metric gives "argument 'metric': 'int' object is not a Metric".
[[noreturn]] void wrong_type(PyObject* value, std::string_view label, std::string_view expected) {
  const std::string message = fmt::format("{}: '{}' object is not {}", label, Py_TYPE(value)->tp_name, expected);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  error::throw_current();
}

// PyNumber_Index accepts ints and objects with __index__ but refuses floats and strings, so 3.0 is
// a TypeError and is not truncated. Negative numbers and those of 2^64 or more raise
// OverflowError.
std::uint64_t unsigned_of(PyObject* value, std::string_view label) {
  nb::object index = nb::steal(PyNumber_Index(value));
  if (!index.is_valid()) rethrow_named(label);
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  // The all-ones result is both the error signal and the valid number 18446744073709551615, so
  // only the pending error tells them apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_named(label);
  return n;
}

double double_of(PyObject* value, std::string_view label) {
  const double d = PyFloat_AsDouble(value);
  // -1.0 is also a legal value, hence the second test.
  if (d == -1.0 && PyErr_Occurred()) rethrow_named(label);
  return d;
}

// A sequence (not a str) whose items each convert.
template <class Item, class Convert>
std::vector<Item> sequence_of(PyObject* value, std::string_view label, Convert&& convert) {
  // A str passes PySequence_Check, so it must be refused first; an empty one would otherwise
  // convert to an empty vector.
  if (PyUnicode_Check(value)) wrong_type(value, label, "a sequence of integers");
  // Bytes are copied directly, one item per byte, for wider item types too: b"\x01\xff" becomes
  // {1, 255}.
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value));
    return std::vector<Item>(data, data + PyBytes_GET_SIZE(value));
  }
  // PySequence_Fast alone would take any iterable; this test keeps out sets and generators.
  if (!PySequence_Check(value)) wrong_type(value, label, "a sequence");
  nb::object fast = checked(PySequence_Fast(value, "not a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(convert(PySequence_Fast_GET_ITEM(fast.ptr(), i), label));
  return items;
}

// Reports 256 as an OverflowError without a label. Negative values have already failed in
// unsigned_of.
std::uint8_t byte_of(PyObject* value, std::string_view label) {
  const std::uint64_t n = unsigned_of(value, label);
  if (n > 255) {
    PyErr_SetString(PyExc_OverflowError, "byte value outside 0..=255");
    error::throw_current();
  }
  return static_cast<std::uint8_t>(n);
}

template <class Tag>
Tag variant_of(PyObject* value, std::string_view label, PyTypeObject* type, std::string_view class_name) {
  const std::optional<std::uint8_t> v = enums::variant_of(type, value);
  if (!v) wrong_type(value, label, fmt::format("a {}", class_name));
  return Tag{*v};
}

}  // namespace

template <>
std::uint64_t from_py<std::uint64_t>(PyObject* value, std::string_view label) {
  return unsigned_of(value, label);
}

template <>
std::optional<std::uint64_t> from_py<std::optional<std::uint64_t>>(PyObject* value, std::string_view label) {
  if (value == Py_None) return std::nullopt;
  return unsigned_of(value, label);
}

template <>
std::string from_py<std::string>(PyObject* value, std::string_view label) {
  if (!PyUnicode_Check(value)) wrong_type(value, label, "a str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // Reached for a str that has no UTF-8 form, such as one with a lone surrogate.
  if (data == nullptr) error::throw_current();
  // The buffer belongs to the Python string, so the text is copied; using the explicit size keeps
  // embedded null characters.
  return std::string(data, static_cast<std::size_t>(size));
}

template <>
std::optional<std::string> from_py<std::optional<std::string>>(PyObject* value, std::string_view label) {
  if (value == Py_None) return std::nullopt;
  return from_py<std::string>(value, label);
}

// Truthiness is not enough: 1, 0 and None are TypeErrors.
template <>
bool from_py<bool>(PyObject* value, std::string_view label) {
  if (!PyBool_Check(value)) wrong_type(value, label, "a bool");
  return value == Py_True;
}

template <>
double from_py<double>(PyObject* value, std::string_view label) {
  return double_of(value, label);
}

template <>
float from_py<float>(PyObject* value, std::string_view label) {
  // Narrowing loses digits: 0.1 is stored as a float and reads back as about 0.10000000149.
  return static_cast<float>(double_of(value, label));
}

template <>
Bytes from_py<Bytes>(PyObject* value, std::string_view label) {
  return sequence_of<std::uint8_t>(value, label, byte_of);
}

template <>
std::optional<Bytes> from_py<std::optional<Bytes>>(PyObject* value, std::string_view label) {
  if (value == Py_None) return std::nullopt;
  return from_py<Bytes>(value, label);
}

template <>
std::vector<std::uint64_t> from_py<std::vector<std::uint64_t>>(PyObject* value, std::string_view label) {
  return sequence_of<std::uint64_t>(value, label, unsigned_of);
}

template <>
Metric from_py<Metric>(PyObject* value, std::string_view label) {
  return variant_of<Metric>(value, label, enums::metric_type(), "Metric");
}

template <>
StorageMode from_py<StorageMode>(PyObject* value, std::string_view label) {
  return variant_of<StorageMode>(value, label, enums::storage_mode_type(), "StorageMode");
}

template <>
nb::object from_py<nb::object>(PyObject* value, std::string_view) {
  // Accepts any object, None included, and takes a reference to it rather than a copy.
  return nb::borrow(value);
}

nb::object to_py(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }

// Tests presence, not the number: a held 0 reads as 0, and only an empty optional reads as None.
nb::object to_py(const std::optional<std::uint64_t>& v) { return v ? to_py(*v) : nb::none(); }

nb::object to_py(const std::string& v) {
  return checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

nb::object to_py(const std::optional<std::string>& v) { return v ? to_py(*v) : nb::none(); }

nb::object to_py(bool v) { return nb::borrow(v ? Py_True : Py_False); }

nb::object to_py(double v) { return checked(PyFloat_FromDouble(v)); }

nb::object to_py(float v) { return checked(PyFloat_FromDouble(static_cast<double>(v))); }

// The result is bytes whatever sequence was assigned: [1, 2] reads back as b"\x01\x02".
nb::object to_py(const Bytes& v) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}

nb::object to_py(const std::optional<Bytes>& v) { return v ? to_py(*v) : nb::none(); }

nb::object to_py(const std::vector<std::uint64_t>& v) {
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, so release() must give it up; keeping it as well
    // would drop it twice. The list is new at each read, so appending to it leaves the record
    // unchanged.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_py(v[i]).release().ptr());
  }
  return list;
}

nb::object to_py(const Metric& v) { return checked(enums::new_variant(enums::metric_type(), v.value)); }

nb::object to_py(const StorageMode& v) { return checked(enums::new_variant(enums::storage_mode_type(), v.value)); }

nb::object to_py(const nb::object& v) {
  if (!v.is_valid()) return nb::none();
  return v;
}

// The returned pointers are borrowed from args and kwargs and must not outlive the call. The
// caller keeps count, the "O" units in format and the names in keywords in step, because count
// alone selects how many pointers are passed.
std::vector<PyObject*> parse_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                                       std::size_t count) {
  // Starting from null is what lets argument_or recognize an omitted argument, as the parser
  // leaves the slots of absent optional ones untouched.
  std::vector<PyObject*> values(count, nullptr);
  // PyArg_ParseTupleAndKeywords takes one pointer per argument; records
  // have at most five, the DataFrame constructor eight.
  PyObject** v = values.data();
  int ok = 0;
  auto* kw = const_cast<char**>(keywords);
  switch (count) {
    case 1:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0]);
      break;
    case 2:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1]);
      break;
    case 3:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2]);
      break;
    case 4:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2], &v[3]);
      break;
    case 5:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2], &v[3], &v[4]);
      break;
    case 8:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                                       &v[7]);
      break;
    default:
      error::internal_fault("a record constructor takes one to five arguments, or eight");
  }
  if (!ok) error::throw_current();
  return values;
}

}  // namespace quivel_py::record
