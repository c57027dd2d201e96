/*
 * Refuses to let a relation be changed while a visible view still lists it: every view's
 * dependency property is parsed, and the names of those that match go into one error.
 */
#include "sql/executor/dependent_views.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "sql/planner/view_planning.h"

namespace quivel_sql {

namespace {

bool reads(const catalog::TableMetadata& view, std::string_view relation) {
  const auto it = view.properties.find(std::string(planner::kViewDependenciesProperty));
  if (it == view.properties.end()) return false;
  const auto parsed = quivel_core::json::parse(it->second);
  if (!parsed || !parsed->is_array()) return false;
  // Names must match whole, so a view listing "orders" does not hold back "orders_old"; an entry
  // that is not a string is passed over.
  return std::ranges::any_of(parsed->as_array(), [&](const quivel_core::json::Value& name) {
    return name.is_string() && name.as_string() == relation;
  });
}

}  // namespace

ExecutorResult<void> ensure_no_dependent_views(const catalog::TxnCatalogView& view, std::string_view relation) {
  std::vector<std::string> dependents;
  for (const catalog::TableMetadata& table : view.list_tables()) {
    if (table.table_type == catalog::TableType::View && reads(table, relation)) dependents.push_back(table.name);
  }
  if (dependents.empty()) return {};
  // Sorting keeps the message independent of the order list_tables gives.
  std::ranges::sort(dependents);
  return std::unexpected(ExecutorError::invalid_operation(
      "DependencyCheck",
      fmt::format("relation '{}' is referenced by view(s): {}", relation, fmt::join(dependents, ", "))));
}

}  // namespace quivel_sql
