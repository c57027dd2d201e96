/*
 * Checks how GROUPING calls become integer arithmetic over the __grouping_id column of the
 * aggregate row. Block expands a GROUP BY clause over t and builds the rewrite from its keys and
 * sets; lower() then types one select item in the same scope and rewrites the calls inside it.
 * evaluate() computes the resulting tree for a chosen id, so tests can compare values as well as
 * tree shapes. Some tests skip lower() and call rewrite_grouping_calls or lower_grouping_call
 * directly, because they need the typed tree itself or an argument list that they build by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/grouping_rewrite.h"
#include "sql/planner/grouping_sets.h"
#include "sql/planner/logical_plan.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using typing::Typing;
namespace te = typed_expr;

// A grouped block of t: its keys and sets from GROUP BY, its first select
// item typed, and the rewrite built as the planner builds it.
struct Block : Typing {
  planner::ExpandedGroupBy grouping;
  // The constructor sets this even after a failed expansion, so lower() can dereference it without
  // a check.
  std::optional<planner::GroupingRewrite> rewrite;

  // `aggregates` is the number of aggregate columns that sit between the keys and __grouping_id.
  // It matters only to tests that look at the column index of the id.
  explicit Block(std::string_view group_by, std::size_t aggregates = 0) {
    const ast::Select select = typing::parse_select("SELECT 1 FROM t " + std::string(group_by));
    auto expanded = planner::expand_group_by_items(checker, select, context());
    EXPECT_TRUE(expanded.has_value()) << group_by;
    if (expanded) grouping = std::move(*expanded);
    rewrite = planner::GroupingRewrite::create(grouping.keys, aggregates, grouping.grouping_sets);
  }

  // A typing failure is recorded as a test failure and not just returned, so an error that a
  // refusal test expects has to come from the rewrite.
  PlannerResult<TypedExpr> lower(std::string_view item) {
    auto typed = type(item);
    EXPECT_TRUE(typed.has_value()) << item << ": " << (typed ? "" : typed.error().message());
    if (!typed) return typed;
    return planner::rewrite_grouping_calls(*typed, *rewrite);
  }
};

// The lowered arithmetic over one grouping id, as the evaluator computes
// it for BigInt operands.
std::int64_t evaluate(const TypedExpr& e, std::int64_t grouping_id) {
  // Checked again at each level of the recursion, so a node of another type anywhere in the tree
  // fails the test.
  EXPECT_EQ(e.resolved_type, RT::BigInt{});
  if (const auto* lit = std::get_if<te::Literal>(&e.kind)) {
    return std::stoll(std::get<ast::literal::Number>(lit->value).value);
  }
  if (const auto* col = std::get_if<te::ColumnRef>(&e.kind)) {
    EXPECT_EQ(col->table, "__agg__");
    EXPECT_EQ(col->column, "__grouping_id");
    return grouping_id;
  }
  const auto& op = std::get<te::BinaryOp>(e.kind);
  const std::int64_t l = evaluate(*op.left, grouping_id);
  const std::int64_t r = evaluate(*op.right, grouping_id);
  switch (op.op) {
    case ast::BinaryOp::Add: return l + r;
    case ast::BinaryOp::Mul: return l * r;
    // Truncating division followed by Mod 2 reads one bit of the id: for id 6 and divisor 2, 6 / 2
    // = 3 and 3 % 2 = 1.
    case ast::BinaryOp::Div: return l / r;
    case ast::BinaryOp::Mod: return l % r;
    default: ADD_FAILURE() << "unexpected operator"; return 0;
  }
}

// Repeated keys keep their own columns but share one entry in key_positions, since the map is
// keyed by the expression.
TEST(GroupingLoweringTest, RewriteRecordsTheLaterPositionOfAKey) {
  Typing typing;
  std::vector<TypedExpr> keys;
  for (const char* k : {"a", "b", "a"}) keys.push_back(*typing.type(k));
  const auto rewrite = planner::GroupingRewrite::create(keys, 4, std::vector<std::uint64_t>{0});
  EXPECT_EQ(rewrite.key_count, 3u);
  // Three keys and four aggregates take columns 0 to 6, which puts the id at 7.
  EXPECT_EQ(rewrite.grouping_id_column, 7u);
  // One set is enough to turn the flag on, even the full set with mask 0; an absent list, as in
  // the last check below, leaves it off.
  EXPECT_TRUE(rewrite.has_grouping_sets);
  EXPECT_EQ(rewrite.key_positions.size(), 2u);
  EXPECT_EQ(rewrite.key_positions.at(planner::expr_key(keys[0])), 2u);
  EXPECT_FALSE(planner::GroupingRewrite::create(keys, 0, std::nullopt).has_grouping_sets);
}

// Pins the tree itself, so a change to the order of the operations shows up even when the values
// stay the same.
TEST(GroupingLoweringTest, LowersToTheExactArithmetic) {
  Block block("GROUP BY ROLLUP(a, b, s)", 2);
  auto got = block.lower("GROUPING(s, a)");
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // The same call is typed once more to get its span, which every expected node carries.
  const ast::Span span = block.type("GROUPING(s, a)")->span;
  auto lit = [&](const char* v) { return TypedExpr{te::Literal{ast::literal::Number{v}}, RT::BigInt{}, span}; };
  // Index 5 is three keys plus the two aggregates given to the Block.
  const TypedExpr g{te::ColumnRef{"__agg__", "__grouping_id", 5}, RT::BigInt{}, span};
  using ast::BinaryOp;
  auto op = [&](TypedExpr l, BinaryOp o, TypedExpr r) { return planner::bigint_binary_op(std::move(l), o, std::move(r), span); };
  // The keys a, b, s own the bits 4, 2 and 1 of the id. s is the first argument, so its bit is
  // scaled by 2; a is the last and gets no Mul. The division by 1 stays in the tree.
  const TypedExpr expected =
      op(op(op(op(g, BinaryOp::Div, lit("1")), BinaryOp::Mod, lit("2")), BinaryOp::Mul, lit("2")), BinaryOp::Add,
         op(op(g, BinaryOp::Div, lit("4")), BinaryOp::Mod, lit("2")));
  EXPECT_EQ(got->debug_text(), expected.debug_text());
  // Rows of the set (a) have id 3; the grand total 7.
  EXPECT_EQ(evaluate(*got, 3), 2);
  // For id 7 the s term is 7 / 1 % 2 * 2 = 2 and the a term is 7 / 4 % 2 = 1. For id 3 the a term
  // is 3 / 4 = 0, which leaves 2.
  EXPECT_EQ(evaluate(*got, 7), 3);
}

TEST(GroupingLoweringTest, ValuesPerGroupingSet) {
  // ROLLUP(a, b): ids 0 for (a, b), 1 for (a), 3 for the grand total.
  struct Case {
    std::string call;
    std::vector<std::int64_t> values;
  };
  // Argument order sets the weights, not key order. For id 1 only b is rolled up: GROUPING(a, b)
  // gives 0 * 2 + 1 = 1, while GROUPING(b, a) gives 1 * 2 + 0 = 2. A repeated argument counts in
  // each place, so GROUPING(a, a) is 3 for the grand total. The function name is matched in any
  // letter case, and grouping_id gives the same values.
  const std::vector<Case> cases = {
      {"GROUPING(a, b)", {0, 1, 3}}, {"GROUPING(b)", {0, 1, 1}},        {"GROUPING(a)", {0, 0, 1}},
      {"GROUPING(a, a)", {0, 0, 3}}, {"grouping_id(a, b)", {0, 1, 3}}, {"Grouping(b, a)", {0, 2, 3}},
  };
  Block block("GROUP BY ROLLUP(a, b)");
  for (const auto& c : cases) {
    auto got = block.lower(c.call);
    ASSERT_TRUE(got.has_value()) << c.call << ": " << got.error().message();
    std::vector<std::int64_t> values;
    for (const std::int64_t id : {0, 1, 3}) values.push_back(evaluate(*got, id));
    EXPECT_EQ(values, c.values) << c.call;
  }
}

// A plain GROUP BY never rolls a key up, so the call becomes the constant 0 and refers to no id
// column. The type stays BigInt, as in the arithmetic form.
TEST(GroupingLoweringTest, WithoutGroupingSetsIsZero) {
  Block block("GROUP BY a, b");
  auto got = block.lower("GROUPING(b, a)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto* lit = std::get_if<te::Literal>(&got->kind);
  ASSERT_NE(lit, nullptr) << got->debug_text();
  EXPECT_EQ(std::get<ast::literal::Number>(lit->value).value, "0");
  EXPECT_EQ(got->resolved_type, RT::BigInt{});
}

// The largest key count for grouping sets: the first key's divisor is 2^62, which still fits a
// signed BigInt, and the last key's is 1.
TEST(GroupingLoweringTest, SixtyThreeKeys) {
  std::string columns;
  std::vector<catalog::ColumnMetadata> cols;
  for (int i = 0; i < 63; ++i) {
    cols.push_back(typing::column_of("c" + std::to_string(i), RT::Integer{}));
    columns += (i ? ", c" : "c") + std::to_string(i);
  }
  Typing typing;
  // Replaces the fixture's scopes, so w is the only table and its columns start at index 0.
  typing.scopes = {ScopedTable::create(catalog::TableMetadata::create("w", std::move(cols)), 0)};
  auto expanded = planner::expand_group_by_items(
      typing.checker, typing::parse_select("SELECT 1 FROM w GROUP BY ROLLUP(" + columns + ")"), typing.context());
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  const auto rewrite = planner::GroupingRewrite::create(expanded->keys, 0, expanded->grouping_sets);
  for (const auto& [key, divisor] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "4611686018427387904"}, {62, "1"}}) {
    // With one argument there is no Mul or Add, so the root of the tree is the Mod node that is
    // taken apart below.
    auto lowered = planner::lower_grouping_call(std::span(&expanded->keys[key], 1), rewrite, {});
    ASSERT_TRUE(lowered.has_value());
    // (g Div L) Mod 2, for the last (and only) argument.
    const auto& mod = std::get<te::BinaryOp>(lowered->kind);
    const auto& div = std::get<te::BinaryOp>(mod.left->kind);
    EXPECT_EQ(std::get<ast::literal::Number>(std::get<te::Literal>(div.right->kind).value).value, divisor);
  }
}

// Lowering reaches into window calls and the tested side of a subquery predicate. The same sum
// without OVER is refused, as Refusals shows.
TEST(GroupingLoweringTest, WhereCallsAreLoweredAndWhereNot) {
  Block block("GROUP BY ROLLUP(a, b)");
  // Inside a window aggregate the call is lowered.
  auto windowed = block.lower("sum(GROUPING(a)) OVER ()");
  ASSERT_TRUE(windowed.has_value()) << windowed.error().message();
  EXPECT_FALSE(planner::typed_expr_contains_grouping(*windowed));
  // The tested side of IN (subquery) is this block's.
  auto in_subquery = block.lower("GROUPING(a) IN (SELECT k FROM u)");
  ASSERT_TRUE(in_subquery.has_value()) << in_subquery.error().message();
  EXPECT_FALSE(planner::typed_expr_contains_grouping(*in_subquery));
  // Only the tested expression is replaced; the node around it keeps its kind.
  EXPECT_TRUE(std::holds_alternative<te::InSubquery>(in_subquery->kind));
  // An aggregate without grouping calls is copied whole, and nothing but
  // grouping calls changes.
  auto plain = block.lower("CASE WHEN a > 1 THEN sum(b) ELSE abs(a) + 1 END");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->debug_text(), block.type("CASE WHEN a > 1 THEN sum(b) ELSE abs(a) + 1 END")->debug_text());
}

TEST(GroupingLoweringTest, ScalarSubqueryIsLeftAlone) {
  Block block("GROUP BY ROLLUP(a)");
  auto typed = block.type("(SELECT 1) + GROUPING(a)");
  ASSERT_TRUE(typed.has_value());
  // Called directly because the typed tree is needed afterwards, to compare its left operand with
  // the rewritten one.
  auto got = planner::rewrite_grouping_calls(*typed, *block.rewrite);
  ASSERT_TRUE(got.has_value());
  const auto& add = std::get<te::BinaryOp>(got->kind);
  EXPECT_EQ(add.left->debug_text(), std::get<te::BinaryOp>(typed->kind).left->debug_text());
}

TEST(GroupingLoweringTest, Refusals) {
  const std::string not_a_key = "arguments to GROUPING must be grouping expressions of the query";
  struct Case {
    std::string group_by;
    std::string item;
    std::string message;
  };
  // The arguments are checked even where the answer would be the constant 0, as with the plain
  // GROUP BY a. One argument that is not a key is enough to refuse the call, and without GROUP BY
  // there are no keys to match. For aggregates the ban covers the arguments, the FILTER condition
  // and the ORDER BY inside the call.
  const std::vector<Case> cases = {
      {"GROUP BY a", "GROUPING(b)", not_a_key},
      {"GROUP BY ROLLUP(a)", "GROUPING(a, b)", not_a_key},
      {"", "GROUPING(a)", not_a_key},
      {"GROUP BY ROLLUP(a)", "sum(GROUPING(a))", "GROUPING cannot appear inside aggregate function arguments"},
      {"GROUP BY ROLLUP(a)", "count(*) FILTER (WHERE GROUPING(a) = 0)",
       "GROUPING cannot appear inside aggregate function arguments"},
      {"GROUP BY ROLLUP(a)", "string_agg(s, ',' ORDER BY GROUPING(a))",
       "GROUPING cannot appear inside aggregate function arguments"},
  };
  for (const auto& c : cases) {
    Block block(c.group_by);
    auto got = block.lower(c.item);
    ASSERT_FALSE(got.has_value()) << c.item;
    EXPECT_EQ(got.error().message(), "error[QUIVEL-T007]: invalid expression: " + c.message) << c.item;
  }
}

// The type checker refuses GROUPING with OVER in SQL text; a typed call
// handed in is refused here too, also below another expression.
TEST(GroupingLoweringTest, GroupingWithOverIsRefused) {
  Block block("GROUP BY ROLLUP(a)");
  TypedExpr call = *block.type("GROUPING(a)");
  // An empty window is enough: the presence of `over` makes it a window call.
  std::get<te::FunctionCall>(call.kind).over.emplace();
  // The call is the right operand of an addition, so the rewrite has to descend to find it.
  const TypedExpr sum = planner::bigint_binary_op(*block.type("a"), ast::BinaryOp::Add, std::move(call), {});
  auto got = planner::rewrite_grouping_calls(sum, *block.rewrite);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "error[QUIVEL-T007]: invalid expression: GROUPING cannot be used as a window function");
}

TEST(GroupingLoweringTest, ArgumentCounts) {
  Block block("GROUP BY ROLLUP(a)");
  auto none = planner::lower_grouping_call({}, *block.rewrite, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "error[QUIVEL-T007]: invalid expression: GROUPING requires at least one argument");
  // The same key is repeated, which is allowed, so the count alone causes the refusal.
  const std::vector<TypedExpr> many(64, block.grouping.keys.front());
  auto too_many = planner::lower_grouping_call(many, *block.rewrite, {});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "error[QUIVEL-T007]: invalid expression: GROUPING accepts at most 63 arguments");
  // With 63 arguments the largest result is 2^63 - 1, which a BigInt can still hold.
  const std::vector<TypedExpr> most(63, block.grouping.keys.front());
  EXPECT_TRUE(planner::lower_grouping_call(most, *block.rewrite, {}).has_value());
}

}  // namespace
}  // namespace quivel_sql
