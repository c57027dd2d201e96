// CREATE, DROP and ALTER TABLE. CREATE TABLE builds the whole catalog
// record of the new table: its columns, its primary key, and every
// constraint as a table constraint, the column-level ones after those
// written at table level. The executor assigns ids, applies the storage
// options, builds the indexes the keys need and checks foreign-key targets.

#include "sql/planner/table_ddl.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/planner.h"
#include "sql/storage/codec.h"

namespace quivel_sql {

namespace {

namespace cc = ast::column_constraint;
namespace tc = ast::table_constraint;
namespace lp = logical_plan;

constexpr std::string_view kPendingTable = "pending";

bool is_serial(const ast::DataType& type) {
  return std::holds_alternative<ast::data_type::SmallSerial>(type) ||
         std::holds_alternative<ast::data_type::Serial>(type) ||
         std::holds_alternative<ast::data_type::BigSerial>(type);
}

// A second column of one name could never be read, written or indexed:
// every lookup takes the first. A table of more columns than a stored row
// counts could hold no row.
PlannerResult<void> refuse_repeated_columns(const std::vector<ast::ColumnDef>& columns) {
  if (columns.size() > kMaxRowColumns) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("tables can have at most {} columns", kMaxRowColumns)));
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& c : columns) {
    if (!seen.insert(c.name).second) {
      return std::unexpected(
          PlannerError::invalid_expression(fmt::format("column '{}' specified more than once", c.name)));
    }
  }
  return {};
}

// The one primary key of the table, written at table level or on a
// column; each PRIMARY KEY clause is one definition, so two columns marked
// PRIMARY KEY do not make a composite key.
PlannerResult<std::optional<std::vector<std::string>>> primary_key_of(const ast::CreateTable& create) {
  std::optional<std::vector<std::string>> key;
  std::size_t definitions = 0;
  for (const auto& constraint : create.constraints) {
    if (const auto* pk = std::get_if<tc::PrimaryKey>(&constraint)) {
      ++definitions;
      key = pk->columns;
    }
  }
  for (const auto& column : create.columns) {
    for (const auto& constraint : column.constraints) {
      if (std::holds_alternative<cc::PrimaryKey>(constraint)) {
        ++definitions;
        key = std::vector<std::string>{column.name};
      }
    }
  }
  if (definitions > 1) {
    return std::unexpected(PlannerError::invalid_expression(
        fmt::format("multiple primary keys for table '{}' are not allowed", create.name)));
  }
  return key;
}

// The column clauses that are constraints of the whole table, in column
// order after the table's own.
std::vector<ast::TableConstraint> table_constraints_of(const ast::CreateTable& create) {
  std::vector<ast::TableConstraint> constraints = create.constraints;
  for (const auto& column : create.columns) {
    for (const auto& constraint : column.constraints) {
      std::visit(quivel_core::Overloaded{
                     [&](const cc::Unique& u) {
                       constraints.emplace_back(tc::Unique{u.name, {column.name}, u.span});
                     },
                     [&](const cc::Check& c) {
                       constraints.emplace_back(tc::Check{c.name, c.expression, c.span});
                     },
                     [&](const cc::References& r) {
                       constraints.emplace_back(tc::ForeignKey{r.name, {column.name}, r.table, r.columns,
                                                               r.on_delete, r.on_update, r.deferrable,
                                                               r.initially_deferred, r.span});
                     },
                     [](const auto&) {},
                 },
                 constraint);
    }
  }
  return constraints;
}

bool any_deferrable(const std::vector<ast::TableConstraint>& constraints) {
  for (const auto& constraint : constraints) {
    const auto* fk = std::get_if<tc::ForeignKey>(&constraint);
    if (fk != nullptr && fk->deferrable) return true;
  }
  return false;
}

}  // namespace

std::string planner::generated_sequence_name(std::string_view table, std::string_view column) {
  return fmt::format("__quivel_auto__{}__{}", table, column);
}

