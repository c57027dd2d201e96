/*
 * Holds the log's byte format to exact values: ring addressing, varints, entry frames, and the
 * section and segment headers. Expected bytes are written as hex and errors in full, so a change
 * to the encoding or to the order of checks shows up. Entries built by put and batch are encoded,
 * decoded again, measured with wal_frame_size and rebuilt from the pieces a callback receives;
 * these ways must agree. Malformed bodies go through frame_of, which gives them a matching
 * checksum, because the decoder compares that before it reads a body.
 */
#include "core/lsm/wal_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/kv/write_set.h"
#include "core/lsm/wal_frame_size.h"

namespace quivel_core {
namespace {

// Two uppercase digits a byte with single spaces between, so the bytes of 300 as a varint print as
// "AC 02". Taking each byte as unsigned keeps c >> 4 within 0..15; a signed char of 0x80 or more
// could index before the digits.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string varint(std::uint64_t v) {
  std::string out;
  encode_varint(out, v);
  return out;
}

template <class T>
std::string error_text(const Result<T>& r) {
  // Success turns into the text "<ok>", so a case that should fail but does not is reported as a
  // plain text mismatch instead of reading an error that is not there.
  return r ? std::string("<ok>") : r.error().message();
}

TEST(WalRingLayout, ChecksInOrder) {
  struct Case {
    std::uint64_t segment_size;
    std::uint64_t max_segments;
    const char* error;
  };
  // A segment must be longer than its 28-byte header, so 28 itself is refused. The last two rows
  // differ in kind: the first product does not fit 64 bits at all, while two segments of 2^62 data
  // bytes make 2^63, which fits but is one past what an offset can encode.
  const Case cases[] = {
      {64, 0, "invalid format: max_segments must be >= 1"},
      {28, 0, "invalid format: max_segments must be >= 1"},  // the count is checked first
      {28, 8, "invalid format: WAL segment size too small for segment header"},
      {0, 1, "invalid format: WAL segment size too small for segment header"},
      {std::numeric_limits<std::uint64_t>::max(), 2, "invalid format: WAL ring length overflow"},
      {(std::uint64_t{1} << 62) + 28, 2, "invalid format: WAL ring length exceeds offset encoding capacity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(compute_ring_layout(c.segment_size, c.max_segments)), c.error) << c.segment_size;
  }
  // One byte a segment less than the refused size: 2^62 + 27 minus the 28-byte header is 2^62 - 1
  // data bytes, and twice that is 2^63 - 2.
  auto largest = compute_ring_layout((std::uint64_t{1} << 62) + 27, 2);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->ring_len, (std::uint64_t{1} << 63) - 2);
}

TEST(WalRingLayout, AddressingSkipsSegmentHeaders) {
  auto one_byte = compute_ring_layout(29, 4);
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(one_byte->segment_data_len, 1u);
  EXPECT_EQ(one_byte->ring_len, 4u);
  // Ring offsets count data bytes only. Offset 0 lies behind the 20-byte section header and the
  // first 28-byte segment header, at 48; with one data byte a segment, offset 3 is already in the
  // fourth segment, at 20 + 87 + 28 = 135.
  EXPECT_EQ(one_byte->file_offset(0), 48u);
  EXPECT_EQ(one_byte->file_offset(3), 20u + 3 * 29 + 28);

  auto layout = *compute_ring_layout(128, 3);
  EXPECT_EQ(layout.segment_data_len, 100u);
  EXPECT_EQ(layout.ring_len, 300u);
  // Offset 99 is the last data byte of the first segment, at 147. Offset 100 lands at 176, not
  // 148, since the second segment's header lies between them; a run of bytes crossing that point
  // is not contiguous in the file.
  EXPECT_EQ(layout.file_offset(99), 20u + 28 + 99);
  EXPECT_EQ(layout.file_offset(100), 20u + 128 + 28);
  EXPECT_EQ(layout.segment_header_offset(2), 20u + 256);
  EXPECT_EQ(*wal_section_size(layout), 20u + 384);
}

TEST(WalRingLayout, SectionSizeOverflow) {
  // The ring fits the offset encoding, the headers on top of it do not fit u64.
  RingLayout layout{29, 1, std::uint64_t{1} << 62, std::uint64_t{1} << 62};
  // Segments of 29 bytes, 2^62 of them, take 29 * 2^62 bytes, more than seven times 2^64, although
  // their data is only 2^62. The layout itself is accepted, as the next line shows, so the
  // overflow surfaces only when the section's size is asked for.
  EXPECT_EQ(error_text(wal_section_size(layout)), "invalid format: WAL section size overflow");
  EXPECT_EQ(error_text(compute_ring_layout(29, std::uint64_t{1} << 62)), "<ok>");
}

TEST(WalVarint, GoldenEncodings) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  // Seven bits a byte, lowest first, with the top bit set while more follow. For 300 the low seven
  // bits are 0x2C, stored as AC, and 300 >> 7 leaves 02. The rows sit on both sides of each length
  // change tested, and 2^63 needs a tenth byte for its single top bit.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    std::string encoded = varint(c.value);
    EXPECT_EQ(hex(encoded), c.bytes) << c.value;
    // The bytes behind the varint must be left alone: the length returned is what a caller
    // advances by to reach the next field.
    auto decoded = decode_varint(encoded + "tail");
    ASSERT_TRUE(decoded) << c.value;
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->length, encoded.size());
  }
}

