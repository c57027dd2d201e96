#pragma once

// IndexStorage: the entries of one secondary index inside one KV
// transaction. An entry is a key alone (index id, the row's indexed values
// in order-preserving form, row id) with an empty value. Which indexes a
// statement maintains, and when, its callers decide.

#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hash_table.h"
#include "core/kv/kv.h"
#include "sql/catalog/metadata.h"
#include "sql/types/storage_error.h"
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
      : columns_(column_indices.begin(), column_indices.end()), txn_(&txn), index_id_(index_id), unique_(unique) {}
  // Borrows `txn` for its whole life.
  IndexStorage(const catalog::IndexMetadata& index, quivel_core::KVTransaction& txn)
      : columns_(index.column_indices.begin(), index.column_indices.end()),
        txn_(&txn),
        index_id_(index.index_id),
        unique_(index.unique) {}

  // A unique index refuses a second row with the same values; NULL is an
  // ordinary value here, so callers that want NULLs to never collide leave
  // such rows out.
  StorageResult<void> insert(const std::vector<SqlValue>& row, std::uint64_t row_id);
  // The same for an entry key made by entry_key_into, which holds the
  // row's values and its row id.
  StorageResult<void> insert_entry(std::string key);
  // Inserts the entries `entries` (keys made by entry_key_into, values
  // empty) as insert() would one by one, with the same outcome and the
  // same reads, where their keys and values ascend strictly and the
  // transaction can tell, without a read, that nothing lies in the stretch
  // their values span: a bulk statement's new rows then cost one check of
  // a unique index, not a lookup each, and go in as one run. False, with
  // nothing done and `entries` as they were, where that cannot be told.
  StorageResult<bool> insert_ascending(std::span<quivel_core::KVWrite> entries);
  // Removing an entry that does not exist succeeds.
  StorageResult<void> remove(const std::vector<SqlValue>& row, std::uint64_t row_id);
  // Row ids whose entry holds exactly `value`; single-column indexes only.
  StorageResult<std::vector<std::uint64_t>> lookup(const SqlValue& value);
  // The same handed to `each` as the entries come, without a list; an
  // error of `each` ends the lookup with it.
  StorageResult<void> lookup_each(const SqlValue& value, absl::FunctionRef<StorageResult<void>(std::uint64_t)> each);
  // The row ids lookup() would give, handed to `each` in order until it
  // answers false; true when every one was handed.
  StorageResult<bool> lookup_while(const SqlValue& value, absl::FunctionRef<bool(std::uint64_t)> each);
  // Whether the index holds the entry of `value` for `row_id`; single-column
  // indexes only.
  StorageResult<bool> holds_entry(const SqlValue& value, std::uint64_t row_id);
  // Row ids whose entry holds a TEXT value that begins with `prefix` (the
  // value `prefix` itself included), handed to `each` in key order: value
  // after value, each value's rows ascending. Single-column indexes only.
  StorageResult<void> lookup_text_prefix(std::string_view prefix,
                                         absl::FunctionRef<StorageResult<void>(std::uint64_t)> each);
  // Entries from `start` to the end of the index, with or without the
  // entries of `start` itself; single-column indexes only. Callers stop
  // reading themselves.
  StorageResult<IndexScanIterator> range_scan(const SqlValue& start, bool inclusive);

  std::uint32_t index_id() const { return index_id_; }
  bool unique() const { return unique_; }
  // Replaces `key`, whose buffer it reuses, with the entry key insert
  // writes for `row`.
  StorageResult<void> entry_key_into(const std::vector<SqlValue>& row, std::uint64_t row_id, std::string& key) const;
  // Whether the transaction holds any entry of this index.
  StorageResult<bool> has_entries();
  quivel_core::KVTransaction& txn() const { return *txn_; }

 private:
  // The entry key of `row` without its row id.
  StorageResult<std::string> row_value_prefix(const std::vector<SqlValue>& row) const;
  // The same appended to `key`.
  StorageResult<void> append_value_prefix(const std::vector<SqlValue>& row, std::string& key) const;
  StorageResult<void> check_unique(std::string_view prefix, std::uint64_t row_id);
  StorageResult<void> require_single_column() const;

  // Held in place for the usual few columns: a statement opens an index
  // per lookup, and the positions would otherwise cost an allocation each.
  absl::InlinedVector<std::size_t, 4> columns_;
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
  // Key bytes after the index prefix that an entry holds in itself.
  static constexpr std::size_t kInlineBytes = 24;
  // A gathered entry in the form it is sorted in: the key's bytes after
  // the index prefix as big-endian words, zeros past the key's end, and
  // the key's length. The sort compares numbers and moves the entries
  // themselves, and the keys are then built in key order from them, so
  // neither walks a million keys scattered over the heap. A longer key
  // keeps its bytes in long_keys_.
  struct Entry {
    std::uint64_t words[kInlineBytes / 8];
    std::uint32_t length;    // after the prefix
    std::uint32_t long_key;  // into long_keys_ when length > kInlineBytes
  };

  explicit IndexFill(IndexStorage& storage) : storage_(&storage) {}
  bool before(const Entry& a, const Entry& b) const;

  IndexStorage* storage_;
  // With entries already in the transaction, the unique check needs the
  // transaction, and rows go through insert one by one.
  bool direct_ = false;
  std::vector<Entry> entries_;
  std::vector<std::string> long_keys_;
  std::string key_;  // the row's key as add builds it
  // The value prefixes gathered so far, for a unique index.
  quivel_core::FlatHashSet<std::string> values_;
};

}  // namespace quivel_sql
