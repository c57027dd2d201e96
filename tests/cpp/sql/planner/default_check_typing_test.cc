/*
 * Checks how one expression is typed against a single table. Each text is parsed as an item of a
 * SELECT, taken out of that statement and given to the type checker with the metadata of t, so
 * what the checker accepts depends on the table passed and not on the FROM clause. The constructor
 * registers t and u, so each test makes its own Defaults before it infers anything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planning_fixture.h"
#include "sql/planner/logical_plan.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
namespace te = typed_expr;
namespace lp = logical_plan;

// DEFAULT and CHECK expressions: typed over their table alone, their
// subqueries planned as statements of their own, whose output columns
// type them.
struct Defaults : planning::Planning {
  Defaults() {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"s", RT::Text{}}});
    table("u", {{"a", RT::Integer{}}, {"k", RT::Integer{}}, {"v", RT::Text{}}});
  }
  PlannerResult<TypedExpr> infer(std::string_view expr) {
    const auto items = typing::select_items("SELECT " + std::string(expr) + " FROM t");
    // Stops front() from being called on an empty list, and reports the bad text through the same
    // has_value check as a typing error.
    if (items.empty()) return std::unexpected(PlannerError::invalid_expression("test: parse"));
    return planner.type_checker().infer_type(items.front(), *view.get_table("t"));
  }
};

// Gives null when anything other than Filters lies above the Scan, a Project for instance. The
// pointer leads into `plan`, which must outlive it.
const lp::Scan* scan_of(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  while (const auto* filter = node->get_if<lp::Filter>()) node = &*filter->input;
  return node->get_if<lp::Scan>();
}

TEST(DefaultCheckTypingTest, SubqueriesAreTypedByTheirColumns) {
  Defaults d;
  auto in = d.infer("a IN (SELECT k FROM u)");
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_EQ(in->resolved_type, RT::Boolean{});
  const auto& subquery = std::get<te::InSubquery>(in->kind);
  // a is the first column of t, hence index 0.
  EXPECT_EQ(std::get<te::ColumnRef>(subquery.expr->kind).column_index, 0u);
  const lp::Scan* scan = scan_of(*subquery.subquery);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->table, "u");

  struct Case {
    std::string expr;
    RT type;
  };
  const std::vector<Case> cases = {
      {"(SELECT v FROM u WHERE u.k = 1)", RT::Text{}},
      {"b + (SELECT k FROM u)", RT::Integer{}},
      {"s = ANY (SELECT v FROM u)", RT::Boolean{}},
      {"NOT EXISTS (SELECT 1 FROM u)", RT::Boolean{}},
  };
  for (const auto& c : cases) {
    auto got = d.infer(c.expr);
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().message();
    EXPECT_EQ(got->resolved_type, c.type) << c.expr;
  }
}

TEST(DefaultCheckTypingTest, SubqueriesSeeNoOuterRow) {
  Defaults d;
  // t's columns are not in scope inside the subquery, and u's a hides
  // nothing of t's.
  auto outer = d.infer("a IN (SELECT k FROM u WHERE u.k = t.b)");
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().code(), "QUIVEL-C001");
  auto width = d.infer("(SELECT k, v FROM u)");
  ASSERT_FALSE(width.has_value());
  // The subquery yields k and v where one value is needed, and the message has to state that
  // count.
  EXPECT_EQ(width.error().code(), "QUIVEL-T001");
  EXPECT_NE(width.error().message().find("2 columns"), std::string::npos) << width.error().message();
}

}  // namespace
}  // namespace quivel_sql
