/*
 * Turns C++ catalog values into read-only Python objects and Python arguments back into C++
 * values. Each class has a static table of getters and a `*_new` function; the `*_info_type`
 * functions join the two on first use and then return the same class object. Construction from
 * Python goes through `take`, which splits the arguments, then through the text and sequence
 * converters, and ends in `record::make`; the `new_*_info` functions reach `record::make` directly
 * from the store's records. Python failures travel as C++ exceptions up to `error::guard` at the
 * edge, and `noted` adds the parameter's name on the way.
 */
#include "py/catalog/models.h"

#include <array>

#include <fmt/format.h>

#include "py/types/record.h"

namespace quivel_py::catalog {

namespace {

namespace nb = nanobind;
using error::checked;

// The bytes are decoded as UTF-8 with an explicit length, so text with a zero byte inside keeps
// its full length, and bytes that are not UTF-8 raise a UnicodeDecodeError.
nb::object to_py(const std::string& v) {
  return checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
nb::object to_py(const std::optional<std::string>& v) { return record::to_py(v); }
nb::object to_py(std::uint64_t v) { return record::to_py(v); }
nb::object to_py(bool v) { return record::to_py(v); }

// Wraps a copy, so the Python object shares no storage with the table whose `columns` are being
// read.
nb::object to_py(const ColumnInfoValue& v) {
  return nb::steal(record::make(column_info_type(), ColumnInfoValue(v)));
}

// The element overloads must stay declared above this template. An unqualified call on a
// `std::string` looks in this namespace only as far as the template's definition, and
// argument-dependent lookup goes to `std`, so an overload added below would not be found.
template <class T>
nb::object to_py(const std::vector<T>& items) {
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence the release. If a conversion throws halfway,
    // the list is dropped with its remaining slots still null, which list deallocation accepts.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_py(items[i]).release().ptr());
  }
  return list;
}

// An absent list becomes None and an empty one becomes [], so the two stay distinguishable from
// Python.
nb::object to_py(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nb::none();
  return to_py(*v);
}

// Recovers the class from a pointer to member, so that `get` needs just the member as its template
// argument and can work out which record type `self` holds.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};

// Read-only: no setter, so assigning raises the standard AttributeError.
template <auto Member>
PyObject* get(PyObject* self, void*) {
  using Value = typename MemberOf<decltype(Member)>::Class;
  // The cast needs no type check here: CPython's getset descriptor refuses an object of another
  // class before it calls the getter.
  return error::guard([&] { return to_py(record::as<Value>(self).value.*Member).release().ptr(); });
}

// Makes one row of a getter table. The null after the getter is the setter slot; the last two are
// the doc text and the closure, which `get` ignores.
template <auto Member>
constexpr PyGetSetDef attribute(const char* name) {
  return {name, &get<Member>, nullptr, nullptr, nullptr};
}

// Raises, for an int where text is needed, "'int' object is not an instance of 'str'". The caller
// supplies the article and the quotes as part of `expected`.
[[noreturn]] void wrong_type(PyObject* value, std::string_view expected) {
  const std::string message = fmt::format("'{}' object is not {}", Py_TYPE(value)->tp_name, expected);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  error::throw_current();
}

std::string text_of(PyObject* value) {
  if (!PyUnicode_Check(value)) wrong_type(value, "an instance of 'str'");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied before returning. The result is null for
  // a str that has no UTF-8 form, such as one with a lone surrogate, and the pending
  // UnicodeEncodeError is passed on.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) error::throw_current();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> optional_text(PyObject* value, const char* parameter) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return text_argument(value, parameter);
}

std::vector<std::string> texts_of(PyObject* value) {
  // A str is itself a sequence of one-character strs, so without the first test "id" would be read
  // as the two names "i" and "d". Sets, dicts and generators fail the second test.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) wrong_type(value, "a sequence of 'str'");
  // For a list or tuple this is the object itself, otherwise a new list. The items read below are
  // borrowed from it, so `fast` has to live until the loop ends.
  nb::object fast = checked(PySequence_Fast(value, "not a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(text_of(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
  return out;
}

namespace {

// Unpacks up to nine arguments by position or keyword; absent ones stay null.
template <std::size_t N>
std::array<PyObject*, N> take(PyObject* args, PyObject* kwargs, const char* format, const char* const (&keywords)[N + 1]) {
  // The parser leaves the slot of an omitted optional argument untouched, so the slots must start
  // as null for callers to tell "omitted" from "None was passed". The pointers it does store are
  // borrowed from `args` and `kwargs`, so they hold for the duration of the call.
  std::array<PyObject*, N> v{};
  // The cast fits the `char**` parameter of the C API; the names are not written to.
  auto* kw = const_cast<char**>(keywords);
  int ok = 0;
  // The parser is variadic and cannot check how many pointers it receives, so each supported count
  // has its own call. `N` must equal the number of `O` codes in `format`.
  if constexpr (N == 3) {
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2]);
  } else if constexpr (N == 4) {
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2], &v[3]);
  } else if constexpr (N == 5) {
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2], &v[3], &v[4]);
  } else {
    // A class with another number of arguments stops the build here until it gets a branch of its
    // own.
    static_assert(N == 9);
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                                     &v[7], &v[8]);
  }
  if (!ok) error::throw_current();
  return v;
}

