/*
 * Rebuilds the SQL catalog from the records of a key-value store when a database opens, and brings
 * older record formats up to date first. Loading probes the meta record and key forms in a
 * read-only transaction, runs the migration if needed and probes again, then lets CatalogLoader
 * fill the catalog from the same transaction that was probed. Records of temporary tables are
 * deleted afterwards in a transaction of their own. open() adds the one case in which a failed
 * load becomes an empty catalog. Throughout, the id counters may only rise, since a lowered one
 * would issue an id twice.
 */
#include "sql/catalog/persistent.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/try.h"
#include "sql/catalog/keys.h"

namespace quivel_sql::catalog {

using quivel_core::KVTransaction;
using quivel_core::TxnMode;

namespace {

using TxnPtr = std::unique_ptr<KVTransaction>;

// The transactions of a load are the store's own.
class StoreTxnSource final : public TxnSource {
 public:
  explicit StoreTxnSource(quivel_core::AnyKV store) : store_(std::move(store)) {}
  quivel_core::Result<TxnPtr> begin(TxnMode mode) override {
    return std::make_unique<quivel_core::AnyKVTransaction>(store_.begin(mode));
  }

 private:
  quivel_core::AnyKV store_;
};

// Collects the pairs into a vector, so callers can write to the same transaction while going
// through them.
CatalogResult<std::vector<quivel_core::KVPair>> scan_all(KVTransaction& txn, std::string_view prefix) {
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn.scan_prefix(prefix)));
  return from_kv(scan->collect());
}

// What the meta record and the key forms say about the store.
struct Probe {
  // Empty when the store has no meta record, which alone does not mean that it has no catalog.
  std::optional<CatalogState> meta;
  bool needs_migration = false;
};

// Whether any key under `prefix` is old-form (no "/" behind the prefix).
CatalogResult<bool> has_old_form_key(KVTransaction& txn, std::string_view prefix) {
  QUIVEL_TRY_ASSIGN(auto pairs, scan_all(txn, prefix));
  for (const auto& pair : pairs) {
    QUIVEL_TRY_ASSIGN(const std::string suffix, key_suffix(prefix, pair.key));
    if (suffix.find('/') == std::string::npos) return true;
  }
  return false;
}

// Decides by the meta record if there is one: version 1 against format version 2 asks for
// migration, and a newer version is refused rather than misread. Without a meta record the key
// forms decide, so an empty store needs no migration.
CatalogResult<Probe> probe(KVTransaction& txn) {
  Probe p;
  QUIVEL_TRY_ASSIGN(auto meta, from_kv(txn.get(kMetaKey)));
  if (meta) {
    QUIVEL_TRY_ASSIGN(const CatalogState state, deserialize_catalog_state(*meta));
    if (state.version > kCatalogFormatVersion) {
      return std::unexpected(CatalogError::invalid_key(fmt::format("unsupported catalog version: {}", state.version)));
    }
    p.meta = state;
    p.needs_migration = state.version < kCatalogFormatVersion;
    return p;
  }
  QUIVEL_TRY_ASSIGN(p.needs_migration, has_old_form_key(txn, kTablesPrefix));
  // Indexes are scanned only if the tables gave no answer; one old-form key is enough.
  if (!p.needs_migration) {
    QUIVEL_TRY_ASSIGN(p.needs_migration, has_old_form_key(txn, kIndexesPrefix));
  }
  return p;
}

// Deletes the records of tables the load does not keep, and their indexes.
CatalogResult<void> purge_tables(TxnSource& source, const std::vector<TableFqn>& tables, std::uint32_t last_table_id,
                                 std::uint32_t last_index_id) {
  QUIVEL_TRY_ASSIGN(TxnPtr txn, from_kv(source.begin(TxnMode::ReadWrite)));
  for (const auto& t : tables) {
    QUIVEL_TRY(PersistentCatalog::persist_drop_table(*txn, t));
  }
  // The purged ids stay issued.
  QUIVEL_TRY(from_kv(PersistentCatalog::write_meta(*txn, last_table_id, last_index_id)));
  return from_kv(txn->commit_self());
}

}  // namespace

