#pragma once

// One transaction's uncommitted catalog changes, and the shared catalog as
// that transaction sees it. DDL inside a transaction must be visible to its
// later statements and to nobody else until it commits, so the shared
// catalog's tables and indexes stay untouched while it runs: the DDL
// handlers record into the transaction's CatalogOverlay, every statement
// reads through a TxnCatalogView, and after the commit the overlay is
// applied to the shared catalog (PersistentCatalog::apply_overlay).

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/records.h"

namespace quivel_sql::catalog {

class PersistentCatalog;

using NamespaceName = std::pair<std::string, std::string>;  // (catalog, namespace)
using CatalogRecords = std::map<std::string, PersistedCatalogMeta, std::less<>>;
using NamespaceRecords = std::map<NamespaceName, PersistedNamespaceMeta>;
using AddedTables = std::unordered_map<TableFqn, TableMetadata>;
using AddedIndexes = std::unordered_map<IndexFqn, IndexMetadata>;

// Owns deep copies; copying it (clone) copies everything, so a savepoint's
// copy never shares state with the live overlay. The recording operations
// keep a key out of the added and dropped collections at once (the last
// operation wins). No operation records catalogs or namespaces yet; their
// collections are honoured all the same.
struct CatalogOverlay {
  CatalogRecords added_catalogs;
  std::set<std::string, std::less<>> dropped_catalogs;
  NamespaceRecords added_namespaces;
  std::set<NamespaceName> dropped_namespaces;
  AddedTables added_tables;  // created, or redefined by ALTER TABLE
  std::unordered_set<TableFqn> dropped_tables;
  AddedIndexes added_indexes;
  std::unordered_set<IndexFqn> dropped_indexes;
  // Tables dropped and then added again under the same key. The shared
  // catalog's indexes of such a table belonged to the dropped one: they stay
  // hidden, are not persisted and leave the cache at apply, so that only the
  // indexes the transaction added go with the new table.
  std::unordered_set<TableFqn> replaced_tables;

  CatalogOverlay clone() const { return *this; }
  bool empty() const;

  void add_table(TableFqn key, TableMetadata table);
  void add_index(IndexFqn key, IndexMetadata index);
  // Also forgets the indexes added for that table.
  void drop_table(const TableFqn& key);
  void drop_index(const IndexFqn& key);
};

// The shared catalog seen through one transaction's overlay: a pair of
// borrowed references made afresh for each statement while the caller
// holds the catalog's lock. Changes are recorded in the overlay by the DDL
// handlers, never through a view: its write operations are an internal fault.
class TxnCatalogView final : public Catalog {
 public:
  TxnCatalogView(const PersistentCatalog& catalog, const CatalogOverlay& overlay)
      : catalog_(&catalog), overlay_(&overlay) {}
  // A view borrows; it must not outlive a temporary overlay.
  TxnCatalogView(const PersistentCatalog& catalog, CatalogOverlay&& overlay) = delete;

  const PersistentCatalog& catalog() const { return *catalog_; }
  const CatalogOverlay& overlay() const { return *overlay_; }

  const TableMetadata* get_table(std::string_view name) const override;
  bool table_exists(std::string_view name) const override;
  const IndexMetadata* get_index(std::string_view name) const override;
  // The visible shared indexes first, then the added ones.
  std::vector<const IndexMetadata*> get_indexes_for_table(std::string_view table) const override;
  std::vector<TableMetadata> list_tables() const override;

  CatalogChange create_table(TableMetadata table) override;
  CatalogChange drop_table(std::string_view name) override;
  CatalogChange create_index(IndexMetadata index) override;
  CatalogChange drop_index(std::string_view name) override;

 private:
  const PersistentCatalog* catalog_;
  const CatalogOverlay* overlay_;
};

}  // namespace quivel_sql::catalog
