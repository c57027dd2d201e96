// Work a query does once and then reuses: the constant parts of its
// expressions, the subqueries that read no enclosing row, and the rows a
// GROUP BY hands to its workers undecoded. Each must give exactly what
// evaluating row by row on one processor gives: the same rows in the same
// order, the same error, and no evaluation where no row reaches.

#include <gtest/gtest.h>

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
namespace lp = logical_plan;
namespace te = typed_expr;

using Rows = std::vector<std::vector<V>>;

const V kNull{};
V i(int v) { return V::integer(v); }
V i64(std::int64_t v) { return V::bigint(v); }
V b(bool v) { return V::boolean(v); }
V d(double v) { return V::float64(v); }

using Case = QueryCase;

void walk_plan(const LogicalPlan& plan, std::vector<bool>& marks);

// The reusable marks of the subqueries in `expr` and in their own plans,
// each before those inside it, in the order the expression holds them.
void walk_expr(const TypedExpr& expr, std::vector<bool>& marks) {
  // IN and a quantified comparison: the tested value, then the subquery.
  const auto tested = [&](const auto& e) {
    walk_expr(*e.expr, marks);
    marks.push_back(e.reusable);
    walk_plan(*e.subquery, marks);
  };
  std::visit(quivel_core::Overloaded{
                 [&](const te::ScalarSubquery& e) {
                   marks.push_back(e.reusable);
                   walk_plan(*e.plan, marks);
                 },
                 [&](const te::InSubquery& e) { tested(e); },
                 [&](const te::Exists& e) {
                   marks.push_back(e.reusable);
                   walk_plan(*e.subquery, marks);
                 },
                 [&](const te::Quantified& e) { tested(e); },
                 [&](const te::BinaryOp& e) {
                   walk_expr(*e.left, marks);
                   walk_expr(*e.right, marks);
                 },
                 [&](const auto&) {},
             },
             expr.kind);
}

void walk_projection(const Projection& projection, std::vector<bool>& marks) {
  if (const auto* cols = std::get_if<projection::Columns>(&projection)) {
    for (const auto& c : cols->columns) walk_expr(c.expr, marks);
  }
}

// Only the plan shapes the cases below make.
void walk_plan(const LogicalPlan& plan, std::vector<bool>& marks) {
  if (const auto* s = plan.get_if<lp::Scan>()) walk_projection(s->projection, marks);
  if (const auto* f = plan.get_if<lp::Filter>()) {
    walk_plan(*f->input, marks);
    walk_expr(f->predicate, marks);
  }
  if (const auto* a = plan.get_if<lp::Aggregate>()) {
    walk_plan(*a->input, marks);
    walk_projection(a->projection, marks);
  }
}

class QueryReuseTest : public QueryFixture {
 protected:
  // g(k, x, s): 100,000 rows, enough for the workers, in 613 keys k.
  void grouping_table() {
    constexpr int kRows = 100'000;
    Rows rows;
    rows.reserve(kRows);
    for (int n = 0; n < kRows; ++n) {
      rows.push_back({i((n * 7919) % 613), n % 11 == 0 ? kNull : i64(n), V::text("s" + std::to_string(n % 37))});
    }
    table("g", {{"k", RT::Integer{}}, {"x", RT::BigInt{}}, {"s", RT::Text{}}}, rows);
  }

  std::vector<bool> marks(const std::string& sql) {
    auto planned = plan(sql);
    EXPECT_TRUE(planned.has_value()) << sql << ": " << planned.error();
    std::vector<bool> out;
    if (planned) walk_plan(*planned, out);
    return out;
  }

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

TEST_P(QueryReuseTest, SubqueriesWithoutOuterReferencesOrVolatileCallsAreMarkedReusable) {
  small_tables();
  struct Marks {
    std::string sql;
    std::vector<bool> marks;
  };
  const std::vector<Marks> cases = {
      {"SELECT (SELECT max(b) FROM u) FROM t", {true}},
      {"SELECT a IN (SELECT b FROM u), EXISTS (SELECT 1 FROM e), a > ALL (SELECT b FROM u) FROM t",
       {true, true, true}},
      {"SELECT (SELECT max(b) FROM u WHERE b = a) FROM t", {false}},
      {"SELECT (SELECT max(b) FROM u WHERE b = t.a) FROM t", {false}},
      {"SELECT (SELECT max(b) FROM u WHERE b = u.b) FROM t", {true}},
      {"SELECT (SELECT random()) FROM t", {false}},
      {"SELECT (SELECT nextval('q')) FROM t", {false}},
      {"SELECT (SELECT gen_random_uuid()) FROM t", {false}},
      {"SELECT EXISTS (SELECT 1 FROM u WHERE random() > 2) FROM t", {false}},
      // The statement's instant is one for the whole statement.
      {"SELECT (SELECT count(*) FROM u WHERE now() IS NOT NULL) FROM t", {true}},
      // The outer reference two levels down makes both runs depend on the row.
      {"SELECT (SELECT count(*) FROM u WHERE b IN (SELECT x FROM e WHERE x = t.a)) FROM t", {false, false}},
      // A reference to the middle query's own table ties only the inner one.
      {"SELECT (SELECT count(*) FROM u WHERE b IN (SELECT x FROM e WHERE x = u.b)) FROM t", {true, false}},
      // A volatile call anywhere inside ties every subquery around it.
      {"SELECT (SELECT count(*) FROM u WHERE b IN (SELECT x FROM e WHERE x > random())) FROM t", {false, false}},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b IN (SELECT a FROM t))", {true, true}},
      // A common table expression's definition lies outside the subquery.
      {"WITH c AS (SELECT random() AS z) SELECT (SELECT max(z) FROM c) FROM t", {false}},
  };
  for (const auto& c : cases) EXPECT_EQ(marks(c.sql), c.marks) << c.sql;
}

