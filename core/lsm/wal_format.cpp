/*
 * Turns WAL entries into checksummed frames and back, and maps the ring's logical offsets to
 * positions in the file. Encoding makes two passes: the body is counted first, because its length
 * stands in front of it in the frame, and then written while a running CRC follows the bytes.
 * Decoding goes the other way: it checks lengths, then the CRC, and only then parses the body
 * through a cursor. The counting and writing passes must agree byte for byte, so a change to one
 * stored field touches the size function, the encoder and the decoder together. Nothing here keeps
 * state between calls; file access is positioned, so the descriptor's own offset plays no part.
 */
#include "core/lsm/wal_format.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/kv/write_set.h"
#include "core/lsm/wal_frame_size.h"
#include "core/try.h"

namespace quivel_core {

namespace {

Error invalid(std::string reason) { return Error::InvalidFormat{std::move(reason)}; }

// Reads a little-endian integer. The cast to unsigned char matters where char is signed: a byte of
// 0x80 or more would otherwise be sign-extended into the higher bytes. The caller makes sure that
// at + width lies inside `bytes`.
std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// pread/pwrite take a signed offset; positions beyond it cannot exist in a file.
bool fits_off_t(std::uint64_t offset, std::uint64_t len) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Subtracting from the maximum instead of adding offset and len keeps the test itself from
  // overflowing.
  return offset <= kMax && len <= kMax - offset;
}

}  // namespace

std::uint64_t RingLayout::file_offset(std::uint64_t logical) const {
  // With 128-byte segments, 100 of them data, logical offset 250 is byte 50 of segment 2: that
  // segment's header starts at 20 + 2 * 128 = 276, so the result is 276 + 28 + 50 = 354.
  std::uint64_t segment = logical / segment_data_len;
  return segment_header_offset(segment) + kWalSegmentHeaderLen + logical % segment_data_len;
}

std::uint64_t RingLayout::segment_header_offset(std::uint64_t index) const {
  return kWalSectionHeaderLen + index * segment_size;
}

Result<RingLayout> compute_ring_layout(std::uint64_t segment_size, std::uint64_t max_segments) {
  if (max_segments == 0) return fail(invalid("max_segments must be >= 1"));
  // Demanding more than the header's size leaves at least one data byte per segment, so the
  // divisions by segment_data_len in file_offset and read_ring_bytes never divide by zero.
  if (segment_size <= kWalSegmentHeaderLen) return fail(invalid("WAL segment size too small for segment header"));
  std::uint64_t data_len = segment_size - kWalSegmentHeaderLen;
  std::uint64_t ring_len = 0;
  if (__builtin_mul_overflow(data_len, max_segments, &ring_len)) return fail(invalid("WAL ring length overflow"));
  // Bit 63 of a stored offset is a flag, so every logical offset must stay below it.
  if (ring_len >= kWalFlagBit) return fail(invalid("WAL ring length exceeds offset encoding capacity"));
  return RingLayout{segment_size, data_len, max_segments, ring_len};
}

// Needs its own overflow checks, since compute_ring_layout bounds the data bytes alone. Segments
// of 29 bytes hold one data byte each: 2^62 of them pass there with a ring length of 2^62, yet 29
// * 2^62 does not fit in 64 bits.
Result<std::uint64_t> wal_section_size(const RingLayout& layout) {
  std::uint64_t segments = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(layout.segment_size, layout.max_segments, &segments) ||
      __builtin_add_overflow(segments, kWalSectionHeaderLen, &total)) {
    return fail(invalid("WAL section size overflow"));
  }
  return total;
}

WalSectionHeader WalSectionHeader::make(std::uint64_t start_offset, std::uint64_t end_offset, bool is_full) {
  WalSectionHeader h{start_offset, end_offset, 0, is_full};
  // Encodes once with a zero CRC and sums the first 16 bytes, the two offsets. Their flag bits are
  // already in place then, so the checksum protects the valid marker and the full flag as well.
  h.crc = crc32(std::string_view(h.encode()).substr(0, 16));
  return h;
}

std::string WalSectionHeader::encode() const {
  BinaryWriter w(kWalSectionHeaderLen);
  w.u64(start_offset | kWalFlagBit);
  w.u64(end_offset | (is_full ? kWalFlagBit : 0));
  w.u32(crc);
  return w.take();
}

