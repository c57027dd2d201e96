#pragma once

// A columnar table's stored values read back as SQL values: a decoded
// column holds only the six storage kinds, and the table column's declared
// type says which SQL value each stored one was. The columnar scan, the
// re-read of nearest-neighbour rows and the key checks of a columnar load
// all read through here, so a value looks the same on every road.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::columnar_scan {

// Whether row `row` is NULL: its bit clear, or past the bitmap's end; a
// column without a bitmap has no NULLs.
inline bool is_null_cell(const std::optional<quivel_core::columnar::Bitmap>& nulls, std::size_t row) {
  return nulls && (row >= nulls->len() || !nulls->is_set(row));
}

// A stored Int64 as an INTEGER reads it: its low 32 bits.
inline std::int32_t stored_integer(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Row `row` of `column` as a value of `type`. Only the pairs the columnar
// load writes convert: an Int64 as INTEGER (its low 32 bits), BIGINT,
// TIMESTAMP, TIME or DATE (when it fits 32 bits), Float32 as FLOAT,
// Float64 as DOUBLE, Bool as BOOLEAN, Binary as TEXT (valid UTF-8), JSON
// (parsed), ARRAY, MAP or STRUCT (one row of the row codec) or else a
// BLOB, and Fixed bytes as INTERVAL, DECIMAL or VECTOR. Every failure is
// ExecutorError::Columnar with its reason.
ExecutorResult<SqlValue> value_from_column(const quivel_core::columnar::Column& column, std::size_t row,
                                           const ResolvedType& type);

// The same, NULL where the bitmap's bit is clear or the bitmap ends
// before the row; a column without a bitmap has no NULLs.
ExecutorResult<SqlValue> cell_value(const quivel_core::columnar::Column& column,
                                    const std::optional<quivel_core::columnar::Bitmap>& nulls, std::size_t row,
                                    const ResolvedType& type);

// cell_value written over `out`: where `out` already holds a value of the
// cell's kind (a scan's row read again for the next row), its storage is
// reused, a text's bytes included.
ExecutorResult<void> read_cell_into(const quivel_core::columnar::Column& column,
                                    const std::optional<quivel_core::columnar::Bitmap>& nulls, std::size_t row,
                                    const ResolvedType& type, SqlValue& out);

}  // namespace quivel_sql::columnar_scan
