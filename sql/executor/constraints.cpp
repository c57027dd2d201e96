/*
 * Enforces CHECK and FOREIGN KEY constraints for row writes. validate_row tests a new row and
 * looks up the parents it references; apply_parent_delete and apply_parent_update go the other
 * way, from a changed parent to the rows that reference it, and call themselves for those rows'
 * own children. They share an ActionVisits that marks rows in progress, and leave the write of the
 * row they are given to the caller. Reads and writes go through one SqlTxn, with guards that make
 * conflicting transactions fail at commit.
 */
#include "sql/evaluator/plan_time.h"
#include "sql/executor/constraints.h"

#include <fmt/format.h>

#include "core/internal_fault.h"
#include "core/kv/range_guard.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/create_table.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/row_writers.h"
#include "sql/planner/type_checker.h"
#include "sql/storage/index.h"
#include "sql/storage/key.h"
#include "sql/storage/table.h"

namespace quivel_sql {

namespace {

namespace tc = ast::table_constraint;
using catalog::TableMetadata;

// The key brought to the types of the columns at `positions`; none when an
// element is NULL or does not convert, since such a key matches no row.
std::optional<std::vector<SqlValue>> key_for_columns(const TableMetadata& table,
                                                     const std::vector<std::size_t>& positions,
                                                     const std::vector<SqlValue>& key) {
  std::vector<SqlValue> out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size() && i < positions.size(); ++i) {
    // A position outside the table's columns also yields no key, which keeps the column access
    // below in range.
    if (key[i].is_null() || positions[i] >= table.columns.size()) return std::nullopt;
    // Stored values are compared with ==, so the key has to have the column's type before
    // key_matches sees it.
    auto converted = normalize_assignment_value(key[i], table.columns[positions[i]].data_type);
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

// Pairs key[i] with the column at positions[i]: positions {2, 0} and key {7, 'a'} want row[2] == 7
// and row[0] == 'a'. Only the shorter length is compared, so an empty key matches every row. A row
// too short for a position does not match.
bool key_matches(const std::vector<SqlValue>& row, const std::vector<std::size_t>& positions,
                 const std::vector<SqlValue>& key) {
  const std::size_t n = std::min(positions.size(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (positions[i] >= row.size() || !(row[positions[i]] == key[i])) return false;
  }
  return true;
}

ExecutorError depth_error() {
  return ExecutorError::invalid_operation("FOREIGN KEY CASCADE",
                                          fmt::format("cascade depth exceeds {}", kMaxCascadeDepth));
}

// Calls `f` with each stored row of `table` in row-id order until it
// returns true.
template <class F>
ExecutorResult<void> for_each_row(SqlTxn& txn, const TableMetadata& table, F f) {
  TableStorage storage = txn.table(table);
  auto scan = storage.range_scan(0, UINT64_MAX);
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  for (;;) {
    auto next = scan->next();
    if (!next) return std::unexpected(ExecutorError::storage(std::move(next).error()));
    if (!*next) return {};
    if (f(std::move(**next))) return {};
  }
}

// The row id of a stored row of `parent` that holds `key` (already of its
// columns' types) at `positions`.
ExecutorResult<std::optional<std::uint64_t>> find_parent(SqlTxn& txn, const catalog::Catalog& catalog,
                                                         const TableMetadata& parent,
                                                         const std::vector<std::size_t>& positions,
                                                         const std::vector<SqlValue>& key) {
  QUIVEL_TRY_ASSIGN(auto through_index, find_by_unique_index(txn, catalog, parent, positions, key));
  // The outer optional tells whether an index could answer. If it did, an empty inner one is final
  // and the scan below is skipped.
  if (through_index) {
    if (!*through_index) return std::nullopt;
    return (*through_index)->row_id;
  }
  std::optional<std::uint64_t> found;
  QUIVEL_TRY(for_each_row(txn, parent, [&](TableRow row) {
    if (key_matches(row.values, positions, key)) found = row.row_id;
    // Returning true ends the scan at the first match.
    return found.has_value();
  }));
  return found;
}

// A reference check and a concurrent deletion (or key change) of its
// parent each read a snapshot that cannot hold the other's write, and a
// scan that found no referencing row leaves nothing for its commit to
// check. So each guards what the other writes: the new reference the
// parent row, whose deletion or rewrite since this transaction began then
// fails its commit, and the parent's change every row of the referencing
// table, where the other writes the reference. References to one parent
// from several transactions write nothing the others guard.
ExecutorResult<void> guard_parent_row(SqlTxn& txn, const TableMetadata& parent, std::uint64_t row_id) {
  // A row key is no prefix of another key: the guard holds the row alone.
  return from_core(quivel_core::guard_prefix(txn.kv(), KeyEncoder::row_key(parent.table_id, row_id)));
}

// The FOREIGN KEY constraints of every table that reference `parent`.
template <class F>
ExecutorResult<void> for_each_referencing(const catalog::Catalog& catalog, const TableMetadata& parent, F f) {
  // `parent` is in this list too, so a self-referencing table is passed to `f` as its own child. A
  // child with two constraints on `parent` is passed twice, and the first error ends the walk.
  for (const TableMetadata& child : catalog.list_tables()) {
    for (const auto& constraint : child.constraints) {
      const auto* fk = std::get_if<tc::ForeignKey>(&constraint);
      if (!fk || fk->referenced_table != parent.name) continue;
      QUIVEL_TRY(f(child, *fk));
    }
  }
  return {};
}

// The rows of `child` that reference `parent_key` through `fk`, without
// the ones this statement's actions already handle.
ExecutorResult<std::vector<TableRow>> referencing_rows(SqlTxn& txn, const TableMetadata& child,
                                                       const tc::ForeignKey& fk,
                                                       const std::vector<SqlValue>& parent_key,
                                                       const ActionVisits& visits) {
  QUIVEL_TRY_ASSIGN(std::vector<std::size_t> positions, resolve_column_indices(child, fk.columns));
  // A reference another transaction writes meanwhile is a row of `child`
  // this scan cannot see (see guard_parent_row).
  QUIVEL_TRY(from_core(quivel_core::guard_prefix(txn.kv(), KeyEncoder::table_prefix(child.table_id))));
  QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, matching_rows(txn, child, positions, parent_key));
  // Marked rows are being handled further up the call chain. Left in, a cycle of references would
  // recurse until the depth limit failed the statement.
  std::erase_if(rows, [&](const TableRow& r) { return visits.contains(child.table_id, r.row_id); });
  return rows;
}

// Writes the changes an action made and releases their rows.
ExecutorResult<void> write_action_changes(SqlTxn& txn, const catalog::Catalog& catalog, const TableMetadata& child,
                                          const std::vector<RowChange>& changes, ActionVisits& visits) {
  QUIVEL_TRY(apply_changes(txn, catalog, child, changes));
  // Releasing comes after the write, so that a later constraint of the same statement finds these
  // rows again with their new values. Had they stayed marked, referencing_rows would pass over
  // them.
  for (const RowChange& change : changes) visits.release(child.table_id, change.row_id);
  return {};
}

}  // namespace

// Looks for the two kinds of constraint validate_row enforces; a kind added there belongs here as
// well.
bool has_row_constraints(const TableMetadata& table) {
  return std::ranges::any_of(table.constraints, [](const auto& constraint) {
    return std::holds_alternative<tc::Check>(constraint) || std::holds_alternative<tc::ForeignKey>(constraint);
  });
}

ExecutorResult<void> validate_checks(const catalog::Catalog& catalog, const TableMetadata& table,
                                     const std::vector<SqlValue>& values) {
  // Made at the first CHECK: most tables have none, and each row a bulk
  // statement writes comes through here.
  std::optional<TypeChecker> checker;
  for (const auto& constraint : table.constraints) {
    const auto* check = std::get_if<tc::Check>(&constraint);
    if (!check) continue;
    if (!checker) checker.emplace(catalog, evaluator::plan_time_evaluation());
    auto typed = checker->infer_type(*check->expression, table);
    if (!typed) return std::unexpected(ExecutorError::planner(std::move(typed).error()));
    // The expression reads its columns from `values`, so these must be in the table's column
    // order.
    const evaluator::EvalContext ctx{values, evaluator::context::current_statement_timestamp()};
    QUIVEL_TRY_ASSIGN(SqlValue result, evaluator::evaluate(*typed, ctx));
    // Only a false result violates the constraint. For CHECK (a > 0), a = -1 fails, while a NULL
    // in `a` gives NULL and passes.
    if (const auto* b = result.get_if<SqlValue::Boolean>(); b && !b->value) {
      return std::unexpected(ExecutorError::constraint(ConstraintViolation::Check{check->name.value_or("CHECK")}));
    }
  }
  return {};
}

ExecutorResult<void> validate_row(SqlTxn& txn, const catalog::Catalog& catalog, const TableMetadata& table,
                                  const std::vector<SqlValue>& values,
                                  std::span<const std::vector<SqlValue>> pending) {
  // CHECKs need no lookup, so a row that fails one is refused before any parent is searched for or
  // guarded.
  QUIVEL_TRY(validate_checks(catalog, table, values));
  for (const auto& constraint : table.constraints) {
    const auto* fk = std::get_if<tc::ForeignKey>(&constraint);
    if (!fk) continue;
    QUIVEL_TRY_ASSIGN(std::vector<SqlValue> child_key, column_values(table, fk->columns, values));
    // One NULL among the referencing columns satisfies the constraint: (5, NULL) needs no parent
    // row, whatever the 5 refers to.
    if (std::ranges::any_of(child_key, [](const SqlValue& v) { return v.is_null(); })) continue;
    const TableMetadata* parent = catalog.get_table(fk->referenced_table);
    if (!parent) return std::unexpected(ExecutorError::TableNotFound{fk->referenced_table});
    QUIVEL_TRY_ASSIGN(std::vector<std::size_t> positions, resolve_column_indices(*parent, fk->referenced_columns));
    // The child's values are converted to the parent's column types. A value that does not convert
    // can equal no parent key, so `found` stays false and the row is refused.
    const auto key = key_for_columns(*parent, positions, child_key);
    bool found = false;
    if (key) {
      // In a self-referencing table the parent may be among the rows in `pending`, which the
      // storage lookup need not find. A match there takes no guard, since guard_parent_row needs
      // the id of a stored row.
      if (parent->name == table.name) {
        found = std::ranges::any_of(pending, [&](const auto& row) { return key_matches(row, positions, *key); });
      }
      if (!found) {
        QUIVEL_TRY_ASSIGN(std::optional<std::uint64_t> row_id, find_parent(txn, catalog, *parent, positions, *key));
        if (row_id) QUIVEL_TRY(guard_parent_row(txn, *parent, *row_id));
        found = row_id.has_value();
      }
    }
    if (!found) return std::unexpected(foreign_key_error(fk->name, table.name, fk->columns));
  }
  return {};
}

ExecutorResult<std::vector<TableRow>> matching_rows(SqlTxn& txn, const TableMetadata& table,
                                                    const std::vector<std::size_t>& positions,
                                                    const std::vector<SqlValue>& key) {
  std::vector<TableRow> rows;
  const auto wanted = key_for_columns(table, positions, key);
  // A key with a NULL, or one that does not convert, matches nothing, so the table is not scanned.
  if (!wanted) return rows;
  QUIVEL_TRY(for_each_row(txn, table, [&](TableRow row) {
    if (key_matches(row.values, positions, *wanted)) rows.push_back(std::move(row));
    // Never stops early: unlike find_parent, this wants all the matches.
    return false;
  }));
  return rows;
}

// The result has two levels. An empty outer optional means that no index fits and the caller must
// search otherwise; an empty inner one means that an index was asked and no row holds the key.
// `key` must already have the column's type, as it is compared without conversion.
ExecutorResult<std::optional<std::optional<TableRow>>> find_by_unique_index(SqlTxn& txn,
                                                                            const catalog::Catalog& catalog,
                                                                            const TableMetadata& table,
                                                                            const std::vector<std::size_t>& positions,
                                                                            const std::vector<SqlValue>& key) {
  if (positions.size() != 1 || key.size() != 1) return std::nullopt;
  for (const catalog::IndexMetadata* index : catalog.get_indexes_for_table(table.name)) {
    // An index without a stated method counts as a B-tree. Its columns must equal `positions`
    // exactly, so an index over more columns is passed over.
    if (!index->unique || index->method.value_or(ast::IndexMethod::BTree) != ast::IndexMethod::BTree ||
        index->column_indices != positions) {
      continue;
    }
    IndexStorage storage(*index, txn.kv());
    auto ids = storage.lookup(key.front());
    if (!ids) return std::unexpected(ExecutorError::storage(std::move(ids).error()));
    TableStorage rows = txn.table(table);
    for (std::uint64_t id : *ids) {
      auto row = rows.get(id);
      if (!row) return std::unexpected(ExecutorError::storage(std::move(row).error()));
      // The row itself is compared again: an id whose row is gone or holds another value is
      // skipped, not reported as a match.
      if (*row && key_matches(**row, positions, key)) {
        return std::optional<std::optional<TableRow>>(TableRow{id, std::move(**row)});
      }
    }
    // The inner optional is spelled out because a plain nullopt would empty the outer one and send
    // the caller to a full scan.
    return std::optional<std::optional<TableRow>>(std::optional<TableRow>());
  }
  return std::nullopt;
}

// Counts a table's references to itself, which referencing_tables leaves out.
bool is_referenced(const catalog::Catalog& catalog, const TableMetadata& parent) {
  for (const TableMetadata& child : catalog.list_tables()) {
    for (const auto& constraint : child.constraints) {
      const auto* fk = std::get_if<tc::ForeignKey>(&constraint);
      if (fk && fk->referenced_table == parent.name) return true;
    }
  }
  return false;
}

std::vector<std::string> referencing_tables(const catalog::Catalog& catalog, const TableMetadata& parent) {
  // The set drops duplicates from children with several constraints and returns the names sorted.
  std::set<std::string> names;
  const auto listed = for_each_referencing(catalog, parent, [&](const TableMetadata& child,
                                                                const tc::ForeignKey&) -> ExecutorResult<void> {
    if (child.name != parent.name) names.insert(child.name);
    return {};
  });
  // The callback above returns only success, and for_each_referencing has no failure of its own.
  if (!listed) quivel_core::internal_fault("listing referencing tables cannot fail");
  return {names.begin(), names.end()};
}

// Carries out ON DELETE for everything that references `row`, but does not delete `row` itself.
// Each level deletes its rows after their own children are dealt with, so the walk is depth first
// and the caller's delete comes last.
ExecutorResult<void> apply_parent_delete(SqlTxn& txn, const catalog::Catalog& catalog, const TableMetadata& parent,
                                         const TableRow& row, std::size_t depth, ActionVisits& visits) {
  if (depth > kMaxCascadeDepth) return std::unexpected(depth_error());
  // Marked before the children are looked up, so a row that references itself is not found as its
  // own child.
  visits.mark(parent.table_id, row.row_id);
  return for_each_referencing(catalog, parent, [&](const TableMetadata& child,
                                                   const tc::ForeignKey& fk) -> ExecutorResult<void> {
    QUIVEL_TRY_ASSIGN(std::vector<SqlValue> parent_key, column_values(parent, fk.referenced_columns, row.values));
    QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, referencing_rows(txn, child, fk, parent_key, visits));
    if (rows.empty()) return {};
    switch (fk.on_delete) {
      case ast::ReferentialAction::Cascade:
        // All rows are marked before the first recursion. Say rows 2 and 3 reference the deleted
        // row and 3 also references 2: the call for 2 would otherwise collect 3 as well, and it
        // would be deleted twice.
        for (const TableRow& r : rows) visits.mark(child.table_id, r.row_id);
        for (const TableRow& r : rows) QUIVEL_TRY(apply_parent_delete(txn, catalog, child, r, depth + 1, visits));
        // Deleted rows keep their marks, unlike updated ones, which write_action_changes releases.
        return apply_deletes(txn, catalog, child, rows);
      case ast::ReferentialAction::SetNull: {
        QUIVEL_TRY_ASSIGN(std::vector<std::size_t> positions, resolve_column_indices(child, fk.columns));
        std::vector<RowChange> changes;
        for (TableRow& r : rows) {
          std::vector<SqlValue> updated = r.values;
          for (std::size_t p : positions) updated[p] = SqlValue();
          // The CHECKs run again because a NULL can make one false, as in CHECK (a IS NOT NULL).
          // Foreign keys need no new lookup: any that uses a nulled column is satisfied by the
          // NULL.
          QUIVEL_TRY(validate_checks(catalog, child, updated));
          visits.mark(child.table_id, r.row_id);
          // The nulled columns may be referenced by further tables, so the change is passed on as
          // an update of this row. It has to precede the next line, which moves the old values
          // away.
          QUIVEL_TRY(apply_parent_update(txn, catalog, child, r, updated, depth + 1, visits));
          changes.push_back(RowChange{r.row_id, std::move(r.values), std::move(updated)});
        }
        return write_action_changes(txn, catalog, child, changes, visits);
      }
      // Both actions refuse at once when a referencing row is left; nothing is put off to the end
      // of the statement.
      case ast::ReferentialAction::NoAction:
      case ast::ReferentialAction::Restrict:
        break;
    }
    return std::unexpected(foreign_key_error(fk.name, child.name, fk.columns));
  });
}

// Carries out ON UPDATE for the rows that reference `old_row`, before the caller writes
// `new_values`. Children are found by the old key and given the new one.
ExecutorResult<void> apply_parent_update(SqlTxn& txn, const catalog::Catalog& catalog, const TableMetadata& parent,
                                         const TableRow& old_row, const std::vector<SqlValue>& new_values,
                                         std::size_t depth, ActionVisits& visits) {
  if (depth > kMaxCascadeDepth) return std::unexpected(depth_error());
  // The row stays marked while its children are handled; the caller writes
  // it afterwards.
  const bool marked_here = visits.mark(parent.table_id, old_row.row_id);
  auto children = for_each_referencing(catalog, parent, [&](const TableMetadata& child,
                                                   const tc::ForeignKey& fk) -> ExecutorResult<void> {
    QUIVEL_TRY_ASSIGN(std::vector<SqlValue> old_key, column_values(parent, fk.referenced_columns, old_row.values));
    QUIVEL_TRY_ASSIGN(std::vector<SqlValue> new_key, column_values(parent, fk.referenced_columns, new_values));
    // A change outside the referenced columns concerns no child: with a key on (id), updating only
    // a name stops here, without a scan or a guard on the child table.
    if (old_key == new_key) return {};
    QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, referencing_rows(txn, child, fk, old_key, visits));
    if (rows.empty()) return {};
    if (fk.on_update != ast::ReferentialAction::Cascade && fk.on_update != ast::ReferentialAction::SetNull) {
      return std::unexpected(foreign_key_error(fk.name, child.name, fk.columns));
    }
    QUIVEL_TRY_ASSIGN(std::vector<std::size_t> positions, resolve_column_indices(child, fk.columns));
    std::vector<RowChange> changes;
    for (TableRow& r : rows) {
      std::vector<SqlValue> updated = r.values;
      for (std::size_t k = 0; k < positions.size(); ++k) {
        if (fk.on_update == ast::ReferentialAction::SetNull || k >= new_key.size()) {
          // SET NULL clears every referencing column, even if only one column of the parent's key
          // changed.
          updated[positions[k]] = SqlValue();
        } else {
          // Column k of the constraint takes element k of the new key: with (a, b) referencing (x,
          // y), a new x of 7 goes to a. It is converted to the child's column type, and a value
          // that does not fit fails the statement.
          QUIVEL_TRY_ASSIGN(updated[positions[k]],
                            normalize_assignment_value(new_key[k], child.columns[positions[k]].data_type));
        }
      }
      // Only the CHECKs are run. The parent's new key is not stored until the caller writes it, so
      // a lookup like the one in validate_row could not count on finding it.
      QUIVEL_TRY(validate_checks(catalog, child, updated));
      visits.mark(child.table_id, r.row_id);
      QUIVEL_TRY(apply_parent_update(txn, catalog, child, r, updated, depth + 1, visits));
      // Collected and written after the loop, so the rows stay marked while their siblings'
      // children are handled.
      changes.push_back(RowChange{r.row_id, std::move(r.values), std::move(updated)});
    }
    return write_action_changes(txn, catalog, child, changes, visits);
  });
  // The result is held in `children` so that the mark is also taken back when a child's action
  // failed.
  if (marked_here) visits.release(parent.table_id, old_row.row_id);
  return children;
}

}  // namespace quivel_sql
