/*
 * Plans the table functions of a FROM list (generate_series, unnest, json_each, json_tree and
 * fts_search) and checks their output columns, their place in the scope and their refusals. Most
 * cases run over one wide table t, whose columns supply arguments of different types. The schema
 * test stops at the planned FROM list, where scopes and offsets can still be read, while the
 * others mostly plan whole statements and compare an outline or an error. Refusals are listed in
 * the order the checks are made: name, ORDINALITY, argument count, argument types, alias columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plan_body_fixture.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using Names = std::vector<std::string>;
using RT = ResolvedType;
using Kind = TableFunctionKind::Kind;
using planning::where;

// Read in step with kJsonTypes: the entry at one index there is the type of the name at the same
// index here. Only id and parent, at 4 and 5, are BIGINT. json_each and json_tree share both
// lists.
const Names kJsonNames{"key", "value", "type", "atom", "id", "parent", "fullkey", "path"};
const Names kJsonTypes{"TEXT", "TEXT", "TEXT", "TEXT", "BIGINT", "BIGINT", "TEXT", "TEXT"};

// The first TableFunction node of a plan, depth first.
const lp::TableFunction* function_node(const LogicalPlan& plan) {
  // The node itself is tried before its children, and null means there is none. The pointer leads
  // into the plan passed in, so that plan must outlive it.
  if (const auto* f = plan.get_if<lp::TableFunction>()) return f;
  for (const LogicalPlan* child : plan.explain_children()) {
    if (const auto* f = function_node(*child)) return f;
  }
  return nullptr;
}

std::string t001(std::string_view sql, std::string_view expected, std::string_view found, std::string_view marker,
                 std::size_t nth = 0) {
  // The position is worked out from the marker's place in the SQL and not counted by hand, so a
  // statement can be reworded without changing numbers.
  return "error[QUIVEL-T001]: type mismatch at " + where(sql, marker, nth) + ": expected " + std::string(expected) +
         ", found " + std::string(found);
}

// No position appears in this message; the refusal test relies on that when it decides which
// errors must carry one.
std::string t007(std::string_view message) { return "error[QUIVEL-T007]: invalid expression: " + std::string(message); }

// One table of every argument type the functions tell apart.
struct FunctionPlanning : planning::BodyPlanning {
  FunctionPlanning() {
    // Eight columns, and that number is built into the tests: whatever follows t in a FROM list
    // starts at offset 8. Adding a column here shifts the offsets and indexes expected below.
    table("t", {{"i", RT::Integer{}},
                {"big", RT::BigInt{}},
                {"s", RT::Text{}},
                {"j", RT::Json{}},
                {"tags", RT::array(RT::Text{})},
                {"ts", RT::Timestamp{}},
                {"iv", RT::Interval{}},
                {"vec", RT::Vector{3, ast::VectorMetric::L2}}});
  }

  // The FROM list of a SELECT, planned alone.
  Planner::Relation from(std::string_view sql) {
    // The statement must be a SELECT, or std::get throws. Planning only its FROM list gives the
    // relation's scopes and output columns, and the empty CteMap means no common table expression
    // is in sight.
    const auto& select = std::get<ast::Select>(statement(sql).kind);
    return planner.plan_from_items(select.from, {}, CteMap{});
  }
};

TEST(PlanSourceTableFunctionTest, OutputSchemaByFunctionAndArgumentTypes) {
  struct Case {
    std::string_view sql;
    Kind kind;
    Names names;
    Names types;
    std::string_view relation;
  };
  // The type of generate_series follows its arguments. All INTEGER gives INTEGER, and one BIGINT
  // among them gives BIGINT. One TIMESTAMP or INTERVAL gives TIMESTAMP, even when the others are
  // NULL, as in (NULL, NULL, t.iv). NULL by itself decides nothing, so all NULL falls back to
  // INTEGER. For unnest the type is that of the elements: TEXT for the array of TEXT and FLOAT for
  // the vector. Function names match in any letter case, and without an alias the relation takes
  // the lower-case name.
  const Case cases[] = {
      {"SELECT * FROM generate_series(1, 3)", Kind::GenerateSeries, {"generate_series"}, {"INTEGER"}, "generate_series"},
      {"SELECT * FROM t, generate_series(t.i, 10, 2)", Kind::GenerateSeries, {"generate_series"}, {"INTEGER"},
       "generate_series"},
      {"SELECT * FROM t, generate_series(t.i, t.big)", Kind::GenerateSeries, {"generate_series"}, {"BIGINT"},
       "generate_series"},
      {"SELECT * FROM t, generate_series(t.big, NULL, 1)", Kind::GenerateSeries, {"generate_series"}, {"BIGINT"},
       "generate_series"},
      {"SELECT * FROM generate_series(NULL, NULL)", Kind::GenerateSeries, {"generate_series"}, {"INTEGER"},
       "generate_series"},
      {"SELECT * FROM generate_series(NULL, NULL, NULL)", Kind::GenerateSeries, {"generate_series"}, {"INTEGER"},
       "generate_series"},
      {"SELECT * FROM t, generate_series(t.ts, t.ts, t.iv)", Kind::GenerateSeries, {"generate_series"},
       {"TIMESTAMP"}, "generate_series"},
      {"SELECT * FROM t, generate_series(NULL, t.ts, NULL)", Kind::GenerateSeries, {"generate_series"},
       {"TIMESTAMP"}, "generate_series"},
      {"SELECT * FROM t, generate_series(NULL, NULL, t.iv)", Kind::GenerateSeries, {"generate_series"},
       {"TIMESTAMP"}, "generate_series"},
      {"SELECT * FROM t, unnest(t.tags)", Kind::Unnest, {"unnest"}, {"TEXT"}, "unnest"},
      {"SELECT * FROM t, unnest(t.vec)", Kind::Unnest, {"unnest"}, {"FLOAT"}, "unnest"},
      {"SELECT * FROM unnest(NULL)", Kind::Unnest, {"unnest"}, {RT(RT::Null{}).to_string()}, "unnest"},
      {"SELECT * FROM t, Unnest(t.tags)", Kind::Unnest, {"unnest"}, {"TEXT"}, "unnest"},
      {"SELECT * FROM t, UNNEST(t.tags)", Kind::Unnest, {"unnest"}, {"TEXT"}, "unnest"},
      {"SELECT * FROM t, unnest(t.tags) WITH ORDINALITY", Kind::UnnestWithOrdinality, {"unnest", "ordinality"},
       {"TEXT", "BIGINT"}, "unnest"},
      {"SELECT * FROM t, json_each(CAST(t.j AS TEXT))", Kind::JsonEach, kJsonNames, kJsonTypes, "json_each"},
      {"SELECT * FROM t, json_each(CAST(t.j AS TEXT), '$.a')", Kind::JsonEach, kJsonNames, kJsonTypes, "json_each"},
      {"SELECT * FROM t, json_each(t.s, NULL)", Kind::JsonEach, kJsonNames, kJsonTypes, "json_each"},
      {"SELECT * FROM t, json_tree(t.s)", Kind::JsonTree, kJsonNames, kJsonTypes, "json_tree"},
      {"SELECT * FROM fts_search('docs', 'body', 'q')", Kind::FtsSearch, {"row_id", "document", "rank", "headline"},
       {"BIGINT", "TEXT", "DOUBLE", "TEXT"}, "fts_search"},
      {"SELECT * FROM t, fts_search('docs', 'body', t.s, NULL)", Kind::FtsSearch,
       {"row_id", "document", "rank", "headline"}, {"BIGINT", "TEXT", "DOUBLE", "TEXT"}, "fts_search"},
      // An alias names the relation; alias columns rename, types stay.
      {"SELECT * FROM t, json_each(t.s) AS je", Kind::JsonEach, kJsonNames, kJsonTypes, "je"},
      {"SELECT * FROM t, unnest(t.tags) AS x (e)", Kind::Unnest, {"e"}, {"TEXT"}, "x"},
      {"SELECT * FROM t, unnest(t.tags) WITH ORDINALITY AS x (e, n)", Kind::UnnestWithOrdinality, {"e", "n"},
       {"TEXT", "BIGINT"}, "x"},
      {"SELECT * FROM generate_series(1, 2) AS g (n)", Kind::GenerateSeries, {"n"}, {"INTEGER"}, "g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    FunctionPlanning p;
    auto from = p.from(c.sql);
    ASSERT_TRUE(from.has_value()) << from.error().message();
    const lp::TableFunction* f = function_node(from->plan);
    // Must hold before f is read below; f points into from->plan, which lives to the end of the
    // iteration.
    ASSERT_NE(f, nullptr) << from->plan.debug_text();
    EXPECT_EQ(f->function, TableFunctionKind(c.kind));
    EXPECT_EQ(planning::names_of(f->schema), c.names);
    EXPECT_EQ(planning::types_of(f->schema), c.types);
    // One scope entry under the relation name, after the relations to the
    // left, carrying the same columns.
    const ScopedTable& scope = from->scopes.back();
    EXPECT_EQ(scope.table->name, c.relation);
    // Two scopes mean that t stands to the left, so the function's columns start after its eight.
    // With the function alone they start at 0.
    const bool after_t = from->scopes.size() == 2;
    EXPECT_EQ(scope.column_offset, after_t ? 8u : 0u);
    EXPECT_EQ(scope.table->columns, f->schema);
    EXPECT_EQ(scope.table->catalog_name, "default");
    // The function's columns are the last ones of the row. For t with "WITH ORDINALITY" the row
    // has 8 + 2 = 10 columns, and the tail is the two from index 8 on.
    const std::vector<catalog::ColumnMetadata> tail(from->output_columns.end() - static_cast<std::ptrdiff_t>(c.names.size()),
                                                    from->output_columns.end());
    EXPECT_EQ(tail, f->schema);
    // Plain columns: nothing but a name and a type.
    for (const auto& column : f->schema) {
      // Compared with a column built from the name and type alone, so any further property set on
      // the planned column would make the two differ.
      EXPECT_EQ(column, catalog::ColumnMetadata::create(column.name, column.data_type));
    }
  }
}

TEST(PlanSourceTableFunctionTest, ArgumentsAreTypedOverTheRelationsToTheLeft) {
  FunctionPlanning p;
  p.table("a", {{"n", RT::Integer{}}, {"m", RT::BigInt{}}});
  // A function that reads the table to its left becomes a LateralJoin, whether it is written after
  // a comma or with JOIN. In the JOIN form the ON condition may already use the function's own
  // column.
  EXPECT_EQ(p.outcome("SELECT * FROM a, generate_series(1, a.n)"), "Project(LateralJoin(Scan a, TableFunction))");
  EXPECT_EQ(p.outcome("SELECT * FROM a JOIN generate_series(1, a.m) AS g ON g.generate_series > a.n"),
            "Project(LateralJoin(Scan a, TableFunction))");

  auto from = p.from("SELECT * FROM t, a, generate_series(a.n, a.m)");
  ASSERT_TRUE(from.has_value()) << from.error().message();
  const lp::TableFunction* f = function_node(from->plan);
  ASSERT_NE(f, nullptr);
  // Keeps the two indexed reads below within bounds.
  ASSERT_EQ(f->args.size(), 2u);
  // The arguments read the row to the function's left: a.n and a.m sit
  // after t's eight columns.
  const auto* n = std::get_if<typed_expr::ColumnRef>(&f->args[0].kind);
  const auto* m = std::get_if<typed_expr::ColumnRef>(&f->args[1].kind);
  ASSERT_TRUE(n != nullptr && m != nullptr) << f->args[0].debug_text();
  // The row to the left is t at 0 to 7 and a at 8 and 9, so a.n is 8, a.m is 9 and the function's
  // own column comes next at 10. The schema is BIGINT because a.m is, although a.n is INTEGER.
  EXPECT_EQ(n->column_index, 8u);
  EXPECT_EQ(m->column_index, 9u);
  EXPECT_EQ(planning::types_of(f->schema), (Names{"BIGINT"}));
  EXPECT_EQ(from->scopes.back().column_offset, 10u);

  // The block reads the function's columns by name, qualified or not.
  EXPECT_EQ(planning::names_of(p.planned("SELECT g.n, unnest FROM t, unnest(t.tags), generate_series(1, 2) AS g (n)")
                                   .output_columns),
            (Names{"n", "unnest"}));
  // Enclosing blocks, subqueries and common table expressions are seen too.
  EXPECT_EQ(p.outcome("SELECT (SELECT g.n FROM generate_series(1, t.i) AS g (n) WHERE g.n = t.i) FROM t"), "Scan t");
  // The subquery is part of the argument, so its Scan does not show in the outline; only the outer
  // block's FROM does.
  EXPECT_EQ(p.outcome("SELECT * FROM generate_series(1, (SELECT i FROM t WHERE i > 0))"), "Project(TableFunction)");
  EXPECT_EQ(p.outcome("WITH c AS (SELECT 5 AS n) SELECT * FROM generate_series(1, (SELECT n FROM c))"),
            "Project(TableFunction)");
  // Without LATERAL an item to the right of a table function sees nothing
  // of it.
  EXPECT_EQ(p.failure("SELECT * FROM generate_series(1, 2) AS g, (SELECT g.generate_series) AS d").message(),
            "error[QUIVEL-C001]: table 'g' not found at " +
                where("SELECT * FROM generate_series(1, 2) AS g, (SELECT g.generate_series) AS d", "g.generate_series"));
}

TEST(PlanSourceTableFunctionTest, RefusalsInTheirOrder) {
  struct Case {
    std::string sql;
    std::string error;
  };
  // The "expected" part shared by each generate_series type error, whichever argument is at fault.
  const std::string series = "INTEGER/BIGINT or (TIMESTAMP, TIMESTAMP, INTERVAL)";
  // An empty error marks a function that does not exist; its message is put together in the loop
  // from the name in the SQL. Doubled mistakes fix the order again: "nosuch(1, 2) WITH ORDINALITY"
  // reports the name, and "unnest(nosuch, 1)" reports the count and not the unknown column.
  std::vector<Case> cases = {
      // The name, as written after the front end folded it, at the item.
      {"SELECT * FROM unnest_all(ARRAY[1])", ""},
      {"SELECT * FROM nosuch(1, 2) WITH ORDINALITY", ""},
      {"SELECT * FROM generate_series(1, 3) WITH ORDINALITY", t007("WITH ORDINALITY is supported only for UNNEST")},
      {"SELECT * FROM json_each('{}') WITH ORDINALITY", t007("WITH ORDINALITY is supported only for UNNEST")},
      // Counts, before any argument is typed.
      {"SELECT * FROM unnest()", t007("table function UNNEST takes exactly 1 argument, found 0")},
      {"SELECT * FROM unnest(ARRAY[1], ARRAY[2])", t007("table function UNNEST takes exactly 1 argument, found 2")},
      {"SELECT * FROM unnest(nosuch, 1) WITH ORDINALITY",
       t007("table function UNNEST takes exactly 1 argument, found 2")},
      {"SELECT * FROM json_each()", t007("table function JSON_EACH takes 1 or 2 arguments, found 0")},
      {"SELECT * FROM json_tree()", t007("table function JSON_TREE takes 1 or 2 arguments, found 0")},
      {"SELECT * FROM json_tree('a', 'b', nosuch)", t007("table function JSON_TREE takes 1 or 2 arguments, found 3")},
      {"SELECT * FROM generate_series(1)", t007("table function GENERATE_SERIES takes 2 or 3 arguments, found 1")},
      {"SELECT * FROM generate_series(1, 2, 3, 4)",
       t007("table function GENERATE_SERIES takes 2 or 3 arguments, found 4")},
      {"SELECT * FROM fts_search('a', 'b')", t007("table function FTS_SEARCH takes 3 or 4 arguments, found 2")},
      {"SELECT * FROM fts_search('a', 'b', 'c', 'd', 'e')",
       t007("table function FTS_SEARCH takes 3 or 4 arguments, found 5")},
      // An argument's own error comes back as it is.
      {"SELECT * FROM t, unnest(t.nosuch)",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at " +
           where("SELECT * FROM t, unnest(t.nosuch)", "t.nosuch")},
  };
  // Type errors at the offending argument.
  const auto typed = [&](std::string sql, std::string_view expected, std::string_view found, std::string_view marker,
                         std::size_t nth = 0) {
    // Built before the push below, which moves sql away while the message still needs its text.
    std::string error = t001(sql, expected, found, marker, nth);
    cases.push_back({std::move(sql), std::move(error)});
  };
  // These show which argument takes the blame. If the first is TIMESTAMP and the rest do not
  // complete (TIMESTAMP, TIMESTAMP, INTERVAL), that first argument is named, even when the wrong
  // one is t.i. After an INTEGER start the one that does not fit is named: t.iv or t.s.
  typed("SELECT * FROM t, generate_series(t.ts, t.ts)", series, "TIMESTAMP", "t.ts");
  typed("SELECT * FROM t, generate_series(t.i, t.i, t.iv)", series, "INTERVAL", "t.iv");
  typed("SELECT * FROM t, generate_series(t.i, t.s)", series, "TEXT", "t.s");
  typed("SELECT * FROM t, generate_series(t.ts, t.i, t.iv)", series, "TIMESTAMP", "t.ts");
  typed("SELECT * FROM t, generate_series(t.ts, t.ts, t.i)", series, "TIMESTAMP", "t.ts");
  typed("SELECT * FROM t, unnest(t.i)", "ARRAY or VECTOR", "INTEGER", "t.i");
  typed("SELECT * FROM t, unnest(t.s) WITH ORDINALITY", "ARRAY or VECTOR", "TEXT", "t.s");
  // A JSON column is not taken as TEXT by itself; the accepted cases above write CAST(t.j AS
  // TEXT).
  typed("SELECT * FROM t, json_each(t.j)", "TEXT", "JSON", "t.j");
  typed("SELECT * FROM t, json_each(t.s, t.i)", "TEXT", "INTEGER", "t.i");
  typed("SELECT * FROM t, json_tree(t.tags)", "TEXT", "ARRAY<TEXT>", "t.tags");
  // Checked before the next argument is typed.
  typed("SELECT * FROM t, json_tree(t.i, t.nosuch)", "TEXT", "INTEGER", "t.i");
  typed("SELECT * FROM t, fts_search(t.s, t.s, t.big)", "TEXT", "BIGINT", "t.big");
  // Alias columns, after the arguments; the count at the FROM item, which
  // the parser starts at the alias.
  const std::string x_count = "SELECT * FROM t, unnest(t.tags) AS x (e, f)";
  cases.push_back({x_count, "error[QUIVEL-T012]: relation alias 'x' declares 2 column names but the relation has 1 "
                            "columns at " + where(x_count, "x (e, f)")});
  // WITH ORDINALITY gives two columns, so the two alias names pass the count and the check for
  // repeated names is reached.
  cases.push_back({"SELECT * FROM t, unnest(t.tags) WITH ORDINALITY AS x (e, e)",
                   t007("relation alias 'x' declares column 'e' more than once")});
  const std::string g_count = "SELECT * FROM t, generate_series(1, 2) AS g (a, b)";
  cases.push_back({g_count, "error[QUIVEL-T012]: relation alias 'g' declares 2 column names but the relation has 1 "
                            "columns at " + where(g_count, "g (a, b)")});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    FunctionPlanning p;
    // Each case gets a fixture of its own, and the error is copied out so that its kind, message
    // and position can all be examined.
    const PlannerError e = p.failure(c.sql);
    if (c.error.empty()) {
      const auto* missing = e.get_if<PlannerError::TableFunctionNotFound>();
      ASSERT_NE(missing, nullptr) << e.message();
      // "SELECT * FROM " is 14 characters, so the function's name runs from offset 14 to the first
      // parenthesis: "unnest_all" in the first case. Cases with an empty error must keep that
      // prefix.
      const std::string name = c.sql.substr(14, c.sql.find('(') - 14);
      EXPECT_EQ(e.message(),
                "error[QUIVEL-C007]: table function '" + name + "' does not exist at " + where(c.sql, name));
    } else {
      EXPECT_EQ(e.message(), c.error);
      // Type, column and alias-count errors must carry a position and the others here must not.
      // The comparison below checks both directions, so an error that gains or loses its position
      // is noticed.
      const bool positioned = e.get_if<PlannerError::TypeMismatch>() != nullptr ||
                              e.get_if<PlannerError::ColumnNotFound>() != nullptr ||
                              e.get_if<PlannerError::AliasColumnCountMismatch>() != nullptr;
      EXPECT_EQ(e.position().has_value(), positioned) << e.message();
    }
  }
}

TEST(PlanSourceTableFunctionTest, RightAndFullJoinsWithAFunctionOnTheRightAreRefused) {
  FunctionPlanning p;
  for (const std::string_view kind : {"RIGHT", "FULL"}) {
    // These joins keep rows of the right side that have no partner on the left, but unnest(t.tags)
    // has rows only for a given row of t. Only the error code is compared, not the message.
    const std::string sql = "SELECT * FROM t " + std::string(kind) + " JOIN unnest(t.tags) AS x ON true";
    EXPECT_EQ(p.failure(sql).code(), "QUIVEL-T015") << sql;
  }
  // On the left of a join the function reads nothing to its left.
  EXPECT_EQ(p.outcome("SELECT * FROM generate_series(1, 2) AS g RIGHT JOIN t ON t.i = g.generate_series"),
            "Project(Join(TableFunction, Scan t))");
}

}  // namespace
}  // namespace quivel_sql
