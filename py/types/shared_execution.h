#pragma once

// The classes of shared execution in `types`: SharedExecutionStep, the one
// a caller builds (an immutable value, validated when constructed and again
// before a run), and the report classes that Database.execute_shared hands
// back (SharedExecutionReport, SharedExecutionStepResult, CommitMetadata,
// ExecutionStepError), read-only plain values that outlive the database.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "py/types/record.h"

namespace quivel_py::types {

struct SharedExecutionStepValue {
  std::string step_id;
  std::string kind;  // "transaction_statement", "commit_barrier" or "post_commit_read"
  std::optional<std::string> sql;
};

struct CommitMetadataValue {
  std::string transaction_id;
};

struct ExecutionStepErrorValue {
  std::string kind;
  std::string message;
};

// Exactly one of the three objects is set by `outcome_kind`, or none for a
// statement whose result converts to None.
struct SharedExecutionStepResultValue {
  std::string execution_id;
  std::string transaction_id;
  std::string step_id;
  std::uint64_t step_index = 0;
  std::string outcome_kind;  // "execution", "commit" or "error"
  nanobind::object result;
  nanobind::object commit_metadata;
  nanobind::object error;
};

struct SharedExecutionReportValue {
  std::string execution_id;
  std::string transaction_id;
  nanobind::object steps;  // one list, the same object on every read
};

PyTypeObject* shared_execution_step_type();
PyTypeObject* commit_metadata_type();
PyTypeObject* execution_step_error_type();
PyTypeObject* shared_execution_step_result_type();
PyTypeObject* shared_execution_report_type();

// Whether a step of `kind` may carry `sql` as given: ValueError (no code) otherwise.
void validate_shared_execution_step(std::string_view kind, const std::optional<std::string>& sql);

// The step an object holds, when it is a SharedExecutionStep.
const SharedExecutionStepValue* shared_execution_step_of(PyObject* object);

PyObject* new_commit_metadata(CommitMetadataValue value);
PyObject* new_execution_step_error(ExecutionStepErrorValue value);
PyObject* new_shared_execution_step_result(SharedExecutionStepResultValue value);
PyObject* new_shared_execution_report(SharedExecutionReportValue value);

}  // namespace quivel_py::types

namespace quivel_py::record {

template <>
inline int traverse_value(const types::SharedExecutionStepResultValue& v, visitproc visit, void* arg) {
  Py_VISIT(v.result.ptr());
  Py_VISIT(v.commit_metadata.ptr());
  Py_VISIT(v.error.ptr());
  return 0;
}

template <>
inline void clear_value(types::SharedExecutionStepResultValue& v) {
  v.result.reset();
  v.commit_metadata.reset();
  v.error.reset();
}

template <>
inline int traverse_value(const types::SharedExecutionReportValue& v, visitproc visit, void* arg) {
  Py_VISIT(v.steps.ptr());
  return 0;
}

template <>
inline void clear_value(types::SharedExecutionReportValue& v) {
  v.steps.reset();
}

}  // namespace quivel_py::record
