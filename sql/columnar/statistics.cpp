/*
 * Gathers per-column minimum, maximum and null counts for a group of rows, and converts lists of
 * such groups to and from bytes. compute_row_group_statistics runs compute_column_statistics once
 * per column. encode_list first adds up the exact size and then writes, while decode_list reads
 * the same fields in the same order through read_group and read_column.
 */
#include "sql/columnar/statistics.h"

#include "sql/storage/value_forms.h"

namespace quivel_sql {

using quivel_core::BinaryReader;
using quivel_core::BinaryWriter;
using quivel_core::RecordResult;

namespace {

// One tag byte, plus 8 for the number when present. It must agree with write_optional.
std::size_t optional_size(const std::optional<std::uint64_t>& v) { return v ? 9 : 1; }

void write_optional(BinaryWriter& out, const std::optional<std::uint64_t>& v) {
  out.option_tag(v.has_value());
  if (v) out.u64(*v);
}

RecordResult<std::optional<std::uint64_t>> read_optional(BinaryReader& in) {
  auto present = in.option_tag();
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::uint64_t>();
  auto v = in.u64();
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

// The field order mirrors the inner loop of encode_list.
RecordResult<ColumnStatistics> read_column(BinaryReader& in) {
  ColumnStatistics c;
  auto min = read_binary(in);
  if (!min) return std::unexpected(min.error());
  c.min = std::move(*min);
  auto max = read_binary(in);
  if (!max) return std::unexpected(max.error());
  c.max = std::move(*max);
  auto nulls = in.u64();
  if (!nulls) return std::unexpected(nulls.error());
  c.null_count = *nulls;
  auto rows = in.u64();
  if (!rows) return std::unexpected(rows.error());
  c.row_count = *rows;
  auto reserved = read_optional(in);
  if (!reserved) return std::unexpected(reserved.error());
  c.reserved = *reserved;
  return c;
}

RecordResult<RowGroupStatistics> read_group(BinaryReader& in) {
  RowGroupStatistics g;
  auto rows = in.u64();
  if (!rows) return std::unexpected(rows.error());
  g.row_count = *rows;
  auto columns = in.length();
  if (!columns) return std::unexpected(columns.error());
  // The column count is read from the data, so the reservation is capped; the loop still demands
  // every column.
  g.columns.reserve(BinaryReader::capped_reserve(*columns, sizeof(ColumnStatistics)));
  for (std::uint64_t i = 0; i < *columns; ++i) {
    auto c = read_column(in);
    if (!c) return std::unexpected(c.error());
    g.columns.push_back(std::move(*c));
  }
  auto first = read_optional(in);
  if (!first) return std::unexpected(first.error());
  g.row_id_min = *first;
  auto last = read_optional(in);
  if (!last) return std::unexpected(last.error());
  g.row_id_max = *last;
  return g;
}

}  // namespace

std::string RowGroupStatistics::encode_list(const std::vector<RowGroupStatistics>& list) {
  // 8 bytes hold the list count. Each group adds 16 for its row and column counts, and each column
  // 16 for its null and row counts. One group without columns or row ids takes 8 + 16 + 1 + 1 = 26
  // bytes.
  std::size_t size = 8;
  for (const auto& g : list) {
    size += 16 + optional_size(g.row_id_min) + optional_size(g.row_id_max);
    for (const auto& c : g.columns) size += binary_size(c.min) + binary_size(c.max) + 16 + optional_size(c.reserved);
  }
  BinaryWriter out(size);
  out.length(list.size());
  for (const auto& g : list) {
    out.u64(g.row_count);
    out.length(g.columns.size());
    for (const auto& c : g.columns) {
      write_binary(c.min, out);
      write_binary(c.max, out);
      out.u64(c.null_count);
      out.u64(c.row_count);
      write_optional(out, c.reserved);
    }
    write_optional(out, g.row_id_min);
    write_optional(out, g.row_id_max);
  }
  return out.take();
}

RecordResult<std::vector<RowGroupStatistics>> RowGroupStatistics::decode_list(std::string_view bytes) {
  BinaryReader in(bytes);
  auto count = in.length();
  if (!count) return std::unexpected(count.error());
  std::vector<RowGroupStatistics> list;
  list.reserve(BinaryReader::capped_reserve(*count, sizeof(RowGroupStatistics)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto g = read_group(in);
    if (!g) return std::unexpected(g.error());
    list.push_back(std::move(*g));
  }
  // An error from finish() fails the whole decode, even though every group was read.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return list;
}

// Values 3, null, 1, 5 give a row count of 4, a null count of 1, minimum 1 and maximum 5.
ColumnStatistics compute_column_statistics(const std::vector<std::vector<SqlValue>>& rows, std::size_t column) {
  ColumnStatistics stats;
  stats.row_count = rows.size();
  // The bounds are copied once at the end: a text column would otherwise
  // copy every new bound it meets.
  const SqlValue* min = nullptr;
  const SqlValue* max = nullptr;
  for (const auto& row : rows) {
    // A row too short to have this column counts as null; the length test must come first, as it
    // guards the access.
    if (column >= row.size() || row[column].is_null()) {
      ++stats.null_count;
      continue;
    }
    const SqlValue& v = row[column];
    if (min == nullptr) {
      min = max = &v;
      continue;
    }
    // A value that has no order relative to a bound is neither less nor greater, so it leaves that
    // bound alone.
    if (v.partial_cmp(*min) == std::partial_ordering::less) min = &v;
    if (v.partial_cmp(*max) == std::partial_ordering::greater) max = &v;
  }
  // With no rows or just nulls, both bounds keep their default value.
  if (min != nullptr) {
    stats.min = *min;
    stats.max = *max;
  }
  return stats;
}

RowGroupStatistics compute_row_group_statistics(const std::vector<std::vector<SqlValue>>& rows) {
  RowGroupStatistics out;
  out.row_count = rows.size();
  // front() needs at least one row, so an empty group returns early with no columns.
  if (rows.empty()) return out;
  // The first row sets the number of columns. The row id bounds are not filled in here.
  const std::size_t columns = rows.front().size();
  out.columns.reserve(columns);
  for (std::size_t c = 0; c < columns; ++c) out.columns.push_back(compute_column_statistics(rows, c));
  return out;
}

}  // namespace quivel_sql
