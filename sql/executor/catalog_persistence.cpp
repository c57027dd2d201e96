/*
 * Turns catalog metadata into stored records and puts or deletes them in the caller's transaction,
 * which this code neither commits nor rolls back. Encoding failures pass through map_catalog_error
 * and store failures through from_core, so callers see one error type.
 */
#include "sql/executor/catalog_persistence.h"

#include <utility>

#include "core/try.h"
#include "sql/catalog/keys.h"
#include "sql/catalog/records.h"

namespace quivel_sql::ddl {

namespace {

constexpr std::string_view kOperation = "CatalogPersistence";

}  // namespace

ExecutorError map_catalog_error(catalog::CatalogError error) {
  using catalog::CatalogError;
  if (const auto* kv = error.get_if<CatalogError::Kv>()) return ExecutorError::core(kv->error);
  if (const auto* s = error.get_if<CatalogError::Serialize>()) {
    return ExecutorError::invalid_operation(std::string(kOperation), s->message);
  }
  // Kv and Serialize are ruled out above, so the pointer is used untested; a further kind of error
  // needs its own branch before this line.
  return ExecutorError::invalid_operation(std::string(kOperation), error.get_if<CatalogError::InvalidKey>()->text);
}

namespace persistence {

ExecutorResult<void> persist_table(quivel_core::KVTransaction& txn, const catalog::TableMetadata& table) {
  QUIVEL_TRY_ASSIGN(catalog::PersistedTableMeta record, from_catalog(catalog::PersistedTableMeta::from(table)));
  return from_core(txn.put(catalog::table_key(catalog::TableFqn::from(table)), catalog::serialize_table_meta(record)));
}

ExecutorResult<void> persist_index(quivel_core::KVTransaction& txn, const catalog::IndexMetadata& index) {
  return from_core(txn.put(catalog::index_key(catalog::IndexFqn::from(index)),
                           catalog::serialize_index_meta(catalog::PersistedIndexMeta::from(index))));
}

ExecutorResult<void> delete_table(quivel_core::KVTransaction& txn, const catalog::TableMetadata& table) {
  // The key is derived from `table`, so the metadata passed must yield the same key as when the
  // record was put.
  return from_core(txn.del(catalog::table_key(catalog::TableFqn::from(table))));
}

}  // namespace persistence

}  // namespace quivel_sql::ddl
