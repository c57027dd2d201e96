#include "sql/executor/truncate.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/columnar/key_layout.h"
#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/hnsw_bridge.h"
#include "sql/storage/key.h"

namespace quivel_sql {

ExecutorResult<void> delete_keys(SqlTxn& txn, std::string_view prefix) {
  auto deleted = txn.delete_prefix(prefix);
  if (!deleted) return std::unexpected(ExecutorError::storage(std::move(deleted).error()));
  return {};
}

namespace {

// A columnar table keeps its rows as segments under keys of their own:
// left behind, they would stay readable after TRUNCATE, and unreachable
// forever after DROP TABLE. Every table is cleared of them, since a
// table's storage option does not tell whether a load ever wrote any.
ExecutorResult<void> delete_columnar_records(SqlTxn& txn, std::uint32_t table_id) {
  namespace key_layout = quivel_core::columnar::key_layout;
  for (const std::uint8_t family : {key_layout::kSegmentFamily, key_layout::kStatisticsFamily,
                                    key_layout::kRowGroupStatsFamily, key_layout::kStreamingFamily}) {
    QUIVEL_TRY(delete_keys(txn, key_layout::table_prefix(family, table_id)));
  }
  // The index is one exact key; a table without one gets no deletion.
  std::string index_key = key_layout::segment_index_key(table_id);
  auto index = from_kv(txn.kv().get(index_key));
  if (!index) return std::unexpected(ExecutorError::storage(std::move(index).error()));
  if (!*index) return {};
  auto deleted = from_kv(txn.kv().del(std::move(index_key)));
  if (!deleted) return std::unexpected(ExecutorError::storage(std::move(deleted).error()));
  return {};
}

}  // namespace

ExecutorResult<void> clear_table_data(SqlTxn& txn, const catalog::TxnCatalogView& view,
                                      const catalog::TableMetadata& table) {
  QUIVEL_TRY(delete_keys(txn, KeyEncoder::table_prefix(table.table_id)));
  QUIVEL_TRY(delete_keys(txn, KeyEncoder::sequence_key(table.table_id)));
  QUIVEL_TRY(delete_columnar_records(txn, table.table_id));
  // B-tree and full-text entries live under the index's prefix; a vector
  // index is a graph stored under its name.
  for (const catalog::IndexMetadata* index : view.get_indexes_for_table(table.name)) {
    if (index->method == ast::IndexMethod::Hnsw) {
      QUIVEL_TRY(hnsw_bridge::drop_stored(txn, index->name));
    } else {
      QUIVEL_TRY(delete_keys(txn, KeyEncoder::index_prefix(index->index_id)));
    }
  }
  return {};
}

ExecutorResult<void> ensure_not_referenced(const catalog::TxnCatalogView& view, const catalog::TableMetadata& table,
                                           std::string_view operation) {
  const std::vector<std::string> children = referencing_tables(view, table);
  if (children.empty()) return {};
  return std::unexpected(ExecutorError::invalid_operation(
      std::string(operation),
      fmt::format("table '{}' is referenced by a foreign key of '{}'", table.name, children.front())));
}

ExecutorResult<ExecutionResult> execute_truncate(SqlTxn& txn, const catalog::PersistentCatalog& shared,
                                                 const catalog::CatalogOverlay& overlay, std::string_view name) {
  const catalog::TxnCatalogView view(shared, overlay);
  const catalog::TableMetadata* table = view.get_table(name);
  if (table == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(name)});
  if (table->table_type == catalog::TableType::View) {
    return std::unexpected(ExecutorError::invalid_operation("TRUNCATE", fmt::format("'{}' is a view", name)));
  }
  QUIVEL_TRY(ensure_not_referenced(view, *table, "TRUNCATE"));
  QUIVEL_TRY(clear_table_data(txn, view, *table));
  // The definitions stay: each vector index is stored again, over no rows.
  for (const catalog::IndexMetadata* index : view.get_indexes_for_table(table->name)) {
    if (index->method == ast::IndexMethod::Hnsw) QUIVEL_TRY(HnswBridge::create_index(txn, *table, *index));
  }
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
