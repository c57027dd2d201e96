/*
 * Checks three query parsers, mostly by text: a case parses its input, writes the tree back with
 * format_query_precedence and compares one string, in which an error takes the place of the
 * canonical form. parse_tsquery is tested with its operators, plainto_tsquery with bare words, and
 * websearch_to_tsquery with quotes, "or" and "-". Where two trees share one text, the tests look
 * at the nodes themselves. Further tests cover the walkers that count terms, collect them or look
 * for negation. The limit tests use inputs that break two rules at once, which fixes the order of
 * the checks.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sql/fts/query.h"
#include "sql/fts/query_builders.h"
#include "sql/fts/query_parser.h"

namespace quivel_sql::fts {
namespace {

// The canonical text, or "error: " and the message.
std::string text_of(const Result<Query>& q) { return q ? format_query_precedence(*q, 0) : "error: " + q.error(); }

// Takes the text first, the reverse of parse_tsquery, so that the configuration can default to
// "simple", under which terms are lower-cased but not stemmed.
std::string parsed(std::string_view text, std::string_view config = "simple") {
  return text_of(parse_tsquery(config, text));
}

// The wanted string is either canonical text or "error: " and the message, so one table holds
// accepted and rejected inputs.
struct Case {
  std::string input;
  std::string want;
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// "!" binds tightest, then "<->", "&" and "|", and parentheses survive only where dropping them
// would regroup the operators: "a & (b | c)" keeps them, "a & (b & c)" does not. A ":*" must touch
// its word, so "a :*" fails at the colon. A rejected character is reported as a whole code point,
// as with '€', not as its first byte.
TEST(FtsTsqueryParseTest, CanonicalText) {
  const std::vector<Case> cases = {
      {"Cat & dog", "cat & dog"},
      {"a & b | c", "a & b | c"},
      {"a & (b | c)", "a & (b | c)"},
      {"(a | b) & c", "(a | b) & c"},
      {"a & (b & c)", "a & b & c"},
      {"a <-> b & c", "a <-> b & c"},
      {"!(a | b)", "!(a | b)"},
      {"!a & b", "!a & b"},
      {"run:*", "run:*"},
      {"a b", "error: TSQUERY contains an unexpected token"},
      {"a & ", "error: TSQUERY expects a term"},
      {"(a", "error: TSQUERY is missing ')'"},
      {"a:b", "error: TSQUERY contains unsupported character ':'"},
      {"a <1> b", "error: TSQUERY contains unsupported character '<'"},
      {" \t\u3000", "error: TSQUERY is empty"},
      // More of the grammar.
      {"", "error: TSQUERY is empty"},
      {"a|b|c", "a | b | c"},
      {"a | (b | c)", "a | b | c"},
      {"(a & b) <-> c", "(a & b) <-> c"},
      {"a <-> (b <-> c)", "a <-> b <-> c"},
      {"!!a", "!!a"},
      {"!(a & b)", "!(a & b)"},
      {"!(a <-> b)", "!(a <-> b)"},
      {"!a:*", "!a:*"},
      {"((a))", "a"},
      {"a)", "error: TSQUERY contains an unexpected token"},
      {")", "error: TSQUERY expects a term"},
      {"& a", "error: TSQUERY expects a term"},
      {"!", "error: TSQUERY expects a term"},
      {"a - b", "error: TSQUERY contains unsupported character '-'"},
      {"it's", "error: TSQUERY contains unsupported character '''"},
      {"a.b", "error: TSQUERY contains unsupported character '.'"},
      {"a <- b", "error: TSQUERY contains unsupported character '<'"},
      {"a :*", "error: TSQUERY contains unsupported character ':'"},
      {"Café & É", "café & é"},
      {"a € b", "error: TSQUERY contains unsupported character '€'"},
      // A lexical error comes before the empty and grammar checks.
      {"& ?", "error: TSQUERY contains unsupported character '?'"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.input), c.want) << c.input;
}

// Stemming applies to the word before ":*" and keeps the prefix mark: "running:*" loses "ing" and
// becomes "runn:*", with the double n left in place.
TEST(FtsTsqueryParseTest, TermsAreNormalisedUnderTheConfiguration) {
  EXPECT_EQ(parsed("running:*", "english"), "runn:*");
  EXPECT_EQ(parsed("Fat & Rats:*", "english"), "fat & rat:*");
  EXPECT_EQ(parsed("Fat & Rats:*", "simple"), "fat & rats:*");
  // A canonical text parsed again is normalised again.
  EXPECT_EQ(parsed("classes", "english"), "class");
  // Stemming is not idempotent: "classes" gives "class" on the first pass and "clas" on the
  // second. Canonical text stored and parsed again under "english" can therefore name a different
  // term, while under "simple" it stays the same.
  EXPECT_EQ(parsed(parsed("classes", "english"), "english"), "clas");
  EXPECT_EQ(parsed(parsed("Classes", "simple"), "simple"), "classes");
  EXPECT_EQ(parsed("a", "German"), "error: unsupported text search configuration 'German'");
  // The configuration is checked before the size.
  EXPECT_EQ(parsed(std::string(5000, 'a'), "german"), "error: unsupported text search configuration 'german'");
}

TEST(FtsTsqueryParseTest, ByteAndTermLimits) {
  // One letter and 4095 spaces make exactly 4096 bytes. White space counts towards the limit, so
  // one more space fails although the query is still the single term "a".
  std::string at_bytes = "a" + std::string(4095, ' ');
  EXPECT_EQ(parsed(at_bytes), "a");
  EXPECT_EQ(parsed(at_bytes + " "), "error: TSQUERY exceeds 4096 bytes");

  // One "a" and 1023 copies of "|a" give 1024 terms in 2047 bytes, well below the byte limit, so
  // only the term limit is at stake. Repeats of the same term each count.
  const std::string terms_1024 = "a" + repeat("|a", 1023);
  EXPECT_EQ(parse_tsquery("simple", terms_1024).has_value(), true);
  const std::string terms_1025 = terms_1024 + "|a";
  EXPECT_EQ(parsed(terms_1025), "error: TSQUERY exceeds 1024 terms");
  // The term count is checked before the grammar.
  EXPECT_EQ(parsed(repeat("a ", 1025)), "error: TSQUERY exceeds 1024 terms");
}

// The depth is not a count of parentheses: 16 of them already exceed 64, while 61 "!" signs still
// fit. One "(" uses up several levels and one "!" fewer, so a change to how the parser descends
// can move these bounds.
TEST(FtsTsqueryParseTest, NestingDepth) {
  EXPECT_EQ(parsed(repeat("(", 15) + "a" + repeat(")", 15)), "a");
  EXPECT_EQ(parsed(repeat("(", 16) + "a" + repeat(")", 16)), "error: TSQUERY exceeds nesting depth 64");
  EXPECT_EQ(parsed(repeat("!", 61) + "a"), repeat("!", 61) + "a");
  EXPECT_EQ(parsed(repeat("!", 62) + "a"), "error: TSQUERY exceeds nesting depth 64");
}

// Checks nodes because text can't tell the groupings apart: Or(Or(a, b), c) and Or(a, Or(b, c))
// are both written "a | b | c". The parser must produce the first.
TEST(FtsTsqueryParseTest, TreeShape) {
  const auto q = parse_tsquery("simple", "a | b | c");
  // The checks below dereference the result, so a failed parse has to stop the test here.
  ASSERT_TRUE(q);
  const auto* top = std::get_if<Query::Or>(&q->node);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(std::holds_alternative<Query::Or>(top->left->node));
  EXPECT_EQ(*top->right, Query(Query::Term{"c", false}));
  // Parentheses leave no node of their own.
  EXPECT_EQ(*parse_tsquery("simple", "(a)"), Query(Query::Term{"a", false}));
  EXPECT_EQ(*parse_tsquery("simple", "ab:*"), Query(Query::Term{"ab", true}));
}

// Builds trees by hand, since chains written without parentheses are folded to the left by the
// parser and would not give these right-nested shapes.
TEST(FtsTsqueryFormatTest, RightNestedChainsLoseTheirParentheses) {
  auto term = [](const char* t) { return Query(Query::Term{t, false}); };
  EXPECT_EQ(format_query_precedence(Query::And{term("a"), Query(Query::And{term("b"), term("c")})}, 0), "a & b & c");
  const Query phrase = Query::Phrase{term("a"), Query(Query::Phrase{term("b"), term("c")})};
  EXPECT_EQ(format_query_precedence(phrase, 0), "a <-> b <-> c");
  // That text reads back folded to the left.
  const auto reread = parse_tsquery("simple", format_query_precedence(phrase, 0));
  ASSERT_TRUE(reread);
  // The round trip keeps the text but not the tree: Phrase(a, Phrase(b, c)) comes back as
  // Phrase(Phrase(a, b), c), and the comparison is by structure.
  EXPECT_EQ(*reread, Query(Query::Phrase{Query(Query::Phrase{term("a"), term("b")}), term("c")}));
  EXPECT_EQ(format_query_precedence(Query::Not{Query(Query::Not{term("a")})}, 0), "!!a");
  // The number is the binding strength of the surroundings. An Or stays bare at 0 but needs
  // parentheses at 2, where a tighter operator would otherwise split it.
  EXPECT_EQ(format_query_precedence(Query::Or{term("a"), term("b")}, 2), "(a | b)");
  // Even at 4 the Not itself gets no parentheses; the pair in the result belongs to the Or beneath
  // it.
  EXPECT_EQ(format_query_precedence(Query::Not{Query(Query::Or{term("a"), term("b")})}, 4), "!(a | b)");
}

// index_terms succeeds only for queries made of plain terms under "&", "|" and "<->". One "!" or
// ":*" makes it return false, even in a single branch of an "|".
TEST(FtsTsqueryWalkTest, TermCountAndIndexTerms) {
  const auto q = parse_tsquery("simple", "a & (b | c <-> d)");
  ASSERT_TRUE(q);
  EXPECT_EQ(query_term_count(*q), 4u);
  std::set<std::string> terms;
  EXPECT_TRUE(index_terms(*q, terms));
  EXPECT_EQ(terms, (std::set<std::string>{"a", "b", "c", "d"}));
  for (const char* text : {"a & !b", "a:*", "!a", "a | b:*"}) {
    // Declared inside the loop so that each query starts with an empty set; what a failed call
    // leaves in it is not checked.
    std::set<std::string> ignored;
    EXPECT_FALSE(index_terms(*parse_tsquery("simple", text), ignored)) << text;
  }
  // The count is of term leaves, not distinct terms: "a", "b" and "a:*" make 3, negated or not.
  EXPECT_EQ(query_term_count(*parse_tsquery("simple", "!a & !(b | a:*)")), 3u);
  std::set<std::string> repeated;
  EXPECT_TRUE(index_terms(*parse_tsquery("simple", "a & a | a"), repeated));
  EXPECT_EQ(repeated, (std::set<std::string>{"a"}));
  // The search reaches any depth, as in the last pair, where the "!" sits below an Or inside a
  // phrase. A prefix alone is no negation, so "a:* <-> b" gives false here although index_terms
  // refuses prefixes.
  for (const auto& [text, negated] : {std::pair("a & (b | c <-> d)", false), std::pair("a:* <-> b", false),
                                      std::pair("a & !b", true), std::pair("!a", true), std::pair("(a | !b:*) <-> c", true)}) {
    EXPECT_EQ(holds_negation(*parse_tsquery("simple", text)), negated) << text;
  }
}

// Operators have no meaning here and merely separate words, so "a & !b" loses its negation and
// "run:*" its prefix mark.
TEST(FtsTsqueryPlainTest, WordsJoinedByAnd) {
  const std::vector<Case> cases = {
      {"The quick, brown fox!", "the & quick & brown & fox"},
      {"!?&|", "error: TSQUERY is empty"},
      {"", "error: TSQUERY is empty"},
      {"a & !b", "a & b"},
      {"run:*", "run"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(plainto_tsquery("simple", c.input)), c.want) << c.input;
  EXPECT_EQ(text_of(plainto_tsquery("english", "The Fat Rats")), "the & fat & rat");
  const auto folded = plainto_tsquery("simple", "a b c");
  ASSERT_TRUE(folded);
  // Must stop on failure, because std::get below throws if the top node is not an And. The
  // expected shape is And(And(a, b), c).
  ASSERT_TRUE(std::holds_alternative<Query::And>(folded->node));
  EXPECT_TRUE(std::holds_alternative<Query::And>(std::get<Query::And>(folded->node).left->node));
}

TEST(FtsTsqueryPlainTest, LimitsAndTheirOrder) {
  EXPECT_EQ(text_of(plainto_tsquery("german", "a")), "error: unsupported text search configuration 'german'");
  // The size comes before the configuration here.
  EXPECT_EQ(text_of(plainto_tsquery("german", std::string(4097, 'a'))), "error: TSQUERY exceeds 4096 bytes");
  // A single word may fill all 4096 bytes; no smaller limit applies to the length of one term.
  EXPECT_TRUE(plainto_tsquery("simple", std::string(4096, 'a')));
  EXPECT_TRUE(plainto_tsquery("simple", repeat("a ", 1024)));
  EXPECT_EQ(text_of(plainto_tsquery("simple", repeat("a ", 1025))), "error: TSQUERY exceeds 1024 terms");
}

// Adjacent items are joined by "&", which binds tighter than "or", so "quick or brown fox" reads
// as quick | (brown & fox). "or" in any case is an operator only as a separate word: "oregon",
// "or-b" and "-or" keep it as text. At the very end it is dropped if something precedes it. An
// item that yields no token fails the whole query, so "a & b" is an error while "a&b" is one item
// with two tokens.
TEST(FtsTsqueryWebSearchTest, Table) {
  const std::vector<Case> cases = {
      {"quick brown", "quick & brown"},
      {"quick or brown fox", "quick | brown & fox"},
      {"OR quick", "error: TSQUERY has an empty OR branch"},
      {"quick or or fox", "error: TSQUERY has an empty OR branch"},
      {"quick or", "quick"},
      {"oregon", "oregon"},
      {"-fox", "!fox"},
      {"cat -", "error: TSQUERY has a dangling '-'"},
      {"cat - dog", "cat & !dog"},
      {"foo-bar", "foo & bar"},
      {"!!!", "error: TSQUERY is empty"},
      {"quick !!!", "error: TSQUERY is empty"},
      {"fat or rat -cat", "fat | rat & !cat"},
      // Quoted phrases.
      {"cat -\"big dog\"", "cat & !(big <-> dog)"},
      {"\"big dog", "error: TSQUERY has an unterminated quote"},
      {"\"\"", "error: TSQUERY phrase is empty"},
      {"\" !? \"", "error: TSQUERY phrase is empty"},
      {"\"big dog\"cat", "big <-> dog & cat"},
      {"\"big\"", "big"},
      {"\"the big dog\"", "the <-> big <-> dog"},
      // More of the syntax.
      {"", "error: TSQUERY is empty"},
      {"  or  ", "error: TSQUERY has an empty OR branch"},
      {"a Or b oR c", "a | b | c"},
      {"a or\u3000b", "a | b"},
      {"a or-b", "a & or & b"},
      {"-or", "!or"},
      {"a & b", "error: TSQUERY is empty"},
      {"a&b", "a & b"},
      {"big\"dog\"", "big & dog"},
      {"Cat's", "cat & s"},
      {"-\"a b\" or c", "!(a <-> b) | c"},
      // After "-" even a space begins the word, which then has no token.
      {"- ", "error: TSQUERY is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(websearch_to_tsquery("simple", c.input)), c.want) << c.input;
  EXPECT_EQ(text_of(websearch_to_tsquery("english", "\"running dogs\" or cats")), "runn <-> dog | cat");
}

// The order differs from plainto_tsquery: 5000 bytes under an unknown configuration report the
// configuration, not the size.
TEST(FtsTsqueryWebSearchTest, LimitsAndTheirOrder) {
  EXPECT_EQ(text_of(websearch_to_tsquery("german", std::string(5000, 'a'))),
            "error: unsupported text search configuration 'german'");
  EXPECT_EQ(text_of(websearch_to_tsquery("simple", std::string(4097, 'a'))), "error: TSQUERY exceeds 4096 bytes");
  EXPECT_TRUE(websearch_to_tsquery("simple", repeat("a ", 1024)));
  EXPECT_EQ(text_of(websearch_to_tsquery("simple", repeat("a ", 1025))), "error: TSQUERY exceeds 1024 terms");
  // Terms of one word count too.
  EXPECT_EQ(text_of(websearch_to_tsquery("simple", repeat("a-", 1025))), "error: TSQUERY exceeds 1024 terms");
  // The phrase and word tokenizers report an empty item before the limit.
  EXPECT_EQ(text_of(websearch_to_tsquery("simple", repeat("a ", 1025) + "\"\"")), "error: TSQUERY phrase is empty");
}

}  // namespace
}  // namespace quivel_sql::fts
