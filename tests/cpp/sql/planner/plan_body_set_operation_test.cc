#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plan_body_fixture.h"

namespace quivel_sql::planning {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;

TEST(PlanBodySetOperationTest, ChainsFoldLeftToRight) {
  struct Case {
    std::string_view sql;
    std::string_view shape;
  };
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

TEST(PlanBodySetOperationTest, OperandsMustMatchExactly) {
  struct Case {
    std::string sql;
    std::string message;
    std::string_view link;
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
    std::string message = k.message;
    if (const auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, where(k.sql, k.link, k.nth));
    EXPECT_EQ(c.outcome(k.sql), message) << k.sql;
  }
}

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
  EXPECT_EQ(c.outcome("SELECT k FROM (SELECT a AS x FROM t UNION SELECT k FROM u) AS d"),
            "error[QUIVEL-C003]: column 'k' not found in table 'd' at line 1, column 8");
}

TEST(PlanBodySetOperationTest, LaterOperandsCorrelateWithTheEnclosingBlock) {
  QueryBodies c;
  const PlannedRelation r =
      c.planned("SELECT EXISTS (SELECT k FROM u UNION SELECT k FROM u WHERE k = t.b) FROM t");
  // Inside the right operand u's two columns come first: t.b is 2 + 1.
  EXPECT_NE(r.plan.debug_text().find("ColumnRef { table: \"t\", column: \"b\", column_index: 3 }"), std::string::npos)
      << r.plan.debug_text();
}

// Until ORDER BY and pagination over a chain are planned they are refused,
// never dropped: the rows of the whole chain would come out unordered or
// uncut.
TEST(PlanBodySetOperationTest, TailClausesAreRefusedForNow) {
  const struct {
    std::string_view sql;
    std::string_view at;
  } cases[] = {
      {"SELECT a FROM t UNION ALL SELECT k FROM u ORDER BY a LIMIT 5", "a LIMIT"},
      {"SELECT a FROM t UNION ALL SELECT k FROM u LIMIT 5", "5"},
      {"SELECT a FROM t UNION ALL SELECT k FROM u OFFSET 2", "2"},
      {"VALUES (1) UNION VALUES (2) ORDER BY column1", "column1"},
  };
  QueryBodies c;
  for (const auto& k : cases) {
    const PlannerError e = c.failure(k.sql);
    const auto* f = e.get_if<PlannerError::UnsupportedFeature>();
    ASSERT_NE(f, nullptr) << k.sql << ": " << e.message();
    EXPECT_EQ(f->expected_in, planner::kLaterPlannerIssue) << k.sql;
    EXPECT_EQ(f->pos, position_of(k.sql, k.at)) << k.sql;
  }
}

TEST(PlanBodySetOperationTest, QueryBodyEntryPlansEitherKindWithoutOuterScopes) {
  QueryBodies c;
  const ast::Statement& values = c.statement("VALUES (1) UNION ALL SELECT a FROM t");
  auto planned = c.planner.plan_query_body_relation(ast::QueryBody(std::get<ast::Values>(values.kind)), CteMap{});
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(shape(planned->plan), "UnionAll(Values, Scan t)");
  const ast::Statement& select = c.statement("SELECT t.a");
  auto refused = c.planner.plan_query_body_relation(ast::QueryBody(std::get<ast::Select>(select.kind)), CteMap{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get_if<PlannerError::TableNotFound>(), nullptr) << refused.error();
}

}  // namespace
}  // namespace quivel_sql::planning
