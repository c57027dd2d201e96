#pragma once

// Statement results and SQL values as plain Python objects: the one
// conversion every SQL road of the binding returns through. Runs under the
// interpreter lock. The standard modules a value needs (datetime, decimal,
// json) are imported each time it needs them, never at module import, and
// their errors pass to the caller unchanged, without a code.

#include <Python.h>

#include <nanobind/nanobind.h>

#include "sql/executor/result.h"
#include "sql/storage/value.h"

namespace quivel_py::sql {

// None, an int of affected rows, or a list with one dict per row (column
// name to value, in column order; a later column of the same name wins).
nanobind::object execution_result_to_py(const quivel_sql::ExecutionResult& result);

// One value, nested values converted the same way.
nanobind::object sql_value_to_py(const quivel_sql::SqlValue& value);

}  // namespace quivel_py::sql
