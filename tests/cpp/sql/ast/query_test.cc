/*
 * Pins the query part of the syntax tree from four sides: the field lists and variant orders, the
 * debug text, the walk over GROUP BY expressions, and deep copying with equality. Small builders
 * near the top make trees with default spans, and the tests compare them with exact strings or
 * with a second tree. The copy tests build a nested query, change a copy far down, and then look
 * again at the source. The walk tests flatten a GROUP BY item into names through one helper, so
 * the const and the in-place walk are judged the same way.
 */
#include "sql/ast/query.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "ast_test_util.h"
#include "sql/ast/ast.h"

namespace quivel_sql::ast {
namespace {

// Expected text for a plain, unqualified column with the default span. The name is pasted between
// the quotes as it is, so callers pass simple identifiers that need no escaping.
std::string col_text(const std::string& name) {
  return "Expr { kind: ColumnRef { table: None, column: \"" + name + "\" }, span: " + kNoSpan + " }";
}

// An unaliased table with an empty column list and the default span, wrapped as the variant so
// that it can be used directly as a join operand.
FromItem table(std::string name) { return from_item::Table{std::move(name), std::nullopt, {}, Span{}}; }

// Works on column references alone, since std::get throws for another kind. The returned reference
// points into the expression, which has to outlive it.
const std::string& column_of(const Expr& e) { return std::get<expr_kind::ColumnRef>(e.kind).column; }

// Turns the names into unaliased projection items in the given order and leaves the remaining
// fields at their defaults. The vector is taken by value so that its strings can be moved out
// without touching the caller's.
Select select_of(std::vector<std::string> columns) {
  Select s;
  for (auto& c : columns) s.projection.push_back(select_item::Expr{col(std::move(c)), std::nullopt, Span{}});
  return s;
}

TEST(QueryFieldsTest, RecordsListTheirFieldsInOrderWithTheirRules) {
  // The expected lists tie a field's name, position and rule together, so a rename, a reordering
  // or a changed rule in the header has to be repeated here.
  EXPECT_EQ(fields_of<Select>(), (Fields{{"with", D},
                                         {"distinct", R},
                                         {"distinct_on", D},
                                         {"projection", R},
                                         {"from", R},
                                         {"selection", O},
                                         {"group_by", O},
                                         {"having", O},
                                         {"windows", D},
                                         {"qualify", D},
                                         {"set_operations", D},
                                         {"order_by", R},
                                         {"limit", O},
                                         {"offset", O},
                                         {"limit_with_ties", D},
                                         {"span", D}}));
  // Fields shared with Select do not share rules: order_by is R there and D here, and limit and
  // offset are O there and D here. One list can't be copied over the other.
  EXPECT_EQ(fields_of<Values>(), (Fields{{"with", D},
                                         {"rows", R},
                                         {"set_operations", D},
                                         {"order_by", D},
                                         {"limit", D},
                                         {"offset", D},
                                         {"limit_with_ties", D},
                                         {"span", D}}));
  // The listed name is not always the C++ member name. The member behind "operator" is op, because
  // operator is a reserved word.
  EXPECT_EQ(fields_of<SetOperation>(), (Fields{{"operator", R}, {"all", R}, {"right", R}, {"span", D}}));
  EXPECT_EQ(fields_of<WithClause>(), (Fields{{"recursive", R}, {"ctes", R}, {"span", R}}));
  EXPECT_EQ(fields_of<CommonTableExpr>(), (Fields{{"name", R}, {"columns", D}, {"query", R}, {"span", R}}));
  EXPECT_EQ(fields_of<select_item::Wildcard>(), (Fields{{"span", R}}));
  EXPECT_EQ(fields_of<select_item::QualifiedWildcard>(), (Fields{{"table", R}, {"span", R}}));
  EXPECT_EQ(fields_of<select_item::Expr>(), (Fields{{"expr", R}, {"alias", O}, {"span", R}}));
  EXPECT_EQ(fields_of<from_item::Table>(), (Fields{{"name", R}, {"alias", O}, {"columns", D}, {"span", R}}));
  // "using" is listed under that name although the member is using_columns, again because the
  // plain word is reserved in C++.
  EXPECT_EQ(fields_of<from_item::Join>(), (Fields{{"left", R},
                                                  {"right", R},
                                                  {"join_type", R},
                                                  {"condition", O},
                                                  {"using", O},
                                                  {"natural", D},
                                                  {"span", R}}));
  EXPECT_EQ(fields_of<from_item::Derived>(),
            (Fields{{"subquery", R}, {"alias", O}, {"columns", D}, {"lateral", D}, {"span", R}}));
  EXPECT_EQ(fields_of<from_item::Function>(), (Fields{{"name", R},
                                                      {"args", R},
                                                      {"alias", O},
                                                      {"columns", D},
                                                      {"lateral", D},
                                                      {"with_ordinality", D},
                                                      {"span", R}}));
  // The four GROUP BY variants list no span of their own, unlike the select items and FROM items
  // above.
  EXPECT_EQ(fields_of<group_by_item::Expr>(), (Fields{{"expr", R}}));
  EXPECT_EQ(fields_of<group_by_item::Rollup>(), (Fields{{"exprs", R}}));
  EXPECT_EQ(fields_of<group_by_item::Cube>(), (Fields{{"exprs", R}}));
  EXPECT_EQ(fields_of<group_by_item::GroupingSets>(), (Fields{{"sets", R}}));
  EXPECT_EQ(fields_of<NamedWindow>(), (Fields{{"name", R}, {"spec", R}, {"span", D}}));
  EXPECT_EQ(fields_of<OrderByExpr>(), (Fields{{"expr", R}, {"asc", O}, {"nulls_first", O}, {"span", R}}));
}

TEST(QueryFieldsTest, VariantsAndEnumsInDeclaredOrder) {
  // Alternatives are compared as an ordered list, so swapping two of them in the variant fails
  // even if the code using them still compiles.
  EXPECT_EQ(variant_names<QueryBody>(), (std::vector<std::string>{"Select", "Values"}));
  EXPECT_EQ(variant_names<SelectItem>(), (std::vector<std::string>{"Wildcard", "QualifiedWildcard", "Expr"}));
  EXPECT_EQ(variant_names<FromItem>(), (std::vector<std::string>{"Table", "Join", "Derived", "Function"}));
  EXPECT_EQ(variant_names<GroupByItem>(), (std::vector<std::string>{"Expr", "Rollup", "Cube", "GroupingSets"}));
  const std::vector<std::pair<JoinType, std::string>> joins = {{JoinType::Inner, "Inner"},
                                                               {JoinType::Left, "Left"},
                                                               {JoinType::Right, "Right"},
                                                               {JoinType::Full, "Full"},
                                                               {JoinType::Cross, "Cross"}};
  for (const auto& [j, name] : joins) EXPECT_EQ(debug_string(j), name);
  // The loop above ties enumerators to their text; this ties Cross to its number. Counting from
  // zero, Inner is 0 and Cross, the fifth, is 4, so another enumerator slipped in before it would
  // move it.
  EXPECT_EQ(static_cast<int>(JoinType::Cross), 4);
  EXPECT_EQ(debug_string(SetOperator::Union), "Union");
  EXPECT_EQ(debug_string(SetOperator::Intersect), "Intersect");
  EXPECT_EQ(debug_string(SetOperator::Except), "Except");
  EXPECT_EQ(static_cast<int>(SetOperator::Except), 2);
}

TEST(QueryDebugTest, RecordsAndVariantsRender) {
  // Start and end differ in column, 2 against 9, so text with the two ends exchanged would not
  // match.
  const Span span{{1, 2}, {1, 9}};
  const std::string span_text = "Span { start: Location { line: 1, column: 2 }, end: Location { line: 1, column: 9 } }";
  // An explicit false renders as Some(false) and an unset flag as None, which keeps a stated
  // descending order apart from a missing one.
  EXPECT_EQ(debug_string(OrderByExpr{col("a"), false, std::nullopt, span}),
            "OrderByExpr { expr: " + col_text("a") + ", asc: Some(false), nulls_first: None, span: " + span_text +
                " }");
  // The variant adds no layer of its own to the text: the output starts straight with the name of
  // the alternative it holds.
  EXPECT_EQ(debug_string(SelectItem{select_item::Wildcard{span}}), "Wildcard { span: " + span_text + " }");
  EXPECT_EQ(debug_string(SelectItem{select_item::QualifiedWildcard{"t", span}}),
            "QualifiedWildcard { table: \"t\", span: " + span_text + " }");
  // The select item and the expression inside it both render under the name Expr, hence the nested
  // "Expr { expr: Expr {" in the expected text.
  EXPECT_EQ(debug_string(SelectItem{select_item::Expr{col("a"), "x", Span{}}}),
            "Expr { expr: " + col_text("a") + ", alias: Some(\"x\"), span: " + kNoSpan + " }");

  // Covers both operand shapes, a bare table and one with alias and columns. The operands are held
  // indirectly but render inline, with no trace of the holder in the text.
  const FromItem join = from_item::Join{table("a"),
                                        FromItem{from_item::Table{"b", "bb", {"x"}, Span{}}},
                                        JoinType::Left,
                                        std::nullopt,
                                        std::vector<std::string>{"id"},
                                        false,
                                        span};
  EXPECT_EQ(debug_string(join),
            "Join { left: Table { name: \"a\", alias: None, columns: [], span: " + kNoSpan +
                " }, right: Table { name: \"b\", alias: Some(\"bb\"), columns: [\"x\"], span: " + kNoSpan +
                " }, join_type: Left, condition: None, using: Some([\"id\"]), natural: false, span: " + span_text +
                " }");

  // Two sets, one with a column and one empty. The empty set has to survive as "[]" in the text,
  // giving "[[a], []]" in short, since it is a grouping in its own right.
  const GroupByItem sets = group_by_item::GroupingSets{{{col("a")}, {}}};
  EXPECT_EQ(debug_string(sets), "GroupingSets { sets: [[" + col_text("a") + "], []] }");

  SetOperation link{SetOperator::Intersect, true, QueryBody{Values{}}, span};
  EXPECT_EQ(debug_string(link),
            "SetOperation { operator: Intersect, all: true, right: Values { with: None, rows: [], set_operations: "
            "[], order_by: [], limit: None, offset: None, limit_with_ties: false, span: " +
                kNoSpan + " }, span: " + span_text + " }");
}

TEST(QueryDebugTest, TableFunctionsAndWithClausesRender) {
  const FromItem fn = from_item::Function{"unnest", {num("1")}, "u", {"v"}, true, true, Span{}};
  EXPECT_EQ(debug_string(fn), "Function { name: \"unnest\", args: [Expr { kind: Literal { literal: Number(\"1\") }, "
                              "span: " + kNoSpan + " }], alias: Some(\"u\"), columns: [\"v\"], lateral: true, "
                              "with_ordinality: true, span: " + kNoSpan + " }");
  const WithClause with{true, {CommonTableExpr{"c", {"k"}, QueryBody{Values{}}, Span{}}}, Span{}};
  // Searching backwards from position 0 can match only at index 0, so a result of 0 means the text
  // starts with this prefix. The rest of the nested output is left unchecked.
  EXPECT_EQ(debug_string(with).rfind("WithClause { recursive: true, ctes: [CommonTableExpr { name: \"c\", "
                                     "columns: [\"k\"], query: Values { with: None, rows: [],", 0),
            0u);
  const NamedWindow window{"w", WindowSpec{"base", {}, {}, std::nullopt}, Span{}};
  EXPECT_EQ(debug_string(window), "NamedWindow { name: \"w\", spec: WindowSpec { base: Some(\"base\"), "
                                  "partition_by: [], order_by: [], frame: None }, span: " + kNoSpan + " }");
}

TEST(QueryDebugTest, SelectWithoutFromRendersEveryField) {
  Select s = select_of({"a"});
  s.limit = num("3");
  EXPECT_TRUE(s.from.empty());
  // An empty vector such as from renders as "[]", while an absent optional such as group_by
  // renders as None. The limit is set so that one optional also shows its Some form.
  EXPECT_EQ(debug_string(QueryBody{s}),
            "Select { with: None, distinct: false, distinct_on: [], projection: [Expr { expr: " + col_text("a") +
                ", alias: None, span: " + kNoSpan +
                " }], from: [], selection: None, group_by: None, having: None, windows: [], qualify: None, "
                "set_operations: [], order_by: [], limit: Some(Expr { kind: Literal { literal: Number(\"3\") }, "
                "span: " +
                kNoSpan + " }), offset: None, limit_with_ties: false, span: " + kNoSpan + " }");
}

TEST(QueryDebugTest, ValuesUnionSelectIsOneValuesBodyWithOneLink) {
  Values v;
  v.rows = {{num("1")}};
  // The link hangs on the left-hand body, so a VALUES list followed by UNION SELECT stays a Values
  // node. There is no separate node above the two sides.
  v.set_operations.push_back(SetOperation{SetOperator::Union, false, QueryBody{select_of({"a"})}, Span{}});
  const QueryBody body = v;
  ASSERT_TRUE(std::holds_alternative<Values>(body));
  const auto& links = std::get<Values>(body).set_operations;
  // Stops the test here if the count is off, because the lines below index the first link without
  // a check.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].op, SetOperator::Union);
  EXPECT_TRUE(std::holds_alternative<Select>(*links[0].right));
  EXPECT_EQ(debug_string(body).rfind("Values { with: None, rows: [[Expr { kind: Literal", 0), 0u);
}

// Checked at compile time for the const and the mutable walk: iterators must be copyable and able
// to pass over the same elements again. Losing that breaks the build, not a test run.
static_assert(std::forward_iterator<GroupByExprRange<const Expr>::iterator>);
static_assert(std::forward_iterator<GroupByExprRange<Expr>::iterator>);
static_assert(std::ranges::forward_range<GroupByExprRange<const Expr>>);

// Flattens a walk into strings: a column gives its bare name, and another kind gives its rendered
// text, so a compound expression shows up as one recognisable entry.
std::vector<std::string> walked(const GroupByItem& item) {
  std::vector<std::string> out;
  for (const Expr& e : group_by_exprs(item)) {
    if (const auto* c = std::get_if<expr_kind::ColumnRef>(&e.kind)) {
      out.push_back(c->column);
    } else {
      out.push_back(debug_string(e.kind));
    }
  }
  return out;
}

TEST(GroupByWalkTest, YieldsTheItemsOwnExpressionsInOrder) {
  using Names = std::vector<std::string>;
  // A row of two columns is one grouping expression. The walk has to yield the row itself and not
  // descend to x and y.
  const Expr row{expr_kind::Row{{col("x"), col("y")}}, Span{}};
  // Empty sets sit at the front, in the middle, doubled and at the end, since the iterator must
  // skip them both at the start and while advancing. For example, [[], [a], [], [], [b, c], []]
  // yields a, b, c. Repeats are kept, so [[a, b], [], [a]] yields a, b, a. Two empty sets and no
  // sets at all both yield nothing.
  const std::vector<std::pair<GroupByItem, Names>> cases = {
      {group_by_item::Expr{col("a")}, {"a"}},
      {group_by_item::Expr{row}, {debug_string(row.kind)}},
      {group_by_item::Rollup{{}}, {}},
      {group_by_item::Rollup{{col("a"), col("b")}}, {"a", "b"}},
      {group_by_item::Cube{{col("c"), col("a")}}, {"c", "a"}},
      {group_by_item::GroupingSets{{{col("a"), col("b")}, {}, {col("a")}}}, {"a", "b", "a"}},
      {group_by_item::GroupingSets{{{}, {col("a")}, {}, {}, {col("b"), col("c")}, {}}}, {"a", "b", "c"}},
      {group_by_item::GroupingSets{{{}, {}}}, {}},
      {group_by_item::GroupingSets{{}}, {}},
  };
  for (const auto& [item, names] : cases) EXPECT_EQ(walked(item), names) << debug_string(item);
}

TEST(GroupByWalkTest, MutableWalkChangesTheItemInPlace) {
  GroupByItem item = group_by_item::GroupingSets{{{col("a")}, {}, {col("b"), col("c")}}};
  int n = 0;
  // The counter runs on across set boundaries: a becomes r0, then the empty set is passed over,
  // and b and c become r1 and r2.
  for (Expr& e : group_by_exprs_mut(item)) e = col("r" + std::to_string(n++));
  EXPECT_EQ(walked(item), (std::vector<std::string>{"r0", "r1", "r2"}));
  // Replacing expressions must not alter the shape: three sets remain, with the empty one still
  // second. The size check comes first because the next line indexes into the sets.
  ASSERT_EQ(std::get<group_by_item::GroupingSets>(item).sets.size(), 3u);
  EXPECT_TRUE(std::get<group_by_item::GroupingSets>(item).sets[1].empty());

  auto range = group_by_exprs(item);
  auto it = range.begin();
  // Post-increment must hand back an independent iterator still at r0 while the other moves on to
  // r1. Counting again from a new begin then gives 3, unaffected by the earlier stepping.
  auto old = it++;
  EXPECT_EQ(column_of(*old), "r0");
  EXPECT_EQ(it->kind, col("r1").kind);
  EXPECT_EQ(std::distance(range.begin(), range.end()), 3);
}

// A derived table with its own WITH clause and set-operation chain.
Select nested_select() {
  // The inner select is completed before it goes into the outer one, because the derived table
  // receives a copy. A change made to it after that point would not reach the result.
  Select inner = select_of({"a"});
  inner.with = WithClause{false, {CommonTableExpr{"c", {"k"}, QueryBody{select_of({"k"})}, Span{}}}, Span{}};
  inner.set_operations.push_back(SetOperation{SetOperator::Except, false, QueryBody{select_of({"b"})}, Span{}});
  Select outer = select_of({"x"});
  outer.from.push_back(from_item::Derived{QueryBody{inner}, "d", {}, false, Span{}});
  outer.group_by = std::vector<GroupByItem>{group_by_item::Expr{col("x")}};
  return outer;
}

// Follows the fixed path of the tree built above: first FROM item, derived subquery, first CTE
// body, first projection item. Nothing checks that the FROM item or the WITH clause exists, so
// pass only that tree or a copy of it. The reference points into the argument.
Expr& deep_expr(Select& s) {
  auto& derived = std::get<from_item::Derived>(s.from[0]);
  auto& inner = std::get<Select>(*derived.subquery);
  auto& cte_body = std::get<Select>(*inner.with->ctes[0].query);
  return std::get<select_item::Expr>(cte_body.projection[0]).expr;
}

TEST(QueryCopyTest, CopySharesNothingWithItsSource) {
  const Select source = nested_select();
  Select copy = source;
  EXPECT_EQ(copy, source);
  // Two separate branches of the copy are changed, the CTE body here and the right side of the set
  // operation next, so sharing in either would show up in the source.
  deep_expr(copy) = col("changed");
  std::get<Select>(*std::get<Select>(*std::get<from_item::Derived>(copy.from[0]).subquery).set_operations[0].right)
      .distinct = true;
  // The path helper needs a mutable select and the source is const, hence another copy. It must
  // still read "k".
  Select probe = source;
  EXPECT_EQ(column_of(deep_expr(probe)), "k");
  EXPECT_NE(copy, source);
  EXPECT_EQ(probe, source);
  // A freshly built tree is the neutral reference. If source and probe shared a node with the
  // changed copy, they could still equal each other, but not this one.
  EXPECT_EQ(debug_string(source), debug_string(nested_select()));
}

TEST(QueryCopyTest, JoinOperandsAreCopiedDeeply) {
  // The join is nested on the right, b CROSS c inside the FULL join, so the copy has to reach a
  // second level of operands.
  const FromItem source = from_item::Join{table("a"), FromItem{from_item::Join{table("b"), table("c"), JoinType::Cross,
                                                                               std::nullopt, std::nullopt, false,
                                                                               Span{}}},
                                          JoinType::Full, col("p"), std::nullopt, true, Span{}};
  FromItem copy = source;
  auto& inner = std::get<from_item::Join>(*std::get<from_item::Join>(copy).right);
  // Renames b to z two joins down in the copy. With a shared operand the source would read "z" as
  // well.
  std::get<from_item::Table>(*inner.left).name = "z";
  const auto& source_inner = std::get<from_item::Join>(*std::get<from_item::Join>(source).right);
  EXPECT_EQ(std::get<from_item::Table>(*source_inner.left).name, "b");
  EXPECT_NE(copy, source);
}

TEST(QueryCopyTest, AbsentAndEmptyStayDistinctThroughCopies) {
  Select no_group = select_of({"a"});
  Select empty_group = no_group;
  // An empty list that is present is not the same as no list. Equality, copying and has_value must
  // all keep the two apart.
  empty_group.group_by = std::vector<GroupByItem>{};
  EXPECT_NE(no_group, empty_group);
  EXPECT_EQ(Select(empty_group), empty_group);
  EXPECT_FALSE(Select(no_group).group_by.has_value());
  EXPECT_TRUE(Select(empty_group).group_by.has_value());

  from_item::Join join{table("a"), table("b"), JoinType::Inner, std::nullopt, std::nullopt, false, Span{}};
  from_item::Join using_empty = join;
  using_empty.using_columns = std::vector<std::string>{};
  EXPECT_NE(FromItem(join), FromItem(using_empty));
  EXPECT_EQ(FromItem(using_empty), FromItem(from_item::Join(using_empty)));
  // The text differs too: "using: None" for the missing list and "using: Some([])" for the empty
  // one.
  EXPECT_NE(debug_string(FromItem(join)), debug_string(FromItem(using_empty)));

  const OrderByExpr unset{col("a"), std::nullopt, std::nullopt, Span{}};
  // Each entry sets exactly one of the two flags, to true or to false. Comparing with the unset
  // key shows that a stored false is not treated as missing, nor a stored true as an implied
  // default.
  const std::vector<OrderByExpr> set = {{col("a"), true, std::nullopt, Span{}},
                                        {col("a"), std::nullopt, true, Span{}},
                                        {col("a"), false, std::nullopt, Span{}},
                                        {col("a"), std::nullopt, false, Span{}}};
  for (const auto& o : set) {
    EXPECT_NE(o, unset);
    EXPECT_EQ(OrderByExpr(o), o);
  }
  EXPECT_EQ(OrderByExpr(unset), unset);
}

}  // namespace
}  // namespace quivel_sql::ast
