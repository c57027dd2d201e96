#pragma once

// Single catalog records written into or removed from the caller's KV
// transaction, for DDL that changes a table in place: nothing here touches
// the catalog meta record or the transaction's overlay.

#include <utility>

#include "core/expected_util.h"
#include "core/kv/kv.h"
#include "sql/catalog/error.h"
#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::ddl {

// A record that does not encode or names a key cannot hold becomes
// InvalidOperation ("CatalogPersistence", the message); a store failure
// keeps its core error.
ExecutorError map_catalog_error(catalog::CatalogError error);

template <class T>
ExecutorResult<T> from_catalog(catalog::CatalogResult<T> r) {
  return quivel_core::transform_error(std::move(r), map_catalog_error);
}

namespace persistence {

// Puts the table's record under its key, replacing what was there.
ExecutorResult<void> persist_table(quivel_core::KVTransaction& txn, const catalog::TableMetadata& table);
ExecutorResult<void> persist_index(quivel_core::KVTransaction& txn, const catalog::IndexMetadata& index);
// Deletes the table's record only; its index records stay.
ExecutorResult<void> delete_table(quivel_core::KVTransaction& txn, const catalog::TableMetadata& table);

}  // namespace persistence

}  // namespace quivel_sql::ddl
