/*
 * Pins the byte format that BinaryWriter produces and BinaryReader accepts, the exact error kinds
 * and texts of failed reads, and the answers of is_valid_utf8. The round trip feeds the writer's
 * output straight to a reader, while the failure cases hand the reader bytes written out by hand.
 * The validator is checked against chosen sequences, then compared with a second, plainer
 * implementation over many generated inputs. The tests share no state.
 */
#include "core/binary_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace quivel_core {
namespace {

using namespace std::string_literals;

TEST(BinaryRecordTest, RoundTripsEveryFieldKind) {
  BinaryWriter w;
  w.u8(0xAB);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ull);
  w.i32(-2);
  w.i64(-3);
  w.f32(1.5f);
  w.f64(-0.25);
  w.boolean(true);
  // The byte 0xFF occurs nowhere in UTF-8, so this shows that bytes() carries arbitrary data
  // without the check that string() makes.
  w.bytes("h\xffi"s);
  w.option_tag(false);
  w.option_tag(true);
  w.variant(2);
  std::string data = w.take();
  // Little-endian at declared widths, lengths as u64.
  EXPECT_EQ(data.substr(1, 2), "\x34\x12"s);
  // The u8 takes offset 0 and the u16 offsets 1 and 2, so the u32 starts at 3: nothing stands
  // between the fields.
  EXPECT_EQ(data.substr(3, 4), "\xEF\xBE\xAD\xDE"s);

  // With no type marks in the data, the reads must repeat the writes in the same order and widths.
  BinaryReader r(data);
  EXPECT_EQ(*r.u8(), 0xAB);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(*r.i32(), -2);
  EXPECT_EQ(*r.i64(), -3);
  EXPECT_EQ(*r.f32(), 1.5f);
  EXPECT_EQ(*r.f64(), -0.25);
  EXPECT_EQ(*r.boolean(), true);
  EXPECT_EQ(*r.bytes(), "h\xffi"s);
  EXPECT_EQ(*r.option_tag(), false);
  EXPECT_EQ(*r.option_tag(), true);
  // The argument is the number of variants, so 2 is the highest index that 3 allows.
  EXPECT_EQ(*r.variant(3), 2u);
  EXPECT_TRUE(r.finish());
}

TEST(BinaryRecordTest, DecodeErrorsCarryTheirTexts) {
  struct Case {
    std::string input;
    std::function<RecordResult<void>(BinaryReader&)> read;
    BinaryRecordError::Kind kind;
    std::string text;
  };
  // Drops the value and keeps the error, so that reads of different result types fit the one
  // signature in Case.
  auto as_void = [](auto r) -> RecordResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The s suffix matters: without it an input would end at its first zero byte. In the UTF-8 case
  // eight bytes give the length 2, then 0xC3 asks for a continuation byte and 0x28 is not one.
  const std::vector<Case> cases = {
      {"\x01\x02"s, [&](BinaryReader& r) { return as_void(r.u32()); }, BinaryRecordError::Kind::EndOfInput,
       "io error: unexpected end of file"},
      {"\x02"s, [&](BinaryReader& r) { return as_void(r.boolean()); }, BinaryRecordError::Kind::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"\x02\0\0\0\0\0\0\0\xc3\x28"s, [&](BinaryReader& r) { return as_void(r.string()); },
       BinaryRecordError::Kind::InvalidUtf8, "string is not valid utf8"},
      {"\x05"s, [&](BinaryReader& r) { return as_void(r.option_tag()); }, BinaryRecordError::Kind::InvalidTag,
       "tag for enum is not valid, found 5"},
      {"\x03\0\0\0"s, [&](BinaryReader& r) { return as_void(r.variant(3)); }, BinaryRecordError::Kind::InvalidValue,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"\x01"s, [&](BinaryReader& r) { return r.finish(); }, BinaryRecordError::Kind::TrailingBytes,
       "Slice had bytes remaining after deserialization"},
      // A length past the end must fail on input, not allocate.
      {"\xff\xff\xff\xff\xff\xff\xff\x7f"s, [&](BinaryReader& r) { return as_void(r.bytes()); },
       BinaryRecordError::Kind::EndOfInput, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    BinaryReader r(c.input);
    auto res = c.read(r);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().kind, c.kind);
    EXPECT_EQ(res.error().message, c.text);
  }
}

