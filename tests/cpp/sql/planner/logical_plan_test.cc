/*
 * Fixes the observable behaviour of logical plans as values: their debug texts, the table a plan
 * is said to read or change, the lookup of table functions by name, and copying. The text tests
 * pair a hand-built plan with the exact string expected, and embed the texts of catalog records
 * and syntax-tree nodes where these have their own. The copy tests rely on that same debug text:
 * they record it, destroy the source, and ask the copy to produce it again.
 */
#include "sql/planner/logical_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan_samples.h"
#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"

namespace quivel_sql {
namespace {

using samples::boolean;
using samples::column;
using samples::number;
using samples::scan;
using samples::span_of;

// The text of samples::scan("t"), which the expected strings below embed wherever a plan has an
// input. If the sample scan's projection changes, this has to change with it.
const std::string kScanT = "Scan { table: \"t\", projection: All([\"a\"]) }";

TEST(LogicalPlanDebug, StatementAndCompanionTexts) {
  // Each pair holds the actual text and then the expected one. Optional fields print as None or
  // Some(...), so an empty list and an absent one stay distinct, as in using: Some(["id"]) against
  // condition: None. The RecursiveCteLimits entry is built with no arguments, so it also pins the
  // default limits of 1000 iterations and 100000 rows.
  const std::pair<std::string, std::string> cases[] = {
      {LogicalPlan(logical_plan::DropTable{"t", true}).debug_text(), "DropTable { name: \"t\", if_exists: true }"},
      {LogicalPlan(logical_plan::DropIndex{"i", false}).debug_text(), "DropIndex { name: \"i\", if_exists: false }"},
      {LogicalPlan(logical_plan::Truncate{"t"}).debug_text(), "Truncate { name: \"t\" }"},
      {ast::debug_string(RecursiveCteLimits{}), "RecursiveCteLimits { max_iterations: 1000, max_rows: 100000 }"},
      {OnConflictPlan{{"id"}, std::nullopt, on_conflict_action_plan::DoNothing{}}.debug_text(),
       "OnConflictPlan { columns: [\"id\"], constraint: None, action: DoNothing }"},
      {OnConflictPlan{{}, "pk", on_conflict_action_plan::DoUpdate{}}.debug_text(),
       "OnConflictPlan { columns: [], constraint: Some(\"pk\"), action: DoUpdate { assignments: [], selection: None } }"},
      {JoinedDmlSource{"u", std::nullopt}.debug_text(), "JoinedDmlSource { table: \"u\", condition: None }"},
      {ast::debug_string(MergeClausePlan{true, std::nullopt, merge_action_plan::DoNothing{}}),
       "MergeClausePlan { matched: true, condition: None, action: DoNothing }"},
      {ast::debug_string(MergeClausePlan{false, std::nullopt, merge_action_plan::Insert{{"a"}, {}}}),
       "MergeClausePlan { matched: false, condition: None, action: Insert { columns: [\"a\"], values: [] } }"},
      {LogicalPlan(logical_plan::Pragma{"cache_size", ast::PragmaValue{std::int64_t{-20}}}).debug_text(),
       "Pragma { name: \"cache_size\", value: Some(Int(-20)) }"},
      {LogicalPlan(logical_plan::Pragma{"mode", ast::PragmaValue{std::string("wal")}}).debug_text(),
       "Pragma { name: \"mode\", value: Some(Text(\"wal\")) }"},
      {LogicalPlan(logical_plan::Explain{true, ast::ExplainFormat::Json, scan("t")}).debug_text(),
       "Explain { analyze: true, format: Json, input: " + kScanT + " }"},
      {samples::limit(scan("t"), 10).debug_text(),
       "Limit { input: " + kScanT + ", limit: Some(10), offset: None, ties: None }"},
      {LogicalPlan(logical_plan::Join{scan("t"), scan("t"), logical_plan::JoinType::Full, std::nullopt,
                                      std::vector<std::string>{"id"}})
           .debug_text(),
       "Join { left: " + kScanT + ", right: " + kScanT + ", join_type: Full, condition: None, using: Some([\"id\"]) }"},
      {LogicalPlan(logical_plan::SetOperation{scan("t"), scan("t"), logical_plan::SetOperator::Except, true})
           .debug_text(),
       "SetOperation { left: " + kScanT + ", right: " + kScanT + ", operator: Except, all: true }"},
      {LogicalPlan(logical_plan::TableFunction{TableFunctionKind::JsonEach, {}, {}}).debug_text(),
       "TableFunction { function: JsonEach, args: [], schema: [] }"},
      {LogicalPlan(logical_plan::Copy{"", "-", ast::CopyDirection::To, {ast::CopyOption{"format", "csv"}},
                                      PlanBox(scan("t"))})
           .debug_text(),
       "Copy { table: \"\", path: \"-\", direction: To, options: [CopyOption { name: \"format\", value: \"csv\" }], "
       "query: Some(" + kScanT + ") }"},
      {LogicalPlan(logical_plan::Aggregate{scan("t"), {}, {}, std::nullopt, samples::all_of({}),
                                           std::vector<std::uint64_t>{0, 1}})
           .debug_text(),
       "Aggregate { input: " + kScanT + ", group_keys: [], aggregates: [], having: None, projection: All([]), "
       "grouping_sets: Some([0, 1]) }"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// The catalog records and syntax-tree pieces appear as their own texts.
TEST(LogicalPlanDebug, EmbedsCatalogAndSyntaxTreeTexts) {
  // The expected strings call debug_text() on the same record, so these checks cover how the plan
  // embeds it and stay valid when the catalog's own format changes.
  const auto table = catalog::TableMetadata::create("t", samples::schema_of({"a"}));
  // Options print as pairs in the order given. The value v" contains a quote, which has to come
  // out escaped, and an empty value still prints as a pair of quotes.
  EXPECT_EQ(LogicalPlan(logical_plan::CreateTable{table, true, {{"k", "v\""}, {"x", ""}}}).debug_text(),
            "CreateTable { table: " + table.debug_text() +
                ", if_not_exists: true, with_options: [(\"k\", \"v\\\"\"), (\"x\", \"\")] }");
  EXPECT_EQ(LogicalPlan(logical_plan::CreateView{table, false}).debug_text(),
            "CreateView { table: " + table.debug_text() + ", if_not_exists: false }");
  const auto index = catalog::IndexMetadata::create(7, "i", "t", {"a"});
  EXPECT_EQ(LogicalPlan(logical_plan::CreateIndex{index, false}).debug_text(),
            "CreateIndex { index: " + index.debug_text() + ", if_not_exists: false }");
  // The schema is printed although there are no rows, with its columns in order and separated by a
  // comma.
  EXPECT_EQ(LogicalPlan(logical_plan::Values{{}, samples::schema_of({"a", "b"})}).debug_text(),
            "Values { rows: [], schema: [" + samples::int_column("a").debug_text() + ", " +
                samples::int_column("b").debug_text() + "] }");

  ast::SequenceOptions starting;
  starting.start = 5;
  const ast::CreateSequence create{true, "s", starting, span_of(1, 1, 30)};
  // The sequence statements wrap the syntax-tree node in parentheses, as in CreateSequence(...),
  // while the other plans list named fields in braces. Setting start gives the node an option that
  // differs from its default.
  EXPECT_EQ(LogicalPlan(logical_plan::CreateSequence{create}).debug_text(),
            "CreateSequence(" + ast::debug_string(create) + ")");
  // A fresh options object, so that the start value set above does not carry over into this
  // statement.
  ast::SequenceOptions cycling;
  cycling.cycle = true;
  const ast::AlterSequence alter{false, "s", cycling, span_of(1, 1, 30)};
  EXPECT_EQ(LogicalPlan(logical_plan::AlterSequence{alter}).debug_text(),
            "AlterSequence(" + ast::debug_string(alter) + ")");
  const ast::DropSequence drop{true, "s", span_of(1, 1, 20)};
  EXPECT_EQ(LogicalPlan(logical_plan::DropSequence{drop}).debug_text(),
            "DropSequence(" + ast::debug_string(drop) + ")");
  // The comparison above uses debug_string on both sides, so this line pins how the inner text
  // begins. The rest of it is left open.
  EXPECT_TRUE(ast::debug_string(drop).starts_with("DropSequence { if_exists: true, name: \"s\""));

  const ast::AlterTableAction rename = ast::alter_table_action::RenameTable{"u"};
  // The action prints as the variant it holds, RenameTable, and not under the name of the
  // enclosing action type.
  EXPECT_EQ(LogicalPlan(logical_plan::AlterTable{"t", false, rename}).debug_text(),
            "AlterTable { name: \"t\", if_exists: false, action: RenameTable { new_name: \"u\" } }");
}

TEST(LogicalPlanTableFunction, FromName) {
  // Case is ignored but nothing is trimmed, so "UNNEST " is unknown. A known name followed by more
  // characters does not match either, as generate_series2 shows. The last name begins with a
  // two-byte UTF-8 letter that must not be folded to a plain u.
  const std::pair<std::string_view, std::optional<TableFunctionKind>> cases[] = {
      {"unnest", TableFunctionKind::Unnest},
      {"Unnest", TableFunctionKind::Unnest},
      {"UNNEST", TableFunctionKind::Unnest},
      {"json_tree", TableFunctionKind::JsonTree},
      {"Json_Each", TableFunctionKind::JsonEach},
      {"generate_series", TableFunctionKind::GenerateSeries},
      {"fts_search", TableFunctionKind::FtsSearch},
      {"", std::nullopt},
      {"UNNEST ", std::nullopt},
      {" unnest", std::nullopt},
      {"unnest_with_ordinality", std::nullopt},
      {"UnnestWithOrdinality", std::nullopt},
      {"generate_series2", std::nullopt},
      {"\xC3\xBCnnest", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(TableFunctionKind::from_name(name), kind) << name;
}

// A plan with one input passes the question down to it. A join has no single table, even when both
// sides read the same one, and a set operation has one only if both sides agree on it.
TEST(LogicalPlanTableName, FollowsInputsAndStopsAtJoins) {
  using samples::join;
  using samples::project;
  using samples::set_operation;
  // Builds a Copy with or without a query. Its two sources of a name, the table field and the
  // query, can then be varied independently.
  auto copy_of = [](std::string table, std::optional<LogicalPlan> query) {
    std::optional<PlanBox> boxed;
    // The box is filled only when a query was given, so an absent query stays an empty optional in
    // the plan.
    if (query) boxed.emplace(std::move(*query));
    return LogicalPlan(logical_plan::Copy{std::move(table), "out.csv", ast::CopyDirection::To, {}, std::move(boxed)});
  };
  // For Copy, a non-empty table wins: "t" with a query over q gives "t". With an empty table the
  // query is asked, and the filter over q gives "q"; with neither there is no name. A scan of ""
  // still answers with an empty name and not with none. The expected views point at string
  // literals, which outlive the loop.
  const std::pair<LogicalPlan, std::optional<std::string_view>> cases[] = {
      {samples::limit(samples::sort(project(scan("t"), samples::all_of({"a"}))), 5), "t"},
      {set_operation(scan("a"), scan("b")), std::nullopt},
      {set_operation(scan("a"), scan("a")), "a"},
      {set_operation(scan("a"), join(scan("a"), scan("a"))), std::nullopt},
      {join(scan("a"), scan("a")), std::nullopt},
      {LogicalPlan(logical_plan::CreateIndex{catalog::IndexMetadata::create(1, "i", "t", {"a"}), false}), "t"},
      {LogicalPlan(logical_plan::DropIndex{"i", true}), std::nullopt},
      {copy_of("t", scan("q")), "t"},
      {copy_of("", std::nullopt), std::nullopt},
      {copy_of("", samples::filter(scan("q"), boolean(true))), "q"},
      {project(scan("__literal__"), samples::all_of({})), "__literal__"},
      {scan(""), ""},
      {LogicalPlan(logical_plan::Merge{"target", "src", boolean(true), {}}), "target"},
      {LogicalPlan(logical_plan::CreateTable{catalog::TableMetadata::create("n", {}), false, {}}), "n"},
  };
  for (const auto& [plan, table] : cases) EXPECT_EQ(plan.table_name(), table) << plan.debug_text();
}

// A filter holding a scalar subquery under a projection holding EXISTS over
// another subquery: the copy must own every plan inside its expressions.
LogicalPlan plan_with_subqueries() {
  // The first nested plan is held directly by an expression, two levels below the plan being
  // copied. Copying just the plan's direct inputs would miss it.
  TypedExpr scalar{typed_expr::ScalarSubquery{samples::filter(scan("inner1"), boolean(false))},
                   ResolvedType::Integer{}, span_of(1, 20, 40)};
  TypedExpr predicate = TypedExpr::binary_op(column("t", "a", 0), ast::BinaryOp::Eq, std::move(scalar),
                                             ResolvedType::Boolean{}, span_of(1, 14, 40));
  std::vector<ProjectedColumn> columns;
  // The second nested plan sits in the projection list, a different place from the filter's
  // predicate, so both ways from a plan to its expressions are covered.
  columns.push_back(ProjectedColumn{
      TypedExpr{typed_expr::Exists{samples::limit(scan("inner2"), 1), false}, ResolvedType::Boolean{},
                span_of(1, 8, 12)},
      "e"});
  return samples::project(samples::filter(scan("t"), std::move(predicate)), projection::Columns{std::move(columns)});
}

TEST(LogicalPlanCopy, CopyOutlivesItsSource) {
  // Held in an optional so that the source can be destroyed in the middle of the test, while the
  // copy is still in use.
  std::optional<LogicalPlan> source = plan_with_subqueries();
  const std::string text = source->debug_text();
  // Makes sure that the text reaches into both subqueries. Without this the final comparison could
  // pass even if their copies were wrong.
  ASSERT_NE(text.find("inner1"), std::string::npos);
  ASSERT_NE(text.find("inner2"), std::string::npos);
  const LogicalPlan copy = *source;
  // The source has to go before the copy is read: a copy that merely pointed at the source's
  // nested plans would now refer to destroyed objects.
  source.reset();
  EXPECT_EQ(copy.debug_text(), text);
}

TEST(LogicalPlanCopy, PlannedRelationCopiesItsPlanAndSharesNothingItCanChange) {
  std::optional<PlannedRelation> source = PlannedRelation{
      plan_with_subqueries(), samples::schema_of({"e"}),
      {ScopedTable::create(catalog::TableMetadata::create("t", samples::schema_of({"a"})), 0)}};
  // Taken before the source's scope is changed below, so it describes the state the copy was made
  // from.
  const std::string text = source->debug_text();
  EXPECT_TRUE(text.starts_with("PlannedRelation { plan: Project { input: Filter {")) << text;
  PlannedRelation copy = *source;
  // Changes the source after copying. The copy's set of hidden columns must remain empty, which
  // shows that the scopes are not shared between the two.
  source->scopes[0].hidden_columns.insert("a");
  EXPECT_TRUE(copy.scopes[0].hidden_columns.empty());
  source.reset();
  // The copy still prints the original text after the source was first altered and then destroyed.
  EXPECT_EQ(copy.debug_text(), text);
}

}  // namespace
}  // namespace quivel_sql
