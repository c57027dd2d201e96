#pragma once

// The configuration classes of `types`: HnswConfig, EmbeddedConfig and
// DatabaseOptions. They check only the Python type of each value; the
// engine validates what it is handed (HNSW limits) where it is used.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "py/types/record.h"

namespace quivel_py::types {

struct HnswConfigValue {
  std::uint64_t dim = 0;
  std::uint64_t m = 16;
  std::uint64_t ef_construction = 200;
  record::Metric metric;
};

struct EmbeddedConfigValue {
  std::optional<std::uint64_t> memory_limit_bytes;
};

struct DatabaseOptionsValue {
  std::optional<std::string> path;
  record::StorageMode storage_mode{1};  // IN_MEMORY
  std::optional<std::uint64_t> memory_limit_bytes;
  bool enable_metrics = false;
};

PyTypeObject* hnsw_config_type();
PyTypeObject* embedded_config_type();
PyTypeObject* database_options_type();

// The value of an instance (or of a subclass's), read under a shared
// borrow; none for any other object.
std::optional<HnswConfigValue> hnsw_config_of(PyObject* object);
std::optional<EmbeddedConfigValue> embedded_config_of(PyObject* object);

}  // namespace quivel_py::types
