#include "py/embedded/native_async.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "embedded/native_async_bridge.h"
#include "embedded/native_async_source.h"
#include "core/variant_util.h"
#include "embedded/sql_result_stream.h"
#include "py/dataframe/frame.h"
#include "py/dataframe/stream.h"
#include "py/embedded/database.h"
#include "py/embedded/dataframe_source.h"
#include "py/embedded/local_scan.h"
#include "py/embedded/sql.h"
#include "py/embedded/sql_stream.h"
#include "py/embedded/transaction.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/method.h"
#include "py/types/record.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using quivel_embedded::NativeAsyncBridgeInner;
using quivel_embedded::NativeAsyncPayload;
using quivel_embedded::NativeSqlRow;
using quivel_embedded::NativeSqlStream;
using Received = quivel_embedded::StreamResult<std::optional<NativeAsyncPayload>>;

// How a stream's payloads become Python objects, shared by the stream and
// its payloads and touched only under the interpreter lock: the row keys,
// made with the first row, and the rows delivered, given back to the bridge
// kGiveBack at a time for its reads to build in again.
class Delivery {
 public:
  // Before any row is delivered; cannot fail.
  void attach(std::shared_ptr<NativeAsyncBridgeInner> bridge) noexcept { bridge_ = std::move(bridge); }

  PyObject* deliver(NativeAsyncPayload payload);

 private:
  static constexpr std::size_t kGiveBack = 256;

  std::shared_ptr<NativeAsyncBridgeInner> bridge_;
  RowKeys keys_;
  quivel_embedded::NativeAsyncRun spent_;
};

struct PayloadObject {
  PyObject_HEAD
  std::optional<NativeAsyncPayload> payload;  // none once delivered
  std::shared_ptr<Delivery> delivery;         // its stream's
};

struct StreamObject {
  PyObject_HEAD
  std::shared_ptr<NativeAsyncBridgeInner> bridge;
  // The bridge's source, whose status the stream reports: a SQL row stream,
  // or else a DataFrame stream.
  std::shared_ptr<NativeSqlStream> sql;
  std::optional<dataframe::PyDataFrameStream> frames;
  std::shared_ptr<Delivery> delivery;
};

PayloadObject& as_payload(PyObject* self) { return *reinterpret_cast<PayloadObject*>(self); }
StreamObject& as_stream(PyObject* self) { return *reinterpret_cast<StreamObject*>(self); }

// Every control a DataFrame source hands out is a database's (or a lazy
// frame's) DatabaseControl.
std::shared_ptr<DatabaseControl> database_control(const std::shared_ptr<const quivel_embedded::StreamControl>& control) {
  return std::const_pointer_cast<DatabaseControl>(std::static_pointer_cast<const DatabaseControl>(control));
}

PyObject* Delivery::deliver(NativeAsyncPayload payload) {
  const auto* row = std::get_if<NativeSqlRow>(&payload);
  if (row == nullptr) {
    const auto& batch = std::get<quivel_embedded::NativeDataFrameBatch>(payload);
    return dataframe::new_dataframe(batch.frame.clone(), database_control(batch.control));
  }
  PyObject* out = sql_row_to_py(keys_, *row);
  spent_.push_back(std::move(payload));
  if (spent_.size() == kGiveBack) {
    bridge_->give_back(std::move(spent_));
    spent_.clear();
  }
  return out;
}

// The received payload; the end raises StopIteration (without a value),
// an error its QuivelError.
NativeAsyncPayload payload_or_raise(Received received) {
  if (!received) raise_stream_error(received.error());
  if (!*received) {
    PyErr_SetNone(PyExc_StopIteration);
    error::throw_current();
  }
  return std::move(**received);
}

PyObject* new_payload(NativeAsyncPayload payload, std::shared_ptr<Delivery> delivery) {
  PyTypeObject* type = native_async_payload_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) error::throw_current();
  PayloadObject& object = as_payload(self);
  new (&object.payload) std::optional<NativeAsyncPayload>(std::move(payload));
  new (&object.delivery) std::shared_ptr<Delivery>(std::move(delivery));
  return self;
}

void payload_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PayloadObject& object = as_payload(self);
  object.delivery.~shared_ptr();
  object.payload.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* payload_deliver_python(PyObject* self, PyObject*) {
  return error::guard([&] {
    PayloadObject& object = as_payload(self);
    if (!object.payload) throw error::stream_error("stream_failure", "native async payload was already delivered");
    NativeAsyncPayload payload = std::move(*object.payload);
    object.payload.reset();
    return object.delivery->deliver(std::move(payload));
  });
}

