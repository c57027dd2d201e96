#include "dataframe/io/csv_reader.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "dataframe/field_index.h"
#include "dataframe/io/csv_decoder.h"
#include "dataframe/io/csv_inference.h"
#include "dataframe/io/csv_null_rule.h"
#include "dataframe/io/csv_records.h"
#include "dataframe/io/open_file.h"

namespace quivel_dataframe::csv {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

struct Decoder {
  std::shared_ptr<arrow::csv::StreamingReader> reader;
  std::shared_ptr<arrow::Schema> schema;
};

Result<Decoder> open_decoder(const std::shared_ptr<arrow::Buffer>& data, const CsvReadOptions& options,
                             const InferredCsvSchema& inferred, const CsvNullRule& nulls) {
  auto body = arrow::SliceBuffer(data, static_cast<std::int64_t>(inferred.data_offset));
  auto reader = open_csv_decoder(std::move(body), options, inferred, nulls,
                                 arrow::csv::ReadOptions::Defaults().block_size);
  if (!reader) return fail(std::move(reader).error());
  return Decoder{*std::move(reader), inferred.schema};
}

// The decoded batch under the inferred schema, cut into batches of at most
// kCsvBatchRows records (zero-copy slices).
Result<void> append_batches(const BatchPtr& decoded, const std::shared_ptr<arrow::Schema>& schema,
                            const std::optional<std::vector<int>>& positions, std::vector<BatchPtr>& out) {
  const std::int64_t rows = decoded->num_rows();
  auto whole = as_inferred_batch(decoded, schema);
  if (!whole) return fail(std::move(whole).error());
  for (std::int64_t start = 0; start < rows; start += kCsvBatchRows) {
    auto projected = project_batch((*whole)->Slice(start, kCsvBatchRows), positions);
    if (!projected) return fail(std::move(projected).error());
    out.push_back(*std::move(projected));
  }
  return {};
}

}  // namespace

Result<DataFrame> read_csv_with_options(const std::string& path, CsvReadOptions options) {
  if (auto ok = check_csv_options(options); !ok) return fail(std::move(ok).error());
  auto file = open_readable(path);
  if (!file) return fail(std::move(file).error());
  auto nulls = CsvNullRule::create(options.null_values);
  if (!nulls) return fail(std::move(nulls).error());
  auto data = read_whole_file(**file, path);
  if (!data) return fail(std::move(data).error());
  (void)(*file)->Close();

  const std::string_view text(reinterpret_cast<const char*>((*data)->data()), static_cast<std::size_t>((*data)->size()));
  // Arrow's decoder would take an open quote's field to the end of the
  // file; the streaming source refuses it, and so does this reader.
  if (auto line = unclosed_quote_line(text, options.delimiter, options.quote_char)) {
    return fail(ended_inside_quotes(*line));
  }
  auto inferred = infer_csv_schema(text, options, *nulls);
  if (!inferred) return fail(std::move(inferred).error());
  auto positions = projection_indices_from_schema(*inferred->schema, options.projection);
  if (!positions) return fail(std::move(positions).error());

  std::vector<BatchPtr> batches;
  if (inferred->data_offset < text.size()) {
    auto decoder = open_decoder(*data, options, *inferred, *nulls);
    if (!decoder) return fail(std::move(decoder).error());
    // With a predicate every column stays until the filter has run.
    const std::optional<std::vector<int>> cut = options.predicate ? std::nullopt : *positions;
    while (true) {
      BatchPtr decoded;
      if (auto status = decoder->reader->ReadNext(&decoded); !status.ok()) {
        return fail(DataFrameError::arrow(status));
      }
      if (!decoded) break;
      if (decoded->num_rows() == 0) continue;
      if (auto ok = append_batches(decoded, decoder->schema, cut, batches); !ok) return fail(std::move(ok).error());
    }
  }

  auto frame = DataFrame::from_batches(std::move(batches));
  if (!frame || !options.predicate) return frame;
  auto filtered = frame->filter(*std::move(options.predicate));
  if (!filtered || !options.projection) return filtered;
  return filtered->select(column_exprs(*options.projection));
}

Result<std::optional<std::vector<int>>> projection_indices_from_schema(
    const arrow::Schema& schema, const std::optional<std::vector<std::string>>& projection) {
  if (!projection) return std::nullopt;
  std::vector<int> positions;
  positions.reserve(projection->size());
  for (const std::string& name : *projection) {
    auto position = field_index(schema, name);
    if (!position) return fail(std::move(position).error());
    positions.push_back(*position);
  }
  return positions;
}

Result<std::shared_ptr<arrow::RecordBatch>> project_batch(std::shared_ptr<arrow::RecordBatch> batch,
                                                          const std::optional<std::vector<int>>& positions) {
  if (!positions) return batch;
  auto projected = batch->SelectColumns(*positions);
  if (!projected.ok()) {
    return fail(DataFrameError::SchemaMismatch{
        fmt::format("failed to project record batch: {}", projected.status().ToString())});
  }
  return *std::move(projected);
}

std::vector<Expr> column_exprs(const std::vector<std::string>& names) {
  std::vector<Expr> exprs;
  exprs.reserve(names.size());
  for (const std::string& name : names) exprs.push_back(Expr::column(name));
  return exprs;
}

}  // namespace quivel_dataframe::csv
