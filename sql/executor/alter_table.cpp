#include "sql/evaluator/plan_time.h"
#include "sql/executor/alter_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/catalog/keys.h"
#include "sql/evaluator/context.h"
#include "sql/executor/catalog_persistence.h"
#include "sql/executor/create_table.h"
#include "sql/executor/dependent_views.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/insert.h"
#include "sql/executor/sequence.h"
#include "sql/planner/operand_walk.h"
#include "sql/planner/table_ddl.h"
#include "sql/planner/type_checker.h"
#include "sql/storage/codec.h"

namespace quivel_sql {

namespace {

namespace ata = ast::alter_table_action;
namespace aca = ast::alter_column_action;
namespace tc = ast::table_constraint;
using catalog::IndexFqn;
using catalog::IndexMetadata;
using catalog::TableFqn;
using catalog::TableMetadata;

constexpr std::string_view kAlterTable = "ALTER TABLE";
constexpr std::string_view kAddColumn = "ALTER TABLE ADD COLUMN";
constexpr std::string_view kDropColumn = "ALTER TABLE DROP COLUMN";
constexpr std::string_view kRenameColumn = "ALTER TABLE RENAME COLUMN";
constexpr std::string_view kSetNotNull = "ALTER TABLE SET NOT NULL";
constexpr std::string_view kDropNotNull = "ALTER TABLE DROP NOT NULL";

std::unexpected<ExecutorError> refusal(std::string_view operation, std::string reason) {
  return std::unexpected(ExecutorError::invalid_operation(std::string(operation), std::move(reason)));
}

struct IndexPair {
  IndexMetadata current;
  IndexMetadata changed;
};

// One statement's working copies: the table and its indexes as the
// transaction sees them and as the action leaves them, and the other
// tables whose FOREIGN KEYs follow the change.
struct Alteration {
  TableMetadata current;
  TableMetadata changed;
  std::vector<IndexPair> indexes;
  std::vector<TableMetadata> referencing;
};

struct Context {
  SqlTxn& txn;
  const catalog::TxnCatalogView& view;
};

// What a rewrite does to every stored row.
namespace row_change {
struct Append {
  SqlValue value;
};
struct Remove {
  std::size_t position;
};
struct Convert {
  std::size_t position;
  ResolvedType type;
};
}  // namespace row_change

using RowRewrite = std::variant<row_change::Append, row_change::Remove, row_change::Convert>;

ExecutorResult<std::optional<Alteration>> prepare_alter(const catalog::TxnCatalogView& view, std::string_view name,
                                                        bool if_exists) {
  const TableMetadata* found = view.get_table(name);
  if (found == nullptr) {
    if (if_exists) return std::nullopt;
    return std::unexpected(ExecutorError::TableNotFound{std::string(name)});
  }
  if (found->table_type == catalog::TableType::View) return refusal(kAlterTable, fmt::format("'{}' is a view", name));
  QUIVEL_TRY(ensure_no_dependent_views(view, name));
  Alteration alteration{*found, *found, {}, {}};
  for (const IndexMetadata* index : view.get_indexes_for_table(name)) {
    alteration.indexes.push_back(IndexPair{*index, *index});
  }
  return alteration;
}

// Every row of the table, read before any is written.
ExecutorResult<std::vector<TableRow>> scan_rows(SqlTxn& txn, const TableMetadata& table) {
  return read_rows(txn, table);
}

// A stored row narrower than its table is damaged; the update of the row
// catches every other width.
ExecutorResult<void> require_position(const std::vector<SqlValue>& values, std::size_t position) {
  if (position < values.size()) return {};
  return std::unexpected(ExecutorError::storage(
      StorageError::CorruptedData{fmt::format("a row holds {} values, none at position {}", values.size(), position)}));
}

ExecutorResult<void> change_row(std::vector<SqlValue>& values, const RowRewrite& rewrite) {
  return std::visit(quivel_core::Overloaded{
                        [&](const row_change::Append& a) -> ExecutorResult<void> {
                          values.push_back(a.value);
                          return {};
                        },
                        [&](const row_change::Remove& r) -> ExecutorResult<void> {
                          QUIVEL_TRY(require_position(values, r.position));
                          values.erase(values.begin() + static_cast<std::ptrdiff_t>(r.position));
                          return {};
                        },
                        [&](const row_change::Convert& c) -> ExecutorResult<void> {
                          QUIVEL_TRY(require_position(values, c.position));
                          SqlValue& value = values[c.position];
                          QUIVEL_TRY_ASSIGN(value, normalize_assignment_value(std::move(value), c.type));
                          return {};
                        },
                    },
                    rewrite);
}

// Every new row is built before the first is stored, so that a value
// that does not convert leaves the table as it was.
ExecutorResult<void> rewrite_rows(SqlTxn& txn, const TableMetadata& table, std::vector<TableRow> rows,
                                  const RowRewrite& rewrite) {
  for (TableRow& row : rows) QUIVEL_TRY(change_row(row.values, rewrite));
  TableStorage storage = txn.table(table);
  for (const TableRow& row : rows) {
    auto stored = storage.update(row.row_id, row.values);
    if (!stored) return std::unexpected(ExecutorError::storage(std::move(stored).error()));
  }
  return {};
}

// Fails naming the first index of the table, in the catalog's order,
// that lists the column.
ExecutorResult<void> ensure_column_not_indexed(const catalog::TxnCatalogView& view, std::string_view table,
                                               std::string_view column) {
  for (const IndexMetadata* index : view.get_indexes_for_table(table)) {
    if (std::ranges::find(index->columns, column) != index->columns.end()) {
      return refusal(kAlterTable, fmt::format("column '{}' is referenced by index '{}'", column, index->name));
    }
  }
  return {};
}

bool reads_column(const TypedExpr& expr, std::size_t position) {
  if (const auto* ref = std::get_if<typed_expr::ColumnRef>(&expr.kind)) return ref->column_index == position;
  bool found = false;
  (void)planner::for_each_operand(expr, [&](const TypedExpr& operand) -> planner::OperandResult {
    found = found || reads_column(operand, position);
    return {};
  });
  return found;
}

bool names(const std::vector<std::string>& columns, std::string_view column) {
  return std::ranges::find(columns, column) != columns.end();
}

// A FOREIGN KEY of `child` that names `column` of `parent`, on either side.
const tc::ForeignKey* foreign_key_naming(const TableMetadata& child, const TableMetadata& parent,
                                         std::string_view column) {
  for (const auto& constraint : child.constraints) {
    const auto* fk = std::get_if<tc::ForeignKey>(&constraint);
    if (fk == nullptr) continue;
    if (child.name == parent.name && names(fk->columns, column)) return fk;
    if (fk->referenced_table == parent.name && names(fk->referenced_columns, column)) return fk;
  }
  return nullptr;
}

// Stored constraints name columns as written: a CHECK that reads the
// column, and with `foreign_keys` a FOREIGN KEY of any table that names
// it, would name a column that is gone.
ExecutorResult<void> ensure_column_not_constrained(const catalog::TxnCatalogView& view, const TableMetadata& table,
                                                   std::size_t position, bool foreign_keys) {
  const std::string& column = table.columns[position].name;
  auto referenced_by = [&](std::string_view label) {
    return refusal(kAlterTable, fmt::format("column '{}' is referenced by constraint {}", column, label));
  };
  const TypeChecker checker(view, evaluator::plan_time_evaluation());
  for (const auto& constraint : table.constraints) {
    const auto* check = std::get_if<tc::Check>(&constraint);
    if (check == nullptr) continue;
    auto typed = checker.infer_type(*check->expression, table);
    if (!typed) return std::unexpected(ExecutorError::planner(std::move(typed).error()));
    if (reads_column(*typed, position)) return referenced_by(check->name.value_or("CHECK"));
  }
  if (!foreign_keys) return {};
  if (const auto* fk = foreign_key_naming(table, table, column)) return referenced_by(fk->name.value_or("FOREIGN KEY"));
  for (const TableMetadata& other : view.list_tables()) {
    if (other.name == table.name) continue;
    if (const auto* fk = foreign_key_naming(other, table, column)) {
      return referenced_by(fk->name.value_or("FOREIGN KEY"));
    }
  }
  return {};
}

// Revises the FOREIGN KEYs that reference the table, its own with the
// changed copy and every other table's into `referencing`.
template <class Revise>
void revise_referencing_keys(const catalog::TxnCatalogView& view, Alteration& alteration, Revise revise) {
  const std::string& parent = alteration.current.name;
  auto revise_table = [&](TableMetadata& table) {
    bool revised = false;
    for (auto& constraint : table.constraints) {
      auto* fk = std::get_if<tc::ForeignKey>(&constraint);
      if (fk == nullptr || fk->referenced_table != parent) continue;
      revise(*fk);
      revised = true;
    }
    return revised;
  };
  revise_table(alteration.changed);
  for (TableMetadata& other : view.list_tables()) {
    if (other.name == parent) continue;
    if (revise_table(other)) alteration.referencing.push_back(std::move(other));
  }
}

void rename_in(std::vector<std::string>& columns, const std::string& from, const std::string& to) {
  std::ranges::replace(columns, from, to);
}

// ---- actions; each says whether it changed anything ----

ExecutorResult<bool> apply(const Context& ctx, Alteration& a, const ata::AddColumn& add) {
  const std::string& name = add.column.name;
  if (a.current.get_column(name) != nullptr) {
    if (add.if_not_exists) return false;
    return refusal(kAddColumn, fmt::format("column '{}' already exists", name));
  }
  if (a.current.columns.size() >= kMaxRowColumns) {
    return refusal(kAddColumn, fmt::format("tables can have at most {} columns", kMaxRowColumns));
  }
  catalog::ColumnMetadata column = planner::column_metadata_from_def(add.column);
  if (column.primary_key || column.unique) {
    return refusal(kAddColumn, "ALTER TABLE ADD COLUMN supports DEFAULT and NOT NULL; add key indexes separately");
  }
  // One value for every row, the current time too.
  SqlValue fill;
  if (column.default_value) {
    const evaluator::EvalContext eval{{}, evaluator::context::current_statement_timestamp()};
    QUIVEL_TRY_ASSIGN(fill, evaluate_default(ctx.view, a.current, *column.default_value, column, eval));
  }
  QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, scan_rows(ctx.txn, a.current));
  if (column.not_null && fill.is_null() && !rows.empty()) {
    return refusal(kAddColumn, fmt::format("NOT NULL column '{}' requires a non-NULL default", name));
  }
  if (column.generated_sequence) {
    column.generated_sequence = planner::generated_sequence_name(a.current.name, name);
    QUIVEL_TRY(sequence::create_owned(ctx.txn.kv(), ctx.txn.can_write(), a.current.name, column));
  }
  a.changed.columns.push_back(std::move(column));
  QUIVEL_TRY(rewrite_rows(ctx.txn, a.changed, std::move(rows), row_change::Append{std::move(fill)}));
  return true;
}

ExecutorResult<bool> apply(const Context& ctx, Alteration& a, const ata::DropColumn& drop) {
  const auto position = a.current.get_column_index(drop.name);
  if (!position) {
    if (drop.if_exists) return false;
    return std::unexpected(ExecutorError::ColumnNotFound{drop.name});
  }
  QUIVEL_TRY(ensure_column_not_indexed(ctx.view, a.current.name, drop.name));
  QUIVEL_TRY(ensure_column_not_constrained(ctx.view, a.current, *position, true));
  if (a.current.columns.size() == 1) return refusal(kDropColumn, "a table must retain at least one column");

  const catalog::ColumnMetadata dropped = a.changed.columns[*position];
  a.changed.columns.erase(a.changed.columns.begin() + static_cast<std::ptrdiff_t>(*position));
  // The columns behind the dropped one move forward.
  for (IndexPair& index : a.indexes) {
    QUIVEL_TRY_ASSIGN(index.changed.column_indices, resolve_column_indices(a.changed, index.changed.columns));
  }
  QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, scan_rows(ctx.txn, a.current));
  QUIVEL_TRY(rewrite_rows(ctx.txn, a.changed, std::move(rows), row_change::Remove{*position}));
  // The column's sequence goes with it, or a column added later under
  // its name could not have one.
  if (dropped.generated_sequence) {
    const ast::DropSequence statement{true, *dropped.generated_sequence, {}};
    QUIVEL_TRY(sequence::drop(ctx.txn.kv(), ctx.txn.can_write(), statement));
  }
  return true;
}

