#pragma once

// The load of a COPY source into a row table. Rows arrive in batches and
// are checked and stored batch by batch, with the same rules as INSERT:
// NOT NULL and key columns where rows are written, CHECK and FOREIGN KEY
// before, and every index of the table (unique, secondary, full-text and
// vector) right after each batch, so
// that memory stays bounded by one batch and a later row referencing an
// earlier one of the same load finds it through its index. No DEFAULT or
// generated value applies: every row carries one value per column.

#include <cstddef>
#include <cstdint>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

inline constexpr std::size_t kRowLoadBatchRows = 1024;
// Rows a load that converts on the workers takes from its source at a
// time: enough that every worker converts stretches of a few thousand
// rows, few enough that a window's rows stay some tens of megabytes. A
// multiple of kRowLoadBatchRows.
inline constexpr std::size_t kLoadWindowRows = std::size_t{1} << 18;

// The rows stored. A failure leaves the writes made so far in the
// transaction, for its owner to roll back. `window_rows` is for tests.
ExecutorResult<std::uint64_t> bulk_load_row(SqlTxn& txn, const catalog::Catalog& catalog,
                                            const catalog::TableMetadata& table, BulkReader& reader,
                                            std::size_t window_rows = kLoadWindowRows);

}  // namespace quivel_sql::bulk
