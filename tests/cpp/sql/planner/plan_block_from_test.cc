/*
 * Checks how FROM lists become logical plans, along two routes. The scope, join-shape and
 * alias-list tests call the planner's helper functions directly on relations built by hand, so
 * offsets and merge marks can be set to awkward values. The remaining tests parse SQL through a
 * fixture that keeps the parsed statements alive and passes their FROM items to the planner,
 * sometimes with enclosing scopes or common table expressions. Two ways of counting run through
 * the expectations: a scope's offset is absolute over the whole FROM row, while a column index in
 * an ON condition counts from the first column of that join's own row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "planning_fixture.h"
#include "sql/catalog/metadata.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"
#include "sql/planner/scoped_table.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using catalog::ColumnMetadata;
using catalog::TableMetadata;
using Scopes = std::vector<ScopedTable>;

constexpr auto kInt = ResolvedType::Integer{};

std::vector<ColumnMetadata> integers(const std::vector<std::string>& names) {
  std::vector<ColumnMetadata> columns;
  for (const auto& n : names) columns.push_back(ColumnMetadata::create(n, kInt));
  return columns;
}

// The offset is the row position of the table's first column, so column i of the scope sits at
// offset + i. The depth tells how many query blocks out the table lies, 0 being the block being
// planned. It is set after creation because create takes no depth.
ScopedTable scope_of(std::string name, const std::vector<std::string>& columns, std::uint64_t offset,
                     std::uint64_t depth = 0) {
  ScopedTable s = ScopedTable::create(TableMetadata::create(std::move(name), integers(columns)), offset);
  s.depth = depth;
  return s;
}

// What FROM planning would hand back for a lone table at `offset`.
PlannedRelation relation_of(const std::string& name, const std::vector<std::string>& columns, std::uint64_t offset) {
  // The scan's projection, the output columns and the scope are all built from the same name list,
  // so they agree at the start. The offset goes into the scope alone: neither the scan nor the
  // output columns know where in the row they stand.
  return PlannedRelation{lp::Scan{name, projection::All{columns}}, integers(columns),
                         {scope_of(name, columns, offset)}};
}

std::vector<std::string> names_of(std::span<const ColumnMetadata> columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

std::vector<std::uint64_t> offsets_of(const Scopes& scopes) {
  std::vector<std::uint64_t> offsets;
  for (const auto& s : scopes) offsets.push_back(s.column_offset);
  return offsets;
}

std::vector<std::string> scope_names(const Scopes& scopes) {
  std::vector<std::string> names;
  for (const auto& s : scopes) names.push_back(s.table->name);
  return names;
}

// Gives the positions recorded for a merged name, as a copy. A name that was never merged and a
// name with an empty list both come back empty, so a test that must tell them apart has to ask
// merged_columns itself.
std::vector<std::size_t> merged(const ScopedTable& s, std::string_view name) {
  const auto it = s.merged_columns.find(name);
  return it == s.merged_columns.end() ? std::vector<std::size_t>{} : it->second;
}

// Returns a reference into the expression, which must outlive it. For another kind of expression
// the test is marked failed and a static empty reference is returned, so the caller can go on to
// its own checks without a null dereference.
const typed_expr::ColumnRef& column_ref(const TypedExpr& e) {
  const auto* ref = std::get_if<typed_expr::ColumnRef>(&e.kind);
  if (ref == nullptr) ADD_FAILURE() << "not a column reference: " << e.debug_text();
  static const typed_expr::ColumnRef none;
  return ref != nullptr ? *ref : none;
}

// The two sides of a comparison `l = r`.
std::pair<typed_expr::ColumnRef, typed_expr::ColumnRef> compared_columns(const TypedExpr& e) {
  const auto* op = std::get_if<typed_expr::BinaryOp>(&e.kind);
  if (op == nullptr) {
    ADD_FAILURE() << "not a binary operation: " << e.debug_text();
    return {};
  }
  // Both sides are copied out, so the pair may outlive the plan it was read from. The order is the
  // one written in the SQL, left operand first.
  return {column_ref(*op->left), column_ref(*op->right)};
}

// Works for single-line SQL in which the marker occurs, and finds its first occurrence. Positions
// count from 1 while find counts from 0: in "SELECT * FROM (SELECT * FROM nosuch)" the name is
// found at index 29 and so stands in column 30.
SourcePosition at(std::string_view sql, std::string_view marker) {
  return SourcePosition{1, static_cast<std::uint64_t>(sql.find(marker)) + 1};
}

// Plans the FROM list of one SELECT on its own, so the FROM rules are
// checked apart from the rest of the block.
struct FromPlanning : planning::Planning {
  // A deque, so the blocks handed out stay put while more are parsed.
  std::deque<ast::Statement> parsed;

  // Parses one statement and hands back its SELECT block. Bad input marks the test failed and
  // yields a static empty block, so callers always get a valid reference and may see an empty FROM
  // list.
  const ast::Select& select_of(std::string_view sql) {
    auto statements = Parser::parse_sql(sql);
    EXPECT_TRUE(statements.has_value() && statements->size() == 1) << sql;
    static const ast::Select none;
    if (!statements || statements->empty()) return none;
    // The statement is moved into the fixture before the pointer is taken. A pointer into the
    // local parse result would dangle on return; this one stays good as long as the fixture lives.
    parsed.push_back(std::move(statements->front()));
    const auto* select = std::get_if<ast::Select>(&parsed.back().kind);
    EXPECT_NE(select, nullptr) << sql;
    return select != nullptr ? *select : none;
  }

  // The parser makes a comma list one tree of cross joins and takes no
  // JOIN after a comma; a FROM list of several items, as other front ends
  // hand it over, is assembled here from one parsed item each.
  std::vector<ast::FromItem> items(std::initializer_list<std::string_view> froms) {
    std::vector<ast::FromItem> list;
    for (const std::string_view f : froms) {
      const ast::Select& s = select_of(std::string("SELECT * FROM ").append(f));
      EXPECT_EQ(s.from.size(), 1u) << f;
      // The item is copied into the list, so the result does not depend on the parsed block. An
      // item that failed to parse is left out, after the check above has already marked the test
      // failed.
      if (!s.from.empty()) list.push_back(s.from.front());
    }
    return list;
  }

  Planner::Relation from(std::string_view sql, std::span<const ScopedTable> outer = {}, const CteMap& ctes = {}) {
    return planner.plan_from_items(select_of(sql).from, outer, ctes);
  }
  Planner::Relation from_items(std::initializer_list<std::string_view> froms, std::span<const ScopedTable> outer = {}) {
    // The assembled list is a temporary that lives until the call has returned, which is enough
    // for planning but means nothing may keep a pointer to its items afterwards.
    return planner.plan_from_items(items(froms), outer, {});
  }
  PlannedRelation planned_items(std::initializer_list<std::string_view> froms,
                                std::span<const ScopedTable> outer = {}) {
    auto r = from_items(froms, outer);
    if (!r) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and so compile only
      // in functions returning void. The test therefore runs on with an empty placeholder
      // relation, and later checks in it may fail as a consequence; the first message is the one
      // to read.
      ADD_FAILURE() << r.error().message();
      return PlannedRelation{lp::Scan{}, {}, {}};
    }
    return std::move(*r);
  }
  // The mirror of planned_items: here a successful plan is the test failure. Its text is reported,
  // and a made-up error is returned so that the caller's checks on the error can still run.
  PlannerError failure_items(std::initializer_list<std::string_view> froms) {
    auto r = from_items(froms);
    if (r) {
      ADD_FAILURE() << "planned as " << r->plan.explain_text();
      return PlannerError::invalid_expression("planned");
    }
    return std::move(r).error();
  }

  // The row of `sql`'s FROM list, or a failure naming its error.
  PlannedRelation planned(std::string_view sql, std::span<const ScopedTable> outer = {}, const CteMap& ctes = {}) {
    auto r = from(sql, outer, ctes);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().message();
      return PlannedRelation{lp::Scan{}, {}, {}};
    }
    return std::move(*r);
  }

  // Takes the same arguments as planned and expects the opposite result. The error is moved out,
  // so the caller owns it and can keep pointers from get_if for as long as it holds the returned
  // value.
  PlannerError failure(std::string_view sql, std::span<const ScopedTable> outer = {}, const CteMap& ctes = {}) {
    auto r = from(sql, outer, ctes);
    if (r) {
      ADD_FAILURE() << sql << " planned as " << r->plan.explain_text();
      return PlannerError::invalid_expression("planned");
    }
    return std::move(r).error();
  }

  // ASSERT_TRUE is allowed here because the function returns void. On failure it leaves only this
  // function, not the calling test, which then goes on without the table.
  void add_table(TableMetadata t) {
    auto made = shared.create_table(std::move(t));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
};

// ---- scope arithmetic ----

TEST(PlanBlockFromScopeTest, OffsetScopeMovesOffsetsAndMergedPositionsOneLevelOut) {
  // The second table starts at depth 1 and at a nonzero offset, so the checks show that both
  // values are added to and not overwritten: 0 and 2 become 5 and 7, and depths 0 and 1 become 1
  // and 2.
  Scopes scopes{scope_of("a", {"x", "y"}, 0), scope_of("b", {"x"}, 2, 1)};
  scopes[0].merged_columns["x"] = {2, 7};
  scopes[0].hidden_columns.insert("y");
  const Scopes moved = planner::offset_scope(scopes, 5);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(offsets_of(moved), (std::vector<std::uint64_t>{5, 7}));
  EXPECT_EQ(moved[0].depth, 1u);
  EXPECT_EQ(moved[1].depth, 2u);
  // Merged positions are row positions as well and must move with the offsets: {2, 7} plus 5 gives
  // {7, 12}. If they stayed behind, a merged name would point at a column of another table.
  EXPECT_EQ(merged(moved[0], "x"), (std::vector<std::size_t>{7, 12}));
  EXPECT_TRUE(moved[0].hidden_columns.contains("y"));
  // Compares the table pointers themselves, not the records they point to.
  EXPECT_EQ(moved[0].table, scopes[0].table) << "the metadata is shared, not copied";
  // The input is left as it was.
  EXPECT_EQ(merged(scopes[0], "x"), (std::vector<std::size_t>{2, 7}));
  EXPECT_TRUE(planner::offset_scope({}, 3).empty());
}

TEST(PlanBlockFromScopeTest, LateralOuterScopeLowersTheLeftAndRaisesTheOuterAtTheirDepths) {
  // A join at row position 4: left tables at 4 and 6, with a USING merge
  // of the table at 6 into the one at 4. The enclosing block's tables are
  // at 0 and 3 of the outer row, one at depth 1.
  Scopes left{scope_of("a", {"k", "v"}, 4), scope_of("b", {"k"}, 6)};
  left[0].merged_columns["k"] = {6};
  left[1].hidden_columns.insert("k");
  Scopes outer{scope_of("o", {"p", "q", "r"}, 0), scope_of("p", {"z"}, 3, 1)};
  outer[0].merged_columns["p"] = {3};

  // The arguments are the join's base 4 and the left side's width 3, for k, v and k. Left
  // positions drop by the base, 4 and 6 becoming 0 and 2. Outer positions rise by the width, 0 and
  // 3 becoming 3 and 6, so the enclosing row follows the left row without overlap. Unlike
  // offset_scope, no depth changes.
  const Scopes seen = planner::lateral_outer_scope(left, 4, 3, outer);
  EXPECT_EQ(scope_names(seen), (std::vector<std::string>{"a", "b", "o", "p"}));
  EXPECT_EQ(offsets_of(seen), (std::vector<std::uint64_t>{0, 2, 3, 6}));
  // The merged position 6 is lowered by the base to 2, the new offset of b. The outer one below
  // goes the other way, from 3 to 6.
  EXPECT_EQ(merged(seen[0], "k"), (std::vector<std::size_t>{2}));
  EXPECT_EQ(merged(seen[2], "p"), (std::vector<std::size_t>{6}));
  EXPECT_TRUE(seen[1].hidden_columns.contains("k"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].depth, i < 3 ? 0u : 1u) << seen[i].table->name;
  }
}

// ---- combining two inputs ----

TEST(PlanBlockFromShapeTest, ShapeConcatenatesColumnsAndScopesKeepingOffsetsAndFlags) {
  // The inputs already carry absolute offsets, 3 and 5, so combining must not add the left width
  // to the right side again. A relation planned at the wrong offset would not be put right here.
  PlannedRelation left = relation_of("a", {"x", "y"}, 3);
  PlannedRelation right = relation_of("b", {"x"}, 5);
  // The flag is set on the right input's first column, which lands at index 2 after the two left
  // columns.
  right.output_columns[0].not_null = true;
  const planner::JoinShape shape = planner::combine_join_shape(left, right, std::nullopt);
  EXPECT_EQ(names_of(shape.columns), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_TRUE(shape.columns[2].not_null);
  EXPECT_EQ(offsets_of(shape.scopes), (std::vector<std::uint64_t>{3, 5}));
  for (const auto& s : shape.scopes) {
    EXPECT_TRUE(s.hidden_columns.empty());
    EXPECT_TRUE(s.merged_columns.empty());
  }
}

// a(x, y) JOIN b(x, z) USING (x) JOIN c(w, x) USING (x), with the second
// join's left input being the first join.
TEST(PlanBlockFromShapeTest, MergedNamesMarkLeftTablesAndHideThemOnTheRight) {
  const std::vector<std::string> x{"x"};
  // With b at offset 2 and x as its first column, the merge records 2 + 0 = 2 on a, and b's own x
  // is hidden so that a bare x is not found twice.
  PlannedRelation ab = planner::combine_join_relation(relation_of("a", {"x", "y"}, 0), relation_of("b", {"x", "z"}, 2),
                                                      lp::JoinType::Inner, std::nullopt, x);
  ASSERT_EQ(ab.scopes.size(), 2u);
  EXPECT_EQ(merged(ab.scopes[0], "x"), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(ab.scopes[1].hidden_columns.contains("x"));
  EXPECT_FALSE(ab.scopes[0].hidden_columns.contains("x"));

  PlannedRelation abc =
      planner::combine_join_relation(std::move(ab), relation_of("c", {"w", "x"}, 4), lp::JoinType::Inner,
                                     std::nullopt, x);
  ASSERT_EQ(abc.scopes.size(), 3u);
  // The second join adds c's x at 4 + 1 = 5 behind the 2 already there, so the order of the list
  // is the order of the joins. Table b, although its x is hidden, also holds the name on the left
  // side and gets the 5 too.
  EXPECT_EQ(merged(abc.scopes[0], "x"), (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(merged(abc.scopes[1], "x"), (std::vector<std::size_t>{5}));
  EXPECT_TRUE(merged(abc.scopes[2], "x").empty());
  EXPECT_TRUE(abc.scopes[1].hidden_columns.contains("x"));
  EXPECT_TRUE(abc.scopes[2].hidden_columns.contains("x"));
  EXPECT_EQ(names_of(abc.output_columns), (std::vector<std::string>{"x", "y", "x", "z", "w", "x"}));

  const auto* join = abc.plan.get_if<lp::Join>();
  ASSERT_NE(join, nullptr);
  // The plan node keeps the USING names as given, apart from the marks on the scopes. The merge
  // drops no column: x still appears three times in the output, which keeps the row positions
  // valid.
  EXPECT_EQ(join->using_columns, std::optional<std::vector<std::string>>(x));
  EXPECT_TRUE(join->left->is<lp::Join>());
}

TEST(PlanBlockFromShapeTest, MergeRulesForMissingRepeatedAndPartlyPresentNames) {
  // Left: a(x, q) and d(q); right: b(q) and e(x, q, x) at 3 and 4.
  PlannedRelation left = relation_of("a", {"x", "q"}, 0);
  left.scopes.push_back(scope_of("d", {"q"}, 2));
  left.output_columns.push_back(ColumnMetadata::create("q", kInt));
  PlannedRelation right = relation_of("b", {"q"}, 3);
  right.scopes.push_back(scope_of("e", {"x", "q", "x"}, 4));
  // Only one output column is added for e although its scope lists three. That does no harm here,
  // as the checks read nothing but the scopes.
  right.output_columns.push_back(ColumnMetadata::create("x", kInt));
  left.scopes[0].merged_columns["q"] = {3};  // already merged once

  const planner::JoinShape shape =
      planner::combine_join_shape(left, right, std::vector<std::string>{"x", "q", "nowhere"});
  // x: the first right table holding it is e, its first x at 4; d has no x.
  EXPECT_EQ(merged(shape.scopes[0], "x"), (std::vector<std::size_t>{4}));
  EXPECT_TRUE(merged(shape.scopes[1], "x").empty());
  // q: b's q at 3, not added again where it is listed, added to d.
  EXPECT_EQ(merged(shape.scopes[0], "q"), (std::vector<std::size_t>{3}));
  // Position 3 comes from b, the first right table holding q, at 3 + 0. The q in e at 4 + 1 = 5 is
  // not considered once b has matched.
  EXPECT_EQ(merged(shape.scopes[1], "q"), (std::vector<std::size_t>{3}));
  // A name no right table holds records nothing, yet every right table
  // hides every merged name.
  EXPECT_FALSE(shape.scopes[0].merged_columns.contains("nowhere"));
  for (std::size_t i = 2; i < 4; ++i) {
    for (const char* name : {"x", "q", "nowhere"}) {
      EXPECT_TRUE(shape.scopes[i].hidden_columns.contains(name)) << i << " " << name;
    }
  }
  EXPECT_TRUE(shape.scopes[0].hidden_columns.empty());
}

// The list is optional, and a list without names is a different value from no list. Code that
// turned one into the other would pass a check on the scopes, since neither marks anything, so the
// plan node itself is inspected.
TEST(PlanBlockFromShapeTest, JoinStoresAnEmptyNameListApartFromNone) {
  const PlannedRelation none = planner::combine_join_relation(relation_of("a", {"x"}, 0), relation_of("b", {"y"}, 1),
                                                              lp::JoinType::Cross, std::nullopt, std::nullopt);
  const PlannedRelation empty = planner::combine_join_relation(relation_of("a", {"x"}, 0), relation_of("b", {"y"}, 1),
                                                               lp::JoinType::Inner, std::nullopt,
                                                               std::vector<std::string>{});
  ASSERT_TRUE(none.plan.is<lp::Join>());
  ASSERT_TRUE(empty.plan.is<lp::Join>());
  EXPECT_FALSE(none.plan.get_if<lp::Join>()->using_columns.has_value());
  EXPECT_EQ(none.plan.get_if<lp::Join>()->join_type, lp::JoinType::Cross);
  ASSERT_TRUE(empty.plan.get_if<lp::Join>()->using_columns.has_value());
  EXPECT_TRUE(empty.plan.get_if<lp::Join>()->using_columns->empty());
  // The explain text shows neither the join type nor the USING names, so it proves the shape of
  // the tree and nothing more. Anything else about a join has to be read from its fields.
  EXPECT_EQ(empty.plan.explain_text(), "Join\n  Scan table=a\n  Scan table=b\n");
}

TEST(PlanBlockFromShapeTest, LateralJoinCarriesTheRightSchemaAndMarksScopesOnly) {
  // The right relation is given away in the call below, so its type is changed beforehand. The
  // changed type on n makes it visible whether right_schema carries full column records or just
  // names.
  PlannedRelation right = relation_of("s", {"x", "n"}, 2);
  right.output_columns[1].data_type = ResolvedType::Text{};
  const PlannedRelation joined =
      planner::combine_lateral_join_relation(relation_of("a", {"x", "y"}, 0), std::move(right), lp::JoinType::Left,
                                             std::nullopt, std::vector<std::string>{"x"});
  const auto* lateral = joined.plan.get_if<lp::LateralJoin>();
  ASSERT_NE(lateral, nullptr);
  EXPECT_EQ(lateral->join_type, lp::JoinType::Left);
  // The schema lists the right side's columns in full, including the x that the merge hides.
  // Hiding affects how names are looked up in the scopes and leaves the layout of the row as it
  // is.
  EXPECT_EQ(names_of(lateral->right_schema), (std::vector<std::string>{"x", "n"}));
  EXPECT_EQ(lateral->right_schema[1].data_type, ResolvedType(ResolvedType::Text{}));
  EXPECT_EQ(names_of(joined.output_columns), (std::vector<std::string>{"x", "y", "x", "n"}));
  EXPECT_EQ(merged(joined.scopes[0], "x"), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(joined.scopes[1].hidden_columns.contains("x"));
}

// ---- alias column lists ----

TEST(PlanBlockFromAliasTest, AliasListRenamesInPlaceOrFailsLeavingColumnsAlone) {
  std::vector<ColumnMetadata> columns = integers({"x", "y", "z"});
  columns[1].not_null = true;
  columns[1].data_type = ResolvedType::Text{};

  // An empty list means that no column list was written, so it succeeds for three columns where a
  // count check would have failed with 0 against 3.
  ASSERT_TRUE(planner::apply_alias_columns("t", {}, columns, 1, 1).has_value());
  EXPECT_EQ(names_of(columns), (std::vector<std::string>{"x", "y", "z"}));

  const std::vector<std::string> short_list{"p", "q"};
  // Two names for three columns. The last two arguments, 2 and 9, are the line and column that the
  // error must carry back.
  const auto count = planner::apply_alias_columns("t", short_list, columns, 2, 9);
  ASSERT_FALSE(count.has_value());
  const auto* mismatch = count.error().get_if<PlannerError::AliasColumnCountMismatch>();
  ASSERT_NE(mismatch, nullptr) << count.error().message();
  EXPECT_EQ(mismatch->alias, "t");
  EXPECT_EQ(mismatch->declared, 2u);
  EXPECT_EQ(mismatch->actual, 3u);
  EXPECT_EQ(mismatch->pos, (SourcePosition{2, 9}));
  EXPECT_EQ(count.error().code(), "QUIVEL-T012");
  EXPECT_NE(count.error().message().find("relation alias 't' declares 2 column names but the relation has 3 columns"),
            std::string::npos)
      << count.error().message();

  // Names compare by exact bytes: P and p differ, q repeats.
  const std::vector<std::string> repeated{"P", "q", "q"};
  // This list has the right length, three, so the count check passes and the search for duplicates
  // is reached.
  const auto dup = planner::apply_alias_columns("u", repeated, columns, 1, 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().code(), "QUIVEL-T007");
  EXPECT_EQ(dup.error().message(), "error[QUIVEL-T007]: invalid expression: relation alias 'u' declares column 'q' "
                                   "more than once");
  EXPECT_EQ(names_of(columns), (std::vector<std::string>{"x", "y", "z"}));

  // The new name x was the old name of the first column and is given here to the third. It is
  // accepted, because names are compared within the new list and not with the ones being replaced.
  const std::vector<std::string> renamed{"p", "P", "x"};
  ASSERT_TRUE(planner::apply_alias_columns("t", renamed, columns, 1, 1).has_value());
  EXPECT_EQ(names_of(columns), renamed);
  // Renaming works by position and touches the name alone: the second column keeps the flag and
  // the Text type it was given at the start.
  EXPECT_TRUE(columns[1].not_null);
  EXPECT_EQ(columns[1].data_type, ResolvedType(ResolvedType::Text{}));
}

// ---- FROM lists of tables ----

TEST(PlanBlockFromListTest, NoFromIsOneLiteralScanWithoutColumns) {
  FromPlanning p;
  const PlannedRelation r = p.planned("SELECT 1");
  const auto* scan = r.plan.get_if<lp::Scan>();
  ASSERT_NE(scan, nullptr);
  // A block without FROM still needs an input relation, and this name marks the one that stands in
  // for it. Its scope has no columns, so it takes no room in the row and no column name can
  // resolve to it.
  EXPECT_EQ(scan->table, "__literal__");
  ASSERT_TRUE(std::holds_alternative<projection::All>(scan->projection));
  EXPECT_TRUE(std::get<projection::All>(scan->projection).columns.empty());
  EXPECT_TRUE(r.output_columns.empty());
  ASSERT_EQ(r.scopes.size(), 1u);
  EXPECT_EQ(r.scopes[0].table->name, "__literal__");
  EXPECT_TRUE(r.scopes[0].table->columns.empty());
  EXPECT_EQ(r.scopes[0].column_offset, 0u);
  EXPECT_EQ(r.scopes[0].depth, 0u);
}

TEST(PlanBlockFromListTest, CommaListIsLeftDeepCrossJoinWithAbsoluteOffsets) {
  FromPlanning p;
  p.table("a", {{"a1", kInt}, {"a2", kInt}});
  p.table("b", {{"b1", kInt}, {"b2", ResolvedType::Text{}}, {"b3", kInt}});
  p.table("c", {{"c1", kInt}});
  const PlannedRelation r = p.planned("SELECT * FROM a, b, c");
  // The tree leans left: a and b are joined first, and the result is joined with c. The offsets
  // below follow from the widths on the way, a taking positions 0 and 1, b 2 to 4 and c 5.
  EXPECT_EQ(r.plan.explain_text(), "Join\n  Join\n    Scan table=a\n    Scan table=b\n  Scan table=c\n");
  const auto* top = r.plan.get_if<lp::Join>();
  ASSERT_NE(top, nullptr);
  const auto* inner = top->left->get_if<lp::Join>();
  ASSERT_NE(inner, nullptr);
  for (const lp::Join* j : {top, inner}) {
    EXPECT_EQ(j->join_type, lp::JoinType::Cross);
    EXPECT_FALSE(j->condition.has_value());
    EXPECT_FALSE(j->using_columns.has_value());
  }
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3", "c1"}));
  // b2 is the second column of b, so it stands at 2 + 1 = 3. Its type differs from the others to
  // show that whole column records are carried along, not just names.
  EXPECT_EQ(r.output_columns[3].data_type, ResolvedType(ResolvedType::Text{}));
  EXPECT_EQ(scope_names(r.scopes), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 2, 5}));
  for (const auto& s : r.scopes) EXPECT_EQ(s.depth, 0u);

  // The same FROM as a list of three items.
  const PlannedRelation listed = p.planned_items({"a", "b", "c"});
  // A list of separate items must give the same result as the parser's single tree of cross joins,
  // down to the scopes and column records. A change to one of the two ways in has to keep the
  // other in step.
  EXPECT_EQ(listed.plan.debug_text(), r.plan.debug_text());
  EXPECT_EQ(listed.scopes, r.scopes);
  EXPECT_EQ(listed.output_columns, r.output_columns);
}

TEST(PlanBlockFromListTest, OuterScopesAreNotPartOfTheRelation) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  const Scopes outer{scope_of("o", {"p"}, 0, 1)};
  // Outer scopes are there for resolving names while planning. The relation describes just the row
  // the FROM list produces, so o does not come back with it.
  const PlannedRelation r = p.planned("SELECT * FROM a", outer);
  EXPECT_EQ(scope_names(r.scopes), (std::vector<std::string>{"a"}));
}

TEST(PlanBlockFromListTest, ItemsFailInOrderAtTheMissingTablesPosition) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  // Each case has a second possible error, or a name that could be taken for a table, so it also
  // fixes the order of work: left before right, and both sides before the ON condition. In the
  // third, nosuch is reported at column 22, where it is joined, and not at its later use in the
  // condition.
  const struct {
    std::string_view sql;
    std::string_view missing;
    std::uint64_t column;
  } cases[] = {
      {"SELECT * FROM a, nosuch, other", "nosuch", 18},
      {"SELECT * FROM other JOIN nosuch ON true", "other", 15},
      {"SELECT * FROM a JOIN nosuch ON nosuch.x = 1", "nosuch", 22},
      {"SELECT * FROM a AS b, b", "b", 23},  // an alias is no table name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const PlannerError e = p.failure(c.sql);
    const auto* missing = e.get_if<PlannerError::TableNotFound>();
    ASSERT_NE(missing, nullptr) << e.message();
    EXPECT_EQ(e.code(), "QUIVEL-C001");
    EXPECT_EQ(missing->table, c.missing);
    EXPECT_EQ(missing->pos, (SourcePosition{1, c.column}));
  }
}

// ---- table references ----

TEST(PlanBlockFromTableTest, AliasListRenamesTheScopeButTheScanReadsStoredNames) {
  FromPlanning p;
  p.table("s", {{"k", kInt}});
  TableMetadata t = TableMetadata::create("t", integers({"x", "y"}));
  t.columns[1].data_type = ResolvedType::Text{};
  t.primary_key = std::vector<std::string>{"x"};
  t.comment = "kept";
  p.add_table(std::move(t));
  // The local record was moved away, so the stored one is read back from the view. The copy is
  // taken before planning to have something to compare the scope against.
  const TableMetadata stored = *p.view.get_table("t");
  const PlannedRelation r = p.planned("SELECT * FROM s, t AS u(a, b)");
  const auto* join = r.plan.get_if<lp::Join>();
  ASSERT_NE(join, nullptr);
  const auto* scan = join->right->get_if<lp::Scan>();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->table, "t");
  // The scan asks storage for columns by name, so it must keep x and y. The names a and b exist
  // only in the output columns and the scope.
  EXPECT_EQ(std::get<projection::All>(scan->projection).columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"k", "a", "b"}));
  EXPECT_EQ(r.output_columns[2].data_type, ResolvedType(ResolvedType::Text{}));
  ASSERT_EQ(r.scopes.size(), 2u);
  const ScopedTable& u = r.scopes[1];
  EXPECT_EQ(u.table->name, "u");
  EXPECT_EQ(u.column_offset, 1u);
  EXPECT_EQ(names_of(u.table->columns), (std::vector<std::string>{"a", "b"}));
  // The rest of the catalog record stays with the scope.
  EXPECT_EQ(u.table->table_id, stored.table_id);
  EXPECT_EQ(u.table->comment, std::optional<std::string>("kept"));
  // The key still names the stored column x, although the scope now calls that column a. Code
  // using the key of a scope's table must not look its names up among the renamed columns.
  EXPECT_EQ(u.table->primary_key, stored.primary_key);
  EXPECT_EQ(u.table->storage_options, stored.storage_options);
}

TEST(PlanBlockFromTableTest, PlainAliasNamesTheScopeOnly) {
  FromPlanning p;
  p.table("t", {{"x", kInt}});
  const PlannedRelation r = p.planned("SELECT * FROM t AS v");
  EXPECT_EQ(r.plan.explain_text(), "Scan table=t\n");
  EXPECT_EQ(scope_names(r.scopes), (std::vector<std::string>{"v"}));
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"x"}));
}

TEST(PlanBlockFromTableTest, AliasListErrorsNameTheRelationAsWrittenOrAliased) {
  FromPlanning p;
  p.table("t", {{"x", kInt}, {"y", kInt}, {"z", kInt}});
  {
    // The block is parsed by hand here because the expected position is read from the parsed
    // item's own span, which the failure helper does not expose.
    const ast::Select& select = p.select_of("SELECT * FROM t AS w(p, q)");
    const auto* item = std::get_if<ast::from_item::Table>(&select.from.at(0));
    ASSERT_NE(item, nullptr);
    const auto r = p.planner.plan_from_items(select.from, {}, {});
    ASSERT_FALSE(r.has_value());
    const auto* mismatch = r.error().get_if<PlannerError::AliasColumnCountMismatch>();
    ASSERT_NE(mismatch, nullptr) << r.error().message();
    EXPECT_EQ(mismatch->alias, "w");
    EXPECT_EQ(mismatch->declared, 2u);
    EXPECT_EQ(mismatch->actual, 3u);
    EXPECT_EQ(mismatch->pos, (SourcePosition{item->span.start.line, item->span.start.column}));
  }
  // The alias equals the table name, and the three names match the three columns, so the duplicate
  // p is the only thing left to object to.
  const PlannerError dup = p.failure("SELECT * FROM t AS t(p, p, q)");
  EXPECT_EQ(dup.message(),
            "error[QUIVEL-T007]: invalid expression: relation alias 't' declares column 'p' more than once");
}

TEST(PlanBlockFromTableTest, CommonTableExpressionWinsOverTheCatalogAndIsCopiedPerReference) {
  FromPlanning p;
  p.table("t", {{"stored", kInt}});
  p.table("base", {{"v", kInt}, {"w", kInt}});
  // The stored table t and the common table expression t have different columns, so the output
  // names show which one was chosen: v and w can only come from the definition.
  PlannedRelation definition = relation_of("base", {"v", "w"}, 0);
  definition.output_columns[1].not_null = true;
  CteMap ctes;
  ctes.emplace("t", std::make_shared<const PlannedRelation>(std::move(definition)));

  const PlannedRelation r = p.planned("SELECT * FROM t, t AS t2(p, q)", {}, ctes);
  EXPECT_EQ(r.plan.explain_text(),
            "Join\n  Project table=base\n    Scan table=base\n  Project table=base\n    Scan table=base\n");
  const auto* join = r.plan.get_if<lp::Join>();
  ASSERT_NE(join, nullptr);
  for (const LogicalPlan* side : {&*join->left, &*join->right}) {
    const auto* project = side->get_if<lp::Project>();
    ASSERT_NE(project, nullptr);
    // The projection passes the common table expression's own names.
    EXPECT_EQ(std::get<projection::All>(project->projection).columns, (std::vector<std::string>{"v", "w"}));
  }
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"v", "w", "p", "q"}));
  // Index 3 is the second column of the second reference. Its not_null flag was set on the
  // definition as w and has survived both the copy and the renaming to q.
  EXPECT_TRUE(r.output_columns[3].not_null);
  EXPECT_EQ(scope_names(r.scopes), (std::vector<std::string>{"t", "t2"}));
  // The definition was planned at offset 0. The second reference has to start at 2, after the
  // first one's two columns, so the definition's own offset must not be taken over.
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(names_of(r.scopes[1].table->columns), (std::vector<std::string>{"p", "q"}));
  // The map's entry is read, not consumed.
  EXPECT_EQ(ctes.at("t")->plan.explain_text(), "Scan table=base\n");
  EXPECT_EQ(scope_names(ctes.at("t")->scopes), (std::vector<std::string>{"base"}));
}

// No catalog table has this name either, so a lookup that misses the map because of letter case
// ends as a missing table. A comparison ignoring case would have planned the query.
TEST(PlanBlockFromTableTest, CommonTableExpressionNamesCompareExactly) {
  FromPlanning p;
  CteMap ctes;
  ctes.emplace("Cte", std::make_shared<const PlannedRelation>(relation_of("base", {"v"}, 0)));
  const PlannerError e = p.failure("SELECT * FROM cte", {}, ctes);
  ASSERT_NE(e.get_if<PlannerError::TableNotFound>(), nullptr) << e.message();
}

TEST(PlanBlockFromTableTest, OnlyTablesOfTheDefaultCatalogAndNamespaceResolve) {
  FromPlanning p;
  TableMetadata elsewhere = TableMetadata::create("elsewhere", integers({"x"}));
  elsewhere.namespace_name = "other";
  p.add_table(std::move(elsewhere));
  TableMetadata foreign = TableMetadata::create("foreign_t", integers({"x"}));
  foreign.catalog_name = "remote";
  p.add_table(std::move(foreign));
  for (const std::string_view sql : {"SELECT * FROM elsewhere", "SELECT * FROM foreign_t"}) {
    // Both tables were created successfully, which add_table checks, so the error comes from
    // looking up the plain name in the default place and not from a table that was never stored.
    const PlannerError e = p.failure(sql);
    EXPECT_NE(e.get_if<PlannerError::TableNotFound>(), nullptr) << sql << ": " << e.message();
  }
}

TEST(PlanBlockFromTableTest, InformationSchemaNamesCompareExactly) {
  FromPlanning p;
  // Quoted, so the name keeps its letter case and is an ordinary name.
  const PlannerError e = p.failure("SELECT * FROM \"INFORMATION_SCHEMA\".\"TABLES\"");
  ASSERT_NE(e.get_if<PlannerError::TableNotFound>(), nullptr) << e.message();
}

// USING and NATURAL need the columns of both inputs to find their common names. The missing right
// table must therefore be reported first, before any complaint about x.
TEST(PlanBlockFromTableTest, UsingAndNaturalJoinsPlanBothSidesBeforeTheirCondition) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  for (const std::string_view sql : {"SELECT * FROM a JOIN nosuch USING (x)", "SELECT * FROM a NATURAL JOIN nosuch"}) {
    const PlannerError e = p.failure(sql);
    EXPECT_NE(e.get_if<PlannerError::TableNotFound>(), nullptr) << sql << ": " << e.message();
  }
}

// ---- explicit joins ----

TEST(PlanBlockFromJoinTest, LateralRightSideOfRightOrFullJoinFailsBeforeEitherSideIsPlanned) {
  FromPlanning p;
  // The left side is a missing table in each case, so planning it first would give a missing-table
  // error and hide the one expected. The last two cases have no LATERAL keyword: unnest and
  // generate_series count as lateral by themselves.
  const struct {
    std::string_view sql;
    std::string_view kind;
  } cases[] = {
      {"SELECT * FROM nosuch RIGHT JOIN LATERAL (SELECT 1) s ON true", "RIGHT"},
      {"SELECT * FROM nosuch FULL JOIN unnest(nosuch.a) u ON true", "FULL"},
      {"SELECT * FROM nosuch FULL OUTER JOIN generate_series(1, 2) g ON true", "FULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const ast::Select& select = p.select_of(c.sql);
    ASSERT_EQ(select.from.size(), 1u);
    const auto* join = std::get_if<ast::from_item::Join>(&select.from[0]);
    ASSERT_NE(join, nullptr);
    const auto r = p.planner.plan_from_items(select.from, {}, {});
    ASSERT_FALSE(r.has_value());
    const auto* lateral = r.error().get_if<PlannerError::LateralJoinType>();
    ASSERT_NE(lateral, nullptr) << r.error().message();
    // FULL OUTER JOIN is reported under the same name as FULL JOIN, as the third case shows.
    EXPECT_EQ(lateral->join_type, c.kind);
    EXPECT_EQ(lateral->pos, (SourcePosition{join->span.start.line, join->span.start.column}));
    EXPECT_EQ(r.error().code(), "QUIVEL-T015");
    EXPECT_NE(r.error().message().find(std::string(c.kind) + " JOIN cannot have a LATERAL right side"),
              std::string::npos);
  }
}

TEST(PlanBlockFromJoinTest, NonLateralRightSideOfRightAndFullJoinsPlans) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  p.table("b", {{"y", kInt}});
  const struct {
    std::string_view sql;
    lp::JoinType type;
  } cases[] = {
      {"SELECT * FROM a RIGHT JOIN b ON true", lp::JoinType::Right},
      {"SELECT * FROM a FULL JOIN b ON true", lp::JoinType::Full},
      {"SELECT * FROM a LEFT JOIN b ON true", lp::JoinType::Left},
      {"SELECT * FROM a JOIN b ON true", lp::JoinType::Inner},
      {"SELECT * FROM a CROSS JOIN b", lp::JoinType::Cross},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const PlannedRelation r = p.planned(c.sql);
    const auto* join = r.plan.get_if<lp::Join>();
    ASSERT_NE(join, nullptr) << r.plan.explain_text();
    EXPECT_EQ(join->join_type, c.type);
    // A condition that is just true is kept as a condition and not dropped, so its absence marks
    // the cross join alone.
    EXPECT_EQ(join->condition.has_value(), c.type != lp::JoinType::Cross);
    EXPECT_FALSE(join->using_columns.has_value());
  }
}

TEST(PlanBlockFromJoinTest, OnConditionCountsFromTheJoinsOwnRow) {
  FromPlanning p;
  p.table("t1", {{"a", kInt}, {"b", kInt}});
  p.table("t2", {{"z", kInt}, {"k", kInt}});
  p.table("t3", {{"k", kInt}});
  // FROM t1, t2 JOIN t3 ON t2.k = t3.k
  const PlannedRelation r = p.planned_items({"t1", "t2 JOIN t3 ON t2.k = t3.k"});
  // The scopes stay absolute over the whole FROM row even though the condition below does not: t2
  // starts at 2 and t3 at 4.
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 2, 4}));
  const auto* top = r.plan.get_if<lp::Join>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->join_type, lp::JoinType::Cross);
  const auto* on = top->right->get_if<lp::Join>();
  ASSERT_NE(on, nullptr);
  ASSERT_TRUE(on->condition.has_value());
  EXPECT_EQ(on->condition->resolved_type, ResolvedType(ResolvedType::Boolean{}));
  const auto [left, right] = compared_columns(*on->condition);
  EXPECT_EQ(left.table, "t2");
  // The join's row begins at absolute position 2. t2.k is at 2 + 1 = 3 there, hence 3 - 2 = 1
  // within the join, and t3.k at 4 becomes 2. Without taking off the base, the condition would
  // read past the join's three columns.
  EXPECT_EQ(left.column_index, 1u);
  EXPECT_EQ(right.table, "t3");
  EXPECT_EQ(right.column_index, 2u);
}

TEST(PlanBlockFromJoinTest, OnConditionDoesNotSeeItemsLeftOfTheJoin) {
  FromPlanning p;
  p.table("t1", {{"a", kInt}});
  p.table("t2", {{"k", kInt}});
  p.table("t3", {{"k", kInt}});
  // The join sees only the rows of its own two sides, so t1 is out of reach for its condition
  // although it comes earlier in the list. A qualified name then fails on the table, and the bare
  // name below fails on the column.
  const PlannerError qualified = p.failure_items({"t1", "t2 JOIN t3 ON t1.a = t3.k"});
  const auto* missing = qualified.get_if<PlannerError::TableNotFound>();
  ASSERT_NE(missing, nullptr) << qualified.message();
  EXPECT_EQ(missing->table, "t1");
  const PlannerError bare = p.failure_items({"t1", "t2 JOIN t3 ON a = t3.k"});
  EXPECT_NE(bare.get_if<PlannerError::ColumnNotFound>(), nullptr) << bare.message();
}

TEST(PlanBlockFromJoinTest, NestedJoinConditionsUseTheirOwnBase) {
  FromPlanning p;
  p.table("a", {{"x", kInt}, {"y", kInt}});
  p.table("b", {{"x", kInt}});
  p.table("c", {{"w", kInt}, {"x", kInt}});
  const PlannedRelation r = p.planned("SELECT * FROM a JOIN b ON a.y = b.x JOIN c ON b.x = c.x");
  const auto* outer = r.plan.get_if<lp::Join>();
  ASSERT_NE(outer, nullptr);
  const auto* inner = outer->left->get_if<lp::Join>();
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->condition && outer->condition);
  const auto [ay, bx] = compared_columns(*inner->condition);
  EXPECT_EQ(ay.column_index, 1u);
  EXPECT_EQ(bx.column_index, 2u);
  const auto [bx2, cx] = compared_columns(*outer->condition);
  EXPECT_EQ(bx2.column_index, 2u);
  // c starts at 3 and x is its second column, which gives 4. Both joins begin at position 0 of the
  // row, so here the indexes equal the absolute positions, and b.x is 2 in either condition.
  EXPECT_EQ(cx.column_index, 4u);
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 2, 3}));
}

TEST(PlanBlockFromJoinTest, OnConditionSeesOuterScopesPastTheJoinRowOneLevelOut) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  p.table("b", {{"x", kInt}});
  // The enclosing block's table o(q, r) at the start of the outer row.
  const Scopes outer{scope_of("o", {"q", "r"}, 0)};
  // The join starts at position 2, after a and a2. Inside its condition b.x counts as 0, and o.r,
  // index 1 in the outer row, moves past the join's own two columns to 1 + 2 = 3. The two items
  // before the join add nothing to either.
  const PlannedRelation r = p.planned_items({"a", "a AS a2", "b JOIN a AS a3 ON b.x = o.r"}, outer);
  const auto* top = r.plan.get_if<lp::Join>();
  ASSERT_NE(top, nullptr);
  const auto* on = top->right->get_if<lp::Join>();
  ASSERT_NE(on, nullptr);
  ASSERT_TRUE(on->condition.has_value());
  const auto [bx, orr] = compared_columns(*on->condition);
  EXPECT_EQ(bx.column_index, 0u);
  EXPECT_EQ(orr.table, "o");
  EXPECT_EQ(orr.column_index, 3u);  // after the join's two columns
}

// No conversion to Boolean takes place: an integer is refused, and so is a bare NULL, which is
// reported under a type name of its own.
TEST(PlanBlockFromJoinTest, OnConditionMustBeExactlyBoolean) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  p.table("b", {{"y", kInt}});
  const struct {
    std::string_view sql;
    std::string_view found;
  } cases[] = {
      {"SELECT * FROM a JOIN b ON 1", "INTEGER"},
      {"SELECT * FROM a JOIN b ON NULL", "NULL"},
      {"SELECT * FROM a JOIN b ON a.x + b.y", "INTEGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const ast::Select& select = p.select_of(c.sql);
    const auto* join = std::get_if<ast::from_item::Join>(&select.from.at(0));
    ASSERT_TRUE(join != nullptr && join->condition.has_value());
    const auto r = p.planner.plan_from_items(select.from, {}, {});
    ASSERT_FALSE(r.has_value());
    const auto* mismatch = r.error().get_if<PlannerError::TypeMismatch>();
    ASSERT_NE(mismatch, nullptr) << r.error().message();
    EXPECT_EQ(mismatch->expected, "Boolean");
    EXPECT_EQ(mismatch->found, c.found);
    // The error points at the start of the condition, not at the start of the join, so the
    // position is read from the condition's span.
    const ast::Location on = join->condition->span.start;
    EXPECT_EQ(mismatch->pos, (SourcePosition{on.line, on.column}));
  }
}

TEST(PlanBlockFromJoinTest, OuterJoinsKeepTheColumnFlags) {
  FromPlanning p;
  p.table("a", {{"id", kInt}});
  std::vector<ColumnMetadata> columns = integers({"id", "v"});
  columns[0].not_null = true;
  columns[0].primary_key = true;
  p.add_table(TableMetadata::create("b", columns));
  const PlannedRelation r = p.planned("SELECT * FROM a LEFT JOIN b ON a.id = b.id");
  ASSERT_EQ(r.output_columns.size(), 3u);
  // A LEFT JOIN can put NULL into b.id for rows of a without a match, yet not_null and primary_key
  // stay set. The flags describe the stored column, so they are no promise about the values in a
  // joined row.
  EXPECT_EQ(r.output_columns[1], columns[0]);
  EXPECT_EQ(r.output_columns[2], columns[1]);
}

// ---- derived tables and LATERAL (planned through the SELECT block) ----

TEST(PlanBlockFromDerivedTest, DerivedTableIsAProjectUnderItsAliasAndColumnList) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  const PlannedRelation r = p.planned("SELECT * FROM a, (SELECT 1 AS v, 'w' AS w) AS d(p, q)");
  const auto* join = r.plan.get_if<lp::Join>();
  ASSERT_NE(join, nullptr) << r.plan.explain_text();
  EXPECT_EQ(join->join_type, lp::JoinType::Cross);
  const auto* project = join->right->get_if<lp::Project>();
  ASSERT_NE(project, nullptr) << r.plan.explain_text();
  // The projection passes the subquery's own names v and w, while the alias list shows up in the
  // output columns and the scope. It is the same split as for a stored table with a column list.
  EXPECT_EQ(std::get<projection::All>(project->projection).columns, (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(names_of(r.output_columns), (std::vector<std::string>{"x", "p", "q"}));
  EXPECT_EQ(r.output_columns[2].data_type, ResolvedType(ResolvedType::Text{}));
  EXPECT_EQ(scope_names(r.scopes), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(names_of(r.scopes[1].table->columns), (std::vector<std::string>{"p", "q"}));
}

TEST(PlanBlockFromDerivedTest, AliasIsRequiredButSubqueryErrorsComeFirst) {
  FromPlanning p;
  const PlannerError unnamed = p.failure("SELECT * FROM (SELECT 1)");
  EXPECT_EQ(unnamed.message(), "error[QUIVEL-T007]: invalid expression: derived table requires an alias");
  const std::string_view sql = "SELECT * FROM (SELECT * FROM nosuch)";
  // This subquery lacks an alias as well, so the missing table is reported only because the
  // subquery is planned before its alias is checked.
  const PlannerError missing = p.failure(sql);
  const auto* e = missing.get_if<PlannerError::TableNotFound>();
  ASSERT_NE(e, nullptr) << missing.message();
  EXPECT_EQ(e->pos, at(sql, "nosuch"));
}

TEST(PlanBlockFromDerivedTest, OnlyALateralSubqueryReadsTheItemsToItsLeft) {
  FromPlanning p;
  p.table("a", {{"n", kInt}, {"x", kInt}});
  const PlannedRelation r = p.planned("SELECT * FROM a, LATERAL (SELECT a.x AS y) AS s");
  const auto* lateral = r.plan.get_if<lp::LateralJoin>();
  ASSERT_NE(lateral, nullptr) << r.plan.explain_text();
  EXPECT_EQ(lateral->join_type, lp::JoinType::Cross);
  EXPECT_FALSE(lateral->condition.has_value());
  EXPECT_EQ(names_of(lateral->right_schema), (std::vector<std::string>{"y"}));
  // Table a is two columns wide, so s starts at 2. The column a.x is read from the left row inside
  // the subquery and does not appear in the right schema, which lists just y.
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 2}));

  // The same subquery without LATERAL does not have a in reach, so the qualifier a fails as an
  // unknown table even though a stands right before it in the list.
  const PlannerError plain = p.failure("SELECT * FROM a, (SELECT a.x AS y) AS s");
  const auto* missing = plain.get_if<PlannerError::TableNotFound>();
  ASSERT_NE(missing, nullptr) << plain.message();
  EXPECT_EQ(missing->table, "a");
}

TEST(PlanBlockFromDerivedTest, LateralItemOfAListSeesTheItemsBeforeTheOuterScopes) {
  FromPlanning p;
  p.table("a", {{"n", kInt}, {"x", kInt}});
  p.table("b", {{"k", kInt}});
  // The enclosing block has its own a(q) at depth 1; the list's a wins.
  const Scopes outer{scope_of("a", {"q"}, 0, 1)};
  // Both tables called a are in reach, but the outer one has no column x, so the query plans only
  // if the nearer a is found first. The subquery reads b.k and a.x, which shows that it sees every
  // item before it and not just its neighbour.
  const PlannedRelation r = p.planned_items({"b", "a", "LATERAL (SELECT b.k AS y, a.x AS z) AS s"}, outer);
  const auto* lateral = r.plan.get_if<lp::LateralJoin>();
  ASSERT_NE(lateral, nullptr) << r.plan.explain_text();
  EXPECT_EQ(lateral->join_type, lp::JoinType::Cross);
  EXPECT_TRUE(lateral->left->is<lp::Join>());
  EXPECT_EQ(names_of(lateral->right_schema), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 1, 3}));

  // The counterpart without the keyword: b is in the list but cannot be read.
  const PlannerError plain = p.failure_items({"b", "(SELECT b.k AS y) AS s"});
  ASSERT_NE(plain.get_if<PlannerError::TableNotFound>(), nullptr) << plain.message();
}

TEST(PlanBlockFromDerivedTest, LeftJoinLateralPlansALateralJoinWithItsCondition) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  p.table("b", {{"k", kInt}});
  const PlannedRelation r = p.planned_items({"b", "a LEFT JOIN LATERAL (SELECT a.x AS y) AS s ON s.y = a.x"});
  const auto* top = r.plan.get_if<lp::Join>();
  ASSERT_NE(top, nullptr) << r.plan.explain_text();
  const auto* lateral = top->right->get_if<lp::LateralJoin>();
  ASSERT_NE(lateral, nullptr) << r.plan.explain_text();
  EXPECT_EQ(lateral->join_type, lp::JoinType::Left);
  ASSERT_TRUE(lateral->condition.has_value());
  const auto [sy, ax] = compared_columns(*lateral->condition);
  // The join starts at position 1, after b. So a.x at 1 becomes 0 and s.y at 2 becomes 1, while
  // the scopes keep 0, 1 and 2. A lateral join's condition counts from the same base as that of a
  // plain join.
  EXPECT_EQ(sy.column_index, 1u);
  EXPECT_EQ(ax.column_index, 0u);
  EXPECT_EQ(offsets_of(r.scopes), (std::vector<std::uint64_t>{0, 1, 2}));
}

// A lateral side within a join reads the left input of that join, here a, and nothing further
// left. This differs from a lateral item standing in the list itself, which sees all the items
// before it.
TEST(PlanBlockFromDerivedTest, LateralSubqueryOfAJoinDoesNotSeeItemsLeftOfTheJoin) {
  FromPlanning p;
  p.table("a", {{"x", kInt}});
  p.table("b", {{"k", kInt}});
  const PlannerError e = p.failure_items({"b", "a JOIN LATERAL (SELECT b.k AS y) AS s ON true"});
  const auto* missing = e.get_if<PlannerError::TableNotFound>();
  ASSERT_NE(missing, nullptr) << e.message();
  EXPECT_EQ(missing->table, "b");
}

}  // namespace
}  // namespace quivel_sql
