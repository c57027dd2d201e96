/*
 * Runs the string functions as SQL on every storage backend and then calls their dispatcher
 * directly. The SQL tests cover NULL handling, counting by character or by byte, Unicode case
 * mapping, and the limits on result size and integer range. The direct calls pass wrong kinds and
 * absent arguments to show in which order a function examines its arguments, visible in which
 * error comes back. Values and errors are compared as rendered text, except in the column test,
 * which compares values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/evaluator/registry.h"
#include "sql/evaluator/string/functions.h"
#include "text_query_fixture.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

const std::string kIntegerMismatchDouble = eval_error("type mismatch: expected Integer, got Double");
const std::string kOverflow = eval_error("integer overflow");

// One bound for every function that can grow its input: 16777216 bytes is 16 MiB. Only the
// function name in the message varies.
std::string too_long(std::string_view function) {
  return eval_error("invalid argument for " + std::string(function) + ": result exceeds 16777216 bytes");
}

class StringFunctionsTest : public TextQueryFixture {};

TEST_P(StringFunctionsTest, NullsAndConcatenation) {
  // NULL makes most functions return Null, but concat and concat_ws skip it. A skipped value
  // brings no separator with it, so the result is a,b and not a,,b, and a NULL separator joins
  // with nothing.
  expect_values({
      {"upper(NULL)", "Null"},
      {"lpad('a', NULL)", "Null"},
      {"split_part(NULL, ',', 0)", "Null"},
      {"concat('a', NULL, 'b')", text_value("ab")},
      {"concat()", text_value("")},
      {"concat_ws(NULL, 'a', 'b')", text_value("ab")},
      {"concat_ws(',', 'a', NULL, 'b')", text_value("a,b")},
      {"concat_ws(',')", text_value("")},
  });
}

TEST_P(StringFunctionsTest, LengthsAndCodes) {
  // é is one character but two bytes in UTF-8, hence length 1, octet_length 2 and bit_length 16.
  // For a blob, length counts bytes. chr accepts code points up to 1114111 (U+10FFFF) but refuses
  // 0, negative numbers and surrogates, which begin at 55296 (U+D800).
  expect_values({
      {"length('é')", "Integer(1)"},
      {"char_length('héllo')", "Integer(5)"},
      {"octet_length('é')", "Integer(2)"},
      {"bit_length('é')", "Integer(16)"},
      {"length(CAST('abc' AS BLOB))", "Integer(3)"},
      {"octet_length(CAST('abc' AS BLOB))", "Integer(3)"},
      {"ascii('')", "Integer(0)"},
      {"ascii('é')", "Integer(233)"},
      {"chr(65)", text_value("A")},
      {"chr(233)", text_value("é")},
      {"length(chr(1114111))", "Integer(1)"},
      {"chr(0)", eval_error("invalid argument for CHR: value is not a valid non-zero Unicode scalar")},
      {"chr(55296)", eval_error("invalid argument for CHR: value is not a valid non-zero Unicode scalar")},
      {"chr(1114112)", eval_error("invalid argument for CHR: value is not a valid non-zero Unicode scalar")},
      {"chr(-1)", eval_error("invalid argument for CHR: value is not a valid non-zero Unicode scalar")},
      {"starts_with('héllo', 'hé')", "Boolean(true)"},
      {"ends_with('héllo', 'lo')", "Boolean(true)"},
      {"ends_with('héllo', 'h')", "Boolean(false)"},
  });
}

TEST_P(StringFunctionsTest, CaseMapping) {
  // Case mapping can change the number of characters: ß becomes SS, even as the first letter of a
  // word in initcap. Only white space starts a new word, so the letter after a hyphen or an
  // apostrophe stays lower case.
  expect_values({
      {"upper('straße')", text_value("STRASSE")},
      {"upper('héllo wörld')", text_value("HÉLLO WÖRLD")},
      {"lower('ÀÉÎ')", text_value("àéî")},
      // Capital sigma at the end of a word is the final form.
      {"lower('ΟΔΟΣ')", text_value("οδος")},
      {"initcap('hello WORLD')", text_value("Hello World")},
      {"initcap('a-b c')", text_value("A-b C")},
      {"initcap('o''neil mc-donald')", text_value("O'neil Mc-donald")},
      // White space is Unicode's: a no-break space separates words.
      {"initcap(concat('ab', chr(160), 'cd'))", text_value("Ab\u00a0Cd")},
      {"initcap('ßa')", text_value("SSa")},
      {"reverse('héllo')", text_value("olléh")},
      {"reverse('')", text_value("")},
  });
}

TEST_P(StringFunctionsTest, SubstringsByCharacters) {
  // Positions count characters from 1. A start below 1 is moved to 1 before the length applies:
  // start -9223372036854775807 with length 9223372036854775807 gives all of hello, whereas
  // measuring from the original start would end before the first character. With both at the
  // maximum, start plus length does not fit 64 bits, so the end cannot be a plain sum. left and
  // right are quoted because they are also join keywords.
  expect_values({
      {"substr('hello', 0)", text_value("hello")},
      {"substr('hello', -3)", text_value("hello")},
      {"substr('hello', 2, 3)", text_value("ell")},
      {"substr('hello', 2, 0)", text_value("")},
      {"substr('hello', 2, -1)", text_value("")},
      {"substr('hello', 10)", text_value("")},
      {"substr('héllo', 2, 2)", text_value("él")},
      {"substr('hello', 9223372036854775807, 9223372036854775807)", text_value("")},
      {"substr('hello', -9223372036854775807, 9223372036854775807)", text_value("hello")},
      {"\"left\"('hello', -2)", text_value("")},
      {"\"left\"('hello', 99)", text_value("hello")},
      {"\"left\"('héllo', 2)", text_value("hé")},
      {"\"right\"('hello', 2)", text_value("lo")},
      {"\"right\"('héllo', 4)", text_value("éllo")},
      {"\"right\"('hello', -2)", text_value("")},
      {"\"left\"('hello', CAST(1.5 AS DOUBLE))", kIntegerMismatchDouble},
      {"substr('hello', CAST(1 AS DOUBLE))", kIntegerMismatchDouble},
      {"strpos('héllo', 'l')", "Integer(3)"},
      {"instr('héllo', 'lo')", "Integer(4)"},
      {"strpos('abc', '')", "Integer(1)"},
      {"strpos('abc', 'z')", "Integer(0)"},
  });
}

TEST_P(StringFunctionsTest, TrimReplaceTranslate) {
  // The second argument of trim is a set of characters and not a string: ab strips every a and b
  // from both ends of abcba and leaves c. replace works from left to right without overlap, so aaa
  // with aa gives ba, and an empty search text matches before each character and at the end.
  // translate deletes characters that have no counterpart and uses the first mapping when one is
  // repeated, so a maps to x and never to y.
  expect_values({
      {"trim(concat('  x', chr(9)))", text_value("x")},
      {"trim(concat(chr(10), chr(13), 'x '))", text_value("x")},
      {"trim('xxaxx', 'x')", text_value("a")},
      {"trim(' a ', '')", text_value(" a ")},
      {"ltrim('xxaxx', 'x')", text_value("axx")},
      {"rtrim('xxaxx', 'x')", text_value("xxa")},
      {"rtrim('aéé', 'é')", text_value("a")},
      {"trim('abcba', 'ab')", text_value("c")},
      {"replace('ab', '', '-')", text_value("-a-b-")},
      {"replace('aaa', 'aa', 'b')", text_value("ba")},
      {"replace('héllo', 'l', 'L')", text_value("héLLo")},
      {"replace('abc', 'x', 'y')", text_value("abc")},
      {"translate('abc', 'ab', 'x')", text_value("xc")},
      {"translate('aaa', 'aa', 'xy')", text_value("xxx")},
      {"translate('héllo', 'él', 'EL')", text_value("hELLo")},
  });
}

TEST_P(StringFunctionsTest, RepeatPadSplit) {
  // Pad lengths count characters and the fill is cut to fit: abc to 6 needs three, so xy gives
  // xyx. A text that is too long loses its right end in both lpad and rpad, and an empty fill
  // falls back to spaces. split_part counts from 1, gives Null for 0 and an empty text past the
  // last part. With an empty delimiter abc splits into an empty part, a, b, c and another empty
  // part, so part 2 is a.
  expect_values({
      {"repeat('ab', 3)", text_value("ababab")},
      {"repeat('ab', 0)", text_value("")},
      {"repeat('ab', -1)", text_value("")},
      {"repeat('ab', CAST(2 AS DOUBLE))", kIntegerMismatchDouble},
      {"lpad('abc', 5)", text_value("  abc")},
      {"lpad('abc', 6, 'xy')", text_value("xyxabc")},
      {"rpad('abc', 6, 'xy')", text_value("abcxyx")},
      {"rpad('abc', 2)", text_value("ab")},
      {"lpad('abc', 2)", text_value("ab")},
      {"lpad('abc', 5, '')", text_value("  abc")},
      {"lpad('abc', -1)", text_value("")},
      {"lpad('é', 4, 'ñö')", text_value("ñöñé")},
      {"split_part('a,b,,c', ',', 3)", text_value("")},
      {"split_part('a,b,,c', ',', 4)", text_value("c")},
      {"split_part('a,b', ',', 5)", text_value("")},
      {"split_part('a,b', ',', 0)", "Null"},
      {"split_part('abc', '', 1)", text_value("")},
      {"split_part('abc', '', 2)", text_value("a")},
      {"split_part('abc', '', 4)", text_value("c")},
      {"split_part('abc', '', 5)", text_value("")},
      {"split_part('a::b', '::', 2)", text_value("b")},
  });
}

TEST_P(StringFunctionsTest, Levenshtein) {
  // Work is bounded by the product of the two lengths: 1000 * 1000 is exactly one million cells
  // and passes, 1001 * 1001 is 1002001 and is refused. The product is 0 when one side is empty, so
  // a separate limit of one million bytes per input is needed for the last row. Edits count
  // characters: é to e is one, where bytes would make it two.
  expect_values({
      {"levenshtein('kitten', 'sitting')", "Integer(3)"},
      {"levenshtein('', 'abc')", "Integer(3)"},
      {"levenshtein('abc', '')", "Integer(3)"},
      {"levenshtein('héllo', 'hello')", "Integer(1)"},
      {"levenshtein('flaw', 'lawn')", "Integer(2)"},
      {"levenshtein(repeat('a', 1001), repeat('b', 1001))",
       eval_error("invalid argument for LEVENSHTEIN: inputs exceed one million comparison cells")},
      {"levenshtein(repeat('a', 1000), repeat('a', 1000))", "Integer(0)"},
      {"levenshtein(repeat('a', 1000), repeat('b', 1000))", "Integer(1000)"},
      {"levenshtein(repeat('a', 1000001), '')",
       eval_error("invalid argument for LEVENSHTEIN: each input must be at most one million bytes")},
  });
}

// Results are bounded before they are allocated, and counts that do not
// fit INTEGER are refused: a huge count used to exhaust memory.
TEST_P(StringFunctionsTest, ResultLimit) {
  // Two checks apply. A count outside 32 bits is an overflow, even -2147483649, although a small
  // negative count just gives an empty text. Otherwise the result size decides: 8388608 copies of
  // ab make exactly 16777216 bytes and pass, while one more copy fails. Repeating an empty text
  // passes at any valid count. An empty search in 4095 characters matches 4096 times, so 4096 *
  // 4097 bytes plus the original text is too much.
  expect_values({
      {"repeat('x', 9223372036854775807)", kOverflow},
      {"repeat('x', 2147483647)", too_long("REPEAT")},
      {"repeat('', 2147483647)", text_value("")},
      {"length(repeat('ab', 8388608))", "Integer(16777216)"},
      {"repeat('ab', 8388609)", too_long("REPEAT")},
      {"lpad('a', 2147483647)", too_long("LPAD")},
      {"rpad('a', 16777217, 'b')", too_long("RPAD")},
      {"length(rpad('a', 16777216, 'b'))", "Integer(16777216)"},
      {"lpad('a', 9223372036854775807)", kOverflow},
      {"lpad('a', -2147483649)", kOverflow},
      {"replace(repeat('a', 4096), 'a', repeat('b', 4097))", too_long("REPLACE")},
      {"replace(repeat('a', 4095), '', repeat('b', 4097))", too_long("REPLACE")},
      {"length(replace(repeat('a', 4096), 'a', repeat('b', 4096)))", "Integer(16777216)"},
      {"bit_length(repeat('a', 16777216))", "Integer(134217728)"},
  });
}

TEST_P(StringFunctionsTest, OverColumns) {
  // n varies by row, so one query covers a count that truncates (straße to 2 is st), a negative
  // one, and a NULL text. straße contains no l, so its second part is empty.
  table("t", {{"s", RT::Text{}}, {"n", RT::BigInt{}}},
        {{V::text("straße"), V::bigint(2)}, {V::text("héllo"), V::bigint(-1)}, {V{}, V::bigint(1)}});
  const auto o = run("SELECT upper(s), substr(s, 2, 3), lpad(s, n, '*'), split_part(s, 'l', n) FROM t");
  ASSERT_TRUE(o.error.empty()) << o.error;
  // Must be fatal: the checks below index the rows and would read past the end if one were absent.
  ASSERT_EQ(o.rows.size(), 3u);
  EXPECT_EQ(o.rows[0], (std::vector<V>{V::text("STRASSE"), V::text("tra"), V::text("st"), V::text("")}));
  // At n = -1 the two functions part ways: lpad gives an empty text, split_part gives Null.
  EXPECT_EQ(o.rows[1], (std::vector<V>{V::text("HÉLLO"), V::text("éll"), V::text(""), V{}}));
  EXPECT_EQ(o.rows[2], (std::vector<V>{V{}, V{}, V{}, V{}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, StringFunctionsTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

// The dispatcher, reached by name or through the registry.
TEST(StringFunctionsDispatchTest, EveryNameBoundAndArgumentsExaminedInOrder) {
  const std::vector<std::string_view> names = {
      "concat", "concat_ws", "length", "char_length", "octet_length", "bit_length", "ascii", "chr",
      "starts_with", "ends_with", "upper", "lower", "initcap", "reverse", "substr", "left", "right", "trim",
      "ltrim", "rtrim", "replace", "translate", "instr", "strpos", "repeat", "lpad", "rpad", "split_part",
      "levenshtein", "regexp_like", "regexp_match", "regexp_matches", "regexp_replace"};
  // A name added to the bindings changes the count and fails here until it is listed above; the
  // loop then checks that every listed name can be found in the registry.
  EXPECT_EQ(string::bindings().size(), names.size());
  const auto& registry = ScalarFunctionRegistry::instance();
  for (const auto name : names) {
    const ScalarFunction* f = registry.find(name);
    ASSERT_NE(f, nullptr) << name;
    // Being registered is not enough, since an entry may still point at the shared placeholder
    // that only reports an unsupported function.
    EXPECT_NE(f->eval, &registry::unsupported) << name;
  }
  const auto eval = [](std::string_view name, std::vector<SqlValue> args) {
    return render(string::eval_named(name, args));
  };
  EXPECT_EQ(eval("upper", {V::integer(1)}), eval_error("type mismatch: expected Text, got Integer"));
  // An absent argument is reported as "missing" in the place where the kind's name would stand.
  EXPECT_EQ(eval("upper", {}), eval_error("type mismatch: expected Text, got missing"));
  EXPECT_EQ(eval("left", {V::text("a")}), eval_error("type mismatch: expected Integer, got missing"));
  EXPECT_EQ(eval("concat", {V::text("a"), V::integer(1)}), eval_error("type mismatch: expected Text, got Integer"));
  // char_length takes text only, unlike length, which accepts a blob in the SQL rows above.
  EXPECT_EQ(eval("char_length", {V::blob("ab")}), eval_error("type mismatch: expected Text, got Blob"));
  // repeat reads its count first and, below 1, never reads the text.
  EXPECT_EQ(eval("repeat", {V::integer(1), V::integer(0)}), "Text(\"\")");
  // With a count of 2 the text is needed, so its wrong kind now shows.
  EXPECT_EQ(eval("repeat", {V::integer(1), V::integer(2)}), eval_error("type mismatch: expected Text, got Integer"));
  // split_part reads its delimiter and n before the text.
  EXPECT_EQ(eval("split_part", {V::integer(1), V::text(","), V::integer(0)}), "Null");
  // Both the delimiter and n have the wrong kind. The message names Text, so the delimiter was
  // examined first; had n come first, it would say Integer and Double.
  EXPECT_EQ(eval("split_part", {V::integer(1), V::integer(2), V::float64(1.0)}),
            eval_error("type mismatch: expected Text, got Integer"));
  // With a valid delimiter the error is about n, although the first argument is not text either,
  // so the text is read last.
  EXPECT_EQ(eval("split_part", {V::integer(1), V::text(","), V::float64(1.0)}),
            eval_error("type mismatch: expected Integer, got Double"));
  // The NULL decides the result, and the surplus second argument raises no error.
  EXPECT_EQ(eval("upper", {V{}, V::integer(1)}), "Null");
  EXPECT_EQ(eval("no_such", {}), eval_error("unsupported function: no_such"));
  // A huge bit length is an overflow, not a wrapped number.
  EXPECT_EQ(eval("bit_length", {V::blob(std::string(268'435'456, 'a'))}), eval_error("integer overflow"));
  // The largest byte count that fits: 268435455 * 8 = 2147483640. One more byte makes 2147483648,
  // just above the INTEGER maximum of 2147483647.
  EXPECT_EQ(eval("bit_length", {V::blob(std::string(268'435'455, 'a'))}), "Integer(2147483640)");
}

}  // namespace
}  // namespace quivel_sql::evaluator
