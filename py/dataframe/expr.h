#pragma once

// The Python class Expr and the functions col, lit and concat_str
// (submodule `types`): a small, immutable expression language for lazy
// plans. Building an expression reads no data and checks no column name;
// the plan that consumes it does both when it runs. Each expression owns a
// deep copy of its tree, so an operand used later elsewhere never changes
// an expression already built from it.

#include <Python.h>

#include <memory>
#include <vector>

#include "dataframe/expr.h"
#include "dataframe/scalar.h"
#include "py/embedded/thread_mode.h"

namespace quivel_py::dataframe {

struct PyExpr {
  quivel_dataframe::Expr expr;
  std::shared_ptr<DatabaseControl> control;
};

PyTypeObject* expr_type();

// The module functions, registered by the submodule's start-up.
extern PyMethodDef col_def;
extern PyMethodDef lit_def;
extern PyMethodDef concat_str_def;

// None, bool, int (signed 64-bit), float (an int beyond 64 bits included)
// or str; TypeError "lit accepts None, bool, int, float, or str" otherwise.
quivel_dataframe::Scalar py_scalar(PyObject* value);

// The expressions of a call: the positional arguments flattened through
// lists and tuples (a str is a column, an Expr a copy of its tree, anything
// else a literal), then each keyword's value aliased as the keyword, in
// keyword order. `kwargs` may be null.
std::vector<quivel_dataframe::Expr> expressions_from_args(PyObject* args, PyObject* kwargs);

}  // namespace quivel_py::dataframe
