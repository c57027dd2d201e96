/*
 * Builds Python classes whose instances carry nothing but a small variant number. make_enum_type
 * creates the class, hangs one descriptor per variant on it and records the names in a
 * process-wide registry; reading a variant attribute runs the descriptor, which allocates an
 * instance through new_variant. Printing goes the other way, from the instance's number to the
 * registered name. C++ code reaches the classes through the type functions at the end and reads
 * instances with variant_of.
 */
#include "py/types/enums.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "py/error.h"

namespace quivel_py::enums {

namespace {

struct EnumObject {
  PyObject_HEAD
  std::uint8_t value;
};

// What a type keeps beside its slots: the variant names for repr.
struct EnumNames {
  std::string class_name;
  // Indexed by variant number, so the order must match the numbers given to the descriptors.
  std::vector<std::string> variants;
};

// Variant names by type, looked up by repr; types live until the process
// ends, so the entries do too.
std::vector<std::pair<PyTypeObject*, EnumNames>>& registry() {
  static std::vector<std::pair<PyTypeObject*, EnumNames>> types;
  return types;
}

// Searches linearly, as there are only a few classes. The reference points into the registry's
// vector and holds only until another class is registered, which may move the entries.
const EnumNames& names_of(PyTypeObject* type) {
  for (const auto& [t, names] : registry()) {
    if (PyType_IsSubtype(type, t)) return names;
  }
  error::internal_fault("enumeration class without names");
}

// Casts without a check, so callers must already know that the object is one of these
// enumerations.
std::uint8_t value_of(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->value; }

PyObject* enum_repr(PyObject* self) {
  return error::guard([&] {
    const EnumNames& names = names_of(Py_TYPE(self));
    // For class Metric and number 1 this gives "Metric.L2". A number without a name makes at()
    // throw, since new_variant stores any number it is handed.
    const std::string text = fmt::format("{}.{}", names.class_name, names.variants.at(value_of(self)));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// The added 1 keeps hashes within 1 to 256; a hash function must not return -1 on success, as the
// interpreter reads that as an error.
Py_hash_t enum_hash(PyObject* self) { return static_cast<Py_hash_t>(value_of(self)) + 1; }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  // Variants of different classes are never compared by number: Metric.L2 and TxnMode.READ_WRITE
  // are both 1, yet Python falls back to identity and finds them unequal.
  if (!PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = value_of(self) == value_of(other);
  switch (op) {
    case Py_EQ:
      return PyBool_FromLong(equal);
    case Py_NE:
      return PyBool_FromLong(!equal);
    case Py_LT:
    case Py_LE:
    case Py_GT:
    case Py_GE:
      Py_RETURN_FALSE;
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

// The class attribute of one variant: a descriptor whose every read makes a
// new instance.
struct VariantDescriptor {
  PyObject_HEAD
  PyTypeObject* enum_type;
  std::uint8_t value;
};

// Ignores the instance and owner it is given, so access through the class or an instance works
// alike. Two reads give distinct objects: compare variants with ==, not with "is".
PyObject* descriptor_get(PyObject* self, PyObject*, PyObject*) {
  auto* d = reinterpret_cast<VariantDescriptor*>(self);
  return new_variant(d->enum_type, d->value);
}

PyTypeObject* descriptor_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {
      {Py_tp_descr_get, reinterpret_cast<void*>(&descriptor_get)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_quivel.variant", sizeof(VariantDescriptor), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = reinterpret_cast<PyTypeObject*>(error::checked(PyType_FromSpec(&spec)).release().ptr());
  return type;
}

}  // namespace

PyTypeObject* make_enum_type(const EnumSpec& spec) {
  std::vector<PyType_Slot> slots{
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&enum_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
  };
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec = {spec.qualified_name, sizeof(EnumObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
  nanobind::object type = error::checked(PyType_FromSpec(&type_spec));
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());

  const std::string_view qualified = spec.qualified_name;
  // "types.Metric" has its dot at index 5, so the name starts at 6: "Metric". Without a dot, npos
  // + 1 wraps to 0 and the whole name is kept.
  EnumNames names{std::string(qualified.substr(qualified.rfind('.') + 1)), {}};
  std::uint8_t value = 0;
  for (const char* variant : spec.variants) {
    nanobind::object d = error::checked(PyType_GenericAlloc(descriptor_type(), 0));
    auto* descriptor = reinterpret_cast<VariantDescriptor*>(d.ptr());
    // Stored without taking a reference; the release at the end of this function is what keeps the
    // class alive for it.
    descriptor->enum_type = t;
    descriptor->value = value++;
    if (PyObject_SetAttrString(type.ptr(), variant, d.ptr()) != 0) error::throw_current();
    names.variants.emplace_back(variant);
  }
  registry().emplace_back(t, std::move(names));
  // The class lives as long as the process: the descriptors point at it.
  return reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

PyObject* new_variant(PyTypeObject* type, std::uint8_t value) {
  PyObject* object = PyType_GenericAlloc(type, 0);
  if (object != nullptr) reinterpret_cast<EnumObject*>(object)->value = value;
  return object;
}

std::optional<std::uint8_t> variant_of(PyTypeObject* type, PyObject* object) {
  if (!PyObject_TypeCheck(object, type)) return std::nullopt;
  return value_of(object);
}

namespace {

// The cell is written only after make_enum_type succeeds, so a failed build leaves it null and the
// next call tries again.
PyTypeObject* once(PyTypeObject*& cell, const EnumSpec& spec) {
  if (cell == nullptr) cell = make_enum_type(spec);
  return cell;
}

}  // namespace

PyTypeObject* thread_mode_type() {
  static PyTypeObject* type = nullptr;
  return once(type, {"database.ThreadMode", "Python-selectable access mode for an embedded-local database.",
                     {"MULTI", "SINGLE"}});
}

PyTypeObject* storage_mode_type() {
  static PyTypeObject* type = nullptr;
  // Numbers follow list position, DISK 0 and IN_MEMORY 1. Reordering the names would change what
  // the numeric default in DatabaseOptionsValue means.
  return once(type, {"types.StorageMode", nullptr, {"DISK", "IN_MEMORY"}});
}

PyTypeObject* metric_type() {
  static PyTypeObject* type = nullptr;
  return once(type, {"types.Metric", nullptr, {"COSINE", "L2", "INNER_PRODUCT"}});
}

PyTypeObject* txn_mode_type() {
  static PyTypeObject* type = nullptr;
  return once(type, {"types.TxnMode", nullptr, {"READ_ONLY", "READ_WRITE"}});
}

}  // namespace quivel_py::enums
