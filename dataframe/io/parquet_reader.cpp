#include "dataframe/io/parquet_reader.h"

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <unordered_set>

#include "core/arrow/try.h"
#include "dataframe/field_index.h"
#include "dataframe/io/csv_reader.h"
#include "dataframe/io/filtered_batches.h"
#include "dataframe/io/open_file.h"

namespace quivel_dataframe {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The names to read: `columns`, then the predicate's other columns.
std::vector<std::string> names_to_read(const std::vector<std::string>& columns, const std::optional<Expr>& predicate) {
  std::vector<std::string> names = columns;
  if (!predicate) return names;
  std::unordered_set<std::string> referenced;
  collect_referenced_columns(*predicate, referenced);
  std::unordered_set<std::string> listed(columns.begin(), columns.end());
  for (const std::string& name : referenced) {
    if (!listed.contains(name)) names.push_back(name);
  }
  return names;
}

// The leaf columns of the named top-level fields, in the file's order, so
// the reader returns those fields in the file's order.
Result<std::vector<int>> leaf_columns(parquet::arrow::FileReader& reader, const std::vector<std::string>& names) {
  std::shared_ptr<arrow::Schema> schema;
  QUIVEL_ARROW_TRY(reader.GetSchema(&schema), DataFrameError::parquet);
  std::vector<int> fields;
  for (const std::string& name : names) {
    QUIVEL_TRY_ASSIGN(auto position, field_index(*schema, name));
    fields.push_back(position);
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  std::vector<int> leaves;
  const auto& manifest = reader.manifest();
  for (int position : fields) collect_leaves(manifest.schema_fields[static_cast<std::size_t>(position)], leaves);
  return leaves;
}

Result<std::vector<int>> row_groups_to_read(const ParquetReadOptions& options, int available) {
  std::vector<int> groups;
  if (!options.row_groups) {
    for (int i = 0; i < available; ++i) groups.push_back(i);
    return groups;
  }
  for (std::uint64_t group : *options.row_groups) {
    if (group >= static_cast<std::uint64_t>(available)) {
      return fail(DataFrameError::InvalidOperation{
          fmt::format("row group {} is out of range: the file has {} row groups", group, available)});
    }
    groups.push_back(static_cast<int>(group));
  }
  return groups;
}

}  // namespace

void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& leaves) {
  if (field.is_leaf()) {
    leaves.push_back(field.column_index);
    return;
  }
  for (const auto& child : field.children) collect_leaves(child, leaves);
}

Result<DataFrame> read_parquet_with_options(const std::string& path, ParquetReadOptions options) {
  QUIVEL_TRY_ASSIGN(auto file, open_readable(path));
  QUIVEL_ARROW_TRY_ASSIGN(auto opened, parquet::arrow::OpenFile(file, arrow::default_memory_pool()),
                          DataFrameError::parquet);
  std::unique_ptr<parquet::arrow::FileReader> reader = std::move(opened);

  const std::int64_t file_rows = reader->parquet_reader()->metadata()->num_rows();
  const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(options.batch_size, INT64_MAX));
  reader->set_batch_size(std::max<std::int64_t>(1, std::min(wanted, file_rows)));
  reader->set_use_threads(false);

  QUIVEL_TRY_ASSIGN(auto groups, row_groups_to_read(options, reader->num_row_groups()));

  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> batch_reader;
  if (options.columns) {
    QUIVEL_TRY_ASSIGN(auto leaves, leaf_columns(*reader, names_to_read(*options.columns, options.predicate)));
    batch_reader = reader->GetRecordBatchReader(groups, leaves);
  } else {
    batch_reader = reader->GetRecordBatchReader(groups);
  }
  QUIVEL_ARROW_TRY(batch_reader, DataFrameError::parquet);

  FilteredBatches batches(std::move(options.predicate), std::move(options.columns));
  while (true) {
    BatchPtr batch;
    QUIVEL_ARROW_TRY((*batch_reader)->ReadNext(&batch), DataFrameError::arrow);
    if (!batch) break;
    batches.add(std::move(batch));
  }
  return std::move(batches).finish();
}

}  // namespace quivel_dataframe
