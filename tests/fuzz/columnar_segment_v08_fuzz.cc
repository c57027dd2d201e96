// Arbitrary objects into the streaming (version-8) segment reader: the
// header, schema and directory it loads and checks, and the chunks of
// every row group it then reads. Every input loads or fails with one
// error that has a message, and every row-group read returns the projected
// columns at the row group's length or one such error; nothing reads out
// of bounds, throws or crashes.
//
// Input: a mode byte, then the header, schema and directory objects, each
// a u16 length and its bytes, then chunk objects, each a row group byte, a
// column byte, a u16 length and the bytes (a length beyond the input takes
// what is left). The mode's bits mend what mutations break first, so that
// they reach the checks behind:
//   bit 0: the CRC-32s chain again: each object's own, and the header's
//          copies of the schema's and the directory's
//   bit 1: each directory entry takes the length and CRC-32 of the chunk
//          stored for it (the uncompressed length too, when uncompressed),
//          and its row group's totals follow

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/bytes.h"
#include "core/crc32.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/segment_v08_access.h"
#include "core/columnar/segment_v08_layout.h"
#include "core/columnar/segment_v08_provider.h"
#include "core/columnar/segment_v08_records.h"
#include "core/columnar/segment_v2_fields.h"
#include "core/storage/compression.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

namespace {

namespace col = quivel_core::columnar;
namespace v08 = quivel_core::columnar::segment_v08;
using quivel_fuzz::broken;

constexpr std::string_view kTarget = "columnar segment v08 fuzz";
constexpr std::size_t kMaxInput = 1 << 16;
// An object's length is framed as a u16, so a schema or directory taken from the input has at most
// 65535 bytes and stays below this limit.
constexpr std::uint64_t kMetadataLimit = 1 << 16;
// The caps bound the reads that one input can cause. The loop in read_all also tries the index
// equal to the group count, so up to 65 row groups are asked for.
constexpr std::size_t kMaxRowGroups = 64;
constexpr std::size_t kMaxColumns = 16;

using ChunkAddress = std::pair<std::uint32_t, std::uint16_t>;

struct Objects {
  std::string header;
  std::string schema;
  std::string directory;
  std::map<ChunkAddress, std::string> chunks;
};

// Serves the parsed objects from memory and ignores the two leading numbers of each call. The
// objects never change after construction, so repeated reads of one address give the same bytes.
class Provider final : public v08::RangeAddressableSegmentProvider {
 public:
  explicit Provider(Objects objects) : objects_(std::move(objects)) {}

  col::ColumnarResult<std::string> read_header(std::uint32_t, std::uint64_t) override { return objects_.header; }
  col::ColumnarResult<std::string> read_schema(std::uint32_t, std::uint64_t) override { return objects_.schema; }
  col::ColumnarResult<std::string> read_directory(std::uint32_t, std::uint64_t) override {
    return objects_.directory;
  }
  col::ColumnarResult<std::string> read_chunk(std::uint32_t, std::uint64_t, std::uint32_t row_group,
                                              std::uint16_t column) override {
    const auto it = objects_.chunks.find({row_group, column});
    // A directory entry may name a chunk that the input never supplied. That is an ordinary error
    // for the reader to pass on.
    if (it == objects_.chunks.end()) return std::unexpected<col::ColumnarError>(col::ColumnarError::NotFound{});
    return it->second;
  }

