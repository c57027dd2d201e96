/*
 * Plans SELECT statements with DISTINCT, GROUP BY and window functions and compares the outcome,
 * as text, with an expected plan or error message. Each test builds its own Blocks, whose tables
 * fix the column positions that follow # in the expected text. Most tests hand a list of
 * statements to check. The rest walk down the plan node by node, because the written form prints a
 * Project without its columns and does not open a subquery. Those walks hold pointers and
 * references into the planned result, so it has to stay alive until the last comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plan_clause_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using planning::Planning;
using clause_text::check;

namespace lp = logical_plan;
namespace te = typed_expr;

// Column order here is part of the expected texts. t holds positions 0 to 3, so the first window
// value appended to its row is #4; u is two columns wide, so inside a subquery on u the outer row
// starts at #2. Inserting a column into either table shifts those numbers.
struct Blocks : Planning {
  Blocks() {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"c", RT::Integer{}}, {"s", RT::Text{}}});
    table("u", {{"k", RT::Integer{}}, {"v", RT::Text{}}});
  }
};

// Compared as a whole string. The message carries no line or column, so one constant fits
// statements of different layouts.
const std::string kNotGrouped =
    "error[QUIVEL-T007]: invalid expression: column reference must appear in GROUP BY or be aggregated";

// ---- plain DISTINCT and the grouped road ----

TEST(PlanClauseGroupedTest, PlanShapes) {
  Blocks f;
  // The aggregate row holds the group keys first and the aggregates after them: with key a, sum(b)
  // is #1 and max(c) is #2. The Sort on max_1#2 therefore reads that row and not the out list,
  // which has only two columns. A repeated sum(b) takes one slot that both output columns read.
  // ROLLUP (a, b) stands for the sets (a, b), (a) and (), hence sets=3.
  check(f, {
               {"SELECT DISTINCT a, b FROM t",
                "Aggregate keys=[t.a#0, t.b#1] aggs=[] out=__agg__.a#0, __agg__.b#1\n  Scan t\n"},
               {"SELECT DISTINCT * FROM t",
                "Aggregate keys=[__literal__.a#0, __literal__.b#1, __literal__.c#2, __literal__.s#3] aggs=[] "
                "out=__agg__.a#0, __agg__.b#1, __agg__.c#2, __agg__.s#3\n  Scan t\n"},
               {"SELECT DISTINCT a FROM t ORDER BY a", "Sort [__agg__.a#0]\n  Aggregate keys=[t.a#0] aggs=[] out=__agg__.a#0\n    Scan t\n"},
               {"SELECT count(*) FROM t", "Aggregate keys=[] aggs=[Count()] out=__agg__.count_0#0\n  Scan t\n"},
               // ORDER BY adds an aggregate the SELECT list does not show.
               {"SELECT a, sum(b) FROM t GROUP BY a ORDER BY max(c)",
                "Sort [__agg__.max_1#2]\n  Aggregate keys=[t.a#0] aggs=[Sum(t.b#1), Max(t.c#2)] "
                "out=__agg__.a#0, __agg__.sum_0#1\n    Scan t\n"},
               {"SELECT sum(b), sum(b) FROM t",
                "Aggregate keys=[] aggs=[Sum(t.b#1)] out=__agg__.sum_0#0, __agg__.sum_0#0\n  Scan t\n"},
               {"SELECT a, b, count(*) FROM t GROUP BY ROLLUP (a, b)",
                "Aggregate keys=[t.a#0, t.b#1] aggs=[Count()] sets=3 out=__agg__.a#0, __agg__.b#1, "
                "__agg__.count_0#2\n  Scan t\n"},
               {"SELECT a FROM t WHERE b > 0 GROUP BY a HAVING sum(c) > 1 LIMIT 2",
                "Limit limit=2 offset=-\n  Aggregate keys=[t.a#0] aggs=[Sum(t.c#2)] having=(__agg__.sum_0#1 Gt 1) "
                "out=__agg__.a#0\n    Filter (t.b#1 Gt 0)\n      Scan t\n"},
               {"SELECT a AS x, count(*) FROM t GROUP BY a ORDER BY x DESC FETCH FIRST 1 ROWS WITH TIES",
                "Limit limit=1 offset=- ties=[__agg__.a#0 DESC]\n  Sort [__agg__.a#0 DESC]\n    Aggregate "
                "keys=[t.a#0] aggs=[Count()] out=__agg__.a#0 AS x, __agg__.count_0#1\n      Scan t\n"},
           });
}

// Positions in the type errors are part of the comparison, counted from 1: in the HAVING sum(b)
// case the word sum begins at column 35. Changing the spacing of such a statement changes its
// expected message.
TEST(PlanClauseGroupedTest, Failures) {
  Blocks f;
  // The first case shows that DISTINCT's select list acts as group keys: c is not among them, so
  // sorting by it fails with the same message as selecting an ungrouped column.
  check(f, {
               {"SELECT DISTINCT a, b FROM t ORDER BY c", kNotGrouped},
               {"SELECT a FROM t GROUP BY b", kNotGrouped},
               {"SELECT a FROM t GROUP BY a HAVING sum(b)",
                "error[QUIVEL-T001]: type mismatch at line 1, column 35: expected Boolean, found BigInt"},
               {"SELECT a FROM t GROUP BY a HAVING b > 1",
                "error[QUIVEL-T007]: invalid expression: column in HAVING must be in GROUP BY or be aggregated"},
               {"SELECT * FROM t GROUP BY a",
                "error[QUIVEL-T007]: invalid expression: wildcard projection not supported with GROUP BY/aggregate"},
               {"SELECT count(*) FROM t FETCH FIRST 1 ROWS WITH TIES",
                "error[QUIVEL-T007]: invalid expression: FETCH ... WITH TIES requires ORDER BY"},
               {"SELECT a FROM t HAVING a > 1",
                "error[QUIVEL-T007]: invalid expression: HAVING requires GROUP BY or aggregate functions"},
           });
}

// SELECT DISTINCT over a grouped block removes duplicate output rows with
// a second grouping on the visible output, ORDER BY read over that output.
TEST(PlanClauseGroupedTest, DistinctOverAGroupedBlock) {
  Blocks f;
  // The lower Aggregate does the GROUP BY and the upper one takes the lower one's output columns
  // as its keys. Sorting by n thus addresses the second output column, __project__.n#1. The max(b)
  // case fails because the value is not in that output, whereas without DISTINCT an unselected
  // aggregate may be sorted on, as PlanShapes shows with max(c).
  check(f, {
               {"SELECT DISTINCT count(*) FROM t GROUP BY a",
                "Aggregate keys=[__literal__.count_0#0] aggs=[] out=*[count_0]\n  Aggregate keys=[t.a#0] "
                "aggs=[Count()] out=__agg__.count_0#1\n    Scan t\n"},
               {"SELECT DISTINCT a, count(*) AS n FROM t GROUP BY a ORDER BY n DESC",
                "Sort [__project__.n#1 DESC]\n  Aggregate keys=[__literal__.a#0, __literal__.n#1] aggs=[] "
                "out=*[a, n]\n    Aggregate keys=[t.a#0] aggs=[Count()] out=__agg__.a#0, __agg__.count_0#1 AS n\n"
                "      Scan t\n"},
               {"SELECT DISTINCT a FROM t GROUP BY a ORDER BY max(b)",
                "error[QUIVEL-T007]: invalid expression: ORDER BY expression must appear in the SELECT projection "
                "for window queries"},
           });
}

// ---- windowed blocks ----

TEST(WindowedBlockTest, PlanShapes) {
  Blocks f;
  // The text of a window holds the name of its function's kind, its partition and its order, so
  // count(*) OVER () appears as Aggregate() with no sign of which aggregate it is. Project columns
  // are not printed either: the case with two equal calls checks that there is a single window,
  // not that both outputs read it. Under ROLLUP the aggregate also passes up __grouping_id beside
  // the keys.
  check(f, {
               // Windowed through QUALIFY alone.
               {"SELECT a FROM t QUALIFY row_number() OVER (PARTITION BY a ORDER BY b) = 1",
                "Project\n  Filter (__window__.__window_0#4 Eq 1)\n    Window [RowNumber(PARTITION BY t.a#0 ORDER BY "
                "t.b#1)]\n      Scan t\n"},
               // The same call twice is one window.
               {"SELECT row_number() OVER (), row_number() OVER () FROM t",
                "Project\n  Window [RowNumber()]\n    Scan t\n"},
               {"SELECT a, rank() OVER w FROM t WINDOW w AS (ORDER BY a)",
                "Project\n  Window [Rank(ORDER BY t.a#0)]\n    Scan t\n"},
               // Over a grouped block the window reads the aggregate row.
               {"SELECT a, rank() OVER (ORDER BY sum(b)) FROM t GROUP BY a",
                "Project\n  Window [Rank(ORDER BY __agg__.sum_0#1)]\n    Aggregate keys=[t.a#0] aggs=[Sum(t.b#1)] "
                "out=*[a, sum_0]\n      Scan t\n"},
               {"SELECT a, count(*) OVER () FROM t GROUP BY a",
                "Project\n  Window [Aggregate()]\n    Aggregate keys=[t.a#0] aggs=[] out=*[a]\n      Scan t\n"},
               {"SELECT a, b, count(*) OVER () FROM t GROUP BY ROLLUP (a, b)",
                "Project\n  Window [Aggregate()]\n    Aggregate keys=[t.a#0, t.b#1] aggs=[] sets=3 "
                "out=*[a, b, __grouping_id]\n      Scan t\n"},
               // A key that is not selected sorts on a hidden column, which
               // the last Project drops.
               {"SELECT a, row_number() OVER () FROM t ORDER BY b",
                "Project\n  Sort [__project__.__order_0#2]\n    Project\n      Window [RowNumber()]\n        Scan t\n"},
               // A selected window call sorts through its alias.
               {"SELECT row_number() OVER (ORDER BY a) AS r FROM t ORDER BY r DESC LIMIT 3",
                "Limit limit=3 offset=-\n  Sort [__project__.r#0 DESC]\n    Project\n      Window [RowNumber(ORDER BY "
                "t.a#0)]\n        Scan t\n"},
               {"SELECT DISTINCT a, rank() OVER (ORDER BY a) FROM t",
                "Aggregate keys=[__literal__.a#0, __literal__.__window_0#1] aggs=[] out=*[a, __window_0]\n  Project\n    "
                "Window [Rank(ORDER BY t.a#0)]\n      Scan t\n"},
               {"SELECT CASE WHEN row_number() OVER (ORDER BY a) = 1 THEN 'first' END FROM t",
                "Project\n  Window [RowNumber(ORDER BY t.a#0)]\n    Scan t\n"},
           });
}

// A bare NULL is refused in both HAVING and QUALIFY instead of counting as a Boolean. The two
// statements differ only in that keyword, and QUALIFY is one letter longer, which moves the
// reported column from 57 to 58.
TEST(WindowedBlockTest, Failures) {
  Blocks f;
  // ORDER BY b is accepted for a plain windowed block, through a hidden column, but not under
  // DISTINCT: rows that collapse into one may have different values of b, leaving no single value
  // to sort by.
  check(f, {
               {"SELECT a, row_number() OVER () AS r FROM t GROUP BY a HAVING r > 1",
                "error[QUIVEL-T007]: invalid expression: HAVING cannot contain window functions"},
               {"SELECT a, row_number() OVER () FROM t GROUP BY a HAVING NULL",
                "error[QUIVEL-T001]: type mismatch at line 1, column 57: expected Boolean, found Null"},
               {"SELECT a, row_number() OVER () FROM t GROUP BY a QUALIFY NULL",
                "error[QUIVEL-T001]: type mismatch at line 1, column 58: expected Boolean, found Null"},
               {"SELECT a FROM t QUALIFY rank() OVER ()",
                "error[QUIVEL-T001]: type mismatch at line 1, column 25: expected Boolean, found BigInt"},
               {"SELECT a FROM t QUALIFY a > 1",
                "error[QUIVEL-T007]: invalid expression: QUALIFY requires at least one window function in the query "
                "block"},
               {"SELECT DISTINCT a, row_number() OVER () FROM t ORDER BY b",
                "error[QUIVEL-T007]: invalid expression: ORDER BY expression must appear in the SELECT projection "
                "for window queries"},
               {"SELECT a, row_number() OVER () FROM t FETCH FIRST 2 ROWS WITH TIES",
                "error[QUIVEL-T007]: invalid expression: FETCH ... WITH TIES requires ORDER BY"},
               {"SELECT rank() OVER w FROM t", "error[QUIVEL-T007]: invalid expression: named window 'w' is not defined"},
           });
}

// The hidden ORDER BY column is computed after the visible ones and
// dropped again above the sort, under the output's own names.
TEST(WindowedBlockTest, HiddenOrderColumns) {
  Blocks f;
  // Neither sort key is selected, so two hidden columns are needed, which also checks their
  // numbering and order.
  auto planned = f.plan("SELECT a, row_number() OVER () AS r FROM t ORDER BY b, c");
  ASSERT_TRUE(planned.has_value()) << planned.error();
  const auto* last = planned->get_if<lp::Project>();
  ASSERT_NE(last, nullptr);
  // Only positions 0 and 1 are read from the sorted row. The hidden columns sit at 2 and 3 and
  // disappear by not being listed here.
  EXPECT_EQ(clause_text::projection(last->projection), "__ordered__.a#0 AS a, __ordered__.r#1 AS r");
  // std::get throws when the node is of another kind, so a changed plan shape ends the test at
  // this point.
  const auto& sort = std::get<lp::Sort>(last->input->variant());
  EXPECT_EQ(clause_text::sort_keys(sort.order_by), "[__project__.__order_0#2, __project__.__order_1#3]");
  const auto& project = std::get<lp::Project>(sort.input->variant());
  // Visible columns keep the first positions, so adding hidden ones does not move them. The window
  // value is read at #4, just past t's four columns.
  EXPECT_EQ(clause_text::projection(project.projection),
            "t.a#0, __window__.__window_0#4 AS r, t.b#1 AS __order_0, t.c#2 AS __order_1");

  // A projection of all columns is spelled out first.
  auto star = f.plan("SELECT * FROM t QUALIFY row_number() OVER () = 1 ORDER BY a + 1");
  ASSERT_TRUE(star.has_value()) << star.error();
  // The nesting is Project over Sort over Project; the innermost one computes the sort expression.
  const auto& inner = std::get<lp::Project>(std::get<lp::Sort>(std::get<lp::Project>(star->variant()).input->variant())
                                                .input->variant());
  // The star expands to t's four columns and leaves out the window value that QUALIFY uses.
  // Listing them one by one gives __order_0 a place behind them, at position 4.
  EXPECT_EQ(clause_text::projection(inner.projection),
            "__window__.a#0, __window__.b#1, __window__.c#2, __window__.s#3, (t.a#0 Add 1) AS __order_0");
}

// ---- subqueries of a grouped block ----

// The sketch of the first SELECT-list column of the plan's Aggregate.
std::string first_with_subquery(const LogicalPlan& plan, std::size_t column) {
  // Follows first children down to the nearest Aggregate. The plan must have one on that path,
  // since the loop has no stop at a leaf. `column` counts from 0, and the Aggregate must list its
  // columns explicitly, as std::get throws for a star projection.
  const LogicalPlan* p = &plan;
  while (p->get_if<lp::Aggregate>() == nullptr) p = p->explain_children().front();
  const auto& columns = std::get<projection::Columns>(std::get<lp::Aggregate>(p->variant()).projection).columns;
  return grouped::sketch(columns.at(column).expr);
}

// The plan of the first subquery met in `e`, written out.
const LogicalPlan* subquery_plan(const TypedExpr& e) {
  // Only the outermost kind of `e` is examined; a subquery inside another operator, such as an
  // addition, gives nullptr. The returned pointer is borrowed from the plan reached through `e`.
  if (const auto* s = std::get_if<te::ScalarSubquery>(&e.kind)) return &*s->plan;
  if (const auto* s = std::get_if<te::Exists>(&e.kind)) return &*s->subquery;
  if (const auto* s = std::get_if<te::InSubquery>(&e.kind)) return &*s->subquery;
  return nullptr;
}

TEST(PlanClauseGroupedTest, SubqueriesSeeTheBlockThroughItsGroupKeys) {
  Blocks f;
  // The tested side of IN reads the key on the aggregate row.
  auto in = f.plan("SELECT b, b IN (SELECT k FROM u) FROM t GROUP BY b");
  ASSERT_TRUE(in.has_value()) << in.error();
  // Item 1 is the IN expression. Its left side is b as the only group key, #0, and not t.b#1 of
  // the input row.
  EXPECT_EQ(first_with_subquery(*in, 1), "__agg__.b#0 IN (subquery)");

  // Holds one predicate from deep inside the plan, where clause_text::Case would hold the whole
  // plan.
  struct Case {
    std::string_view sql;
    std::string filter;  // the subquery's Filter, or the error
  };
  // An outer key's position is u's width plus its index in GROUP BY: 2 + 0 for b alone, 2 + 1 for
  // b after a or c. Only the first case tells this apart from t's own numbering, where b is column
  // 1 and would also give 3. A count(*) selected first does not shift the keys, because aggregates
  // come after them.
  const std::vector<Case> cases = {
      // The outer row follows u's two columns: the key b stands first.
      {"SELECT b, EXISTS (SELECT 1 FROM u WHERE u.k = t.b) FROM t GROUP BY b", "(u.k#0 Eq t.b#2)"},
      {"SELECT a, b, (SELECT count(*) FROM u WHERE u.k = t.b) FROM t GROUP BY a, b", "(u.k#0 Eq t.b#3)"},
      {"SELECT count(*), EXISTS (SELECT 1 FROM u WHERE u.k = b) FROM t GROUP BY c, b", "(u.k#0 Eq t.b#3)"},
      {"SELECT EXISTS (SELECT 1 FROM u WHERE u.k = t.a) FROM t GROUP BY b", kNotGrouped},
      {"SELECT b FROM t GROUP BY b HAVING EXISTS (SELECT 1 FROM u WHERE u.k = t.a)", kNotGrouped},
      {"SELECT b FROM t GROUP BY b ORDER BY (SELECT max(k) FROM u WHERE u.k = a)", kNotGrouped},
      {"SELECT a IN (SELECT k FROM u) FROM t GROUP BY b", kNotGrouped},
  };
  for (const auto& c : cases) {
    auto planned = f.plan(c.sql);
    // For a statement that must fail, `filter` holds the message, and there is no plan to walk.
    if (!planned) {
      EXPECT_EQ(planned.error().message(), c.filter) << c.sql;
      continue;
    }
    const LogicalPlan* p = &*planned;
    while (p->get_if<lp::Aggregate>() == nullptr) p = p->explain_children().front();
    const auto& columns = std::get<projection::Columns>(std::get<lp::Aggregate>(p->variant()).projection).columns;
    // The last SELECT item is taken, so in a case that plans the subquery has to stand last in the
    // list.
    const LogicalPlan* sub = subquery_plan(columns.back().expr);
    ASSERT_NE(sub, nullptr) << c.sql;
    // The Filter may lie below other nodes, such as the Aggregate of count(*). The check for
    // children ends the walk at a leaf, and the assertion after it then reports the statement.
    while (sub->get_if<lp::Filter>() == nullptr && !sub->explain_children().empty()) {
      sub = sub->explain_children().front();
    }
    ASSERT_NE(sub->get_if<lp::Filter>(), nullptr) << c.sql;
    EXPECT_EQ(grouped::sketch(std::get<lp::Filter>(sub->variant()).predicate), c.filter) << c.sql;
  }

  // Inside an aggregate's argument a subquery reads the input row, below
  // the Aggregate node, where any column is there: t.c at u's width + 2.
  auto argument = f.plan("SELECT b, sum((SELECT count(*) FROM u WHERE u.k = t.c)) FROM t GROUP BY b");
  ASSERT_TRUE(argument.has_value()) << argument.error();
  const auto& aggregate = std::get<lp::Aggregate>(argument->variant());
  // The inner count(*) belongs to the subquery's own block, so the outer node has just the sum.
  ASSERT_EQ(aggregate.aggregates.size(), 1u);
  ASSERT_TRUE(aggregate.aggregates[0].arg.has_value());
  const LogicalPlan* sub = subquery_plan(*aggregate.aggregates[0].arg);
  ASSERT_NE(sub, nullptr);
  while (sub->get_if<lp::Filter>() == nullptr && !sub->explain_children().empty()) sub = sub->explain_children().front();
  ASSERT_NE(sub->get_if<lp::Filter>(), nullptr);
  // t.c is not a group key, so the same reference in the SELECT list would fail with kNotGrouped.
  // Here it resolves to 2 + 2 = 4.
  EXPECT_EQ(grouped::sketch(std::get<lp::Filter>(sub->variant()).predicate), "(u.k#0 Eq t.c#4)");
}

}  // namespace
}  // namespace quivel_sql
