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
#include "py/embedded/stream_call.h"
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
    const SqlStreamCall call = sql_stream_call(args, kwargs);
    return new_sql_result_stream(open_sql_in_transaction(txn, call.sql, call.params, call.options));
  });
}

PyObject* transaction_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    const QueryStreamCall call = query_stream_call(args, kwargs);
    return new_sql_result_stream(open_scan_in_transaction(txn, *call.scan, call.options));
  });
}

}  // namespace quivel_py
