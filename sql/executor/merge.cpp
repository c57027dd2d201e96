/*
 * Walks the whole join first, collecting row changes and insert groups in memory, and applies them
 * only afterwards. No clause therefore sees the effect of another, and an error raised during the
 * join leaves before this code has applied any change. ON, the clause conditions and the assigned
 * or inserted expressions are all evaluated over one joined row built from target and source
 * values.
 */
#include "sql/executor/merge.h"


#include <string>
#include <utility>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/insert.h"
#include "sql/executor/row_writers.h"

namespace quivel_sql {

namespace {

namespace ma = merge_action_plan;

// The rows of one INSERT column list, in the order they arose.
struct InsertGroup {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
};

// Column lists are compared in order, so (a, b) and (b, a) form separate groups: the values are
// positional and must stay with the list they were evaluated for. Clauses that share a list share
// a group.
void add_to_group(std::vector<InsertGroup>& groups, const std::vector<std::string>& columns,
                  std::vector<SqlValue> row) {
  for (InsertGroup& group : groups) {
    if (group.columns == columns) {
      group.rows.push_back(std::move(row));
      return;
    }
  }
  groups.push_back(InsertGroup{columns, {}});
  groups.back().rows.push_back(std::move(row));
}

}  // namespace

// Clauses are tried in their given order, and conditions after the first that applies are not
// evaluated. The result points into `clauses`, which must outlive it.
ExecutorResult<const MergeClausePlan*> applicable_clause(const std::vector<MergeClausePlan>& clauses, bool matched,
                                                        std::span<const SqlValue> row) {
  for (const MergeClausePlan& clause : clauses) {
    if (clause.matched != matched) continue;
    if (!clause.condition) return &clause;
    QUIVEL_TRY_ASSIGN(const bool applies, evaluates_true(*clause.condition, row));
    if (applies) return &clause;
  }
  return nullptr;
}

ExecutorResult<ExecutionResult> execute_merge(SqlTxn& txn, const catalog::Catalog& catalog, std::string_view target,
                                              std::string_view source, const TypedExpr& on,
                                              const std::vector<MergeClausePlan>& clauses) {
  const catalog::TableMetadata* target_found = catalog.get_table(target);
  if (target_found == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(target)});
  // A copy stays valid through the writes below, whatever happens to the catalog's own entry.
  const catalog::TableMetadata target_table = *target_found;
  const catalog::TableMetadata* source_found = catalog.get_table(source);
  if (source_found == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(source)});
  const catalog::TableMetadata source_table = *source_found;

  QUIVEL_TRY_ASSIGN(const std::vector<TableRow> target_rows, read_rows(txn, target_table));
  QUIVEL_TRY_ASSIGN(const std::vector<TableRow> source_rows, read_rows(txn, source_table));

  quivel_core::FlatHashSet<std::uint64_t> matched;
  std::vector<RowChange> changes;
  std::vector<InsertGroup> inserts;
  std::size_t inserted = 0;
  // Stands in for the target side of an unmatched source row, with one default value per target
  // column, so that the source columns keep the positions they have in a matched row.
  const std::vector<SqlValue> no_target(target_table.columns.size());
  for (const TableRow& source_row : source_rows) {
    bool any_match = false;
    for (const TableRow& target_row : target_rows) {
      const std::vector<SqlValue> row = joined_row(target_row.values, source_row.values);
      QUIVEL_TRY_ASSIGN(const bool matches, evaluates_true(on, row));
      if (!matches) continue;
      any_match = true;
      // The set spans all source rows and is checked before a clause is chosen, so a second match
      // fails even if the clause would do nothing. Two source rows with key 7 and one target row
      // with key 7, joined on equal keys, end the statement here.
      if (!matched.insert(target_row.row_id).second) {
        return std::unexpected(ExecutorError::invalid_operation("MERGE", "target row matched more than once"));
      }
      QUIVEL_TRY_ASSIGN(const MergeClausePlan* clause, applicable_clause(clauses, true, row));
      if (clause == nullptr || std::holds_alternative<ma::DoNothing>(clause->action)) continue;
      const auto* update = std::get_if<ma::Update>(&clause->action);
      if (update == nullptr) quivel_core::internal_fault("a WHEN MATCHED clause that does not update");
      QUIVEL_TRY_ASSIGN(std::vector<SqlValue> values,
                        assigned_values(target_table, update->assignments, target_row.values, row));
      // An update that sets a column to the value it already holds is dropped here: it is not
      // validated, written or counted.
      if (values != target_row.values) changes.push_back(RowChange{target_row.row_id, target_row.values, values});
    }
    // A source row may match several target rows and update each of them; it is considered for
    // insertion only when it matched none.
    if (any_match) continue;
    const std::vector<SqlValue> row = joined_row(no_target, source_row.values);
    QUIVEL_TRY_ASSIGN(const MergeClausePlan* clause, applicable_clause(clauses, false, row));
    if (clause == nullptr || std::holds_alternative<ma::DoNothing>(clause->action)) continue;
    const auto* insert = std::get_if<ma::Insert>(&clause->action);
    if (insert == nullptr) quivel_core::internal_fault("a WHEN NOT MATCHED clause that does not insert");
    const evaluator::EvalContext ctx{row, evaluator::context::current_statement_timestamp()};
    std::vector<SqlValue> values;
    values.reserve(insert->values.size());
    for (const TypedExpr& expr : insert->values) {
      QUIVEL_TRY_ASSIGN(SqlValue v, evaluator::evaluate(expr, ctx));
      values.push_back(std::move(v));
    }
    add_to_group(inserts, insert->columns, std::move(values));
    ++inserted;
  }

  if (!changes.empty()) {
    // The whole batch is validated before the first referential action or row write, so an invalid
    // last row stops the updates before any is applied.
    for (const RowChange& change : changes) QUIVEL_TRY(validate_row(txn, catalog, target_table, change.new_values));
    if (is_referenced(catalog, target_table)) {
      ActionVisits visits;
      // Referencing tables are handled before the target's own rows are written, and one `visits`
      // is shared by all the changes of the statement.
      for (const RowChange& change : changes) {
        QUIVEL_TRY(apply_parent_update(txn, catalog, target_table, TableRow{change.row_id, change.old_values},
                                       change.new_values, 0, visits));
      }
    }
    QUIVEL_TRY(apply_changes(txn, catalog, target_table, changes));
  }
  for (InsertGroup& group : inserts) {
    QUIVEL_TRY(execute_insert_rows_with_plan(txn, catalog, target, group.columns, std::move(group.rows), std::nullopt,
                                             std::nullopt));
  }
  // With three matched rows, one of them left unchanged, and two source rows inserted, the count
  // is 2 + 2 = 4.
  return ExecutionResult(ExecutionResult::RowsAffected{changes.size() + inserted});
}

}  // namespace quivel_sql
