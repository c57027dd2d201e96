#pragma once

// The result classes of `types`: search hits and statistics that methods
// hand out (SearchResult, MemoryStats, HnswStats, SearchStats). Plain
// values; the engine's own statistics types are converted into them.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "py/types/record.h"

namespace quivel_py::types {

struct SearchResultValue {
  record::Bytes key;
  float score = 0;
  std::optional<record::Bytes> metadata;
  nanobind::object vector;  // any object; none when unset
};

struct MemoryStatsValue {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;  // stored, not derived on reading
};

struct HnswStatsValue {
  std::uint64_t node_count = 0;
  std::uint64_t deleted_count = 0;
  std::vector<std::uint64_t> level_distribution;
  std::uint64_t memory_bytes = 0;
  double avg_edges_per_node = 0;
};

struct SearchStatsValue {
  std::uint64_t nodes_visited = 0;
  std::uint64_t search_time_us = 0;
  std::uint64_t distance_computations = 0;
};

PyTypeObject* search_result_type();
PyTypeObject* memory_stats_type();
PyTypeObject* hnsw_stats_type();
PyTypeObject* search_stats_type();

// free_bytes is total minus used, 0 when more is used than the total.
MemoryStatsValue memory_stats(std::uint64_t total_bytes, std::uint64_t used_bytes);

// New instances, for the methods that return them.
PyObject* new_search_result(SearchResultValue value);
PyObject* new_memory_stats(std::uint64_t total_bytes, std::uint64_t used_bytes);
PyObject* new_hnsw_stats(HnswStatsValue value);
PyObject* new_search_stats(SearchStatsValue value);

}  // namespace quivel_py::types

namespace quivel_py::record {

template <>
inline int traverse_value(const types::SearchResultValue& v, visitproc visit, void* arg) {
  Py_VISIT(v.vector.ptr());
  return 0;
}

template <>
inline void clear_value(types::SearchResultValue& v) {
  v.vector.reset();
}

}  // namespace quivel_py::record