TEST(WalVarint, DecodeEdges) {
  // Nine bytes of 0x80 say "more follows" and carry only zero bits, so the result depends on the
  // tenth byte alone, whose lowest bit is bit 63 of the value.
  auto tenth = [](char last) { return std::string(9, '\x80') + last; };
  auto top = decode_varint(tenth('\x01'));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->value, std::uint64_t{1} << 63);
  EXPECT_EQ(top->length, 10u);
  // Of a tenth byte only its lowest bit counts.
  EXPECT_EQ(decode_varint(tenth('\x7E'))->value, 0u);

  // A tenth byte that still says "more follows" is an overflow, whatever its other bits. Input
  // that ends while another byte is due is truncated instead, even after nine bytes of 0xFF,
  // because the tenth was never seen.
  EXPECT_EQ(error_text(decode_varint(tenth('\x80'))), "invalid format: varint overflow");
  EXPECT_EQ(error_text(decode_varint(tenth('\xFF'))), "invalid format: varint overflow");
  EXPECT_EQ(error_text(decode_varint("")), "invalid format: varint truncated");
  EXPECT_EQ(error_text(decode_varint("\x80")), "invalid format: varint truncated");
  EXPECT_EQ(error_text(decode_varint(std::string(9, '\xFF'))), "invalid format: varint truncated");
  // A non-shortest form still decodes.
  EXPECT_EQ(decode_varint(std::string("\x81\x00", 2))->value, 1u);
}

TEST(WalOpType, TryFrom) {
  EXPECT_EQ(*wal_op_type_try_from(0), WalOpType::Put);
  EXPECT_EQ(*wal_op_type_try_from(1), WalOpType::Delete);
  EXPECT_EQ(error_text(wal_op_type_try_from(2)), "invalid format: unknown WAL batch op type: 2");
  EXPECT_EQ(error_text(wal_op_type_try_from(255)), "invalid format: unknown WAL batch op type: 255");
}

WalEntry put(std::uint64_t lsn, std::string key, std::string value) {
  return WalEntry{lsn, WalEntry::Put{std::move(key), std::move(value)}};
}

WalEntry batch(std::uint64_t lsn, std::vector<WalBatchOp> ops) {
  return WalEntry{lsn, WalEntry::Batch{std::move(ops)}};
}

