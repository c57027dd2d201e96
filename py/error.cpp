/*
 * Turns failures of the binding, the storage core and the embedded layer into Python exceptions
 * that carry a code. A kind's position selects its row in a table, which gives the message
 * template and the class, and also gives the code. The converters end in new_error, which sets the
 * exception as the interpreter's current error and moves it out into a C++ object; with_code puts
 * it back briefly to attach the attribute. The two exception classes are made on first use and
 * kept in function statics, so the converters take the interpreter lock before asking for one.
 */
#include "py/error.h"

#include <array>

#include <fmt/format.h>

namespace quivel_py::error {

namespace {

// `arity` must equal the number of {} in `message`, since it decides how many texts message()
// hands to the formatter.
struct KindInfo {
  std::string_view message;
  int arity;
  // Points at the interpreter's variable rather than at the class, so the table stores a fixed
  // address and the class is read only when an error is built.
  PyObject* const* cls;  // nullptr: QuivelError
};

// Rows stand in the order of Kind, so a new kind needs its row at the same position and a larger
// kKindCount. A row forgotten at the end still compiles, as an empty message with class
// QuivelError.
const std::array<KindInfo, kKindCount>& kinds() {
  static const std::array<KindInfo, kKindCount> table{{
      {"カタログが見つかりません: {}", 1, &PyExc_ValueError},
      {"ネームスペースが見つかりません: {}", 1, &PyExc_ValueError},
      {"テーブルが見つかりません: {}", 1, &PyExc_ValueError},
      {"親リソースが見つかりません: {}", 1, &PyExc_ValueError},
      {"カタログが既に存在します: {}", 1, &PyExc_RuntimeError},
      {"ネームスペースが既に存在します: {}", 1, &PyExc_RuntimeError},
      {"テーブルが既に存在します: {}", 1, nullptr},
      {"書き込み先テーブルが見つかりません: {}", 1, nullptr},
      {"storage_location が必要です", 0, nullptr},
      {"delta_mode=\"merge\" には primary_key の指定が必要です", 0, nullptr},
      {"サポートされていないフォーマット: {}（v0.4.0 では PARQUET のみサポート）", 1, nullptr},
      {"polars が見つかりません。`pip install quivel[polars]` を実行してください", 0, nullptr},
      {"{} 認証に失敗しました。{} 環境変数を確認してください", 2, nullptr},
      {"型変換エラー: 期待={}, 実際={}", 2, nullptr},
      {"SQL パラメータ数が一致しません: プレースホルダ {} 個に対しパラメータ {} 個", 2, &PyExc_ValueError},
      {"SQL パラメータの型が未対応です: {}", 1, &PyExc_TypeError},
      {"SQL パラメータの値が不正です: {}", 1, &PyExc_ValueError},
      {"SQL パラメータは未実装の機能です: {}", 1, &PyExc_NotImplementedError},
      {"SQL 文が不正です: {}", 1, &PyExc_ValueError},
  }};
  return table;
}

const KindInfo& info(Kind k) { return kinds()[static_cast<std::size_t>(k)]; }

// Made under the interpreter lock, which every caller holds, so the first
// caller creates the class and every later one finds it.
PyObject* new_exception_class(const char* qualified_name, PyObject* base) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  if (cls == nullptr) {
    // Drops the interpreter's own error before internal_fault sets the one that is thrown.
    PyErr_Clear();
    internal_fault("Failed to initialize new exception type.");
  }
  return cls;
}

}  // namespace

// TableAlreadyExists sits at position 6, so 6 + 1 padded to three digits gives QUIVEL-PY007.
// Moving a kind therefore changes its published code.
std::string QuivelError::code() const { return fmt::format("QUIVEL-PY{:03}", static_cast<int>(kind) + 1); }

// The templates are picked at run time, so fmt checks them only when the message is built and
// throws if a template wants more texts than it gets. A template of arity 0 is returned as it
// stands, without formatting.
std::string QuivelError::message() const {
  const KindInfo& k = info(kind);
  switch (k.arity) {
    case 0:
      return std::string(k.message);
    case 1:
      return fmt::format(fmt::runtime(k.message), first);
    default:
      return fmt::format(fmt::runtime(k.message), first, second);
  }
}

// The reference is borrowed; callers must not release it.
PyObject* QuivelError::python_class() const {
  const KindInfo& k = info(kind);
  return k.cls != nullptr ? *k.cls : quivel_error_class();
}

PyObject* quivel_error_class() {
  static PyObject* cls = nullptr;
  // The text before the last dot becomes the class's `__module__` and the rest its `__name__`. If
  // creation throws, `cls` stays null and the next call tries again.
  if (cls == nullptr) cls = new_exception_class("crate::error.PyQuivelError", PyExc_Exception);
  return cls;
}

PyObject* internal_fault_class() {
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    // Made directly and not through new_exception_class, whose failure path calls internal_fault
    // and would come straight back here.
    cls = PyErr_NewException("_quivel.InternalFault", PyExc_BaseException, nullptr);
    // Only exhausted memory gets here; the fault is still reported, as the
    // interpreter's own error for it.
    if (cls == nullptr) return PyExc_SystemError;
  }
  return cls;
}

