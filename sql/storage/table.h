#pragma once

// TableStorage: the rows of one row-stored SQL table inside one KV
// transaction. It guards the row's shape and NOT NULL columns, refuses to
// overwrite on insert or invent on update, and hands out row ids from the
// table's counter. Indexes, defaults and CHECK constraints are its
// callers' business.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/kv/kv.h"
#include "sql/catalog/metadata.h"
#include "sql/types/storage_error.h"
#include "sql/storage/value.h"

namespace quivel_sql {

struct TableRow {
  std::uint64_t row_id = 0;
  std::vector<SqlValue> values;
  friend bool operator==(const TableRow&, const TableRow&) = default;
};

// Rows of one table in ascending row-id order. After an error the caller
// stops; the iterator does not.
class TableScanIterator {
 public:
  TableScanIterator(quivel_core::KVScanPtr scan, std::uint32_t table_id)
      : scan_(std::move(scan)), table_id_(table_id) {}

  // The next row, nullopt at the end, or the error of this key.
  StorageResult<std::optional<TableRow>> next();
  // The same into `row`, whose values' buffers are reused (RowCodec's
  // decode_into); false at the end. After an error `row` holds part of
  // the row.
  StorageResult<bool> next_into(TableRow& row);
  // The next row's stored values undecoded (RowCodec bytes), its key
  // checked as next_into checks it: for a reader that decodes them on
  // another thread. Valid until the scan steps again; none at the end.
  StorageResult<std::optional<std::string_view>> next_encoded();
  // From now on next and next_into decode only the columns `read` marks,
  // leaving the others NULL (RowCodec's decode_columns_into): for a
  // reader that is known never to look at them. Empty: every column.
  void decode_only(std::vector<bool> read) { read_ = std::move(read); }

 private:
  quivel_core::KVScanPtr scan_;
  std::uint32_t table_id_;
  std::vector<bool> read_;
};

class TableStorage {
 public:
  // Borrows `table` and `txn` for its whole life: a statement's reads
  // would otherwise copy the table's whole metadata, constraints and
  // properties included, for every table they open.
  TableStorage(const catalog::TableMetadata& table, quivel_core::KVTransaction& txn)
      : table_(&table), txn_(&txn), table_id_(table.table_id) {}

  static StorageResult<void> validate_row(const std::vector<catalog::ColumnMetadata>& columns,
                                          const std::vector<SqlValue>& values);

  StorageResult<void> insert(std::uint64_t row_id, const std::vector<SqlValue>& values);
  StorageResult<void> update(std::uint64_t row_id, const std::vector<SqlValue>& values);
  // update of a row the caller read in this transaction and knows nothing
  // has removed since: validated and written the same, without reading its
  // key again (the read that found it stands for the one update makes).
  StorageResult<void> overwrite(std::uint64_t row_id, const std::vector<SqlValue>& values);
  StorageResult<std::optional<std::vector<SqlValue>>> get(std::uint64_t row_id);
  StorageResult<TableScanIterator> scan();
  // Rows from `start` to `end` inclusive; an end of UINT64_MAX runs to the
  // table's last row.
  StorageResult<TableScanIterator> range_scan(std::uint64_t start, std::uint64_t end);
  // Whether the table holds more than `limit` rows, read as a scan of the
  // rows' keys alone that stops one row past the limit reads it (a key
  // that is not a row key of the table fails as that scan's step does).
  StorageResult<bool> holds_more_rows_than(std::uint64_t limit);

  // Allocates the next id from the table's counter, in `txn`, so two
  // transactions that allocate for one table conflict instead of sharing.
  static StorageResult<std::uint64_t> next_row_id(quivel_core::KVTransaction& txn, std::uint32_t table_id);
  // The ids `count` calls of next_row_id would allocate, taken with one
  // read and one write of the counter: the first is returned and the i-th
  // is row_id_after(first, i). Nothing is allocated for a count of 0.
  static StorageResult<std::uint64_t> next_row_ids(quivel_core::KVTransaction& txn, std::uint32_t table_id,
                                                   std::uint64_t count);
  // first + i, held at the largest id as the counter holds it.
  static std::uint64_t row_id_after(std::uint64_t first, std::uint64_t i);

  const catalog::TableMetadata& table() const { return *table_; }
  std::uint32_t table_id() const { return table_id_; }

 private:
  const catalog::TableMetadata* table_;
  quivel_core::KVTransaction* txn_;
  std::uint32_t table_id_;
};

}  // namespace quivel_sql
