// Mutated Parquet files into the engine's Parquet readers: the Parquet
// source of COPY FROM (over a descriptor, each value loaded into its
// table column's type), the eager frame reader and the streaming source.
// Each reads the file or fails with one error that has a message; none
// throws, hangs or crashes, whatever the footer, the page headers or the
// pages claim.
//
// Input: a byte choosing the target columns of COPY and the stream's
// memory limit, then the file.

#include <fcntl.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/json/from_string.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataframe/io/options.h"
#include "dataframe/io/parquet_reader.h"
#include "dataframe/stream/parquet_batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/parquet_reader.h"
#include "sql/executor/bulk/source_file.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

namespace {

using quivel_fuzz::broken;

constexpr std::string_view kTarget = "parquet fuzz";
constexpr std::size_t kMaxFile = 1 << 16;
constexpr const char* kFile = "fuzz-input.parquet";
// Beyond any batch count a file of kMaxFile bytes decodes to in earnest.
constexpr std::size_t kMaxBatches = 1 << 16;

void note(std::string_view where, const std::string& message, std::string_view input) {
  if (message.empty()) broken(kTarget, std::string(where) + ": an error without a message", input);
  // Arrow's texts hold apostrophes and line breaks; their numbers are the
  // file's.
  std::string folded = quivel_fuzz::fold_numbers(message);
  std::replace(folded.begin(), folded.end(), '\n', ' ');
  quivel_fuzz::error_tally().note(std::string(where) + ": " + folded);
}

void copy_reader(std::uint8_t choice, std::string_view input) {
  using RT = quivel_sql::ResolvedType;
  // The seeds' columns (i, d, s, b), as a table typed for them would take
  // them, then as one that takes everything as text.
  std::vector<std::vector<RT>> choices;
  choices.push_back({RT::BigInt{}, RT::Double{}, RT::Text{}, RT::Boolean{}});
  choices.push_back({RT::Text{}, RT::Text{}, RT::Text{}, RT::Text{}});
  std::vector<quivel_sql::catalog::ColumnMetadata> columns;
  const std::vector<RT>& chosen = choices[choice % choices.size()];
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    columns.push_back(quivel_sql::catalog::ColumnMetadata::create("c" + std::to_string(i), chosen[i]));
  }
  const int fd = ::open(kFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) broken(kTarget, "cannot open the input file", input);
  auto reader = quivel_sql::bulk::ParquetReader::open(quivel_sql::bulk::SourceFile(fd), columns);
  if (!reader) {
    note("copy open", reader.error().message(), input);
    return;
  }
  for (std::size_t n = 0;; ++n) {
    if (n == kMaxBatches) broken(kTarget, "COPY's reader does not advance", input);
    auto batch = (*reader)->next_batch(256);
    if (!batch) {
      note("copy", batch.error().message(), input);
      return;
    }
    if (!*batch) return;
  }
}

void eager_reader(std::string_view input) {
  auto frame = quivel_dataframe::read_parquet_with_options(kFile, quivel_dataframe::ParquetReadOptions{});
  if (!frame) note("eager", frame.error().message(), input);
}

void stream_reader(std::uint8_t choice, std::string_view input) {
  static const std::uint64_t kLimits[] = {1 << 16, 1 << 24};
  const quivel_dataframe::StreamOptions stream{4, 100, kLimits[(choice >> 1) & 1]};
  const quivel_dataframe::ResourceBudget budget(stream);
  auto source =
      quivel_dataframe::open_parquet_batch_source(kFile, quivel_dataframe::ParquetReadOptions{}, stream, budget);
  if (!source) {
    note("stream open", source.error().message(), input);
    return;
  }
  for (std::size_t n = 0;; ++n) {
    if (n == kMaxBatches) broken(kTarget, "the stream does not advance", input);
    auto batch = (*source)->next_batch();
    if (!batch) {
      note("stream", batch.error().message(), input);
      break;
    }
    if (!*batch) break;
  }
  if (auto closed = (*source)->close(); !closed) note("stream close", closed.error().message(), input);
  if (budget.usage() != quivel_dataframe::ResourceUsage{0, 0}) {
    broken(kTarget, "the stream kept a reservation after it closed", input);
  }
}

int one_input(std::string_view input) {
  if (input.empty() || input.size() > 1 + kMaxFile) return -1;
  const auto choice = static_cast<std::uint8_t>(input[0]);
  if (!quivel_fuzz::write_input_file(kFile, input.substr(1))) broken(kTarget, "cannot write the input file", input);
  // Which reader let an exception out.
  std::string_view reader = "copy";
  try {
    copy_reader(choice, input);
    reader = "eager";
    eager_reader(input);
    reader = "stream";
    stream_reader(choice, input);
  } catch (const std::exception& e) {
    broken(kTarget, std::string(reader) + " reader: exception: " + e.what(), input);
  }
  return 0;
}

std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  return array.ok() ? *array : nullptr;
}

// A small file of the four columns, in row groups of `group_rows`.
std::optional<std::string> parquet_file(std::int64_t group_rows, bool dictionary, parquet::Compression::type codec) {
  const auto i = array_of(arrow::int64(), "[1, 2, null, 4, 5, 6, 7]");
  const auto d = array_of(arrow::float64(), "[0.5, null, 2.5, -1, 1e300, 0, 3]");
  const auto s = array_of(arrow::utf8(), R"(["a", "bb", "a", null, "ccc", "a", ""])");
  const auto b = array_of(arrow::boolean(), "[true, false, null, true, true, false, true]");
  if (!i || !d || !s || !b) return std::nullopt;
  auto table = arrow::Table::Make(
      arrow::schema({arrow::field("i", arrow::int64()), arrow::field("d", arrow::float64()),
                     arrow::field("s", arrow::utf8()), arrow::field("b", arrow::boolean())}),
      {i, d, s, b});
  auto out = arrow::io::BufferOutputStream::Create();
  if (!out.ok()) return std::nullopt;
  parquet::WriterProperties::Builder properties;
  properties.compression(codec);
  if (!dictionary) properties.disable_dictionary();
  const arrow::Status written =
      parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, group_rows, properties.build());
  if (!written.ok()) return std::nullopt;
  auto buffer = (*out)->Finish();
  if (!buffer.ok()) return std::nullopt;
  return (*buffer)->ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// Files Arrow's writer makes of the same rows: one and several row groups,
// with and without dictionary pages, plain and in zstd.
std::vector<std::string> seed_inputs() {
  struct Shape {
    std::int64_t group_rows;
    bool dictionary;
    parquet::Compression::type codec;
  };
  const Shape shapes[] = {{1024, true, parquet::Compression::UNCOMPRESSED},
                          {3, false, parquet::Compression::UNCOMPRESSED},
                          {4, true, parquet::Compression::ZSTD}};
  std::vector<std::string> seeds;
  for (std::size_t k = 0; k < std::size(shapes); ++k) {
    auto file = parquet_file(shapes[k].group_rows, shapes[k].dictionary, shapes[k].codec);
    if (!file) {
      std::fprintf(stderr, "%.*s: seed not written\n", static_cast<int>(kTarget.size()), kTarget.data());
      continue;
    }
    seeds.push_back(std::string(1, static_cast<char>(k)) + *file);
  }
  return seeds;
}

std::string_view insert_alphabet() {
  // The magic, Thrift's compact field headers and small varints.
  static const char kBytes[] = "PAR1\x00\x01\x02\x03\x04\x05\x06\x08\x0c\x15\x16\x18\x19\x1c\x26\x7f\x80\xff";
  return std::string_view(kBytes, sizeof kBytes - 1);
}

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
