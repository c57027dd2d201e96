// The named HNSW methods: Transaction.upsert_to_hnsw, upsert_to_hnsw_batch
// and delete_from_hnsw stage changes in the transaction's working copy of
// an index; Database.create_hnsw_index, search_hnsw, get_hnsw_stats and
// drop_hnsw_index each run in a KV transaction of their own. Arguments are
// converted in parameter order before anything else; the upserts and the
// search release the interpreter lock around the engine work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/vector/hnsw_config.h"
#include "py/embedded/database.h"
#include "py/embedded/transaction.h"
#include "py/embedded/vector.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/types/config.h"
#include "py/types/record.h"
#include "py/types/results.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using quivel_embedded::OwnedEmbeddedTransaction;

// Passes four targets whatever the format asks for; the parser reads only as many as the format
// has objects, so the trailing nulls of a two-argument call are never used. The format must
// therefore name exactly the targets that are not null.
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, PyObject** a,
           PyObject** b, PyObject** c = nullptr, PyObject** d = nullptr) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), a, b, c, d)) {
    error::throw_current();
  }
}

// Accepts str only and returns an owned UTF-8 copy, usable after the interpreter lock is released.
// The length is carried along, so a name with a zero character inside is not cut short.
std::string name_argument(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'name': '%.200s' object is not str", Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  // A str can still have no UTF-8 form, for example one holding a lone surrogate; Python has then
  // set the exception.
  if (text == nullptr) error::throw_current();
  return std::string(text, static_cast<std::size_t>(size));
}

// The batch's metadata: none for None or absent, else one optional byte
// string per item; every failure names the argument.
std::optional<std::vector<std::optional<std::string>>> metadata_list(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  // A str passes Python's sequence check, so it is refused by name; otherwise its characters would
  // be taken as the items.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'metadata': '%.200s' object is not a sequence", Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  // Gives a list or tuple back as it is and copies other iterables into a list. Either way `fast`
  // owns a reference for the whole loop, and the items read from it are borrowed.
  nb::object fast = error::checked(PySequence_Fast(value, "argument 'metadata': not a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::optional<std::string>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    if (item == Py_None) {
      // None and empty bytes stay distinct here: [None, b""] becomes an empty optional followed by
      // an optional holding an empty string. The number of items is not compared with the number
      // of keys in this function.
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(vector::byte_string(item, "argument 'metadata'"));
    }
  }
  return out;
}

// Runs one staged change on the engine transaction of an active Transaction. `op` returns an
// engine Result, whose value type becomes T; a failure is carried out of run_active as an Outcome
// and turned into a Python error by settle, so `op` itself must not touch Python objects.
template <class Op>
auto on_hnsw(PyTransaction& txn, Op&& op) {
  using T = typename std::invoke_result_t<Op&, OwnedEmbeddedTransaction&>::value_type;
  return settle(txn.run_active([&](OwnedEmbeddedTransaction& owned) -> Outcome<T> { return deferred(op(owned)); }));
}

// Unwraps an engine Result or raises its error as a Python one, so it must be called with the
// interpreter lock held. For void there is no value to move out, and the branch is dropped at
// compile time.
template <class T>
T engine(quivel_embedded::Result<T> result) {
  if (!result) throw error::embedded_err(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

PyObject* transaction_upsert_to_hnsw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"name", "key", "vector", "metadata", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* key_arg = nullptr;
    PyObject* vector_arg = nullptr;
    PyObject* metadata_arg = nullptr;
    parse(args, kwargs, "OOO|O:upsert_to_hnsw", keywords, &name_arg, &key_arg, &vector_arg, &metadata_arg);
    const std::string name = name_argument(name_arg);
    const std::string key = vector::key_argument(key_arg);
    vector::require_numpy();
    // Metadata left out, None and empty bytes all reach the engine as an empty string, unlike in
    // the batch, which keeps None apart.
    const bool no_metadata = metadata_arg == nullptr || metadata_arg == Py_None;
    const std::string metadata = no_metadata ? std::string() : vector::byte_string(metadata_arg, "metadata");
    // Converted after the metadata, so if both are bad the metadata's error is raised. The object
    // has to stay alive until the engine call ends, because view() is read inside it.
    const vector::VectorArgument vector(vector_arg);
    on_hnsw(txn, [&](OwnedEmbeddedTransaction& owned) {
      return owned.upsert_to_hnsw(name, key, vector.view(), metadata);
    });
    return Py_NewRef(Py_None);
  });
}