TEST(WalEntryCodec, GoldenBodies) {
  struct Case {
    WalEntry entry;
    const char* body;
  };
  // A body is a type byte (0 put, 1 delete, 2 batch), then key length, key, value length and
  // value. A batch has a count and then its operations, each with a type byte of its own. In the
  // two-operation row, 02 02 opens a batch of two, 00 01 61 02 78 79 puts "a" as "xy", and 01 01
  // 62 00 deletes "b".
  const Case cases[] = {
      {put(1, "k", "v"), "00 01 6B 01 76"},
      {put(1, "k", ""), "00 01 6B 00"},
      {WalEntry{1, WalEntry::Delete{"ab"}}, "01 02 61 62 00"},
      {batch(1, {}), "02 00"},
      {batch(1, {{WalOpType::Put, "a", "xy"}, {WalOpType::Delete, "b", std::nullopt}}),
       "02 02 00 01 61 02 78 79 01 01 62 00"},
      // A put without a value stores length 0; a delete never stores one.
      {batch(1, {{WalOpType::Put, "a", std::nullopt}, {WalOpType::Delete, "b", "junk"}}),
       "02 02 00 01 61 00 01 01 62 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.entry.encode_body()), c.body);
}

TEST(WalEntryCodec, GoldenFrame) {
  auto frame = put(0x0102030405060708ull, "k", "v").encode_frame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 5u + kWalFrameOverhead);
  // The LSN takes 8 bytes and the length 4, both little-endian, and the 5-byte body follows, 17 in
  // all. The length field reads 9 because it counts the 4 checksum bytes after the body as well.
  EXPECT_EQ(hex(frame->substr(0, 17)), "08 07 06 05 04 03 02 01 09 00 00 00 00 01 6B 01 76");
  // The checksum covers the LSN and the length as well as the body, so damage to either of them is
  // noticed too.
  std::uint32_t crc = crc32(std::string_view(*frame).substr(0, 17));
  std::string crc_bytes{static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                        static_cast<char>(crc >> 24)};
  EXPECT_EQ(frame->substr(17), crc_bytes);
}

TEST(WalEntryCodec, RoundTrips) {
  // The puts in the batch all have a value, "" being one. A put with nullopt is written as length
  // 0 and comes back as "", so it would not compare equal to what went in.
  const WalEntry entries[] = {
      put(7, "key", std::string(300, 'v')),
      put(8, std::string("\0\xFF", 2), ""),
      WalEntry{9, WalEntry::Delete{"gone"}},
      batch(10, {}),
      batch(11, {{WalOpType::Put, "a", ""}, {WalOpType::Delete, "b", std::nullopt}, {WalOpType::Put, "c", "3"}}),
  };
  for (const auto& e : entries) {
    auto frame = e.encode_frame();
    ASSERT_TRUE(frame);
    // More bytes follow the frame, as in a log; decoding must stop at the frame's own end and
    // report it in consumed.
    auto decoded = WalEntry::decode(*frame + "next frame");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->entry, e);
    EXPECT_EQ(decoded->consumed, frame->size());
  }
  // An empty value stays a put, in a batch too.
  auto p = WalEntry::decode(*put(1, "k", "").encode_frame());
  ASSERT_TRUE(std::holds_alternative<WalEntry::Put>(p->entry.body));
  auto b = WalEntry::decode(*batch(1, {{WalOpType::Put, "k", std::nullopt}}).encode_frame());
  EXPECT_EQ(std::get<WalEntry::Batch>(b->entry.body).ops[0].value, std::optional<std::string>(""));
}

// A commit checks its frame against the log's free room by the counted
// size, then the writer encodes it: the two must agree, across every
// length where a varint gains a byte and for each kind of body.
TEST(WalEntryCodec, CountedFrameSizeIsTheEncodedOne) {
  std::vector<WalBatchOp> many;
  for (int i = 0; i < 200; ++i) {
    // Covers every mix: each third operation is a delete, some of them with a value that must not
    // be counted, and each fifth has none. Value lengths run up to 199, past the step from one
    // length byte to two at 128, and the count of 200 needs two bytes itself.
    many.push_back({i % 3 == 0 ? WalOpType::Delete : WalOpType::Put, "key" + std::to_string(i),
                    i % 5 == 0 ? std::nullopt : std::optional<std::string>(std::string(i, 'v'))});
  }
  const WalEntry entries[] = {
      put(1, "k", "v"),
      put(2, std::string(127, 'k'), std::string(128, 'v')),
      put(3, std::string(16383, 'k'), std::string(16384, 'v')),
      WalEntry{4, WalEntry::Delete{std::string(128, 'd')}},
      batch(5, {}),
      // A delete's value and a put's missing one are both stored empty.
      batch(6, {{WalOpType::Put, "a", std::nullopt}, {WalOpType::Delete, "b", std::string(300, 'j')}}),
      batch(7, {{WalOpType::Put, std::string(128, 'a'), std::string(127, 'x')}}),
      batch(8, many),
  };
  for (const auto& e : entries) {
    auto frame = e.encode_frame();
    ASSERT_TRUE(frame);
    auto counted = wal_frame_size(e);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, frame->size());
    auto decoded = WalEntry::decode(*frame);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->consumed, frame->size());
    // In pieces, the same bytes: a piece per operation, several, or one.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
      std::string joined;
      std::size_t pieces = 0;
      std::size_t encoded = 0;
      // The callback gets the bytes, the number of operations fully encoded so far, which never
      // goes back, and whether the bytes are a value handed on its own.
      ASSERT_TRUE(e.encode_frame_in_pieces(piece, *counted, [&](std::string_view part, std::size_t ops, bool) -> Result<void> {
        EXPECT_FALSE(part.empty());
        EXPECT_GE(ops, encoded);
        joined.append(part);
        ++pieces;
        encoded = ops;
        return {};
      }));
      EXPECT_EQ(joined, *frame) << "pieces of " << piece;
      const auto* ops = std::get_if<WalEntry::Batch>(&e.body);
      // A lone put or delete has no batch operations to count, so it reports 0 to the end.
      EXPECT_EQ(encoded, ops ? ops->ops.size() : 0);
      if (e.lsn == 8 && piece == 1) {
        // A piece an operation, a second for each value it holds (a value
        // at least a piece long is handed on its own), then the checksum's.
        std::size_t values = 0;
        // Of the 200 operations, 107 are puts with a value (i divisible by neither 3 nor 5), which
        // makes 200 + 107 + 1 = 308 pieces. None is left over for the frame's header, so it
        // travels with the first operation.
        for (const auto& op : many) values += op.op == WalOpType::Put && op.value && !op.value->empty();
        EXPECT_EQ(pieces, many.size() + values + 1);
      }
    }
  }
}

