/*
 * Checks the ways a LogicalPlan shows itself: indented text, a JSON object, debug text, and the
 * node name, table name and children seen one by one. kind_cases pairs a sample plan of each kind
 * with the name, table and children expected of it, and the first test builds the expected text
 * and JSON from that same record. The later tests cover what one level of leaves cannot: deeper
 * trees, how a table name passes up from the inputs, empty table names, the start level of
 * write_tree and the order of the JSON members.
 */
#include "sql/planner/explain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "plan_samples.h"
#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using samples::boolean;
using samples::column;
using samples::scan;
using samples::span_of;

std::string json_of(const LogicalPlan& plan) { return quivel_core::json::to_string(plan.explain_node()); }

// What a node is expected to show. A missing table becomes null in JSON and drops the "table="
// part of the text, while an empty string would still be shown as a name.
struct Shown {
  std::string node;
  std::optional<std::string> table;
};

// Writes the expected JSON by hand, so that the real output is not compared with itself. It goes
// one level deep, giving each child an empty list of its own, and escapes nothing, so the sample
// names must be free of quotes and backslashes.
std::string json_of(const Shown& node, const std::vector<Shown>& children) {
  auto table = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : std::string("null"); };
  std::string out = "{\"node\":\"" + node.node + "\",\"table\":" + table(node.table) + ",\"children\":[";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"node\":\"" + children[i].node + "\",\"table\":" + table(children[i].table) + ",\"children\":[]}";
  }
  return out + "]}";
}

struct KindCase {
  LogicalPlan plan;
  Shown shown;
  std::vector<Shown> children;  // leaves
};

