/*
 * Plans single statements from SQL text and checks the resulting tree of logical nodes, or the
 * exact error when the planner refuses. Each test builds its own Blocks, so a table added in one
 * test is not seen by another. Tests of a tree walk down from the returned root by node type;
 * tests of refusals mostly compare the string from explain, which is the error's message when
 * planning fails. Where the parser would not accept the wanted statement, the test puts it
 * together as an AST and calls the planner directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planning_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;
using planning::Planning;

// t and u share no column name, so a query over both can write a, k or v unqualified. Column order
// matters too: the correlated-reference test counts on k being u's column 0 and b being t's column
// 1.
struct Blocks : Planning {
  Blocks() {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"s", RT::Text{}}});
    table("u", {{"k", RT::Integer{}}, {"v", RT::Text{}}});
  }
};

// The node kinds from the top of a single-input plan down to its leaf.
std::vector<std::string> spine(const LogicalPlan& plan) {
  std::vector<std::string> kinds;
  const LogicalPlan* node = &plan;
  // Steps through Filter, Project and Explain only. A node of another kind has its name recorded
  // and ends the walk, so a join would be the last entry, with its inputs left out.
  while (node != nullptr) {
    kinds.emplace_back(node->node_name());
    const LogicalPlan* next = nullptr;
    if (const auto* f = node->get_if<lp::Filter>()) next = &*f->input;
    if (const auto* p = node->get_if<lp::Project>()) next = &*p->input;
    if (const auto* e = node->get_if<lp::Explain>()) next = &*e->input;
    node = next;
  }
  return kinds;
}

TEST(PlanBlockTest, StatementEntry) {
  Blocks b;
  auto explain = b.plan("EXPLAIN SELECT 1");
  ASSERT_TRUE(explain.has_value()) << explain.error().message();
  const auto* e = explain->get_if<lp::Explain>();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->analyze);
  EXPECT_EQ(e->format, ast::ExplainFormat::Text);
  EXPECT_TRUE(e->input->is<lp::Scan>());

  auto analyze = b.plan("EXPLAIN ANALYZE SELECT a FROM t");
  ASSERT_TRUE(analyze.has_value()) << analyze.error().message();
  EXPECT_TRUE(analyze->get_if<lp::Explain>()->analyze);

  // The parser takes no EXPLAIN of an EXPLAIN; a statement built so nests.
  auto parsed = Parser::parse_sql("EXPLAIN SELECT 1");
  ASSERT_TRUE(parsed.has_value());
  // The outer EXPLAIN is built with JSON format around a parsed one whose format is Text, so the
  // format read from the root tells which of the two came out on top.
  ast::Statement twice{ast::statement_kind::Explain{true, ast::ExplainFormat::Json,
                                                    ast::StatementBox(parsed->front())},
                       parsed->front().span};
  auto nested = b.planner.plan(twice);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(spine(*nested), (std::vector<std::string>{"Explain", "Explain", "Scan"}));
  EXPECT_EQ(nested->get_if<lp::Explain>()->format, ast::ExplainFormat::Json);
}

TEST(PlanBlockTest, RefusedStatements) {
  const std::string refusal =
      "error[QUIVEL-F001]: feature 'statement kind for the generic SQL planner' is not supported in this version. "
      "Expected in a statement-specific planner";
  Blocks b;
  for (const char* sql : {"COMMIT", "BEGIN", "ROLLBACK", "SAVEPOINT s", "RELEASE SAVEPOINT s",
                          "ROLLBACK TO SAVEPOINT s"}) {
    EXPECT_EQ(b.explain(sql), refusal) << sql;
  }
  // The refusal of EXPLAIN's statement is positioned at that statement
  // (the parser takes no EXPLAIN BEGIN; a statement built so is refused).
  auto begin = Parser::parse_sql("SELECT 1;\n  BEGIN");
  ASSERT_TRUE(begin.has_value() && begin->size() == 2);
  const ast::Statement explain{ast::statement_kind::Explain{false, ast::ExplainFormat::Text,
                                                            ast::StatementBox(begin->back())},
                               ast::Span{}};
  auto inner = b.planner.plan(explain);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), refusal);
  const auto* f = std::get_if<PlannerError::UnsupportedFeature>(&inner.error().variant());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->pos, (SourcePosition{2, 3}));
}

TEST(PlanBlockTest, NameResolution) {
  Blocks b;
  auto other = catalog::TableMetadata::create("elsewhere", {catalog::ColumnMetadata::create("Id", RT::Integer{})});
  // The table is created in the shared catalog, yet under another namespace, so a lookup by its
  // bare name must fail while t is found.
  other.namespace_name = "sales";
  ASSERT_TRUE(b.shared.create_table(other).has_value());
  auto missing = b.planner.name_resolver().resolve_table("elsewhere", 2, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "error[QUIVEL-C001]: table 'elsewhere' not found at line 2, column 3");
  auto found = b.planner.name_resolver().resolve_table("t", 1, 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->name, "t");

  // resolve_column is given the metadata itself, so it works on a table that resolve_table could
  // not reach. Names are matched by case: 'id' misses the column 'Id'. The line and column passed
  // in reappear in the message.
  auto id = NameResolver::resolve_column(other, "id", 4, 5);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "error[QUIVEL-C003]: column 'id' not found in table 'elsewhere' at line 4, column 5");
  EXPECT_TRUE(NameResolver::resolve_column(other, "Id", 4, 5).has_value());
}

TEST(PlanBlockTest, SelectWithoutFromIsOneLiteralScan) {
  Blocks b;
  auto plan = b.plan("SELECT 1");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto* scan = plan->get_if<lp::Scan>();
  ASSERT_NE(scan, nullptr) << plan->explain_text();
  EXPECT_EQ(scan->table, "__literal__");
  EXPECT_TRUE(std::holds_alternative<projection::Columns>(scan->projection));
}

TEST(PlanBlockTest, FilterOverTheScanCarryingTheSelectList) {
  Blocks b;
  auto plan = b.plan("SELECT a FROM t WHERE b > 0");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(spine(*plan), (std::vector<std::string>{"Filter", "Scan"}));
  // The select list sits below the Filter, in the Scan's projection. It lists only a, although the
  // predicate above reads b.
  const auto& scan = std::get<lp::Scan>(plan->get_if<lp::Filter>()->input->variant());
  EXPECT_EQ(scan.table, "t");
  const auto* columns = std::get_if<projection::Columns>(&scan.projection);
  ASSERT_NE(columns, nullptr);
  ASSERT_EQ(columns->columns.size(), 1u);
  EXPECT_EQ(std::get<typed_expr::ColumnRef>(columns->columns[0].expr.kind).column, "a");
}

TEST(PlanBlockTest, JoinGetsAProjectOnTop) {
  Blocks b;
  auto plan = b.plan("SELECT a, v FROM t, u WHERE a = k");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // Over two tables the select list gets a Project of its own, above the WHERE filter, where the
  // single-table plan kept it in the Scan. The node under the Filter is not checked here.
  ASSERT_TRUE(plan->is<lp::Project>()) << plan->explain_text();
  EXPECT_TRUE(plan->get_if<lp::Project>()->input->is<lp::Filter>());
}

TEST(PlanBlockTest, OutputRelation) {
  Blocks b;
  const auto parsed = Parser::parse_sql("SELECT a AS x, s FROM t");
  ASSERT_TRUE(parsed.has_value());
  // The Select is borrowed from parsed, which therefore has to outlive the call. The empty
  // arguments mean no enclosing query's scopes and no common table expressions.
  auto relation = b.planner.plan_select_relation(std::get<ast::Select>(parsed->front().kind), {}, CteMap{});
  ASSERT_TRUE(relation.has_value()) << relation.error().message();
  ASSERT_EQ(relation->output_columns.size(), 2u);
  EXPECT_EQ(relation->output_columns[0].name, "x");
  EXPECT_EQ(relation->output_columns[1].data_type, RT::Text{});
  ASSERT_EQ(relation->scopes.size(), 1u);
  // Although the query reads t, the relation's one scope is the placeholder table at offset 0, not
  // t.
  EXPECT_EQ(relation->scopes[0].table->name, "__literal__");
  EXPECT_EQ(relation->scopes[0].column_offset, 0u);
}

TEST(PlanBlockTest, Refusals) {
  const std::string t007 = "error[QUIVEL-T007]: invalid expression: ";
  struct Case {
    std::string sql;
    std::string message;
  };
  // Messages are compared whole, so their columns must match the SQL text, counted from 1: in the
  // first case the a after WHERE is character 23. The messages built on t007 carry no position.
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE a", "error[QUIVEL-T001]: type mismatch at line 1, column 23: expected Boolean, found INTEGER"},
      {"SELECT a FROM t WHERE NULL",
       "error[QUIVEL-T001]: type mismatch at line 1, column 23: expected Boolean, found NULL"},
      // The SELECT list is typed before WHERE.
      {"SELECT nope FROM t WHERE missing > 0",
       "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, column 8"},
      {"SELECT a FROM t QUALIFY a > 1", t007 + "QUALIFY requires at least one window function in the query block"},
      {"SELECT DISTINCT ON (count(*)) a FROM t",
       t007 + "DISTINCT ON expressions cannot contain aggregate or window functions"},
      {"SELECT DISTINCT ON ((SELECT 1)) a FROM t", t007 + "DISTINCT ON expressions cannot contain subqueries"},
      {"SELECT DISTINCT ON (a) a FROM t GROUP BY a",
       "error[QUIVEL-F001]: feature 'DISTINCT ON with GROUP BY, aggregate functions, or HAVING' is not supported in "
       "this version. Expected in a future version"},
      {"SELECT a FROM t GROUP BY a HAVING row_number() OVER () > 1", t007 + "HAVING cannot contain window functions"},
      {"SELECT a FROM t GROUP BY row_number() OVER ()", t007 + "GROUP BY cannot contain window functions"},
      {"SELECT a FROM t GROUP BY GROUPING(a)", t007 + "GROUPING is not allowed in GROUP BY"},
      {"SELECT a FROM t WHERE GROUPING(a) = 0", t007 + "GROUPING is not allowed in WHERE"},
      {"SELECT GROUPING(a) FROM t", t007 + "GROUPING is only allowed in grouped queries"},
      {"SELECT a FROM t WHERE row_number() OVER () > 1", t007 + "WHERE cannot contain window functions"},
      {"SELECT a FROM t HAVING a > 1", t007 + "HAVING requires GROUP BY or aggregate functions"},
      {"SELECT a FROM nope", "error[QUIVEL-C001]: table 'nope' not found at line 1, column 15"},
  };
  Blocks b;
  for (const auto& c : cases) {
    EXPECT_EQ(b.explain(c.sql), c.message) << c.sql;
  }
}

// Typing cases that need a planned FROM list and subqueries.
TEST(PlanBlockTest, ColumnErrorsFollowTheFromList) {
  Blocks b;
  // t2 repeats t's column a and alone has z, which gives one ambiguous name and one that exists
  // only in the other table.
  b.table("t2", {{"a", RT::Integer{}}, {"z", RT::Integer{}}});
  struct Case {
    std::string sql;
    std::string message;
  };
  // The ambiguity message lists tables in FROM order, so swapping t and t2 swaps the list. A
  // qualifier limits the search to its table: t.z fails although t2 has a z. The two-column
  // subquery is reported at its opening parenthesis, column 8.
  const std::vector<Case> cases = {
      {"SELECT a FROM t, t2", "error[QUIVEL-C004]: ambiguous column 'a' found in tables: [\"t\", \"t2\"] at line 1, column 8"},
      {"SELECT a FROM t2, t", "error[QUIVEL-C004]: ambiguous column 'a' found in tables: [\"t2\", \"t\"] at line 1, column 8"},
      {"SELECT q.a FROM t", "error[QUIVEL-C001]: table 'q' not found at line 1, column 8"},
      {"SELECT t.z FROM t, t2", "error[QUIVEL-C003]: column 'z' not found in table 't' at line 1, column 8"},
      {"SELECT (SELECT k, v FROM u) FROM t",
       "error[QUIVEL-T001]: type mismatch at line 1, column 8: expected one-column subquery, found 2 columns"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.explain(c.sql), c.message) << c.sql;
}

TEST(PlanBlockTest, CorrelatedReferenceIsPastTheInnerRow) {
  Blocks b;
  auto plan = b.plan("SELECT (SELECT k FROM u WHERE k = t.b) FROM t");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& scan = std::get<lp::Scan>(plan->variant());
  const auto& item = std::get<projection::Columns>(scan.projection).columns.at(0).expr;
  const auto& sub = std::get<typed_expr::ScalarSubquery>(item.kind);
  // Inside the subquery u's two columns come first, then t's: t.b is 2 + 1.
  const auto& filter = std::get<lp::Filter>(sub.plan->variant());
  const auto& eq = std::get<typed_expr::BinaryOp>(filter.predicate.kind);
  EXPECT_EQ(std::get<typed_expr::ColumnRef>(eq.left->kind).column_index, 0u);
  // Within t alone, b would be index 1; the expected 3 shows the outer row shifted by the width of
  // u.
  EXPECT_EQ(std::get<typed_expr::ColumnRef>(eq.right->kind).column_index, 3u);
}

TEST(PlanBlockTest, PlanningTwiceGivesTheSamePlan) {
  Blocks b;
  const char* sql = "SELECT a, (SELECT k FROM u WHERE k > t.a) FROM t, u AS w WHERE w.k = t.b";
  // Both runs use the same fixture, so anything the first left behind that changed the second,
  // such as a running counter, would show in the debug text.
  auto first = b.plan(sql);
  auto second = b.plan(sql);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->debug_text(), second->debug_text());
}

TEST(PlanBlockTest, DefaultAndCheckSubqueriesAreStatementsOfTheirOwn) {
  Blocks b;
  const auto parsed = Parser::parse_sql("SELECT a > (SELECT k FROM u WHERE k = 1) FROM t");
  ASSERT_TRUE(parsed.has_value());
  const auto& select = std::get<ast::Select>(parsed->front().kind);
  const auto& expr = std::get<ast::select_item::Expr>(select.projection.front()).expr;
  // Only the expression is taken from the parsed SELECT; its FROM is not used. The name a is typed
  // against the metadata of t passed here, and the subquery has to be typed with no enclosing
  // statement being planned.
  auto typed = b.planner.type_checker().infer_type(expr, *b.view.get_table("t"));
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  EXPECT_EQ(typed->resolved_type, RT::Boolean{});
}

}  // namespace
}  // namespace quivel_sql
