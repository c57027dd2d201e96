/*
 * Refuses malformed names and storage locations with ValueError, and maps store errors for the
 * calls that create something. The checks return nothing on success and throw otherwise, so
 * callers run them for their effect. They need the interpreter lock, since a refusal creates a
 * Python error.
 */
#include "py/catalog/checks.h"

#include <Python.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/unicode.h"
#include "py/error.h"

namespace quivel_py::catalog {

namespace {

[[noreturn]] void value_error(const std::string& message) {
  throw error::new_error(PyExc_ValueError, message);
}

bool is_letter_or_underscore(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_'; }

}  // namespace

void validate_identifier(std::string_view name) {
  // Must come first: front() below is undefined on an empty view.
  if (name.empty()) value_error("identifier must not be empty");
  // Every byte of a non-ASCII character is at least 0x80, so a byte-wise
  // walk refuses exactly the names a walk by characters refuses.
  bool valid = is_letter_or_underscore(name.front());
  for (std::size_t i = 1; valid && i < name.size(); ++i) {
    valid = is_letter_or_underscore(name[i]) || (name[i] >= '0' && name[i] <= '9');
  }
  if (!valid) value_error(fmt::format("invalid identifier: {} (allowed: [A-Za-z_][A-Za-z0-9_]*)", name));
}

void validate_storage_location(std::string_view location) {
  if (quivel_core::unicode::trim_white_space(location).empty()) value_error("storage_location must not be empty");
  const std::size_t separator = location.find("://");
  if (separator == std::string_view::npos) return;
  std::string scheme(location.substr(0, separator));
  for (char& ch : scheme) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 5> kSchemes{"s3", "gs", "az", "file", "abfs"};
  for (std::string_view allowed : kSchemes) {
    if (scheme == allowed) return;
  }
  value_error(fmt::format(
      "unsupported storage_location scheme: {} (allowed: file://, s3://, gs://, az://, abfs://, or local paths)",
      scheme));
}

// Changes ASCII letters only, so the bytes of other characters stay intact.
std::string upper_trimmed(std::string_view text) {
  std::string out(quivel_core::unicode::trim_white_space(text));
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

nanobind::python_error parent_missing_or(const quivel_embedded::Error& e) {
  using E = quivel_embedded::Error;
  if (const auto* v = e.get_if<E::CatalogNotFound>()) {
    return error::from(error::QuivelError{error::Kind::ParentNotFound, v->catalog, {}});
  }
  // The detail joins both names, for example "main.sales".
  if (const auto* v = e.get_if<E::NamespaceNotFound>()) {
    return error::from(
        error::QuivelError{error::Kind::ParentNotFound, fmt::format("{}.{}", v->catalog, v->name_space), {}});
  }
  return error::embedded_err(e);
}

}  // namespace quivel_py::catalog
