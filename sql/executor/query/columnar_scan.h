#pragma once

// Reading a columnar table: its segments in load order, each row group
// decoded only for the columns asked for, as ordinary rows (every column
// not read is NULL), so that every operator above works as over a row
// table. With a WHERE predicate the scan can skip row groups that their
// statistics rule out and drop non-matching rows while it decodes; the
// statistics are advisory, so a missing or unreadable record only costs
// the skipping.
//
// Row ids: a table in row-id mode None numbers the rows it returns 0, 1,
// 2, ... per scan; in Direct mode a row keeps the id its load stored, else
// the value of a column named "row_id", else the same counter.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/columnar/column_segment_v2.h"
#include "core/columnar/segment_v2_reader.h"
#include "core/columnar/segment_v2_record_batch.h"
#include "sql/catalog/metadata.h"
#include "sql/columnar/statistics.h"
#include "sql/executor/query/columnar_pushdown.h"
#include "sql/executor/row.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::columnar_scan {

class PreparedFilter;

struct ColumnarScan {
  std::uint32_t table_id = 0;
  // Table column positions to read, ascending and without repeats as the
  // builders make them; empty reads every column.
  std::vector<std::size_t> columns;
  std::optional<PushdownFilter> pushdown;
  // Over full-width table rows; only rows for which it is TRUE come out.
  std::optional<TypedExpr> residual_filter;

  // Whether the group's statistics prove that the pushdown matches no row.
  bool evaluate_pushdown(const RowGroupStatistics& statistics) const;
};

// The table columns a SELECT list needs: the named columns of All (a name
// the table lacks is left out), or every column the expressions of Columns
// reference, ascending; every column when they reference none, or when
// one of them holds a subquery, which may read any of them.
std::vector<std::size_t> projection_to_columns(const Projection& projection, const catalog::TableMetadata& table);

// Adds every column position `expr` references. Subqueries are not
// entered: only the tested operand of IN (subquery) and of a quantified
// comparison counts.
void collect_column_indices(const TypedExpr& expr, std::set<std::size_t>& positions);

// A scan that reads what the projection and the predicate need, skips by
// the predicate's pushdown and filters by the predicate while decoding.
// The predicate must hold no subquery and reference no outer value.
ColumnarScan build_columnar_scan_for_filter(const catalog::TableMetadata& table, const Projection& projection,
                                            const TypedExpr& predicate);

// A scan for a predicate evaluated above it (one with outer values or a
// subquery): the same columns, without positions past the table's, and no
// pushdown or filter. A predicate holding a subquery reads every column,
// since a correlated subquery references the outer columns it needs
// inside its own plan, where no position is collected.
ColumnarScan build_columnar_scan_for_external_filter(const catalog::TableMetadata& table,
                                                     const Projection& projection, const TypedExpr& predicate);

// Every matching row: segments in list order, row groups in segment order,
// rows in row-group order. Nothing is written.
ExecutorResult<std::vector<Row>> execute_columnar_scan(SqlTxn& txn, const catalog::TableMetadata& table,
                                                       const ColumnarScan& scan);

// The same rows in the same order, a row group at a time: each group's
// rows (none for a group the filter empties) go to `take`, which may move
// from them, before the next group is read. A failure, the scan's or the
// first `take` gives, ends the scan.
ExecutorResult<void> for_each_columnar_row_group(SqlTxn& txn, const catalog::TableMetadata& table,
                                                 const ColumnarScan& scan,
                                                 const std::function<ExecutorResult<void>(std::vector<Row>&)>& take);

// One stored segment: its record's header and metadata and a reader over
// its segment bytes. A record the store keeps packed is read a stretch at
// a time, so that a query unpacks about the row groups it reads, and what
// was parsed of it is kept while the store keeps it, for the next query;
// any other is read in place from the stored bytes it keeps.
struct OpenSegment {
  std::shared_ptr<const std::string> stored;  // the record whole, where read whole
  // Its segment bytes and row ids are in `stored`, or else empty.
  std::shared_ptr<const quivel_core::columnar::ColumnSegmentV2View> record;
  quivel_core::columnar::SegmentReaderV2 reader;
  // The packed record and where its row ids are, where read a stretch at a time.
  std::shared_ptr<const quivel_core::PackedValue::StretchReader> packed;
  std::uint64_t ids_offset = 0;
  std::uint64_t id_count = 0;

