/*
 * Covers VALUES lists, from the types of their cells to the places where a list may stand in a
 * query. A column takes one type worked out over its rows, and non-null cells of another type are
 * wrapped in a cast; typed_cells and inserted_cast turn the planned rows into text so a table can
 * state both. The error table pins down messages, positions and which error wins when several
 * apply. Two tests skip the SQL: one builds the syntax tree by hand, the other calls
 * common_values_type directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plan_body_fixture.h"
#include "sql/planner/query_body.h"

namespace quivel_sql::planning {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;

// A cast the planner put in: it keeps the value's span, while a written
// CAST spans more than its operand.
bool inserted_cast(const TypedExpr& e) {
  const auto* cast = std::get_if<typed_expr::Cast>(&e.kind);
  // In `(1), (CAST(2 AS BIGINT))` the cast around 1 has the span of 1 and counts as inserted. The
  // written one starts at CAST while its operand is just the 2, so it does not.
  return cast != nullptr && cast->expr->span == e.span;
}

// Each value of the Values node as its type, "cast " marking a cast the
// planner put in.
std::vector<std::vector<std::string>> typed_cells(const LogicalPlan& plan) {
  std::vector<std::vector<std::string>> cells;
  const auto* values = plan.get_if<lp::Values>();
  // EXPECT with an early return, because ASSERT needs a function that returns void. The empty
  // result then fails the caller's comparison instead of dereferencing null.
  EXPECT_NE(values, nullptr) << shape(plan);
  if (values == nullptr) return cells;
  for (const auto& row : values->rows) {
    std::vector<std::string> out;
    for (const TypedExpr& e : row) {
      // Looks at the outermost expression only: a written CAST to FLOAT that the planner widens
      // reads `cast DOUBLE`.
      out.push_back((inserted_cast(e) ? "cast " : "") + e.resolved_type.to_string());
    }
    cells.push_back(std::move(out));
  }
  return cells;
}

// Row order does not change the column's type: INTEGER with BIGINT gives BIGINT both ways, and
// only the INTEGER cell is cast. FLOAT next to INTEGER becomes DOUBLE, so both cells are cast.
// NULL cells stay uncast and affect the type only when the whole column is NULL.
TEST(PlanBodyValuesTest, OneTypePerColumnWithCastsOnOtherValues) {
  using Cells = std::vector<std::vector<std::string>>;
  struct Case {
    std::string_view sql;
    std::vector<std::string> types;
    Cells cells;
  };
  // The decimal cases in numbers: (5,1) has 4 integer digits and (5,2) has 3, so 4 + 2 digits give
  // DECIMAL(6,2). For (30,2) and (20,15), 28 + 15 is 43, over the limit, so the scale shrinks to
  // 38 - 28 = 10. (38,0) with (38,5) leaves no room for a scale.
  const Case cases[] = {
      {"VALUES (1, 'a'), (2, 'b')", {"INTEGER", "TEXT"}, {{"INTEGER", "TEXT"}, {"INTEGER", "TEXT"}}},
      {"VALUES (1), (CAST(2 AS BIGINT))", {"BIGINT"}, {{"cast BIGINT"}, {"BIGINT"}}},
      {"VALUES (CAST(2 AS BIGINT)), (1)", {"BIGINT"}, {{"BIGINT"}, {"cast BIGINT"}}},
      {"VALUES (1), (2.5)", {"DOUBLE"}, {{"cast DOUBLE"}, {"DOUBLE"}}},
      {"VALUES (CAST(1 AS BIGINT)), (CAST(1 AS FLOAT))", {"DOUBLE"}, {{"cast DOUBLE"}, {"cast DOUBLE"}}},
      {"VALUES (CAST(1 AS FLOAT)), (CAST(2 AS FLOAT))", {"FLOAT"}, {{"FLOAT"}, {"FLOAT"}}},
      {"VALUES (CAST(1 AS FLOAT)), (1)", {"DOUBLE"}, {{"cast DOUBLE"}, {"cast DOUBLE"}}},
      {"VALUES (CAST(1 AS FLOAT)), (2.5)", {"DOUBLE"}, {{"cast DOUBLE"}, {"DOUBLE"}}},
      {"VALUES (NULL), (NULL)", {"NULL"}, {{"NULL"}, {"NULL"}}},
      {"VALUES (NULL), (1), (NULL)", {"INTEGER"}, {{"NULL"}, {"INTEGER"}, {"NULL"}}},
      // Decimals widen to hold the larger integer part and the larger scale.
      {"VALUES (CAST(1.5 AS DECIMAL(5,1))), (CAST(2.25 AS DECIMAL(5,2)))",
       {"DECIMAL(6,2)"},
       {{"cast DECIMAL(6,2)"}, {"cast DECIMAL(6,2)"}}},
      {"VALUES (CAST(1 AS DECIMAL(5,2))), (CAST(1 AS DECIMAL(10,4)))",
       {"DECIMAL(10,4)"},
       {{"cast DECIMAL(10,4)"}, {"DECIMAL(10,4)"}}},
      {"VALUES (CAST(1 AS DECIMAL(10,4))), (CAST(1 AS DECIMAL(5,2)))",
       {"DECIMAL(10,4)"},
       {{"DECIMAL(10,4)"}, {"cast DECIMAL(10,4)"}}},
      // At most 38 digits: the scale gives way, never below 0.
      {"VALUES (CAST(1 AS DECIMAL(30,2))), (CAST(1 AS DECIMAL(20,15)))",
       {"DECIMAL(38,10)"},
       {{"cast DECIMAL(38,10)"}, {"cast DECIMAL(38,10)"}}},
      {"VALUES (CAST(1 AS DECIMAL(38,0))), (CAST(1 AS DECIMAL(38,5)))",
       {"DECIMAL(38,0)"},
       {{"DECIMAL(38,0)"}, {"cast DECIMAL(38,0)"}}},
      {"VALUES (CAST(1 AS DECIMAL(5,2))), (NULL), (CAST(1 AS DECIMAL(5,2)))",
       {"DECIMAL(5,2)"},
       {{"DECIMAL(5,2)"}, {"NULL"}, {"DECIMAL(5,2)"}}},
  };
  QueryBodies l;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const PlannedRelation r = l.planned(c.sql);
    EXPECT_EQ(types_of(r.output_columns), c.types);
    EXPECT_EQ(typed_cells(r.plan), c.cells);
    const auto* values = r.plan.get_if<lp::Values>();
    ASSERT_NE(values, nullptr);
    // The node keeps its own schema, which must agree with the relation's output columns.
    EXPECT_EQ(types_of(values->schema), c.types);
  }
}

// Numbering starts at 1, and a column that holds nothing but NULL is numbered like the rest.
TEST(PlanBodyValuesTest, ColumnsAreNumberedUnderOneLiteralScope) {
  QueryBodies l;
  const PlannedRelation r = l.planned("VALUES (1, 'a', NULL)");
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"column1", "column2", "column3"}));
  ASSERT_EQ(r.scopes.size(), 1u);
  EXPECT_EQ(r.scopes[0].table->name, "__literal__");
  EXPECT_EQ(r.scopes[0].column_offset, 0u);
  EXPECT_EQ(names_of(r.scopes[0].table->columns), (std::vector<std::string>{"column1", "column2", "column3"}));
  // Every other attribute at its default.
  EXPECT_EQ(ast::debug_string(r.output_columns[0]),
            ast::debug_string(catalog::ColumnMetadata::create("column1", RT::Integer{})));
}

TEST(PlanBodyValuesTest, CastsKeepTheValuesSpans) {
  QueryBodies l;
  const std::string sql = "VALUES (1), (CAST(2 AS BIGINT))";
  const PlannedRelation r = l.planned(sql);
  // The 1 in the first row, cast because the second row makes the column BIGINT.
  const auto& value = std::get<lp::Values>(r.plan.variant()).rows[0][0];
  const auto* cast = std::get_if<typed_expr::Cast>(&value.kind);
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(value.span, cast->expr->span);
  EXPECT_EQ(value.span.start.column, position_of(sql, "1").column);
}

// Within a list, expected is the column's type so far, found is the type of the value that breaks
// it, and the position is that value's. INTEGER or DOUBLE next to DECIMAL is refused, though
// INTEGER next to DOUBLE widens. A wrong row width is reported at the VALUES keyword instead.
TEST(PlanBodyValuesTest, Errors) {
  struct Case {
    std::string sql;
    std::string message;
    // Text whose first occurrence gives the position. `1)` is used where a plain `1` would first
    // find the one inside CAST; empty means the message has no position.
    std::string_view marker;
  };
  const std::string t007 = "error[QUIVEL-T007]: invalid expression: ";
  const std::string t001 = "error[QUIVEL-T001]: type mismatch at ";
  // A subquery is refused before its names are looked up: `SELECT nope FROM nowhere` gives the
  // subquery message, not a missing table. In the last case the mismatch between rows wins over
  // the operands' widths of 1 and 2.
  const Case cases[] = {
      {"VALUES (1), ('x')", t001 + "@: expected Integer, found Text", "'x'"},
      {"VALUES ('x'), (1)", t001 + "@: expected Text, found Integer", "1"},
      {"VALUES (1), (CAST(1 AS DECIMAL(5,2)))", t001 + "@: expected Integer, found Decimal", "CAST"},
      {"VALUES (CAST(1 AS DECIMAL(5,2))), (1)", t001 + "@: expected Decimal, found Integer", "1)"},
      {"VALUES (2.5), (CAST(1 AS DECIMAL(5,2)))", t001 + "@: expected Double, found Decimal", "CAST"},
      {"VALUES (true), (1)", t001 + "@: expected Boolean, found Integer", "1"},
      {"VALUES (1, 2), (3)", "error[QUIVEL-T011]: VALUES row 2 has 1 columns but row 1 has 2 at @", "VALUES"},
      {"SELECT * FROM (VALUES (1), (2, 3)) AS d",
       "error[QUIVEL-T011]: VALUES row 2 has 2 columns but row 1 has 1 at @", "VALUES"},
      // A row is typed before the next one's width is checked, and every
      // row before any column type is fixed.
      {"VALUES (1, 2), (nope, 3), (4)", "error[QUIVEL-C003]: column 'nope' not found in table 'unknown' at @", "nope"},
      {"VALUES (1, 2), (3), (nope, 4)", "error[QUIVEL-T011]: VALUES row 2 has 1 columns but row 1 has 2 at @",
       "VALUES"},
      {"VALUES (1), ('x'), (nope)", "error[QUIVEL-C003]: column 'nope' not found in table 'unknown' at @", "nope"},
      {"VALUES ((SELECT 1))", t007 + "VALUES expressions cannot contain subqueries", ""},
      {"VALUES (1 + (SELECT nope FROM nowhere))", t007 + "VALUES expressions cannot contain subqueries", ""},
      {"VALUES (1), (EXISTS (SELECT 1))", t007 + "VALUES expressions cannot contain subqueries", ""},
      {"VALUES (count(*))", t007 + "VALUES expressions must be scalar", ""},
      {"VALUES (1 + sum(1))", t007 + "VALUES expressions must be scalar", ""},
      {"VALUES (row_number() OVER ())", t007 + "VALUES expressions must be scalar", ""},
      // The tail's errors come last.
      {"VALUES (1) UNION VALUES ('x')", t001 + "@: expected Integer, found Text", "UNION"},
      {"VALUES (1), ('x') UNION VALUES (1, 2)", t001 + "@: expected Integer, found Text", "'x'"},
  };
  QueryBodies l;
  for (const auto& c : cases) {
    std::string message = c.message;
    if (const auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, where(c.sql, c.marker));
    EXPECT_EQ(l.outcome(c.sql), message) << c.sql;
  }
}

TEST(PlanBodyValuesTest, RowsOfNoColumnsAndListsWithoutRows) {
  QueryBodies l;
  // The front end makes neither; other front ends may.
  ast::Values empty_row;
  empty_row.rows = {{}};
  empty_row.span = ast::Span{{2, 3}, {2, 12}};
  auto refused = l.planner.plan_values_relation(empty_row, {}, CteMap{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "error[QUIVEL-T011]: VALUES row 1 has 0 columns but row 1 has 1 at line 2, column 3");

  // A list without rows is accepted: it has no columns but still brings its one `__literal__`
  // scope, so a reader of the scopes finds one.
  const ast::Values no_rows;
  auto empty = l.planner.plan_values_relation(no_rows, {}, CteMap{});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  const auto* values = empty->plan.get_if<lp::Values>();
  ASSERT_NE(values, nullptr);
  EXPECT_TRUE(values->rows.empty());
  EXPECT_TRUE(values->schema.empty());
  EXPECT_TRUE(empty->output_columns.empty());
  ASSERT_EQ(empty->scopes.size(), 1u);
  EXPECT_EQ(empty->scopes[0].table->name, "__literal__");
  EXPECT_TRUE(empty->scopes[0].table->columns.empty());
}

TEST(PlanBodyValuesTest, WhereverAQueryMayStand) {
  struct Case {
    std::string_view sql;
    std::string_view shape;
  };
  // A derived table or CTE puts a Project over the list, and the outer SELECT adds another. Lists
  // inside expressions do not show, so the scalar and IN cases print only the outer plan.
  const Case cases[] = {
      {"VALUES (1)", "Values"},
      {"SELECT * FROM (VALUES (1, 'x')) AS d(n, w)", "Project(Project(Values))"},
      {"SELECT n FROM (VALUES (1, 'x')) AS d(n, w) WHERE w = 'x'", "Project(Filter(Project(Values)))"},
      {"WITH v(n) AS (VALUES (1), (2)) SELECT n FROM v", "Project(Project(Values))"},
      {"SELECT a FROM t UNION VALUES (2)", "Union(Scan t, Values)"},
      {"SELECT a, (VALUES (a + 1)) FROM t", "Scan t"},
      {"SELECT a FROM t WHERE a IN (VALUES (1), (2))", "Filter(Scan t)"},
  };
  QueryBodies l;
  for (const auto& c : cases) EXPECT_EQ(l.outcome(c.sql), c.shape) << c.sql;
  EXPECT_EQ(names_of(l.planned("SELECT * FROM (VALUES (1, 'x')) AS d(n, w)").output_columns),
            (std::vector<std::string>{"n", "w"}));
}

TEST(PlanBodyValuesTest, AValuesSubqueryReadsTheEnclosingRow) {
  QueryBodies l;
  // The outer list selects `s` and not `a`, so a reference to `a` can come only from the subquery.
  // VALUES has no input columns to put ahead of the outer row, so the index stays 0.
  const PlannedRelation r = l.planned("SELECT s, (VALUES (a + 1)) FROM t");
  EXPECT_NE(r.plan.debug_text().find("ColumnRef { table: \"t\", column: \"a\", column_index: 0 }"), std::string::npos)
      << r.plan.debug_text();
}

TEST(PlanBodyValuesTest, CommonValuesType) {
  using planner::common_values_type;
  // The decimal pair (10,2) and (12,6) keeps 8 integer digits and 6 decimals, hence 14 digits in
  // all.
  const struct {
    RT so_far;
    RT next;
    std::string result;
  } cases[] = {
      {RT::Null{}, RT::Text{}, "TEXT"},
      {RT::Json{}, RT::Null{}, "JSON"},
      {RT::Integer{}, RT::BigInt{}, "BIGINT"},
      {RT::BigInt{}, RT::Integer{}, "BIGINT"},
      {RT::BigInt{}, RT::Double{}, "DOUBLE"},
      {RT::Double{}, RT::Float{}, "DOUBLE"},
      {RT::Float{}, RT::Integer{}, "DOUBLE"},
      {RT::Float{}, RT::Float{}, "FLOAT"},
      {RT::Integer{}, RT::Float{}, "DOUBLE"},
      {RT::array(RT::Integer{}), RT::array(RT::Integer{}), "ARRAY<INTEGER>"},
      {RT::Decimal{10, 2}, RT::Decimal{12, 6}, "DECIMAL(14,6)"},
  };
  for (const auto& c : cases) {
    auto result = common_values_type(c.so_far, c.next, 1, 1);
    ASSERT_TRUE(result.has_value()) << c.so_far << " " << c.next;
    EXPECT_EQ(result->to_string(), c.result) << c.so_far << " " << c.next;
  }
  // Array element types and vector dimensions must match exactly, though the text names only the
  // outer kind: 3 against 4 dimensions reads `expected Vector, found Vector`.
  const struct {
    RT so_far;
    RT next;
    std::string message;
  } mismatches[] = {
      {RT::array(RT::Integer{}), RT::array(RT::Text{}), "expected Array, found Array"},
      {RT::Vector{3, ast::VectorMetric::Cosine}, RT::Vector{4, ast::VectorMetric::Cosine},
       "expected Vector, found Vector"},
      {RT::Timestamp{}, RT::Date{}, "expected Timestamp, found Date"},
      {RT::Integer{}, RT::Decimal{5, 2}, "expected Integer, found Decimal"},
  };
  for (const auto& m : mismatches) {
    // The last two arguments are the line and column for the message. They differ here, so mixing
    // them up would show.
    auto result = common_values_type(m.so_far, m.next, 3, 4);
    ASSERT_FALSE(result.has_value()) << m.so_far << " " << m.next;
    EXPECT_EQ(result.error().message(), "error[QUIVEL-T001]: type mismatch at line 3, column 4: " + m.message);
  }
}

}  // namespace
}  // namespace quivel_sql::planning
