#pragma once

// The read-only value classes of the catalog API: CatalogInfo,
// NamespaceInfo, TableInfo and ColumnInfo. They keep what they are given
// (nothing beyond the Python types is checked) and every attribute read
// builds a new Python object, so a caller that changes a returned list
// changes nothing held here. The same class objects stand in `_quivel`,
// `types` and `catalog`.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "embedded/catalog_store.h"

namespace quivel_py::catalog {

struct CatalogInfoValue {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

struct NamespaceInfoValue {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

using ColumnInfoValue = quivel_embedded::catalog::ColumnInfo;

struct TableInfoValue {
  std::string name;
  std::string catalog_name;
  std::string namespace_name;
  std::string table_type = "MANAGED";
  std::optional<std::string> storage_location;
  std::optional<std::string> data_source_format;
  std::vector<ColumnInfoValue> columns;
  std::optional<std::vector<std::string>> primary_key;
  std::optional<std::string> comment;
};

PyTypeObject* catalog_info_type();
PyTypeObject* namespace_info_type();
PyTypeObject* table_info_type();
PyTypeObject* column_info_type();

// New Python objects from the store's records.
PyObject* new_catalog_info(const quivel_embedded::catalog::CatalogInfo& info);
PyObject* new_namespace_info(const quivel_embedded::catalog::NamespaceInfo& info);
// `table_type` "MANAGED", the format upper-cased, no primary key or comment.
PyObject* new_table_info(const quivel_embedded::catalog::TableInfo& info);

// The columns of a sequence of ColumnInfo objects (not a str), in order;
// anything else fails with a TypeError that names `argument`.
std::vector<ColumnInfoValue> columns_of(PyObject* sequence, const char* argument);

// `value` as text when it is a str; otherwise a TypeError. Either way a
// failure carries the note "while processing '<parameter>'".
std::string text_argument(PyObject* value, const char* parameter);
// Null or None as absent, else as text_argument.
std::optional<std::string> optional_text(PyObject* value, const char* parameter);
// The texts of a sequence of str that is not itself a str; TypeError otherwise.
std::vector<std::string> texts_of(PyObject* value);

// Runs `convert`; a Python error it raises gets the note
// "while processing '<parameter>'" and goes on.
template <class F>
auto noted(const char* parameter, F&& convert) -> decltype(convert());
void add_processing_note(const char* parameter);

}  // namespace quivel_py::catalog

#include "py/error.h"

namespace quivel_py::catalog {

template <class F>
auto noted(const char* parameter, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (nanobind::python_error& e) {
    e.restore();
    add_processing_note(parameter);
    error::throw_current();
  }
}

}  // namespace quivel_py::catalog
