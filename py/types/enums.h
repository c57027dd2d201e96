#pragma once

// The binding's small enumerations (ThreadMode, StorageMode, Metric,
// TxnMode) as one kind of Python class: no constructor, one class attribute
// per variant that makes a new instance at every access, equality by
// variant number, orderings always false, the hash number + 1. Each class is
// made once per process on first use.

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quivel_py::enums {

struct EnumSpec {
  const char* qualified_name;  // "types.Metric": the submodule's short name, then the class
  const char* doc;             // nullptr: none
  std::initializer_list<const char*> variants;  // in number order
};

// Makes the class; an interpreter failure is thrown as its Python error.
PyTypeObject* make_enum_type(const EnumSpec& spec);

// A new instance of the class holding variant `value`.
PyObject* new_variant(PyTypeObject* type, std::uint8_t value);

// The variant of an instance of the class, or none for any other object.
std::optional<std::uint8_t> variant_of(PyTypeObject* type, PyObject* object);

PyTypeObject* thread_mode_type();
PyTypeObject* storage_mode_type();
PyTypeObject* metric_type();
PyTypeObject* txn_mode_type();

}  // namespace quivel_py::enums
