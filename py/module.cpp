// The extension module _quivel: multi-phase initialisation with a single
// execution step that fills the module. Nothing else happens at import: no
// database opens, no thread starts, and no Python package is imported (the
// value conversions import theirs when a value needs them).

#include <Python.h>

#include <array>

#include "py/catalog/catalog.h"
#include "py/catalog/models.h"
#include "py/embedded/native_async.h"
#include "py/embedded/sql.h"
#include "py/error.h"
#include "py/register.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using error::checked;

// The stable codes, in their published order. Some are raised by no
// operation of the module; they are listed for callers that share the
// code space.
constexpr std::array<const char*, 54> kErrorCodes{
    "QUIVEL-PY001", "QUIVEL-PY002", "QUIVEL-PY003", "QUIVEL-PY004", "QUIVEL-PY005", "QUIVEL-PY006",
    "QUIVEL-PY007", "QUIVEL-PY008", "QUIVEL-PY009", "QUIVEL-PY010", "QUIVEL-PY011", "QUIVEL-PY012",
    "QUIVEL-PY013", "QUIVEL-PY014", "QUIVEL-PY015", "QUIVEL-PY016", "QUIVEL-PY017", "QUIVEL-PY018",
    "QUIVEL-PY019", "thread_mode_violation", "unsupported_streaming_sql", "unsupported_streaming_scan",
    "stream_closed", "stream_cancelled", "stream_timeout", "stream_resource_limit", "stream_failure",
    "stream_active", "stream_abort_required", "stream_busy", "QUIVEL-PY101", "QUIVEL-PY102", "QUIVEL-PY103",
    "QUIVEL-PY104", "QUIVEL-PY201", "QUIVEL-PY202", "QUIVEL-PY203", "QUIVEL-PY204", "QUIVEL-PY205",
    "INVALID_CONFIG", "INVALID_REQUEST", "UNAUTHORIZED", "NOT_FOUND", "CONFLICT", "PAYLOAD_TOO_LARGE",
    "QUERY_TIMEOUT", "SESSION_EXPIRED", "FUTURE_DISTRIBUTED_EXECUTION_REQUIRED", "CAPABILITY_UNAVAILABLE",
    "NOT_IMPLEMENTED", "RESTORE_INTEGRITY_MISMATCH", "INTERNAL", "SERVER_BACKPRESSURE", "QUIVEL-PY999",
};

nb::object error_codes() {
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(kErrorCodes.size())));
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), checked(PyUnicode_FromString(kErrorCodes[i])).release().ptr());
  }
  return list;
}

// A plain module named by its short name, reachable only as an attribute
// of _quivel: it is not entered in sys.modules.
template <class Fill>
void attach_submodule(PyObject* module, const char* name, Fill&& fill) {
  nb::object submodule = checked(PyModule_New(name));
  fill(submodule.ptr());
  add_object(module, name, submodule.ptr());
}

int exec_module(PyObject* module) {
  return error::guard_int([&] {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "expected a module object");
      error::throw_current();
    }
    add_object(module, "QuivelError", error::quivel_error_class());
    add_object(module, "QUIVEL_ERROR_CODES", error_codes().ptr());
    add_class(module, catalog::catalog_type());
    add_class(module, catalog::catalog_info_type());
    add_class(module, catalog::namespace_info_type());
    add_class(module, catalog::table_info_type());
    add_class(module, catalog::column_info_type());

    nb::object module_name = checked(PyModule_GetNameObject(module));
    nb::object bind = checked(PyCFunction_NewEx(&sql::bind_sql_params_def, module, module_name.ptr()));
    add_object(module, "_bind_sql_params", bind.ptr());

    attach_submodule(module, "database", register_database);
    add_class(module, native_async_payload_type());
    add_class(module, native_async_sql_result_stream_type());
    attach_submodule(module, "transaction", register_transaction);
    attach_submodule(module, "types", register_types);
    attach_submodule(module, "catalog", catalog::register_catalog);
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_quivel", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quivel_py

PyMODINIT_FUNC PyInit__quivel() { return PyModuleDef_Init(&quivel_py::definition); }
