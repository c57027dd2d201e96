/*
 * Defines three Python classes that hold configuration values and copies those values back out for
 * C++ callers. A constructor parses its arguments into borrowed pointers, converts them one at a
 * time into a value struct and passes that to record::make, which allocates the object. The type
 * functions build their class on the first call and keep it in a function static, so construction
 * and type checks use the same class object.
 */
#include "py/types/config.h"

namespace quivel_py::types {

namespace {

using record::argument_or;
using record::field;
using record::parse_arguments;

// Omitting an argument and passing None differ for m and ef_construction: argument_or falls back
// only on a null pointer, so m=None reaches the integer conversion and raises a TypeError that
// begins with "argument 'm': ".
PyObject* hnsw_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"dim", "m", "ef_construction", "metric", nullptr};
    const auto a = parse_arguments(args, kwargs, "O|OOO:HnswConfig", keywords, 4);
    HnswConfigValue v;
    v.dim = record::from_py<std::uint64_t>(a[0], "argument 'dim'");
    v.m = argument_or<std::uint64_t>(a[1], "m", 16);
    v.ef_construction = argument_or<std::uint64_t>(a[2], "ef_construction", 200);
    // None counts as omitted here and leaves the default number 0, which metric_type lists as
    // COSINE.
    if (a[3] != nullptr && a[3] != Py_None) v.metric = record::from_py<record::Metric>(a[3], "argument 'metric'");
    return record::make(type, std::move(v));
  });
}

PyObject* embedded_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"memory_limit_bytes", nullptr};
    const auto a = parse_arguments(args, kwargs, "|O:EmbeddedConfig", keywords, 1);
    EmbeddedConfigValue v;
    // With an optional type, None and omission both give nullopt, while 0 is kept as a present
    // limit of 0.
    v.memory_limit_bytes = argument_or<std::optional<std::uint64_t>>(a[0], "memory_limit_bytes", std::nullopt);
    return record::make(type, std::move(v));
  });
}

PyObject* database_options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"path", "storage_mode", "memory_limit_bytes", "enable_metrics", nullptr};
    const auto a = parse_arguments(args, kwargs, "|OOOO:DatabaseOptions", keywords, 4);
    DatabaseOptionsValue v;
    v.path = argument_or<std::optional<std::string>>(a[0], "path", std::nullopt);
    // Skipping the conversion keeps the struct's initial number 1; number 0 would be DISK in
    // storage_mode_type's order.
    if (a[1] != nullptr && a[1] != Py_None) {
      v.storage_mode = record::from_py<record::StorageMode>(a[1], "argument 'storage_mode'");
    }
    v.memory_limit_bytes = argument_or<std::optional<std::uint64_t>>(a[2], "memory_limit_bytes", std::nullopt);
    v.enable_metrics = argument_or<bool>(a[3], "enable_metrics", false);
    return record::make(type, std::move(v));
  });
}

// The type check must come before the cast, which reads the object's memory as Object<Value>. The
// result is copied while the shared borrow is still held, so the caller gets a snapshot that later
// attribute writes don't reach.
template <class Value>
std::optional<Value> value_of(PyTypeObject* type, PyObject* object) {
  if (!PyObject_TypeCheck(object, type)) return std::nullopt;
  record::Object<Value>& o = record::as<Value>(object);
  BorrowFlag::Shared shared(o.borrow);
  return o.value;
}

}  // namespace

PyTypeObject* hnsw_config_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // The table must be static because the property descriptors of the class keep pointers into
    // it; the empty entry marks its end.
    static PyGetSetDef getset[] = {
        field<&HnswConfigValue::dim>("dim"),
        field<&HnswConfigValue::m>("m"),
        field<&HnswConfigValue::ef_construction>("ef_construction"),
        field<&HnswConfigValue::metric>("metric"),
        {},
    };
    type = record::make_type<HnswConfigValue>(
        "types.HnswConfig", "HnswConfig(dim, m=16, ef_construction=200, metric=None)\n--\n\n", getset, &hnsw_config_new);
  }
  return type;
}

PyTypeObject* embedded_config_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        field<&EmbeddedConfigValue::memory_limit_bytes>("memory_limit_bytes"),
        {},
    };
    type = record::make_type<EmbeddedConfigValue>("types.EmbeddedConfig", "EmbeddedConfig(memory_limit_bytes=None)\n--\n\n",
                                                  getset, &embedded_config_new);
  }
  return type;
}

PyTypeObject* database_options_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        field<&DatabaseOptionsValue::path>("path"),
        field<&DatabaseOptionsValue::storage_mode>("storage_mode"),
        field<&DatabaseOptionsValue::memory_limit_bytes>("memory_limit_bytes"),
        field<&DatabaseOptionsValue::enable_metrics>("enable_metrics"),
        {},
    };
    type = record::make_type<DatabaseOptionsValue>(
        "types.DatabaseOptions",
        "DatabaseOptions(path=None, storage_mode=None, memory_limit_bytes=None, enable_metrics=False)\n--\n\n", getset,
        &database_options_new);
  }
  return type;
}

std::optional<HnswConfigValue> hnsw_config_of(PyObject* object) {
  return value_of<HnswConfigValue>(hnsw_config_type(), object);
}

std::optional<EmbeddedConfigValue> embedded_config_of(PyObject* object) {
  return value_of<EmbeddedConfigValue>(embedded_config_type(), object);
}

}  // namespace quivel_py::types
