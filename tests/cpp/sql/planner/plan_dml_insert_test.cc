/*
 * Checks how the planner turns INSERT statements into logical plans, and which error text and
 * position come back when it refuses one. The first tests call the static assignment functions
 * directly with hand-built types. The rest send SQL through the DmlPlanning fixture and inspect
 * the resulting Insert, InsertSelect or Update node. Plans are compared mostly as short texts:
 * t.id@0 is a column with its row index, and v#1=... is an assignment with its target index. Error
 * messages are compared in full, so rewording a message, moving a position or reordering the
 * planner's checks can fail a test here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;
using planning::DmlPlanning;
using planning::ErrorCase;
using planning::expect_errors;
using planning::shape;
using planning::shapes;

// ---- the assignment rule and the casts it asks for ----

enum class Outcome { Cast, Keep, Refuse };

// One row of the assignment table. Keep and Cast both mean the pair is allowed; they differ in
// whether coercion must wrap the value in a Cast node. Refuse means validation itself must fail,
// so no coercion is tried.
struct AssignmentCase {
  RT value;
  RT column;
  Outcome outcome;
};

// One sample of each type the table below pairs with itself and with NULL. The parameterised types
// need concrete arguments, so equality is tested on contents such as DECIMAL(10,2) or a struct
// with field x, not just on the kind of type. A type missing from this list loses its identity and
// NULL rows without any test failing.
std::vector<RT> every_type() {
  return {RT::Integer{},  RT::BigInt{},   RT::Float{},  RT::Double{},      RT::Text{},
          RT::Blob{},     RT::Boolean{},  RT::Timestamp{}, RT::Date{},     RT::Time{},
          RT::Interval{}, RT::Decimal{10, 2}, RT::Json{}, RT::array(RT::Integer{}),
          RT::map(RT::Text{}, RT::Integer{}), RT::Struct{{{"x", RT::Integer{}}}},
          RT::Vector{3, ast::VectorMetric::Cosine}};
}

// Each pair goes through the same two steps in order: validation decides whether the value may
// enter the column, then coercion decides whether it needs a cast. The rule is directional, so
// both directions are listed for many pairs: INTEGER into BIGINT is cast, while BIGINT into
// INTEGER is refused.
TEST(PlanDmlAssignmentTest, TheAssignmentTableRowByRow) {
  const RT dec{RT::Decimal{10, 2}};
  const RT cosine3{RT::Vector{3, ast::VectorMetric::Cosine}};
  // Differs from cosine3 only in the metric, and cosine4 differs only in the dimension. Together
  // they show that the dimension must match (4 into 3 is refused), whereas a different metric is
  // accepted and the value is left uncast.
  const RT l2_3{RT::Vector{3, ast::VectorMetric::L2}};
  const RT cosine4{RT::Vector{4, ast::VectorMetric::Cosine}};
  using O = Outcome;
  // Numeric width alone does not predict the outcome. DOUBLE into FLOAT and DECIMAL(10,2) into
  // DECIMAL(5,1) are cast although they narrow, yet DECIMAL into DOUBLE is refused. Containers get
  // no element-wise widening: ARRAY<INTEGER> into ARRAY<BIGINT> is refused although INTEGER into
  // BIGINT is cast.
  std::vector<AssignmentCase> cases = {
      {RT::Integer{}, RT::BigInt{}, O::Cast},
      {RT::Integer{}, RT::Float{}, O::Cast},
      {RT::Integer{}, RT::Double{}, O::Cast},
      {RT::Integer{}, RT::Timestamp{}, O::Cast},
      {RT::Integer{}, dec, O::Cast},
      {RT::Integer{}, RT::Decimal{38, 0}, O::Cast},
      {RT::Integer{}, RT::Text{}, O::Refuse},
      {RT::Integer{}, RT::Boolean{}, O::Refuse},
      {RT::Integer{}, RT::Date{}, O::Refuse},
      {RT::Integer{}, RT::Interval{}, O::Refuse},
      {RT::BigInt{}, RT::Float{}, O::Cast},
      {RT::BigInt{}, RT::Double{}, O::Cast},
      {RT::BigInt{}, RT::Timestamp{}, O::Cast},
      {RT::BigInt{}, dec, O::Cast},
      {RT::BigInt{}, RT::Integer{}, O::Refuse},
      {RT::Float{}, RT::Double{}, O::Cast},
      {RT::Float{}, RT::Timestamp{}, O::Cast},
      {RT::Float{}, dec, O::Cast},
      {RT::Float{}, RT::Integer{}, O::Refuse},
      {RT::Float{}, RT::BigInt{}, O::Refuse},
      {RT::Double{}, RT::Float{}, O::Cast},
      {RT::Double{}, RT::Timestamp{}, O::Cast},
      {RT::Double{}, dec, O::Cast},
      {RT::Double{}, RT::Integer{}, O::Refuse},
      {RT::Text{}, RT::Timestamp{}, O::Cast},
      {RT::Text{}, RT::Date{}, O::Cast},
      {RT::Text{}, RT::Time{}, O::Cast},
      {RT::Text{}, RT::Interval{}, O::Cast},
      {RT::Text{}, dec, O::Cast},
      {RT::Text{}, RT::Json{}, O::Refuse},
      {RT::Text{}, RT::Blob{}, O::Refuse},
      {RT::Text{}, RT::Boolean{}, O::Refuse},
      {RT::Text{}, RT::Integer{}, O::Refuse},
      {dec, RT::Decimal{5, 1}, O::Cast},
      {dec, RT::Double{}, O::Refuse},
      {dec, RT::Float{}, O::Refuse},
      {dec, RT::Integer{}, O::Refuse},
      {dec, RT::BigInt{}, O::Refuse},
      {cosine3, l2_3, O::Keep},
      {cosine4, cosine3, O::Refuse},
      {RT::Date{}, RT::Timestamp{}, O::Refuse},
      {RT::Time{}, RT::Timestamp{}, O::Refuse},
      {RT::Timestamp{}, RT::Date{}, O::Refuse},
      {RT::Boolean{}, RT::Text{}, O::Refuse},
      {RT::Blob{}, RT::Text{}, O::Refuse},
      {RT::Json{}, RT::Text{}, O::Refuse},
      {RT::array(RT::Integer{}), RT::array(RT::BigInt{}), O::Refuse},
      {RT::map(RT::Text{}, RT::Integer{}), RT::map(RT::Text{}, RT::BigInt{}), O::Refuse},
      {RT::Struct{{{"x", RT::Integer{}}}}, RT::Struct{{{"y", RT::Integer{}}}}, O::Refuse},
  };
  // Equal types and NULL pass everywhere and are never cast.
  for (const RT& type : every_type()) {
    // With 17 sample types this loop adds 34 rows, two for each type.
    cases.push_back({type, type, O::Keep});
    cases.push_back({RT::Null{}, type, O::Keep});
  }
  cases.push_back({RT::Null{}, RT::Null{}, O::Keep});

  // The two spans differ on purpose. With equal spans the span check on the cast below would pass
  // even if coercion copied the value's own span instead of the one it was handed.
  const ast::Span value_span{{1, 5}, {1, 6}};
  const ast::Span given_span{{2, 3}, {2, 9}};
  for (const auto& c : cases) {
    // The cases share one loop, so the label is what tells a reader which pair failed.
    const std::string label = c.value.to_string() + " into " + c.column.to_string();
    auto checked = Planner::validate_resolved_type_assignment(c.value, c.column, 3, 7);
    if (c.outcome == Outcome::Refuse) {
      ASSERT_FALSE(checked.has_value()) << label;
      EXPECT_EQ(checked.error().message(), "error[QUIVEL-T001]: type mismatch at line 3, column 7: expected " +
                                               c.column.to_string() + ", found " + c.value.to_string())
          << label;
      // A refused pair stops here: coercion is exercised only on pairs that validation has
      // accepted.
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << label << ": " << checked.error().message();
    // A plain column reference stands for the value. Its type comes from the case, so coercion has
    // to decide from the resolved type and cannot lean on a literal's text.
    const TypedExpr value{typed_expr::ColumnRef{"t", "x", 0}, c.value, value_span};
    const TypedExpr coerced = Planner::coerce_assignment_value(value, c.column, given_span);
    if (c.outcome == Outcome::Keep) {
      // Equal debug text shows that no wrapper was put around the value.
      EXPECT_EQ(coerced.debug_text(), value.debug_text()) << label;
      continue;
    }
    const auto* cast = std::get_if<typed_expr::Cast>(&coerced.kind);
    // The assertion must stop the test here, because the lines below dereference the pointer,
    // which is null when the result is not a Cast.
    ASSERT_NE(cast, nullptr) << label;
    EXPECT_EQ(cast->target_type, c.column) << label;
    // The target type is held twice, in the Cast node and as the type of the whole expression.
    // Both must be the column's type, since code that reads only the resolved type would otherwise
    // see the value's old one.
    EXPECT_EQ(coerced.resolved_type, c.column) << label;
    EXPECT_EQ(coerced.span, given_span) << label;
    // The cast wraps the original expression unchanged, so the value can still be reached beneath
    // it.
    EXPECT_EQ(cast->expr->debug_text(), value.debug_text()) << label;
  }
}

// The table test builds its expected text with to_string, so it would still pass if to_string
// changed. Here the type names are spelled out, which pins the wording a user sees, including
// DECIMAL(10,2), VECTOR(3, Cosine) and ARRAY<BIGINT>.
TEST(PlanDmlAssignmentTest, MismatchNamesBothTypesInSql) {
  struct Case {
    RT value;
    RT column;
    std::string message;
  };
  const std::vector<Case> cases = {
      {RT::BigInt{}, RT::Integer{}, "expected INTEGER, found BIGINT"},
      {RT::Integer{}, RT::Text{}, "expected TEXT, found INTEGER"},
      {RT::Decimal{10, 2}, RT::Double{}, "expected DOUBLE, found DECIMAL(10,2)"},
      {RT::Vector{4, ast::VectorMetric::Cosine}, RT::Vector{3, ast::VectorMetric::Cosine},
       "expected VECTOR(3, Cosine), found VECTOR(4, Cosine)"},
      {RT::array(RT::Integer{}), RT::array(RT::BigInt{}), "expected ARRAY<BIGINT>, found ARRAY<INTEGER>"},
  };
  for (const auto& c : cases) {
    auto checked = Planner::validate_resolved_type_assignment(c.value, c.column, 1, 2);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "error[QUIVEL-T001]: type mismatch at line 1, column 2: " + c.message);
  }
}

// Writability depends on the table kind alone here: one metadata object is reused and only its
// table_type changes between calls.
TEST(PlanDmlAssignmentTest, OnlyViewsAreReadOnly) {
  auto table = catalog::TableMetadata::create("v", {catalog::ColumnMetadata::create("id", RT::Integer{})});
  for (const auto kind : {catalog::TableType::Managed, catalog::TableType::External, catalog::TableType::Temporary}) {
    table.table_type = kind;
    EXPECT_TRUE(Planner::ensure_writable_table(table, "UPDATE", 1, 1).has_value());
  }
  table.table_type = catalog::TableType::View;
  // The second argument names the refused operation and is copied into the message, so the same
  // check can serve statements other than INSERT.
  auto refused = Planner::ensure_writable_table(table, "CREATE INDEX", 4, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "error[QUIVEL-F001]: feature 'CREATE INDEX on view 'v'' is not supported in this version. Expected in "
            "views are read-only");
  // This message has no line and column in its text, unlike the type mismatch, so the position has
  // to be checked separately.
  EXPECT_EQ(refused.error().position(), (SourcePosition{4, 2}));
}

// ---- INSERT ----

TEST(PlanDmlInsertTest, ValuesRowsAreTypedAndCastToTheirColumns) {
  struct Case {
    std::string sql;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
  };
  // The plan keeps the column list as written, including its order and a repeated name; without a
  // list it is the table's columns in order. The first case leaves out column a, which refuses
  // NULL elsewhere in this file, and still plans: leaving out a NOT NULL column is not an error at
  // this stage. A cast appears only where the types differ, so 'z' enters the TEXT column bare
  // while 'x' is cast to TIME.
  const std::vector<Case> cases = {
      {"INSERT INTO t (s, id) VALUES ('x', 1)", {"s", "id"}, {{"'x'", "1"}}},
      {"INSERT INTO t (id, id) VALUES (1, 2)", {"id", "id"}, {{"1", "2"}}},
      {"INSERT INTO t VALUES (1, 2, 'x'), (3, 4, NULL)", {"id", "a", "s"}, {{"1", "2", "'x'"}, {"3", "4", "NULL"}}},
      {"INSERT INTO typed (bi, d, dec, ts, f) VALUES (1, 2, 3, 4, 5)",
       {"bi", "d", "dec", "ts", "f"},
       {{"CAST(1 AS BIGINT)", "CAST(2 AS DOUBLE)", "CAST(3 AS DECIMAL(10,2))", "CAST(4 AS TIMESTAMP)",
         "CAST(5 AS FLOAT)"}}},
      {"INSERT INTO typed (dt, tm, iv, ts, tx) VALUES ('2024-01-02', 'x', '1 day', 'y', 'z')",
       {"dt", "tm", "iv", "ts", "tx"},
       {{"CAST('2024-01-02' AS DATE)", "CAST('x' AS TIME)", "CAST('1 day' AS INTERVAL)", "CAST('y' AS TIMESTAMP)",
         "'z'"}}},
      // NULL is never cast, and only NULL as written is refused for NOT NULL.
      {"INSERT INTO typed (bi, nn) VALUES (NULL, CAST(NULL AS INTEGER))",
       {"bi", "nn"},
       {{"NULL", "CAST(NULL AS INTEGER)"}}},
      // A value may read the target's own columns.
      {"INSERT INTO t VALUES (1, id, s)", {"id", "a", "s"}, {{"1", "t.id@0", "t.s@2"}}},
      {"INSERT INTO typed (d) VALUES (i)", {"d"}, {{"CAST(typed.i@0 AS DOUBLE)"}}},
      {"INSERT INTO ext VALUES (1)", {"id"}, {{"1"}}},
      {"INSERT INTO tmp VALUES (1)", {"id"}, {{"1"}}},
  };
  // One fixture plans all the cases in turn, so a statement that left state behind in the planner
  // could disturb the ones after it.
  DmlPlanning p;
  for (const auto& c : cases) {
    auto insert = p.node<lp::Insert>(c.sql);
    ASSERT_TRUE(insert.has_value()) << c.sql;
    EXPECT_EQ(insert->columns, c.columns) << c.sql;
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : insert->values) rows.push_back(shapes(row));
    // Comparing the nested vectors whole also checks the number of rows and the width of each, not
    // just the individual values.
    EXPECT_EQ(rows, c.rows) << c.sql;
    // None of these statements has an ON CONFLICT or RETURNING clause, and the plan must show that
    // as an empty optional.
    EXPECT_FALSE(insert->conflict.has_value());
    EXPECT_FALSE(insert->returning.has_value());
  }
}

TEST(PlanDmlInsertTest, ValuesErrors) {
  const std::string t001 = "error[QUIVEL-T001]: type mismatch at line 1, column ";
  DmlPlanning p;
  expect_errors(p, {
      {"INSERT INTO nosuch VALUES (1)", "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 1"},
      {"INSERT INTO elsewhere VALUES (1)", "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 1"},
      {"INSERT INTO v VALUES (1, 2)",
       "error[QUIVEL-F001]: feature 'INSERT on view 'v'' is not supported in this version. Expected in views are "
       "read-only"},
      {"INSERT INTO t (id, nosuch) VALUES (1, 2)",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 1"},
      {"INSERT INTO t VALUES (1, 2)",
       "error[QUIVEL-T006]: column count (3) does not match value count (2) at line 1, column 1"},
      // The second row is the short one.
      {"INSERT INTO t VALUES (1, 2, 'x'), (1, 2)",
       "error[QUIVEL-T006]: column count (3) does not match value count (2) at line 1, column 1"},
      {"INSERT INTO t (id) VALUES (1, 2)",
       "error[QUIVEL-T006]: column count (1) does not match value count (2) at line 1, column 1"},
      {"INSERT INTO t VALUES (1, NULL, 'x')",
       "error[QUIVEL-T003]: null constraint violation for column 'a' at line 1, column 26"},
      {"INSERT INTO t VALUES (1, 2, 3)", t001 + "29: expected TEXT, found INTEGER"},
      {"INSERT INTO typed (i) VALUES (bi)", t001 + "31: expected INTEGER, found BIGINT"},
      {"INSERT INTO typed (bo) VALUES ('true')", t001 + "32: expected BOOLEAN, found TEXT"},
      {"INSERT INTO typed (j) VALUES ('{}')", t001 + "31: expected JSON, found TEXT"},
      {"INSERT INTO t VALUES (1, 2, nosuch)",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 29"},
      // RETURNING is built before any row is looked at.
      {"INSERT INTO t VALUES (1) RETURNING nosuch",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 36"},
  });
}

// A literal in a VALUES row must come out exactly as the same literal
// assigned by a single-table UPDATE, which types it through the checker and
// the assignment rule: the same typed value, type and span, or the same
// error at the same place. The UPDATE is padded so that both literals start
// at the same column.
TEST(PlanDmlInsertTest, ValuesLiteralsMatchTheAssignedValueRoad) {
  // Each column is paired with each literal, 13 by 21, so 273 statement pairs are planned on both
  // paths. Many pairs are meant to fail, and they count as much as the ones that plan.
  const std::vector<std::string> columns = {"i", "bi", "f", "d", "dec", "ts", "dt", "tm", "iv", "tx", "bo", "j", "nn"};
  // The integers sit on both sides of the 32-bit limits and at the 64-bit maximum, where the type
  // given to a literal can change: 2147483648 is BIGINT and no longer fits an INTEGER column. The
  // string with non-ASCII characters matters for the span check, because its byte length differs
  // from its character count.
  const std::vector<std::string> literals = {
      "0",   "7",    "-1",    "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
      "1.5", "-0.0", "0.001", "'abc'",      "''",         "'it''s'",     "'\u00fcn\u00ef\U0001F600'",
      "'2024-01-02'", "'1 day'", "NULL", "TRUE", "FALSE", "INTERVAL '1 day'"};
  DmlPlanning p;
  for (const auto& column : columns) {
    for (const auto& literal : literals) {
      const std::string insert_sql = "INSERT INTO typed (" + column + ") VALUES (" + literal + ")";
      // The padding makes the prefixes equally long. Before the literal, the INSERT has 19 + 10
      // characters plus the column name, and the UPDATE has 17 + 12 plus the same name. For column
      // i, both literals start at column 31. Changing either template without the other breaks
      // every position comparison below.
      const std::string update_sql = "UPDATE typed SET " + column + " =          " + literal;
      auto inserted = p.plan(insert_sql);
      auto updated = p.plan(update_sql);
      // Both results must agree on success before either is opened: the code below reads the error
      // of both or the plan of both after testing only the INSERT.
      ASSERT_EQ(inserted.has_value(), updated.has_value()) << insert_sql;
      if (!inserted) {
        EXPECT_EQ(inserted.error().message(), updated.error().message()) << insert_sql;
        EXPECT_EQ(inserted.error().position(), updated.error().position()) << insert_sql;
        continue;
      }
      const auto* insert = inserted->get_if<lp::Insert>();
      const auto* update = updated->get_if<lp::Update>();
      ASSERT_NE(insert, nullptr) << insert_sql;
      ASSERT_NE(update, nullptr) << update_sql;
      ASSERT_EQ(insert->values.size(), 1u);
      ASSERT_EQ(insert->values[0].size(), 1u);
      ASSERT_EQ(update->assignments.size(), 1u);
      const TypedExpr& a = insert->values[0][0];
      const TypedExpr& b = update->assignments[0].value;
      // The debug text is compared along with the type and span, so a difference in any one of
      // them shows up even when the others agree.
      EXPECT_EQ(a.debug_text(), b.debug_text()) << insert_sql;
      EXPECT_EQ(a.resolved_type, b.resolved_type) << insert_sql;
      // Comparing columns is enough because both statements are a single line.
      EXPECT_EQ(a.span.start.column, b.span.start.column) << insert_sql;
      EXPECT_EQ(a.span.end.column, b.span.end.column) << insert_sql;
    }
  }
}

// Literals and expressions mixed in one row: each value keeps its place, and
// the first failing value in row order is the one reported.
TEST(PlanDmlInsertTest, MixedLiteralAndExpressionRows) {
  DmlPlanning p;
  // Each row puts literals next to expressions, in a different order, so a value that slipped into
  // its neighbour's place would show. In the second row 2.5 enters the DOUBLE column without a
  // cast, whereas in the first row i + 1 is INTEGER and gets one.
  auto insert = p.node<lp::Insert>("INSERT INTO typed (i, d, bi, tx) VALUES (1, i + 1, 2, 'x'), (i, 2.5, bi, NULL)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_EQ(insert->values.size(), 2u);
  EXPECT_EQ(shapes(insert->values[0]),
            (std::vector<std::string>{"1", "CAST(BinaryOp:INTEGER AS DOUBLE)", "CAST(2 AS BIGINT)", "'x'"}));
  EXPECT_EQ(shapes(insert->values[1]), (std::vector<std::string>{"typed.i@0", "2.5", "typed.bi@1", "NULL"}));
  const std::string t001 = "error[QUIVEL-T001]: type mismatch at line 1, column ";
  // Several of these statements hold more than one bad value, and the earlier one must win. In
  // ('a', nosuch) the type mismatch at column 35 hides the unknown column after it. In the
  // three-row case the NULL at column 46 is reported, not the BIGINT in the third row. In the last
  // case the oversized literal at column 43 comes before the NULL in its own row.
  expect_errors(p, {
      {"INSERT INTO typed (i, tx) VALUES (nosuch, 1)",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'typed' at line 1, column 35"},
      {"INSERT INTO typed (i, tx) VALUES ('a', nosuch)", t001 + "35: expected INTEGER, found TEXT"},
      {"INSERT INTO typed (i, nn) VALUES (i + 1, NULL)",
       "error[QUIVEL-T003]: null constraint violation for column 'nn' at line 1, column 42"},
      {"INSERT INTO typed (i, nn) VALUES (1, 2), (3, NULL), (bi, 4)",
       "error[QUIVEL-T003]: null constraint violation for column 'nn' at line 1, column 46"},
      {"INSERT INTO typed (i, nn) VALUES (1, 2), (2147483648, NULL)", t001 + "43: expected INTEGER, found BIGINT"},
  });
}

TEST(PlanDmlInsertTest, ReturningReadsTheInsertedRow) {
  DmlPlanning p;
  // The star is not expanded into expressions: it becomes the All projection, which carries the
  // column names in table order.
  auto all = p.node<lp::Insert>("INSERT INTO t VALUES (1, 2, 'x') RETURNING *");
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(all->returning.has_value());
  const auto* names = std::get_if<projection::All>(&*all->returning);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->columns, (std::vector<std::string>{"id", "a", "s"}));

  // RETURNING may name a column the INSERT list leaves out. Indexes refer to the full table row,
  // so s is still index 2 although only id and a were given.
  auto listed = p.node<lp::Insert>("INSERT INTO t (id, a) VALUES (1, 2) RETURNING s, a AS x");
  ASSERT_TRUE(listed.has_value());
  // std::get throws if the projection is not a column list, so a wrong kind of projection fails
  // the test rather than being misread.
  const auto& columns = std::get<projection::Columns>(*listed->returning).columns;
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(shape(columns[0].expr), "t.s@2");
  EXPECT_EQ(shape(columns[1].expr), "t.a@1");
  EXPECT_EQ(columns[1].alias, "x");
}

TEST(PlanDmlInsertTest, SubqueriesAreStatementsOfTheirOwn) {
  DmlPlanning p;
  // The subquery's one output column gives its type: u.id is INTEGER, so
  // the BIGINT column casts it.
  auto insert = p.node<lp::Insert>("INSERT INTO typed (bi, i) VALUES ((SELECT id FROM u WHERE name = 'a'), 1)");
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(shapes(insert->values.at(0)), (std::vector<std::string>{"CAST(ScalarSubquery:INTEGER AS BIGINT)", "1"}));

  // An aggregate over u.id has u.id's type: INTEGER needs no cast into i.
  auto aggregated = p.node<lp::Insert>("INSERT INTO typed (i, bi) VALUES ((SELECT max(id) FROM u), 1)");
  ASSERT_TRUE(aggregated.has_value());
  EXPECT_EQ(shapes(aggregated->values.at(0)), (std::vector<std::string>{"ScalarSubquery:INTEGER", "CAST(1 AS BIGINT)"}));

  // IN with a subquery is Boolean whatever type the subquery returns, so it fits the BOOLEAN
  // column as it is.
  auto in_list = p.node<lp::Insert>("INSERT INTO typed (bo) VALUES (1 IN (SELECT id FROM u))");
  ASSERT_TRUE(in_list.has_value());
  EXPECT_EQ(in_list->values.at(0).at(0).resolved_type, RT::Boolean{});

  // The same typing applies to a subquery assigned by UPDATE: u.name is TEXT, so it may go into s.
  auto set = p.node<lp::Update>("UPDATE t SET s = (SELECT name FROM u WHERE id = 1)");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->assignments.at(0).value.resolved_type, RT::Text{});

  // The first two errors point at column 27, where the subquery itself starts inside the row's
  // parenthesis. The third points inside the subquery, at the name that could not be resolved.
  expect_errors(p, {
      {"INSERT INTO t (s) VALUES ((SELECT id FROM u))",
       "error[QUIVEL-T001]: type mismatch at line 1, column 27: expected TEXT, found INTEGER"},
      {"INSERT INTO t (s) VALUES ((SELECT id, name FROM u))",
       "error[QUIVEL-T001]: type mismatch at line 1, column 27: expected one-column subquery, found 2 columns"},
      // The target's row is not the subquery's outer row.
      {"INSERT INTO t (id) VALUES ((SELECT id FROM u WHERE name = s))",
       "error[QUIVEL-C003]: column 's' not found in table 'u' at line 1, column 59"},
  });
}

TEST(PlanDmlInsertTest, QuerySourceIsCheckedButNotCast) {
  DmlPlanning p;
  // Both source columns are INTEGER and the targets are BIGINT and DOUBLE. In a VALUES row each
  // would be wrapped in a Cast; here the projection must stay as the query wrote it. Code that
  // consumes an InsertSelect therefore cannot assume that the source's output types equal the
  // column types.
  auto widened = p.node<lp::InsertSelect>("INSERT INTO typed (bi, d) SELECT id, b FROM src");
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(widened->columns, (std::vector<std::string>{"bi", "d"}));
  // A plain SELECT from one table plans to a Scan that holds the projection itself. With a WHERE
  // clause, as in the next statement, a Filter is the outermost source node instead.
  const auto& scan = std::get<lp::Scan>(widened->source->variant());
  const auto& items = std::get<projection::Columns>(scan.projection).columns;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(shape(items[0].expr), "src.id@0");
  EXPECT_EQ(shape(items[1].expr), "src.b@1");

  auto all = p.node<lp::InsertSelect>("INSERT INTO t SELECT id, b, 'x' FROM src WHERE c > 1 RETURNING id");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->columns, (std::vector<std::string>{"id", "a", "s"}));
  EXPECT_TRUE(all->source->is<lp::Filter>());
  EXPECT_TRUE(all->returning.has_value());

  // A NULL of some other type is the executor's to refuse.
  EXPECT_TRUE(p.node<lp::InsertSelect>("INSERT INTO t (a) SELECT CAST(NULL AS INTEGER)").has_value());

  // A mismatch between the query's output and the target columns is reported at the start of the
  // statement, unlike in a VALUES row, where the value's own position is used. An error inside the
  // query keeps its own place, such as column 27 for the unknown name.
  expect_errors(p, {
      {"INSERT INTO t (a) SELECT NULL",
       "error[QUIVEL-T003]: null constraint violation for column 'a' at line 1, column 1"},
      {"INSERT INTO typed (i) SELECT d FROM typed",
       "error[QUIVEL-T001]: type mismatch at line 1, column 1: expected INTEGER, found DOUBLE"},
      {"INSERT INTO t SELECT id FROM src",
       "error[QUIVEL-T006]: column count (3) does not match value count (1) at line 1, column 1"},
      {"INSERT INTO t (id) SELECT nosuch FROM src",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'src' at line 1, column 27"},
      // RETURNING before the source, the source before its width.
      {"INSERT INTO t SELECT nosuch FROM src RETURNING missing",
       "error[QUIVEL-C003]: column 'missing' not found in table 't' at line 1, column 48"},
      {"INSERT INTO v SELECT id, b FROM src",
       "error[QUIVEL-F001]: feature 'INSERT on view 'v'' is not supported in this version. Expected in views are "
       "read-only"},
  });
}

TEST(PlanDmlInsertTest, PositionsOnLaterLines) {
  DmlPlanning p;
  auto parsed = Parser::parse_sql("SELECT 1;\n  INSERT INTO t VALUES\n    (1, NULL, 'x')");
  ASSERT_TRUE(parsed.has_value() && parsed->size() == 2);
  auto planned = p.planner.plan(parsed->back());
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().position(), (SourcePosition{3, 9}));
  auto parsed_short = Parser::parse_sql("SELECT 1;\n  INSERT INTO t VALUES (1)");
  ASSERT_TRUE(parsed_short.has_value() && parsed_short->size() == 2);
  auto short_row = p.planner.plan(parsed_short->back());
  ASSERT_FALSE(short_row.has_value());
  EXPECT_EQ(short_row.error().position(), (SourcePosition{2, 3}));
}

// ---- ON CONFLICT ----

TEST(PlanDmlOnConflictTest, TargetsAndDoNothing) {
  DmlPlanning p;
  // A conflict target is held as a column list or as a constraint name. This form fills the
  // columns and leaves the constraint empty; the named form below does the opposite.
  auto nothing = p.node<lp::Insert>("INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT (id) DO NOTHING");
  ASSERT_TRUE(nothing.has_value());
  ASSERT_TRUE(nothing->conflict.has_value());
  EXPECT_EQ(nothing->conflict->columns, (std::vector<std::string>{"id"}));
  EXPECT_FALSE(nothing->conflict->constraint.has_value());
  EXPECT_TRUE(std::holds_alternative<on_conflict_action_plan::DoNothing>(nothing->conflict->action));

  // The constraint is the executor's to find.
  auto named = p.node<lp::Insert>("INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT ON CONSTRAINT some_name DO NOTHING");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->conflict->constraint, "some_name");
  EXPECT_TRUE(named->conflict->columns.empty());

  // An INSERT fed by a query carries its conflict clause in the InsertSelect node, in the same
  // shape as for VALUES.
  auto query = p.node<lp::InsertSelect>("INSERT INTO kv SELECT id, b, c FROM src ON CONFLICT (id, v) DO NOTHING");
  ASSERT_TRUE(query.has_value());
  ASSERT_TRUE(query->conflict.has_value());
  EXPECT_EQ(query->conflict->columns, (std::vector<std::string>{"id", "v"}));
}

TEST(PlanDmlOnConflictTest, DoUpdateReadsTheExistingThenTheProposedRow) {
  struct Case {
    std::string set;
    std::vector<std::string> assignments;
  };
  // kv is (id INTEGER, v INTEGER NOT NULL, w BIGINT): the proposed row
  // starts at 3.
  const std::vector<Case> cases = {
      {"v = excluded.v", {"v#1=excluded.v@4"}},
      {"v = EXCLUDED.v", {"v#1=excluded.v@4"}},
      {"v = \"Excluded\".v", {"v#1=excluded.v@4"}},
      {"w = excluded.id", {"w#2=CAST(excluded.id@3 AS BIGINT)"}},
      {"v = v + 1", {"v#1=BinaryOp:INTEGER"}},
      {"v = id", {"v#1=kv.id@0"}},
      {"v = NULL, id = excluded.id", {"v#1=NULL", "id#0=excluded.id@3"}},
      {"v = 1, v = 2", {"v#1=1", "v#1=2"}},
  };
  DmlPlanning p;
  for (const auto& c : cases) {
    const std::string sql = "INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT (id) DO UPDATE SET " + c.set;
    auto insert = p.node<lp::Insert>(sql);
    ASSERT_TRUE(insert.has_value()) << sql;
    // Taking the address of the action keeps this a pointer into the plan, so it is valid only
    // while insert is alive.
    const auto* update = std::get_if<on_conflict_action_plan::DoUpdate>(&insert->conflict->action);
    ASSERT_NE(update, nullptr) << sql;
    EXPECT_EQ(shapes(update->assignments), c.assignments) << sql;
    EXPECT_FALSE(update->selection.has_value());
  }

  auto excluded = p.node<lp::Insert>("INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT (id) DO UPDATE SET v = excluded.v");
  ASSERT_TRUE(excluded.has_value());
  const auto& value = std::get<on_conflict_action_plan::DoUpdate>(excluded->conflict->action).assignments.at(0).value;
  EXPECT_EQ(value.resolved_type, RT::Integer{});
  // The span starts at the word excluded, not at the column name after the dot.
  EXPECT_EQ(value.span.start, (ast::Location{1, 68}));

  // The condition reads the existing row through the unqualified v, and its type must be Boolean
  // for the clause to be accepted.
  auto where = p.node<lp::Insert>(
      "INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT (id) DO UPDATE SET v = excluded.v WHERE v < 10");
  ASSERT_TRUE(where.has_value());
  const auto& selection = std::get<on_conflict_action_plan::DoUpdate>(where->conflict->action).selection;
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->resolved_type, RT::Boolean{});
}

TEST(PlanDmlOnConflictTest, Errors) {
  // This prefix fixes the positions below: ON is at column 33 and, after "(id) DO UPDATE SET v =
  // ", the assigned value starts at column 68. Editing the prefix shifts all of them.
  const std::string head = "INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT ";
  DmlPlanning p;
  // Errors in the clause itself, such as an unknown target column, point at ON. Errors in an
  // assigned value or in the WHERE condition point at that expression. The last three cases fix
  // the order of checks: with a source of the wrong width the value count is reported, and only
  // with a good source does the unknown conflict column come to light.
  expect_errors(p, {
      {head + "(nosuch) DO NOTHING",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'kv' at line 1, column 33"},
      // SET items carry no position of their own: the clause's stands.
      {head + "(id) DO UPDATE SET nosuch = 1",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'kv' at line 1, column 33"},
      {head + "(id) DO UPDATE SET v = excluded.nosuch",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'excluded' at line 1, column 68"},
      // Only a whole value names the proposed row.
      {head + "(id) DO UPDATE SET v = excluded.v + 1",
       "error[QUIVEL-C001]: table 'excluded' not found at line 1, column 68"},
      {head + "(id) DO UPDATE SET v = excluded.w",
       "error[QUIVEL-T001]: type mismatch at line 1, column 68: expected INTEGER, found BIGINT"},
      {head + "(id) DO UPDATE SET v = 'x'",
       "error[QUIVEL-T001]: type mismatch at line 1, column 68: expected INTEGER, found TEXT"},
      // A WHERE that is not Boolean would update no row and report success.
      {head + "(id) DO UPDATE SET v = 1 WHERE w",
       "error[QUIVEL-T001]: type mismatch at line 1, column 76: expected Boolean, found BIGINT"},
      {head + "(id) DO UPDATE SET v = 1 WHERE excluded.v > 0",
       "error[QUIVEL-C001]: table 'excluded' not found at line 1, column 76"},
      // The source is planned first.
      {"INSERT INTO kv VALUES (1) ON CONFLICT (nosuch) DO NOTHING",
       "error[QUIVEL-T006]: column count (3) does not match value count (1) at line 1, column 1"},
      {"INSERT INTO kv SELECT id FROM src ON CONFLICT (nosuch) DO NOTHING",
       "error[QUIVEL-T006]: column count (3) does not match value count (1) at line 1, column 1"},
      {"INSERT INTO kv SELECT id, b, c FROM src ON CONFLICT (nosuch) DO NOTHING",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'kv' at line 1, column 41"},
  });
}

}  // namespace
}  // namespace quivel_sql
