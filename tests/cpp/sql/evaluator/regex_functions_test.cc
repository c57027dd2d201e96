/*
 * Runs the regular-expression functions as SQL text and compares each rendered value or error with
 * an expected string, so the wording of errors is tested along with the results. The parameterised
 * tests do this through expect_values, once per storage backend. The last two tests bypass SQL and
 * call compile_regex directly, comparing object addresses to see when a compiled pattern is
 * shared: within one open statement, but not outside a statement or from one statement to the
 * next.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "sql/evaluator/context.h"
#include "sql/evaluator/string/regex.h"
#include "text_query_fixture.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

const std::string kTrue = "Boolean(true)";
const std::string kFalse = "Boolean(false)";

// The pattern appears as the caller wrote it even when a flag is at fault: pattern a with flag x
// gives "invalid regular expression 'a': unsupported flag 'x'".
std::string invalid_regex(std::string_view pattern, std::string_view reason) {
  return eval_error("invalid regular expression '" + std::string(pattern) + "': " + std::string(reason));
}

// A SQL literal of `n` bytes: 'a' then 'b's.
std::string literal_of(std::size_t n) { return "'a" + std::string(n - 1, 'b') + "'"; }

class RegexFunctionsTest : public TextQueryFixture {};

// Flags may come in any order but only once each, and a bad one is reported as a whole character,
// é rather than its first byte. No match gives Null, which differs from an empty match: b*|abc on
// abcd succeeds with zero characters at the start, so the result is an empty text.
TEST_P(RegexFunctionsTest, LikeMatchAndFlags) {
  expect_values({
      {"regexp_like('Hello', 'hello')", kFalse},
      {"regexp_like('Hello', 'hello', 'i')", kTrue},
      {"regexp_like('Hello', 'ell')", kTrue},
      {"regexp_like('a', 'a', 'ims')", kTrue},
      {"regexp_like('a', 'a', 'smi')", kTrue},
      {"regexp_like('a', 'a', 'x')", invalid_regex("a", "unsupported flag 'x'")},
      {"regexp_like('a', 'a', 'ii')", invalid_regex("a", "duplicate flag 'i'")},
      {"regexp_like('a', 'a', 'é')", invalid_regex("a", "unsupported flag 'é'")},
      {"regexp_like(NULL, 'a')", "Null"},
      {"regexp_like('a', 'a', NULL)", "Null"},
      {"regexp_like(concat('a', chr(10), 'b'), '^b')", kFalse},
      {"regexp_like(concat('a', chr(10), 'b'), '^b', 'm')", kTrue},
      {"regexp_like(concat('a', chr(10), 'b'), 'a.b')", kFalse},
      {"regexp_like(concat('a', chr(10), 'b'), 'a.b', 's')", kTrue},
      {"regexp_match('abc123def456', '[0-9]+')", text_value("123")},
      {"regexp_match('abc', '[0-9]+')", "Null"},
      {"regexp_matches('abcABC', 'b.', 'i')", text_value("bc")},
      {"regexp_matches('xABC', 'abc')", "Null"},
      // Leftmost-first: the earlier alternative wins, not the longer one.
      {"regexp_match('abcd', 'a|ab|abc')", text_value("a")},
      {"regexp_match('abcd', 'b*|abc')", text_value("")},
      {"regexp_like('a', '(')", invalid_regex("(", "missing ): (")},
      {"regexp_like('ab', '(?<first>a)b')", kTrue},
  });
}

// \d, \w and \s are Unicode's, in and out of bracket expressions.
TEST_P(RegexFunctionsTest, UnicodeClasses) {
  // RE2's own \d, \w and \s cover ASCII only, so the rows with ٣, é and 日 hold only if the
  // shorthands get a wider meaning than RE2 gives them. In [\Wé] the class \W leaves é out and the
  // listed é brings it back. The widening must also skip text that merely looks like a shorthand,
  // as in \Q\d\E, where a backslash and a d are matched literally.
  expect_values({
      {"regexp_like('٣', '^\\d$')", kTrue},
      {"regexp_like('٣', '^[\\d]$')", kTrue},
      {"regexp_like('٣', '^\\D$')", kFalse},
      {"regexp_like('x', '^[\\D]$')", kTrue},
      {"regexp_like('é', '^\\w$')", kTrue},
      {"regexp_like('日', '^\\w$')", kTrue},
      {"regexp_like('_', '^\\w$')", kTrue},
      {"regexp_like('-', '^\\w$')", kFalse},
      {"regexp_like('é', '^\\W$')", kFalse},
      {"regexp_like('-', '^\\W$')", kTrue},
      {"regexp_like('é-', '^[\\w-]+$')", kTrue},
      {"regexp_like('-', '^[\\W]$')", kTrue},
      {"regexp_like('é', '^[\\W]$')", kFalse},
      {"regexp_like('é', '^[\\Wé]$')", kTrue},
      {"regexp_like(chr(8195), '^\\s$')", kTrue},
      {"regexp_like(chr(160), '^[\\s]$')", kTrue},
      {"regexp_like(chr(160), '^\\S$')", kFalse},
      {"regexp_like('x', '^[\\S]$')", kTrue},
      {"regexp_like(chr(160), '^[\\S]$')", kFalse},
      {"regexp_like('É', '^é$', 'i')", kTrue},
      // A quoted run and an escaped backslash are not shorthands.
      {"regexp_like('\\d', '^\\Q\\d\\E$')", kTrue},
      {"regexp_like('\\d', '^\\\\d$')", kTrue},
      {"regexp_like('[:alpha:]x', '^[[:alpha:]\\]:\\[]+x$')", kTrue},
  });
}

TEST_P(RegexFunctionsTest, Replace) {
  // Every match is replaced, and an empty match directly after another match is skipped. For a* on
  // baaac: empty before b gives "-", b is copied, aaa gives "-", the empty match before c is
  // skipped, c is copied, and the end gives "-", so "-b-c-". An unknown or unset group expands to
  // nothing, which is why $1x, read as a group called 1x, leaves only b. A dollar that starts no
  // valid reference stays as it is.
  expect_values({
      {"regexp_replace('aaa', 'a', 'b')", text_value("bbb")},
      {"regexp_replace('john smith', '(\\w+) (\\w+)', '${2} ${1}')", text_value("smith john")},
      {"regexp_replace('john smith', '(\\w+) (\\w+)', '$2 $1')", text_value("smith john")},
      {"regexp_replace('john smith', '(?<f>\\w+) (?P<l>\\w+)', '$l, ${f}')", text_value("smith, john")},
      // An unbraced name takes every following letter, digit and underscore.
      {"regexp_replace('ab', '(a)', '$1x')", text_value("b")},
      {"regexp_replace('ab', '(a)', '${1}x')", text_value("axb")},
      {"regexp_replace('a', 'a', '$$')", text_value("$")},
      {"regexp_replace('a', 'a', '$')", text_value("$")},
      {"regexp_replace('a', 'a', 'x$')", text_value("x$")},
      {"regexp_replace('a', 'a', '${')", text_value("${")},
      {"regexp_replace('a', 'a', '$-')", text_value("$-")},
      {"regexp_replace('ab', '(a)|(b)', '[$2]')", text_value("[][b]")},
      {"regexp_replace('ab', 'a', '$9')", text_value("b")},
      {"regexp_replace('ab', 'a', '${nope}')", text_value("b")},
      {"regexp_replace('ab', 'a', '$0$0')", text_value("aab")},
      {"regexp_replace('abc', 'x*', '-')", text_value("-a-b-c-")},
      {"regexp_replace('baaac', 'a*', '-')", text_value("-b-c-")},
      {"regexp_replace('héllo', '', '.')", text_value(".h.é.l.l.o.")},
      {"regexp_replace('abc', 'z', '-')", text_value("abc")},
      {"regexp_replace('abc', '^', '>')", text_value(">abc")},
      {"regexp_replace('ABC', 'b', 'x')", text_value("ABC")},
      {"regexp_replace('a', NULL, 'b')", "Null"},
      {"regexp_replace('a', '(', 'b')", invalid_regex("(", "missing ): (")},
  });
}

TEST_P(RegexFunctionsTest, Limits) {
  // literal_of counts the bytes between the quotes and needs n of at least 1, since it subtracts
  // one for the leading a. 4096 is the longest pattern accepted.
  const std::string pattern_4096 = literal_of(4096);
  const std::string pattern_4097 = literal_of(4097);
  // The same 4097 bytes without the SQL quotes, because the error shows the pattern's value and
  // not its literal: one a and 4096 b's.
  const std::string shown_4097 = "a" + std::string(4096, 'b');
  // Limits are tested on both sides: 1048576 input bytes pass and 1048577 fail. For results,
  // 1048576 matches times 16 bytes is exactly 16777216 and passes, while 17 bytes each goes over.
  // The last row is a short pattern that becomes too large only once its repeats are expanded, so
  // the length check alone cannot catch it.
  expect_values({
      {"regexp_like(" + literal_of(4096) + ", " + pattern_4096 + ")", kTrue},
      {"regexp_like('a', " + pattern_4097 + ")", invalid_regex(shown_4097, "pattern exceeds 4 KiB")},
      // The flags are checked before the pattern's length.
      {"regexp_like('a', " + pattern_4097 + ", 'q')", invalid_regex(shown_4097, "unsupported flag 'q'")},
      {"regexp_like(repeat('a', 1048576), 'a$')", kTrue},
      {"regexp_like(repeat('a', 1048577), 'a$')", invalid_regex("a$", "input exceeds 1 MiB")},
      // The input limit comes before the pattern is compiled.
      {"regexp_like(repeat('a', 1048577), '(')", invalid_regex("(", "input exceeds 1 MiB")},
      {"regexp_match(repeat('a', 1048577), 'a')", invalid_regex("a", "input exceeds 1 MiB")},
      {"regexp_replace(repeat('a', 1048577), '(', 'b')", invalid_regex("(", "input exceeds 1 MiB")},
      {"length(regexp_replace(repeat('a', 1048576), 'a', repeat('b', 16)))", "Integer(16777216)"},
      {"regexp_replace(repeat('a', 1048576), 'a', repeat('b', 17))",
       eval_error("invalid argument for REGEXP_REPLACE: result exceeds 16777216 bytes")},
      {"regexp_like('a', '\\w{1000}\\w{1000}\\w{1000}')",
       invalid_regex("\\w{1000}\\w{1000}\\w{1000}", "Compiled regex exceeds size limit of 10485760 bytes.")},
  });
}

// Repeats each TEST_P above for every backend; the plain TESTs below run once, as they touch no
// store.
INSTANTIATE_TEST_SUITE_P(Stores, RegexFunctionsTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

// Within a statement a pattern is compiled once per text and flags; the
// same pattern with other flags is another expression.
TEST(RegexFunctionsCacheTest, KeptForTheStatementOnly) {
  // Must stay in scope for the whole test, since sharing depends on the statement being open.
  const auto statement = context::begin_statement();
  auto first = string::compile_regex("a+", "");
  auto again = string::compile_regex("a+", "");
  auto folded = string::compile_regex("a+", "i");
  ASSERT_TRUE(first && again && folded);
  // Compares addresses, not contents: equal pointers show that the second call returned the object
  // the first one made.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), folded->get());
  EXPECT_FALSE(re2::RE2::PartialMatch("A", **first));
  EXPECT_TRUE(re2::RE2::PartialMatch("A", **folded));
  // A failed compile is asked for twice under the same key, so a remembered failure must not come
  // back as a success.
  EXPECT_FALSE(string::compile_regex("(", "").has_value());
  EXPECT_FALSE(string::compile_regex("(", "").has_value());
}

TEST(RegexFunctionsCacheTest, OutsideAStatementEachCallCompiles) {
  // A precondition: with a statement still open, both calls below would share one object and the
  // inequality would fail.
  ASSERT_FALSE(context::statement_open());
  auto first = string::compile_regex("b+", "");
  auto again = string::compile_regex("b+", "");
  ASSERT_TRUE(first && again);
  EXPECT_NE(first->get(), again->get());
  // Declared outside the block so that the compiled object outlives its statement. While it is
  // held its address cannot be reused, so the different address found later proves a fresh
  // compile.
  string::CompiledRegex kept;
  {
    const auto statement = context::begin_statement();
    kept = string::compile_regex("b+", "").value();
  }
  const auto statement = context::begin_statement();
  EXPECT_NE(string::compile_regex("b+", "").value().get(), kept.get());
}

}  // namespace
}  // namespace quivel_sql::evaluator
