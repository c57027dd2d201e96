#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/evaluator/context.h"
#include "sql/evaluator/pattern.h"
#include "sql/planner/typed_expr.h"
#include "text_query_fixture.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

const std::string kTrue = "Boolean(true)";
const std::string kFalse = "Boolean(false)";
const std::string kNonText = eval_error("type mismatch: expected Text, got non-text pattern operand");
const std::string kBadEscape = eval_error("type mismatch: expected single Text escape, got invalid escape");

class PatternMatchTest : public TextQueryFixture {};

TEST_P(PatternMatchTest, LikeAndIlike) {
  expect_values({
      {"'abc' LIKE 'a%'", kTrue},
      {"'abc' LIKE 'a_c'", kTrue},
      {"'abc' LIKE 'a_'", kFalse},
      {"'ABC' LIKE 'abc'", kFalse},
      {"'ABC' ILIKE 'abc'", kTrue},
      {"'ÉCOLE' ILIKE 'école'", kTrue},
      {"'héllo' LIKE 'h_llo'", kTrue},
      {"'' LIKE '%'", kTrue},
      {"'' LIKE '_'", kFalse},
      // A line feed is neither matched by "%" nor by "_".
      {"concat('a', chr(10), 'b') LIKE 'a%b'", kFalse},
      {"concat('a', chr(10), 'b') LIKE 'a_b'", kFalse},
      // Metacharacters of regular expressions are literals.
      {"'a.c' LIKE 'a.c'", kTrue},
      {"'abc' LIKE 'a.c'", kFalse},
      {"'(a)+[b]' LIKE '(a)+[b]'", kTrue},
      {"'a$^|' LIKE '%$^|'", kTrue},
      {"'a' NOT LIKE 'b'", kTrue},
      {"'a' NOT LIKE 'a'", kFalse},
      {"'ab' NOT ILIKE 'A%'", kFalse},
  });
}

TEST_P(PatternMatchTest, Escapes) {
  expect_values({
      {"'a%' LIKE 'a\\%' ESCAPE '\\'", kTrue},
      {"'ab' LIKE 'a\\%' ESCAPE '\\'", kFalse},
      // Without ESCAPE a backslash is an ordinary character.
      {"'a\\b' LIKE 'a\\b'", kTrue},
      {"'a%' LIKE 'a\\%'", kFalse},
      {"'a_' LIKE 'a!_' ESCAPE '!'", kTrue},
      {"'ab' LIKE 'a!_' ESCAPE '!'", kFalse},
      {"'a!' LIKE 'a!!' ESCAPE '!'", kTrue},
      {"'a%' LIKE 'a§%' ESCAPE '§'", kTrue},
      {"'abc' LIKE 'abc!' ESCAPE '!'", eval_error("unsupported expression: dangling ESCAPE character")},
      {"'abc' LIKE 'a%' ESCAPE ''", kTrue},
      {"'a%' LIKE 'a\\%' ESCAPE ''", kFalse},
      {"'abc' LIKE 'a%' ESCAPE 'ab'", kBadEscape},
      {"'abc' LIKE 'a%' ESCAPE NULL", "Null"},
      {"'aBc' ILIKE 'A#B%' ESCAPE '#'", kTrue},
  });
}

TEST_P(PatternMatchTest, NullsAndOperandKinds) {
  expect_values({
      {"NULL LIKE 'a'", "Null"},
      {"'a' LIKE NULL", "Null"},
      {"NULL NOT LIKE 'a'", "Null"},
      // A NULL operand wins before the escape is looked at.
      {"NULL LIKE 'a' ESCAPE 'ab'", "Null"},
      {"'a' GLOB NULL", "Null"},
      {"'a' SIMILAR TO NULL", "Null"},
  });
}

TEST_P(PatternMatchTest, Glob) {
  expect_values({
      {"'abc' GLOB 'a*'", kTrue},
      {"'abc' GLOB 'A*'", kFalse},
      {"'abc' GLOB 'a?c'", kTrue},
      {"'b' GLOB '[abc]'", kTrue},
      {"'x' GLOB '[^abc]'", kTrue},
      {"'a' GLOB '[^abc]'", kFalse},
      {"'!' GLOB '[!a]'", kTrue},
      {"'a%' GLOB 'a%'", kTrue},
      {"'ab' GLOB 'a%'", kFalse},
      {"'a.b' GLOB 'a.b'", kTrue},
      {"'axb' GLOB 'a.b'", kFalse},
      {"'abc' NOT GLOB 'a*'", kFalse},
      {"'abc' GLOB '[abc'",
       eval_error("invalid regular expression '[abc': missing ]")},
  });
}

