// Database.copy_to_csv and copy_from_csv: a table's rows as CSV bytes into
// any Python binary writer, and CSV bytes from any Python binary reader
// into a table, each in a transaction of its own and off the SQL road (no
// parsing, no routing record, no journal). The engine works with the
// interpreter lock released; the two adapters below take it back only for
// each call of the object's write, flush or read, and turn what Python
// raises into the text the copy reports, since no exception may cross the
// engine's frames.

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "py/embedded/database.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/types/record.h"
#include "sql/executor/bulk/byte_sink.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/unified_error.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;

using Failure = std::unexpected<std::string>;

// The current Python exception as "TypeName: message", cleared.
std::string take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::object owned_type = nb::steal(type);
  nb::object owned_value = nb::steal(value);
  nb::object owned_traceback = nb::steal(traceback);
  std::string text = "unknown error";
  if (type != nullptr && PyType_Check(type)) {
    if (PyObject* name = PyType_GetName(reinterpret_cast<PyTypeObject*>(type))) {
      if (const char* utf8 = PyUnicode_AsUTF8(name)) text = utf8;
      Py_DECREF(name);
    }
  }
  if (value != nullptr) {
    if (PyObject* message = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(message)) {
        text += ": ";
        text += utf8;
      }
      Py_DECREF(message);
    }
  }
  PyErr_Clear();
  return text;
}

Failure raised() { return Failure(take_exception()); }

Failure type_error(const char* format, PyObject* object) {
  PyErr_Format(PyExc_TypeError, format, Py_TYPE(object)->tp_name);
  return raised();
}

// The destination of copy_to_csv. It holds its own reference for the call;
// it is made and dropped with the interpreter lock held.
class PythonWriter final : public quivel_sql::bulk::ByteSink {
 public:
  explicit PythonWriter(PyObject* destination) : destination_(nb::borrow(destination)) {}
  PythonWriter(const PythonWriter&) = delete;
  PythonWriter& operator=(const PythonWriter&) = delete;

  std::expected<void, std::string> write_all(std::string_view chunk) override {
    if (chunk.empty()) return {};
    return with_gil_again([&]() -> std::expected<void, std::string> {
      nb::object bytes = nb::steal(PyBytes_FromStringAndSize(chunk.data(), static_cast<Py_ssize_t>(chunk.size())));
      if (!bytes.is_valid()) return raised();
      if (!write_.is_valid()) {
        write_ = nb::steal(PyObject_GetAttrString(destination_.ptr(), "write"));
        if (!write_.is_valid()) return raised();
      }
      nb::object result = nb::steal(PyObject_CallOneArg(write_.ptr(), bytes.ptr()));
      if (!result.is_valid()) return raised();
      if (!PyLong_Check(result.ptr())) {
        return type_error("'%.200s' object cannot be interpreted as an integer", result.ptr());
      }
      const unsigned long long taken = PyLong_AsUnsignedLongLong(result.ptr());
      if (taken == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
      // Nothing is written again: the writer's state after a short write
      // is unknown.
      if (taken != chunk.size()) return Failure("binary writer accepted only part of a CSV chunk");
      return {};
    });
  }

  std::expected<void, std::string> flush() override {
    return with_gil_again([&]() -> std::expected<void, std::string> {
      nb::object result = nb::steal(PyObject_CallMethod(destination_.ptr(), "flush", nullptr));
      if (!result.is_valid()) return raised();
      return {};
    });
  }

 private:
  nb::object destination_;
  // Looked up at the first chunk and kept: a line costs two calls, and the
  // lookup by name would cost as much again.
  nb::object write_;
};

// The source of copy_from_csv, read in the loader's requests of at most
// its buffer's size. It holds its own reference; the loader drops it when
// the load ends, inside the engine, so the reference is let go there with
// the interpreter lock taken back (or at once, should it be dropped with
// the lock held).
class PythonReader final : public quivel_sql::bulk::ByteSource {
 public:
  explicit PythonReader(PyObject* source) : source_(Py_NewRef(source)) {}
  PythonReader(const PythonReader&) = delete;
  PythonReader& operator=(const PythonReader&) = delete;
  ~PythonReader() override {
    const auto let_go = [&] {
      Py_XDECREF(read_);
      Py_DECREF(source_);
    };
    if (PyGILState_Check()) {
      let_go();
      return;
    }
    with_gil_again(let_go);
  }

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override {
    return with_gil_again([&]() -> std::expected<std::size_t, std::string> {
      if (read_ == nullptr) {
        read_ = PyObject_GetAttrString(source_, "read");
        if (read_ == nullptr) return raised();
      }
      nb::object size = nb::steal(PyLong_FromSize_t(n));
      if (!size.is_valid()) return raised();
      nb::object result = nb::steal(PyObject_CallOneArg(read_, size.ptr()));
      if (!result.is_valid()) return raised();
      return copy_out(result.ptr(), out, n);
    });
  }

