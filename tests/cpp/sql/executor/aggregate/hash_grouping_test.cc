/*
 * Plans a query, takes its aggregate node and runs it over hand-made rows to check the groups,
 * results and errors that come out. The usual path is nodes_.plan, then run_node over input_of,
 * then a comparison of sorted row texts; tests of single pulls, take_rest or the partial schema
 * build the AggregateIterator themselves. Complete mode turns rows into results, Partial turns
 * rows into states, and Merge turns such states into results, so the two stages have to agree on
 * the layout of a state row. A plan must outlive the node references taken from it, which is why
 * each test holds it in a local.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "grouping_fixture.h"
#include "sql/evaluator/context.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

V i32(std::int32_t v) { return V::integer(v); }
V i64(std::int64_t v) { return V::bigint(v); }
V f64(double v) { return V::float64(v); }
V txt(std::string v) { return V::text(std::move(v)); }
V null() { return V(); }
// Keeps the scale as written, so 1.0 and 1.00 come out as two different group keys.
V dec(std::string_view text) { return V(DecimalValue::parse(text).value()); }

// Builds a typed column reference directly, which lets a test put an expression in a place where
// the planner would refuse it. The index is the position in the input row and must follow
// grouping_columns: 0 for a, 1 for b.
TypedExpr column(std::string name, std::uint64_t index, RT type) {
  return TypedExpr{typed_expr::ColumnRef{"t", std::move(name), index}, std::move(type), {}};
}

// The framework constructs a new fixture for each test, so each one plans against its own table t.
class HashGroupingTest : public ::testing::Test {
 protected:
  GroupingNodes nodes_;
};

// The expected rows are those of the aggregate node and not of the SELECT list, so GROUPING(a) has
// no column of its own and the grouping id comes last.
struct EmptyInputCase {
  std::string sql;
  std::vector<std::vector<V>> rows;  // the operator's rows: keys, results, grouping id
};

// What an empty input yields: one row for a plain aggregate, none for a
// GROUP BY, and the empty grouping sets' rows for grouping sets.
TEST_F(HashGroupingTest, EmptyInputYieldsOnlyThePlainAndEmptySetRows) {
  // The grouping id has one bit per key, set when the key is not in the set, with the first key in
  // the highest bit. The empty set of ROLLUP (a, b) therefore has id 3, and that of ((a), ()) has
  // id 1. An empty set written twice gives its row twice. HAVING also judges the single row of a
  // plain aggregate: count(*) > 0 drops it and count(*) = 0 keeps it.
  const std::vector<EmptyInputCase> cases = {
      {"SELECT count(*), sum(x) FROM t", {{i64(0), null()}}},
      {"SELECT count(a), total(d), avg(x), min(s) FROM t", {{i64(0), f64(0.0), null(), null()}}},
      {"SELECT a, count(*) FROM t GROUP BY a", {}},
      {"SELECT count(*) FROM t HAVING count(*) > 0", {}},
      {"SELECT count(*) FROM t HAVING count(*) = 0", {{i64(0)}}},
      {"SELECT a, count(*), GROUPING(a) FROM t GROUP BY GROUPING SETS ((a), ())", {{null(), i64(0), i64(1)}}},
      {"SELECT a, b, count(*) FROM t GROUP BY ROLLUP (a, b)", {{null(), null(), i64(0), i64(3)}}},
      {"SELECT a, b, count(*) FROM t GROUP BY GROUPING SETS ((a), (b))", {}},
      {"SELECT a, count(*) FROM t GROUP BY GROUPING SETS ((), (a), ())",
       {{null(), i64(0), i64(1)}, {null(), i64(0), i64(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto planned = nodes_.plan(c.sql);
    // Has to come before node(), which dereferences the plan; a query that failed to plan leaves
    // it null.
    ASSERT_TRUE(planned.plan);
    const Outcome out = run_node(planned.node(), input_of({}));
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(sorted_texts(out.rows), sorted_texts(c.rows));
  }
}

// Groups are told apart by the bytes of their values: kinds are never
// merged, NULLs are one group, and floats and decimals keep their bits.
TEST_F(HashGroupingTest, KeysAreOneGroupExactlyWhenTheirBytesAreEqual) {
  // The bits are given directly because NaNs never compare equal, so arithmetic on doubles could
  // not show which of the two patterns a key holds. They differ in the lowest bits alone.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});
  const double other_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000002});
  struct Case {
    std::string name;
    std::vector<V> keys;
    std::size_t groups;
  };
  const std::vector<Case> cases = {
      {"nulls", {null(), i32(1), null(), null()}, 2},
      {"integer and bigint", {i32(1), i64(1), i32(1)}, 2},
      {"signed zeros", {f64(0.0), f64(-0.0), f64(0.0)}, 2},
      {"one nan pattern", {f64(nan), f64(nan)}, 1},
      {"two nan patterns", {f64(nan), f64(other_nan)}, 2},
      {"decimal scales", {dec("1.0"), dec("1.00"), dec("1.0")}, 2},
      {"texts", {txt("a"), txt("a "), txt("A"), txt("a")}, 3},
  };
  // One plan serves all the cases. Column a is declared INTEGER, yet the doubles, decimals and
  // texts fed to it must be grouped by what they are and not by the declared type.
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<V>> input;
    for (const auto& k : c.keys) input.push_back({k});
    const Outcome out = run_node(planned.node(), input_of(input));
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.rows.size(), c.groups);
    // The counts must add up to the number of input rows, so that a right number of groups cannot
    // hide a row that was lost or counted twice.
    std::int64_t counted = 0;
    for (const auto& r : out.rows) counted += r.values[1].get_if<V::BigInt>()->value;
    EXPECT_EQ(counted, static_cast<std::int64_t>(c.keys.size()));
  }
}

// Small integer keys, whose groups are remembered by value, and the keys
// past them, which are not, make the same groups in the same order: the
// kinds apart, each group folding its own rows wherever it first came.
TEST_F(HashGroupingTest, SmallIntegerKeysAndTheOthersGroupAlike) {
  const auto planned = nodes_.plan("SELECT a, count(*), sum(x) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  // The keys lie on both sides of the step from 1023 to 1024 and of zero, each as Integer and as
  // BigInt, so a lookup by number alone would merge groups that have to stay apart.
  const std::vector<V> keys = {i32(1023), i32(1024), i32(0),   i64(0),   i32(-1), i32(1023), i64(1023),
                               null(),    i32(1024), i64(1024), i32(0), i64(0),  i32(-1),   i64(-1)};
  std::vector<std::vector<V>> input;
  // x holds the row's number, so a group's sum shows which rows reached it: Integer 1023 comes in
  // rows 0 and 5 and must sum to 5.
  for (std::size_t r = 0; r < keys.size(); ++r) input.push_back({keys[r], i32(0), i64(static_cast<std::int64_t>(r))});
  const Outcome out = run_node(planned.node(), input_of(input));
  ASSERT_EQ(out.error, "");
  // The rows are compared unsorted here, unlike in most of the other tests, because the order of
  // the groups is part of what is checked.
  std::vector<std::string> rows;
  for (const auto& r : out.rows) rows.push_back(r.values[0].debug_text() + " " + r.values[1].debug_text() + " " +
                                                r.values[2].debug_text());
  // Writes an expected row in the same form as the texts collected above: key, count, sum.
  const auto row = [](V key, std::int64_t count, std::int64_t sum) {
    return key.debug_text() + " " + i64(count).debug_text() + " " + i64(sum).debug_text();
  };
  // The groups stand in the order in which their keys first came. Integer 1024 sums rows 1 and 8
  // to 9, and BigInt 1024 has 9 from row 9 alone, so there the count tells the groups apart as
  // well as the key.
  EXPECT_EQ(rows, (std::vector<std::string>{row(i32(1023), 2, 5), row(i32(1024), 2, 9), row(i32(0), 2, 12),
                                            row(i64(0), 2, 14), row(i32(-1), 2, 16), row(i64(1023), 1, 6),
                                            row(null(), 1, 7), row(i64(1024), 1, 9), row(i64(-1), 1, 13)}));
}

TEST_F(HashGroupingTest, GroupsFoldTheirOwnRows) {
  // The aggregates skip NULL arguments while count(*) does not. Group 1 has two rows but sums just
  // 10, and the NULL group has two rows, a sum of 7 + 1 = 8 and no maximum, since both its d
  // values are NULL.
  const auto planned = nodes_.plan("SELECT a, count(*), sum(x), min(s), max(d) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  const Outcome out = run_node(planned.node(), input_of({{i32(1), i32(0), i64(10), txt("b"), f64(1.5)},
                                                         {i32(2), i32(0), i64(5), txt("z"), f64(-1)},
                                                         {null(), i32(0), i64(7), null(), null()},
                                                         {i32(1), i32(0), null(), txt("a"), f64(2.5)},
                                                         {null(), i32(0), i64(1), txt("q"), null()}}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(sorted_texts(out.rows), sorted_texts(std::vector<std::vector<V>>{
                                        {i32(1), i64(2), i64(10), txt("a"), f64(2.5)},
                                        {i32(2), i64(1), i64(5), txt("z"), f64(-1)},
                                        {null(), i64(2), i64(8), txt("q"), null()},
                                    }));
}

// Every row feeds one group per grouping set, and the set's index keeps
// equal key values of different sets apart.
TEST_F(HashGroupingTest, GroupingSetsFeedOneGroupPerSet) {
  // Three rows feed three sets, so the counts add up to nine. A key outside the set is given as
  // NULL, which makes the row of the NULL key in (a) look like the row of the empty set; the ids 1
  // and 3 tell them apart.
  const auto planned = nodes_.plan("SELECT a, b, count(*) FROM t GROUP BY GROUPING SETS ((a), (b), ())");
  ASSERT_TRUE(planned.plan);
  const Outcome out = run_node(planned.node(), input_of({{i32(1), i32(1)}, {i32(1), i32(2)}, {null(), i32(1)}}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(sorted_texts(out.rows), sorted_texts(std::vector<std::vector<V>>{
                                        {i32(1), null(), i64(2), i64(1)},
                                        {null(), null(), i64(1), i64(1)},
                                        {null(), i32(1), i64(2), i64(2)},
                                        {null(), i32(2), i64(1), i64(2)},
                                        {null(), null(), i64(3), i64(3)},
                                    }));

  // A NULL key of the set (a) and the empty set's row hold the same values.
  const auto two = nodes_.plan("SELECT a, count(*) FROM t GROUP BY GROUPING SETS ((a), ())");
  ASSERT_TRUE(two.plan);
  // Both groups hold NULL and a count of 2. Were the set's index left out of the key, they would
  // become one group with a count of 4.
  const Outcome nulls = run_node(two.node(), input_of({{null()}, {null()}}));
  ASSERT_EQ(nulls.error, "");
  EXPECT_EQ(sorted_texts(nulls.rows), sorted_texts(std::vector<std::vector<V>>{{null(), i64(2), i64(0)},
                                                                                {null(), i64(2), i64(1)}}));
}

TEST_F(HashGroupingTest, FilterSkipsARowForItsOwnAggregateOnly) {
  // b is 1, NULL, -1 and -2. The first filter passes one row, the second passes the rows with x
  // 100 and 1000, and the plain count sees four. A NULL condition skips the row just as a false
  // one does.
  const auto planned =
      nodes_.plan("SELECT count(*) FILTER (WHERE b > 0), sum(x) FILTER (WHERE b < 0), count(*) FROM t");
  ASSERT_TRUE(planned.plan);
  const Outcome out = run_node(planned.node(), input_of({{i32(0), i32(1), i64(1)},
                                                         {i32(0), null(), i64(10)},
                                                         {i32(0), i32(-1), i64(100)},
                                                         {i32(0), i32(-2), i64(1000)}}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(sorted_texts(out.rows), (std::vector<std::string>{row_text({i64(1), i64(1100), i64(4)})}));
}

// FILTER and HAVING must give Booleans; the planner checks them, and the
// operator refuses any other value it meets.
TEST_F(HashGroupingTest, NonBooleanFilterOrHavingIsATypeMismatch) {
  auto planned = nodes_.plan("SELECT a, count(*) FILTER (WHERE b > 0) FROM t GROUP BY a HAVING count(*) > 0");
  ASSERT_TRUE(planned.plan);
  // The node is copied before it is changed, so the plan stays as it was and serves the HAVING
  // half of the test as well.
  lp::Aggregate filtered = planned.node();
  filtered.aggregates[0].filter = column("b", 1, RT::Integer{});
  EXPECT_EQ(run_node(filtered, input_of({{i32(1), i32(1)}})).error,
            "evaluation error: type mismatch: expected Boolean, got Integer");
  // A NULL FILTER value of a non-Boolean expression skips the row.
  EXPECT_EQ(run_node(filtered, input_of({{i32(1), null()}})).error, "");

  lp::Aggregate having = planned.node();
  // The HAVING expression is evaluated over the group's own row, where index 0 is the key a.
  having.having = column("a", 0, RT::Integer{});
  EXPECT_EQ(run_node(having, input_of({{i32(1), i32(1)}})).error,
            "evaluation error: type mismatch: expected Boolean, got Integer");
  // A NULL HAVING value drops the group instead of being refused for its type.
  EXPECT_EQ(run_node(having, input_of({{null(), i32(1)}})).rows.size(), 0u);
}

// Row ids count every group, kept or not.
TEST_F(HashGroupingTest, HavingLeavesGapsInTheRowIds) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1");
  ASSERT_TRUE(planned.plan);
  // The keys make four groups, and those of 2 and 4 pass with two rows each.
  const Outcome out = run_node(planned.node(), input_of({{i32(1)}, {i32(2)}, {i32(2)}, {i32(3)}, {i32(4)}, {i32(4)}}));
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.rows.size(), 2u);
  std::set<std::uint64_t> ids;
  for (const auto& r : out.rows) {
    // An id counts from 0 over the four groups, so it stays below 4. Which ids the kept groups get
    // is left open, except that they may not be 0 and 1, as they would be if the dropped groups
    // took no number.
    EXPECT_LT(r.row_id, 4u);
    ids.insert(r.row_id);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(ids, (std::set<std::uint64_t>{0, 1}));
}

TEST_F(HashGroupingTest, OrderedAggregatesReceiveTheirSortKeys) {
  // The sort key x is not an argument of string_agg, so the operator has to pass it along with
  // each value. The rows come as 1, 3, 2 and must be joined as 3, 2, 1.
  const auto planned = nodes_.plan("SELECT a, string_agg(s, '-' ORDER BY x DESC) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  const Outcome out = run_node(planned.node(), input_of({{i32(1), null(), i64(1), txt("one")},
                                                         {i32(1), null(), i64(3), txt("three")},
                                                         {i32(1), null(), i64(2), txt("two")}}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(sorted_texts(out.rows), (std::vector<std::string>{row_text({i32(1), txt("three-two-one")})}));
}

TEST_F(HashGroupingTest, DistinctAppliesOnlyInCompleteMode) {
  const auto planned = nodes_.plan("SELECT count(DISTINCT a), sum(DISTINCT x) FROM t");
  ASSERT_TRUE(planned.plan);
  // The first two rows are equal: without duplicates the count is 2 and the sum 5 + 6 = 11, with
  // them 3 and 5 + 5 + 6 = 16.
  const std::vector<std::vector<V>> input = {{i32(1), i32(0), i64(5)}, {i32(1), i32(0), i64(5)}, {i32(2), i32(0), i64(6)}};
  const Outcome complete = run_node(planned.node(), input_of(input));
  ASSERT_EQ(complete.error, "");
  EXPECT_EQ(sorted_texts(complete.rows), (std::vector<std::string>{row_text({i64(2), i64(11)})}));

  AggregateOptions partial;
  partial.mode = AggregateMode::Partial;
  // Built by hand to give the partial schema, where run_node would give the schema of final
  // results.
  AggregateIterator it(input_of(input), node_of(planned.node()),
                       build_partial_aggregate_schema(planned.node().group_keys, planned.node().aggregates), partial);
  const Outcome states = outcome_of(collect_iterator_rows(it));
  ASSERT_EQ(states.error, "");
  // Partial mode keeps the duplicates. Distinct counts of two inputs could not be added up
  // afterwards, since a value may occur in both.
  EXPECT_EQ(sorted_texts(states.rows), (std::vector<std::string>{row_text({i64(3), i64(16)})}));
}

// Partial states of two inputs merged give what one Complete run over
// both inputs gives, HAVING applied after the merge.
TEST_F(HashGroupingTest, MergedPartialStatesEqualTheCompleteResult) {
  // No key occurs twice within one input, so each group's partial count is 1. If HAVING were
  // applied before the merge, count(*) > 1 would drop them all.
  const auto planned = nodes_.plan(
      "SELECT a, count(*), sum(x), avg(x), min(s), var_samp(d), string_agg(s, '/') FROM t GROUP BY a "
      "HAVING count(*) > 1");
  ASSERT_TRUE(planned.plan);
  const lp::Aggregate& node = planned.node();
  const std::vector<std::vector<V>> first = {{i32(1), null(), i64(4), txt("p"), f64(1)},
                                             {i32(2), null(), i64(-3), txt("q"), f64(2)},
                                             {null(), null(), null(), txt("r"), f64(4)}};
  const std::vector<std::vector<V>> second = {{i32(1), null(), i64(6), txt("c"), f64(8)},
                                              {null(), null(), i64(1), null(), f64(16)},
                                              {i32(3), null(), i64(1), txt("d"), null()}};
  std::vector<Row> partial_rows;
  // The states are collected in input order, first and then second, because string_agg joins in
  // that order: group 1 must read p/c, as in the complete run over the joined rows.
  for (const auto* chunk : {&first, &second}) {
    AggregateOptions partial;
    partial.mode = AggregateMode::Partial;
    AggregateIterator it(input_of(*chunk), node_of(node), build_partial_aggregate_schema(node.group_keys, node.aggregates),
                         partial);
    auto rows = collect_iterator_rows(it);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    for (auto& r : *rows) partial_rows.push_back(std::move(r));
  }
  AggregateOptions merge;
  merge.mode = AggregateMode::Merge;
  // The merge input is described by the same function that described the partial output, so the
  // state columns stand where the merge looks for them.
  const Schema partial_schema = build_partial_aggregate_schema(node.group_keys, node.aggregates);
  const Outcome merged = run_node(node, std::make_unique<query::VecIterator>(partial_schema, std::move(partial_rows)),
                                  merge);
  std::vector<std::vector<V>> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const Outcome complete = run_node(node, input_of(all));
  ASSERT_EQ(merged.error, "");
  ASSERT_EQ(complete.error, "");
  EXPECT_EQ(sorted_texts(merged.rows), sorted_texts(complete.rows));
  // Keys 1 and NULL occur in both inputs and stay; 2 and 3 occur once each and are dropped. The
  // check also keeps two equally empty results from passing.
  EXPECT_EQ(merged.rows.size(), 2u);
}

TEST_F(HashGroupingTest, MalformedPartialRowsAreRefused) {
  // The accepted row has four values: the key, avg's sum and count, and the count of count(*).
  // Values are read from left to right, so one with three values fails at aggregate 1, and one
  // with six has two left over.
  const auto planned = nodes_.plan("SELECT a, avg(x), count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  const Schema schema = build_partial_aggregate_schema(planned.node().group_keys, planned.node().aggregates);
  struct Case {
    std::vector<V> row;
    std::string error;
  };
  // avg keeps (sum, count), count one value: a full row holds five values.
  const std::vector<Case> cases = {
      {{}, "invalid operation: aggregate - partial state row is missing group key values"},
      {{i32(1)}, "invalid operation: aggregate - partial state row is missing state values for aggregate 0"},
      {{i32(1), f64(1), i64(1)},
       "invalid operation: aggregate - partial state row is missing state values for aggregate 1"},
      {{i32(1), f64(1), i64(1), i64(1), i64(9), i64(9)},
       "invalid operation: aggregate - partial state row has 2 trailing value(s)"},
      {{i32(1), f64(1), i64(1), i64(1)}, ""},
  };
  // Each row is merged by its own run, because the first refusal ends a run and would hide the
  // rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AggregateOptions merge;
    merge.mode = AggregateMode::Merge;
    std::vector<Row> rows{Row{0, c.row}};
    EXPECT_EQ(run_node(planned.node(), std::make_unique<query::VecIterator>(schema, std::move(rows)), merge).error,
              c.error);
  }
}

TEST_F(HashGroupingTest, GroupLimitCountsGroupsAndTheSharedCounter) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  // Four rows but three different keys: a limit of 3 bounds the groups and not the rows, and
  // reaching it exactly is allowed.
  const std::vector<std::vector<V>> three = {{i32(1)}, {i32(2)}, {i32(1)}, {i32(3)}};
  AggregateOptions limited;
  limited.group_limit = 3;
  EXPECT_EQ(run_node(planned.node(), input_of(three), limited).rows.size(), 3u);
  std::vector<std::vector<V>> four = three;
  four.push_back({i32(4)});
  // The message names the configured limit and not the number of groups reached.
  EXPECT_EQ(run_node(planned.node(), input_of(four), limited).error,
            "resource exhausted: GROUP BY result exceeds memory limit (max groups: 3)");

  // Another operator's groups count too, and a refused group still counts.
  std::atomic<std::uint64_t> shared{1};
  // The counter already stands at 1 for another operator. Keys 1 and 2 bring it to 3, and key 3
  // brings it to 4, past the limit, although this operator has just three groups of its own.
  limited.shared_group_counter = &shared;
  EXPECT_EQ(run_node(planned.node(), input_of(three), limited).error,
            "resource exhausted: GROUP BY result exceeds memory limit (max groups: 3)");
  // The counter is raised before it is compared and is not lowered on a refusal, so it ends at 4
  // and not at 3.
  EXPECT_EQ(shared.load(), 4u);
  // The one group of a plain aggregate over no input is not counted.
  const auto plain = nodes_.plan("SELECT count(*) FROM t");
  // Set to the limit itself, so the run would fail if the plain aggregate's group were counted.
  shared = 3;
  EXPECT_EQ(run_node(plain.node(), input_of({}), limited).rows.size(), 1u);
  EXPECT_EQ(shared.load(), 3u);
}

// Keys, then 32 bytes per aggregate, are charged when a group is made; a
// policy that may spill never fails, since grouping has nothing to spill.
TEST_F(HashGroupingTest, MemoryPolicyBoundsWhatTheGroupsHold) {
  // The key is a BIGINT of 8 bytes and there is one aggregate, so a new group costs 8 + 32 = 40
  // bytes, already past a limit of 10.
  const auto planned = nodes_.plan("SELECT x, count(*) FROM t GROUP BY x");
  ASSERT_TRUE(planned.plan);
  AggregateOptions options;
  options.memory = MemoryPolicy{10, nullptr, {}};
  EXPECT_EQ(run_node(planned.node(), input_of({{i32(0), i32(0), i64(7)}}), options).error,
            "resource exhausted: query memory limit exceeded: 40 bytes (limit 10)");
  // 48 lets the group in and leaves 8 bytes, too few for the 16 of the output row. Output is
  // therefore charged on top of the groups and does not replace them.
  options.memory = MemoryPolicy{48, nullptr, {}};
  // 8 + 32 for the group, then 8 + 8 for its output row.
  EXPECT_EQ(run_node(planned.node(), input_of({{i32(0), i32(0), i64(7)}}), options).error,
            "resource exhausted: query memory limit exceeded: 56 bytes (limit 48)");
  // Exactly the 56 bytes needed: the limit itself may be reached and just not passed.
  options.memory = MemoryPolicy{56, nullptr, {}};
  EXPECT_EQ(run_node(planned.node(), input_of({{i32(0), i32(0), i64(7)}}), options).error, "");
  // The same limit of 10 that failed above; the spill directory in the policy is the one
  // difference, and it turns the failure off.
  options.memory = MemoryPolicy{10, quivel_core::sql::SpillDirectory::private_temporary(), {}};
  EXPECT_EQ(run_node(planned.node(), input_of({{i32(0), i32(0), i64(7)}}), options).error, "");

  // The kinds that keep their inputs are charged for every row's first
  // argument: 32 for the group, then 4 and 4, past 39 before the output.
  const auto kept = nodes_.plan("SELECT string_agg(s, ',') FROM t");
  ASSERT_TRUE(kept.plan);
  // The first row brings the charge to 32 + 4 = 36, which fits, so the failure shows that the
  // second row's text is charged as well. The separator, being the second argument, adds nothing.
  options.memory = MemoryPolicy{39, nullptr, {}};
  EXPECT_EQ(run_node(kept.node(),
                     input_of({{i32(0), i32(0), i64(0), txt("abcd")}, {i32(0), i32(0), i64(0), txt("efgh")}}), options)
                .error,
            "resource exhausted: query memory limit exceeded: 40 bytes (limit 39)");
}

TEST_F(HashGroupingTest, FailuresPassThroughAndRepeat) {
  const auto planned = nodes_.plan("SELECT a, sum(x) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  // The largest BigInt plus 1 overflows at the second row. The iterator is built by hand because
  // run_node would hide what a second pull does.
  AggregateIterator it(input_of({{i32(1), null(), i64(std::numeric_limits<std::int64_t>::max())},
                                 {i32(1), null(), i64(1)}}),
                       node_of(planned.node()), output_schema_of(planned.node()), {});
  const auto first = it.next_row();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "evaluation error: integer overflow");
  // The failed build is remembered. A second pull must give the same error and not an end of rows,
  // which a caller could take for an empty result.
  const auto again = it.next_row();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "evaluation error: integer overflow");

  // A failed build hands no rows over whole; the next pull reports it.
  AggregateIterator taken(input_of({{i32(1), null(), i64(std::numeric_limits<std::int64_t>::max())},
                                    {i32(1), null(), i64(1)}}),
                          node_of(planned.node()), output_schema_of(planned.node()), {});
  // take_rest says just that it has nothing to give and carries no message, so a caller that gets
  // no value has to pull once more to learn the error.
  EXPECT_FALSE(taken.take_rest().has_value());
  const auto after = taken.next_row();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "evaluation error: integer overflow");
}

// A COUNT and a whole-number SUM without DISTINCT keep only their number
// per group: over every mode, their rows and errors are those of the
// accumulator the call makes, fed the same values or states.
TEST_F(HashGroupingTest, CountAndWholeSumGroupsAgreeWithTheirAccumulators) {
  // The extremes are used with a 1 after them to carry a sum past 32 bits and past 64 bits; the -1
  // in between checks that a sum may step back and return to the same maximum.
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string call;
    // 0 stands for a and 2 for x; for count(*), which has no argument, it just says where the
    // values are put.
    std::size_t column;  // the argument's input column
    std::vector<V> values;
  };
  const std::vector<Case> cases = {
      {"count(*)", 0, {i32(1), null(), i32(2)}},
      {"count(a)", 0, {i32(1), null(), i32(2)}},
      {"count(a)", 0, {null(), null()}},
      {"sum(a)", 0, {i32(1), null(), i32(-4)}},
      {"sum(a)", 0, {null()}},
      {"sum(a)", 0, {i32(kMax32), i32(1)}},
      {"sum(a)", 0, {i32(kMax32), i32(-1), i32(1)}},
      {"sum(a)", 0, {i32(1), i64(2)}},
      {"sum(x)", 2, {i64(kMax64), i64(1)}},
      {"sum(x)", 2, {i32(3), i64(-5), null()}},
      {"sum(x)", 2, {i64(1), txt("2")}},
  };
  // Gives the expected outcome from an accumulator used directly, so the cases list no results of
  // their own. With states set the values are merged, otherwise they are fed as arguments, and the
  // first failure ends the run as it does in the operator.
  const auto accumulator_result = [](const AggregateExpr& call, bool counts_rows, const std::vector<V>& values,
                                     bool states) -> Outcome {
    auto acc = create_accumulator_for_aggregate(call);
    for (const V& v : values) {
      // count(*) is updated with a null pointer, meaning no argument at all, so a row whose value
      // is NULL still counts. A NULL value passed by address would be an argument to skip.
      auto done = states ? acc->merge(std::span<const V>(&v, 1)) : acc->update(counts_rows ? nullptr : &v);
      if (!done) return Outcome{{}, done.error().message()};
    }
    auto out = acc->finalize();
    if (!out) return Outcome{{}, out.error().message()};
    // Wrapped as one row, so that both sides can be compared through the same sorted texts.
    return Outcome{{Row{0, {*out}}}, {}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " over " + row_text(c.values));
    const auto planned = nodes_.plan("SELECT " + c.call + " FROM t");
    ASSERT_TRUE(planned.plan);
    // Refers into the plan, which the local planned keeps alive for the whole round.
    const AggregateExpr& call = planned.node().aggregates.front();
    const bool counts_rows = !call.arg.has_value();
    std::vector<std::vector<V>> input;
    for (const V& v : c.values) {
      // The cells before the argument stay NULL and input_of fills those after it, so a value for
      // x becomes NULL, NULL, value, NULL, NULL.
      std::vector<V> row(c.column + 1);
      row[c.column] = v;
      input.push_back(std::move(row));
    }
    const Outcome complete = run_node(planned.node(), input_of(input));
    const Outcome want = accumulator_result(call, counts_rows, c.values, false);
    // Errors and rows are both compared: a failed run has no rows, so the rows alone could not
    // tell one failure from another.
    EXPECT_EQ(complete.error, want.error);
    EXPECT_EQ(sorted_texts(complete.rows), sorted_texts(want.rows));

      // Each value's own state merged, through the partial and merge modes.
    const Schema partial_schema = build_partial_aggregate_schema(planned.node().group_keys, planned.node().aggregates);
    std::vector<Row> states;
    std::vector<V> state_values;
    // Each value goes through a partial run of its own, so the merge below has to combine as many
    // states as there are values and not one finished total.
    for (std::size_t i = 0; i < input.size(); ++i) {
      AggregateOptions partial;
      partial.mode = AggregateMode::Partial;
      const Outcome one = run_node(planned.node(), input_of({input[i]}), partial);
      const Outcome single = accumulator_result(call, counts_rows, {c.values[i]}, false);
      EXPECT_EQ(one.error, single.error);
      // A value that fails by itself exports no state. It is left out of both lists, so the
      // operator and the accumulator still merge the same states.
      if (!one.error.empty()) continue;
      ASSERT_EQ(one.rows.size(), 1u);
      states.push_back(Row{i, one.rows.front().values});
      // Without GROUP BY the row has no keys, and COUNT and SUM export one value each, so the
      // front value is the whole state.
      state_values.push_back(one.rows.front().values.front());
    }
    AggregateOptions merge;
    merge.mode = AggregateMode::Merge;
    const Outcome merged = run_node(planned.node(), std::make_unique<query::VecIterator>(partial_schema, states), merge);
    // The accumulator merges the very states the operator exported, in the same order. An overflow
    // that no single value causes, as with the largest BigInt and 1, has to show up here with the
    // same message.
    const Outcome merged_want = accumulator_result(call, counts_rows, state_values, true);
    EXPECT_EQ(merged.error, merged_want.error);
    EXPECT_EQ(sorted_texts(merged.rows), sorted_texts(merged_want.rows));
  }

  // States no accumulator of the call would export are refused alike.
  for (const auto& [call_text, state] : std::vector<std::pair<std::string, V>>{
           {"count(*)", i64(-1)}, {"count(*)", txt("1")}, {"sum(a)", dec("1")}, {"sum(x)", f64(1)}}) {
    // Each state goes straight into a merge as a row of one value, with no partial run before it,
    // since the states are of a kind or range that such a run would not give.
    SCOPED_TRACE(call_text + " merging " + state.debug_text());
    const auto planned = nodes_.plan("SELECT " + call_text + " FROM t");
    ASSERT_TRUE(planned.plan);
    const Schema partial_schema = build_partial_aggregate_schema(planned.node().group_keys, planned.node().aggregates);
    AggregateOptions merge;
    merge.mode = AggregateMode::Merge;
    const Outcome merged = run_node(planned.node(),
                                    std::make_unique<query::VecIterator>(partial_schema, std::vector<Row>{Row{0, {state}}}),
                                    merge);
    auto acc = create_accumulator_for_aggregate(planned.node().aggregates.front());
    const auto refused = acc->merge(std::span<const V>(&state, 1));
    // Checked first because an error can be read just from a failed merge; it also makes sure that
    // the case really is a refusal.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(merged.error, refused.error().message());
  }
}

// The rows not yet pulled are handed over whole, once.
TEST_F(HashGroupingTest, TheRestIsHandedOverWhole) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  // Four rows with three keys make three groups, so one pull leaves two rows for take_rest.
  AggregateIterator it(input_of({{i32(1)}, {i32(2)}, {i32(3)}, {i32(2)}}), node_of(planned.node()),
                       output_schema_of(planned.node()), {});
  const auto first = it.next_row();
  // There are two layers to check: the outer one says that the pull did not fail, the inner one
  // that it gave a row and not the end.
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::vector<Row> all = {**first};
  auto rest = it.take_rest();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 2u);
  all.insert(all.end(), rest->begin(), rest->end());
  // The pulled row and the rest together must be the full result, so no row is given twice or lost
  // between the two ways of reading.
  EXPECT_EQ(sorted_texts(all), sorted_texts(std::vector<std::vector<V>>{{i32(1), i64(1)}, {i32(2), i64(2)},
                                                                         {i32(3), i64(1)}}));
  // Asking again is allowed and gives an empty list, which differs from the missing value that a
  // failed build gives.
  const auto empty = it.take_rest();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto end = it.next_row();
  ASSERT_TRUE(end.has_value());
  // A success with no row inside is the end of the rows, so pulling after the hand-over is no
  // error.
  EXPECT_FALSE(end->has_value());
}

// Every row and group of one build reads the statement's instant.
TEST_F(HashGroupingTest, ExpressionsReadTheStatementInstant) {
  const auto planned = nodes_.plan("SELECT min(now()), max(now()) FROM t");
  ASSERT_TRUE(planned.plan);
  // The instant is set after planning and before the run, so the result shows that now() is read
  // while the rows are processed and from the statement.
  const auto statement = evaluator::context::begin_statement_at(1'000'000);
  // With a thousand rows, a clock read anew for each row would be likely to pull the minimum and
  // maximum apart; both have to equal the one instant.
  std::vector<std::vector<V>> input(1000, std::vector<V>{i32(1)});
  const Outcome out = run_node(planned.node(), input_of(input));
  ASSERT_EQ(out.error, "");
  const V at = V(V::Timestamp{1'000'000});
  EXPECT_EQ(sorted_texts(out.rows), (std::vector<std::string>{row_text({at, at})}));
}

}  // namespace
}  // namespace quivel_sql::aggregate
