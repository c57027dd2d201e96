#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plan_body_fixture.h"
#include "sql/planner/query_body.h"

namespace quivel_sql::planning {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;

const ast::Select& select_of(const ast::Statement& s) {
  static const ast::Select none;
  const auto* select = std::get_if<ast::Select>(&s.kind);
  EXPECT_NE(select, nullptr);
  return select != nullptr ? *select : none;
}

// ---- the reference counters ----

TEST(PlanBodyReferenceCountTest, CountsTableItemsOfFromListsOperandsAndNestedDefinitions) {
  struct Case {
    std::string_view sql;
    std::string_view name;
    std::size_t in_body;
    std::size_t direct;
  };
  const Case cases[] = {
      {"SELECT * FROM t AS t1 JOIN (SELECT * FROM t) AS s ON true", "t", 2, 1},
      {"SELECT * FROM t JOIN t AS x ON true JOIN u ON true", "t", 2, 2},
      {"SELECT * FROM t, u, t", "t", 2, 2},
      // Expressions are never entered.
      {"SELECT * FROM t WHERE a IN (SELECT a FROM t)", "t", 1, 1},
      {"SELECT (SELECT 1 FROM t) FROM u ORDER BY (SELECT 1 FROM t)", "t", 0, 0},
      {"SELECT a FROM u GROUP BY a HAVING count(*) > (SELECT 1 FROM t)", "t", 0, 0},
      // Operands count, but only for the whole body.
      {"SELECT * FROM u UNION SELECT * FROM t EXCEPT SELECT * FROM t", "t", 2, 0},
      {"SELECT * FROM (VALUES (1)) AS v UNION SELECT * FROM t", "t", 1, 0},
      // A nested WITH that redefines the name hides nothing.
      {"WITH t AS (SELECT * FROM t) SELECT * FROM t", "t", 2, 1},
      {"SELECT * FROM (WITH w AS (SELECT * FROM t) SELECT * FROM w) AS d", "t", 1, 0},
      // Names compare byte for byte after the front end folds them.
      {"SELECT * FROM T, \"T\"", "t", 1, 1},
      {"SELECT * FROM u, generate_series(1, 3)", "generate_series", 0, 0},
  };
  BodyPlanning p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const ast::Statement& s = p.statement(c.sql);
    const ast::Select& select = select_of(s);
    EXPECT_EQ(planner::select_table_reference_count(select, c.name), c.in_body);
    EXPECT_EQ(planner::query_body_table_reference_count(ast::QueryBody(select), c.name), c.in_body);
    EXPECT_EQ(planner::direct_from_reference_count(select.from, c.name), c.direct);
  }
}

TEST(PlanBodyReferenceCountTest, ValuesBodiesCountTheirOperandsAndDefinitionsOnly) {
  BodyPlanning p;
  const struct {
    std::string_view sql;
    std::size_t count;
  } cases[] = {
      {"VALUES (1) UNION SELECT a FROM t", 1},
      {"WITH w AS (SELECT * FROM t) VALUES (1)", 1},
      // The rows are expressions.
      {"VALUES ((SELECT a FROM t))", 0},
  };
  for (const auto& c : cases) {
    const auto* values = std::get_if<ast::Values>(&p.statement(c.sql).kind);
    ASSERT_NE(values, nullptr) << c.sql;
    EXPECT_EQ(planner::query_body_table_reference_count(ast::QueryBody(*values), "t"), c.count) << c.sql;
  }
}

TEST(PlanBodyReferenceCountTest, DependencyCycles) {
  const struct {
    std::string_view sql;
    bool cycle;
  } cases[] = {
      {"WITH a AS (SELECT 1) SELECT 1", false},
      {"WITH a AS (SELECT * FROM a) SELECT 1", true},
      {"WITH a AS (SELECT 1), b AS (SELECT * FROM a) SELECT 1", false},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT 1", true},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM c), c AS (SELECT * FROM a) SELECT 1", true},
      {"WITH a AS (SELECT 1), b AS (SELECT * FROM c), c AS (SELECT * FROM c) SELECT 1", true},
      // A node reached twice is not a cycle: a chain and a diamond.
      {"WITH a AS (SELECT * FROM b), b AS (SELECT 1), c AS (SELECT * FROM a, b) SELECT 1", false},
      {"WITH a AS (SELECT * FROM b, c), b AS (SELECT * FROM d), c AS (SELECT * FROM d), d AS (SELECT 1) SELECT 1",
       false},
      // Only table items count.
      {"WITH a AS (SELECT 1 WHERE EXISTS (SELECT 1 FROM a)) SELECT 1", false},
  };
  BodyPlanning p;
  for (const auto& c : cases) {
    const ast::Select& select = select_of(p.statement(c.sql));
    ASSERT_TRUE(select.with.has_value()) << c.sql;
    EXPECT_EQ(planner::cte_dependency_cycle(select.with->ctes), c.cycle) << c.sql;
  }
  EXPECT_FALSE(planner::cte_dependency_cycle({}));
}

