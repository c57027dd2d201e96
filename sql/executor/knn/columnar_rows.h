#pragma once

// What a nearest-neighbour query's exact path does over a columnar table: the
// scan that reads what the SELECT list, the WHERE predicate and the
// scoring need, and the re-read of the k kept rows by row id, which
// decodes only the SELECT list's columns of the row groups that hold
// them, each group once. A columnar table never has an index to search.

#include <cstddef>
#include <span>
#include <vector>

#include "core/columnar/segment_v2_record_batch.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/knn/heap_entry.h"
#include "sql/executor/query/pipeline.h"
#include "sql/executor/row.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::knn {

// The table's rows that pass the filter, full-width (columns not read are
// NULL), with `vector_column` always read. A filter holding a subquery is
// left to the caller, which evaluates every row with the statement's
// context; any other filter runs inside the scan and may skip row groups.
ExecutorResult<std::vector<Row>> columnar_heap_rows(const query::ExecutionContext& ctx,
                                                    const catalog::TableMetadata& table, const KnnContext& knn,
                                                    std::size_t vector_column);

// One row per entry, in entry order, with the entry's row id: the row
// read again from its segment (row id >> 44) at its offset (the lower 44
// bits), with only the projection's columns set.
ExecutorResult<std::vector<Row>> fetch_columnar_rows_by_id(SqlTxn& txn, const catalog::TableMetadata& table,
                                                           const Projection& projection,
                                                           const std::vector<HeapEntry>& entries);

// Row `row` of a decoded group as a full-width row, the group's j-th
// column holding table column positions[j].
ExecutorResult<std::vector<SqlValue>> build_row_from_batch(const quivel_core::columnar::segment_v2::RecordBatch& batch,
                                                           std::span<const std::size_t> positions, std::size_t row,
                                                           const std::vector<catalog::ColumnMetadata>& columns);

}  // namespace quivel_sql::knn