void internal_fault(const std::string& message) {
  PyErr_SetString(internal_fault_class(), message.c_str());
  throw_current();
}

namespace {

// The current exception as an instance (CPython before 3.12 may still keep
// it as class and arguments); the error indicator is cleared.
nb::object take_current_instance() {
#if PY_VERSION_HEX >= 0x030C0000
  return nb::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetch hands over three owned references. Normalizing turns a class with bare arguments into an
  // instance, and the traceback is then stored on it, because only the instance is kept.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
#endif
}

void raise_instance(nb::object instance) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(instance.release().ptr());
#else
  PyObject* value = instance.release().ptr();
  // Restore takes over all three references, so the type gets a new one, the traceback getter
  // already returns one, and `value` gives up the one released above.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

}  // namespace

// The attribute can only be set on an instance, so the error goes back to the interpreter, is
// taken out as an instance, and is raised and captured again. The lock is declared first so that
// `instance` is released while it is still held.
nb::python_error with_code(nb::python_error err, std::string_view code) {
  nb::gil_scoped_acquire gil;
  err.restore();
  nb::object instance = take_current_instance();
  PyObject* text = PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()));
  const bool set = text != nullptr && PyObject_SetAttrString(instance.ptr(), "code", text) == 0;
  Py_XDECREF(text);
  // A failed attribute is thrown from here as an internal fault, not returned, so no exception
  // leaves without its code.
  if (!set) {
    PyErr_Clear();
    internal_fault(fmt::format("Python exception instances must accept stable code attributes: {}", code));
  }
  raise_instance(std::move(instance));
  return nb::python_error();
}

nb::python_error new_error(PyObject* cls, std::string_view message) {
  nb::gil_scoped_acquire gil;
  nb::object text = checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyErr_SetObject(cls, text.ptr());
  // The default constructor takes the current exception out of the interpreter, so the caller gets
  // an object to throw and no error stays pending.
  return nb::python_error();
}

nb::python_error new_error(PyObject* cls, std::string_view message, std::string_view code) {
  return with_code(new_error(cls, message), code);
}

nb::python_error from(const QuivelError& e) {
  // Taken before the arguments are evaluated, since python_class may have to create the class;
  // new_error taking it again is harmless.
  nb::gil_scoped_acquire gil;
  return new_error(e.python_class(), e.message(), e.code());
}

nb::python_error to_py_err(std::string_view message) {
  nb::gil_scoped_acquire gil;
  return new_error(quivel_error_class(), message, "QUIVEL-PY999");
}

nb::python_error stream_error(std::string_view code, std::string_view message) {
  nb::gil_scoped_acquire gil;
  return new_error(quivel_error_class(), message, code);
}

nb::python_error core_err(const quivel_core::Error& e) {
  static constexpr std::array<std::string_view, 4> first_four{"QUIVEL-PY101", "QUIVEL-PY102", "QUIVEL-PY103",
                                                               "QUIVEL-PY104"};
  // The position in the error's variant picks the code: index 0 gives QUIVEL-PY101, index 3 gives
  // QUIVEL-PY104, and index 4 or above falls to QUIVEL-PY999. Reordering the first alternatives
  // would change their codes.
  const std::string_view code = e.index() < first_four.size() ? first_four[e.index()] : "QUIVEL-PY999";
  nb::gil_scoped_acquire gil;
  return new_error(quivel_error_class(), e.message(), code);
}

nb::python_error embedded_err(const quivel_embedded::Error& e) {
  using E = quivel_embedded::Error;
  if (const quivel_core::Error* core = e.core()) return core_err(*core);
  nb::gil_scoped_acquire gil;
  if (const quivel_sql::SqlError* sql = e.sql()) return new_error(quivel_error_class(), sql->display(), sql->code());
  // The second text stays empty, so this serves only kinds whose template takes one text.
  const auto kind = [](Kind k, std::string text) { return from(QuivelError{k, std::move(text), {}}); };
  if (const auto* v = e.get_if<E::CatalogNotFound>()) return kind(Kind::CatalogNotFound, v->catalog);
  if (const auto* v = e.get_if<E::NamespaceNotFound>()) {
    // Both names share the single placeholder: catalog `lake` and namespace `sales` are reported
    // as `lake.sales`, a ValueError with code QUIVEL-PY002.
    return kind(Kind::NamespaceNotFound, fmt::format("{}.{}", v->catalog, v->name_space));
  }
  if (const auto* v = e.get_if<E::TableNotFound>()) return kind(Kind::TableNotFound, v->table);
  if (const auto* v = e.get_if<E::CatalogAlreadyExists>()) return kind(Kind::CatalogAlreadyExists, v->catalog);
  if (const auto* v = e.get_if<E::NamespaceAlreadyExists>()) {
    return kind(Kind::NamespaceAlreadyExists, fmt::format("{}.{}", v->catalog, v->name_space));
  }
  if (const auto* v = e.get_if<E::TableAlreadyExists>()) return kind(Kind::TableAlreadyExists, v->table);
  if (const auto* v = e.get_if<E::UnsupportedDataSourceFormat>()) return kind(Kind::UnsupportedFormat, v->format);
  return new_error(quivel_error_class(), e.message(), "QUIVEL-PY999");
}

}  // namespace quivel_py::error
