#include "sql/executor/row_writers.h"

#include "core/try.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/fts_bridge.h"
#include "sql/executor/hnsw_bridge.h"
#include "sql/storage/codec.h"
#include "sql/storage/index.h"
#include "sql/storage/key.h"
#include "sql/storage/table.h"

namespace quivel_sql {

namespace {

bool same_key(const catalog::IndexMetadata& index, const std::vector<SqlValue>& a, const std::vector<SqlValue>& b) {
  for (std::size_t p : index.column_indices) {
    const bool in_a = p < a.size();
    const bool in_b = p < b.size();
    if (in_a != in_b) return false;
    if (in_a && !(a[p] == b[p])) return false;
  }
  return true;
}

// Whether both rows hold a value at `position` and it is the same one.
bool holds_same_value(std::size_t position, const std::vector<SqlValue>& a, const std::vector<SqlValue>& b) {
  return position < a.size() && position < b.size() && a[position] == b[position];
}

// The rows' writes as one run; callers hand rows over in row-id order.
ExecutorResult<void> write_run(SqlTxn& txn, const catalog::TableMetadata& table,
                               std::span<quivel_core::KVWrite> run) {
  auto written = txn.kv().write_run(run);
  if (!written) return std::unexpected(map_storage_error(table, StorageError::from(std::move(written).error())));
  return {};
}

// Bytes of a string RunBuffers keeps for the next batch: a long value is
// let go of as soon as it is written, as it was before there were buffers.
constexpr std::size_t kKeptRunBytes = 256;

// `value` as an empty string, its room kept.
std::string& emptied(std::optional<std::string>& value) {
  if (!value) return value.emplace();
  value->clear();
  return *value;
}

// Lets go of the strings of `run` too long to be worth keeping.
void keep_short_strings(std::vector<quivel_core::KVWrite>& run) {
  for (quivel_core::KVWrite& write : run) {
    if (write.key.capacity() > kKeptRunBytes) std::string().swap(write.key);
    if (write.value && write.value->capacity() > kKeptRunBytes) write.value.reset();
  }
}

// The first row id in [first, last] a stored row holds: ids come fresh
// from the table's counter, so only a store whose rows outran it has one.
// One read of the range stands for a read of each new row's key.
ExecutorResult<std::optional<std::uint64_t>> first_stored_row(SqlTxn& txn, const catalog::TableMetadata& table,
                                                              std::uint64_t first, std::uint64_t last) {
  const std::string start = KeyEncoder::row_key(table.table_id, first);
  std::string end = KeyEncoder::row_key(table.table_id, last);
  end.push_back('\0');
  std::optional<std::uint64_t> taken;
  auto read = txn.kv().read_first(start, end, [&](const quivel_core::KVView& pair, bool) {
    if (pair.key.size() == kRowKeyLength) taken = read_u64_be(pair.key, 5);
  });
  if (!read) return std::unexpected(map_storage_error(table, StorageError::from(std::move(read).error())));
  return taken;
}

// Writes of a run whose buffers a thread keeps between statements; a
// load's batches, of thousands, are let go of with their statement.
constexpr std::size_t kKeptRunWrites = 64;

thread_local RunBuffers spare_run_buffers;

}  // namespace

StatementRunBuffers::StatementRunBuffers() : buffers_(std::exchange(spare_run_buffers, RunBuffers{})) {}

StatementRunBuffers::~StatementRunBuffers() {
  if (buffers_.rows.size() > kKeptRunWrites || buffers_.entries.size() > kKeptRunWrites) return;
  keep_short_strings(buffers_.rows);
  keep_short_strings(buffers_.entries);
  spare_run_buffers = std::move(buffers_);
}

ExecutorResult<NewRowIds> NewRowIds::take(SqlTxn& txn, const catalog::TableMetadata& table, std::size_t count) {
  auto first = TableStorage::next_row_ids(txn.kv(), table.table_id, count);
  if (!first) return std::unexpected(map_storage_error(table, std::move(first).error()));
  NewRowIds ids;
  ids.first_ = *first;
  if (count == 0) return ids;
  QUIVEL_TRY_ASSIGN(ids.taken_, first_stored_row(txn, table, *first, TableStorage::row_id_after(*first, count - 1)));
  return ids;
}

std::uint64_t NewRowIds::id(std::size_t i) const { return TableStorage::row_id_after(first_, i); }

bool NewRowIds::collides(std::size_t i) const {
  const std::uint64_t at = id(i);
  return at == taken_ || (i > 0 && at == id(i - 1));
}

ExecutorResult<std::uint64_t> NewRowIds::checked_id(const catalog::TableMetadata& table, std::size_t i,
                                                   const std::vector<SqlValue>& row) const {
  if (auto valid = TableStorage::validate_row(table.columns, row); !valid) {
    return std::unexpected(map_storage_error(table, std::move(valid).error()));
  }
  const std::uint64_t at = id(i);
  if (collides(i)) return std::unexpected(map_storage_error(table, StorageError::PrimaryKeyViolation{table.table_id, at}));
  return at;
}

ExecutorResult<void> store_prepared_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                         std::span<quivel_core::PreparedWrite> run) {
  auto written = txn.kv().write_prepared_run(run);
  if (!written) return std::unexpected(map_storage_error(table, StorageError::from(std::move(written).error())));
  return {};
}

