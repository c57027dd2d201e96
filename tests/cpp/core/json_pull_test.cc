// The pull reader: what a typed reader takes straight from a text, what
// it buffers and what it skips, with the depth limit shared by all three
// and every error in its place.

#include <gtest/gtest.h>

#include <string>

#include "core/json/pull.h"

namespace quivel_core::json {
namespace {

using Token = PullReader::Token;

// Wraps `inner` in `levels` arrays: `nested(2)` is `[[1]]`. The depth tests depend on each level
// being exactly one byte, so a bracket's column equals its depth.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Shows the order of calls an object needs: open, then for each member next_key, colon and one
// read of the value. A false next_key has consumed the closing brace, after which finish accepts
// only whitespace.
TEST(JsonFormPull, WalksAnObjectKeyByKey) {
  PullReader r(R"( {"a" : 1, "b":[true,null], "c":"x\ty"} )");
  ASSERT_EQ(*r.peek(), Token::Object);
  ASSERT_TRUE(r.open());
  std::string key;
  ASSERT_TRUE(*r.next_key(key));
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(r.colon());
  ASSERT_EQ(*r.peek(), Token::Number);
  EXPECT_EQ(r.number()->u, 1u);
  ASSERT_TRUE(*r.next_key(key));
  EXPECT_EQ(key, "b");
  ASSERT_TRUE(r.colon());
  // Buffering takes the whole array in one call and leaves the reader just behind it, ready for
  // the next key.
  std::string b;
  ASSERT_TRUE(r.buffer(b));
  EXPECT_EQ(b, "\x92\xc3\xc0");
  ASSERT_TRUE(*r.next_key(key));
  ASSERT_TRUE(r.colon());
  // In the raw literal `\t` is a backslash and a letter; reading the string turns it into one tab.
  EXPECT_EQ(*r.string(), "x\ty");
  EXPECT_FALSE(*r.next_key(key));
  EXPECT_TRUE(r.finish());
}

TEST(JsonFormPull, BuffersInTheShortestForms) {
  struct Case {
    const char* text;
    // A std::string, since several expected outputs contain zero bytes. Those are built with an
    // explicit length, because a plain literal would be cut at its first zero.
    std::string bytes;
  };
  // Must outlive `cases`, which keeps only a pointer into it.
  const std::string sixteen = "[" + std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,") + "0]";
  const Case cases[] = {
      {"127", "\x7f"},
      {"128", "\xcc\x80"},
      {"256", std::string("\xcf\0\0\0\0\0\0\x01\0", 9)},
      {"-1", "\xd3\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"0.5", std::string("\xcb\x3f\xe0\0\0\0\0\0\0", 9)},
      {R"("a\"b")", "\xa3" "a\"b"},
      {R"({"k":[],"k":{}})", "\x82\xa1k\x90\xa1k\x80"},
      {sixteen.c_str(), "\xdc" + std::string("\0\x10", 2) + std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    // Buffering does not merge repeated keys: the object with two `k` members comes out with both,
    // in order.
    PullReader r(c.text);
    std::string out;
    ASSERT_TRUE(r.buffer(out)) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
    EXPECT_TRUE(r.finish()) << c.text;
  }
}

// The form follows the value and the spelling. Integers up to 2^64-1 are Unsigned, negative ones
// down to -2^63 are Signed, and one step past either end becomes Float. A fraction or exponent
// makes a number Float even when it is whole, and `-0` is Float so that its sign survives. Too
// small a value becomes zero instead of an error.
TEST(JsonFormPull, NumbersByTheirValue) {
  struct Case {
    const char* text;
    PullReader::Number::Form form;
    const char* description;
  };
  const Case cases[] = {
      {"0", PullReader::Number::Form::Unsigned, "integer `0`"},
      {"18446744073709551615", PullReader::Number::Form::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", PullReader::Number::Form::Float, "floating point `1.8446744073709552e+19`"},
      {"-9223372036854775808", PullReader::Number::Form::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", PullReader::Number::Form::Float, "floating point `-9.223372036854776e+18`"},
      {"1.0", PullReader::Number::Form::Float, "floating point `1.0`"},
      {"-3e2", PullReader::Number::Form::Float, "floating point `-300.0`"},
      {"1e-400", PullReader::Number::Form::Float, "floating point `0.0`"},
      {"-0", PullReader::Number::Form::Float, "floating point `-0.0`"},
  };
  for (const Case& c : cases) {
    PullReader r(c.text);
    // Peeking names the token without consuming it, so number() still reads from the first byte.
    ASSERT_EQ(*r.peek(), Token::Number) << c.text;
    Result<PullReader::Number> n = r.number();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->form, c.form) << c.text;
    EXPECT_EQ(describe(*n), c.description) << c.text;
    EXPECT_TRUE(r.finish()) << c.text;
  }
}

TEST(JsonFormPull, NumberPastTheDoubleRangeIsRefusedWhereverItIsRead) {
  PullReader direct("[1e400]");
  ASSERT_TRUE(direct.open());
  ASSERT_TRUE(*direct.next_element());
  ASSERT_EQ(*direct.peek(), Token::Number);
  // The column is that of the number's last byte: `[1e400` is six bytes long.
  EXPECT_EQ(direct.number().error().to_string(), "number out of range at line 1 column 6");

  PullReader buffered(R"({"a":[2, -1e999]})");
  ASSERT_TRUE(buffered.open());
  std::string key;
  ASSERT_TRUE(*buffered.next_key(key));
  ASSERT_TRUE(buffered.colon());
  std::string out;
  // Buffering reports the inner number's own place, not the start of the array: the last 9 of
  // `-1e999` is byte 15.
  EXPECT_EQ(buffered.buffer(out).error().to_string(), "number out of range at line 1 column 15");

  // Skipped unread, a number is only checked for its syntax.
  PullReader skipped(R"([1e400, 2])");
  EXPECT_TRUE(skipped.skip());
  EXPECT_TRUE(skipped.finish());
}

TEST(JsonFormPull, DepthIsSharedByWalkingAndBuffering) {
  // Two levels walked leave 125 for what is buffered inside them.
  const std::string fits = "[[" + nested(125) + "]]";
  PullReader r(fits);
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(*r.next_element());
  std::string out;
  EXPECT_TRUE(r.buffer(out));

  // Two walked levels and 126 buffered ones make 128, one more than the limit of 127. The column,
  // 128, is that of the first bracket over it.
  const std::string too_deep = "[[" + nested(126) + "]]";
  PullReader deep(too_deep);
  ASSERT_TRUE(deep.open());
  ASSERT_TRUE(*deep.next_element());
  ASSERT_TRUE(deep.open());
  ASSERT_TRUE(*deep.next_element());
  Result<void> v = deep.buffer(out);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// The skipped value is 100,000 levels deep, far past the limit that buffering keeps. Afterwards
// the reader stands at the comma, so the walk goes on to the 2.
TEST(JsonFormPull, SkipsAnyDepthWithoutALimit) {
  const std::string text = "[" + nested(100000) + ", 2]";
  PullReader r(text);
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.skip());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(r.number()->u, 2u);
  EXPECT_FALSE(*r.next_element());
  EXPECT_TRUE(r.finish());
}

TEST(JsonFormPull, SkipStillChecksTheSyntax) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count bytes from 1 and name the offending byte, so the `]` of `[1,]` is column 4. When
  // the text ends too soon they name the last byte present, as in column 3 for `["a`. A line break
  // starts the count again.
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[1 2]]", "expected `,` or `]` at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[\"a", "EOF while parsing a string at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"\n  [x]", "expected value at line 2 column 4"},
  };
  for (const Case& c : cases) {
    PullReader r(c.text);
    Result<void> s = r.skip();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

// Each block fails at a different point between or after elements, and the reader is not used
// again after its error.
TEST(JsonFormPull, ContainerErrorsInTheirPlaces) {
  std::string key;
  {
    PullReader r(R"({"a":1 "b":2})");
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(*r.next_key(key));
    ASSERT_TRUE(r.colon());
    ASSERT_TRUE(r.number());
    // The missing comma is only noticed at the next key's opening quote, byte 8, after the space.
    EXPECT_EQ(r.next_key(key).error().to_string(), "expected `,` or `}` at line 1 column 8");
  }
  {
    PullReader r(R"({"a":1,})");
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(*r.next_key(key));
    ASSERT_TRUE(r.colon());
    ASSERT_TRUE(r.number());
    EXPECT_EQ(r.next_key(key).error().to_string(), "trailing comma at line 1 column 8");
  }
  {
    // A record read in full, then more elements.
    PullReader r("[1,2]");
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.number());
    // close_array is for a caller that wants no more elements: another element is an error, and so
    // is a comma before the bracket.
    EXPECT_EQ(r.close_array().error().to_string(), "trailing characters at line 1 column 4");
  }
  {
    PullReader r("[1,]");
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.number());
    EXPECT_EQ(r.close_array().error().to_string(), "trailing comma at line 1 column 4");
  }
  {
    PullReader r("{} x");
    ASSERT_TRUE(r.open());
    EXPECT_FALSE(*r.next_key(key));
    EXPECT_EQ(r.finish().error().to_string(), "trailing characters at line 1 column 4");
  }
  {
    PullReader r("");
    // Column 0 means no byte of the line was read.
    EXPECT_EQ(r.peek().error().to_string(), "EOF while parsing a value at line 1 column 0");
  }
}

TEST(JsonFormPull, ErrorsAfterTheFactStandWhereReadingStands) {
  // A typed reader's error counts the bytes of its line read so far;
  // settle() takes the reader where closing the container would.
  PullReader r("{\"a\":1,\n \"a\"  :2}");
  std::string key;
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(*r.next_key(key));
  ASSERT_TRUE(r.colon());
  ASSERT_TRUE(r.number());
  ASSERT_TRUE(*r.next_key(key));
  EXPECT_EQ(r.error_here("repeated").to_string(), "repeated at line 2 column 4");
  r.settle();
  // Settling passed the two spaces, giving 6, and stopped before the colon at byte 7.
  EXPECT_EQ(r.error_here("repeated").to_string(), "repeated at line 2 column 6");

  PullReader closing("[[1]  ]");
  ASSERT_TRUE(closing.open());
  ASSERT_TRUE(*closing.next_element());
  std::string out;
  ASSERT_TRUE(closing.buffer(out));
  closing.settle();
  // Here settling also counts the closing bracket: `[[1]` is four bytes, two spaces make six, and
  // the bracket is the seventh.
  EXPECT_EQ(closing.error_here("late").to_string(), "late at line 1 column 7");
}

}  // namespace
}  // namespace quivel_core::json
