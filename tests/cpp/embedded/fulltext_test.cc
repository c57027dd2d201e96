// The full-text functions as a user calls them: SQL text through
// Database::execute_sql, from parsing through planning to the query
// pipeline, over literals and over table rows.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts on a newly opened
// database and tables made in one test are not seen by another.
class FulltextSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_new();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }

  // The one value of `SELECT <expr>`: its text, "NULL", or the Double's
  // debug text; or "error[code]: message".
  std::string value_of(const std::string& expr) {
    auto r = db_->execute_sql("SELECT " + expr);
    if (!r) {
      // sql() is null when the error is of another kind, so that case falls back to the general
      // message, under a prefix that no expected text has.
      const quivel_sql::SqlError* sql = r.error().sql();
      return sql != nullptr ? sql->display() : "other error: " + r.error().message();
    }
    const std::vector<std::string> rows = row_texts(*r);
    // Returned as a value, so a wrong row count shows up as an ordinary mismatch and rows[0] is
    // not read from an empty list.
    if (rows.size() != 1) return "not one row";
    return rows[0];
  }

  std::shared_ptr<Database> db_;
};

// `expr` is pasted after SELECT as it stands, so it carries its own SQL quoting. `want` is
// compared whole in the first two tests and as a prefix in the planning one.
struct Case {
  std::string expr;
  std::string want;
};

TEST_F(FulltextSqlTest, FunctionsOverLiterals) {
  // The first two rows show what the configuration changes: with none named, 'cats' stays a term
  // of its own at position 5, while 'english' folds it into 'cat':2,5. Common words such as "the"
  // are kept under both. A NULL argument gives NULL, even beside the configuration 'german', which
  // is refused when there is text to process.
  const std::vector<Case> cases = {
      {"to_tsvector('The cat saw the Cats')", "'cat':2 'cats':5 'saw':3 'the':1,4"},
      {"to_tsvector('english', 'The cat saw the Cats')", "'cat':2,5 'saw':3 'the':1,4"},
      {"to_tsvector('')", ""},
      {"to_tsvector(NULL)", "NULL"},
      {"to_tsvector('english', NULL)", "NULL"},
      {"to_tsvector(NULL, 'x')", "NULL"},
      {"to_tsquery('Fat & Rats')", "fat & rats"},
      {"to_tsquery('english', 'Fat & Rats:*')", "fat & rat:*"},
      {"plainto_tsquery('english', 'The Fat Rats')", "the & fat & rat"},
      {"websearch_to_tsquery('fat or rat -cat')", "fat | rat & !cat"},
      {"ts_rank(to_tsvector('the quick brown fox'), 'quick & fox')", "Double(0.5)"},
      {"ts_rank(to_tsvector('the quick brown fox'), 'cat')", "Double(0.0)"},
      {"ts_rank('', 'a')", "Double(0.0)"},
      {"ts_headline('the quick brown fox', 'quick')", "the <b>quick</b> brown fox"},
      {"ts_headline('english', 'Running dogs', 'run:*')", "<b>Running</b> dogs"},
      {"ts_headline('german', NULL, 'a')", "NULL"},
      // A query text is normalised again at every parse.
      {"to_tsquery('english', 'classes')", "class"},
      {"ts_headline('english', 'classes', to_tsquery('english', 'classes'))", "classes"},
      {"ts_headline('simple', 'classes', to_tsquery('simple', 'classes'))", "<b>classes</b>"},
      // ts_rank reads its query under "simple" only.
      {"ts_rank(to_tsvector('english', 'cats'), 'cats')", "Double(0.0)"},
      {"ts_rank(to_tsvector('english', 'cats'), 'cat')", "Double(1.0)"},
      // The functions compose through their text forms.
      {"ts_rank(to_tsvector('a b c d'), websearch_to_tsquery('\"b c\" -e'))", "Double(0.5)"},
      {"ts_headline('Big dog, small dog', plainto_tsquery('dog'))", "Big <b>dog</b>, small <b>dog</b>"},
      {"To_TsVector('X')", "'x':1"},
  };
  // Each case is checked even after one fails, and the message names its expression.
  for (const Case& c : cases) EXPECT_EQ(value_of(c.expr), c.want) << c.expr;
}

