/*
 * Maps the id of every index in the catalog to its table's id, table by table, and hands that map
 * to a new range-change journal.
 */
#include "embedded/journal_scope.h"

namespace quivel_embedded {

quivel_sql::LocalRangeChangeJournal local_journal_scope(const quivel_sql::catalog::PersistentCatalog& catalog) {
  quivel_sql::IndexTables index_tables;
  for (const auto& table : catalog.list_tables()) {
    for (const auto* index : catalog.get_indexes_for_table(table.name)) {
      index_tables.insert_or_assign(index->index_id, table.table_id);
    }
  }
  return quivel_sql::LocalRangeChangeJournal(std::move(index_tables));
}

}  // namespace quivel_embedded
