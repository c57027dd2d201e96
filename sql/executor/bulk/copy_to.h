#pragma once

// COPY table TO and COPY (query) TO: a table's stored rows, or a finished
// query result, written as CSV or Parquet into a file or as CSV onto
// standard output. A file is put in place only whole (copy_output_file.h);
// on standard output the lines already written stay written when a later
// one fails. Written over SqlTxn and Catalog like COPY FROM, so that a
// script's transaction and the auto-commit road run the same steps and the
// export sees the rows as its transaction sees them.

#include <string_view>

#include <cstdint>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/byte_sink.h"
#include "sql/executor/bulk/copy_options.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

// Writes every row of the table to `destination` ("-" for standard
// output); the result is the number of data rows written. A row table's
// rows come by ascending row id, each with all of its stored values; a
// columnar table's in segment and row order, every column.
ExecutorResult<ExecutionResult> execute_copy_to(SqlTxn& txn, const catalog::Catalog& catalog,
                                                std::string_view table_name, std::string_view destination,
                                                CopyFormat format, bool header, const CopySecurityConfig& config);

// The same rows and lines as a CSV export of `table`, into the caller's
// sink: each line's text and its line feed as two chunks (no chunk for an
// empty text), then one flush. A sink's failure is BulkLoad with its text;
// what it took before stays with it. The result is the number of rows.
ExecutorResult<std::uint64_t> export_table_csv(SqlTxn& txn, const catalog::TableMetadata& table, bool header,
                                               ByteSink& sink);

// Writes the rows of `result` in result order, the header from its column
// names and the Parquet schema from its column types. Standard output gets
// one write per line, so other output of the process never splits a line.
ExecutorResult<ExecutionResult> execute_copy_query_to(const QueryResult& result, std::string_view destination,
                                                      CopyFormat format, bool header,
                                                      const CopySecurityConfig& config);

// COPY (query) TO once its query has run: `source` must be a query result
// ("query source did not return rows" otherwise).
ExecutorResult<ExecutionResult> export_query_source(const ExecutionResult& source, const logical_plan::Copy& plan,
                                                    CopyFormat format);

}  // namespace quivel_sql::bulk
