// Table functions in FROM from SQL text to result on both stores and in
// both settings of the executor: UNNEST, GENERATE_SERIES over integers and
// timestamps, JSON_EACH and JSON_TREE, also in lateral positions and inside
// correlated subqueries. Arguments the planner already refuses reach the
// pipeline through hand-built plans.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "query_fixture.h"
#include "sql/executor/query/builder.h"
#include "sql/executor/query/rows.h"

namespace quivel_sql::query {
namespace {

using namespace testing;
namespace lp = logical_plan;
namespace te = typed_expr;
using Kind = TableFunctionKind::Kind;

using Rows = std::vector<std::vector<V>>;

V i(int v) { return V::integer(v); }
V big(std::int64_t v) { return V::bigint(v); }
V f(float v) { return V::float32(v); }
V t(std::string v) { return V::text(std::move(v)); }
// Takes microseconds since 1970-01-01 00:00:00, the unit in which the day constants below are
// given.
V ts(std::int64_t micros) { return V::Timestamp{micros}; }

// One day in microseconds: 86,400 seconds times 1,000,000. Expected timestamps are written as
// whole or half multiples of it.
constexpr std::int64_t kDay = 86'400'000'000;
// 2024-01-01 00:00:00.
constexpr std::int64_t kJan1 = 19'723 * kDay;

using Case = QueryCase;

// The literal holds its number as text and the type stands beside it; the caller has to pass a
// pair that fits, as nothing here compares them.
TypedExpr number(std::string text, ResolvedType type) {
  return TypedExpr{te::Literal{ast::literal::Number{std::move(text)}}, std::move(type), {}};
}
TypedExpr string(std::string text) { return TypedExpr{te::Literal{ast::literal::String{std::move(text)}}, RT::Text{}, {}}; }
// A cast over a text literal, so the text is turned into a timestamp when the plan is evaluated.
TypedExpr timestamp(std::string text) { return TypedExpr::cast(string(std::move(text)), RT::Timestamp{}, {}); }
TypedExpr interval(std::string text) {
  return TypedExpr{te::Literal{ast::literal::Interval{std::move(text)}}, RT::Interval{}, {}};
}

// Offers two ways past the planner: `call` builds a function node by hand for arguments SQL text
// would not get through, and `built_rows` drains a node's own pipeline to show the row ids that a
// query result does not give.
class TableFunctionQueryTest : public QueryFixture {
 protected:

  // A call the planner would not make: the function over `args` under one
  // column of `type` (and the ordinality column).
  static LogicalPlan call(Kind kind, std::vector<TypedExpr> args, ResolvedType type = RT::Integer{}) {
    Schema schema{catalog::ColumnMetadata::create("out", std::move(type))};
    // The ordinality form puts out one value more per row, so the schema needs a second column, a
    // BigInt, to match.
    if (kind == Kind::UnnestWithOrdinality) schema.push_back(catalog::ColumnMetadata::create("n", RT::BigInt{}));
    return lp::TableFunction{kind, std::move(args), std::move(schema)};
  }

  // The table function node's rows as the pipeline hands them out, ids
  // included.
  ExecutorResult<std::vector<Row>> built_rows(const LogicalPlan& plan) {
    // The transaction and both contexts are locals that the pipeline works with, so the rows are
    // drained before this function returns and the iterator is not passed out.
    SqlTransaction txn(store_.kv().begin(TxnMode::ReadWrite));
    const ExecutionContext ctx{txn, view_, {}};
    QueryExecutionContext query_ctx;
    // Returns early with the error if the pipeline cannot be built. The empty optional means there
    // is no enclosing row, so the plan given must not refer to one.
    QUIVEL_TRY_ASSIGN(auto pipeline, build_iterator_pipeline_with_outer(ctx, plan, std::nullopt, query_ctx));
    return drain_rows(std::move(pipeline.iterator));
  }

