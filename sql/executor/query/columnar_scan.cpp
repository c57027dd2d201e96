/*
 * Reads the rows of a columnar table out of the key-value store. A scan takes the segment ids from
 * the table's index, opens each segment, drops the row groups that statistics rule out, decodes
 * the rest, and turns the rows that pass the filter into full-width rows with ids. A segment comes
 * either from a packed value read by stretches or from the record's whole bytes, and OpenSegment
 * hides which. Parsed metadata is shared between queries in two process-wide stores guarded by
 * their own mutexes. The row id counter has to be carried from group to group by the caller,
 * because ids may be numbered from it.
 */
#include "sql/executor/query/columnar_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/columnar/key_layout.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_v2_source.h"
#include "core/saturating.h"
#include "core/try.h"
#include "parser/ascii.h"
#include "sql/evaluator/context.h"
#include "sql/executor/query/columnar_filter.h"
#include "sql/executor/query/columnar_value.h"
#include "sql/executor/query/subquery.h"
#include "sql/planner/operand_walk.h"

namespace quivel_sql::columnar_scan {

namespace {

namespace col = quivel_core::columnar;
namespace key_layout = quivel_core::columnar::key_layout;
using quivel_core::saturating_add;

std::unexpected<ExecutorError> columnar_failure(std::string text) {
  return std::unexpected(ExecutorError(ExecutorError::Columnar{std::move(text)}));
}

std::vector<std::size_t> all_positions(std::size_t n) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  return positions;
}

// The projection's columns and the predicate's, ascending, once each;
// `width` bounds the predicate's positions (none past it are kept).
std::vector<std::size_t> projection_and_predicate(const catalog::TableMetadata& table, const Projection& projection,
                                                  const TypedExpr& predicate, std::size_t width) {
  const std::vector<std::size_t> projected = projection_to_columns(projection, table);
  // The set does the sorting and the merging: projected 3 and 1 with predicate columns 1 and 7 and
  // a width of 5 give 1, 3.
  std::set<std::size_t> positions(projected.begin(), projected.end());
  std::set<std::size_t> referenced;
  collect_column_indices(predicate, referenced);
  for (std::size_t p : referenced) {
    if (p < width) positions.insert(p);
  }
  return {positions.begin(), positions.end()};
}

// What was parsed of a long value the store holds packed (a segment
// record, its row groups' statistics), kept for the next query while the
// store keeps the value: a segment of 10^7 rows holds ten thousand row
// groups, whose metadata took longer to read than a pruned query's rows.
// An entry is found by the very value the store holds, never by its key:
// a value written anew is another value, and one the store lets go
// expires with it, so an entry never answers for other bytes. Entries
// hold no reference to the value, which the store alone keeps alive.
template <class Parsed>
class KeptParses {
 public:
  std::shared_ptr<const Parsed> find(const std::shared_ptr<const quivel_core::PackedValue>& value) {
    std::lock_guard lock(mutex_);
    // Expired entries are cleared here and not in add, so parses of values the store dropped stay
    // in memory until the next lookup.
    std::erase_if(entries_, [](const Entry& e) { return e.value.expired(); });
    for (const Entry& e : entries_) {
      // Compares the identity of the values, not their bytes. lock() gives null for a value that
      // is gone, so a new value placed at the same address does not match an old entry.
      if (e.value.lock() == value) return e.parsed;
    }
    return nullptr;
  }
  void add(const std::shared_ptr<const quivel_core::PackedValue>& value, std::shared_ptr<const Parsed> parsed) {
    std::lock_guard lock(mutex_);
    // The entry added longest ago goes, however often it was found since, because find does not
    // reorder. A caller still using the evicted parse holds its own reference to it.
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    // No check for an entry already there: two threads that both miss may both add. The two parses
    // come from the same value, and find returns the first.
    entries_.push_back({value, std::move(parsed)});
  }

