/*
 * Fills the submodules of the extension with their classes and functions. While the module
 * executes, attach_submodule creates an empty submodule, passes it to one of the register
 * functions here, and attaches it to the parent only once that returns. Each register function
 * goes through add_class or add_function, and both end in add_object, where a failure is thrown. A
 * failure part way thus ends the import before the half-filled submodule becomes reachable from
 * the parent.
 */
#include "py/register.h"

#include <cstring>

#include "py/catalog/models.h"
#include "py/dataframe/expr.h"
#include "py/dataframe/frame.h"
#include "py/dataframe/lazyframe.h"
#include "py/dataframe/namespaces.h"
#include "py/dataframe/stream.h"
#include "py/embedded/database.h"
#include "py/embedded/local_scan.h"
#include "py/embedded/prepared.h"
#include "py/embedded/sql_stream.h"
#include "py/embedded/transaction.h"
#include "py/error.h"
#include "py/types/config.h"
#include "py/types/enums.h"
#include "py/types/results.h"
#include "py/types/shared_execution.h"

namespace quivel_py {

namespace nb = nanobind;
using error::checked;

// The caller keeps its own reference and must still release it, on success and on failure alike.
void add_object(PyObject* module, const char* name, PyObject* object) {
  if (PyModule_AddObjectRef(module, name, object) != 0) error::throw_current();
}

void add_class(PyObject* module, PyTypeObject* type) {
  // The last dot counts, so a class named `a.b.Name` is added as `Name`; a name without a dot is
  // used whole.
  const char* dot = std::strrchr(type->tp_name, '.');
  add_object(module, dot != nullptr ? dot + 1 : type->tp_name, reinterpret_cast<PyObject*>(type));
}

void add_function(PyObject* module, PyMethodDef* def) {
  nb::object name = checked(PyModule_GetNameObject(module));
  // The function object keeps the pointer to `def`, so the definition must outlive it. It is bound
  // to no self, and the submodule's name becomes its `__module__`.
  nb::object function = checked(PyCFunction_NewEx(def, nullptr, name.ptr()));
  add_object(module, def->ml_name, function.ptr());
}

void register_database(PyObject* submodule) {
  // The thread mode is exposed here, beside the database class, while the other enums are added by
  // register_types.
  add_class(submodule, enums::thread_mode_type());
  add_class(submodule, database_type());
  add_class(submodule, prepared_statement_type());
  add_class(submodule, sql_result_stream_type());
  add_class(submodule, local_scan_type());
}

void register_transaction(PyObject* submodule) { add_class(submodule, transaction_type()); }

void register_types(PyObject* submodule) {
  add_class(submodule, enums::txn_mode_type());
  add_class(submodule, enums::metric_type());
  add_class(submodule, enums::storage_mode_type());
  add_class(submodule, types::hnsw_config_type());
  add_class(submodule, types::embedded_config_type());
  add_class(submodule, types::database_options_type());
  add_class(submodule, dataframe::dataframe_type());
  add_class(submodule, dataframe::series_type());
  add_class(submodule, dataframe::expr_type());
  add_class(submodule, dataframe::lazyframe_type());
  add_class(submodule, dataframe::dataframe_stream_type());
  add_class(submodule, dataframe::string_namespace_type());
  add_class(submodule, dataframe::datetime_namespace_type());
  add_class(submodule, dataframe::list_namespace_type());
  add_class(submodule, types::search_result_type());
  add_class(submodule, types::hnsw_stats_type());
  add_class(submodule, types::search_stats_type());
  add_class(submodule, types::memory_stats_type());
  add_class(submodule, types::shared_execution_step_type());
  add_class(submodule, types::commit_metadata_type());
  add_class(submodule, types::execution_step_error_type());
  add_class(submodule, types::shared_execution_step_result_type());
  add_class(submodule, types::shared_execution_report_type());
  // These four catalog classes are also added to the top-level module by exec_module, so a change
  // to the set belongs in both places.
  add_class(submodule, catalog::catalog_info_type());
  add_class(submodule, catalog::namespace_info_type());
  add_class(submodule, catalog::table_info_type());
  add_class(submodule, catalog::column_info_type());
  // The definitions are passed by address, and each one's `ml_name` is the name Python sees.
  add_function(submodule, &dataframe::col_def);
  add_function(submodule, &dataframe::lit_def);
  add_function(submodule, &dataframe::concat_def);
  add_function(submodule, &dataframe::concat_str_def);
}

}  // namespace quivel_py
