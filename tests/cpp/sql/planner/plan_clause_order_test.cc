#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plan_clause_fixture.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/order_by.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using planning::Planning;

struct Clauses : Planning {
  Clauses() {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"c", RT::Integer{}}, {"s", RT::Text{}}});
    table("u", {{"k", RT::Integer{}}, {"v", RT::Text{}}});
  }
};

using clause_text::check;

std::string t014(std::uint64_t line, std::uint64_t column) {
  return "error[QUIVEL-T014]: SELECT DISTINCT ON expressions must match initial ORDER BY expressions at line " +
         std::to_string(line) + ", column " + std::to_string(column);
}

// ---- ORDER BY ----

TEST(PlanClauseOrderByTest, AliasesComeBeforeInputColumns) {
  Clauses f;
  check(f, {
               // The alias wins over the column of the same name; a
               // qualified reference is the column.
               {"SELECT a AS b, b AS a FROM t ORDER BY a", "Sort [t.b#1]\n  Scan t\n"},
               {"SELECT a AS b, b AS a FROM t ORDER BY t.a", "Sort [t.a#0]\n  Scan t\n"},
               {"SELECT a + 1 AS s FROM t ORDER BY s * 2", "Sort [((t.a#0 Add 1) Mul 2)]\n  Scan t\n"},
               // The first item of an alias wins.
               {"SELECT a AS k, b AS k FROM t ORDER BY k", "Sort [t.a#0]\n  Scan t\n"},
               // The aliased expression is not substituted again: c stands
               // for a, which is not read as the alias a.
               {"SELECT b AS a, a AS c FROM t ORDER BY c", "Sort [t.a#0]\n  Scan t\n"},
               {"SELECT a AS x FROM t ORDER BY abs(x) DESC", "Sort [abs(t.a#0) DESC]\n  Scan t\n"},
           });
}

TEST(PlanClauseOrderByTest, SortKeysAreTypedOverTheInputRow) {
  Clauses f;
  check(f, {
               // No ordinals: 1 is a constant.
               {"SELECT b, a FROM t ORDER BY 1", "Sort [1]\n  Scan t\n"},
               {"SELECT a FROM t ORDER BY a, b DESC, c NULLS FIRST, a DESC NULLS FIRST, b ASC NULLS LAST",
                "Sort [t.a#0, t.b#1 DESC, t.c#2 NULLS FIRST, t.a#0 DESC NULLS FIRST, t.b#1]\n  Scan t\n"},
               // A column that is not selected sorts; WHERE sits below.
               {"SELECT a FROM t WHERE b > 0 ORDER BY c", "Sort [t.c#2]\n  Filter (t.b#1 Gt 0)\n    Scan t\n"},
               // Over a join the projection goes on top of the sort.
               {"SELECT a, v FROM t, u ORDER BY k DESC",
                "Project\n  Sort [u.k#4 DESC]\n    Join on=-\n      Scan t\n      Scan u\n"},
               {"SELECT a FROM t", "Scan t\n"},
           });
}

TEST(PlanClauseOrderByTest, Failures) {
  Clauses f;
  check(f, {
               {"SELECT a FROM t ORDER BY nope", "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, "
                                                 "column 26"},
               // A subquery does not see the block's aliases, nor does the
               // tested side of IN over one.
               {"SELECT a AS z FROM t ORDER BY (SELECT z)",
                "error[QUIVEL-C003]: column 'z' not found in table '__literal__' at line 1, column 39"},
               {"SELECT a AS z FROM t ORDER BY z IN (SELECT k FROM u)",
                "error[QUIVEL-C003]: column 'z' not found in table 't' at line 1, column 31"},
               // The SELECT list is typed first, then WHERE, then ORDER BY.
               {"SELECT a FROM t WHERE nope > 0 ORDER BY missing",
                "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, column 23"},
               {"SELECT a FROM t ORDER BY u.k", "error[QUIVEL-C001]: table 'u' not found at line 1, column 26"},
           });
}

TEST(PlanClauseOrderByTest, SortListKeysKeepWhereTheKeysWereWritten) {
  Clauses f;
  auto sort_of = [&](std::string_view sql) {
    auto planned = f.plan(sql);
    EXPECT_TRUE(planned.has_value()) << sql;
    const auto* sort = planned ? planned->get_if<logical_plan::Sort>() : nullptr;
    EXPECT_NE(sort, nullptr) << sql;
    return sort ? sort->order_by : std::vector<SortExpr>{};
  };
  const auto here = sort_of("SELECT a FROM t ORDER BY a + 1");
  const auto there = sort_of("SELECT a FROM t ORDER BY  a + 1");
  ASSERT_EQ(here.size(), 1u);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_NE(planner::sort_exprs_key(here), planner::sort_exprs_key(there));
  EXPECT_EQ(planner::distinct_on_expr_signature(here[0].expr), planner::distinct_on_expr_signature(there[0].expr));
  const auto key = planner::sort_exprs_key(sort_of("SELECT a FROM t ORDER BY a"));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->ends_with("|true|false")) << *key;
}

