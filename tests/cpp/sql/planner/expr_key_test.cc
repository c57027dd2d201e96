/*
 * Checks the text keys by which the planner can tell whether two typed expressions are the same.
 * Expressions are typed either alone or as neighbouring items of one SELECT, which gives equal
 * texts different source positions, and their keys are then compared. Three forms are contrasted:
 * expr_key with spans, expr_key with spans omitted, and distinct_on_expr_signature, which ignores
 * spans but includes the expression's own type.
 */
#include "sql/planner/expr_key.h"

#include <gtest/gtest.h>

#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using typing::Typing;

// On failure the test is marked failed and a NULL literal is returned, so the caller can go on
// without reading a missing value.
TypedExpr typed(Typing& t, std::string_view expr) {
  auto e = t.type(expr);
  EXPECT_TRUE(e.has_value()) << expr << ": " << (e ? "" : e.error().message());
  return e ? std::move(*e) : TypedExpr{typed_expr::Literal{ast::literal::Null{}}, ResolvedType::Null{}, {}};
}

// Item i of `SELECT <items> FROM t`, typed.
std::vector<TypedExpr> typed_items(Typing& t, std::string_view items) {
  // An item that fails to type is left out, which shifts the ones after it. Callers therefore
  // check the size before they index.
  std::vector<TypedExpr> out;
  for (const auto& item : typing::select_items("SELECT " + std::string(items) + " FROM t")) {
    auto e = t.checker.infer_type_with_scope(item, ScopeContext{t.scopes, t.planner});
    EXPECT_TRUE(e.has_value()) << items;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

TEST(ExprKeyTest, ReferencesToOneColumnAgreeWhereverWritten) {
  Typing t;
  auto items = typed_items(t, "a, b, a");
  ASSERT_EQ(items.size(), 3u);
  // Items 0 and 2 are both a at different columns of the text, yet their keys agree even with
  // spans kept.
  EXPECT_EQ(planner::expr_key(items[0]), planner::expr_key(items[2]));
  EXPECT_NE(planner::expr_key(items[0]), planner::expr_key(items[1]));
}

TEST(ExprKeyTest, CompoundExpressionsDifferByPlaceUnlessSpansAreLeftOut) {
  Typing t;
  auto items = typed_items(t, "x + 1, x + 1, x + 2");
  ASSERT_EQ(items.size(), 3u);
  // Same text, different place: the spans that set these keys apart lie inside the expression,
  // since its own outer span is not part of the key.
  EXPECT_NE(planner::expr_key(items[0]), planner::expr_key(items[1]));
  EXPECT_EQ(planner::expr_key(items[0], planner::SpanMode::Omit), planner::expr_key(items[1], planner::SpanMode::Omit));
  EXPECT_NE(planner::expr_key(items[0], planner::SpanMode::Omit), planner::expr_key(items[2], planner::SpanMode::Omit));
  EXPECT_EQ(planner::distinct_on_expr_signature(items[0]), planner::distinct_on_expr_signature(items[1]));
  EXPECT_NE(planner::distinct_on_expr_signature(items[0]), planner::distinct_on_expr_signature(items[2]));
}

// Keys are compared, never read back, so they must tell apart every pair
// of different expressions, also where a flat rendering could run two
// texts or two lists together.
TEST(ExprKeyTest, DifferentExpressionsHaveDifferentKeys) {
  // Several entries are near misses on purpose. Joined without marks, 'ab' || 'c' and 'a' || 'bc'
  // both read abc, and the lists (1, 2) and (12) both read 12.
  const std::vector<std::string> exprs{
      "a", "b", "g", "a + b", "b + a", "a - b", "a * b", "-a", "NOT a = b", "a = b",
      "1", "2", "1.0", "NULL", "TRUE", "FALSE", "'a'", "'1'", "INTERVAL '1' DAY",
      "'ab' || 'c'", "'a' || 'bc'", "s || ''", "'' || s",
      "CAST(a AS BIGINT)", "CAST(a AS DOUBLE)", "TRY_CAST(a AS BIGINT)", "CAST(d AS DECIMAL(10,3))",
      "CAST(d AS DECIMAL(11,2))", "a IS NULL", "a IS NOT NULL",
      "a BETWEEN 1 AND 2", "a NOT BETWEEN 1 AND 2", "a BETWEEN 1 AND 3",
      "a IN (1, 2)", "a IN (1)", "a NOT IN (1, 2)", "a IN (12)",
      "s LIKE 'x'", "s ILIKE 'x'", "s NOT LIKE 'x'", "s LIKE 'x' ESCAPE '!'",
      "CASE WHEN a > 1 THEN 1 END", "CASE WHEN a > 1 THEN 1 ELSE 2 END", "CASE a WHEN 1 THEN 2 END",
      "CASE WHEN a > 1 THEN 1 WHEN a > 2 THEN 1 END",
      "coalesce(a, b)", "coalesce(b, a)", "coalesce(a)", "abs(a)", "upper(s)", "lower(s)",
      "count(a)", "count(DISTINCT a)", "count(*)", "sum(a) FILTER (WHERE a > 1)", "string_agg(s, ',' ORDER BY a)",
      "string_agg(s, ',' ORDER BY a DESC)", "string_agg(s, ',' ORDER BY a NULLS FIRST)",
      "sum(a) OVER ()", "sum(a) OVER (PARTITION BY b)", "sum(a) OVER (ORDER BY b)",
      "sum(a) OVER (ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
      "sum(a) OVER (ORDER BY b ROWS BETWEEN 2 PRECEDING AND CURRENT ROW)",
      "sum(a) OVER (ORDER BY b RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
  };
  Typing t;
  std::vector<std::string> keys;
  for (const auto& e : exprs) {
    auto first = t.type(e);
    auto again = t.type(e);
    ASSERT_TRUE(first.has_value()) << e << ": " << first.error().message();
    // Spans are omitted so that a difference must come from the expression itself. With them kept,
    // mere position could separate two keys that otherwise clash.
    keys.push_back(planner::expr_key(*first, planner::SpanMode::Omit));
    EXPECT_EQ(keys.back(), planner::expr_key(*again, planner::SpanMode::Omit)) << e;
    EXPECT_EQ(planner::distinct_on_expr_signature(*first), planner::distinct_on_expr_signature(*again)) << e;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a key with itself.
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_NE(keys[i], keys[j]) << exprs[i] << " and " << exprs[j];
    }
  }
}

TEST(ExprKeyTest, SpanFreeModeKeepsSpanTextInsideStringLiterals) {
  Typing t;
  // The literal reads like a printed span. Removing spans by searching the finished text would cut
  // it out of the user's string as well.
  const std::string literal = "span: Span { start: Location { line: 1, column: 8 } }";
  auto e = typed(t, "s || '" + literal + "'");
  const std::string key = planner::expr_key(e, planner::SpanMode::Omit);
  EXPECT_NE(key.find(literal), std::string::npos) << key;
  EXPECT_NE(planner::distinct_on_expr_signature(e).find(literal), std::string::npos);
}

TEST(ExprKeyTest, OwnTypeIsLeftOutButSignatureKeepsIt) {
  Typing t;
  const TypedExpr as_integer = typed(t, "a + b");
  TypedExpr as_bigint = as_integer;
  // Only the outermost type and span change here, so equal keys show that expr_key leaves out
  // both, even in its default mode.
  as_bigint.resolved_type = ResolvedType::BigInt{};
  as_bigint.span = ast::Span{{1, 30}, {1, 35}};
  EXPECT_EQ(planner::expr_key(as_integer), planner::expr_key(as_bigint));
  EXPECT_NE(planner::distinct_on_expr_signature(as_integer), planner::distinct_on_expr_signature(as_bigint));
  // A nested expression's type is part of both.
  TypedExpr nested = as_integer;
  // Changes the left operand of the copy alone; as_integer must keep its own operand for the keys
  // to differ.
  std::get<typed_expr::BinaryOp>(nested.kind).left->resolved_type = ResolvedType::BigInt{};
  EXPECT_NE(planner::expr_key(as_integer), planner::expr_key(nested));
  EXPECT_NE(planner::distinct_on_expr_signature(as_integer), planner::distinct_on_expr_signature(nested));
}

TEST(ExprKeyTest, SortKeysJoinDirectionAndNullOrder) {
  Typing t;
  auto items = typed_items(t, "a, b");
  ASSERT_EQ(items.size(), 2u);
  // No sort keys gives no value at all, not an empty string.
  EXPECT_EQ(planner::sort_exprs_key({}), std::nullopt);
  std::vector<SortExpr> keys{SortExpr{items[0], true, false}, SortExpr{items[1], false, true}};
  // Each sort key is the expression's key, then direction, then null order, parted by bars, with a
  // comma between sort keys.
  EXPECT_EQ(planner::sort_exprs_key(keys), planner::expr_key(items[0]) + "|true|false," +
                                               planner::expr_key(items[1]) + "|false|true");
}

TEST(ExprKeyTest, ListFormKeepsOrder) {
  Typing t;
  auto items = typed_items(t, "b, a");
  const auto keys = planner::expr_keys(items);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], planner::expr_key(items[0]));
  EXPECT_EQ(keys[1], planner::expr_key(items[1]));
}

}  // namespace
}  // namespace quivel_sql