TEST_P(QueryReuseTest, ReusedSubqueriesGiveTheRowByRowResults) {
  small_tables();
  expect_cases({
      {"SELECT a, a IN (SELECT b FROM u), a NOT IN (SELECT b FROM u) FROM t ORDER BY a",
       {{i(1), b(true), b(false)}, {i(2), b(true), b(false)}, {i(3), b(false), b(true)}}},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b IN (SELECT a FROM t WHERE a > 1)) ORDER BY a", {{i(2)}}},
      // A NULL among the rows leaves a miss unknown; a NULL tested is unknown.
      {"SELECT a, a IN (SELECT v FROM s), a NOT IN (SELECT v FROM s) FROM t ORDER BY a",
       {{i(1), b(true), b(false)}, {i(2), kNull, kNull}, {i(3), kNull, kNull}}},
      {"SELECT v, v IN (SELECT b FROM u), v IN (SELECT x FROM e) FROM s ORDER BY v",
       {{i(1), b(true), b(false)}, {kNull, kNull, b(false)}}},
      // Integers and doubles compare by their exact values.
      {"SELECT a, a IN (SELECT y FROM f) FROM t ORDER BY a", {{i(1), b(true)}, {i(2), b(false)}, {i(3), b(false)}}},
      {"SELECT y, y IN (SELECT a FROM t), y + 0.5 IN (SELECT a FROM t) FROM f ORDER BY y",
       {{d(1.0), b(true), b(false)}, {d(2.5), b(false), b(true)}}},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE b = 2) ORDER BY a", {{i(1)}, {i(2)}, {i(3)}}},
      {"SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE b = 5) AND a > 1 ORDER BY a", {{i(2)}, {i(3)}}},
      {"SELECT a FROM t WHERE a >= ALL (SELECT b FROM u) ORDER BY a", {{i(2)}, {i(3)}}},
      {"SELECT a, (SELECT max(b) FROM u) - a FROM t ORDER BY a", {{i(1), i(1)}, {i(2), i(0)}, {i(3), i(-1)}}},
      // Correlated ones still see each row.
      {"SELECT a, (SELECT count(*) FROM u WHERE b = a) FROM t ORDER BY a",
       {{i(1), i64(1)}, {i(2), i64(2)}, {i(3), i64(0)}}},
      {"SELECT a, (SELECT count(*) FROM u WHERE b IN (SELECT a FROM t WHERE a < 2) AND b < t.a) FROM t ORDER BY a",
       {{i(1), i64(0)}, {i(2), i64(1)}, {i(3), i64(1)}}},
      // Volatile ones run for every row.
      {"SELECT count(DISTINCT q.v) FROM (SELECT (SELECT random()) AS v FROM r) q", {{i64(100)}}},
      {"WITH c AS (SELECT random() AS z) SELECT count(DISTINCT q.v) FROM (SELECT (SELECT z FROM c) AS v FROM r) q",
       {{i64(100)}}},
  });
}

TEST_P(QueryReuseTest, AReusedSubqueryFailsWhereItsFirstEvaluationWouldAndRunsOnlyWhenReached) {
  small_tables();
  expect_cases({
      // A scalar subquery over u's three rows fails when it runs, so here
      // it never runs.
      {"SELECT CASE WHEN a > 10 THEN (SELECT b FROM u) ELSE a END FROM t ORDER BY a", {{i(1)}, {i(2)}, {i(3)}}},
      {"SELECT x FROM e WHERE x IN (SELECT b FROM u) OR (SELECT b FROM u) = 1", {}},
      {"SELECT CASE WHEN a > 2 THEN (SELECT b FROM u) ELSE a END FROM t",
       {},
       "invalid operation: execute_scalar_subquery - scalar subquery returned multiple rows"},
      {"SELECT a FROM t WHERE a > 2 AND a IN (SELECT 1 / (b - 1) FROM u)", {}, "evaluation error: division by zero"},
      {"SELECT (SELECT nextval('q')) FROM t", {}, "evaluation error"},
  });
}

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

