#include "sql/executor/create_index.h"

#include <absl/functional/function_ref.h>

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
#include "sql/executor/fts_bridge.h"
#include "sql/executor/hnsw_bridge.h"
#include "sql/storage/index.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

bool is_ordered(const catalog::IndexMetadata& index) {
  return !index.method || *index.method == ast::IndexMethod::BTree;
}

bool is_full_text(const catalog::IndexMetadata& index) { return index.method == ast::IndexMethod::Fts; }

bool is_vector(const catalog::IndexMetadata& index) { return index.method == ast::IndexMethod::Hnsw; }

// A graph of the name may be stored without a catalog index: a named index
// made outside SQL. Saving over it would replace it, so the name counts as
// taken.
ExecutorResult<bool> name_taken(SqlTxn& txn, const catalog::TxnCatalogView& view,
                                const catalog::IndexMetadata& index) {
  if (view.get_index(index.name) != nullptr) return true;
  if (!is_vector(index)) return false;
  return hnsw_bridge::stored(txn, index.name);
}

// The type the full-text check compares with TEXT; a definition without
// a column has none, which no check accepts.
ResolvedType first_column_type(const catalog::TableMetadata& table, const catalog::IndexMetadata& index) {
  if (index.column_indices.empty()) return ResolvedType::Null{};
  return table.columns[index.column_indices.front()].data_type;
}

// Writes what `fill` gathered from the rows `for_each_stored_row` handed
// to `each`, also after a failure: the entries of the rows before it stay,
// as they would have row by row. The first failure is returned;
// `entry_error` words a failed write.
ExecutorResult<void> fill_from_stored_rows(SqlTxn& txn, const catalog::TableMetadata& table, IndexFill& fill,
                                           absl::FunctionRef<ExecutorError(StorageError)> entry_error,
                                           absl::FunctionRef<ExecutorResult<void>(const TableRow&)> each) {
  ExecutorResult<void> read = for_each_stored_row(txn, table, each);
  if (auto flushed = fill.flush(); !flushed) return std::unexpected(entry_error(std::move(flushed).error()));
  return read;
}

}  // namespace

ExecutorResult<void> for_each_stored_row(SqlTxn& txn, const catalog::TableMetadata& table,
                                         absl::FunctionRef<ExecutorResult<void>(const TableRow&)> each) {
  constexpr std::uint64_t kLastRowId = std::numeric_limits<std::uint64_t>::max();
  TableStorage rows = txn.table(table);
  // Each batch decodes its rows into this one, over the last row's values.
  TableRow row;
  std::uint64_t start = 0;
  for (;;) {
    auto batch = rows.range_scan(start, kLastRowId);
    if (!batch) return std::unexpected(ExecutorError::storage(std::move(batch).error()));
    std::size_t taken = 0;
    for (; taken < kTablePageRows; ++taken) {
      auto found = batch->next_into(row);
      if (!found) return std::unexpected(ExecutorError::storage(std::move(found).error()));
      if (!*found) break;
      QUIVEL_TRY(each(row));
      // Stops after the largest row id, where start + 1 would wrap.
      if (row.row_id == kLastRowId) return {};
      start = row.row_id + 1;
    }
    if (taken == 0) return {};
  }
}

ExecutorResult<void> build_index_for_existing_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                   const catalog::IndexMetadata& index) {
  IndexStorage entries(index, txn.kv());
  auto opened = IndexFill::open(entries);
  if (!opened) return std::unexpected(map_index_error(index, std::move(opened).error()));
  // The fill compares rows of this snapshot only. A transaction that does
  // not know the index yet may write a row holding a value of one of them,
  // so a unique index's commit fails when any row changed since.
  if (index.unique) {
    QUIVEL_TRY(from_core(quivel_core::guard_prefix(txn.kv(), KeyEncoder::table_prefix(table.table_id))));
  }
  const auto entry_error = [&](StorageError e) { return map_index_error(index, std::move(e)); };
  return fill_from_stored_rows(txn, table, *opened, entry_error, [&](const TableRow& row) -> ExecutorResult<void> {
    if (unique_key_incomplete(index, row.values)) return {};
    if (auto added = opened->add(row.values, row.row_id); !added) {
      return std::unexpected(map_index_error(index, std::move(added).error()));
    }
    return {};
  });
}

ExecutorResult<void> build_fts_index_for_existing_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                       const catalog::IndexMetadata& index) {
  FtsIndexFill fill(txn, index);
  // Written also after a failure, as fill_from_stored_rows does.
  ExecutorResult<void> read = for_each_stored_row(txn, table, [&](const TableRow& row) { return fill.add(row); });
  QUIVEL_TRY(fill.flush());
  return read;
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
  QUIVEL_TRY_ASSIGN(const bool taken, name_taken(txn, view, index));
  if (taken) {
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
  if (is_full_text(index)) {
    QUIVEL_TRY(FtsBridge::prepare(index));
    QUIVEL_TRY(FtsBridge::validate(index, first_column_type(*table, index)));
    QUIVEL_TRY(build_fts_index_for_existing_rows(txn, *table, index));
  }
  if (is_vector(index)) QUIVEL_TRY(HnswBridge::create_index(txn, *table, index));
  QUIVEL_TRY(ddl::from_catalog(catalog::PersistentCatalog::persist_create_index(
      txn.kv(), index, shared.cache().last_table_id, shared.cache().last_index_id)));
  catalog::IndexFqn key = catalog::IndexFqn::from(index);
  overlay.add_index(std::move(key), std::move(index));
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
