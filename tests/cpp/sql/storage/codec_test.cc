/*
 * Pins down the byte format of stored rows and the type check on values: rows are encoded,
 * compared with literal bytes, decoded through the different readers and broken on purpose to see
 * which reason comes back. A row is a two-byte little-endian column count, a NULL bitmap, then a
 * tag byte and payload for each column not marked NULL. Small builders produce single-column rows,
 * a row covering the value kinds and a table of damaged rows, which the full and the partial
 * decoders share so that both are held to the same results. The last tests pass values through
 * ensure_type and compare either the conformed value or the mismatch text.
 */
#include "sql/storage/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "storage_test_util.h"

namespace quivel_sql {
namespace {

using testing::error_text;
using testing::unhex;
using testing::hex;

// Reduces a decode to one comparable string: "<ok>" on success, the bare reason for corrupted
// data, and the full message for another kind of error, so an unexpected kind shows up as a text
// difference instead of a null dereference.
std::string corrupted_reason(std::string_view bytes) {
  auto r = RowCodec::decode(bytes);
  if (r) return "<ok>";
  const auto* c = r.error().get_if<StorageError::CorruptedData>();
  return c ? c->reason : r.error().message();
}

// A one-column row holding `payload` under `tag`.
std::string one_column(std::uint8_t tag, std::string_view payload) {
  // Column count 1 as two bytes, then one bitmap byte with no bit set, so the decoder goes on to
  // read a tag. Callers may pass a payload that is cut short or invalid; nothing is checked here.
  std::string row = unhex("01 00 00");
  row.push_back(static_cast<char>(tag));
  row.append(payload);
  return row;
}

std::string u32_le(std::uint32_t v) {
  std::string s;
  // Lowest byte first, whatever the host's byte order: 258 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Literal bytes catch a change that encoder and decoder make together, which a round trip would
// let through. Rows already stored depend on this layout.
TEST(RowCodec, GoldenRows) {
  EXPECT_EQ(hex(RowCodec::encode({})), "00 00");
  EXPECT_EQ(hex(RowCodec::encode({SqlValue::integer(1)})), "01 00 00 01 01 00 00 00");
  // The bitmap byte 01 has its lowest bit set for column 0, which then takes no further bytes; the
  // 07 that follows is the tag of column 1.
  EXPECT_EQ(hex(RowCodec::encode({SqlValue(), SqlValue::boolean(true)})), "02 00 01 07 01");
  EXPECT_EQ(hex(RowCodec::encode({SqlValue::text("ab")})), "01 00 00 05 02 00 00 00 61 62");
  // After tag 0F comes the element count 1, then each element with its own byte length. Inside an
  // array there is no bitmap, so the NULL is a one-byte value holding just tag 00.
  EXPECT_EQ(hex(RowCodec::encode({SqlValue::array({SqlValue()})})), "01 00 00 0F 01 00 00 00 01 00 00 00 00");
  // The coefficient fills 16 bytes in two's complement, so -1 is all FF, and the scale takes one
  // byte after it.
  EXPECT_EQ(hex(RowCodec::encode({DecimalValue{-1, 2}})),
            "01 00 00 0D FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 02");
}

// A row goes after what the buffer holds, in its golden form: rows of the
// common kinds only (written into their exact room) and rows with others.
TEST(RowCodec, EncodeIntoAppends) {
  // Fixes the widths and byte order of the eight-byte kinds: -2 starts with FE, and 1.5, which is
  // 3FF8000000000000 as a double, ends with F8 3F.
  EXPECT_EQ(hex(RowCodec::encode({SqlValue::bigint(-2), SqlValue::float64(1.5)})),
            "02 00 00 02 FE FF FF FF FF FF FF FF 04 00 00 00 00 00 00 F8 3F");
  const std::vector<std::vector<SqlValue>> rows{
      {SqlValue::bigint(7), SqlValue(), SqlValue::text(std::string(300, 'x')), SqlValue::integer(-1),
       SqlValue::float64(2.0), SqlValue::boolean(false), SqlValue(), SqlValue::text(""), SqlValue::bigint(8)},
      {SqlValue::bigint(7), SqlValue::blob("b"), SqlValue::float32(1.0f), SqlValue()},
  };
  for (const auto& row : rows) {
    std::string out = "prefix";
    RowCodec::encode_into(row, out);
    // The text before the row must survive, and the appended bytes must not depend on where in the
    // buffer they start. The decode below skips the six characters of "prefix".
    EXPECT_EQ(out, "prefix" + RowCodec::encode(row));
    auto back = RowCodec::decode(std::string_view(out).substr(6));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, row);
  }
}

TEST(RowCodec, BitmapWidths) {
  // Default-constructed values are NULL, so these rows are a count and a bitmap with no column
  // bytes. Eight columns fill one bitmap byte; the ninth needs a second, where it takes the lowest
  // bit.
  std::vector<SqlValue> eight(8), nine(9);
  EXPECT_EQ(hex(RowCodec::encode(eight)), "08 00 FF");
  EXPECT_EQ(hex(RowCodec::encode(nine)), "09 00 FF 01");
  auto back = RowCodec::decode(RowCodec::encode(nine));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 9u);
}

// Every kind of column, NULL among them, at the edges of their encodings.
std::vector<SqlValue> row_of_every_kind() {
  // A NaN with extra low bits set, so that a codec which replaced it by the standard NaN would be
  // noticed.
  const float nan_payload = std::bit_cast<float>(0x7fc00123u);
  return {
      SqlValue::integer(-7),
      SqlValue::bigint(std::numeric_limits<std::int64_t>::min()),
      SqlValue::float32(nan_payload),
      SqlValue::float64(-0.0),
      SqlValue::text("héllo"),
      SqlValue::blob(std::string("\0\xff", 2)),
      SqlValue::boolean(false),
      SqlValue::Timestamp{-1},
      SqlValue::Vector{{1.5f, -0.0f}},
      SqlValue::Date{-719162},
      SqlValue::Time{86'399'999'999},
      IntervalValue{-1, 2, -3},
      DecimalValue{150, 2},
      SqlValue(),
      SqlValue::array({SqlValue::integer(1), SqlValue(), SqlValue::array({SqlValue::text("x")})}),
      SqlValue::map({MapEntry{SqlValue::text("k"), SqlValue::bigint(2)}, MapEntry{SqlValue::text("k"), SqlValue()}}),
      SqlValue::structure({StructField{"z", SqlValue::integer(1)}, StructField{"a", SqlValue::boolean(true)}}),
  };
}

// Values are compared through their encoded bytes because the NaN in column 2 is unequal even to
// itself. The checks by index rely on the order in row_of_every_kind: 2 is the NaN, 3 the negative
// zero, 12 the decimal, 16 the struct. A new kind inserted before these shifts them.
TEST(RowCodec, RoundTripIsBitExact) {
  std::vector<SqlValue> row = row_of_every_kind();
  auto back = RowCodec::decode(RowCodec::encode(row));
  ASSERT_TRUE(back) << error_text(back);
  ASSERT_EQ(back->size(), row.size());
  EXPECT_EQ(RowCodec::encode(*back), RowCodec::encode(row));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->at(2).get_if<SqlValue::Float>()->value), 0x7fc00123u);
  // Needs signbit, since -0.0 == 0.0 holds and an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(back->at(3).get_if<SqlValue::Double>()->value));
  EXPECT_EQ(back->at(12).get_if<SqlValue::Decimal>()->scale, 2);
  // The struct was built with "z" before "a", so this shows that fields keep their order and are
  // not sorted, unlike the keys of a JSON object.
  EXPECT_EQ(back->at(16).get_if<SqlValue::Struct>()->fields[0].name, "z");
}

