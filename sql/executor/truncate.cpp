#include "sql/executor/truncate.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/storage/key.h"

namespace quivel_sql {

ExecutorResult<void> delete_keys(SqlTxn& txn, std::string_view prefix) {
  auto deleted = txn.delete_prefix(prefix);
  if (!deleted) return std::unexpected(ExecutorError::storage(std::move(deleted).error()));
  return {};
}

ExecutorResult<void> clear_table_data(SqlTxn& txn, const catalog::TxnCatalogView& view,
                                      const catalog::TableMetadata& table) {
  QUIVEL_TRY(delete_keys(txn, KeyEncoder::table_prefix(table.table_id)));
  QUIVEL_TRY(delete_keys(txn, KeyEncoder::sequence_key(table.table_id)));
  // Every kind of index, full-text and vector ones included, keeps what it
  // stores under its index prefix in this build.
  for (const catalog::IndexMetadata* index : view.get_indexes_for_table(table.name)) {
    QUIVEL_TRY(delete_keys(txn, KeyEncoder::index_prefix(index->index_id)));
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
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
