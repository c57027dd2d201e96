// Work a query does once and then reuses: the constant parts of its
// expressions, the subqueries that read no enclosing row, and the rows a
// GROUP BY hands to its workers undecoded. Each must give exactly what
// evaluating row by row on one processor gives: the same rows in the same
// order, the same error, and no evaluation where no row reaches.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/variant_util.h"
#include "query_fixture.h"
#include "sql/executor/aggregate/parallel.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

using Rows = std::vector<std::vector<V>>;

const V kNull{};
V i(int v) { return V::integer(v); }
V i64(std::int64_t v) { return V::bigint(v); }
V d(double v) { return V::float64(v); }

using Case = QueryCase;

class QueryReuseTest : public QueryFixture {
 protected:
  // t(a) = {1, 2, 3}, u(b) = {1, 2, 2}, s(v) = {1, NULL}, e(x) empty,
  // f(y) = {1.0, 2.5}, r(n) = 1 .. 100.
  void small_tables() {
    table("t", {{"a", RT::Integer{}}}, integers({1, 2, 3}));
    table("u", {{"b", RT::Integer{}}}, integers({1, 2, 2}));
    table("s", {{"v", RT::Integer{}}}, integers({1, 0}));
    table("e", {{"x", RT::Integer{}}});
    table("f", {{"y", RT::Double{}}}, one_column({d(1.0), d(2.5)}));
    std::vector<int> hundred;
    for (int n = 1; n <= 100; ++n) hundred.push_back(n);
    table("r", {{"n", RT::Integer{}}}, integers(hundred));
  }
};

TEST_P(QueryReuseTest, ConstantPartsGiveTheRowByRowValuesAndErrors) {
  small_tables();
  expect_cases({
      {"SELECT a FROM t WHERE a BETWEEN 1 + 0 AND 2.5 ORDER BY a", {{i(1)}, {i(2)}}},
      {"SELECT a * (2 + 3), a FROM t WHERE a <> 10 - 8 AND a IN (1, 3, 2 * 2) ORDER BY a",
       {{i(5), i(1)}, {i(15), i(3)}}},
      {"SELECT a, CAST('7' AS INTEGER) + a FROM t WHERE a < CAST('3' AS BIGINT) ORDER BY a",
       {{i(1), i(8)}, {i(2), i(9)}}},
      // An error in a branch no row reaches is never raised.
      {"SELECT CASE WHEN a > 5 THEN 1 / 0 ELSE a END FROM t ORDER BY a", {{i(1)}, {i(2)}, {i(3)}}},
      {"SELECT a FROM t WHERE CASE WHEN a > 5 THEN CAST('x' AS INTEGER) = 1 ELSE a = 2 END", {{i(2)}}},
      {"SELECT 1 / 0 FROM e", {}},
      {"SELECT x FROM e WHERE x < 1 / 0", {}},
      // One every row reaches is raised as before.
      {"SELECT a + 1 / 0 FROM t", {}, "evaluation error: division by zero"},
      {"SELECT a FROM t WHERE a < CAST('x' AS INTEGER)", {}, "evaluation error"},
      {"SELECT CASE WHEN a > 2 THEN 1 / 0 ELSE a END FROM t", {}, "evaluation error: division by zero"},
      // Volatile calls run per row; the statement's instant is one.
      {"SELECT count(DISTINCT q.v) FROM (SELECT random() AS v FROM r) q", {{i64(100)}}},
      {"SELECT count(*) FROM r WHERE random() < 2.0 AND random() >= 0", {{i64(100)}}},
      {"SELECT count(DISTINCT q.v) FROM (SELECT now() AS v FROM r) q", {{i64(1)}}},
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, QueryReuseTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
