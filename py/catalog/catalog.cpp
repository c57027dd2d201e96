/*
 * Binds the static methods of the Python class Catalog to the embedded store and fills the
 * submodule that exposes them. A call enters through the methods table, has its names copied into
 * C++ strings by names_of (create_table parses its six arguments itself), runs one store call
 * inside without_gil, and ends as None, a list from list_of or a single info object. Failures
 * travel as C++ exceptions up to error::guard, which wraps the whole body of each binding defined
 * here. Creations send store errors through parent_missing_or when a parent can be missing; the
 * other calls use value_or_raise. The only state kept here is the type object cached by
 * catalog_type.
 */
#include "py/catalog/catalog.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "embedded/catalog_store.h"
#include "py/catalog/checks.h"
#include "py/catalog/credentials.h"
#include "py/catalog/models.h"
#include "py/catalog/table_io.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/method.h"
#include "py/register.h"
#include "py/types/record.h"

namespace quivel_py::catalog {

namespace {

namespace nb = nanobind;
using error::checked;
using error::value_or_raise;
using Store = quivel_embedded::catalog::Catalog;

// Empty payload for record::make_type: the class has static methods only, so there is nothing to
// hold per instance.
struct NoState {};

// Parses exactly N name arguments, copies them into strings and validates them. N fixes three
// things that must agree: the keyword array has N names plus the closing null, which the parameter
// type enforces at compile time, and `format` must hold N "O" units, which nothing checks. The
// text after the colon in `format` is the function name the parser puts into its error messages.
template <std::size_t N>
std::array<std::string, N> names_of(PyObject* args, PyObject* kwargs, const char* format,
                                    const char* const (&keywords)[N + 1]) {
  // Borrowed references owned by args and kwargs, which outlive the call, so nothing here is
  // released.
  std::array<PyObject*, N> raw{};
  // The cast only fits the C signature; the parser does not write to the keyword list.
  auto* kw = const_cast<char**>(keywords);
  int ok = 0;
  // The parser is variadic and reads one pointer for each "O" in the format, so the number of
  // addresses has to be spelled out for each N.
  if constexpr (N == 1) {
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &raw[0]);
  } else if constexpr (N == 2) {
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &raw[0], &raw[1]);
  } else {
    // A fourth name needs its own branch; without this assertion, N = 4 would compile and leave
    // the parser reading a pointer that was not passed.
    static_assert(N == 3);
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, kw, &raw[0], &raw[1], &raw[2]);
  }
  // The parser has already set the Python error, for example for a missing or unknown keyword, so
  // it is passed on as it stands.
  if (!ok) error::throw_current();
  // Every argument is taken before any is checked.
  std::array<std::string, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = text_argument(raw[i], keywords[i]);
  // A second loop, so that conversion failures come before invalid names: for ("1x", 5), a failure
  // to convert the 5 is what the caller sees, although "1x" would be refused as well.
  for (const std::string& name : names) validate_identifier(name);
  return names;
}

// Builds a Python list of the same length and order as `items`; an empty vector gives an empty
// list. Must run with the interpreter lock held, since both the list and its elements are created
// here.
template <class T, class F>
nb::object list_of(const std::vector<T>& items, F&& make) {
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The macro takes over the reference that `make` returns, so `make` must return a new one. It
    // suits only a freshly made list, because it does not release what a slot held before. If
    // `make` throws midway, `list` is released with its remaining slots still null, which list
    // deallocation accepts.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), make(items[i]));
  }
  return list;
}

// Py_RETURN_NONE contains its own return statement; wrapping it gives the bindings an expression
// to return from their lambdas.
PyObject* none() { Py_RETURN_NONE; }

// Registered with METH_NOARGS, so the interpreter itself refuses arguments and passes null as the
// second parameter.
PyObject* list_catalogs(PyObject*, PyObject* unused) {
  (void)unused;
  return error::guard([&] {
    // value_or_raise stands outside without_gil on purpose: it may raise a Python error, which
    // needs the interpreter lock, and by then the lock is held again. The other bindings nest the
    // two calls in the same way.
    auto catalogs = value_or_raise(without_gil([] { return Store::list_catalogs(); }));
    // release() gives the list's reference to the interpreter; without it the destructor would
    // drop the list before the caller received it.
    return list_of(catalogs, new_catalog_info).release().ptr();
  });
}

// The store call works on `name`, a C++ copy, so the lambda touches no Python object while the
// lock is released. There is no result to convert; value_or_raise is called only to turn a failure
// into an exception.
PyObject* create_catalog(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", nullptr};
    const auto [name] = names_of<1>(args, kwargs, "O:create_catalog", keywords);
    value_or_raise(without_gil([&] { return Store::create_catalog(name); }));
    return none();
  });
}

