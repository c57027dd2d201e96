// Writing catalog changes into KV transactions, and applying committed
// overlays to the shared catalog.

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/try.h"
#include "sql/catalog/keys.h"
#include "sql/catalog/persistent.h"

namespace quivel_sql::catalog {

using quivel_core::KVTransaction;

namespace {

CatalogResult<std::vector<quivel_core::KVPair>> scan_all(KVTransaction& txn, std::string_view prefix) {
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn.scan_prefix(prefix)));
  return from_kv(scan->collect());
}

CatalogResult<void> delete_keys(KVTransaction& txn, std::vector<std::string> keys) {
  for (auto& key : keys) QUIVEL_TRY(from_kv(txn.del(std::move(key))));
  return {};
}

// Puts a table or index record, reading its key first: the read joins the
// transaction's read set, so that of two transactions creating the same
// object the later commit is refused on every backend.
CatalogResult<void> put_record(KVTransaction& txn, std::string key, std::string value) {
  QUIVEL_TRY(from_kv(txn.get(key)));
  return from_kv(txn.put(std::move(key), std::move(value)));
}

// The table records (and then the index records of those tables) of a
// dropped catalog, or of a dropped namespace when `namespace_name` is set.
CatalogResult<void> delete_tables_in_scope(KVTransaction& txn, std::string_view catalog,
                                           const std::string* namespace_name) {
  std::vector<std::string> table_keys;
  std::unordered_set<TableFqn> tables;
  QUIVEL_TRY_ASSIGN(auto table_pairs, scan_all(txn, kTablesPrefix));
  for (auto& pair : table_pairs) {
    QUIVEL_TRY_ASSIGN(const PersistedTableMeta record, deserialize_table_meta(pair.value));
    if (record.catalog_name != catalog) continue;
    if (namespace_name != nullptr && record.namespace_name != *namespace_name) continue;
    table_keys.push_back(std::move(pair.key));
    tables.insert(TableFqn::create(record.catalog_name, record.namespace_name, record.name));
  }
  QUIVEL_TRY(delete_keys(txn, std::move(table_keys)));
  if (tables.empty()) return {};

  std::vector<std::string> index_keys;
  QUIVEL_TRY_ASSIGN(auto index_pairs, scan_all(txn, kIndexesPrefix));
  for (auto& pair : index_pairs) {
    QUIVEL_TRY_ASSIGN(const PersistedIndexMeta record, deserialize_index_meta(pair.value));
    if (tables.contains(TableFqn::create(record.catalog_name, record.namespace_name, record.table))) {
      index_keys.push_back(std::move(pair.key));
    }
  }
  return delete_keys(txn, std::move(index_keys));
}

CatalogResult<void> name_conflict(std::string_view kind, std::string_view name, std::string_view catalog_a,
                                  std::string_view namespace_a, std::string_view catalog_b,
                                  std::string_view namespace_b) {
  return std::unexpected(CatalogError::invalid_key(fmt::format("{} name '{}' conflicts across namespaces: {}.{} vs {}.{}",
                                                               kind, name, catalog_a, namespace_a, catalog_b,
                                                               namespace_b)));
}

}  // namespace

// ---- Direct operations ----

quivel_core::Result<void> PersistentCatalog::write_meta(KVTransaction& txn, std::uint32_t last_table_id,
                                                        std::uint32_t last_index_id) {
  return txn.put(std::string(kMetaKey),
                 serialize_catalog_state(CatalogState{kCatalogFormatVersion, last_table_id, last_index_id}));
}

CatalogResult<void> PersistentCatalog::persist_create_table(KVTransaction& txn, const TableMetadata& table,
                                                            std::uint32_t last_table_id,
                                                            std::uint32_t last_index_id) {
  const TableFqn key = TableFqn::from(table);
  QUIVEL_TRY(check_table_key_names(key));
  QUIVEL_TRY_ASSIGN(PersistedTableMeta persisted, PersistedTableMeta::from(table));
  std::string record = serialize_table_meta(persisted);
  QUIVEL_TRY(put_record(txn, table_key(key), std::move(record)));
  return from_kv(write_meta(txn, last_table_id, last_index_id));
}

