/*
 * Removes a table, a view or an index within the caller's transaction. Each path resolves the name
 * through a view of the shared catalog combined with the transaction's overlay, makes its checks,
 * then deletes the stored keys and the catalog record through the transaction. The overlay records
 * the drop last, so a step that fails returns before the overlay lists an object as gone.
 */
#include "sql/executor/drop.h"

#include <fmt/format.h>

#include <string>

#include "core/try.h"
#include "sql/executor/catalog_persistence.h"
#include "sql/executor/create_table.h"
#include "sql/executor/dependent_views.h"
#include "sql/executor/hnsw_bridge.h"
#include "sql/executor/sequence.h"
#include "sql/executor/truncate.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

using catalog::TableMetadata;

constexpr std::string_view kDefault = "default";

// DROP TABLE and DROP INDEX reach only the default catalog and namespace;
// anything elsewhere counts as absent for them.
template <class Object>
bool in_default_namespace(const Object& object) {
  return object.catalog_name == kDefault && object.namespace_name == kDefault;
}

}  // namespace

ExecutorResult<ExecutionResult> execute_drop_table_in_txn(const catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                          catalog::CatalogOverlay& overlay, std::string_view name,
                                                          bool if_exists) {
  const catalog::TxnCatalogView view(shared, overlay);
  const TableMetadata* table = view.get_table(name);
  // A table outside the default namespace leaves the same way as a missing one: with IF EXISTS the
  // statement succeeds and touches nothing, otherwise it answers TableNotFound.
  if (table == nullptr || !in_default_namespace(*table)) {
    if (if_exists) return ExecutionResult::Success{};
    return std::unexpected(ExecutorError::TableNotFound{std::string(name)});
  }
  if (table->table_type == catalog::TableType::View) {
    return std::unexpected(
        ExecutorError::invalid_operation("DROP TABLE", fmt::format("'{}' is a view; use DROP VIEW", name)));
  }
  // Both refusals come before the first deletion, so a table that is still depended on keeps its
  // rows and its record.
  QUIVEL_TRY(ensure_no_dependent_views(view, name));
  QUIVEL_TRY(ensure_not_referenced(view, *table, "DROP TABLE"));
  // Rows and owned sequences go first because both calls read `table`, which may no longer be
  // valid once the overlay has recorded the drop.
  QUIVEL_TRY(clear_table_data(txn, view, *table));
  QUIVEL_TRY(sequence::drop_owned_by(txn.kv(), *table));
  // The overlay may own `table`: nothing reads it from here on.
  const catalog::TableFqn key = catalog::TableFqn::create(kDefault, kDefault, name);
  QUIVEL_TRY(ddl::from_catalog(catalog::PersistentCatalog::persist_drop_table(txn.kv(), key)));
  overlay.drop_table(key);
  return ExecutionResult::Success{};
}

ExecutorResult<ExecutionResult> execute_drop_view_in_txn(const catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                         catalog::CatalogOverlay& overlay, std::string_view name,
                                                         bool if_exists) {
  const catalog::TxnCatalogView view(shared, overlay);
  const TableMetadata* found = view.get_table(name);
  if (found == nullptr) {
    if (if_exists) return ExecutionResult::Success{};
    return std::unexpected(ExecutorError::TableNotFound{std::string(name)});
  }
  if (found->table_type != catalog::TableType::View) {
    return std::unexpected(ExecutorError::invalid_operation("DROP VIEW", fmt::format("'{}' is not a view", name)));
  }
  QUIVEL_TRY(ensure_no_dependent_views(view, name));
  // A view has no rows, indexes or counter: its record is all there is.
  QUIVEL_TRY(ddl::persistence::delete_table(txn.kv(), *found));
  // Built from the entry's own names, since this path does not require the default namespace, and
  // before overlay.drop_table, after which `found` is not read.
  const catalog::TableFqn key = catalog::TableFqn::from(*found);
  overlay.drop_table(key);
  return ExecutionResult::Success{};
}

ExecutorResult<ExecutionResult> execute_drop_index_in_txn(const catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                          catalog::CatalogOverlay& overlay, std::string_view name,
                                                          bool if_exists) {
  // Refused whether or not it exists: the key index goes with its table.
  if (name.starts_with(kPrimaryKeyIndexPrefix)) {
    return std::unexpected(ExecutorError::invalid_operation(
        "DROP INDEX", "Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE"));
  }
  const catalog::TxnCatalogView view(shared, overlay);
  const catalog::IndexMetadata* index = view.get_index(name);
  if (index == nullptr || !in_default_namespace(*index)) {
    if (if_exists) return ExecutionResult::Success{};
    return std::unexpected(ExecutorError::IndexNotFound{std::string(name)});
  }
  // An HNSW index is taken down by its bridge. The entries of the other methods lie under a key
  // prefix made from the index id, so deleting that prefix empties them.
  if (index->method == ast::IndexMethod::Hnsw) {
    QUIVEL_TRY(HnswBridge::drop_index(txn, name, if_exists));
  } else {
    QUIVEL_TRY(delete_keys(txn, KeyEncoder::index_prefix(index->index_id)));
  }
  // The key includes the owning table's name, which the statement does not give, so it is taken
  // from the metadata while `index` is still valid.
  const catalog::IndexFqn key = catalog::IndexFqn::create(kDefault, kDefault, index->table, name);
  QUIVEL_TRY(ddl::from_catalog(catalog::PersistentCatalog::persist_drop_index(txn.kv(), key)));
  overlay.drop_index(key);
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
