// Queries that run other queries: subqueries in expressions, joins, set
// operations, recursive common table expressions and lateral joins, from
// SQL text to result on both stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "query_fixture.h"
#include "sql/executor/query/builder.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/subquery.h"

namespace quivel_sql::query {
namespace {

using namespace testing;
namespace lp = logical_plan;

using Rows = std::vector<std::vector<V>>;

// A default-constructed value is SQL NULL.
const V kNull{};
V i(int v) { return V::integer(v); }
V b(bool v) { return V::boolean(v); }

using Case = QueryCase;

// Fixture for the tests that go from SQL text to rows. A test that reads s, t, u or e has to call
// small_tables first; the others create tables of their own.
class NestedQueryTest : public QueryFixture {
 protected:

  // s = {1, NULL}, t = {1, 2, 3}, u = {1, 2, 2}, e empty.
  void small_tables() {
    // The 0 handed to integers becomes the NULL row of s, so a list given to it cannot express a
    // real zero.
    table("s", {{"v", RT::Integer{}}}, integers({1, 0}));
    table("t", {{"a", RT::Integer{}}}, integers({1, 2, 3}));
    table("u", {{"b", RT::Integer{}}}, integers({1, 2, 2}));
    table("e", {{"x", RT::Integer{}}});
  }
};

// ---- subqueries ----

TEST_P(NestedQueryTest, InSubqueryIsThreeValued) {
  small_tables();
  // IN is an OR over equality tests. 2 IN {1, NULL} is false OR unknown, hence NULL, while 1 finds
  // a match and the NULL no longer matters. NOT IN negates that result, and NULL stays NULL. Over
  // an empty set no comparison takes place, so the answer is false even for a NULL on the left;
  // once the set holds a row, a NULL on the left gives NULL.
  expect_cases({
      {"SELECT 2 IN (SELECT v FROM s)", {{kNull}}},
      {"SELECT 1 IN (SELECT v FROM s)", {{b(true)}}},
      {"SELECT 2 NOT IN (SELECT v FROM s)", {{kNull}}},
      {"SELECT 1 NOT IN (SELECT v FROM s)", {{b(false)}}},
      {"SELECT 3 IN (SELECT a FROM t WHERE a < 3)", {{b(false)}}},
      {"SELECT 1 IN (SELECT x FROM e)", {{b(false)}}},
      {"SELECT 1 NOT IN (SELECT x FROM e)", {{b(true)}}},
      {"SELECT CAST(NULL AS INTEGER) IN (SELECT x FROM e)", {{b(false)}}},
      {"SELECT CAST(NULL AS INTEGER) NOT IN (SELECT x FROM e)", {{b(true)}}},
      {"SELECT CAST(NULL AS INTEGER) IN (SELECT v FROM s WHERE v = 1)", {{kNull}}},
  });
}

// A scalar subquery yields NULL for no row, the value for one row and an error for more. The count
// is of rows, not of distinct values. EXISTS looks at the presence of a row, so a row holding just
// NULL makes it true.
TEST_P(NestedQueryTest, ScalarSubqueries) {
  small_tables();
  expect_cases({
      {"SELECT (SELECT v FROM s)", {}, "invalid operation: execute_scalar_subquery - scalar subquery returned multiple rows"},
      // Equal rows are still two rows.
      {"SELECT (SELECT b FROM u WHERE b = 2)", {}, "invalid operation: execute_scalar_subquery - scalar subquery returned multiple rows"},
      {"SELECT (SELECT x FROM e)", {{kNull}}},
      {"SELECT (SELECT a FROM t WHERE a = 2) + (SELECT a FROM t WHERE a = 3)", {{i(5)}}},
      {"SELECT EXISTS (SELECT v FROM s WHERE v IS NULL)", {{b(true)}}},
      {"SELECT EXISTS (SELECT x FROM e)", {{b(false)}}},
      {"SELECT NOT EXISTS (SELECT x FROM e)", {{b(true)}}},
  });
}

TEST_P(NestedQueryTest, QuantifiedComparisonsAreThreeValued) {
  small_tables();
  // ANY combines the comparisons with OR, ALL with AND. Against {1, NULL}, 0 > ANY is false OR
  // unknown = NULL, but 0 > ALL is false AND unknown = false; 5 > ANY is true OR unknown = true,
  // but 5 > ALL is true AND unknown = NULL. An empty set makes ANY false and ALL true, whatever
  // stands on the left.
  expect_cases({
      {"SELECT 0 > ANY (SELECT v FROM s)", {{kNull}}},
      {"SELECT 5 > ANY (SELECT v FROM s)", {{b(true)}}},
      {"SELECT 0 > ALL (SELECT v FROM s)", {{b(false)}}},
      {"SELECT 5 > ALL (SELECT v FROM s)", {{kNull}}},
      {"SELECT 5 > ALL (SELECT a FROM t)", {{b(true)}}},
      {"SELECT 2 > ANY (SELECT a FROM t)", {{b(true)}}},
      {"SELECT 0 > ANY (SELECT a FROM t)", {{b(false)}}},
      {"SELECT 0 > ALL (SELECT x FROM e)", {{b(true)}}},
      {"SELECT 0 > ANY (SELECT x FROM e)", {{b(false)}}},
      {"SELECT CAST(NULL AS INTEGER) = ANY (SELECT a FROM t)", {{kNull}}},
      {"SELECT CAST(NULL AS INTEGER) = ALL (SELECT x FROM e)", {{b(true)}}},
  });
}

// CASE evaluates a branch only when reached; CAST and TRY_CAST apply to a
// subquery's value; below a function call a subquery is refused.
TEST_P(NestedQueryTest, ExpressionsAroundSubqueries) {
  small_tables();
  // In the first case v > 0 is NULL for the NULL row, and a NULL condition does not take the THEN
  // branch. In the second, the ELSE subquery would fail with two rows, so getting 1 proves that it
  // was not run. A simple CASE without a matching WHEN and without ELSE gives NULL.
  expect_cases({
      {"SELECT CASE WHEN (SELECT v > 0 FROM s WHERE v IS NULL) THEN 1 ELSE 2 END", {{i(2)}}},
      {"SELECT CASE WHEN 1 < (SELECT a FROM t WHERE a = 2) THEN 1 ELSE (SELECT v FROM s) END", {{i(1)}}},
      {"SELECT CASE (SELECT a FROM t WHERE a = 3) WHEN 2 THEN 'two' WHEN 3 THEN 'three' END", {{V::text("three")}}},
      {"SELECT CASE (SELECT a FROM t WHERE a = 3) WHEN 2 THEN 'two' END", {{kNull}}},
      {"SELECT TRY_CAST((SELECT 'abc') AS INTEGER)", {{kNull}}},
      {"SELECT TRY_CAST((SELECT '12') AS INTEGER)", {{i(12)}}},
      {"SELECT CAST((SELECT 'abc') AS INTEGER)", {}, "evaluation error: cannot cast"},
      {"SELECT coalesce((SELECT a FROM t WHERE a = 1), 0)", {}, "evaluation error: unsupported expression"},
  });
}

// A correlated subquery sees the current row in front of the outer values,
// at every level, and runs once per row.
TEST_P(NestedQueryTest, CorrelatedSubqueries) {
  small_tables();
  // The inner set changes with the outer row. For a NOT IN (b >= a), a = 1 sees {1, 2, 2} and a =
  // 2 sees {2, 2}, both containing a, while a = 3 sees an empty set and passes. The same effect
  // lets a = 1 through a > ALL (b < a). The scalar subquery with b = a + 1 fails at a = 1, where
  // it finds both 2s of u. A NULL predicate drops the row: 2 IN {1, NULL} does not keep a = 2.
  expect_cases({
      {"SELECT a, (SELECT a * 10 FROM s WHERE v = 1) FROM t", {{i(1), i(10)}, {i(2), i(20)}, {i(3), i(30)}}},
      {"SELECT a FROM t WHERE EXISTS (SELECT b FROM u WHERE b = a)", {{i(1)}, {i(2)}}},
      {"SELECT a FROM t WHERE a NOT IN (SELECT b FROM u WHERE b >= a)", {{i(3)}}},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE EXISTS (SELECT v FROM s WHERE v = a))", {{i(1)}}},
      {"SELECT a FROM t WHERE a > ALL (SELECT b FROM u WHERE b < a)", {{i(1)}, {i(2)}, {i(3)}}},
      {"SELECT a FROM t WHERE (SELECT b FROM u WHERE b = a + 1) = 2", {}, "invalid operation: execute_scalar_subquery"},
      {"SELECT a FROM t WHERE (SELECT v FROM s WHERE v = a) = 1", {{i(1)}}},
      {"SELECT a FROM t WHERE EXISTS (SELECT b FROM u WHERE b = a) AND a > 1", {{i(2)}}},
      {"SELECT a FROM t WHERE a > 2 OR a IN (SELECT v FROM s)", {{i(1)}, {i(3)}}},
      {"SELECT a FROM t WHERE a = ANY (SELECT b FROM u)", {{i(1)}, {i(2)}}},
      {"SELECT a, a <> ALL (SELECT v FROM s) FROM t", {{i(1), b(false)}, {i(2), kNull}, {i(3), kNull}}},
  });
}

// ---- joins and set operations ----

TEST_P(NestedQueryTest, JoinColumnsLeftThenRight) {
  // The two tables share the column name id and just the key 2, so key 1 is unmatched on the left
  // and key 3 on the right.
  table("l", {{"id", RT::Integer{}}, {"x", RT::Text{}}, {"y", RT::Integer{}}},
        {{i(1), V::text("a"), i(10)}, {i(2), V::text("b"), i(20)}});
  table("r", {{"id", RT::Integer{}}, {"z", RT::Integer{}}}, {{i(2), i(200)}, {i(3), i(300)}});
  const Outcome inner = run("SELECT * FROM l JOIN r ON l.id = r.id");
  // Both id columns are kept under the same name; a star over a join neither merges nor renames
  // them.
  EXPECT_EQ(inner.columns, (std::vector<std::string>{"id", "x", "y", "id", "z"}));
  EXPECT_EQ(inner.rows, (Rows{{i(2), V::text("b"), i(20), i(2), i(200)}}));
  // An outer join fills the columns of the side that has no partner with NULL. In the RIGHT JOIN
  // the condition l.id < r.id pairs 2 with 1, and 3 with both 1 and 2, so no padding appears
  // there.
  expect_cases({
      {"SELECT * FROM l LEFT JOIN r ON l.id = r.id",
       {{i(1), V::text("a"), i(10), kNull, kNull}, {i(2), V::text("b"), i(20), i(2), i(200)}}},
      {"SELECT l.id, r.id FROM l FULL JOIN r ON l.id = r.id", {{i(1), kNull}, {i(2), i(2)}, {kNull, i(3)}}},
      {"SELECT l.id, r.id FROM l RIGHT JOIN r ON l.id < r.id", {{i(1), i(2)}, {i(1), i(3)}, {i(2), i(3)}}},
      {"SELECT l.id, r.id FROM l CROSS JOIN r", {{i(1), i(2)}, {i(1), i(3)}, {i(2), i(2)}, {i(2), i(3)}}},
      // A join inside a correlated subquery.
      {"SELECT id FROM l WHERE EXISTS (SELECT 1 FROM r JOIN l AS k ON r.id = k.id WHERE r.id = l.id)", {{i(2)}}},
  });
}

TEST_P(NestedQueryTest, SetOperationsAreNamedByTheirLeftSide) {
  small_tables();
  const Outcome u = run("SELECT a FROM t UNION SELECT b FROM u");
  EXPECT_EQ(u.columns, (std::vector<std::string>{"a"}));
  EXPECT_EQ(u.rows, (Rows{{i(1)}, {i(2)}, {i(3)}}));
  // Without ALL, duplicates go even when they come from one side: u holds 2 twice, yet INTERSECT
  // returns it once. Duplicate removal treats two NULLs as equal, unlike the = operator, so s
  // UNION s has a single NULL row. An error in either operand fails the whole query. In the last
  // case both operands run per outer row: 1 and 2 match through u, 3 through the constant.
  expect_cases({
      {"SELECT a FROM t UNION ALL SELECT b FROM u", {{i(1)}, {i(2)}, {i(3)}, {i(1)}, {i(2)}, {i(2)}}},
      {"SELECT b FROM u INTERSECT SELECT a FROM t", {{i(1)}, {i(2)}}},
      {"SELECT a FROM t EXCEPT SELECT b FROM u", {{i(3)}}},
      {"SELECT v FROM s UNION SELECT v FROM s", {{i(1)}, {kNull}}},
      {"SELECT a FROM t EXCEPT SELECT (SELECT v FROM s)", {}, "invalid operation: execute_scalar_subquery"},
      {"SELECT (SELECT v FROM s) EXCEPT SELECT a FROM t", {}, "invalid operation: execute_scalar_subquery"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b = a UNION SELECT 3)", {{i(1)}, {i(2)}, {i(3)}}},
  });
}

// ---- recursive common table expressions ----

TEST_P(NestedQueryTest, RecursiveTermsAndTheirLimits) {
  small_tables();
  // Recursion ends when a step adds no rows. Under UNION a step that repeats known rows adds
  // nothing, so n FROM r stops after the anchor; under UNION ALL the same term goes on until the
  // iteration limit. With n < 1001, step k yields k + 1, so the thousandth step still produces a
  // row and the query fails, although the step after it would have been empty. An empty anchor
  // ends the recursion at once, even with a term that would otherwise repeat forever.
  expect_cases({
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n FROM r) SELECT * FROM r", {{i(1)}}},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n FROM r) SELECT * FROM r", {},
       "resource exhausted: recursive CTE 'r' reached iteration limit 1000"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1001) SELECT * FROM r", {},
       "resource exhausted: recursive CTE 'r' reached iteration limit 1000"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r",
       {{i(1)}, {i(2)}, {i(3)}, {i(4)}, {i(5)}}},
      // Each step sees only the previous step's rows.
      {"WITH RECURSIVE r(n) AS (SELECT a FROM t WHERE a < 3 UNION ALL SELECT n + 10 FROM r WHERE n < 10) "
       "SELECT * FROM r",
       {{i(1)}, {i(2)}, {i(11)}, {i(12)}}},
      // Duplicates of the anchor, of a step and across steps go under UNION.
      {"WITH RECURSIVE r(n) AS (SELECT b FROM u UNION SELECT n + 1 FROM r WHERE n < 3) SELECT * FROM r",
       {{i(1)}, {i(2)}, {i(3)}}},
      {"WITH RECURSIVE r(n) AS (SELECT b FROM u UNION ALL SELECT n + 1 FROM r WHERE n < 2) SELECT * FROM r",
       {{i(1)}, {i(2)}, {i(2)}, {i(2)}}},
      {"WITH RECURSIVE r(n) AS (SELECT v FROM s UNION SELECT v FROM s) SELECT * FROM r", {{i(1)}, {kNull}}},
      {"WITH RECURSIVE r(n) AS (SELECT x FROM e UNION ALL SELECT n FROM r) SELECT * FROM r", {}},
  });
  // The largest counter that fits: 999 steps add the rows 2 to 1000 and the thousandth adds none.
  // The query also gives the anchor column an alias, x, to show that the name in the column list
  // of r wins.
  const Outcome counter =
      run("WITH RECURSIVE r(n) AS (SELECT 1 AS x UNION ALL SELECT n + 1 FROM r WHERE n < 1000) SELECT * FROM r");
  ASSERT_EQ(counter.error, "");
  EXPECT_EQ(counter.columns, (std::vector<std::string>{"n"}));
  ASSERT_EQ(counter.rows.size(), 1000u);
  EXPECT_EQ(counter.rows.back(), (std::vector<V>{i(1000)}));
}

