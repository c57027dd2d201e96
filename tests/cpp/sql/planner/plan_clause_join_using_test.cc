/*
 * Checks how JOIN ... USING and NATURAL JOIN turn shared column names into a join condition and
 * into merged columns for the rest of the block. Many tests plan a statement and compare the
 * written plan or the error message. Others call the planner's own functions with chosen offsets
 * and hand-built scopes, to check positions that the plan text does not show. Positions matter
 * throughout, since a merged column is a coalesce over copies that share one table name and differ
 * only in their number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan_clause_fixture.h"
#include "sql/planner/join_using.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using planning::Planning;
namespace lp = logical_plan;

// The layouts are chosen so that positions tell the copies apart. In c, x comes second, so after a
// and b it lands at 2 + 2 + 1 = 5. n2 lists n1's shared columns in reverse. tx, ti and td hold the
// same name in three types, and a and u have no name in common.
struct Joins : Planning {
  Joins() {
    table("a", {{"x", RT::Integer{}}, {"y", RT::Integer{}}});
    table("b", {{"x", RT::Integer{}}, {"z", RT::Integer{}}});
    table("c", {{"w", RT::Integer{}}, {"x", RT::Integer{}}});
    table("d", {{"x", RT::Integer{}}, {"y", RT::Integer{}}});
    table("n1", {{"id", RT::Integer{}}, {"name", RT::Text{}}, {"v", RT::Integer{}}});
    table("n2", {{"v", RT::Integer{}}, {"id", RT::Integer{}}});
    table("u", {{"k", RT::Integer{}}, {"v", RT::Text{}}});
    table("tx", {{"x", RT::Text{}}});
    table("ti", {{"x", RT::Integer{}}});
    table("td", {{"x", RT::Double{}}});
  }

  // The projection of the block's top Project node, written out.
  std::string projected(std::string_view sql) {
    // Plan text prints a bare "Project", so merged columns have to be read from the node itself.
    // An error message or an unexpected plan is returned as text too, and so shows up in the
    // failed comparison.
    auto planned = plan(sql);
    if (!planned) return planned.error().message();
    const auto* project = planned->get_if<lp::Project>();
    return project ? clause_text::projection(project->projection) : "no Project: " + clause_text::plan(*planned);
  }
};

using clause_text::Case;
using clause_text::check;

TEST(PlanClauseUsingTest, ConditionsAndMergedNames) {
  Joins f;
  // Several names are joined with And in the order USING lists them. The join kind is not in the
  // text: the LEFT JOIN case also prints as Join. Its second join finds d.y at 4 + 1 = 5, because
  // both copies of x stay in the joined row.
  const std::vector<Case> cases = {
      {"SELECT * FROM a JOIN b USING (x)",
       "Project\n  Join on=(a.x#0 Eq b.x#2) using=[x]\n    Scan a\n    Scan b\n"},
      {"SELECT * FROM a JOIN d USING (x, y)",
       "Project\n  Join on=((a.x#0 Eq d.x#2) And (a.y#1 Eq d.y#3)) using=[x, y]\n    Scan a\n    Scan d\n"},
      // Merged twice: the second join compares every earlier copy (each
      // copy named after the table that holds the merge, read by position).
      {"SELECT * FROM a JOIN b USING (x) JOIN c USING (x)",
       "Project\n  Join on=(coalesce(a.x#0, a.x#2) Eq c.x#5) using=[x]\n"
       "    Join on=(a.x#0 Eq b.x#2) using=[x]\n      Scan a\n      Scan b\n    Scan c\n"},
      {"SELECT * FROM a LEFT JOIN b USING (x) JOIN d USING (y)",
       "Project\n  Join on=(a.y#1 Eq d.y#5) using=[y]\n"
       "    Join on=(a.x#0 Eq b.x#2) using=[x]\n      Scan a\n      Scan b\n    Scan d\n"},
      // Numeric types compare with each other.
      {"SELECT * FROM ti JOIN td USING (x)", "Project\n  Join on=(ti.x#0 Eq td.x#1) using=[x]\n    Scan ti\n    Scan td\n"},
      // ON is unchanged.
      {"SELECT * FROM a JOIN b ON a.y = b.z", "Project\n  Join on=(a.y#1 Eq b.z#3)\n    Scan a\n    Scan b\n"},
  };
  check(f, cases);
}

TEST(PlanClauseUsingTest, MergedColumnsInTheBlock) {
  Joins f;
  // The copies are tried from left to right: a's, b's at #2, then c's at #5.
  EXPECT_EQ(f.projected("SELECT x FROM a JOIN b USING (x) JOIN c USING (x)"), "coalesce(a.x#0, a.x#2, a.x#5)");
  // A qualified name still reads its own table's copy; only the bare name is merged.
  EXPECT_EQ(f.projected("SELECT x, a.x, b.x FROM a JOIN b USING (x)"), "coalesce(a.x#0, a.x#2), a.x#0, b.x#2");
  EXPECT_EQ(f.projected("SELECT * FROM a JOIN b USING (x)"), "*[x, y, z]");
  // Typed as the left column.
  auto planned = f.plan("SELECT x FROM ti RIGHT JOIN td USING (x)");
  ASSERT_TRUE(planned.has_value()) << planned.error();
  const auto& column = std::get<projection::Columns>(planned->get_if<lp::Project>()->projection).columns.at(0);
  // A RIGHT JOIN can take the value from td, whose x is Double, yet the column keeps ti's Integer.
  EXPECT_EQ(column.expr.resolved_type, RT::Integer{});
}

// A subquery's own row comes first, so the merged positions of the join
// it sees from outside must move past that row with the offsets.
TEST(PlanClauseUsingTest, MergedColumnSeenFromASubqueryAddressesTheOuterRow) {
  Joins f;
  f.table("ia", {{"id", RT::Integer{}}, {"p", RT::Integer{}}});
  f.table("ib", {{"id", RT::Integer{}}, {"q", RT::Integer{}}});
  // u has no id, so the name resolves to the outer join.
  auto planned = f.plan("SELECT (SELECT id FROM u) FROM ia JOIN ib USING (id)");
  ASSERT_TRUE(planned.has_value()) << planned.error();
  const auto* project = planned->get_if<lp::Project>();
  ASSERT_NE(project, nullptr) << clause_text::plan(*planned);
  const auto& item = std::get<projection::Columns>(project->projection).columns.at(0).expr;
  const auto& sub = std::get<typed_expr::ScalarSubquery>(item.kind);
  const auto* scan = sub.plan->get_if<lp::Scan>();
  ASSERT_NE(scan, nullptr) << clause_text::plan(*sub.plan);
  // The outer copies stand at 0 and 2, and u's two columns in front make them 2 and 4. Moving only
  // the first would leave the second pointing into the wrong column.
  EXPECT_EQ(clause_text::projection(scan->projection), "coalesce(ia.id#2, ia.id#4)");
}

// A join whose row starts past earlier FROM items: its condition counts
// from the join's own first column, its scopes from the FROM row's.
TEST(PlanClauseUsingTest, ConditionPositionsCountFromTheJoinRow) {
  Joins f;
  const ast::Select s = typing::parse_select("SELECT * FROM a JOIN b USING (x) JOIN c USING (x)");
  ASSERT_EQ(s.from.size(), 1u);
  // The 3 is where this join's row begins within the FROM row.
  auto joined = f.planner.plan_from_item(s.from[0], 3, {}, {}, CteMap{});
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(clause_text::plan(joined->plan),
            "Join on=(coalesce(a.x#0, a.x#2) Eq c.x#5) using=[x]\n"
            "  Join on=(a.x#0 Eq b.x#2) using=[x]\n    Scan a\n    Scan b\n  Scan c\n");
  ASSERT_EQ(joined->scopes.size(), 3u);
  EXPECT_EQ(joined->scopes[0].column_offset, 3u);
  // Counted from the FROM row: a starts at 3, b at 5 and c at 7, so b.x is 5 and c.x is 8. The
  // scope of b lists only the copy that c added.
  EXPECT_EQ(joined->scopes[0].merged_columns.at("x"), (std::vector<std::size_t>{5, 8}));
  EXPECT_EQ(joined->scopes[1].merged_columns.at("x"), (std::vector<std::size_t>{8}));
}

TEST(PlanClauseUsingTest, Failures) {
  Joins f;
  const std::vector<Case> cases = {
      {"SELECT * FROM a JOIN b USING (z)", "error[QUIVEL-C003]: column 'z' not found in table 'JOIN input' at line 1, "
                                          "column 15"},
      {"SELECT * FROM a JOIN b USING (x, nope)",
       "error[QUIVEL-C003]: column 'nope' not found in table 'JOIN input' at line 1, column 15"},
      {"SELECT * FROM a CROSS JOIN d JOIN b USING (x)",
       "error[QUIVEL-C004]: ambiguous column 'x' found in tables: [\"a\", \"d\"] at line 1, column 15"},
      {"SELECT * FROM tx JOIN ti USING (x)",
       "error[QUIVEL-T001]: type mismatch at line 1, column 15: expected Text, found Integer"},
      {"SELECT *\nFROM ti\n  JOIN tx USING (x)",
       "error[QUIVEL-T001]: type mismatch at line 2, column 6: expected Integer, found Text"},
      // Only the merged name stops being ambiguous in the block.
      {"SELECT y FROM a JOIN d USING (x)", "error[QUIVEL-C004]: ambiguous column 'y' found in tables: [\"a\", \"d\"] "
                                          "at line 1, column 8"},
  };
  check(f, cases);
}

TEST(PlanClauseNaturalTest, CommonColumnsInLeftOrder) {
  Joins f;
  // n1 is three columns wide, so n2.v is #3 and n2.id is #4. The condition still takes id first,
  // following n1.
  const std::vector<Case> cases = {
      {"SELECT * FROM n1 NATURAL JOIN n2",
       "Project\n  Join on=((n1.id#0 Eq n2.id#4) And (n1.v#2 Eq n2.v#3)) using=[id, v]\n    Scan n1\n    Scan n2\n"},
      // No common names: no condition, and an empty list is stored.
      {"SELECT * FROM a NATURAL JOIN u", "Project\n  Join on=- using=[]\n    Scan a\n    Scan u\n"},
      {"SELECT * FROM tx NATURAL JOIN ti",
       "error[QUIVEL-T001]: type mismatch at line 1, column 15: expected Text, found Integer"},
  };
  check(f, cases);
  // Merged columns keep their places in n1, with name between them, and are not moved to the
  // front.
  EXPECT_EQ(f.projected("SELECT * FROM n1 NATURAL JOIN n2"), "*[id, name, v]");
}

TEST(PlanClauseNaturalTest, NamesListedOncePerLeftColumn) {
  using catalog::ColumnMetadata;
  const std::vector<ColumnMetadata> left{ColumnMetadata::create("id", RT::Integer{}),
                                         ColumnMetadata::create("v", RT::Integer{}),
                                         ColumnMetadata::create("id", RT::Integer{}),
                                         ColumnMetadata::create("Id", RT::Integer{})};
  const std::vector<ColumnMetadata> right{ColumnMetadata::create("v", RT::Integer{}),
                                          ColumnMetadata::create("id", RT::Text{})};
  // Names are matched by exact case, so "Id" finds no partner, and types are not compared: the
  // right id is Text. A name that occurs twice on the left is listed twice.
  EXPECT_EQ(planner::natural_join_columns(left, right), (std::vector<std::string>{"id", "v", "id"}));
  EXPECT_TRUE(planner::natural_join_columns(left, {}).empty());
}

TEST(PlanClauseUsingTest, FindingAColumnSkipsHiddenNamesAndKeepsMergedPositions) {
  auto scope = [](std::string name, std::vector<std::string> columns, std::uint64_t offset) {
    std::vector<catalog::ColumnMetadata> metas;
    for (auto& c : columns) metas.push_back(catalog::ColumnMetadata::create(std::move(c), RT::BigInt{}));
    return ScopedTable::create(catalog::TableMetadata::create(std::move(name), std::move(metas)), offset);
  };
  // p covers positions 0 to 2 and has x twice; q's x is at 3.
  std::vector<ScopedTable> scopes{scope("p", {"k", "x", "x"}, 0), scope("q", {"x"}, 3)};
  // Set by hand; 7 lies past both tables, which shows that the positions are handed on as stored.
  scopes[0].merged_columns["x"] = {3, 7};
  scopes[1].hidden_columns.insert("x");
  // The 2 and 5 are the line and column that an error would report.
  auto found = planner::find_scoped_column(scopes, "x", 2, 5);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->table, "p");
  // The first of p's two x columns is taken, and the repetition within one table is not an
  // ambiguity.
  EXPECT_EQ(found->column_index, 1u);
  EXPECT_EQ(found->merged_positions, (std::vector<std::size_t>{3, 7}));
  EXPECT_EQ(found->column_type, RT::BigInt{});
  const TypedExpr merged = planner::merged_scoped_column_expr(*found, "x", {{2, 5}, {2, 6}});
  // The found column comes first, then the merged positions, all under the name p.
  EXPECT_EQ(clause_text::expr(merged), "coalesce(p.x#1, p.x#3, p.x#7)");
  EXPECT_EQ(merged.resolved_type, RT::BigInt{});

  // With x hidden in both tables, the lookup fails as if the column did not exist.
  scopes[0].hidden_columns.insert("x");
  auto hidden = planner::find_scoped_column(scopes, "x", 2, 5);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message(), "error[QUIVEL-C003]: column 'x' not found in table 'JOIN input' at line 2, "
                                      "column 5");
  // Depths do not count: one side's tables are all its own.
  scopes[0].hidden_columns.clear();
  scopes[1].hidden_columns.clear();
  scopes[1].depth = 3;
  auto both = planner::find_scoped_column(scopes, "x", 2, 5);
  ASSERT_FALSE(both.has_value());
  // p still records its merged positions here, so it was the hidden mark on q that kept the
  // earlier lookup unambiguous.
  EXPECT_NE(both.error().get_if<PlannerError::AmbiguousColumn>(), nullptr) << both.error();
}

TEST(PlanClauseUsingTest, NoNamesGiveNoCondition) {
  // The list is either absent or present but empty, as for a NATURAL JOIN without common names.
  for (const auto& names : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
    auto built = planner::build_using_condition(names, {}, {}, {});
    ASSERT_TRUE(built.has_value());
    // Two levels are checked: the call succeeds, and the condition inside the result is empty.
    EXPECT_FALSE(built->has_value());
  }
}

}  // namespace
}  // namespace quivel_sql
