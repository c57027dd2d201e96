#pragma once

// How failures reach Python. Every engine failure and every binding refusal
// becomes an exception whose instance carries a `str` attribute `code`, so
// that callers branch on a stable code rather than on message text. Broken
// invariants become the internal-fault exception, which derives from
// BaseException so that `except Exception` never swallows one; exhausted
// memory, which breaks none, becomes MemoryError.
//
// Raising is by C++ throw of nb::python_error (the Python error already
// built); the entry points of the module (guard) turn it back into the
// interpreter's current exception, so no C++ exception crosses into Python.

#include <Python.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/error.h"
#include "core/internal_fault.h"
#include "embedded/error.h"

namespace quivel_py::error {

namespace nb = nanobind;

// The binding's own error kinds; the position gives the code
// (CatalogNotFound is QUIVEL-PY001).
enum class Kind : std::uint8_t {
  CatalogNotFound,
  NamespaceNotFound,
  TableNotFound,
  ParentNotFound,
  CatalogAlreadyExists,
  NamespaceAlreadyExists,
  TableAlreadyExists,
  WriteTargetNotFound,
  StorageLocationRequired,
  MergeRequiresPrimaryKey,
  UnsupportedFormat,
  PolarsMissing,
  CredentialsFailed,
  TypeConversion,
  ParameterCountMismatch,
  UnsupportedParameterType,
  InvalidParameterValue,
  UnsupportedParameterFeature,
  InvalidSql,
};
inline constexpr std::size_t kKindCount = 19;

// One binding error: its kind and the texts its message template takes
// (none, one or two, by kind).
struct QuivelError {
  Kind kind;
  std::string first;
  std::string second;

  // "QUIVEL-PY001" .. "QUIVEL-PY019".
  std::string code() const;
  // The kind's template filled with the texts.
  std::string message() const;
  // ValueError, RuntimeError, TypeError, NotImplementedError or QuivelError.
  PyObject* python_class() const;
};

// The exception class QuivelError ("crate::error.PyQuivelError", base
// Exception), made once per process on first use.
PyObject* quivel_error_class();

// The exception that broken invariants end a call with.
PyObject* internal_fault_class();
[[noreturn]] void internal_fault(const std::string& message);

// Sets `code` on the exception's instance. Takes the interpreter lock when
// the calling thread runs without it.
nb::python_error with_code(nb::python_error err, std::string_view code);

// Builds an exception of `cls` with `message` as its one argument.
nb::python_error new_error(PyObject* cls, std::string_view message);
nb::python_error new_error(PyObject* cls, std::string_view message, std::string_view code);

// The exception of a binding error kind (its class, message and code).
nb::python_error from(const QuivelError& e);

// The general failure: QuivelError with code QUIVEL-PY999.
nb::python_error to_py_err(std::string_view message);

// QuivelError with a stream or threading code.
nb::python_error stream_error(std::string_view code, std::string_view message);

// A storage-core error: its own message; QUIVEL-PY101 to PY104 for the
// first four variants, QUIVEL-PY999 otherwise.
nb::python_error core_err(const quivel_core::Error& e);

// An embedded-layer error by its kind: a core error as core_err (without
// the embedded wrapper's prefix), a SQL error with its own code and display
// text, the catalog kinds as the binding's kinds, every other kind
// QUIVEL-PY999 with its display text.
nb::python_error embedded_err(const quivel_embedded::Error& e);

// The value of an embedded-layer result, or its error raised through
// embedded_err.
template <class T>
T value_or_raise(quivel_embedded::Result<T> result) {
  if (!result) throw embedded_err(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The interpreter's current exception, which a failed CPython call set.
[[noreturn]] inline void throw_current() { throw nb::python_error(); }

// A new reference from a CPython call, or the call's exception thrown.
inline nb::object checked(PyObject* result) {
  if (result == nullptr) throw_current();
  return nb::steal(result);
}

// Runs the body of a CPython entry point: Python errors become the current
// exception again, exhausted memory MemoryError, and other C++ failures the
// internal-fault exception. Running out of memory breaks no invariant: the
// statement's transaction has been rolled back by the unwinding, so the
// caller may catch it and go on. An allocation too large to ask for at all
// (length_error) is the same failure. MemoryError is raised from the
// interpreter's own preallocated instances, so raising it needs no memory.
// Any Python thread may run the body, which may exhaust memory and throw:
// the thread is readied for that first.
template <class R, class F>
R guard_with(R failed, F&& body) noexcept {
  quivel_core::ready_thread_for_exceptions();
  try {
    return body();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_fault_class(), e.what());
  } catch (...) {
    PyErr_SetString(internal_fault_class(), "unknown internal fault");
  }
  return failed;
}

template <class F>
PyObject* guard(F&& body) noexcept {
  return guard_with<PyObject*>(nullptr, std::forward<F>(body));
}

template <class F>
int guard_int(F&& body) noexcept {
  return guard_with<int>(-1, std::forward<F>(body));
}

}  // namespace quivel_py::error