// Rebuilds the catalog; a friend, so that the catalog's fields need no setters.
struct CatalogLoader {
  // Fills the catalog in a fixed order: tables before indexes, because an index is kept only if
  // its table is already cached. Temporary tables are left out and handed back in `temporary` for
  // the caller to purge.
  static CatalogResult<PersistentCatalog> rebuild(quivel_core::AnyKV store, KVTransaction& txn,
                                                  const std::optional<CatalogState>& meta,
                                                  std::vector<TableFqn>& temporary) {
    PersistentCatalog catalog(std::move(store));
    std::uint32_t max_table_id = 0;
    std::uint32_t max_index_id = 0;

    QUIVEL_TRY_ASSIGN(auto catalogs, scan_all(txn, kCatalogsPrefix));
    for (const auto& pair : catalogs) {
      QUIVEL_TRY_ASSIGN(std::string name, key_suffix(kCatalogsPrefix, pair.key));
      QUIVEL_TRY_ASSIGN(PersistedCatalogMeta record, deserialize_catalog_meta(pair.value));
      // Names come from the key and replace those in the record. This one is copied, since the
      // next line still moves `name` into the map key.
      record.name = name;
      catalog.catalogs_.insert_or_assign(std::move(name), std::move(record));
    }

    QUIVEL_TRY_ASSIGN(auto namespaces, scan_all(txn, kNamespacesPrefix));
    for (const auto& pair : namespaces) {
      QUIVEL_TRY_ASSIGN(const std::string suffix, key_suffix(kNamespacesPrefix, pair.key));
      QUIVEL_TRY_ASSIGN(NamespaceName key, parse_namespace_key_suffix(suffix));
      QUIVEL_TRY_ASSIGN(PersistedNamespaceMeta record, deserialize_namespace_meta(pair.value));
      record.catalog_name = key.first;
      record.name = key.second;
      catalog.namespaces_.insert_or_assign(std::move(key), std::move(record));
    }

    std::unordered_set<TableFqn> temporary_keys;
    QUIVEL_TRY_ASSIGN(auto tables, scan_all(txn, kTablesPrefix));
    for (const auto& pair : tables) {
      QUIVEL_TRY_ASSIGN(const std::string suffix, key_suffix(kTablesPrefix, pair.key));
      QUIVEL_TRY_ASSIGN(TableFqn key, parse_table_key_suffix(suffix));
      QUIVEL_TRY_ASSIGN(PersistedTableMeta record, deserialize_table_meta(pair.value));
      record.catalog_name = key.catalog;
      record.namespace_name = key.namespace_name;
      record.name = key.table;
      // Taken before temporary tables are skipped, so their ids count as issued too: with tables 3
      // and 5 and a temporary table 7, the maximum is 7.
      max_table_id = std::max(max_table_id, record.table_id);
      if (record.table_type == TableType::Temporary) {
        temporary_keys.insert(key);
        temporary.push_back(std::move(key));
        continue;
      }
      QUIVEL_TRY_ASSIGN(TableMetadata table, table_metadata_from(std::move(record)));
      catalog.cache_.insert_table_unchecked(std::move(table));
    }

    QUIVEL_TRY_ASSIGN(auto indexes, scan_all(txn, kIndexesPrefix));
    for (const auto& pair : indexes) {
      QUIVEL_TRY_ASSIGN(const std::string suffix, key_suffix(kIndexesPrefix, pair.key));
      QUIVEL_TRY_ASSIGN(IndexFqn key, parse_index_key_suffix(suffix));
      QUIVEL_TRY_ASSIGN(PersistedIndexMeta record, deserialize_index_meta(pair.value));
      // Also ahead of the skips below, so an index that is not loaded still keeps its id from
      // being issued again.
      max_index_id = std::max(max_index_id, record.index_id);
      // An index of a temporary table goes with it, even when a table of
      // the same name lives elsewhere.
      if (temporary_keys.contains(TableFqn::create(key.catalog, key.namespace_name, key.table))) continue;
      record.catalog_name = std::move(key.catalog);
      record.namespace_name = std::move(key.namespace_name);
      record.table = std::move(key.table);
      record.name = std::move(key.index);
      IndexMetadata index = index_metadata_from(std::move(record));
      // The cache is looked up by the plain table name, and the index takes over the catalog and
      // namespace of the table found. An index without a cached table is left out, while its
      // record stays in the store.
      const TableMetadata* table = catalog.cache_.get_table(index.table);
      if (table == nullptr) continue;
      index.catalog_name = table->catalog_name;
      index.namespace_name = table->namespace_name;
      catalog.cache_.insert_index_unchecked(std::move(index));
    }

    // The stored counter can be ahead of the records once the newest objects were dropped: with a
    // stored 12 and a highest record of 9, 12 is kept. Without a meta record the highest id found
    // has to do.
    catalog.cache_.last_table_id = meta ? std::max(meta->last_table_id, max_table_id) : max_table_id;
    catalog.cache_.last_index_id = meta ? std::max(meta->last_index_id, max_index_id) : max_index_id;
    return catalog;
  }
};