// ---- WITH ----

TEST(PlanBodyWithTest, ClauseErrors) {
  const std::string t007 = "error[QUIVEL-T007]: invalid expression: ";
  struct Case {
    std::string sql;
    std::string message;
  };
  std::vector<Case> cases = {
      {"WITH a AS (SELECT 1 AS v), a AS (SELECT 2) SELECT * FROM a",
       t007 + "common table expression 'a' is defined more than once"},
      // Before any definition is planned.
      {"WITH a AS (SELECT nope FROM missing), b AS (SELECT 1), a AS (SELECT 2) SELECT * FROM a",
       t007 + "common table expression 'a' is defined more than once"},
      {"WITH RECURSIVE a AS (SELECT * FROM a), a AS (SELECT 2) SELECT * FROM a",
       t007 + "common table expression 'a' is defined more than once"},
      // The list's length first, then its names.
      {"WITH c(x, y) AS (SELECT 1) SELECT * FROM c",
       "error[QUIVEL-T009]: common table expression 'c' declares 2 column names but its query returns 1 columns at @"},
      {"WITH c(x, x) AS (SELECT 1) SELECT * FROM c",
       "error[QUIVEL-T009]: common table expression 'c' declares 2 column names but its query returns 1 columns at @"},
      {"WITH c(x, y, x, y) AS (SELECT 1, 2, 3, 4) SELECT * FROM c",
       "error[QUIVEL-T010]: common table expression 'c' declares column 'x' more than once at @"},
      // The definition's own names stay without a list, repeated or not;
      // through the list the old names are gone.
      {"WITH c(p) AS (SELECT a FROM t) SELECT a FROM c",
       "error[QUIVEL-C003]: column 'a' not found in table 'c' at line 1, column 39"},
      // A definition sees only what is written before it.
      {"WITH b AS (SELECT * FROM later), later AS (SELECT 2) SELECT * FROM b",
       "error[QUIVEL-C001]: table 'later' not found at line 1, column 26"},
      // No enclosing block's columns, even inside a subquery.
      {"SELECT (WITH c AS (SELECT t.a AS x) SELECT x FROM c) FROM t",
       "error[QUIVEL-C001]: table 't' not found at line 1, column 27"},
      // Errors of a body come through unchanged.
      {"WITH c AS (VALUES (1), ('x')) SELECT * FROM c",
       "error[QUIVEL-T001]: type mismatch at line 1, column 25: expected Integer, found Text"},
  };
  QueryBodies b;
  for (auto& c : cases) {
    // The column-list errors stand at the expression's start.
    if (const auto at = c.message.find('@'); at != std::string::npos) c.message.replace(at, 1, where(c.sql, "c("));
    EXPECT_EQ(b.outcome(c.sql), c.message) << c.sql;
  }
}

TEST(PlanBodyWithTest, DefinitionsAndReferences) {
  struct Case {
    std::string_view sql;
    std::string_view shape;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"WITH c(p) AS (SELECT a FROM t) SELECT p FROM c", "Project(Project(Scan t))", {"p"}},
      {"WITH c AS (SELECT a, a FROM t) SELECT * FROM c", "Project(Project(Scan t))", {"a", "a"}},
      // A CTE hides the catalog table of its name.
      {"WITH t AS (SELECT 'x' AS z) SELECT z FROM t", "Project(Project(Scan __literal__))", {"z"}},
      // A plain WITH that names itself reads the table of that name.
      {"WITH t AS (SELECT a + 1 AS a FROM t) SELECT a FROM t", "Project(Project(Scan t))", {"a"}},
      // Each definition sees the ones before it.
      {"WITH a AS (SELECT k FROM u), b AS (SELECT k FROM a) SELECT * FROM b", "Project(Project(Project(Project(Scan u))))",
       {"k"}},
      // An inner definition of `a` reads the outer `a`, and its block the
      // inner one: six projections deep.
      {"WITH a AS (SELECT 1 AS v) SELECT * FROM (WITH a AS (SELECT v + 1 AS v FROM a) SELECT * FROM a) AS s",
       "Project(Project(Project(Project(Project(Project(Scan __literal__))))))",
       {"v"}},
      // An inner CTE hides the outer one only inside its block.
      {"WITH c AS (SELECT 1 AS x) SELECT * FROM (WITH c AS (SELECT 'a' AS y) SELECT * FROM c) AS s, c",
       "Project(Join(Project(Project(Project(Scan __literal__))), Project(Scan __literal__)))",
       {"y", "x"}},
      {"WITH v AS (VALUES (1, 'x')) SELECT column2 FROM v", "Project(Project(Values))", {"column2"}},
      {"WITH c AS (SELECT 1 AS n) VALUES (2)", "Values", {"column1"}},
      {"WITH c AS (SELECT 1 AS n) SELECT * FROM (WITH d AS (SELECT n FROM c) VALUES (3)) AS x",
       "Project(Project(Values))",
       {"column1"}},
      // A RECURSIVE clause without a cycle takes the ordinary road.
      {"WITH RECURSIVE a AS (SELECT 1 AS n), b AS (SELECT * FROM a) SELECT * FROM b",
       "Project(Project(Project(Project(Scan __literal__))))",
       {"n"}},
      // A self-reference in a WHERE subquery is no cycle: the name reads
      // the catalog table.
      {"WITH RECURSIVE t AS (SELECT k FROM u WHERE k IN (SELECT a FROM t)) SELECT * FROM t",
       "Project(Project(Filter(Scan u)))",
       {"k"}},
  };
  QueryBodies b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const PlannedRelation r = b.planned(c.sql);
    EXPECT_EQ(shape(r.plan), c.shape);
    EXPECT_EQ(names_of(r.output_columns), c.columns);
  }
}

