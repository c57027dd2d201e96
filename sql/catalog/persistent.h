#pragma once

// PersistentCatalog: the shared SQL catalog of one open database. Its cache
// (a MemoryCatalog) holds every table and index, next to the catalog and
// namespace records and the handle of the store that keeps the records.
// It is rebuilt from the store when a database opens (migrating older
// formats first) and changes afterwards only through the DDL paths: records
// are written into the DDL's KV transaction, and the cache follows once that
// transaction has committed. The embedded database keeps it behind one
// reader-writer lock; nothing here locks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/kv/any.h"
#include "core/kv/kv.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/error.h"
#include "sql/catalog/memory.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/records.h"

namespace quivel_sql::catalog {

// Begins the transactions that loading and migration run on their own.
// Loading over a store uses the store itself; tests put failing
// transactions behind it.
class TxnSource {
 public:
  virtual ~TxnSource() = default;
  virtual quivel_core::Result<std::unique_ptr<quivel_core::KVTransaction>> begin(quivel_core::TxnMode mode) = 0;
};

// How many tables and indexes the overlays prepared and not yet published
// will insert: the room the catalog keeps for them. Counted down by
// publishing and by an overlay dropped unpublished, which may happen
// without the lock.
struct PublishingRoom {
  std::atomic<std::size_t> tables{0};
  std::atomic<std::size_t> indexes{0};
};

// A committed overlay ready to be published (PersistentCatalog::
// prepare_overlay): what publishing inserts is already allocated, and the
// catalog keeps room for it in its maps. Dropped unpublished (its commit
// failed), it gives the room back.
class PreparedOverlay {
 public:
  PreparedOverlay(PreparedOverlay&& other) noexcept;
  PreparedOverlay& operator=(PreparedOverlay&&) = delete;
  ~PreparedOverlay();

 private:
  friend class PersistentCatalog;
  PreparedOverlay(CatalogOverlay overlay, MemoryCatalog::TableMap tables, MemoryCatalog::IndexMap indexes,
                  PublishingRoom& room);
  void give_back_room();

  // Its catalog and namespace records move into the catalog as they are;
  // its tables and indexes are below, keyed as the cache keys them.
  CatalogOverlay overlay_;
  MemoryCatalog::TableMap tables_;
  MemoryCatalog::IndexMap indexes_;
  PublishingRoom* room_;  // null once published or moved from
};

class PersistentCatalog final : public Catalog {
 public:
  // An empty catalog over `store`; reads nothing.
  static PersistentCatalog create(quivel_core::AnyKV store);
  // The catalog rebuilt from the store's records, after migrating a
  // version 0 or 1 catalog to version 2. Temporary tables are not loaded,
  // and their records (with those of their indexes) are removed from the
  // store, so that no later table of the same name inherits them.
  static CatalogResult<PersistentCatalog> load(quivel_core::AnyKV store);
  static CatalogResult<PersistentCatalog> load(quivel_core::AnyKV store, TxnSource& source);
  // What opening a database does: load, and only when that fails with the
  // store's key-not-found error over a store that holds no catalog key at
  // all, an empty catalog. Any other failure fails the open: an empty
  // catalog over existing records would issue their ids again.
  static CatalogResult<PersistentCatalog> open(quivel_core::AnyKV store);
  static CatalogResult<PersistentCatalog> open(quivel_core::AnyKV store, TxnSource& source);
  // Rewrites a version 0 or 1 catalog (and old-form keys) in the version 2
  // form, in one read-write transaction.
  static CatalogResult<void> migrate_v1_to_v2(quivel_core::AnyKV store);
  static CatalogResult<void> migrate_v1_to_v2(TxnSource& source);

  MemoryCatalog& cache() { return cache_; }
  const MemoryCatalog& cache() const { return cache_; }
  const quivel_core::AnyKV& store() const { return store_; }
  const CatalogRecords& catalogs() const { return catalogs_; }
  const NamespaceRecords& namespaces() const { return namespaces_; }
  // Moves on with every change a plan could resolve differently under
  // (MemoryCatalog::generation): the cache's, the catalog and namespace
  // records'.
  std::uint64_t generation() const { return cache_.generation(); }

