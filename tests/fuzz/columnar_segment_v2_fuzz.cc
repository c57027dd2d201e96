// Arbitrary bytes into the version-2 segment formats: the segment bytes a
// reader opens (trailer, footer, header, schema, then the chunks of every
// row group), the stored segment record around them, and the table's
// segment index. Every input opens or decodes, or fails with one error
// that has a message; nothing reads out of bounds, throws or crashes. A
// stored record that decodes reads alike in place (the view), and encodes
// back to exactly its bytes, since every field of the form has one
// spelling.
//
// Input: a mode byte, then the bytes.
//   mode 0: segment bytes; the footer's CRC-32 is set to match its bytes
//           first, so that mutations reach the footer's decoder
//   mode 1: segment bytes as they are
//   mode 2: a stored segment record, then the segment inside it
//   mode 3: a segment index

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/columnar/column_segment_v2.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_v2_reader.h"
#include "core/columnar/segment_v2_source.h"
#include "core/columnar/segment_v2_writer.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

namespace {

namespace col = quivel_core::columnar;
using quivel_fuzz::broken;

constexpr std::string_view kTarget = "columnar segment v2 fuzz";
constexpr std::size_t kMaxInput = 1 << 16;
// Reads per input, so that a footer claiming many row groups stays cheap.
constexpr std::size_t kMaxRowGroups = 64;
constexpr std::size_t kMaxColumns = 16;

void note(std::string_view where, const std::string& message, std::string_view input) {
  if (message.empty()) broken(kTarget, std::string(where) + ": an error without a message", input);
  quivel_fuzz::error_tally().note(std::string(where) + ": " + quivel_fuzz::fold_numbers(message));
}

void read_segment(std::string bytes, std::string_view input) {
  auto reader = col::SegmentReaderV2::open(std::make_unique<col::InMemorySegmentSource>(std::move(bytes)));
  if (!reader) {
    note("open", reader.error().message(), input);
    return;
  }
  const std::size_t groups = std::min(reader->footer().row_groups.size(), kMaxRowGroups);
  const std::size_t columns = std::min(reader->schema().size(), kMaxColumns);
  std::vector<std::size_t> all;
  for (std::size_t c = 0; c < columns; ++c) all.push_back(c);
  // Beyond the last row group and the last column too: both are refused.
  for (std::size_t g = 0; g <= groups; ++g) {
    auto batch = reader->read_row_group_by_index(all, g);
    if (!batch) {
      note("read", batch.error().message(), input);
      continue;
    }
    if (batch->columns.size() != all.size() || batch->null_bitmaps.size() != all.size()) {
      broken(kTarget, "a row group read without a column per asked index", input);
    }
    // Decoded as the footer's descriptor types it, which nothing makes
    // agree with the schema block.
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (batch->columns[k].kind() != reader->footer().columns[all[k]].logical_type.kind) {
        broken(kTarget, "a decoded column of another kind than its descriptor's", input);
      }
    }
  }
  const std::size_t past[] = {columns};
  if (auto r = reader->read_row_group_by_index(past, 0); !r) note("read", r.error().message(), input);
}

