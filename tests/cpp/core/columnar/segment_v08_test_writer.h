#pragma once

// A writer of streaming (version-8) segments for tests alone: the system
// only reads this layout. A fixture holds a segment's metadata as values
// and its chunks as bytes, so a test can change any field and still get
// objects whose checksums chain (the header naming the schema's and the
// directory's CRC-32), or damage the records and objects at the byte level
// after the fact. MapProvider serves the objects and logs every read.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/segment_v08_provider.h"
#include "core/columnar/segment_v08_records.h"
#include "core/columnar/segment_v2_fields.h"
#include "core/columnar/segment_v2_schema.h"
#include "core/storage/compression.h"

namespace quivel_core::columnar::segment_v08::testing {

// (row group, column)
using ChunkAddress = std::pair<std::uint32_t, std::uint16_t>;

struct V08Fixture {
  StreamingSegmentHeaderV08 header;  // its two checksums are filled in when encoded
  Schema schema;
  StreamingSegmentDirectoryV08 directory;
  std::map<ChunkAddress, std::string> chunks;  // stored bytes

  StreamingColumnChunkV08& entry(std::uint32_t row_group, std::uint16_t column) {
    for (StreamingColumnChunkV08& c : directory.row_groups.at(row_group).chunks) {
      if (c.column_index == column) return c;
    }
    ADD_FAILURE() << "no chunk entry for column " << column;
    return directory.row_groups.at(row_group).chunks.front();
  }

  // Stores `bytes` as the chunk, its entry and its row group's totals
  // following, so the directory still validates.
  void replace_chunk(std::uint32_t row_group, std::uint16_t column, std::string bytes,
                     std::uint64_t decoded_len = 0) {
    StreamingRowGroupV08& group = directory.row_groups.at(row_group);
    StreamingColumnChunkV08& c = entry(row_group, column);
    group.encoded_bytes += bytes.size() - c.encoded_len;
    const std::uint64_t decoded = decoded_len == 0 ? bytes.size() : decoded_len;
    group.decoded_bytes += decoded - c.decoded_len;
    group.arrow_upper_bound_bytes += decoded - c.decoded_len;
    c.encoded_len = bytes.size();
    c.decoded_len = decoded;
    c.checksum = crc32(bytes);
    chunks[{row_group, column}] = std::move(bytes);
  }
};

struct V08Objects {
  std::string header;
  std::string schema;
  std::string directory;
  std::map<ChunkAddress, std::string> chunks;
};

inline std::string with_crc(std::string record) {
  const std::uint32_t crc = crc32(record);
  BinaryWriter out;
  out.raw(record);
  out.u32(crc);
  return out.take();
}

inline std::string header_record(const StreamingSegmentHeaderV08& h) {
  BinaryWriter out;
  out.raw(h.magic);
  out.u16(h.version);
  out.u64(h.row_count);
  out.u16(h.column_count);
  out.u32(h.row_group_count);
  out.u32(h.schema_checksum);
  out.u32(h.directory_checksum);
  return out.take();
}

inline std::string schema_record(const Schema& schema) {
  BinaryWriter out;
  write_schema(out, schema);
  return out.take();
}

inline std::string directory_record(const StreamingSegmentDirectoryV08& directory) {
  BinaryWriter out;
  out.length(directory.row_groups.size());
  for (const StreamingRowGroupV08& g : directory.row_groups) {
    out.u64(g.row_start);
    out.u64(g.row_count);
    out.u64(g.encoded_bytes);
    out.u64(g.decoded_bytes);
    out.u64(g.arrow_upper_bound_bytes);
    out.length(g.chunks.size());
    for (const StreamingColumnChunkV08& c : g.chunks) {
      out.u16(c.column_index);
      write_encoding(out, c.encoding);
      write_compression(out, c.compression);
      out.u64(c.encoded_len);
      out.u64(c.decoded_len);
      out.u32(c.checksum);
    }
  }
  return out.take();
}

// Byte-level changes at the three points of encoding.
struct V08Edits {
  // The schema and directory records, before their CRC-32s are taken.
  std::function<void(std::string& schema, std::string& directory)> records;
  // The header after it has been given the two checksums, before its own.
  std::function<void(StreamingSegmentHeaderV08&)> header;
  // The finished objects.
  std::function<void(V08Objects&)> objects;
};

inline V08Edits on_records(std::function<void(std::string&, std::string&)> f) {
  V08Edits e;
  e.records = std::move(f);
  return e;
}
inline V08Edits on_header(std::function<void(StreamingSegmentHeaderV08&)> f) {
  V08Edits e;
  e.header = std::move(f);
  return e;
}
inline V08Edits on_objects(std::function<void(V08Objects&)> f) {
  V08Edits e;
  e.objects = std::move(f);
  return e;
}

inline V08Objects encode(const V08Fixture& f, const V08Edits& edits = {}) {
  std::string schema = schema_record(f.schema);
  std::string directory = directory_record(f.directory);
  if (edits.records) edits.records(schema, directory);
  StreamingSegmentHeaderV08 header = f.header;
  header.schema_checksum = crc32(schema);
  header.directory_checksum = crc32(directory);
  if (edits.header) edits.header(header);
  V08Objects objects{with_crc(header_record(header)), with_crc(std::move(schema)), with_crc(std::move(directory)),
                     f.chunks};
  if (edits.objects) edits.objects(objects);
  return objects;
}

// How one column's chunks are written.
struct ColumnCodec {
  EncodingV2 encoding = EncodingV2::Plain;
  CompressionV2 compression = CompressionV2::none();
};

// Builds a valid fixture row group by row group. Each row group's Arrow
// bound is its decoded size plus 64 bytes a column.
class V08FixtureWriter {
 public:
  V08FixtureWriter(Schema schema, std::vector<ColumnCodec> codecs) : codecs_(std::move(codecs)) {
    codecs_.resize(schema.size());
    fixture_.header = StreamingSegmentHeaderV08{std::string(kMagic), kVersion, 0,
                                                static_cast<std::uint16_t>(schema.size()), 0, 0, 0};
    fixture_.schema = std::move(schema);
  }

