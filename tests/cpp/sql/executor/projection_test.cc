#include "sql/executor/query/projection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "iterator_fixture.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

TypedExpr ref(std::string table, std::string name, std::uint64_t index) {
  return TypedExpr{typed_expr::ColumnRef{std::move(table), std::move(name), index}, RT::Integer{}, {}};
}

TypedExpr call(std::string name, std::vector<TypedExpr> args) {
  typed_expr::FunctionCall f;
  f.name = std::move(name);
  f.args = std::move(args);
  return TypedExpr{std::move(f), RT::Integer{}, {}};
}

TypedExpr plus_one(TypedExpr e) {
  auto one = TypedExpr{typed_expr::Literal{ast::literal::Number{"1"}}, RT::Integer{}, {}};
  return TypedExpr::binary_op(std::move(e), ast::BinaryOp::Add, std::move(one), RT::Integer{}, {});
}

Schema abc() {
  return {catalog::ColumnMetadata::create("a", RT::Integer{}), catalog::ColumnMetadata::create("b", RT::Text{}),
          catalog::ColumnMetadata::create("c", RT::Double{})};
}

std::vector<std::string> names(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

struct NameCase {
  ProjectedColumn column;
  std::size_t position;
  std::string name;
};

TEST(ProjectionTest, NamesEachColumn) {
  std::vector<NameCase> cases;
  cases.push_back({ProjectedColumn{ref("t", "a", 0), std::nullopt}, 0, "a"});
  cases.push_back({ProjectedColumn{plus_one(ref("t", "b", 1)), std::nullopt}, 1, "col_1"});
  cases.push_back({ProjectedColumn{ref("t", "c", 2), "x"}, 2, "x"});
  cases.push_back({ProjectedColumn{ref("t", "c", 2), ""}, 2, ""});
  // A merged USING column keeps its name; coalesce over different names does not.
  cases.push_back({ProjectedColumn{call("coalesce", {ref("l", "id", 0), ref("r", "id", 3)}), std::nullopt}, 0, "id"});
  cases.push_back({ProjectedColumn{call("coalesce", {ref("l", "id", 0), ref("r", "key", 3)}), std::nullopt}, 2, "col_2"});
  cases.push_back({ProjectedColumn{call("coalesce", {}), std::nullopt}, 4, "col_4"});
  cases.push_back({ProjectedColumn{call("coalesce", {ref("l", "id", 0), plus_one(ref("r", "id", 3))}), std::nullopt}, 5,
                   "col_5"});
  cases.push_back({ProjectedColumn{call("ifnull", {ref("l", "id", 0), ref("r", "id", 3)}), std::nullopt}, 6, "col_6"});
  for (const auto& c : cases) {
    const ColumnInfo info = column_info_from_projection(c.column, c.position);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.type, c.column.expr.resolved_type);
  }
}

TEST(ProjectionTest, ColumnsEvaluateOverEachRow) {
  projection::Columns cols;
  cols.columns.push_back({ref("t", "a", 0), std::nullopt});
  cols.columns.push_back({plus_one(ref("t", "a", 0)), std::nullopt});
  cols.columns.push_back({ref("t", "b", 1), "x"});
  const Projection projection = cols;
  std::vector<Row> rows = {{7, {V::integer(1), V::text("p")}}, {9, {V::integer(5), V::text("q")}}};
  auto result = execute_project(std::move(rows), projection, abc());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(names(result->columns), (std::vector<std::string>{"a", "col_1", "x"}));
  EXPECT_EQ(result->columns[2].type, RT::Integer{});  // the expression's, not the input column's
  ASSERT_EQ(result->rows.size(), 2u);
  EXPECT_EQ(result->rows[1], (std::vector<V>{V::integer(5), V::integer(6), V::text("q")}));
  // No rows: the columns all the same.
  auto empty = execute_project({}, projection, abc());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->columns.size(), 3u);
  EXPECT_TRUE(empty->rows.empty());
}

TEST(ProjectionTest, EvaluationErrorEndsTheProjection) {
  projection::Columns cols;
  cols.columns.push_back({failing(), std::nullopt});
  auto result = execute_project({{1, {V::integer(1)}}}, cols, abc());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "evaluation error: division by zero");
}

TEST(ProjectionTest, AllByPositionOrByName) {
  // As many names as columns: by position, the names taken as they are.
  const Projection renamed = projection::All{{"x", "y", "z"}};
  auto same = execute_project({{1, {V::integer(1), V::text("b"), V::float64(2)}}}, renamed, abc());
  ASSERT_TRUE(same);
  EXPECT_EQ(names(same->columns), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(same->columns[2].type, RT::Double{});
  EXPECT_EQ(same->rows[0], (std::vector<V>{V::integer(1), V::text("b"), V::float64(2)}));

  // Two of three: by name, in the list's order.
  const Projection two = projection::All{{"c", "a"}};
  auto picked = execute_project({{1, {V::integer(1), V::text("b"), V::float64(2)}}}, two, abc());
  ASSERT_TRUE(picked);
  EXPECT_EQ(names(picked->columns), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(picked->columns[0].type, RT::Double{});
  EXPECT_EQ(picked->rows[0], (std::vector<V>{V::float64(2), V::integer(1)}));

  auto missing = execute_project({}, projection::All{{"a", "nope"}}, abc());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "column not found: nope");

  auto short_row = execute_project({{1, {V::integer(1)}}}, two, abc());
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().message(), "invalid operation: project - row is missing projected column 'c'");
}

TEST(ProjectionTest, RowValuesForReturning) {
  const Projection two = projection::All{{"b"}};
  const std::vector<V> row = {V::integer(1), V::text("b"), V::float64(2)};
  auto values = project_row_values(row, two, abc());
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<V>{V::text("b")}));
  auto columns = projected_columns(two, abc());
  ASSERT_TRUE(columns);
  EXPECT_EQ(names(*columns), (std::vector<std::string>{"b"}));
  projection::Columns cols;
  cols.columns.push_back({plus_one(ref("t", "a", 0)), "next"});
  auto computed = project_row_values(row, cols, abc());
  ASSERT_TRUE(computed);
  EXPECT_EQ(*computed, (std::vector<V>{V::integer(2)}));
}

}  // namespace
}  // namespace quivel_sql::query
