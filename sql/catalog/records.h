#pragma once

// Catalog records: the stored form of every catalog object, and their byte
// layout. The records are the only durable form of the catalog (the
// in-memory catalog is rebuilt from them at every open), so whatever a
// record does not hold is lost across a reopen: column defaults are, and
// table constraints travel in a table property.
//
// Layout: fixed-width little-endian records of the shared binary record
// layout, fields back to back in the order declared here, no length, no
// checksum. Decoding ignores bytes after the last field. Table and index
// records of format version 1 are still read: they lack the fields that
// version 2 added, and read with their defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/error.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/persisted_type.h"

namespace quivel_sql::catalog {

inline constexpr std::uint32_t kCatalogFormatVersion = 2;

// The meta record: exactly 12 bytes.
struct CatalogState {
  std::uint32_t version = kCatalogFormatVersion;
  std::uint32_t last_table_id = 0;  // the next table gets this plus one
  std::uint32_t last_index_id = 0;
  friend bool operator==(const CatalogState&, const CatalogState&) = default;
};

// A catalog (the top level above namespaces), stored under its name.
struct PersistedCatalogMeta {
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  friend bool operator==(const PersistedCatalogMeta&, const PersistedCatalogMeta&) = default;
};

// A namespace (schema) of a catalog.
struct PersistedNamespaceMeta {
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
  friend bool operator==(const PersistedNamespaceMeta&, const PersistedNamespaceMeta&) = default;
};

// Stored as four u32 variant indexes and the row-group size: 16 bytes.
using PersistedStorageOptions = StorageOptions;

// The stored index method, by name the parsed IndexMethod.
enum class PersistedIndexType : std::uint8_t { BTree, Hnsw, Fts };

// A column without its default expression, which is not stored.
struct PersistedColumnMeta {
  std::string name;
  PersistedType data_type;
  bool not_null = false;
  bool primary_key = false;
  bool unique = false;
  std::optional<std::string> generated_sequence;
  std::optional<ast::SequenceOptions> generated_sequence_options;
  friend bool operator==(const PersistedColumnMeta&, const PersistedColumnMeta&) = default;
};

// A table whose constraint list and column defaults travel in `properties`
// (json_properties.h).
struct PersistedTableMeta {
  std::uint32_t table_id = 0;
  std::string name;
  std::string catalog_name = "default";  // version 2
  std::string namespace_name = "default";  // version 2
  TableType table_type = TableType::Managed;  // version 2
  DataSourceFormat data_source_format = DataSourceFormat::Quivel;  // version 2
  std::vector<PersistedColumnMeta> columns;
  std::optional<std::vector<std::string>> primary_key;
  PersistedStorageOptions storage_options;
  std::optional<std::string> storage_location;  // version 2
  std::optional<std::string> comment;  // version 2
  std::unordered_map<std::string, std::string> properties;  // version 2

  // Constraints and column defaults go into their properties; a table
  // whose trees could not be read back is refused.
  static CatalogResult<PersistedTableMeta> from(const TableMetadata& table);
  friend bool operator==(const PersistedTableMeta&, const PersistedTableMeta&) = default;
};

// An index; version 2 appended the catalog and namespace names.
struct PersistedIndexMeta {
  std::uint32_t index_id = 0;
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::uint64_t> column_indices;
  bool unique = false;
  std::optional<PersistedIndexType> method;
  std::vector<std::pair<std::string, std::string>> options;
  std::string catalog_name = "default";  // version 2
  std::string namespace_name = "default";  // version 2

  static PersistedIndexMeta from(const IndexMetadata& index);
  friend bool operator==(const PersistedIndexMeta&, const PersistedIndexMeta&) = default;
};

// Back to the model: columns get no default, and the constraints property
// (which stays among the properties) becomes the constraint list. A
// property that does not read fails with CatalogError::Serialize naming
// the table, so that constraints are never dropped silently.
CatalogResult<TableMetadata> table_metadata_from(PersistedTableMeta record);
IndexMetadata index_metadata_from(PersistedIndexMeta record);

// Encoders cannot fail.
std::string serialize_catalog_state(const CatalogState& state);
std::string serialize_catalog_meta(const PersistedCatalogMeta& meta);
std::string serialize_namespace_meta(const PersistedNamespaceMeta& meta);
// Properties are written in key order, so equal tables give equal bytes.
std::string serialize_table_meta(const PersistedTableMeta& table);
std::string serialize_index_meta(const PersistedIndexMeta& index);

// Current layout only. The meta record needs its 12 bytes.
CatalogResult<CatalogState> deserialize_catalog_state(std::string_view bytes);
CatalogResult<PersistedCatalogMeta> deserialize_catalog_meta(std::string_view bytes);
CatalogResult<PersistedNamespaceMeta> deserialize_namespace_meta(std::string_view bytes);
// The current layout, or, when that runs out of input (and only then), the
// version 1 layout read again from the first byte.
CatalogResult<PersistedTableMeta> deserialize_table_meta(std::string_view bytes);
CatalogResult<PersistedIndexMeta> deserialize_index_meta(std::string_view bytes);

// The version 1 layouts. The catalog never writes them; they exist to
// produce stores of the old format.
std::string serialize_table_meta_v1(const PersistedTableMeta& table);
std::string serialize_index_meta_v1(const PersistedIndexMeta& index);

}  // namespace quivel_sql::catalog
