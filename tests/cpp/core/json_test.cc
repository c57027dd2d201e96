/*
 * Checks the JSON tree from both ends: text is parsed into a Value, then read through its
 * accessors, sorted, compared, described or written back. Most tests are tables whose helpers turn
 * a result or an error into one string, so a mismatch shows what happened. Numbers stay as text in
 * the tree and are converted only when an accessor asks, which is why range checks are tested
 * apart from parsing. Parse options change the depth limit and the treatment of repeated keys. No
 * test leaves state behind for another.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "core/text_format.h"

namespace quivel_core::json {
namespace {

using namespace std::string_literals;

// Text that unexpectedly parses is returned behind a `parsed: ` prefix, so a wrong table row fails
// with the value in view instead of reading an error that is not there.
std::string parse_error(std::string_view text, const ParseOptions& options = {}) {
  auto v = parse(text, options);
  if (v) return "parsed: " + to_string(*v);
  return v.error().to_string();
}

// A parse failure comes back as an `error: ` string, so a bad row fails its comparison and the
// rest of the table still runs.
std::string round_trip(std::string_view text) {
  auto v = parse(text);
  if (!v) return "error: " + v.error().to_string();
  return to_string(*v);
}

// The quotes are part of the result, so it can be pasted straight into JSON text: 5 gives `"k5"`.
std::string fmt_key(int i) { return "\"k" + std::to_string(i) + "\""; }

// std::to_string has no overload for 128-bit integers, so the digits are made here.
std::string i128_text(__int128 v) {
  // The digit loop would leave zero as an empty string.
  if (v == 0) return "0";
  bool negative = v < 0;
  // The magnitude is taken in unsigned arithmetic because -2^127 has no positive counterpart in
  // the signed type. Subtracting from 0 wraps modulo 2^128, so -42 becomes 42 and -2^127 becomes
  // 2^127.
  auto m = negative ? 0 - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  // Digits come out lowest first and go in at the front: 42 inserts 2, then 4.
  for (; m != 0; m /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
  return negative ? "-" + s : s;
}

// A number is written back as it was spelled, including trailing zeros, the case of the exponent
// letter and the sign of zero. Even `1e400`, too large for a double, parses, because nothing
// converts it here.
TEST(JsonTest, NumbersKeepTheirText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.50", "1.50"},
      {"1E+05", "1E+05"},
      {"-0", "-0"},
      {"-0.0e-0", "-0.0e-0"},
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456789"},
      {" [ 1.50 , 2e3 , -0 ] ", "[1.50,2e3,-0]"},
      {"1e400", "1e400"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

// Whitespace between tokens is lost and `\/` comes back as a plain slash, so the output is compact
// but not always the input's bytes.
TEST(JsonTest, ValuesOfEveryKindRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {" true ", "true"},
      {"\tfalse\r\n", "false"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ [ ] , { } , [ [ 1 ] ] ]", "[[],{},[[1]]]"},
      {"{\"a\" : {\"b\" : [true, null]}}", "{\"a\":{\"b\":[true,null]}}"},
      {"\"\\/\\\"\\\\\"", "\"/\\\"\\\\\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

TEST(JsonTest, CanonicalFormSortsKeysAndDropsWhitespace) {
  auto v = parse(R"( { "b" : [ 1 , {"d":2,"c":3} ], "a" : null } )");
  ASSERT_TRUE(v);
  // Sorts in place and at every level: the object inside the array is reordered too, while the
  // array keeps its order.
  sort_keys(*v);
  EXPECT_EQ(to_string(*v), R"({"a":null,"b":[1,{"c":3,"d":2}]})");
}

// The expected texts fix both wording and position. Lines and columns count from 1, and columns
// count bytes, not characters. Column 0 means the text ended before any byte of that line, as
// after the final line break of `[`, `1,`, `2` on separate lines.
TEST(JsonTest, EveryErrorHasItsTextAndPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\": ", "EOF while parsing a value at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\",1}", "expected `:` at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"[truex]", "expected `,` or `]` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"[falsy]", "expected ident at line 1 column 6"},
      {"nul", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,+1]", "expected value at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1E-a]", "invalid number at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"\"a\"\n\n  ]", "trailing characters at line 3 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe0\x9f\xbf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
  };
  // Many inputs hold line breaks, control bytes or broken UTF-8, so the failure message shows them
  // quoted.
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_error(in), out) << debug_quote(in);
}

// Without options 127 nested containers are accepted and the 128th is refused at its opening
// bracket. Arrays and objects count alike.
TEST(JsonTest, DepthLimitAcceptsMaxDepthLevelsAndRefusesOneMore) {
  auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')));
  objects += "{\"k\":1";
  // Each `{"k":` is five bytes, so 127 of them fill 635 and the brace that goes too deep is byte
  // 636.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // The offending bracket's own column, after whitespace and a line break.
  EXPECT_EQ(parse_error("[\n" + std::string(126, '[') + "  [[]"), "recursion limit exceeded at line 2 column 129");

  ParseOptions shallow;
  shallow.max_depth = 2;
  // The inner array is the third level under a limit of two, and its bracket is byte 7. The error
  // is compared field by field rather than as text.
  EXPECT_TRUE(parse("[{\"a\":[]}]", shallow) == std::unexpected(Error{"recursion limit exceeded", 1, 7, true}));
  EXPECT_TRUE(parse("[{}]", shallow));
  // Only containers count as levels: a limit of 0 refuses even `[]` but still takes a bare number.
  shallow.max_depth = 0;
  EXPECT_EQ(parse_error("[]", shallow), "recursion limit exceeded at line 1 column 1");
  EXPECT_TRUE(parse("1", shallow));
}

TEST(JsonTest, DeepInputFailsWithoutExhaustingTheStack) {
  const std::string deep(100000, '[');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Even with the limit lifted, the partial tree is dropped without recursion.
  ParseOptions unlimited;
  // With no effective limit the parser itself must cope with depth: one stack frame per level, in
  // parsing or in freeing, could overflow the stack.
  unlimited.max_depth = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(parse_error(deep, unlimited), "EOF while parsing a list at line 1 column 100000");
  // The four brackets close the innermost arrays, and the `x` stands at 100,000 + 4 + 1.
  EXPECT_EQ(parse_error(deep + "]]]]x", unlimited), "expected `,` or `]` at line 1 column 100005");
  // A finished child too deep for recursive destruction, dropped on failure
  // and when a repeated key replaces it.
  const std::string closed = std::string(1000000, '[') + std::string(1000000, ']');
  // One bracket, two million bytes of child and a comma put the `x` at byte 2,000,003. By then the
  // child is complete and already belongs to its parent.
  EXPECT_EQ(parse_error("[" + closed + ",x", unlimited), "expected value at line 1 column 2000003");
  // The second `a` replaces the deep value while parsing goes on, so it is freed there and not
  // during the clean-up after the error.
  EXPECT_EQ(parse_error("{\"a\":" + closed + ",\"a\":1,}", unlimited), "trailing comma at line 1 column 2000013");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
  // 100,000 openings of five bytes each end at column 500,000, where the innermost value is still
  // due.
  EXPECT_EQ(parse_error(objects, unlimited), "EOF while parsing a value at line 1 column 500000");
}

// By default a repeated key overwrites the value in the first member's place, so `a` stays in
// front with its later object and `b` stays second with 5.
TEST(JsonTest, DuplicateKeysKeepFirstPositionAndLastValueByDefault) {
  const std::string text = R"({"a":1,"b":2,"a":{"x":[3]},"c":4,"b":5})";
  EXPECT_EQ(round_trip(text), R"({"a":{"x":[3]},"b":5,"c":4})");

  ParseOptions keep_all;
  keep_all.duplicates = ParseOptions::Duplicates::KeepAll;
  auto v = parse(text, keep_all);
  ASSERT_TRUE(v);
  // Keeping all members loses nothing, so this compact text is reproduced exactly.
  EXPECT_EQ(to_string(*v), text);
  EXPECT_EQ(to_string(*v->find("a")), "1");  // find takes the first member
  EXPECT_EQ(to_string(*v->find("b")), "2");
  EXPECT_EQ(v->find("z"), nullptr);

  // Past the size where members are indexed, repeats still land in place.
  std::string large = "{";
  // Each entry ends with a comma, which leaves the object open for the repeats added next.
  for (int i = 0; i < 40; ++i) large += fmt_key(i) + ":" + std::to_string(i) + ",";
  // Four more members follow the first 40: repeats of 5, 39 and 0, and one new key, 40. That makes
  // 44 written and 41 distinct. The new key between the repeats shows that appending still works
  // after a replacement.
  large += fmt_key(5) + ":\"five\"," + fmt_key(39) + ":[]," + fmt_key(40) + ":40," + fmt_key(0) + ":null}";
  auto big = parse(large);
  ASSERT_TRUE(big);
  const Object& members = big->as_object();
  ASSERT_EQ(members.size(), 41u);
  // Members still stand in order of first appearance, so index and key number agree.
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(members[i].key, "k" + std::to_string(i));
  EXPECT_EQ(to_string(members[0].value), "null");
  EXPECT_EQ(to_string(members[5].value), "\"five\"");
  EXPECT_EQ(to_string(members[39].value), "[]");
  EXPECT_EQ(to_string(members[40].value), "40");
  EXPECT_EQ(parse(large, keep_all)->as_object().size(), 44u);
}

TEST(JsonTest, StringsDecodeEscapesAndKeepUtf8) {
  // Two escaped surrogates join into one four-byte character. The pairs include both ends of that
  // range, U+10000 and U+10FFFF. The expected zero byte needs the `s` suffix, since a plain
  // literal would give an empty string. Raw UTF-8 and the 0x7f byte pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"s},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00x")", "\xf0\x9f\x98\x80x"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\uD800\uDC00")", "\xf0\x90\x80\x80"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
      {"\"a long run of plain text, then \\n an escape and \xc3\xa9\"",
       "a long run of plain text, then \n an escape and \xc3\xa9"},
  };
  for (const auto& [in, out] : cases) {
    auto v = parse(in);
    ASSERT_TRUE(v) << in << ": " << v.error().to_string();
    EXPECT_EQ(v->as_string(), out) << in;
  }
}

TEST(JsonTest, StringScanFindsRunEndingBytesAtEveryOffset) {
  // The scanner skips plain text in blocks; each kind of byte that ends a
  // run must be seen wherever it falls within and across blocks.
  for (std::size_t offset = 0; offset < 24; ++offset) {
    const std::string pad(offset, 'a');
    // Plain bytes after the special one check that scanning resumes behind it and loses nothing.
    const std::string tail(9, 'z');
    // The opening quote is column 1 and the padding follows, so with an offset of 8 the bad byte
    // is in column 10.
    const std::string column = std::to_string(offset + 2);
    EXPECT_EQ(parse("\"" + pad + "\"")->as_string(), pad);
    EXPECT_EQ(parse("\"" + pad + "\\n" + tail + "\"")->as_string(), pad + "\n" + tail);
    EXPECT_EQ(parse("\"" + pad + "\xc3\xa9" + tail + "\"")->as_string(), pad + "\xc3\xa9" + tail);
    EXPECT_EQ(parse_error("\"" + pad + "\x1f" + tail + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(parse_error("\"" + pad + "\xff" + tail + "\""), "invalid unicode code point at line 1 column " + column);
    // Here the special byte is a quote that ends the string, so the error falls on the first `z`,
    // one column further.
    EXPECT_EQ(parse_error("\"" + pad + "\"" + tail + "\""), "trailing characters at line 1 column " + std::to_string(offset + 3));
    // With no closing quote the last byte present is the end of the padding: 1 for the quote plus
    // the offset.
    EXPECT_EQ(parse_error("\"" + pad), "EOF while parsing a string at line 1 column " + std::to_string(offset + 1));
  }
}

TEST(JsonTest, WriterEscapesOnlyQuoteBackslashAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\t\x01/\xc3\xa9", R"("\t\u0001/é")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\0\x1f\x7f"s, "\"\\u0000\\u001f\x7f\""},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\xe2\x80\xa8 '<>&", "\"\xe2\x80\xa8 '<>&\""},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_string(Value::string(in)), out);
    std::string appended = "x";
    // The writer appends, so whatever the string already held must survive in front.
    write_string(in, appended);
    EXPECT_EQ(appended, "x" + out);
    // What is written reads back as the same string.
    EXPECT_EQ(parse(out)->as_string(), in);
  }
  // Numbers can be built from signed or unsigned integers or from text; the text form keeps its
  // spelling, so `2.50` is written with its zero.
  Value doc = Value::object({{"k\n", Value::array({Value::boolean(true), Value::null(), Value::number(std::int64_t{-3}),
                                                    Value::number(std::uint64_t{18446744073709551615u}),
                                                    Value::number("2.50")})}});
  EXPECT_EQ(to_string(doc), R"({"k\n":[true,null,-3,18446744073709551615,2.50]})");
  std::string out = "prefix ";
  write(doc, out);
  EXPECT_EQ(out, "prefix " + to_string(doc));
}

TEST(JsonTest, SortKeysIsBytewiseStableAndRecursive) {
  ParseOptions keep_all;
  keep_all.duplicates = ParseOptions::Duplicates::KeepAll;
  // Byte order puts the empty key first, capitals before small letters, and `é` after `z` because
  // its UTF-8 begins with 0xc3. Repeated keys keep their input order, so `a` stays 2, then 1.
  auto v = parse(R"({"b":1,"a":2,"b":0,"a":1,"B":3,"é":4,"z":5,"":6})", keep_all);
  ASSERT_TRUE(v);
  sort_keys(*v);
  EXPECT_EQ(to_string(*v), R"({"":6,"B":3,"a":2,"a":1,"b":1,"b":0,"z":5,"é":4})");

  // Enough equal keys that an unstable sort would reorder them.
  std::string many = "{";
  // Every third member, from 0 to 63, is a `b`: 22 of them against 42 of `a`. The values rise with
  // the position, so any swap among equal keys shows.
  for (int i = 0; i < 64; ++i) many += std::string(i > 0 ? "," : "") + (i % 3 == 0 ? "\"b\":" : "\"a\":") + std::to_string(i);
  auto m = parse(many + "}", keep_all);
  ASSERT_TRUE(m);
  sort_keys(*m);
  std::string expected_a, expected_b;
  // Collects the values of each key in input order, which is the order a stable sort must leave
  // them in.
  for (int i = 0; i < 64; ++i) (i % 3 == 0 ? expected_b : expected_a) += "," + std::to_string(i);
  std::string got_a, got_b;
  // Reads the sorted members back the same way, as number text, so the two strings compare
  // directly.
  for (const Member& member : m->as_object()) (member.key == "b" ? got_b : got_a) += "," + member.value.number_text();
  EXPECT_EQ(got_a, expected_a);
  EXPECT_EQ(got_b, expected_b);
  // The comparisons above would also pass on unsorted members; the two ends show that the groups
  // really moved.
  EXPECT_EQ(m->as_object().front().key, "a");
  EXPECT_EQ(m->as_object().back().key, "b");

  auto nested = parse(R"([{"y":{"q":1,"p":2},"x":[{"d":0,"c":1},3]},{"b":0,"a":0}])");
  ASSERT_TRUE(nested);
  sort_keys(*nested);
  EXPECT_EQ(to_string(*nested), R"([{"x":[{"c":1,"d":0},3],"y":{"p":2,"q":1}},{"a":0,"b":0}])");
}

TEST(JsonTest, EqualityIsStructural) {
  // Both results are dereferenced unchecked, so use it only with texts that parse.
  auto eq = [](std::string_view a, std::string_view b) { return *parse(a) == *parse(b); };
  EXPECT_TRUE(eq(R"({"a":[1,{"b":null}]})", R"( { "a" : [ 1 , { "b" : null } ] } )"));
  EXPECT_FALSE(eq(R"({"a":1,"b":2})", R"({"b":2,"a":1})"));  // member order counts
  EXPECT_FALSE(eq("1.0", "1"));                              // numbers compare by text
  EXPECT_FALSE(eq("[]", "{}"));
  EXPECT_FALSE(eq("0", "false"));
  EXPECT_FALSE(eq("[1]", "[1,1]"));
  // A default-constructed value is null, not a state of its own.
  EXPECT_TRUE(Value() == Value::null());
}

TEST(JsonTest, IntegerAccessorsHonourTheirRanges) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    // Kept as text because C++ has no literals wide enough for 128-bit values.
    std::string i128;  // empty: out of range
  };
  // The minimum cannot be written as a plain literal: the minus sign is applied to
  // 9223372036854775808, which already exceeds the signed 64-bit range.
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  // Rows sit on both sides of each limit: 2^63-1 fits both 64-bit types, 2^63 only the unsigned
  // one, and 2^127 none, though -2^127 still fits 128 bits. The 39 nines have as many digits as
  // the largest 128-bit value, so counting digits would not catch them. A fraction or exponent
  // rules out an integer even when the value is whole, as in `1e2`.
  const std::vector<Case> cases = {
      {"0", 0, 0, "0"},
      {"-0", 0, 0, "0"},
      {"42", 42, 42, "42"},
      {"-1", std::nullopt, -1, "-1"},
      {"9223372036854775807", 9223372036854775807u, kI64Max, "9223372036854775807"},
      {"9223372036854775808", 9223372036854775808u, std::nullopt, "9223372036854775808"},
      {"-9223372036854775808", std::nullopt, kI64Min, "-9223372036854775808"},
      {"-9223372036854775809", std::nullopt, std::nullopt, "-9223372036854775809"},
      {"18446744073709551615", kU64Max, std::nullopt, "18446744073709551615"},
      {"18446744073709551616", std::nullopt, std::nullopt, "18446744073709551616"},
      {"170141183460469231731687303715884105727", std::nullopt, std::nullopt,
       "170141183460469231731687303715884105727"},
      {"170141183460469231731687303715884105728", std::nullopt, std::nullopt, ""},
      {"-170141183460469231731687303715884105728", std::nullopt, std::nullopt,
       "-170141183460469231731687303715884105728"},
      {"-170141183460469231731687303715884105729", std::nullopt, std::nullopt, ""},
      {"999999999999999999999999999999999999999", std::nullopt, std::nullopt, ""},
      {"1000000000000000000000000000000000000000", std::nullopt, std::nullopt, ""},
      {"1.0", std::nullopt, std::nullopt, ""},
      {"1e2", std::nullopt, std::nullopt, ""},
      {"-5E0", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Value v = Value::number(c.text);
    EXPECT_EQ(v.as_u64(), c.u64) << c.text;
    EXPECT_EQ(v.as_i64(), c.i64) << c.text;
    auto i = v.as_i128();
    EXPECT_EQ(i ? i128_text(*i) : "", c.i128) << c.text;
  }
  // A string of digits is not converted: each numeric accessor answers only for numbers.
  Value s = Value::string("1");
  EXPECT_FALSE(s.as_u64());
  EXPECT_FALSE(s.as_i64());
  EXPECT_FALSE(s.as_i128());
  EXPECT_FALSE(s.as_f64());
  EXPECT_FALSE(Value::boolean(true).as_i64());
}

TEST(JsonTest, FloatAccessorReadsNearestDoubleAndRefusesOverflow) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Too large gives no value, while too small gives zero. The exponent alone does not decide
  // which: `0.001e312` is 1e309 and overflows, while `100000e-330` is 1e-325, less than half the
  // smallest double, and rounds to zero.
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"-2.25e2", -225.0},
      {"0.1", 0.1},
      {"1E+05", 1e5},
      {"123456789012345678901234567890123456789", 1.2345678901234568e38},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"1000e306", std::nullopt},
      {"0.001e312", std::nullopt},
      {"1e-400", 0.0},
      {"0.00001e-320", 0.0},
      {"100000e-330", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(Value::number(c.text).as_f64(), c.value) << c.text;
  // The table cannot show the sign of zero, since -0.0 equals 0.0, so it is checked by its sign
  // bit.
  auto negative_zero = Value::number("-1e-400").as_f64();
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(*negative_zero));
  EXPECT_TRUE(std::signbit(*Value::number("-0").as_f64()));
}

TEST(JsonTest, ValueConstructionChecksItsInputs) {
  // Written as a subtraction because the positive half of the minimum does not fit the signed
  // type.
  EXPECT_EQ(Value::number(std::int64_t{-9223372036854775807 - 1}).number_text(), "-9223372036854775808");
  EXPECT_EQ(Value::number(std::uint64_t{0}).number_text(), "0");
  // The text must be a JSON number and nothing else: even the trailing space that parse would skip
  // is refused. Bad text throws instead of returning an error.
  for (const char* bad : {"", "01", "+1", ".5", "1.", "1e", "-", "1 ", "NaN", "0x10"}) {
    EXPECT_THROW(Value::number(bad), InternalFault) << bad;
  }
  // Asking a value for the wrong kind throws, unlike the number accessors, which return nothing.
  EXPECT_THROW(Value::string("a").as_array(), InternalFault);
  EXPECT_THROW((void)Value().as_bool(), InternalFault);
  EXPECT_EQ(Value::string("a").kind(), Value::Kind::String);
  // Looking up a key in something that is not an object finds nothing and does not throw.
  EXPECT_EQ(Value::string("a").find("a"), nullptr);
}

// The last field decides whether the position is shown; the line and column may be set and still
// stay out of the text.
TEST(JsonTest, ErrorRendersPositionOnlyWhenPositioned) {
  EXPECT_EQ((Error{"bad", 3, 7, true}).to_string(), "bad at line 3 column 7");
  EXPECT_EQ((Error{"bad", 3, 7, false}).to_string(), "bad");
  auto e = parse("[1,]");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (Error{"trailing comma", 1, 4, true}));
}

TEST(JsonTest, DescribeNamesTheFoundValue) {
  // Numbers are named by value, not by spelling: `1.50` becomes `1.5` and `1e2` becomes `100.0`.
  // Integers within 64 bits stay integers, and 2^64 turns into floating point. `-0` is integer 0,
  // but `-0.0` keeps its sign. `1e400` fits no double, so its own text is shown.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::null(), "null"},
      {Value::boolean(true), "boolean `true`"},
      {Value::boolean(false), "boolean `false`"},
      {Value::number("5"), "integer `5`"},
      {Value::number("-0"), "integer `0`"},
      {Value::number("-9223372036854775808"), "integer `-9223372036854775808`"},
      {Value::number("18446744073709551615"), "integer `18446744073709551615`"},
      {Value::number("18446744073709551616"), "floating point `1.8446744073709552e+19`"},
      {Value::number("1.50"), "floating point `1.5`"},
      {Value::number("1e2"), "floating point `100.0`"},
      {Value::number("-0.0"), "floating point `-0.0`"},
      {Value::number("0.000001"), "floating point `1e-6`"},
      {Value::number("1e400"), "floating point `1e400`"},
      {Value::string("a\"b\\\t\r\n\0\x01"s), R"(string "a\"b\\\t\r\n\0\u{1}")"},
      {Value::array({}), "sequence"},
      {Value::object({}), "map"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(describe(v), text);
}

TEST(JsonTest, MessageHelpersWordTheirTexts) {
  using Names = std::vector<std::string_view>;
  // Lists of none, one, two and three names cover each wording: a single name alone, two joined by
  // `or`, and three introduced by `one of`.
  const Names none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(invalid_type(describe(Value::boolean(true)), "a string"),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(invalid_value(describe(Value::number("7")), "a day of the week"),
            "invalid value: integer `7`, expected a day of the week");
  EXPECT_EQ(invalid_length(3, "an array of 2 elements"), "invalid length 3, expected an array of 2 elements");
  EXPECT_EQ(unknown_variant("Purple", three), "unknown variant `Purple`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("Purple", one), "unknown variant `Purple`, expected `a`");
  // With no names to offer, the ending changes altogether instead of leaving an empty list after
  // `expected`.
  EXPECT_EQ(unknown_variant("Purple", none), "unknown variant `Purple`, there are no variants");
  EXPECT_EQ(unknown_field("colour", two), "unknown field `colour`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("colour", none), "unknown field `colour`, there are no fields");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(duplicate_field("id"), "duplicate field `id`");
}

}  // namespace
}  // namespace quivel_core::json
