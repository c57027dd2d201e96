#pragma once

// The plain value classes of the submodule `types`: a Python object holding
// one C++ value struct, whose fields are properties converted by their C++
// type. Reads return new Python values (copies); an assignment converts
// first and then takes the object exclusively for the write; deleting a
// property is refused.

#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "py/borrow.h"
#include "py/error.h"

namespace quivel_py::record {

namespace nb = nanobind;

// Field types beside the plain ones (std::uint64_t, bool, double, float,
// optional<uint64_t>, string, optional<string>, vector<uint64_t>, nb::object).
using Bytes = std::vector<std::uint8_t>;
struct Metric {
  std::uint8_t value = 0;
};
struct StorageMode {
  std::uint8_t value = 0;
};

template <class Value>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  Value value;
};

template <class Value>
Object<Value>& as(PyObject* self) {
  return *reinterpret_cast<Object<Value>*>(self);
}

// Python to C++; `label` names the argument or attribute in a TypeError
// ("argument 'dim'"). Other errors (OverflowError) pass unchanged.
template <class T>
T from_py(PyObject* value, std::string_view label);
template <> std::uint64_t from_py<std::uint64_t>(PyObject*, std::string_view);
template <> std::optional<std::uint64_t> from_py<std::optional<std::uint64_t>>(PyObject*, std::string_view);
template <> std::string from_py<std::string>(PyObject*, std::string_view);
template <> std::optional<std::string> from_py<std::optional<std::string>>(PyObject*, std::string_view);
template <> bool from_py<bool>(PyObject*, std::string_view);
template <> double from_py<double>(PyObject*, std::string_view);
template <> float from_py<float>(PyObject*, std::string_view);
template <> Bytes from_py<Bytes>(PyObject*, std::string_view);
template <> std::optional<Bytes> from_py<std::optional<Bytes>>(PyObject*, std::string_view);
template <> std::vector<std::uint64_t> from_py<std::vector<std::uint64_t>>(PyObject*, std::string_view);
template <> Metric from_py<Metric>(PyObject*, std::string_view);
template <> StorageMode from_py<StorageMode>(PyObject*, std::string_view);
template <> nb::object from_py<nb::object>(PyObject*, std::string_view);

nb::object to_py(std::uint64_t v);
nb::object to_py(const std::optional<std::uint64_t>& v);
nb::object to_py(const std::string& v);
nb::object to_py(const std::optional<std::string>& v);
nb::object to_py(bool v);
nb::object to_py(double v);
nb::object to_py(float v);
nb::object to_py(const Bytes& v);
nb::object to_py(const std::optional<Bytes>& v);
nb::object to_py(const std::vector<std::uint64_t>& v);
nb::object to_py(const Metric& v);
nb::object to_py(const StorageMode& v);
nb::object to_py(const nb::object& v);

// Objects a value holds, for the cycle collector; most hold none.
template <class Value>
int traverse_value(const Value&, visitproc, void*) {
  return 0;
}
template <class Value>
void clear_value(Value&) {}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
PyObject* get_field(PyObject* self, void*) {
  using Value = typename MemberOf<decltype(Member)>::Class;
  return error::guard([&] {
    Object<Value>& object = as<Value>(self);
    BorrowFlag::Shared shared(object.borrow);
    return to_py(object.value.*Member).release().ptr();
  });
}

template <auto Member>
int set_field(PyObject* self, PyObject* value, void* name) {
  using Value = typename MemberOf<decltype(Member)>::Class;
  using T = typename MemberOf<decltype(Member)>::Type;
  return error::guard_int([&] {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      error::throw_current();
    }
    T converted = from_py<T>(value, std::string("attribute '") + static_cast<const char*>(name) + "'");
    Object<Value>& object = as<Value>(self);
    BorrowFlag::Exclusive exclusive(object.borrow);
    object.value.*Member = std::move(converted);
    return 0;
  });
}

// A read-write property.
template <auto Member>
constexpr PyGetSetDef field(const char* name, const char* doc = nullptr) {
  return {name, &get_field<Member>, &set_field<Member>, doc, const_cast<char*>(name)};
}
// A read-only property.
template <auto Member>
constexpr PyGetSetDef read_only_field(const char* name, const char* doc = nullptr) {
  return {name, &get_field<Member>, nullptr, doc, const_cast<char*>(name)};
}

template <class Value>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Object<Value>& object = as<Value>(self);
  object.value.~Value();
  object.borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class Value>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return traverse_value(as<Value>(self).value, visit, arg);
}

template <class Value>
int clear(PyObject* self) {
  clear_value(as<Value>(self).value);
  return 0;
}

// A new instance of `type` holding `value`.
template <class Value>
PyObject* make(PyTypeObject* type, Value value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) error::throw_current();
  Object<Value>& object = as<Value>(self);
  new (&object.borrow) BorrowFlag();
  new (&object.value) Value(std::move(value));
  return self;
}

// The class: `doc` carries the constructor's text signature; `tp_new`
// null makes a class without constructor. `getset` and `methods` may be null.
template <class Value>
PyTypeObject* make_type(const char* qualified_name, const char* doc, PyGetSetDef* getset, newfunc tp_new,
                        PyMethodDef* methods = nullptr) {
  std::vector<PyType_Slot> slots{
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Value>)},
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse<Value>)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear<Value>)},
  };
  if (getset != nullptr) slots.push_back({Py_tp_getset, getset});
  if (methods != nullptr) slots.push_back({Py_tp_methods, methods});
  if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (tp_new != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  if (tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec = {qualified_name, sizeof(Object<Value>), 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(error::checked(PyType_FromSpec(&spec)).release().ptr());
}

// Constructor arguments by position or keyword, in signature order; absent
// ones stay null.
std::vector<PyObject*> parse_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                                       std::size_t count);

// The argument converted, or `fallback` when it was left out (null).
template <class T>
T argument_or(PyObject* value, const char* name, T fallback) {
  if (value == nullptr) return fallback;
  return from_py<T>(value, std::string("argument '") + name + "'");
}

}  // namespace quivel_py::record