WalSegmentHeader WalSegmentHeader::make(std::uint64_t segment_id, std::uint64_t first_lsn) {
  WalSegmentHeader h{segment_id, first_lsn, 0, kWalVersion, 0};
  // The 22 bytes are magic (4), version (2), segment id (8) and first LSN (8). The reserved field
  // is stored behind the CRC and is not covered by it.
  h.crc = crc32(std::string_view(h.encode()).substr(0, 22));
  return h;
}

std::string WalSegmentHeader::encode() const {
  BinaryWriter w(kWalSegmentHeaderLen);
  w.raw(std::string_view(kWalMagic.data(), kWalMagic.size()));
  w.u16(version);
  w.u64(segment_id);
  w.u64(first_lsn);
  w.u32(crc);
  w.u16(reserved);
  return w.take();
}

// One pread may return less than asked for, so the loop goes on from what it has. An interrupted
// call is repeated, and a return of zero means the file ended early. The buffer is allocated at
// full length up front, so `len` should be bounded before the call.
Result<std::string> wal_read_at(int fd, std::uint64_t offset, std::uint64_t len) {
  if (!fits_off_t(offset, len)) return fail(Error::Io{IoError::from_errno(EOVERFLOW)});
  std::string out(len, '\0');
  std::uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    if (n == 0) return fail(Error::Io{IoError::other("failed to fill whole buffer")});
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

// Not atomic: when a later pwrite fails, the bytes of the earlier ones are already in the file.
// Empty data succeeds without a write.
Result<void> wal_write_at(int fd, std::uint64_t offset, std::string_view data) {
  if (!fits_off_t(offset, data.size())) return fail(Error::Io{IoError::from_errno(EOVERFLOW)});
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    if (n == 0) return fail(Error::Io{IoError::other("failed to write whole buffer")});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<WalSectionHeader> load_section_header(int fd) {
  auto bytes = wal_read_at(fd, 0, kWalSectionHeaderLen);
  if (!bytes) return fail(bytes.error());
  std::uint64_t start = read_le(*bytes, 0, 8);
  std::uint64_t end = read_le(*bytes, 8, 8);
  auto crc = static_cast<std::uint32_t>(read_le(*bytes, 16, 4));
  // Tested before the CRC, so that a header whose marker was never written is reported as such and
  // not as a checksum mismatch.
  if ((start & kWalFlagBit) == 0) return fail(invalid("WAL section header valid marker missing"));
  if (crc32(std::string_view(*bytes).substr(0, 16)) != crc) return fail(Error::ChecksumMismatch{});
  // The flags are stripped only now because the CRC was taken over the stored form. The offsets
  // are not compared with the ring's length, which this function is not given.
  return WalSectionHeader{start & ~kWalFlagBit, end & ~kWalFlagBit, crc, (end & kWalFlagBit) != 0};
}

namespace {

// A failed read is passed on as it is, while bad contents become CorruptedSegment with the
// segment's index, so callers can tell an I/O failure from damage.
Result<WalSegmentHeader> read_segment_header_impl(int fd, std::uint64_t segment_size, std::uint64_t index,
                                                  bool allow_legacy) {
  auto bytes = wal_read_at(fd, kWalSectionHeaderLen + index * segment_size, kWalSegmentHeaderLen);
  if (!bytes) return fail(bytes.error());
  auto corrupted = [index](const Error& inner) {
    return fail(Error::CorruptedSegment{index, fmt::format("WAL segment header invalid: {}", inner.message())});
  };
  if (std::memcmp(bytes->data(), kWalMagic.data(), kWalMagic.size()) != 0) {
    return corrupted(invalid("WAL magic mismatch"));
  }
  WalSegmentHeader h;
  h.version = static_cast<std::uint16_t>(read_le(*bytes, 4, 2));
  h.segment_id = read_le(*bytes, 6, 8);
  h.first_lsn = read_le(*bytes, 14, 8);
  h.crc = static_cast<std::uint32_t>(read_le(*bytes, 22, 4));
  h.reserved = static_cast<std::uint16_t>(read_le(*bytes, 26, 2));
  // Strict reading takes version 2 alone; tolerant reading takes 0, 1 and 2, and a newer version
  // fails in both. Testing this ahead of the CRC names an unsupported version even when the
  // checksum would not match either.
  if (allow_legacy ? h.version > kWalVersion : h.version != kWalVersion) {
    return corrupted(invalid(fmt::format("unsupported WAL version: {}", h.version)));
  }
  if (crc32(std::string_view(*bytes).substr(0, 22)) != h.crc) return corrupted(Error::ChecksumMismatch{});
  return h;
}

}  // namespace

Result<WalSegmentHeader> read_segment_header(int fd, std::uint64_t segment_size, std::uint64_t index) {
  return read_segment_header_impl(fd, segment_size, index, false);
}

Result<WalSegmentHeader> read_segment_header_allow_legacy(int fd, std::uint64_t segment_size, std::uint64_t index) {
  return read_segment_header_impl(fd, segment_size, index, true);
}

// Reads in runs that stop at each segment's end, since a segment header lies between neighbouring
// data areas. With 3 segments of 100 data bytes, 50 bytes from offset 280 become 20 bytes from
// segment 2 and 30 from the start of segment 0. `offset` must be below ring_len, and a `count`
// above ring_len would go round and return bytes twice.
Result<std::string> read_ring_bytes(int fd, std::uint64_t offset, std::uint64_t count, const RingLayout& layout) {
  std::string out;
  out.reserve(count);
  std::uint64_t at = offset;
  while (out.size() < count) {
    std::uint64_t k = std::min(count - out.size(), layout.segment_data_len - at % layout.segment_data_len);
    auto chunk = wal_read_at(fd, layout.file_offset(at), k);
    if (!chunk) return fail(chunk.error());
    out += *chunk;
    // A run never passes its segment's end, so at + k is at most ring_len and the remainder is
    // zero exactly at the wrap.
    at = (at + k) % layout.ring_len;
  }
  return out;
}

// Low seven bits first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
// Zero still takes one byte.
void encode_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

Result<DecodedVarint> decode_varint(std::string_view in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) return fail(invalid("varint truncated"));
    auto byte = static_cast<std::uint8_t>(in[i]);
    // Nine bytes carry 63 bits, so the tenth can add only bit 63, and a continuation bit on it
    // would mean a value wider than 64 bits.
    if (i == 9) {
      if (byte & 0x80) return fail(invalid("varint overflow"));
      return DecodedVarint{value | (std::uint64_t{byte & 1u} << 63), 10};
    }
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return DecodedVarint{value, i + 1};
  }
  return fail(invalid("varint overflow"));  // not reached: the tenth byte always ends the loop
}