catalog::ColumnMetadata planner::column_metadata_from_def(const ast::ColumnDef& def) {
  catalog::ColumnMetadata column = catalog::ColumnMetadata::create(def.name, ResolvedType::from_ast(def.data_type));
  const cc::Identity* identity = nullptr;
  for (const auto& constraint : def.constraints) {
    identity = std::get_if<cc::Identity>(&constraint);
    if (identity != nullptr) break;
  }
  if (identity != nullptr || is_serial(def.data_type)) {
    column.generated_sequence = generated_sequence_name(kPendingTable, def.name);
  }
  // ALWAYS and BY DEFAULT number alike; the identity's own name is not kept.
  if (identity != nullptr) column.generated_sequence_options = identity->options;
  for (const auto& constraint : def.constraints) {
    std::visit(quivel_core::Overloaded{
                   [&](const cc::NotNull&) { column.not_null = true; },
                   [&](const cc::PrimaryKey&) {
                     column.not_null = true;
                     column.primary_key = true;
                   },
                   [&](const cc::Unique&) { column.unique = true; },
                   [&](const cc::Default& d) { column.default_value = d.value; },
                   [](const auto&) {},
               },
               constraint);
  }
  return column;
}

PlannerResult<LogicalPlan> Planner::plan_create_table(const ast::CreateTable& create) const {
  // With IF NOT EXISTS the executor decides what an existing table means.
  if (!create.if_not_exists && catalog_.table_exists(create.name)) {
    return std::unexpected(PlannerError::TableAlreadyExists{create.name});
  }
  QUIVEL_TRY(refuse_repeated_columns(create.columns));

  std::vector<catalog::ColumnMetadata> columns;
  columns.reserve(create.columns.size());
  for (const auto& def : create.columns) {
    catalog::ColumnMetadata column = planner::column_metadata_from_def(def);
    if (column.generated_sequence) column.generated_sequence = planner::generated_sequence_name(create.name, def.name);
    columns.push_back(std::move(column));
  }

  QUIVEL_TRY_ASSIGN(std::optional<std::vector<std::string>> primary_key, primary_key_of(create));
  // A key declared at table level binds its columns as a column-level one
  // does: they are the key and cannot hold NULL. A name no column has is
  // left for the executor to report.
  if (primary_key) {
    for (auto& column : columns) {
      for (const auto& key_column : *primary_key) {
        if (column.name == key_column) {
          column.not_null = true;
          column.primary_key = true;
        }
      }
    }
  }

  catalog::TableMetadata table = catalog::TableMetadata::create(create.name, std::move(columns));
  table.primary_key = std::move(primary_key);
  table.constraints = table_constraints_of(create);
  if (any_deferrable(table.constraints)) {
    return std::unexpected(PlannerError::unsupported_feature("DEFERRABLE constraints", "a future version",
                                                             create.span.start.line, create.span.start.column));
  }
  table.table_type = create.temporary ? catalog::TableType::Temporary : catalog::TableType::Managed;

  // The WITH options reach the executor unread: it knows their keys.
  std::vector<std::pair<std::string, std::string>> with_options;
  with_options.reserve(create.with_options.size());
  for (const auto& option : create.with_options) with_options.emplace_back(option.key, option.value);
  return lp::CreateTable{std::move(table), create.if_not_exists, std::move(with_options)};
}

PlannerResult<LogicalPlan> Planner::plan_drop_table(const ast::DropTable& drop) const {
  // With IF EXISTS the executor looks; whether the name is a view is its
  // question too.
  if (!drop.if_exists) {
    QUIVEL_TRY(names_.resolve_table(drop.name, drop.span.start.line, drop.span.start.column));
  }
  return lp::DropTable{drop.name, drop.if_exists};
}

PlannerResult<LogicalPlan> Planner::plan_alter_table(const ast::AlterTable& alter) const {
  // The action reaches the executor as parsed: it checks the columns.
  if (!alter.if_exists) {
    QUIVEL_TRY(names_.resolve_table(alter.name, alter.span.start.line, alter.span.start.column));
  }
  return lp::AlterTable{alter.name, alter.if_exists, alter.action};
}

}  // namespace quivel_sql