CatalogResult<void> PersistentCatalog::persist_create_index(KVTransaction& txn, const IndexMetadata& index,
                                                            std::uint32_t last_table_id,
                                                            std::uint32_t last_index_id) {
  const IndexFqn key = IndexFqn::from(index);
  QUIVEL_TRY(check_index_key_names(key));
  std::string record = serialize_index_meta(PersistedIndexMeta::from(index));
  QUIVEL_TRY(put_record(txn, index_key(key), std::move(record)));
  return from_kv(write_meta(txn, last_table_id, last_index_id));
}

CatalogResult<void> PersistentCatalog::persist_drop_table(KVTransaction& txn, const TableFqn& table) {
  QUIVEL_TRY(from_kv(txn.del(table_key(table))));
  const std::string prefix = table_indexes_prefix(table.catalog, table.namespace_name, table.table);
  QUIVEL_TRY_ASSIGN(auto pairs, scan_all(txn, prefix));
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const auto& pair : pairs) {
    QUIVEL_TRY_ASSIGN(std::string name, key_suffix(prefix, pair.key));
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    QUIVEL_TRY(from_kv(txn.del(index_key(table.catalog, table.namespace_name, table.table, name))));
  }
  return {};
}

CatalogResult<void> PersistentCatalog::persist_drop_index(KVTransaction& txn, const IndexFqn& index) {
  return from_kv(txn.del(index_key(index)));
}

// ---- persist_overlay ----