// Stages many vectors in one engine call and returns the count that the engine reports. Names,
// keys and metadata are owned copies by the time the engine work starts.
PyObject* transaction_upsert_to_hnsw_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"name", "keys", "vectors", "metadata", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* keys_arg = nullptr;
    PyObject* vectors_arg = nullptr;
    PyObject* metadata_arg = nullptr;
    parse(args, kwargs, "OOO|O:upsert_to_hnsw_batch", keywords, &name_arg, &keys_arg, &vectors_arg, &metadata_arg);
    const std::string name = name_argument(name_arg);
    const std::vector<std::string> keys = vector::keys_argument(keys_arg, "keys");
    const auto metadata = metadata_list(metadata_arg);
    vector::require_numpy();
    const vector::MatrixArgument rows(vectors_arg);
    const std::size_t staged = on_hnsw(txn, [&](OwnedEmbeddedTransaction& owned) {
      // Absent metadata stays an empty optional, while an empty list becomes a span of length
      // zero, so the engine can tell them apart. The span points into `metadata` above, which
      // outlives the call.
      std::optional<std::span<const std::optional<std::string>>> meta;
      if (metadata) meta = std::span<const std::optional<std::string>>(*metadata);
      return owned.upsert_to_hnsw_batch(name, keys, rows.rows(), meta);
    });
    return error::checked(PyLong_FromSize_t(staged)).release().ptr();
  });
}

// Does by hand what on_hnsw does for the upserts, since it does not go through run_active: the
// control's check, the active check, then the lock and the check for a live engine transaction.
PyObject* transaction_delete_from_hnsw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"name", "key", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* key_arg = nullptr;
    parse(args, kwargs, "OO:delete_from_hnsw", keywords, &name_arg, &key_arg);
    const std::string name = name_argument(name_arg);
    const std::string key = vector::key_argument(key_arg);
    // A deletion is quick: it keeps the interpreter lock.
    txn.control->ensure_open();
    if (!txn.is_active()) Deferred::closed().raise();
    // The engine transaction may be looked at only under this mutex. A Transaction can still count
    // as active after the database close has rolled its engine transaction back, so the pointer is
    // tested again once the lock is held.
    std::lock_guard lock(txn.inner->transaction_mutex);
    if (!txn.inner->transaction) Deferred::closed().raise();
    // If this throws, the guard releases the mutex on the way out.
    engine(txn.inner->transaction->delete_from_hnsw(name, key));
    return Py_NewRef(Py_None);
  });
}

// Checks the whole config before the database is borrowed, so a config of the wrong type is
// reported even when the database is closed.
PyObject* database_create_hnsw_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", "config", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* config_arg = nullptr;
    parse(args, kwargs, "OO:create_hnsw_index", keywords, &name_arg, &config_arg);
    const std::string name = name_argument(name_arg);
    const std::optional<types::HnswConfigValue> config = types::hnsw_config_of(config_arg);
    if (!config) {
      PyErr_Format(PyExc_TypeError, "argument 'config': '%.200s' object is not HnswConfig",
                   Py_TYPE(config_arg)->tp_name);
      error::throw_current();
    }
    // The Python side holds the metric as a tag. The config's type has already been checked, so a
    // tag without an engine metric is reported as an internal fault and not as a wrong argument.
    const std::optional<quivel_core::Metric> metric = quivel_core::metric_from_tag(config->metric.value);
    if (!metric) error::internal_fault("a Metric holds an unknown tag");
    const quivel_core::HnswConfig engine_config{config->dim, config->m, config->ef_construction, *metric};
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      // Runs with the interpreter lock held, as do the statistics and the drop; of the Database
      // methods here, only the search releases it.
      engine(db->create_hnsw_index(name, engine_config));
      return Py_NewRef(Py_None);
    });
  });
}

