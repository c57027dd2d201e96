/*
 * Checks that GlobMatcher compiles a glob, matches it against whole keys byte by byte, and reports
 * the literal bytes that every matching key starts with. Tables cover wildcards, escapes and
 * prefixes, and larger inputs cover long globs and keys that would make a backtracking matcher
 * slow.
 */
#include "core/kv/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace quivel_core {
namespace {

using namespace std::string_literals;

GlobMatcher compiled(std::string_view glob) {
  auto m = GlobMatcher::compile(glob);
  EXPECT_TRUE(m) << glob;
  return std::move(*m);
}

struct MatchCase {
  std::string glob;
  std::string key;
  bool matches;
};

TEST(GlobMatcherTest, MatchesWholeKeysByteForByte) {
  // The s suffix keeps NUL bytes in a literal. The literal with \xff is split before "c" because c
  // is a hex digit and would be read as part of the escape. A question mark takes one byte, not
  // one character, so \xc3? matches a two-byte UTF-8 letter.
  const MatchCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything\n\xff"s, true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"abc", "ABC", false},
      {"a?c", "abc", true},
      {"a?c", "a\xff"s "c", true},
      {"a?c", "a\nc", true},
      {"a?c", "a\0c"s, true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"user:*", "user:", true},
      {"user:*", "user:42", true},
      {"user:*", "user", false},
      {"*:name", "user:7:name", true},
      {"*:name", "user:7:names", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcbc", true},
      {"a**b", "ab", true},
      {"*a*a*", "a", false},
      {"*a*a*", "xaxa", true},
      {"??", "\xff\n"s, true},
      {"??", "x", false},
      {R"(\*)", "*", true},
      {R"(\*)", "x", false},
      {R"(a\?)", "a?", true},
      {R"(a\?)", "ab", false},
      {R"(\\)", "\\", true},
      {R"(\a)", "a", true},
      {"\xc3\xa9*"s, "\xc3\xa9t\xc3\xa9"s, true},
      {"\xc3?"s, "\xc3\xa9"s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.glob).matches(c.key), c.matches) << "glob '" << c.glob << "' key '" << c.key << "'";
  }
}

// The prefix comes back with its escapes removed: x\*y* gives x*y, since the first star is literal
// and the second ends the prefix.
TEST(GlobMatcherTest, PrefixStopsAtFirstUnescapedWildcard) {
  const std::pair<std::string, std::string> cases[] = {
      {"user:*", "user:"},
      {"a?c", "a"},
      {"*x", ""},
      {"?x", ""},
      {"plain", "plain"},
      {R"(x\*y*)", "x*y"},
      {R"(a\\b?)", "a\\b"},
      {R"(a\?b)", "a?b"},
      {"", ""},
  };
  for (const auto& [glob, prefix] : cases) EXPECT_EQ(compiled(glob).literal_prefix(), prefix) << glob;
}

TEST(GlobMatcherTest, TrailingEscapeIsRefused) {
  // The last glob ends in three backslashes: two make one literal backslash and the third has
  // nothing to escape. An even run, as in the glob compiled after the loop, is complete.
  for (std::string glob : {R"(\)", R"(abc\)", R"(a*\\\)"}) {
    auto m = GlobMatcher::compile(glob);
    ASSERT_FALSE(m) << glob;
    EXPECT_EQ(m.error().message(), "invalid parameter pattern: glob ends with an escape byte");
  }
  EXPECT_TRUE(GlobMatcher::compile(R"(a\\)"));
}

// Globs of more than 63 byte items run on multi-word state sets.
TEST(GlobMatcherTest, LongGlobsAcrossWordBoundaries) {
  for (std::size_t n : {62u, 63u, 64u, 65u, 127u, 128u, 200u, 4000u}) {
    std::string body(n, 'x');
    auto exact = compiled(body);
    EXPECT_TRUE(exact.matches(body)) << n;
    EXPECT_FALSE(exact.matches(body + "x")) << n;
    EXPECT_FALSE(exact.matches(body.substr(1))) << n;

    auto starred = compiled("*" + body + "*");
    EXPECT_TRUE(starred.matches("ab" + body + "cd")) << n;
    // The key holds a run of n - 1 x bytes, one short of what the glob needs between its stars.
    EXPECT_FALSE(starred.matches("ab" + body.substr(1) + "cd")) << n;

    std::string with_any = body;
    // The key gets \xff at the same place, which the literal x would refuse, so a match shows that
    // the wildcard works there.
    with_any[n / 2] = '?';
    auto any = compiled(with_any + "*end");
    std::string key = body;
    key[n / 2] = '\xff';
    EXPECT_TRUE(any.matches(key + "middle end")) << n;
    EXPECT_FALSE(any.matches(key + "middle en")) << n;
  }
}

// A backtracking matcher would take quadratic or worse time here.
TEST(GlobMatcherTest, PathologicalGlobOverLongKeyFinishes) {
  const std::string key(100000, 'a');
  // The key has no b, so a backtracking matcher would try the stars in very many positions before
  // giving up.
  EXPECT_FALSE(compiled("*a*a*a*a*a*a*a*a*a*a*b").matches(key));
  EXPECT_FALSE(compiled("*" + std::string(3000, 'a') + "b*").matches(key));
  EXPECT_TRUE(compiled("*" + std::string(3000, 'a')).matches(key));
}

}  // namespace
}  // namespace quivel_core
