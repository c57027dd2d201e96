#include "sql/storage/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/bytes.h"
#include "core/kv/range_guard.h"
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

// The first key after every entry of the index.
std::string index_end(std::uint32_t index_id) {
  return index_id == std::numeric_limits<std::uint32_t>::max() ? std::string(1, kIndexKeyTag + 1)
                                                               : KeyEncoder::index_prefix(index_id + 1);
}

// The eight bytes of `bytes` from `at` as a big-endian number, zeros past
// its end.
std::uint64_t word_at(std::string_view bytes, std::size_t at) {
  std::uint64_t word = 0;
  for (std::size_t i = at; i < at + 8; ++i) {
    word = (word << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
  }
  return word;
}

// Hands `each` the row id of every entry of `scan` that holds exactly the
// value of `value_prefix`.
StorageResult<void> each_exact_entry(quivel_core::KVScan& scan, std::uint32_t index_id, std::string_view value_prefix,
                                     absl::FunctionRef<StorageResult<void>(std::uint64_t)> each) {
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto view, from_kv(scan.next_view()));
    if (!view) return {};
    if (!is_index_entry_of(view->key, index_id)) return std::unexpected(StorageError::InvalidKeyFormat{});
    if (holds_exactly(view->key, value_prefix)) QUIVEL_TRY(each(index_entry_row_id(view->key)));
  }
}

// `each` with the row id of every entry of index `index_id` of exactly the
// value `prefix` encodes, in key order.
StorageResult<void> each_entry_under(quivel_core::KVTransaction& txn, std::uint32_t index_id, std::string_view prefix,
                                     absl::FunctionRef<StorageResult<void>(std::uint64_t)> each) {
  const std::optional<std::string> end = quivel_core::prefix_successor(prefix);
  if (!end) {
    QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn.scan_prefix(prefix)));
    return each_exact_entry(*scan, index_id, prefix, each);
  }
  // The first entry read alone, and a scan opened only when more follow:
  // a unique index holds one entry of a value, and opening a scan for it
  // costs as much as reading it.
  bool entry = false;
  std::optional<std::uint64_t> id;
  std::string rest;  // past the first entry, when more follow
  const auto first = [&](const quivel_core::KVView& pair, bool more) {
    entry = is_index_entry_of(pair.key, index_id);
    if (entry && holds_exactly(pair.key, prefix)) id = index_entry_row_id(pair.key);
    if (more) {
      rest.assign(pair.key);
      rest.push_back('\0');
    }
  };
  QUIVEL_TRY_ASSIGN(const bool found, from_kv(txn.read_first(prefix, *end, first)));
  if (!found) return {};
  if (!entry) return std::unexpected(StorageError::InvalidKeyFormat{});
  if (id) QUIVEL_TRY(each(*id));
  if (rest.empty()) return {};
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn.scan_range(rest, *end)));
  return each_exact_entry(*scan, index_id, prefix, each);
}

}  // namespace

StorageResult<std::optional<std::uint64_t>> IndexScanIterator::next() {
  for (;;) {
    // Read in place: of an entry only its row id is kept.
    QUIVEL_TRY_ASSIGN(auto view, from_kv(scan_->next_view()));
    if (!view) break;
    if (!is_index_entry_of(view->key, index_id_)) return std::unexpected(StorageError::InvalidKeyFormat{});
    if (!skip_value_.empty() && holds_exactly(view->key, skip_value_)) continue;
    return std::optional(index_entry_row_id(view->key));
  }
  return std::optional<std::uint64_t>();
}

StorageResult<std::vector<std::uint64_t>> collect_at_most(IndexScanIterator& it, std::size_t n) {
  // A LIMIT's few ids at once; a large one still grows as the entries come.
  constexpr std::size_t kFirstIds = 64;
  std::vector<std::uint64_t> ids;
  ids.reserve(std::min(n, kFirstIds));
  while (ids.size() < n) {
    QUIVEL_TRY_ASSIGN(auto id, it.next());
    if (!id) break;
    ids.push_back(*id);
  }
  return ids;
}

StorageResult<std::string> IndexStorage::row_value_prefix(const std::vector<SqlValue>& row) const {
  std::string key;
  key.reserve(16 * columns_.size() + 13);
  QUIVEL_TRY(append_value_prefix(row, key));
  return key;
}

StorageResult<void> IndexStorage::append_value_prefix(const std::vector<SqlValue>& row, std::string& key) const {
  for (std::size_t pos : columns_) {
    if (pos >= row.size()) {
      const std::size_t max_pos = *std::max_element(columns_.begin(), columns_.end());
      return std::unexpected(StorageError::TypeMismatch{fmt::format("row with >= {} columns", max_pos + 1),
                                                        fmt::format("{} columns", row.size())});
    }
  }
  // The same bytes as KeyEncoder's index prefixes, written from the row in
  // place: an insert needs them twice and the values are not copied out.
  key.push_back(kIndexKeyTag);
  append_u32_be(key, index_id_);
  for (std::size_t pos : columns_) QUIVEL_TRY(encode_index_value(row[pos], key));
  return {};
}