 private:
  static std::expected<std::size_t, std::string> copy_out(PyObject* result, char* out, std::size_t n) {
    const auto place = [&](const char* data, std::size_t size) -> std::expected<std::size_t, std::string> {
      if (size > n) return Failure("binary reader returned more bytes than requested");
      if (size != 0) std::memcpy(out, data, size);
      return size;
    };
    if (PyBytes_Check(result)) {
      return place(PyBytes_AS_STRING(result), static_cast<std::size_t>(PyBytes_GET_SIZE(result)));
    }
    if (PyByteArray_Check(result)) {
      return place(PyByteArray_AS_STRING(result), static_cast<std::size_t>(PyByteArray_GET_SIZE(result)));
    }
    // A text-mode source: its characters are no bytes.
    if (PyUnicode_Check(result)) return type_error("'%.200s' object cannot be read as bytes", result);
    if (!PySequence_Check(result)) return type_error("'%.200s' object is not a bytes-like object", result);
    nb::object items = nb::steal(PySequence_Fast(result, "a binary reader must return bytes"));
    if (!items.is_valid()) return raised();
    const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
    if (size > n) return Failure("binary reader returned more bytes than requested");
    for (std::size_t i = 0; i < size; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
      if (!PyLong_Check(item)) return type_error("'%.200s' object cannot be interpreted as an integer", item);
      const long byte = PyLong_AsLong(item);
      if (byte == -1 && PyErr_Occurred()) return raised();
      if (byte < 0 || byte > 255) {
        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
        return raised();
      }
      out[i] = static_cast<char>(static_cast<unsigned char>(byte));
    }
    return size;
  }

  PyObject* source_;
  // Looked up at the first read and kept, as the writer keeps its write.
  PyObject* read_ = nullptr;
};

struct CopyArguments {
  std::string table;
  PyObject* object = nullptr;
  bool header = false;
};

CopyArguments copy_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* object_name) {
  const char* const keywords[] = {"table", object_name, "header", nullptr};
  PyObject* table = nullptr;
  PyObject* header = nullptr;
  CopyArguments out;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &table, &out.object,
                                   &header)) {
    error::throw_current();
  }
  out.table = record::from_py<std::string>(table, "argument 'table'");
  if (header != nullptr) out.header = record::from_py<bool>(header, "argument 'header'");
  return out;
}

PyObject* row_count(quivel_sql::ExecutorResult<quivel_sql::ExecutionResult> done) {
  if (!done) throw error::embedded_err(quivel_sql::SqlError::from(std::move(done).error()));
  const auto* rows = done->get_if<quivel_sql::ExecutionResult::RowsAffected>();
  if (rows == nullptr) throw error::to_py_err("COPY FROM did not report affected rows");
  return error::checked(PyLong_FromUnsignedLongLong(rows->count)).release().ptr();
}

}  // namespace

PyObject* database_copy_to_csv(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const CopyArguments call = copy_arguments(args, kwargs, "OO|O:copy_to_csv", "destination");
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      PythonWriter writer(call.object);
      return row_count(without_gil([&] { return db->executor().copy_to_csv_writer(call.table, call.header, writer); }));
    });
  });
}

PyObject* database_copy_from_csv(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const CopyArguments call = copy_arguments(args, kwargs, "OO|O:copy_from_csv", "source");
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      auto reader = std::make_unique<PythonReader>(call.object);
      return row_count(without_gil([&] {
        const CsvCopyScope busy(*state.control);
        return db->executor().copy_from_csv_reader(call.table, std::move(reader), call.header);
      }));
    });
  });
}

}  // namespace quivel_py
