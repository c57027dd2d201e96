/*
 * Checks how a parsed query is evaluated over a document's tokens: the positions where it matches,
 * whether it matches, its rank, and the headline with hits marked. A query matches exactly when
 * its position set is not empty, while rank and headline depend on testing each token against the
 * terms that are not negated. Most tests are small tables worked out by hand; the last rebuilds
 * headline and rank from those rules over random documents and compares the results.
 */
#include "sql/fts/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/fts/headline.h"
#include "sql/fts/query_parser.h"

namespace quivel_sql::fts {
namespace {

// A parse error is recorded as a failure and a one-term query is returned, so the caller can go on
// without dereferencing a missing result.
Query query(std::string_view text, std::string_view config = "simple") {
  auto q = parse_tsquery(config, text);
  EXPECT_TRUE(q) << text << ": " << q.error();
  return q ? std::move(*q) : Query(Query::Term{"", false});
}

TokenList tokens(std::string_view document) {
  auto t = tokenize("simple", document);
  EXPECT_TRUE(t) << document;
  return t ? std::move(*t) : TokenList{};
}

// A phrase matches at its last word, so "quick <-> brown" gives 3, and a conjunction keeps its
// left side's positions, so "fox & quick" gives 4 but "quick & fox" gives 2. A negation that holds
// gives position 0, which is why "!cat <-> the" matches at 1 and "quick <-> !cat" nowhere. Rank is
// hit tokens over all tokens, here quarters, which doubles compare exactly.
TEST(FtsMatchTest, PositionsMatchesAndRankOverOneDocument) {
  struct Case {
    const char* query;
    PositionSet positions;
    double rank;
  };
  const Case cases[] = {
      {"quick", {2}, 0.25},
      {"quick & fox", {2}, 0.5},
      {"cat | fox", {4}, 0.25},
      {"quick <-> brown", {3}, 0.5},
      {"the <-> quick <-> brown", {3}, 0.75},
      {"quick <-> fox", {}, 0.0},
      {"fox <-> quick", {}, 0.0},
      {"qu:*", {2}, 0.25},
      {"!cat", {0}, 0.0},
      {"!fox", {}, 0.0},
      {"quick & !cat", {2}, 0.25},
      {"quick <-> !cat", {}, 0.0},
      // More shapes: a union, a phrase of a conjunction, a leading negation.
      {"fox | the", {1, 4}, 0.5},
      {"(the & fox) <-> quick", {2}, 0.75},
      {"!cat <-> the", {1}, 0.25},
      {"!the <-> quick", {}, 0.0},
      {"fox & quick", {4}, 0.5},
      {"quick:*", {2}, 0.25},
  };
  const TokenList doc = tokens("the quick brown fox");
  for (const Case& c : cases) {
    const Query q = query(c.query);
    EXPECT_EQ(positions(doc, q), c.positions) << c.query;
    EXPECT_EQ(matches_query(doc, q), !c.positions.empty()) << c.query;
    EXPECT_EQ(rank(doc, q), c.rank) << c.query;
  }
}

// The second quick is outside the phrase but still counts: three hits over three tokens.
TEST(FtsMatchTest, RankCountsEveryHitNotOnlyTheMatchedOnes) {
  const TokenList doc = tokens("quick brown quick");
  const Query q = query("quick <-> brown");
  EXPECT_EQ(positions(doc, q), (PositionSet{2}));
  EXPECT_EQ(rank(doc, q), 1.0);
}

TEST(FtsMatchTest, EmptyDocument) {
  const TokenList empty;
  EXPECT_TRUE(matches_query(empty, query("!a")));
  EXPECT_FALSE(matches_query(empty, query("a")));
  EXPECT_EQ(rank(empty, query("!a")), 0.0);
  EXPECT_EQ(rank(empty, query("a")), 0.0);
  const auto h = headline("simple", "", query("a"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "");
}

// Each token is judged alone: the operators joining the terms do not matter, only negation and
// whether the term is a prefix.
TEST(FtsMatchTest, PositiveTokenMatchSkipsNegatedTerms) {
  const Query q = query("a & !b | c:* <-> !d");
  EXPECT_TRUE(positive_token_match(q, "a"));
  EXPECT_FALSE(positive_token_match(q, "b"));
  EXPECT_TRUE(positive_token_match(q, "c"));
  EXPECT_TRUE(positive_token_match(q, "cat"));
  EXPECT_FALSE(positive_token_match(q, "d"));
  EXPECT_FALSE(positive_token_match(q, "ab"));
}

TEST(FtsMatchTest, TokensReadFromATsvectorMatchByPosition) {
  // Equal positions and position 0 come from hand-written tsvector texts.
  const TokenList doc = {{"x", 0, 0, 0}, {"a", 1, 0, 0}, {"b", 2, 0, 0}, {"c", 2, 0, 0}};
  EXPECT_EQ(positions(doc, query("a <-> b")), (PositionSet{2}));
  EXPECT_EQ(positions(doc, query("a <-> c")), (PositionSet{2}));
  EXPECT_EQ(positions(doc, query("b | c")), (PositionSet{2}));
  EXPECT_EQ(positions(doc, query("x")), (PositionSet{0}));
  EXPECT_EQ(positions(doc, query("x <-> a")), (PositionSet{1}));
  // The shared position 2 appears once in the set, but rank counts tokens: b and c are two of
  // four.
  EXPECT_EQ(rank(doc, query("b | c")), 0.5);
}

TEST(FtsMatchHeadlineTest, Table) {
  struct Case {
    const char* query;
    const char* document;
    const char* headline;
  };
  const Case cases[] = {
      {"quick | fox", "the quick brown fox", "the <b>quick</b> brown <b>fox</b>"},
      {"fox", "Fox, fox!", "<b>Fox</b>, <b>fox</b>!"},
      {"cat", "the quick brown fox", "the quick brown fox"},
      {"!quick", "the quick brown fox", "the quick brown fox"},
      {"qu:*", "Quick quiet quail", "<b>Quick</b> <b>quiet</b> <b>quail</b>"},
      // Hits are marked even when the whole query does not match; markup in
      // the document is copied as it stands.
      {"quick & cat", "<i>quick</i> fox", "<i><b>quick</b></i> fox"},
      {"quick & cat", "  quick  ", "  <b>quick</b>  "},
  };
  for (const Case& c : cases) {
    const auto h = headline("simple", c.document, query(c.query));
    ASSERT_TRUE(h) << c.document;
    EXPECT_EQ(*h, c.headline) << c.query;
  }
}

TEST(FtsMatchHeadlineTest, WordsAreMarkedAsWrittenUnderEnglish) {
  // The token's term is runn, which the prefix run matches; the mark goes around the word's bytes
  // in the document.
  const auto h = headline("english", "Running dogs", query("run:*", "english"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "<b>Running</b> dogs");
  EXPECT_EQ(headline("german", "a", query("a")).error(), "unsupported text search configuration 'german'");
  EXPECT_EQ(headline("simple", std::string(kMaxDocumentBytes + 1, 'a'), query("a")).error(),
            "document exceeds 1048576 bytes");
}

TEST(FtsMatchHeadlineTest, OutputLimit) {
  // One marked word adds seven bytes.
  std::string doc = "a " + std::string(kMaxHeadlineBytes - 9, 'b');
  // The document is 2 + (limit - 9) bytes, so the seven bytes of tags bring the headline exactly
  // to the limit.
  const auto at_limit = headline("simple", doc, query("a"));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kMaxHeadlineBytes);
  doc += 'b';
  const auto over = headline("simple", doc, query("a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "headline exceeds 1048576 bytes");
}

// The headline and the rank from shared hit marks, against the rules
// walked token by token: each token's own test, every word copied.
TEST(FtsMatchHeadlineTest, MarksGiveTheHeadlineAndRankOfTheRules) {
  const std::vector<std::string> words = {"the", "quick", "Quick", "brown", "fox", "qu", "quiet", "a", "<b>", "&"};
  const std::vector<std::string> queries = {"quick", "qu:*", "fox | the", "quick <-> brown", "!fox", "a & !b",
                                            "quiet:* | fox & brown", "zzz"};
  std::mt19937 rng(7);
  // Reused for every document and query, so hit_marks must leave nothing behind from a longer
  // list.
  std::vector<char> marks;
  for (int round = 0; round < 500; ++round) {
    std::string document = round % 3 == 0 ? " " : "";
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) document += words[rng() % words.size()] + (rng() % 2 ? " " : ", ");
    const TokenList list = tokens(document);
    for (const std::string& text : queries) {
      SCOPED_TRACE(document + " / " + text);
      const Query q = query(text);
      std::string expected;
      std::size_t cursor = 0;
      for (const Token& t : list) {
        // Separators are copied from the end of the last token, which needs tokens in document
        // order.
        expected.append(document.substr(cursor, t.start - cursor));
        const std::string_view word = std::string_view(document).substr(t.start, t.end - t.start);
        if (positive_token_match(q, t.term)) {
          expected.append("<b>").append(word).append("</b>");
        } else {
          expected.append(word);
        }
        cursor = t.end;
      }
      expected.append(document.substr(cursor));
      hit_marks(list, q, marks);
      EXPECT_EQ(*headline(document, list, marks), expected);
      EXPECT_EQ(*headline(document, list, q), expected);
      const auto hits = std::count_if(list.begin(), list.end(), [&](const Token& t) { return positive_token_match(q, t.term); });
      const double ranked = list.empty() || !matches_query(list, q) ? 0.0 : static_cast<double>(hits) / list.size();
      EXPECT_EQ(rank(list, q), ranked);
      // Marks alone cannot tell whether the query matched: "quick fox" has one hit for "quick <->
      // brown", yet its rank is 0. So rank_of_match is compared only for matches, including "!fox"
      // over no tokens, where it must give 0.
      if (matches_query(list, q)) {
        EXPECT_EQ(rank_of_match(marks), ranked);
      }
    }
  }
}

}  // namespace
}  // namespace quivel_sql::fts
