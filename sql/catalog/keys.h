#pragma once

// Where catalog records live in the key-value store. Names are written as
// their bytes, unescaped, joined by "/"; parsing splits at the first
// separators, so the last part of a key (a table name in a table key, an
// index name in an index key) may hold "/" while the parts before it may not.
//
//   __catalog__/meta                           -> CatalogState
//   __catalog__/catalogs/{c}                   -> PersistedCatalogMeta
//   __catalog__/namespaces/{c}/{n}             -> PersistedNamespaceMeta
//   __catalog__/tables/{c}/{n}/{t}             -> PersistedTableMeta
//   __catalog__/indexes/{c}/{n}/{t}/{i}        -> PersistedIndexMeta
//
// Format version 1 kept tables and indexes under their plain name right
// behind the prefix ("old-form" keys, with no "/" in the suffix).

#include <string>
#include <string_view>
#include <utility>

#include "sql/catalog/error.h"
#include "sql/catalog/metadata.h"

namespace quivel_sql::catalog {

inline constexpr std::string_view kCatalogKeyspace = "__catalog__/";
inline constexpr std::string_view kMetaKey = "__catalog__/meta";
inline constexpr std::string_view kCatalogsPrefix = "__catalog__/catalogs/";
inline constexpr std::string_view kNamespacesPrefix = "__catalog__/namespaces/";
inline constexpr std::string_view kTablesPrefix = "__catalog__/tables/";
inline constexpr std::string_view kIndexesPrefix = "__catalog__/indexes/";

std::string catalog_key(std::string_view catalog);
std::string namespace_key(std::string_view catalog, std::string_view namespace_name);
std::string table_key(std::string_view catalog, std::string_view namespace_name, std::string_view table);
std::string index_key(std::string_view catalog, std::string_view namespace_name, std::string_view table,
                      std::string_view index);
std::string table_key(const TableFqn& t);
std::string index_key(const IndexFqn& i);
// Every index key of one table begins with this (the table key's parts and a final "/").
std::string table_indexes_prefix(std::string_view catalog, std::string_view namespace_name, std::string_view table);

// The part of `key` behind `prefix` as text. Fails with the whole key as a
// bracketed list of its byte values when the key does not begin with the
// prefix or the rest is not UTF-8.
CatalogResult<std::string> key_suffix(std::string_view prefix, std::string_view key);

// "c/n/t": the table keeps any further "/". A missing or empty part fails
// with the suffix as the invalid key.
CatalogResult<TableFqn> parse_table_key_suffix(std::string_view suffix);
// "c/n/t/i": the index keeps any further "/".
CatalogResult<IndexFqn> parse_index_key_suffix(std::string_view suffix);
// "c/n" as (catalog, namespace): the namespace keeps any further "/".
CatalogResult<std::pair<std::string, std::string>> parse_namespace_key_suffix(std::string_view suffix);

// Refuses names that a key could not give back after a reload: catalog,
// namespace and (in index keys) table names holding "/", and empty names.
CatalogResult<void> check_table_key_names(const TableFqn& t);
CatalogResult<void> check_index_key_names(const IndexFqn& i);
CatalogResult<void> check_catalog_name(std::string_view catalog);
CatalogResult<void> check_namespace_names(std::string_view catalog, std::string_view namespace_name);

}  // namespace quivel_sql::catalog
