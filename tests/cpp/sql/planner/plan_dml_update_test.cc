/*
 * Turns UPDATE, DELETE, TRUNCATE and MERGE text into logical plans over the tables of a
 * DmlPlanning fixture and compares the result with written expectations. Accepted statements are
 * fetched as their typed node, and their expressions are rendered to short strings such as t.id@0,
 * where the number is the column's index in the row the expression reads. Refused statements are
 * compared by their whole error text, so both the wording and the reported position are pinned.
 * Many of the refused statements hold two mistakes at once, which also fixes the order in which
 * the planner makes its checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
namespace lp = logical_plan;
using planning::DmlPlanning;
using planning::expect_errors;
using planning::shape;
using planning::shapes;

// t is (id INTEGER, a INTEGER NOT NULL, s TEXT); src is (id INTEGER,
// b INTEGER, c BIGINT), so in a joined row src's columns start at 3.

const std::string kView = "is not supported in this version. Expected in views are read-only";

// Spells out the whole T001 message. The line is fixed at 1, so it fits only statements written
// without line breaks. Columns count from 1: in "UPDATE t SET a = 'x'" the literal opens at column
// 18, which is the number its case passes.
std::string t001(int column, std::string_view expected, std::string_view found) {
  return "error[QUIVEL-T001]: type mismatch at line 1, column " + std::to_string(column) + ": expected " +
         std::string(expected) + ", found " + std::string(found);
}

// "BinaryOp(left op-less right)" is enough to see where a condition reads.
std::string condition_shape(const TypedExpr& e) {
  // The operator itself is dropped, so "a > 1" and "a = 1" both come out as "t.a@1 ~ 1". Only the
  // top level is opened; both operands go through the ordinary shape.
  const auto* op = std::get_if<typed_expr::BinaryOp>(&e.kind);
  // Anything but a binary operation, such as a bare column or literal, is rendered whole, with no
  // "~" in it.
  if (op == nullptr) return shape(e);
  return shape(*op->left) + " ~ " + shape(*op->right);
}

// ---- UPDATE ----

TEST(PlanDmlUpdateTest, SingleTableForm) {
  // Assignments are written "name#index=value", the index being the column's place in the target
  // table. For t, whose columns are id, a and s, setting a gives "a#1=..." and setting s gives
  // "s#2=...".
  struct Case {
    std::string sql;
    std::vector<std::string> assignments;
    std::string filter;  // empty: none
  };
  // Assignments stay in written order, and a column set twice keeps both entries: "a = 1, a = 2"
  // plans to a#1=1 and then a#1=2. Where the value's type differs from the column's, a CAST is
  // wrapped around it, as with the INTEGER i going into the BIGINT bi. A value that already has
  // the column's type, such as 'x' for tx, gets none.
  const std::vector<Case> cases = {
      {"UPDATE t SET a = 1", {"a#1=1"}, ""},
      {"UPDATE t SET a = 1, a = 2 WHERE id > 0", {"a#1=1", "a#1=2"}, "t.id@0 ~ 0"},
      {"UPDATE t SET s = s, a = id WHERE s = 'x'", {"s#2=t.s@2", "a#1=t.id@0"}, "t.s@2 ~ 'x'"},
      {"UPDATE typed SET bi = i, d = 1, dt = '2024-01-01', tx = 'x', nn = CAST(NULL AS INTEGER)",
       {"bi#1=CAST(typed.i@0 AS BIGINT)", "d#3=CAST(1 AS DOUBLE)", "dt#6=CAST('2024-01-01' AS DATE)", "tx#9='x'",
        "nn#12=CAST(NULL AS INTEGER)"},
       ""},
      {"UPDATE ext SET id = 1", {"id#0=1"}, ""},
  };
  DmlPlanning p;
  for (const auto& c : cases) {
    // The case asserts on this result before reading through it, and the SQL is streamed into each
    // check because one loop serves all the cases.
    auto update = p.node<lp::Update>(c.sql);
    ASSERT_TRUE(update.has_value()) << c.sql;
    EXPECT_EQ(shapes(update->assignments), c.assignments) << c.sql;
    // A missing filter is turned into the same empty string the table uses for "none", so one
    // comparison covers both whether a filter exists and what it reads.
    EXPECT_EQ(update->filter ? condition_shape(*update->filter) : "", c.filter) << c.sql;
    EXPECT_FALSE(update->join_source.has_value()) << c.sql;
    EXPECT_FALSE(update->returning.has_value()) << c.sql;
  }
}

// With a FROM source the expressions read one combined row, the target's columns first and the
// source's after them. Column b is second in src, so after t's three columns it has index 3 + 1 =
// 4. The index to the left of "=" in an assignment still counts within the target alone.
TEST(PlanDmlUpdateTest, JoinedFormReadsTheTargetThenTheSource) {
  struct Case {
    std::string sql;
    std::vector<std::string> assignments;
    std::string condition;  // empty: none
  };
  // An unqualified name is resolved over both tables: b exists only in src and becomes src.b@4.
  // The kv case shows the same offsets for another target of three columns: src.c is read at 3 + 2
  // = 5, and kv.v keeps its own index 1.
  const std::vector<Case> cases = {
      {"UPDATE t SET a = src.b FROM src WHERE t.id = src.id", {"a#1=src.b@4"}, "t.id@0 ~ src.id@3"},
      {"UPDATE t SET a = b FROM src", {"a#1=src.b@4"}, ""},
      // NOT NULL is the executor's to check on each joined row.
      {"UPDATE t SET a = NULL FROM src WHERE t.id = src.id", {"a#1=NULL"}, "t.id@0 ~ src.id@3"},
      {"UPDATE kv SET w = src.b, v = kv.v FROM src WHERE src.c > 1", {"w#2=CAST(src.b@4 AS BIGINT)", "v#1=kv.v@1"},
       "src.c@5 ~ 1"},
  };
  DmlPlanning p;
  for (const auto& c : cases) {
    auto update = p.node<lp::Update>(c.sql);
    ASSERT_TRUE(update.has_value()) << c.sql;
    EXPECT_EQ(shapes(update->assignments), c.assignments) << c.sql;
    // In the joined form the whole WHERE moves into the join source's condition, and the node's
    // own filter stays empty. This holds even for "src.c > 1", which does not mention the target.
    EXPECT_FALSE(update->filter.has_value()) << c.sql;
    ASSERT_TRUE(update->join_source.has_value()) << c.sql;
    EXPECT_EQ(update->join_source->table, "src") << c.sql;
    // Without a WHERE the join source is present but carries no condition, so the two have to be
    // checked separately.
    const auto& on = update->join_source->condition;
    EXPECT_EQ(on ? condition_shape(*on) : "", c.condition) << c.sql;
  }

  // The join leaves RETURNING's indexes alone: a and s are read at 1 and 2, their places in the
  // target.
  auto returning = p.node<lp::Update>("UPDATE t SET a = src.b FROM src WHERE t.id = src.id RETURNING a, s");
  ASSERT_TRUE(returning.has_value());
  // A written list of columns gives the Columns alternative of the projection. std::get throws if
  // the planner chose another one, which fails the test here instead of further down.
  const auto& items = std::get<projection::Columns>(*returning->returning).columns;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(shape(items[0].expr), "t.a@1");
  EXPECT_EQ(shape(items[1].expr), "t.s@2");
}

TEST(PlanDmlUpdateTest, Errors) {
  // Shared by each FROM shape that is refused: a second table, a JOIN, a subquery and a table
  // function all give this one text.
  const std::string from_refusal =
      "error[QUIVEL-F001]: feature 'UPDATE ... FROM other than a single table' is not supported in this version. "
      "Expected in a future version";
  DmlPlanning p;
  // Several entries fix an order of checks. "SET nosuch = 1 FROM src, u" reports the FROM refusal,
  // so the shape of FROM is judged before the SET list, while "SET nosuch = 1 WHERE 1" reports the
  // column, so SET comes before WHERE. An unknown target is reported at column 1, the start of the
  // statement, but an unknown source at its own name: in "UPDATE t SET a = 1 FROM nosuch" that is
  // column 25.
  expect_errors(p, {
      {"UPDATE nosuch SET a = 1", "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 1"},
      {"UPDATE elsewhere SET id = 1", "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 1"},
      {"UPDATE v SET a = 1", "error[QUIVEL-F001]: feature 'UPDATE on view 'v'' " + kView},
      // SET items carry no position of their own: the statement's stands.
      {"UPDATE t SET nosuch = 1", "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 1"},
      {"UPDATE t SET a = NULL", "error[QUIVEL-T003]: null constraint violation for column 'a' at line 1, column 18"},
      {"UPDATE t SET a = 'x'", t001(18, "INTEGER", "TEXT")},
      {"UPDATE t SET a = src.c FROM src", t001(18, "INTEGER", "BIGINT")},
      {"UPDATE t SET a = 1 WHERE 1", t001(26, "Boolean", "INTEGER")},
      // The joined WHERE is the join condition: not Boolean, it would
      // update no row and report success.
      {"UPDATE t SET a = 1 FROM src WHERE 1", t001(35, "Boolean", "INTEGER")},
      {"UPDATE t SET a = 1 FROM src WHERE src.c", t001(35, "Boolean", "BIGINT")},
      // SET before WHERE.
      {"UPDATE t SET nosuch = 1 WHERE 1",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 1"},
      // Exactly one plain table joins; anything else would be joined in
      // part or not at all.
      {"UPDATE t SET a = 1 FROM src, u WHERE t.id = src.id", from_refusal},
      {"UPDATE t SET a = 1 FROM src JOIN u ON src.id = u.id", from_refusal},
      {"UPDATE t SET a = 1 FROM (SELECT id FROM src) AS d WHERE t.id = d.id", from_refusal},
      {"UPDATE t SET a = 1 FROM generate_series(1, 3) AS g", from_refusal},
      {"UPDATE t SET nosuch = 1 FROM src, u", from_refusal},
      {"UPDATE t SET a = 1 FROM nosuch WHERE t.id = 1",
       "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 25"},
      {"UPDATE t SET a = 1 FROM elsewhere", "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 25"},
      // The source is known by its own name only.
      {"UPDATE t SET a = x.b FROM src AS x", "error[QUIVEL-C001]: table 'x' not found at line 1, column 18"},
      {"UPDATE t SET a = id FROM src",
       "error[QUIVEL-C004]: ambiguous column 'id' found in tables: [\"t\", \"src\"] at line 1, column 18"},
      // RETURNING sees the target alone.
      {"UPDATE t SET a = 1 FROM src WHERE t.id = src.id RETURNING src.b",
       "error[QUIVEL-C001]: table 'src' not found at line 1, column 59"},
  });
  // Positions are the statement's own, not the script's start.
  auto parsed = Parser::parse_sql("SELECT 1;\n   UPDATE t SET a = 1 FROM src, u");
  // The size is read only once parsing has succeeded, since && stops at the first false operand.
  // Two statements must come back for back() below to be the UPDATE.
  ASSERT_TRUE(parsed.has_value() && parsed->size() == 2);
  auto refused = p.planner.plan(parsed->back());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().position(), (SourcePosition{2, 4}));
}

// ---- DELETE ----

TEST(PlanDmlDeleteTest, SingleAndJoinedForms) {
  DmlPlanning p;
  // Without WHERE, USING or RETURNING each optional part of the node stays empty; the plan is no
  // more than the table's name.
  auto all = p.node<lp::Delete>("DELETE FROM t");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->table, "t");
  EXPECT_FALSE(all->filter.has_value());
  EXPECT_FALSE(all->join_source.has_value());
  EXPECT_FALSE(all->returning.has_value());

  // RETURNING * is already expanded at planning time into the target's column names in table
  // order, so the node holds id, a and s and not a star.
  auto filtered = p.node<lp::Delete>("DELETE FROM t WHERE a > 1 RETURNING *");
  ASSERT_TRUE(filtered.has_value());
  ASSERT_TRUE(filtered->filter.has_value());
  EXPECT_EQ(condition_shape(*filtered->filter), "t.a@1 ~ 1");
  EXPECT_EQ(std::get<projection::All>(*filtered->returning).columns, (std::vector<std::string>{"id", "a", "s"}));

  // USING follows the same layout as the FROM of an UPDATE: the WHERE becomes the join source's
  // condition, src starts at index 3, and RETURNING still reads the target at its own index, here
  // 2 for s.
  auto joined = p.node<lp::Delete>("DELETE FROM t USING src WHERE t.id = src.id RETURNING s");
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->filter.has_value());
  ASSERT_TRUE(joined->join_source.has_value());
  EXPECT_EQ(joined->join_source->table, "src");
  ASSERT_TRUE(joined->join_source->condition.has_value());
  EXPECT_EQ(condition_shape(*joined->join_source->condition), "t.id@0 ~ src.id@3");
  EXPECT_EQ(shape(std::get<projection::Columns>(*joined->returning).columns.at(0).expr), "t.s@2");

  // USING without WHERE is accepted and plans to a join source that has no condition.
  auto unconditioned = p.node<lp::Delete>("DELETE FROM tmp USING src");
  ASSERT_TRUE(unconditioned.has_value());
  ASSERT_TRUE(unconditioned->join_source.has_value());
  EXPECT_FALSE(unconditioned->join_source->condition.has_value());
}

TEST(PlanDmlDeleteTest, Errors) {
  // One text for a second table, a subquery and a JOIN after USING. It differs from the UPDATE
  // refusal only in the name of the feature.
  const std::string using_refusal =
      "error[QUIVEL-F001]: feature 'DELETE ... USING other than a single table' is not supported in this version. "
      "Expected in a future version";
  DmlPlanning p;
  // The target's errors stand at the statement's start and the source's at its own name, column 21
  // in "DELETE FROM t USING nosuch". The joined WHERE must be Boolean just as the single-table one
  // must: the same literal 1 is refused at column 21 without USING and at column 31 with it.
  expect_errors(p, {
      {"DELETE FROM nosuch", "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 1"},
      {"DELETE FROM v", "error[QUIVEL-F001]: feature 'DELETE on view 'v'' " + kView},
      {"DELETE FROM t WHERE 1", t001(21, "Boolean", "INTEGER")},
      {"DELETE FROM t USING src WHERE 1", t001(31, "Boolean", "INTEGER")},
      {"DELETE FROM t USING src, u WHERE t.id = src.id", using_refusal},
      {"DELETE FROM t USING (SELECT 1 AS id) AS d WHERE t.id = d.id", using_refusal},
      {"DELETE FROM t USING src JOIN u ON src.id = u.id WHERE t.id = u.id", using_refusal},
      {"DELETE FROM t USING nosuch WHERE t.id = 1",
       "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 21"},
      {"DELETE FROM t USING src WHERE u.id = 1", "error[QUIVEL-C001]: table 'u' not found at line 1, column 31"},
      {"DELETE FROM t RETURNING nosuch",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 25"},
  });
}

// ---- TRUNCATE ----

TEST(PlanDmlTruncateTest, FoundButNeverRefusedAsAView) {
  DmlPlanning p;
  // The name v is refused by UPDATE, DELETE and MERGE as a view, yet it plans here; the only
  // refusals this test expects are for names that are not found.
  for (const char* name : {"t", "v", "ext"}) {
    auto truncate = p.node<lp::Truncate>(std::string("TRUNCATE ") + name);
    ASSERT_TRUE(truncate.has_value()) << name;
    EXPECT_EQ(truncate->name, name);
  }
  // The table elsewhere gives the same message as a name that does not exist at all, as it does
  // for UPDATE.
  expect_errors(p, {
      {"TRUNCATE nosuch", "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 1"},
      {"TRUNCATE elsewhere", "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 1"},
  });
}

// ---- MERGE ----

std::string action_shape(const MergeActionPlan& action) {
  // Renders one MERGE action as a line of text, trying each alternative in turn. Update
  // assignments go through shapes and so carry the column index, as in "UPDATE a#1=src.b@4", while
  // inserts print only names, as in "INSERT id=src.id@3".
  if (const auto* update = std::get_if<merge_action_plan::Update>(&action)) {
    std::string out = "UPDATE";
    for (const auto& a : shapes(update->assignments)) out += " " + a;
    return out;
  }
  if (const auto* insert = std::get_if<merge_action_plan::Insert>(&action)) {
    std::string out = "INSERT";
    for (std::size_t i = 0; i < insert->columns.size(); ++i) {
      // A column without a value prints "?", which keeps the index within values and makes a short
      // list show up as a plain text difference.
      out += " " + insert->columns[i] + "=" + (i < insert->values.size() ? shape(insert->values[i]) : "?");
    }
    return out;
  }
  // Reached by whatever is neither an update nor an insert. A further kind of action would need a
  // branch of its own above, or it would be printed as DO NOTHING.
  return "DO NOTHING";
}

TEST(PlanDmlMergeTest, ClausesOverTheTargetThenTheSource) {
  struct Case {
    std::string sql;
    std::vector<std::string> clauses;  // "[NOT ]MATCHED[ IF cond]: action"
  };
  // Ends in a space so that the WHEN clauses can be appended directly.
  const std::string head = "MERGE INTO t USING src ON t.id = src.id ";
  // Both kinds of clause read the same combined row as a joined UPDATE, with the source from index
  // 3. An INSERT without a column list takes the target's columns in table order, so three values
  // are paired with id, a and s. Clauses keep their written order, and two WHEN MATCHED clauses
  // may follow each other, the first with a condition and the second without.
  const std::vector<Case> cases = {
      {head + "WHEN MATCHED THEN UPDATE SET a = src.b WHEN NOT MATCHED THEN INSERT (id, a) VALUES (src.id, src.b)",
       {"MATCHED: UPDATE a#1=src.b@4", "NOT MATCHED: INSERT id=src.id@3 a=src.b@4"}},
      {head + "WHEN NOT MATCHED THEN INSERT VALUES (src.id, src.b, 'x')",
       {"NOT MATCHED: INSERT id=src.id@3 a=src.b@4 s='x'"}},
      // NULL as written passes: the executor checks the finished row.
      {head + "WHEN NOT MATCHED THEN INSERT (id, a) VALUES (src.id, NULL)",
       {"NOT MATCHED: INSERT id=src.id@3 a=NULL"}},
      {head + "WHEN MATCHED AND src.b > 0 THEN UPDATE SET a = NULL WHEN MATCHED THEN DO NOTHING "
              "WHEN NOT MATCHED THEN DO NOTHING",
       {"MATCHED IF src.b@4 ~ 0: UPDATE a#1=NULL", "MATCHED: DO NOTHING", "NOT MATCHED: DO NOTHING"}},
      {"MERGE INTO kv USING src ON kv.id = src.id WHEN NOT MATCHED THEN INSERT (id, v, w) VALUES (src.id, src.b, "
       "src.b)",
       {"NOT MATCHED: INSERT id=src.id@3 v=src.b@4 w=CAST(src.b@4 AS BIGINT)"}},
      // A view may be read from.
      {"MERGE INTO t USING v ON t.id = v.id WHEN MATCHED THEN UPDATE SET a = v.a", {"MATCHED: UPDATE a#1=v.a@4"}},
  };
  DmlPlanning p;
  for (const auto& c : cases) {
    auto merge = p.node<lp::Merge>(c.sql);
    ASSERT_TRUE(merge.has_value()) << c.sql;
    // The expected target is read off the SQL itself: one case merges into kv, the others into t.
    // A case with a third target would need this line changed too.
    EXPECT_EQ(merge->target, c.sql.find("INTO kv") != std::string::npos ? "kv" : "t") << c.sql;
    // Only the type of the ON condition is checked for each case; its columns are compared once,
    // after the loop.
    EXPECT_EQ(merge->on.resolved_type, RT::Boolean{});
    std::vector<std::string> clauses;
    for (const auto& clause : merge->clauses) {
      std::string text = clause.matched ? "MATCHED" : "NOT MATCHED";
      // The AND condition of a clause is optional, and " IF " appears in the text only when there
      // is one.
      if (clause.condition) text += " IF " + condition_shape(*clause.condition);
      clauses.push_back(text + ": " + action_shape(clause.action));
    }
    EXPECT_EQ(clauses, c.clauses) << c.sql;
  }
  // The source's name and the ON columns are checked on the first case alone, because the expected
  // strings below do not fit the cases that use kv or v.
  auto first = p.node<lp::Merge>(cases.front().sql);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->source, "src");
  EXPECT_EQ(condition_shape(first->on), "t.id@0 ~ src.id@3");
}

TEST(PlanDmlMergeTest, Errors) {
  // This prefix is 40 characters long, so whatever is appended starts at column 41. That is the
  // number expected wherever an error points at the first WHEN clause.
  const std::string head = "MERGE INTO t USING src ON t.id = src.id ";
  const std::string later = " is not supported in this version. Expected in a later release";
  // The same message covers both wrong pairings: UPDATE under NOT MATCHED and INSERT under
  // MATCHED.
  const std::string kinds =
      "error[QUIVEL-T007]: invalid expression: MERGE UPDATE requires WHEN MATCHED and MERGE INSERT requires WHEN NOT "
      "MATCHED";
  DmlPlanning p;
  // Unlike UPDATE and DELETE, MERGE reports an unknown target at its own name, column 12, and an
  // unknown source at column 20. The unknown column in "INSERT (id, nosuch) VALUES (1, 2)" is
  // reported at column 94, which is where its paired value 2 stands and not the name in the list.
  // A MERGE DELETE in a later clause refuses the whole statement, although the clause before it
  // can be planned.
  expect_errors(p, {
      {head + "WHEN MATCHED THEN DO NOTHING RETURNING *", "error[QUIVEL-F001]: feature 'MERGE RETURNING'" + later},
      {"MERGE INTO nosuch USING src ON 1 = 1 WHEN MATCHED THEN DO NOTHING",
       "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 12"},
      {"MERGE INTO t USING nosuch ON 1 = 1 WHEN MATCHED THEN DO NOTHING",
       "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 20"},
      {"MERGE INTO v USING src ON v.id = src.id WHEN MATCHED THEN DO NOTHING",
       "error[QUIVEL-F001]: feature 'MERGE on view 'v'' " + kView},
      {"MERGE INTO t USING src ON t.id WHEN MATCHED THEN DO NOTHING", t001(27, "Boolean", "INTEGER")},
      {"MERGE INTO t AS x USING src ON x.id = src.id WHEN MATCHED THEN DO NOTHING",
       "error[QUIVEL-C001]: table 'x' not found at line 1, column 32"},
      {head + "WHEN NOT MATCHED THEN UPDATE SET a = 1", kinds},
      {head + "WHEN MATCHED THEN INSERT VALUES (1, 2, 'x')", kinds},
      {head + "WHEN NOT MATCHED THEN INSERT VALUES (src.id, src.b)",
       "error[QUIVEL-T006]: column count (3) does not match value count (2) at line 1, column 41"},
      {head + "WHEN MATCHED THEN DELETE", "error[QUIVEL-F001]: feature 'MERGE DELETE'" + later},
      // The condition of a DELETE clause is typed before the refusal.
      {head + "WHEN MATCHED AND src.c THEN DELETE", t001(58, "Boolean", "BIGINT")},
      {head + "WHEN MATCHED THEN UPDATE SET a = 1 WHEN MATCHED AND src.b > 0 THEN DELETE",
       "error[QUIVEL-F001]: feature 'MERGE DELETE'" + later},
      // At the clause, which a SET item's position falls back to.
      {head + "WHEN MATCHED THEN UPDATE SET nosuch = 1",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 41"},
      {head + "WHEN NOT MATCHED THEN INSERT (id, nosuch) VALUES (1, 2)",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 't' at line 1, column 94"},
      {head + "WHEN NOT MATCHED THEN INSERT (s) VALUES (src.b)", t001(82, "TEXT", "INTEGER")},
      {head + "WHEN MATCHED THEN UPDATE SET a = src.c", t001(74, "INTEGER", "BIGINT")},
  });
}

TEST(PlanDmlMergeTest, NonTableItemsAreRefusedBeforeAnyLookup) {
  const std::string later = " is not supported in this version. Expected in a later release";
  const std::string target = "error[QUIVEL-F001]: feature 'non-table MERGE target'" + later;
  const std::string source = "error[QUIVEL-F001]: feature 'non-table MERGE source'" + later;
  // Starts with a space because it is appended straight after the source item.
  const std::string when = " ON 1 = 1 WHEN MATCHED THEN DO NOTHING";
  DmlPlanning p;
  // The names nosuch and missing would each fail a lookup, so getting the feature refusal shows
  // that the kind of both items is judged first. The second case has an unknown target and still
  // reports the source. When both items are of the wrong kind, the target is the one named.
  expect_errors(p, {
      {"MERGE INTO (SELECT * FROM nosuch) AS d USING missing" + when, target},
      {"MERGE INTO nosuch USING (SELECT 1 AS id) AS d" + when, source},
      {"MERGE INTO t USING generate_series(1, 3) AS g" + when, source},
      {"MERGE INTO (SELECT 1 AS id) AS d USING (SELECT 1 AS id) AS e" + when, target},
      // RETURNING comes first of all.
      {"MERGE INTO (SELECT * FROM t) AS d USING src" + when + " RETURNING *",
       "error[QUIVEL-F001]: feature 'MERGE RETURNING'" + later},
  });
}

// The parser wants a WHEN clause; a statement built without one plans to
// a Merge without clauses.
TEST(PlanDmlMergeTest, NoClauses) {
  DmlPlanning p;
  auto parsed = Parser::parse_sql("MERGE INTO t USING src ON t.id = src.id WHEN MATCHED THEN DO NOTHING");
  ASSERT_TRUE(parsed.has_value() && parsed->size() == 1);
  // Taken as a copy, so clearing its clauses leaves the parsed statement as it was, and its span
  // can still be used for the rebuilt statement below.
  ast::Merge bare = std::get<ast::Merge>(parsed->front().kind);
  bare.clauses.clear();
  // Handed to the planner directly, since no SQL text gives a MERGE without a WHEN clause.
  auto plan = p.planner.plan(ast::Statement{bare, parsed->front().span});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_TRUE(plan->is<lp::Merge>());
  EXPECT_TRUE(plan->get_if<lp::Merge>()->clauses.empty());
}

// Planning only reads: the same statement plans to the same plan again.
TEST(PlanDmlMergeTest, PlanningTwiceGivesTheSamePlan) {
  DmlPlanning p;
  for (const char* sql :
       {"MERGE INTO t USING src ON t.id = src.id WHEN MATCHED THEN UPDATE SET a = src.b",
        "INSERT INTO kv VALUES (1, 2, 3) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
        "UPDATE t SET a = src.b FROM src WHERE t.id = src.id", "DELETE FROM t USING src WHERE t.id = src.id"}) {
    // Both plans come from the same fixture and planner, so anything the first call left behind
    // could change the second. The debug texts are compared, which covers the whole plan and not
    // just chosen fields.
    auto first = p.plan(sql);
    auto second = p.plan(sql);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->debug_text(), second->debug_text()) << sql;
  }
}

}  // namespace
}  // namespace quivel_sql
