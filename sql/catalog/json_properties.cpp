/*
 * Moves a table's constraints and column defaults between their syntax-tree form and two JSON
 * texts in a property map. Storing renders both texts and only then touches the map. Loading works
 * on the table's own properties and needs the columns to be in place already, since defaults are
 * matched to them by name. It fills the table as it goes, so a load that fails on the defaults has
 * already set the constraints.
 */
#include "sql/catalog/json_properties.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/ast/json_form.h"

namespace quivel_sql::catalog {

namespace json = ast::json;

CatalogResult<void> store_json_properties(const TableMetadata& table,
                                          std::unordered_map<std::string, std::string>& properties) {
  std::string constraints;
  if (!table.constraints.empty()) {
    if (auto w = json::TableConstraint::write_list(table.constraints, constraints); !w) {
      return std::unexpected(CatalogError::serialize(
          fmt::format("table '{}': constraints cannot be stored: {}", table.name, w.error().message)));
    }
  }
  // Borrows names and expressions from `table` instead of copying them, so the list is good only
  // while `table` stays unchanged.
  std::vector<std::pair<std::string_view, const ast::Expr*>> defaults;
  for (const ColumnMetadata& c : table.columns) {
    if (c.default_value) defaults.emplace_back(c.name, &*c.default_value);
  }
  std::string column_defaults;
  if (!defaults.empty()) {
    if (auto w = json::NamedExprs::write(defaults, column_defaults); !w) {
      return std::unexpected(CatalogError::serialize(
          fmt::format("table '{}': column defaults cannot be stored: {}", table.name, w.error().message)));
    }
  }
  // Both texts are made before either is set, so a refusal changes nothing.
  auto set = [&](std::string_view key, std::string text) {
    // An empty text means the table has nothing to store. The key is then erased, not skipped,
    // because `properties` may still hold the text of a default or constraint that has since been
    // dropped.
    if (text.empty()) {
      properties.erase(std::string(key));
    } else {
      properties.insert_or_assign(std::string(key), std::move(text));
    }
  };
  set(kConstraintsProperty, std::move(constraints));
  set(kColumnDefaultsProperty, std::move(column_defaults));
  return {};
}

CatalogResult<void> load_json_properties(TableMetadata& table) {
  if (auto it = table.properties.find(std::string(kConstraintsProperty)); it != table.properties.end()) {
    auto constraints = json::TableConstraint::read_stored_list(it->second);
    if (!constraints) {
      return std::unexpected(CatalogError::serialize(
          fmt::format("table '{}': stored constraints do not read: {}", table.name, constraints.error().to_string())));
    }
    table.constraints = std::move(*constraints);
  }
  if (auto it = table.properties.find(std::string(kColumnDefaultsProperty)); it != table.properties.end()) {
    auto defaults = json::NamedExprs::read_stored(it->second);
    if (!defaults) {
      return std::unexpected(CatalogError::serialize(fmt::format("table '{}': stored column defaults do not read: {}",
                                                                 table.name, defaults.error().to_string())));
    }
    for (auto& [name, expr] : *defaults) {
      ColumnMetadata* column = nullptr;
      for (ColumnMetadata& c : table.columns) {
        if (c.name == name) column = &c;
      }
      if (column == nullptr) {
        return std::unexpected(CatalogError::serialize(
            fmt::format("table '{}': stored column defaults name no column '{}'", table.name, name)));
      }
      // A default that is already set counts as a second mention, so the columns must come in
      // without defaults; loading the same table twice would fail here.
      if (column->default_value) {
        return std::unexpected(CatalogError::serialize(
            fmt::format("table '{}': stored column defaults name column '{}' twice", table.name, name)));
      }
      column->default_value = std::move(expr);
    }
  }
  return {};
}

}  // namespace quivel_sql::catalog
