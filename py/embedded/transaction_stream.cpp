// The stream methods of Transaction: result streams that read inside the
// explicit transaction and hold its session's lease until they end, so
// that their end decides whether the transaction may still commit. The
// asynchronous factories wrap the same streams.

#include <string>
#include <utility>

#include "embedded/owned_sql.h"
#include "embedded/sql_result_stream.h"
#include "py/embedded/local_scan.h"
#include "py/embedded/sql.h"
#include "py/embedded/sql_stream.h"
#include "py/embedded/transaction.h"
#include "py/error.h"

namespace quivel_py {

namespace {

// The transaction's gate: the database's checks, then an active lifecycle.
void ensure_active(PyTransaction& txn) {
  txn.control->ensure_open();
  if (!without_gil([&] { return txn.is_active(); })) throw error::to_py_err("transaction is closed");
}

// The plan of `text` as the transaction sees the catalog, preflighted
// under the transaction lock, and the stream opened on its session once
// that lock is released.
std::shared_ptr<quivel_embedded::NativeSqlStream> open_in_transaction(PyTransaction& txn, const std::string& text,
                                                                      const StreamOptionArguments& options) {
  struct Preflighted {
    quivel_embedded::OwnedSqlStreamPlan plan;
    quivel_core::OwnedTransactionSession session;
  };
  Preflighted preflighted = settle(
      txn.run_active([&](quivel_embedded::OwnedEmbeddedTransaction& owned) -> Outcome<Preflighted> {
        auto plan = owned.preflight_sql_stream(text);
        if (!plan) return std::unexpected(Deferred::embedded(std::move(plan).error()));
        return Preflighted{std::move(*plan), owned.session()};
      }));
  const quivel_embedded::StreamOptions checked = checked_stream_options(options);
  auto stream = quivel_embedded::NativeSqlStream::open_transaction(txn.control, *txn.streams, preflighted.session,
                                                                   std::move(preflighted.plan), checked);
  if (!stream) throw error::core_err(stream.error());
  return std::move(*stream);
}

}  // namespace

std::shared_ptr<quivel_embedded::NativeSqlStream> open_sql_in_transaction(PyTransaction& txn, std::string_view sql,
                                                                          PyObject* params,
                                                                          const StreamOptionArguments& options) {
  // Unlike execute_sql, the gate comes before the parameters are bound.
  ensure_active(txn);
  const std::string bound = sql::bind_params(sql, params);
  return open_in_transaction(txn, bound, options);
}

std::shared_ptr<quivel_embedded::NativeSqlStream> open_scan_in_transaction(PyTransaction& txn,
                                                                           const LocalScanValue& scan,
                                                                           const StreamOptionArguments& options) {
  ensure_active(txn);
  if (scan.kind != LocalScanValue::Kind::Table) {
    throw error::stream_error("unsupported_streaming_scan",
                              "Transaction.query_stream supports only LocalScan.table because external DataFrame "
                              "sources are not transaction-isolated");
  }
  return open_in_transaction(txn, table_sql(scan.target, scan.projection), options);
}

PyObject* transaction_execute_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"sql", "params", "resource_limit_bytes", "timeout", nullptr};
    PyObject* text = nullptr;
    PyObject* params = nullptr;
    PyObject* limit = nullptr;
    PyObject* timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OO:execute_sql_stream", const_cast<char**>(keywords), &text,
                                     &params, &limit, &timeout)) {
      error::throw_current();
    }
    const std::string_view sql_text = sql::str_argument(text, "sql");
    const StreamOptionArguments options = stream_option_arguments(limit, timeout);
    return new_sql_result_stream(open_sql_in_transaction(txn, sql_text, params, options));
  });
}

PyObject* transaction_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"scan", "resource_limit_bytes", "timeout", nullptr};
    PyObject* scan_arg = nullptr;
    PyObject* limit = nullptr;
    PyObject* timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:query_stream", const_cast<char**>(keywords), &scan_arg,
                                     &limit, &timeout)) {
      error::throw_current();
    }
    const LocalScanValue& scan = local_scan_argument(scan_arg);
    const StreamOptionArguments options = stream_option_arguments(limit, timeout);
    return new_sql_result_stream(open_scan_in_transaction(txn, scan, options));
  });
}

}  // namespace quivel_py
