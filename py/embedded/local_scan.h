#pragma once

// The Python class LocalScan (submodule `database`): the immutable
// descriptor of one input a database streams without a SQL text of the
// caller's own: a table (a row stream through the SQL streaming road), a
// CSV or Parquet file, a columnar segment or a lazy plan (DataFrame batch
// streams).
// Instances come only from its static methods, which check what they can
// without touching any file or table.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_dataframe {
class LogicalPlan;
}  // namespace quivel_dataframe

namespace quivel_embedded {
class Database;
class NativeSqlStream;
}  // namespace quivel_embedded

namespace quivel_py {

namespace dataframe {
struct PyDataFrameStream;
}  // namespace dataframe

struct DatabaseState;
struct StreamOptionArguments;

struct LocalScanValue {
  enum class Kind : std::uint8_t { Table, Csv, Parquet, ColumnarSegment, LazyFrame };
  Kind kind = Kind::Table;
  // The table name, the file path or the segment id.
  std::string target;
  // Table scans only, kept as given (possibly empty).
  std::optional<std::vector<std::string>> projection;
  // Lazy plan scans only: a copy of the lazy frame's plan, made when the
  // scan was built and never changed, so that every stream runs a copy.
  // The frame's control is not kept: the scan opens on any database.
  std::shared_ptr<const quivel_dataframe::LogicalPlan> plan;
};

PyTypeObject* local_scan_type();

// The descriptor of a LocalScan object; null for any other object.
const LocalScanValue* local_scan_of(PyObject* object);

// The `scan` argument's descriptor; TypeError for any other object.
const LocalScanValue& local_scan_argument(PyObject* object);

// The row stream of a table scan on the open database, as query_stream
// opens it.
std::shared_ptr<quivel_embedded::NativeSqlStream> open_table_scan(
    DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& database, const LocalScanValue& scan,
    const StreamOptionArguments& options);

// The DataFrame stream of any other scan on the open database, entered in
// its registry. The byte limit and the timeout are checked before any
// file, plan or segment is opened; the deadline counts from the moment the
// stream is open.
dataframe::PyDataFrameStream open_batch_scan(DatabaseState& state,
                                             const std::shared_ptr<quivel_embedded::Database>& database,
                                             const LocalScanValue& scan, const StreamOptionArguments& options);

// The SQL text of a table scan, "SELECT {} FROM {}", every name checked
// again here; a refusal is raised with the code "unsupported_streaming_scan".
std::string table_sql(std::string_view name, const std::optional<std::vector<std::string>>& projection);

}  // namespace quivel_py