TEST_P(PatternMatchTest, SimilarTo) {
  expect_values({
      {"'abc' SIMILAR TO 'a(b|x)c'", kTrue},
      {"'axc' SIMILAR TO 'a.c'", kTrue},
      {"'abc' SIMILAR TO 'a%'", kTrue},
      {"'abc' SIMILAR TO 'a_'", kFalse},
      {"'aaa' SIMILAR TO 'a+'", kTrue},
      {"'a%c' SIMILAR TO 'a\\%c'", kTrue},
      {"'abc' SIMILAR TO 'a\\%c'", kFalse},
      {"'ab' SIMILAR TO 'a|ab'", kTrue},
      {"'a' SIMILAR TO 'a\\'", eval_error("unsupported expression: dangling escape in SIMILAR TO pattern")},
      {"'abc' NOT SIMILAR TO 'b%'", kTrue},
  });
  EXPECT_TRUE(value_of("'a' SIMILAR TO '(a'").starts_with(eval_error("invalid regular expression '(a': ")));
}

TEST_P(PatternMatchTest, FilterOverRows) {
  table("t", {{"id", RT::Integer{}}, {"s", RT::Text{}}, {"p", RT::Text{}}},
        {{V::integer(1), V::text("xxabcxx"), V::text("%b%")},
         {V::integer(2), V::text("xyz"), V::text("x_z")},
         {V::integer(3), V::text("ABCD"), V::text("a%")},
         {V::integer(4), V{}, V::text("%")},
         {V::integer(5), V::text("q"), V{}}});
  const auto ids = [&](std::string_view sql) {
    std::vector<std::int32_t> out;
    const auto o = run(sql);
    EXPECT_TRUE(o.error.empty()) << sql << ": " << o.error;
    for (const auto& r : o.rows) out.push_back(r[0].get_if<V::Integer>()->value);
    return out;
  };
  EXPECT_EQ(ids("SELECT id FROM t WHERE s LIKE '%abc%'"), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(ids("SELECT id FROM t WHERE s ILIKE '%abc%'"), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(ids("SELECT id FROM t WHERE s NOT LIKE '%abc%'"), (std::vector<std::int32_t>{2, 3, 5}));
  // A pattern read from each row.
  EXPECT_EQ(ids("SELECT id FROM t WHERE s LIKE p"), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(ids("SELECT id FROM t WHERE s ILIKE p"), (std::vector<std::int32_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Stores, PatternMatchTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

TypedExpr like(TypedExpr subject, TypedExpr pattern, std::optional<TypedExpr> escape, ast::PatternMatchKind kind,
               bool negated = false) {
  std::optional<TypedExprBox> esc;
  if (escape) esc.emplace(std::move(*escape));
  return TypedExpr{typed_expr::Like{std::move(subject), std::move(pattern), std::move(esc), negated, kind},
                   RT::Boolean{}, {}};
}

// What SQL text cannot reach: the planner refuses operands that are not
// text, and the grammar takes ESCAPE after LIKE and ILIKE only.
TEST(PatternMatchExprTest, OperandsAndEscapesOfEveryKind) {
  using K = ast::PatternMatchKind;
  EXPECT_EQ(run(like(integer(1), text("1"), std::nullopt, K::Like)), kNonText);
  EXPECT_EQ(run(like(text("1"), integer(1), std::nullopt, K::Glob)), kNonText);
  EXPECT_EQ(run(like(integer(1), null(), std::nullopt, K::Like)), "Null");
  // The subject and the pattern are evaluated before the NULL test.
  EXPECT_EQ(run(like(null(), division_by_zero(), std::nullopt, K::Like)), eval_error("division by zero"));
  EXPECT_EQ(run(like(null(), text("a"), division_by_zero(), K::Like)), "Null");
  EXPECT_EQ(run(like(text("a"), text("a"), division_by_zero(), K::Like)), eval_error("division by zero"));
  EXPECT_EQ(run(like(text("a"), text("a"), integer(1), K::Like)), kBadEscape);
  // ESCAPE is checked for every kind but used by LIKE and ILIKE only: for
  // SIMILAR TO "#" stays a literal and "%" a wildcard.
  EXPECT_EQ(run(like(text("a%c"), text("a#%c"), text("#"), K::SimilarTo)), kFalse);
  EXPECT_EQ(run(like(text("a#xyc"), text("a#%c"), text("#"), K::SimilarTo)), kTrue);
  EXPECT_EQ(run(like(text("a*"), text("a#*"), text("#"), K::Glob)), kFalse);
  EXPECT_EQ(run(like(text("a"), text("a"), text("##"), K::Glob)), kBadEscape);
  EXPECT_EQ(run(like(text("a"), text("a"), null(), K::SimilarTo)), "Null");
  EXPECT_EQ(run(like(text("ab"), text("A%"), std::nullopt, K::ILike, true)), kFalse);
  // A column's text as subject.
  const std::vector<SqlValue> row{V::text("xabcx")};
  const TypedExpr s{typed_expr::ColumnRef{"t", "s", 0}, RT::Text{}, {}};
  EXPECT_EQ(run(like(s, text("%abc%"), std::nullopt, K::Like), row), kTrue);
}

// Patterns of literals and "%" are matched without compiling where that is
// sound; an unused escape character forces the compiled expression, and the
// two must agree everywhere, line feeds and non-ASCII text included.
TEST(PatternMatchWildcardTest, AgreesWithTheCompiledExpression) {
  const std::vector<std::string> subjects = {"", "a", "abc", "xxabcxx", "ABC", "aXbXc", "abab", "a\nbc", "\nabc",
                                             "ab\n", "ÀBC", "àbc", "kelvin", "\u212Aelvin", "a%b", "a_b"};
  const std::vector<std::string> patterns = {"",     "%",    "%%",   "a",      "abc",  "a%",   "%c",   "%b%",
                                             "a%c",  "a%b%c", "%ab%ab%", "ab%ab", "a%%c", "ABC", "%B%", "àbc",
                                             "%K%",  "_bc",  "a\\%"};
  for (const bool ci : {false, true}) {
    for (const auto& subject : subjects) {
      for (const auto& pattern : patterns) {
        const auto direct = pattern::sql_pattern_match(subject, pattern, std::nullopt, ci);
        const auto compiled = pattern::sql_pattern_match(subject, pattern, U'~', ci);
        ASSERT_TRUE(direct && compiled) << subject << " / " << pattern;
        EXPECT_EQ(*direct, *compiled) << (ci ? "ILIKE " : "LIKE ") << subject << " / " << pattern;
      }
    }
  }
  // A few answers spelt out.
  EXPECT_TRUE(pattern::sql_pattern_match("xxabcxx", "%abc%", std::nullopt, false).value());
  EXPECT_FALSE(pattern::sql_pattern_match("a\nbc", "a%c", std::nullopt, false).value());
  EXPECT_TRUE(pattern::sql_pattern_match("xXaBcx", "%abc%", std::nullopt, true).value());
  EXPECT_TRUE(pattern::sql_pattern_match("\u212Aelvin", "kelvin", std::nullopt, true).value());
  EXPECT_FALSE(pattern::sql_pattern_match("abab", "ab%ab%ab", std::nullopt, false).value());
}

// Long subjects, where the search tries eight places at once: random texts
// over letters of both cases, the ASCII characters one case bit away from
// them and the odd line feed, against patterns of pieces taken from the
// subject or made up, anchored or not.
TEST(PatternMatchWildcardTest, LongSubjectsAgreeWithTheCompiledExpression) {
  std::mt19937 gen(11);
  const std::string alphabet = "abcABC@`[{z";
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  const auto random_text = [&](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += alphabet[pick(alphabet.size())];
    return text;
  };
  int matched = 0;
  for (int round = 0; round < 600; ++round) {
    std::string subject = random_text(pick(70));
    if (round % 13 == 0 && !subject.empty()) subject[pick(subject.size())] = '\n';
    std::string pattern = pick(3) == 0 ? "" : "%";
    const std::size_t pieces = 1 + pick(3);
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t length = 1 + pick(5);
      if (pick(2) == 0 && subject.size() >= length) {
        pattern += subject.substr(pick(subject.size() - length + 1), length);
      } else {
        pattern += random_text(length);
      }
      if (i + 1 < pieces || pick(3) != 0) pattern += '%';
    }
    for (const bool ci : {false, true}) {
      const auto direct = pattern::sql_pattern_match(subject, pattern, std::nullopt, ci);
      const auto compiled = pattern::sql_pattern_match(subject, pattern, U'~', ci);
      ASSERT_TRUE(direct && compiled) << subject << " / " << pattern;
      EXPECT_EQ(*direct, *compiled) << (ci ? "ILIKE " : "LIKE ") << subject << " / " << pattern;
      matched += *compiled ? 1 : 0;
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(matched, 100);
  EXPECT_LT(matched, 1100);
}

// Inside a statement the compiled pattern is kept; the answers are those
// of compiling each time, and a failure is not kept.
TEST(PatternMatchCacheTest, SameAnswersWithinAStatement) {
  const auto run_all = [] {
    std::vector<std::string> out;
    for (const char* subject : {"abc", "ABC", "a\nc", "xbx"}) {
      for (const char* pattern : {"a%", "%b%", "_b_"}) {
        for (const bool ci : {false, true}) {
          const auto m = pattern::sql_pattern_match(subject, pattern, std::nullopt, ci);
          out.push_back(m ? (*m ? "1" : "0") : m.error().message());
        }
      }
      const auto bad = pattern::glob_match(subject, "[ab");
      out.push_back(bad ? "?" : bad.error().message());
    }
    return out;
  };
  const auto outside = run_all();
  {
    const auto statement = context::begin_statement();
    EXPECT_EQ(run_all(), outside);
    EXPECT_EQ(run_all(), outside);
  }
  EXPECT_EQ(run_all(), outside);
  // LIKE and ILIKE of one text, and two escapes, are told apart.
  const auto statement = context::begin_statement();
  EXPECT_EQ(pattern::sql_pattern_match("ABC", "abc", std::nullopt, false).value(), false);
  EXPECT_EQ(pattern::sql_pattern_match("ABC", "abc", std::nullopt, true).value(), true);
  EXPECT_EQ(pattern::sql_pattern_match("a%", "a!%", U'!', false).value(), true);
  EXPECT_EQ(pattern::sql_pattern_match("a%", "a!%", U'#', false).value(), false);
  EXPECT_EQ(pattern::glob_match("a", "a").value(), true);
  EXPECT_EQ(pattern::similar_to_match("a", "a").value(), true);
}

}  // namespace
}  // namespace quivel_sql::evaluator