// A subquery runs under a query context of its own, so the working table
// of a recursive term around it is not there. The planner refuses such a
// subquery; the plan is made by hand from a planned recursive query.
TEST_P(NestedQueryTest, WorkingTableIsNotVisibleInASubquery) {
  auto p = plan("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT * FROM r");
  ASSERT_TRUE(p) << p.error();
  // Running the untouched plan first shows that a later failure comes from the added subquery and
  // not from the recursion itself.
  EXPECT_EQ(run_plan(*p).rows, (Rows{{i(1)}, {i(2)}, {i(3)}}));
  // The walk uses pointers into p, so the change made below edits the plan that is run again.
  LogicalPlan* node = &*p;
  // Goes down through projections and filters to the recursive node. A node of another kind stops
  // the test and prints the plan, so a change in the planner's output shows up here.
  while (node->get_if<lp::RecursiveCte>() == nullptr) {
    if (auto* project = node->get_if<lp::Project>()) {
      node = &*project->input;
    } else if (auto* filter = node->get_if<lp::Filter>()) {
      node = &*filter->input;
    } else {
      FAIL() << p->explain_text();
    }
  }
  auto& cte = *node->get_if<lp::RecursiveCte>();
  // The reference copies the name and schema of the recursive query, so neither an unknown name
  // nor a schema mismatch can be the cause of the failure.
  TypedExpr exists{typed_expr::Exists{PlanBox(lp::RecursiveReference{cte.name, cte.schema}), false}, RT::Boolean{}, {}};
  // The old term becomes the input of the filter and still reads the working table normally. The
  // first step produces the row 2, and testing the predicate on it runs the subquery, which fails.
  cte.recursive_term = PlanBox(lp::Filter{std::move(cte.recursive_term), std::move(exists)});
  EXPECT_EQ(run_plan(*p).error,
            "invalid operation: recursive common table expression - working table 'r' is not active");
}

