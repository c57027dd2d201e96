/*
 * Calls the full-text search evaluators directly, with no SQL parsing or registry in between, and
 * compares the rendered text of what comes back. The cases fix the order in which one call is
 * judged: arguments are taken left to right, a wrong kind or a NULL ends the call at once, and
 * just then are the configuration, vector and query texts parsed. Failures from that parsing are
 * expected under the SQL function's upper-case name. Success gives Text, or Double for the rank.
 */
#include "sql/evaluator/fts_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator_fixture.h"

namespace quivel_sql::evaluator::fts {
namespace {

using testing::eval_error;
using testing::render;
using V = SqlValue;

using Eval = ExecutorResult<SqlValue> (*)(std::span<SqlValue>);

// Takes the arguments by value because the evaluators want a mutable span: the vector lives until
// the result is rendered, and a case table passed in stays unchanged.
std::string call(Eval f, std::vector<SqlValue> args) { return render(f(args)); }

// The found kind is named as the value's own kind, with no conversion to text first, so even an
// integer is refused. Where a configuration is passed it comes first, and it is held to the same
// TEXT rule as the document or query.
TEST(FtsSqlFunctionTest, NonTextArgumentsAreRefusedByKind) {
  struct Case {
    Eval f;
    std::vector<SqlValue> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&eval_to_tsvector, {V::integer(1)}, "invalid argument for TO_TSVECTOR: expected TEXT, found Integer"},
      {&eval_to_tsvector, {V::text("simple"), V::blob("x")},
       "invalid argument for TO_TSVECTOR: expected TEXT, found Blob"},
      {&eval_to_tsquery, {V::float64(1.0)}, "invalid argument for TO_TSQUERY: expected TEXT, found Double"},
      {&eval_plainto_tsquery, {V::boolean(true), V::text("a")},
       "invalid argument for PLAINTO_TSQUERY: expected TEXT, found Boolean"},
      {&eval_websearch_to_tsquery, {V::text("simple"), V::bigint(2)},
       "invalid argument for WEBSEARCH_TO_TSQUERY: expected TEXT, found BigInt"},
      {&eval_ts_rank, {V::text("'a':1"), V(V::Timestamp{0})},
       "invalid argument for TS_RANK: expected TEXT, found Timestamp"},
      {&eval_ts_headline, {V::text("doc"), V::array({})},
       "invalid argument for TS_HEADLINE: expected TEXT, found Array"},
      // An argument of the wrong kind before a NULL is an error...
      {&eval_ts_headline, {V::integer(3), V{}, V::text("a")},
       "invalid argument for TS_HEADLINE: expected TEXT, found Integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.f, c.args), eval_error(c.want)) << c.want;
}

TEST(FtsSqlFunctionTest, TheFirstNullEndsTheCallBeforeAnyCheck) {
  // ...after a NULL it is never looked at, nor is the configuration.
  EXPECT_EQ(call(&eval_ts_headline, {V::text("german"), V{}, V::integer(3)}), "Null");
  // The same configuration without a NULL is an error in the next test, so this result shows that
  // parsing waits until the arguments have been scanned.
  EXPECT_EQ(call(&eval_to_tsvector, {V::text("german"), V{}}), "Null");
  // The integer alone would be refused, but the NULL before it has already settled the result.
  EXPECT_EQ(call(&eval_to_tsvector, {V{}, V::integer(1)}), "Null");
  EXPECT_EQ(call(&eval_to_tsquery, {V{}}), "Null");
  EXPECT_EQ(call(&eval_plainto_tsquery, {V::text("german"), V{}}), "Null");
  EXPECT_EQ(call(&eval_websearch_to_tsquery, {V{}, V::text("a")}), "Null");
  EXPECT_EQ(call(&eval_ts_rank, {V{}, V::text("!!")}), "Null");
  // The malformed vector passes the kind check as TEXT and is not parsed, because the NULL query
  // ends the call first.
  EXPECT_EQ(call(&eval_ts_rank, {V::text("bad"), V{}}), "Null");
}

TEST(FtsSqlFunctionTest, EngineMessagesCarryTheFunctionName) {
  struct Case {
    Eval f;
    std::vector<SqlValue> args;
    std::string want;
  };
  // In the last case the input stays under the limit and the markup breaks it: 1,048,570 + 2 =
  // 1,048,572 bytes of document, plus 7 for <b> and </b>, makes 1,048,579 against 1,048,576. The
  // limit therefore applies to the headline produced, not just to the document.
  const std::vector<Case> cases = {
      {&eval_to_tsvector, {V::text("german"), V::text("x")},
       "invalid argument for TO_TSVECTOR: unsupported text search configuration 'german'"},
      {&eval_to_tsquery, {V::text("")}, "invalid argument for TO_TSQUERY: TSQUERY is empty"},
      {&eval_plainto_tsquery, {V::text("?")}, "invalid argument for PLAINTO_TSQUERY: TSQUERY is empty"},
      {&eval_websearch_to_tsquery, {V::text("a -")},
       "invalid argument for WEBSEARCH_TO_TSQUERY: TSQUERY has a dangling '-'"},
      {&eval_ts_rank, {V::text("cat:1"), V::text("a")}, "invalid argument for TS_RANK: invalid TSVECTOR term"},
      {&eval_ts_rank, {V::text("'a':1"), V::text("a b")},
       "invalid argument for TS_RANK: TSQUERY contains an unexpected token"},
      // The configuration of a headline is checked by its query's parse.
      {&eval_ts_headline, {V::text("german"), V::text("x"), V::text("a")},
       "invalid argument for TS_HEADLINE: unsupported text search configuration 'german'"},
      {&eval_ts_headline, {V::text("x"), V::text("(a")}, "invalid argument for TS_HEADLINE: TSQUERY is missing ')'"},
      {&eval_ts_headline, {V::text(std::string(1'048'570, 'a') + " b"), V::text("b")},
       "invalid argument for TS_HEADLINE: headline exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.f, c.args), eval_error(c.want)) << c.want;
}

TEST(FtsSqlFunctionTest, ResultsAreTextOrDouble) {
  // Terms come out sorted while positions keep the input order: b is word 1 and a is word 2.
  EXPECT_EQ(call(&eval_to_tsvector, {V::text("b a")}), "Text(\"'a':2 'b':1\")");
  EXPECT_EQ(call(&eval_to_tsvector, {V::text("")}), "Text(\"\")");
  // The english configuration folds case and stems, so Cats becomes cat, while the operators pass
  // through.
  EXPECT_EQ(call(&eval_to_tsquery, {V::text("english"), V::text("Cats & !dogs")}), "Text(\"cat & !dog\")");
  // Here the bar is no operator: it is dropped, and the words are joined with &. In the websearch
  // form below, the word "or" does turn into one.
  EXPECT_EQ(call(&eval_plainto_tsquery, {V::text("a | b")}), "Text(\"a & b\")");
  EXPECT_EQ(call(&eval_websearch_to_tsquery, {V::text("a or b")}), "Text(\"a | b\")");
  EXPECT_EQ(call(&eval_ts_rank, {V::text("'a':1 'b':2"), V::text("a")}), "Double(0.5)");
  // The query is folded before matching, so B marks the b of the document.
  EXPECT_EQ(call(&eval_ts_headline, {V::text("a b"), V::text("B")}), "Text(\"a <b>b</b>\")");
}

}  // namespace
}  // namespace quivel_sql::evaluator::fts
