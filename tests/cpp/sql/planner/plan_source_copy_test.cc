/*
 * Plans COPY statements over a small catalog and checks the resulting Copy node, or the refusal. A
 * table source fills the node's table name and leaves the query empty; a query source carries a
 * whole nested plan in its place. The cases also separate what the planner checks itself
 * (direction, table, column list, the query's own errors) from what it passes on untouched, such
 * as options and views.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan_body_fixture.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using RT = ResolvedType;

// Spells out the F001 refusal. This message has no position in its text, which is why the refusal
// test checks the position separately.
std::string f001(std::string_view feature, std::string_view expected_in) {
  return "error[QUIVEL-F001]: feature '" + std::string(feature) + "' is not supported in this version. Expected in " +
         std::string(expected_in);
}

struct CopyPlanning : planning::BodyPlanning {
  // Sets up three relations: the plain table t, a table in another namespace and a view. The last
  // two are put into the shared catalog by hand because a field has to be changed between create
  // and create_table.
  CopyPlanning() {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Text{}}});
    // Outside the default namespace, where DML does not see it.
    catalog::TableMetadata other =
        catalog::TableMetadata::create("elsewhere", {catalog::ColumnMetadata::create("x", RT::Integer{})});
    // Has to be set before the metadata is moved into the catalog on the next line.
    other.namespace_name = "other";
    EXPECT_TRUE(shared.create_table(std::move(other)).has_value());
    catalog::TableMetadata v = catalog::TableMetadata::create("v", {catalog::ColumnMetadata::create("a", RT::Integer{})});
    v.table_type = catalog::TableType::View;
    EXPECT_TRUE(shared.create_table(std::move(v)).has_value());
  }
};

TEST(PlanSourceCopyTest, TableSources) {
  struct Case {
    std::string_view sql;
    std::string_view table;
    std::string_view path;
    ast::CopyDirection direction;
  };
  // Standard input and output are both written as the path "-", and only the direction tells them
  // apart. A column list is accepted as "(b, a)" as well as in part, "(a)", and leaves no trace in
  // the node.
  const Case cases[] = {
      {"COPY t TO STDOUT", "t", "-", ast::CopyDirection::To},
      {"COPY t FROM STDIN", "t", "-", ast::CopyDirection::From},
      {"COPY t FROM 'in.csv'", "t", "in.csv", ast::CopyDirection::From},
      {"COPY t TO 'out.parquet'", "t", "out.parquet", ast::CopyDirection::To},
      // The column list is checked, in any order, and not carried.
      {"COPY t (b, a) FROM 'in.csv'", "t", "in.csv", ast::CopyDirection::From},
      {"COPY t (a) TO STDOUT", "t", "-", ast::CopyDirection::To},
      // Any namespace, and views are the executor's to judge.
      {"COPY elsewhere TO 'e.csv'", "elsewhere", "e.csv", ast::CopyDirection::To},
      {"COPY v TO STDOUT", "v", "-", ast::CopyDirection::To},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // A new fixture for each case, so no case depends on what an earlier one planned.
    CopyPlanning p;
    auto planned = p.plan(c.sql);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    const auto* copy = planned->get_if<lp::Copy>();
    // Checked before the fields are read, since get_if gives null when the plan is of another
    // kind; the debug text then shows which kind it was.
    ASSERT_NE(copy, nullptr) << planned->debug_text();
    EXPECT_EQ(copy->table, c.table);
    EXPECT_EQ(copy->path, c.path);
    EXPECT_EQ(copy->direction, c.direction);
    EXPECT_FALSE(copy->query.has_value());
    EXPECT_TRUE(copy->options.empty());
  }
}

TEST(PlanSourceCopyTest, OptionsPassUncheckedInWrittenOrder) {
  CopyPlanning p;
  auto planned = p.plan("COPY t TO 'out.parquet' WITH (FORMAT bogus, HEADER true, FORMAT csv, nosuch 1)");
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  // The expected options come from parsing the same text, so names, values and order are compared
  // together without being written out again.
  const auto& statement = std::get<ast::CopyStatement>(p.statement(
      "COPY t TO 'out.parquet' WITH (FORMAT bogus, HEADER true, FORMAT csv, nosuch 1)").kind);
  // Four, because the repeated FORMAT is kept twice and the unknown nosuch is kept as well.
  ASSERT_EQ(statement.options.size(), 4u);
  EXPECT_EQ(planned->get_if<lp::Copy>()->options, statement.options);
}

TEST(PlanSourceCopyTest, QuerySources) {
  CopyPlanning p;
  // The shape is the outline of the nested plan. The WITH case shows the common table expression
  // planned in place, as a Project inside the outer Project.
  const struct {
    std::string_view sql;
    std::string_view shape;
    std::string_view path;
  } cases[] = {
      {"COPY (VALUES (1), (2)) TO 'f.csv'", "Values", "f.csv"},
      {"COPY (SELECT a FROM t WHERE a > 1) TO STDOUT", "Filter(Scan t)", "-"},
      {"COPY (WITH c AS (SELECT b FROM t) SELECT * FROM c) TO 'f.csv'", "Project(Project(Scan t))", "f.csv"},
      {"COPY (SELECT a FROM t UNION SELECT 2) TO 'f.csv'", "Union(Scan t, Scan __literal__)", "f.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto planned = p.plan(c.sql);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    const auto* copy = planned->get_if<lp::Copy>();
    ASSERT_NE(copy, nullptr) << planned->debug_text();
    EXPECT_EQ(copy->table, "");
    EXPECT_EQ(copy->path, c.path);
    EXPECT_EQ(copy->direction, ast::CopyDirection::To);
    ASSERT_TRUE(copy->query.has_value());
    // Two dereferences: the first opens the optional, the second the holder of the nested plan.
    EXPECT_EQ(planning::shape(**copy->query), c.shape);
  }
  // The VALUES list is planned as a statement of its own would be (here
  // at the same columns, since plans keep their positions).
  auto values = p.plan("COPY (VALUES (1), (2)) TO 'f.csv'");
  // The six spaces stand in for "COPY (", which is six characters long, so VALUES starts at column
  // 7 in both texts and the positions inside the two plans agree.
  auto alone = p.plan("      VALUES (1), (2)");
  ASSERT_TRUE(values.has_value() && alone.has_value());
  EXPECT_EQ((*values->get_if<lp::Copy>()->query)->debug_text(), alone->debug_text());
}

TEST(PlanSourceCopyTest, Refusals) {
  // The order of checks shows in the doubled mistakes. A query copied FROM STDOUT reports the
  // direction, not the query source, and a query copied FROM STDIN is refused before its unknown
  // table is looked up. The quoted "A" does not match column a, so names in the list are compared
  // with their case.
  const struct {
    std::string_view sql;
    std::string error;
  } cases[] = {
      // The impossible directions come before the table is looked up.
      {"COPY t FROM STDOUT", f001("COPY FROM STDOUT", "COPY TO STDOUT")},
      {"COPY nosuch FROM STDOUT", f001("COPY FROM STDOUT", "COPY TO STDOUT")},
      {"COPY t TO STDIN", f001("COPY TO STDIN", "COPY FROM STDIN")},
      {"COPY nosuch (zz) TO STDIN", f001("COPY TO STDIN", "COPY FROM STDIN")},
      {"COPY (SELECT * FROM nosuch) FROM STDOUT", f001("COPY FROM STDOUT", "COPY TO STDOUT")},
      {"COPY (SELECT * FROM t) FROM 'f.csv'", f001("COPY query source for FROM", "COPY table")},
      {"COPY (SELECT * FROM nosuch) FROM STDIN", f001("COPY query source for FROM", "COPY table")},
      {"COPY nosuch FROM 'f.csv'", "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 1"},
      {"COPY t (a, x) FROM 'f.csv'", "error[QUIVEL-T007]: invalid expression: COPY column does not exist"},
      {"COPY t (\"A\") TO STDOUT", "error[QUIVEL-T007]: invalid expression: COPY column does not exist"},
      // A query's own errors come back as they are.
      {"COPY (SELECT zz FROM t) TO 'f.csv'",
       "error[QUIVEL-C003]: column 'zz' not found in table 't' at line 1, column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    CopyPlanning p;
    auto planned = p.plan(c.sql);
    ASSERT_FALSE(planned.has_value()) << planned->debug_text();
    EXPECT_EQ(planned.error().message(), c.error);
    // Only the unsupported-feature refusals are checked for a position, and it is the start of the
    // statement.
    if (planned.error().get_if<PlannerError::UnsupportedFeature>() != nullptr) {
      EXPECT_EQ(planned.error().position(), (SourcePosition{1, 1}));
    }
  }
}

}  // namespace
}  // namespace quivel_sql
