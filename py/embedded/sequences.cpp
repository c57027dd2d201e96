// Database.list_sequences: every stored SQL sequence with its allocation
// state, read in a read-only transaction of its own through the executor's
// listing (the one decoder of sequence records), without the catalog.

#include <optional>
#include <string>
#include <vector>

#include "core/kv/any.h"
#include "py/embedded/database.h"
#include "py/error.h"
#include "py/gil.h"
#include "sql/executor/sequence.h"
#include "sql/unified_error.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using error::checked;

// The size is passed explicitly, so a NUL byte inside the string is kept. Bytes that are not valid
// UTF-8 make the decode fail, which raises instead of yielding a damaged name.
nb::object text(const std::string& s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Builds a new dict that has the same ten keys for each sequence: an absent last_value or owned_by
// is stored as None, not left out, so callers can index without testing for the key.
nb::object sequence_dict(const quivel_sql::sequence::SequenceInfo& info) {
  const quivel_sql::sequence::SequenceState& s = info.state;
  nb::object dict = checked(PyDict_New());
  // PyDict_SetItemString takes a reference of its own, so the temporary handles passed in may drop
  // theirs when the call ends.
  const auto put = [&](const char* key, const nb::object& value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) error::throw_current();
  };
  put("name", text(info.name));
  put("start_value", checked(PyLong_FromLongLong(s.start_value)));
  put("next_value", checked(PyLong_FromLongLong(s.next_value)));
  put("last_value", s.last_value ? checked(PyLong_FromLongLong(*s.last_value)) : nb::none());
  put("increment", checked(PyLong_FromLongLong(s.increment)));
  put("min_value", checked(PyLong_FromLongLong(s.min_value)));
  put("max_value", checked(PyLong_FromLongLong(s.max_value)));
  put("cache", checked(PyLong_FromUnsignedLongLong(s.cache)));
  // Py_True and Py_False are borrowed here, so the handle must add a reference before it later
  // drops one.
  put("cycle", nb::borrow(s.cycle ? Py_True : Py_False));
  put("owned_by", s.owned_by ? text(*s.owned_by) : nb::none());
  return dict;
}

}  // namespace

PyObject* database_list_sequences(PyObject* self, PyObject*) {
  return error::guard([&] {
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      quivel_core::AnyKV store = db->store();
      // The lambda runs without the interpreter lock and so touches no Python object; the rows
      // come back as C++ values and are converted once the lock is held again.
      auto listed = without_gil([&] {
        // Only read, and dropped without commit.
        quivel_core::AnyKVTransaction txn = store.begin(quivel_core::TxnMode::ReadOnly);
        return quivel_sql::sequence::list(txn);
      });
      if (!listed) throw error::embedded_err(quivel_sql::SqlError::from(std::move(listed).error()));
      // The slots start out null and PyList_SET_ITEM takes over the reference it is given, hence
      // the release() below. Should sequence_dict throw midway, the handle frees the partly filled
      // list, which tolerates null slots.
      nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(listed->size())));
      for (std::size_t i = 0; i < listed->size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), sequence_dict((*listed)[i]).release().ptr());
      }
      return list.release().ptr();
    });
  });
}

}  // namespace quivel_py
