/*
 * Stores and reads one table's rows as key-value pairs, with KeyEncoder making the keys and
 * RowCodec the value bytes. Writes validate the row first, and insert and update then look the key
 * up before they put. Scans open a key range and check that each key belongs to the table before
 * its row id or value is used. Everything runs in the caller's transaction, and its errors come
 * back as StorageErrors. Row ids come from a counter under its own key; insert uses the id it is
 * given and does not move that counter.
 */
#include "sql/storage/table.h"

#include <fmt/format.h>

#include <limits>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"
#include "sql/storage/stored_rows.h"

namespace quivel_sql {

namespace {

bool is_row_key_of(std::string_view key, std::uint32_t table_id) {
  // The length comes first so that the table id here, and the row id that callers read at offset
  // 5, lie within the key.
  return key.size() == kRowKeyLength && key[0] == kRowKeyTag && read_u32_be(key, 1) == table_id;
}

}  // namespace

// Decodes into a fresh row each time, so the result owns its values; next_into avoids that cost by
// reusing the caller's row.
StorageResult<std::optional<TableRow>> TableScanIterator::next() {
  TableRow row;
  QUIVEL_TRY_ASSIGN(const bool found, next_into(row));
  if (!found) return std::optional<TableRow>();
  return std::optional<TableRow>(std::move(row));
}

StorageResult<bool> TableScanIterator::next_into(TableRow& row) {
  // The pair is decoded where the scan holds it: a copy of its bytes would
  // cost an allocation for every row only to be freed once it is decoded.
  auto next = scan_->next_view();
  if (!next) return std::unexpected(StorageError::from(std::move(next).error()));
  const std::optional<quivel_core::KVView>& pair = *next;
  if (!pair) return false;
  const std::string_view key = pair->key;
  // Checked before decoding, so a stray key in the range is reported as a bad key and its value is
  // never read as a row.
  if (!is_row_key_of(key, table_id_)) return std::unexpected(StorageError::InvalidKeyFormat{});
  QUIVEL_TRY(RowCodec::decode_columns_into(pair->value, read_, row.values));
  // Set only once the columns have decoded, so after a decoding error `row` still carries its
  // earlier id.
  row.row_id = read_u64_be(key, 5);
  return true;
}

StorageResult<std::optional<std::string_view>> TableScanIterator::next_encoded() {
  // Takes the shared step and drops the id. The columns chosen by decode_only play no part here:
  // the bytes hold the whole stored row.
  QUIVEL_TRY_ASSIGN(const std::optional<StoredRowView> row, next_stored_row(*scan_, table_id_));
  if (!row) return std::optional<std::string_view>();
  return std::optional<std::string_view>(row->second);
}

StorageResult<std::optional<StoredRowView>> next_stored_row(quivel_core::KVScan& scan, std::uint32_t table_id) {
  auto next = scan.next_view();
  if (!next) return std::unexpected(StorageError::from(std::move(next).error()));
  if (!*next) return std::optional<StoredRowView>();
  const std::string_view key = (*next)->key;
  if (!is_row_key_of(key, table_id)) return std::unexpected(StorageError::InvalidKeyFormat{});
  // The id is copied out as a number, while the value stays a view into what the scan holds.
  return std::optional<StoredRowView>(std::in_place, read_u64_be(key, 5), (*next)->value);
}

StorageResult<void> TableStorage::validate_row(const std::vector<catalog::ColumnMetadata>& columns,
                                               const std::vector<SqlValue>& values) {
  // Must precede the loop, which indexes `values` by column position. Only the count and NULLs are
  // checked here, not whether a value's kind suits its column.
  if (values.size() != columns.size()) {
    return std::unexpected(StorageError::TypeMismatch{fmt::format("{} columns", columns.size()),
                                                      fmt::format("{} columns", values.size())});
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A primary key column refuses NULL even when its not_null flag is unset. The first offending
    // column in table order is the one reported.
    if ((columns[i].not_null || columns[i].primary_key) && values[i].is_null()) {
      return std::unexpected(StorageError::NullViolation{columns[i].name});
    }
  }
  return {};
}

StorageResult<void> TableStorage::insert(std::uint64_t row_id, const std::vector<SqlValue>& values) {
  QUIVEL_TRY(validate_row(table_->columns, values));
  std::string key = KeyEncoder::row_key(table_id_, row_id);
  QUIVEL_TRY_ASSIGN(auto existing, from_kv(txn_->get(key)));
  // put replaces what is stored, as overwrite relies on, so without this lookup an insert on a
  // taken id would silently replace that row.
  if (existing) return std::unexpected(StorageError::PrimaryKeyViolation{table_id_, row_id});
  return from_kv(txn_->put(std::move(key), RowCodec::encode(values)));
}

StorageResult<void> TableStorage::update(std::uint64_t row_id, const std::vector<SqlValue>& values) {
  QUIVEL_TRY(validate_row(table_->columns, values));
  std::string key = KeyEncoder::row_key(table_id_, row_id);
  QUIVEL_TRY_ASSIGN(auto existing, from_kv(txn_->get(key)));
  // The mirror of insert's check: without it, put would create a row under an id that has none.
  if (!existing) return std::unexpected(StorageError::RowNotFound{table_id_, row_id});
  return from_kv(txn_->put(std::move(key), RowCodec::encode(values)));
}

StorageResult<void> TableStorage::overwrite(std::uint64_t row_id, const std::vector<SqlValue>& values) {
  // Validation comes before the write, so a rejected row leaves the stored one untouched.
  QUIVEL_TRY(validate_row(table_->columns, values));
  return from_kv(txn_->put(KeyEncoder::row_key(table_id_, row_id), RowCodec::encode(values)));
}

StorageResult<std::optional<std::vector<SqlValue>>> TableStorage::get(std::uint64_t row_id) {
  QUIVEL_TRY_ASSIGN(auto stored, from_kv(txn_->get(KeyEncoder::row_key(table_id_, row_id))));
  // A missing row is an empty result, not an error; errors are left for the store and for bytes
  // that do not decode.
  if (!stored) return std::optional<std::vector<SqlValue>>();
  QUIVEL_TRY_ASSIGN(auto values, RowCodec::decode(*stored));
  return std::optional(std::move(values));
}

StorageResult<TableScanIterator> TableStorage::scan() {
  QUIVEL_TRY_ASSIGN(auto kv_scan, from_kv(txn_->scan_prefix(KeyEncoder::table_prefix(table_id_))));
  return TableScanIterator(std::move(kv_scan), table_id_);
}

namespace {

// The keys [first, past) of the rows from `start` to `end`.
std::pair<std::string, std::string> row_key_range(std::uint32_t table_id, std::uint64_t start, std::uint64_t end) {
  constexpr auto kLastRowId = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kLastTableId = std::numeric_limits<std::uint32_t>::max();
  std::string end_key;
  // The range excludes its end, so it needs the first key past the last wanted row. For table 3
  // and end 9 that is row 10's key. For the largest end, end + 1 would wrap to 0, so table 4's
  // prefix is used, which sorts after table 3's rows and before table 4's. The largest table id
  // has no successor either, so the range stops at the next tag after the row keys.
  if (end != kLastRowId) {
    end_key = KeyEncoder::row_key(table_id, end + 1);
  } else if (table_id != kLastTableId) {
    end_key = KeyEncoder::table_prefix(table_id + 1);
  } else {
    end_key = std::string(1, kIndexKeyTag);
  }
  return {KeyEncoder::row_key(table_id, start), std::move(end_key)};
}

// The rows from `start` to `end`.
StorageResult<quivel_core::KVScanPtr> scan_row_ids(quivel_core::KVTransaction& txn, std::uint32_t table_id,
                                                   std::uint64_t start, std::uint64_t end) {
  const auto [start_key, end_key] = row_key_range(table_id, start, end);
  return from_kv(txn.scan_range(start_key, end_key));
}

}  // namespace

StorageResult<TableScanIterator> TableStorage::range_scan(std::uint64_t start, std::uint64_t end) {
  QUIVEL_TRY_ASSIGN(auto kv_scan, scan_row_ids(*txn_, table_id_, start, end));
  return TableScanIterator(std::move(kv_scan), table_id_);
}

StorageResult<bool> TableStorage::holds_more_rows_than(std::uint64_t limit) {
  const auto [start_key, end_key] = row_key_range(table_id_, 0, std::numeric_limits<std::uint64_t>::max());
  std::uint64_t seen = 0;
  bool more = false;
  bool malformed = false;
  QUIVEL_TRY(from_kv(txn_->visit_range_keys(start_key, end_key, [&](std::string_view key) {
    // Every key is checked as a scan's step checks it, the deciding one too.
    if (!is_row_key_of(key, table_id_)) {
      // The callback can only say whether to go on, so a bad key is noted here and turned into an
      // error after the visit.
      malformed = true;
      return false;
    }
    // Tested before counting, so the key after the limit decides. With a limit of 2 the third key
    // sets `more`; a table of exactly two rows ends the visit with it false, and a limit of 0 is
    // settled by the first key.
    if (seen == limit) {
      more = true;
      return false;
    }
    ++seen;
    return true;
  })));
  if (malformed) return std::unexpected(StorageError::InvalidKeyFormat{});
  return more;
}

// Step the result with next_stored_row and the same table id, since any other id makes it refuse
// the keys.
StorageResult<quivel_core::KVScanPtr> open_stored_rows(quivel_core::KVTransaction& txn, std::uint32_t table_id,
                                                       std::uint64_t from) {
  return scan_row_ids(txn, table_id, from, std::numeric_limits<std::uint64_t>::max());
}

StorageResult<std::uint64_t> TableStorage::next_row_id(quivel_core::KVTransaction& txn, std::uint32_t table_id) {
  return next_row_ids(txn, table_id, 1);
}

std::uint64_t TableStorage::row_id_after(std::uint64_t first, std::uint64_t i) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Compares against kLast - i because first + i could wrap. With first at kLast - 1 and i of 3
  // the sum would pass the end, so kLast is returned. From then on the counter yields that same
  // id, which insert refuses once a row has it.
  return first > kLast - i ? kLast : first + i;
}