PersistentCatalog PersistentCatalog::create(quivel_core::AnyKV store) { return PersistentCatalog(std::move(store)); }

CatalogResult<PersistentCatalog> PersistentCatalog::load(quivel_core::AnyKV store) {
  // The source gets a copy, because the store itself is moved into the catalog on the next line.
  StoreTxnSource source(store);
  return load(std::move(store), source);
}

// Runs at most two rounds. The second follows a migration and starts a new transaction, so that it
// reads the rewritten records; if it still finds old ones, `migrated` turns an endless loop into
// an error.
CatalogResult<PersistentCatalog> PersistentCatalog::load(quivel_core::AnyKV store, TxnSource& source) {
  bool migrated = false;
  for (;;) {
    QUIVEL_TRY_ASSIGN(TxnPtr txn, from_kv(source.begin(TxnMode::ReadOnly)));
    QUIVEL_TRY_ASSIGN(const Probe p, probe(*txn));
    if (p.needs_migration) {
      // The read-only transaction ends before the migration begins its read-write one.
      QUIVEL_TRY(from_kv(txn->rollback_self()));
      // A committed migration leaves a version 2 meta record behind.
      if (migrated) return std::unexpected(CatalogError::invalid_key("catalog migration did not take effect"));
      QUIVEL_TRY(migrate_v1_to_v2(source));
      migrated = true;
      continue;
    }
    std::vector<TableFqn> temporary;
    QUIVEL_TRY_ASSIGN(PersistentCatalog catalog, CatalogLoader::rebuild(store, *txn, p.meta, temporary));
    // Reading is over before the purge opens its own read-write transaction.
    QUIVEL_TRY(from_kv(txn->rollback_self()));
    if (!temporary.empty()) {
      // Passes the counters just rebuilt, which include the ids of the tables being purged.
      QUIVEL_TRY(purge_tables(source, temporary, catalog.cache_.last_table_id, catalog.cache_.last_index_id));
    }
    return catalog;
  }
}

CatalogResult<PersistentCatalog> PersistentCatalog::open(quivel_core::AnyKV store) {
  StoreTxnSource source(store);
  return open(std::move(store), source);
}

CatalogResult<PersistentCatalog> PersistentCatalog::open(quivel_core::AnyKV store, TxnSource& source) {
  // `store` is copied here because create() may still need it below.
  auto loaded = load(store, source);
  if (loaded) return loaded;
  const auto* kv = loaded.error().get_if<CatalogError::Kv>();
  if (kv == nullptr || !kv->error.is<quivel_core::Error::KeyNotFound>()) return loaded;
  // Only a store without any catalog record may start empty.
  auto txn = source.begin(TxnMode::ReadOnly);
  // From here on, a check that fails returns the error of the load, not its own, so the caller
  // sees why the catalog did not open.
  if (!txn) return loaded;
  auto scan = (*txn)->scan_prefix(kCatalogKeyspace);
  if (!scan) return loaded;
  auto first = (*scan)->next();
  // One key in the catalog keyspace is enough to refuse the empty catalog, and so is a scan that
  // cannot tell.
  if (!first || first->has_value()) return loaded;
  (void)(*txn)->rollback_self();
  return create(std::move(store));
}

CatalogResult<void> PersistentCatalog::migrate_v1_to_v2(quivel_core::AnyKV store) {
  StoreTxnSource source(std::move(store));
  return migrate_v1_to_v2(source);
}