  // The catalog interface, answered by the cache.
  CatalogChange create_table(TableMetadata table) override { return cache_.create_table(std::move(table)); }
  const TableMetadata* get_table(std::string_view name) const override { return cache_.get_table(name); }
  CatalogChange drop_table(std::string_view name) override { return cache_.drop_table(name); }
  bool table_exists(std::string_view name) const override { return cache_.table_exists(name); }
  std::vector<TableMetadata> list_tables() const override { return cache_.list_tables(); }
  CatalogChange create_index(IndexMetadata index) override { return cache_.create_index(std::move(index)); }
  const IndexMetadata* get_index(std::string_view name) const override { return cache_.get_index(name); }
  std::vector<const IndexMetadata*> get_indexes_for_table(std::string_view table) const override {
    return cache_.get_indexes_for_table(table);
  }
  CatalogChange drop_index(std::string_view name) override { return cache_.drop_index(name); }

  // ---- Visibility through a transaction's overlay ----

  // The overlay dropped the catalog, or the namespace.
  static bool namespace_dropped(const CatalogOverlay& overlay, std::string_view catalog,
                                std::string_view namespace_name);
  // The one added table of this name; none when there is none or several.
  static const TableMetadata* overlay_added_table_by_name(const AddedTables& added, std::string_view name);
  // Whether the cached table of `added`'s name is a different table that
  // the transaction still sees (the name is then ambiguous).
  bool base_table_conflicts_with_overlay(const CatalogOverlay& overlay, const TableMetadata& added) const;
  const TableMetadata* get_table_in_txn(std::string_view name, const CatalogOverlay& overlay) const;
  bool table_exists_in_txn(std::string_view name, const CatalogOverlay& overlay) const;
  // Whether the transaction no longer sees `index` (cached or added). An
  // index of a replaced table is seen only in the form the overlay added.
  bool index_hidden_by_overlay(const IndexMetadata& index, const CatalogOverlay& overlay) const;
  static const IndexMetadata* overlay_added_index_by_name(const AddedIndexes& added, std::string_view name);
  bool base_index_conflicts_with_overlay(const CatalogOverlay& overlay, const IndexMetadata& added) const;

  // ---- Writing catalog changes into a KV transaction ----

  // Each table or index record is followed by the meta record with the
  // given counters. The record's key is read first, so that two
  // transactions creating the same object conflict at commit on every
  // backend. Names a key could not give back after a reload are refused.
  static CatalogResult<void> persist_create_table(quivel_core::KVTransaction& txn, const TableMetadata& table,
                                                  std::uint32_t last_table_id, std::uint32_t last_index_id);
  static CatalogResult<void> persist_create_index(quivel_core::KVTransaction& txn, const IndexMetadata& index,
                                                  std::uint32_t last_table_id, std::uint32_t last_index_id);
  // Deletes the table record and every index record of the table.
  static CatalogResult<void> persist_drop_table(quivel_core::KVTransaction& txn, const TableFqn& table);
  static CatalogResult<void> persist_drop_index(quivel_core::KVTransaction& txn, const IndexFqn& index);
  static quivel_core::Result<void> write_meta(quivel_core::KVTransaction& txn, std::uint32_t last_table_id,
                                              std::uint32_t last_index_id);
  // Writes the whole overlay once more at the commit of an owned
  // transaction, after refusing table or index names that would then
  // belong to two objects in different namespaces. On failure the caller
  // must not commit: what was written stays in the transaction.
  CatalogResult<void> persist_overlay(quivel_core::KVTransaction& txn, const CatalogOverlay& overlay) const;
  // Makes a committed overlay visible to everybody. Removals come before
  // insertions, since the cache is keyed by plain names. Counters untouched.
  // It is done in two steps, so that nothing can fail once the store holds
  // the overlay's records: prepare_overlay, before the commit, allocates
  // whatever publishing needs (it may run out of memory), and
  // publish_overlay, after it, allocates nothing and cannot fail. Both
  // under the write lock; other overlays may be prepared and published in
  // between. apply_overlay does both at once.
  PreparedOverlay prepare_overlay(CatalogOverlay overlay);
  void publish_overlay(PreparedOverlay prepared);
  void apply_overlay(CatalogOverlay overlay);

 private:
  explicit PersistentCatalog(quivel_core::AnyKV store)
      : store_(std::move(store)), room_(std::make_unique<PublishingRoom>()) {}

  // Cached indexes whose table the overlay dropped and added again.
  static bool table_replaced(const CatalogOverlay& overlay, const IndexMetadata& index);

  MemoryCatalog cache_;
  quivel_core::AnyKV store_;
  CatalogRecords catalogs_;
  NamespaceRecords namespaces_;
  // Behind a pointer, so that prepared overlays find it where it was when
  // the catalog has moved.
  std::unique_ptr<PublishingRoom> room_;

  friend struct CatalogLoader;
};

}  // namespace quivel_sql::catalog