// A piece the writer fails to take ends the encoding with its error.
TEST(WalEntryCodec, PiecesStopAtTheFirstRefusal) {
  std::vector<WalBatchOp> ops;
  for (int i = 0; i < 10; ++i) ops.push_back({WalOpType::Put, "k" + std::to_string(i), std::string(10, 'v')});
  int taken = 0;
  const WalEntry entry = batch(1, ops);
  // Left to finish, this would take 21 pieces: ten operations, ten values and the checksum. The
  // count stopping at 3 shows that nothing, not even the checksum, is offered after a refusal.
  auto stopped = entry.encode_frame_in_pieces(1, *wal_frame_size(entry), [&](std::string_view, std::size_t, bool) -> Result<void> {
    if (++taken == 3) return fail(Error::Io{IoError::other("disk full")});
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(taken, 3);
}

// A value of a piece or more (a statement's change record) is handed as
// its own bytes, flagged, not copied into a piece, and its operation
// counts as encoded only with that piece.
TEST(WalEntryCodec, ALongValueIsHandedStraightFromItsOperation) {
  // The sizes sit around the piece size of 4096 used below: 10 is copied, 5000 is handed on its
  // own, and exactly 4096 is as well, so the limit is inclusive. The delete is long enough too but
  // its value must not appear.
  const std::vector<WalBatchOp> ops = {{WalOpType::Put, "a", std::string(10, 'x')},
                                       {WalOpType::Put, "b", std::string(5000, 'y')},
                                       {WalOpType::Delete, "c", std::string(5000, 'z')},
                                       {WalOpType::Put, "d", std::string(4096, 'w')}};
  const WalEntry entry = batch(3, ops);
  // Addresses have to be compared with the entry's own operations: batch took a copy of ops, so
  // the strings in ops lie elsewhere.
  const auto& held = std::get<WalEntry::Batch>(entry.body).ops;
  struct Piece {
    const char* data;
    std::size_t size;
    std::size_t ops;
    bool straight;
  };
  std::vector<Piece> pieces;
  std::string joined;
  ASSERT_TRUE(entry.encode_frame_in_pieces(4096, *wal_frame_size(entry),
                                           [&](std::string_view part, std::size_t encoded, bool straight) -> Result<void> {
                                             // The pointer is kept only to be compared later; the
                                             // bytes themselves are joined during the call.
                                             pieces.push_back({part.data(), part.size(), encoded, straight});
                                             joined.append(part);
                                             return {};
                                           }));
  EXPECT_EQ(joined, *entry.encode_frame());
  std::vector<std::size_t> straight;
  for (const Piece& p : pieces) {
    bool own = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].value && p.data == held[i].value->data()) {
        own = true;
        EXPECT_EQ(p.size, held[i].value->size());
        // The piece before it holds the operation's key and length, and
        // does not count it yet.
        EXPECT_EQ(p.ops, i + 1);
        // Stepping back one element is valid because a value is never the first piece: the header
        // and the operation's key come before it.
        EXPECT_EQ((&p - 1)->ops, i);
        straight.push_back(i);
      }
    }
    EXPECT_EQ(p.straight, own);
  }
  // The delete's value is never written; the short one is copied.
  EXPECT_EQ(straight, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(pieces.back().ops, ops.size());
}

