/*
 * Creates a table in the caller's transaction in two phases. The first only checks: the name must
 * be free, the options must parse, each foreign key must point at a declared key, and the implicit
 * unique indexes must have indexable columns and unused names. The second draws ids from the
 * shared counters, clears the new id's key ranges, writes the table, sequence and index records,
 * and adds everything to the overlay last. The helpers that resolve column names and refuse
 * unindexable types also serve CREATE INDEX.
 */
#include "sql/executor/create_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/try.h"
#include "sql/executor/catalog_persistence.h"
#include "sql/executor/sequence.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

namespace tc = ast::table_constraint;
using catalog::IndexMetadata;
using catalog::TableMetadata;

constexpr std::string_view kCreateTable = "CREATE TABLE";

// An implicit unique index of the new table, before its id is drawn.
struct WantedIndex {
  std::string name;
  std::vector<std::string> columns;
  // Empty until wanted_indexes resolves `columns`; later moved into the index's column_indices.
  std::vector<std::size_t> positions;
};

// The referenced key of a foreign key must be the referenced table's
// primary key or one of its UNIQUE column lists, in the same order.
bool is_declared_key(const TableMetadata& table, const std::vector<std::string>& columns) {
  // The lists are compared whole and in order, so a key declared as (a, b) serves neither a
  // reference to (b, a) nor one to (a). Only constraints are looked at: a unique index made by
  // CREATE INDEX does not count.
  if (table.primary_key && *table.primary_key == columns) return true;
  return std::ranges::any_of(table.constraints, [&](const ast::TableConstraint& c) {
    const auto* unique = std::get_if<tc::Unique>(&c);
    return unique != nullptr && unique->columns == columns;
  });
}

// Completes a foreign key without referenced columns with the referenced
// primary key, as PostgreSQL does.
ExecutorResult<void> check_foreign_keys(TableMetadata& table, const catalog::TxnCatalogView& view) {
  for (auto& constraint : table.constraints) {
    auto* fk = std::get_if<tc::ForeignKey>(&constraint);
    if (fk == nullptr) continue;
    // The positions are dropped; the call is made so that an unknown referencing column fails with
    // ColumnNotFound.
    QUIVEL_TRY(resolve_column_indices(table, fk->columns));
    const bool self = fk->referenced_table == table.name;
    // The new table is not in the catalog yet, so a reference to itself has to be resolved against
    // the definition being built.
    const TableMetadata* referenced = self ? &table : view.get_table(fk->referenced_table);
    if (referenced == nullptr) return std::unexpected(ExecutorError::TableNotFound{fk->referenced_table});
    if (fk->referenced_columns.empty()) {
      if (!referenced->primary_key) {
        return std::unexpected(ExecutorError::invalid_operation(
            std::string(kCreateTable), fmt::format("referenced table {} has no primary key", fk->referenced_table)));
      }
      // Changes the constraint inside `table`, so the record persisted later names the referenced
      // columns explicitly. This is why the check has to run before the table is written.
      fk->referenced_columns = *referenced->primary_key;
    }
    // Compared after the completion above: FOREIGN KEY (a, b) without referenced columns fails
    // here, 2 against 1, when the referenced primary key has one column.
    if (fk->columns.size() != fk->referenced_columns.size()) {
      return std::unexpected(ExecutorError::invalid_operation(
          std::string(kCreateTable), "foreign key column count does not match referenced key"));
    }
    // Comes before the declared-key test so that a misspelled column is reported as not found
    // instead of as not unique.
    QUIVEL_TRY(resolve_column_indices(*referenced, fk->referenced_columns));
    if (!is_declared_key(*referenced, fk->referenced_columns)) {
      return std::unexpected(ExecutorError::invalid_operation(
          std::string(kCreateTable),
          fmt::format("referenced columns on {} must be PRIMARY KEY or UNIQUE", fk->referenced_table)));
    }
  }
  return {};
}