PyObject* catalog_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", "comment", "storage_root", nullptr};
    // Arguments before the bar are required, those after it optional, and the name after the colon
    // is what argument errors call the function.
    const auto a = take<3>(args, kwargs, "O|OO:CatalogInfo", keywords);
    // Braced initialization runs left to right, so with several bad arguments the error names the
    // first one in signature order. Parentheses would not promise that order.
    CatalogInfoValue v{text_argument(a[0], "name"), optional_text(a[1], "comment"),
                       optional_text(a[2], "storage_root")};
    // Uses the class Python asked for, not `catalog_info_type()`, so the object is created as that
    // class.
    return record::make(type, std::move(v));
  });
}

PyObject* namespace_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", "catalog_name", "comment", "storage_root", nullptr};
    const auto a = take<4>(args, kwargs, "OO|OO:NamespaceInfo", keywords);
    NamespaceInfoValue v{text_argument(a[0], "name"), text_argument(a[1], "catalog_name"),
                         optional_text(a[2], "comment"), optional_text(a[3], "storage_root")};
    return record::make(type, std::move(v));
  });
}

// Fills the fields in signature order so that the first bad argument is the one reported. An
// omitted argument leaves the default from TableInfoValue in place.
PyObject* table_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name",        "catalog_name",  "namespace_name",
                                           "table_type",  "storage_location", "data_source_format",
                                           "columns",     "primary_key",   "comment",
                                           nullptr};
    const auto a = take<9>(args, kwargs, "OOO|OOOOOO:TableInfo", keywords);
    TableInfoValue v;
    v.name = text_argument(a[0], "name");
    v.catalog_name = text_argument(a[1], "catalog_name");
    v.namespace_name = text_argument(a[2], "namespace_name");
    // Only omission gives the default "MANAGED"; an explicit None goes to `text_argument` and
    // fails as not being a str.
    if (a[3] != nullptr) v.table_type = text_argument(a[3], "table_type");
    v.storage_location = optional_text(a[4], "storage_location");
    v.data_source_format = optional_text(a[5], "data_source_format");
    // None is not accepted for `columns` either: it is no sequence, so `columns_of` raises a
    // TypeError and `noted` adds the parameter's name.
    if (a[6] != nullptr) v.columns = noted("columns", [&] { return columns_of(a[6], "columns"); });
    // Here None means no key, the same as leaving it out. An empty list is kept as a present key
    // with no names and reads back as [].
    if (a[7] != nullptr && a[7] != Py_None) v.primary_key = noted("primary_key", [&] { return texts_of(a[7]); });
    v.comment = optional_text(a[8], "comment");
    return record::make(type, std::move(v));
  });
}

PyObject* column_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", "type_name", "position", "nullable", "comment", nullptr};
    const auto a = take<5>(args, kwargs, "OO|OOO:ColumnInfo", keywords);
    ColumnInfoValue v;
    v.name = text_argument(a[0], "name");
    v.type_name = text_argument(a[1], "type_name");
    if (a[2] != nullptr) {
      v.position = noted("position", [&] {
        // Python's bool is a subclass of int, so True passes and becomes position 1.
        if (!PyLong_Check(a[2])) wrong_type(a[2], "an instance of 'int'");
        const unsigned long long n = PyLong_AsUnsignedLongLong(a[2]);
        // The conversion signals failure with the largest 64-bit value, which is also a legal
        // position: 18446744073709551615 comes back without a pending error and is accepted, while
        // -1 or 18446744073709551616 leaves an OverflowError pending.
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) error::throw_current();
        return static_cast<std::uint64_t>(n);
      });
    }
    if (a[3] != nullptr) {
      v.nullable = noted("nullable", [&] {
        // Truthiness is not enough: 1, 0 and None each raise a TypeError.
        if (!PyBool_Check(a[3])) wrong_type(a[3], "an instance of 'bool'");
        return a[3] == Py_True;
      });
    }
    v.comment = optional_text(a[4], "comment");
    return record::make(type, std::move(v));
  });
}

