#pragma once

// A table's stored rows as the key-value scan holds them, undecoded: for a
// reader that decodes them elsewhere, on other threads, yet checks every
// key as TableScanIterator checks it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/kv/kv.h"
#include "sql/types/storage_error.h"

namespace quivel_sql {

// A stored row: its id and its RowCodec bytes, valid until the scan steps.
using StoredRowView = std::pair<std::uint64_t, std::string_view>;

// The scan of every row of table `table_id` in `txn` from row id `from`
// on, in row-id order.
StorageResult<quivel_core::KVScanPtr> open_stored_rows(quivel_core::KVTransaction& txn, std::uint32_t table_id,
                                                       std::uint64_t from = 0);

// The next row of `scan`, none at the end, or the error TableScanIterator
// gives at that key.
StorageResult<std::optional<StoredRowView>> next_stored_row(quivel_core::KVScan& scan, std::uint32_t table_id);

}  // namespace quivel_sql
