#pragma once

// The eager CSV reader: the whole file at once into a frame. The column
// types come from the engine's inference over the first records; Arrow's
// CSV decoder then reads every record with those types, in batches of at
// most 1,024 records. A pushed-down predicate is applied after reading,
// through the eager filter, so it may read columns outside the projection.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/dataframe.h"
#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/io/options.h"

namespace quivel_dataframe::csv {

// The most records in one batch the reader returns.
inline constexpr std::int64_t kCsvBatchRows = 1'024;

Result<DataFrame> read_csv_with_options(const std::string& path, CsvReadOptions options);

// Absent stays absent; otherwise the position of each name's first exact
// match, in the list's order (ColumnNotFound for a missing one).
Result<std::optional<std::vector<int>>> projection_indices_from_schema(
    const arrow::Schema& schema, const std::optional<std::vector<std::string>>& projection);

// The batch cut to `positions`, in that order; absent: the batch itself.
Result<std::shared_ptr<arrow::RecordBatch>> project_batch(std::shared_ptr<arrow::RecordBatch> batch,
                                                          const std::optional<std::vector<int>>& positions);

// One column reference per name, in order.
std::vector<Expr> column_exprs(const std::vector<std::string>& names);

}  // namespace quivel_dataframe::csv
