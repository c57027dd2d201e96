#pragma once

// The writers through which every stored row goes: new rows (INSERT, COPY)
// and their index entries, and every change and removal (UPDATE, DELETE,
// MERGE, upserts and the referential actions), the table's index entries
// first, then the rows. Constraints beyond the uniqueness of index keys and
// the row's own shape are the callers' checks, made before they call.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/kv/kv.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/storage/bridge.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// One pending update of a stored row; row ids never change.
struct RowChange {
  std::uint64_t row_id = 0;
  std::vector<SqlValue> old_values;
  std::vector<SqlValue> new_values;
};

// The strings a statement encodes its runs of new rows and index entries
// into, kept from one batch to the next: the transaction copies the short
// ones it is handed, and a load would otherwise allocate and free a row's
// value and each of its entries' keys once more for every row.
struct RunBuffers {
  std::vector<quivel_core::KVWrite> rows;
  std::vector<quivel_core::KVWrite> entries;
};

// A statement's RunBuffers, the ones the last statement on this thread
// left where they are small, given back when it ends: a per-row INSERT is
// a statement a row, and would otherwise allocate and free every buffer
// for each. A statement run inside another's finds none and makes its own.
class StatementRunBuffers {
 public:
  StatementRunBuffers();
  ~StatementRunBuffers();
  StatementRunBuffers(const StatementRunBuffers&) = delete;
  StatementRunBuffers& operator=(const StatementRunBuffers&) = delete;

  RunBuffers* get() { return &buffers_; }

 private:
  RunBuffers buffers_;
};

// Fresh ids for `count` new rows of a table, taken in one step from its
// counter, and which of them a new row cannot have: ids come fresh from
// the counter, so only a store whose rows outran it holds one already.
class NewRowIds {
 public:
  static ExecutorResult<NewRowIds> take(SqlTxn& txn, const catalog::TableMetadata& table, std::size_t count);

  std::uint64_t id(std::size_t i) const;
  // Whether the i-th row's id is one a stored row holds or, where the
  // counter stopped at the largest id, the one the row before took.
  bool collides(std::size_t i) const;
  // The id of the i-th row, `row` checked as a storage insert checks a
  // row (its shape, then its id) and failing where one would. Reads
  // nothing but its arguments, so rows are checked on any thread.
  ExecutorResult<std::uint64_t> checked_id(const catalog::TableMetadata& table, std::size_t i,
                                           const std::vector<SqlValue>& row) const;

 private:
  std::uint64_t first_ = 0;
  std::optional<std::uint64_t> taken_;
};

// New rows' writes, checked and made in row-id order, handed to the
// transaction as one run.
ExecutorResult<void> store_prepared_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                         std::span<quivel_core::PreparedWrite> run);

// Stores complete rows under fresh row ids, taken in one step from the
// table's counter, in the order given. Their index entries are not written.
ExecutorResult<std::vector<TableRow>> write_new_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                     std::vector<std::vector<SqlValue>> rows,
                                                     RunBuffers* buffers = nullptr);

// The index entries of rows just stored: the B-tree ones index by index
// in catalog order, where a unique index leaves out a row whose key is
// incomplete (a NULL), then the full-text ones, a term entry per distinct
// term of a row, then populate_hnsw_indexes, also for no rows.
ExecutorResult<void> add_index_entries(SqlTxn& txn, const catalog::Catalog& catalog,
                                       const catalog::TableMetadata& table, std::span<const TableRow> rows);

// The entries of rows just stored in one B-tree index, in the order
// given, leaving out a row whose key a unique index does not hold.
ExecutorResult<void> add_btree_entries(SqlTxn& txn, const catalog::IndexMetadata& index,
                                       std::span<const TableRow> rows, RunBuffers* buffers = nullptr);

// One batch of the rows per vector index, in the order given; the first
// failure ends it. Without rows each index is still loaded and checked, so
// a statement that inserts nothing fails where one row would.
ExecutorResult<void> populate_hnsw_indexes(SqlTxn& txn, const catalog::TableMetadata& table,
                                           std::span<const catalog::IndexMetadata* const> indexes,
                                           std::span<const TableRow> rows);

// How apply_changes knows each changed row is still stored: by reading its
// key, or on its caller's word that it read every one of them in this
// transaction and that nothing since can have removed one. On that word it
// also takes each new row as complete, a value for every column and none
// NULL where the column refuses it, and writes it unchecked.
enum class StoredRows : std::uint8_t { Lookup, ReadByCaller };

// Rewrites the rows and every index entry whose key the change alters,
// index by index in list order, so swapping two unique keys in one list
// fails: the second row still holds its key when the first takes it. A
// full-text index is rewritten only for the rows whose text changed, a
// vector index restaged only for the rows whose vector changed.
ExecutorResult<void> apply_changes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   std::span<const RowChange> changes, StoredRows stored = StoredRows::Lookup);
inline ExecutorResult<void> apply_changes(SqlTxn& txn, const catalog::Catalog& catalog,
                                          const catalog::TableMetadata& table, const std::vector<RowChange>& changes) {
  return apply_changes(txn, catalog, table, std::span<const RowChange>(changes));
}

// The rows of `changes` alone, on ReadByCaller's word, for changes that
// leave every index key as it was: no index of the table holds a column
// they change. Their old values are not read. With `buffers`, a
// statement's, its writes are encoded into strings its batches reuse.
ExecutorResult<void> overwrite_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                    std::span<const RowChange> changes, RunBuffers* buffers = nullptr);

// Removes the rows (row id, stored values), their index entries and their
// nodes in the vector indexes; with `buffers`, as overwrite_rows.
ExecutorResult<void> apply_deletes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   std::span<const TableRow> rows, RunBuffers* buffers = nullptr);
inline ExecutorResult<void> apply_deletes(SqlTxn& txn, const catalog::Catalog& catalog,
                                          const catalog::TableMetadata& table, const std::vector<TableRow>& rows) {
  return apply_deletes(txn, catalog, table, std::span<const TableRow>(rows));
}

}  // namespace quivel_sql