ExecutorResult<bool> apply(const Context& ctx, Alteration& a, const ata::RenameColumn& rename) {
  const std::string& from = rename.old_name;
  const std::string& to = rename.new_name;
  if (a.current.get_column(to) != nullptr) return refusal(kRenameColumn, fmt::format("column '{}' already exists", to));
  const auto position = a.current.get_column_index(from);
  if (!position) return std::unexpected(ExecutorError::ColumnNotFound{from});
  QUIVEL_TRY(ensure_column_not_constrained(ctx.view, a.current, *position, false));

  TableMetadata& table = a.changed;
  table.columns[*position].name = to;
  if (table.primary_key) rename_in(*table.primary_key, from, to);
  for (auto& constraint : table.constraints) {
    std::visit(quivel_core::Overloaded{
                   [&](tc::PrimaryKey& pk) { rename_in(pk.columns, from, to); },
                   [&](tc::Unique& unique) { rename_in(unique.columns, from, to); },
                   [&](tc::ForeignKey& fk) { rename_in(fk.columns, from, to); },
                   [](tc::Check&) {},
               },
               constraint);
  }
  for (IndexPair& index : a.indexes) rename_in(index.changed.columns, from, to);
  revise_referencing_keys(ctx.view, a, [&](tc::ForeignKey& fk) { rename_in(fk.referenced_columns, from, to); });
  return true;
}

