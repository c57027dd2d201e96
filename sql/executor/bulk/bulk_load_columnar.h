#pragma once

// The load of a COPY source into a columnar table. The whole load becomes
// one new segment: each batch the source delivers (at most a row group's
// worth of rows) is converted into columns and becomes a row group with
// its statistics, and the segment, its metadata, the statistics and the
// table's lengthened segment list are written as four records at the end.
// Earlier segments are never rewritten, and a source without rows writes
// nothing. In row-id mode Direct the row at position i of segment s gets
// the row id s * 2^44 + i.
//
// The rules of a row table's rows hold here too: NOT NULL, and the
// primary key and UNIQUE constraints against the load's own rows and the
// rows stored before it. No index entry is written.

#include <cstdint>
#include <string>
#include <vector>

#include "core/columnar/column_segment_v2.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/columnar/statistics.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

// Source rows read ahead of their conversion: a few row groups of the
// default size, many of the small batches a Parquet file comes in.
inline constexpr std::size_t kColumnarWindowRows = 262'144;

// The rows stored. A failure leaves whatever it wrote in the transaction,
// for its owner to roll back; a failing source or row writes nothing.
// `window_rows` is for tests.
ExecutorResult<std::uint64_t> bulk_load_columnar(SqlTxn& txn, const catalog::Catalog& catalog,
                                                 const catalog::TableMetadata& table, BulkReader& reader,
                                                 std::size_t window_rows = kColumnarWindowRows);

// Writes the segment's four records, `segment_index` being the table's
// list as read, without the new id; the segment is given up for its record.
ExecutorResult<void> persist_segment(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id,
                                     quivel_core::columnar::ColumnSegmentV2&& segment,
                                     const std::vector<RowGroupStatistics>& statistics,
                                     std::vector<std::uint64_t> segment_index);

// The row id of a segment's row: the segment id in the upper 20 bits, the
// position in the lower 44; either beyond its bits fails.
ExecutorResult<std::uint64_t> direct_row_id(std::uint64_t segment_id, std::uint64_t position);

}  // namespace quivel_sql::bulk