PyMethodDef payload_methods[] = {
    {"deliver_python", cfunction(&payload_deliver_python), METH_NOARGS, "deliver_python($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  StreamObject& object = as_stream(self);
  // Stopped as a cancel, the worker joined here with the interpreter lock
  // held: the worker never needs it.
  try {
    (void)object.bridge->stop(false);
  } catch (...) {
    // A destructor has no one to tell.
  }
  object.delivery.~shared_ptr();
  object.frames.~optional();
  object.sql.~shared_ptr();
  object.bridge.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// A blocking receive: a payload of the run in hand at once, otherwise
// waited for without the interpreter lock.
NativeAsyncPayload receive_blocking(StreamObject& object) {
  if (std::optional<Received> ready = object.bridge->take_ready()) return payload_or_raise(std::move(*ready));
  return payload_or_raise(without_gil([&] { return object.bridge->next_native(); }));
}

PyObject* stream_next(PyObject* self, PyObject*) {
  return error::guard([&] {
    StreamObject& object = as_stream(self);
    return object.delivery->deliver(receive_blocking(object));
  });
}

PyObject* stream_next_raw(PyObject* self, PyObject*) {
  return error::guard([&] {
    StreamObject& object = as_stream(self);
    return new_payload(receive_blocking(object), object.delivery);
  });
}

PyObject* stream_poll_next_raw(PyObject* self, PyObject*) {
  return error::guard([&] {
    StreamObject& object = as_stream(self);
    return new_payload(payload_or_raise(object.bridge->poll_native()), object.delivery);
  });
}

// poll_next_raw and the payload's deliver_python in one call, without the
// payload object between: the asyncio layer's receive of a ready row.
PyObject* stream_poll_next(PyObject* self, PyObject*) {
  return error::guard([&] {
    StreamObject& object = as_stream(self);
    return object.delivery->deliver(payload_or_raise(object.bridge->poll_native()));
  });
}

template <bool Close>
PyObject* stream_stop(PyObject* self, PyObject*) {
  return error::guard([&] {
    StreamObject& object = as_stream(self);
    if (auto stopped = without_gil([&] { return object.bridge->stop(Close); }); !stopped) {
      raise_stream_error(stopped.error());
    }
    Py_RETURN_NONE;
  });
}

// How a stopped, expired or failed bridge shows in "terminal".
std::string_view terminal_of_failure(std::string_view code) {
  namespace code_of = quivel_embedded::stream_code;
  if (code == code_of::kClosed) return "closed";
  if (code == code_of::kCancelled) return "cancelled";
  if (code == code_of::kTimeout) return "timed_out";
  if (code == code_of::kResourceLimit) return "resource_limit";
  return "failed";
}

PyObject* stream_status(PyObject* self, void*) {
  return error::guard([&] {
    StreamObject& object = as_stream(self);
    const quivel_embedded::BridgeOutcome outcome = object.bridge->outcome();
    std::optional<std::string_view> failed;
    if (outcome.kind == quivel_embedded::BridgeOutcome::Kind::Failed) failed = terminal_of_failure(outcome.failure.code);
    if (object.frames) return dataframe::dataframe_stream_status(*object.frames, failed);
    auto status = object.sql->status();
    if (!status) raise_stream_error(status.error());
    return sql_status_to_py(*status, failed.value_or(quivel_embedded::terminal_text(status->terminal)));
  });
}

// ---- the tests' read gate ----

// While the tests hold it, each SQL stream opened meanwhile waits before
// every read of its source until they let go: a test orders its calls
// against a worker that is inside a read, as the bridge's own tests do
// with a source of their own. A read waits a minute at most, so a test
// that never lets go fails instead of hanging.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable let_go;
  bool held = false;
};

ReadGate& read_gate() {
  // Never destroyed: a worker may still wait on it as the process ends.
  static ReadGate* gate = new ReadGate;
  return *gate;
}

bool reads_gated() {
  ReadGate& gate = read_gate();
  std::lock_guard lock(gate.mutex);
  return gate.held;
}

class GatedSource final : public quivel_embedded::NativeAsyncSource {
 public:
  explicit GatedSource(std::shared_ptr<quivel_embedded::NativeAsyncSource> source) : source_(std::move(source)) {}

  Received next() override {
    ReadGate& gate = read_gate();
    {
      std::unique_lock lock(gate.mutex);
      (void)gate.let_go.wait_for(lock, std::chrono::minutes(1), [&] { return !gate.held; });
    }
    return source_->next();
  }
  quivel_embedded::StreamResult<void> cancel() override { return source_->cancel(); }
  quivel_embedded::StreamResult<void> close() override { return source_->close(); }
  std::size_t max_run() const override { return source_->max_run(); }
  std::optional<quivel_embedded::NativeStreamError> ended_outside() const override {
    return source_->ended_outside();
  }
  void reuse(std::vector<quivel_embedded::NativeAsyncPayload> spent) override { source_->reuse(std::move(spent)); }

 private:
  std::shared_ptr<quivel_embedded::NativeAsyncSource> source_;
};

PyObject* stream_gate_reads(PyObject*, PyObject* hold) {
  return error::guard([&] {
    const bool held = record::from_py<bool>(hold, "argument 'hold'");
    ReadGate& gate = read_gate();
    {
      std::lock_guard lock(gate.mutex);
      gate.held = held;
    }
    gate.let_go.notify_all();
    return Py_NewRef(Py_None);
  });
}

PyMethodDef stream_methods[] = {
    {"next", cfunction(&stream_next), METH_NOARGS, "next($self)\n--\n\n"},
    {"next_raw", cfunction(&stream_next_raw), METH_NOARGS, "next_raw($self)\n--\n\n"},
    {"poll_next_raw", cfunction(&stream_poll_next_raw), METH_NOARGS, "poll_next_raw($self)\n--\n\n"},
    {"_poll_next", cfunction(&stream_poll_next), METH_NOARGS,
     "_poll_next($self)\n--\n\nFor quivel.asyncio: poll_next_raw's payload delivered at once."},
    {"close", cfunction(&stream_stop<true>), METH_NOARGS, "close($self)\n--\n\n"},
    {"cancel", cfunction(&stream_stop<false>), METH_NOARGS, "cancel($self)\n--\n\n"},
    {"_gate_reads", cfunction(&stream_gate_reads), METH_O | METH_STATIC,
     "_gate_reads(hold)\n--\n\nFor tests only: while held, the SQL streams opened meanwhile wait before each read."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"status", &stream_status, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type(const char* name, PyType_Slot* slots, int basic_size) {
  PyType_Spec shape = {name, basic_size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(error::checked(PyType_FromSpec(&shape)).release().ptr());
}

// ---- the factories ----

// The buffer options beside the stream options; absent counts are 1.
struct NativeAsyncArguments {
  StreamOptionArguments stream;
  std::uint64_t prefetch_batches = 1;
  std::uint64_t max_buffered_batches = 1;
  std::optional<double> consumer_idle_timeout;
};

// The keyword options of every factory, converted in signature order.
NativeAsyncArguments native_async_arguments(PyObject* const* keywords) {
  NativeAsyncArguments out;
  out.stream = stream_option_arguments(keywords[0], keywords[1]);
  if (keywords[2] != nullptr) out.prefetch_batches = count_option(keywords[2], "prefetch_batches");
  if (keywords[3] != nullptr) out.max_buffered_batches = count_option(keywords[3], "max_buffered_batches");
  if (keywords[4] != nullptr && keywords[4] != Py_None) {
    out.consumer_idle_timeout = record::from_py<double>(keywords[4], "argument 'consumer_idle_timeout'");
  }
  return out;
}

// A factory's arguments: its one or two leading ones, then the options.
struct FactoryCall {
  PyObject* leading = nullptr;  // `sql` or `scan`
  PyObject* params = nullptr;
  NativeAsyncArguments options;
};

FactoryCall sql_factory_call(PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"sql",          "params", "resource_limit_bytes", "timeout", "prefetch_batches",
                                         "max_buffered_batches", "consumer_idle_timeout", nullptr};
  FactoryCall call;
  PyObject* options[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOO:_open_native_async_sql_stream",
                                   const_cast<char**>(keywords), &call.leading, &call.params, &options[0],
                                   &options[1], &options[2], &options[3], &options[4])) {
    error::throw_current();
  }
  (void)sql::str_argument(call.leading, "sql");
  call.options = native_async_arguments(options);
  return call;
}

FactoryCall query_factory_call(PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"scan",         "resource_limit_bytes", "timeout", "prefetch_batches",
                                         "max_buffered_batches", "consumer_idle_timeout", nullptr};
  FactoryCall call;
  PyObject* options[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:_open_native_async_query_stream",
                                   const_cast<char**>(keywords), &call.leading, &options[0], &options[1],
                                   &options[2], &options[3], &options[4])) {
    error::throw_current();
  }
  (void)local_scan_argument(call.leading);
  call.options = native_async_arguments(options);
  return call;
}

