#pragma once

// COPY table FROM a file or standard input, once the planner has checked
// the statement's shape: the options decide the format and the header,
// the path passes the file-access policy and is opened once, the source's
// columns are compared with the table's, and the table's loader stores
// the rows. Written over SqlTxn and Catalog, so that a script's
// transaction (through its catalog view) and the auto-commit road (through
// the shared catalog) run the same steps; nothing is committed here.

#include <memory>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/executor/bulk/copy_options.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

// The source text of the standard streams.
inline constexpr std::string_view kStandardStream = "-";

// A COPY plan of direction FROM: a query source is refused before
// anything is read; the format and header come from the options.
ExecutorResult<ExecutionResult> execute_copy_from(SqlTxn& txn, const catalog::Catalog& catalog,
                                                  const logical_plan::Copy& plan);

// Loads `source` ("-" for standard input) into the table; the result is
// the number of rows stored.
ExecutorResult<ExecutionResult> execute_copy(SqlTxn& txn, const catalog::Catalog& catalog,
                                             std::string_view table_name, std::string_view source, CopyFormat format,
                                             bool header, const CopySecurityConfig& config);

// The table a COPY of `direction` names: a copy of its metadata, or
// TableNotFound, or the refusal of a view.
ExecutorResult<catalog::TableMetadata> copy_table(const catalog::Catalog& catalog, std::string_view table_name,
                                                  ast::CopyDirection direction);

// CSV bytes from a caller's source, as COPY FROM STDIN reads them, into
// the table as `catalog` holds it. A row table's full-text and vector
// indexes are filled with its other indexes; a columnar table keeps none.
// The result is the number of rows stored; nothing is committed here.
ExecutorResult<ExecutionResult> execute_copy_from_csv_reader(SqlTxn& txn, const catalog::Catalog& catalog,
                                                             std::string_view table_name,
                                                             std::unique_ptr<ByteSource> source, bool header);

// The source's columns against the table's: the same count, then position
// by position a type equal to the column's or castable to it (vectors of
// the same dimension and metric), and a name equal byte for byte. A field
// without a type or a name passes that test.
ExecutorResult<void> validate_schema(const std::vector<CopyField>& fields,
                                     const std::vector<catalog::ColumnMetadata>& columns);

}  // namespace quivel_sql::bulk