// A commit's batch logged from its write set, where its writes lie, is the
// frame of the same puts and deletes as operations of their own, in every
// part of the set; a long value is handed straight from the write's bytes.
TEST(WalEntryCodec, ABatchLoggedFromAWriteSetIsTheBatchOfItsWrites) {
  // Keys go in out of order and with different first bytes. A nullopt is a delete, while "" is a
  // put of an empty value, and the two must stay apart in the log.
  WriteSet writes;
  writes.try_emplace(std::string("\x01r2", 3), std::string(20, 'r'));
  writes.try_emplace(std::string("\x00j", 2), "journal");
  writes.try_emplace(std::string("\x02i", 2), "");
  writes.try_emplace(std::string("\x01r1", 3), std::nullopt);
  writes.try_emplace("z", std::string(5000, 'z'));
  std::vector<WalBatchOp> ops;
  // The copy follows the set's own iteration order, not the order of insertion, since the frames
  // can be equal only if both list the writes alike.
  for (const auto& [key, value] : writes) {
    ops.push_back(value ? WalBatchOp{WalOpType::Put, key.str(), value.to_optional()}
                        : WalBatchOp{WalOpType::Delete, key.str(), std::nullopt});
  }
  // The operation list stays empty and the entry points at the set, which must therefore outlive
  // it and stay unchanged between measuring and encoding.
  const WalEntry in_place{9, WalEntry::Batch{{}, &writes}};
  const WalEntry copied = batch(9, ops);
  // The size counts the set's writes, although the entry's own list is empty.
  EXPECT_EQ(std::get<WalEntry::Batch>(in_place.body).size(), 5u);
  EXPECT_EQ(*wal_frame_size(in_place), *wal_frame_size(copied));
  EXPECT_EQ(in_place.encode_body(), copied.encode_body());
  const auto frame = in_place.encode_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, *copied.encode_frame());
  const auto decoded = WalEntry::decode(*frame);
  ASSERT_TRUE(decoded);
  // Decoding always yields operations of their own, so the result is compared with the copied
  // batch and not with the entry that points at the set.
  EXPECT_EQ(decoded->entry, copied);

  std::string joined;
  std::vector<std::size_t> straight_at;
  ASSERT_TRUE(in_place.encode_frame_in_pieces(
      4096, *wal_frame_size(in_place), [&](std::string_view part, std::size_t encoded, bool straight) -> Result<void> {
        if (straight) {
          EXPECT_EQ(part.data(), writes.find("z")->second->data());
          straight_at.push_back(encoded);
        }
        joined.append(part);
        return {};
      }));
  EXPECT_EQ(joined, *frame);
  // Only the value under "z" reaches 4096 bytes. It arrives with a count of 5, so it belongs to
  // the last of the five writes in the set's order.
  EXPECT_EQ(straight_at, (std::vector<std::size_t>{5}));
}

// A frame around `body` with a valid checksum, so the body's own checks are reached.
std::string frame_of(std::string_view body, std::uint64_t lsn = 1) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(lsn >> (8 * i)));
  // The 4 added bytes are the checksum's, which the length field includes.
  std::uint32_t len = static_cast<std::uint32_t>(body.size() + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(len >> (8 * i)));
  out.append(body);
  std::uint32_t crc = crc32(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out;
}

