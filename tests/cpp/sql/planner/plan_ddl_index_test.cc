/*
 * Plans CREATE INDEX, DROP INDEX, DROP VIEW and the sequence statements, and checks the logical
 * plan or the error text that comes back. Objects supplies a small catalog with entries both in
 * the default namespace and in sales, so that the cases show which lookups cross namespaces. Tests
 * that need more objects add them after their case tables have run, since an added name changes
 * the outcome of later statements.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ddl_fixture.h"
#include "sql/parser/parser.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using planning::DdlPlanning;

// The name v is used twice on purpose: as a text column of t and as a view. ON t (v) therefore
// means the column, and ON v means the view. The view is table metadata with its type changed, put
// straight into the shared catalog.
struct Objects : DdlPlanning {
  Objects() {
    create("CREATE TABLE t (a INTEGER, v TEXT)");
    create("CREATE TABLE elsewhere (a INTEGER)", "sales");
    index("t_a", "t", {"a"});
    index("elsewhere_a", "elsewhere", {"a"}, "sales");
    catalog::TableMetadata view = catalog::TableMetadata::create("v", {catalog::ColumnMetadata::create("a", ResolvedType::Integer{})});
    view.table_type = catalog::TableType::View;
    EXPECT_TRUE(shared.create_table(std::move(view)).has_value());
  }
};

// Compares the whole metadata object, so a change in any compared field shows up. Planning does
// not judge the options: an unknown key is kept, HNSW is accepted on a text column, and the number
// 16 is stored as the string "16".
TEST(PlanDdlIndexTest, CreateIndexKeepsMethodAndOptionsAsGiven) {
  Objects o;
  auto planned = o.plan("CREATE INDEX t_v ON t (v) USING HNSW WITH (m = 16, no_such_key = 'x')");
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const auto* create = planned->get_if<lp::CreateIndex>();
  ASSERT_NE(create, nullptr);
  catalog::IndexMetadata expected = catalog::IndexMetadata::create(0, "t_v", "t", {"v"});
  expected.method = ast::IndexMethod::Hnsw;
  expected.options = {{"m", "16"}, {"no_such_key", "x"}};
  EXPECT_EQ(create->index, expected);
  EXPECT_FALSE(create->if_not_exists);

  // Without USING and WITH, the method and options must stay as IndexMetadata::create leaves them.
  auto plain = o.plan("CREATE INDEX t_v ON t (v)");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->get_if<lp::CreateIndex>()->index, catalog::IndexMetadata::create(0, "t_v", "t", {"v"}));
}

// The checks in their order: the index name, the table, the view refusal,
// the column.
TEST(PlanDdlIndexTest, CreateIndexChecks) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // Several statements are wrong in more than one way, and the error shows which check came first.
  // The first has a taken name, an unknown table and an unknown column, and reports the name. With
  // IF NOT EXISTS only the name check is lifted, so the same statement goes on to fail on the
  // table.
  const Case cases[] = {
      // The name is taken in any namespace, and is looked at before the table.
      {"CREATE INDEX t_a ON nope (zz)", "error[QUIVEL-C005]: index 't_a' already exists"},
      {"CREATE INDEX elsewhere_a ON t (a)", "error[QUIVEL-C005]: index 'elsewhere_a' already exists"},
      {"CREATE INDEX IF NOT EXISTS t_a ON nope (zz)", "error[QUIVEL-C001]: table 'nope' not found at line 1, column 1"},
      {"CREATE INDEX i ON elsewhere (a)", "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 1"},
      {"CREATE INDEX i ON v (nope)",
       "error[QUIVEL-F001]: feature 'CREATE INDEX on view 'v'' is not supported in this version. Expected in views "
       "are read-only"},
      {"CREATE INDEX i ON t (nope)", "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, column 1"},
      // Unquoted names arrive folded; a quoted one is compared exactly.
      {"CREATE INDEX i ON t (\"A\")", "error[QUIVEL-C003]: column 'A' not found in table 't' at line 1, column 1"},
  };
  Objects o;
  for (const Case& c : cases) EXPECT_EQ(o.outcome(c.sql), c.error) << c.sql;
  // A taken name does not end planning early here: the node is still produced, and its flag
  // carries the decision onward.
  auto again = o.plan("CREATE INDEX IF NOT EXISTS t_a ON t (a)");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->get_if<lp::CreateIndex>()->if_not_exists);

  // An index added earlier in the same transaction is taken too.
  catalog::IndexMetadata added = catalog::IndexMetadata::create(0, "t_v", "t", {"v"});
  // The shared catalog has no t_v, and the same statement plans without error in the first test,
  // so the refusal can only come from the overlay.
  o.overlay.add_index(catalog::IndexFqn::from(added), added);
  EXPECT_EQ(o.outcome("CREATE INDEX t_v ON t (v)"), "error[QUIVEL-C005]: index 't_v' already exists");
}

// DROP INDEX does not find elsewhere_a, which lives in sales, although CREATE INDEX treats that
// name as taken. DROP VIEW does find a view in another namespace. A plain table given to DROP VIEW
// is reported as a table that was not found.
TEST(PlanDdlIndexTest, DropIndexAndDropView) {
  struct Case {
    const char* sql;
    const char* plan_or_error;
  };
  const Case cases[] = {
      {"DROP INDEX t_a", "DropIndex { name: \"t_a\", if_exists: false }"},
      {"DROP INDEX nope", "error[QUIVEL-C006]: index 'nope' not found"},
      {"DROP INDEX elsewhere_a", "error[QUIVEL-C006]: index 'elsewhere_a' not found"},
      {"DROP INDEX IF EXISTS elsewhere_a", "DropIndex { name: \"elsewhere_a\", if_exists: true }"},
      {"DROP INDEX IF EXISTS nope", "DropIndex { name: \"nope\", if_exists: true }"},
      {"DROP VIEW v", "DropView { name: \"v\", if_exists: false }"},
      {"DROP VIEW t", "error[QUIVEL-C001]: table 't' not found at line 1, column 1"},
      {"DROP VIEW nope", "error[QUIVEL-C001]: table 'nope' not found at line 1, column 1"},
      // With IF EXISTS the executor settles what the name is.
      {"DROP VIEW IF EXISTS t", "DropView { name: \"t\", if_exists: true }"},
      {"DROP VIEW IF EXISTS nope", "DropView { name: \"nope\", if_exists: true }"},
  };
  Objects o;
  for (const Case& c : cases) EXPECT_EQ(o.outcome(c.sql), c.plan_or_error) << c.sql;

  // A view in another namespace is still a view to drop.
  catalog::TableMetadata far = catalog::TableMetadata::create("far_view", {});
  // The type and namespace must be set before the metadata is moved into the catalog. Without the
  // type, far_view would be an ordinary table, and DROP VIEW would refuse it as it refuses t.
  far.table_type = catalog::TableType::View;
  far.namespace_name = "sales";
  ASSERT_TRUE(o.shared.create_table(std::move(far)).has_value());
  EXPECT_EQ(o.outcome("DROP VIEW far_view"), "DropView { name: \"far_view\", if_exists: false }");
}

// No name is looked up for these statements: nope and s were never created, and t_a is already the
// name of an index, yet each one plans.
TEST(PlanDdlIndexTest, SequenceStatementsPassThrough) {
  Objects o;
  for (const char* sql : {"CREATE SEQUENCE s START WITH 5 INCREMENT BY 2", "CREATE SEQUENCE IF NOT EXISTS t_a",
                          "ALTER SEQUENCE nope RESTART WITH 1", "DROP SEQUENCE nope", "DROP SEQUENCE IF EXISTS s"}) {
    auto parsed = Parser::parse_sql(sql);
    ASSERT_TRUE(parsed.has_value() && parsed->size() == 1) << sql;
    // Parses and plans in separate steps, because the parsed statement is needed afterwards to
    // compare with the copy in the plan.
    auto planned = o.planner.plan(parsed->front());
    ASSERT_TRUE(planned.has_value()) << sql << ": " << planned.error().message();
    const ast::StatementKind& kind = parsed->front().kind;
    if (const auto* c = std::get_if<ast::CreateSequence>(&kind)) {
      ASSERT_TRUE(planned->is<lp::CreateSequence>()) << sql;
      EXPECT_EQ(planned->get_if<lp::CreateSequence>()->statement, *c) << sql;
    } else if (const auto* a = std::get_if<ast::AlterSequence>(&kind)) {
      ASSERT_TRUE(planned->is<lp::AlterSequence>()) << sql;
      EXPECT_EQ(planned->get_if<lp::AlterSequence>()->statement, *a) << sql;
    } else {
      // Whatever is neither CREATE nor ALTER is taken to be DROP SEQUENCE. A different kind of
      // statement added to the list needs its own branch, since std::get throws when the variant
      // holds another type.
      ASSERT_TRUE(planned->is<lp::DropSequence>()) << sql;
      EXPECT_EQ(planned->get_if<lp::DropSequence>()->statement, std::get<ast::DropSequence>(kind)) << sql;
    }
  }
}

}  // namespace
}  // namespace quivel_sql