ExecutorResult<bool> apply(const Context& ctx, Alteration& a, const ata::RenameTable& rename) {
  const std::string& from = a.current.name;
  const std::string& to = rename.new_name;
  if (ctx.view.table_exists(to)) return std::unexpected(ExecutorError::TableAlreadyExists{to});

  // The implicit indexes are named after the table; the catalog keys
  // indexes by name alone, so the old names must not stay behind.
  std::vector<std::pair<std::string, std::string>> implicit;
  if (a.current.primary_key) implicit.emplace_back(primary_key_index_name(from), primary_key_index_name(to));
  for (std::size_t j = 0; j < a.current.constraints.size(); ++j) {
    const auto* unique = std::get_if<tc::Unique>(&a.current.constraints[j]);
    if (unique == nullptr || unique->name) continue;
    implicit.emplace_back(unique_index_name(from, j), unique_index_name(to, j));
  }
  for (IndexPair& index : a.indexes) {
    index.changed.table = to;
    const auto it = std::ranges::find(implicit, index.current.name, &std::pair<std::string, std::string>::first);
    if (it == implicit.end()) continue;
    if (ctx.view.get_index(it->second) != nullptr) {
      return std::unexpected(ExecutorError::IndexAlreadyExists{it->second});
    }
    index.changed.name = it->second;
  }

  a.changed.name = to;
  revise_referencing_keys(ctx.view, a, [&](tc::ForeignKey& fk) { fk.referenced_table = to; });
  for (catalog::ColumnMetadata& column : a.changed.columns) {
    if (!column.generated_sequence) continue;
    std::string moved = planner::generated_sequence_name(to, column.name);
    QUIVEL_TRY(sequence::rename_owned(ctx.txn.kv(), ctx.txn.can_write(), *column.generated_sequence, moved,
                                      sequence::owner(to, column.name)));
    column.generated_sequence = std::move(moved);
  }
  return true;
}