// ---- alias substitution ----

ast::Expr order_key(const ast::Select& s, std::size_t i = 0) { return s.order_by.at(i).expr; }

std::string without_spans(const ast::Expr& e) {
  ast::DebugWriter w;
  w.without_spans();
  debug(w, e);
  return w.take();
}

TEST(PlanClauseAliasesTest, FirstAliasWinsAndOnlyAliasedItemsCount) {
  const ast::Select s = typing::parse_select("SELECT a AS k, *, t.*, b, c AS k, s AS m FROM t");
  const planner::ProjectionAliases aliases = planner::collect_projection_aliases(s.projection);
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(without_spans(aliases.at("k")), without_spans(std::get<ast::select_item::Expr>(s.projection[0]).expr));
  EXPECT_EQ(without_spans(aliases.at("m")), without_spans(std::get<ast::select_item::Expr>(s.projection[5]).expr));
}

TEST(PlanClauseAliasesTest, SubstitutionEntersEveryOperandButNoSubquery) {
  const std::string items = "SELECT a + 1 AS x, b AS y FROM t ORDER BY ";
  struct Sub {
    std::string_view written;
    std::string_view meant;
  };
  const std::vector<Sub> cases = {
      {"x", "a + 1"},
      {"t.x", "t.x"},
      {"-x BETWEEN y AND x", "-(a + 1) BETWEEN b AND (a + 1)"},
      {"CAST(x AS TEXT) LIKE 'a' ESCAPE y", "CAST((a + 1) AS TEXT) LIKE 'a' ESCAPE b"},
      {"x IN (y, 2) AND y IS NULL AND (x > 0) IS TRUE", "(a + 1) IN (b, 2) AND b IS NULL AND ((a + 1) > 0) IS TRUE"},
      {"x IS DISTINCT FROM y", "(a + 1) IS DISTINCT FROM b"},
      {"CASE x WHEN y THEN x ELSE y END", "CASE (a + 1) WHEN b THEN (a + 1) ELSE b END"},
      {"(x, y) = (1, 2)", "((a + 1), b) = (1, 2)"},
      {"sum(x ORDER BY y) FILTER (WHERE y > 0)", "sum((a + 1) ORDER BY b) FILTER (WHERE b > 0)"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "percentile_cont(0.5) WITHIN GROUP (ORDER BY (a + 1))"},
      {"sum(y) OVER (PARTITION BY x ORDER BY y ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
       "sum(b) OVER (PARTITION BY (a + 1) ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)"},
      // Subqueries, and the operand that IN, EXISTS or ANY test with one,
      // stay as written.
      {"x IN (SELECT x FROM u)", "x IN (SELECT x FROM u)"},
      {"x = ANY (SELECT y FROM u)", "x = ANY (SELECT y FROM u)"},
      {"EXISTS (SELECT x) OR (SELECT y) > 0", "EXISTS (SELECT x) OR (SELECT y) > 0"},
  };
  for (const auto& c : cases) {
    const ast::Select written = typing::parse_select(items + std::string(c.written));
    const ast::Select meant = typing::parse_select(items + std::string(c.meant));
    const auto aliases = planner::collect_projection_aliases(written.projection);
    EXPECT_EQ(without_spans(planner::substitute_projection_aliases(order_key(written), aliases)),
              without_spans(order_key(meant)))
        << c.written;
  }
}

TEST(PlanClauseAliasesTest, ReplacedReferencesTakeTheirOwnSpanAndTheRestKeepsItsSpans) {
  const ast::Select s = typing::parse_select("SELECT a + 1 AS x FROM t ORDER BY x * 2");
  const auto aliases = planner::collect_projection_aliases(s.projection);
  const ast::Expr written = order_key(s);
  const ast::Expr out = planner::substitute_projection_aliases(written, aliases);
  EXPECT_EQ(out.span, written.span);
  const auto& mul = std::get<ast::expr_kind::BinaryOp>(out.kind);
  const auto& reference = std::get<ast::expr_kind::BinaryOp>(written.kind).left;
  EXPECT_EQ(mul.left->span, reference->span);
  // Inside the copy of the aliased expression, the SELECT list's spans.
  const auto& aliased = std::get<ast::expr_kind::BinaryOp>(aliases.at("x").kind);
  EXPECT_EQ(std::get<ast::expr_kind::BinaryOp>(mul.left->kind).left->span, aliased.left->span);
  EXPECT_EQ(mul.right->span, std::get<ast::expr_kind::BinaryOp>(written.kind).right->span);

  // Without aliases, a copy.
  EXPECT_EQ(planner::substitute_projection_aliases(written, {}), written);
}

// ---- DISTINCT ON ----

