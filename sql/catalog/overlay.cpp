#include "sql/catalog/overlay.h"

#include <unordered_set>

#include "core/internal_fault.h"

#include "sql/catalog/memory.h"
#include "sql/catalog/persistent.h"

namespace quivel_sql::catalog {

namespace {

TableFqn table_of(const IndexMetadata& index) {
  return TableFqn::create(index.catalog_name, index.namespace_name, index.table);
}

bool same_scope(const IndexMetadata& index, const TableMetadata& table) {
  return index.catalog_name == table.catalog_name && index.namespace_name == table.namespace_name;
}

// DDL inside a transaction records into the overlay; a change through a
// view is a caller bug.
[[noreturn]] void refuse_change() {
  quivel_core::internal_fault("catalog changed through a transaction's catalog view");
}

}  // namespace

// ---- CatalogOverlay ----

bool CatalogOverlay::empty() const {
  return added_catalogs.empty() && dropped_catalogs.empty() && added_namespaces.empty() &&
         dropped_namespaces.empty() && added_tables.empty() && dropped_tables.empty() && added_indexes.empty() &&
         dropped_indexes.empty() && replaced_tables.empty();
}

void CatalogOverlay::add_table(TableFqn key, TableMetadata table) {
  if (dropped_tables.erase(key) > 0) replaced_tables.insert(key);
  added_tables.insert_or_assign(std::move(key), std::move(table));
}

void CatalogOverlay::add_index(IndexFqn key, IndexMetadata index) {
  dropped_indexes.erase(key);
  added_indexes.insert_or_assign(std::move(key), std::move(index));
}

void CatalogOverlay::drop_table(const TableFqn& key) {
  added_tables.erase(key);
  dropped_tables.insert(key);
  std::erase_if(added_indexes, [&](const auto& entry) {
    const IndexFqn& k = entry.first;
    return k.catalog == key.catalog && k.namespace_name == key.namespace_name && k.table == key.table;
  });
}

void CatalogOverlay::drop_index(const IndexFqn& key) {
  added_indexes.erase(key);
  dropped_indexes.insert(key);
}

// ---- Visibility ----

bool PersistentCatalog::namespace_dropped(const CatalogOverlay& overlay, std::string_view catalog,
                                          std::string_view namespace_name) {
  if (!overlay.dropped_catalogs.empty() && overlay.dropped_catalogs.contains(catalog)) return true;
  return !overlay.dropped_namespaces.empty() &&
         overlay.dropped_namespaces.contains(NamespaceName(catalog, namespace_name));
}

const TableMetadata* PersistentCatalog::overlay_added_table_by_name(const AddedTables& added,
                                                                    std::string_view name) {
  const TableMetadata* found = nullptr;
  for (const auto& [key, table] : added) {
    if (table.name != name) continue;
    if (found != nullptr) return nullptr;  // ambiguous
    found = &table;
  }
  return found;
}

bool PersistentCatalog::base_table_conflicts_with_overlay(const CatalogOverlay& overlay,
                                                          const TableMetadata& added) const {
  const TableMetadata* cached = cache_.get_table(added.name);
  if (cached == nullptr) return false;
  if (namespace_dropped(overlay, cached->catalog_name, cached->namespace_name)) return false;
  const TableFqn cached_key = TableFqn::from(*cached);
  if (overlay.dropped_tables.contains(cached_key)) return false;
  return cached_key != TableFqn::from(added);
}

const TableMetadata* PersistentCatalog::get_table_in_txn(std::string_view name, const CatalogOverlay& overlay) const {
  if (const TableMetadata* added = overlay_added_table_by_name(overlay.added_tables, name)) {
    if (namespace_dropped(overlay, added->catalog_name, added->namespace_name)) return nullptr;
    if (base_table_conflicts_with_overlay(overlay, *added)) return nullptr;
    return added;
  }
  const TableMetadata* cached = cache_.get_table(name);
  if (cached == nullptr) return nullptr;
  if (namespace_dropped(overlay, cached->catalog_name, cached->namespace_name)) return nullptr;
  // The key is built only to be looked for: most statements see the
  // catalog through an empty overlay, and a key is copies of three names.
  if (!overlay.dropped_tables.empty() && overlay.dropped_tables.contains(TableFqn::from(*cached))) return nullptr;
  return cached;
}

bool PersistentCatalog::table_exists_in_txn(std::string_view name, const CatalogOverlay& overlay) const {
  return get_table_in_txn(name, overlay) != nullptr;
}

bool PersistentCatalog::table_replaced(const CatalogOverlay& overlay, const IndexMetadata& index) {
  return !overlay.replaced_tables.empty() && overlay.replaced_tables.contains(table_of(index));
}

bool PersistentCatalog::index_hidden_by_overlay(const IndexMetadata& index, const CatalogOverlay& overlay) const {
  // As in get_table_in_txn, a key is built only for a set that may hold it.
  if (!overlay.dropped_indexes.empty() && overlay.dropped_indexes.contains(IndexFqn::from(index))) return true;
  if (namespace_dropped(overlay, index.catalog_name, index.namespace_name)) return true;
  if (!overlay.dropped_tables.empty() && overlay.dropped_tables.contains(table_of(index))) return true;
  if (table_replaced(overlay, index)) {
    // Only the form the transaction added belongs to the new table.
    const auto it = overlay.added_indexes.find(IndexFqn::from(index));
    if (it == overlay.added_indexes.end() || !(it->second == index)) return true;
  }
  const TableMetadata* table = get_table_in_txn(index.table, overlay);
  return table == nullptr || !same_scope(index, *table);
}

const IndexMetadata* PersistentCatalog::overlay_added_index_by_name(const AddedIndexes& added,
                                                                    std::string_view name) {
  const IndexMetadata* found = nullptr;
  for (const auto& [key, index] : added) {
    if (index.name != name) continue;
    if (found != nullptr) return nullptr;  // ambiguous
    found = &index;
  }
  return found;
}

bool PersistentCatalog::base_index_conflicts_with_overlay(const CatalogOverlay& overlay,
                                                          const IndexMetadata& added) const {
  const IndexMetadata* cached = cache_.get_index(added.name);
  if (cached == nullptr) return false;
  if (namespace_dropped(overlay, cached->catalog_name, cached->namespace_name)) return false;
  const IndexFqn cached_key = IndexFqn::from(*cached);
  if (overlay.dropped_indexes.contains(cached_key)) return false;
  if (overlay.dropped_tables.contains(table_of(*cached))) return false;
  if (table_replaced(overlay, *cached)) return false;
  return cached_key != IndexFqn::from(added);
}

// ---- TxnCatalogView ----

const TableMetadata* TxnCatalogView::get_table(std::string_view name) const {
  return catalog_->get_table_in_txn(name, *overlay_);
}

bool TxnCatalogView::table_exists(std::string_view name) const {
  return catalog_->table_exists_in_txn(name, *overlay_);
}

const IndexMetadata* TxnCatalogView::get_index(std::string_view name) const {
  if (const IndexMetadata* added = PersistentCatalog::overlay_added_index_by_name(overlay_->added_indexes, name)) {
    if (catalog_->index_hidden_by_overlay(*added, *overlay_)) return nullptr;
    if (catalog_->base_index_conflicts_with_overlay(*overlay_, *added)) return nullptr;
    return added;
  }
  const IndexMetadata* cached = catalog_->cache().get_index(name);
  if (cached == nullptr || catalog_->index_hidden_by_overlay(*cached, *overlay_)) return nullptr;
  return cached;
}

std::vector<const IndexMetadata*> TxnCatalogView::get_indexes_for_table(std::string_view table) const {
  std::vector<const IndexMetadata*> out;
  const TableMetadata* t = get_table(table);
  if (t == nullptr) return out;
  // Through an empty overlay, as most statements see the catalog, nothing
  // hides an index of the table in its scope: the checks would each look
  // the table up again and copy the index's names into a key.
  const bool plain = overlay_->empty();
  for (const IndexMetadata* cached : catalog_->cache().get_indexes_for_table(table)) {
    if (!same_scope(*cached, *t)) continue;
    if (!plain) {
      if (catalog_->index_hidden_by_overlay(*cached, *overlay_)) continue;
      if (overlay_->added_indexes.contains(IndexFqn::from(*cached))) continue;
    }
    out.push_back(cached);
  }
  if (plain) return out;
  for (const auto& [key, added] : overlay_->added_indexes) {
    if (added.table != table || !same_scope(added, *t)) continue;
    if (catalog_->index_hidden_by_overlay(added, *overlay_)) continue;
    out.push_back(&added);
  }
  return out;
}

std::vector<TableMetadata> TxnCatalogView::list_tables() const {
  std::unordered_set<std::string_view> names;
  for (std::string_view name : catalog_->cache().table_names()) names.insert(name);
  for (const auto& [key, table] : overlay_->added_tables) names.insert(key.table);
  std::vector<TableMetadata> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    if (const TableMetadata* t = get_table(name)) out.push_back(*t);
  }
  return out;
}

CatalogChange TxnCatalogView::create_table(TableMetadata /*table*/) { refuse_change(); }
CatalogChange TxnCatalogView::drop_table(std::string_view /*name*/) { refuse_change(); }
CatalogChange TxnCatalogView::create_index(IndexMetadata /*index*/) { refuse_change(); }
CatalogChange TxnCatalogView::drop_index(std::string_view /*name*/) { refuse_change(); }

}  // namespace quivel_sql::catalog