 private:
  Objects objects_;
};

// Writes in little-endian order over existing bytes and never grows the string, so the caller
// ensures at + 4 <= bytes.size(). For example, 0x01020304 at 20 puts 04 03 02 01 into bytes 20 to
// 23.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The last four bytes made the CRC-32 of the ones before.
void seal(std::string& object) {
  // Without this test the unsigned size() - 4 would wrap for a shorter object. An object of
  // exactly four bytes gets the CRC-32 of no bytes.
  if (object.size() < 4) return;
  // The old last four bytes are not part of the sum, so sealing an object twice gives the same
  // bytes as sealing it once.
  put_u32(object, object.size() - 4, quivel_core::crc32(std::string_view(object).substr(0, object.size() - 4)));
}

// Encodes the directory without its checksum. Both callers append four bytes for the CRC-32 and
// then call seal. The order and widths of the fields are the stored format, which decode_metadata
// has to read back.
std::string directory_record(const v08::StreamingSegmentDirectoryV08& directory) {
  quivel_core::BinaryWriter out;
  out.length(directory.row_groups.size());
  for (const v08::StreamingRowGroupV08& g : directory.row_groups) {
    out.u64(g.row_start);
    out.u64(g.row_count);
    out.u64(g.encoded_bytes);
    out.u64(g.decoded_bytes);
    out.u64(g.arrow_upper_bound_bytes);
    out.length(g.chunks.size());
    for (const v08::StreamingColumnChunkV08& c : g.chunks) {
      out.u16(c.column_index);
      col::write_encoding(out, c.encoding);
      quivel_core::write_compression(out, c.compression);
      out.u64(c.encoded_len);
      out.u64(c.decoded_len);
      out.u32(c.checksum);
    }
  }
  return out.take();
}

void mend_directory(Objects& objects) {
  // Sealing comes first so that a stale checksum cannot be what makes the decode fail. If it fails
  // all the same, the new checksum is the only change made to the directory.
  seal(objects.directory);
  auto decoded = v08::decode_metadata<v08::StreamingSegmentDirectoryV08>("directory", objects.directory);
  if (!decoded) return;
  v08::StreamingSegmentDirectoryV08& directory = decoded->value;
  for (std::size_t g = 0; g < directory.row_groups.size(); ++g) {
    v08::StreamingRowGroupV08& group = directory.row_groups[g];
    std::uint64_t encoded = 0, decoded_bytes = 0;
    for (v08::StreamingColumnChunkV08& c : group.chunks) {
      // Chunks are found by the group's position in the directory, not by its row_start. The input
      // gives a chunk's row group and column one byte each, so entries with either number above
      // 255 find nothing and keep their claimed lengths.
      const auto it = objects.chunks.find({static_cast<std::uint32_t>(g), c.column_index});
      if (it != objects.chunks.end()) {
        c.encoded_len = it->second.size();
        // The checksum covers the stored bytes, that is, after compression.
        c.checksum = quivel_core::crc32(it->second);
        // The stored size of a compressed chunk does not tell its decoded size, so there the
        // claimed decoded_len stays as the input gave it.
        if (c.compression.kind == quivel_core::CompressionV2::Kind::None) c.decoded_len = c.encoded_len;
      }
      // Entries without a stored chunk count too, with the lengths they claim, so the totals agree
      // with the entries as written. The sums are unsigned and wrap on huge claims.
      encoded += c.encoded_len;
      decoded_bytes += c.decoded_len;
    }
    group.encoded_bytes = encoded;
    group.decoded_bytes = decoded_bytes;
    // The bound is raised when needed but never lowered: with 164 decoded bytes, a bound of 100
    // becomes 164 and one of 484 stays.
    group.arrow_upper_bound_bytes = std::max(group.arrow_upper_bound_bytes, decoded_bytes);
  }
  // The four zero bytes only make room for the CRC-32 that seal writes over them.
  objects.directory = directory_record(directory) + std::string(4, '\0');
  seal(objects.directory);
}

// Works from the inside out: the schema and directory get their own checksums first, the header
// then copies them, and the header is sealed last because its checksum covers the copies.
void chain_checksums(Objects& objects) {
  seal(objects.schema);
  seal(objects.directory);
  // Offsets 20 and 24 hold only for a header of the full size. Any other header is left as it
  // came, though the schema and directory are sealed by then.
  if (objects.header.size() != v08::kHeaderObjectSize) return;
  // In the header that segment_input writes, the version, row count, column count and row group
  // count take 2 + 8 + 2 + 4 = 16 bytes after the magic. With a four-byte magic the schema's
  // checksum is therefore at 20 and the directory's at 24.
  if (objects.schema.size() >= 4) put_u32(objects.header, 20, quivel_core::load_u32(objects.schema, objects.schema.size() - 4));
  if (objects.directory.size() >= 4) {
    put_u32(objects.header, 24, quivel_core::load_u32(objects.directory, objects.directory.size() - 4));
  }
  seal(objects.header);
}

// Takes a u16 length and that many bytes (or what is left).
std::string take_object(std::string_view& in) {
  // A lone last byte cannot hold a length. It is dropped, so that the input counts as used up and
  // later calls return empty objects too.
  if (in.size() < 2) {
    in = {};
    return {};
  }
  // A length of 10 with only 5 bytes behind it takes those 5, so a mutated length shifts the
  // objects but never reaches past the input.
  const std::size_t n = std::min<std::size_t>(quivel_core::load_u16(in, 0), in.size() - 2);
  std::string out(in.substr(2, n));
  in.remove_prefix(2 + n);
  return out;
}

void note(std::string_view where, const col::ColumnarError& e, std::string_view input) {
  if (e.message().empty()) broken(kTarget, std::string(where) + ": an error without a message", input);
  // The stage is part of the tallied text, so the same message from a load and from a read counts
  // as two errors.
  quivel_fuzz::error_tally().note(std::string(where) + ": " + quivel_fuzz::fold_numbers(e.message()));
}

void read_all(const v08::ChunkedSegmentAccessV08& access, std::string_view input) {
  const v08::StreamingSegmentLayoutV08& layout = access.layout();
  const std::size_t columns = std::min(layout.schema.size(), kMaxColumns);
  std::vector<std::size_t> all;
  // The projection runs backwards, for five columns 4, 3, 2, 1, 0, so a reader that returned
  // schema order instead of the requested order would show up in the kind check below. The test
  // compares before it decrements, which lets the unsigned counter end at 0.
  for (std::size_t c = columns; c-- > 0;) all.push_back(c);
  const std::size_t groups = std::min(layout.row_groups.size(), kMaxRowGroups);
  // The bound is inclusive: with at most kMaxRowGroups groups, the last index is one past the end
  // and should come back as an error.
  for (std::size_t g = 0; g <= groups; ++g) {
    auto batch = access.read_row_group(g, all);
    if (!batch) {
      note("read", batch.error(), input);
      // A failed group does not end the loop, since the others may still be readable.
      continue;
    }
    if (batch->columns.size() != all.size() || batch->schema.size() != all.size()) {
      broken(kTarget, "a row group read without a column per projected index", input);
    }
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (batch->columns[k].size() != layout.row_groups[g].row_count) {
        broken(kTarget, "a decoded column of another length than its row group's", input);
      }
      // Column k of the batch belongs to schema index all[k], not to k.
      if (batch->columns[k].kind() != layout.schema[all[k]].logical_type.kind) {
        broken(kTarget, "a decoded column of another kind than its schema's", input);
      }
    }
  }
  // The projections every read refuses before fetching anything.
  const std::vector<std::vector<std::size_t>> refused = {{}, {0, 0}, {layout.schema.size()}};
  // These are no column, one column twice, and the first index beyond the schema. Row group 0 is
  // asked for even if the layout has none, as the read has to fail either way.
  for (const auto& projection : refused) {
    if (auto r = access.read_row_group(0, projection); r) {
      broken(kTarget, "a projection that must be refused was read", input);
    } else {
      note("read", r.error(), input);
    }
  }
}

