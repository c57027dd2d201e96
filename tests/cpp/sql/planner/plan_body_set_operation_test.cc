/*
 * Checks how UNION, INTERSECT and EXCEPT chains are planned, from the shape of the tree down to
 * names, types and column indexes. SQL goes through the fixture, whose outcome() yields the plan's
 * shape on success and the error text on failure, so one table can hold both. Where the shape
 * leaves too much out, planned() hands over the relation and the test walks its nodes, scopes and
 * output columns. The last test calls the planner directly, with a parsed body and an empty CTE
 * map.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plan_body_fixture.h"

namespace quivel_sql::planning {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;

// Operators of equal rank nest to the left: `t EXCEPT u UNION t` plans Except(t, u) first and
// makes it the left input of Union. INTERSECT binds tighter, so in `t EXCEPT ALL u INTERSECT ALL
// t` the whole intersection becomes the right input. Another grouping could return different rows.
TEST(PlanBodySetOperationTest, ChainsFoldLeftToRight) {
  struct Case {
    std::string_view sql;
    std::string_view shape;
  };
  // A plain column list over a single table shows as a bare Scan, and a SELECT without FROM scans
  // `__literal__`. The Project in the join case belongs to that operand, not to the set operation.
  const Case cases[] = {
      {"SELECT a FROM t UNION SELECT k FROM u", "Union(Scan t, Scan u)"},
      {"SELECT a FROM t UNION ALL SELECT k FROM u", "UnionAll(Scan t, Scan u)"},
      {"SELECT a FROM t EXCEPT SELECT k FROM u UNION SELECT b FROM t", "Union(Except(Scan t, Scan u), Scan t)"},
      {"SELECT a FROM t EXCEPT ALL SELECT k FROM u INTERSECT ALL SELECT b FROM t",
       "ExceptAll(Scan t, IntersectAll(Scan u, Scan t))"},
      // The front end nests INTERSECT into the operand it binds to.
      {"SELECT 1 AS a UNION SELECT 2 INTERSECT SELECT 3",
       "Union(Scan __literal__, Intersect(Scan __literal__, Scan __literal__))"},
      {"SELECT 1 INTERSECT SELECT 2 UNION SELECT 3",
       "Union(Intersect(Scan __literal__, Scan __literal__), Scan __literal__)"},
      // VALUES on either side.
      {"SELECT a FROM t UNION ALL VALUES (1), (2)", "UnionAll(Scan t, Values)"},
      {"VALUES (1) EXCEPT SELECT a FROM t", "Except(Values, Scan t)"},
      // The first operand keeps its own clauses.
      {"SELECT a FROM t WHERE b > 0 UNION SELECT k FROM u", "Union(Filter(Scan t), Scan u)"},
      {"SELECT a FROM t, u UNION SELECT k FROM u", "Union(Project(Join(Scan t, Scan u)), Scan u)"},
      // A WITH clause is in force for every operand.
      {"WITH c AS (SELECT 1 AS n) SELECT n FROM c UNION SELECT n FROM c",
       "Union(Project(Project(Scan __literal__)), Project(Project(Scan __literal__)))"},
  };
  QueryBodies c;
  for (const auto& k : cases) EXPECT_EQ(c.outcome(k.sql), k.shape) << k.sql;
}

// Operand types must be equal, with no widening: Integer against BigInt fails in either order, and
// so does NULL against Integer, though the rows of one VALUES list accept such pairs. Expected
// names the left side's type and found the right side's. Parameters count too, so DECIMAL(5,2) and
// DECIMAL(6,2) clash although the text prints Decimal for both.
TEST(PlanBodySetOperationTest, OperandsMustMatchExactly) {
  struct Case {
    std::string sql;
    std::string message;
    // Text in the SQL whose position the message must give; empty where the message has no
    // position.
    std::string_view link;
    // Zero-based occurrence of `link`: 1 picks the second UNION, which brings in the operand of
    // the wrong width.
    std::size_t nth = 0;
  };
  const std::string t001 = "error[QUIVEL-T001]: type mismatch at ";
  const Case cases[] = {
      {"SELECT 1 UNION SELECT 1, 2", "error[QUIVEL-T008]: set operation column count mismatch: left 1, right 2 at @",
       "UNION"},
      // Against the first operand's width, at the link that brings it.
      {"SELECT 1 UNION SELECT 2 UNION SELECT 3, 4",
       "error[QUIVEL-T008]: set operation column count mismatch: left 1, right 2 at @", "UNION", 1},
      {"SELECT a FROM t UNION SELECT CAST(1 AS BIGINT)", t001 + "@: expected Integer, found BigInt", "UNION"},
      {"SELECT CAST(1 AS BIGINT) UNION SELECT a FROM t", t001 + "@: expected BigInt, found Integer", "UNION"},
      {"SELECT CAST(1 AS DECIMAL(5,2)) UNION SELECT CAST(1 AS DECIMAL(6,2))",
       t001 + "@: expected Decimal, found Decimal", "UNION"},
      {"SELECT a FROM t UNION SELECT NULL", t001 + "@: expected Integer, found Null", "UNION"},
      {"SELECT NULL UNION SELECT a FROM t", t001 + "@: expected Null, found Integer", "UNION"},
      {"SELECT a, s FROM t INTERSECT SELECT k, k FROM u", t001 + "@: expected Text, found Integer", "INTERSECT"},
      {"VALUES (1) UNION SELECT 'a'", t001 + "@: expected Integer, found Text", "UNION"},
      // An operand's own errors come first.
      {"SELECT 1 UNION SELECT nope, 2", "error[QUIVEL-C003]: column 'nope' not found in table '__literal__' at @",
       "nope"},
      {"SELECT DISTINCT ON (a) a FROM t UNION SELECT 1",
       "error[QUIVEL-F001]: feature 'DISTINCT ON combined with UNION, INTERSECT, or EXCEPT' is not supported in this "
       "version. Expected in a future version",
       ""},
  };
  QueryBodies c;
  for (const auto& k : cases) {
    // A copy, since the table is const. Its `@` gives way to the real position; a message without
    // one, such as the DISTINCT ON case, is compared as written.
    std::string message = k.message;
    if (const auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, where(k.sql, k.link, k.nth));
    EXPECT_EQ(c.outcome(k.sql), message) << k.sql;
  }
}

// Names and types come from the first operand alone: `k` and `v` of the second leave no trace. The
// single scope at offset 0 is what an ORDER BY over the chain resolves against.
TEST(PlanBodySetOperationTest, TheResultIsTheFirstOperandsColumnsUnderOneLiteralScope) {
  QueryBodies c;
  const PlannedRelation r = c.planned("SELECT a AS x, s FROM t UNION SELECT k, v FROM u");
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"x", "s"}));
  EXPECT_EQ(types_of(r.output_columns), (std::vector<std::string>{"INTEGER", "TEXT"}));
  ASSERT_EQ(r.scopes.size(), 1u);
  EXPECT_EQ(r.scopes[0].table->name, "__literal__");
  EXPECT_EQ(r.scopes[0].column_offset, 0u);
  EXPECT_EQ(names_of(r.scopes[0].table->columns), (std::vector<std::string>{"x", "s"}));
  const auto* op = r.plan.get_if<lp::SetOperation>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, lp::SetOperator::Union);
  EXPECT_FALSE(op->all);

  // An enclosing block sees the result by the first operand's names.
  EXPECT_EQ(c.outcome("SELECT x FROM (SELECT a AS x FROM t UNION SELECT k FROM u) AS d"),
            "Project(Project(Union(Scan t, Scan u)))");
  // `k` exists in the second operand only, so `d` has no such column. Column 8 is the selected
  // `k`, right after `SELECT` and a space.
  EXPECT_EQ(c.outcome("SELECT k FROM (SELECT a AS x FROM t UNION SELECT k FROM u) AS d"),
            "error[QUIVEL-C003]: column 'k' not found in table 'd' at line 1, column 8");
}

// The outer row must be visible in the second operand as well as the first; otherwise `t.b` would
// name an unknown table there.
TEST(PlanBodySetOperationTest, LaterOperandsCorrelateWithTheEnclosingBlock) {
  QueryBodies c;
  // Shapes leave out plans that sit inside expressions, as this EXISTS does, so the column index
  // is looked for in the debug text.
  const PlannedRelation r =
      c.planned("SELECT EXISTS (SELECT k FROM u UNION SELECT k FROM u WHERE k = t.b) FROM t");
  // Inside the right operand u's two columns come first: t.b is 2 + 1.
  EXPECT_NE(r.plan.debug_text().find("ColumnRef { table: \"t\", column: \"b\", column_index: 3 }"), std::string::npos)
      << r.plan.debug_text();
}

// ORDER BY, LIMIT, OFFSET and FETCH close the whole chain (or VALUES
// list), never its last operand, and ORDER BY sees only the result's
// names, through its one "__literal__" scope.
TEST(PlanBodySetOperationTest, TailClausesApplyToTheWholeResult) {
  struct Case {
    std::string_view sql;
    std::string expected;  // the plan's shape, or the exact message
  };
  const std::string t007 = "error[QUIVEL-T007]: invalid expression: ";
  // Sort goes below Limit, so rows are ordered before they are cut. LIMIT, OFFSET and FETCH lead
  // to the same Limit node, even OFFSET alone.
  const Case cases[] = {
      {"SELECT a FROM t UNION ALL SELECT k FROM u ORDER BY a LIMIT 5", "Limit(Sort(UnionAll(Scan t, Scan u)))"},
      {"SELECT a FROM t UNION ALL SELECT k FROM u LIMIT 5", "Limit(UnionAll(Scan t, Scan u))"},
      {"SELECT a FROM t UNION ALL SELECT k FROM u OFFSET 2", "Limit(UnionAll(Scan t, Scan u))"},
      {"SELECT a FROM t EXCEPT SELECT k FROM u ORDER BY a DESC", "Sort(Except(Scan t, Scan u))"},
      {"VALUES (1) UNION VALUES (2) ORDER BY column1", "Sort(Union(Values, Values))"},
      {"VALUES (3), (1) ORDER BY column1 LIMIT 1", "Limit(Sort(Values))"},
      {"VALUES (3), (1) FETCH FIRST 1 ROWS WITH TIES", t007 + "FETCH ... WITH TIES requires ORDER BY"},
      {"SELECT a FROM t UNION SELECT k FROM u FETCH FIRST 3 ROWS WITH TIES",
       t007 + "FETCH ... WITH TIES requires ORDER BY"},
      {"SELECT a FROM t UNION SELECT k FROM u ORDER BY a FETCH FIRST 3 ROWS WITH TIES",
       "Limit(Sort(Union(Scan t, Scan u)))"},
      // The first operand's alias is the result's column name ...
      {"SELECT a AS x FROM t UNION SELECT k FROM u ORDER BY x", "Sort(Union(Scan t, Scan u))"},
      // ... and its input columns are out of reach.
      {"SELECT a AS x FROM t UNION SELECT k FROM u ORDER BY a",
       "error[QUIVEL-C003]: column 'a' not found in table '__literal__' at line 1, column 53"},
      {"SELECT a AS x FROM t UNION SELECT k FROM u ORDER BY t.a",
       "error[QUIVEL-C001]: table 't' not found at line 1, column 53"},
      {"SELECT a FROM t UNION SELECT k FROM u LIMIT -1", t007 + "LIMIT must not be negative"},
      // Nothing above the chain computes aggregates or windows.
      {"SELECT a FROM t UNION SELECT k FROM u ORDER BY count(*)",
       t007 + "aggregate functions are not allowed in ORDER BY over UNION, INTERSECT, EXCEPT or VALUES"},
      {"VALUES (1) ORDER BY row_number() OVER ()",
       t007 + "window functions are not allowed in ORDER BY over UNION, INTERSECT, EXCEPT or VALUES"},
  };
  QueryBodies c;
  for (const auto& k : cases) EXPECT_EQ(c.outcome(k.sql), k.expected) << k.sql;

  // The shape shows no counts, direction or keys, so this plan is walked from the root down:
  // Limit, then Sort, then the sort key.
  const PlannedRelation r = c.planned("SELECT a FROM t UNION ALL SELECT k FROM u ORDER BY a DESC LIMIT 5 OFFSET 1");
  const auto* limit = r.plan.get_if<lp::Limit>();
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->limit, 5u);
  EXPECT_EQ(limit->offset, 1u);
  const auto* sort = limit->input->get_if<lp::Sort>();
  ASSERT_NE(sort, nullptr);
  ASSERT_EQ(sort->order_by.size(), 1u);
  EXPECT_FALSE(sort->order_by[0].asc);
  // The key must point into the result's scope, column 0 of `__literal__`, and not at `t`, which
  // supplies only some of the rows.
  const auto* key = std::get_if<typed_expr::ColumnRef>(&sort->order_by[0].expr.kind);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->table, "__literal__");
  EXPECT_EQ(key->column, "a");
  EXPECT_EQ(key->column_index, 0u);
  // The result still has its one scope and the first operand's columns.
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"a"}));
  ASSERT_EQ(r.scopes.size(), 1u);
  EXPECT_EQ(r.scopes[0].table->name, "__literal__");

  // WITH TIES ties on the Sort's keys.
  const PlannedRelation ties = c.planned("VALUES (3), (1) ORDER BY column1 FETCH FIRST 1 ROWS WITH TIES");
  const auto* tied = ties.plan.get_if<lp::Limit>();
  ASSERT_NE(tied, nullptr);
  // `ties` is an optional, so it must be known to hold a value before it is dereferenced.
  ASSERT_TRUE(tied->ties.has_value());
  ASSERT_EQ(tied->ties->size(), 1u);
  EXPECT_EQ(std::get<typed_expr::ColumnRef>(tied->ties->front().expr.kind).column, "column1");
}

// This entry point takes a body that starts with VALUES or with SELECT. The VALUES body carries
// its UNION ALL operand along, as the planned shape shows.
TEST(PlanBodySetOperationTest, QueryBodyEntryPlansEitherKindWithoutOuterScopes) {
  QueryBodies c;
  const ast::Statement& values = c.statement("VALUES (1) UNION ALL SELECT a FROM t");
  auto planned = c.planner.plan_query_body_relation(ast::QueryBody(std::get<ast::Values>(values.kind)), CteMap{});
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(shape(planned->plan), "UnionAll(Values, Scan t)");
  // With no FROM and no enclosing block, nothing can supply `t`, so the name must fail as a
  // missing table.
  const ast::Statement& select = c.statement("SELECT t.a");
  auto refused = c.planner.plan_query_body_relation(ast::QueryBody(std::get<ast::Select>(select.kind)), CteMap{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get_if<PlannerError::TableNotFound>(), nullptr) << refused.error();
}

}  // namespace
}  // namespace quivel_sql::planning
