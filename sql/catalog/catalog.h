#pragma once

// Catalog: the one interface through which the planner, the type checker
// and the executor read and change the SQL catalog, so that they are
// written once over the in-memory catalog, the shared persistent catalog
// and a transaction's view of it. Names compare byte for byte. Pointers
// returned stay valid until the catalog is next changed; lists that come
// out of hash maps have no defined order.

#include <expected>
#include <string_view>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/planner_error.h"

namespace quivel_sql::catalog {

using CatalogChange = PlannerResult<void>;

class Catalog {
 public:
  virtual ~Catalog() = default;

  virtual CatalogChange create_table(TableMetadata table) = 0;
  virtual const TableMetadata* get_table(std::string_view name) const = 0;
  virtual CatalogChange drop_table(std::string_view name) = 0;
  virtual bool table_exists(std::string_view name) const = 0;
  // Copies of every table.
  virtual std::vector<TableMetadata> list_tables() const = 0;
  virtual CatalogChange create_index(IndexMetadata index) = 0;
  virtual const IndexMetadata* get_index(std::string_view name) const = 0;
  virtual std::vector<const IndexMetadata*> get_indexes_for_table(std::string_view table) const = 0;
  virtual CatalogChange drop_index(std::string_view name) = 0;
};

}  // namespace quivel_sql::catalog
