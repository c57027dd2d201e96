/*
 * Builds LocalScan descriptors from Python arguments and later turns a descriptor into a running
 * stream. The static methods check argument types and names, then store a LocalScanValue without
 * opening its source. At query time database_query_stream splits on the kind: a table scan becomes
 * a SELECT text that is preflighted and opened as a row stream, while files, segments and lazy
 * plans open as DataFrame batch streams entered in the database's registry. Failures travel as C++
 * exceptions, so the entry points called by Python run their bodies inside error::guard.
 */
#include "py/embedded/local_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dataframe/lazy/lazy_frame.h"
#include "embedded/owned_sql.h"
#include "embedded/stream_options.h"
#include "py/dataframe/errors.h"
#include "py/dataframe/lazyframe.h"
#include "py/dataframe/stream.h"
#include "py/embedded/database.h"
#include "py/embedded/sql.h"
#include "py/embedded/sql_stream.h"
#include "py/embedded/stream_call.h"
#include "py/error.h"
#include "py/types/record.h"

namespace quivel_py {

namespace {

using Kind = LocalScanValue::Kind;

using quivel_dataframe::LogicalPlan;

// Shared by every refusal made through refuse(). Arguments of the wrong Python type raise
// TypeError instead and do not carry this code.
constexpr std::string_view kUnsupportedScan = "unsupported_streaming_scan";

[[noreturn]] void refuse(std::string_view message) { throw error::stream_error(kUnsupportedScan, message); }

// Explicit ranges rather than isalpha, whose answer can change with the locale. Bytes of 0x80 and
// above, such as those of a UTF-8 accented letter, fall outside both ranges.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Plain identifiers only, byte by byte: no quoting, no qualification, no
// non-ASCII letters, since the names go into SQL text unquoted.
void check_identifier(std::string_view name) {
  if (name.empty()) refuse("local table and column identifiers must not be empty");
  const auto first = static_cast<unsigned char>(name.front());
  // A digit is allowed from the second byte on: "t1" and "_x" pass, "1t" fails here, and "main.t"
  // fails in the loop at the dot, which also ends the loop.
  bool ok = ascii_letter(first) || first == '_';
  for (std::size_t i = 1; ok && i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    ok = ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
  }
  if (!ok) refuse("LocalScan accepts only unquoted ASCII table and column identifiers");
}

std::string str_of(PyObject* value, const char* name) { return std::string(sql::str_argument(value, name)); }

// None or a sequence of str; a str itself is refused.
std::optional<std::vector<std::string>> projection_argument(PyObject* value) {
  // No projection at all means every column. It stays distinct from an empty sequence, which
  // yields an empty vector here and is refused only when table_sql builds the text.
  if (value == nullptr || value == Py_None) return std::nullopt;
  // A str is itself a sequence, so without the first test "ab" would be read as the two columns
  // "a" and "b".
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'projection': '%.200s' object is not a sequence of str",
                 Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  // PySequence_Fast returns a list or tuple as it is and copies other iterables into a new list.
  // The items read below are borrowed from that object, so `items` has to outlive the loop.
  nanobind::object items = error::checked(PySequence_Fast(value, "argument 'projection' must be a sequence"));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument 'projection': '%.200s' object cannot be converted to 'str'",
                   Py_TYPE(item)->tp_name);
      error::throw_current();
    }
    out.push_back(str_of(item, "projection"));
  }
  return out;
}

PyObject* make_scan(LocalScanValue value) { return record::make(local_scan_type(), std::move(value)); }

PyObject* scan_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", "projection", "predicate", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* projection_arg = nullptr;
    PyObject* predicate = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:table", const_cast<char**>(keywords), &name_arg,
                                     &projection_arg, &predicate)) {
      error::throw_current();
    }
    // Both conversions run before any name is checked, so a projection of the wrong type raises
    // TypeError even when the table name is also unacceptable.
    std::string name = str_of(name_arg, "name");
    std::optional<std::vector<std::string>> projection = projection_argument(projection_arg);
    check_identifier(name);
    if (projection) {
      for (const std::string& column : *projection) check_identifier(column);
    }
    // Anything but None is refused, values that are false in Python included.
    if (predicate != nullptr && predicate != Py_None) {
      refuse(
          "LocalScan.table predicate must use the future typed RowPredicate surface; Python callbacks and SQL "
          "fragments are not accepted");
    }
    return make_scan({Kind::Table, std::move(name), std::move(projection), nullptr});
  });
}