 private:
  // The segments of a few tables; a query over more parses the others
  // again.
  static constexpr std::size_t kEntries = 64;
  struct Entry {
    std::weak_ptr<const quivel_core::PackedValue> value;
    std::shared_ptr<const Parsed> parsed;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A segment record's layout as read by stretches.
struct ParsedRecord {
  std::shared_ptr<const col::ColumnSegmentV2View> record;
  std::shared_ptr<const col::SegmentReaderV2::Parsed> segment;
  // Both offsets count bytes from the start of the whole packed record, not from its data part;
  // id_count counts ids of eight bytes each.
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;
  std::uint64_t ids_offset = 0;
  std::uint64_t id_count = 0;
};

KeptParses<ParsedRecord>& parsed_records() {
  static KeptParses<ParsedRecord> kept;
  return kept;
}

using Statistics = std::vector<RowGroupStatistics>;

KeptParses<Statistics>& parsed_statistics() {
  static KeptParses<Statistics> kept;
  return kept;
}

// Advisory: a record that is missing, unreadable or does not decode only
// means that nothing of the segment is skipped.
std::shared_ptr<const Statistics> read_statistics(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id) {
  auto stored = txn.kv().get_held(key_layout::row_group_stats_key(table_id, segment_id));
  if (!stored || !*stored) return nullptr;
  const std::shared_ptr<const quivel_core::PackedValue>& packed = (*stored)->packed();
  // Only a packed value has an identity to be found by. Statistics stored otherwise are decoded
  // again at every call.
  if (packed) {
    if (auto kept = parsed_statistics().find(packed)) return kept;
  }
  auto decoded = RowGroupStatistics::decode_list(*(*stored)->whole());
  if (!decoded) return nullptr;
  auto statistics = std::make_shared<const Statistics>(std::move(*decoded));
  if (packed) parsed_statistics().add(packed, statistics);
  return statistics;
}

std::optional<std::size_t> row_id_column(const catalog::TableMetadata& table) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (quivel_parser::equals_ignoring_case(table.columns[i].name, "row_id")) return i;
  }
  return std::nullopt;
}

// Column j of the group at row r into its table position of `values`.
ExecutorResult<void> read_cell(const RowGroupRows& group, std::size_t j, std::size_t r, std::vector<SqlValue>& values) {
  // Gives the conditional below an object to refer to, so that the bitmap is bound by reference
  // and not copied for every cell.
  static const std::optional<col::Bitmap> kNoBitmap;
  // j counts columns within the batch, p within the table: with positions 0 and 4, batch column 1
  // lands in values[4]. `values` must already be as wide as the table, since the check below is
  // against the table's columns and not against the vector.
  const std::size_t p = group.positions[j];
  if (p >= group.columns.size()) return columnar_failure("column index out of bounds");
  const auto& nulls = j < group.batch.null_bitmaps.size() ? group.batch.null_bitmaps[j] : kNoBitmap;
  return read_cell_into(group.batch.columns[j], nulls, r, group.columns[p].data_type, values[p]);
}

// Zero is accepted. A negative number, a NULL or a value of any other variant fails the read
// rather than being given a made-up id.
ExecutorResult<std::uint64_t> row_id_from_column(const SqlValue& value) {
  if (const auto* i = value.get_if<SqlValue::Integer>(); i != nullptr && i->value >= 0) {
    return static_cast<std::uint64_t>(i->value);
  }
  if (const auto* i = value.get_if<SqlValue::BigInt>(); i != nullptr && i->value >= 0) {
    return static_cast<std::uint64_t>(i->value);
  }
  return columnar_failure(fmt::format("row_id column must be non-negative integer, got {}", value.type_name()));
}

}  // namespace

// Without a pushdown nothing is proved, and the group is read.
bool ColumnarScan::evaluate_pushdown(const RowGroupStatistics& statistics) const {
  return pushdown && columnar_scan::evaluate_pushdown(*pushdown, statistics);
}