template <class Value>
PyTypeObject* model_type(const char* name, const char* doc, PyGetSetDef* getset, newfunc tp_new) {
  return record::make_type<Value>(name, doc, getset, tp_new);
}

}  // namespace

// Must be called with a Python error pending, as `noted` does after restoring the one it caught.
// The error is taken out of the interpreter while `add_note` runs, since Python code must not be
// called with an exception set, and is put back afterwards with the note attached.
void add_processing_note(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched error may still be a class with a bare message or no value at all; normalizing makes
  // `value` a real exception instance, which `add_note` needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Fetching hands over the traceback apart from the exception, so it is attached to the instance
  // by hand.
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  nb::object note = checked(PyUnicode_FromFormat("while processing '%s'", parameter));
  PyObject* added = PyObject_CallMethod(value, "add_note", "O", note.ptr());
  // If `add_note` itself raises, that new error replaces the original, whose three references are
  // dropped here because nothing will restore them.
  if (added == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    error::throw_current();
  }
  Py_DECREF(added);
  // PyErr_Restore takes over the three references, so they are not released afterwards.
  PyErr_Restore(type, value, traceback);
}

std::string text_argument(PyObject* value, const char* parameter) {
  return noted(parameter, [&] { return text_of(value); });
}

// Checks the container and then each item, giving the index of the first wrong one: for `[column,
// 5]` the message says "item 1 is a 'int' object, not ColumnInfo". An empty sequence gives an
// empty vector.
std::vector<ColumnInfoValue> columns_of(PyObject* sequence, const char* argument) {
  if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) {
    const std::string message = fmt::format("argument '{}': '{}' object is not a sequence of ColumnInfo", argument,
                                            Py_TYPE(sequence)->tp_name);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    error::throw_current();
  }
  nb::object fast = checked(PySequence_Fast(sequence, "not a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<ColumnInfoValue> out;
  out.reserve(static_cast<std::size_t>(n));
  PyTypeObject* column_type = column_info_type();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    // Accepts subclasses too. The check has to come before `record::as`, which reads the item as a
    // ColumnInfo record.
    if (!PyObject_TypeCheck(item, column_type)) {
      const std::string message = fmt::format("argument '{}': item {} is a '{}' object, not ColumnInfo", argument,
                                              i, Py_TYPE(item)->tp_name);
      PyErr_SetString(PyExc_TypeError, message.c_str());
      error::throw_current();
    }
    out.push_back(record::as<ColumnInfoValue>(item).value);
  }
  return out;
}

// The class is built on the first call and kept in a static pointer for the rest of the process,
// so identity checks against it hold wherever it is used.
PyTypeObject* catalog_info_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // Static because the descriptors CPython makes from this table keep pointing into it after the
    // function returns. The empty row marks its end.
    static PyGetSetDef getset[] = {
        attribute<&CatalogInfoValue::name>("name"),
        attribute<&CatalogInfoValue::comment>("comment"),
        attribute<&CatalogInfoValue::storage_root>("storage_root"),
        {},
    };
    // The first doc line followed by `--` is the form from which CPython derives the signature
    // shown by `inspect` and `help`, so it must be kept in step with the keywords and format in
    // `catalog_info_new`.
    type = model_type<CatalogInfoValue>("catalog.CatalogInfo",
                                        "CatalogInfo(name, comment=None, storage_root=None)\n--\n\n"
                                        "Catalog metadata returned by Catalog APIs.\n\n"
                                        "Attributes:\n"
                                        "    name: Catalog name.\n"
                                        "    comment: Optional description.\n"
                                        "    storage_root: Optional root location of the catalog's data.\n",
                                        getset, &catalog_info_new);
  }
  return type;
}

PyTypeObject* namespace_info_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        attribute<&NamespaceInfoValue::name>("name"),
        attribute<&NamespaceInfoValue::catalog_name>("catalog_name"),
        attribute<&NamespaceInfoValue::comment>("comment"),
        attribute<&NamespaceInfoValue::storage_root>("storage_root"),
        {},
    };
    type = model_type<NamespaceInfoValue>("catalog.NamespaceInfo",
                                          "NamespaceInfo(name, catalog_name, comment=None, storage_root=None)\n--\n\n"
                                          "Namespace metadata returned by Catalog APIs.\n\n"
                                          "Attributes:\n"
                                          "    name: Namespace name.\n"
                                          "    catalog_name: Name of the catalog that holds the namespace.\n"
                                          "    comment: Optional description.\n"
                                          "    storage_root: Optional root location of the namespace's data.\n",
                                          getset, &namespace_info_new);
  }
  return type;
}