void check_buffer_options(const NativeAsyncArguments& options) {
  auto checked = quivel_embedded::NativeAsyncBufferOptions::make(
      options.prefetch_batches, options.max_buffered_batches, options.consumer_idle_timeout);
  if (!checked) raise_stream_error(checked.error());
}

// The new stream object over a bridge on `source`, which reports the
// status of `sql` or of `frames`; without a worker when only the database's
// creating thread may read it.
PyObject* new_stream(std::shared_ptr<quivel_embedded::NativeAsyncSource> source, std::shared_ptr<NativeSqlStream> sql,
                     std::optional<dataframe::PyDataFrameStream> frames, const DatabaseControl& control,
                     const NativeAsyncArguments& options) {
  // What may fail comes before the worker starts, but the object itself.
  PyTypeObject* type = native_async_sql_result_stream_type();
  auto delivery = std::make_shared<Delivery>();
  auto bridge = NativeAsyncBridgeInner::from_source(std::move(source), control.thread_mode() == ThreadMode::Single,
                                                    options.prefetch_batches, options.max_buffered_batches,
                                                    options.consumer_idle_timeout);
  if (!bridge) raise_stream_error(bridge.error());
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    nb::python_error failed;
    (void)(*bridge)->stop(false);
    throw failed;
  }
  StreamObject& object = as_stream(self);
  delivery->attach(*bridge);
  new (&object.bridge) std::shared_ptr<NativeAsyncBridgeInner>(std::move(*bridge));
  new (&object.sql) std::shared_ptr<NativeSqlStream>(std::move(sql));
  new (&object.frames) std::optional<dataframe::PyDataFrameStream>(std::move(frames));
  new (&object.delivery) std::shared_ptr<Delivery>(std::move(delivery));
  return self;
}