ExecutorResult<std::vector<TableRow>> write_new_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                     std::vector<std::vector<SqlValue>> rows, RunBuffers* buffers) {
  std::vector<TableRow> inserted;
  if (rows.empty()) return inserted;
  QUIVEL_TRY_ASSIGN(const NewRowIds ids, NewRowIds::take(txn, table, rows.size()));
  // The rows go to the transaction as one run. Each is checked as a
  // storage insert checks it, in order, and fails where one would.
  std::vector<quivel_core::KVWrite> own;
  std::vector<quivel_core::KVWrite>& run = buffers ? buffers->rows : own;
  if (run.size() < rows.size()) run.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QUIVEL_TRY_ASSIGN(const std::uint64_t id, ids.checked_id(table, i, rows[i]));
    quivel_core::KVWrite& write = run[i];
    write.key = KeyEncoder::row_key(table.table_id, id);
    RowCodec::encode_into(rows[i], emptied(write.value));
  }
  QUIVEL_TRY(write_run(txn, table, std::span(run).first(rows.size())));
  keep_short_strings(run);
  inserted.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) inserted.push_back(TableRow{ids.id(i), std::move(rows[i])});
  return inserted;
}

ExecutorResult<void> add_index_entries(SqlTxn& txn, const catalog::Catalog& catalog,
                                       const catalog::TableMetadata& table, std::span<const TableRow> rows) {
  // The B-tree indexes in the catalog's order, borrowed in place; the
  // full-text ones after all of them, then the vector ones.
  std::vector<const catalog::IndexMetadata*> full_text;
  std::vector<const catalog::IndexMetadata*> vector;
  for (const catalog::IndexMetadata* index : catalog.get_indexes_for_table(table.name)) {
    if (index->method == ast::IndexMethod::Hnsw) {
      vector.push_back(index);
      continue;
    }
    if (index->method == ast::IndexMethod::Fts) {
      full_text.push_back(index);
      continue;
    }
    QUIVEL_TRY(add_btree_entries(txn, *index, rows));
  }
  if (!rows.empty()) {
    for (const catalog::IndexMetadata* index : full_text) QUIVEL_TRY(FtsBridge::on_insert_rows(txn, *index, rows));
  }
  return populate_hnsw_indexes(txn, table, vector, rows);
}

