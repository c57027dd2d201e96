#include "sql/executor/bulk/bulk_load_row.h"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/row_writers.h"

namespace quivel_sql::bulk {

ExecutorResult<std::uint64_t> bulk_load_row(SqlTxn& txn, const catalog::Catalog& catalog,
                                            const catalog::TableMetadata& table, BulkReader& reader) {
  const std::size_t width = table.columns.size();
  // Asked once: most tables have neither a CHECK nor a FOREIGN KEY.
  const bool constrained = has_row_constraints(table);
  std::uint64_t loaded = 0;
  for (;;) {
    QUIVEL_TRY_ASSIGN(std::optional<RowBatch> batch, reader.next_batch(kRowLoadBatchRows));
    if (!batch) break;
    if (batch->empty()) continue;
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const std::vector<SqlValue>& row = (*batch)[i];
      if (row.size() != width) {
        return std::unexpected(
            ExecutorError::BulkLoad{fmt::format("row has {} columns, expected {}", row.size(), width)});
      }
      // The batch's earlier rows are not stored yet: a row referencing one
      // of them finds it among these.
      if (constrained) QUIVEL_TRY(validate_row(txn, catalog, table, row, std::span(batch->data(), i)));
    }
    loaded += batch->size();
    QUIVEL_TRY_ASSIGN(std::vector<TableRow> stored, write_new_rows(txn, table, std::move(*batch)));
    QUIVEL_TRY(add_index_entries(txn, catalog, table, stored));
  }
  // An empty source still stages an empty batch into each vector index, so
  // a load that would fail on an index fails without rows too.
  if (loaded == 0) QUIVEL_TRY(add_index_entries(txn, catalog, table, {}));
  return loaded;
}

}  // namespace quivel_sql::bulk