TEST(PlanClauseDistinctOnTest, SortSpecificationAndKeyCount) {
  Clauses f;
  check(f, {
               {"SELECT DISTINCT ON (a) a, b, c FROM t ORDER BY a, b",
                "DistinctOn keys=1 [t.a#0, t.b#1, .c#2, .s#3]\n  Scan t\n"},
               {"SELECT DISTINCT ON (a, b) a FROM t ORDER BY b", "DistinctOn keys=2 [t.b#1, t.a#0, .c#2, .s#3]\n  Scan t\n"},
               {"SELECT DISTINCT ON (a, b) a FROM t ORDER BY b, a, c",
                "DistinctOn keys=2 [t.b#1, t.a#0, t.c#2, .s#3]\n  Scan t\n"},
               {"SELECT DISTINCT ON (a) a FROM t", "DistinctOn keys=1 [t.a#0, .b#1, .c#2, .s#3]\n  Scan t\n"},
               {"SELECT DISTINCT ON (a) a FROM t ORDER BY a DESC NULLS FIRST, s",
                "DistinctOn keys=1 [t.a#0 DESC NULLS FIRST, t.s#3, .b#1, .c#2]\n  Scan t\n"},
               // A repeated key is dropped before the specification is
               // built; positions do not tell keys apart.
               {"SELECT DISTINCT ON (a, a) a FROM t", "DistinctOn keys=1 [t.a#0, .b#1, .c#2, .s#3]\n  Scan t\n"},
               {"SELECT DISTINCT ON (a + 1) a FROM t ORDER BY a + 1",
                "DistinctOn keys=1 [(t.a#0 Add 1), .a#0, .b#1, .c#2, .s#3]\n  Scan t\n"},
               // Aliases are visible to DISTINCT ON.
               {"SELECT DISTINCT ON (x) b AS x FROM t", "DistinctOn keys=1 [t.b#1, .a#0, .c#2, .s#3]\n  Scan t\n"},
               {"SELECT DISTINCT ON (b) a FROM t WHERE a > 1",
                "DistinctOn keys=1 [t.b#1, .a#0, .c#2, .s#3]\n  Filter (t.a#0 Gt 1)\n    Scan t\n"},
               // Tie-breakers cover the whole input row of a join.
               {"SELECT DISTINCT ON (k) a FROM t JOIN u ON a = k",
                "Project\n  DistinctOn keys=1 [u.k#4, .a#0, .b#1, .c#2, .s#3, .v#5]\n    Join on=(t.a#0 Eq u.k#4)\n"
                "      Scan t\n      Scan u\n"},
           });
}

TEST(PlanClauseDistinctOnTest, KeysThatDisagreeWithOrderBy) {
  Clauses f;
  check(f, {
               // At the DISTINCT ON expression no ORDER BY key matches.
               {"SELECT DISTINCT ON (a) a FROM t ORDER BY c", t014(1, 21)},
               {"SELECT DISTINCT ON (a, b) a FROM t ORDER BY a, c", t014(1, 24)},
               // At the ORDER BY key that follows an unmatched one.
               {"SELECT DISTINCT ON (a) a FROM t ORDER BY a, c, a", t014(1, 48)},
               {"SELECT DISTINCT ON (a) a FROM t\nORDER BY b,\n  a", t014(3, 3)},
               // DISTINCT ON is typed before ORDER BY.
               {"SELECT DISTINCT ON (nope) a FROM t ORDER BY missing",
                "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, column 21"},
           });
}

TEST(PlanClauseDistinctOnTest, SpecificationFromTypedKeys) {
  // Built directly: an expression key is never a tie-breaker's column,
  // and the caller's span goes on every tie-breaker.
  const ast::Span block{{4, 2}, {4, 30}};
  const std::vector<catalog::ColumnMetadata> input{catalog::ColumnMetadata::create("p", RT::Integer{}),
                                                   catalog::ColumnMetadata::create("q", RT::Text{})};
  const TypedExpr q{typed_expr::ColumnRef{"r", "q", 1}, RT::Text{}, {{1, 1}, {1, 2}}};
  auto sort = planner::build_distinct_on_sort(std::vector<TypedExpr>{q}, {}, input, block);
  ASSERT_TRUE(sort.has_value());
  EXPECT_EQ(sort->key_count, 1u);
  EXPECT_EQ(clause_text::sort_keys(sort->order_by), "[r.q#1, .p#0]");
  EXPECT_EQ(sort->order_by[1].expr.span, block);
  EXPECT_EQ(sort->order_by[1].expr.resolved_type, RT::Integer{});

  // No DISTINCT ON expressions: every ORDER BY key trails, key count 0.
  auto none = planner::build_distinct_on_sort({}, {SortExpr{q, false, true}}, input, block);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->key_count, 0u);
  EXPECT_EQ(clause_text::sort_keys(none->order_by), "[r.q#1 DESC NULLS FIRST, .p#0]");
}

}  // namespace
}  // namespace quivel_sql