StorageResult<void> IndexStorage::check_unique(std::string_view prefix, std::uint64_t row_id) {
  QUIVEL_TRY(each_entry_under(*txn_, index_id_, prefix, [&](std::uint64_t id) -> StorageResult<void> {
    if (id == row_id) return {};  // the row's own entry
    return std::unexpected(StorageError::UniqueViolation{index_id_});
  }));
  // Entries of the value that another transaction writes after this
  // snapshot are not in the scan: the commit must then fail, or the two
  // would both hold the value.
  return from_kv(quivel_core::guard_prefix(*txn_, std::string(prefix)));
}

StorageResult<void> IndexStorage::entry_key_into(const std::vector<SqlValue>& row, std::uint64_t row_id,
                                                  std::string& key) const {
  key.clear();
  key.reserve(16 * columns_.size() + 13);
  QUIVEL_TRY(append_value_prefix(row, key));
  append_u64_be(key, row_id);
  return {};
}

StorageResult<bool> IndexStorage::has_entries() {
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn_->scan_range(KeyEncoder::index_prefix(index_id_), index_end(index_id_))));
  QUIVEL_TRY_ASSIGN(auto first, from_kv(scan->next()));
  return first.has_value();
}

StorageResult<void> IndexStorage::insert(const std::vector<SqlValue>& row, std::uint64_t row_id) {
  std::string key;
  QUIVEL_TRY(entry_key_into(row, row_id, key));
  return insert_entry(std::move(key));
}

StorageResult<void> IndexStorage::insert_entry(std::string key) {
  if (unique_) QUIVEL_TRY(check_unique(std::string_view(key).substr(0, key.size() - 8), index_entry_row_id(key)));
  return from_kv(txn_->put(std::move(key), std::string()));
}

StorageResult<bool> IndexStorage::insert_ascending(std::span<quivel_core::KVWrite> entries) {
  if (entries.empty()) return true;
  const auto value_of = [](std::string_view key) { return key.substr(0, key.size() - 8); };
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::string& before = entries[i - 1].key;
    const std::string& key = entries[i].key;
    if (!(before < key) || !(value_of(before) < value_of(key))) return false;
  }
  if (unique_) {
    // Each value's own lookup would find nothing and record nothing, as
    // the stretch's does; the guards are each row's, as insert() takes them.
    const std::optional<std::string> end = quivel_core::prefix_successor(value_of(entries.back().key));
    if (!end || !txn_->range_surely_empty(value_of(entries.front().key), *end)) return false;
    for (const quivel_core::KVWrite& entry : entries) {
      QUIVEL_TRY(from_kv(quivel_core::guard_prefix(*txn_, std::string(value_of(entry.key)))));
    }
  }
  QUIVEL_TRY(from_kv(txn_->write_run(entries)));
  return true;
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
  std::vector<std::uint64_t> ids;
  QUIVEL_TRY(lookup_each(value, [&](std::uint64_t id) -> StorageResult<void> {
    ids.push_back(id);
    return {};
  }));
  return ids;
}

StorageResult<void> IndexStorage::lookup_each(const SqlValue& value,
                                              absl::FunctionRef<StorageResult<void>(std::uint64_t)> each) {
  QUIVEL_TRY(require_single_column());
  QUIVEL_TRY_ASSIGN(auto prefix, KeyEncoder::index_value_prefix(index_id_, value));
  return each_entry_under(*txn_, index_id_, prefix, each);
}

StorageResult<bool> IndexStorage::lookup_while(const SqlValue& value, absl::FunctionRef<bool(std::uint64_t)> each) {
  // A stop travels out of the walk as an error of its own making, told
  // apart by the flag from every error the walk itself returns.
  bool stopped = false;
  auto walked = lookup_each(value, [&](std::uint64_t id) -> StorageResult<void> {
    if (each(id)) return {};
    stopped = true;
    return std::unexpected(StorageError::TransactionClosed{});
  });
  if (stopped) return false;
  if (!walked) return std::unexpected(std::move(walked).error());
  return true;
}

StorageResult<bool> IndexStorage::holds_entry(const SqlValue& value, std::uint64_t row_id) {
  QUIVEL_TRY(require_single_column());
  QUIVEL_TRY_ASSIGN(const std::string key, KeyEncoder::index_key(index_id_, value, row_id));
  QUIVEL_TRY_ASSIGN(const std::optional<std::string> found, from_kv(txn_->get(key)));
  return found.has_value();
}

