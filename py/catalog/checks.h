#pragma once

// The argument checks every catalog method runs before it reaches the
// store: names of catalogs, namespaces and tables, and storage locations.
// Both raise ValueError without a code; the store itself accepts any text.
// Beside them, the format normalisation and the creation-failure mapping
// that the table methods share.

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "embedded/error.h"

namespace quivel_py::catalog {

// [A-Za-z_][A-Za-z0-9_]* over whole characters; case kept, nothing trimmed.
void validate_identifier(std::string_view name);

// Not blank, and either without "://" (a local path) or with one of the
// schemes file, s3, gs, az and abfs before the first "://", in any ASCII
// case.
void validate_storage_location(std::string_view location);

// A data source format as the checks compare it: trimmed of white space,
// ASCII upper case.
std::string upper_trimmed(std::string_view text);

// The failure of a table's or namespace's creation: a missing catalog or
// namespace is the missing parent of what is being created.
nanobind::python_error parent_missing_or(const quivel_embedded::Error& e);

}  // namespace quivel_py::catalog
