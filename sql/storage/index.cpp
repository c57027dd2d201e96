#include "sql/storage/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/try.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

// The value prefix is the entry key without its row id, and the row id is
// exactly 8 bytes; so an entry holds exactly the prefix's value when it is
// 8 bytes longer. Longer entries hold values that merely begin alike (a
// text with a NUL byte after the prefix's text).
bool holds_exactly(std::string_view key, std::string_view value_prefix) {
  return key.size() == value_prefix.size() + 8 && key.starts_with(value_prefix);
}

}  // namespace

StorageResult<std::optional<std::uint64_t>> IndexScanIterator::next() {
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto pair, from_kv(scan_->next()));
    if (!pair) break;
    if (!is_index_entry_of(pair->key, index_id_)) return std::unexpected(StorageError::InvalidKeyFormat{});
    if (!skip_value_.empty() && holds_exactly(pair->key, skip_value_)) continue;
    return std::optional(index_entry_row_id(pair->key));
  }
  return std::optional<std::uint64_t>();
}

StorageResult<std::vector<std::uint64_t>> collect_at_most(IndexScanIterator& it, std::size_t n) {
  std::vector<std::uint64_t> ids;
  while (ids.size() < n) {
    QUIVEL_TRY_ASSIGN(auto id, it.next());
    if (!id) break;
    ids.push_back(*id);
  }
  return ids;
}

StorageResult<std::string> IndexStorage::row_value_prefix(const std::vector<SqlValue>& row) const {
  for (std::size_t pos : columns_) {
    if (pos >= row.size()) {
      const std::size_t max_pos = *std::max_element(columns_.begin(), columns_.end());
      return std::unexpected(StorageError::TypeMismatch{fmt::format("row with >= {} columns", max_pos + 1),
                                                        fmt::format("{} columns", row.size())});
    }
  }
  // The same bytes as KeyEncoder's index prefixes, written from the row in
  // place: an insert needs them twice and the values are not copied out.
  std::string key;
  key.reserve(16 * columns_.size() + 13);
  key.push_back(kIndexKeyTag);
  append_u32_be(key, index_id_);
  for (std::size_t pos : columns_) QUIVEL_TRY(encode_index_value(row[pos], key));
  return key;
}

StorageResult<void> IndexStorage::check_unique(std::string_view prefix, std::uint64_t row_id) {
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn_->scan_prefix(prefix)));
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto pair, from_kv(scan->next()));
    if (!pair) break;
    if (!is_index_entry_of(pair->key, index_id_)) return std::unexpected(StorageError::InvalidKeyFormat{});
    if (!holds_exactly(pair->key, prefix)) continue;
    if (index_entry_row_id(pair->key) == row_id) continue;  // the row's own entry
    return std::unexpected(StorageError::UniqueViolation{index_id_});
  }
  return {};
}

StorageResult<void> IndexStorage::insert(const std::vector<SqlValue>& row, std::uint64_t row_id) {
  QUIVEL_TRY_ASSIGN(std::string key, row_value_prefix(row));
  if (unique_) QUIVEL_TRY(check_unique(key, row_id));
  append_u64_be(key, row_id);
  return from_kv(txn_->put(std::move(key), std::string()));
}

StorageResult<void> IndexStorage::remove(const std::vector<SqlValue>& row, std::uint64_t row_id) {
  QUIVEL_TRY_ASSIGN(std::string key, row_value_prefix(row));
  append_u64_be(key, row_id);
  return from_kv(txn_->del(std::move(key)));
}

StorageResult<void> IndexStorage::require_single_column() const {
  if (columns_.size() == 1) return {};
  return std::unexpected(
      StorageError::TypeMismatch{"single-column index", fmt::format("{} columns", columns_.size())});
}

StorageResult<std::vector<std::uint64_t>> IndexStorage::lookup(const SqlValue& value) {
  QUIVEL_TRY(require_single_column());
  QUIVEL_TRY_ASSIGN(auto prefix, KeyEncoder::index_value_prefix(index_id_, value));
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn_->scan_prefix(prefix)));
  std::vector<std::uint64_t> ids;
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto pair, from_kv(scan->next()));
    if (!pair) break;
    if (!is_index_entry_of(pair->key, index_id_)) return std::unexpected(StorageError::InvalidKeyFormat{});
    if (holds_exactly(pair->key, prefix)) ids.push_back(index_entry_row_id(pair->key));
  }
  return ids;
}

StorageResult<IndexScanIterator> IndexStorage::range_scan(const SqlValue& start, bool inclusive) {
  QUIVEL_TRY(require_single_column());
  // An exclusive start cannot begin after (start, UINT64_MAX): entries of
  // longer values that begin with the start's encoding sort among those of
  // the start value. So both begin at (start, 0), and the exclusive scan
  // passes over the start value's own entries.
  QUIVEL_TRY_ASSIGN(auto from, KeyEncoder::index_key(index_id_, start, 0));
  std::string end = index_id_ == std::numeric_limits<std::uint32_t>::max() ? std::string(1, 0x03)
                                                                           : KeyEncoder::index_prefix(index_id_ + 1);
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn_->scan_range(from, end)));
  std::string skip;
  if (!inclusive) skip = from.substr(0, from.size() - 8);
  return IndexScanIterator(std::move(scan), index_id_, std::move(skip));
}

}  // namespace quivel_sql
