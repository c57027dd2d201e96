/*
 * Runs scalar functions inside complete SELECT statements, mostly over a small stored table with a
 * NULL row, and compares whole rows as text. This covers what single expressions cannot: column
 * values that change from row to row, NULL passing through each call, and one clock reading shared
 * by a whole statement. Every test is repeated for each storage backend.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../executor/query_fixture.h"
#include "sql/evaluator/context.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

struct QueryCase {
  std::string sql;
  std::vector<std::string> want;  // one text per row, the values' debug texts joined by ", "
};

class ScalarFunctionsQuery : public QueryFixture {
 protected:
  // 2024-03-10 13:14:15.25 (a Sunday), 2024-08-17 00:00:00, and NULL.
  void SetUp() override {
    // Timestamps count microseconds since 1970, so the first is 1710076455.25 seconds. The first n
    // is 2^53 + 1, which would lose its last digit if a function passed it through a double.
    table("t", {{"ts", RT::Timestamp{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}},
          {{SqlValue(V::Timestamp{1'710'076'455'250'000}), V::bigint(9007199254740993), V::text("abc")},
           {SqlValue(V::Timestamp{1'723'852'800'000'000}), V::bigint(-7), V::text("")},
           {SqlValue{}, SqlValue{}, SqlValue{}}});
  }

  void expect_rows(const std::vector<QueryCase>& cases) {
    for (const auto& c : cases) {
      const Outcome o = run(c.sql);
      // A failed ASSERT leaves only this helper: the remaining cases are skipped, but the calling
      // test goes on with its next statement.
      ASSERT_EQ(o.error, "") << c.sql;
      std::vector<std::string> got;
      for (const auto& row : o.rows) {
        std::string line;
        // An empty line marks the first column. That works because no value renders as nothing;
        // even an empty text prints as Text("").
        for (const auto& v : row) line += (line.empty() ? "" : ", ") + v.debug_text();
        got.push_back(line);
      }
      // Rows are compared in order. None of the queries has an ORDER BY, so the expectations rely
      // on rows coming back as inserted.
      EXPECT_EQ(got, c.want) << c.sql;
    }
  }
};

TEST_P(ScalarFunctionsQuery, DateTimeFunctionsOverRows) {
  // The two weekday fields differ only on Sunday: 2024-03-10 is 7 as isodow and 0 as dow, while
  // Saturday 2024-08-17 is 6 in both. The format s || '%d' changes with each row, so a format
  // parsed for one row must not be reused for the next. unixepoch drops the quarter second.
  expect_rows({
      {"SELECT strftime('%Y-%m-%d %H:%M:%S', ts) FROM t",
       {"Text(\"2024-03-10 13:14:15\")", "Text(\"2024-08-17 00:00:00\")", "Null"}},
      // Two formats in turn, and a format that is not a literal.
      {"SELECT strftime('%Y', ts), strftime('%m', ts), strftime(s || '%d', ts) FROM t",
       {"Text(\"2024\"), Text(\"03\"), Text(\"abc10\")", "Text(\"2024\"), Text(\"08\"), Text(\"17\")",
        "Null, Null, Null"}},
      {"SELECT date_part('isodow', ts), EXTRACT(dow FROM ts) FROM t",
       {"Double(7.0), Double(0.0)", "Double(6.0), Double(6.0)", "Null, Null"}},
      {"SELECT to_char(date_trunc('quarter', ts), 'YYYY-MM-DD') FROM t",
       {"Text(\"2024-01-01\")", "Text(\"2024-07-01\")", "Null"}},
      {"SELECT unixepoch(ts) FROM t WHERE ts IS NOT NULL",
       {"BigInt(1710076455)", "BigInt(1723852800)"}},
  });
  const Outcome bad = run("SELECT now(7) FROM t");
  EXPECT_EQ(bad.error, "evaluation error: invalid argument for current_timestamp: precision must be between 0 and 6");
}

TEST_P(ScalarFunctionsQuery, NowIsOneInstantPerStatement) {
  std::vector<std::vector<V>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({V::integer(i)});
  table("many", {{"k", RT::Integer{}}}, rows);
  // Opened before run so that the query uses this statement's instant, which the test can then
  // read back and compare.
  const auto statement = evaluator::context::begin_statement();
  const Outcome o = run("SELECT now(), current_timestamp, current_date, now(0) FROM many");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 1000u);
  std::set<std::string> distinct;
  for (const auto& r : o.rows) {
    // Joins the four columns of a row into one key, so a single distinct key means that none of
    // them changed across the 1000 rows.
    distinct.insert(r[0].debug_text() + r[1].debug_text() + r[2].debug_text() + r[3].debug_text());
  }
  EXPECT_EQ(distinct.size(), 1u);
  const std::int64_t t = evaluator::context::current_statement_timestamp();
  EXPECT_EQ(o.rows[0][0].debug_text(), SqlValue(V::Timestamp{t}).debug_text());
  EXPECT_EQ(o.rows[0][1].debug_text(), SqlValue(V::Timestamp{t}).debug_text());
}

TEST_P(ScalarFunctionsQuery, NumericFunctionsOverRows) {
  // mod takes the sign of its first argument, so -7 and 2 give -1, and a zero divisor gives Null.
  // Rounding to -1 places works on tens: -7 becomes -10. The double nearest to 1.005 lies slightly
  // below it, hence 1.0 and not 1.01.
  expect_rows({
      {"SELECT abs(n), sign(n), mod(n, 2), round(n, -1) FROM t",
       {"BigInt(9007199254740993), Integer(1), BigInt(1), BigInt(9007199254740990)",
        "BigInt(7), Integer(-1), BigInt(-1), BigInt(-10)", "Null, Null, Null, Null"}},
      {"SELECT round(CAST(1.005 AS DOUBLE), 2), round(7), mod(7, 0)", {"Double(1.0), Integer(7), Null"}},
  });
}

TEST_P(ScalarFunctionsQuery, HashFunctionsOverRows) {
  // md5 returns lower-case hex text, while sha256 returns bytes that need hex, which writes upper
  // case.
  expect_rows({
      {"SELECT md5(s), hex(sha256(s)) FROM t WHERE s = ''",
       {"Text(\"d41d8cd98f00b204e9800998ecf8427e\"), "
        "Text(\"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\")"}},
      {"SELECT hex(sha256('abc'))", {"Text(\"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\")"}},
      {"SELECT encode(CAST(s AS BLOB), 'base64') FROM t", {"Text(\"YWJj\")", "Text(\"\")", "Null"}},
  });
  EXPECT_EQ(run("SELECT unhex('abc')").error, "evaluation error: invalid argument for UNHEX: Odd number of digits");
}

INSTANTIATE_TEST_SUITE_P(Stores, ScalarFunctionsQuery, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