// For a list of names the positions keep the order of the list, and names the table does not have
// are dropped. For expressions they come out ascending, without those past the table's width.
std::vector<std::size_t> projection_to_columns(const Projection& projection, const catalog::TableMetadata& table) {
  if (const auto* all = std::get_if<projection::All>(&projection)) {
    std::vector<std::size_t> positions;
    for (const auto& name : all->columns) {
      if (const auto p = table.get_column_index(name)) positions.push_back(*p);
    }
    return positions;
  }
  std::set<std::size_t> referenced;
  const std::size_t n = table.columns.size();
  for (const auto& c : std::get<projection::Columns>(projection).columns) {
    // A correlated subquery names the columns it reads inside its own plan.
    if (query::contains_subquery(c.expr)) return all_positions(n);
    collect_column_indices(c.expr, referenced);
  }
  std::vector<std::size_t> positions;
  for (std::size_t p : referenced) {
    if (p < n) positions.push_back(p);
  }
  // Expressions that read no column, such as constants, still need one output row per stored row.
  // The row count is taken from a decoded column, and an empty list of positions would yield no
  // rows at all.
  if (referenced.empty()) return all_positions(n);
  return positions;
}

// Goes down the operands until it meets column references, adding to a set the caller may already
// have filled. It does not look inside the plan of a subquery, so callers that may meet one test
// contains_subquery first or must not depend on those columns.
void collect_column_indices(const TypedExpr& expr, std::set<std::size_t>& positions) {
  if (const auto* ref = std::get_if<typed_expr::ColumnRef>(&expr.kind)) {
    positions.insert(static_cast<std::size_t>(ref->column_index));
    return;
  }
  // The walk never fails: the visitor reports nothing.
  (void)planner::for_each_operand(expr, [&](const TypedExpr& operand) -> planner::OperandResult {
    collect_column_indices(operand, positions);
    return {};
  });
}

// The predicate goes in twice: as a pushdown, which may be empty and only skips groups, and as the
// residual filter, which decides every row read. The width given here keeps all of the predicate's
// positions.
ColumnarScan build_columnar_scan_for_filter(const catalog::TableMetadata& table, const Projection& projection,
                                            const TypedExpr& predicate) {
  ColumnarScan scan;
  scan.table_id = table.table_id;
  scan.columns = projection_and_predicate(table, projection, predicate, std::numeric_limits<std::size_t>::max());
  scan.pushdown = expr_to_pushdown(predicate);
  scan.residual_filter = predicate;
  return scan;
}

// Sets neither pushdown nor residual filter, so each row of each group comes out and the caller
// has to apply the predicate. The predicate is used only to make sure that its columns are read,
// which with a subquery means all of them.
ColumnarScan build_columnar_scan_for_external_filter(const catalog::TableMetadata& table,
                                                     const Projection& projection, const TypedExpr& predicate) {
  ColumnarScan scan;
  scan.table_id = table.table_id;
  if (query::contains_subquery(predicate)) {
    scan.columns = all_positions(table.columns.size());
  } else {
    scan.columns = projection_and_predicate(table, projection, predicate, table.columns.size());
  }
  return scan;
}

ExecutorResult<std::vector<std::uint64_t>> read_segment_index(SqlTxn& txn, std::uint32_t table_id) {
  auto stored = txn.kv().get(key_layout::segment_index_key(table_id));
  if (!stored) return std::unexpected(ExecutorError::core(std::move(stored).error()));
  // A table without an index record has no segments, which is an empty result and not a failure.
  if (!*stored) return std::vector<std::uint64_t>{};
  auto ids = col::decode_segment_index(**stored);
  if (!ids) return columnar_failure(ids.error().message);
  return std::move(*ids);
}

// In a segment opened by stretches the record's view carries no ids, so the count comes from the
// layout found when it was opened.
std::size_t OpenSegment::row_id_count() const {
  return packed ? static_cast<std::size_t>(id_count) : record->row_id_count();
}

