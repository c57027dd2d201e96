// Arbitrary text into the CSV readers, each through its public entry: the
// record reader and the typed reader of COPY FROM (over a source that
// hands out the text whole and one byte a read), the record reader of the
// schema inference, the eager file reader, and the streaming source with
// its bounded framer. Each reads the text or fails with one error that has
// a message; none reads out of bounds, throws, hangs or crashes. COPY's
// record reader reads the same records, or the same error, however the
// source cuts the text.
//
// Input: an options byte (bit 0: a header; bit 1: no quoting; bits 2-3:
// the delimiter , ; tab |; bits 4-5: the stream's frame size), a byte
// choosing COPY's column types, then the text.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataframe/dataframe.h"
#include "dataframe/io/csv_reader.h"
#include "dataframe/io/csv_records.h"
#include "dataframe/io/options.h"
#include "dataframe/stream/csv_batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/executor/bulk/csv_reader.h"
#include "sql/executor/bulk/csv_record_reader.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

#include <arrow/record_batch.h>

namespace {

using quivel_fuzz::broken;

constexpr std::string_view kTarget = "csv fuzz";
constexpr std::size_t kMaxText = 1 << 14;
// The file the file readers read, in the run's working directory.
constexpr const char* kFile = "fuzz-input.csv";
// Far more than any input holds: a loop past it is a reader that stopped
// advancing.
constexpr std::size_t kMaxRecords = kMaxText + 16;

void note(std::string_view where, const std::string& message, std::string_view input) {
  if (message.empty()) broken(kTarget, std::string(where) + ": an error without a message", input);
  // Numbers place the error and quotes hold the field; neither is the check.
  std::string folded = quivel_fuzz::fold_quoted(quivel_fuzz::fold_numbers(message), '\'');
  // Arrow's column count error ends with the record's text.
  constexpr std::string_view kRecordFollows = "columns, got #: ";
  if (const std::size_t at = folded.find(kRecordFollows); at != std::string::npos) {
    folded.resize(at + kRecordFollows.size() - 1);
  }
  quivel_fuzz::error_tally().note(std::string(where) + ": " + folded);
}

class TextSource final : public quivel_sql::bulk::ByteSource {
 public:
  TextSource(std::string_view text, std::size_t chunk) : text_(text), chunk_(chunk) {}

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override {
    const std::size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(out, text_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string_view text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

using Records = std::vector<std::vector<std::string>>;

std::expected<Records, std::string> copy_records(std::string_view text, std::size_t chunk, std::string_view input) {
  quivel_sql::bulk::CsvRecordReader reader(std::make_unique<TextSource>(text, chunk));
  Records out;
  for (;;) {
    auto more = reader.read_record();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    if (out.size() == kMaxRecords) broken(kTarget, "COPY's record reader does not advance", input);
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < reader.field_count(); ++i) fields.emplace_back(reader.field(i));
    out.push_back(std::move(fields));
  }
}

void copy_reader(std::string_view text, std::uint8_t types, bool header, std::string_view input) {
  using RT = quivel_sql::ResolvedType;
  std::vector<std::vector<RT>> choices;
  choices.push_back({RT::Text{}, RT::Text{}, RT::Text{}});
  choices.push_back({RT::Integer{}, RT::Double{}, RT::Boolean{}});
  choices.push_back({RT::BigInt{}, RT::Text{}, RT::Vector{3, quivel_sql::ast::VectorMetric::L2}});
  choices.push_back({RT::Date{}, RT::Timestamp{}, RT::Json{}, RT::Decimal{10, 2}});
  std::vector<quivel_sql::catalog::ColumnMetadata> columns;
  const std::vector<RT>& chosen = choices[types % choices.size()];
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    columns.push_back(quivel_sql::catalog::ColumnMetadata::create("c" + std::to_string(i), chosen[i]));
  }
  auto reader = quivel_sql::bulk::CsvReader::from_reader(std::make_unique<TextSource>(text, 4096), columns, header);
  if (!reader) {
    note("copy", reader.error().message(), input);
    return;
  }
  for (std::size_t batches = 0;; ++batches) {
    if (batches == kMaxRecords) broken(kTarget, "COPY's reader does not advance", input);
    auto batch = (*reader)->next_batch(7);
    if (!batch) {
      note("copy", batch.error().message(), input);
      return;
    }
    if (!*batch) return;
    for (const auto& row : **batch) {
      if (row.size() != columns.size()) broken(kTarget, "COPY's reader gave a row of another width", input);
    }
  }
}

void inference_records(std::string_view text, char delimiter, std::optional<char> quote, std::string_view input) {
  quivel_dataframe::csv::CsvRecordReader reader(text, delimiter, quote);
  std::size_t last = 0;
  for (std::size_t n = 0; reader.next(); ++n) {
    if (n == kMaxRecords) broken(kTarget, "the inference's record reader does not advance", input);
    if (reader.offset() > text.size() || reader.offset() < last) {
      broken(kTarget, "the inference's record reader moved outside the text", input);
    }
    last = reader.offset();
  }
}

std::optional<std::int64_t> eager_rows(const quivel_dataframe::CsvReadOptions& options, std::string_view input) {
  auto frame = quivel_dataframe::csv::read_csv_with_options(kFile, options);
  if (!frame) {
    note("eager", frame.error().message(), input);
    return std::nullopt;
  }
  std::int64_t rows = 0;
  for (const auto& b : frame->batches()) rows += b->num_rows();
  return rows;
}

std::optional<std::int64_t> streamed_rows(const quivel_dataframe::CsvReadOptions& options, std::uint64_t limit,
                                          std::string_view input) {
  const quivel_dataframe::StreamOptions stream{4, 64, limit};
  const quivel_dataframe::ResourceBudget budget(stream);
  auto source = quivel_dataframe::open_csv_batch_source(kFile, options, stream, budget);
  if (!source) {
    note("stream open", source.error().message(), input);
    return std::nullopt;
  }
  std::int64_t rows = 0;
  std::optional<std::int64_t> result;
  for (std::size_t n = 0;; ++n) {
    if (n == kMaxRecords) broken(kTarget, "the stream does not advance", input);
    auto batch = (*source)->next_batch();
    if (!batch) {
      note("stream", batch.error().message(), input);
      break;
    }
    if (!*batch) {
      result = rows;
      break;
    }
    rows += (*batch)->batch->num_rows();
  }
  if (auto closed = (*source)->close(); !closed) note("stream close", closed.error().message(), input);
  if (budget.usage() != quivel_dataframe::ResourceUsage{0, 0}) {
    broken(kTarget, "the stream kept a reservation after it closed", input);
  }
  return result;
}

int one_input(std::string_view input) {
  if (input.size() < 2 || input.size() > 2 + kMaxText) return -1;
  const auto flags = static_cast<std::uint8_t>(input[0]);
  const auto types = static_cast<std::uint8_t>(input[1]);
  const std::string_view text = input.substr(2);

  auto whole = copy_records(text, text.size() + 1, input);
  auto bytewise = copy_records(text, 1, input);
  if (whole != bytewise) broken(kTarget, "COPY's record reader reads otherwise one byte a read", input);
  if (!whole) note("copy records", whole.error(), input);
  copy_reader(text, types, flags & 1, input);

  static const char kDelimiters[] = {',', ';', '\t', '|'};
  quivel_dataframe::CsvReadOptions options;
  options.has_header = flags & 1;
  if (flags & 2) options.quote_char = std::nullopt;
  options.delimiter = kDelimiters[(flags >> 2) & 3];
  inference_records(text, options.delimiter, options.quote_char, input);

  if (!quivel_fuzz::write_input_file(kFile, text)) broken(kTarget, "cannot write the input file", input);
  static const std::uint64_t kLimits[] = {1 << 12, 1 << 16, 1 << 21, 1 << 26};
  const auto eager = eager_rows(options, input);
  // A stream's first record is always its header, as every scan reads.
  quivel_dataframe::CsvReadOptions with_header = options;
  with_header.has_header = true;
  const auto streamed = streamed_rows(with_header, kLimits[(flags >> 4) & 3], input);
  // Both read the same text to the same rows.
  if (options.has_header && eager && streamed && *eager != *streamed) {
    broken(kTarget, "the stream and the eager reader read different row counts", input);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// The shapes the readers' tests read: quoted fields with delimiters, line
// breaks and doubled quotes, CR and CR LF line ends, blank lines, ragged
// records, typed values, vector literals, non-UTF-8 bytes.
std::vector<std::string> seed_inputs() {
  const char* texts[] = {
      "a,b,c\n1,2.5,true\n3,-4,false\n",
      "a,b,c\r\n\"x, y\",\"he said \"\"hi\"\"\",\"line\nbreak\"\r\n,,\r\n",
      "a,b\n\n1,2\n\n\n3,4",
      "id,name,v\n1,ann,\"[1,2,3]\"\n2,bob,[4,5,6]\n",
      "d,t,j,n\n2024-01-31,2024-01-31 12:34:56,\"{\"\"a\"\": [1, null]}\",12.34\n",
      "x\r1\r2\r",
      "\"unterminated,1\n2,3\n",
      "a;b;c\n1;2;3\n",
      "a\tb\n\"q\"\tz\n",
      "only header\n",
      "\xff\xfe,\xc3\x28\n",
      "1,2,3,4,5\n1\n1,2\n",
  };
  std::vector<std::string> seeds;
  const std::uint8_t flag_sets[] = {0x01, 0x00, 0x11, 0x21, 0x05, 0x09, 0x03, 0x31};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    for (std::uint8_t types = 0; types < 4; ++types) {
      std::string seed;
      seed += static_cast<char>(flag_sets[(i + types) % std::size(flag_sets)]);
      seed += static_cast<char>(types);
      seed += texts[i];
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

std::string_view insert_alphabet() { return ",;\t|\"\r\n \"\"[]{}-.:0123456789truefalsenull\xc3\xa9\xff"; }

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
