#include "py/embedded/sql.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "py/error.h"
#include "py/method.h"
#include "sql/parser/params.h"

namespace quivel_py::sql {

namespace {

namespace nb = nanobind;
using error::checked;
using error::Kind;
using error::QuivelError;

[[noreturn]] void refuse(Kind kind, std::string message) { throw error::from(QuivelError{kind, std::move(message), {}}); }

[[noreturn]] void unsupported_type_error(PyTypeObject* type, std::size_t position) {
  refuse(Kind::UnsupportedParameterType,
         fmt::format("params[{}] は未対応の型です（実際: {}）。対応型: None / bool / int / float / str / naive datetime / "
                     "数値シーケンス（ベクトル）",
                     position, type_name(type)));
}

[[noreturn]] void non_finite(double value, std::size_t position) {
  refuse(Kind::InvalidParameterValue, fmt::format("params[{}]: 有限でない浮動小数点値（{}）は使用できません", position,
                                                  quivel_sql::params::non_finite_name(value)));
}

std::string render_double(double value, std::size_t position) {
  std::optional<std::string> text = quivel_sql::params::render_f64(value);
  if (!text) non_finite(value, position);
  return std::move(*text);
}

// The class `name` of the standard module `module`, imported now.
nb::object standard_class(const char* module, const char* name) {
  nb::object m = checked(PyImport_ImportModule(module));
  return checked(PyObject_GetAttrString(m.ptr(), name));
}

bool is_instance(PyObject* value, const nb::object& cls) {
  const int r = PyObject_IsInstance(value, cls.ptr());
  if (r < 0) error::throw_current();
  return r == 1;
}

// The str's own UTF-8, valid while the str lives.
std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) error::throw_current();
  return {data, static_cast<std::size_t>(size)};
}

std::string utf8(PyObject* text) { return std::string(utf8_view(text)); }

// The text a method returns when called with one str argument.
std::string call_for_text(PyObject* value, const char* method, const char* argument) {
  nb::object name = checked(PyUnicode_FromString(method));
  nb::object arg = checked(PyUnicode_FromString(argument));
  nb::object result = checked(PyObject_CallMethodOneArg(value, name.ptr(), arg.ptr()));
  if (!PyUnicode_Check(result.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() returned '%.200s', not str", method, Py_TYPE(result.ptr())->tp_name);
    error::throw_current();
  }
  return utf8(result.ptr());
}

// Whether looking up "keys" finds an attribute; AttributeError means no,
// any other error is the caller's.
bool has_keys(PyObject* value) {
  PyObject* keys = PyObject_GetAttrString(value, "keys");
  if (keys != nullptr) {
    Py_DECREF(keys);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) error::throw_current();
  PyErr_Clear();
  return false;
}

// With `counted`, the literal was only counted: that is given its text's size.
std::string finished_vector(quivel_sql::params::VectorLiteral literal, std::size_t position,
                            std::size_t* counted = nullptr) {
  if (counted != nullptr) *counted = literal.text_size();
  std::optional<std::string> text = std::move(literal).finish();
  if (!text) refuse(Kind::InvalidParameterValue, fmt::format("params[{}]: 空のベクトルリテラルは使用できません", position));
  return std::move(*text);
}

quivel_sql::params::VectorLiteral::Mode literal_mode(const std::vector<double>* values, const std::size_t* counted) {
  return values != nullptr && counted != nullptr ? quivel_sql::params::VectorLiteral::Mode::Counted
                                                 : quivel_sql::params::VectorLiteral::Mode::Written;
}

std::string render_vector(PyObject* iterator, std::size_t position, std::vector<double>* values,
                          std::size_t* counted) {
  quivel_sql::params::VectorLiteral literal(literal_mode(values, counted));
  for (std::size_t item = 0;; ++item) {
    nb::object next = nb::steal(PyIter_Next(iterator));
    if (!next.is_valid()) {
      if (PyErr_Occurred()) error::throw_current();
      break;
    }
    const double value = PyFloat_AsDouble(next.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      refuse(Kind::UnsupportedParameterType, fmt::format("params[{}][{}] を数値へ変換できません（実際: {}）", position,
                                                         item, type_name(Py_TYPE(next.ptr()))));
    }
    if (!literal.append(value)) non_finite(value, position);
    if (values != nullptr) values->push_back(value);
  }
  return finished_vector(std::move(literal), position, values != nullptr ? counted : nullptr);
}

[[noreturn]] void out_of_range(std::size_t position) {
  refuse(Kind::InvalidParameterValue, fmt::format("params[{}] の整数が 64bit 符号付き整数の範囲外です", position));
}

std::string render_int(PyObject* value, std::size_t position) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) out_of_range(position);
  if (n == -1 && PyErr_Occurred()) error::throw_current();
  return quivel_sql::params::render_i64(n);
}

