#pragma once

// ColumnarKvsBridge: the objects of streaming segments served out of the
// key-value store, one object per key, and the check of which layout a
// stored segment has before anyone streams it. Every read runs in a
// read-only transaction of its own that is dropped unwritten, so two
// objects of one segment may come from different snapshots; the segment's
// checksum chain is what catches objects that do not belong together.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/columnar/error.h"
#include "core/columnar/segment_v08_provider.h"
#include "core/kv/any.h"

namespace quivel_core::columnar::kvs_bridge {

// The kind byte after the segment id in a streaming object's key.
enum class ObjectKind : std::uint8_t { Header = 0x00, Schema = 0x01, Directory = 0x02, Chunk = 0x03 };

// 14 bytes: 0x15, table id, segment id (little-endian), the kind byte.
std::string object_key(std::uint32_t table_id, std::uint64_t segment_id, ObjectKind kind);
// 20 bytes: the chunk's object key, then the row group (u32) and the column (u16), little-endian.
std::string chunk_key(std::uint32_t table_id, std::uint64_t segment_id, std::uint32_t row_group, std::uint16_t column);

// Which layout a stored segment has; only the chunked one streams.
enum class StreamingLayoutPreflight : std::uint8_t {
  ChunkedV08 = 0,  // the streaming header key is present
  LegacyV2 = 1,    // no streaming header, but a bulk-loaded segment's metadata
  Missing = 2,     // neither
};

class ColumnarKvsBridge final : public segment_v08::RangeAddressableSegmentProvider {
 public:
  explicit ColumnarKvsBridge(AnyKV kv) : kv_(std::move(kv)) {}

  // Looks at key presence only, in one read-only transaction: the
  // streaming header first, then the bulk-loaded segment's metadata.
  ColumnarResult<StreamingLayoutPreflight> streaming_layout_preflight_v08(std::uint32_t table_id,
                                                                          std::uint64_t segment_id);

  // The value under `key`, unchanged; a missing key is NotFound.
  ColumnarResult<std::string> read_v08_object(std::string_view key);

  ColumnarResult<std::string> read_header(std::uint32_t table_id, std::uint64_t segment_id) override;
  ColumnarResult<std::string> read_schema(std::uint32_t table_id, std::uint64_t segment_id) override;
  ColumnarResult<std::string> read_directory(std::uint32_t table_id, std::uint64_t segment_id) override;
  ColumnarResult<std::string> read_chunk(std::uint32_t table_id, std::uint64_t segment_id, std::uint32_t row_group,
                                         std::uint16_t column) override;

 private:
  AnyKV kv_;
};

}  // namespace quivel_core::columnar::kvs_bridge
