#include "dataframe/io/csv_reader.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cctype>
#include <string_view>
#include <unordered_map>

#include "dataframe/field_index.h"
#include "dataframe/io/csv_inference.h"
#include "dataframe/io/csv_null_rule.h"
#include "dataframe/io/open_file.h"
#include "dataframe/make_batch.h"

namespace quivel_dataframe::csv {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Every spelling of `word` in upper and lower case letters.
std::vector<std::string> every_case(std::string_view word) {
  std::vector<std::string> out;
  const std::size_t n = word.size();
  for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
    std::string s(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (mask & (std::size_t{1} << i)) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> check_options(const CsvReadOptions& options) {
  if (options.delimiter == '\0') {
    return fail(DataFrameError::InvalidConfig{"delimiter", "delimiter must not be NUL (0x00)"});
  }
  if (options.quote_char && *options.quote_char == '\0') {
    return fail(DataFrameError::InvalidConfig{"quote_char", "quote_char must not be NUL (0x00)"});
  }
  return {};
}

// Arrow's decoder cannot produce the Null type from text, so such columns
// are decoded as text and replaced by nulls afterwards: a column with no
// value in the sampled records is all null, whatever later records hold.
std::shared_ptr<arrow::DataType> decoder_type(const std::shared_ptr<arrow::DataType>& type, bool zoned) {
  if (type->id() == arrow::Type::NA) return arrow::utf8();
  if (zoned) return arrow::timestamp(static_cast<const arrow::TimestampType&>(*type).unit(), "UTC");
  return type;
}

// The decoded column under the inferred type: all nulls for the Null
// type, the same UTC instants without a zone for a zoned column.
std::shared_ptr<arrow::Array> as_inferred(const std::shared_ptr<arrow::Array>& decoded,
                                          const std::shared_ptr<arrow::DataType>& type) {
  if (type->id() == arrow::Type::NA) return std::make_shared<arrow::NullArray>(decoded->length());
  if (decoded->type()->Equals(*type)) return decoded;
  auto data = decoded->data()->Copy();
  data->type = type;
  return arrow::MakeArray(std::move(data));
}

struct Decoder {
  std::shared_ptr<arrow::csv::StreamingReader> reader;
  std::shared_ptr<arrow::Schema> schema;
};

Result<Decoder> open_decoder(std::shared_ptr<arrow::Buffer> data, const CsvReadOptions& options,
                             const InferredCsvSchema& inferred, const CsvNullRule& nulls) {
  auto read = arrow::csv::ReadOptions::Defaults();
  read.use_threads = false;
  read.autogenerate_column_names = false;
  for (const auto& field : inferred.schema->fields()) read.column_names.push_back(field->name());

  auto parse = arrow::csv::ParseOptions::Defaults();
  parse.delimiter = options.delimiter;
  parse.quoting = options.quote_char.has_value();
  if (options.quote_char) parse.quote_char = *options.quote_char;
  parse.double_quote = true;
  parse.escaping = false;
  parse.newlines_in_values = true;
  parse.ignore_empty_lines = true;

  auto convert = arrow::csv::ConvertOptions::Defaults();
  convert.check_utf8 = true;
  convert.null_values = nulls.decoder_values();
  convert.strings_can_be_null = true;
  convert.quoted_strings_can_be_null = true;
  convert.true_values = every_case("true");
  convert.false_values = every_case("false");
  for (int j = 0; j < inferred.schema->num_fields(); ++j) {
    const auto& field = inferred.schema->field(j);
    convert.column_types[field->name()] = decoder_type(field->type(), inferred.zoned[static_cast<std::size_t>(j)]);
  }

  auto body = arrow::SliceBuffer(data, static_cast<std::int64_t>(inferred.data_offset));
  auto input = std::make_shared<arrow::io::BufferReader>(std::move(body));
  auto reader = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), std::move(input), read, parse,
                                                  convert);
  if (!reader.ok()) return fail(DataFrameError::arrow(reader.status()));
  return Decoder{*std::move(reader), inferred.schema};
}

// The decoded batch under the inferred schema, cut into batches of at most
// kCsvBatchRows records (zero-copy slices).
Result<void> append_batches(const BatchPtr& decoded, const std::shared_ptr<arrow::Schema>& schema,
                            const std::optional<std::vector<int>>& positions, std::vector<BatchPtr>& out) {
  const std::int64_t rows = decoded->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (int j = 0; j < schema->num_fields(); ++j) columns.push_back(as_inferred(decoded->column(j), schema->field(j)->type()));
  auto whole = make_batch(schema, std::move(columns), rows);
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
  if (auto ok = check_options(options); !ok) return fail(std::move(ok).error());
  auto file = open_readable(path);
  if (!file) return fail(std::move(file).error());
  auto nulls = CsvNullRule::create(options.null_values);
  if (!nulls) return fail(std::move(nulls).error());
  auto data = read_whole_file(**file, path);
  if (!data) return fail(std::move(data).error());
  (void)(*file)->Close();

  const std::string_view text(reinterpret_cast<const char*>((*data)->data()), static_cast<std::size_t>((*data)->size()));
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
