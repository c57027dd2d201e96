/*
 * Builds the storage options for a table location from a credential provider and the caller's
 * extra options. resolve_credentials picks the base set, either from the environment through
 * auto_resolve_credentials or from a dict through entries_of, and then lays the extra options over
 * it. The Python function _resolve_credentials wraps this path and returns the result through
 * options_dict. The code that touches Python objects needs the interpreter lock and reports
 * failures by throwing.
 */
#include "py/catalog/credentials.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/binary_record.h"
#include "core/unicode.h"
#include "py/error.h"
#include "py/method.h"

namespace quivel_py::catalog {

namespace {

namespace nb = nanobind;
using error::checked;

// Pairs an environment variable with the option key its value is stored under.
struct Variable {
  const char* environment;
  const char* option;
};

constexpr std::array<Variable, 3> kAws{{
    {"AWS_ACCESS_KEY_ID", "aws_access_key_id"},
    {"AWS_SECRET_ACCESS_KEY", "aws_secret_access_key"},
    {"AWS_REGION", "aws_region"},
}};
constexpr std::array<Variable, 1> kGoogle{{{"GOOGLE_APPLICATION_CREDENTIALS", "service_account_path"}}};
constexpr std::array<Variable, 2> kAzure{{
    {"AZURE_STORAGE_ACCOUNT", "account_name"},
    {"AZURE_STORAGE_KEY", "account_key"},
}};

// Collects the variables of one group that are set; a partly set group gives a partial result, not
// an error. A variable set to the empty string is kept as an empty option, since only null counts
// as unset.
template <std::size_t N>
StorageOptions from_environment(const std::array<Variable, N>& group) {
  StorageOptions out;
  for (const Variable& v : group) {
    const char* value = std::getenv(v.environment);
    if (value == nullptr) continue;
    std::string_view text(value);
    // A value that is not UTF-8 could not become a Python str in options_dict, so it is skipped
    // like an unset one.
    if (!quivel_core::is_valid_utf8(text)) continue;
    out.insert_or_assign(v.option, std::string(text));
  }
  return out;
}

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  error::throw_current();
}

// Expects a str. Encoding can still fail, for instance on a lone surrogate, and then the
// interpreter's error is thrown. The explicit size keeps text after an embedded null character.
std::string text_of(PyObject* value) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) error::throw_current();
  return std::string(data, static_cast<std::size_t>(size));
}

// The dict's entries in its order. The message names the offending key
// (keys are option names) or the type, never an option's value.
StorageOptions entries_of(PyObject* dict, std::string_view argument) {
  StorageOptions out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t at = 0;
  // PyDict_Next lends key and value without a new reference, so both are copied into C++ strings
  // before the next step. The dict must not change size during the loop.
  while (PyDict_Next(dict, &at, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      type_error(fmt::format("{} keys must be str, not {}", argument, Py_TYPE(key)->tp_name));
    }
    // Converted before the value is checked, so that the message below can name the key.
    std::string name = text_of(key);
    if (!PyUnicode_Check(value)) {
      type_error(fmt::format("{}['{}'] must be str, not {}", argument, name, Py_TYPE(value)->tp_name));
    }
    out.insert_or_assign(std::move(name), text_of(value));
  }
  return out;
}

PyObject* resolve_credentials_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"storage_location", "credential_provider", "storage_options", nullptr};
    PyObject* location = nullptr;
    // Both optional arguments start as None, so leaving one out equals passing None.
    PyObject* provider = Py_None;
    PyObject* options = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:_resolve_credentials", const_cast<char**>(keywords),
                                     &location, &provider, &options)) {
      error::throw_current();
    }
    if (!PyUnicode_Check(location)) {
      type_error(fmt::format("argument 'storage_location': '{}' object is not a str", Py_TYPE(location)->tp_name));
    }
    std::optional<StorageOptions> extra;
    // Converted before the provider is examined, so a bad storage_options is reported ahead of a
    // bad credential_provider.
    if (options != Py_None) extra = storage_options_of(options, "storage_options");
    const StorageOptions resolved = resolve_credentials(provider, std::move(extra), text_of(location));
    return options_dict(resolved).release().ptr();
  });
}

}  // namespace

nanobind::object options_dict(const StorageOptions& options) {
  nb::object dict = checked(PyDict_New());
  for (const auto& [name, value] : options) {
    nb::object v = checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    // The dict takes its own reference to the value, and `v` drops its one at the end of each
    // round.
    if (PyDict_SetItemString(dict.ptr(), name.c_str(), v.ptr()) != 0) error::throw_current();
  }
  return dict;
}

StorageOptions storage_options_of(PyObject* dict, std::string_view argument) {
  if (!PyDict_Check(dict)) {
    type_error(fmt::format("argument '{}': '{}' object is not a dict", argument, Py_TYPE(dict)->tp_name));
  }
  return entries_of(dict, argument);
}

StorageOptions auto_resolve_credentials(std::string_view storage_location) {
  std::string location(quivel_core::unicode::trim_white_space(storage_location));
  for (char& ch : location) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (location.size() <= 4) return {};
  if (location.starts_with("s3://")) return from_environment(kAws);
  if (location.starts_with("gs://")) return from_environment(kGoogle);
  if (location.starts_with("az://")) return from_environment(kAzure);
  if (location.size() >= 7 && location.starts_with("abfs://")) return from_environment(kAzure);
  return {};
}

// The comparison is exact, so "Auto" and " auto " give false. A non-str is turned away first,
// because the comparison call requires a str.
bool credential_provider_is_auto(PyObject* provider) {
  if (provider == nullptr || provider == Py_None) return true;
  if (!PyUnicode_Check(provider)) return false;
  return PyUnicode_CompareWithASCIIString(provider, "auto") == 0;
}

// A dict replaces the environment entirely: even an empty one means that no variable is read.
StorageOptions resolve_credentials(PyObject* provider, std::optional<StorageOptions> extra,
                                   std::string_view storage_location) {
  StorageOptions options;
  if (provider == nullptr || provider == Py_None) {
    options = auto_resolve_credentials(storage_location);
  } else if (PyDict_Check(provider)) {
    options = entries_of(provider, "credential_provider");
  } else if (!PyUnicode_Check(provider)) {
    throw error::to_py_err("credential_provider must be \"auto\" or dict[str, str]");
  } else if (credential_provider_is_auto(provider)) {
    options = auto_resolve_credentials(storage_location);
  } else {
    // Only a str reaches this branch, which text_of relies on.
    throw error::to_py_err(fmt::format("Unsupported credential_provider: {}", text_of(provider)));
  }
  if (extra) {
    // Extra options win key by key: a base aws_region of "a" with an extra "b" ends as "b", and
    // keys found on one side only are kept. Names are copied because map keys are const; values
    // are moved, as `extra` is not used again.
    for (auto& [name, value] : *extra) options.insert_or_assign(name, std::move(value));
  }
  return options;
}

// Has no METH_STATIC because it describes a module-level function, not a method of a class.
PyMethodDef resolve_credentials_def = {
    "_resolve_credentials", cfunction(&resolve_credentials_py),
    METH_VARARGS | METH_KEYWORDS,
    "_resolve_credentials(storage_location, credential_provider=None, storage_options=None)\n--\n\n"
    "Resolve credentials for Python callers.\n\n"
    "Args:\n"
    "    storage_location: Location of the table's data.\n"
    "    credential_provider: None or \"auto\" to read the environment, or a dict[str, str] of options.\n"
    "    storage_options: Extra options that override the resolved ones.\n\n"
    "Returns:\n"
    "    A new dict[str, str] of storage options.\n"};

}  // namespace quivel_py::catalog
