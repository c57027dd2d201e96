#pragma once

// CHECK and FOREIGN KEY enforcement for the rows a statement is about to
// write, and the referential actions when a referenced (parent) row goes
// or gets a new key. Every check is immediate and reads through the
// caller's transaction, so it sees the statement's own earlier writes.
// NOT NULL, PRIMARY KEY and UNIQUE are enforced where rows and index
// entries are written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/storage/bridge.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// Nested referential actions deeper than this fail.
inline constexpr std::size_t kMaxCascadeDepth = 64;

// The rows (table id, row id) one statement's referential actions are
// deleting, or changing further up the current chain of actions. They are
// passed over when found again, so a row that references itself, or rows
// that reference each other, do not recurse until the depth limit. A
// changed row is released once its change is written, so that the next
// constraint sees it with its new values.
class ActionVisits {
 public:
  // False when the row was already marked.
  bool mark(std::uint32_t table_id, std::uint64_t row_id) { return rows_.emplace(table_id, row_id).second; }
  void release(std::uint32_t table_id, std::uint64_t row_id) { rows_.erase({table_id, row_id}); }
  bool contains(std::uint32_t table_id, std::uint64_t row_id) const { return rows_.contains({table_id, row_id}); }

 private:
  std::set<std::pair<std::uint32_t, std::uint64_t>> rows_;
};

// CHECK constraints, then each FOREIGN KEY: a child key with a NULL is
// satisfied; a self-referencing key may find its parent among `pending`,
// the rows of the same statement that passed their checks but are not
// written yet.
ExecutorResult<void> validate_row(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                  const std::vector<SqlValue>& values,
                                  std::span<const std::vector<SqlValue>> pending = {});

// Whether validate_row has anything to check in `table`: a CHECK or a
// FOREIGN KEY. A statement that writes many rows asks once instead of
// going through the table's constraints for each row.
bool has_row_constraints(const catalog::TableMetadata& table);

// Fails only when a condition is exactly FALSE; NULL passes.
ExecutorResult<void> validate_checks(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                     const std::vector<SqlValue>& values);

// The stored rows whose values at `positions` equal `key`, in row-id order.
// Each key value is first brought to the type of the column it is matched
// against; a NULL, or a value that does not convert, matches nothing.
ExecutorResult<std::vector<TableRow>> matching_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                    const std::vector<std::size_t>& positions,
                                                    const std::vector<SqlValue>& key);

// The one stored row whose values at `positions` equal `key`, read through
// a single-column unique index over exactly those positions; none when the
// table has no such index. `key` is already of the columns' types.
ExecutorResult<std::optional<std::optional<TableRow>>> find_by_unique_index(SqlTxn& txn,
                                                                            const catalog::Catalog& catalog,
                                                                            const catalog::TableMetadata& table,
                                                                            const std::vector<std::size_t>& positions,
                                                                            const std::vector<SqlValue>& key);

// Whether a FOREIGN KEY of some table references `parent`. Without one the
// referential actions of its rows have nothing to do, so a statement that
// changes many rows asks once instead of once a row.
bool is_referenced(const catalog::Catalog& catalog, const catalog::TableMetadata& parent);

// The other tables whose FOREIGN KEY references `parent`, by name in
// ascending byte order; a table that references itself is not listed.
std::vector<std::string> referencing_tables(const catalog::Catalog& catalog, const catalog::TableMetadata& parent);

// Before `row` of `parent` is deleted: its referencing rows are deleted
// (CASCADE), set to NULL (SET NULL) or the deletion is refused (NO ACTION,
// RESTRICT). `depth` is 0 for the statement's own row.
ExecutorResult<void> apply_parent_delete(SqlTxn& txn, const catalog::Catalog& catalog,
                                         const catalog::TableMetadata& parent, const TableRow& row, std::size_t depth,
                                         ActionVisits& visits);

// Before `old_row` of `parent` is rewritten with `new_values`: rows that
// reference a changed key follow it (CASCADE), are set to NULL (SET NULL)
// or the change is refused.
ExecutorResult<void> apply_parent_update(SqlTxn& txn, const catalog::Catalog& catalog,
                                         const catalog::TableMetadata& parent, const TableRow& old_row,
                                         const std::vector<SqlValue>& new_values, std::size_t depth,
                                         ActionVisits& visits);

}  // namespace quivel_sql