TEST(RowCodec, JsonIsParsedOnDecode) {
  auto json = JsonValue::parse(R"({"b":1,"a":[true]})");
  ASSERT_TRUE(json);
  auto back = RowCodec::decode(RowCodec::encode({SqlValue(*json)}));
  ASSERT_TRUE(back);
  // The canonical text has its keys sorted and no spaces, so "a" comes before "b" although the
  // input had them the other way round.
  EXPECT_EQ(back->at(0).get_if<SqlValue::Json>()->text(), R"({"a":[true],"b":1})");

  // Stored bytes in a non-canonical spelling come back canonical.
  std::string text = R"({ "b" : 1 , "a" : 2 })";
  auto loose = RowCodec::decode(one_column(14, u32_le(static_cast<std::uint32_t>(text.size())) + text));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->at(0).get_if<SqlValue::Json>()->text(), R"({"a":2,"b":1})");
}

// NULL can be spelled two ways: by a bitmap bit, as the encoder does for a column, or by tag 0
// under a clear bit. The decoder has to accept both.
TEST(RowCodec, NonNullColumnWithTagZeroIsNull) {
  auto r = RowCodec::decode(unhex("01 00 00 00"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->at(0).is_null());
}

// The reason is the bare text, without the "corrupted data: " that the error's message() puts in
// front.
struct DecodeErrorCase {
  std::string bytes;
  std::string reason;
};

// Rows that fail to decode, each with the reason it names.
std::vector<DecodeErrorCase> decode_error_cases() {
  // Just a length, 16777217, with no payload behind it. The expected reason is the limit and not
  // truncation, so the length has to be checked against the limit before the payload is looked
  // for; otherwise these cases would report the wrong reason.
  const std::string big = u32_le(kMaxTextBytes + 1);
  return {
      {"", "missing column count"},
      {unhex("01"), "missing column count"},
      {unhex("09 00 00"), "missing null bitmap"},
      {unhex("01 00 00"), "missing type tag"},
      {unhex("00 00 00"), "trailing bytes after decoding row"},
      {unhex("01 00 00 12"), "unknown type tag: 0x12"},
      {unhex("01 00 00 FF"), "unknown type tag: 0xff"},
      {one_column(7, unhex("02")), "invalid boolean value: 2"},
      {one_column(7, ""), "truncated Boolean"},
      {one_column(1, unhex("01 00 00")), "truncated Integer value"},
      {one_column(2, unhex("01")), "truncated BigInt value"},
      {one_column(3, ""), "truncated Float value"},
      {one_column(4, ""), "truncated Double value"},
      {one_column(8, ""), "truncated Timestamp value"},
      {one_column(10, ""), "truncated Date value"},
      {one_column(11, ""), "truncated Time value"},
      {one_column(5, unhex("02 00")), "truncated Text length"},
      {one_column(5, unhex("02 00 00 00 61")), "truncated Text payload"},
      {one_column(5, unhex("01 00 00 00 FF")), "invalid UTF-8 in Text"},
      {one_column(5, big), "text length exceeds limit: 16777217"},
      {one_column(6, big), "blob length exceeds limit: 16777217"},
      {one_column(6, unhex("05 00 00 00")), "truncated Blob payload"},
      {one_column(14, big), "JSON length exceeds limit: 16777217"},
      {one_column(14, unhex("01 00 00 00 FF")), "invalid UTF-8 in JSON"},
      {one_column(14, unhex("01 00 00 00 7B")), "invalid JSON payload"},
      {one_column(14, unhex("00 00")), "truncated JSON length"},
      {one_column(9, u32_le(kMaxVectorElements + 1)), "vector length exceeds limit: 4194305"},
      {one_column(9, unhex("02 00 00 00 00 00 80 3F")), "truncated Vector payload"},
      {one_column(12, unhex("00 00 00 00")), "truncated Interval days"},
      {one_column(12, unhex("00 00 00 00 00 00 00 00 00")), "truncated Interval micros"},
      {one_column(13, std::string(16, '\0')), "truncated Decimal scale"},
      {one_column(13, std::string(15, '\0')), "truncated Decimal coefficient"},
      {one_column(15, u32_le(100'001)), "array length exceeds limit: 100001"},
      {one_column(16, u32_le(100'001)), "map length exceeds limit: 100001"},
      {one_column(17, u32_le(100'001)), "struct length exceeds limit: 100001"},
      {one_column(15, unhex("01 00 00 00 05 00 00 00")), "truncated nested value"},
      {one_column(15, unhex("01 00 00 00 05 00")), "truncated nested value length"},
      {one_column(15, unhex("01 00 00 00 00 00 00 00")), "missing nested type tag"},
      {one_column(15, unhex("01 00 00 00 02 00 00 00 00 00")), "trailing nested value bytes"},
      {one_column(16, unhex("01 00 00 00")), "truncated map key length"},
      {one_column(16, unhex("01 00 00 00 01 00 00 00 00")), "truncated map value length"},
      {one_column(16, unhex("01 00 00 00 01 00 00 00 00 01 00 00 00")), "truncated map value"},
      {one_column(17, unhex("01 00 00 00 01 00 00 00")), "truncated struct field name"},
      {one_column(17, unhex("01 00 00 00 01 00 00 00 FF 01 00 00 00 00")), "invalid UTF-8 in struct field name"},
      {one_column(17, unhex("01 00 00 00 01 00 00 00 61")), "truncated struct field length"},
      {one_column(17, unhex("01 00 00 00 01 00 00 00 61 01 00 00 00")), "truncated struct field"},
  };
}

TEST(RowCodec, DecodeErrors) {
  for (const auto& c : decode_error_cases()) {
    // Prints at most the first 24 bytes of the failing row, enough to find its case in the table.
    EXPECT_EQ(corrupted_reason(c.bytes), c.reason) << hex(c.bytes.substr(0, 24));
  }
}


// Decoding some columns gives the full decode with the others NULL, for
// masks of every shape, over a vector that held another row before.
TEST(RowCodec, DecodeColumnsIsTheFullDecodeWithTheOthersNull) {
  // Four more columns follow the seventeen kinds: JSON, a long text, an empty text and a closing
  // NULL. Skipping has to work out the length of each of them to reach the next column.
  std::vector<SqlValue> row = row_of_every_kind();
  row.insert(row.end(), {SqlValue(*JsonValue::parse(R"({"a":[1]})")),
                         SqlValue::text("a text long enough to live on the heap"), SqlValue::text(""), SqlValue()});
  const std::string bytes = RowCodec::encode(row);
  const std::size_t n = row.size();
  // Columns past the end of a mask are read, so the empty mask reads the whole row and the
  // three-entry mask skips just the first three columns. Entries past the end of the row, as in
  // the mask of n + 4, have no effect.
  std::vector<std::vector<bool>> masks = {{}, std::vector<bool>(n, true), std::vector<bool>(n, false),
                                          std::vector<bool>(3, false), std::vector<bool>(n + 4, false)};
  // For each column, one mask reads it alone and another skips it alone, so a wrong step over any
  // single kind disturbs the columns after it.
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<bool> only(n, false);
    only[i] = true;
    masks.push_back(only);
    std::vector<bool> all_but(n, true);
    all_but[i] = false;
    masks.push_back(all_but);
  }
  // Alternates reading and skipping within a row: step 2 reads columns 0, 2, 4 and so on, step 3
  // reads 0, 3, 6 and so on.
  for (std::size_t step : {2, 3}) {
    std::vector<bool> every(n, false);
    for (std::size_t i = 0; i < n; i += step) every[i] = true;
    masks.push_back(every);
  }
  for (const auto& mask : masks) {
    std::vector<SqlValue> expected = row;
    for (std::size_t i = 0; i < std::min(n, mask.size()); ++i) {
      // The bound on i leaves columns beyond the mask with their values, in line with how a short
      // mask is read.
      if (!mask[i]) expected[i] = SqlValue();
    }
    // Two leftover values, fewer than the row has columns: the decoder must both overwrite old
    // slots and add new ones.
    std::vector<SqlValue> out = {SqlValue::text("a text the row before left, long enough for the heap"),
                                 SqlValue::integer(3)};
    // The second pass decodes over the result of the first, so slots now hold values of the same
    // kinds as well as NULLs.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(RowCodec::decode_columns_into(bytes, mask, out));
      // Compared by their bytes: a NaN is equal to nothing.
      EXPECT_EQ(hex(RowCodec::encode(out)), hex(RowCodec::encode(expected)))
          << "mask of " << mask.size() << " pass " << pass;
    }
  }
}

// NULLs at every place of bitmaps one to three bytes wide, row after row
// into one vector: each slot ends as a fresh decode leaves it, whatever
// the row before held there, read or stepped over.
TEST(RowCodec, DecodeColumnsFollowsTheNullBitmapAcrossItsBytes) {
  // Neighbouring columns differ in kind and texts differ in length, so a reader that loses its
  // place by one column gives a visibly different row.
  const auto value_at = [](std::size_t i) {
    switch (i % 4) {
      case 0: return SqlValue::integer(static_cast<std::int32_t>(i));
      case 1: return SqlValue::float64(static_cast<double>(i) / 4);
      case 2: return SqlValue::text(std::string(i + 10, 'q'));
      default: return SqlValue::bigint(-static_cast<std::int64_t>(i));
    }
  };
  std::vector<SqlValue> out;
  // Counts on both sides of each bitmap byte boundary: 8 columns fit in one byte, 9 need two, 17
  // need three.
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 23, 24}) {
    std::vector<bool> odd(n, false);
    for (std::size_t i = 1; i < n; i += 2) odd[i] = true;
    // The empty mask reads every column; the other reads only the odd ones, so with n = 1 it reads
    // nothing.
    for (const std::vector<bool>& mask : {std::vector<bool>{}, odd}) {
      // No NULL, each place NULL alone, then every third place NULL.
      for (std::size_t null_at = 0; null_at <= n + 1; ++null_at) {
        std::vector<SqlValue> row(n);
        for (std::size_t i = 0; i < n; ++i) {
          // A null_at below n names the single NULL column, n matches no column and so leaves the
          // row without a NULL, and n + 1 makes columns 0, 3, 6 and so on NULL.
          const bool is_null = null_at == n + 1 ? i % 3 == 0 : i == null_at;
          if (!is_null) row[i] = value_at(i);
        }
        std::vector<SqlValue> expected = row;
        for (std::size_t i = 0; i < std::min(n, mask.size()); ++i) {
          if (!mask[i]) expected[i] = SqlValue();
        }
        // The vector is deliberately not cleared between rounds. It arrives with the previous
        // row's values and often with another length, and must come out with exactly n slots.
        ASSERT_TRUE(RowCodec::decode_columns_into(RowCodec::encode(row), mask, out));
        EXPECT_EQ(out, expected) << n << " columns, NULL at " << null_at << ", mask of " << mask.size();
      }
    }
  }
}

// A column stepped over is checked as decoding it checks it: a damaged
// row fails with the same reason whichever of its columns are read.
TEST(RowCodec, DecodeColumnsFailsWhereTheFullDecodeFails) {
  for (const auto& c : decode_error_cases()) {
    // These masks have one entry, so they decide only whether the first column is skipped or read;
    // the expected reason is the same for both.
    for (const std::vector<bool>& mask : {std::vector<bool>{false}, std::vector<bool>{true}}) {
      std::vector<SqlValue> out;
      auto r = RowCodec::decode_columns_into(c.bytes, mask, out);
      ASSERT_FALSE(r) << hex(c.bytes.substr(0, 24));
      const auto* corrupted = r.error().get_if<StorageError::CorruptedData>();
      EXPECT_EQ(corrupted ? corrupted->reason : r.error().message(), c.reason) << hex(c.bytes.substr(0, 24));
    }
  }
  // Damage in a column after one stepped over.
  std::string row = RowCodec::encode({SqlValue::text("skipped"), SqlValue::text("\xC3\xA9")});
  // The last two bytes were C3 A9, one two-byte character. C3 FF keeps the length right, so only
  // the UTF-8 check can fail.
  row.back() = '\xFF';
  std::vector<SqlValue> out;
  auto r = RowCodec::decode_columns_into(row, {false, true}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupted data: invalid UTF-8 in Text");
  // The skipped column stays behind as a NULL slot, and the column that failed leaves no slot.
  EXPECT_EQ(out, (std::vector<SqlValue>{SqlValue()}));
}

// One vector decoded into row after row holds each row as a fresh decode
// gives it, whatever kinds and NULLs the row before left in it; a text
// over a text keeps the string's buffer.
// The stored columns of a row are the decoded ones in their bytes: a NULL
// for each NULL, each other column's kind and payload as encoded, across
// the bitmap's bytes; a row the decoder refuses, a kind the reader leaves
// to it and a place past the row give none.
TEST(RowCodec, StoredColumnsAreTheDecodedColumnsInTheirBytes) {
  // Limited to the kinds stored_columns hands out, unlike row_of_every_kind, because a single
  // other kind makes it refuse the whole row. Texts have at least one byte and blobs are zero
  // bytes, so payloads differ in length as well as in content.
  const auto value_at = [](std::size_t i) {
    switch (i % 6) {
      case 0: return SqlValue::integer(-static_cast<std::int32_t>(i));
      case 1: return SqlValue::float64(static_cast<double>(i) / 4);
      case 2: return SqlValue::text(std::string(i + 1, 'q'));
      case 3: return SqlValue::boolean(i % 4 == 1);
      case 4: return SqlValue::blob(std::string(i, '\0'));
      default: return SqlValue::bigint(static_cast<std::int64_t>(i) << 40);
    }
  };
  // The payload a value's encoding gives it, its length left out.
  const auto payload = [](const SqlValue& v) {
    std::string bytes;
    encode_value(v, bytes);
    // Text and blob encodings begin with a four-byte length that a stored column's payload()
    // leaves out; the other kinds here are compared whole.
    return v.is<SqlValue::Text>() || v.is<SqlValue::Blob>() ? bytes.substr(4) : bytes;
  };
  for (std::size_t n : {1, 7, 8, 9, 17}) {
    for (std::size_t null_at = 0; null_at <= n + 1; ++null_at) {
      std::vector<SqlValue> row(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Follows the same scheme for null_at as the bitmap test above, here with the condition
        // turned round: the slot is filled when it is not to be NULL.
        if (null_at == n + 1 ? i % 3 != 0 : i != null_at) row[i] = value_at(i);
      }
      const std::string bytes = RowCodec::encode(row);
      std::vector<std::uint32_t> wanted;
      // Asks for the even places when null_at is even and the odd ones otherwise, in rising order.
      // With n = 1 and null_at = 1 the list is empty, and the call must still succeed.
      for (std::uint32_t i = null_at % 2; i < n; i += 2) wanted.push_back(i);
      std::vector<RowCodec::StoredColumn> out(wanted.size());
      ASSERT_TRUE(RowCodec::stored_columns(bytes, wanted, out)) << n << " " << null_at;
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        const SqlValue& v = row[wanted[k]];
        EXPECT_EQ(out[k].kind, v.kind()) << n << " " << null_at << " " << wanted[k];
        // For a NULL only the kind is compared; its payload is not looked at.
        if (!v.is_null()) {
          EXPECT_EQ(out[k].payload(), payload(v)) << n << " " << null_at << " " << wanted[k];
        }
      }
      // Place n is one past the last column. A single such place fails the call, even though the
      // others in the list are valid.
      wanted.push_back(static_cast<std::uint32_t>(n));
      out.resize(wanted.size());
      EXPECT_FALSE(RowCodec::stored_columns(bytes, wanted, out));
    }
  }
  const std::string good = RowCodec::encode({SqlValue::integer(1), SqlValue::text("ab")});
  std::string bad_utf8 = good;
  bad_utf8.back() = '\xFF';
  std::string tag_zero = good;
  // Offset 3 is the first column's tag: two count bytes and one bitmap byte come before it.
  tag_zero[3] = 0;  // decoded as NULL, left to the decoder
  // Only column 0 is asked for below, yet several of these rows have their trouble in column 1 or
  // after it: a cut or extra last byte, bad UTF-8, a Date, an array. The reader must therefore go
  // through the whole row before it answers, and not stop at the last wanted column.
  const std::vector<std::string> refused = {
      "", good.substr(0, 1), good.substr(0, good.size() - 1), good + "x", bad_utf8, tag_zero,
      RowCodec::encode({SqlValue::integer(1), SqlValue(SqlValue::Date{3})}),
      RowCodec::encode({SqlValue::integer(1), SqlValue::array({SqlValue::integer(1)})})};
  const std::vector<std::uint32_t> first = {0};
  std::vector<RowCodec::StoredColumn> out(1);
  for (const std::string& bytes : refused) EXPECT_FALSE(RowCodec::stored_columns(bytes, first, out)) << hex(bytes);
  // The undamaged row succeeds with the same arguments, so the refusals come from the bytes and
  // not from the call.
  EXPECT_TRUE(RowCodec::stored_columns(good, first, out));
}

TEST(RowCodec, DecodeIntoReusesTheVector) {
  // Each row changes something for the next one: kinds swap places, values turn to NULL and back,
  // the count grows from two to five and drops to zero. Comparing whole vectors also catches slots
  // left over from a longer row.
  const std::vector<std::vector<SqlValue>> rows = {
      {SqlValue::text("a text long enough to live on the heap"), SqlValue::integer(1)},
      {SqlValue::text("short"), SqlValue()},
      {SqlValue::integer(7), SqlValue::text("the kinds swapped"), SqlValue::blob(std::string("\0\1", 2))},
      {SqlValue(), SqlValue::boolean(true), SqlValue::float64(2.5), SqlValue::float32(-1.5f), SqlValue::bigint(-9)},
      {SqlValue::array({SqlValue::text("nested")}), SqlValue::Date{3}, SqlValue::Timestamp{-4}},
      {},
      {SqlValue::text(""), SqlValue::blob("")},
  };
  std::vector<SqlValue> out;
  for (const auto& row : rows) {
    ASSERT_TRUE(RowCodec::decode_into(RowCodec::encode(row), out));
    EXPECT_EQ(out, row);
  }
  ASSERT_TRUE(RowCodec::decode_into(RowCodec::encode({SqlValue::text(std::string(40, 'x'))}), out));
  // Forty characters are more than the usual std::string holds inline, so this points into the
  // heap. The thirty that follow fit in the same capacity, and the unchanged address shows that
  // the string was assigned to and not replaced.
  const char* buffer = out[0].get_if<SqlValue::Text>()->value.data();
  ASSERT_TRUE(RowCodec::decode_into(RowCodec::encode({SqlValue::text(std::string(30, 'y'))}), out));
  EXPECT_EQ(out[0], SqlValue::text(std::string(30, 'y')));
  EXPECT_EQ(out[0].get_if<SqlValue::Text>()->value.data(), buffer);
}

// A column that fails reports what a fresh decode reports, and leaves the
// columns decoded before it.
TEST(RowCodec, DecodeIntoFailureKeepsTheColumnsBefore) {
  std::string row = RowCodec::encode({SqlValue::integer(5), SqlValue::text("\xC3\xA9")});
  row.back() = '\xFF';
  // Three old slots against a row of two columns: after the failure just the decoded integer may
  // remain, with neither the failed slot nor the third one keeping "old".
  std::vector<SqlValue> out = {SqlValue::text("old"), SqlValue::text("old"), SqlValue::text("old")};
  auto r = RowCodec::decode_into(row, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupted data: invalid UTF-8 in Text");
  EXPECT_EQ(out, (std::vector<SqlValue>{SqlValue::integer(5)}));
  // Here the very first column is cut short, so no slot survives, not even the integer kept by the
  // call before.
  ASSERT_FALSE(RowCodec::decode_into(one_column(1, unhex("01 00")), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(RowCodec::decode_into("", out));
  EXPECT_TRUE(out.empty());
}

// Each limit is tested at its exact value, which must decode, and one above it, which must not.
// The encoder writes the oversized values without complaint; the limit is enforced on decoding.
TEST(RowCodec, LengthLimitsAtTheBoundary) {
  std::string text(kMaxTextBytes, 'a');
  auto ok = RowCodec::decode(RowCodec::encode({SqlValue::text(text)}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0).get_if<SqlValue::Text>()->value.size(), kMaxTextBytes);
  text.push_back('a');
  EXPECT_EQ(corrupted_reason(RowCodec::encode({SqlValue::text(text)})), "text length exceeds limit: 16777217");

  std::vector<float> vec(kMaxVectorElements, 0.5f);
  EXPECT_TRUE(RowCodec::decode(RowCodec::encode({SqlValue::Vector{vec}})));
  vec.push_back(0.5f);
  EXPECT_EQ(corrupted_reason(RowCodec::encode({SqlValue::Vector{vec}})), "vector length exceeds limit: 4194305");

  // NULL elements keep this small, at five bytes each: a four-byte length and tag 0.
  std::vector<SqlValue> elems(kMaxNestedElements);
  EXPECT_TRUE(RowCodec::decode(RowCodec::encode({SqlValue::array(elems)})));
  elems.emplace_back();
  EXPECT_EQ(corrupted_reason(RowCodec::encode({SqlValue::array(elems)})), "array length exceeds limit: 100001");
}

// Wraps the integer 1 in the given number of arrays: 0 gives the bare integer, 2 gives [[1]]. Each
// turn moves the value built so far into the new array before assigning it back.
SqlValue nested_arrays(int levels) {
  SqlValue v = SqlValue::integer(1);
  for (int i = 0; i < levels; ++i) v = SqlValue::array({std::move(v)});
  return v;
}

TEST(RowCodec, NestingDepthLimit) {
  // The innermost value lies `levels` below the row column.
  EXPECT_TRUE(RowCodec::decode(RowCodec::encode({nested_arrays(16)})));
  // One array more puts the integer at depth 17. The encoder does not refuse it, so the limit
  // shows only when the row is read back.
  EXPECT_EQ(corrupted_reason(RowCodec::encode({nested_arrays(17)})), "nested value exceeds depth 16");
  // Even a NULL at depth 17 fails: the depth is checked before the tag.
  SqlValue null_deep = SqlValue();
  for (int i = 0; i < 17; ++i) null_deep = SqlValue::array({std::move(null_deep)});
  EXPECT_EQ(corrupted_reason(RowCodec::encode({null_deep})), "nested value exceeds depth 16");
}

// The caller supplies the tag, 5 for text, and the position where the payload starts. Four length
// bytes and two characters move the position to 6; the FF after them is left for the caller and is
// not an error at this level.
TEST(RowCodec, DecodeValueAdvancesPosition) {
  std::string bytes = unhex("02 00 00 00 61 62 FF");
  std::size_t pos = 0;
  auto v = decode_value_depth(5, bytes, pos, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_if<SqlValue::Text>()->value, "ab");
  EXPECT_EQ(pos, 6u);
  std::string nested;
  // The nested form puts a length before the tag, so a NULL takes five bytes: length 1, then tag
  // 0.
  encode_nested(SqlValue(), nested);
  EXPECT_EQ(hex(nested), "01 00 00 00 00");
}

TEST(RowCodec, EncoderDesignLimitIsAnInternalFault) {
  // One more than the two-byte column count can hold, since 65,535 is its largest value. The
  // encoder throws here, whereas bad stored bytes come back as an error result.
  std::vector<SqlValue> wide(65'536);
  EXPECT_THROW(RowCodec::encode(wide), quivel_core::InternalFault);
}

ResolvedType decimal(std::uint8_t p, std::uint8_t s) { return ResolvedType::Decimal{p, s}; }

// Joins both halves of a type mismatch so that one string comparison covers them; an error of
// another kind appears as its message.
std::string mismatch_text(const StorageResult<SqlValue>& r) {
  if (r) return "<ok>";
  const auto* m = r.error().get_if<StorageError::TypeMismatch>();
  return m ? m->expected + " / " + m->got : r.error().message();
}

TEST(EnsureType, DecimalsRescaleToTheDeclaredScale) {
  auto r = ensure_type(DecimalValue{15, 1}, decimal(5, 2));
  ASSERT_TRUE(r);
  // 1.5 is stored as 15 with scale 1; at scale 2 the same number is 150.
  EXPECT_EQ(*r->get_if<SqlValue::Decimal>(), (DecimalValue{150, 2}));
  // The precision is checked after rescaling: 1.50 needs three digits and Decimal(2,2) allows two.
  // The message shows the rescaled value.
  EXPECT_EQ(mismatch_text(ensure_type(DecimalValue{15, 1}, decimal(2, 2))), "Decimal(2,2) / 1.50");
  // 2^125 is about 4.25e37, which fits in 128 bits and has 38 digits. Multiplying by 10^10 to
  // reach scale 10 goes past the Int128 range of about 1.7e38, so the expected text names the
  // overflow and not a value.
  const Int128 huge = static_cast<Int128>(1) << 125;
  EXPECT_EQ(mismatch_text(ensure_type(DecimalValue{huge, 0}, decimal(38, 10))), "Decimal(38,10) / Decimal overflow");
}

TEST(EnsureType, MismatchTable) {
  const ResolvedType vec3 = ResolvedType::Vector{3, ast::VectorMetric::L2};
  struct Case {
    SqlValue value;
    ResolvedType type;
    std::string want;  // "<ok>" or "expected / got"
  };
  // There is no implicit widening: an Integer is refused for BigInt and a Float for Double.
  // Failures inside a container name the inner types, as with "Integer / Text" for an array
  // element. A struct with the wrong number of fields reports "Struct / Struct", while a wrong
  // field name reports the two names. Vector dimensions appear only when the declared type is a
  // vector too.
  const Case cases[] = {
      {SqlValue(), ResolvedType::Integer{}, "<ok>"},
      {SqlValue::integer(1), ResolvedType::Integer{}, "<ok>"},
      {SqlValue::integer(1), ResolvedType::BigInt{}, "BigInt / Integer"},
      {SqlValue::float32(1), ResolvedType::Double{}, "Double / Float"},
      {SqlValue::text("x"), ResolvedType::Blob{}, "Blob / Text"},
      {SqlValue::Vector{{1, 2, 3}}, vec3, "<ok>"},
      {SqlValue::Vector{{1, 2}}, vec3, "Vector(dim=3) / Vector(dim=2)"},
      {SqlValue::Vector{{1, 2}}, ResolvedType::Text{}, "Text / Vector"},
      {SqlValue::array({SqlValue::integer(1), SqlValue::text("x")}), ResolvedType::array(ResolvedType::Integer{}),
       "Integer / Text"},
      {SqlValue::map({MapEntry{SqlValue(), SqlValue::integer(1)}}),
       ResolvedType::map(ResolvedType::Text{}, ResolvedType::Integer{}), "non-NULL map key / Null"},
      {SqlValue::map({MapEntry{SqlValue::text("k"), SqlValue::bigint(1)}}),
       ResolvedType::map(ResolvedType::Text{}, ResolvedType::Integer{}), "Integer / BigInt"},
      {SqlValue::structure({StructField{"a", SqlValue::integer(1)}}),
       ResolvedType::Struct{{{"a", ResolvedType::Integer{}}, {"b", ResolvedType::Integer{}}}}, "Struct / Struct"},
      {SqlValue::structure({StructField{"b", SqlValue::integer(1)}}),
       ResolvedType::Struct{{{"a", ResolvedType::Integer{}}}}, "a / b"},
      {SqlValue::integer(1), ResolvedType::Null{}, "Null / Integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(mismatch_text(ensure_type(c.value, c.type)), c.want) << c.value;
}

// The conversion reaches inside containers: 1 with scale 0 becomes 1000 with scale 3 within the
// array, and the NULL beside it passes through unchanged.
TEST(EnsureType, ConformsNestedDecimals) {
  auto r = ensure_type(SqlValue::array({DecimalValue{1, 0}, SqlValue()}), ResolvedType::array(decimal(10, 3)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get_if<SqlValue::Array>()->elements[0].get_if<SqlValue::Decimal>(), (DecimalValue{1000, 3}));
  EXPECT_TRUE(r->get_if<SqlValue::Array>()->elements[1].is_null());
}

}  // namespace
}  // namespace quivel_sql