// The arguments here are all texts, so planning accepts them and the failure comes from
// evaluation, with code E999. The function is named in upper case however the call spells it.
TEST_F(FulltextSqlTest, FailuresNameTheFunction) {
  // ts_rank reads its first argument as the text form of a vector, where terms are quoted: 'cat:1'
  // is refused, though the empty string counts as an empty vector and ranks 0.0 in the test above.
  const std::vector<Case> cases = {
      {"to_tsquery('')",
       "error[QUIVEL-E999]: evaluation error: invalid argument for TO_TSQUERY: TSQUERY is empty"},
      {"to_tsvector('german', 'x')",
       "error[QUIVEL-E999]: evaluation error: invalid argument for TO_TSVECTOR: unsupported text search "
       "configuration 'german'"},
      {"ts_rank('cat:1', 'a')",
       "error[QUIVEL-E999]: evaluation error: invalid argument for TS_RANK: invalid TSVECTOR term"},
      {"websearch_to_tsquery('\"big dog')",
       "error[QUIVEL-E999]: evaluation error: invalid argument for WEBSEARCH_TO_TSQUERY: TSQUERY has an "
       "unterminated quote"},
      {"plainto_tsquery('english', '...')",
       "error[QUIVEL-E999]: evaluation error: invalid argument for PLAINTO_TSQUERY: TSQUERY is empty"},
      {"ts_headline('x', 'a b')",
       "error[QUIVEL-E999]: evaluation error: invalid argument for TS_HEADLINE: TSQUERY contains an unexpected "
       "token"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(c.expr), c.want) << c.expr;
}

// Numbers and booleans are not turned into text implicitly. Wrong types give T001 and wrong
// argument counts T007, in contrast to the E999 of failures during evaluation.
TEST_F(FulltextSqlTest, NonTextArgumentsAreRefusedWhenPlanned) {
  const std::vector<Case> cases = {
      {"to_tsvector(1)", "error[QUIVEL-T001]: type mismatch: expected Text, found Integer"},
      {"to_tsquery('simple', 2)", "error[QUIVEL-T001]: type mismatch: expected Text, found Integer"},
      {"ts_rank('a', 1.5)", "error[QUIVEL-T001]: type mismatch: expected Text, found Double"},
      {"ts_headline(TRUE, 'a', 'b')", "error[QUIVEL-T001]: type mismatch: expected Text, found Boolean"},
      {"websearch_to_tsquery(CAST(1 AS BIGINT))", "error[QUIVEL-T001]: type mismatch: expected Text, found BigInt"},
      {"ts_rank('a')", "error[QUIVEL-T007]: function 'ts_rank' expects 2 argument(s), got 1"},
      {"ts_headline('a')", "error[QUIVEL-T007]: function 'ts_headline' expects 2..=3 argument(s), got 1"},
  };
  // Only the start of the error is compared, so whatever follows the message may change freely.
  // The second call of value_of runs only when the check fails, to show the full text.
  for (const Case& c : cases) EXPECT_TRUE(value_of(c.expr).starts_with(c.want)) << c.expr << ": " << value_of(c.expr);
}

TEST_F(FulltextSqlTest, FunctionsOverTableRows) {
  // Row 3 has a NULL body, to follow NULL through nested calls, and row 4 repeats one word, to
  // separate counting terms from counting positions.
  ASSERT_TRUE(db_->execute_sql("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
                               "INSERT INTO docs VALUES (1, 'The quick brown fox'), (2, 'Lazy dogs sleep'),"
                               " (3, NULL), (4, 'quick quick')"));
  // The rank is taken over a vector made without 'english', since ts_rank reads its query under
  // "simple" and both sides must be normalised alike.
  auto r = db_->execute_sql(
      "SELECT id, to_tsvector('english', body), ts_rank(to_tsvector(body), 'quick'), ts_headline(body, 'quick')"
      " FROM docs ORDER BY id");
  ASSERT_TRUE(r) << r.error().message();
  // Row 1 matches one word of four, giving 0.25. Row 4 matches at both of its positions, giving
  // 1.0. NULL passes from to_tsvector through ts_rank.
  EXPECT_EQ(row_texts(*r), (std::vector<std::string>{
                               "1|'brown':3 'fox':4 'quick':2 'the':1|Double(0.25)|The <b>quick</b> brown fox",
                               "2|'dog':2 'lazy':1 'sleep':3|Double(0.0)|Lazy dogs sleep",
                               "3|NULL|NULL|NULL",
                               "4|'quick':1,2|Double(1.0)|<b>quick</b> <b>quick</b>",
                           }));
  // Both sides are normalised under 'english' before ts_rank compares them: the query becomes dog
  // & sleep, which are the terms of row 2. Row 3 drops out because NULL > 0 is not true.
  auto filtered = db_->execute_sql(
      "SELECT id FROM docs WHERE ts_rank(to_tsvector('english', body), to_tsquery('english', 'dogs & sleeping'))"
      " > 0 ORDER BY id");
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(row_texts(*filtered), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace quivel_embedded::testing
