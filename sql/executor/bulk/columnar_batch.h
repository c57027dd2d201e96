#pragma once

// SQL rows turned into the columns of a version-2 segment. Each SQL type
// maps onto one of the six storage kinds (integers, dates, times and
// timestamps as Int64; DECIMAL and INTERVAL as 16 fixed bytes; a VECTOR as
// 4 bytes per element; JSON as its text; ARRAY, MAP and STRUCT as a row of
// one value in the row codec), and each column refuses values of another
// type with a message that names it. A NULL keeps its row's slot with a
// placeholder and clears the row's bit in the null bitmap.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/logical_type.h"
#include "core/columnar/segment_v2_schema.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::bulk {

// The storage of one column type: its logical type and the width the
// schema records beside it (for DECIMAL and VECTOR columns).
struct ColumnarType {
  quivel_core::columnar::LogicalType logical_type;
  std::optional<std::uint32_t> fixed_len;
};

// A NULL column type is refused, and so is a vector too wide for the
// 16-bit width of fixed columns (more than 16383 elements).
ExecutorResult<ColumnarType> logical_type_for(const ResolvedType& type);

// One entry per table column, in column order; nullable unless NOT NULL.
ExecutorResult<quivel_core::columnar::Schema> build_segment_schema(const std::vector<catalog::ColumnMetadata>& columns);

// A row without one value per column, the first one's failure: checked
// before any column of a record batch is built.
ExecutorResult<void> check_row_widths(const std::vector<catalog::ColumnMetadata>& columns, const RowBatch& rows);

// The values at `position` of every row; no bitmap when none is NULL. A
// NULL in a NOT NULL or PRIMARY KEY column fails as in a row table.
ExecutorResult<std::pair<quivel_core::columnar::Column, std::optional<quivel_core::columnar::Bitmap>>> build_column(
    std::size_t position, const catalog::ColumnMetadata& column, const RowBatch& rows);

}  // namespace quivel_sql::bulk