TEST_P(QueryReuseTest, ConstantPartsOfSortKeysWindowsAndJoinConditionsGiveTheRowByRowResults) {
  small_tables();
  expect_cases({
      // Sort keys, with and without a LIMIT.
      {"SELECT a FROM t ORDER BY a * (0 - 1)", {{i(3)}, {i(2)}, {i(1)}}},
      {"SELECT a FROM t ORDER BY CAST('2' AS INTEGER) = a DESC, a LIMIT 2", {{i(2)}, {i(1)}}},
      {"SELECT a FROM t ORDER BY CASE WHEN a > 5 THEN 1 / 0 ELSE 0 - a END", {{i(3)}, {i(2)}, {i(1)}}},
      {"SELECT a FROM t ORDER BY CASE WHEN a > 5 THEN 1 / 0 ELSE a END LIMIT 1", {{i(1)}}},
      {"SELECT x FROM e ORDER BY x + 1 / 0", {}},
      {"SELECT a FROM t ORDER BY a + 1 / 0", {}, "evaluation error: division by zero"},
      {"SELECT a FROM t ORDER BY a + CAST('x' AS INTEGER) LIMIT 1", {}, "evaluation error"},
      // Window partitions, orders and arguments.
      {"SELECT a, sum(a * (1 + 1)) OVER (ORDER BY a + (2 - 2)) FROM t ORDER BY a",
       {{i(1), i64(2)}, {i(2), i64(6)}, {i(3), i64(12)}}},
      {"SELECT a, row_number() OVER (PARTITION BY a > CAST('1' AS INTEGER) ORDER BY a) FROM t ORDER BY a",
       {{i(1), i64(1)}, {i(2), i64(1)}, {i(3), i64(2)}}},
      {"SELECT a, count(*) OVER (PARTITION BY CASE WHEN a > 5 THEN 1 / 0 ELSE 1 END) FROM t ORDER BY a",
       {{i(1), i64(3)}, {i(2), i64(3)}, {i(3), i64(3)}}},
      {"SELECT a, lag(a, 1, CASE WHEN a > 5 THEN 1 / 0 ELSE 0 END) OVER (ORDER BY a) FROM t ORDER BY a",
       {{i(1), i(0)}, {i(2), i(1)}, {i(3), i(2)}}},
      {"SELECT x, row_number() OVER (ORDER BY x + 1 / 0) FROM e", {}},
      {"SELECT a, row_number() OVER (ORDER BY a + 1 / 0) FROM t", {}, "evaluation error: division by zero"},
      {"SELECT a, sum(a + CAST('x' AS INTEGER)) OVER () FROM t", {}, "evaluation error"},
      {"SELECT a, count(*) OVER (PARTITION BY 1 / 0) FROM t", {}, "evaluation error: division by zero"},
      // Join conditions.
      {"SELECT a, b FROM t JOIN u ON b = a + (1 - 1) AND a < CAST('3' AS INTEGER) ORDER BY a, b",
       {{i(1), i(1)}, {i(2), i(2)}, {i(2), i(2)}}},
      {"SELECT a, b FROM t JOIN u ON a < b + CAST('1' AS BIGINT) ORDER BY a, b",
       {{i(1), i(1)}, {i(1), i(2)}, {i(1), i(2)}, {i(2), i(2)}, {i(2), i(2)}}},
      {"SELECT a, b FROM t JOIN u ON CASE WHEN a > 5 THEN 1 / 0 = b ELSE a = b END ORDER BY a, b",
       {{i(1), i(1)}, {i(2), i(2)}, {i(2), i(2)}}},
      {"SELECT a, x FROM t LEFT JOIN e ON x < 1 / 0 ORDER BY a", {{i(1), kNull}, {i(2), kNull}, {i(3), kNull}}},
      {"SELECT a, b FROM t JOIN u ON a < b + 1 / 0", {}, "evaluation error: division by zero"},
      {"SELECT a, b FROM t JOIN u ON a = b AND b < CAST('x' AS INTEGER)", {}, "evaluation error"},
      // Volatile calls in these places still run per row.
      {"SELECT count(DISTINCT q.v) FROM (SELECT row_number() OVER (ORDER BY random()) AS v FROM r) q",
       {{i64(100)}}},
      {"SELECT count(*) FROM (SELECT n FROM r ORDER BY random() LIMIT 50) q", {{i64(50)}}},
      {"SELECT count(*) FROM r JOIN t ON random() < 2.0 AND a = 1", {{i64(100)}}},
  });
}