ExecutorResult<void> add_btree_entries(SqlTxn& txn, const catalog::IndexMetadata& index,
                                      std::span<const TableRow> rows, RunBuffers* buffers) {
  if (rows.empty()) return {};
  IndexStorage storage(index, txn.kv());
  std::vector<quivel_core::KVWrite> own;
  std::vector<quivel_core::KVWrite>& entries = buffers ? buffers->entries : own;
  if (entries.size() < rows.size()) entries.resize(rows.size());
  std::size_t count = 0;
  // A row whose key cannot be made fails the batch after the rows before it
  // went in, as inserting row by row would.
  StorageResult<void> made;
  for (const TableRow& row : rows) {
    if (unique_key_incomplete(index, row.values)) continue;
    quivel_core::KVWrite& entry = entries[count];
    made = storage.entry_key_into(row.values, row.row_id, entry.key);
    if (!made) break;
    emptied(entry.value);
    ++count;
  }
  const std::span<quivel_core::KVWrite> made_entries = std::span(entries).first(count);
  const auto fail = [&](StorageError error) { return std::unexpected(map_index_error(index, std::move(error))); };
  // Rows of ascending values (a load's new ids, say) go in as one run; any
  // other batch row by row.
  bool run = false;
  if (made && count > 1) {
    auto added = storage.insert_ascending(made_entries);
    if (!added) return fail(std::move(added).error());
    run = *added;
  }
  if (!run) {
    for (quivel_core::KVWrite& entry : made_entries) {
      if (auto added = storage.insert_entry(std::move(entry.key)); !added) return fail(std::move(added).error());
    }
  }
  keep_short_strings(entries);
  if (!made) return fail(std::move(made).error());
  return {};
}

ExecutorResult<void> populate_hnsw_indexes(SqlTxn& txn, const catalog::TableMetadata& table,
                                           std::span<const catalog::IndexMetadata* const> indexes,
                                           std::span<const TableRow> rows) {
  for (const catalog::IndexMetadata* index : indexes) QUIVEL_TRY(HnswBridge::on_insert_batch(txn, table, *index, rows));
  return {};
}

ExecutorResult<void> apply_changes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   std::span<const RowChange> changes, StoredRows stored) {
  if (changes.empty()) return {};
  const TableIndexes indexes = split_indexes(catalog, table.name);
  for (const auto& index : indexes.btree) {
    IndexStorage storage(index, txn.kv());
    for (const RowChange& change : changes) {
      // Equal key values hold their NULLs at the same places, so an
      // unchanged key is one the index already holds as it is.
      if (same_key(index, change.old_values, change.new_values)) continue;
      const bool old_incomplete = unique_key_incomplete(index, change.old_values);
      const bool new_incomplete = unique_key_incomplete(index, change.new_values);
      if (!old_incomplete) {
        if (auto removed = storage.remove(change.old_values, change.row_id); !removed) {
          return std::unexpected(map_index_error(index, std::move(removed).error()));
        }
      }
      if (!new_incomplete) {
        if (auto added = storage.insert(change.new_values, change.row_id); !added) {
          return std::unexpected(map_index_error(index, std::move(added).error()));
        }
      }
    }
  }
  // A changed text loses the entries of its old terms and gains those of
  // its new ones; an unchanged one keeps its entries untouched.
  for (const auto& index : indexes.fts) {
    for (const RowChange& change : changes) {
      if (same_key(index, change.old_values, change.new_values)) continue;
      QUIVEL_TRY(FtsBridge::on_delete(txn, index, change.row_id, change.old_values));
      QUIVEL_TRY(FtsBridge::on_insert(txn, index, change.row_id, change.new_values));
    }
  }
  // A changed vector is staged again under the row's key; an unchanged one
  // stays in the graph as it is.
  if (!indexes.hnsw.empty()) QUIVEL_TRY(hnsw_bridge::ensure_writable(txn));
  for (const auto& index : indexes.hnsw) {
    QUIVEL_TRY_ASSIGN(const hnsw_bridge::VectorColumn column, hnsw_bridge::vector_column(table.columns, index));
    for (const RowChange& change : changes) {
      if (holds_same_value(column.position, change.old_values, change.new_values)) continue;
      QUIVEL_TRY_ASSIGN(const std::vector<float> vector, hnsw_bridge::required_vector_at(change.row_id, table.name,
                                                                                         column, change.new_values));
      QUIVEL_TRY_ASSIGN(HnswTxnEntry * entry, from_core(txn.hnsw_entry_mut(index.name)));
      QUIVEL_TRY(from_core(
          entry->index->upsert_staged(hnsw_bridge::row_key(change.row_id), vector, std::string_view(), entry->state)));
      entry->changed = true;
    }
  }
  if (stored == StoredRows::ReadByCaller) {
    return overwrite_rows(txn, table, changes);
  }
  TableStorage rows = txn.table(table);
  for (const RowChange& change : changes) {
    if (auto written = rows.update(change.row_id, change.new_values); !written) {
      return std::unexpected(map_storage_error(table, std::move(written).error()));
    }
  }
  return {};
}