std::vector<std::uint64_t> OpenSegment::row_ids(std::size_t first, std::size_t count) const {
  std::vector<std::uint64_t> ids;
  ids.reserve(count);
  if (!packed) {
    for (std::size_t r = first; r < first + count; ++r) ids.push_back(record->row_id(r));
    return ids;
  }
  // One read serves the whole run of ids. For first 1000 and count 2 it takes 16 bytes starting at
  // ids_offset + 8000, and the loop picks them apart at 0 and 8. The caller keeps first + count
  // within row_id_count.
  const std::string bytes = packed->read(static_cast<std::size_t>(ids_offset) + 8 * first, 8 * count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(quivel_core::load_u64(bytes, 8 * i));
  return ids;
}

namespace {

// While this is set, open_segment decodes packed records from their whole bytes too. Segments
// already open are not affected.
std::atomic<bool> segments_read_whole{false};
std::atomic<std::uint64_t> opened_by_stretches{0};

// The segment of a packed record, read a stretch at a time; none where
// that fails, and the record read whole then says why.
std::optional<OpenSegment> open_packed_segment(std::shared_ptr<const quivel_core::PackedValue> packed) {
  std::shared_ptr<const ParsedRecord> parsed = parsed_records().find(packed);
  // Made anew at each open, even when the parse was kept. The data source and the row id reads of
  // one OpenSegment share it.
  auto value = std::make_shared<const quivel_core::PackedValue::StretchReader>(packed);
  if (!parsed) {
    auto layout = col::SegmentRecordLayout::locate(
        value->size(), [&](std::uint64_t offset, std::uint64_t length) {
          return value->read(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
        });
    if (!layout) return std::nullopt;
    // This reader is opened for its parsed() part alone. The one handed out is built further down
    // over a source of its own, so a first open and a later one take the same last steps.
    auto reader = col::SegmentReaderV2::open(
        std::make_unique<col::PackedSegmentSource>(value, layout->data_offset, layout->data_length));
    if (!reader) return std::nullopt;
    parsed = std::make_shared<const ParsedRecord>(
        ParsedRecord{std::make_shared<const col::ColumnSegmentV2View>(
                         col::ColumnSegmentV2View{layout->header, std::move(layout->meta), {}, {}}),
                     reader->parsed(), layout->data_offset, layout->data_length, layout->ids_offset,
                     layout->id_count});
    // Reached only after both steps succeed. A record that fails is not remembered, and each later
    // open tries it again before falling back to the whole bytes.
    parsed_records().add(packed, parsed);
  }
  opened_by_stretches.fetch_add(1, std::memory_order_relaxed);
  auto reader = col::SegmentReaderV2::over(
      parsed->segment, std::make_unique<col::PackedSegmentSource>(value, parsed->data_offset, parsed->data_length));
  return OpenSegment{nullptr, parsed->record, std::move(reader), std::move(value), parsed->ids_offset,
                     parsed->id_count};
}

}  // namespace

ExecutorResult<OpenSegment> open_segment(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id) {
  auto stored = txn.kv().get_held(key_layout::column_segment_key(table_id, segment_id));
  if (!stored) return std::unexpected(ExecutorError::core(std::move(stored).error()));
  if (!*stored) return columnar_failure(fmt::format("segment {} missing", segment_id));
  if ((*stored)->packed() && !segments_read_whole.load()) {
    if (std::optional<OpenSegment> segment = open_packed_segment((*stored)->packed())) return std::move(*segment);
  }
  std::shared_ptr<const std::string> bytes = (*stored)->whole();
  auto record = col::ColumnSegmentV2View::decode(*bytes);
  if (!record) return columnar_failure(record.error().message);
  auto reader = col::SegmentReaderV2::open(std::make_unique<col::SharedSegmentSource>(bytes, record->data));
  if (!reader) return columnar_failure(reader.error().message());
  // `bytes` may be moved only now, after the record and the reader have been made from it. The
  // segment keeps it for as long as the decoded view is in use.
  return OpenSegment{std::move(bytes), std::make_shared<const col::ColumnSegmentV2View>(std::move(*record)),
                     std::move(*reader), nullptr, 0, 0};
}

void set_segments_read_whole(bool whole) { segments_read_whole.store(whole); }
std::uint64_t segments_opened_by_stretches() { return opened_by_stretches.load(); }

// An empty column list stands for every column of the table, not for none.
ScanColumns::ScanColumns(const catalog::TableMetadata& table, const ColumnarScan& scan)
    : ScanColumns(table, scan.columns.empty() ? all_positions(table.columns.size()) : scan.columns) {}

// Members are initialised in the order the class declares them, not in the order written here.
// id_column reads `direct` and with_id_column copies `requested`, so those two must stay declared
// before them.
ScanColumns::ScanColumns(const catalog::TableMetadata& table, std::vector<std::size_t> columns)
    : requested(std::move(columns)),
      direct(table.storage_options.row_id_mode == catalog::RowIdMode::Direct),
      id_column(direct ? row_id_column(table) : std::nullopt),
      with_id_column(requested) {
  // Without stored ids a Direct row takes its id from that column, which
  // must then be read even when nothing else asks for it.
  if (id_column && std::ranges::find(requested, *id_column) == requested.end()) with_id_column.push_back(*id_column);
}

std::vector<std::size_t> kept_row_groups(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id,
                                         const OpenSegment& segment, const ColumnarScan& scan) {
  const auto& groups = segment.record->meta.row_groups;
  std::shared_ptr<const Statistics> statistics;
  if (scan.pushdown) statistics = read_statistics(txn, table_id, segment_id);
  // Statistics are matched to groups by index alone. If the counts differ, entry i may describe
  // another group, so none of them is used and all groups are kept.
  const bool pruning = statistics && statistics->size() == groups.size();
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!(pruning && scan.evaluate_pushdown((*statistics)[i]))) kept.push_back(i);
  }
  return kept;
}

