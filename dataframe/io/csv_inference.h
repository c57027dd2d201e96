#pragma once

// The types of a CSV file's columns, judged from its first records. Each
// non-null field falls into the first class its text fits (boolean,
// integer, decimal, date, or a timestamp of seconds, milliseconds,
// microseconds or nanoseconds), and a column's type follows from the
// classes seen: none gives the Null type, booleans alone Boolean, integers
// alone Int64, decimals with or without integers Float64, dates and
// timestamps alone the finest of them, anything else Utf8. This is the
// engine's own rule rather than Arrow's inference, which types some of
// these texts differently; the eager reader and the streaming source share
// it.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/io/csv_null_rule.h"
#include "dataframe/io/options.h"

namespace quivel_dataframe::csv {

struct InferredCsvSchema {
  // Every field nullable, no metadata; header names or column_1, column_2,
  // ... numbered from 1.
  std::shared_ptr<arrow::Schema> schema;
  // The byte offset where the data records begin (past the header).
  std::size_t data_offset = 0;
  // Per column: every sampled timestamp carried a zone. Arrow's decoder
  // reads such texts only into a zoned type, so these columns are decoded
  // in UTC and then taken as the same instants without a zone.
  std::vector<bool> zoned;
};

// Reads the first record and at most `options.infer_schema_length` records
// after it from `data`. A record whose field count differs from the first
// one's, or a field that is not UTF-8, fails as Arrow.
Result<InferredCsvSchema> infer_csv_schema(std::string_view data, const CsvReadOptions& options,
                                           const CsvNullRule& nulls);

}  // namespace quivel_dataframe::csv