// Works in one transaction up to the commit at the end, so rewritten records, deleted old keys and
// the new version number appear together or not at all.
CatalogResult<void> PersistentCatalog::migrate_v1_to_v2(TxnSource& source) {
  QUIVEL_TRY_ASSIGN(TxnPtr txn, from_kv(source.begin(TxnMode::ReadWrite)));
  KVTransaction& t = *txn;

  const std::string default_catalog = catalog_key("default");
  QUIVEL_TRY_ASSIGN(auto catalog_record, from_kv(t.get(default_catalog)));
  // An existing record is left as it is; only a missing one is created.
  if (!catalog_record) {
    QUIVEL_TRY(from_kv(t.put(default_catalog, serialize_catalog_meta(PersistedCatalogMeta{"default", {}, {}}))));
  }
  const std::string default_namespace = namespace_key("default", "default");
  QUIVEL_TRY_ASSIGN(auto namespace_record, from_kv(t.get(default_namespace)));
  if (!namespace_record) {
    QUIVEL_TRY(from_kv(
        t.put(default_namespace, serialize_namespace_meta(PersistedNamespaceMeta{"default", "default", {}, {}}))));
  }

  // Rewritten records are collected during each scan and written after it.
  struct Rewrite {
    std::string new_key;
    std::string value;
    std::string old_key;
  };
  // Moves the strings out of `rewrites`, so a list can be applied only once. Old keys have no "/"
  // behind the prefix, which sets them apart from the new ones, so the deletes do not hit what the
  // puts wrote.
  auto apply = [&](std::vector<Rewrite>& rewrites) -> CatalogResult<void> {
    for (auto& r : rewrites) QUIVEL_TRY(from_kv(t.put(std::move(r.new_key), std::move(r.value))));
    for (auto& r : rewrites) QUIVEL_TRY(from_kv(t.del(std::move(r.old_key))));
    return {};
  };
  auto or_default = [](std::string& name) {
    if (name.empty()) name = "default";
  };

  std::uint32_t max_table_id = 0;
  std::vector<Rewrite> tables;
  QUIVEL_TRY_ASSIGN(auto table_pairs, scan_all(t, kTablesPrefix));
  for (auto& pair : table_pairs) {
    QUIVEL_TRY_ASSIGN(const std::string suffix, key_suffix(kTablesPrefix, pair.key));
    // Keys already in the new form are left alone, so a store holding both forms can be migrated.
    if (suffix.find('/') != std::string::npos) continue;
    QUIVEL_TRY_ASSIGN(PersistedTableMeta record, deserialize_table_meta(pair.value));
    // Empty names are filled in before the key is built, so that key and record agree.
    or_default(record.catalog_name);
    or_default(record.namespace_name);
    // Set whatever the old record says, so the load that follows does not take a migrated table
    // for a temporary one.
    record.table_type = TableType::Managed;
    record.data_source_format = DataSourceFormat::Quivel;
    max_table_id = std::max(max_table_id, record.table_id);
    tables.push_back(Rewrite{table_key(record.catalog_name, record.namespace_name, record.name),
                             serialize_table_meta(record), std::move(pair.key)});
  }
  QUIVEL_TRY(apply(tables));

  std::uint32_t max_index_id = 0;
  std::vector<Rewrite> indexes;
  QUIVEL_TRY_ASSIGN(auto index_pairs, scan_all(t, kIndexesPrefix));
  for (auto& pair : index_pairs) {
    QUIVEL_TRY_ASSIGN(const std::string suffix, key_suffix(kIndexesPrefix, pair.key));
    if (suffix.find('/') != std::string::npos) continue;
    QUIVEL_TRY_ASSIGN(PersistedIndexMeta record, deserialize_index_meta(pair.value));
    or_default(record.catalog_name);
    or_default(record.namespace_name);
    max_index_id = std::max(max_index_id, record.index_id);
    indexes.push_back(Rewrite{index_key(record.catalog_name, record.namespace_name, record.table, record.name),
                              serialize_index_meta(record), std::move(pair.key)});
  }
  QUIVEL_TRY(apply(indexes));

  QUIVEL_TRY_ASSIGN(auto meta, from_kv(t.get(kMetaKey)));
  CatalogState state{kCatalogFormatVersion, max_table_id, max_index_id};
  if (meta) {
    QUIVEL_TRY_ASSIGN(const CatalogState stored, deserialize_catalog_state(*meta));
    // Keeps the higher value: a stored 9 with a highest rewritten id of 4 stays 9.
    state.last_table_id = std::max(stored.last_table_id, max_table_id);
    state.last_index_id = std::max(stored.last_index_id, max_index_id);
  }
  // Raises the stored version, which is what lets the next probe pass without another migration.
  QUIVEL_TRY(from_kv(t.put(std::string(kMetaKey), serialize_catalog_state(state))));
  return from_kv(t.commit_self());
}

}  // namespace quivel_sql::catalog