namespace {

// Row group `group` of the segment decoded, with its stored ids, and the
// table columns it holds.
struct DecodedRowGroup {
  col::segment_v2::RecordBatch batch;
  // Points into the ScanColumns given to decode_row_group, which must outlive this struct.
  const std::vector<std::size_t>* read;
};

ExecutorResult<DecodedRowGroup> decode_row_group(const OpenSegment& segment, std::size_t group,
                                                 const ScanColumns& columns) {
  const auto& meta = segment.record->meta.row_groups[group];
  const std::uint64_t end = saturating_add(meta.row_start, meta.row_count);
  // All or nothing for a group: with row_start 2000 and row_count 1000 the segment must hold 3000
  // ids. With 2999 the whole group is read with the id column added instead. Saturating keeps an
  // oversized start and count from wrapping to a small end that would pass.
  const bool has_ids = segment.row_id_count() >= end;
  const std::vector<std::size_t>& read = has_ids ? columns.requested : columns.with_id_column;
  auto batch = segment.reader.read_row_group_by_index(read, group);
  if (!batch) return columnar_failure(batch.error().message());
  if (has_ids) {
    batch->row_ids =
        segment.row_ids(static_cast<std::size_t>(meta.row_start), static_cast<std::size_t>(meta.row_count));
  }
  return DecodedRowGroup{std::move(*batch), &read};
}

// Declared ahead of its definition because the two functions below call it.
template <class Take>
ExecutorResult<void> visit_batch_rows(const RowGroupRows& group, const PreparedFilter* filter, RowIdRule ids,
                                      std::vector<Row>* out, Take&& take);

}  // namespace

// `counter` is taken by reference and left advanced, so that numbering goes on in the next group.
// When the call fails partway, rows already appended stay in `out`.
ExecutorResult<void> append_row_group(std::vector<Row>& out, const OpenSegment& segment, std::size_t group,
                                      const catalog::TableMetadata& table, const ScanColumns& columns,
                                      const PreparedFilter* filter, std::uint64_t& counter) {
  QUIVEL_TRY_ASSIGN(const DecodedRowGroup decoded, decode_row_group(segment, group, columns));
  return append_rows_from_batch(out, RowGroupRows{decoded.batch, *decoded.read, table.columns}, filter,
                                RowIdRule{columns.direct, columns.id_column, &counter});
}