// The footer's CRC-32 made to match the bytes the trailer says it has.
void fix_footer_crc(std::string& bytes) {
  if (bytes.size() < 32) return;
  const std::uint64_t footer = quivel_core::load_u32(bytes, bytes.size() - 8);
  if (bytes.size() < footer + 8) return;
  const std::uint32_t crc = quivel_core::crc32(std::string_view(bytes).substr(bytes.size() - 8 - footer, footer));
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

void decode_record(std::string_view bytes, std::string_view input) {
  auto record = col::ColumnSegmentV2::decode_record(bytes);
  auto view = col::ColumnSegmentV2View::decode(bytes);
  if (record.has_value() != view.has_value()) broken(kTarget, "the record and its view disagree on decoding", input);
  if (!record) {
    if (record.error().message != view.error().message) {
      broken(kTarget, "the record and its view fail differently: " + record.error().message, input);
    }
    note("record", record.error().message, input);
    return;
  }
  if (!(view->header == record->header) || !(view->meta == record->meta) || view->data != record->data ||
      view->row_id_count() != record->row_ids.size()) {
    broken(kTarget, "the view reads other fields than the record", input);
  }
  for (std::size_t i = 0; i < record->row_ids.size(); ++i) {
    if (view->row_id(i) != record->row_ids[i]) broken(kTarget, "the view reads other row ids", input);
  }
  if (record->encode_record() != bytes) broken(kTarget, "a decoded record encodes to other bytes", input);
  read_segment(record->data, input);
}

void decode_index(std::string_view bytes, std::string_view input) {
  auto ids = col::decode_segment_index(bytes);
  if (!ids) {
    note("index", ids.error().message, input);
    return;
  }
  if (col::encode_segment_index(*ids) != bytes) broken(kTarget, "a decoded index encodes to other bytes", input);
}

int one_input(std::string_view input) {
  if (input.empty() || input.size() > kMaxInput) return -1;
  const std::string_view bytes = input.substr(1);
  switch (static_cast<std::uint8_t>(input[0]) % 4) {
    case 0: {
      std::string fixed(bytes);
      fix_footer_crc(fixed);
      read_segment(std::move(fixed), input);
      break;
    }
    case 1:
      read_segment(std::string(bytes), input);
      break;
    case 2:
      decode_record(bytes, input);
      break;
    default:
      decode_index(bytes, input);
      break;
  }
  return 0;
}

col::segment_v2::RecordBatch batch_of(std::size_t rows, std::int64_t first) {
  using col::Column;
  using col::LogicalType;
  std::vector<std::int64_t> sorted, runs;
  std::vector<double> reals;
  std::vector<bool> flags;
  std::vector<std::string> texts, codes;
  for (std::size_t k = 0; k < rows; ++k) {
    const auto v = first + static_cast<std::int64_t>(k);
    sorted.push_back(v * 3);
    runs.push_back(v / 4);
    reals.push_back(static_cast<double>(v) / 8);
    flags.push_back(v % 3 == 0);
    texts.push_back("item-" + std::to_string(v % 5));
    codes.push_back(std::string(2, static_cast<char>('A' + v % 26)));
  }
  std::vector<bool> present(rows, true);
  if (rows > 1) present[1] = false;
  col::Schema schema = {{"i", LogicalType::int64(), false, std::nullopt},
                        {"r", LogicalType::int64(), false, std::nullopt},
                        {"d", LogicalType::float64(), true, std::nullopt},
                        {"b", LogicalType::boolean(), false, std::nullopt},
                        {"t", LogicalType::binary(), true, std::nullopt},
                        {"f", LogicalType::fixed(2), false, 2u}};
  std::vector<Column> columns = {Column::Int64{sorted}, Column::Int64{runs}, Column::Float64{reals},
                                 Column::Bool{flags},   Column::Binary{texts}, Column::Fixed{codes, 2}};
  std::vector<std::optional<col::Bitmap>> nulls(columns.size());
  nulls[2] = col::Bitmap::from_bools(present);
  nulls[4] = col::Bitmap::from_bools(present);
  return {std::move(schema), std::move(columns), std::move(nulls), std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// Segments the writer makes of a few row groups of every logical type, in
// each checksum scope, plain and in zstd, with their stored records and an
// index; and an empty segment.
std::vector<std::string> seed_inputs() {
  using quivel_core::CompressionV2;
  std::vector<std::string> seeds;
  struct Setting {
    CompressionV2 compression;
    col::ChecksumScope scope;
    std::size_t rows;
  };
  const Setting settings[] = {{CompressionV2::none(), col::ChecksumScope::Segment, 9},
                              {CompressionV2::none(), col::ChecksumScope::Chunk, 5},
                              {CompressionV2::none(), col::ChecksumScope::None, 1},
                              {CompressionV2::zstd(3), col::ChecksumScope::Segment, 9},
                              {CompressionV2::none(), col::ChecksumScope::Segment, 0}};
  for (const Setting& s : settings) {
    col::SegmentWriterV2 writer(s.compression, 4, 0, s.scope);
    writer.write_batch(batch_of(s.rows, 0));
    if (s.rows > 0) writer.write_batch(batch_of(3, 100));
    auto segment = std::move(writer).finish();
    if (!segment) {
      std::fprintf(stderr, "%.*s: seed not written: %s\n", static_cast<int>(kTarget.size()), kTarget.data(),
                   segment.error().message().c_str());
      continue;
    }
    seeds.push_back('\0' + segment->data);
    seeds.push_back('\1' + segment->data);
    for (std::size_t i = 0; i < segment->meta.row_count; ++i) segment->row_ids.push_back(1000 + i);
    seeds.push_back('\2' + segment->encode_record());
  }
  seeds.push_back('\3' + col::encode_segment_index({}));
  seeds.push_back('\3' + col::encode_segment_index({1, 2, 7}));
  return seeds;
}

std::string_view insert_alphabet() {
  // The magic, small counts and tags, and the bytes of large lengths.
  static const char kBytes[] = "QVSG\x00\x01\x02\x03\x04\x05\x06\x09\x0a\x10\x20\x7f\x80\xff";
  return std::string_view(kBytes, sizeof kBytes - 1);
}

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