ExecutorResult<void> overwrite_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                    std::span<const RowChange> changes, RunBuffers* buffers) {
  // The caller built each row over the one it read, with a value for every
  // column, and refused NULL into a NOT NULL column as it assigned: the row
  // goes to its key without the shape checks of a storage write.
  std::vector<quivel_core::KVWrite> own;
  std::vector<quivel_core::KVWrite>& run = buffers ? buffers->rows : own;
  if (run.size() < changes.size()) run.resize(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    quivel_core::KVWrite& write = run[i];
    write.key = KeyEncoder::row_key(table.table_id, changes[i].row_id);
    RowCodec::encode_into(changes[i].new_values, emptied(write.value));
  }
  QUIVEL_TRY(write_run(txn, table, std::span(run).first(changes.size())));
  keep_short_strings(run);
  return {};
}

ExecutorResult<void> apply_deletes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   std::span<const TableRow> rows, RunBuffers* buffers) {
  if (rows.empty()) return {};
  const TableIndexes indexes = split_indexes(catalog, table.name);
  std::vector<quivel_core::KVWrite> own_entries;
  std::vector<quivel_core::KVWrite>& entries = buffers ? buffers->entries : own_entries;
  if (entries.size() < rows.size()) entries.resize(rows.size());
  for (const auto& index : indexes.btree) {
    // The batch's entries go to the transaction as one run, as its rows
    // do; an entry whose key cannot be made fails after the ones before it
    // are removed, as one at a time.
    IndexStorage storage(index, txn.kv());
    std::size_t count = 0;
    std::optional<StorageError> unkeyed;
    for (const TableRow& row : rows) {
      if (unique_key_incomplete(index, row.values)) continue;
      quivel_core::KVWrite& entry = entries[count];
      if (auto made = storage.entry_key_into(row.values, row.row_id, entry.key); !made) {
        unkeyed = std::move(made).error();
        break;
      }
      entry.value.reset();
      ++count;
    }
    if (auto removed = txn.kv().write_run(std::span(entries).first(count)); !removed) {
      return std::unexpected(map_index_error(index, StorageError::from(std::move(removed).error())));
    }
    if (unkeyed) return std::unexpected(map_index_error(index, std::move(*unkeyed)));
  }
  keep_short_strings(entries);
  for (const auto& index : indexes.fts) {
    for (const TableRow& row : rows) QUIVEL_TRY(FtsBridge::on_delete(txn, index, row.row_id, row.values));
  }
  // A row whose vector the graph never held is passed over.
  if (!indexes.hnsw.empty()) QUIVEL_TRY(hnsw_bridge::ensure_writable(txn));
  for (const auto& index : indexes.hnsw) {
    QUIVEL_TRY_ASSIGN(HnswTxnEntry * entry, from_core(txn.hnsw_entry_mut(index.name)));
    for (const TableRow& row : rows) {
      QUIVEL_TRY(from_core(entry->index->delete_staged(hnsw_bridge::row_key(row.row_id), entry->state)));
      entry->changed = true;
    }
  }
  std::vector<quivel_core::KVWrite> own_rows;
  std::vector<quivel_core::KVWrite>& run = buffers ? buffers->rows : own_rows;
  if (run.size() < rows.size()) run.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    run[i].key = KeyEncoder::row_key(table.table_id, rows[i].row_id);
    run[i].value.reset();
  }
  return write_run(txn, table, std::span(run).first(rows.size()));
}

}  // namespace quivel_sql
