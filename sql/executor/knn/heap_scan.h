#pragma once

// The exact answer to a nearest-neighbour query: every row of the table
// read once, filtered, scored, and kept only while it ranks among the k
// best seen so far.

#include <cstddef>
#include <span>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/knn/heap_entry.h"
#include "sql/executor/query/pipeline.h"

namespace quivel_sql::knn {

// Whether the row passes the WHERE predicate: only a Boolean true keeps
// it; false, NULL and values of other kinds drop it.
ExecutorResult<bool> evaluate_filter(const query::ExecutionContext& ctx, const TypedExpr& filter,
                                     std::span<const SqlValue> values);

// At most k entries, the best of the table's rows that pass the context's
// filter, in rank order; of rows with equal scores the earlier row ids are
// kept and come first, as in a stable sort of the whole table. `position`
// is the table's vector column. A row table's rows stream from the table
// scan, so besides the k kept only the row in hand is held (the whole
// table only while a filter's subquery needs it read first); a columnar
// table's scan returns its matching rows at once.
ExecutorResult<std::vector<HeapEntry>> execute_heap_scan(const query::ExecutionContext& ctx,
                                                         const catalog::TableMetadata& table,
                                                         const KnnContext& knn, std::size_t position);

}  // namespace quivel_sql::knn