// 100 anchor rows and 100 more per step: exactly 100,000 rows after 999
// steps, and one more row fails although the next step would end it.
TEST_P(NestedQueryTest, RecursiveRowLimit) {
  std::vector<int> hundred;
  for (int k = 1; k <= 100; ++k) hundred.push_back(k);
  table("g", {{"k", RT::Integer{}}}, integers(hundred));
  // Step k yields the values 100k + 1 to 100k + 100, so step 999 ends at 100000. Step 1000 is
  // empty, which keeps the query inside the iteration limit as well.
  const Outcome full =
      run("WITH RECURSIVE r(n) AS (SELECT k FROM g UNION ALL SELECT n + 100 FROM r WHERE n + 100 <= 100000) "
          "SELECT * FROM r");
  ASSERT_EQ(full.error, "");
  EXPECT_EQ(full.rows.size(), 100000u);
  // Raising the bound by one lets 99901 + 100 = 100001 through in step 1000. That step would touch
  // the iteration limit too, but the row limit is the one reported.
  EXPECT_EQ(run("WITH RECURSIVE r(n) AS (SELECT k FROM g UNION ALL SELECT n + 100 FROM r WHERE n + 100 <= 100001) "
                "SELECT * FROM r")
                .error,
            "resource exhausted: recursive CTE 'r' reached row limit 100000");
}