// The catalog is the very thing being deleted, so its absence is reported by value_or_raise as it
// stands, not as a missing parent.
PyObject* delete_catalog(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", nullptr};
    const auto [name] = names_of<1>(args, kwargs, "O:delete_catalog", keywords);
    value_or_raise(without_gil([&] { return Store::delete_catalog(name); }));
    return none();
  });
}

PyObject* list_namespaces(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", nullptr};
    const auto [catalog] = names_of<1>(args, kwargs, "O:list_namespaces", keywords);
    // `namespaces` owns the store's answer, so list_of can build the Python objects from it after
    // the store call has ended.
    auto namespaces = value_or_raise(without_gil([&] { return Store::list_namespaces(catalog); }));
    return list_of(namespaces, new_namespace_info).release().ptr();
  });
}

PyObject* create_namespace(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace", nullptr};
    const auto [catalog, name_space] = names_of<2>(args, kwargs, "OO:create_namespace", keywords);
    auto done = without_gil([&] { return Store::create_namespace(catalog, name_space); });
    // Here a missing catalog is the parent of the new namespace. For create_namespace("main",
    // "sales") without a catalog "main", the error becomes ParentNotFound with the detail "main";
    // errors other than a missing catalog or namespace keep their usual mapping.
    if (!done) throw parent_missing_or(done.error());
    return none();
  });
}

PyObject* delete_namespace(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace", nullptr};
    const auto [catalog, name_space] = names_of<2>(args, kwargs, "OO:delete_namespace", keywords);
    // Unlike in create_namespace, a missing catalog is not remapped to ParentNotFound, because
    // nothing is being created under it.
    value_or_raise(without_gil([&] { return Store::delete_namespace(catalog, name_space); }));
    return none();
  });
}

PyObject* list_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace", nullptr};
    const auto [catalog, name_space] = names_of<2>(args, kwargs, "OO:list_tables", keywords);
    // The names go to the store in the order catalog, namespace. Both are plain strings, so
    // swapping them would still compile.
    auto tables = value_or_raise(without_gil([&] { return Store::list_tables(catalog, name_space); }));
    return list_of(tables, new_table_info).release().ptr();
  });
}

PyObject* get_table_info(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace", "table_name", nullptr};
    const auto [catalog, name_space, table] = names_of<3>(args, kwargs, "OOO:get_table_info", keywords);
    auto info = value_or_raise(without_gil([&] { return Store::get_table_info(catalog, name_space, table); }));
    // Converts the single record with the same function that list_tables applies to each element,
    // so both methods describe a table alike.
    return new_table_info(info);
  });
}

PyObject* delete_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace", "table_name", nullptr};
    const auto [catalog, name_space, table] = names_of<3>(args, kwargs, "OOO:delete_table", keywords);
    value_or_raise(without_gil([&] { return Store::delete_table(catalog, name_space, table); }));
    return none();
  });
}

// Does not use names_of, because columns and an optional format stand among the arguments. It
// keeps the same order, though: first all six arguments are converted, then the names, the
// location and the format are checked, and only then is the store called. Moving a check up would
// change which error a call with several mistakes reports.
PyObject* create_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace",        "table_name",
                                           "columns",      "storage_location", "data_source_format",
                                           nullptr};
    // Zeroed so that raw[5] stays null when the optional data_source_format is left out; the
    // parser writes only the arguments it was given.
    std::array<PyObject*, 6> raw{};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|O:create_table", const_cast<char**>(keywords), &raw[0],
                                     &raw[1], &raw[2], &raw[3], &raw[4], &raw[5])) {
      error::throw_current();
    }
    const std::string catalog = text_argument(raw[0], "catalog_name");
    const std::string name_space = text_argument(raw[1], "namespace");
    const std::string table = text_argument(raw[2], "table_name");
    // Not const, because the vector is moved into the store call below.
    std::vector<ColumnInfoValue> columns = noted("columns", [&] { return columns_of(raw[3], "columns"); });
    const std::string location = text_argument(raw[4], "storage_location");
    // The default applies only when the argument is omitted. An explicit None is not null and goes
    // through text_argument like any other object.
    const std::string format = raw[5] == nullptr ? std::string("PARQUET") : text_argument(raw[5], "data_source_format");

    validate_identifier(catalog);
    validate_identifier(name_space);
    validate_identifier(table);
    validate_storage_location(location);
    // Comparison ignores ASCII case and outer white space: " parquet " becomes "PARQUET" and
    // passes, while "delta" becomes "DELTA" and is refused with that normalised text in the error.
    const std::string normalised = upper_trimmed(format);
    if (normalised != "PARQUET") throw error::from(error::QuivelError{error::Kind::UnsupportedFormat, normalised, {}});

    // The store receives the fixed lower-case "parquet" whatever spelling the caller used.
    // `columns` is moved from inside the lambda, so it must not be read after this call.
    auto done = without_gil([&] {
      return Store::create_table(catalog, name_space, table, std::move(columns), location, std::string("parquet"));
    });
    // A missing catalog or namespace is a missing parent of the table, as in create_namespace.
    if (!done) throw parent_missing_or(done.error());
    return none();
  });
}