  // One column per schema column, all of one length; `nulls` may be shorter.
  void add_row_group(const std::vector<Column>& columns, std::vector<std::optional<Bitmap>> nulls = {}) {
    nulls.resize(columns.size());
    const auto index = static_cast<std::uint32_t>(fixture_.directory.row_groups.size());
    StreamingRowGroupV08 group;
    group.row_start = fixture_.header.row_count;
    group.row_count = columns.at(0).size();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto encoded = encode_chunk(codecs_[c].encoding, columns[c], nulls[c] ? &*nulls[c] : nullptr);
      EXPECT_TRUE(encoded) << encoded.error().message();
      std::string stored = *encoded;
      if (codecs_[c].compression.kind == CompressionV2::Kind::Zstd) {
        auto packed = ZstdCompressor(codecs_[c].compression.level).compress(*encoded);
        EXPECT_TRUE(packed);
        stored = *packed;
      }
      StreamingColumnChunkV08 chunk{static_cast<std::uint16_t>(c), codecs_[c].encoding, codecs_[c].compression,
                                    stored.size(), encoded->size(), crc32(stored)};
      group.encoded_bytes += chunk.encoded_len;
      group.decoded_bytes += chunk.decoded_len;
      group.chunks.push_back(chunk);
      fixture_.chunks[{index, static_cast<std::uint16_t>(c)}] = std::move(stored);
    }
    group.arrow_upper_bound_bytes = group.decoded_bytes + 64 * columns.size();
    fixture_.header.row_count += group.row_count;
    fixture_.header.row_group_count += 1;
    fixture_.directory.row_groups.push_back(std::move(group));
  }

  V08Fixture finish() { return std::move(fixture_); }

 private:
  std::vector<ColumnCodec> codecs_;
  V08Fixture fixture_;
};

// Serves one segment's objects (any table and segment id) and logs each
// read as "header", "schema", "directory" or "chunk r c".
class MapProvider final : public RangeAddressableSegmentProvider {
 public:
  explicit MapProvider(V08Objects objects) : objects_(std::move(objects)) {}

  ColumnarResult<std::string> read_header(std::uint32_t, std::uint64_t) override {
    reads.push_back("header");
    return objects_.header;
  }
  ColumnarResult<std::string> read_schema(std::uint32_t, std::uint64_t) override {
    reads.push_back("schema");
    return objects_.schema;
  }
  ColumnarResult<std::string> read_directory(std::uint32_t, std::uint64_t) override {
    reads.push_back("directory");
    return objects_.directory;
  }
  ColumnarResult<std::string> read_chunk(std::uint32_t, std::uint64_t, std::uint32_t row_group,
                                         std::uint16_t column) override {
    reads.push_back("chunk " + std::to_string(row_group) + " " + std::to_string(column));
    const auto it = objects_.chunks.find({row_group, column});
    if (it == objects_.chunks.end()) return std::unexpected<ColumnarError>(ColumnarError::NotFound{});
    return it->second;
  }

  V08Objects& objects() { return objects_; }
  std::vector<std::string> reads;

 private:
  V08Objects objects_;
};

}  // namespace quivel_core::columnar::segment_v08::testing