// ---- lateral joins ----

TEST_P(NestedQueryTest, LateralJoins) {
  small_tables();
  // The right side is evaluated per left row, and the ON condition is applied to what it returns.
  // With b >= a and x.b > a, a = 1 keeps the two 2s, a = 2 sees {2, 2} but keeps none, and a = 3
  // sees no rows; the last two are each padded once. When the left side is empty the right side
  // does not run, so its scalar subquery over both rows of s raises no error.
  expect_cases({
      {"SELECT * FROM t LEFT JOIN LATERAL (SELECT b FROM u WHERE b = a) AS x ON true",
       {{i(1), i(1)}, {i(2), i(2)}, {i(2), i(2)}, {i(3), kNull}}},
      {"SELECT * FROM t JOIN LATERAL (SELECT b FROM u WHERE b = a) AS x ON true", {{i(1), i(1)}, {i(2), i(2)}, {i(2), i(2)}}},
      // The condition fails for every right row: the left row is padded once.
      {"SELECT * FROM t LEFT JOIN LATERAL (SELECT b FROM u WHERE b >= a) AS x ON x.b > 5",
       {{i(1), kNull}, {i(2), kNull}, {i(3), kNull}}},
      {"SELECT * FROM t LEFT JOIN LATERAL (SELECT b FROM u WHERE b >= a) AS x ON x.b > a",
       {{i(1), i(2)}, {i(1), i(2)}, {i(2), kNull}, {i(3), kNull}}},
      {"SELECT * FROM e LEFT JOIN LATERAL (SELECT (SELECT v FROM s)) AS x ON true", {}},
      {"SELECT * FROM t CROSS JOIN LATERAL (SELECT a * 2 AS d) AS x", {{i(1), i(2)}, {i(2), i(4)}, {i(3), i(6)}}},
      // Inside a correlated subquery the right side sees the left row, then
      // the enclosing row.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u JOIN LATERAL (SELECT v FROM s WHERE v = b AND b = a) AS x ON true)",
       {{i(1)}}},
  });
}