  std::string error_of(const LogicalPlan& plan) { return run_plan(plan).error; }
};

TEST_P(TableFunctionQueryTest, Unnest) {
  // All three components are exact in binary floating point, so they can be compared for equality
  // after the round trip through the store.
  table("v", {{"e", RT::Vector{3, {}}}}, {{V::Vector{{1.5f, -2.0f, 0.25f}}}});
  // Three rows with an empty array, a NULL and a one-element array: in the lateral join below, the
  // first two give no rows and drop out, which leaves the single 4.
  table("a", {{"xs", RT::array(RT::Integer{})}}, {{V::array({})}, {V{}}, {V::array({i(4)})}});
  // A NULL element is a row of its own, while a NULL argument gives no rows at all. Nested arrays
  // are opened by one level, so the inner arrays come out whole, and the unprefixed bracket form
  // yields 32-bit floats instead of integers.
  expect_cases({
      {"SELECT * FROM UNNEST(ARRAY[10, 20, 30])", {{i(10)}, {i(20)}, {i(30)}}},
      {"SELECT x FROM UNNEST(ARRAY['b', NULL, 'a']) AS u(x)", {{t("b")}, {V{}}, {t("a")}}},
      {"SELECT * FROM UNNEST(NULL)", {}},
      {"SELECT * FROM UNNEST(CAST(NULL AS ARRAY<INTEGER>))", {}},
      {"SELECT * FROM UNNEST([1, 2, 3])", {{f(1)}, {f(2)}, {f(3)}}},
      {"SELECT u.* FROM v, UNNEST(v.e) AS u", {{f(1.5f)}, {f(-2.0f)}, {f(0.25f)}}},
      {"SELECT * FROM UNNEST(ARRAY['a', 'b', 'c']) WITH ORDINALITY", {{t("a"), big(1)}, {t("b"), big(2)}, {t("c"), big(3)}}},
      {"SELECT u.* FROM a, UNNEST(a.xs) AS u", {{i(4)}}},
      {"SELECT * FROM UNNEST(ARRAY[ARRAY[1], ARRAY[2, 3]])", {{V::array({i(1)})}, {V::array({i(2), i(3)})}}},
  });
}

TEST_P(TableFunctionQueryTest, UnnestNumbersRowsFromZeroAndOrdinalityFromOne) {
  auto planned = plan("SELECT * FROM UNNEST(ARRAY[7, 8, 9]) WITH ORDINALITY");
  ASSERT_TRUE(planned) << planned.error();
  // The pipeline of the call itself, under the block's projection.
  const LogicalPlan* node = &*planned;
  while (const auto* p = node->get_if<lp::Project>()) node = &*p->input;
  // Guards the step down through the projections: without the function node itself, the ids
  // checked below would be those of another operator.
  ASSERT_TRUE(node->is<lp::TableFunction>());
  auto rows = built_rows(*node);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(row_ids_of(*rows), (std::vector<std::uint64_t>{0, 1, 2}));
  // The last of the three rows has id 2 and ordinality 3; the two counts must not be taken for one
  // another.
  EXPECT_EQ((*rows)[2].values, (std::vector<V>{i(9), big(3)}));
}

// A text is refused and not split into characters, and the argument count is checked for none as
// well as for two.
TEST_P(TableFunctionQueryTest, UnnestRefusesWhatIsNotAnArrayOrVector) {
  EXPECT_EQ(error_of(call(Kind::Unnest, {number("5", RT::Integer{})})),
            "invalid operation: UNNEST - UNNEST requires an ARRAY or VECTOR argument, found Integer");
  EXPECT_EQ(error_of(call(Kind::UnnestWithOrdinality, {string("abc")})),
            "invalid operation: UNNEST - UNNEST requires an ARRAY or VECTOR argument, found Text");
  EXPECT_EQ(error_of(call(Kind::Unnest, {})), "invalid operation: UNNEST - UNNEST requires exactly one argument");
  EXPECT_EQ(error_of(call(Kind::Unnest, {string("a"), string("b")})),
            "invalid operation: UNNEST - UNNEST requires exactly one argument");
}

TEST_P(TableFunctionQueryTest, IntegerSeries) {
  // From 1 to 10 by 4 gives 1, 5 and 9, as 13 would pass the end; an end that is hit exactly is
  // included. A step pointing away from the end gives no rows, and so does a NULL in any position,
  // but a zero step is an error. One BIGINT among the arguments, even the step, makes the results
  // BIGINT. Near the top of the range, 9223372036854775805 plus 5 would overflow, so the series
  // stops there.
  expect_cases({
      {"SELECT * FROM generate_series(1, 5)", {{i(1)}, {i(2)}, {i(3)}, {i(4)}, {i(5)}}},
      {"SELECT * FROM generate_series(5, 1)", {}},
      {"SELECT * FROM generate_series(5, 1, -2)", {{i(5)}, {i(3)}, {i(1)}}},
      {"SELECT * FROM generate_series(1, 10, 4)", {{i(1)}, {i(5)}, {i(9)}}},
      {"SELECT * FROM generate_series(1, 1)", {{i(1)}}},
      {"SELECT * FROM generate_series(1, 5, -1)", {}},
      {"SELECT * FROM generate_series(-2, 2, 3)", {{i(-2)}, {i(1)}}},
      {"SELECT * FROM generate_series(NULL, 5)", {}},
      {"SELECT * FROM generate_series(1, NULL)", {}},
      {"SELECT * FROM generate_series(1, 5, NULL)", {}},
      {"SELECT * FROM generate_series(1, 5, 0)", {}, "invalid operation: GENERATE_SERIES - step must not be zero"},
      {"SELECT * FROM generate_series(CAST(1 AS BIGINT), 3)", {{big(1)}, {big(2)}, {big(3)}}},
      {"SELECT * FROM generate_series(1, 2, CAST(1 AS BIGINT))", {{big(1)}, {big(2)}}},
      // The series ends before a next value that would leave the 64-bit
      // range, upwards and downwards.
      {"SELECT * FROM generate_series(9223372036854775800, 9223372036854775806, 5)",
       {{big(9223372036854775800)}, {big(9223372036854775805)}}},
      {"SELECT * FROM generate_series(-9223372036854775800, -9223372036854775807, -5)",
       {{big(-9223372036854775800)}, {big(-9223372036854775805)}}},
      {"SELECT * FROM generate_series(9223372036854775806, 9223372036854775807)",
       {{big(9223372036854775806)}, {big(9223372036854775807)}}},
      {"SELECT * FROM generate_series(2147483646, 2147483647)", {{i(2147483646)}, {i(2147483647)}}},
  });
}

TEST_P(TableFunctionQueryTest, SeriesOfAtMostAHundredThousandRows) {
  const Outcome full = run("SELECT * FROM generate_series(1, 100000)");
  EXPECT_EQ(full.error, "");
  // ASSERT, because back() on the next line must not be called on an empty result.
  ASSERT_EQ(full.rows.size(), 100'000u);
  EXPECT_EQ(full.rows.back(), std::vector<V>{i(100'000)});
  EXPECT_EQ(run("SELECT * FROM generate_series(1, 100001)").error,
            "resource exhausted: GENERATE_SERIES is limited to 100000 rows");
  // The limit counts rows, not the distance covered: 1, 3, 5 up to 199,999 is exactly 100,000
  // values and passes.
  EXPECT_EQ(run("SELECT * FROM generate_series(1, 200000, 2)").rows.size(), 100'000u);
  // The same limit holds for timestamps. One minute and forty seconds is 100,000 milliseconds, and
  // with both ends included that makes 100,001 rows, one too many.
  EXPECT_EQ(run("SELECT * FROM generate_series(TIMESTAMP '2000-01-01 00:00:00', TIMESTAMP '2000-01-01 00:01:40', "
                "INTERVAL '1 millisecond')")
                .error,
            "resource exhausted: GENERATE_SERIES is limited to 100000 rows");
}

TEST_P(TableFunctionQueryTest, TimestampSeries) {
  const std::string from = "TIMESTAMP '2024-01-01 00:00:00'";
  const std::string to = "TIMESTAMP '2024-01-03 00:00:00'";
  // With 36 hours the second value lies one and a half days in, and the third, at three days,
  // would pass the end at two. In the month case, counting from the start each time would give
  // March 31 and April 30, at 90 and 120 days; the expected 88 and 119 pin down the stepwise
  // addition.
  expect_cases({
      {"SELECT * FROM generate_series(" + from + ", " + to + ", INTERVAL '1 day')",
       {{ts(kJan1)}, {ts(kJan1 + kDay)}, {ts(kJan1 + 2 * kDay)}}},
      {"SELECT * FROM generate_series(" + from + ", " + to + ", INTERVAL '36 hours')",
       {{ts(kJan1)}, {ts(kJan1 + 3 * kDay / 2)}}},
      {"SELECT * FROM generate_series(" + to + ", " + from + ", INTERVAL '-1 day')",
       {{ts(kJan1 + 2 * kDay)}, {ts(kJan1 + kDay)}, {ts(kJan1)}}},
      {"SELECT * FROM generate_series(" + from + ", " + from + ", INTERVAL '1 day')", {{ts(kJan1)}}},
      {"SELECT * FROM generate_series(" + from + ", " + to + ", INTERVAL '-1 day')", {}},
      {"SELECT * FROM generate_series(" + to + ", " + from + ", INTERVAL '1 day')", {}},
      {"SELECT * FROM generate_series(" + from + ", " + to + ", CAST(NULL AS INTERVAL))", {}},
      {"SELECT * FROM generate_series(" + from + ", " + to + ", INTERVAL '0 days')", {},
       "invalid operation: GENERATE_SERIES - step must not be zero"},
      // Each month is added to the previous value: the day clamped in
      // February stays clamped.
      // January 31, February 29, March 29, April 29.
      {"SELECT g FROM generate_series(TIMESTAMP '2024-01-31 00:00:00', "
       "TIMESTAMP '2024-04-30 00:00:00', INTERVAL '1 month') AS s(g)",
       {{ts(kJan1 + 30 * kDay)}, {ts(kJan1 + 59 * kDay)}, {ts(kJan1 + 88 * kDay)}, {ts(kJan1 + 119 * kDay)}}},
  });
}

// The form is chosen from the kinds of the arguments before their number is checked, which is why
// two timestamps without a step report the expected triple and a lone integer reports a missing
// argument. In the last case, January 31 plus a month is February 29, and 29 days back is January
// 31 again: the interval is not zero, yet the series would never move.
TEST_P(TableFunctionQueryTest, SeriesFormFollowsTheArgumentKinds) {
  const TypedExpr a_day = interval("1 day");
  // A timestamp second or an interval third takes the timestamp form,
  // which wants all three.
  const std::string timestamps = "invalid operation: GENERATE_SERIES - expected (TIMESTAMP, TIMESTAMP, INTERVAL)";
  EXPECT_EQ(error_of(call(Kind::GenerateSeries, {number("1", RT::Integer{}), timestamp("2024-01-01 00:00:00")})),
            timestamps);
  EXPECT_EQ(error_of(call(Kind::GenerateSeries,
                          {number("1", RT::Integer{}), number("2", RT::Integer{}), a_day})),
            timestamps);
  EXPECT_EQ(error_of(call(Kind::GenerateSeries,
                          {timestamp("2024-01-01 00:00:00"), timestamp("2024-01-02 00:00:00")})),
            timestamps);
  // With no timestamp or interval present the integer form applies, so a text is reported as a
  // wrong integer and not as a wrong triple.
  EXPECT_EQ(error_of(call(Kind::GenerateSeries, {string("1"), number("2", RT::Integer{})})),
            "invalid operation: GENERATE_SERIES - expected INTEGER, found Text");
  EXPECT_EQ(error_of(call(Kind::GenerateSeries, {number("1", RT::Integer{})})),
            "invalid operation: GENERATE_SERIES - missing argument");
  // A month forward and twenty-nine days back from the last of January is
  // no step at all.
  EXPECT_EQ(error_of(call(Kind::GenerateSeries, {timestamp("2024-01-31 00:00:00"), timestamp("2024-03-01 00:00:00"),
                                                 interval("1 month -29 days")})),
            "invalid operation: GENERATE_SERIES - step must advance the timestamp");
}

TEST_P(TableFunctionQueryTest, JsonRows) {
  // Scalars come out as SQL values of their own type, while an array or object comes out as its
  // JSON text, such as [2]. A path makes json_each list the members of what it points to.
  // json_tree also returns the root and gives a parent before its children.
  expect_cases({
      {R"(SELECT "key", value, type FROM json_each('{"a": 1, "b": [2]}'))",
       {{t("a"), i(1), t("integer")}, {t("b"), t("[2]"), t("array")}}},
      {R"(SELECT "key", value FROM json_each('{"a": {"x": true}}', '$.a'))", {{t("x"), V::boolean(true)}}},
      {R"(SELECT fullkey FROM json_tree('{"a": [1, 2]}'))", {{t("$")}, {t("$.a")}, {t("$.a[0]")}, {t("$.a[1]")}}},
      {"SELECT * FROM json_each(NULL)", {}},
      {"SELECT * FROM json_each('[1]', 'a')", {}, "evaluation error: invalid argument for JSON_EACH: JSON path must begin with '$'"},
      {"SELECT * FROM json_tree('{')", {}, "evaluation error: invalid argument for JSON_TREE"},
  });
}

TEST_P(TableFunctionQueryTest, ArgumentsReadTheEnclosingRow) {
  table("t", {{"a", RT::Integer{}}}, integers({1, 2, 3}));
  // The second document is NULL and must add no rows to the lateral join, not a row of NULLs and
  // not an error.
  table("d", {{"doc", RT::Text{}}}, one_column({t(R"([10, 20])"), V{}}));
  // The function runs anew for each enclosing row: with a = 2 the series from 1 to t.a gives two
  // rows, with a = 3 it gives three. In the IN case the row a = 3 asks for a series from 3 to 2,
  // which is empty, so that row is left out.
  expect_cases({
      {"SELECT t.a, g.n FROM t, generate_series(1, t.a) AS g(n)",
       {{i(1), i(1)}, {i(2), i(1)}, {i(2), i(2)}, {i(3), i(1)}, {i(3), i(2)}, {i(3), i(3)}}},
      {"SELECT t.a, u.x FROM t CROSS JOIN LATERAL UNNEST(ARRAY[t.a, t.a * 10]) AS u(x) WHERE t.a > 1",
       {{i(2), i(2)}, {i(2), i(20)}, {i(3), i(3)}, {i(3), i(30)}}},
      {"SELECT j.value FROM d, json_each(d.doc) AS j", {{i(10)}, {i(20)}}},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM UNNEST(ARRAY[2, 3]) AS u(x) WHERE u.x = t.a)", {{i(2)}, {i(3)}}},
      {"SELECT a FROM t WHERE a IN (SELECT n FROM generate_series(t.a, 2) AS g(n))", {{i(1)}, {i(2)}}},
      // A subquery among the arguments.
      {"SELECT * FROM generate_series(1, (SELECT a FROM t WHERE a = 2))", {{i(1)}, {i(2)}}},
  });
}

// Runs each TEST_P above once per store backend; without an instantiation their bodies would not
// be executed.
INSTANTIATE_TEST_SUITE_P(Stores, TableFunctionQueryTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
