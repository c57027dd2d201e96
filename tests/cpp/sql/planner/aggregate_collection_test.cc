/*
 * Feeds typed expressions to the planner's aggregate collection and checks which calls it gathers,
 * in what order, and which it refuses. The fixture parses and types the SQL, and each typed
 * expression of a block then goes into one shared AggregateCollection. Its list of aggregates and
 * its map from signature to list index grow together, so the tests compare list sizes, the order
 * of kinds and the indices held in the map. The last test changes typed calls by hand before
 * collecting them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/try.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/aggregate_collection.h"
#include "sql/planner/logical_plan.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

// Collects a whole SELECT block as the planner does: the select items in
// order, then HAVING, then each ORDER BY key.
PlannerResult<planner::AggregateCollection> collect(std::string_view sql) {
  typing::Typing t;
  const ast::Select select = typing::parse_select(sql);
  // These pointers lead into select, which has to stay alive and unchanged until the loop below is
  // done.
  std::vector<const ast::Expr*> exprs;
  for (const auto& item : select.projection) {
    // Only expression items are taken; any other alternative of the item variant is skipped and
    // has nothing to type.
    if (const auto* e = std::get_if<ast::select_item::Expr>(&item)) exprs.push_back(&e->expr);
  }
  if (select.having) exprs.push_back(&*select.having);
  for (const auto& key : select.order_by) exprs.push_back(&key.expr);
  planner::AggregateCollection collection;
  // Typing and collecting alternate, so the first failure of either kind ends the walk and later
  // expressions are not looked at. All expressions share one collection, which lets a call in
  // HAVING find the entry made by the SELECT list.
  for (const ast::Expr* e : exprs) {
    QUIVEL_TRY_ASSIGN(TypedExpr typed, t.type_expr(*e));
    QUIVEL_TRY(planner::collect_aggregates_from_typed_expr(typed, collection));
  }
  return collection;
}

// The function kinds of the collected list, in order.
std::vector<std::string> kinds(const planner::AggregateCollection& c) {
  std::vector<std::string> out;
  // The text includes the kind's parameters, so a kind with a separator or fraction gives more
  // than its bare name.
  for (const auto& a : c.aggregates) out.push_back(ast::debug_string(a.function));
  return out;
}

// Calls share an entry when kind, arguments and modifiers give the same signature. Spellings of
// one function fall together, as stddev and stddev_samp do. An argument ORDER BY separates
// string_agg and array_agg calls but not sum calls, since the order of the input does not change a
// sum.
TEST(AggregateCollectionTest, OneEntryPerSignature) {
  struct Case {
    std::string sql;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"SELECT sum(x), sum(x) FROM t", 1},
      // The nested argument's key carries its span.
      {"SELECT sum(x + 1), sum(x + 1) FROM t", 2},
      {"SELECT sum(x + 1) FROM t HAVING sum(x + 1) > 0", 2},
      {"SELECT count(*), count(x) FROM t", 2},
      {"SELECT count(x), count(DISTINCT x) FROM t", 2},
      {"SELECT sum(x) FILTER (WHERE x > 0), sum(x) FROM t", 2},
      {"SELECT stddev(x), stddev_samp(x), STDDEV(x) FROM t", 1},
      {"SELECT variance(x), var_samp(x) FROM t", 1},
      {"SELECT min_by(a, b), arg_min(a, b) FROM t", 1},
      {"SELECT string_agg(s, ','), string_agg(s, ';') FROM t", 2},
      {"SELECT group_concat(s), group_concat(s, ',') FROM t", 2},
      {"SELECT json_group_object(s, a), json_group_object(s, b) FROM t", 2},
      {"SELECT string_agg(s, ',' ORDER BY a), string_agg(s, ',' ORDER BY b) FROM t", 2},
      {"SELECT sum(a ORDER BY a), sum(a ORDER BY b) FROM t", 1},
      // Element order is the result of an array aggregate.
      {"SELECT array_agg(x ORDER BY a), array_agg(x ORDER BY b) FROM t", 2},
      {"SELECT a FROM t", 0},
  };
  for (const auto& c : cases) {
    auto got = collect(c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().message();
    // Both sizes are compared because an entry added for a signature already in the map would
    // lengthen the list alone.
    EXPECT_EQ(got->aggregates.size(), c.count) << c.sql;
    EXPECT_EQ(got->signatures.size(), c.count) << c.sql;
  }
}

TEST(AggregateCollectionTest, PositionsFollowFirstAppearance) {
  // The second max(a), in HAVING, reuses index 0, so sum(g) takes 2 and avg(x) from ORDER BY takes
  // 3.
  auto got = collect("SELECT max(a), min(b) FROM t HAVING sum(g) > 0 AND max(a) > 1 ORDER BY avg(x)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(kinds(*got), (std::vector<std::string>{"Max", "Min", "Sum", "Avg"}));
  for (std::size_t i = 0; i < got->aggregates.size(); ++i) {
    // The signature is computed again from the stored aggregate and has to equal the key made
    // while collecting; at() throws if it does not.
    EXPECT_EQ(got->signatures.at(planner::signature_of(got->aggregates[i])), i);
  }
}

// An item that is itself an aggregate call reports the position its
// signature has in the map, also when an earlier item collected it; any
// other item reports none, whatever it holds, and so does a call holding a
// GROUPING call, whose rewrite refuses it.
TEST(AggregateCollectionTest, ItemsThatAreCallsReportTheirPosition) {
  typing::Typing t;
  const ast::Select select =
      typing::parse_select("SELECT max(a), sum(b), max(a), sum(b) + 1, a, upper(max(s)), max(s), sum(GROUPING(a)) "
                           "FROM t");
  // One collection serves every item, so a later item can be given the position an earlier one
  // created.
  planner::AggregateCollection collection;
  std::vector<std::optional<std::size_t>> positions;
  for (const auto& item : select.projection) {
    auto typed = t.type_expr(std::get<ast::select_item::Expr>(item).expr);
    ASSERT_TRUE(typed.has_value()) << typed.error().message();
    auto at = planner::collect_aggregates_from_item(*typed, collection);
    ASSERT_TRUE(at.has_value()) << at.error().message();
    positions.push_back(*at);
    // The result wraps an optional: one dereference gives the optional, the second the index
    // itself.
    if (*at) {
      auto parts = planner::aggregate_call_parts(*typed);
      ASSERT_TRUE(parts.has_value());
      EXPECT_EQ(collection.signatures.at(planner::signature_of(parts->view())), **at);
    }
  }
  // upper(max(s)) reports nothing but still stores max(s) at index 2, which is why the plain
  // max(s) after it reports 2.
  EXPECT_EQ(positions, (std::vector<std::optional<std::size_t>>{0, 1, 0, std::nullopt, std::nullopt, std::nullopt, 2,
                                                               std::nullopt}));
  // The fourth entry is sum(GROUPING(a)): it is collected although its item reported no position.
  EXPECT_EQ(kinds(collection), (std::vector<std::string>{"Max", "Sum", "Max", "Sum"}));
}

TEST(AggregateCollectionTest, WhereAggregatesAreFound) {
  struct Case {
    std::string sql;
    std::vector<std::string> kinds;
  };
  // The expected order is also the order of the walk: a CASE condition before its results,
  // PARTITION BY before ORDER BY, and the tested value of BETWEEN before its bounds. In
  // sum(sum(x)) OVER () the outer call is a window call, so only the inner sum is collected.
  const std::vector<Case> cases = {
      {"SELECT upper(max(s)) FROM t", {"Max"}},
      {"SELECT CASE WHEN count(*) > 0 THEN 1 ELSE sum(x) END FROM t", {"Count", "Sum"}},
      {"SELECT sum(sum(x)) OVER () FROM t", {"Sum"}},
      {"SELECT row_number() OVER (PARTITION BY max(a) ORDER BY min(b)) FROM t", {"Max", "Min"}},
      {"SELECT max(a) BETWEEN min(b) AND avg(x) FROM t", {"Max", "Min", "Avg"}},
      {"SELECT CAST(count(*) AS TEXT) LIKE upper(max(s)) FROM t", {"Count", "Max"}},
      {"SELECT sum(a) IN (1, max(b)) FROM t", {"Sum", "Max"}},
      {"SELECT (SELECT 1) + count(*) FROM t", {"Count"}},
      // The tested side of IN (subquery) and of a quantified comparison
      // belongs to this block.
      {"SELECT count(*) > ALL (SELECT k FROM u) FROM t", {"Count"}},
      {"SELECT sum(a) IN (SELECT k FROM u) FROM t", {"Sum"}},
  };
  for (const auto& c : cases) {
    auto got = collect(c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().message();
    EXPECT_EQ(kinds(*got), c.kinds) << c.sql;
  }
}

TEST(AggregateCollectionTest, Refusals) {
  struct Case {
    std::string sql;
    std::string message;
  };
  // The last case has a valid string_agg in the SELECT list, so the refusal has to come from the
  // second one in HAVING, whose separator is a column.
  const std::vector<Case> cases = {
      {"SELECT sum(avg(x)) FROM t", "nested aggregate functions are not supported"},
      {"SELECT sum(row_number() OVER ()) FROM t", "aggregate functions cannot contain window functions"},
      // Every argument is tested for window calls before any for aggregates.
      {"SELECT corr(avg(x), row_number() OVER ()) FROM t", "aggregate functions cannot contain window functions"},
      {"SELECT max(a) FROM t ORDER BY sum(count(*))", "nested aggregate functions are not supported"},
      {"SELECT string_agg(s, ',') FROM t HAVING sum(x) > 0 AND string_agg(s, s) = ''",
       "STRING_AGG separator must be a string literal"},
  };
  for (const auto& c : cases) {
    auto got = collect(c.sql);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().message(), "error[QUIVEL-T007]: invalid expression: " + c.message) << c.sql;
  }
}

// FILTER and argument ORDER BY with aggregate or window calls: the type
// checker refuses them in SQL text, so the typed calls are made by hand.
TEST(AggregateCollectionTest, RefusalsInFilterAndOrdering) {
  typing::Typing t;
  // Both samples are declared before the cases, which hold pointers to them.
  const TypedExpr aggregate = *t.type("count(*)");
  const TypedExpr window = *t.type("row_number() OVER ()");
  struct Case {
    bool in_filter;
    const TypedExpr* inner;
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, &aggregate, "aggregate functions are not allowed in FILTER"},
      {true, &window, "window functions are not allowed in FILTER"},
      {false, &aggregate, "aggregate functions are not allowed in aggregate ORDER BY"},
      {false, &window, "window functions are not allowed in aggregate ORDER BY"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh sum(x), so a filter or sort key added for one case cannot
    // reach the next.
    TypedExpr call = *t.type("sum(x)");
    auto& f = std::get<typed_expr::FunctionCall>(call.kind);
    if (c.in_filter) {
      f.filter.emplace(*c.inner);
    } else {
      f.order_by.push_back(SortExpr{*c.inner, true, false});
    }
    planner::AggregateCollection collection;
    auto got = planner::collect_aggregates_from_typed_expr(call, collection);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), "error[QUIVEL-T007]: invalid expression: " + c.message);
    // A refused call leaves no entry behind: sum(x) itself must not have been stored before its
    // filter and ordering were checked.
    EXPECT_TRUE(collection.aggregates.empty());
  }
}

}  // namespace
}  // namespace quivel_sql