// Every row is visited, as no filter is passed. `values` is one vector used again for the next
// row, so `take` must copy what it wants to keep. Ids are worked out and dropped, and a row whose
// id cannot be had still ends the visit with an error.
ExecutorResult<void> visit_row_group(const OpenSegment& segment, std::size_t group, const catalog::TableMetadata& table,
                                     const ScanColumns& columns,
                                     absl::FunctionRef<void(const std::vector<SqlValue>& values)> take) {
  QUIVEL_TRY_ASSIGN(const DecodedRowGroup decoded, decode_row_group(segment, group, columns));
  std::uint64_t counter = 0;
  return visit_batch_rows(RowGroupRows{decoded.batch, *decoded.read, table.columns}, nullptr,
                          RowIdRule{columns.direct, columns.id_column, &counter}, nullptr,
                          [&](std::uint64_t, std::vector<SqlValue>& values) { take(values); });
}

namespace {

// The scan's rows appended to `out` a row group at a time, `after` called
// once each group's are in.
template <class After>
ExecutorResult<void> scan_row_groups(SqlTxn& txn, const catalog::TableMetadata& table, const ColumnarScan& scan,
                                     std::vector<Row>& out, After&& after) {
  const ScanColumns columns(table, scan);
  QUIVEL_TRY_ASSIGN(const std::vector<std::uint64_t> segment_ids, read_segment_index(txn, table.table_id));
  // One counter for the whole table: started again for each segment, it would hand out the same
  // ids twice.
  std::uint64_t counter = 0;
  std::optional<PreparedFilter> filter;
  if (scan.residual_filter) filter.emplace(*scan.residual_filter, table.columns.size());
  for (const std::uint64_t segment_id : segment_ids) {
    QUIVEL_TRY_ASSIGN(const OpenSegment segment, open_segment(txn, table.table_id, segment_id));
    for (const std::size_t group : kept_row_groups(txn, table.table_id, segment_id, segment, scan)) {
      QUIVEL_TRY(append_row_group(out, segment, group, table, columns, filter ? &*filter : nullptr, counter));
      // Runs also after a group from which the filter kept no row, so `after` may find nothing new
      // in `out`.
      QUIVEL_TRY(after());
    }
  }
  return {};
}

}  // namespace

ExecutorResult<std::vector<Row>> execute_columnar_scan(SqlTxn& txn, const catalog::TableMetadata& table,
                                                       const ColumnarScan& scan) {
  std::vector<Row> out;
  QUIVEL_TRY(scan_row_groups(txn, table, scan, out, [] { return ExecutorResult<void>{}; }));
  return out;
}

ExecutorResult<void> for_each_columnar_row_group(SqlTxn& txn, const catalog::TableMetadata& table,
                                                 const ColumnarScan& scan,
                                                 const std::function<ExecutorResult<void>(std::vector<Row>&)>& take) {
  std::vector<Row> rows;
  return scan_row_groups(txn, table, scan, rows, [&]() -> ExecutorResult<void> {
    QUIVEL_TRY(take(rows));
    // Empties the vector whether `take` read the rows or moved them away. If it only read them,
    // the next group uses the same storage.
    rows.clear();
    return {};
  });
}

ExecutorResult<void> read_row_values(const RowGroupRows& group, std::size_t r, std::vector<SqlValue>& values) {
  for (std::size_t j = 0; j < group.positions.size(); ++j) QUIVEL_TRY(read_cell(group, j, r, values));
  return {};
}

// Tries the stored ids, then the row_id column, then the counter; outside Direct mode the counter
// is the only source. The second way reads `values`, so that column's cell must have been filled
// before the call.
ExecutorResult<std::uint64_t> row_id_of(const RowGroupRows& group, std::size_t r, std::span<const SqlValue> values,
                                        RowIdRule ids) {
  const auto& row_ids = group.batch.row_ids;
  if (ids.direct && row_ids) {
    if (row_ids->size() <= r) return columnar_failure("row_id missing for row in row_id_mode=direct");
    return (*row_ids)[r];
  }
  if (ids.direct && ids.row_id_column) return row_id_from_column(values[*ids.row_id_column]);
  const std::uint64_t row_id = *ids.counter;
  // Stops at the largest value instead of wrapping to 0 and repeating the first ids.
  if (*ids.counter != std::numeric_limits<std::uint64_t>::max()) ++*ids.counter;
  return row_id;
}