int one_input(std::string_view input) {
  // A return of -1 tells libFuzzer to keep the input out of its corpus, while 0 accepts it.
  if (input.empty() || input.size() > kMaxInput) return -1;
  const auto mode = static_cast<std::uint8_t>(input[0]);
  std::string_view in = input.substr(1);
  Objects objects;
  objects.header = take_object(in);
  objects.schema = take_object(in);
  objects.directory = take_object(in);
  // A chunk needs at least its two address bytes and a u16 length. Up to three bytes left at the
  // end are ignored, and each round uses at least four, so the loop ends.
  while (in.size() >= 4) {
    const ChunkAddress address{static_cast<std::uint8_t>(in[0]), static_cast<std::uint8_t>(in[1])};
    in.remove_prefix(2);
    // When an address occurs twice, the later chunk replaces the earlier one.
    objects.chunks[address] = take_object(in);
  }
  // Mending has to come before chaining: it rewrites the directory and so changes its checksum,
  // which chain_checksums copies into the header.
  if (mode & 2) mend_directory(objects);
  if (mode & 1) chain_checksums(objects);

  auto provider = std::make_shared<Provider>(std::move(objects));
  auto layout = v08::StreamingSegmentLayoutV08::load(*provider, 7, 9, kMetadataLimit);
  if (!layout) {
    note("load", layout.error(), input);
    // A refused load is a valid outcome, so the input is still accepted.
    return 0;
  }
  read_all(v08::ChunkedSegmentAccessV08(std::move(*layout), provider, 7, 9), input);
  return 0;
}