CatalogResult<void> PersistentCatalog::persist_overlay(KVTransaction& txn, const CatalogOverlay& overlay) const {
  auto scope_dropped = [&](std::string_view catalog, std::string_view namespace_name) {
    return namespace_dropped(overlay, catalog, namespace_name);
  };

  // Names first, before anything is written: the names of added catalogs
  // and namespaces must survive a reload.
  for (const auto& [name, record] : overlay.added_catalogs) {
    if (!overlay.dropped_catalogs.contains(name)) QUIVEL_TRY(check_catalog_name(name));
  }
  for (const auto& [key, record] : overlay.added_namespaces) {
    if (!scope_dropped(key.first, key.second)) QUIVEL_TRY(check_namespace_names(key.first, key.second));
  }

  // Phase 1: a table name must name one table once the overlay is applied.
  std::unordered_map<std::string_view, TableFqn> table_names;
  for (const auto& [name, cached] : cache_.tables()) {
    if (scope_dropped(cached.catalog_name, cached.namespace_name)) continue;
    TableFqn key = TableFqn::from(cached);
    if (overlay.dropped_tables.contains(key)) continue;
    table_names.insert_or_assign(cached.name, std::move(key));
  }
  for (const auto& [key, table] : overlay.added_tables) {
    if (scope_dropped(key.catalog, key.namespace_name) || overlay.dropped_tables.contains(key)) continue;
    QUIVEL_TRY(check_table_key_names(key));
    if (const auto it = table_names.find(table.name); it != table_names.end() && it->second != key) {
      return name_conflict("table", table.name, it->second.catalog, it->second.namespace_name, key.catalog,
                           key.namespace_name);
    }
    table_names.insert_or_assign(table.name, key);
  }

  // Phase 2: the same for index names.
  auto index_gone = [&](const IndexFqn& key) {
    return scope_dropped(key.catalog, key.namespace_name) || overlay.dropped_indexes.contains(key) ||
           overlay.dropped_tables.contains(TableFqn::create(key.catalog, key.namespace_name, key.table));
  };
  std::unordered_map<std::string_view, IndexFqn> index_names;
  for (const auto& [name, cached] : cache_.indexes()) {
    IndexFqn key = IndexFqn::from(cached);
    if (index_gone(key) || table_replaced(overlay, cached)) continue;
    index_names.insert_or_assign(cached.name, std::move(key));
  }
  for (const auto& [key, index] : overlay.added_indexes) {
    if (index_gone(key)) continue;
    QUIVEL_TRY(check_index_key_names(key));
    if (const auto it = index_names.find(index.name); it != index_names.end() && it->second != key) {
      return name_conflict("index", index.name, it->second.catalog, it->second.namespace_name, key.catalog,
                           key.namespace_name);
    }
    index_names.insert_or_assign(index.name, key);
  }

  // Phase 3: deletions.
  for (const auto& catalog : overlay.dropped_catalogs) {
    QUIVEL_TRY(from_kv(txn.del(catalog_key(catalog))));
    std::vector<std::string> keys;
    QUIVEL_TRY_ASSIGN(auto namespaces, scan_all(txn, std::string(kNamespacesPrefix) + catalog + "/"));
    for (auto& pair : namespaces) keys.push_back(std::move(pair.key));
    QUIVEL_TRY(delete_keys(txn, std::move(keys)));
    QUIVEL_TRY(delete_tables_in_scope(txn, catalog, nullptr));
  }
  for (const auto& [catalog, namespace_name] : overlay.dropped_namespaces) {
    if (overlay.dropped_catalogs.contains(catalog)) continue;
    QUIVEL_TRY(from_kv(txn.del(namespace_key(catalog, namespace_name))));
    QUIVEL_TRY(delete_tables_in_scope(txn, catalog, &namespace_name));
  }
  for (const auto& key : overlay.dropped_tables) {
    if (scope_dropped(key.catalog, key.namespace_name)) continue;
    QUIVEL_TRY(persist_drop_table(txn, key));
  }
  // A table dropped and added again takes none of the old one's index
  // records along; Phase 4 writes the new table and its indexes.
  for (const auto& key : overlay.replaced_tables) {
    if (scope_dropped(key.catalog, key.namespace_name) || overlay.dropped_tables.contains(key)) continue;
    QUIVEL_TRY(persist_drop_table(txn, key));
  }
  for (const auto& key : overlay.dropped_indexes) {
    if (scope_dropped(key.catalog, key.namespace_name)) continue;
    QUIVEL_TRY(from_kv(txn.del(index_key(key))));
  }

  // Phase 4: writes.
  for (const auto& [catalog, record] : overlay.added_catalogs) {
    if (overlay.dropped_catalogs.contains(catalog)) continue;
    QUIVEL_TRY(from_kv(txn.put(catalog_key(catalog), serialize_catalog_meta(record))));
  }
  for (const auto& [key, record] : overlay.added_namespaces) {
    if (scope_dropped(key.first, key.second)) continue;
    QUIVEL_TRY(from_kv(txn.put(namespace_key(key.first, key.second), serialize_namespace_meta(record))));
  }
  for (const auto& [key, table] : overlay.added_tables) {
    if (scope_dropped(key.catalog, key.namespace_name) || overlay.dropped_tables.contains(key)) continue;
    QUIVEL_TRY(persist_create_table(txn, table, cache_.last_table_id, cache_.last_index_id));
  }
  for (const auto& [key, index] : overlay.added_indexes) {
    if (scope_dropped(key.catalog, key.namespace_name) || overlay.dropped_indexes.contains(key)) continue;
    QUIVEL_TRY(persist_create_index(txn, index, cache_.last_table_id, cache_.last_index_id));
  }
  return {};
}

// ---- apply_overlay ----

PreparedOverlay::PreparedOverlay(CatalogOverlay overlay, MemoryCatalog::TableMap tables,
                                 MemoryCatalog::IndexMap indexes, PublishingRoom& room)
    : overlay_(std::move(overlay)), tables_(std::move(tables)), indexes_(std::move(indexes)), room_(&room) {}

