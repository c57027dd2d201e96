/*
 * Defines the Python classes that carry search results and statistics, each a record around one
 * C++ value struct. Instances come from two sides: Python calls the constructors, which parse and
 * convert arguments, while C++ calls the new_ functions at the end with values already typed. Both
 * end in record::make on the class from the matching type function, which builds it on first use.
 * SearchStats has no constructor, so its instances come from the C++ side.
 */
#include "py/types/results.h"

namespace quivel_py::types {

namespace {

using record::argument_or;
using record::field;
using record::from_py;
using record::parse_arguments;
using record::read_only_field;

// key and score are required. key accepts bytes or a sequence of integers from 0 to 255, and
// metadata the same or None. The vector is kept as the caller's own object, with no check of its
// type, so later changes to that object show through the result.
PyObject* search_result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"key", "score", "metadata", "vector", nullptr};
    const auto a = parse_arguments(args, kwargs, "OO|OO:SearchResult", keywords, 4);
    SearchResultValue v;
    v.key = from_py<record::Bytes>(a[0], "argument 'key'");
    v.score = from_py<float>(a[1], "argument 'score'");
    v.metadata = argument_or<std::optional<record::Bytes>>(a[2], "metadata", std::nullopt);
    // None leaves the member a null handle, the same state as omission; to_py turns it back into
    // None on reading.
    if (a[3] != nullptr && a[3] != Py_None) v.vector = nanobind::borrow(a[3]);
    return record::make(type, std::move(v));
  });
}

PyObject* memory_stats_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"total_bytes", "used_bytes", nullptr};
    const auto a = parse_arguments(args, kwargs, "OO:MemoryStats", keywords, 2);
    const auto total = from_py<std::uint64_t>(a[0], "argument 'total_bytes'");
    const auto used = from_py<std::uint64_t>(a[1], "argument 'used_bytes'");
    // Python supplies only two numbers, and the third field comes from memory_stats, so new
    // objects from either side follow the same rule.
    return record::make(type, memory_stats(total, used));
  });
}

PyObject* hnsw_stats_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"node_count", "deleted_count", "level_distribution", "memory_bytes",
                                           "avg_edges_per_node", nullptr};
    const auto a = parse_arguments(args, kwargs, "|OOOOO:HnswStats", keywords, 5);
    HnswStatsValue v;
    v.node_count = argument_or<std::uint64_t>(a[0], "node_count", 0);
    v.deleted_count = argument_or<std::uint64_t>(a[1], "deleted_count", 0);
    v.level_distribution = argument_or<std::vector<std::uint64_t>>(a[2], "level_distribution", {});
    v.memory_bytes = argument_or<std::uint64_t>(a[3], "memory_bytes", 0);
    v.avg_edges_per_node = argument_or<double>(a[4], "avg_edges_per_node", 0.0);
    return record::make(type, std::move(v));
  });
}

}  // namespace

// Free space stops at 0 when usage exceeds the total, because the unsigned subtraction would wrap
// to a huge number. Totals 100 and 30 give 70; 100 and 130 give 0.
MemoryStatsValue memory_stats(std::uint64_t total_bytes, std::uint64_t used_bytes) {
  return {total_bytes, used_bytes, used_bytes > total_bytes ? 0 : total_bytes - used_bytes};
}

PyTypeObject* search_result_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // All fields but vector can be assigned from Python; vector has no setter and is fixed at
    // construction. The table is static since the class's descriptors point into it.
    static PyGetSetDef getset[] = {
        field<&SearchResultValue::key>("key"),
        field<&SearchResultValue::score>("score"),
        field<&SearchResultValue::metadata>("metadata"),
        read_only_field<&SearchResultValue::vector>(
            "vector", "ベクトルデータ（`return_vectors=True` の場合のみ設定）\nNumPy ndarray[float32] または None"),
        {},
    };
    type = record::make_type<SearchResultValue>("types.SearchResult",
                                                "SearchResult(key, score, metadata=None, vector=None)\n--\n\n", getset,
                                                &search_result_new);
  }
  return type;
}

PyTypeObject* memory_stats_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // free_bytes is stored, not computed on reading. After MemoryStats(100, 30), setting
    // used_bytes to 50 leaves free_bytes at 70, and free_bytes can itself be assigned.
    static PyGetSetDef getset[] = {
        field<&MemoryStatsValue::total_bytes>("total_bytes"),
        field<&MemoryStatsValue::used_bytes>("used_bytes"),
        field<&MemoryStatsValue::free_bytes>("free_bytes"),
        {},
    };
    type = record::make_type<MemoryStatsValue>("types.MemoryStats", "MemoryStats(total_bytes, used_bytes)\n--\n\n",
                                               getset, &memory_stats_new);
  }
  return type;
}

PyTypeObject* hnsw_stats_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        field<&HnswStatsValue::node_count>("node_count"),
        field<&HnswStatsValue::deleted_count>("deleted_count"),
        field<&HnswStatsValue::level_distribution>("level_distribution"),
        field<&HnswStatsValue::memory_bytes>("memory_bytes"),
        field<&HnswStatsValue::avg_edges_per_node>("avg_edges_per_node"),
        {},
    };
    // The text before the "--" line becomes the signature shown by Python's introspection. It is
    // not tied to the parser, so a changed default must be edited here and in hnsw_stats_new.
    type = record::make_type<HnswStatsValue>(
        "types.HnswStats",
        "HnswStats(node_count=0, deleted_count=0, level_distribution=..., memory_bytes=0, avg_edges_per_node=0.0)\n--\n\n",
        getset, &hnsw_stats_new);
  }
  return type;
}

PyTypeObject* search_stats_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyGetSetDef getset[] = {
        field<&SearchStatsValue::nodes_visited>("nodes_visited"),
        field<&SearchStatsValue::search_time_us>("search_time_us"),
        field<&SearchStatsValue::distance_computations>("distance_computations"),
        {},
    };
    // The null constructor makes make_type forbid instantiation from Python. new_search_stats
    // still works because record::make allocates through tp_alloc and never calls a constructor.
    type = record::make_type<SearchStatsValue>("types.SearchStats", nullptr, getset, nullptr);
  }
  return type;
}

// Returns a new reference owned by the caller. There is no error::guard here, so a failed
// allocation or class creation leaves as a C++ exception and not as a null result; the other new_
// functions behave alike.
PyObject* new_search_result(SearchResultValue value) { return record::make(search_result_type(), std::move(value)); }

PyObject* new_memory_stats(std::uint64_t total_bytes, std::uint64_t used_bytes) {
  return record::make(memory_stats_type(), memory_stats(total_bytes, used_bytes));
}

PyObject* new_hnsw_stats(HnswStatsValue value) { return record::make(hnsw_stats_type(), std::move(value)); }

PyObject* new_search_stats(SearchStatsValue value) { return record::make(search_stats_type(), std::move(value)); }

}  // namespace quivel_py::types