TEST(WalEntryCodec, DecodeErrors) {
  using namespace std::string_literals;
  struct Case {
    std::string frame;
    const char* error;
  };
  // A length of 4 has room for the checksum alone and leaves no byte for the entry's type, so it
  // is refused as too small.
  std::string tiny_len = std::string(8, '\0') + "\x04\x00\x00\x00"s + std::string(4, '\0');
  // The suffix s keeps the zero bytes inside the literals. Eleven bytes are one short of the
  // 12-byte header, and cutting the 21-byte frame to 20 loses one checksum byte. The batch with
  // count FF FF FF FF 0F claims 2^32 - 1 operations and holds none; it is refused at the first
  // missing one.
  const Case cases[] = {
      {std::string(11, '\0'), "invalid format: buffer too small for WAL entry header"},
      {frame_of("\x00\x01k\x01v"s).substr(0, 20), "invalid format: buffer truncated for WAL entry payload"},
      {tiny_len, "invalid format: WAL entry payload too small"},
      {frame_of("\x00\x05k"s), "invalid format: WAL entry truncated (key)"},
      {frame_of("\x00\x01k\x02v"s), "invalid format: WAL entry truncated (value)"},
      {frame_of("\x00\x01k\x01vX"s), "invalid format: WAL entry has trailing bytes after Put"},
      {frame_of("\x00\x01k"s), "invalid format: varint truncated"},
      {frame_of("\x01\x03k"s), "invalid format: WAL entry truncated (key)"},
      {frame_of("\x01\x01k\x01"s), "invalid format: delete entry must have zero-length value"},
      {frame_of("\x01\x01k\x00X"s), "invalid format: WAL entry has trailing bytes after Delete"},
      {frame_of("\x02\x01"s), "invalid format: WAL batch truncated before op type"},
      {frame_of("\x02\x01\x07\x01k\x00"s), "invalid format: unknown WAL batch op type: 7"},
      {frame_of("\x02\x01\x00\x04k"s), "invalid format: WAL batch truncated (key)"},
      {frame_of("\x02\x01\x00\x01k\x03v"s), "invalid format: WAL batch truncated (value)"},
      // The value must fit before a delete's non-zero length is refused.
      {frame_of("\x02\x01\x01\x01k\x05v"s), "invalid format: WAL batch truncated (value)"},
      {frame_of("\x02\x01\x01\x01k\x01v"s), "invalid format: batch delete must have zero-length value"},
      {frame_of("\x02\x00X"s), "invalid format: WAL batch has trailing unparsed bytes"},
      {frame_of("\x02\xFF\xFF\xFF\xFF\x0F"s), "invalid format: WAL batch truncated before op type"},
      {frame_of("\x03"s), "invalid format: unknown WAL entry type: 3"},
      {frame_of("\xC8"s), "invalid format: unknown WAL entry type: 200"},
      {frame_of("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s), "invalid format: varint overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(WalEntry::decode(c.frame)), c.error) << hex(c.frame);
}

TEST(WalEntryCodec, EveryFlippedByteIsRefused) {
  auto entry = batch(3, {{WalOpType::Put, "key", "value"}, {WalOpType::Delete, "old", std::nullopt}});
  std::string frame = *entry.encode_frame();
  for (std::size_t i = 0; i < frame.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = frame;
      // A flip in the length field also shifts where the checksum is looked for. The field holds
      // 23 here: flipping bit 0 makes it 22, still inside the buffer but with the checksum read a
      // byte early, and flipping bit 3 makes it 31, past the end.
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      auto decoded = WalEntry::decode(damaged);
      EXPECT_FALSE(decoded) << "byte " << i << " bit " << bit;
    }
  }
  std::string damaged = frame;
  // Byte 14 follows the 12-byte header, the entry type and the count, so it is the first
  // operation's type, and the flip turns the put into a delete with a value. The body would be
  // refused for that, but the checksum error has to come first.
  damaged[14] ^= 1;
  EXPECT_EQ(error_text(WalEntry::decode(damaged)), "checksum mismatch");
}

TEST(WalHeaders, GoldenSectionHeader) {
  auto h = WalSectionHeader::make(0, 0, false);
  std::string bytes = h.encode();
  // Two 8-byte little-endian words, followed by a checksum over those 16 bytes. The top bit is set
  // in the first word even for 0, while in the second it follows the last argument, so 0 with the
  // bit clear differs from a stored 0.
  EXPECT_EQ(hex(bytes.substr(0, 16)), "00 00 00 00 00 00 00 80 00 00 00 00 00 00 00 00");
  EXPECT_EQ(h.crc, crc32(bytes.substr(0, 16)));
  auto full = WalSectionHeader::make(5, 5, true).encode();
  EXPECT_EQ(hex(full.substr(0, 16)), "05 00 00 00 00 00 00 80 05 00 00 00 00 00 00 80");
}

TEST(WalHeaders, GoldenSegmentHeader) {
  auto h = WalSegmentHeader::make(3, 0x1122);
  std::string bytes = h.encode();
  ASSERT_EQ(bytes.size(), kWalSegmentHeaderLen);
  // The 3 fills bytes 6 to 13 and 0x1122 bytes 14 to 21, both little-endian. The checksum covers
  // these first 22 bytes and takes the next 4; the two zero bytes that fill the header up to 28
  // lie outside it.
  EXPECT_EQ(hex(bytes.substr(0, 22)), "51 57 41 4C 02 00 03 00 00 00 00 00 00 00 22 11 00 00 00 00 00 00");
  EXPECT_EQ(h.crc, crc32(bytes.substr(0, 22)));
  EXPECT_EQ(hex(bytes.substr(26)), "00 00");
}

}  // namespace
}  // namespace quivel_core
