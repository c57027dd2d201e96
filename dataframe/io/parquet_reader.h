#pragma once

// The eager Parquet reader: the whole file at once into a frame, through
// Arrow's Parquet reader, reading only the columns asked for and those a
// pushed-down predicate reads. The predicate is applied after reading,
// through the eager filter, and the asked-for columns are then selected in
// their order.

#include <string>
#include <vector>

#include "dataframe/dataframe.h"
#include "dataframe/error.h"
#include "dataframe/io/options.h"

namespace parquet::arrow {
struct SchemaField;
}

namespace quivel_dataframe {

// Appends the leaf column positions under `field`, in the file's order: a
// nested field is stored as several column chunks.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& leaves);

// Without a predicate the columns come in the file's order; with one, in
// the order of `columns`. Metadata and reader-building failures are
// Parquet, decoding failures Arrow.
Result<DataFrame> read_parquet_with_options(const std::string& path, ParquetReadOptions options);

}  // namespace quivel_dataframe