  std::size_t row_id_count() const;
  // The ids of rows `first` .. `first + count - 1`, below row_id_count().
  std::vector<std::uint64_t> row_ids(std::size_t first, std::size_t count) const;
};

// The table's segment ids in load order; none loaded yet is an empty list.
ExecutorResult<std::vector<std::uint64_t>> read_segment_index(SqlTxn& txn, std::uint32_t table_id);

// The segment's record and a reader over its data; a listed id without a
// record is "segment {} missing".
ExecutorResult<OpenSegment> open_segment(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id);

// For tests: while set, open_segment reads every record whole, as the
// road a record read a stretch at a time answers as; and how many records
// it has opened to read a stretch at a time.
void set_segments_read_whole(bool whole);
std::uint64_t segments_opened_by_stretches();

// The rows of one decoded row group.
struct RowGroupRows {
  const quivel_core::columnar::segment_v2::RecordBatch& batch;
  std::span<const std::size_t> positions;  // the table column each batch column holds
  const std::vector<catalog::ColumnMetadata>& columns;
};

// How append_rows_from_batch numbers the rows it appends.
struct RowIdRule {
  bool direct = false;
  std::optional<std::size_t> row_id_column;  // Direct mode's "row_id" column
  std::uint64_t* counter = nullptr;           // advanced by every appended row it numbers
};

// The columns a scan decodes of a row group.
struct ScanColumns {
  ScanColumns(const catalog::TableMetadata& table, const ColumnarScan& scan);
  // Exactly `columns`, ascending; none reads no column but the id column.
  ScanColumns(const catalog::TableMetadata& table, std::vector<std::size_t> columns);

  std::vector<std::size_t> requested;
  bool direct = false;
  std::optional<std::size_t> id_column;  // Direct mode's "row_id" column
  // `requested` and the id column, for a group without stored ids.
  std::vector<std::size_t> with_id_column;
};

// The row groups of the segment the scan reads, ascending: those its
// pushdown's statistics do not rule out.
std::vector<std::size_t> kept_row_groups(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id,
                                         const OpenSegment& segment, const ColumnarScan& scan);

// Appends the scan's rows of row group `group` of the segment, as
// execute_columnar_scan appends them: passing `filter`, numbered from
// `counter` on.
ExecutorResult<void> append_row_group(std::vector<Row>& out, const OpenSegment& segment, std::size_t group,
                                      const catalog::TableMetadata& table, const ScanColumns& columns,
                                      const PreparedFilter* filter, std::uint64_t& counter);

// The rows of row group `group` of the segment, every one, handed to
// `take` in row order as append_row_group would append them (it may keep
// nothing of them past its call), and the failure it would meet after
// the rows before it. The rows' ids are checked as they would be, not
// numbered. Safe on several threads at once over one segment.
ExecutorResult<void> visit_row_group(const OpenSegment& segment, std::size_t group, const catalog::TableMetadata& table,
                                     const ScanColumns& columns,
                                     absl::FunctionRef<void(const std::vector<SqlValue>& values)> take);

// Row `r` of a decoded group into the full-width `values` (left as they
// are elsewhere), the group's j-th column holding table column
// `positions[j]`, which must be a column of `columns`.
ExecutorResult<void> read_row_values(const RowGroupRows& group, std::size_t r, std::vector<SqlValue>& values);

// The id of row `r` of a decoded group, whose full-width `values` are
// read, as append_rows_from_batch numbers it.
ExecutorResult<std::uint64_t> row_id_of(const RowGroupRows& group, std::size_t r, std::span<const SqlValue> values,
                                        RowIdRule ids);

// Appends the group's rows that pass the filter (the scan's residual
// filter, prepared), each full-width.
ExecutorResult<void> append_rows_from_batch(std::vector<Row>& out, const RowGroupRows& group,
                                            const PreparedFilter* filter, RowIdRule ids);

}  // namespace quivel_sql::columnar_scan
