#include "sql/planner/expr_key.h"

#include <gtest/gtest.h>

#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using typing::Typing;

TypedExpr typed(Typing& t, std::string_view expr) {
  auto e = t.type(expr);
  EXPECT_TRUE(e.has_value()) << expr << ": " << (e ? "" : e.error().message());
  return e ? std::move(*e) : TypedExpr{typed_expr::Literal{ast::literal::Null{}}, ResolvedType::Null{}, {}};
}

// Item i of `SELECT <items> FROM t`, typed.
std::vector<TypedExpr> typed_items(Typing& t, std::string_view items) {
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
  EXPECT_EQ(planner::expr_key(items[0]), planner::expr_key(items[2]));
  EXPECT_NE(planner::expr_key(items[0]), planner::expr_key(items[1]));
}

TEST(ExprKeyTest, CompoundExpressionsDifferByPlaceUnlessSpansAreLeftOut) {
  Typing t;
  auto items = typed_items(t, "x + 1, x + 1, x + 2");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(planner::expr_key(items[0]), planner::expr_key(items[1]));
  EXPECT_EQ(planner::expr_key(items[0], planner::SpanMode::Omit), planner::expr_key(items[1], planner::SpanMode::Omit));
  EXPECT_NE(planner::expr_key(items[0], planner::SpanMode::Omit), planner::expr_key(items[2], planner::SpanMode::Omit));
  EXPECT_EQ(planner::distinct_on_expr_signature(items[0]), planner::distinct_on_expr_signature(items[1]));
  EXPECT_EQ(planner::expr_key(items[0], planner::SpanMode::Omit).find("Span"), std::string::npos);
  EXPECT_NE(planner::expr_key(items[0]).find("Span"), std::string::npos);
}

TEST(ExprKeyTest, SpanFreeModeKeepsSpanTextInsideStringLiterals) {
  Typing t;
  const std::string literal = "span: Span { start: Location { line: 1, column: 8 } }";
  auto e = typed(t, "s || '" + literal + "'");
  const std::string key = planner::expr_key(e, planner::SpanMode::Omit);
  EXPECT_NE(key.find(literal), std::string::npos) << key;
  EXPECT_NE(planner::distinct_on_expr_signature(e).find(literal), std::string::npos);
}

TEST(ExprKeyTest, OwnTypeIsLeftOutButSignatureKeepsIt) {
  Typing t;
  auto items = typed_items(t, "CAST(a AS BIGINT), CAST(a AS DOUBLE)");
  ASSERT_EQ(items.size(), 2u);
  // The target type is a field of the kind, so the keys differ anyway;
  // the key never renders the expression's own resolved_type field.
  EXPECT_EQ(planner::expr_key(items[0]).rfind("TypedExpr {", 0), std::string::npos);
  EXPECT_EQ(planner::distinct_on_expr_signature(items[0]).rfind("TypedExpr {", 0), 0u);
}

TEST(ExprKeyTest, SortKeysJoinDirectionAndNullOrder) {
  Typing t;
  auto items = typed_items(t, "a, b");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(planner::sort_exprs_key({}), std::nullopt);
  std::vector<SortExpr> keys{SortExpr{items[0], true, false}, SortExpr{items[1], false, true}};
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
