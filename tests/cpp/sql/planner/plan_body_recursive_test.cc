/*
 * Plans WITH RECURSIVE queries and checks that one self-referencing expression built with UNION or
 * UNION ALL becomes a RecursiveCte node, with an anchor plan, a recursive term and a schema, while
 * other shapes are refused. In the recursive term the expression's own name turns into a
 * RecursiveReference leaf instead of a scan. Accepted queries are compared by plan shape, column
 * names and types. Errors are compared by message through outcome, or by feature and position when
 * the test first edits the parsed statement and passes it to the planner.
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

struct Recursion : QueryBodies {
  // The RecursiveCte below the projections of `SELECT ... FROM name`.
  static const lp::RecursiveCte* recursive_node(const PlannedRelation& r) {
    // Skips the Project nodes on top, two of them for SELECT * FROM t. It stops at anything else,
    // so a plan with a Join under its Projects yields null. The pointer leads into r.plan: the
    // relation has to stay alive while it is used.
    const LogicalPlan* node = &r.plan;
    while (const auto* project = node->get_if<lp::Project>()) node = &*project->input;
    const auto* recursive = node->get_if<lp::RecursiveCte>();
    // A fatal ASSERT cannot be used in a function that returns a value, so this records the
    // failure and callers check for null before they go on.
    EXPECT_NE(recursive, nullptr) << shape(r.plan);
    return recursive;
  }
};

TEST(PlanBodyRecursiveTest, OneSelfReferencingExpressionPlansToARecursiveCte) {
  Recursion r;
  // Both operators give the same tree; the difference is kept only in union_all.
  for (const bool all : {true, false}) {
    const std::string sql = std::string("WITH RECURSIVE t(n) AS (SELECT 1 UNION ") + (all ? "ALL " : "") +
                            "SELECT n + 1 FROM t WHERE n < 5) SELECT * FROM t";
    SCOPED_TRACE(sql);
    const PlannedRelation planned = r.planned(sql);
    // RecursiveCte shows its anchor first, here the Scan for SELECT 1, then the recursive term: a
    // Project for n + 1 over the Filter n < 5 over the reference with its own Project.
    EXPECT_EQ(shape(planned.plan),
              "Project(Project(RecursiveCte(Scan __literal__, Project(Filter(Project(RecursiveReference t))))))");
    const lp::RecursiveCte* node = r.recursive_node(planned);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, "t");
    EXPECT_EQ(node->union_all, all);
    EXPECT_EQ(names_of(node->schema), (std::vector<std::string>{"n"}));
    EXPECT_EQ(types_of(node->schema), (std::vector<std::string>{"INTEGER"}));
    EXPECT_EQ(node->limits.max_iterations, 1000u);
    EXPECT_EQ(node->limits.max_rows, 100000u);
    // The recursive term reads the previous iteration by the declared name.
    const auto& term = std::get<lp::Project>(node->recursive_term->variant());
    const auto& filter = std::get<lp::Filter>(term.input->variant());
    const auto& reference =
        std::get<lp::RecursiveReference>(std::get<lp::Project>(filter.input->variant()).input->variant());
    EXPECT_EQ(reference.name, "t");
    EXPECT_EQ(names_of(reference.schema), (std::vector<std::string>{"n"}));
    EXPECT_EQ(names_of(planned.output_columns), (std::vector<std::string>{"n"}));
  }
}

TEST(PlanBodyRecursiveTest, ColumnNames) {
  Recursion r;
  // Without a declared list the names come from the anchor's select list. With one, the declared
  // names replace them, so the anchor may call both its columns a; without the list, two columns
  // named a are a duplicate-name error in TermsMustAgreeExactly.
  const struct {
    std::string_view sql;
    std::vector<std::string> columns;
  } cases[] = {
      {"WITH RECURSIVE t AS (SELECT 1 AS n, 'a' AS w UNION ALL SELECT n + 1, w FROM t WHERE n < 3) SELECT * FROM t",
       {"n", "w"}},
      {"WITH RECURSIVE t(x, y) AS (SELECT 1 AS a, 2 AS a UNION ALL SELECT x, y FROM t) SELECT * FROM t", {"x", "y"}},
  };
  for (const auto& c : cases) {
    const PlannedRelation planned = r.planned(c.sql);
    const lp::RecursiveCte* node = r.recursive_node(planned);
    ASSERT_NE(node, nullptr) << c.sql;
    EXPECT_EQ(names_of(node->schema), c.columns) << c.sql;
    EXPECT_EQ(names_of(planned.output_columns), c.columns) << c.sql;
  }
}

TEST(PlanBodyRecursiveTest, UnsupportedShapesAreRefusedInOrderAtTheirPositions) {
  // Which node an error stands at.
  enum At { With, Cte, Body, Link, Term };
  struct Case {
    std::string sql;
    std::string_view feature;
    // Used as an index into spans below, so the order of the enumerators and of that vector must
    // match.
    At at;
  };
  const std::string_view more = "recursive WITH containing anything other than exactly one common table expression";
  // Several cases break more than one rule and so fix the order of the checks. The number of
  // expressions is judged before a self-reference in the anchor. n IN (SELECT n FROM t) is refused
  // as a subquery, not for its second reference. A term with INTERSECT SELECT n FROM t is refused
  // for two self-references; with SELECT 2 instead, the count is right and the nested set
  // operation is named. INTERSECT binds tighter than UNION, so it belongs to the term and adds no
  // link to the body.
  const Case cases[] = {
      {"WITH RECURSIVE t AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM t), u AS (SELECT 2) SELECT * FROM t", more,
       With},
      {"WITH RECURSIVE a AS (SELECT * FROM a UNION ALL SELECT 1), b AS (SELECT 2) SELECT * FROM a", more, With},
      {"WITH RECURSIVE a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT * FROM a", more, With},
      {"WITH RECURSIVE t(n) AS (VALUES (1) UNION ALL SELECT n + 1 FROM t) SELECT * FROM t",
       "recursive common table expression whose outer body is not SELECT", Cte},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM t UNION ALL SELECT n FROM t) SELECT * FROM t",
       "recursive common table expression without exactly one UNION or UNION ALL", Cte},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t ORDER BY n) SELECT * FROM t",
       "ORDER BY, LIMIT, OFFSET, or FETCH inside a recursive common table expression", Body},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t LIMIT 3) SELECT * FROM t",
       "ORDER BY, LIMIT, OFFSET, or FETCH inside a recursive common table expression", Body},
      {"WITH RECURSIVE t(n) AS (SELECT 1 INTERSECT SELECT n FROM t) SELECT * FROM t",
       "recursive common table expression using an operator other than UNION or UNION ALL", Link},
      {"WITH RECURSIVE t(n) AS (SELECT 1 EXCEPT ALL SELECT n FROM t) SELECT * FROM t",
       "recursive common table expression using an operator other than UNION or UNION ALL", Link},
      {"WITH RECURSIVE t(a, b) AS (SELECT * FROM t UNION ALL SELECT * FROM t) SELECT * FROM t",
       "recursive common table expression without an anchor term that does not reference itself", Body},
      {"WITH RECURSIVE t(n) AS (SELECT 1 FROM u JOIN (SELECT * FROM t) AS d ON true UNION ALL SELECT n FROM t) "
       "SELECT * FROM t",
       "recursive common table expression without an anchor term that does not reference itself", Body},
      // A WITH clause at the head of the body is planned before the
      // self-reference exists; a reference there is the anchor's.
      {"WITH RECURSIVE t(n) AS (WITH b AS (SELECT a FROM t) SELECT a FROM b UNION ALL SELECT n + 1 FROM t) "
       "SELECT * FROM t",
       "recursive common table expression without an anchor term that does not reference itself", Body},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM (SELECT n FROM t) AS d) SELECT * FROM t",
       "subquery in a recursive term", Term},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM t, generate_series(1, 2)) SELECT * FROM t",
       "subquery in a recursive term", Term},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM t WHERE n IN (SELECT n FROM t)) SELECT * FROM t",
       "subquery in a recursive term", Term},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT t.n FROM t JOIN t AS t2 ON true) SELECT * FROM t",
       "recursive term without exactly one direct self-reference", Term},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM t INTERSECT SELECT n FROM t) SELECT * FROM t",
       "recursive term without exactly one direct self-reference", Term},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM t INTERSECT SELECT 2) SELECT * FROM t",
       "nested WITH or set operation in a recursive term", Term},
  };
  Recursion r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The front end records no span for a query block: each node gets one
    // of its own here, so that the position tells which node was blamed.
    ast::Statement statement = r.statement(c.sql);
    ast::WithClause& with = *std::get<ast::Select>(statement.kind).with;
    with.span = ast::Span{{1, 1}, {1, 2}};
    ast::CommonTableExpr& cte = with.ctes.front();
    cte.span = ast::Span{{2, 1}, {2, 2}};
    // The last three slots stay empty when the body is VALUES, as in the case blamed on Cte.
    std::vector<ast::Span> spans{with.span, cte.span, {}, {}, {}};
    if (auto* body = std::get_if<ast::Select>(&*cte.query)) {
      body->span = spans[Body] = ast::Span{{3, 1}, {3, 2}};
      if (!body->set_operations.empty()) {
        ast::SetOperation& link = body->set_operations.front();
        link.span = spans[Link] = ast::Span{{4, 1}, {4, 2}};
        if (auto* term = std::get_if<ast::Select>(&*link.right)) term->span = spans[Term] = ast::Span{{5, 1}, {5, 2}};
      }
    }
    auto planned = r.planner.plan(statement);
    ASSERT_FALSE(planned.has_value());
    const auto* f = planned.error().get_if<PlannerError::UnsupportedFeature>();
    ASSERT_NE(f, nullptr) << planned.error();
    EXPECT_EQ(f->feature, c.feature);
    EXPECT_EQ(f->expected_in, "a future version");
    EXPECT_EQ(f->pos, (SourcePosition{spans[c.at].start.line, 1}));
  }
}

TEST(PlanBodyRecursiveTest, RecursiveTermsOfOtherKindsAreRefused) {
  Recursion r;
  // The front end takes no parenthesized operand: the shapes are built.
  const ast::Statement& base = r.statement("WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n FROM t) SELECT * FROM t");
  const auto& select = std::get<ast::Select>(base.kind);
  const auto& body = std::get<ast::Select>(*select.with->ctes.front().query);
  const ast::SetOperation& link = body.set_operations.front();
  const auto& term = std::get<ast::Select>(*link.right);

  // A VALUES term that reads t through a chain of its own.
  ast::Values values;
  values.rows = {{}};
  // Chaining the original term onto VALUES keeps a reference to t inside the operand, so the
  // refusal concerns the operand's kind, not a missing self-reference.
  values.set_operations.push_back(ast::SetOperation{ast::SetOperator::Union, false, ast::QueryBodyBox(term), link.span});
  ast::Statement as_values = base;
  auto& values_body = std::get<ast::Select>(*std::get<ast::Select>(as_values.kind).with->ctes.front().query);
  values_body.set_operations.front().right = ast::QueryBodyBox(ast::QueryBody(values));

  // A term with a WITH clause of its own.
  ast::Statement with_term = base;
  auto& with_body = std::get<ast::Select>(*std::get<ast::Select>(with_term.kind).with->ctes.front().query);
  auto& inner = std::get<ast::Select>(*with_body.set_operations.front().right);
  // Nothing in the term reads w; the presence of the clause is enough for the refusal. This second
  // call of statement appends to the fixture's deque, which leaves the references into base valid.
  inner.with = std::get<ast::Select>(r.statement("WITH w AS (SELECT 1) SELECT 1").kind).with;

  // The two refusals stand at different nodes: a term of the wrong kind at the set operation, a
  // nested WITH at the term itself.
  const struct {
    const ast::Statement* statement;
    std::string_view feature;
    ast::Span at;
  } cases[] = {
      {&as_values, "recursive common table expression whose recursive term is not SELECT", link.span},
      {&with_term, "nested WITH or set operation in a recursive term", term.span},
  };
  for (const auto& c : cases) {
    auto planned = r.planner.plan(*c.statement);
    ASSERT_FALSE(planned.has_value()) << c.feature;
    const auto* f = planned.error().get_if<PlannerError::UnsupportedFeature>();
    ASSERT_NE(f, nullptr) << planned.error();
    EXPECT_EQ(f->feature, c.feature);
    EXPECT_EQ(f->pos, (SourcePosition{c.at.start.line, c.at.start.column}));
  }
}

TEST(PlanBodyRecursiveTest, TermsMustAgreeExactly) {
  struct Case {
    std::string sql;
    std::string message;
    std::string_view marker;
  };
  const std::string t001 = "error[QUIVEL-T001]: type mismatch at ";
  // The anchor alone fixes the column types and nothing is widened to fit: Integer against BigInt
  // is refused, and so is an anchor of NULL against Integer. DECIMAL(5,2) against DECIMAL(5,1)
  // fails too, though the message prints Decimal on both sides because it leaves out precision and
  // scale. Type and count mismatches between the terms stand at the set operation, errors in the
  // declared or derived names at the expression's name.
  const Case cases[] = {
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT CAST(n AS BIGINT) FROM t) SELECT * FROM t",
       t001 + "@: expected Integer, found BigInt", "UNION"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT 'x' FROM t) SELECT * FROM t",
       t001 + "@: expected Integer, found Text", "UNION"},
      {"WITH RECURSIVE t(n) AS (SELECT NULL UNION ALL SELECT 1 FROM t) SELECT * FROM t",
       t001 + "@: expected Null, found Integer", "UNION"},
      {"WITH RECURSIVE t(n) AS (SELECT CAST(1 AS DECIMAL(5,2)) UNION SELECT CAST(n AS DECIMAL(5,1)) FROM t) "
       "SELECT * FROM t",
       t001 + "@: expected Decimal, found Decimal", "UNION"},
      {"WITH RECURSIVE t(a, b) AS (SELECT 1, 2 UNION ALL SELECT a FROM t) SELECT * FROM t",
       "error[QUIVEL-T008]: set operation column count mismatch: left 2, right 1 at @", "UNION ALL"},
      {"WITH RECURSIVE t(x, y, z) AS (SELECT 1, 2 UNION ALL SELECT x, y FROM t) SELECT * FROM t",
       "error[QUIVEL-T009]: common table expression 't' declares 3 column names but its query returns 2 columns at @",
       "t("},
      {"WITH RECURSIVE t(n, n) AS (SELECT 1, 2 UNION ALL SELECT n, n FROM t) SELECT * FROM t",
       "error[QUIVEL-T010]: common table expression 't' declares column 'n' more than once at @", "t("},
      {"WITH RECURSIVE t AS (SELECT 1 AS a, 2 AS a UNION ALL SELECT a, a FROM t) SELECT * FROM t",
       "error[QUIVEL-T010]: common table expression 't' declares column 'a' more than once at @", "t AS"},
      // The terms' own errors come through unchanged.
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT m FROM t) SELECT * FROM t",
       "error[QUIVEL-C003]: column 'm' not found in table 't' at @", "m FROM"},
      {"WITH RECURSIVE t(n) AS (SELECT x FROM nowhere UNION ALL SELECT n FROM t) SELECT * FROM t",
       "error[QUIVEL-C001]: table 'nowhere' not found at @", "nowhere"},
  };
  Recursion r;
  for (const auto& c : cases) {
    std::string message = c.message;
    message.replace(message.find('@'), 1, where(c.sql, c.marker));
    EXPECT_EQ(r.outcome(c.sql), message) << c.sql;
  }
}

TEST(PlanBodyRecursiveTest, AWithClauseAtTheHeadOfTheBodyServesBothTerms) {
  const std::string sql =
      "WITH RECURSIVE t AS (WITH b AS (SELECT 1 AS n) SELECT n FROM b UNION ALL SELECT n + 1 FROM t WHERE n < 3) "
      "SELECT * FROM t";
  for (const bool catalog_b : {false, true}) {
    SCOPED_TRACE(catalog_b ? "with a catalog table b" : "without a catalog table b");
    Recursion r;
    // Its n is TEXT, so a plan that picked the table over the head clause would not have the
    // INTEGER column checked below.
    if (catalog_b) r.table("b", {{"n", RT::Text{}}});
    const PlannedRelation planned = r.planned(sql);
    const lp::RecursiveCte* node = r.recursive_node(planned);
    ASSERT_NE(node, nullptr);
    // The anchor reads the expression b, not a table.
    EXPECT_EQ(shape(*node->anchor), "Project(Project(Scan __literal__))");
    EXPECT_EQ(types_of(node->schema), (std::vector<std::string>{"INTEGER"}));
    EXPECT_EQ(shape(*node->recursive_term), "Project(Filter(Project(RecursiveReference t)))");
  }

  // The recursive term sees the head clause too, beside the self-reference.
  Recursion r;
  // b appears again inside the recursive term, as its own Project over the literal Scan, joined to
  // the reference. Both sides have an n, hence the qualified names.
  EXPECT_EQ(r.outcome("WITH RECURSIVE t AS (WITH b AS (SELECT 1 AS n) SELECT n FROM b UNION ALL "
                      "SELECT t.n + b.n FROM t, b WHERE t.n < 3) SELECT * FROM t"),
            "Project(Project(RecursiveCte(Project(Project(Scan __literal__)), "
            "Project(Filter(Join(Project(RecursiveReference t), Project(Scan __literal__)))))))");
}

TEST(PlanBodyRecursiveTest, TheSelfReferenceHidesAnOuterExpressionOfItsName) {
  Recursion r;
  // The outer t has a single TEXT column s. INTEGER output shows that the inner SELECT * read the
  // recursive t, and the RecursiveReference that the recursive term did as well.
  const PlannedRelation planned = r.planned(
      "WITH t AS (SELECT 'x' AS s) SELECT * FROM (WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t "
      "WHERE n < 3) SELECT * FROM t) AS d");
  EXPECT_EQ(types_of(planned.output_columns), (std::vector<std::string>{"INTEGER"}));
  // Four Projects: two as for a plain SELECT * FROM t, and two more for reading that result as d.
  EXPECT_EQ(shape(planned.plan),
            "Project(Project(Project(Project(RecursiveCte(Scan __literal__, "
            "Project(Filter(Project(RecursiveReference t))))))))");
}

TEST(PlanBodyRecursiveTest, EveryReferenceCopiesTheWholeRecursiveCte) {
  Recursion r;
  const PlannedRelation planned = r.planned(
      "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 3) SELECT x.n FROM t AS x, t AS y");
  // x and y each show a full RecursiveCte, anchor and term included. The aliases stay outside: the
  // leaf in both copies still carries the name t.
  EXPECT_EQ(shape(planned.plan),
            "Project(Join(Project(RecursiveCte(Scan __literal__, Project(Filter(Project(RecursiveReference t))))), "
            "Project(RecursiveCte(Scan __literal__, Project(Filter(Project(RecursiveReference t)))))))");
}

}  // namespace
}  // namespace quivel_sql::planning
