#pragma once

// The catalog's plain value types: tables with their columns and storage
// options, indexes, and the fully qualified keys under which the
// transaction overlay and persistence file them. Names compare byte for
// byte: the front end has already folded unquoted identifiers, so nothing
// here folds case. Nothing rejects duplicate names either; lookups take the
// first match.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/ast/optional_box.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::catalog {

enum class StorageType : std::uint8_t { Row, Columnar };
enum class Compression : std::uint8_t { None, Lz4, Zstd };
enum class RowIdMode : std::uint8_t { None, Direct };
enum class TableType : std::uint8_t { Managed, External, Temporary, View };
// Quivel: the engine's own key-value storage.
enum class DataSourceFormat : std::uint8_t { Quivel, Parquet, Delta };

// The variant names.
std::string_view to_string(StorageType v);
std::string_view to_string(Compression v);
std::string_view to_string(RowIdMode v);
std::string_view to_string(TableType v);
std::string_view to_string(DataSourceFormat v);

struct StorageOptions {
  StorageType storage_type = StorageType::Row;
  Compression compression = Compression::Lz4;
  std::uint32_t row_group_size = 100000;  // rows per row group of a columnar table
  RowIdMode row_id_mode = RowIdMode::Direct;

  std::string debug_text() const;
  friend bool operator==(const StorageOptions&, const StorageOptions&) = default;
};

struct ColumnMetadata {
  std::string name;
  ResolvedType data_type;
  bool not_null = false;
  bool primary_key = false;  // column-level; not kept in step with TableMetadata::primary_key
  bool unique = false;
  // Rarely set, so kept out of line: an unset one costs a pointer in
  // every copy of the record.
  ast::OptionalBox<ast::Expr> default_value;  // evaluated when a row omits the column
  ast::OptionalBox<std::string> generated_sequence;
  ast::OptionalBox<ast::SequenceOptions> generated_sequence_options;

  static ColumnMetadata create(std::string_view name, ResolvedType data_type);

  std::string debug_text() const;
  friend bool operator==(const ColumnMetadata&, const ColumnMetadata&) = default;
};

struct TableMetadata {
  std::uint32_t table_id = 0;  // 0: not yet assigned; real ids start at 1
  std::string name;
  std::string catalog_name = "default";
  std::string namespace_name = "default";
  TableType table_type = TableType::Managed;
  DataSourceFormat data_source_format = DataSourceFormat::Quivel;
  std::vector<ColumnMetadata> columns;  // a column's position is its column index
  std::optional<std::vector<std::string>> primary_key;
  std::vector<ast::TableConstraint> constraints;  // as parsed
  StorageOptions storage_options;
  std::optional<std::string> storage_location;
  std::optional<std::string> comment;
  std::unordered_map<std::string, std::string> properties;

  static TableMetadata create(std::string name, std::vector<ColumnMetadata> columns);

  // The first column of exactly this name.
  const ColumnMetadata* get_column(std::string_view column) const;
  std::optional<std::size_t> get_column_index(std::string_view column) const;
  std::vector<std::string_view> column_names() const;

  std::string debug_text() const;
  friend bool operator==(const TableMetadata&, const TableMetadata&) = default;
};

struct IndexMetadata {
  using Option = std::pair<std::string, std::string>;

  std::uint32_t index_id = 0;
  std::string name;
  std::string catalog_name = "default";
  std::string namespace_name = "default";
  std::string table;
  std::vector<std::string> columns;        // in key order
  std::vector<std::size_t> column_indices;  // filled by whoever creates the index
  bool unique = false;
  std::optional<ast::IndexMethod> method;
  std::vector<Option> options;  // in the order given; keys may repeat

  static IndexMetadata create(std::uint32_t index_id, std::string name, std::string table,
                              std::vector<std::string> columns);

  // Replaces the whole option list.
  IndexMetadata with_options(std::vector<Option> new_options) &&;

  // The value of the first option with exactly this key.
  std::optional<std::string_view> get_option(std::string_view key) const;

  std::string debug_text() const;
  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

// Hashes cover every field in field order, so they agree with equality.
struct TableFqn {
  std::string catalog;
  std::string namespace_name;
  std::string table;

  static TableFqn create(std::string_view catalog, std::string_view namespace_name, std::string_view table);
  // (catalog_name, namespace_name, name)
  static TableFqn from(const TableMetadata& t);

  friend bool operator==(const TableFqn&, const TableFqn&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TableFqn& f) {
    return H::combine(std::move(h), f.catalog, f.namespace_name, f.table);
  }
};

struct IndexFqn {
  std::string catalog;
  std::string namespace_name;
  std::string table;
  std::string index;

  static IndexFqn create(std::string_view catalog, std::string_view namespace_name, std::string_view table,
                         std::string_view index);
  // (catalog_name, namespace_name, table, name)
  static IndexFqn from(const IndexMetadata& i);

  friend bool operator==(const IndexFqn&, const IndexFqn&) = default;
  template <class H>
  friend H AbslHashValue(H h, const IndexFqn& f) {
    return H::combine(std::move(h), f.catalog, f.namespace_name, f.table, f.index);
  }
};

std::size_t hash_value(const TableFqn& f);
std::size_t hash_value(const IndexFqn& f);

}  // namespace quivel_sql::catalog

template <>
struct std::hash<quivel_sql::catalog::TableFqn> {
  std::size_t operator()(const quivel_sql::catalog::TableFqn& f) const { return quivel_sql::catalog::hash_value(f); }
};
template <>
struct std::hash<quivel_sql::catalog::IndexFqn> {
  std::size_t operator()(const quivel_sql::catalog::IndexFqn& f) const { return quivel_sql::catalog::hash_value(f); }
};
