#pragma once

// The process-wide catalog of catalogs, namespaces and Parquet-backed tables
// that the Python catalog API works on. It holds metadata only, lives in
// memory from its first use to the end of the process, and is independent
// of every database and of the SQL catalog. One reader-writer lock guards
// the whole tree; a per-table summary cache behind a second lock serves the
// hot path of table input and output. The two locks are never held
// together, and any change anywhere makes every cached summary stale (one
// atomic epoch counter), so a cached answer is never older than the last
// change a caller could have seen.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/error.h"

namespace quivel_embedded::catalog {

struct ColumnInfo {
  std::string name;
  std::string type_name;
  std::uint64_t position = 0;
  bool nullable = true;
  std::optional<std::string> comment;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// The stored table record; its data lives at `storage_location`, which the
// store records and never touches.
struct TableInfo {
  std::string name;
  std::string catalog_name;
  std::string namespace_name;
  std::vector<ColumnInfo> columns;
  std::optional<std::string> storage_location;
  std::optional<std::string> data_source_format;  // "parquet" when present
  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

struct CatalogInfo {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

struct NamespaceInfo {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

// What table input and output needs of a table, without its columns.
struct CachedTableInfo {
  std::string data_source_format;  // ASCII upper case
  std::optional<std::string> storage_location;
  friend bool operator==(const CachedTableInfo&, const CachedTableInfo&) = default;
};

// The operations on the process-wide store. Stateless: every call works on
// the one store, validates nothing of the names (the callers do) and hands
// out deep copies only. Listings are in byte order of the names.
class Catalog {
 public:
  Catalog() = delete;

  static Result<std::vector<CatalogInfo>> list_catalogs();
  static Result<void> create_catalog(std::string_view name);
  static Result<void> delete_catalog(std::string_view name);

  static Result<std::vector<NamespaceInfo>> list_namespaces(std::string_view catalog);
  static Result<void> create_namespace(std::string_view catalog, std::string_view name_space);
  static Result<void> delete_namespace(std::string_view catalog, std::string_view name_space);

  static Result<std::vector<TableInfo>> list_tables(std::string_view catalog, std::string_view name_space);
  // A given format must be exactly "parquet"; that is checked before any
  // lookup.
  static Result<void> create_table(std::string_view catalog, std::string_view name_space, std::string_view table,
                                   std::vector<ColumnInfo> columns, std::optional<std::string> storage_location,
                                   std::optional<std::string> data_source_format);
  static Result<void> delete_table(std::string_view catalog, std::string_view name_space, std::string_view table);
  static Result<TableInfo> get_table_info(std::string_view catalog, std::string_view name_space,
                                          std::string_view table);
  // The summary from the cache when it is current, else from the store.
  static Result<CachedTableInfo> get_table_info_cached(std::string_view catalog, std::string_view name_space,
                                                       std::string_view table);
};

// The counter every change increments before it does anything else.
std::uint64_t table_info_cache_epoch();

// "catalog.namespace.table": the table's name in errors and its cache key.
std::string table_key(std::string_view catalog, std::string_view name_space, std::string_view table);

namespace testing {
// Called by get_table_info_cached each time it consults the store, after
// the store answered and before the summary is cached (null: none). Lets a
// test count the consultations and change the store in between.
using StoreLookupHook = void (*)();
void set_store_lookup_hook(StoreLookupHook hook);
}  // namespace testing

}  // namespace quivel_embedded::catalog
