#include "sql/executor/create_index.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/range_guard.h"
#include "core/try.h"
#include "sql/executor/catalog_persistence.h"
#include "sql/executor/create_table.h"
#include "sql/executor/dml_helpers.h"
#include "sql/storage/index.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

// Full-text and vector indexes are not maintained by the row writers in
// this build, so they get no entries here either.
bool is_ordered(const catalog::IndexMetadata& index) {
  return !index.method || *index.method == ast::IndexMethod::BTree;
}

}  // namespace

ExecutorResult<void> build_index_for_existing_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                   const catalog::IndexMetadata& index) {
  IndexStorage entries(index, txn.kv());
  auto opened = IndexFill::open(entries);
  if (!opened) return std::unexpected(map_index_error(index, std::move(opened).error()));
  IndexFill& fill = *opened;
  // The fill compares rows of this snapshot only. A transaction that does
  // not know the index yet may write a row holding a value of one of them,
  // so a unique index's commit fails when any row changed since.
  if (index.unique) {
    QUIVEL_TRY(from_core(quivel_core::guard_prefix(txn.kv(), KeyEncoder::table_prefix(table.table_id))));
  }
  // The entries gathered before a failure are written all the same, as
  // the rows before it would have been one by one.
  auto written = [&](std::optional<ExecutorError> failure) -> ExecutorResult<void> {
    if (auto flushed = fill.flush(); !flushed) return std::unexpected(map_index_error(index, std::move(flushed).error()));
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  };
  TableStorage rows = txn.table(table);
  // Each batch decodes its rows into this one, over the last row's values.
  TableRow row;
  std::uint64_t last = 0;
  // Stops after the largest row id too, where last + 1 would wrap.
  while (last != std::numeric_limits<std::uint64_t>::max()) {
    auto batch = rows.range_scan(last + 1, std::numeric_limits<std::uint64_t>::max());
    if (!batch) return written(ExecutorError::storage(std::move(batch).error()));
    std::size_t taken = 0;
    for (; taken < kTablePageRows; ++taken) {
      auto found = batch->next_into(row);
      if (!found) return written(ExecutorError::storage(std::move(found).error()));
      if (!*found) break;
      last = row.row_id;
      if (unique_key_incomplete(index, row.values)) continue;
      if (auto added = fill.add(row.values, row.row_id); !added) {
        return written(map_index_error(index, std::move(added).error()));
      }
    }
    if (taken == 0) break;
  }
  return written(std::nullopt);
}

ExecutorResult<ExecutionResult> execute_create_index_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                            catalog::CatalogOverlay& overlay,
                                                            catalog::IndexMetadata index, bool if_not_exists) {
  // Before the existence test, so that IF NOT EXISTS does not hide it.
  if (index.name.starts_with(kPrimaryKeyIndexPrefix)) {
    return std::unexpected(ExecutorError::InvalidIndexName{
        index.name, "Index names starting with '__pk_' are reserved for PRIMARY KEY"});
  }
  const catalog::TxnCatalogView view(shared, overlay);
  // Index names are unique across all tables.
  if (view.get_index(index.name) != nullptr) {
    if (if_not_exists) return ExecutionResult::Success{};
    return std::unexpected(ExecutorError::IndexAlreadyExists{index.name});
  }
  const catalog::TableMetadata* table = view.get_table(index.table);
  if (table == nullptr) return std::unexpected(ExecutorError::TableNotFound{index.table});
  index.catalog_name = table->catalog_name;
  index.namespace_name = table->namespace_name;
  QUIVEL_TRY_ASSIGN(index.column_indices, resolve_column_indices(*table, index.columns));
  // Refused before the id is drawn: an index over keys the encoding cannot
  // write would make every later INSERT fail.
  const bool ordered = is_ordered(index);
  if (ordered) QUIVEL_TRY(ensure_indexable_columns(table->columns, index.column_indices, "CREATE INDEX"));

  // Drawn from the shared counter and never given back, as CREATE TABLE does.
  index.index_id = ++shared.cache().last_index_id;
  if (ordered) QUIVEL_TRY(build_index_for_existing_rows(txn, *table, index));
  QUIVEL_TRY(ddl::from_catalog(catalog::PersistentCatalog::persist_create_index(
      txn.kv(), index, shared.cache().last_table_id, shared.cache().last_index_id)));
  catalog::IndexFqn key = catalog::IndexFqn::from(index);
  overlay.add_index(std::move(key), std::move(index));
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
