#pragma once

// Storage credentials of a catalog table's location: taken from the
// process environment by the location's scheme, or from a dict the caller
// gives, then overridden by the caller's extra storage options. The
// values are secrets: they are handed on and returned, never logged,
// cached, shown in a repr or put into an error text. Nothing is kept
// between calls, so a changed variable counts on the next call.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nanobind/nanobind.h>

namespace quivel_py::catalog {

using StorageOptions = std::unordered_map<std::string, std::string>;

// `provider` may be null or None (automatic), "auto" (automatic), or a dict
// of str to str (explicit); anything else raises. `extra` entries win.
// Runs with the interpreter lock held.
StorageOptions resolve_credentials(PyObject* provider, std::optional<StorageOptions> extra,
                                   std::string_view storage_location);

// The options the environment gives for the location's scheme; never fails.
StorageOptions auto_resolve_credentials(std::string_view storage_location);

// True for None and for the exact str "auto"; false for anything else.
bool credential_provider_is_auto(PyObject* provider);

// A dict of str to str as options; a non-dict or an entry that is not a
// str raises TypeError naming `argument` and the key or type, never a value.
StorageOptions storage_options_of(PyObject* dict, std::string_view argument);

// A new dict of str to str holding the options.
nanobind::object options_dict(const StorageOptions& options);

// _resolve_credentials(storage_location, credential_provider=None, storage_options=None)
extern PyMethodDef resolve_credentials_def;

}  // namespace quivel_py::catalog