namespace {

// The rows of a decoded group that pass the filter, each full-width, with
// its id, handed to `take(row_id, values)`, which may move the values
// away; `out`, where given, is made room in for the rows kept.
template <class Take>
ExecutorResult<void> visit_batch_rows(const RowGroupRows& group, const PreparedFilter* filter, RowIdRule ids,
                                      std::vector<Row>* out, Take&& take) {
  const auto& batch = group.batch;
  if (batch.columns.size() != group.positions.size()) {
    return columnar_failure(fmt::format("projected column count mismatch: requested {}, got {}",
                                        group.positions.size(), batch.columns.size()));
  }
  if (group.positions.empty()) return {};
  // The filter's columns first; the others only for the rows it keeps.
  std::vector<std::size_t> first;
  std::vector<std::size_t> then;
  for (std::size_t j = 0; j < group.positions.size(); ++j) {
    // The search needs the filter's columns ascending. The group's positions may be in any order,
    // as an added id column stands last.
    const bool read_by_filter = filter != nullptr && std::ranges::binary_search(filter->columns(), group.positions[j]);
    (read_by_filter ? first : then).push_back(j);
  }
  const std::size_t width = group.columns.size();
  const std::size_t rows = batch.columns.front().size();
  // Taken once, so that every row of the group is judged against the same time.
  const std::int64_t now = evaluator::context::current_statement_timestamp();
  // Decided for the whole group at once where the filter allows it.
  const std::optional<std::vector<std::uint8_t>> selected = filter != nullptr ? filter->select(group) : std::nullopt;
  if (selected) {
    // With the rows already chosen, no column has to be read ahead of the decision. The filter's
    // columns join the others and are read for kept rows only.
    then.insert(then.end(), first.begin(), first.end());
    first.clear();
    if (out != nullptr) {
      const std::size_t needed = out->size() + static_cast<std::size_t>(std::ranges::count(*selected, 1));
      // Growing by at least half keeps a scan of many groups linear.
      if (needed > out->capacity()) out->reserve(std::max(needed, out->capacity() + out->capacity() / 2));
    }
  }
  std::vector<SqlValue> values;
  for (std::size_t r = 0; r < rows; ++r) {
    if (selected && !(*selected)[r]) continue;
    // A dropped row's vector is used again: only the filter's columns
    // were set in it, and they are read again now.
    if (values.size() != width) values.assign(width, SqlValue());
    for (std::size_t j : first) QUIVEL_TRY(read_cell(group, j, r, values));
    if (filter != nullptr && !selected) {
      QUIVEL_TRY_ASSIGN(const bool keep, filter->keeps(values, now));
      if (!keep) continue;
    }
    for (std::size_t j : then) QUIVEL_TRY(read_cell(group, j, r, values));
    // Comes after all cells are read, since the id may be in one of them. It also comes after the
    // filter, so the counter advances for kept rows only: of three rows with the middle one
    // dropped, the others get consecutive ids.
    QUIVEL_TRY_ASSIGN(const std::uint64_t row_id, row_id_of(group, r, values, ids));
    take(row_id, values);
  }
  return {};
}

}  // namespace

ExecutorResult<void> append_rows_from_batch(std::vector<Row>& out, const RowGroupRows& group,
                                            const PreparedFilter* filter, RowIdRule ids) {
  return visit_batch_rows(group, filter, ids, &out, [&](std::uint64_t row_id, std::vector<SqlValue>& values) {
    out.push_back(Row{row_id, std::move(values)});
    // Leaves a vector whose size differs from the table's width, which makes visit_batch_rows fill
    // a fresh one for the next row.
    values = {};
  });
}


}  // namespace quivel_sql::columnar_scan