// ---- the builder's arms over hand-built plans ----

class NestedBuilderTest : public QueryFixture {
 protected:
  // Builds and runs a plan without an outer row, under the query context the caller prepared, and
  // returns whole rows so that tests can check their ids. The iterator is drained here, while the
  // local transaction and execution context are still alive. A failure to build or to drain comes
  // back as the error.
  ExecutorResult<std::vector<Row>> build(const LogicalPlan& plan, QueryExecutionContext& query_ctx) {
    SqlTransaction txn(store_.kv().begin(TxnMode::ReadWrite));
    const ExecutionContext ctx{txn, view_, {}};
    QUIVEL_TRY_ASSIGN(auto pipeline, build_iterator_pipeline_with_outer(ctx, plan, std::nullopt, query_ctx));
    return drain_rows(std::move(pipeline.iterator));
  }
  LogicalPlan planned(std::string sql) {
    auto p = plan(sql);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
};

TEST_P(NestedBuilderTest, RecursiveReferenceReadsTheActiveTable) {
  const Schema ints = {catalog::ColumnMetadata::create("n", RT::Integer{})};
  const Schema texts = {catalog::ColumnMetadata::create("n", RT::Text{})};
  const Schema renamed = {catalog::ColumnMetadata::create("m", RT::Integer{})};
  // The contexts form a chain: outer_ctx binds w to {7, 8}, inner_ctx adds z with {9}, and ctx
  // binds w again, to {5}. Each level is a named variable, so the parents live as long as ctx.
  QueryExecutionContext outer_ctx;
  outer_ctx.working_tables.emplace("w", RecursiveWorkingTable{{{i(7)}, {i(8)}}, ints});
  const QueryExecutionContext inner_ctx = outer_ctx.with_recursive_table("z", {{{i(9)}}, ints});
  QueryExecutionContext ctx = inner_ctx.with_recursive_table("w", {{{i(5)}}, ints});

  // The innermost binding of a name hides the outer one.
  auto rows = build(lp::RecursiveReference{"w", ints}, ctx);
  ASSERT_TRUE(rows) << rows.error().message();
  // Row ids are positions in the working table that was read: one row gives 0, and the two rows of
  // the outer w give 0 and 1.
  EXPECT_EQ(row_ids_of(*rows), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ((*rows)[0].values, (std::vector<V>{i(5)}));
  // The inner binding of w leaves the parent as it was.
  rows = build(lp::RecursiveReference{"w", ints}, outer_ctx);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(row_ids_of(*rows), (std::vector<std::uint64_t>{0, 1}));
  // A parent's table is seen through the child.
  rows = build(lp::RecursiveReference{"z", ints}, ctx);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);

  // The schema a reference carries has to agree with the bound table in column type, column name
  // and number of columns; one entry breaks each of these. The name is looked up through the whole
  // chain before it is reported as not active.
  const std::vector<std::pair<LogicalPlan, std::string>> failures = {
      {lp::RecursiveReference{"q", ints}, "working table 'q' is not active"},
      {lp::RecursiveReference{"w", texts}, "working table 'w' schema changed during evaluation"},
      {lp::RecursiveReference{"w", renamed}, "working table 'w' schema changed during evaluation"},
      {lp::RecursiveReference{"w", {}}, "working table 'w' schema changed during evaluation"},
  };
  for (const auto& [plan, reason] : failures) {
    rows = build(plan, ctx);
    ASSERT_FALSE(rows) << reason;
    EXPECT_EQ(rows.error().message(), "invalid operation: recursive common table expression - " + reason);
  }
}

// Joins, lateral joins and set operations number their rows from 0,
// whatever the ids of their inputs.
TEST_P(NestedBuilderTest, CombinedRowsAreNumberedFromZero) {
  table("t", {{"a", RT::Integer{}}}, integers({1, 2, 3}));
  // The queries give 3, 4 and 5 rows. In the lateral join a = 1 finds 2 and 3, a = 2 finds 3, and
  // a = 3 is padded.
  const std::vector<std::string> queries = {
      "SELECT * FROM t JOIN t AS k ON t.a = k.a",
      "SELECT * FROM t LEFT JOIN LATERAL (SELECT a AS c FROM t AS k WHERE k.a > t.a) AS x ON true",
      "SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM t",
  };
  for (const auto& sql : queries) {
    LogicalPlan p = planned(sql);
    // Below the projection, where the combining node stands.
    const LogicalPlan* node = &p;
    // Takes off one projection at most; a plan without one at the top is built as it stands.
    if (const auto* project = node->get_if<lp::Project>()) node = &*project->input;
    QueryExecutionContext query_ctx;
    auto rows = build(*node, query_ctx);
    ASSERT_TRUE(rows) << sql << ": " << rows.error().message();
    std::vector<std::uint64_t> expected(rows->size());
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = k;
    // An empty result would equal an empty expectation, so the comparison below needs at least one
    // row to mean something.
    EXPECT_FALSE(expected.empty()) << sql;
    EXPECT_EQ(row_ids_of(*rows), expected) << sql;
  }
}

// A TEST_P body runs through an instantiation of its own suite, so each of the two fixtures needs
// one. The tests of a fixture then run once per store.
INSTANTIATE_TEST_SUITE_P(Stores, NestedQueryTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);
INSTANTIATE_TEST_SUITE_P(Stores, NestedBuilderTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
