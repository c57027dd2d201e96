#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "query_fixture.h"
#include "sql/executor/aggregate/parallel.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

V i32(std::int32_t v) { return V::integer(v); }
V i64(std::int64_t v) { return V::bigint(v); }
V txt(std::string v) { return V::text(std::move(v)); }
V null() { return V(); }

using Rows = std::vector<std::vector<V>>;

// GROUP BY, grouping sets, HAVING, FILTER and plain aggregates from SQL
// text to result rows. Grouping promises no order, so every query whose
// rows are compared says ORDER BY, by names: ORDER BY 1 sorts by the
// constant 1.
class HashGroupingQueryTest : public QueryFixture {
 protected:
  // t(a INTEGER, b INTEGER, s TEXT, x BIGINT)
  void fill(const Rows& rows) {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"s", RT::Text{}}, {"x", RT::BigInt{}}}, rows);
  }
  Rows sample() {
    return {{i32(1), i32(10), txt("p"), i64(100)}, {i32(2), i32(20), txt("q"), i64(200)},
            {i32(1), i32(30), txt("r"), null()},   {null(), i32(40), txt("s"), i64(400)},
            {i32(2), null(), null(), i64(500)},   {null(), i32(60), txt("u"), i64(600)}};
  }
};

TEST_P(HashGroupingQueryTest, EmptyTable) {
  fill({});
  struct Case {
    std::string sql;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"SELECT count(*), sum(x) FROM t", {{i64(0), null()}}},
      {"SELECT count(a), avg(x), string_agg(s, ','), array_agg(a) FROM t",
       {{i64(0), null(), null(), V::array({})}}},
      {"SELECT a, count(*) FROM t GROUP BY a", {}},
      {"SELECT count(*) FROM t HAVING count(*) > 0", {}},
      {"SELECT a, count(*), GROUPING(a) FROM t GROUP BY GROUPING SETS ((a), ())", {{null(), i64(0), i64(1)}}},
      {"SELECT a, b, count(*) FROM t GROUP BY ROLLUP (a, b)", {{null(), null(), i64(0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Outcome o = run(c.sql);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o, (Outcome{o.columns, c.rows, ""}));
  }
}

TEST_P(HashGroupingQueryTest, GroupsAndTheirColumns) {
  fill(sample());
  const Outcome o = run("SELECT a, count(*), sum(x), min(s) AS first FROM t GROUP BY a ORDER BY a");
  ASSERT_EQ(o.error, "");
  // A projected call reads its column of the aggregate row, and is named
  // after it.
  EXPECT_EQ(o.columns, (std::vector<std::string>{"a", "count_0", "sum_1", "first"}));
  EXPECT_EQ(o, (Outcome{o.columns,
                        {{i32(1), i64(2), i64(100), txt("p")},
                         {i32(2), i64(2), i64(700), txt("q")},
                         {null(), i64(2), i64(1000), txt("s")}},
                        ""}));
  // Expressions over the keys and the results, a DISTINCT call, several
  // keys.
  EXPECT_EQ(run("SELECT a * 10 + count(*) AS n, sum(DISTINCT a) FROM t GROUP BY a ORDER BY n").rows,
            (Rows{{i64(12), i64(1)}, {i64(22), i64(2)}, {null(), null()}}));
  EXPECT_EQ(run("SELECT a, s, count(*) FROM t WHERE b > 10 GROUP BY s, a ORDER BY a, s").rows,
            (Rows{{i32(1), txt("r"), i64(1)}, {i32(2), txt("q"), i64(1)}, {null(), txt("s"), i64(1)},
                  {null(), txt("u"), i64(1)}}));
  EXPECT_EQ(run("SELECT count(DISTINCT a), count(a), count(*), sum(x) FILTER (WHERE a = 2) FROM t").rows,
            (Rows{{i64(2), i64(4), i64(6), i64(700)}}));
}

TEST_P(HashGroupingQueryTest, HavingAndFilter) {
  fill(sample());
  EXPECT_EQ(run("SELECT a, sum(x) FROM t GROUP BY a HAVING sum(x) > 500 ORDER BY a").rows,
            (Rows{{i32(2), i64(700)}, {null(), i64(1000)}}));
  EXPECT_EQ(run("SELECT a FROM t GROUP BY a HAVING count(*) FILTER (WHERE b > 15) = 1 ORDER BY a").rows,
            (Rows{{i32(1)}, {i32(2)}}));
  // A FILTER that is NULL (b is NULL) skips that row for its call only.
  EXPECT_EQ(run("SELECT count(*) FILTER (WHERE b > 0), count(*) FROM t").rows, (Rows{{i64(5), i64(6)}}));
  EXPECT_EQ(run("SELECT count(*) FROM t HAVING count(*) > 5").rows, (Rows{{i64(6)}}));
  EXPECT_EQ(run("SELECT count(*) FROM t WHERE a = 1 HAVING count(*) > 5").rows, (Rows{}));
}

TEST_P(HashGroupingQueryTest, GroupingSetsRollupAndCube) {
  fill({{i32(1), i32(1), txt("p"), i64(1)},
        {i32(1), i32(2), txt("q"), i64(2)},
        {i32(2), i32(1), txt("r"), i64(4)}});
  EXPECT_EQ(run("SELECT a, b, sum(x), GROUPING(a), GROUPING(b) FROM t GROUP BY GROUPING SETS ((a), (b), ()) "
                "ORDER BY GROUPING(a), GROUPING(b), a, b")
                .rows,
            (Rows{{i32(1), null(), i64(3), i64(0), i64(1)},
                  {i32(2), null(), i64(4), i64(0), i64(1)},
                  {null(), i32(1), i64(5), i64(1), i64(0)},
                  {null(), i32(2), i64(2), i64(1), i64(0)},
                  {null(), null(), i64(7), i64(1), i64(1)}}));
  EXPECT_EQ(run("SELECT a, b, count(*) FROM t GROUP BY ROLLUP (a, b) ORDER BY a, b").rows,
            (Rows{{i32(1), i32(1), i64(1)},
                  {i32(1), i32(2), i64(1)},
                  {i32(1), null(), i64(2)},
                  {i32(2), i32(1), i64(1)},
                  {i32(2), null(), i64(1)},
                  {null(), null(), i64(3)}}));
  EXPECT_EQ(run("SELECT count(*) FROM t GROUP BY CUBE (a, b)").rows.size(), 2u + 3u + 2u + 1u);
}

// A grouped block read again: DISTINCT over it, a derived table, a
// correlated subquery and a HAVING that runs a subquery.
TEST_P(HashGroupingQueryTest, GroupingInsideLargerQueries) {
  fill(sample());
  table("u", {{"a", RT::Integer{}}}, integers({1, 1, 2, 5}));
  EXPECT_EQ(run("SELECT DISTINCT count(*) FROM t GROUP BY a").rows, (Rows{{i64(2)}}));
  EXPECT_EQ(run("SELECT DISTINCT a FROM t ORDER BY a").rows, (Rows{{i32(1)}, {i32(2)}, {null()}}));
  EXPECT_EQ(run("SELECT n, a FROM (SELECT a, sum(x) AS n FROM t GROUP BY a) s WHERE n > 200 ORDER BY n").rows,
            (Rows{{i64(700), i32(2)}, {i64(1000), null()}}));
  EXPECT_EQ(run("SELECT a, (SELECT count(*) FROM u WHERE u.a = t.a) FROM t WHERE a IS NOT NULL ORDER BY a").rows,
            (Rows{{i32(1), i64(2)}, {i32(1), i64(2)}, {i32(2), i64(1)}, {i32(2), i64(1)}}));
  EXPECT_EQ(run("SELECT a, (SELECT sum(u.a + t.a) FROM u) FROM t WHERE a = 2").rows,
            (Rows{{i32(2), i64(17)}, {i32(2), i64(17)}}));
  EXPECT_EQ(run("SELECT a FROM t GROUP BY a HAVING count(*) = (SELECT count(*) FROM u WHERE u.a = 1) ORDER BY a").rows,
            (Rows{{i32(1)}, {i32(2)}, {null()}}));
  // The HAVING of a correlated subquery runs with the outer row at hand.
  EXPECT_EQ(run("SELECT a, (SELECT count(*) FROM u WHERE u.a = t.a HAVING count(*) > 1) FROM t WHERE a IS NOT NULL "
                "ORDER BY a")
                .rows,
            (Rows{{i32(1), i64(2)}, {i32(1), i64(2)}, {i32(2), null()}, {i32(2), null()}}));
}

TEST_P(HashGroupingQueryTest, AggregateErrorsReachTheCaller) {
  fill({{i32(1), i32(0), txt("p"), i64(9'223'372'036'854'775'807)}, {i32(1), i32(0), txt("q"), i64(1)}});
  EXPECT_EQ(run("SELECT sum(x) FROM t").error, "evaluation error: integer overflow");
  EXPECT_EQ(run("SELECT a, sum(a / b) FROM t GROUP BY a").error, "evaluation error: division by zero");
}

// Enough rows for every usable processor: the result is the one a single
// thread gives, and every worker reads the statement's one instant.
TEST_P(HashGroupingQueryTest, ManyRowsOnEveryProcessor) {
  Rows rows;
  constexpr int kRows = 200'000;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) rows.push_back({i32(i % 1000), i32(i % 7), null(), i64(i)});
  fill(rows);
  const auto processors = aggregate::usable_processors();
  ASSERT_TRUE(processors.has_value());
  // Counted from every worker thread at once.
  std::atomic<std::size_t> workers{0};
  aggregate::ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t, std::size_t, std::size_t) { ++workers; };
  aggregate::set_parallel_aggregate_hooks(hooks);
  EXPECT_EQ(run("SELECT min(now()) = max(now()), count(*), sum(x) FROM t").rows,
            (Rows{{V::boolean(true), i64(kRows), i64(std::int64_t{kRows} * (kRows - 1) / 2)}}));
  const Outcome grouped = run("SELECT a, count(*), sum(x), max(b) FROM t GROUP BY a ORDER BY a");
  aggregate::set_parallel_aggregate_hooks({});
  ASSERT_EQ(grouped.error, "");
  ASSERT_EQ(grouped.rows.size(), 1000u);
  EXPECT_EQ(grouped.rows[7], (std::vector<V>{i32(7), i64(200), i64(200 * 7 + 1000 * (199 * 200 / 2)), i32(6)}));
  // Each query ran in both settings of the executor.
  if (*processors >= 2) {
    EXPECT_EQ(workers.load(), 4 * std::min<std::size_t>(*processors, kRows));
  } else {
    EXPECT_EQ(workers.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HashGroupingQueryTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