// The class `name` of NumPy when NumPy is imported, else null. Never
// imports it: a NumPy object exists only once NumPy is imported.
nb::object numpy_class(const char* name) {
  nb::object module_name = checked(PyUnicode_FromString("numpy"));
  nb::object numpy = nb::steal(PyImport_GetModule(module_name.ptr()));
  if (!numpy.is_valid()) {
    if (PyErr_Occurred()) error::throw_current();
    return {};
  }
  return checked(PyObject_GetAttrString(numpy.ptr(), name));
}

// The literal of a one-dimensional ndarray of native float32 or float64
// items, read through its buffer: what iterating it gives, without a
// scalar object made and read for each item. None for any other object,
// a subclass among them (its iteration may be its own), which is iterated.
std::optional<std::string> render_float_array(PyObject* value, std::size_t position, std::vector<double>* values,
                                              std::size_t* counted) {
  const nb::object ndarray = numpy_class("ndarray");
  if (!ndarray.is_valid() || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_STRIDED_RO | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
  const std::string_view format = view.format != nullptr ? view.format : "";
  const bool f32 = format == "f" && view.itemsize == sizeof(float);
  const bool f64 = format == "d" && view.itemsize == sizeof(double);
  if (view.ndim != 1 || (!f32 && !f64)) return std::nullopt;
  quivel_sql::params::VectorLiteral literal(literal_mode(values, counted));
  const char* item = static_cast<const char*>(view.buf);
  for (Py_ssize_t i = 0; i < view.shape[0]; ++i, item += view.strides[0]) {
    double x = 0;
    if (f32) {
      float f = 0;
      std::memcpy(&f, item, sizeof f);
      x = f;
    } else {
      std::memcpy(&x, item, sizeof x);
    }
    if (!literal.append(x)) non_finite(x, position);
    if (values != nullptr) values->push_back(x);
  }
  return finished_vector(std::move(literal), position, values != nullptr ? counted : nullptr);
}

// An ndarray of other than one dimension: a matrix would be flattened into
// one vector, and a 0-d array is no sequence at all.
bool is_non_vector_array(PyObject* value) {
  if (PyList_Check(value) || PyTuple_Check(value)) return false;  // the common vectors skip the look-up
  const nb::object ndarray = numpy_class("ndarray");
  if (!ndarray.is_valid() || !is_instance(value, ndarray)) return false;
  nb::object ndim = checked(PyObject_GetAttrString(value, "ndim"));
  const long n = PyLong_AsLong(ndim.ptr());
  if (n == -1 && PyErr_Occurred()) error::throw_current();
  return n != 1;
}

// The last resort: a NumPy boolean, then the index protocol (NumPy integer
// scalars), then the float protocol (NumPy float scalars). An integer out
// of range is refused, not taken as the float it would round to.
std::optional<std::string> render_number(PyObject* value, std::size_t position) {
  // NumPy booleans also pass as indexes, with a warning, as 0 and 1.
  if (const nb::object bool_type = numpy_class("bool_"); bool_type.is_valid() && is_instance(value, bool_type)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) error::throw_current();
    return truth != 0 ? "TRUE" : "FALSE";
  }
  if (const nb::object index = nb::steal(PyNumber_Index(value)); index.is_valid()) {
    return render_int(index.ptr(), position);
  }
  PyErr_Clear();
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return render_double(d, position);
}

// Escaped straight from the str's own UTF-8: a loop binds a text a row,
// and a copy of it first was an allocation more.
std::string render_text(PyObject* value, std::size_t position) {
  const std::string_view text = utf8_view(value);
  if (text.find('\0') != std::string_view::npos) {
    refuse(Kind::InvalidParameterValue, fmt::format("params[{}]: NUL 文字を含む文字列は使用できません", position));
  }
  return quivel_sql::params::escape_text(text);
}

}  // namespace

std::string type_name(PyTypeObject* type) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name != nullptr && PyUnicode_Check(name)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (data != nullptr) {
      std::string text(data, static_cast<std::size_t>(size));
      Py_DECREF(name);
      return text;
    }
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return "<unknown>";
}