// METH_STATIC makes the interpreter pass null as the first parameter, which is why the bindings
// leave it unnamed. The other two flags select the (self, args, kwargs) form that the keyword
// parsing needs.
constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;

// The type keeps pointers into this table, so it needs static storage and the closing null entry.
// In each docstring the interpreter takes the part before "--" and a blank line as the text
// signature, provided it starts with the method's own name. That signature is plain text: a
// changed keyword or default in a binding must be changed here too.
PyMethodDef methods[] = {
    {"list_catalogs", cfunction(&list_catalogs), METH_STATIC | METH_NOARGS,
     "list_catalogs()\n--\n\n"
     "List catalogs in the metadata store.\n\n"
     "Returns:\n"
     "    list[CatalogInfo]: The catalogs in ascending order of name.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.list_catalogs()\n\n"
     "Raises:\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"list_namespaces", cfunction(&list_namespaces), kStatic,
     "list_namespaces(catalog_name)\n--\n\n"
     "List namespaces within a catalog.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n\n"
     "Returns:\n"
     "    list[NamespaceInfo]: The namespaces in ascending order of name.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.list_namespaces(\"main\")\n\n"
     "Raises:\n"
     "    ValueError: If the name is invalid or the catalog does not exist.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"list_tables", cfunction(&list_tables), kStatic,
     "list_tables(catalog_name, namespace)\n--\n\n"
     "List tables in a catalog namespace.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n\n"
     "Returns:\n"
     "    list[TableInfo]: The tables in ascending order of name.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.list_tables(\"main\", \"default\")\n\n"
     "Raises:\n"
     "    ValueError: If a name is invalid or the catalog or namespace does not exist.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"get_table_info", cfunction(&get_table_info), kStatic,
     "get_table_info(catalog_name, namespace, table_name)\n--\n\n"
     "Fetch detailed metadata for a table.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n"
     "    table_name: Name of the table.\n\n"
     "Returns:\n"
     "    TableInfo: The table's metadata.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.get_table_info(\"main\", \"default\", \"users\")\n\n"
     "Raises:\n"
     "    ValueError: If a name is invalid or the catalog, namespace or table does not exist.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"create_catalog", cfunction(&create_catalog), kStatic,
     "create_catalog(name)\n--\n\n"
     "Create a new catalog.\n\n"
     "Args:\n"
     "    name: Name of the catalog.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.create_catalog(\"main\")\n\n"
     "Raises:\n"
     "    ValueError: If the name is invalid.\n"
     "    RuntimeError: If the catalog already exists.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"delete_catalog", cfunction(&delete_catalog), kStatic,
     "delete_catalog(name)\n--\n\n"
     "Delete an existing catalog.\n\n"
     "Args:\n"
     "    name: Name of the catalog; its namespaces and tables go with it.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.delete_catalog(\"main\")\n\n"
     "Raises:\n"
     "    ValueError: If the name is invalid or the catalog does not exist.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"create_namespace", cfunction(&create_namespace), kStatic,
     "create_namespace(catalog_name, namespace)\n--\n\n"
     "Create a namespace within a catalog.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.create_namespace(\"main\", \"sales\")\n\n"
     "Raises:\n"
     "    ValueError: If a name is invalid or the catalog does not exist.\n"
     "    RuntimeError: If the namespace already exists.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"delete_namespace", cfunction(&delete_namespace), kStatic,
     "delete_namespace(catalog_name, namespace)\n--\n\n"
     "Delete a namespace from a catalog.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace; its tables go with it.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.delete_namespace(\"main\", \"sales\")\n\n"
     "Raises:\n"
     "    ValueError: If a name is invalid or the catalog or namespace does not exist.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"create_table", cfunction(&create_table), kStatic,
     "create_table(catalog_name, namespace, table_name, columns, storage_location, data_source_format='PARQUET')\n"
     "--\n\n"
     "Create a table in a catalog namespace.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n"
     "    table_name: Name of the table.\n"
     "    columns: Column definitions (ColumnInfo) in order.\n"
     "    storage_location: Local path or file://, s3://, gs://, az:// or abfs:// URI of the Parquet data.\n"
     "    data_source_format: Format of the data; only PARQUET.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog, ColumnInfo\n"
     "    >>> Catalog.create_table(\"main\", \"default\", \"users\", [ColumnInfo(\"id\", \"BIGINT\")], \"/data/users\")\n\n"
     "Raises:\n"
     "    ValueError: If a name or the storage location is invalid or the catalog or namespace does not exist.\n"
     "    QuivelError: If the table already exists, the format is unsupported or the catalog store fails.\n"},
    {"delete_table", cfunction(&delete_table), kStatic,
     "delete_table(catalog_name, namespace, table_name)\n--\n\n"
     "Delete a table from a catalog namespace.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n"
     "    table_name: Name of the table; its data files are left in place.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.delete_table(\"main\", \"default\", \"users\")\n\n"
     "Raises:\n"
     "    ValueError: If a name is invalid or the catalog, namespace or table does not exist.\n"
     "    QuivelError: If the catalog store fails.\n"},
    {"scan_table", cfunction(&scan_table), kStatic,
     "scan_table(catalog_name, namespace, table_name, credential_provider='auto', storage_options=None)\n--\n\n"
     "Lazily scan a table as a Polars LazyFrame.\n\n"
     "Args:\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n"
     "    table_name: Name of the table.\n"
     "    credential_provider: \"auto\" or None to read credentials from the environment, or a dict[str, str].\n"
     "    storage_options: Extra storage options that override the resolved ones.\n\n"
     "Returns:\n"
     "    polars.LazyFrame: A scan of the table's Parquet data; nothing is read until it is collected.\n\n"
     "Examples:\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.scan_table(\"main\", \"default\", \"users\").collect()\n\n"
     "Raises:\n"
     "    ValueError: If a name is invalid or the catalog, namespace or table does not exist.\n"
     "    QuivelError: If the table has no storage location, its format is not PARQUET or Polars is missing.\n"},
    {"write_table", cfunction(&write_table), kStatic,
     "write_table(df, catalog_name, namespace, table_name, delta_mode='error', storage_location=None, "
     "credential_provider='auto', storage_options=None, primary_key=None)\n--\n\n"
     "Write a DataFrame into a catalog table.\n\n"
     "Args:\n"
     "    df: A Polars DataFrame or LazyFrame (a LazyFrame is collected first).\n"
     "    catalog_name: Name of the catalog.\n"
     "    namespace: Name of the namespace.\n"
     "    table_name: Name of the table.\n"
     "    delta_mode: \"error\", \"ignore\", \"append\", \"overwrite\" or \"merge\".\n"
     "    storage_location: Location of the data when the table is created by this call.\n"
     "    credential_provider: \"auto\" or None to read credentials from the environment, or a dict[str, str].\n"
     "    storage_options: Extra storage options that override the resolved ones.\n"
     "    primary_key: Names of the key columns that \"merge\" matches rows by.\n\n"
     "Examples:\n"
     "    >>> import polars as pl\n"
     "    >>> from quivel import Catalog\n"
     "    >>> Catalog.write_table(pl.DataFrame({\"id\": [1]}), \"main\", \"default\", \"users\", \"append\", \"/data/users\")\n\n"
     "Raises:\n"
     "    ValueError: If a name or the storage location is invalid or the catalog or namespace does not exist.\n"
     "    QuivelError: If the mode does not fit the table, a location or key is missing or Polars is missing.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Creates the type on first use and returns the same pointer afterwards. The reference is kept for
// the life of the process, so callers get a borrowed one. The null test has no lock of its own and
// relies on the interpreter lock.
PyTypeObject* catalog_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // If make_type throws, `type` is still null and the next call tries again.
    type = record::make_type<NoState>(
        "catalog.Catalog",
        "Entry point of the catalog API for catalog metadata and DDL operations.\n\n"
        "All methods are static and work on the process-wide, in-memory catalog of\n"
        "catalogs, namespaces and tables.\n\n"
        "Examples:\n"
        "    >>> from quivel import Catalog\n"
        "    >>> Catalog.list_catalogs()\n\n"
        "Raises:\n"
        "    QuivelError: When an operation of the catalog store fails.\n"
        "    ValueError: For invalid identifiers or storage locations.\n"
        "    RuntimeError: When a resource already exists.\n",
        nullptr, nullptr, methods);
  }
  return type;
}

// Runs with the interpreter lock held and stops at the first step that throws, leaving the classes
// added before it in the submodule.
void register_catalog(PyObject* submodule) {
  add_class(submodule, catalog_type());
  add_class(submodule, catalog_info_type());
  add_class(submodule, namespace_info_type());
  add_class(submodule, table_info_type());
  add_class(submodule, column_info_type());
  // The function object keeps a pointer to resolve_credentials_def instead of a copy, so the
  // definition must outlive it. The two null arguments mean that it has no bound self and no
  // module name.
  nb::object function = checked(PyCFunction_NewEx(&resolve_credentials_def, nullptr, nullptr));
  add_object(submodule, "_resolve_credentials", function.ptr());
}

}  // namespace quivel_py::catalog