// The order matters: entry i must be the kind at index i of LogicalPlan::Variant. A new kind needs
// its sample at the matching place, not simply at the end.
std::vector<KindCase> kind_cases() {
  const Shown scan_t{"Scan", "t"};
  auto sorted = [] {
    std::vector<SortExpr> keys;
    keys.push_back(SortExpr{column("t", "a", 0), true, false});
    return keys;
  };
  const ast::SequenceOptions options{};
  std::vector<KindCase> cases;
  cases.push_back({lp::Explain{false, ast::ExplainFormat::Text, scan("t")}, {"Explain", "t"}, {scan_t}});
  cases.push_back({lp::Pragma{"page_size", std::nullopt}, {"Pragma", std::nullopt}, {}});
  cases.push_back({scan("t"), {"Scan", "t"}, {}});
  cases.push_back({lp::Values{{{samples::number("1")}}, samples::schema_of({"a"})}, {"Values", std::nullopt}, {}});
  cases.push_back({samples::filter(scan("t"), boolean(true)), {"Filter", "t"}, {scan_t}});
  cases.push_back({samples::project(scan("t"), samples::all_of({"a"})), {"Project", "t"}, {scan_t}});
  // Two inputs with different tables leave the join without a table of its own.
  cases.push_back({samples::join(scan("a"), scan("b")), {"Join", std::nullopt}, {{"Scan", "a"}, {"Scan", "b"}}});
  cases.push_back({lp::LateralJoin{scan("a"), scan("b"), lp::JoinType::Left, std::nullopt, samples::schema_of({"x"})},
                   {"LateralJoin", std::nullopt},
                   {{"Scan", "a"}, {"Scan", "b"}}});
  cases.push_back({lp::TableFunction{TableFunctionKind::GenerateSeries, {}, samples::schema_of({"value"})},
                   {"TableFunction", std::nullopt},
                   {}});
  cases.push_back(
      {lp::Aggregate{scan("t"), {}, {}, std::nullopt, samples::all_of({}), std::nullopt}, {"Aggregate", "t"}, {scan_t}});
  cases.push_back({lp::Window{scan("t"), {}}, {"Window", "t"}, {scan_t}});
  // Both inputs read t, so the set operation shows t. With a and b it would show none, as the
  // Trees test has it.
  cases.push_back({samples::set_operation(scan("t"), scan("t")), {"SetOperation", "t"}, {scan_t, scan_t}});
  // Shows no table although its first input scans t, and has both the starting query and the
  // recursive part as children.
  cases.push_back({lp::RecursiveCte{"r", scan("t"), LogicalPlan(lp::RecursiveReference{"r", samples::schema_of({"a"})}), true,
                                    samples::schema_of({"a"}), RecursiveCteLimits{}},
                   {"RecursiveCte", std::nullopt},
                   {scan_t, {"RecursiveReference", std::nullopt}}});
  cases.push_back({lp::RecursiveReference{"r", {}}, {"RecursiveReference", std::nullopt}, {}});
  cases.push_back({samples::sort(scan("t")), {"Sort", "t"}, {scan_t}});
  cases.push_back({lp::DistinctOn{scan("t"), 1, sorted()}, {"DistinctOn", "t"}, {scan_t}});
  cases.push_back({samples::limit(scan("t"), 3), {"Limit", "t"}, {scan_t}});
  cases.push_back({lp::Insert{"t", {"a"}, {{samples::number("1")}}, std::nullopt, std::nullopt}, {"Insert", "t"}, {}});
  // The table is the target t, while the source query appears as a child with its own table s.
  cases.push_back({lp::InsertSelect{"t", {"a"}, scan("s"), std::nullopt, std::nullopt},
                   {"InsertSelect", "t"},
                   {{"Scan", "s"}}});
  // The joined source u is neither a child nor part of the table name; only the target is shown.
  cases.push_back({lp::Update{"t", {}, std::nullopt, JoinedDmlSource{"u", std::nullopt}, std::nullopt},
                   {"Update", "t"},
                   {}});
  cases.push_back({lp::Delete{"t", boolean(true), std::nullopt, std::nullopt}, {"Delete", "t"}, {}});
  cases.push_back({lp::Merge{"tgt", "src", boolean(true), {}}, {"Merge", "tgt"}, {}});
  // The copy has an empty table name and a query instead, so the name shown, q, comes from the
  // query's plan. That plan is still not listed as a child.
  cases.push_back({lp::Copy{"", "-", ast::CopyDirection::To, {}, PlanBox(scan("q"))}, {"Copy", "q"}, {}});
  cases.push_back({lp::CreateSequence{ast::CreateSequence{false, "s", options, span_of(1, 1, 9)}},
                   {"CreateSequence", std::nullopt},
                   {}});
  cases.push_back({lp::AlterSequence{ast::AlterSequence{false, "s", options, span_of(1, 1, 9)}},
                   {"AlterSequence", std::nullopt},
                   {}});
  cases.push_back(
      {lp::DropSequence{ast::DropSequence{false, "s", span_of(1, 1, 9)}}, {"DropSequence", std::nullopt}, {}});
  cases.push_back({lp::CreateTable{catalog::TableMetadata::create("n", samples::schema_of({"a"})), false, {}},
                   {"CreateTable", "n"},
                   {}});
  cases.push_back({lp::DropTable{"d", false}, {"DropTable", "d"}, {}});
  cases.push_back({lp::CreateView{catalog::TableMetadata::create("v", {}), false}, {"CreateView", "v"}, {}});
  cases.push_back({lp::DropView{"w", true}, {"DropView", "w"}, {}});
  cases.push_back({lp::AlterTable{"t", false, ast::alter_table_action::DropColumn{false, "a"}}, {"AlterTable", "t"}, {}});
  cases.push_back({lp::Truncate{"t"}, {"Truncate", "t"}, {}});
  // Shows the table being indexed, not the name of the index. DropIndex below carries just the
  // index name and so shows no table.
  cases.push_back({lp::CreateIndex{catalog::IndexMetadata::create(1, "idx", "t", {"a"}), false}, {"CreateIndex", "t"}, {}});
  cases.push_back({lp::DropIndex{"idx", false}, {"DropIndex", std::nullopt}, {}});
  return cases;
}

TEST(ExplainKinds, EveryKindShowsItsNameTableAndChildren) {
  const auto cases = kind_cases();
  // Together with the index check in the loop, this proves that every kind has exactly one sample.
  // A kind added to the variant fails here until it gets one.
  ASSERT_EQ(cases.size(), std::variant_size_v<LogicalPlan::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.shown.node);
    EXPECT_EQ(c.plan.index(), i);
    EXPECT_EQ(c.plan.node_name(), c.shown.node);
    EXPECT_EQ(c.plan.table_name(), c.shown.table);

    const auto children = c.plan.explain_children();
    ASSERT_EQ(children.size(), c.children.size());
    // The root stands at the margin and each child two spaces in, every line ending in a newline.
    // For a Filter over t this gives "Filter table=t", then "  Scan table=t".
    std::string text = c.shown.node + (c.shown.table ? " table=" + *c.shown.table : "") + "\n";
    for (std::size_t k = 0; k < children.size(); ++k) {
      EXPECT_EQ(children[k]->node_name(), c.children[k].node);
      EXPECT_EQ(children[k]->table_name(), c.children[k].table);
      text += "  " + c.children[k].node + (c.children[k].table ? " table=" + *c.children[k].table : "") + "\n";
    }
    EXPECT_EQ(c.plan.explain_text(), text);
    EXPECT_EQ(json_of(c.plan), json_of(c.shown, c.children));

    const std::string debug = c.plan.debug_text();
    ASSERT_TRUE(debug.starts_with(c.shown.node)) << debug;
    // Looks at what follows the name, because a prefix alone is too weak: debug text starting with
    // "InsertSelect" also starts with "Insert", but would leave "Select" here and fail.
    const std::string_view rest = std::string_view(debug).substr(c.shown.node.size());
    EXPECT_TRUE(rest.starts_with(" { ") || rest.starts_with("(")) << debug;
  }
}