std::string render_param(PyObject* value, std::size_t position, std::vector<double>* vector,
                         std::size_t* counted) {
  if (vector != nullptr) vector->clear();
  if (counted != nullptr) *counted = 0;
  if (value == Py_None) return "NULL";
  if (Py_IS_TYPE(value, &PyBool_Type)) return value == Py_True ? "TRUE" : "FALSE";
  if (PyLong_Check(value)) return render_int(value, position);
  if (PyFloat_Check(value)) return render_double(PyFloat_AS_DOUBLE(value), position);
  // A plain str is neither a datetime nor a Decimal: the commonest text
  // parameter skips importing their modules.
  if (PyUnicode_CheckExact(value)) return render_text(value, position);
  if (std::optional<std::string> literal = render_float_array(value, position, vector, counted)) {
    return std::move(*literal);
  }

  if (is_instance(value, standard_class("datetime", "datetime"))) {
    nb::object tzinfo = checked(PyObject_GetAttrString(value, "tzinfo"));
    if (!tzinfo.is_none()) {
      refuse(Kind::InvalidParameterValue, "timezone-aware datetime は TIMESTAMP パラメータに使用できません");
    }
    return quivel_sql::params::escape_text(call_for_text(value, "isoformat", " "));
  }
  if (is_instance(value, standard_class("decimal", "Decimal"))) {
    return "DECIMAL " + quivel_sql::params::escape_text(call_for_text(value, "__format__", "f"));
  }
  if (PyUnicode_Check(value)) return render_text(value, position);
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    refuse(Kind::UnsupportedParameterFeature,
           fmt::format("params[{}]: BLOB リテラルは SQL パーサー未対応のため bytes / bytearray パラメータを展開できません",
                       position));
  }
  if (PyMemoryView_Check(value)) {
    refuse(Kind::UnsupportedParameterFeature,
           fmt::format("params[{}]: BLOB リテラルは SQL パーサー未対応のため memoryview パラメータを展開できません",
                       position));
  }
  if (PyDict_Check(value) || has_keys(value)) unsupported_type_error(Py_TYPE(value), position);
  // A set iterates in hash order: no vector of it means one thing.
  if (PyAnySet_Check(value) || is_non_vector_array(value)) unsupported_type_error(Py_TYPE(value), position);
  if (PyObject* iterator = PyObject_GetIter(value)) {
    nb::object it = nb::steal(iterator);
    return render_vector(it.ptr(), position, vector, counted);
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) error::throw_current();
  PyErr_Clear();
  if (std::optional<std::string> number = render_number(value, position)) return std::move(*number);
  unsupported_type_error(Py_TYPE(value), position);
}

namespace {

[[noreturn]] void refuse_joined(const quivel_sql::params::JoinedPlaceholder& joined) {
  refuse(Kind::InvalidSql, fmt::format("{} 番目のプレースホルダ ? が隣の文字とつながっています（{}）。空白か括弧で区切ってください",
                                       joined.number, joined.joined));
}

[[noreturn]] void count_mismatch(std::size_t placeholders, std::size_t parameters) {
  throw error::from(QuivelError{Kind::ParameterCountMismatch, std::to_string(placeholders), std::to_string(parameters)});
}

}  // namespace

std::size_t count_placeholders(std::string_view sql) {
  const auto counted = quivel_sql::params::count_placeholders(sql);
  if (!counted) refuse_joined(counted.error());
  return *counted;
}

std::string bind_rendered_params(std::string_view sql, const std::vector<std::string>& rendered) {
  auto bound = quivel_sql::params::bind_rendered_params(sql, rendered);
  if (!bound) {
    if (bound.error().joined) refuse_joined(*bound.error().joined);
    count_mismatch(bound.error().placeholders, bound.error().parameters);
  }
  return std::move(*bound);
}

namespace {

// None, a bool, an int, a float or a str of exactly those types: each
// renders from its own bytes, without a method of its own or an import.
bool renders_without_python(PyObject* value) {
  return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
         PyUnicode_CheckExact(value);
}

// The checks of bind_params up to the placeholder count: the text, the
// type of `params`, then each parameter rendered in order.
std::vector<std::string> render_all(std::string_view sql, PyObject* params) {
  if (sql.find('\0') != std::string_view::npos) refuse(Kind::InvalidSql, "NUL 文字を含む SQL は実行できません");
  std::vector<std::string> rendered;
  if (params != nullptr && params != Py_None) {
    if (!PyList_Check(params) && !PyTuple_Check(params)) {
      refuse(Kind::UnsupportedParameterType,
             fmt::format("params には list または tuple を指定してください（実際: {}）", type_name(Py_TYPE(params))));
    }
    nb::object fast = checked(PySequence_Fast(params, "params"));
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr()));
    PyObject** const in_place = PySequence_Fast_ITEMS(fast.ptr());
    rendered.reserve(n);
    // A row of plain values, a loop's usual parameters, renders from the
    // sequence itself: none of them runs Python code as it renders.
    if (std::all_of(in_place, in_place + n, renders_without_python)) {
      for (std::size_t i = 0; i < n; ++i) rendered.push_back(render_param(in_place[i], i));
      return rendered;
    }
    // Collected first otherwise: rendering may call into Python, which
    // could change a list under us.
    std::vector<nb::object> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(nb::borrow(in_place[i]));
    for (std::size_t i = 0; i < items.size(); ++i) rendered.push_back(render_param(items[i].ptr(), i));
  }
  return rendered;
}

}  // namespace

