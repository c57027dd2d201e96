#pragma once

// Reading a row-storage table. The pipeline streams it: a scan reads the
// next row from the table's range scan only when it is pulled, so a query
// that stops early (LIMIT) reads no further, and a row that fails to read
// fails the query when, and only if, it is reached.

#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/column_bounds.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/storage/bridge.h"

namespace quivel_sql::query {

// The table's rows in ascending row id, with their stored ids, under the
// table's columns. The scan reads through `txn` and borrows the columns of
// `table`, both of which outlive it.
ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table);
// The same decoding only the columns `read` marks and leaving the others
// NULL, for a pipeline none of whose operators reads them; empty: every
// column.
ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table,
                                               std::vector<bool> read);

// `input` with the rows its bounds say are not TRUE dropped, as a
// BoundsPrefilter drops them. Over a table scan opened by open_table_scan
// that has handed out nothing yet, in a transaction that cannot write, the
// rows are read ahead in rounds on the calling thread and decoded and
// tested on others, or, where its scans may step on several threads, past
// the first round read by the others too, a stretch of row ids each; rows,
// their order and every error stay the scan's.
RowIteratorPtr drop_out_of_bounds(SqlTxn& txn, ColumnBounds bounds, RowIteratorPtr input);

// Every row of the table at once, for the callers that need them all.
ExecutorResult<std::vector<Row>> execute_scan(SqlTxn& txn, const catalog::TableMetadata& table);

}  // namespace quivel_sql::query
