#pragma once

// What COPY TO in the Parquet format makes of rows: one Arrow record batch
// whose schema follows the SQL columns, and the Parquet file written from
// it. Seven SQL types have a Parquet column (INTEGER, BIGINT, FLOAT,
// DOUBLE, TEXT, BLOB, BOOLEAN); a column of any other type refuses the
// export before a value is looked at. Values are taken as they are: an
// INTEGER value in a BIGINT column is a mismatch, never widened.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::bulk {

using NamedType = std::pair<std::string, ResolvedType>;

// The batch of a table's rows, its columns in declaration order.
ExecutorResult<std::shared_ptr<arrow::RecordBatch>> parquet_batch(const std::vector<catalog::ColumnMetadata>& columns,
                                                                  const RowBatch& rows);

// One nullable field per column, named as the column, without metadata; an
// unexportable type fails with UnsupportedFormat "COPY TO Parquet does not
// support {name} columns". A missing value (a short row) or NULL is a null
// entry, values past the columns are ignored, and a value of another
// variant than the column's is BulkLoad "{type} value mismatch", the first
// in column order and then in row order.
ExecutorResult<std::shared_ptr<arrow::RecordBatch>> parquet_batch_from_columns(const std::vector<NamedType>& columns,
                                                                               const RowBatch& rows);

// Writes `batch` as a Parquet file into the open file `fd` with the
// writer's default properties and the Arrow schema stored in the file. The
// writer works on a duplicate of the descriptor, so `fd` stays open (and
// any lock on it held) when it closes. Failures are BulkLoad with the
// writer's text.
ExecutorResult<void> write_parquet_file(int fd, const arrow::RecordBatch& batch);

}  // namespace quivel_sql::bulk
