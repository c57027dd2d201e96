/*
 * Defines the Python classes of shared execution and makes their instances. A step comes in from
 * Python through step_new, which checks its kind against its sql, or through a static builder
 * whose template arguments fix that pairing. The four result classes are given no constructor; the
 * new_ functions fill them from C++ values. Each type is built at the first call of its accessor
 * and kept in a function-local static, so later calls return the same pointer, which
 * shared_execution_step_of relies on.
 */
#include "py/types/shared_execution.h"

#include <fmt/format.h>

#include <utility>

#include "py/method.h"

namespace quivel_py::types {

namespace {

using record::from_py;
using record::parse_arguments;
using record::read_only_field;

// Named objects rather than literals because build_step takes its kind as a reference template
// argument, which needs static storage. Validation compares against the same texts.
constexpr std::string_view kTransactionStatement = "transaction_statement";
constexpr std::string_view kCommitBarrier = "commit_barrier";
constexpr std::string_view kPostCommitRead = "post_commit_read";

// The Python error must be pending before throw_current runs. Being noreturn, a call ends the
// check it stands in, so no return follows it.
[[noreturn]] void value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  error::throw_current();
}

PyObject* step_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"step_id", "kind", "sql", nullptr};
    const auto a = parse_arguments(args, kwargs, "OO|O:SharedExecutionStep", keywords, 3);
    SharedExecutionStepValue v;
    v.step_id = from_py<std::string>(a[0], "argument 'step_id'");
    v.kind = from_py<std::string>(a[1], "argument 'kind'");
    // An omitted sql arrives as a null slot and becomes an absent value; one that was passed, None
    // included, goes through the optional conversion.
    v.sql = a[2] == nullptr ? std::nullopt : from_py<std::optional<std::string>>(a[2], "argument 'sql'");
    // Checked before make, so a bad pairing such as commit_barrier with sql raises ValueError and
    // no instance is created.
    validate_shared_execution_step(v.kind, v.sql);
    return record::make(type, std::move(v));
  });
}

// The static builders: their kind and `sql` always agree, so they skip the
// validation.
template <const std::string_view& Kind, bool WithSql>
PyObject* build_step(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const with_sql[] = {"step_id", "sql", nullptr};
    static const char* const without_sql[] = {"step_id", nullptr};
    // Gives "OO:transaction_statement" or "O:commit_barrier"; the text after the colon is the
    // function name in argument errors. Each instantiation builds its string once and keeps it.
    static const std::string format = fmt::format("{}:{}", WithSql ? "OO" : "O", Kind);
    const auto a = parse_arguments(args, kwargs, format.c_str(), WithSql ? with_sql : without_sql, WithSql ? 2 : 1);
    SharedExecutionStepValue v;
    v.step_id = from_py<std::string>(a[0], "argument 'step_id'");
    v.kind = std::string(Kind);
    // Converted as a plain string, not an optional one, so these steps have their sql set. Without
    // WithSql there is no second argument to read and sql stays absent.
    if constexpr (WithSql) v.sql = from_py<std::string>(a[1], "argument 'sql'");
    // A static method is handed no class, so the type is fetched here.
    return record::make(shared_execution_step_type(), std::move(v));
  });
}

constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;

}  // namespace

// Presence is what counts, not content: an empty string is accepted for transaction_statement and
// rejected for commit_barrier.
void validate_shared_execution_step(std::string_view kind, const std::optional<std::string>& sql) {
  if (kind == kCommitBarrier) {
    if (sql) value_error("shared execution step 'commit_barrier' does not accept sql");
    return;
  }
  // The kind is judged before the missing sql, so an unknown kind without sql is reported as
  // unknown.
  if (kind != kTransactionStatement && kind != kPostCommitRead) {
    value_error(fmt::format("unknown shared execution step kind: {}", kind));
  }
  if (!sql) value_error(fmt::format("shared execution step '{}' requires sql", kind));
}

