/*
 * Turns ranked entries into rows in the same order, from the values they carry or by a second
 * read.
 */
#include "sql/executor/knn/materialize.h"

#include <utility>

#include "sql/executor/knn/columnar_rows.h"

namespace quivel_sql::knn {

ExecutorResult<std::vector<Row>> materialize_rows_by_id(SqlTxn& txn, const catalog::TableMetadata& table,
                                                        const Projection& projection, std::vector<HeapEntry> entries) {
  if (entries.empty()) return std::vector<Row>{};
  // The second read splits the row id into segment and offset: (2 << 44) + 5 means segment 2,
  // offset 5.
  if (table.storage_options.storage_type == catalog::StorageType::Columnar &&
      table.storage_options.row_id_mode == catalog::RowIdMode::Direct) {
    return fetch_columnar_rows_by_id(txn, table, projection, entries);
  }
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (auto& entry : entries) rows.push_back(Row{entry.row_id, std::move(entry.values)});
  return rows;
}

}  // namespace quivel_sql::knn