// The input of a valid segment: row groups of the given sizes over
// columns of every logical type, each column in its own codec.
std::string segment_input(std::uint8_t mode, const std::vector<std::size_t>& group_rows, bool zstd) {
  using col::Column;
  using col::EncodingV2;
  using col::LogicalType;
  const col::Schema schema = {{"i", LogicalType::int64(), false, std::nullopt},
                              {"d", LogicalType::float64(), true, std::nullopt},
                              {"b", LogicalType::boolean(), false, std::nullopt},
                              {"t", LogicalType::binary(), true, std::nullopt},
                              {"f", LogicalType::fixed(2), false, std::nullopt}};
  // Entry c here, in the schema and in the columns built below describes the same column, so the
  // three lists must keep one order.
  const EncodingV2 encodings[] = {EncodingV2::Delta, EncodingV2::ByteStreamSplit, EncodingV2::Bitpack,
                                  EncodingV2::Dictionary, EncodingV2::Plain};
  v08::StreamingSegmentDirectoryV08 directory;
  std::map<ChunkAddress, std::string> chunks;
  // Counts rows across the groups: for sizes 4 and 3 the second group starts at row 4, and the
  // header gets 7 in all.
  std::uint64_t row = 0;
  for (std::size_t g = 0; g < group_rows.size(); ++g) {
    const std::size_t n = group_rows[g];
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<bool> flags, present;
    std::vector<std::string> texts, codes;
    for (std::size_t k = 0; k < n; ++k) {
      // Values follow from the row number within the segment. Row 5 gives 50, 1.25, false, "fff"
      // and "FF", and is present; rows 1, 4, 7 and so on are null in the nullable columns.
      const auto v = static_cast<std::int64_t>(row + k);
      ints.push_back(v * 10);
      reals.push_back(static_cast<double>(v) / 4);
      flags.push_back(v % 2 == 0);
      present.push_back(v % 3 != 1);
      texts.push_back(std::string(static_cast<std::size_t>(v % 3 + 1), static_cast<char>('a' + v % 26)));
      codes.push_back(std::string(2, static_cast<char>('A' + v % 26)));
    }
    const std::vector<Column> columns = {Column::Int64{ints}, Column::Float64{reals}, Column::Bool{flags},
                                         Column::Binary{texts}, Column::Fixed{codes, 2}};
    const col::Bitmap nulls = col::Bitmap::from_bools(present);
    v08::StreamingRowGroupV08 group;
    group.row_start = row;
    group.row_count = n;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const bool nullable = schema[c].nullable;
      auto encoded = col::encode_chunk(encodings[c], columns[c], nullable ? &nulls : nullptr);
      // An empty seed is one that one_input rejects at once.
      if (!encoded) return {};
      const bool pack = zstd && c == 0;
      std::string stored = pack ? *quivel_core::ZstdCompressor(3).compress(*encoded) : *encoded;
      // The encoded length and checksum describe the stored bytes. The decoded length is the
      // codec's output before compression, not the size of the plain values.
      const v08::StreamingColumnChunkV08 chunk{static_cast<std::uint16_t>(c), encodings[c],
                                               pack ? quivel_core::CompressionV2::zstd(3)
                                                    : quivel_core::CompressionV2::none(),
                                               stored.size(), encoded->size(), quivel_core::crc32(stored)};
      group.encoded_bytes += chunk.encoded_len;
      group.decoded_bytes += chunk.decoded_len;
      group.chunks.push_back(chunk);
      chunks[{static_cast<std::uint32_t>(g), static_cast<std::uint16_t>(c)}] = std::move(stored);
    }
    // Leaves 64 bytes per column, 320 for the five, above the decoded size.
    group.arrow_upper_bound_bytes = group.decoded_bytes + 64 * columns.size();
    // Entries in any order are valid: the last one first.
    std::rotate(group.chunks.rbegin(), group.chunks.rbegin() + 1, group.chunks.rend());
    directory.row_groups.push_back(std::move(group));
    row += n;
  }
  quivel_core::BinaryWriter schema_out;
  col::write_schema(schema_out, schema);
  std::string schema_object = schema_out.take() + std::string(4, '\0');
  seal(schema_object);
  std::string directory_object = directory_record(directory) + std::string(4, '\0');
  seal(directory_object);
  quivel_core::BinaryWriter header;
  header.raw(v08::kMagic);
  header.u16(v08::kVersion);
  header.u64(row);
  header.u16(static_cast<std::uint16_t>(schema.size()));
  header.u32(static_cast<std::uint32_t>(directory.row_groups.size()));
  // Both objects must be sealed by now, because the header repeats their last four bytes.
  header.u32(quivel_core::load_u32(schema_object, schema_object.size() - 4));
  header.u32(quivel_core::load_u32(directory_object, directory_object.size() - 4));
  std::string header_object = header.take() + std::string(4, '\0');
  seal(header_object);

  std::string out(1, static_cast<char>(mode));
  // Writes what take_object reads, low byte first: 300 bytes get the length 2C 01. Objects have to
  // stay below 65536 bytes, or the length would lose its upper bits.
  auto frame = [&out](std::string_view bytes) {
    out += static_cast<char>(bytes.size() & 0xFF);
    out += static_cast<char>(bytes.size() >> 8);
    out.append(bytes);
  };
  frame(header_object);
  frame(schema_object);
  frame(directory_object);
  for (const auto& [address, bytes] : chunks) {
    // One byte each for row group and column, enough for indices up to 255.
    out += static_cast<char>(address.first);
    out += static_cast<char>(address.second);
    frame(bytes);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// Valid segments of one, two and no row groups, one with a zstd column,
// under every mode.
std::vector<std::string> seed_inputs() {
  std::vector<std::string> seeds;
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    seeds.push_back(segment_input(mode, {5}, false));
    seeds.push_back(segment_input(mode, {4, 3}, true));
    // Without row groups, the only group index that read_all tries is already past the end.
    seeds.push_back(segment_input(mode, {}, false));
  }
  return seeds;
}

std::string_view insert_alphabet() {
  static const char kBytes[] = "QVS8\x00\x01\x02\x03\x04\x05\x06\x08\x09\x0a\x10\x20\x7f\x80\xff";
  // The length comes from sizeof because the bytes include a zero, where a length found by
  // scanning would stop. The 1 taken off is the literal's closing zero.
  return std::string_view(kBytes, sizeof kBytes - 1);
}

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