StorageResult<std::uint64_t> TableStorage::next_row_ids(quivel_core::KVTransaction& txn, std::uint32_t table_id,
                                                        std::uint64_t count) {
  // The counter stores the last id handed out, and a table without one starts at 1. With 7 stored
  // and a count of 3, `first` becomes 8 and the counter 10; with nothing stored, they are 1 and 3.
  std::uint64_t first = 1;
  const auto advance = [&](std::optional<std::string_view> stored) -> std::optional<std::string> {
    if (stored) {
      // read_u64_be does not check lengths, so a counter of another size stops here as an internal
      // fault.
      if (stored->size() != 8) quivel_core::internal_fault("row id counter is not 8 bytes");
      first = row_id_after(read_u64_be(*stored, 0), 1);
    }
    // Besides allocating nothing, this keeps count - 1 from wrapping to the largest number, which
    // would push the counter to its end.
    if (count == 0) return std::nullopt;
    std::string value;
    value.reserve(8);
    append_u64_be(value, row_id_after(first, count - 1));
    return value;
  };
  QUIVEL_TRY(from_kv(txn.rewrite(KeyEncoder::sequence_key(table_id), advance)));
  // `advance` sets `first` from inside rewrite, so it is final only after that call has succeeded.
  return first;
}

}  // namespace quivel_sql
