/*
 * Builds the keys of streaming objects and fetches the values stored under them. The four typed
 * readers only choose a key and share read_v08_object, which separates a failed read from an
 * absent key. The preflight looks only for presence, and uses the bulk-loaded segment's metadata
 * key to recognise the older layout.
 */
#include "core/columnar/kvs_bridge.h"

#include <optional>

#include "core/binary_record.h"
#include "core/columnar/key_layout.h"
#include "core/try.h"

namespace quivel_core::columnar::kvs_bridge {

namespace {

// Shared by both key builders, so a chunk's key begins with exactly the 14 bytes that object_key
// gives for the Chunk kind.
void write_object_key(BinaryWriter& out, std::uint32_t table_id, std::uint64_t segment_id, ObjectKind kind) {
  out.u8(key_layout::kStreamingFamily);
  out.u32(table_id);
  out.u64(segment_id);
  out.u8(static_cast<std::uint8_t>(kind));
}

// Whether `key` holds a value, as `txn` sees it.
ColumnarResult<bool> present(AnyKVTransaction& txn, std::string_view key) {
  auto value = txn.get(key);
  // A store failure is passed on as an error, so it is never mistaken for an absent key.
  if (!value) return std::unexpected(ColumnarError::from(std::move(value).error()));
  return value->has_value();
}

}  // namespace

std::string object_key(std::uint32_t table_id, std::uint64_t segment_id, ObjectKind kind) {
  BinaryWriter out(14);
  write_object_key(out, table_id, segment_id, kind);
  return out.take();
}

// The 14 shared bytes, then 4 of row group and 2 of column.
std::string chunk_key(std::uint32_t table_id, std::uint64_t segment_id, std::uint32_t row_group,
                      std::uint16_t column) {
  BinaryWriter out(20);
  write_object_key(out, table_id, segment_id, ObjectKind::Chunk);
  out.u32(row_group);
  out.u16(column);
  return out.take();
}

ColumnarResult<StreamingLayoutPreflight> ColumnarKvsBridge::streaming_layout_preflight_v08(std::uint32_t table_id,
                                                                                           std::uint64_t segment_id) {
  // Both lookups use this one transaction, so the answer does not mix two separate reads of the
  // store.
  AnyKVTransaction txn = kv_.begin(TxnMode::ReadOnly);
  QUIVEL_TRY_ASSIGN(const bool chunked, present(txn, object_key(table_id, segment_id, ObjectKind::Header)));
  // The streaming header decides alone: a segment that has both keys is reported as chunked, and
  // the metadata key is not looked up.
  if (chunked) return StreamingLayoutPreflight::ChunkedV08;
  QUIVEL_TRY_ASSIGN(const bool legacy, present(txn, key_layout::statistics_key(table_id, segment_id)));
  return legacy ? StreamingLayoutPreflight::LegacyV2 : StreamingLayoutPreflight::Missing;
}

ColumnarResult<std::string> ColumnarKvsBridge::read_v08_object(std::string_view key) {
  // Dropped without a commit: it wrote nothing, so there is nothing to
  // validate or apply.
  AnyKVTransaction txn = kv_.begin(TxnMode::ReadOnly);
  auto value = txn.get(key);
  if (!value) return std::unexpected(ColumnarError::from(std::move(value).error()));
  // The read succeeded but found nothing, which callers can tell from a store failure by the
  // NotFound kind.
  if (!value->has_value()) return std::unexpected<ColumnarError>(ColumnarError::NotFound{});
  // The first dereference opens the expected, the second the optional; the string is then moved
  // out, not copied.
  return std::move(**value);
}

ColumnarResult<std::string> ColumnarKvsBridge::read_header(std::uint32_t table_id, std::uint64_t segment_id) {
  return read_v08_object(object_key(table_id, segment_id, ObjectKind::Header));
}

ColumnarResult<std::string> ColumnarKvsBridge::read_schema(std::uint32_t table_id, std::uint64_t segment_id) {
  return read_v08_object(object_key(table_id, segment_id, ObjectKind::Schema));
}

ColumnarResult<std::string> ColumnarKvsBridge::read_directory(std::uint32_t table_id, std::uint64_t segment_id) {
  return read_v08_object(object_key(table_id, segment_id, ObjectKind::Directory));
}

ColumnarResult<std::string> ColumnarKvsBridge::read_chunk(std::uint32_t table_id, std::uint64_t segment_id,
                                                          std::uint32_t row_group, std::uint16_t column) {
  return read_v08_object(chunk_key(table_id, segment_id, row_group, column));
}

}  // namespace quivel_core::columnar::kvs_bridge
