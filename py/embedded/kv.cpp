// Transaction.get, put and delete: single keys of the store read and
// written inside the transaction, bypassing SQL. The key goes to the store
// unchanged, so these methods reach the same key space as the SQL rows,
// indexes and catalog records. Each call takes the session's lease for its
// one operation and gives it back as a good step whatever the operation
// returned: a refused write leaves the transaction committable.

#include <optional>
#include <string>
#include <utility>

#include "embedded/leased_step.h"
#include "py/embedded/database.h"
#include "py/embedded/transaction.h"
#include "py/error.h"
#include "py/types/record.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using quivel_core::OwnedKVTransaction;

// The bytes of a `bytes` argument (a subclass too), copied; any other type,
// bytearray and str included, is refused.
std::string bytes_argument(PyObject* value, const char* name) {
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object is not bytes", name, Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
}

void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, PyObject** first,
           PyObject** second = nullptr) {
  const bool ok = second == nullptr
                      ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), first)
                      : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), first, second);
  if (!ok) error::throw_current();
}

// One operation on the owned KV transaction under a lease of its session,
// behind the transaction's gate and lock; its failures are the store's.
template <class T, class Op>
T on_store(PyTransaction& txn, Op&& op) {
  return settle(txn.run_active([&](quivel_embedded::OwnedEmbeddedTransaction& owned) -> Outcome<T> {
    quivel_embedded::Result<T> done =
        quivel_embedded::run_leased_step(owned.session(), [&](OwnedKVTransaction& kv) -> quivel_embedded::Result<T> {
          auto result = op(kv);
          if (!result) return quivel_embedded::fail(std::move(result).error());
          if constexpr (std::is_void_v<T>) {
            return {};
          } else {
            return std::move(*result);
          }
        });
    return deferred(std::move(done));
  }));
}

}  // namespace

PyObject* transaction_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"key", nullptr};
    PyObject* key_arg = nullptr;
    parse(args, kwargs, "O:get", keywords, &key_arg);
    const std::string key = bytes_argument(key_arg, "key");
    const std::optional<std::string> value =
        on_store<std::optional<std::string>>(txn, [&](OwnedKVTransaction& kv) { return kv.get(key); });
    if (!value) return Py_NewRef(Py_None);
    return error::checked(PyBytes_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size())))
        .release()
        .ptr();
  });
}

PyObject* transaction_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"key", "value", nullptr};
    PyObject* key_arg = nullptr;
    PyObject* value_arg = nullptr;
    parse(args, kwargs, "OO:put", keywords, &key_arg, &value_arg);
    std::string key = bytes_argument(key_arg, "key");
    std::string value = bytes_argument(value_arg, "value");
    on_store<void>(txn, [&](OwnedKVTransaction& kv) { return kv.put(std::move(key), std::move(value)); });
    return Py_NewRef(Py_None);
  });
}

// A key without a value is deleted all the same.
PyObject* transaction_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"key", nullptr};
    PyObject* key_arg = nullptr;
    parse(args, kwargs, "O:delete", keywords, &key_arg);
    std::string key = bytes_argument(key_arg, "key");
    on_store<void>(txn, [&](OwnedKVTransaction& kv) { return kv.del(std::move(key)); });
    return Py_NewRef(Py_None);
  });
}

}  // namespace quivel_py
