// CREATE and DROP INDEX and DROP VIEW. CREATE INDEX is resolved in full
// here, so that the executor only assigns the id and builds the entries;
// the index options are the executor's to read, whatever their keys. The
// drops check that their object exists unless IF EXISTS leaves it to the
// executor.


#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

bool in_default_namespace(const catalog::IndexMetadata& index) {
  return index.catalog_name == "default" && index.namespace_name == "default";
}

}  // namespace

PlannerResult<LogicalPlan> Planner::plan_create_index(const ast::CreateIndex& create) const {
  const ast::Location at = create.span.start;
  // The name is taken in every namespace, and is checked before the table
  // so that a repeated statement reports the index it would duplicate.
  if (!create.if_not_exists && catalog_.get_index(create.name) != nullptr) {
    return std::unexpected(PlannerError::IndexAlreadyExists{create.name});
  }
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata* table, names_.resolve_table(create.table, at.line, at.column));
  QUIVEL_TRY(ensure_writable_table(*table, "CREATE INDEX", at.line, at.column));
  QUIVEL_TRY(NameResolver::resolve_column(*table, create.column, at.line, at.column));

  catalog::IndexMetadata index = catalog::IndexMetadata::create(0, create.name, create.table, {create.column});
  index.method = create.method;
  if (!create.options.empty()) {
    std::vector<catalog::IndexMetadata::Option> options;
    options.reserve(create.options.size());
    for (const auto& option : create.options) options.emplace_back(option.key, option.value);
    index = std::move(index).with_options(std::move(options));
  }
  return lp::CreateIndex{std::move(index), create.if_not_exists};
}

PlannerResult<LogicalPlan> Planner::plan_drop_index(const ast::DropIndex& drop) const {
  if (!drop.if_exists) {
    const catalog::IndexMetadata* index = catalog_.get_index(drop.name);
    if (index == nullptr || !in_default_namespace(*index)) {
      return std::unexpected(PlannerError::IndexNotFound{drop.name});
    }
  }
  return lp::DropIndex{drop.name, drop.if_exists};
}

PlannerResult<LogicalPlan> Planner::plan_drop_view(const ast::DropView& drop) const {
  // With IF EXISTS whatever the name is, table or nothing, is the
  // executor's to settle.
  const catalog::TableMetadata* table = catalog_.get_table(drop.name);
  const bool is_view = table != nullptr && table->table_type == catalog::TableType::View;
  if (!is_view && !drop.if_exists) {
    return std::unexpected(
        PlannerError::TableNotFound{drop.name, SourcePosition{drop.span.start.line, drop.span.start.column}});
  }
  return lp::DropView{drop.name, drop.if_exists};
}

}  // namespace quivel_sql