// Returns a pair: the list of hits in the engine's order, and the statistics of the search.
PyObject* database_search_hnsw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", "query", "k", "ef_search", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* query_arg = nullptr;
    PyObject* k_arg = nullptr;
    PyObject* ef_arg = nullptr;
    parse(args, kwargs, "OOO|O:search_hnsw", keywords, &name_arg, &query_arg, &k_arg, &ef_arg);
    const std::string name = name_argument(name_arg);
    const std::uint64_t k = record::from_py<std::uint64_t>(k_arg, "argument 'k'");
    // Left out and None both give an empty optional. A zero is a value like another and is passed
    // on as given.
    std::optional<std::size_t> ef_search;
    if (ef_arg != nullptr && ef_arg != Py_None) {
      ef_search = record::from_py<std::uint64_t>(ef_arg, "argument 'ef_search'");
    }
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      vector::require_numpy();
      // The query is converted inside the body, unlike the other arguments, so a closed database
      // is reported before a malformed query.
      const vector::VectorArgument query(query_arg);
      auto found = without_gil(
          [&] { return db->search_hnsw(name, query.view(), static_cast<std::size_t>(k), ef_search); });
      // Unwrapped only after the interpreter lock is back, since a failure raises here.
      quivel_core::HnswSearchOutput output = engine(std::move(found));
      // A new list of this size starts with empty slots, so each must be filled before the list
      // reaches Python code. PyList_SET_ITEM takes over the reference it is given, hence no
      // release in the loop.
      nb::object list = error::checked(PyList_New(static_cast<Py_ssize_t>(output.hits.size())));
      for (std::size_t i = 0; i < output.hits.size(); ++i) {
        const quivel_core::HnswSearchResult& hit = output.hits[i];
        types::SearchResultValue value;
        value.key.assign(hit.key.begin(), hit.key.end());
        // The score is the engine's distance, unchanged: a hit at distance 0.25 has the score
        // 0.25.
        value.score = hit.distance;
        // Empty metadata is left unset, so an entry stored with empty bytes reads the same as one
        // stored without metadata.
        if (!hit.metadata.empty()) value.metadata = record::Bytes(hit.metadata.begin(), hit.metadata.end());
        // Hits do not carry the stored vector; the field is None in every result.
        value.vector = nb::none();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), types::new_search_result(std::move(value)));
      }
      nb::object stats = nb::steal(types::new_search_stats(types::SearchStatsValue{
          output.stats.nodes_visited, output.stats.search_time_us, output.stats.distance_computations}));
      if (!stats.is_valid()) error::throw_current();
      // PyTuple_Pack takes references of its own, so the two local handles still drop theirs on
      // return.
      return error::checked(PyTuple_Pack(2, list.ptr(), stats.ptr())).release().ptr();
    });
  });
}

PyObject* database_get_hnsw_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", nullptr};
    PyObject* name_arg = nullptr;
    // Parsed directly, because the helper above needs at least two targets.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_hnsw_stats", const_cast<char**>(keywords), &name_arg)) {
      error::throw_current();
    }
    const std::string name = name_argument(name_arg);
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      quivel_core::HnswStats stats = engine(db->hnsw_stats(name));
      // The fields are positional and must follow the order of HnswStatsValue. The level
      // distribution is moved, as `stats` is a local that is not read again.
      return types::new_hnsw_stats(types::HnswStatsValue{stats.node_count, stats.deleted_count,
                                                         std::move(stats.level_distribution), stats.memory_bytes,
                                                         stats.avg_edges_per_node});
    });
  });
}

PyObject* database_drop_hnsw_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", nullptr};
    PyObject* name_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:drop_hnsw_index", const_cast<char**>(keywords), &name_arg)) {
      error::throw_current();
    }
    const std::string name = name_argument(name_arg);
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      // An engine failure raises here, so None is returned only once the index has been dropped.
      engine(db->drop_hnsw_index(name));
      return Py_NewRef(Py_None);
    });
  });
}

}  // namespace quivel_py