PreparedOverlay::PreparedOverlay(PreparedOverlay&& other) noexcept
    : overlay_(std::move(other.overlay_)),
      tables_(std::move(other.tables_)),
      indexes_(std::move(other.indexes_)),
      room_(std::exchange(other.room_, nullptr)) {}

PreparedOverlay::~PreparedOverlay() { give_back_room(); }

void PreparedOverlay::give_back_room() {
  if (room_ == nullptr) return;
  room_->tables.fetch_sub(tables_.size(), std::memory_order_relaxed);
  room_->indexes.fetch_sub(indexes_.size(), std::memory_order_relaxed);
  room_ = nullptr;
}

PreparedOverlay PersistentCatalog::prepare_overlay(CatalogOverlay overlay) {
  // Keyed by plain name as the cache keys them; of two added under one
  // name, the later in the overlay's order stays, as it would in the cache.
  MemoryCatalog::TableMap tables;
  for (auto& [key, table] : overlay.added_tables) {
    std::string name = table.name;
    tables.insert_or_assign(std::move(name), std::move(table));
  }
  overlay.added_tables.clear();
  MemoryCatalog::IndexMap indexes;
  for (auto& [key, index] : overlay.added_indexes) {
    std::string name = index.name;
    indexes.insert_or_assign(std::move(name), std::move(index));
  }
  overlay.added_indexes.clear();

  // Room for these and for every overlay prepared before and not yet
  // published: whichever is published first, each finds its own.
  PublishingRoom& room = *room_;
  const std::size_t other_tables = room.tables.load(std::memory_order_relaxed);
  const std::size_t other_indexes = room.indexes.load(std::memory_order_relaxed);
  cache_.reserve(cache_.tables().size() + other_tables + tables.size(),
                 cache_.indexes().size() + other_indexes + indexes.size());
  room.tables.fetch_add(tables.size(), std::memory_order_relaxed);
  room.indexes.fetch_add(indexes.size(), std::memory_order_relaxed);
  return PreparedOverlay(std::move(overlay), std::move(tables), std::move(indexes), room);
}

// Moves map nodes and erases; allocates nothing. The maps of catalog and
// namespace records are the overlay's own kind, so their nodes move over.
void PersistentCatalog::publish_overlay(PreparedOverlay prepared) {
  CatalogOverlay& overlay = prepared.overlay_;
  const auto move_records = [](auto& from, auto& to) {
    while (!from.empty()) {
      auto node = from.extract(from.begin());
      to.erase(node.key());
      to.insert(std::move(node));
    }
  };
  move_records(overlay.added_catalogs, catalogs_);
  for (const auto& key : overlay.dropped_namespaces) namespaces_.erase(key);
  move_records(overlay.added_namespaces, namespaces_);
  for (const auto& catalog : overlay.dropped_catalogs) {
    catalogs_.erase(catalog);
    std::erase_if(namespaces_, [&](const auto& entry) { return entry.first.first == catalog; });
  }

  cache_.mark_changed();
  for (const auto& key : overlay.dropped_tables) {
    cache_.erase_table(key.table);
    cache_.erase_indexes_of_table(key.table);
  }
  for (const auto& key : overlay.replaced_tables) {
    if (!overlay.dropped_tables.contains(key)) cache_.erase_indexes_of_table(key);
  }
  while (!prepared.tables_.empty()) cache_.insert_table_node(prepared.tables_.extract(prepared.tables_.begin()));

  for (const auto& key : overlay.dropped_indexes) cache_.erase_index(key.index);
  while (!prepared.indexes_.empty()) cache_.insert_index_node(prepared.indexes_.extract(prepared.indexes_.begin()));
}

void PersistentCatalog::apply_overlay(CatalogOverlay overlay) { publish_overlay(prepare_overlay(std::move(overlay))); }

}  // namespace quivel_sql::catalog