ExecutorResult<bool> apply(const Context& ctx, Alteration& a, const ata::AlterColumn& alter) {
  const auto position = a.current.get_column_index(alter.name);
  if (!position) return std::unexpected(ExecutorError::ColumnNotFound{alter.name});
  catalog::ColumnMetadata& column = a.changed.columns[*position];
  return std::visit(
      quivel_core::Overloaded{
          [&](const aca::SetDataType& set) -> ExecutorResult<bool> {
            QUIVEL_TRY(ensure_column_not_indexed(ctx.view, a.current.name, alter.name));
            ResolvedType type = ResolvedType::from_ast(set.data_type);
            QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, scan_rows(ctx.txn, a.current));
            column.data_type = type;
            QUIVEL_TRY(
                rewrite_rows(ctx.txn, a.changed, std::move(rows), row_change::Convert{*position, std::move(type)}));
            return true;
          },
          [&](const aca::SetDefault& set) -> ExecutorResult<bool> {
            // Typed and evaluated by the inserts that use it.
            column.default_value = *set.value;
            return true;
          },
          [&](const aca::DropDefault&) -> ExecutorResult<bool> {
            column.default_value.reset();
            return true;
          },
          [&](const aca::SetNotNull&) -> ExecutorResult<bool> {
            QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, scan_rows(ctx.txn, a.current));
            const bool holds_null = std::ranges::any_of(rows, [&](const TableRow& row) {
              return *position < row.values.size() && row.values[*position].is_null();
            });
            if (holds_null) return refusal(kSetNotNull, fmt::format("column '{}' contains NULL values", alter.name));
            column.not_null = true;
            return true;
          },
          [&](const aca::DropNotNull&) -> ExecutorResult<bool> {
            if (column.primary_key) {
              return refusal(kDropNotNull, fmt::format("primary key column '{}' must remain NOT NULL", alter.name));
            }
            column.not_null = false;
            return true;
          },
      },
      alter.action);
}