// csv and parquet: a path, and no options of any kind.
template <Kind K, const char* Format, const char* FormatName>
PyObject* scan_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"path", "options", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* options = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format, const_cast<char**>(keywords), &path_arg, &options)) {
      error::throw_current();
    }
    std::string path = str_of(path_arg, "path");
    // An explicit None counts as absent, but an empty dict is still an option object and is
    // refused.
    if (options != nullptr && options != Py_None) {
      refuse(fmt::format("{} LocalScan options are not part of the v0.8 local scan contract", FormatName));
    }
    return make_scan({K, std::move(path), std::nullopt, nullptr});
  });
}

// Named arrays because a string literal cannot be a template argument. In the format, "O|O" means
// one required and one optional object, and the text after the colon is the function name Python
// puts in its argument errors.
constexpr char kCsvFormat[] = "O|O:csv";
constexpr char kCsvName[] = "CSV";
constexpr char kParquetFormat[] = "O|O:parquet";
constexpr char kParquetName[] = "Parquet";

PyObject* scan_columnar_segment(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"segment_id", nullptr};
    PyObject* id_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:columnar_segment", const_cast<char**>(keywords), &id_arg)) {
      error::throw_current();
    }
    std::string id = str_of(id_arg, "segment_id");
    // Only emptiness is checked: the id is handed to the database as a value and never becomes SQL
    // text, so the identifier rules do not apply. Whether the segment exists is not looked up
    // until a stream is opened.
    if (id.empty()) refuse("columnar segment id must not be empty");
    return make_scan({Kind::ColumnarSegment, std::move(id), std::nullopt, nullptr});
  });
}

PyObject* scan_lazyframe(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"lazyframe", nullptr};
    PyObject* frame_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:lazyframe", const_cast<char**>(keywords), &frame_arg)) {
      error::throw_current();
    }
    const dataframe::PyLazyFrame* frame = dataframe::lazyframe_of(frame_arg);
    if (frame == nullptr) {
      PyErr_Format(PyExc_TypeError, "argument 'lazyframe': '%.200s' object is not a LazyFrame",
                   Py_TYPE(frame_arg)->tp_name);
      error::throw_current();
    }
    // The frame's control is consulted this once, while the scan is being built. Opening a stream
    // later uses the control of the database it runs on.
    frame->control->ensure_open();
    return make_scan({Kind::LazyFrame, {}, std::nullopt, std::make_shared<const LogicalPlan>(frame->plan.clone())});
  });
}

constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;

