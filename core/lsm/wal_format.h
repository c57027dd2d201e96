#pragma once

// The stored form of the write-ahead-log ring "lsm.wal": its settings, the
// layout of the fixed-size file, the section and segment headers, the
// varints and the framed entries, and positioned reads and writes of the
// ring's bytes. The writer, the reader and the migration (core/lsm/wal.h)
// build on these.
//
// File: a 20-byte section header, then `max_segments` segments of
// `segment_size` bytes, each beginning with a 28-byte segment header. The
// bytes behind the segment headers form one circular byte space (the ring);
// frames follow one another in it and wrap from the last segment to segment 0.

#include <absl/functional/function_ref.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quivel_core {

inline constexpr std::uint64_t kWalSectionHeaderLen = 20;
inline constexpr std::uint64_t kWalSegmentHeaderLen = 28;
// LSN and length field in front of a frame's body.
inline constexpr std::uint64_t kWalFrameHeaderLen = 12;
// Bytes of a frame besides its body: LSN, length field and CRC.
inline constexpr std::uint64_t kWalFrameOverhead = 16;
inline constexpr std::uint16_t kWalVersion = 2;
inline constexpr std::array<char, 4> kWalMagic = {'Q', 'W', 'A', 'L'};
// Bit 63 of the stored start (always set) and of the stored end (the ring is full).
inline constexpr std::uint64_t kWalFlagBit = std::uint64_t{1} << 63;

// When an append makes the log durable. Batched syncs once `max_bytes` have
// been appended since the last sync or `max_delay_ms` have passed since it;
// the two thresholds mean nothing to the other kinds.
struct WalSyncMode {
  enum class Kind : std::uint8_t { Always = 0, Batched = 1, Never = 2 };  // the value is the variant index
  Kind kind = Kind::Batched;
  std::uint64_t max_bytes = 1024;
  std::uint64_t max_delay_ms = 10;

  static WalSyncMode always() { return {Kind::Always, 0, 0}; }
  static WalSyncMode batched(std::uint64_t max_bytes, std::uint64_t max_delay_ms) {
    return {Kind::Batched, max_bytes, max_delay_ms};
  }
  static WalSyncMode never() { return {Kind::Never, 0, 0}; }
  friend bool operator==(const WalSyncMode&, const WalSyncMode&) = default;
};

// The log's part of the store settings, copied into every writer and reader.
// The defaults are the store's: a 512 MiB ring file in eight segments.
struct WalConfig {
  WalSyncMode sync_mode = WalSyncMode::batched(1024, 10);
  std::uint64_t segment_size = 64ull << 20;  // bytes per segment, its header included
  std::uint64_t max_segments = 8;
  friend bool operator==(const WalConfig&, const WalConfig&) = default;
};

// Where the ring's logical offsets lie in the file.
struct RingLayout {
  std::uint64_t segment_size = 0;
  std::uint64_t segment_data_len = 0;  // segment_size minus its header
  std::uint64_t max_segments = 0;
  std::uint64_t ring_len = 0;  // below 2^63, so offsets never touch the flag bit

  // File position of logical offset `logical` (below ring_len).
  std::uint64_t file_offset(std::uint64_t logical) const;
  // File position of the header of segment `index`.
  std::uint64_t segment_header_offset(std::uint64_t index) const;
};

Result<RingLayout> compute_ring_layout(std::uint64_t segment_size, std::uint64_t max_segments);
// The file length the layout implies (section header and every segment);
// fails when it does not fit in u64.
Result<std::uint64_t> wal_section_size(const RingLayout& layout);

// The live region of the ring, stored at file offset 0. `is_full` tells a
// full ring from an empty one when start equals end.
struct WalSectionHeader {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint32_t crc = 0;
  bool is_full = false;

  // A header for these bounds with its CRC filled in.
  static WalSectionHeader make(std::uint64_t start_offset, std::uint64_t end_offset, bool is_full);
  // The 20 stored bytes: start with the valid marker, end with the full bit, crc.
  std::string encode() const;
};

// The header at the start of every segment. Only magic, version, CRC and
// the id chain are checked on reading; first_lsn and reserved are informative.
struct WalSegmentHeader {
  std::uint64_t segment_id = 0;
  std::uint64_t first_lsn = 0;
  std::uint32_t crc = 0;
  std::uint16_t version = kWalVersion;
  std::uint16_t reserved = 0;

