#pragma once

// IndexStorage: the entries of one secondary index inside one KV
// transaction. An entry is a key alone (index id, the row's indexed values
// in order-preserving form, row id) with an empty value. Which indexes a
// statement maintains, and when, its callers decide.

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kv/kv.h"
#include "sql/catalog/metadata.h"
#include "sql/storage/error.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// Row ids of index entries in key order: by encoded value, then row id.
class IndexScanIterator {
 public:
  IndexScanIterator(quivel_core::KVScanPtr scan, std::uint32_t index_id, std::string skip_value = {})
      : scan_(std::move(scan)), index_id_(index_id), skip_value_(std::move(skip_value)) {}

  // The next row id, nullopt at the end, or the error of this key.
  StorageResult<std::optional<std::uint64_t>> next();

 private:
  quivel_core::KVScanPtr scan_;
  std::uint32_t index_id_;
  // Entries of exactly this encoded value (index prefix included) are
  // passed over: an exclusive start.
  std::string skip_value_;
};

// At most `n` row ids; the first error instead of the list.
StorageResult<std::vector<std::uint64_t>> collect_at_most(IndexScanIterator& it, std::size_t n);

class IndexStorage {
 public:
  IndexStorage(std::vector<std::size_t> column_indices, quivel_core::KVTransaction& txn, std::uint32_t index_id,
               bool unique)
      : columns_(std::move(column_indices)), txn_(&txn), index_id_(index_id), unique_(unique) {}
  // Borrows `txn` for its whole life.
  IndexStorage(const catalog::IndexMetadata& index, quivel_core::KVTransaction& txn)
      : IndexStorage(index.column_indices, txn, index.index_id, index.unique) {}

  // A unique index refuses a second row with the same values; NULL is an
  // ordinary value here, so callers that want NULLs to never collide leave
  // such rows out.
  StorageResult<void> insert(const std::vector<SqlValue>& row, std::uint64_t row_id);
  // Removing an entry that does not exist succeeds.
  StorageResult<void> remove(const std::vector<SqlValue>& row, std::uint64_t row_id);
  // Row ids whose entry holds exactly `value`; single-column indexes only.
  StorageResult<std::vector<std::uint64_t>> lookup(const SqlValue& value);
  // Entries from `start` to the end of the index, with or without the
  // entries of `start` itself; single-column indexes only. Callers stop
  // reading themselves.
  StorageResult<IndexScanIterator> range_scan(const SqlValue& start, bool inclusive);

  std::uint32_t index_id() const { return index_id_; }
  bool unique() const { return unique_; }
  // The entry key insert writes for `row`.
  StorageResult<std::string> entry_key(const std::vector<SqlValue>& row, std::uint64_t row_id) const;
  // Whether the transaction holds any entry of this index.
  StorageResult<bool> has_entries();
  quivel_core::KVTransaction& txn() const { return *txn_; }

 private:
  // The entry key of `row` without its row id.
  StorageResult<std::string> row_value_prefix(const std::vector<SqlValue>& row) const;
  StorageResult<void> check_unique(std::string_view prefix, std::uint64_t row_id);
  StorageResult<void> require_single_column() const;

  std::vector<std::size_t> columns_;
  quivel_core::KVTransaction* txn_;
  std::uint32_t index_id_;
  bool unique_;
};

// The entries of an index filled over rows that exist already. Each row
// is refused as insert would refuse it, in the order the rows come, but
// the entries are gathered and written in key order when flushed: written
// one by one in row order, each would land at a random place among a
// million others, while in key order each lands at the end of the last.
// What a flush leaves in the transaction is what inserting each row would
// have left.
class IndexFill {
 public:
  // Borrows `storage` for its whole life.
  static StorageResult<IndexFill> open(IndexStorage& storage);

  // The row's entry, or the error insert would give for the row.
  StorageResult<void> add(const std::vector<SqlValue>& row, std::uint64_t row_id);
  // Writes every entry gathered so far.
  StorageResult<void> flush();

 private:
  explicit IndexFill(IndexStorage& storage) : storage_(&storage) {}

  IndexStorage* storage_;
  // With entries already in the transaction, the unique check needs the
  // transaction, and rows go through insert one by one.
  bool direct_ = false;
  std::vector<std::string> keys_;
  // The value prefixes gathered so far, for a unique index.
  absl::flat_hash_set<std::string> values_;
};

}  // namespace quivel_sql
