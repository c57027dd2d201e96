/*
 * Keeps one in-memory tree of catalogs, namespaces and tables, plus a cache of table summaries.
 * Reads of the tree go through read_store and changes through write_store, which take the lock,
 * refuse a poisoned store and run a body on the map. A body that returns an error passes it to the
 * caller; one that throws also poisons the store. Each change bumps the epoch counter first, and a
 * cached summary is used only while its recorded epoch equals the counter. The cache has its own
 * lock, taken when no store lock is held.
 */
#include "embedded/catalog_store.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace quivel_embedded::catalog {

namespace {

using E = Error;

// std::string compares through char_traits<char>, which orders by unsigned
// byte value: "B" < "_x" < "a" < "b", and a prefix first.
template <class V>
using ByName = std::map<std::string, V, std::less<>>;

// Children are held by value, so erasing an entry from its parent's map destroys everything
// beneath it. The name repeats the map key, because listings are filled from the entry alone.
struct NamespaceEntry {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  ByName<TableInfo> tables;
};

struct CatalogEntry {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  ByName<NamespaceEntry> namespaces;
};

// The map is reached only through read_store and write_store; a pointer or reference into it must
// not outlive the guard they hold.
struct Store {
  std::shared_mutex lock;
  // Set when a change ended abnormally half-way; never cleared, since the
  // tree may then break its own rules.
  std::atomic<bool> poisoned{false};
  ByName<CatalogEntry> catalogs;
};

struct CacheEntry {
  CachedTableInfo info;
  std::uint64_t epoch = 0;
};

// Poisoned separately from the store: after a failed insertion the cache is bypassed, while
// lookups still get their answers from the store.
struct Cache {
  std::shared_mutex lock;
  std::atomic<bool> poisoned{false};
  // Keyed by table_key. An outdated entry stays in place until a later successful lookup of the
  // same key replaces it.
  std::unordered_map<std::string, CacheEntry> entries;
};

std::atomic<std::uint64_t> epoch_counter{0};
std::atomic<testing::StoreLookupHook> store_lookup_hook{nullptr};

// Made on first use; the function-local statics are created once even when
// several threads arrive together, and never destroyed, so a thread still
// running at exit finds them whole.
Store& store() {
  static Store* s = new Store();
  return *s;
}

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Runs at the top of every mutating call, so one that then fails, such as creating a catalog that
// exists, outdates the cache too: an entry recorded at epoch 4 misses once the counter reads 5.
void bump_epoch() { epoch_counter.fetch_add(1, std::memory_order_acq_rel); }

// The body's own Result type is passed through. The body runs under the shared lock, so it must
// return copies and must not call an operation that changes the store: std::shared_mutex is not
// recursive, and the thread would wait for itself.
template <class F>
auto read_store(F&& body) -> decltype(body(std::declval<const ByName<CatalogEntry>&>())) {
  Store& s = store();
  std::shared_lock guard(s.lock);
  // Tested with the lock held: a failing writer sets the flag before its guard is released, so a
  // reader that waited for that writer sees it.
  if (s.poisoned.load(std::memory_order_acquire)) return fail(E::CatalogLockPoisoned{});
  return body(std::as_const(s.catalogs));
}

// An exception escaping the body leaves the store marked poisoned.
template <class F>
Result<void> write_store(F&& body) {
  Store& s = store();
  std::unique_lock guard(s.lock);
  if (s.poisoned.load(std::memory_order_acquire)) return fail(E::CatalogLockPoisoned{});
  // A returned failure does not come through the handler and leaves the store usable. That is why
  // the bodies finish their lookups and duplicate checks before they touch the tree.
  try {
    return body(s.catalogs);
  } catch (...) {
    s.poisoned.store(true, std::memory_order_release);
    // The first caller gets the original exception; later calls get CatalogLockPoisoned instead.
    throw;
  }
}

// Templated on the map so that a const map from read_store yields a pointer to const and the map
// from write_store a writable one. The pointer is valid only while the caller's lock is held.
template <class Map>
auto find_catalog(Map& catalogs, std::string_view catalog) -> Result<decltype(&catalogs.begin()->second)> {
  auto it = catalogs.find(catalog);
  if (it == catalogs.end()) return fail(E::CatalogNotFound{std::string(catalog)});
  return &it->second;
}

// The catalog is resolved first, so when both names are unknown the error is CatalogNotFound.
template <class Map>
auto find_namespace(Map& catalogs, std::string_view catalog, std::string_view name_space)
    -> Result<decltype(&catalogs.begin()->second.namespaces.begin()->second)> {
  auto c = find_catalog(catalogs, catalog);
  // The two Result types differ in their value, so the error is moved out and wrapped again.
  if (!c) return fail(std::move(c.error()));
  auto it = (*c)->namespaces.find(name_space);
  if (it == (*c)->namespaces.end()) {
    return fail(E::NamespaceNotFound{std::string(catalog), std::string(name_space)});
  }
  return &it->second;
}

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 text passes unchanged;
// "parquet" becomes "PARQUET".
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// Gives a copy made under the lock, or nothing when the key is missing, its epoch differs from the
// one asked for, or the cache is poisoned; the caller then asks the store.
std::optional<CachedTableInfo> cached(const std::string& key, std::uint64_t epoch) {
  Cache& c = cache();
  if (c.poisoned.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock guard(c.lock);
  auto it = c.entries.find(key);
  if (it == c.entries.end() || it->second.epoch != epoch) return std::nullopt;
  return it->second.info;
}

void remember(std::string key, CachedTableInfo info, std::uint64_t epoch) {
  Cache& c = cache();
  if (c.poisoned.load(std::memory_order_acquire)) return;
  std::unique_lock guard(c.lock);
  try {
    // Assignment matters here: a plain emplace would keep an outdated entry already under this
    // key, and the key would go on missing.
    c.entries.insert_or_assign(std::move(key), CacheEntry{std::move(info), epoch});
  } catch (...) {
    c.poisoned.store(true, std::memory_order_release);
    throw;
  }
}

}  // namespace

std::uint64_t table_info_cache_epoch() { return epoch_counter.load(std::memory_order_acquire); }

// The parts are joined without escaping, so keys are distinct only if the names hold no dots:
// ("a.b", "c", "t") and ("a", "b.c", "t") both give "a.b.c.t". The 2 reserves room for the two
// dots.
std::string table_key(std::string_view catalog, std::string_view name_space, std::string_view table) {
  std::string key;
  key.reserve(catalog.size() + name_space.size() + table.size() + 2);
  key.append(catalog).append(1, '.').append(name_space).append(1, '.').append(table);
  return key;
}

Result<std::vector<CatalogInfo>> Catalog::list_catalogs() {
  return read_store([](const ByName<CatalogEntry>& catalogs) -> Result<std::vector<CatalogInfo>> {
    std::vector<CatalogInfo> out;
    out.reserve(catalogs.size());
    for (const auto& [name, entry] : catalogs) out.push_back({entry.name, entry.comment, entry.storage_root});
    return out;
  });
}

Result<void> Catalog::create_catalog(std::string_view name) {
  bump_epoch();
  return write_store([&](ByName<CatalogEntry>& catalogs) -> Result<void> {
    // Tested explicitly because emplace on an existing key would do nothing, and the call would
    // report success.
    if (catalogs.contains(name)) return fail(E::CatalogAlreadyExists{std::string(name)});
    CatalogEntry entry;
    entry.name = std::string(name);
    catalogs.emplace(std::string(name), std::move(entry));
    return {};
  });
}

Result<void> Catalog::delete_catalog(std::string_view name) {
  bump_epoch();
  return write_store([&](ByName<CatalogEntry>& catalogs) -> Result<void> {
    auto it = catalogs.find(name);
    if (it == catalogs.end()) return fail(E::CatalogNotFound{std::string(name)});
    // Takes the catalog's namespaces and tables with it; there is no check that it is empty.
    catalogs.erase(it);
    return {};
  });
}

Result<std::vector<NamespaceInfo>> Catalog::list_namespaces(std::string_view catalog) {
  return read_store([&](const ByName<CatalogEntry>& catalogs) -> Result<std::vector<NamespaceInfo>> {
    auto c = find_catalog(catalogs, catalog);
    if (!c) return fail(std::move(c.error()));
    std::vector<NamespaceInfo> out;
    out.reserve((*c)->namespaces.size());
    for (const auto& [name, entry] : (*c)->namespaces) {
      out.push_back({entry.name, entry.catalog_name, entry.comment, entry.storage_root});
    }
    return out;
  });
}

Result<void> Catalog::create_namespace(std::string_view catalog, std::string_view name_space) {
  bump_epoch();
  return write_store([&](ByName<CatalogEntry>& catalogs) -> Result<void> {
    auto c = find_catalog(catalogs, catalog);
    if (!c) return fail(std::move(c.error()));
    if ((*c)->namespaces.contains(name_space)) {
      return fail(E::NamespaceAlreadyExists{std::string(catalog), std::string(name_space)});
    }
    NamespaceEntry entry;
    entry.name = std::string(name_space);
    entry.catalog_name = (*c)->name;
    (*c)->namespaces.emplace(std::string(name_space), std::move(entry));
    return {};
  });
}

Result<void> Catalog::delete_namespace(std::string_view catalog, std::string_view name_space) {
  bump_epoch();
  return write_store([&](ByName<CatalogEntry>& catalogs) -> Result<void> {
    auto c = find_catalog(catalogs, catalog);
    if (!c) return fail(std::move(c.error()));
    auto it = (*c)->namespaces.find(name_space);
    if (it == (*c)->namespaces.end()) {
      return fail(E::NamespaceNotFound{std::string(catalog), std::string(name_space)});
    }
    (*c)->namespaces.erase(it);
    return {};
  });
}

Result<std::vector<TableInfo>> Catalog::list_tables(std::string_view catalog, std::string_view name_space) {
  return read_store([&](const ByName<CatalogEntry>& catalogs) -> Result<std::vector<TableInfo>> {
    auto n = find_namespace(catalogs, catalog, name_space);
    if (!n) return fail(std::move(n.error()));
    std::vector<TableInfo> out;
    out.reserve((*n)->tables.size());
    // Copies whole records, columns included, while the shared lock is held, so writers wait for
    // the length of the listing.
    for (const auto& [name, record] : (*n)->tables) out.push_back(record);
    return out;
  });
}

Result<void> Catalog::create_table(std::string_view catalog, std::string_view name_space, std::string_view table,
                                   std::vector<ColumnInfo> columns, std::optional<std::string> storage_location,
                                   std::optional<std::string> data_source_format) {
  bump_epoch();
  // Comes before the store is locked, so a bad format is reported even if the catalog is missing
  // or the store is poisoned. The match is case-sensitive: "PARQUET" is refused. An absent format
  // is accepted and stored as absent.
  if (data_source_format && *data_source_format != "parquet") {
    return fail(E::UnsupportedDataSourceFormat{std::move(*data_source_format)});
  }
  return write_store([&](ByName<CatalogEntry>& catalogs) -> Result<void> {
    auto n = find_namespace(catalogs, catalog, name_space);
    if (!n) return fail(std::move(n.error()));
    if ((*n)->tables.contains(table)) return fail(E::TableAlreadyExists{table_key(catalog, name_space, table)});
    // Filled by position in TableInfo's member order. The three names are all strings, so the
    // compiler would not notice two of them swapped. The by-value arguments are moved from only
    // after every check has passed.
    TableInfo record{std::string(table),          std::string(catalog),        std::string(name_space),
                     std::move(columns),          std::move(storage_location), std::move(data_source_format)};
    (*n)->tables.emplace(std::string(table), std::move(record));
    return {};
  });
}

Result<void> Catalog::delete_table(std::string_view catalog, std::string_view name_space, std::string_view table) {
  bump_epoch();
  return write_store([&](ByName<CatalogEntry>& catalogs) -> Result<void> {
    auto n = find_namespace(catalogs, catalog, name_space);
    if (!n) return fail(std::move(n.error()));
    auto it = (*n)->tables.find(table);
    if (it == (*n)->tables.end()) return fail(E::TableNotFound{table_key(catalog, name_space, table)});
    (*n)->tables.erase(it);
    return {};
  });
}

Result<TableInfo> Catalog::get_table_info(std::string_view catalog, std::string_view name_space,
                                          std::string_view table) {
  return read_store([&](const ByName<CatalogEntry>& catalogs) -> Result<TableInfo> {
    auto n = find_namespace(catalogs, catalog, name_space);
    if (!n) return fail(std::move(n.error()));
    auto it = (*n)->tables.find(table);
    if (it == (*n)->tables.end()) return fail(E::TableNotFound{table_key(catalog, name_space, table)});
    return it->second;
  });
}

// Tries the cache, then the store, then records the answer. Failures are not cached, so asking
// again for a missing table consults the store again.
Result<CachedTableInfo> Catalog::get_table_info_cached(std::string_view catalog, std::string_view name_space,
                                                       std::string_view table) {
  std::string key = table_key(catalog, name_space, table);
  // The epoch read before the store is consulted is the one the new entry
  // is valid for: a change that lands meanwhile leaves it stale at once.
  const std::uint64_t epoch = table_info_cache_epoch();
  if (auto hit = cached(key, epoch)) return std::move(*hit);

  auto record = get_table_info(catalog, name_space, table);
  // The store's guard was released when get_table_info returned, so the hook can change the store
  // without deadlock. It runs for a failed lookup as well.
  if (auto hook = store_lookup_hook.load(std::memory_order_acquire)) hook();
  if (!record) return fail(std::move(record.error()));
  // A table created without a format is summarised as "PARQUET", the same as one created with
  // "parquet".
  CachedTableInfo info{ascii_upper(record->data_source_format.value_or("PARQUET")),
                       std::move(record->storage_location)};
  remember(std::move(key), info, epoch);
  return info;
}

namespace testing {
// The hook runs on whichever thread does the lookup, possibly on several at once.
void set_store_lookup_hook(StoreLookupHook hook) { store_lookup_hook.store(hook, std::memory_order_release); }
}  // namespace testing

}  // namespace quivel_embedded::catalog