PyTypeObject* table_info_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        attribute<&TableInfoValue::name>("name"),
        attribute<&TableInfoValue::catalog_name>("catalog_name"),
        attribute<&TableInfoValue::namespace_name>("namespace_name"),
        attribute<&TableInfoValue::table_type>("table_type"),
        attribute<&TableInfoValue::storage_location>("storage_location"),
        attribute<&TableInfoValue::data_source_format>("data_source_format"),
        attribute<&TableInfoValue::columns>("columns"),
        attribute<&TableInfoValue::primary_key>("primary_key"),
        attribute<&TableInfoValue::comment>("comment"),
        {},
    };
    // The "..." defaults stand for values a caller cannot replace with None: `table_type` and
    // `columns` fall back only when omitted.
    type = model_type<TableInfoValue>(
        "catalog.TableInfo",
        "TableInfo(name, catalog_name, namespace_name, table_type=..., storage_location=None, "
        "data_source_format=None, columns=..., primary_key=None, comment=None)\n--\n\n"
        "Table metadata returned by Catalog APIs.\n\n"
        "Attributes:\n"
        "    name: Table name.\n"
        "    catalog_name: Name of the catalog that holds the table.\n"
        "    namespace_name: Name of the namespace that holds the table.\n"
        "    table_type: Kind of table (\"MANAGED\").\n"
        "    storage_location: Location of the table's Parquet data, if any.\n"
        "    data_source_format: Format of the table's data (\"PARQUET\"), if any.\n"
        "    columns: Column definitions in order.\n"
        "    primary_key: Names of the primary key columns, if any.\n"
        "    comment: Optional description.\n",
        getset, &table_info_new);
  }
  return type;
}

// Reached from several sides: `to_py` for the items of a table's `columns`, `columns_of` for its
// type check, and whoever publishes the class. They must share one class object, or a column read
// from one table would be refused when building another.
PyTypeObject* column_info_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        attribute<&ColumnInfoValue::name>("name"),
        attribute<&ColumnInfoValue::type_name>("type_name"),
        attribute<&ColumnInfoValue::position>("position"),
        attribute<&ColumnInfoValue::nullable>("nullable"),
        attribute<&ColumnInfoValue::comment>("comment"),
        {},
    };
    type = model_type<ColumnInfoValue>("catalog.ColumnInfo",
                                       "ColumnInfo(name, type_name, position=0, nullable=True, comment=None)\n--\n\n"
                                       "Column metadata used in table definitions.\n\n"
                                       "Attributes:\n"
                                       "    name: Column name.\n"
                                       "    type_name: Name of the column's type.\n"
                                       "    position: Zero-based position of the column.\n"
                                       "    nullable: Whether the column accepts nulls.\n"
                                       "    comment: Optional description.\n",
                                       getset, &column_info_new);
  }
  return type;
}

PyObject* new_catalog_info(const quivel_embedded::catalog::CatalogInfo& info) {
  // The values go in by position, so their order must follow CatalogInfoValue. `comment` and
  // `storage_root` have the same type, and swapping them would still compile.
  return record::make(catalog_info_type(), CatalogInfoValue{info.name, info.comment, info.storage_root});
}

PyObject* new_namespace_info(const quivel_embedded::catalog::NamespaceInfo& info) {
  return record::make(namespace_info_type(),
                      NamespaceInfoValue{info.name, info.catalog_name, info.comment, info.storage_root});
}

PyObject* new_table_info(const quivel_embedded::catalog::TableInfo& info) {
  // `table_type`, `primary_key` and `comment` are left at the struct's defaults.
  TableInfoValue v;
  v.name = info.name;
  v.catalog_name = info.catalog_name;
  v.namespace_name = info.namespace_name;
  v.storage_location = info.storage_location;
  if (info.data_source_format) {
    std::string upper = *info.data_source_format;
    for (char& ch : upper) {
      // Changes ASCII letters alone and ignores the locale: "parquet" becomes "PARQUET", while
      // digits and the bytes of non-ASCII characters stay as they are.
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    v.data_source_format = std::move(upper);
  }
  v.columns = info.columns;
  return record::make(table_info_type(), std::move(v));
}

}  // namespace quivel_py::catalog