Result<WalOpType> wal_op_type_try_from(std::uint8_t byte) {
  if (byte == 0) return WalOpType::Put;
  if (byte == 1) return WalOpType::Delete;
  return fail(invalid(fmt::format("unknown WAL batch op type: {}", byte)));
}

namespace {

void put_bytes(std::string& out, std::string_view bytes) {
  encode_varint(out, bytes.size());
  out.append(bytes);
}

// Reads a body field by field; every failure names what ran out.
class BodyCursor {
 public:
  // The cursor only views the body, which must outlive it. Byte fields are copied out as strings,
  // so a decoded entry does not depend on the frame's buffer.
  explicit BodyCursor(std::string_view body) : rest_(body) {}

  Result<std::uint64_t> varint() {
    auto v = decode_varint(rest_);
    if (!v) return fail(v.error());
    rest_.remove_prefix(v->length);
    return v->value;
  }
  // A varint length, then that many bytes; `truncated` names the field when they run past the body.
  Result<std::string> bytes(const char* truncated) {
    auto len = varint();
    if (!len) return fail(len.error());
    // Comparing with what remains, before any copy, keeps a damaged length from causing a large
    // allocation.
    if (*len > rest_.size()) return fail(invalid(truncated));
    std::string out(rest_.substr(0, *len));
    rest_.remove_prefix(*len);
    return out;
  }
  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }
  // The body must not be empty. decode guarantees this for the kind byte by its minimum length,
  // and decode_batch tests for it before each operation.
  std::uint8_t take_byte() {
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

 private:
  std::string_view rest_;
};

Result<WalEntry::Body> decode_put(BodyCursor& in) {
  auto key = in.bytes("WAL entry truncated (key)");
  if (!key) return fail(key.error());
  auto value = in.bytes("WAL entry truncated (value)");
  if (!value) return fail(value.error());
  if (!in.empty()) return fail(invalid("WAL entry has trailing bytes after Put"));
  return WalEntry::Put{std::move(*key), std::move(*value)};
}

Result<WalEntry::Body> decode_delete(BodyCursor& in) {
  auto key = in.bytes("WAL entry truncated (key)");
  if (!key) return fail(key.error());
  // A delete still stores a value length, which must be zero; append_body writes that byte.
  auto value_len = in.varint();
  if (!value_len) return fail(value_len.error());
  if (*value_len != 0) return fail(invalid("delete entry must have zero-length value"));
  if (!in.empty()) return fail(invalid("WAL entry has trailing bytes after Delete"));
  return WalEntry::Delete{std::move(*key)};
}

Result<WalEntry::Body> decode_batch(BodyCursor& in) {
  auto count = in.varint();
  if (!count) return fail(count.error());
  WalEntry::Batch batch;
  // Every operation takes at least three bytes; a damaged count must not allocate.
  batch.ops.reserve(std::min<std::uint64_t>(*count, in.remaining() / 3));
  // A wrong count cannot pass: one too high runs into a truncation error, and one too low leaves
  // bytes behind for the check after the loop. With 9 bytes left and a count of a million, room
  // for 3 operations is reserved.
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (in.empty()) return fail(invalid("WAL batch truncated before op type"));
    auto op = wal_op_type_try_from(in.take_byte());
    if (!op) return fail(op.error());
    auto key = in.bytes("WAL batch truncated (key)");
    if (!key) return fail(key.error());
    auto value = in.bytes("WAL batch truncated (value)");
    if (!value) return fail(value.error());
    if (*op == WalOpType::Delete) {
      if (!value->empty()) return fail(invalid("batch delete must have zero-length value"));
      // A delete holds no value at all, while a put of an empty value holds an empty string, so
      // the two stay distinct.
      batch.ops.push_back(WalBatchOp{*op, std::move(*key), std::nullopt});
    } else {
      batch.ops.push_back(WalBatchOp{*op, std::move(*key), std::move(*value)});
    }
  }
  if (!in.empty()) return fail(invalid("WAL batch has trailing unparsed bytes"));
  // Decoding fills `ops` and leaves `writes` null, so a batch logged from a write set does not
  // compare equal to its decoded form.
  return batch;
}

}  // namespace

