#pragma once

// Statement results and SQL values as plain Python objects: the one
// conversion every SQL road of the binding returns through. Runs under the
// interpreter lock. The standard modules a value needs (datetime, decimal,
// json) are imported each time it needs them, never at module import, and
// their errors pass to the caller unchanged, without a code.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "sql/executor/result.h"
#include "sql/storage/value.h"

namespace quivel_py::sql {

// None, an int of affected rows, or a list with one dict per row (column
// name to value, in column order; a later column of the same name wins).
nanobind::object execution_result_to_py(const quivel_sql::ExecutionResult& result);

// A result's column names as Python strings, kept from one result to the
// next of a statement that runs again and again with the same columns.
class ColumnNames {
 public:
  // The names of `columns`, made anew only where they changed.
  const std::vector<nanobind::object>& of(const std::vector<quivel_sql::ColumnInfo>& columns);

 private:
  std::vector<std::string> names_;
  std::vector<nanobind::object> objects_;
};

// The same, its column names taken from `names`.
nanobind::object execution_result_to_py(const quivel_sql::ExecutionResult& result, ColumnNames& names);

// One value, nested values converted the same way.
nanobind::object sql_value_to_py(const quivel_sql::SqlValue& value);

}  // namespace quivel_py::sql