PyTypeObject* shared_execution_step_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // Static because the type's descriptors keep pointing into this table; the empty entry ends
    // it. The same holds for the tables of the other types.
    static PyGetSetDef getset[] = {
        read_only_field<&SharedExecutionStepValue::step_id>("step_id"),
        read_only_field<&SharedExecutionStepValue::kind>("kind"),
        read_only_field<&SharedExecutionStepValue::sql>("sql"),
        {},
    };
    static PyMethodDef methods[] = {
        {"transaction_statement", cfunction(&build_step<kTransactionStatement, true>), kStatic,
         "transaction_statement(step_id, sql)\n--\n\n"},
        {"commit_barrier", cfunction(&build_step<kCommitBarrier, false>), kStatic, "commit_barrier(step_id)\n--\n\n"},
        {"post_commit_read", cfunction(&build_step<kPostCommitRead, true>), kStatic,
         "post_commit_read(step_id, sql)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    type = record::make_type<SharedExecutionStepValue>(
        "types.SharedExecutionStep",
        "SharedExecutionStep(step_id, kind, sql=None)\n--\n\n"
        "One ordered input step for the transport-neutral shared execution model.",
        getset, &step_new, methods);
  }
  return type;
}

PyTypeObject* commit_metadata_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        read_only_field<&CommitMetadataValue::transaction_id>("transaction_id"),
        {},
    };
    type = record::make_type<CommitMetadataValue>("types.CommitMetadata", nullptr, getset, nullptr);
  }
  return type;
}

PyTypeObject* execution_step_error_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        read_only_field<&ExecutionStepErrorValue::kind>("kind"),
        read_only_field<&ExecutionStepErrorValue::message>("message"),
        {},
    };
    type = record::make_type<ExecutionStepErrorValue>("types.ExecutionStepError", nullptr, getset, nullptr);
  }
  return type;
}

PyTypeObject* shared_execution_step_result_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    using V = SharedExecutionStepResultValue;
    static PyGetSetDef getset[] = {
        read_only_field<&V::execution_id>("execution_id"),
        read_only_field<&V::transaction_id>("transaction_id"),
        read_only_field<&V::step_id>("step_id"),
        read_only_field<&V::step_index>("step_index"),
        read_only_field<&V::outcome_kind>("outcome_kind"),
        read_only_field<&V::result>("result"),
        read_only_field<&V::commit_metadata>("commit_metadata"),
        read_only_field<&V::error>("error"),
        {},
    };
    type = record::make_type<V>("types.SharedExecutionStepResult", nullptr, getset, nullptr);
  }
  return type;
}

PyTypeObject* shared_execution_report_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        read_only_field<&SharedExecutionReportValue::execution_id>("execution_id"),
        read_only_field<&SharedExecutionReportValue::transaction_id>("transaction_id"),
        read_only_field<&SharedExecutionReportValue::steps>("steps"),
        {},
    };
    type = record::make_type<SharedExecutionReportValue>("types.SharedExecutionReport", nullptr, getset, nullptr);
  }
  return type;
}

// Subclasses pass the check too. The pointer reaches into the object, so it is good just while the
// caller keeps a reference. The object must not be null, and a null result sets no Python error.
const SharedExecutionStepValue* shared_execution_step_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, shared_execution_step_type())) return nullptr;
  return &record::as<SharedExecutionStepValue>(object).value;
}

PyObject* new_commit_metadata(CommitMetadataValue value) {
  return record::make(commit_metadata_type(), std::move(value));
}

PyObject* new_execution_step_error(ExecutionStepErrorValue value) {
  return record::make(execution_step_error_type(), std::move(value));
}

// The move hands over the references held in the value's three object fields without counting them
// again.
PyObject* new_shared_execution_step_result(SharedExecutionStepResultValue value) {
  return record::make(shared_execution_step_result_type(), std::move(value));
}

PyObject* new_shared_execution_report(SharedExecutionReportValue value) {
  return record::make(shared_execution_report_type(), std::move(value));
}

}  // namespace quivel_py::types