namespace {

// One operation of a batch as the log stores it: a delete never stores a
// value, whatever it carries, as a stored one would not decode.
struct StoredOp {
  // The views below point into the batch or its write set and are valid only as long as those are
  // unchanged.
  WalOpType op;
  std::string_view key;
  std::string_view value;
};

// Hands each operation of `batch` to `visit`, in order, until one fails:
// the batch's own, or the writes of the set it is logged from.
template <class Visit>
Result<void> each_op(const WalEntry::Batch& batch, Visit&& visit) {
  // A write set takes precedence over `ops`, the same choice as in Batch::size(). If the two
  // differed, the stored count would not match the operations that follow it.
  if (batch.writes) {
    for (const auto& [key, value] : *batch.writes) {
      QUIVEL_TRY(visit(value ? StoredOp{WalOpType::Put, key, *value} : StoredOp{WalOpType::Delete, key, {}}));
    }
    return {};
  }
  for (const WalBatchOp& op : batch.ops) {
    const bool put = op.op == WalOpType::Put;
    // A put without a value is logged with an empty one and comes back from decode as a put of an
    // empty string.
    QUIVEL_TRY(visit(StoredOp{op.op, op.key, put && op.value ? std::string_view(*op.value) : std::string_view()}));
  }
  return {};
}

// An operation up to its value's bytes: its type, its key and the value's length.
void append_op_head(std::string& out, const StoredOp& op) {
  // Kept apart from the value so that encode_frame_with can hand on a large value without copying
  // it.
  out.push_back(static_cast<char>(op.op));
  put_bytes(out, op.key);
  encode_varint(out, op.value.size());
}

void append_op(std::string& out, const StoredOp& op) {
  append_op_head(out, op);
  out.append(op.value);
}

void append_body(std::string& out, const WalEntry::Body& body) {
  // The kind byte is the variant's index, so the order of Body's alternatives is part of the
  // stored format and has to match WalEntry::Kind.
  out.push_back(static_cast<char>(body.index()));
  if (auto* p = std::get_if<WalEntry::Put>(&body)) {
    put_bytes(out, p->key);
    put_bytes(out, p->value);
  } else if (auto* d = std::get_if<WalEntry::Delete>(&body)) {
    put_bytes(out, d->key);
    out.push_back('\0');
  } else {
    const auto& batch = std::get<WalEntry::Batch>(body);
    encode_varint(out, batch.size());
    (void)each_op(batch, [&](const StoredOp& op) -> Result<void> {
      // This visitor cannot fail, which is why the result of each_op is discarded.
      append_op(out, op);
      return {};
    });
  }
}

// Has to agree with encode_varint for every value: 127 takes one byte, 128 two and 16384 three.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

std::size_t bytes_size(std::size_t len) { return varint_size(len) + len; }

// What append_body appends, counted without writing it.
std::size_t body_size(const WalEntry::Body& body) {
  // Starts at one for the kind byte. A put with a 2-byte key and a 300-byte value counts 1 + (1 +
  // 2) + (2 + 300) = 306.
  std::size_t n = 1;
  if (auto* p = std::get_if<WalEntry::Put>(&body)) return n + bytes_size(p->key.size()) + bytes_size(p->value.size());
  if (auto* d = std::get_if<WalEntry::Delete>(&body)) return n + bytes_size(d->key.size()) + 1;
  const auto& batch = std::get<WalEntry::Batch>(body);
  n += varint_size(batch.size());
  (void)each_op(batch, [&](const StoredOp& op) -> Result<void> {
    n += 1 + bytes_size(op.key.size()) + bytes_size(op.value.size());
    return {};
  });
  return n;
}

Result<std::uint64_t> checked_body_size(const WalEntry::Body& body) {
  const std::uint64_t body_len = body_size(body);
  // The frame's 32-bit length field holds the body plus 4 CRC bytes. The largest body let through,
  // 0xFFFFFFFB, gives 0xFFFFFFFF; one byte more would wrap to zero.
  if (body_len >= 0xFFFFFFFCull) return fail(invalid("WAL entry too large"));
  return body_len;
}

void append_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::size_t WalEntry::Batch::size() const { return writes ? writes->size() : ops.size(); }

std::string WalEntry::encode_body() const {
  std::string out;
  append_body(out, body);
  return out;
}

Result<std::uint64_t> wal_frame_size(const WalEntry& entry) {
  QUIVEL_TRY_ASSIGN(const std::uint64_t body_len, checked_body_size(entry.body));
  return kWalFrameHeaderLen + body_len + 4;
}

namespace {

// The frame of `entry` (the LSN, the length, the body, the CRC of
// everything before it), whose body `body_len` counts, built in `out` and
// handed to `flush` a piece at a time, with the count of the batch's
// operations the pieces so far hold: whenever they have filled `out` to
// `piece` bytes, and once at the end, checksum and all. `out` is emptied
// after each but the last, which it still holds. A value of `piece` bytes
// or more (a statement's change record) is handed as a piece of its own,
// straight from the operation and flagged so: copying it would grow `out`
// to its size for one write.
template <class Flush>
Result<void> encode_frame_with(const WalEntry& entry, std::size_t piece, std::uint64_t body_len, std::string& out,
                               Flush&& flush) {
  std::uint32_t crc = 0;
  std::uint64_t handed = 0;
  const auto hand = [&](std::string_view bytes, std::size_t ops_held, bool straight) -> Result<void> {
    // The CRC takes in each piece before it is handed on, in stream order, so no piece has to be
    // read again later.
    crc = crc32_update(crc, bytes);
    handed += bytes.size();
    return flush(bytes, ops_held, straight);
  };
  out.clear();
  append_le(out, entry.lsn, 8);
  // The narrowing loses nothing for a length that has passed checked_body_size.
  append_le(out, static_cast<std::uint32_t>(body_len + 4), 4);
  std::size_t ops_encoded = 0;
  if (const auto* batch = std::get_if<WalEntry::Batch>(&entry.body)) {
    out.push_back(static_cast<char>(WalEntry::Kind::Batch));
    encode_varint(out, batch->size());
    QUIVEL_TRY(each_op(*batch, [&](const StoredOp& op) -> Result<void> {
      // What `out` holds, ending with this operation's head, must go first to keep the bytes in
      // order. That piece does not count the operation, as its value is still to come; the
      // straight piece does. For a small, a large and a small value the counts are 1, 2 and 3, the
      // last piece carrying the checksum.
      if (op.value.size() >= piece) {
        append_op_head(out, op);
        QUIVEL_TRY(hand(out, ops_encoded, false));
        out.clear();
        return hand(op.value, ++ops_encoded, true);
      }
      append_op(out, op);
      ++ops_encoded;
      // Tested after a whole operation is added, so a piece can exceed `piece` by part of that
      // operation.
      if (out.size() < piece) return {};
      QUIVEL_TRY(hand(out, ops_encoded, false));
      out.clear();
      return {};
    }));
  } else {
    // A single put or delete is never split: it goes out whole in the final piece, however long
    // its value.
    append_body(out, entry.body);
  }
  // The length field came from the count made beforehand, so an entry changed between counting and
  // encoding would carry a length that does not fit its body. The checksum is not in `out` yet and
  // is left out of the sum.
  if (handed + out.size() != kWalFrameHeaderLen + body_len) {
    internal_fault("WAL frame body differs from its counted size");
  }
  // The argument is computed before anything is appended, so the checksum covers what `out` still
  // holds but not itself. For the same reason the last piece goes to `flush` directly and not
  // through `hand`.
  append_le(out, crc32_update(crc, out), 4);
  return flush(std::string_view(out), ops_encoded, false);
}

}  // namespace

Result<std::string> WalEntry::encode_frame() const {
  // Counted first, so that a frame of hundreds of thousands of operations
  // is written into one allocation rather than grown into.
  QUIVEL_TRY_ASSIGN(const std::uint64_t size, wal_frame_size(*this));
  std::string out;
  out.reserve(size);
  // With the largest possible piece size nothing is handed on before the end, and as `out` keeps
  // its last piece, it then holds the whole frame. The callback therefore has nothing to do.
  QUIVEL_TRY(encode_frame_with(*this, std::numeric_limits<std::size_t>::max(), size - kWalFrameHeaderLen - 4, out,
                               [](std::string_view, std::size_t, bool) { return Result<void>{}; }));
  return out;
}

Result<void> WalEntry::encode_frame_in_pieces(
    std::size_t piece, std::uint64_t frame_size,
    absl::FunctionRef<Result<void>(std::string_view bytes, std::size_t ops_encoded, bool straight)> emit) const {
  std::string out;
  out.reserve(piece + kWalFrameHeaderLen + 4);
  // `frame_size` must be counted from this same entry in its present state: it fixes the length
  // field in the first piece, and a mismatch is noticed only after earlier pieces have gone to
  // `emit`.
  return encode_frame_with(*this, piece, frame_size - kWalFrameHeaderLen - 4, out, emit);
}

Result<DecodedWalEntry> WalEntry::decode(std::string_view frame) {
  if (frame.size() < kWalFrameHeaderLen) return fail(invalid("buffer too small for WAL entry header"));
  std::uint64_t length = read_le(frame, 8, 4);
  if (frame.size() < length + kWalFrameHeaderLen) return fail(invalid("buffer truncated for WAL entry payload"));
  // The smallest payload is one kind byte and the 4-byte CRC. This also keeps length - 4 below
  // from wrapping.
  if (length < 5) return fail(invalid("WAL entry payload too small"));
  // The length includes the CRC, which therefore starts at 12 + (length - 4) = 8 + length. For a
  // 306-byte body the length is 310, the CRC sits at byte 318 and the frame takes 322 bytes.
  auto stored_crc = static_cast<std::uint32_t>(read_le(frame, 8 + length, 4));
  // Checked before any of the body is parsed, so the errors further down concern bytes that match
  // their checksum.
  if (crc32(frame.substr(0, 8 + length)) != stored_crc) return fail(Error::ChecksumMismatch{});

  BodyCursor in(frame.substr(kWalFrameHeaderLen, length - 4));
  std::uint8_t kind = in.take_byte();
  Result<Body> decoded;
  switch (kind) {
    case static_cast<std::uint8_t>(Kind::Put):
      decoded = decode_put(in);
      break;
    case static_cast<std::uint8_t>(Kind::Delete):
      decoded = decode_delete(in);
      break;
    case static_cast<std::uint8_t>(Kind::Batch):
      decoded = decode_batch(in);
      break;
    default:
      return fail(invalid(fmt::format("unknown WAL entry type: {}", kind)));
  }
  if (!decoded) return fail(decoded.error());
  // Bytes after the frame are ignored, so the input may be longer than one frame; `consumed` tells
  // where the next would begin.
  return DecodedWalEntry{WalEntry{read_le(frame, 0, 8), std::move(*decoded)}, static_cast<std::size_t>(length) + 12};
}

}  // namespace quivel_core
