// Database.execute_shared: an ordered list of steps run through a SQL
// session of its own, with one report of every step it reached. The
// session lives for the call only, so a transaction that no successful
// commit barrier ended is discarded with it and leaves nothing behind.
// Every argument is checked and every step validated before anything runs.

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "embedded/sql_session.h"
#include "py/embedded/convert.h"
#include "py/embedded/database.h"
#include "py/embedded/sql.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/types/shared_execution.h"
#include "sql/executor/execution_step.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
namespace es = quivel_sql::execution_step;

// `message` must hold exactly one string conversion, filled with the type name of `value`.
[[noreturn]] void steps_type_error(const char* message, PyObject* value) {
  PyErr_Format(PyExc_TypeError, message, Py_TYPE(value)->tp_name);
  error::throw_current();
}

// The steps of a sequence that is not a str, each a SharedExecutionStep.
std::vector<types::SharedExecutionStepValue> steps_argument(PyObject* steps) {
  // A str passes the sequence check below. Without this test "ab" would be refused for its first
  // character, and an empty str would be taken as a list of no steps.
  if (PyUnicode_Check(steps)) {
    PyErr_SetString(PyExc_TypeError, "argument 'steps': Can't extract `str` to `Vec`");
    error::throw_current();
  }
  // PySequence_Fast alone accepts any iterable, so this check is what refuses a generator or a
  // set.
  if (!PySequence_Check(steps)) {
    steps_type_error("argument 'steps': '%.200s' object cannot be converted to 'Sequence'", steps);
  }
  // For a list or tuple this is the same object, otherwise a new list. The items read below are
  // borrowed from it, so the handle has to outlive the loop.
  nb::object fast = error::checked(PySequence_Fast(steps, "argument 'steps': not a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<types::SharedExecutionStepValue> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    const types::SharedExecutionStepValue* step = types::shared_execution_step_of(item);
    if (step == nullptr) {
      steps_type_error("argument 'steps': '%.200s' object cannot be converted to 'SharedExecutionStep'", item);
    }
    // Copied, so the steps no longer depend on the caller's list or its items once this function
    // returns.
    out.push_back(*step);
  }
  return out;
}

// Validation has to come first: the dereferences of step.sql below rely on it having refused a
// statement or read without SQL text.
quivel_sql::ExecutionStep engine_step(const types::SharedExecutionStepValue& step) {
  types::validate_shared_execution_step(step.kind, step.sql);
  // The step starts as a commit barrier and is replaced only for the two kinds that carry SQL; any
  // other kind that passed validation stays a barrier.
  quivel_sql::ExecutionStep out{step.step_id, es::CommitBarrier{}};
  if (step.kind == "transaction_statement") out.kind = es::TransactionStatement{*step.sql};
  if (step.kind == "post_commit_read") out.kind = es::PostCommitRead{*step.sql};
  return out;
}

// Returns a new reference, which the caller must own. Only the field that matches outcome_kind is
// filled among result, commit_metadata and error: a "commit" outcome, for instance, sets
// commit_metadata alone. It makes Python objects, so the interpreter lock must be held.
PyObject* step_result_to_py(const quivel_sql::ExecutionStepResult& result) {
  types::SharedExecutionStepResultValue v;
  v.execution_id = result.execution_id;
  v.transaction_id = result.transaction_id;
  v.step_id = result.step_id;
  v.step_index = result.step_index;
  if (const auto* executed = std::get_if<quivel_sql::ExecutionResult>(&result.outcome)) {
    v.outcome_kind = "execution";
    v.result = sql::execution_result_to_py(*executed);
  } else if (const auto* commit = std::get_if<es::CommitMetadata>(&result.outcome)) {
    v.outcome_kind = "commit";
    v.commit_metadata = nb::steal(types::new_commit_metadata({commit->transaction_id}));
  } else {
    // The remaining alternative is taken to be StepError; std::get throws on any other, so a new
    // outcome type needs its own branch above.
    const auto& failed = std::get<es::StepError>(result.outcome);
    v.outcome_kind = "error";
    v.error = nb::steal(
        types::new_execution_step_error({std::string(quivel_sql::step_error_kind_name(failed.kind)), failed.message}));
  }
  return types::new_shared_execution_step_result(std::move(v));
}

}  // namespace

PyObject* database_execute_shared(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"execution_id", "transaction_id", "steps", nullptr};
    PyObject* execution_arg = nullptr;
    PyObject* transaction_arg = nullptr;
    PyObject* steps_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:execute_shared", const_cast<char**>(keywords),
                                     &execution_arg, &transaction_arg, &steps_arg)) {
      error::throw_current();
    }
    quivel_sql::SharedExecutionRequest request;
    // str_argument returns a view into the Python str, so both ids are copied into the request,
    // which is read later without the interpreter lock.
    request.execution_id = std::string(sql::str_argument(execution_arg, "execution_id"));
    request.transaction_id = std::string(sql::str_argument(transaction_arg, "transaction_id"));
    const std::vector<types::SharedExecutionStepValue> steps = steps_argument(steps_arg);
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      request.steps.reserve(steps.size());
      // The whole list is converted before a session exists, so if the third of three steps is
      // invalid, the first two do not run either.
      for (const types::SharedExecutionStepValue& step : steps) request.steps.push_back(engine_step(step));
      const quivel_sql::SharedExecutionReport report = without_gil([&] {
        // The session is built and destroyed inside the lambda, so its teardown also happens
        // without the interpreter lock. Only the report, plain C++ data, leaves it.
        quivel_embedded::SqlSession session(db);
        return session.execute_shared(request);
      });
      nb::list results;
      // The list grows from what the report holds, not from the number of steps requested, since
      // the run may stop early. PyList_Append adds its own reference, so `item` still drops the
      // one it stole.
      for (const quivel_sql::ExecutionStepResult& result : report.results) {
        nb::object item = nb::steal(step_result_to_py(result));
        if (PyList_Append(results.ptr(), item.ptr()) != 0) error::throw_current();
      }
      return types::new_shared_execution_report({report.execution_id, report.transaction_id, std::move(results)});
    });
  });
}

}  // namespace quivel_py