// ---- the result ----

ExecutorResult<void> store(quivel_core::KVTransaction& kv, const Alteration& a) {
  namespace persistence = ddl::persistence;
  if (a.changed.name != a.current.name) QUIVEL_TRY(persistence::delete_table(kv, a.current));
  QUIVEL_TRY(persistence::persist_table(kv, a.changed));
  for (const IndexPair& index : a.indexes) {
    const IndexFqn old_key = IndexFqn::from(index.current);
    if (old_key != IndexFqn::from(index.changed)) QUIVEL_TRY(from_core(kv.del(catalog::index_key(old_key))));
    QUIVEL_TRY(persistence::persist_index(kv, index.changed));
  }
  for (const TableMetadata& other : a.referencing) QUIVEL_TRY(persistence::persist_table(kv, other));
  return {};
}

void record(catalog::CatalogOverlay& overlay, Alteration a) {
  if (a.changed.name != a.current.name) overlay.drop_table(TableFqn::from(a.current));
  TableFqn key = TableFqn::from(a.changed);
  overlay.add_table(std::move(key), std::move(a.changed));
  for (IndexPair& index : a.indexes) {
    IndexFqn index_key = IndexFqn::from(index.changed);
    overlay.add_index(std::move(index_key), std::move(index.changed));
  }
  for (TableMetadata& other : a.referencing) {
    TableFqn other_key = TableFqn::from(other);
    overlay.add_table(std::move(other_key), std::move(other));
  }
}

}  // namespace

ExecutorResult<ExecutionResult> execute_alter_table_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                           catalog::CatalogOverlay& overlay, std::string_view name,
                                                           bool if_exists, const ast::AlterTableAction& action) {
  std::optional<Alteration> alteration;
  {
    const catalog::TxnCatalogView view(shared, overlay);
    QUIVEL_TRY_ASSIGN(alteration, prepare_alter(view, name, if_exists));
    if (!alteration) return ExecutionResult::Success{};
    const Context ctx{txn, view};
    auto apply_action = [&](const auto& a) { return apply(ctx, *alteration, a); };
    QUIVEL_TRY_ASSIGN(const bool changed, std::visit(apply_action, action));
    if (!changed) return ExecutionResult::Success{};
  }
  QUIVEL_TRY(store(txn.kv(), *alteration));
  record(overlay, std::move(*alteration));
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
