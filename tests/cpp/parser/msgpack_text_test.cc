/*
 * Checks the text, the error messages and the minimality findings against literal bytes written in
 * hex. Tables of input and expected output drive parameterized tests for plain values, span
 * skipping and malformed input. Separate tests cover inputs too long to spell out, such as the
 * nesting limit and containers of 65536 entries, which small repeat and filler helpers build. The
 * minimality tests set accepted boundary values against values that sit in a form one step too
 * wide.
 */
#include "parser/msgpack_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace quivel_parser::testing {
namespace {

using quivel_test::unhex;

// Both fields are C strings, so a backslash or quote in the expected text has to be escaped for
// C++ or put in a raw string.
struct TextCase {
  const char* hex;
  const char* text;
};

class TextTable : public ::testing::TestWithParam<TextCase> {};

// The inputs need not be minimal: d0 05 is read as 5 although a fixint would do. Reading a form
// and judging its size are separate checks.
TEST_P(TextTable, PrintsEveryForm) {
  const auto& c = GetParam();
  EXPECT_EQ(msgpack_text(unhex(c.hex)), c.text) << c.hex;
  // Documents without a "span" key read the same either way.
  EXPECT_EQ(msgpack_text(unhex(c.hex), false), c.text) << c.hex;
}

// The bytes ff and e0 are the two ends of the negative fixint range. -0.0 and 2.0 show the added
// ".0", while 1e+21 is left alone because of its exponent. The last row shows that a float32
// prints the digits of its value widened to double, followed by f.
INSTANTIATE_TEST_SUITE_P(
    Scalars, TextTable,
    ::testing::Values(
        TextCase{"c0", "nil"}, TextCase{"c2", "false"}, TextCase{"c3", "true"},
        TextCase{"00", "0"}, TextCase{"7f", "127"}, TextCase{"ff", "-1"}, TextCase{"e0", "-32"},
        TextCase{"cc ff", "255"}, TextCase{"cd ff ff", "65535"}, TextCase{"ce ff ff ff ff", "4294967295"},
        TextCase{"cf 7f ff ff ff ff ff ff ff", "9223372036854775807"},
        TextCase{"cf ff ff ff ff ff ff ff ff", "18446744073709551615"},
        TextCase{"d0 80", "-128"}, TextCase{"d0 05", "5"}, TextCase{"d1 80 00", "-32768"},
        TextCase{"d1 01 00", "256"}, TextCase{"d2 80 00 00 00", "-2147483648"},
        TextCase{"d3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
        TextCase{"d3 ff ff ff ff ff ff ff fe", "-2"},
        TextCase{"cb 3f f8 00 00 00 00 00 00", "1.5"}, TextCase{"cb 40 00 00 00 00 00 00 00", "2.0"},
        TextCase{"cb 40 59 00 00 00 00 00 00", "100.0"}, TextCase{"cb 3f b9 99 99 99 99 99 9a", "0.1"},
        TextCase{"cb 7e 37 e4 3c 88 00 75 9c", "1e+300"}, TextCase{"cb 44 4b 1a e4 d6 e2 ef 50", "1e+21"},
        TextCase{"cb 80 00 2e 05 5c 9a 3f 6c", "-2.5e-310"}, TextCase{"cb 80 00 00 00 00 00 00 00", "-0.0"},
        TextCase{"cb 7f f0 00 00 00 00 00 00", "inf"}, TextCase{"cb ff f0 00 00 00 00 00 00", "-inf"},
        TextCase{"cb 7f f8 00 00 00 00 00 00", "nan"},
        TextCase{"ca 3f c0 00 00", "1.5f"}, TextCase{"ca 40 00 00 00", "2.0f"},
        TextCase{"ca 3d cc cc cd", "0.10000000149011612f"}));

// 0x7e is the last byte printed as itself, and 0x7f is escaped again. The ext type is signed, so
// ff reads as -1 and 80 as -128. In c7 00 05 the length comes before the type, which gives type 5
// with no data.
INSTANTIATE_TEST_SUITE_P(
    Bytes, TextTable,
    ::testing::Values(
        TextCase{"a0", "\"\""}, TextCase{"a3 61 62 63", "\"abc\""},
        TextCase{"a6 22 5c 0a 1f 20 7e", R"("\"\\\x0a\x1f ~")"},
        TextCase{"a3 7f c3 a9", R"("\x7f\xc3\xa9")"}, TextCase{"a2 00 ff", R"("\x00\xff")"},
        TextCase{"d9 03 61 62 63", "\"abc\""}, TextCase{"da 00 01 78", "\"x\""},
        TextCase{"db 00 00 00 01 78", "\"x\""}, TextCase{"d9 00", "\"\""},
        TextCase{"c4 02 00 41", R"(bin"\x00A")"}, TextCase{"c5 00 01 22", R"(bin"\"")"},
        TextCase{"c6 00 00 00 00", R"(bin"")"},
        TextCase{"d4 01 ab", R"(ext(1, "ab"))"}, TextCase{"d5 ff 01 02", R"(ext(-1, "0102"))"},
        TextCase{"d6 02 de ad be ef", R"(ext(2, "deadbeef"))"},
        TextCase{"d7 03 00 01 02 03 04 05 06 07", R"(ext(3, "0001020304050607"))"},
        TextCase{"d8 04 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
                 R"(ext(4, "000102030405060708090a0b0c0d0e0f"))"},
        TextCase{"c7 00 05", R"(ext(5, ""))"}, TextCase{"c8 00 01 7f 00", R"(ext(127, "00"))"},
        TextCase{"c9 00 00 00 02 80 aa bb", R"(ext(-128, "aabb"))"}));

// Keys may be containers: 81 81 a1 6b 01 02 has {k: 1} as its key and 2 as its value. The rows
// with the key spans, a bin key and "span" as a value guard the exact match used for skipping,
// since this table also runs with spans off.
INSTANTIATE_TEST_SUITE_P(
    Containers, TextTable,
    ::testing::Values(
        TextCase{"90", "[]"}, TextCase{"93 01 02 03", "[1, 2, 3]"}, TextCase{"dc 00 02 c0 c3", "[nil, true]"},
        TextCase{"dd 00 00 00 01 a1 78", "[\"x\"]"}, TextCase{"dc 00 00", "[]"},
        TextCase{"92 91 90 80", "[[[]], {}]"}, TextCase{"80", "{}"},
        TextCase{"82 a1 61 01 a1 62 02", "{a: 1, b: 2}"},
        TextCase{"81 a3 5f 41 39 c0", "{_A9: nil}"}, TextCase{"81 a1 37 c0", "{7: nil}"},
        TextCase{"81 a3 61 2d 62 01", "{\"a-b\": 1}"}, TextCase{"81 a0 01", "{\"\": 1}"},
        TextCase{"81 a2 c3 a9 01", R"({"\xc3\xa9": 1})"},
        TextCase{"81 01 02", "{1: 2}"}, TextCase{"81 c4 01 61 01", "{bin\"a\": 1}"},
        TextCase{"81 92 01 02 c0", "{[1, 2]: nil}"}, TextCase{"81 81 a1 6b 01 02", "{{k: 1}: 2}"},
        TextCase{"82 81 a1 6b 01 02 a1 7a 03", "{{k: 1}: 2, z: 3}"},
        TextCase{"81 a1 61 a4 73 70 61 6e", "{a: \"span\"}"},
        TextCase{"81 a5 73 70 61 6e 73 01", "{spans: 1}"}, TextCase{"81 c4 04 73 70 61 6e 01", "{bin\"span\": 1}"},
        TextCase{"de 00 01 a1 6b c2", "{k: false}"}, TextCase{"df 00 00 00 01 a1 6b 90", "{k: []}"},
        TextCase{"92 81 a1 61 91 81 a1 62 80 c0", "[{a: [{b: {}}]}, nil]"}));

// "a4 73 70 61 6e" is the key "span".
struct SpanCase {
  const char* hex;
  const char* with_spans;
  const char* without_spans;
};

class SpanTable : public ::testing::TestWithParam<SpanCase> {};

// Both settings run on the same bytes, so a row also proves that the input holds the entry that is
// then left out.
TEST_P(SpanTable, LeavesOutSpanEntriesOnlyWhenAsked) {
  const auto& c = GetParam();
  EXPECT_EQ(msgpack_text(unhex(c.hex)), c.with_spans) << c.hex;
  EXPECT_EQ(msgpack_text(unhex(c.hex), false), c.without_spans) << c.hex;
}

// In the second row the skipped entry comes first, and the next one must print without a leading
// comma. With two span entries just the braces remain; duplicate keys are neither merged nor
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpanTable,
    ::testing::Values(
        SpanCase{"83 a1 6b a1 78 a4 73 70 61 6e 92 00 05 a1 6e a1 79",
                 "{k: \"x\", span: [0, 5], n: \"y\"}", "{k: \"x\", n: \"y\"}"},
        SpanCase{"82 a4 73 70 61 6e 92 00 05 a1 61 01", "{span: [0, 5], a: 1}", "{a: 1}"},
        SpanCase{"82 a1 61 01 a4 73 70 61 6e 92 00 05", "{a: 1, span: [0, 5]}", "{a: 1}"},
        SpanCase{"81 a4 73 70 61 6e c0", "{span: nil}", "{}"},
        SpanCase{"82 a4 73 70 61 6e 01 a4 73 70 61 6e 02", "{span: 1, span: 2}", "{}"},
        SpanCase{"91 82 a4 73 70 61 6e 01 a1 61 02", "[{span: 1, a: 2}]", "[{a: 2}]"},
        // Spans inside a span's value and inside other values.
        SpanCase{"82 a4 73 70 61 6e 81 a4 73 70 61 6e 01 a1 61 82 a1 62 c3 a4 73 70 61 6e 90",
                 "{span: {span: 1}, a: {b: true, span: []}}", "{a: {b: true}}"},
        // A wider string header still makes the key "span".
        SpanCase{"82 d9 04 73 70 61 6e 01 a1 61 02", "{span: 1, a: 2}", "{a: 2}"}));

// `text` is the whole result, since an error replaces whatever was printed before it.
struct ErrorCase {
  const char* hex;
  const char* text;
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

// One expected text serves three calls. For non_minimal_encoding that works only while the values
// before the fault are in their smallest forms; a wider one would be reported instead and end the
// walk.
TEST_P(ErrorTable, RejectsMalformedInput) {
  const auto& c = GetParam();
  EXPECT_EQ(msgpack_text(unhex(c.hex)), c.text) << c.hex;
  EXPECT_EQ(msgpack_text(unhex(c.hex), false), c.text) << c.hex;
  EXPECT_EQ(non_minimal_encoding(unhex(c.hex)), std::optional<std::string>(c.text)) << c.hex;
}

// An item whose own bytes run out is reported at its start: in 91 91 92 01 a2 78 the string at
// offset 4 declares two bytes and has one. A missing child is reported at the end of the input, as
// in 92 01 with offset 2. The huge array count gets past its header and fails when a sixth element
// is wanted at offset 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTable,
    ::testing::Values(
        ErrorCase{"", "<error: truncated at offset 0>"}, ErrorCase{"cd 00", "<error: truncated at offset 0>"},
        ErrorCase{"cf 00 00 00 00 00 00 00", "<error: truncated at offset 0>"},
        ErrorCase{"cb 00", "<error: truncated at offset 0>"}, ErrorCase{"d9", "<error: truncated at offset 0>"},
        ErrorCase{"a3 61 62", "<error: truncated at offset 0>"},
        ErrorCase{"c7 01", "<error: truncated at offset 0>"}, ErrorCase{"d4 01", "<error: truncated at offset 0>"},
        ErrorCase{"dc 00", "<error: truncated at offset 0>"},
        ErrorCase{"92 01", "<error: truncated at offset 2>"},
        ErrorCase{"82 a1 61 01 a1 62", "<error: truncated at offset 6>"},
        ErrorCase{"91 91 92 01 a2 78", "<error: truncated at offset 4>"},
        ErrorCase{"c0 c0", "<error: trailing bytes at offset 1>"},
        ErrorCase{"93 01 02 03 04", "<error: trailing bytes at offset 4>"},
        ErrorCase{"c1", "<error: reserved byte 0xc1 at offset 0>"},
        ErrorCase{"92 01 c1", "<error: reserved byte 0xc1 at offset 2>"},
        // A "span" value is still read when it is left out of the text.
        ErrorCase{"81 a4 73 70 61 6e c1", "<error: reserved byte 0xc1 at offset 6>"},
        ErrorCase{"81 a4 73 70 61 6e", "<error: truncated at offset 6>"},
        // Declared counts far beyond the input.
        ErrorCase{"dd ff ff ff ff 01 02 03 04 05", "<error: truncated at offset 10>"},
        ErrorCase{"df ff ff ff ff a1 61 01", "<error: truncated at offset 8>"},
        ErrorCase{"db ff ff ff ff 61", "<error: truncated at offset 0>"},
        ErrorCase{"c6 ff ff ff ff", "<error: truncated at offset 0>"},
        ErrorCase{"c9 ff ff ff ff 01 00", "<error: truncated at offset 0>"}));

// A literal passed as `s` is converted up to its first zero byte, so it must not contain one.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

TEST(MsgpackText, NestsUpToOneThousandLevels) {
  // 999 arrays of one element around an empty one make 1000 containers; the empty array counts as
  // a level too.
  const std::string deepest = repeat("\x91", 999) + "\x90";
  EXPECT_EQ(msgpack_text(deepest), repeat("[", 1000) + repeat("]", 1000));
  EXPECT_EQ(non_minimal_encoding(deepest), std::nullopt);

  // The escape \xa1 ends before k, which is not a hex digit. Each map holds a one-byte string key
  // and then the next map, with nil as the innermost value.
  const std::string maps = repeat("\x81\xa1k", 999) + "\xc0";
  EXPECT_EQ(msgpack_text(maps), repeat("{k: ", 999) + "nil" + repeat("}", 999));

  // Depth falls back between siblings, so two 1000-deep halves are fine.
  const std::string half = repeat("\x91", 998) + "\x90";
  // Each half is 999 deep, so the outer array brings the depth to exactly 1000 while either half
  // is open.
  EXPECT_EQ(msgpack_text("\x92" + half + half), "[" + repeat("[", 999) + repeat("]", 999) + ", " +
                                                    repeat("[", 999) + repeat("]", 999) + "]");
}

TEST(MsgpackText, RejectsDeeperNestingWithoutRecursing) {
  // The thousand open arrays take offsets 0 to 999, so the refused one sits at offset 1000.
  const std::string too_deep = repeat("\x91", 1000) + "\x90";
  EXPECT_EQ(msgpack_text(too_deep), "<error: nesting deeper than 1000 at offset 1000>");
  EXPECT_EQ(non_minimal_encoding(too_deep), "<error: nesting deeper than 1000 at offset 1000>");

  // Far past any call stack's depth.
  const std::string abyss = repeat("\x81\xc0", 500000);
  // A level takes two bytes here, a map header and a nil key, so map number 1001 starts at 2 *
  // 1000. The walk ends there and does not get as far as the missing innermost value.
  EXPECT_EQ(msgpack_text(abyss), "<error: nesting deeper than 1000 at offset 2000>");
  EXPECT_EQ(msgpack_text(abyss, false), "<error: nesting deeper than 1000 at offset 2000>");
}

TEST(MsgpackText, ReadsLongStringsAndContainers) {
  const std::string long_text(70000, 'x');
  // 0x00011170 is 70000, more than a 16-bit length can hold, so the 32-bit headers are needed.
  EXPECT_EQ(msgpack_text(unhex("db 00 01 11 70") + long_text), "\"" + long_text + "\"");
  // A zero byte is the fixint 0, hence 70000 one-byte elements.
  EXPECT_EQ(msgpack_text(unhex("dd 00 01 11 70") + std::string(70000, '\0')),
            "[0" + repeat(", 0", 69999) + "]");
}

// Non-minimality tests build documents from a header and a count of filler values.
std::string str_of(const std::string& header, std::size_t n) { return unhex(header) + std::string(n, 'a'); }
// 0xc0 is nil, a whole element in one byte. `n` has to equal the count in the header, or the walk
// ends with a truncation or trailing-bytes error.
std::string array_of(const std::string& header, std::size_t n) { return unhex(header) + std::string(n, '\xc0'); }
// An entry is the fixint 1 followed by nil. The same key repeats, which the walk accepts. A zero
// byte as the key would not work in this literal, since repeat would receive an empty string.
std::string map_of(const std::string& header, std::size_t n) { return unhex(header) + repeat("\x01\xc0", n); }

// Many of these sit at the edge of the range that needs their form: cc 80 is 128, one above the
// positive fixints, d0 df is -33, one below the negative ones, and d1 ff 7f is -129, one below
// int8. Others, such as cd ff ff, are the last value their form can hold. 1.5 would also fit a
// float32 exactly, yet float64 is the accepted form.
TEST(NonMinimalEncoding, AcceptsSmallestForms) {
  const std::vector<std::string> minimal = {
      unhex("c0"), unhex("c2"), unhex("c3"), unhex("00"), unhex("7f"), unhex("cc 80"), unhex("cc ff"),
      unhex("cd 01 00"), unhex("cd ff ff"), unhex("ce 00 01 00 00"), unhex("ce ff ff ff ff"),
      unhex("cf 00 00 00 01 00 00 00 00"), unhex("cf ff ff ff ff ff ff ff ff"), unhex("ff"), unhex("e0"),
      unhex("d0 df"), unhex("d0 80"), unhex("d1 ff 7f"), unhex("d1 80 00"), unhex("d2 ff ff 7f ff"),
      unhex("d2 80 00 00 00"), unhex("d3 ff ff ff ff 7f ff ff ff"), unhex("d3 80 00 00 00 00 00 00 00"),
      unhex("cb 3f f8 00 00 00 00 00 00"), unhex("cb 00 00 00 00 00 00 00 00"),
      str_of("a0", 0), str_of("bf", 31), str_of("d9 20", 32), str_of("d9 ff", 255), str_of("da 01 00", 256),
      str_of("da ff ff", 65535), str_of("db 00 01 00 00", 65536),
      array_of("90", 0), array_of("9f", 15), array_of("dc 00 10", 16), array_of("dc ff ff", 65535),
      array_of("dd 00 01 00 00", 65536),
      map_of("80", 0), map_of("8f", 15), map_of("de 00 10", 16), map_of("de ff ff", 65535),
      map_of("df 00 01 00 00", 65536),
      unhex("93 cc 80 d0 80 82 a1 61 cd 01 00 a1 62 91 e0"),
  };
  for (const auto& bytes : minimal) EXPECT_EQ(non_minimal_encoding(bytes), std::nullopt) << msgpack_text(bytes);
}

// Holds std::string where the tables above use C strings, because the inputs are built at run time
// and contain zero bytes.
struct MinimalityCase {
  std::string bytes;
  std::string finding;
};

// A number is shown in full, a string or container by its header alone, so the filler does not
// appear in the findings. The d3 7f row would be no shorter as a uint64; it is reported because
// non-negative values belong in unsigned forms. In 92 cc 01 the walk stops before it notices the
// missing element, while in 92 01 c1 cc 01 the reserved byte comes before the wide integer.
TEST(NonMinimalEncoding, ReportsEachFormOneStepTooWide) {
  const std::vector<MinimalityCase> cases = {
      {unhex("cc 7f"), "offset 0: 0xcc 0x7f holds 127, which fits a positive fixint"},
      {unhex("cd 00 ff"), "offset 0: 0xcd 0x00 0xff holds 255, which fits a uint8"},
      {unhex("ce 00 00 ff ff"), "offset 0: 0xce 0x00 0x00 0xff 0xff holds 65535, which fits a uint16"},
      {unhex("cf 00 00 00 00 ff ff ff ff"),
       "offset 0: 0xcf 0x00 0x00 0x00 0x00 0xff 0xff 0xff 0xff holds 4294967295, which fits a uint32"},
      {unhex("d0 e0"), "offset 0: 0xd0 0xe0 holds -32, which fits a negative fixint"},
      {unhex("d1 ff 80"), "offset 0: 0xd1 0xff 0x80 holds -128, which fits an int8"},
      {unhex("d2 ff ff 80 00"), "offset 0: 0xd2 0xff 0xff 0x80 0x00 holds -32768, which fits an int16"},
      {unhex("d3 ff ff ff ff 80 00 00 00"),
       "offset 0: 0xd3 0xff 0xff 0xff 0xff 0x80 0x00 0x00 0x00 holds -2147483648, which fits an int32"},
      // Signed forms are for negative values only.
      {unhex("d0 00"), "offset 0: 0xd0 0x00 holds 0, which fits a positive fixint"},
      {unhex("d1 00 ff"), "offset 0: 0xd1 0x00 0xff holds 255, which fits a uint8"},
      {unhex("d2 00 00 ff ff"), "offset 0: 0xd2 0x00 0x00 0xff 0xff holds 65535, which fits a uint16"},
      {unhex("d3 7f ff ff ff ff ff ff ff"),
       "offset 0: 0xd3 0x7f 0xff 0xff 0xff 0xff 0xff 0xff 0xff holds 9223372036854775807, which fits a uint64"},
      {str_of("d9 1f", 31), "offset 0: 0xd9 0x1f holds a string of 31 bytes, which fits a fixstr"},
      {str_of("da 00 ff", 255), "offset 0: 0xda 0x00 0xff holds a string of 255 bytes, which fits a str8"},
      {str_of("db 00 00 ff ff", 65535),
       "offset 0: 0xdb 0x00 0x00 0xff 0xff holds a string of 65535 bytes, which fits a str16"},
      {array_of("dc 00 0f", 15), "offset 0: 0xdc 0x00 0x0f holds an array of 15 elements, which fits a fixarray"},
      {array_of("dd 00 00 ff ff", 65535),
       "offset 0: 0xdd 0x00 0x00 0xff 0xff holds an array of 65535 elements, which fits an array16"},
      {map_of("de 00 0f", 15), "offset 0: 0xde 0x00 0x0f holds a map of 15 entries, which fits a fixmap"},
      {map_of("df 00 00 ff ff", 65535),
       "offset 0: 0xdf 0x00 0x00 0xff 0xff holds a map of 65535 entries, which fits a map16"},
      {unhex("ca 3f c0 00 00"), "offset 0: 0xca is a float32, which the library does not use"},
      {unhex("c4 01 00"), "offset 0: 0xc4 0x01 is a bin8, which the library does not use"},
      {unhex("c5 00 00"), "offset 0: 0xc5 0x00 0x00 is a bin16, which the library does not use"},
      {array_of("dc 00 01", 1), "offset 0: 0xdc 0x00 0x01 holds an array of 1 element, which fits a fixarray"},
      {map_of("de 00 01", 1), "offset 0: 0xde 0x00 0x01 holds a map of 1 entry, which fits a fixmap"},
      {unhex("c7 01 05 00"), "offset 0: 0xc7 0x01 0x05 is an ext8, which the library does not use"},
      {unhex("d4 01 00"), "offset 0: 0xd4 0x01 is a fixext1, which the library does not use"},
      // The first in byte order wins, wherever it sits.
      {unhex("92 01 cd 00 05"), "offset 2: 0xcd 0x00 0x05 holds 5, which fits a positive fixint"},
      {unhex("92 cc 01 cc 02"), "offset 1: 0xcc 0x01 holds 1, which fits a positive fixint"},
      {unhex("81 d9 01 6b 91 d0 ff"), "offset 1: 0xd9 0x01 holds a string of 1 byte, which fits a fixstr"},
      {unhex("81 a1 6b 91 d0 ff"), "offset 4: 0xd0 0xff holds -1, which fits a negative fixint"},
      // A finding before a malformation is still the first thing wrong.
      {unhex("92 cc 01"), "offset 1: 0xcc 0x01 holds 1, which fits a positive fixint"},
      {unhex("92 01 c1 cc 01"), "<error: reserved byte 0xc1 at offset 2>"},
  };
  // An empty optional does not equal a string, so a missed finding fails here as well as a wrong
  // one.
  for (const auto& c : cases) EXPECT_EQ(non_minimal_encoding(c.bytes), c.finding) << msgpack_text(c.bytes);
}

}  // namespace
}  // namespace quivel_parser::testing
