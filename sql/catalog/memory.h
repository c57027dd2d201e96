#pragma once

// MemoryCatalog: tables and indexes in two maps keyed by their plain names
// (catalog and namespace names play no part in the key), with the two id
// counters. It is the cache of the persistent catalog and never touches the
// store. The validating operations keep names consistent (no duplicate
// table or index, an index names an existing table and its columns); the
// unchecked inserts, used when loading and when applying a committed
// transaction, check nothing.
//
// Every change also moves the catalog to a new generation, a number no
// other catalog of the process has had: a plan kept for reuse is valid
// while the generation it was made under lasts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/catalog/catalog.h"

namespace quivel_sql::catalog {

// Hashes text keys for lookups by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class MemoryCatalog final : public Catalog {
 public:
  using TableMap = std::unordered_map<std::string, TableMetadata, NameHash, std::equal_to<>>;
  using IndexMap = std::unordered_map<std::string, IndexMetadata, NameHash, std::equal_to<>>;

  // The highest ids issued so far (0: none). The DDL executor issues an id
  // by adding one and storing the sum back.
  std::uint32_t last_table_id = 0;
  std::uint32_t last_index_id = 0;

  CatalogChange create_table(TableMetadata table) override;
  const TableMetadata* get_table(std::string_view name) const override;
  // Also drops every index of the table.
  CatalogChange drop_table(std::string_view name) override;
  bool table_exists(std::string_view name) const override;
  std::vector<TableMetadata> list_tables() const override;
  CatalogChange create_index(IndexMetadata index) override;
  const IndexMetadata* get_index(std::string_view name) const override;
  std::vector<const IndexMetadata*> get_indexes_for_table(std::string_view table) const override;
  CatalogChange drop_index(std::string_view name) override;

  // Differs after any change of the tables or indexes (a table and its
  // indexes redefined in place included) from every value before.
  std::uint64_t generation() const { return generation_; }
  // For what the owner keeps beside the maps and plans read too.
  void mark_changed();

  std::vector<std::string_view> table_names() const;
  const TableMap& tables() const { return tables_; }
  const IndexMap& indexes() const { return indexes_; }

  // Replaces any table (index) of the same name; counters untouched.
  void insert_table_unchecked(TableMetadata table);
  void insert_index_unchecked(IndexMetadata index);
  // Room for that many tables and indexes in all, so that the node
  // inserts below allocate nothing until the maps hold more.
  void reserve(std::size_t tables, std::size_t indexes);
  // The node's table (index) in place of any of the same name; counters
  // untouched. Allocates nothing within the room reserve made.
  void insert_table_node(TableMap::node_type node);
  void insert_index_node(IndexMap::node_type node);
  // Plain removals; false when there was nothing to remove.
  bool erase_table(std::string_view name);
  bool erase_index(std::string_view name);
  // Removes every index whose `table` is exactly `table`, which must not
  // view an index's own name. Allocates nothing.
  void erase_indexes_of_table(std::string_view table);
  // Removes the indexes of that table in that catalog and namespace only.
  void erase_indexes_of_table(const TableFqn& table);

 private:
  TableMap tables_;
  IndexMap indexes_;
  std::uint64_t generation_ = next_generation();

  static std::uint64_t next_generation();
};

}  // namespace quivel_sql::catalog
