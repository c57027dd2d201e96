/*
 * Covers hashing, hex and base64 coding, similarity hashes and UUIDs at two levels. The SQL tests
 * evaluate whole expressions, where casts supply the blobs. The value tests call the hash
 * functions directly, which allows argument counts and kinds that are awkward to reach through
 * typed SQL. Errors are compared by their full text, so wording, positions and the upper-case
 * function name are part of what is fixed here. UUIDs differ from run to run and are checked by
 * their form instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/hash.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

// Builds the common refusal text. Callers pass the name in upper case, since it is not converted
// here.
std::string invalid(std::string_view fn, std::string_view reason) {
  return eval_error("invalid argument for " + std::string(fn) + ": " + std::string(reason));
}

TEST(HashFunctionsSqlTest, DigestsAndHex) {
  // Digits of either case are read, but hex writes upper case and encode with the hex format
  // writes lower case. Positions in the messages count from zero, so the g of '0g' is at 1.
  expect_sql({
      {"md5('')", "Text(\"d41d8cd98f00b204e9800998ecf8427e\")"},
      {"md5('abc') = md5(CAST('abc' AS BLOB))", "Boolean(true)"},
      {"hex(sha256(''))", "Text(\"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\")"},
      {"hex(sha256('abc'))", "Text(\"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\")"},
      {"hex(unhex('ab'))", "Text(\"AB\")"},
      {"encode(unhex('AB'), 'hex')", "Text(\"ab\")"},
      {"encode(unhex('AB'), 'HEX')", "Text(\"ab\")"},
      {"hex(unhex('6A6b'))", "Text(\"6A6B\")"},
      {"hex('')", "Text(\"\")"},
      {"md5(NULL)", "Null"},
      {"hex(NULL)", "Null"},
      {"unhex('abc')", invalid("UNHEX", "Odd number of digits")},
      {"unhex('zz')", invalid("UNHEX", "Invalid character 'z' at position 0")},
      {"unhex('0g')", invalid("UNHEX", "Invalid character 'g' at position 1")},
  });
}

TEST(HashFunctionsSqlTest, EncodeAndDecode) {
  // Padding is mandatory and the decoder is strict. In 'Zh==' the h stands for 33, binary 100001,
  // but one byte uses just the top two of those bits, so the leftover bits must be zero as they
  // are for g, 32. The symbols in the messages are character codes: 42 is the asterisk, 61 the
  // equals sign and 104 the h.
  expect_sql({
      {"encode(CAST('' AS BLOB), 'base64')", "Text(\"\")"},
      {"encode(CAST('f' AS BLOB), 'base64')", "Text(\"Zg==\")"},
      {"encode(CAST('fo' AS BLOB), 'base64')", "Text(\"Zm8=\")"},
      {"encode(CAST('foobar' AS BLOB), 'base64')", "Text(\"Zm9vYmFy\")"},
      {"decode(encode(CAST('any bytes' AS BLOB), 'base64'), 'Base64') = CAST('any bytes' AS BLOB)", "Boolean(true)"},
      {"decode('Zg==', 'base64') = CAST('f' AS BLOB)", "Boolean(true)"},
      {"hex(decode('6a6B', 'hex'))", "Text(\"6A6B\")"},
      {"decode('Zg=', 'base64')", invalid("DECODE", "base64 must be padded and contain no whitespace")},
      {"decode('Zg =', 'base64')", invalid("DECODE", "base64 must be padded and contain no whitespace")},
      {"decode('Zg*=', 'base64')", invalid("DECODE", "Invalid symbol 42, offset 2.")},
      {"decode('Zh==', 'base64')", invalid("DECODE", "Invalid last symbol 104, offset 1.")},
      {"decode('Z===', 'base64')", invalid("DECODE", "Invalid input length: 1")},
      {"decode('====', 'base64')", invalid("DECODE", "Invalid padding")},
      {"decode('Zg==Zg==', 'base64')", invalid("DECODE", "Invalid symbol 61, offset 2.")},
      {"decode('abc', 'hex')", invalid("DECODE", "Odd number of digits")},
      {"encode(CAST('abc' AS BLOB), 'base32')", invalid("ENCODE", "unsupported format 'base32'")},
      {"encode(NULL, 'hex')", "Null"},
      {"encode(CAST('a' AS BLOB), NULL)", "Null"},
  });
}

TEST(HashFunctionsSqlTest, SimhashAndHamming) {
  // Tokens count as a set: neither their order nor a repeat changes the hash, and text without
  // tokens gives 0. Between 0 and -1 all 64 bits differ, which is the largest possible distance.
  expect_sql({
      {"simhash('')", "BigInt(0)"},
      {"simhash('   ')", "BigInt(0)"},
      {"simhash('a b') = simhash('b a')", "Boolean(true)"},
      {"simhash('a b') = simhash('a a b')", "Boolean(true)"},
      {"simhash(' \t\na\r\f') = simhash('a')", "Boolean(true)"},
      {"hamming_distance(simhash('x'), simhash('x'))", "Integer(0)"},
      {"hamming_distance(CAST(0 AS BIGINT), CAST(-1 AS BIGINT))", "Integer(64)"},
      {"hamming_distance(NULL, CAST(1 AS BIGINT))", "Null"},
      {"simhash(NULL)", "Null"},
  });
}

TEST(HashFunctionsValueTest, OneTokenIsItsDigestPrefix) {
  // The first 8 bytes of SHA-256("abc"), big-endian: BA7816BF8F01CFEA.
  EXPECT_EQ(hash::simhash("abc"), static_cast<std::int64_t>(0xBA7816BF8F01CFEAull));
  // Blanks around a token separate but do not enter the digest.
  EXPECT_EQ(hash::simhash("  abc  "), hash::simhash("abc"));
  // A vertical tab belongs to its token.
  EXPECT_NE(hash::simhash("a\vb"), hash::simhash("a b"));
  // With two tokens, a bit set in either digest is set in the result: a tie between them counts as
  // set.
  EXPECT_EQ(hash::simhash("a b"), hash::simhash("a") | hash::simhash("b"));
}

// Names go in as written in SQL and come back in upper case inside the message. An unknown name
// such as crc32 keeps its own spelling.
TEST(HashFunctionsValueTest, ArityAndTypeRefusals) {
  const auto run_named = [](std::string_view name, std::vector<SqlValue> values) {
    return render(hash::eval_named(name, values));
  };
  EXPECT_EQ(run_named("md5", {V::text("a"), V::text("b")}), invalid("MD5", "expected 1 argument(s), got 2"));
  EXPECT_EQ(run_named("encode", {V::text("a")}), invalid("ENCODE", "expected 2 argument(s), got 1"));
  EXPECT_EQ(run_named("uuidv7", {V::text("a")}), invalid("UUIDV7", "expected 0 argument(s), got 1"));
  // Integers are not widened to BigInt, so the distance is always taken over 64 bits.
  EXPECT_EQ(run_named("hamming_distance", {V::integer(1), V::integer(2)}),
            invalid("HAMMING_DISTANCE", "arguments must be BigInt"));
  // A NULL decides before the other argument's kind is looked at, so the text beside it is no
  // error.
  EXPECT_EQ(run_named("hamming_distance", {SqlValue{}, V::text("x")}), "Null");
  EXPECT_EQ(run_named("md5", {V::integer(1)}), invalid("MD5", "expected Text or Blob, got Integer"));
  EXPECT_EQ(run_named("unhex", {V::blob("ab")}), invalid("UNHEX", "expected Text, got Blob"));
  EXPECT_EQ(run_named("simhash", {V::integer(1)}), invalid("SIMHASH", "expected Text, got Integer"));
  EXPECT_EQ(run_named("decode", {V::integer(1), V::text("hex")}), invalid("DECODE", "expected Text, got Integer"));
  // Text data, which encode reads as its bytes; the format is read after the data.
  EXPECT_EQ(run_named("encode", {V::text("f"), V::text("BASE64")}), "Text(\"Zg==\")");
  EXPECT_EQ(run_named("encode", {V::text("a"), V::integer(1)}), invalid("ENCODE", "format must be Text"));
  // A format of the wrong kind is an error even when the data is NULL. The NULL does not end the
  // call early here, in contrast to hamming_distance.
  EXPECT_EQ(run_named("encode", {SqlValue{}, V::integer(1)}), invalid("ENCODE", "format must be Text"));
  EXPECT_EQ(run_named("encode", {V::integer(1), V::text("hex")}), invalid("ENCODE", "expected Text or Blob, got Integer"));
  EXPECT_EQ(run_named("encode", {V::text("abc"), V::text("base32")}), invalid("ENCODE", "unsupported format 'base32'"));
  EXPECT_EQ(run_named("crc32", {V::text("a")}), eval_error("unsupported function: crc32"));
  // One byte over the limit is refused; the case below is exactly at the limit and must still be
  // hashed.
  EXPECT_EQ(run_named("md5", {V::text(std::string(hash::kMaxInputBytes + 1, 'a'))}),
            invalid("MD5", "input exceeds 16777216 bytes"));
  // The rendered length stands in for the digest: 6 characters for the opening Text(", 32 hex
  // digits and 2 to close make 40.
  EXPECT_EQ(run_named("md5", {V::blob(std::string(hash::kMaxInputBytes, 'a'))}).size(), 40u);
}

TEST(HashFunctionsValueTest, HexAndBase64RoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 0 to 5 cover each remainder modulo 3 twice, and so no padding, one sign and two.
  for (std::size_t n = 0; n <= 5; ++n) {
    // Takes n bytes ending at value 249, for instance 245 to 249 when n is 5. They are all above
    // 127, where sign extension of a char would spoil the bits.
    const std::string bytes = all.substr(250 - n, n);
    EXPECT_EQ(hash::base64_decode(hash::base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(hash::hex_decode(hash::hex_encode(all, "0123456789ABCDEF")), all);
  // Input is checked byte by byte. The first byte, C3, is reported as the character with that
  // code, which is C3 83 in UTF-8, and not as the two-byte letter it begins.
  EXPECT_EQ(hash::hex_decode("\xC3\xA9").error(), "Invalid character '\xC3\x83' at position 0");
}

TEST(HashFunctionsSqlTest, UuidForms) {
  SqlEvaluation eval;
  const TypedExpr v4 = eval.typed("gen_random_uuid()");
  const TypedExpr v7 = eval.typed("uuidv7()");
  std::string previous;
  // Both expressions are typed once and evaluated again in each round, so the values come from
  // evaluation and not from typing.
  for (int i = 0; i < 50; ++i) {
    const auto a = evaluate(v4, EvalContext{});
    ASSERT_TRUE(a.has_value());
    const std::string& u = a->get_if<V::Text>()->value;
    ASSERT_EQ(u.size(), 36u);
    // Index 14 opens the third group, after 8 + 1 + 4 + 1 characters, and holds the version digit.
    EXPECT_EQ(u[14], '4') << u;
    // Index 19 opens the fourth group. Its top two bits are fixed at 10, which leaves 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    const auto b = evaluate(v7, EvalContext{});
    ASSERT_TRUE(b.has_value());
    const std::string& w = b->get_if<V::Text>()->value;
    EXPECT_EQ(w[14], '7') << w;
    EXPECT_NE(std::string("89ab").find(w[19]), std::string::npos) << w;
    // The leading 48 bits are the milliseconds, which never go back.
    EXPECT_GE(w.substr(0, 13), previous.substr(0, std::min<std::size_t>(13, previous.size())));
    // Thirteen characters are the 12 hex digits of those 48 bits plus a hyphen. At fixed width and
    // in lower case, text order equals number order. In the first round the previous value is
    // empty, and any string passes against it.
    previous = w;
  }
}

}  // namespace
}  // namespace quivel_sql::evaluator