TEST_P(QueryReuseTest, GroupingOnEveryProcessorGivesTheOneProcessorRowsInTheirOrder) {
  grouping_table();
  const std::string queries[] = {
      // No ORDER BY: the groups come out in the order they are met.
      "SELECT k, count(*), count(x), sum(x), min(s), max(x) FROM g GROUP BY k",
      "SELECT s, avg(x), count(DISTINCT k) FROM g GROUP BY s HAVING count(*) > 2700",
      "SELECT count(*), sum(x), min(k) FROM g",
      "SELECT k, sum(x / (k - 600)) FROM g GROUP BY k",
      "SELECT k, sum(x) FROM g GROUP BY k HAVING sum(x) / (k - 7) > 0",
  };
  std::atomic<std::size_t> workers{0};
  aggregate::ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t, std::size_t, std::size_t) { ++workers; };
  for (const std::string& sql : queries) {
    aggregate::set_parallel_aggregate_hooks(hooks);
    const Outcome all = run(sql);
    aggregate::set_parallel_aggregate_hooks({});
    const Outcome one = on_one_processor([&] { return run(sql); });
    EXPECT_EQ(all, one) << sql;
  }
  EXPECT_EQ(run(queries[3]).error, "evaluation error: division by zero");
  EXPECT_EQ(run(queries[4]).error, "evaluation error: division by zero");
  const auto processors = aggregate::usable_processors();
  ASSERT_TRUE(processors.has_value());
  if (*processors >= 2) {
    EXPECT_GT(workers.load(), 0u);
  } else {
    EXPECT_EQ(workers.load(), 0u);
  }
}

// Inputs other than a bare scan: a filtered scan, which the workers filter
// as they decode, and a join's rows or a FROM subquery's, which they fold
// or the calling thread does.
TEST_P(QueryReuseTest, GroupingOverFiltersAndJoinsOnEveryProcessorGivesTheOneProcessorRows) {
  grouping_table();
  Rows names;
  for (int k = 0; k < 613; k += 2) names.push_back({i(k), V::text("n" + std::to_string(k % 7))});
  table("h", {{"k", RT::Integer{}}, {"name", RT::Text{}}}, names);
  const std::string queries[] = {
      "SELECT k, count(*), sum(x), min(s) FROM g WHERE x > 50000 GROUP BY k",
      "SELECT s, count(*), min(k), avg(x) FROM g WHERE k BETWEEN 100 AND 300 AND x IS NOT NULL GROUP BY s",
      "SELECT count(*), sum(x), max(s) FROM g WHERE s = 's5'",
      "SELECT k, count(*) FROM g WHERE k < 0 GROUP BY k",
      "SELECT count(*), sum(x) FROM g WHERE k < 0",
      "SELECT k, sum(x) FROM g WHERE x / (k - 600) > 0 GROUP BY k",
      "SELECT k, count(*) FROM g WHERE x > 10 AND k * 1000000000 > 0 GROUP BY k",
      "SELECT h.name, count(*), sum(g.x) FROM g JOIN h ON g.k = h.k GROUP BY h.name",
      "SELECT g.k, count(h.k), sum(g.x) FROM g LEFT JOIN h ON g.k = h.k WHERE g.x > 10 GROUP BY g.k",
      "SELECT k, count(*), max(x) FROM (SELECT k, x FROM g WHERE x > 10) q GROUP BY k",
  };
  for (const std::string& sql : queries) {
    const Outcome all = run(sql);
    const Outcome one = on_one_processor([&] { return run(sql); });
    EXPECT_EQ(all, one) << sql;
  }
  EXPECT_EQ(run(queries[5]).error, "evaluation error: division by zero");
  EXPECT_EQ(run(queries[6]).error.rfind("evaluation error", 0), 0u) << run(queries[6]).error;
  EXPECT_EQ(run(queries[4]).rows, (Rows{{i64(0), kNull}}));
  std::atomic<std::size_t> workers{0};
  aggregate::ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t, std::size_t, std::size_t) { ++workers; };
  aggregate::set_parallel_aggregate_hooks(hooks);
  const Outcome filtered = run(queries[0]);
  aggregate::set_parallel_aggregate_hooks({});
  EXPECT_TRUE(filtered.error.empty()) << filtered.error;
  const auto processors = aggregate::usable_processors();
  ASSERT_TRUE(processors.has_value());
  EXPECT_EQ(workers.load() > 0, *processors >= 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, QueryReuseTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