TEST(BinaryRecordTest, Utf8ValidationRejectsOverlongAndSurrogates) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));          // truncated
}

// Long ASCII runs are checked several bytes at a time, so a bad or a
// multi-byte sequence must be found at every offset within and after them.
TEST(BinaryRecordTest, Utf8ValidationFindsSequencesAtEveryOffsetOfLongAsciiRuns) {
  const std::string ascii(24, 'a');
  // The last offset equals the size, which puts the sequence after the whole run.
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    const auto with = [&](std::string_view inserted) {
      std::string s = ascii;
      s.insert(at, inserted);
      return s;
    };
    EXPECT_TRUE(is_valid_utf8(with("\xc3\xa9")));
    EXPECT_TRUE(is_valid_utf8(with("\xf0\x9f\x98\x80")));
    EXPECT_FALSE(is_valid_utf8(with("\xff")));
    EXPECT_FALSE(is_valid_utf8(with("\x80")));
    EXPECT_FALSE(is_valid_utf8(with("\xc0\xaf")));
    EXPECT_FALSE(is_valid_utf8(with("\xed\xa0\x80")));
  }
  EXPECT_FALSE(is_valid_utf8(ascii + "\xe2\x80"));
  EXPECT_TRUE(is_valid_utf8(ascii));
}

// An oracle written apart from the validator: Unicode's table of the
// well-formed byte sequences (Table 3-7), a byte at a time.
bool utf8_by_table(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c <= 0x7F) {
      ++i;
      continue;
    }
    // Only the second byte's range ever narrows, depending on the lead byte; later bytes may be
    // anything from 0x80 to 0xBF.
    unsigned second_low = 0x80, second_high = 0xBF;
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      // A lower second byte would encode a value below U+0800, which fits in two bytes.
      len = 3, second_low = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      // From 0xA0 on, the second byte would give the surrogates, U+D800 to U+DFFF.
      len = 3, second_high = 0x9F;
    } else if (c == 0xF0) {
      len = 4, second_low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, second_high = 0x8F;
    } else {
      // Lands here for 0x80 to 0xC1 and 0xF5 to 0xFF, none of which can start a sequence.
      return false;
    }
    // The length test comes first, so that p[i + 1] is read only when it exists.
    if (n - i < len || p[i + 1] < second_low || p[i + 1] > second_high) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

TEST(BinaryRecordTest, Utf8ValidationAgreesWithTheWellFormedTableAtEveryLengthAndPlace) {
  // These views are built from plain literals and would stop at a zero byte, so none may contain
  // one.
  const std::string_view sequences[] = {
      "\x80",             "\xff",          "\xc3\xa9",     "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xc0\xaf",
      "\xe0\x80\xaf",     "\xed\xa0\x80",  "\xed\x9f\xbf", "\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xc3",
      "\xe2\x80",         "\xf0\x9f\x98",  "\xc3\x28",     "\xf8\x88\x80\x80\x80",
  };
  int valid = 0, invalid = 0;
  for (std::size_t len = 0; len <= 17; ++len) {
    const std::string ascii(len, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii)) << len;
    for (std::string_view seq : sequences) {
      for (std::size_t at = 0; at <= len; ++at) {
        // The sequence in place of the ASCII bytes from `at`, cut at the
        // string's length so that a truncated sequence ends some inputs.
        std::string input = ascii.substr(0, at) + std::string(seq);
        if (input.size() < len) input += ascii.substr(input.size());
        // Only ever cuts, since the input already has this many bytes. With len 3 and at 2, a
        // three-byte sequence makes five bytes and is cut to "aa" and its lead byte; at len
        // itself, one byte of the sequence stays.
        input.resize(std::max(len, at + 1));
        const bool expected = utf8_by_table(input);
        EXPECT_EQ(is_valid_utf8(input), expected) << "length " << input.size() << " at " << at;
        (expected ? valid : invalid)++;
      }
    }
  }
  // Both answers were met, not just one.
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 100);
}

TEST(BinaryRecordTest, CappedReserveLimitsToOneMebibyte) {
  EXPECT_EQ(BinaryReader::capped_reserve(10, 8), 10u);
  // The limit is in bytes, so elements of 8 bytes stop at 1048576 / 8 = 131072, however large the
  // count claimed.
  EXPECT_EQ(BinaryReader::capped_reserve(~0ull, 8), (1u << 20) / 8);
}

}  // namespace
}  // namespace quivel_core