StorageResult<void> IndexStorage::lookup_text_prefix(std::string_view prefix,
                                                     absl::FunctionRef<StorageResult<void>(std::uint64_t)> each) {
  QUIVEL_TRY(require_single_column());
  // A text's entry is its bytes, a NUL, then the row id: without the NUL,
  // the encoding of `prefix` begins the entry of every text it begins.
  QUIVEL_TRY_ASSIGN(std::string under, KeyEncoder::index_value_prefix(index_id_, SqlValue::text(std::string(prefix))));
  under.pop_back();
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn_->scan_prefix(under)));
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto view, from_kv(scan->next_view()));
    if (!view) return {};
    if (!is_index_entry_of(view->key, index_id_) || view->key.size() < under.size() + 9 ||
        view->key[view->key.size() - 9] != '\0') {
      return std::unexpected(StorageError::InvalidKeyFormat{});
    }
    QUIVEL_TRY(each(index_entry_row_id(view->key)));
  }
}

StorageResult<IndexScanIterator> IndexStorage::range_scan(const SqlValue& start, bool inclusive) {
  QUIVEL_TRY(require_single_column());
  // An exclusive start cannot begin after (start, UINT64_MAX): entries of
  // longer values that begin with the start's encoding sort among those of
  // the start value. So both begin at (start, 0), and the exclusive scan
  // passes over the start value's own entries.
  QUIVEL_TRY_ASSIGN(auto from, KeyEncoder::index_key(index_id_, start, 0));
  QUIVEL_TRY_ASSIGN(auto scan, from_kv(txn_->scan_range(from, index_end(index_id_))));
  std::string skip;
  if (!inclusive) skip = from.substr(0, from.size() - 8);
  return IndexScanIterator(std::move(scan), index_id_, std::move(skip));
}

// ---- filling over existing rows ----

StorageResult<IndexFill> IndexFill::open(IndexStorage& storage) {
  IndexFill fill(storage);
  // A new index has no entries, so its unique check only compares the
  // rows of the fill with one another; only entries that exist already
  // make it read the transaction.
  if (storage.unique()) {
    QUIVEL_TRY_ASSIGN(fill.direct_, storage.has_entries());
  }
  return fill;
}

StorageResult<void> IndexFill::add(const std::vector<SqlValue>& row, std::uint64_t row_id) {
  if (direct_) return storage_->insert(row, row_id);
  QUIVEL_TRY(storage_->entry_key_into(row, row_id, key_));
  const std::string_view key = key_;
  if (storage_->unique() && !values_.emplace(key.substr(0, key.size() - 8)).second) {
    return std::unexpected(StorageError::UniqueViolation{storage_->index_id()});
  }
  const std::string_view tail = key.substr(kIndexPrefixLength);
  Entry entry{};
  for (std::size_t i = 0; i < kInlineBytes / 8; ++i) entry.words[i] = word_at(tail, 8 * i);
  entry.length = static_cast<std::uint32_t>(tail.size());
  if (tail.size() > kInlineBytes) {
    entry.long_key = static_cast<std::uint32_t>(long_keys_.size());
    long_keys_.emplace_back(key);
  }
  entries_.push_back(entry);
  return {};
}

bool IndexFill::before(const Entry& a, const Entry& b) const {
  for (std::size_t i = 0; i < kInlineBytes / 8; ++i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
  }
  // Equal words: a key that ends inside them is a prefix of the other
  // (whose bytes there are zeros), so it sorts first; only two longer
  // keys have bytes left to compare.
  if (a.length > kInlineBytes && b.length > kInlineBytes) return long_keys_[a.long_key] < long_keys_[b.long_key];
  return a.length < b.length;
}

StorageResult<void> IndexFill::flush() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
  const std::vector<Entry> entries = std::exchange(entries_, {});
  std::vector<std::string> long_keys = std::exchange(long_keys_, {});
  const std::string prefix = KeyEncoder::index_prefix(storage_->index_id());
  for (const Entry& entry : entries) {
    std::string key;
    if (entry.length > kInlineBytes) {
      key = std::move(long_keys[entry.long_key]);
    } else {
      unsigned char bytes[kInlineBytes];
      for (std::size_t i = 0; i < kInlineBytes; ++i) {
        bytes[i] = static_cast<unsigned char>(entry.words[i / 8] >> (56 - 8 * (i % 8)));
      }
      key.reserve(prefix.size() + entry.length);
      key.append(prefix);
      key.append(reinterpret_cast<const char*>(bytes), entry.length);
    }
    QUIVEL_TRY(from_kv(storage_->txn().put(std::move(key), std::string())));
  }
  return {};
}

}  // namespace quivel_sql
