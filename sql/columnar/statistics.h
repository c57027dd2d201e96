#pragma once

// Row-group statistics of columnar tables: per column the smallest and
// largest non-NULL value and the NULL count. The COPY bulk loader stores a
// segment's list of them, and the columnar scan reads it to skip row groups
// that a pushed-down filter rules out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_record.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// The bounds and counts of one column within one row group.
struct ColumnStatistics {
  SqlValue min;  // NULL when every value is NULL
  SqlValue max;
  std::uint64_t null_count = 0;
  std::uint64_t row_count = 0;
  std::optional<std::uint64_t> reserved;  // never set here; nothing reads it

  friend bool operator==(const ColumnStatistics&, const ColumnStatistics&) = default;
};

// What a scan needs to know of one row group to skip it.
struct RowGroupStatistics {
  std::uint64_t row_count = 0;
  std::vector<ColumnStatistics> columns;  // in column order
  // The row ids of the group's first and last rows, which the columnar
  // load sets when its table assigns row ids; absent otherwise.
  std::optional<std::uint64_t> row_id_min;
  std::optional<std::uint64_t> row_id_max;

  // The stored form of a list, in the binary record layout.
  static std::string encode_list(const std::vector<RowGroupStatistics>& list);
  // The whole input must be one list; nothing partial on failure.
  static quivel_core::RecordResult<std::vector<RowGroupStatistics>> decode_list(std::string_view bytes);

  friend bool operator==(const RowGroupStatistics&, const RowGroupStatistics&) = default;
};

// The statistics of one row group, without row ids. The first row fixes the number of
// columns: shorter rows count as NULL where they end, longer rows' extra
// values are ignored. Values that do not compare with the current bounds
// leave them as they are.
RowGroupStatistics compute_row_group_statistics(const std::vector<std::vector<SqlValue>>& rows);

// The entry of column `column` in compute_row_group_statistics(rows), for
// a row group whose columns are worked apart.
ColumnStatistics compute_column_statistics(const std::vector<std::vector<SqlValue>>& rows, std::size_t column);

}  // namespace quivel_sql