std::string bind_params(std::string_view sql, PyObject* params) {
  return bind_rendered_params(sql, render_all(sql, params));
}

namespace {

// The placeholders of the text counted last on this thread: a loop runs one
// text with each row's parameters, and comparing the text is cheaper than
// scanning it again. Long texts are counted each time rather than kept.
std::size_t placeholder_count(std::string_view sql) {
  constexpr std::size_t kMaxKeptBytes = 4096;
  thread_local std::string last_text;
  thread_local std::size_t last_count = 0;  // the count of the empty text
  if (sql == last_text) return last_count;
  const std::size_t count = count_placeholders(sql);
  if (sql.size() <= kMaxKeptBytes) {
    last_text.assign(sql);
    last_count = count;
  }
  return count;
}

}  // namespace

std::vector<std::string> rendered_params(std::string_view sql, PyObject* params) {
  std::vector<std::string> rendered = render_all(sql, params);
  // Without a `?` byte there is no placeholder to count or to find joined
  // (a bulk script runs to many kilobytes).
  if (rendered.empty() && sql.find('?') == std::string_view::npos) return rendered;
  const std::size_t placeholders = placeholder_count(sql);
  if (placeholders != rendered.size()) count_mismatch(placeholders, rendered.size());
  return rendered;
}

namespace {

// The value render_param renders `value` as, when it is of a plain kind
// and renders without refusal.
std::optional<quivel_sql::params::PlainParam> plain_param(PyObject* value) {
  if (value == Py_None) return std::monostate{};
  if (Py_IS_TYPE(value, &PyBool_Type)) return value == Py_True;
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return std::nullopt;
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_CheckExact(value)) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (PyUnicode_CheckExact(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<quivel_sql::params::PlainParam>> plain_params(std::string_view sql, PyObject* params) {
  if (params == nullptr || (!PyList_CheckExact(params) && !PyTuple_CheckExact(params))) return std::nullopt;
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(params));
  PyObject** const items = PySequence_Fast_ITEMS(params);
  std::vector<quivel_sql::params::PlainParam> plain;
  plain.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<quivel_sql::params::PlainParam> param = plain_param(items[i]);
    if (!param) return std::nullopt;
    plain.push_back(std::move(*param));
  }
  // Every parameter rendered: the count's checks come next, as there.
  const std::size_t placeholders = placeholder_count(sql);
  if (placeholders != n) count_mismatch(placeholders, n);
  return plain;
}

std::string_view str_argument(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object is not a str", name, Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) error::throw_current();
  return {data, static_cast<std::size_t>(size)};
}

SqlArguments sql_arguments(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {"sql", "params", nullptr};
  PyObject* sql = nullptr;
  PyObject* params = nullptr;
  // The call a loop makes, (sql) or (sql, params) by position, parses as
  // the format would parse it; every other call goes through the format,
  // and so do its errors.
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && (given == 1 || given == 2) &&
      std::string_view(format).starts_with("O|O:")) {
    return {str_argument(PyTuple_GET_ITEM(args, 0), "sql"), given == 2 ? PyTuple_GET_ITEM(args, 1) : nullptr};
  }
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &sql, &params)) {
    error::throw_current();
  }
  return {str_argument(sql, "sql"), params};
}

namespace {

PyObject* bind_sql_params(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&]() -> PyObject* {
    const SqlArguments call = sql_arguments(args, kwargs, "O|O:_bind_sql_params");
    const std::string bound = bind_params(call.text, call.params);
    return PyUnicode_FromStringAndSize(bound.data(), static_cast<Py_ssize_t>(bound.size()));
  });
}

}  // namespace

PyMethodDef bind_sql_params_def = {"_bind_sql_params", cfunction(&bind_sql_params),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace quivel_py::sql
