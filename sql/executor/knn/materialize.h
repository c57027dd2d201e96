#pragma once

// The ranked entries of a nearest-neighbour query turned back into the
// table rows they were scored from, ready for projection.

#include <vector>

#include "sql/executor/knn/heap_entry.h"
#include "sql/executor/row.h"

namespace quivel_sql::knn {

// One row per entry, in entry order, with the entry's row id and values: a
// row table's entries hold the rows as they were read.
std::vector<Row> materialize_rows_by_id(std::vector<HeapEntry> entries);

}  // namespace quivel_sql::knn