// The primary key's index, then one per UNIQUE constraint (named after its
// place among all constraints when it has no name); a column list seen
// before adds nothing.
ExecutorResult<std::vector<WantedIndex>> wanted_indexes(const TableMetadata& table,
                                                        const catalog::TxnCatalogView& view) {
  std::vector<WantedIndex> wanted;
  // The primary key goes first, so a UNIQUE constraint over the same column list is the one
  // dropped below.
  if (table.primary_key) wanted.push_back(WantedIndex{primary_key_index_name(table.name), *table.primary_key, {}});
  for (std::size_t j = 0; j < table.constraints.size(); ++j) {
    const auto* unique = std::get_if<tc::Unique>(&table.constraints[j]);
    if (unique == nullptr) continue;
    wanted.push_back(
        WantedIndex{unique->name.value_or(unique_index_name(table.name, j)), unique->columns, {}});
  }
  std::vector<WantedIndex> kept;
  for (auto& want : wanted) {
    // Order counts here too: UNIQUE (a, b) and UNIQUE (b, a) each get an index. A dropped
    // duplicate is never checked further, so its name may even be in use.
    if (std::ranges::any_of(kept, [&](const WantedIndex& k) { return k.columns == want.columns; })) continue;
    QUIVEL_TRY_ASSIGN(want.positions, resolve_column_indices(table, want.columns));
    QUIVEL_TRY(ensure_indexable_columns(table.columns, want.positions, "UNIQUE"));
    // The view does not know the indexes of this statement yet, so two constraints sharing a name
    // are caught by searching `kept`.
    const bool taken = view.get_index(want.name) != nullptr ||
                       std::ranges::any_of(kept, [&](const WantedIndex& k) { return k.name == want.name; });
    if (taken) return std::unexpected(ExecutorError::IndexAlreadyExists{want.name});
    kept.push_back(std::move(want));
  }
  return kept;
}

// Deletes whatever is stored under the id's row prefix and sequence key; rows found there would
// otherwise be read as rows of the new table. It must run before anything of the new table is
// written under these prefixes.
ExecutorResult<void> clear_leftovers(SqlTxn& txn, std::uint32_t table_id) {
  for (const std::string& prefix : {KeyEncoder::table_prefix(table_id), KeyEncoder::sequence_key(table_id)}) {
    auto cleared = txn.delete_prefix(prefix);
    if (!cleared) return std::unexpected(ExecutorError::storage(std::move(cleared).error()));
  }
  return {};
}

ExecutorResult<void> create_owned_sequences(SqlTxn& txn, const TableMetadata& table) {
  for (const auto& column : table.columns) {
    QUIVEL_TRY(sequence::create_owned(txn.kv(), txn.can_write(), table.name, column));
  }
  return {};
}

}  // namespace

// Joined by hand: every primary-key lookup of a statement builds the name.
std::string primary_key_index_name(std::string_view table) {
  std::string name;
  name.reserve(kPrimaryKeyIndexPrefix.size() + table.size());
  name.append(kPrimaryKeyIndexPrefix).append(table);
  return name;
}

// Position 2 of table `t` gives `__uq_t_2`. The caller counts every constraint, not just the
// UNIQUE ones, so a CHECK listed earlier shifts the number.
std::string unique_index_name(std::string_view table, std::size_t position) {
  return fmt::format("__uq_{}_{}", table, position);
}

// Keeps the order of `names`, so the result lines up with them one to one; a repeated name yields
// its position twice and an empty list an empty result. The first unknown name ends the search
// with ColumnNotFound.
ExecutorResult<std::vector<std::size_t>> resolve_column_indices(const TableMetadata& table,
                                                                const std::vector<std::string>& names) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const auto& name : names) {
    const auto position = table.get_column_index(name);
    if (!position) return std::unexpected(ExecutorError::ColumnNotFound{name});
    positions.push_back(*position);
  }
  return positions;
}