  // A current-version header with its CRC filled in.
  static WalSegmentHeader make(std::uint64_t segment_id, std::uint64_t first_lsn);
  // The 28 stored bytes, with the CRC field as held.
  std::string encode() const;
};

// Exactly `len` bytes at file position `offset`; a file ending earlier is an Io error.
Result<std::string> wal_read_at(int fd, std::uint64_t offset, std::uint64_t len);
// All of `data` at file position `offset`.
Result<void> wal_write_at(int fd, std::uint64_t offset, std::string_view data);

Result<WalSectionHeader> load_section_header(int fd);
// Strict: only the current version passes.
Result<WalSegmentHeader> read_segment_header(int fd, std::uint64_t segment_size, std::uint64_t index);
// Tolerant: the legacy versions 0 and 1 pass too.
Result<WalSegmentHeader> read_segment_header_allow_legacy(int fd, std::uint64_t segment_size, std::uint64_t index);
// `count` bytes of the ring from logical offset `offset`, across segment ends and the wrap.
Result<std::string> read_ring_bytes(int fd, std::uint64_t offset, std::uint64_t count, const RingLayout& layout);

// Unsigned LEB128 in its shortest form, at most 10 bytes.
void encode_varint(std::string& out, std::uint64_t value);

// A decoded varint and how many input bytes it took.
struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes read
};
Result<DecodedVarint> decode_varint(std::string_view in);

// The kind of one operation inside a batch entry; the value is its stored byte.
enum class WalOpType : std::uint8_t { Put = 0, Delete = 1 };
Result<WalOpType> wal_op_type_try_from(std::uint8_t byte);

// One operation of a batch entry; a delete carries no value.
struct WalBatchOp {
  WalOpType op = WalOpType::Put;
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const WalBatchOp&, const WalBatchOp&) = default;
};

struct DecodedWalEntry;
class WriteSet;

// One logged write: a single put or delete, or a commit's batch, numbered by its LSN.
struct WalEntry {
  enum class Kind : std::uint8_t { Put = 0, Delete = 1, Batch = 2 };  // the body's first byte
  struct Put {
    std::string key;
    std::string value;
    friend bool operator==(const Put&, const Put&) = default;
  };
  struct Delete {
    std::string key;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Batch {
    std::vector<WalBatchOp> ops;
    // A commit's batch is logged straight from its write set, where `ops`
    // stays empty: each key a put of its value or, with none, a delete, in
    // key order. Moved into a batch of their own, a load's million writes
    // would take as many bytes again, each page touched for the first time.
    const WriteSet* writes = nullptr;
    std::size_t size() const;
    friend bool operator==(const Batch&, const Batch&) = default;
  };
  using Body = std::variant<Put, Delete, Batch>;

  std::uint64_t lsn = 0;
  Body body;

  Kind kind() const { return static_cast<Kind>(body.index()); }
  // The body bytes: kind byte, then the fields with shortest varints.
  std::string encode_body() const;
  // The whole frame: LSN, body length + 4, body, CRC of everything before it.
  Result<std::string> encode_frame() const;
  // The same bytes handed to `emit` in consecutive pieces, each a batch's
  // operations up to about `piece` bytes (an operation is never split), so
  // that a large batch's frame is never held whole. A value of `piece`
  // bytes or more is a piece of its own, the value's own bytes, handed
  // with `straight` set. `frame_size` is the frame's length, as
  // wal_frame_size counts it. With each piece, how many of the batch's
  // operations it and those before it hold: the encoding reads none of
  // their keys and values again, and once `emit` has taken the piece,
  // nothing does, but the bytes of a straight piece.
  Result<void> encode_frame_in_pieces(
      std::size_t piece, std::uint64_t frame_size,
      absl::FunctionRef<Result<void>(std::string_view bytes, std::size_t ops_encoded, bool straight)> emit) const;
  // Decodes the frame at the start of `frame`; `consumed` is its length + 12.
  static Result<DecodedWalEntry> decode(std::string_view frame);

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// A decoded frame and how many input bytes it took.
struct DecodedWalEntry {
  WalEntry entry;
  std::size_t consumed = 0;
};

}  // namespace quivel_core
