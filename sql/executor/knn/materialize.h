#pragma once

// The ranked entries of a nearest-neighbour query turned back into the
// table rows they were scored from, ready for projection.

#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/executor/knn/heap_entry.h"
#include "sql/executor/row.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::knn {

// One row per entry, in entry order, with the entry's row id. The entries
// of a row table, and of a columnar one in row-id mode None (whose ids
// name no stored row), hold the rows as they were read; a columnar
// table's rows in Direct mode are read again by id, for the projection's
// columns alone.
ExecutorResult<std::vector<Row>> materialize_rows_by_id(SqlTxn& txn, const catalog::TableMetadata& table,
                                                        const Projection& projection, std::vector<HeapEntry> entries);

}  // namespace quivel_sql::knn
