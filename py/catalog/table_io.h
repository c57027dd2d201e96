#pragma once

// Catalog.scan_table and Catalog.write_table: a catalog table's data is one
// Parquet file at its storage location, read and written only through
// Polars, which is imported when first needed (importing quivel never
// imports it). Storage credentials go into the Polars call and nowhere
// else.
//
// Two guarantees beyond what Polars gives: a local table file is replaced
// as a whole (written beside the target, synced, renamed over it, and its
// folder synced), so a failed or interrupted write, or a power loss, leaves
// the old rows or the new ones; and the writers of one file in this process
// take turns however its location is spelled, so two appends cannot both
// read the same old rows and lose one another's. A location that is a
// symbolic link is written through: the file it leads to is replaced and
// the link stays. Writers in other processes are not coordinated.

#include <Python.h>

#include <string_view>

namespace quivel_py::catalog {

// Whether a location names the local file system: false for the schemes
// s3, gs, az and abfs (any ASCII case) before a "://" that is not at the
// very start, true for everything else.
bool is_local_storage_location(std::string_view location);

// The static methods, entered in Catalog's method table.
PyObject* scan_table(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* write_table(PyObject* cls, PyObject* args, PyObject* kwargs);

}  // namespace quivel_py::catalog
