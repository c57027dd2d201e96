/*
 * Pins down the field tables, variant order, debug text and copy behavior of the DML syntax tree.
 * Shared helpers turn the type tables into vectors of strings and build small expressions, while
 * local ones build expected text and sample nodes. The copy tests change a nested part of a copy
 * and then look at the source, which must be unaffected. Much attention goes to order and absence:
 * the sequence of MERGE clauses, repeated COPY options, and a missing column list as opposed to an
 * empty one.
 */
#include "sql/ast/dml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ast_test_util.h"
#include "sql/ast/ast.h"

namespace quivel_sql::ast {
namespace {

// Gives the text that num(text) renders to, zero span included. For "1" the middle part reads
// Number("1"), with quotes, because the literal keeps its digits as a string.
std::string num_text(const std::string& text) {
  return "Expr { kind: Literal { literal: Number(\"" + text + "\") }, span: " + kNoSpan + " }";
}
// Unqualified calls in this unnamed namespace find this function before the one of the same
// signature in the enclosing namespace.
FromItem table(std::string name, std::optional<std::string> alias = std::nullopt) {
  return from_item::Table{std::move(name), std::move(alias), {}, Span{}};
}

// The rules separate two ways of leaving something out. An Optional field such as the column list
// of Insert can have no value at all, while a Defaulted one such as returning falls back to a
// default.
TEST(DmlFieldsTest, RecordsListTheirFieldsInOrderWithTheirRules) {
  EXPECT_EQ(fields_of<Insert>(), (Fields{{"table", R},
                                         {"columns", O},
                                         {"source", R},
                                         {"on_conflict", D},
                                         {"returning", D},
                                         {"span", R}}));
  EXPECT_EQ(fields_of<insert_source::Values>(), (Fields{{"values", R}}));
  EXPECT_EQ(fields_of<insert_source::Select>(), (Fields{{"select", R}}));
  EXPECT_EQ(fields_of<insert_source::Query>(), (Fields{{"query", R}}));
  EXPECT_EQ(fields_of<OnConflict>(), (Fields{{"columns", D}, {"constraint", D}, {"action", R}, {"span", R}}));
  // A record without fields yields an empty list, so comparing with Fields{} states that the
  // action carries no data.
  EXPECT_EQ(fields_of<on_conflict_action::DoNothing>(), Fields{});
  EXPECT_EQ(fields_of<on_conflict_action::DoUpdate>(), (Fields{{"assignments", R}, {"selection", O}}));
  EXPECT_EQ(fields_of<Assignment>(), (Fields{{"column", R}, {"value", R}, {"span", R}}));
  EXPECT_EQ(fields_of<Update>(), (Fields{{"table", R},
                                         {"assignments", R},
                                         {"from", D},
                                         {"selection", O},
                                         {"returning", D},
                                         {"span", R}}));
  EXPECT_EQ(fields_of<Delete>(),
            (Fields{{"table", R}, {"using", D}, {"selection", O}, {"returning", D}, {"span", R}}));
  EXPECT_EQ(fields_of<Merge>(), (Fields{{"target", R},
                                        {"source", R},
                                        {"on", R},
                                        {"clauses", R},
                                        {"returning", D},
                                        {"span", R}}));
  // The condition is Optional because a clause may apply without one, while matched is Required
  // and always says which kind of clause it is.
  EXPECT_EQ(fields_of<MergeClause>(), (Fields{{"matched", R}, {"condition", O}, {"action", R}, {"span", R}}));
  EXPECT_EQ(fields_of<merge_action::Update>(), (Fields{{"assignments", R}}));
  EXPECT_EQ(fields_of<merge_action::Delete>(), Fields{});
  EXPECT_EQ(fields_of<merge_action::Insert>(), (Fields{{"columns", R}, {"values", R}}));
  EXPECT_EQ(fields_of<merge_action::DoNothing>(), Fields{});
  EXPECT_EQ(fields_of<CopyStatement>(),
            (Fields{{"source", R}, {"direction", R}, {"target", R}, {"options", D}, {"span", R}}));
  EXPECT_EQ(fields_of<copy_source::Table>(), (Fields{{"name", R}, {"columns", R}}));
  EXPECT_EQ(fields_of<copy_source::Query>(), (Fields{{"query", R}}));
  EXPECT_EQ(fields_of<copy_target::File>(), (Fields{{"path", R}}));
  EXPECT_EQ(fields_of<copy_target::Stdin>(), Fields{});
  EXPECT_EQ(fields_of<copy_target::Stdout>(), Fields{});
  EXPECT_EQ(fields_of<CopyOption>(), (Fields{{"name", R}, {"value", R}}));
}

// Order is compared along with spelling, so inserting a variant in the middle fails here even if
// the existing names are unchanged.
TEST(DmlFieldsTest, VariantsAndEnumsInDeclaredOrder) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(variant_names<InsertSource>(), (Names{"Values", "Select", "Query"}));
  EXPECT_EQ(variant_names<OnConflictAction>(), (Names{"DoNothing", "DoUpdate"}));
  EXPECT_EQ(variant_names<MergeAction>(), (Names{"Update", "Delete", "Insert", "DoNothing"}));
  EXPECT_EQ(variant_names<CopySource>(), (Names{"Table", "Query"}));
  EXPECT_EQ(variant_names<CopyTarget>(), (Names{"File", "Stdin", "Stdout"}));
  EXPECT_EQ(debug_string(CopyDirection::From), "From");
  EXPECT_EQ(debug_string(CopyDirection::To), "To");
  // Fixes the numeric value as well as the name, so swapping the two directions is noticed.
  EXPECT_EQ(static_cast<int>(CopyDirection::To), 1);
}

// The nodes are wrapped in their union type first, so this also shows that the union adds nothing
// to the text: CopyTarget holding Stdin prints just Stdin. File, which has a field, is there for
// contrast.
TEST(DmlDebugTest, VariantsWithoutFieldsRenderAsTheirName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {debug_string(CopyTarget{copy_target::Stdin{}}), "Stdin"},
      {debug_string(CopyTarget{copy_target::Stdout{}}), "Stdout"},
      {debug_string(CopyTarget{copy_target::File{"x.csv"}}), "File { path: \"x.csv\" }"},
      {debug_string(MergeAction{merge_action::Delete{}}), "Delete"},
      {debug_string(MergeAction{merge_action::DoNothing{}}), "DoNothing"},
      {debug_string(OnConflictAction{on_conflict_action::DoNothing{}}), "DoNothing"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Members are given by position, so these initializers depend on the same field order that the
// expected text spells out.
TEST(DmlDebugTest, StatementsRenderTheirFieldsInOrder) {
  Insert insert{"t",
                std::nullopt,
                insert_source::Values{{{num("1"), num("2")}}},
                OnConflict{{"id"}, "t_pk", on_conflict_action::DoNothing{}, Span{{1, 30}, {1, 50}}},
                {},
                Span{{1, 1}, {1, 50}}};
  EXPECT_EQ(debug_string(insert),
            "Insert { table: \"t\", columns: None, source: Values { values: [[" + num_text("1") + ", " +
                num_text("2") +
                "]] }, on_conflict: Some(OnConflict { columns: [\"id\"], constraint: Some(\"t_pk\"), action: "
                "DoNothing, span: Span { start: Location { line: 1, column: 30 }, end: Location { line: 1, column: "
                "50 } } }), returning: [], span: Span { start: Location { line: 1, column: 1 }, end: Location { "
                "line: 1, column: 50 } } }");

  // The format option appears twice on purpose of the check: options are an ordered list and not a
  // map, so both entries stay, in the order given.
  CopyStatement copy{copy_source::Table{"t", {"a"}},
                     CopyDirection::To,
                     copy_target::Stdout{},
                     {{"format", "csv"}, {"header", "true"}, {"format", "json"}},
                     Span{}};
  EXPECT_EQ(debug_string(copy),
            "CopyStatement { source: Table { name: \"t\", columns: [\"a\"] }, direction: To, target: Stdout, "
            "options: [CopyOption { name: \"format\", value: \"csv\" }, CopyOption { name: \"header\", value: "
            "\"true\" }, CopyOption { name: \"format\", value: \"json\" }], span: " +
                kNoSpan + " }");

  // Covers a list of table sources with an alias, a missing selection and a returning list, so
  // Some, None and nested nodes appear in one text.
  Delete del{"t", {table("u", "x")}, std::nullopt, {select_item::Wildcard{Span{}}}, Span{}};
  EXPECT_EQ(debug_string(del), "Delete { table: \"t\", using: [Table { name: \"u\", alias: Some(\"x\"), columns: [], "
                               "span: " + kNoSpan + " }], selection: None, returning: [Wildcard { span: " + kNoSpan +
                                   " }], span: " + kNoSpan + " }");
}

// Builds a MERGE with a conditional delete, an unconditional update and an insert for unmatched
// rows. The order carries meaning, since an unconditional clause placed first would take the rows
// that the conditional one is meant for. Each call builds a new tree, which lets a test compare
// against an untouched one.
Merge two_matched_clauses() {
  Merge m{table("t", "tt"), table("s"), col("id"), {}, {}, Span{}};
  m.clauses.push_back(MergeClause{true, col("flag"), merge_action::Delete{}, Span{{2, 1}, {2, 9}}});
  m.clauses.push_back(MergeClause{true, std::nullopt,
                                  merge_action::Update{{Assignment{"v", num("1"), Span{}}}}, Span{{3, 1}, {3, 9}}});
  m.clauses.push_back(MergeClause{false, std::nullopt, merge_action::Insert{{}, {num("7"), num("8")}}, Span{}});
  return m;
}

// Looks at each clause of the copy by position, then changes the copy in two places and checks the
// source.
TEST(DmlCopyTest, MergeKeepsClauseOrderThroughCopies) {
  const Merge source = two_matched_clauses();
  Merge copy = source;
  EXPECT_EQ(copy, source);
  // ASSERT stops the test here if the count is wrong, because the lines below index the clauses
  // without checking.
  ASSERT_EQ(copy.clauses.size(), 3u);
  EXPECT_TRUE(copy.clauses[0].condition.has_value());
  EXPECT_TRUE(std::holds_alternative<merge_action::Delete>(copy.clauses[0].action));
  EXPECT_FALSE(copy.clauses[1].condition.has_value());
  EXPECT_TRUE(std::holds_alternative<merge_action::Update>(copy.clauses[1].action));
  const auto& insert = std::get<merge_action::Insert>(copy.clauses[2].action);
  // The insert clause has no column list, which this record expresses as an empty vector, while
  // its two values are still there.
  EXPECT_TRUE(insert.columns.empty());
  EXPECT_EQ(insert.values.size(), 2u);
  EXPECT_EQ(std::get<from_item::Table>(copy.target).alias, "tt");

  // One change goes deep, into an assignment of the second clause, and the other clears the alias
  // of the target.
  std::get<merge_action::Update>(copy.clauses[1].action).assignments[0].value = num("2");
  std::get<from_item::Table>(copy.target).alias.reset();
  EXPECT_NE(copy, source);
  // Comparing with a newly built tree covers the whole source at once, including parts the two
  // changes did not touch.
  EXPECT_EQ(source, two_matched_clauses());
}

// No column list and an empty column list are two different inputs, so they must differ in value
// and in text: the first prints None and the second Some([]). Copying must not turn one into the
// other.
TEST(DmlCopyTest, AbsentColumnListDiffersFromEmptyOneThroughCopies) {
  const Insert without{"t", std::nullopt, insert_source::Values{{{num("1")}}}, std::nullopt, {}, Span{}};
  Insert empty = without;
  empty.columns = std::vector<std::string>{};
  EXPECT_NE(without, empty);
  EXPECT_EQ(Insert(without), without);
  EXPECT_EQ(Insert(empty), empty);
  EXPECT_FALSE(Insert(without).columns.has_value());
  EXPECT_NE(debug_string(without), debug_string(empty));
}

// Queries sit behind an indirection inside both Insert and CopyStatement, so a shallow copy would
// let a change to one statement reach the other.
TEST(DmlCopyTest, BoxedQueriesAreCopiedDeeply) {
  Select inner;
  inner.projection.push_back(select_item::Expr{col("a"), std::nullopt, Span{}});
  const Insert source{"t", std::nullopt, insert_source::Select{inner}, std::nullopt, {}, Span{}};
  Insert copy = source;
  // Sets the alias through the copy's own query; the source must still have none.
  std::get<select_item::Expr>(std::get<insert_source::Select>(copy.source).select->projection[0]).alias = "x";
  EXPECT_NE(copy, source);
  EXPECT_FALSE(
      std::get<select_item::Expr>(std::get<insert_source::Select>(source.source).select->projection[0]).alias);

  // Here the query is a variant as well, so the path first dereferences the indirection and then
  // picks the Select inside.
  const CopyStatement cs{copy_source::Query{QueryBody{inner}}, CopyDirection::To, copy_target::File{"out"}, {}, Span{}};
  CopyStatement cs_copy = cs;
  std::get<Select>(*std::get<copy_source::Query>(cs_copy.source).query).distinct = true;
  // Relies on a default-constructed Select having distinct false, since inner never sets it.
  EXPECT_FALSE(std::get<Select>(*std::get<copy_source::Query>(cs.source).query).distinct);
}

}  // namespace
}  // namespace quivel_sql::ast
