/*
 * Checks how the expressions of a grouped block are turned into references to the row its
 * Aggregate node puts out. That row holds the group keys, then the collected aggregates, then a
 * grouping id if there are grouping sets; a matching key or aggregate call becomes an "__agg__"
 * reference to its place there. Many tests send whole SQL blocks through Block::grouped and
 * compare short sketches of the result. Others run the steps themselves, in an order that matters:
 * keys, collection, schema, column names, GROUPING lowering, rewrite. The rewrite finds an
 * aggregate through the signature map filled by collection, so both have to build signatures
 * alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grouped_block_fixture.h"
#include "sql/planner/aggregate_collection.h"
#include "sql/planner/aggregate_rewrite.h"
#include "sql/planner/grouping_sets.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql {
namespace {

using grouped::Block;
using grouped::sketch;
using grouped::sketch_keys;
using grouped::sketch_projection;
namespace te = typed_expr;
namespace lp = logical_plan;
using RT = ResolvedType;

// Refusals are compared with their full message, so a changed error code fails as well as changed
// wording.
const std::string kInvalid = "error[QUIVEL-T007]: invalid expression: ";

std::vector<std::string> names_of(const std::vector<catalog::ColumnMetadata>& columns) {
  return planner::column_names(columns);
}

// In a sketch such as "__agg__.sum_1#2" the suffix of the name counts among the aggregates, while
// the number after # is the index in the whole row. With one key in front, aggregate 1 sits at
// index 1 + 1 = 2; without keys the two numbers are equal.
TEST(AggregateRewriteTest, OutputSchemaAndProjection) {
  struct Case {
    std::string sql;
    std::vector<std::string> schema;
    std::vector<std::string> projection;
  };
  // The schema follows the keys and the order of collection, not the SELECT list: "SELECT b, a"
  // grouped by a, b keeps the schema a, b, and the items point at 1 and 0. A key that is not
  // selected still takes its column, as in the sum(b) + sum(b) case, where the sum lands at index
  // 1.
  const std::vector<Case> cases = {
      {"SELECT a, count(*), sum(b), array_agg(g) FROM t GROUP BY a",
       {"a", "count_0", "sum_1", "aggregate_2"},
       {"__agg__.a#0", "__agg__.count_0#1", "__agg__.sum_1#2", "__agg__.aggregate_2#3"}},
      // Numbered among the aggregates, with or without keys before them.
      {"SELECT count(*), sum(b), array_agg(s) FROM t",
       {"count_0", "sum_1", "aggregate_2"},
       {"__agg__.count_0#0", "__agg__.sum_1#1", "__agg__.aggregate_2#2"}},
      {"SELECT a, sum(b) FROM t GROUP BY a", {"a", "sum_0"}, {"__agg__.a#0", "__agg__.sum_0#1"}},
      {"SELECT count(*) FROM t", {"count_0"}, {"__agg__.count_0#0"}},
      {"SELECT upper(s) FROM t GROUP BY s", {"s"}, {"upper(__agg__.s#0)"}},
      {"SELECT a + 1, t.a FROM t GROUP BY a", {"a"}, {"(__agg__.a#0 Add 1)", "__agg__.a#0"}},
      // One signature, one column.
      {"SELECT sum(b) + sum(b) FROM t GROUP BY a", {"a", "sum_0"}, {"(__agg__.sum_0#1 Add __agg__.sum_0#1)"}},
      // The key is matched before the operands are looked at.
      {"SELECT b, a FROM t GROUP BY a, b", {"a", "b"}, {"__agg__.b#1", "__agg__.a#0"}},
      {"SELECT group_concat(s), group_concat(s, ';') FROM t",
       {"group_concat_0", "group_concat_1"},
       {"__agg__.group_concat_0#0", "__agg__.group_concat_1#1"}},
      // The fraction is the parameter, the sort item the argument.
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x), percentile_disc(0.5) WITHIN GROUP (ORDER BY x) FROM t",
       {"aggregate_0", "percentile_disc_1"},
       {"__agg__.aggregate_0#0", "__agg__.percentile_disc_1#1"}},
      {"SELECT string_agg(s, ',' ORDER BY a), string_agg(s, ',' ORDER BY b) FROM t",
       {"string_agg_0", "string_agg_1"},
       {"__agg__.string_agg_0#0", "__agg__.string_agg_1#1"}},
      {"SELECT array_agg(g ORDER BY a), array_agg(g ORDER BY b) FROM t",
       {"aggregate_0", "aggregate_1"},
       {"__agg__.aggregate_0#0", "__agg__.aggregate_1#1"}},
      {"SELECT CASE WHEN count(*) > 1 THEN a ELSE 0 END FROM t GROUP BY a",
       {"a", "count_0"},
       {"CASE WHEN (__agg__.count_0#1 Gt 1) THEN __agg__.a#0 ELSE 0 END"}},
      // The tested side of IN (subquery) and of a quantified comparison
      // reads the aggregate row too.
      {"SELECT b, b IN (SELECT k FROM u) FROM t GROUP BY b", {"b"}, {"__agg__.b#0", "__agg__.b#0 IN (subquery)"}},
      {"SELECT count(*) > ALL (SELECT k FROM u) FROM t",
       {"count_0"},
       {"__agg__.count_0#0 quantified (subquery)"}},
      // A window call above the Aggregate node reads it too.
      {"SELECT a, rank() OVER (ORDER BY sum(b)) FROM t GROUP BY a",
       {"a", "sum_0"},
       {"__agg__.a#0", "rank() OVER (ORDER BY __agg__.sum_0#1)"}},
      {"SELECT sum(sum(b)) OVER (PARTITION BY a) FROM t GROUP BY a",
       {"a", "sum_0"},
       {"sum(__agg__.sum_0#1) OVER (__agg__.a#0)"}},
      // GROUPING is lowered first: onto "__grouping_id" after the keys and
      // aggregates, or to 0 without grouping sets.
      {"SELECT a, GROUPING(a), count(*) FROM t GROUP BY ROLLUP(a)",
       {"a", "count_0", "__grouping_id"},
       {"__agg__.a#0", "((__agg__.__grouping_id#2 Div 1) Mod 2)", "__agg__.count_0#1"}},
      {"SELECT GROUPING(a) FROM t GROUP BY a", {"a"}, {"0"}},
  };
  for (const auto& c : cases) {
    // A block keeps the statement it loaded, so each case gets its own.
    Block b;
    auto got = b.grouped(c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().message();
    EXPECT_EQ(names_of(got->schema), c.schema) << c.sql;
    EXPECT_EQ(sketch_projection(got->projection), c.projection) << c.sql;
  }
}

TEST(AggregateRewriteTest, ColumnNamesByKind) {
  Block b;
  // The number in a name is the position among all aggregates, not a count per stem. Kinds without
  // a stem of their own, here stddev, median, bool_and and arg_max, share "aggregate_" and still
  // get distinct names, 11 to 14.
  auto got = b.grouped(
      "SELECT total(x), avg(x), min(x), max(x), group_concat(s), string_agg(s, ','), json_group_array(a), "
      "json_group_object(s, a), jsonb_agg(a), jsonb_object_agg(s, a), percentile_disc(0.5) WITHIN GROUP "
      "(ORDER BY x), stddev(x), median(x), bool_and(a > 1), arg_max(a, b), count(a) FROM t");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(names_of(got->schema),
            (std::vector<std::string>{"total_0", "avg_1", "min_2", "max_3", "group_concat_4", "string_agg_5",
                                      "json_group_array_6", "json_group_object_7", "jsonb_agg_8",
                                      "jsonb_object_agg_9", "percentile_disc_10", "aggregate_11", "aggregate_12",
                                      "aggregate_13", "aggregate_14", "count_15"}));
  // Typed as the aggregates' results, the keys as themselves.
  Block keyed;
  auto typed = keyed.grouped("SELECT s, sum(b), avg(d), array_agg(s) FROM t GROUP BY s");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(typed->schema.size(), 4u);
  EXPECT_EQ(typed->schema[0].data_type, RT::Text{});
  EXPECT_EQ(typed->schema[1].data_type, RT::BigInt{});
  EXPECT_EQ(typed->schema[2].data_type, (RT::Decimal{38, 6}));
  EXPECT_EQ(typed->schema[3].data_type, RT::array(RT::Text{}));
  const auto& columns = std::get<projection::Columns>(typed->projection).columns;
  // The third item is avg(d), so the reference in the projection must carry the same type as the
  // schema column it reads.
  EXPECT_EQ(columns[2].expr.resolved_type, (RT::Decimal{38, 6}));
}

TEST(AggregateRewriteTest, KeyThatIsNoColumnIsNumbered) {
  Block b;
  // Loading only prepares the statement; the items are typed one by one below and stand in for the
  // group keys.
  ASSERT_TRUE(b.load("SELECT a + 1, a FROM t").has_value());
  std::vector<TypedExpr> keys;
  for (const auto& item : b.select.projection) keys.push_back(*b.type(std::get<ast::select_item::Expr>(item).expr));
  // A column key keeps its own name, while a computed key is called group_ plus its position, here
  // 0.
  EXPECT_EQ(names_of(planner::build_aggregate_schema(keys, {})), (std::vector<std::string>{"group_0", "a"}));
  // A computed key is matched whole, by its key text.
  const auto rewritten = planner::rewrite_expr_with_maps(keys[0], planner::GroupKeyMap::create(keys), {},
                                                         std::vector<std::string>{"group_0", "a"});
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
  // The list also holds the key a at position 1. Had the operands been rewritten first, the result
  // would be an addition over that column and not one reference to the computed key.
  EXPECT_EQ(sketch(*rewritten), "__agg__.group_0#0");
}

// Of equal keys the later position is found, for column keys (matched by
// their fields) and computed keys (by key text) alike; a reference to
// another column, or the same column under another relation name, is no
// key.
TEST(AggregateRewriteTest, KeyMapKeepsTheLaterOfEqualKeys) {
  Block b;
  // The typed keys take positions 0 to 5, and the copy of a + 1 pushed below takes 6. The column a
  // is at 0, 3 and 4, since t.a resolves to the same column.
  ASSERT_TRUE(b.load("SELECT a, b, a + 1, t.a, a, g FROM t").has_value());
  std::vector<TypedExpr> keys;
  for (const auto& item : b.select.projection) keys.push_back(*b.type(std::get<ast::select_item::Expr>(item).expr));
  // This is a copy because the push_back below may move the vector's elements, and the value is
  // looked up again afterwards.
  const TypedExpr computed = keys[2];
  // The same key again, as a DISTINCT block's keys may hold it.
  keys.push_back(computed);
  const auto map = planner::GroupKeyMap::create(keys);
  // Looking up the key from position 0 gives 4, the last of its equals; the computed key likewise
  // gives 6 and not 2.
  EXPECT_EQ(map.find(keys[0]), 4u);
  EXPECT_EQ(map.find(keys[3]), 4u);
  EXPECT_EQ(map.find(keys[1]), 1u);
  EXPECT_EQ(map.find(keys[5]), 5u);
  EXPECT_EQ(map.find(computed), 6u);
  // Made by hand so that each differs from the keys in a chosen way: this one names a column that
  // is not among them, the next has the name and index of a but another relation.
  const TypedExpr other_column{te::ColumnRef{"t", "x", 4}, RT::Double{}, {}};
  const TypedExpr other_relation{te::ColumnRef{"u", "a", 0}, RT::Integer{}, {}};
  EXPECT_EQ(map.find(other_column), std::nullopt);
  EXPECT_EQ(map.find(other_relation), std::nullopt);
}

TEST(AggregateRewriteTest, HavingAndOrderBy) {
  Block b;
  // The sum(b) in ORDER BY repeats the one in the SELECT list and adds no column. The key takes
  // index 0, so count_1 is read at 2 and max_2 at 3.
  auto got = b.grouped(
      "SELECT a, sum(b) FROM t GROUP BY a HAVING count(*) > 1 ORDER BY max(x) DESC NULLS FIRST, a, sum(b) DESC");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // SELECT list, then HAVING, then ORDER BY fix the aggregate positions.
  EXPECT_EQ(names_of(got->schema), (std::vector<std::string>{"a", "sum_0", "count_1", "max_2"}));
  // HAVING is optional in the result, so its presence is asserted before it is read.
  ASSERT_TRUE(got->having.has_value());
  EXPECT_EQ(sketch(*got->having), "(__agg__.count_1#2 Gt 1)");
  EXPECT_EQ(sketch_keys(got->order_by),
            (std::vector<std::string>{"__agg__.max_2#3 DESC NULLS FIRST", "__agg__.a#0 ASC",
                                      "__agg__.sum_0#1 DESC"}));
  // The rewritten expressions keep the types and spans of what they replace.
  const auto& columns = std::get<projection::Columns>(got->projection).columns;
  EXPECT_EQ(columns[1].expr.resolved_type, RT::BigInt{});
  // The block still holds the parsed statement after grouping, which lets the span of the original
  // call be compared with that of its replacement.
  const auto& select_item = std::get<ast::select_item::Expr>(b.select.projection[1]).expr;
  EXPECT_EQ(columns[1].expr.span, select_item.span);
}

TEST(AggregateRewriteTest, SubqueriesKeepTheirPlans) {
  Block b;
  auto got = b.grouped("SELECT b, b IN (SELECT k FROM u) FROM t GROUP BY b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The outer expression has to remain an IN over a subquery; std::get throws if the rewrite put
  // another kind in its place.
  const auto& in = std::get<te::InSubquery>(std::get<projection::Columns>(got->projection).columns[1].expr.kind);
  // Only the tested side b is rewritten. The plan on the other side does not read the aggregate
  // row and must still be the scan of u.
  const auto* scan = in.subquery->get_if<lp::Scan>();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->table, "u");
}

TEST(AggregateRewriteTest, Refusals) {
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::string wildcard = "wildcard projection not supported with GROUP BY/aggregate";
  const std::string column = "column reference must appear in GROUP BY or be aggregated";
  // A bare column is accepted only as a key, in the SELECT list, in ORDER BY and inside a window
  // call alike; HAVING has a message of its own. Without GROUP BY there are no keys, so even ORDER
  // BY a next to count(*) is refused. The tested side of a subquery comparison is held to the same
  // rule.
  const std::vector<Case> cases = {
      {"SELECT * FROM t GROUP BY a", wildcard},
      {"SELECT t.* FROM t GROUP BY a", wildcard},
      {"SELECT *, count(*) FROM t", wildcard},
      // Items are typed in order: an unknown column before it comes first.
      {"SELECT a, b FROM t GROUP BY a", column},
      {"SELECT upper(s) FROM t GROUP BY a", column},
      {"SELECT CASE WHEN b > 0 THEN 1 END FROM t GROUP BY a", column},
      {"SELECT a IN (SELECT k FROM u) FROM t GROUP BY b", column},
      {"SELECT a > ANY (SELECT k FROM u) FROM t GROUP BY b", column},
      {"SELECT a FROM t GROUP BY a HAVING count(*) > b", "column in HAVING must be in GROUP BY or be aggregated"},
      {"SELECT a FROM t GROUP BY a ORDER BY b", column},
      {"SELECT count(*) FROM t ORDER BY a", column},
      {"SELECT rank() OVER (ORDER BY b) FROM t GROUP BY a", column},
      {"SELECT GROUPING(b) FROM t GROUP BY a", "arguments to GROUPING must be grouping expressions of the query"},
      {"SELECT sum(GROUPING(a)) FROM t GROUP BY a", "GROUPING cannot appear inside aggregate function arguments"},
  };
  for (const auto& c : cases) {
    Block b;
    auto got = b.grouped(c.sql);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().message(), kInvalid + c.message) << c.sql;
  }
  Block b;
  auto unknown = b.grouped("SELECT nosuch, * FROM t GROUP BY a");
  ASSERT_FALSE(unknown.has_value());
  // The code alone tells which check came first: the wildcard refusal has a different one, so
  // getting this code means that the unknown name was reported before the wildcard was reached.
  EXPECT_EQ(unknown.error().code(), "QUIVEL-C003");
}

// Calls the type checker refuses in SQL text, and calls the block did not
// collect: the rewrite's own refusals, over typed expressions made here.
TEST(AggregateRewriteTest, RefusalsOfTheRewriteItself) {
  Block b;
  // The order of the items matters, as they are picked by index below: 0 is sum, 1 abs, 2
  // string_agg, 3 group_concat and 4 the window call.
  ASSERT_TRUE(b.load("SELECT sum(b), abs(a), string_agg(s, s), group_concat(s, s), row_number() OVER () FROM t")
                  .has_value());
  std::vector<TypedExpr> items;
  for (const auto& item : b.select.projection) {
    auto typed = b.type(std::get<ast::select_item::Expr>(item).expr);
    ASSERT_TRUE(typed.has_value()) << typed.error().message();
    items.push_back(std::move(*typed));
  }
  // Each copy of abs(a) is given a single modifier, so the message can only come from that one;
  // the original stays as it was typed.
  TypedExpr distinct_scalar = items[1];
  std::get<te::FunctionCall>(distinct_scalar.kind).distinct = true;
  TypedExpr star_scalar = items[1];
  std::get<te::FunctionCall>(star_scalar.kind).star = true;
  TypedExpr filtered_scalar = items[1];
  // The filter holds sum(b), which was not collected. The expected message is about that sum,
  // which shows that the rewrite also goes into the filter of a scalar call.
  std::get<te::FunctionCall>(filtered_scalar.kind).filter.emplace(items[0]);
  TypedExpr ordered_window = items[4];
  // The same for the ordering of a window call: the uncollected sum(b) has to be found there too.
  std::get<te::FunctionCall>(ordered_window.kind).order_by.push_back(SortExpr{items[0], true, false});

  struct Case {
    const TypedExpr* expr;
    std::string message;
  };
  // The cases point into items, so nothing may be added to that vector from here on. The two
  // separator cases were not collected either, yet they report the separator: it is checked before
  // the signature is looked up.
  const std::vector<Case> cases = {
      {&items[0], "aggregate in expression is not part of plan"},
      {&distinct_scalar, "DISTINCT/STAR modifiers are only supported for aggregates"},
      {&star_scalar, "DISTINCT/STAR modifiers are only supported for aggregates"},
      {&filtered_scalar, "aggregate in expression is not part of plan"},
      {&ordered_window, "aggregate in expression is not part of plan"},
      {&items[2], "STRING_AGG separator must be a string literal"},
      {&items[3], "GROUP_CONCAT separator must be a string literal"},
  };
  // No keys, no aggregates and no grouping sets, so lowering has nothing to offer to these
  // expressions.
  const planner::GroupingRewrite grouping = planner::GroupingRewrite::create({}, 0, std::nullopt);
  for (const auto& c : cases) {
    // The keys, signatures and names are empty as well, so an aggregate call that gets as far as
    // the lookup cannot be found.
    auto got = planner::rewrite_expr_for_aggregate(*c.expr, {}, {}, {}, grouping);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), kInvalid + c.message);
  }
}

// The rewrite of a list that stays as it is (a grouped block's base
// projection) must give exactly what the rewrite of a copy gives, the
// error included, and leave the list untouched: whole replacements, calls
// over them, GROUPING lowering and refusals alike.
TEST(AggregateRewriteTest, BorrowedListRewritesAsACopyWould) {
  // The last three statements are refused by the rewrite. In two of them the first item can be
  // rewritten and the second cannot, so a failure halfway through the list is covered as well.
  const std::vector<std::string> cases = {
      "SELECT a, count(*), sum(b), array_agg(g) FROM t GROUP BY a",
      "SELECT sum(b) + sum(b), a + 1, upper(s) FROM t GROUP BY a, s",
      "SELECT b, a, t.a FROM t GROUP BY a, b",
      "SELECT a + 1, sum(b) * 2 FROM t GROUP BY a",
      "SELECT CASE WHEN count(*) > 1 THEN a ELSE 0 END FROM t GROUP BY a",
      "SELECT sum(sum(b)) OVER (PARTITION BY a), rank() OVER (ORDER BY sum(b)) FROM t GROUP BY a",
      "SELECT a, GROUPING(a), count(*) FROM t GROUP BY ROLLUP(a)",
      "SELECT GROUPING(a) + sum(b) FROM t GROUP BY a",
      "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x), string_agg(s, ',' ORDER BY a) FROM t",
      "SELECT b IN (SELECT k FROM u), count(*) > ALL (SELECT k FROM u) FROM t GROUP BY b",
      "SELECT a, b FROM t GROUP BY a",
      "SELECT sum(b), upper(s) FROM t GROUP BY a",
      "SELECT GROUPING(b) FROM t GROUP BY a",
  };
  for (const auto& sql : cases) {
    Block b;
    ASSERT_TRUE(b.load(sql).has_value()) << sql;
    // Everything after this builds on the expanded keys: they open the schema, and their number
    // fixes where the aggregates begin.
    auto grouping = planner::expand_group_by_items(b.planner.type_checker(), b.select,
                                                   ScopeContext{b.scopes, b.standalone});
    ASSERT_TRUE(grouping.has_value()) << sql << ": " << grouping.error().message();
    auto columns = b.planner.build_projected_columns_for_aggregate_with_scope(b.select.projection, b.scopes, b.ctes);
    ASSERT_TRUE(columns.has_value()) << sql << ": " << columns.error().message();
    // Collected item by item, as a block does, with the positions of the
    // items that are aggregate calls.
    planner::AggregateCollection collected;
    // Holds one entry per column in the same order, empty for an item that is not itself a
    // collected aggregate call. The rewrite reads the two lists side by side, so an entry is
    // pushed even when there is no position.
    std::vector<planner::AggregateRowRewrite::CollectedAt> positions;
    for (const auto& c : *columns) {
      auto at = planner::collect_aggregates_from_item(c.expr, collected);
      ASSERT_TRUE(at.has_value()) << sql;
      positions.push_back(*at);
    }
    const auto schema = planner::build_aggregate_schema(grouping->keys, collected.aggregates);
    const std::vector<std::string> names = planner::column_names(schema);
    // The grouping id comes after the keys and aggregates, so lowering needs the number of both.
    // With ROLLUP(a) and count(*) that is 1 + 1, and the id is read at index 2.
    const auto lowering =
        planner::GroupingRewrite::create(grouping->keys, collected.aggregates.size(), grouping->grouping_sets);
    const planner::AggregateRowRewrite rewrite(grouping->keys, collected.signatures, names, lowering);

    // By signature alone, over a copy: what the others must give.
    const std::string before = ast::debug_string(projection::Columns{*columns});
    auto copied = rewrite.each(*columns);
    auto borrowed = rewrite.each_of(*columns);
    // With positions given, an item that is an aggregate call comes with the index noted at
    // collection. The outcome has to be the same as when the signature is looked up.
    auto borrowed_at = rewrite.each_of(*columns, positions);
    auto copied_at = rewrite.each(*columns, positions);
    // Compared after all four rewrites, so a change made by any of them to the shared list shows
    // up here.
    EXPECT_EQ(ast::debug_string(projection::Columns{*columns}), before) << sql;
    // The loop goes over pointers because a braced list of the results themselves would copy each
    // one.
    for (const auto* other : {&borrowed, &borrowed_at, &copied_at}) {
      // Success has to agree before anything is read: below, value or error is taken from both
      // results on the strength of the check on copied alone.
      ASSERT_EQ(other->has_value(), copied.has_value()) << sql;
      if (copied) {
        EXPECT_EQ(ast::debug_string(projection::Columns{**other}), ast::debug_string(projection::Columns{*copied}))
            << sql;
      } else {
        // On a refusal the messages must match too, so the variants have to stop at the same
        // problem and not merely both fail.
        EXPECT_EQ(other->error().message(), copied.error().message()) << sql;
      }
    }
  }
}

TEST(AggregateRewriteTest, OutputReferences) {
  const std::vector<std::string> names{"a", "sum_0"};
  const ast::Span span{{3, 4}, {3, 9}};
  // Index 1 picks the name "sum_0"; the type and span are taken from the arguments and not from
  // the names.
  const TypedExpr inside = planner::make_output_column_ref(1, names, RT::BigInt{}, span);
  EXPECT_EQ(sketch(inside), "__agg__.sum_0#1");
  EXPECT_EQ(inside.resolved_type, RT::BigInt{});
  EXPECT_EQ(inside.span, span);
  // Index 7 lies beyond the two names. The reference then gets a made-up name, "col_" plus the
  // index, where reading the list would go out of range.
  EXPECT_EQ(sketch(planner::make_output_column_ref(7, names, RT::BigInt{}, span)), "__agg__.col_7#7");

  // An "__agg__" reference, such as lowering makes, passes unchanged.
  const TypedExpr grouping_id{te::ColumnRef{"__agg__", "__grouping_id", 5}, RT::BigInt{}, span};
  // Keys and signatures are empty, so nothing could match this reference; it gets through on its
  // qualifier alone. Without that exception a lowered GROUPING call would be refused as a column
  // that is not grouped.
  auto kept = planner::rewrite_expr_with_maps(grouping_id, planner::GroupKeyMap::create({}), {}, names);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(sketch(*kept), "__agg__.__grouping_id#5");
  // Only the exact qualifier does.
  const TypedExpr other{te::ColumnRef{"__AGG__", "__grouping_id", 5}, RT::BigInt{}, span};
  // The comparison is case-sensitive, so this one counts as an ordinary column, and with no keys
  // to match it is refused.
  EXPECT_FALSE(planner::rewrite_expr_with_maps(other, planner::GroupKeyMap::create({}), {}, names).has_value());
}

}  // namespace
}  // namespace quivel_sql