// Each position must be below columns.size(), since it is used without a bounds check; those from
// resolve_column_indices for the same table are. The first unsuitable column decides the message.
ExecutorResult<void> ensure_indexable_columns(const std::vector<catalog::ColumnMetadata>& columns,
                                              const std::vector<std::size_t>& positions, std::string_view operation) {
  for (const std::size_t p : positions) {
    const ResolvedType& type = columns[p].data_type;
    std::optional<std::string> reason;
    if (type.is<ResolvedType::Json>()) {
      reason = "Quivel does not define a JSON sort order";
    } else if (type.is_any_of<ResolvedType::Array, ResolvedType::Map, ResolvedType::Struct>()) {
      reason = "Quivel does not define a nested-value sort order";
    } else if (type.is_any_of<ResolvedType::Decimal, ResolvedType::Interval, ResolvedType::Vector>()) {
      reason = fmt::format("index keys of type {} are not supported", type.to_string());
    }
    if (reason) return std::unexpected(ExecutorError::invalid_operation(std::string(operation), std::move(*reason)));
  }
  return {};
}

ExecutorResult<ExecutionResult> execute_create_table_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                            catalog::CatalogOverlay& overlay, TableMetadata table,
                                                            const std::vector<TableOption>& options,
                                                            bool if_not_exists) {
  if (shared.table_exists_in_txn(table.name, overlay)) {
    // Success here says only that the name exists: the options, columns and constraints of the new
    // definition are not looked at or compared.
    if (if_not_exists) return ExecutionResult::Success{};
    return std::unexpected(ExecutorError::TableAlreadyExists{table.name});
  }
  QUIVEL_TRY_ASSIGN(table.storage_options, parse_storage_options(options));
  const catalog::TxnCatalogView view(shared, overlay);
  QUIVEL_TRY(check_foreign_keys(table, view));
  QUIVEL_TRY_ASSIGN(std::vector<WantedIndex> indexes_wanted, wanted_indexes(table, view));

  // Ids are drawn from the shared counters and never given back, so that
  // no two transactions ever hand out the same one.
  std::vector<IndexMetadata> indexes;
  indexes.reserve(indexes_wanted.size());
  for (auto& want : indexes_wanted) {
    // With the counter at 7, two wanted indexes get ids 8 and 9 and leave it at 9. A failure
    // further down does not turn it back.
    IndexMetadata index = IndexMetadata::create(++shared.cache().last_index_id, std::move(want.name), table.name,
                                                std::move(want.columns));
    index.catalog_name = table.catalog_name;
    index.namespace_name = table.namespace_name;
    index.column_indices = std::move(want.positions);
    index.unique = true;
    indexes.push_back(std::move(index));
  }
  table.table_id = ++shared.cache().last_table_id;

  QUIVEL_TRY(clear_leftovers(txn, table.table_id));
  // Read after the last index id is drawn, so the table record and all index records are persisted
  // with the same final counter value.
  const std::uint32_t last_index_id = shared.cache().last_index_id;
  QUIVEL_TRY(ddl::from_catalog(
      catalog::PersistentCatalog::persist_create_table(txn.kv(), table, table.table_id, last_index_id)));
  QUIVEL_TRY(create_owned_sequences(txn, table));
  // Only the records are written: a new table has no rows, so unlike CREATE INDEX there are no
  // entries to fill in.
  for (const auto& index : indexes) {
    QUIVEL_TRY(ddl::from_catalog(
        catalog::PersistentCatalog::persist_create_index(txn.kv(), index, table.table_id, last_index_id)));
  }

  // The key is built in its own statement because add_table takes `table` by move, and the order
  // in which call arguments are evaluated is not fixed. Reaching this point means every write
  // succeeded, so a failed statement adds nothing to the overlay.
  catalog::TableFqn key = catalog::TableFqn::from(table);
  overlay.add_table(std::move(key), std::move(table));
  for (auto& index : indexes) {
    catalog::IndexFqn index_key = catalog::IndexFqn::from(index);
    overlay.add_index(std::move(index_key), std::move(index));
  }
  return ExecutionResult::Success{};
}

}  // namespace quivel_sql
