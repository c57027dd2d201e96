#pragma once

// The class Catalog: static methods over the process-wide catalog store,
// for catalogs, namespaces and table metadata. Each method takes all its
// arguments, checks the names in parameter order, releases the interpreter
// lock exactly around the store call and builds Python objects only after
// taking it back, so no Python object is made under the store's lock.

#include <Python.h>

namespace quivel_py::catalog {

// No constructor: calling the class raises TypeError.
PyTypeObject* catalog_type();

// Fills the submodule `catalog`: Catalog, CatalogInfo, NamespaceInfo,
// TableInfo, ColumnInfo, then _resolve_credentials.
void register_catalog(PyObject* submodule);

}  // namespace quivel_py::catalog
