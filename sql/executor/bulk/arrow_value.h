#pragma once

// Arrow values as SQL values, for loading Parquet files: which Arrow types a
// file column may have and the SQL type it is described as, and how a value
// of each Arrow type loads into a column of each SQL type. A Parquet file
// carries its own types, so a column of the file and the table column it
// fills meet here and nowhere else.

#include <cstdint>
#include <optional>

#include <arrow/type_fwd.h>

#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::bulk {

// The SQL type of a file column of Arrow type `type`. Types without one
// (Int8, LargeUtf8, millisecond timestamps, lists...) fail with BulkLoad
// "unsupported parquet/arrow type: {}".
ExecutorResult<ResolvedType> sql_type_of_arrow(const arrow::DataType& type);

// The value at `row` of `array`, whose Arrow type is `type`, as a value of
// `target`. A null is NULL whatever the two types; a value of a pair of
// types that does not load fails with BulkLoad "parquet field type {} does
// not match expected {}". Text into ARRAY, MAP or STRUCT fails with the
// typed JSON reader's own error, every other failure is BulkLoad.
ExecutorResult<SqlValue> arrow_value_to_sql(const arrow::Array& array, const arrow::DataType& type,
                                            const ResolvedType& target, std::int64_t row);

// Whether every value of a column of Arrow type `type` loads into `target`
// (a number widened, a text, a blob...): no value of it can fail.
bool loads_without_failure(const arrow::DataType& type, const ResolvedType& target);

// The first row of a column that did not load.
struct ColumnFailure {
  std::int64_t row;
  ExecutorError error;
};

// Appends the value of each row r in [0, end) of `array` to rows[into + r],
// each converted as arrow_value_to_sql would, with the conversion of the
// pair of types chosen once for the column. Stops at the first row that
// fails and returns it; the rows before it have their value appended.
std::optional<ColumnFailure> append_column(const arrow::Array& array, const arrow::DataType& type,
                                           const ResolvedType& target, RowBatch& rows, std::int64_t end,
                                           std::size_t into = 0);

// Appends to rows[r] the value of each column of `window` at its row
// first + r, for r below `count`, converted to the type of the column of
// `columns` at the same place; every value of a window loads.
void append_window_rows(const ColumnWindow& window, const std::vector<catalog::ColumnMetadata>& columns,
                        std::int64_t first, std::int64_t count, RowBatch& rows);

}  // namespace quivel_sql::bulk
