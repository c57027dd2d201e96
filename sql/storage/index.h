#pragma once

// IndexStorage: the entries of one secondary index inside one KV
// transaction. An entry is a key alone (index id, the row's indexed values
// in order-preserving form, row id) with an empty value. Which indexes a
// statement maintains, and when, its callers decide.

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

}  // namespace quivel_sql