TEST(ExplainText, Trees) {
  using samples::join;
  using samples::set_operation;
  // A node with one input takes that input's table, so t climbs from the Scan through Sort to
  // Limit. In the nested Explain case the join of t and u has no table, so the outer Explain shows
  // none, while the inner one still shows t. The last case keeps "table=" for an empty name.
  const std::pair<LogicalPlan, std::string> cases[] = {
      {samples::limit(samples::sort(scan("t")), 10), "Limit table=t\n  Sort table=t\n    Scan table=t\n"},
      {lp::Values{{}, {}}, "Values\n"},
      {samples::project(scan("__literal__"), samples::all_of({})),
       "Project table=__literal__\n  Scan table=__literal__\n"},
      {join(scan("a"), scan("b")), "Join\n  Scan table=a\n  Scan table=b\n"},
      {set_operation(scan("t"), scan("t")), "SetOperation table=t\n  Scan table=t\n  Scan table=t\n"},
      {set_operation(scan("a"), scan("b")), "SetOperation\n  Scan table=a\n  Scan table=b\n"},
      {lp::Window{scan("t"), {}}, "Window table=t\n  Scan table=t\n"},
      {lp::Copy{"", "out.csv", ast::CopyDirection::To, {}, PlanBox(samples::filter(scan("q"), boolean(true)))},
       "Copy table=q\n"},
      {lp::CreateIndex{catalog::IndexMetadata::create(1, "idx", "t", {"a"}), false}, "CreateIndex table=t\n"},
      {lp::DropIndex{"idx", true}, "DropIndex\n"},
      {lp::Explain{false, ast::ExplainFormat::Text,
                   join(lp::Explain{true, ast::ExplainFormat::Json, samples::filter(scan("t"), boolean(true))},
                        scan("u"))},
       "Explain\n  Join\n    Explain table=t\n      Filter table=t\n        Scan table=t\n    Scan table=u\n"},
      {samples::filter(scan(""), boolean(true)), "Filter table=\n  Scan table=\n"},
  };
  for (const auto& [plan, text] : cases) EXPECT_EQ(plan.explain_text(), text) << plan.debug_text();
}

TEST(ExplainText, WriteTreeAppendsAtTheGivenLevel) {
  std::string out = "x\n";
  // Level 2 means four leading spaces, so the Sort starts at four and its Scan at six. The "x"
  // line already in the string must survive, since the function appends.
  explain::write_tree(samples::sort(scan("t")), 2, out);
  EXPECT_EQ(out, "x\n    Sort table=t\n      Scan table=t\n");
}

TEST(ExplainNode, Objects) {
  EXPECT_EQ(json_of(samples::limit(samples::sort(scan("t")), 10)),
            "{\"node\":\"Limit\",\"table\":\"t\",\"children\":[{\"node\":\"Sort\",\"table\":\"t\",\"children\":"
            "[{\"node\":\"Scan\",\"table\":\"t\",\"children\":[]}]}]}");
  EXPECT_EQ(json_of(lp::Values{{}, {}}), "{\"node\":\"Values\",\"table\":null,\"children\":[]}");
  // An empty name stays an empty string and does not turn into null, unlike the Values node above,
  // which has no table.
  EXPECT_EQ(json_of(scan("")), "{\"node\":\"Scan\",\"table\":\"\",\"children\":[]}");
  EXPECT_EQ(json_of(samples::join(scan("a"), scan("b"))),
            "{\"node\":\"Join\",\"table\":null,\"children\":[{\"node\":\"Scan\",\"table\":\"a\",\"children\":[]},"
            "{\"node\":\"Scan\",\"table\":\"b\",\"children\":[]}]}");

  // The node is kept in a variable because `members` refers into it. The test fixes the member
  // order and requires "table" to be present even when its value is null.
  const auto node = samples::join(scan("a"), scan("b")).explain_node();
  ASSERT_TRUE(node.is_object());
  const auto& members = node.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "node");
  EXPECT_EQ(members[1].key, "table");
  EXPECT_TRUE(members[1].value.is_null());
  EXPECT_EQ(members[2].key, "children");
  EXPECT_EQ(members[2].value.as_array().size(), 2u);
}

}  // namespace
}  // namespace quivel_sql
