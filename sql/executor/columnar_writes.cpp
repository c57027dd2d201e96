/*
 * Decides from the plan alone whether a statement works on rows by key, then looks up its target
 * and refuses it if the storage type is Columnar. A plan kind that row_target does not list passes
 * unhindered, so a new row-writing statement has to be added there.
 */
#include "sql/executor/columnar_writes.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/variant_util.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace action = ast::alter_table_action;

bool rewrites_rows(const ast::AlterTableAction& a) {
  if (std::holds_alternative<action::AddColumn>(a) || std::holds_alternative<action::DropColumn>(a)) return true;
  // Of the ALTER COLUMN actions only SET DATA TYPE counts; the others pass.
  const auto* column = std::get_if<action::AlterColumn>(&a);
  return column != nullptr && std::holds_alternative<ast::alter_column_action::SetDataType>(column->action);
}

// The table whose rows the statement writes or reads by key.
std::optional<std::string_view> row_target(const LogicalPlan& plan) {
  // The returned view points into the plan and must not outlive it.
  if (const auto* p = plan.get_if<lp::Insert>()) return p->table;
  if (const auto* p = plan.get_if<lp::InsertSelect>()) return p->table;
  if (const auto* p = plan.get_if<lp::Update>()) return p->table;
  if (const auto* p = plan.get_if<lp::Delete>()) return p->table;
  if (const auto* p = plan.get_if<lp::Merge>()) return p->target;
  if (const auto* p = plan.get_if<lp::AlterTable>(); p != nullptr && rewrites_rows(p->action)) return p->name;
  return std::nullopt;
}

}  // namespace

ExecutorResult<void> refuse_columnar_row_writes(const catalog::Catalog& catalog, const LogicalPlan& plan,
                                                std::string_view statement) {
  const auto target = row_target(plan);
  if (!target) return {};
  const catalog::TableMetadata* table = catalog.get_table(*target);
  // An unknown table passes here, so the statement's handler reports it.
  if (table == nullptr || table->storage_options.storage_type != catalog::StorageType::Columnar) return {};
  return std::unexpected(ExecutorError::UnsupportedOperation{fmt::format(
      "{} on columnar table '{}' is not supported; load rows with COPY", statement, table->name)});
}

}  // namespace quivel_sql
