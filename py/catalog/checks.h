#pragma once

// The argument checks every catalog method runs before it reaches the
// store: names of catalogs, namespaces and tables, and storage locations.
// Both raise ValueError without a code; the store itself accepts any text.

#include <string_view>

namespace quivel_py::catalog {

// [A-Za-z_][A-Za-z0-9_]* over whole characters; case kept, nothing trimmed.
void validate_identifier(std::string_view name);

// Not blank, and either without "://" (a local path) or with one of the
// schemes file, s3, gs, az and abfs before the first "://", in any ASCII
// case.
void validate_storage_location(std::string_view location);

}  // namespace quivel_py::catalog
