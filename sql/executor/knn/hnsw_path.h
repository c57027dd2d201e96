#pragma once

// The HNSW road of a nearest-neighbour query. Over a row table with an
// HNSW index on the query's column and more rows than a threshold, the
// graph proposes candidate rows, which are fetched, filtered and scored
// exactly as the exact scan scores them; a filtered query asks for more
// candidates than it needs, widens while the graph keeps giving full
// answers, and hands over to the exact scan once the graph runs dry
// before k rows passed. Below the threshold reading every row costs less
// than loading the graph.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/knn/heap_entry.h"
#include "sql/executor/query/pipeline.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::knn {

// The table's first HNSW index, in catalog order, over the column: by its
// column names, or by its first position naming a column of that name.
const catalog::IndexMetadata* find_hnsw_index(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                              std::string_view column);

// The row count above which the index answers: max(1024,
// (((max(k, 10) * 8192) / 10) * 128) / d) in saturating 64-bit
// arithmetic, d the column's dimension (at least 1; 128 for a column that
// is not a vector).
std::uint64_t hnsw_threshold(std::uint64_t k, const ResolvedType& column_type);

// Whether the table holds more rows than `threshold`, reading at most
// threshold + 1 of them.
ExecutorResult<bool> table_exceeds_hnsw_threshold(SqlTxn& txn, const catalog::TableMetadata& table,
                                                  std::uint64_t threshold);

// The index to search for the query, none for the exact scan. The index's
// metric is not compared with the query's: the query re-scores the
// candidates with its own.
ExecutorResult<const catalog::IndexMetadata*> selected_hnsw_index(SqlTxn& txn, const catalog::Catalog& catalog,
                                                                  const catalog::TableMetadata& table,
                                                                  const KnnContext& knn);

// At most k entries in rank order, through the index's graph: the
// database's cached copy while it is current, else one loaded into the
// transaction's HNSW map, where later statements find it. Without a
// filter the answer may hold fewer than k rows; with one, the exact scan
// answers when the graph cannot give k passing rows.
ExecutorResult<std::vector<HeapEntry>> execute_hnsw_search(const query::ExecutionContext& ctx,
                                                           const catalog::TableMetadata& table,
                                                           const catalog::IndexMetadata& index, const KnnContext& knn,
                                                           std::size_t position);

}  // namespace quivel_sql::knn