// The type's methods keep pointing at these rows, so the table must have static storage. The null
// row ends it, and the "--" line in each text separates the signature Python shows from the
// description.
PyMethodDef scan_methods[] = {
    {"table", cfunction(&scan_table), kStatic,
     "table(name, projection=None, predicate=None)\n--\n\n"
     "Construct a table scan with an optional finite list of plain column identifiers."},
    {"csv", cfunction(&scan_file<Kind::Csv, kCsvFormat, kCsvName>), kStatic,
     "csv(path, options=None)\n--\n\nConstruct a Phase 3 CSV batch source scan."},
    {"parquet", cfunction(&scan_file<Kind::Parquet, kParquetFormat, kParquetName>), kStatic,
     "parquet(path, options=None)\n--\n\nConstruct a Phase 3 Parquet batch source scan."},
    {"columnar_segment", cfunction(&scan_columnar_segment), kStatic,
     "columnar_segment(segment_id)\n--\n\nConstruct a V08 columnar segment scan descriptor."},
    {"lazyframe", cfunction(&scan_lazyframe), kStatic,
     "lazyframe(lazyframe)\n--\n\nConstruct a scan from a previously created local lazy plan."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* local_scan_type() {
  static PyTypeObject* type = nullptr;
  // Built on first use and kept for the life of the process. If make_type throws, the pointer is
  // still null and the next call tries again.
  if (type == nullptr) {
    type = record::make_type<LocalScanValue>(
        "database.LocalScan", "The complete local-only scan input algebra accepted by `Database.query_stream`.",
        nullptr, nullptr, scan_methods);
  }
  return type;
}

const LocalScanValue* local_scan_of(PyObject* object) {
  // Instances of a subclass pass too. The pointer returned reaches into the Python object, so the
  // caller must keep that object alive while using it.
  if (!PyObject_TypeCheck(object, local_scan_type())) return nullptr;
  return &record::as<LocalScanValue>(object).value;
}

// With name "t", no projection gives "SELECT * FROM t" and the columns a and b give "SELECT a, b
// FROM t". An empty list is refused, since it would leave nothing between SELECT and FROM.
std::string table_sql(std::string_view name, const std::optional<std::vector<std::string>>& projection) {
  check_identifier(name);
  if (!projection) return fmt::format("SELECT * FROM {}", name);
  if (projection->empty()) refuse("LocalScan.table projection must not be empty");
  for (const std::string& column : *projection) check_identifier(column);
  return fmt::format("SELECT {} FROM {}", fmt::join(*projection, ", "), name);
}

const LocalScanValue& local_scan_argument(PyObject* object) {
  const LocalScanValue* scan = local_scan_of(object);
  if (scan == nullptr) {
    PyErr_Format(PyExc_TypeError, "argument 'scan': '%.200s' object is not a LocalScan", Py_TYPE(object)->tp_name);
    error::throw_current();
  }
  return *scan;
}

std::shared_ptr<quivel_embedded::NativeSqlStream> open_table_scan(
    DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& database, const LocalScanValue& scan,
    const StreamOptionArguments& options) {
  const std::string text = table_sql(scan.target, scan.projection);
  // Preflight turns the text into a plan against this database first; if it fails, the error is
  // raised and no stream is opened.
  auto plan = error::value_or_raise(quivel_embedded::OwnedSqlStreamPlan::preflight(*database, text));
  return open_native_database_stream(state, database, std::move(plan), options);
}

// Must not be given a Table scan: the kind tests below end in Parquet, so a table name would be
// taken for a file path. Callers branch on Table beforehand.
dataframe::PyDataFrameStream open_batch_scan(DatabaseState& state,
                                             const std::shared_ptr<quivel_embedded::Database>& database,
                                             const LocalScanValue& scan, const StreamOptionArguments& options) {
  auto limit = quivel_embedded::resource_limit_option(options.resource_limit_bytes);
  if (!limit) raise_stream_error(limit.error());
  // Run only for its error; the computed deadline is dropped and the raw timeout is passed on at
  // the end. The byte limit comes first, so when both are invalid the limit's error is the one
  // raised.
  if (auto deadline = quivel_embedded::deadline_option(options.timeout); !deadline) {
    raise_stream_error(deadline.error());
  }
  const quivel_dataframe::StreamOptions limits{dataframe::kBatchesInFlight, dataframe::kDefaultBatchRows, *limit};
  quivel_dataframe::DataFrameStream stream = [&] {
    if (scan.kind == Kind::ColumnarSegment) {
      return error::value_or_raise(database->stream_columnar_segment_v08_by_id(scan.target, limits));
    }
    // The descriptor may be opened many times, and its plan is shared and const, so each stream
    // consumes a clone of its own.
    LogicalPlan plan = scan.kind == Kind::LazyFrame ? scan.plan->clone()
                       : scan.kind == Kind::Csv ? LogicalPlan(LogicalPlan::CsvScan{scan.target, {}, {}})
                                                : LogicalPlan(LogicalPlan::ParquetScan{scan.target, {}, {}});
    auto opened = quivel_dataframe::LazyFrame(std::move(plan)).collect_streaming(limits);
    if (!opened) throw dataframe::streaming_dataframe_err(opened.error());
    return *std::move(opened);
  }();
  // The stream takes the database's control and is entered in its registry, whichever branch
  // produced it.
  return dataframe::PyDataFrameStream::with_control_and_registry(std::move(stream), state.control,
                                                                 *state.dataframe_streams, options.timeout);
}

PyObject* database_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    // Arguments are parsed before the database is looked at, so a bad argument is reported first.
    // `scan` refers into the caller's LocalScan object, which the argument tuple or dict keeps
    // alive during the call.
    const QueryStreamCall call = query_stream_call(args, kwargs);
    const LocalScanValue& scan = *call.scan;
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      // The Python result type depends on the kind: a table gives a SQL result stream of rows,
      // everything else a DataFrame stream of batches.
      if (scan.kind == Kind::Table) return new_sql_result_stream(open_table_scan(state, db, scan, call.options));
      return dataframe::new_dataframe_stream(open_batch_scan(state, db, scan, call.options));
    });
  });
}

}  // namespace quivel_py