PyObject* new_sql_stream(std::shared_ptr<NativeSqlStream> stream, const DatabaseControl& control,
                         const NativeAsyncArguments& options) {
  std::shared_ptr<quivel_embedded::NativeAsyncSource> source =
      std::make_shared<quivel_embedded::NativeAsyncSqlSource>(stream);
  if (reads_gated()) source = std::make_shared<GatedSource>(std::move(source));
  return new_stream(std::move(source), std::move(stream), std::nullopt, control, options);
}

PyObject* new_frames_stream(dataframe::PyDataFrameStream stream, const NativeAsyncArguments& options) {
  auto source = std::make_shared<NativeAsyncDataFrameSource>(stream);
  const std::shared_ptr<DatabaseControl> control = stream.control;
  return new_stream(std::move(source), nullptr, std::move(stream), *control, options);
}

}  // namespace

PyTypeObject* native_async_payload_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&payload_dealloc)},
        {Py_tp_methods, payload_methods},
        {0, nullptr},
    };
    type = make_type("_quivel._NativeAsyncPayload", slots, sizeof(PayloadObject));
  }
  return type;
}

PyTypeObject* native_async_sql_result_stream_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&stream_dealloc)},
        {Py_tp_methods, stream_methods},
        {Py_tp_getset, stream_getset},
        {0, nullptr},
    };
    type = make_type("_quivel._NativeAsyncSqlResultStream", slots, sizeof(StreamObject));
  }
  return type;
}

PyObject* database_open_native_async_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const FactoryCall call = sql_factory_call(args, kwargs);
    // The buffer options before the database is touched.
    check_buffer_options(call.options);
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      auto stream = open_sql_on_database(state, db, sql::str_argument(call.leading, "sql"), call.params,
                                         call.options.stream);
      return new_sql_stream(std::move(stream), *state.control, call.options);
    });
  });
}

PyObject* database_open_native_async_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const FactoryCall call = query_factory_call(args, kwargs);
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      // The buffer options after the database's checks.
      check_buffer_options(call.options);
      const LocalScanValue& scan = local_scan_argument(call.leading);
      if (scan.kind == LocalScanValue::Kind::Table) {
        return new_sql_stream(open_table_scan(state, db, scan, call.options.stream), *state.control, call.options);
      }
      return new_frames_stream(open_batch_scan(state, db, scan, call.options.stream), call.options);
    });
  });
}

PyObject* transaction_open_native_async_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    const FactoryCall call = sql_factory_call(args, kwargs);
    // The buffer options before the transaction's gate.
    check_buffer_options(call.options);
    auto stream =
        open_sql_in_transaction(txn, sql::str_argument(call.leading, "sql"), call.params, call.options.stream);
    return new_sql_stream(std::move(stream), *txn.control, call.options);
  });
}

PyObject* transaction_open_native_async_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    const FactoryCall call = query_factory_call(args, kwargs);
    check_buffer_options(call.options);
    auto stream = open_scan_in_transaction(txn, local_scan_argument(call.leading), call.options.stream);
    return new_sql_stream(std::move(stream), *txn.control, call.options);
  });
}

}  // namespace quivel_py
