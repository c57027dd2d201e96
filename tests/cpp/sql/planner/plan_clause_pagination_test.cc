/*
 * Plans SELECT statements that carry LIMIT, OFFSET or FETCH and compares the printed plan or error
 * text, then calls the planner's pagination functions directly where the result depends on how the
 * arguments are handed in. The SQL cases pin down two orders: the checks made on one count, and
 * LIMIT before OFFSET. The direct calls cover the choice of tie keys and the value a single count
 * resolves to. Every test builds its own Pages, so no catalog state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan_clause_fixture.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using planning::Planning;
namespace lp = logical_plan;

// Column order matters here: a is 0, b is 1 and s is 2, and the expected plans print these as #0,
// #1 and #2. The column references built by hand further down use the same numbers, so a column
// added before s means changing both.
struct Pages : Planning {
  Pages() { table("t", {{"a", RT::Integer{}}, {"b", RT::BigInt{}}, {"s", RT::Text{}}}); }
};

using clause_text::check;

// A std::string rather than a literal, so that the cases can append to it with +. These messages
// carry no position, unlike the type mismatch and missing column errors, which end in or contain a
// line and column.
const std::string kT007 = "error[QUIVEL-T007]: invalid expression: ";

// The node holds finished numbers, not expressions: 2 * 3 and 10 - 4 both arrive as 6. A dash
// stands for no count, which is different from 0: LIMIT 0 prints limit=0. LIMIT NULL gives a node
// with two dashes, while a query without the clause gets no node. The largest BIGINT,
// 9223372036854775807, must still be accepted.
TEST(PlanClausePaginationTest, CountsAreConstantsFixedWhilePlanning) {
  Pages f;
  check(f, {
               {"SELECT a FROM t LIMIT 10", "Limit limit=10 offset=-\n  Scan t\n"},
               {"SELECT a FROM t OFFSET 5", "Limit limit=- offset=5\n  Scan t\n"},
               {"SELECT a FROM t LIMIT 0", "Limit limit=0 offset=-\n  Scan t\n"},
               {"SELECT a FROM t LIMIT 3 OFFSET 4", "Limit limit=3 offset=4\n  Scan t\n"},
               {"SELECT a FROM t LIMIT NULL", "Limit limit=- offset=-\n  Scan t\n"},
               {"SELECT a FROM t LIMIT 2 + 3", "Limit limit=5 offset=-\n  Scan t\n"},
               {"SELECT a FROM t LIMIT CAST(7 AS BIGINT)", "Limit limit=7 offset=-\n  Scan t\n"},
               {"SELECT a FROM t LIMIT 9223372036854775807",
                "Limit limit=9223372036854775807 offset=-\n  Scan t\n"},
               {"SELECT a FROM t LIMIT 2 * 3 OFFSET 10 - 4", "Limit limit=6 offset=6\n  Scan t\n"},
               // No LIMIT, OFFSET or WITH TIES: no node.
               {"SELECT a FROM t ORDER BY a", "Sort [t.a#0]\n  Scan t\n"},
               // The node sits above the ordering, below a join's projection.
               {"SELECT a FROM t WHERE a > 1 ORDER BY b LIMIT 5",
                "Limit limit=5 offset=-\n  Sort [t.b#1]\n    Filter (t.a#0 Gt 1)\n      Scan t\n"},
               {"SELECT x.a FROM t AS x, t AS y LIMIT 1",
                "Project\n  Limit limit=1 offset=-\n    Join on=-\n      Scan t\n      Scan t\n"},
           });
}

// Ties follow the keys the query wrote in ORDER BY, not all the keys of the sort. With DISTINCT ON
// (a, b) and ORDER BY b the sort is [b, a, s], but only b may appear in ties: a comes from
// DISTINCT ON and s is a tie-breaker, and tying on them would cut off rows that are equal on b.
TEST(PlanClausePaginationTest, WithTiesTakesTheOrderingKeys) {
  Pages f;
  check(f, {
               {"SELECT a FROM t ORDER BY a, b DESC FETCH FIRST 3 ROWS WITH TIES",
                "Limit limit=3 offset=- ties=[t.a#0, t.b#1 DESC]\n  Sort [t.a#0, t.b#1 DESC]\n    Scan t\n"},
               {"SELECT a FROM t ORDER BY a FETCH FIRST 3 ROWS ONLY", "Limit limit=3 offset=-\n  Sort [t.a#0]\n    Scan t\n"},
               // DISTINCT ON ties on its ORDER BY part of the one sort.
               {"SELECT DISTINCT ON (a) a FROM t ORDER BY a, s FETCH FIRST 2 ROWS WITH TIES",
                "Limit limit=2 offset=- ties=[t.a#0, t.s#2]\n  DistinctOn keys=1 [t.a#0, t.s#2, .b#1]\n    Scan t\n"},
               {"SELECT DISTINCT ON (a, b) a FROM t ORDER BY b FETCH FIRST 2 ROWS WITH TIES",
                "Limit limit=2 offset=- ties=[t.b#1]\n  DistinctOn keys=2 [t.b#1, t.a#0, .s#2]\n    Scan t\n"},
               // Without ORDER BY there is nothing to tie on, whatever the
               // count; the check comes before the counts.
               {"SELECT a FROM t FETCH FIRST 3 ROWS WITH TIES", kT007 + "FETCH ... WITH TIES requires ORDER BY"},
               {"SELECT a FROM t FETCH FIRST NULL ROWS WITH TIES", kT007 + "FETCH ... WITH TIES requires ORDER BY"},
               {"SELECT a FROM t FETCH FIRST -1 ROWS WITH TIES", kT007 + "FETCH ... WITH TIES requires ORDER BY"},
               {"SELECT DISTINCT ON (a) a FROM t FETCH FIRST 1 ROWS WITH TIES",
                kT007 + "FETCH ... WITH TIES requires ORDER BY"},
           });
}

// Cases with two faults show which check runs first. The order is subquery, aggregate, type, then
// sign: CAST(sum(1) AS TEXT) is reported for its aggregate although Text would fail the type check
// as well.
TEST(PlanClausePaginationTest, CountChecksInOrder) {
  Pages f;
  // Ends inside the quoted feature name, so each case supplies LIMIT' or OFFSET' along with the
  // closing quote.
  const std::string f001 = "error[QUIVEL-F001]: feature 'subquery in ";
  check(f, {
               {"SELECT a FROM t LIMIT -1", kT007 + "LIMIT must not be negative"},
               {"SELECT a FROM t OFFSET -1", kT007 + "OFFSET must not be negative"},
               {"SELECT a FROM t LIMIT 1 OFFSET 0 - 2", kT007 + "OFFSET must not be negative"},
               // LIMIT first when both are wrong.
               {"SELECT a FROM t LIMIT -1 OFFSET -1", kT007 + "LIMIT must not be negative"},
               {"SELECT a FROM t LIMIT 1.5",
                "error[QUIVEL-T001]: type mismatch at line 1, column 23: expected BIGINT, found Double"},
               {"SELECT a FROM t LIMIT '3'",
                "error[QUIVEL-T001]: type mismatch at line 1, column 23: expected BIGINT, found Text"},
               {"SELECT a FROM t OFFSET true",
                "error[QUIVEL-T001]: type mismatch at line 1, column 24: expected BIGINT, found Boolean"},
               // Counts see no columns at all.
               {"SELECT a FROM t LIMIT a", "error[QUIVEL-C003]: column 'a' not found in table 'unknown' at line 1, "
                                           "column 23"},
               {"SELECT a FROM t LIMIT (SELECT 1)",
                f001 + "LIMIT' is not supported in this version. Expected in a future version"},
               {"SELECT a FROM t LIMIT 1 OFFSET 1 + (SELECT 1)",
                f001 + "OFFSET' is not supported in this version. Expected in a future version"},
               {"SELECT a FROM t LIMIT count(*)", kT007 + "aggregate functions are not allowed in LIMIT"},
               {"SELECT a FROM t OFFSET row_number() OVER ()", kT007 + "window functions are not allowed in OFFSET"},
               // Subquery before aggregate, aggregate before type.
               {"SELECT a FROM t LIMIT count(*) + (SELECT 1)",
                f001 + "LIMIT' is not supported in this version. Expected in a future version"},
               {"SELECT a FROM t LIMIT CAST(sum(1) AS TEXT)", kT007 + "aggregate functions are not allowed in LIMIT"},
           });
}

// A count that types as an integer and fails when evaluated carries the
// evaluation error's own text.
TEST(PlanClausePaginationTest, CountsThatFailToEvaluate) {
  Pages f;
  // 9223372036854775807 is a valid LIMIT by itself, so the overflow comes from the addition.
  // CAST('x' AS INTEGER) has an integer type whatever its text, so it gets past the type check
  // that stops a bare '3' and fails on conversion instead.
  check(f, {
               {"SELECT a FROM t LIMIT 1 / 0", kT007 + "LIMIT expression is invalid: evaluation error: division by zero"},
               {"SELECT a FROM t LIMIT 1 OFFSET 5 % 0",
                kT007 + "OFFSET expression is invalid: evaluation error: division by zero"},
               {"SELECT a FROM t LIMIT 9223372036854775807 + 1",
                kT007 + "LIMIT expression is invalid: evaluation error: integer overflow"},
               {"SELECT a FROM t LIMIT CAST('x' AS INTEGER)",
                kT007 + "LIMIT expression is invalid: evaluation error: cannot cast Text to INTEGER: invalid integer text"},
               // Evaluated before the sign is looked at, LIMIT before OFFSET.
               {"SELECT a FROM t LIMIT 1 / 0 OFFSET -1",
                kT007 + "LIMIT expression is invalid: evaluation error: division by zero"},
           });
}

TEST(PlanClausePaginationTest, SubqueryRefusalIsAtTheCount) {
  Pages f;
  auto planned = f.plan("SELECT a FROM t\nLIMIT\n  (SELECT 1)");
  ASSERT_FALSE(planned.has_value());
  const auto* refused = planned.error().get_if<PlannerError::UnsupportedFeature>();
  ASSERT_NE(refused, nullptr) << planned.error();
  EXPECT_EQ(refused->pos, (SourcePosition{3, 3}));
}

// Built directly: tie keys handed in win over a Sort below, and an empty
// list handed in is not "none handed in".
TEST(PlanClausePaginationTest, TieKeysHandedInOrTakenFromTheSort) {
  Pages f;
  const ast::Select s = typing::parse_select("SELECT a FROM t LIMIT 4");
  // The two flags are ascending and nulls first: false, false prints as DESC, and true, true
  // prints as NULLS FIRST.
  const SortExpr key{TypedExpr{typed_expr::ColumnRef{"t", "s", 2}, RT::Text{}, {}}, false, false};
  // Returns a new plan on every call, so each case below hands over a plan of its own and none
  // depends on what an earlier call did.
  auto sorted = [&] {
    return LogicalPlan(lp::Sort{PlanBox(lp::Scan{"t", projection::All{}}), {key}});
  };

  // The last argument is nullopt, meaning no keys were handed in, so the ties are read from the
  // Sort at the top of the plan. The true before it asks for WITH TIES.
  auto from_sort = f.planner.apply_pagination_with_tie_keys(sorted(), s.limit, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(from_sort.has_value()) << from_sort.error();
  EXPECT_EQ(clause_text::plan(*from_sort), "Limit limit=4 offset=- ties=[t.s#2 DESC]\n  Sort [t.s#2 DESC]\n    Scan t\n");

  // Differs from the Sort's key in column and in direction, so the printed ties show which list
  // was used. The Sort below must keep its own key.
  const SortExpr other{TypedExpr{typed_expr::ColumnRef{"t", "a", 0}, RT::Integer{}, {}}, true, true};
  auto handed = f.planner.apply_pagination_with_tie_keys(sorted(), s.limit, std::nullopt, true,
                                                         std::vector<SortExpr>{other});
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(clause_text::plan(*handed), "Limit limit=4 offset=- ties=[t.a#0 NULLS FIRST]\n  Sort [t.s#2 DESC]\n    Scan t\n");

  // The same plan succeeded above with nullopt, so the failure comes from the empty list alone: it
  // counts as an answer, and the Sort is not consulted.
  auto empty = f.planner.apply_pagination_with_tie_keys(sorted(), s.limit, std::nullopt, true, std::vector<SortExpr>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), kT007 + "FETCH ... WITH TIES requires ORDER BY");

  // Only a Sort at the very top counts.
  LogicalPlan filtered = lp::Filter{PlanBox(sorted()), TypedExpr{typed_expr::Literal{ast::literal::Boolean{true}},
                                                                 RT::Boolean{}, {}}};
  // The ordering is still in the plan, one level down under the Filter, but the search for tie
  // keys does not descend to it.
  auto below = f.planner.apply_pagination_with_tie_keys(std::move(filtered), s.limit, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(below.has_value());

  // Nothing to do: the plan comes back as it was.
  auto unchanged = f.planner.apply_pagination_with_tie_keys(sorted(), std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_TRUE(unchanged->is<lp::Sort>());
}

// The result has two layers: the outer one holds a value or an error, the inner one is an optional
// count. That is why *limit is compared with an optional holding 20. A count written as NULL and
// one that was not written at all both succeed with an empty optional.
TEST(PlanClausePaginationTest, ResolvingOneCount) {
  Pages f;
  const ast::Select s = typing::parse_select("SELECT a FROM t LIMIT 4 * 5 OFFSET NULL");
  auto limit = f.planner.resolve_pagination_count(s.limit, "LIMIT");
  ASSERT_TRUE(limit.has_value()) << limit.error();
  EXPECT_EQ(*limit, std::optional<std::uint64_t>(20));
  auto offset = f.planner.resolve_pagination_count(s.offset, "OFFSET");
  ASSERT_TRUE(offset.has_value()) << offset.error();
  EXPECT_EQ(*offset, std::nullopt);
  auto absent = f.planner.resolve_pagination_count(std::nullopt, "LIMIT");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
}

}  // namespace
}  // namespace quivel_sql