TEST(PlanBodyWithTest, SelfReferenceInASubqueryReadsTheCatalogTable) {
  QueryBodies b;
  const PlannedRelation r =
      b.planned("WITH RECURSIVE t AS (SELECT k FROM u WHERE k IN (SELECT a FROM t)) SELECT * FROM t");
  EXPECT_NE(r.plan.debug_text().find("Scan { table: \"t\""), std::string::npos) << r.plan.debug_text();
}

TEST(PlanBodyWithTest, EveryReferenceGetsItsOwnCopyUnderItsAlias) {
  QueryBodies b;
  const PlannedRelation r = b.planned("WITH c AS (SELECT a FROM t) SELECT y.a, x.a FROM c AS x, c AS y");
  EXPECT_EQ(shape(r.plan), "Project(Join(Project(Scan t), Project(Scan t)))");
  const auto* project = r.plan.get_if<lp::Project>();
  ASSERT_NE(project, nullptr);
  const auto& columns = std::get<projection::Columns>(project->projection).columns;
  ASSERT_EQ(columns.size(), 2u);
  const auto& y = std::get<typed_expr::ColumnRef>(columns[0].expr.kind);
  const auto& x = std::get<typed_expr::ColumnRef>(columns[1].expr.kind);
  EXPECT_EQ(y.table, "y");
  EXPECT_EQ(y.column_index, 1u);
  EXPECT_EQ(x.table, "x");
  EXPECT_EQ(x.column_index, 0u);
  const auto& join = std::get<lp::Join>(project->input->variant());
  EXPECT_NE(&*join.left, &*join.right);
}

TEST(PlanBodyWithTest, AClauseSharesTheOuterPlansAndAddsItsOwn) {
  QueryBodies b;
  CteMap outer;
  outer.emplace("o", std::make_shared<const PlannedRelation>(b.planned("SELECT k FROM u")));
  const ast::Select& select = select_of(b.statement("WITH c AS (SELECT k FROM o), o AS (SELECT 1 AS z) SELECT 1"));
  auto planned = b.planner.plan_with_clause(select.with, outer);
  ASSERT_TRUE(planned.has_value()) << planned.error();
  ASSERT_EQ(planned->size(), 2u);
  // `c` read the outer `o`; the clause's own `o` replaces it from then on.
  EXPECT_EQ(shape(planned->at("c")->plan), "Project(Project(Scan u))");
  EXPECT_EQ(shape(planned->at("o")->plan), "Scan __literal__");
  EXPECT_EQ(types_of(planned->at("c")->output_columns), (std::vector<std::string>{"INTEGER"}));
  // The incoming map is left as it was.
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(shape(outer.at("o")->plan), "Scan u");

  // An outer entry the clause does not redefine is shared, not copied.
  const ast::Select& other = select_of(b.statement("WITH c AS (SELECT 1) SELECT 1"));
  auto shared = b.planner.plan_with_clause(other.with, outer);
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_EQ(shared->at("o").get(), outer.at("o").get());

  // Without a clause, the map in force.
  auto none = b.planner.plan_with_clause(std::nullopt, outer);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->at("o").get(), outer.at("o").get());
}

TEST(PlanBodyWithTest, PlanningTwiceGivesTheSamePlan) {
  QueryBodies b;
  const char* sql = "WITH c(x) AS (SELECT a FROM t WHERE b > 0) SELECT * FROM c AS p, c AS q WHERE p.x = q.x";
  auto first = b.plan(sql);
  auto second = b.plan(sql);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->debug_text(), second->debug_text());
}

}  // namespace
}  // namespace quivel_sql::planning
