// Database.flush and Database.memory_usage: the store under the engine
// database, reached directly, without SQL.

#include <cstdint>

#include "core/kv/any.h"
#include "py/embedded/database.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/types/results.h"

namespace quivel_py {

// Everything a disk store holds in memory written to its SSTables, then the
// store converged (checkpoint saved, log start advanced, a container file
// written back). An in-memory database has nothing to write to.
PyObject* database_flush(PyObject* self, PyObject*) {
  return error::guard([&] {
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      const quivel_core::AnyKV store = db->store();
      const std::shared_ptr<quivel_core::LsmKV>* lsm = state.in_memory ? nullptr : store.lsm();
      if (lsm == nullptr) throw error::to_py_err("flush is only supported in disk mode");
      const quivel_core::Result<void> flushed = without_gil([&] { return (*lsm)->flush(); });
      if (!flushed) throw error::embedded_err(quivel_embedded::Error(flushed.error()));
      return Py_NewRef(Py_None);
    });
  });
}

// The bytes an in-memory store holds now, the count its memory limit is
// checked against; a disk database reports zeros.
PyObject* database_memory_usage(PyObject* self, PyObject*) {
  return error::guard([&] {
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      const quivel_core::AnyKV store = db->store();
      std::uint64_t used = 0;
      if (state.in_memory) {
        if (const std::shared_ptr<quivel_core::MemoryKV>* memory = store.memory()) used = (*memory)->used_bytes();
      }
      return types::new_memory_stats(used, used);
    });
  });
}

}  // namespace quivel_py
