// INSERT, UPDATE, DELETE, MERGE and COPY in the JSON form: the tagged
// parts each statement holds, what the readers require, default and
// refuse, and the exact messages.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/ast/json_form_test_util.h"

namespace quivel_sql::ast::json_form_test {
namespace {

const std::string S = kSpan;
const std::string kTableIn = R"({"variant":"Table","name":"t","span":)" + kSpan + "}";
const std::string kTableT = R"({"variant":"Table","name":"t","alias":null,"columns":[],"span":)" + kSpan + "}";
const std::string kValuesIn = R"({"variant":"Values","rows":[]})";
const std::string kValuesBody =
    R"({"variant":"Values","with":null,"rows":[],"set_operations":[],"order_by":[],"limit":null,"offset":null,)"
    R"("limit_with_ties":false,"span":)" +
    kSpan + "}";
const std::string kMinimalSelect = R"({"distinct":false,"projection":[],"from":[],"order_by":[]})";
const std::string kPlainSelect =
    R"({"with":null,"distinct":false,"distinct_on":[],"projection":[],"from":[],"selection":null,"group_by":null,)"
    R"("having":null,"windows":[],"qualify":null,"set_operations":[],"order_by":[],"limit":null,"offset":null,)"
    R"("limit_with_ties":false,"span":)" +
    kSpan + "}";
const std::string kAssignment = R"({"column":"a","value":)" + kE + R"(,"span":)" + kSpan + "}";
const std::string kNoRows = R"({"variant":"Values","values":[]})";

// ---- INSERT ----

std::string written_insert(const std::string& source, const std::string& on_conflict = "null",
                           const std::string& columns = "null") {
  return R"({"variant":"Insert","table":"t","columns":)" + columns + R"(,"source":)" + source +
         R"(,"on_conflict":)" + on_conflict + R"(,"returning":[],"span":)" + S + "}";
}
std::string insert_with_source(const std::string& source) {
  return R"({"variant":"Insert","table":"t","source":)" + source + R"(,"span":)" + S + "}";
}
std::string insert_with_conflict(const std::string& on_conflict) {
  return R"({"variant":"Insert","table":"t","source":)" + kNoRows + R"(,"on_conflict":)" + on_conflict +
         R"(,"span":)" + S + "}";
}
std::string written_conflict(const std::string& action, const std::string& columns = "[]",
                             const std::string& constraint = "null") {
  return R"({"columns":)" + columns + R"(,"constraint":)" + constraint + R"(,"action":)" + action +
         R"(,"span":)" + S + "}";
}

TEST(JsonFormInsert, SourcesAndConflictClausesAreWrittenTagged) {
  struct Case {
    std::string sql;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1), (2)",
       {R"({"variant":"Insert","table":"t","columns":null,"source":{"variant":"Values","values":[[{"kind":)",
        R"(}],[{"kind":)", R"("on_conflict":null,"returning":[],"span":)"}},
      // The SELECT source holds the plain block: no tag of its own.
      {"INSERT INTO t (a) SELECT * FROM u",
       {R"("columns":["a"],"source":{"variant":"Select","select":{"with":null,"distinct":false,)",
        R"("on_conflict":null)"}},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO NOTHING",
       {R"("on_conflict":{"columns":["a"],"constraint":null,"action":{"variant":"DoNothing"},"span":)"}},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT c DO NOTHING",
       {R"("on_conflict":{"columns":[],"constraint":"c","action":{"variant":"DoNothing"},"span":)"}},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 2 RETURNING *",
       {R"("action":{"variant":"DoUpdate","assignments":[{"column":"b","value":{"kind":)",
        R"(,"selection":null},"span":)", R"("returning":[{"variant":"Wildcard","span":)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    check_text_round_trip(statement_of(c.sql), c.parts);
  }
}

TEST(JsonFormInsert, QuerySourceHoldsATaggedBody) {
  Values values;
  Select select;
  for (const QueryBody& body : {QueryBody{values}, QueryBody{select}}) {
    const Statement s{Insert{"t", std::vector<std::string>{}, insert_source::Query{body}, std::nullopt, {}, {}}, {}};
    const std::string inner = body.index() == 0 ? "{\"variant\":\"Select\"," + kPlainSelect.substr(1) : kValuesBody;
    const std::string text = check_text_round_trip(s);
    EXPECT_EQ(text, stmt_doc(written_insert(R"({"variant":"Query","query":)" + inner + "}", "null", "[]")));
  }
}

TEST(JsonFormInsert, TableSourceAndSpanAreRequired) {
  const std::string values_row = R"({"variant":"Values","values":[[)" + kE + "],[]]}";
  check_statement_kinds({
      {insert_with_source(kNoRows), reads_as(written_insert(kNoRows))},
      {insert_with_source(values_row), reads_as(written_insert(values_row))},
      {R"({"variant":"Insert","table":"t","columns":[],"source":)" + kNoRows + R"(,"span":)" + S + "}",
       reads_as(written_insert(kNoRows, "null", "[]"))},
      {R"({"variant":"Insert","table":"t","columns":null,"on_conflict":null,"returning":[],"source":)" + kNoRows +
           R"(,"span":)" + S + R"(,"comment":{"x":[1]}})",
       reads_as(written_insert(kNoRows))},
      {R"({"variant":"Insert","table":"t","span":)" + S + "}", fails("missing field `source`")},
      {R"({"variant":"Insert","source":)" + kNoRows + "}", fails("missing field `table`")},
      {R"({"variant":"Insert","table":"t","source":)" + kNoRows + "}", fails("missing field `span`")},
      {R"({"variant":"Insert","table":"t","source":)" + kNoRows + R"(,"returning":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Insert","table":"t","columns":5,"source":)" + kNoRows + R"(,"span":)" + S + "}",
       fails("invalid type: integer `5`, expected a sequence")},
      {R"({"variant":"Insert","table":5,"source":)" + kNoRows + R"(,"span":)" + S + "}",
       fails("invalid type: integer `5`, expected a string")},
      {R"({"variant":"Insert","table":"t","on_conflict":null,"on_conflict":null,"source":)" + kNoRows +
           R"(,"span":)" + S + "}",
       fails("duplicate field `on_conflict`")},
      {R"({"variant":"Insert","table":"t","table":"t","source":)" + kNoRows + R"(,"span":)" + S + "}",
       fails("duplicate field `table`")},
      {R"(["Insert","t",null,)" + kNoRows + ",null,[]," + S + "]", reads_as(written_insert(kNoRows))},
      {R"(["Insert"])", fails("invalid length 0, expected struct Insert with 6 elements")},
      // The column list must have its element although its key may be missing.
      {R"(["Insert","t"])", fails("invalid length 1, expected struct Insert with 6 elements")},
      {R"(["Insert","t",null])", fails("invalid length 2, expected struct Insert with 6 elements")},
      {R"(["Insert","t",null,)" + kNoRows + "]", fails("invalid length 5, expected struct Insert with 6 elements")},
      {R"(["Insert","t",null,)" + kNoRows + ",null,[]]",
       fails("invalid length 5, expected struct Insert with 6 elements")},
      {R"(["Insert","t",null,)" + kNoRows + ",null,[]," + S + ",1]",
       fails("invalid length 7, expected 6 elements in sequence")},
  });
}

TEST(JsonFormInsert, SourceIsTaggedByNameOrIndex) {
  const std::string names = "one of `Values`, `Select`, `Query`";
  const std::string select_source = R"({"variant":"Select","select":)" + kPlainSelect + "}";
  const std::string query_source = R"({"variant":"Query","query":)" + kValuesBody + "}";
  std::vector<ReadCase> cases = {
      {R"({"values":[],"variant":"Values"})", reads_as(kNoRows)},
      {R"({"variant":0,"values":[[)" + kE + "]]}", reads_as(R"({"variant":"Values","values":[[)" + kE + "]]}")},
      {R"(["Values",[]])", reads_as(kNoRows)},
      {R"({"variant":"Select","select":)" + kMinimalSelect + "}", reads_as(select_source)},
      {R"({"variant":1,"select":{"variant":"Select",)" + kMinimalSelect.substr(1) + "}", reads_as(select_source)},
      {R"(["Select",)" + kMinimalSelect + "]", reads_as(select_source)},
      {R"({"variant":2,"query":)" + kValuesIn + "}", reads_as(query_source)},
      {R"(["Query",)" + kValuesIn + "]", reads_as(query_source)},
      {R"({"variant":3})", fails("invalid value: integer `3`, expected variant index 0 <= i < 3")},
      {R"({"variant":"values","values":[]})", fails("unknown variant `values`, expected " + names)},
      {R"({"variant":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
      {R"({"values":[]})", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {R"({"variant":"Values","variant":"Values","values":[]})", fails("duplicate field `variant`")},
      {R"({"variant":"Values","values":[],"values":[]})", fails("duplicate field `values`")},
      {R"({"variant":"Values"})", fails("missing field `values`")},
      {R"({"variant":"Select"})", fails("missing field `select`")},
      {R"({"variant":"Query","select":)" + kMinimalSelect + "}", fails("missing field `query`")},
      {R"(["Values"])", fails("invalid length 0, expected struct variant InsertSource::Values with 1 element")},
      {R"(["Select"])", fails("invalid length 0, expected struct variant InsertSource::Select with 1 element")},
      {R"(["Query"])", fails("invalid length 0, expected struct variant InsertSource::Query with 1 element")},
      {R"(["Select",)" + kMinimalSelect + ",1]", fails("invalid length 2, expected 1 element in sequence")},
      {R"({"variant":"Values","values":[1]})", fails("invalid type: integer `1`, expected a sequence")},
      {R"({"variant":"Values","values":null})", fails("invalid type: null, expected a sequence")},
      // The SELECT payload is the plain block, the query payload a tagged body.
      {R"({"variant":"Select","select":[]})", fails("invalid length 1, expected struct Select with 16 elements")},
      {R"({"variant":"Select","select":{}})", fails("missing field `distinct`")},
      {R"({"variant":"Query","query":)" + kMinimalSelect + "}", fails("missing field `variant`")},
      {R"({"variant":"Query","query":{"variant":2}})",
       fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
      {R"("Values")", fails("invalid type: string \"Values\", expected internally tagged enum InsertSource")},
      {"null", fails("invalid type: null, expected internally tagged enum InsertSource")},
  };
  for (ReadCase& c : cases) {
    c.input = insert_with_source(c.input);
    if (c.expect.ok) c.expect.text = written_insert(c.expect.text);
  }
  check_statement_kinds(cases);
}

TEST(JsonFormInsert, OnConflictNeedsActionAndSpan) {
  const std::string nothing = R"({"variant":"DoNothing"})";
  const std::string update_a = R"({"variant":"DoUpdate","assignments":[)" + kAssignment + R"(],"selection":null})";
  std::vector<ReadCase> cases = {
      {"null", reads_as("null")},
      {R"({"action":{"variant":"DoNothing"},"span":)" + S + "}", reads_as(written_conflict(nothing))},
      {R"({"columns":["a"],"constraint":"c","action":{"variant":"DoNothing"},"span":)" + S + "}",
       reads_as(written_conflict(nothing, R"(["a"])", R"("c")"))},
      {R"({"constraint":null,"action":{"variant":"DoNothing"},"span":)" + S + "}", reads_as(written_conflict(nothing))},
      {R"([[],null,{"variant":"DoNothing"},)" + S + "]", reads_as(written_conflict(nothing))},
      {"{}", fails("missing field `action`")},
      {R"({"span":)" + S + "}", fails("missing field `action`")},
      {R"({"action":{"variant":"DoNothing"}})", fails("missing field `span`")},
      {"[]", fails("invalid length 2, expected struct OnConflict with 4 elements")},
      {R"([["a"]])", fails("invalid length 2, expected struct OnConflict with 4 elements")},
      {R"([[],null,{"variant":"DoNothing"}])", fails("invalid length 3, expected struct OnConflict with 4 elements")},
      {R"([[],null,{"variant":"DoNothing"},)" + S + ",1]", fails("invalid length 5, expected 4 elements in sequence")},
      {R"({"columns":null,"action":{"variant":"DoNothing"},"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"constraint":5,"action":{"variant":"DoNothing"},"span":)" + S + "}",
       fails("invalid type: integer `5`, expected a string")},
      {R"({"action":{"variant":"DoNothing"},"action":{"variant":"DoNothing"},"span":)" + S + "}",
       fails("duplicate field `action`")},
      {"5", fails("invalid type: integer `5`, expected struct OnConflict")},
  };
  // The action.
  auto with_action = [&](const std::string& action) {
    return R"({"action":)" + action + R"(,"span":)" + S + "}";
  };
  const std::vector<std::pair<std::string, Expect>> actions = {
      {R"({"variant":"DoNothing","assignments":5,"x":[]})", reads_as(written_conflict(nothing))},
      {R"(["DoNothing"])", reads_as(written_conflict(nothing))},
      {R"([0])", reads_as(written_conflict(nothing))},
      {R"(["DoNothing",1])", fails("invalid length 1, expected 0 elements in sequence")},
      {R"({"variant":1,"assignments":[)" + kAssignment + "]}", reads_as(written_conflict(update_a))},
      {R"({"variant":"DoUpdate","assignments":[],"selection":)" + kE + "}",
       reads_as(written_conflict(R"({"variant":"DoUpdate","assignments":[],"selection":)" + kE + "}"))},
      {R"(["DoUpdate",[)" + kAssignment + "],null]", reads_as(written_conflict(update_a))},
      {R"(["DoUpdate",[]])", fails("invalid length 1, expected struct variant OnConflictAction::DoUpdate with 2 elements")},
      {R"(["DoUpdate"])", fails("invalid length 0, expected struct variant OnConflictAction::DoUpdate with 2 elements")},
      {R"(["DoUpdate",[],null,1])", fails("invalid length 3, expected 2 elements in sequence")},
      {R"({"variant":"DoUpdate"})", fails("missing field `assignments`")},
      {R"({"variant":"DoUpdate","selection":null})", fails("missing field `assignments`")},
      {R"({"variant":"DoUpdate","assignments":null})", fails("invalid type: null, expected a sequence")},
      {R"({"variant":"DoUpdate","assignments":[],"assignments":[]})", fails("duplicate field `assignments`")},
      {R"({"variant":2})", fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
      {R"({"variant":"doNothing"})", fails("unknown variant `doNothing`, expected `DoNothing` or `DoUpdate`")},
      {R"({"variant":null})", fails("invalid type: null, expected variant identifier")},
      {R"({"assignments":[]})", fails("missing field `variant`")},
      {R"("DoNothing")",
       fails("invalid type: string \"DoNothing\", expected internally tagged enum OnConflictAction")},
  };
  for (const auto& [action, expect] : actions) cases.push_back({with_action(action), expect});
  for (ReadCase& c : cases) {
    c.input = insert_with_conflict(c.input);
    if (c.expect.ok) c.expect.text = written_insert(kNoRows, c.expect.text);
  }
  check_statement_kinds(cases);
}

// ---- UPDATE and DELETE ----

std::string written_update(const std::string& assignments = "[]", const std::string& selection = "null") {
  return R"({"variant":"Update","table":"t","assignments":)" + assignments + R"(,"from":[],"selection":)" +
         selection + R"(,"returning":[],"span":)" + S + "}";
}
std::string update_with(const std::string& assignments) {
  return R"({"variant":"Update","table":"t","assignments":)" + assignments + R"(,"span":)" + S + "}";
}

TEST(JsonFormUpdate, TableAssignmentsAndSpanAreRequired) {
  check_statement_kinds({
      {update_with("[]"), reads_as(written_update())},
      {R"({"variant":"Update","table":"t","assignments":[],"from":[],"selection":null,"returning":[],"span":)" + S +
           "}",
       reads_as(written_update())},
      {R"({"variant":"Update","table":"t","assignments":[],"selection":)" + kE + R"(,"span":)" + S + "}",
       reads_as(written_update("[]", kE))},
      {R"({"variant":"Update","table":"t","span":)" + S + "}", fails("missing field `assignments`")},
      {R"({"variant":"Update","assignments":[]})", fails("missing field `table`")},
      {R"({"variant":"Update","table":"t","assignments":[]})", fails("missing field `span`")},
      {update_with("null"), fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Update","table":"t","assignments":[],"from":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Update","table":"t","table":"u","assignments":[],"span":)" + S + "}",
       fails("duplicate field `table`")},
      {R"({"variant":"Update","table":"t","assignments":[],"returning":[],"returning":[],"span":)" + S + "}",
       fails("duplicate field `returning`")},
      {R"(["Update","t",[],[],null,[],)" + S + "]", reads_as(written_update())},
      {R"(["Update"])", fails("invalid length 0, expected struct Update with 6 elements")},
      {R"(["Update","t"])", fails("invalid length 1, expected struct Update with 6 elements")},
      {R"(["Update","t",[]])", fails("invalid length 3, expected struct Update with 6 elements")},
      {R"(["Update","t",[],[]])", fails("invalid length 3, expected struct Update with 6 elements")},
      {R"(["Update","t",[],[],null])", fails("invalid length 5, expected struct Update with 6 elements")},
      {R"(["Update","t",[],[],null,[]])", fails("invalid length 5, expected struct Update with 6 elements")},
      {R"(["Update","t",[],[],null,[],)" + S + ",1]", fails("invalid length 7, expected 6 elements in sequence")},
  });
}

TEST(JsonFormUpdate, AssignmentsNeedColumnValueAndSpan) {
  const std::string one = "[" + kAssignment + "]";
  std::vector<ReadCase> cases = {
      {one, reads_as(one)},
      {R"([["a",)" + kE + "," + S + "]]", reads_as(one)},
      {R"([{"span":)" + S + R"(,"value":)" + kE + R"(,"column":"a","note":[{}]}])", reads_as(one)},
      {R"([{"column":"a","span":)" + S + "}]", fails("missing field `value`")},
      {R"([{"column":"a","value":)" + kE + "}]", fails("missing field `span`")},
      {R"([{}])", fails("missing field `column`")},
      {R"([{"column":"a","column":"a","value":)" + kE + R"(,"span":)" + S + "}]", fails("duplicate field `column`")},
      {R"([{"column":1,"value":)" + kE + R"(,"span":)" + S + "}]", fails("invalid type: integer `1`, expected a string")},
      {R"([{"column":"a","value":null,"span":)" + S + "}]", fails("invalid type: null, expected struct Expr")},
      {R"([["a",)" + kE + "]]", fails("invalid length 2, expected struct Assignment with 3 elements")},
      {R"([[]])", fails("invalid length 0, expected struct Assignment with 3 elements")},
      {R"([["a",)" + kE + "," + S + ",1]]", fails("invalid length 4, expected 3 elements in sequence")},
      {R"(["a"])", fails("invalid type: string \"a\", expected struct Assignment")},
      // The first failing element is the list's error.
      {"[" + kAssignment + R"(,{"column":"b"},5])", fails("missing field `value`")},
  };
  for (ReadCase& c : cases) {
    c.input = update_with(c.input);
    if (c.expect.ok) c.expect.text = written_update(c.expect.text);
  }
  check_statement_kinds(cases);
}

TEST(JsonFormDelete, TableAndSpanAreRequired) {
  const std::string none = R"({"variant":"Delete","table":"t","using":[],"selection":null,"returning":[],"span":)" + S + "}";
  check_statement_kinds({
      {R"({"variant":"Delete","table":"t","span":)" + S + "}", reads_as(none)},
      {R"({"variant":"Delete","table":"t","using":[)" + kTableIn + R"(],"selection":)" + kE +
           R"(,"returning":[{"variant":"Wildcard","span":)" + S + R"(}],"span":)" + S + "}",
       reads_as(R"({"variant":"Delete","table":"t","using":[)" + kTableT + R"(],"selection":)" + kE +
                R"(,"returning":[{"variant":"Wildcard","span":)" + S + R"(}],"span":)" + S + "}")},
      {R"({"variant":"Delete","table":"t"})", fails("missing field `span`")},
      {R"({"variant":"Delete","span":)" + S + "}", fails("missing field `table`")},
      {R"({"variant":"Delete","table":"t","using":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Delete","table":"t","using":["u"],"span":)" + S + "}",
       fails("invalid type: string \"u\", expected internally tagged enum FromItem")},
      {R"({"variant":"Delete","table":"t","selection":null,"selection":null,"span":)" + S + "}",
       fails("duplicate field `selection`")},
      {R"(["Delete","t",[],null,[],)" + S + "]", reads_as(none)},
      {R"(["Delete"])", fails("invalid length 0, expected struct Delete with 5 elements")},
      {R"(["Delete","t"])", fails("invalid length 2, expected struct Delete with 5 elements")},
      {R"(["Delete","t",[]])", fails("invalid length 2, expected struct Delete with 5 elements")},
      {R"(["Delete","t",[],null])", fails("invalid length 4, expected struct Delete with 5 elements")},
      {R"(["Delete","t",[],null,[],)" + S + ",1]", fails("invalid length 6, expected 5 elements in sequence")},
  });
}

// ---- MERGE ----

std::string written_merge(const std::string& clauses) {
  return R"({"variant":"Merge","target":)" + kTableT + R"(,"source":)" + kTableT + R"(,"on":)" + kE +
         R"(,"clauses":)" + clauses + R"(,"returning":[],"span":)" + S + "}";
}
std::string merge_with(const std::string& clauses) {
  return R"({"variant":"Merge","target":)" + kTableIn + R"(,"source":)" + kTableIn + R"(,"on":)" + kE +
         R"(,"clauses":)" + clauses + R"(,"span":)" + S + "}";
}
std::string clause_of(const std::string& action, const std::string& condition = "null",
                      const std::string& matched = "true") {
  return R"({"matched":)" + matched + R"(,"condition":)" + condition + R"(,"action":)" + action + R"(,"span":)" + S +
         "}";
}

TEST(JsonFormMerge, EachActionIsWrittenTagFirst) {
  Merge merge{FromItem{from_item::Table{"t", std::nullopt, {}, {}}}, FromItem{from_item::Table{"t", std::nullopt, {}, {}}},
              num("1"),
              {MergeClause{true, num("1"), merge_action::Update{{Assignment{"a", num("1"), {}}}}, {}},
               MergeClause{true, std::nullopt, merge_action::Delete{}, {}},
               MergeClause{false, std::nullopt, merge_action::Insert{{"a", "b"}, {num("1"), num("1")}}, {}},
               MergeClause{false, std::nullopt, merge_action::DoNothing{}, {}}},
              {},
              {}};
  const std::string text = check_text_round_trip(Statement{merge, {}});
  EXPECT_EQ(text, stmt_doc(written_merge(
                      "[" + clause_of(R"({"variant":"Update","assignments":[)" + kAssignment + "]}", kE) + "," +
                      clause_of(R"({"variant":"Delete"})") + "," +
                      clause_of(R"({"variant":"Insert","columns":["a","b"],"values":[)" + kE + "," + kE + "]}", "null",
                                "false") +
                      "," + clause_of(R"({"variant":"DoNothing"})", "null", "false") + "]")));
}

TEST(JsonFormMerge, TargetSourceOnClausesAndSpanAreRequired) {
  check_statement_kinds({
      {merge_with("[]"), reads_as(written_merge("[]"))},
      {R"({"variant":"Merge","source":)" + kTableIn + R"(,"clauses":[],"span":)" + S + "}",
       fails("missing field `target`")},
      {R"({"variant":"Merge","target":)" + kTableIn + R"(,"on":)" + kE + R"(,"clauses":[],"span":)" + S + "}",
       fails("missing field `source`")},
      {R"({"variant":"Merge","target":)" + kTableIn + R"(,"source":)" + kTableIn + R"(,"clauses":[],"span":)" + S +
           "}",
       fails("missing field `on`")},
      {R"({"variant":"Merge","target":)" + kTableIn + R"(,"source":)" + kTableIn + R"(,"on":)" + kE +
           R"(,"span":)" + S + "}",
       fails("missing field `clauses`")},
      {R"({"variant":"Merge","target":)" + kTableIn + R"(,"source":)" + kTableIn + R"(,"on":)" + kE +
           R"(,"clauses":[]})",
       fails("missing field `span`")},
      {R"({"variant":"Merge","target":)" + kTableIn + R"(,"source":)" + kTableIn + R"(,"on":null,"clauses":[],"span":)" +
           S + "}",
       fails("invalid type: null, expected struct Expr")},
      {R"({"variant":"Merge","target":)" + kTableIn + R"(,"source":)" + kTableIn + R"(,"on":)" + kE +
           R"(,"clauses":[],"returning":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {merge_with("{}"), fails("invalid type: map, expected a sequence")},
      {merge_with(R"(["x"])"), fails("invalid type: string \"x\", expected struct MergeClause")},
      {R"(["Merge",)" + kTableIn + "," + kTableIn + "," + kE + ",[],[]," + S + "]", reads_as(written_merge("[]"))},
      {R"(["Merge",)" + kTableIn + "," + kTableIn + "," + kE + "]",
       fails("invalid length 3, expected struct Merge with 6 elements")},
      {R"(["Merge",)" + kTableIn + "," + kTableIn + "," + kE + ",[]]",
       fails("invalid length 5, expected struct Merge with 6 elements")},
      {R"(["Merge",)" + kTableIn + "," + kTableIn + "," + kE + ",[],[]]",
       fails("invalid length 5, expected struct Merge with 6 elements")},
      {R"(["Merge",)" + kTableIn + "," + kTableIn + "," + kE + ",[],[]," + S + ",1]",
       fails("invalid length 7, expected 6 elements in sequence")},
  });
}

TEST(JsonFormMerge, ClausesAndActions) {
  const std::string del = R"({"variant":"Delete"})";
  const std::string nothing = R"({"variant":"DoNothing"})";
  const std::string names = "one of `Update`, `Delete`, `Insert`, `DoNothing`";
  std::vector<ReadCase> cases = {
      {R"([{"matched":true,"action":{"variant":"Delete"},"span":)" + S + "}]", reads_as("[" + clause_of(del) + "]")},
      {"[" + clause_of(del) + "]", reads_as("[" + clause_of(del) + "]")},
      {R"([{"matched":false,"condition":)" + kE + R"(,"action":{"variant":"Delete"},"span":)" + S + R"(,"x":1}])",
       reads_as("[" + clause_of(del, kE, "false") + "]")},
      {R"([[true,null,{"variant":"Delete"},)" + S + "]]", reads_as("[" + clause_of(del) + "]")},
      {R"([[true,null,{"variant":"Delete"}]])", fails("invalid length 3, expected struct MergeClause with 4 elements")},
      {R"([[true,null,{"variant":"Delete"},)" + S + ",1]]", fails("invalid length 5, expected 4 elements in sequence")},
      {R"([{"action":{"variant":"Delete"},"span":)" + S + "}]", fails("missing field `matched`")},
      {R"([{"matched":true,"span":)" + S + "}]", fails("missing field `action`")},
      {R"([{"matched":true,"action":{"variant":"Delete"}}])", fails("missing field `span`")},
      {R"([{"matched":"yes","action":{"variant":"Delete"},"span":)" + S + "}]",
       fails("invalid type: string \"yes\", expected a boolean")},
      {R"([{"matched":1,"action":{"variant":"Delete"},"span":)" + S + "}]",
       fails("invalid type: integer `1`, expected a boolean")},
      {R"([{"matched":true,"condition":null,"condition":null,"action":{"variant":"Delete"},"span":)" + S + "}]",
       fails("duplicate field `condition`")},
  };
  // The action of one clause.
  const std::vector<std::pair<std::string, Expect>> actions = {
      {R"({"variant":"Delete","assignments":[]})", reads_as(del)},
      {R"(["Delete"])", reads_as(del)},
      {R"(["Delete",1])", fails("invalid length 1, expected 0 elements in sequence")},
      {R"({"variant":3,"assignments":[)" + kAssignment + "]}", reads_as(nothing)},
      {R"({"assignments":5,"variant":"DoNothing"})", reads_as(nothing)},
      {R"({"variant":0,"assignments":[)" + kAssignment + "]}",
       reads_as(R"({"variant":"Update","assignments":[)" + kAssignment + "]}")},
      {R"(["Update",[]])", reads_as(R"({"variant":"Update","assignments":[]})")},
      {R"(["Update"])", fails("invalid length 0, expected struct variant MergeAction::Update with 1 element")},
      {R"(["Update",[],[]])", fails("invalid length 2, expected 1 element in sequence")},
      {R"({"variant":"Update"})", fails("missing field `assignments`")},
      {R"({"variant":"Update","assignments":[],"assignments":[]})", fails("duplicate field `assignments`")},
      // One row of values, not a list of rows; the lengths are not compared.
      {R"({"variant":"Insert","columns":["a","b"],"values":[)" + kE + "]}",
       reads_as(R"({"variant":"Insert","columns":["a","b"],"values":[)" + kE + "]}")},
      {R"([2,["a"],[]])", reads_as(R"({"variant":"Insert","columns":["a"],"values":[]})")},
      {R"({"variant":"Insert","columns":["a"]})", fails("missing field `values`")},
      {R"({"variant":"Insert","values":[]})", fails("missing field `columns`")},
      {R"({"variant":"Insert","columns":[1],"values":[]})", fails("invalid type: integer `1`, expected a string")},
      {R"({"variant":"Insert","columns":[],"values":[5]})", fails("invalid type: integer `5`, expected struct Expr")},
      {R"({"variant":"Insert","columns":[],"values":null})", fails("invalid type: null, expected a sequence")},
      {R"(["Insert",["a"]])", fails("invalid length 1, expected struct variant MergeAction::Insert with 2 elements")},
      {R"({"variant":4})", fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
      {R"({"variant":"Merge"})", fails("unknown variant `Merge`, expected " + names)},
      {R"({"variant":"delete"})", fails("unknown variant `delete`, expected " + names)},
      {R"({"variant":1.5})", fails("invalid type: floating point `1.5`, expected variant identifier")},
      {R"({"assignments":[]})", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {R"("Delete")", fails("invalid type: string \"Delete\", expected internally tagged enum MergeAction")},
  };
  for (const auto& [action, expect] : actions) {
    Expect e = expect;
    if (e.ok) e.text = "[" + clause_of(e.text) + "]";
    cases.push_back({R"([{"matched":true,"action":)" + action + R"(,"span":)" + S + "}]", e});
  }
  for (ReadCase& c : cases) {
    c.input = merge_with(c.input);
    if (c.expect.ok) c.expect.text = written_merge(c.expect.text);
  }
  check_statement_kinds(cases);
}

// ---- COPY ----

const std::string kTableSource = R"({"variant":"Table","name":"t","columns":[]})";
const std::string kStdout = R"({"variant":"Stdout"})";

std::string written_copy(const std::string& source, const std::string& direction, const std::string& target,
                         const std::string& options = "[]") {
  return R"({"variant":"Copy","source":)" + source + R"(,"direction":)" + direction + R"(,"target":)" + target +
         R"(,"options":)" + options + R"(,"span":)" + S + "}";
}
std::string copy_of(const std::string& source, const std::string& direction, const std::string& target) {
  return R"({"variant":"Copy","source":)" + source + R"(,"direction":)" + direction + R"(,"target":)" + target +
         R"(,"span":)" + S + "}";
}

TEST(JsonFormCopy, SourcesTargetsAndOptionsAreWrittenInOrder) {
  struct Case {
    std::string sql;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"COPY t (a, b) TO '/tmp/x.csv' WITH (FORMAT csv, HEADER true)",
       {R"({"variant":"Copy","source":{"variant":"Table","name":"t","columns":["a","b"]},"direction":"To",)"
        R"("target":{"variant":"File","path":"/tmp/x.csv"},"options":[{"name":"FORMAT","value":)",
        R"(},{"name":"HEADER","value":)"}},
      {"COPY t FROM STDIN (DELIMITER ',')",
       {R"("columns":[]},"direction":"From","target":{"variant":"Stdin"},"options":[{"name":"DELIMITER","value":","}],)"}},
      {"COPY t FROM '/tmp/in.csv'", {R"("target":{"variant":"File","path":"/tmp/in.csv"},"options":[],"span":)"}},
      {"COPY (SELECT 1) TO STDOUT",
       {R"({"variant":"Copy","source":{"variant":"Query","query":{"variant":"Select","with":null,)",
        R"("direction":"To","target":{"variant":"Stdout"},"options":[],)"}},
      {"COPY (VALUES (1)) TO STDOUT", {R"("source":{"variant":"Query","query":{"variant":"Values","with":null,)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    check_text_round_trip(statement_of(c.sql), c.parts);
  }
}

TEST(JsonFormCopy, StatementNeedsSourceDirectionTargetAndSpan) {
  const std::string plain = written_copy(kTableSource, R"("To")", kStdout);
  check_statement_kinds({
      {copy_of(kTableSource, R"("To")", kStdout), reads_as(plain)},
      {R"({"variant":"Copy","source":)" + kTableSource + R"(,"direction":"To","target":)" + kStdout +
           R"(,"options":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Copy","source":)" + kTableSource + R"(,"direction":"To","target":)" + kStdout +
           R"(,"options":[],"options":[],"span":)" + S + "}",
       fails("duplicate field `options`")},
      {R"({"variant":"Copy","source":)" + kTableSource + R"(,"target":)" + kStdout + "}",
       fails("missing field `direction`")},
      {R"({"variant":"Copy","direction":"To","target":)" + kStdout + "}", fails("missing field `source`")},
      {R"({"variant":"Copy","source":)" + kTableSource + R"(,"direction":"To","span":)" + S + "}",
       fails("missing field `target`")},
      {R"({"variant":"Copy","source":)" + kTableSource + R"(,"direction":"To","target":)" + kStdout + "}",
       fails("missing field `span`")},
      {R"(["Copy",)" + kTableSource + R"(,"To",)" + kStdout + ",[]," + S + "]", reads_as(plain)},
      {R"(["Copy",)" + kTableSource + "]", fails("invalid length 1, expected struct CopyStatement with 5 elements")},
      {R"(["Copy",)" + kTableSource + R"(,"To",)" + kStdout + "]",
       fails("invalid length 4, expected struct CopyStatement with 5 elements")},
      {R"(["Copy",)" + kTableSource + R"(,"To",)" + kStdout + ",[]]",
       fails("invalid length 4, expected struct CopyStatement with 5 elements")},
      {R"(["Copy",)" + kTableSource + R"(,"To",)" + kStdout + ",[]," + S + ",1]",
       fails("invalid length 6, expected 5 elements in sequence")},
  });
}

TEST(JsonFormCopy, OptionsAreNameAndValueStrings) {
  std::vector<ReadCase> cases = {
      {R"([{"name":"header","value":"true"},{"name":"header","value":"false"}])",
       reads_as(R"([{"name":"header","value":"true"},{"name":"header","value":"false"}])")},
      {R"([{"value":"1","name":"a","comment":[]}])", reads_as(R"([{"name":"a","value":"1"}])")},
      {R"([["a","1"]])", reads_as(R"([{"name":"a","value":"1"}])")},
      {R"([["a"]])", fails("invalid length 1, expected struct CopyOption with 2 elements")},
      {R"([["a","1","2"]])", fails("invalid length 3, expected 2 elements in sequence")},
      {R"([{"name":"header","value":1}])", fails("invalid type: integer `1`, expected a string")},
      {R"([{"name":"header"}])", fails("missing field `value`")},
      {R"([{"value":"x"}])", fails("missing field `name`")},
      {R"([{"name":"a","name":"a","value":"x"}])", fails("duplicate field `name`")},
      {R"([5])", fails("invalid type: integer `5`, expected struct CopyOption")},
      {R"({})", fails("invalid type: map, expected a sequence")},
  };
  for (ReadCase& c : cases) {
    c.input = R"({"variant":"Copy","source":)" + kTableSource + R"(,"direction":"To","target":)" + kStdout +
              R"(,"options":)" + c.input + R"(,"span":)" + S + "}";
    if (c.expect.ok) c.expect.text = written_copy(kTableSource, R"("To")", kStdout, c.expect.text);
  }
  check_statement_kinds(cases);
}

TEST(JsonFormCopy, SourceTargetAndDirectionForms) {
  const std::string values = R"({"variant":"Values","rows":[]})";
  const std::string query_source = R"({"variant":"Query","query":)" + kValuesBody + "}";
  const std::string file = R"({"variant":"File","path":"f"})";
  std::vector<ReadCase> cases;
  auto source = [&](const std::string& in, Expect e) {
    if (e.ok) e.text = written_copy(e.text, R"("To")", kStdout);
    cases.push_back({copy_of(in, R"("To")", kStdout), e});
  };
  auto direction = [&](const std::string& in, Expect e) {
    if (e.ok) e.text = written_copy(kTableSource, e.text, kStdout);
    cases.push_back({copy_of(kTableSource, in, kStdout), e});
  };
  auto target = [&](const std::string& in, Expect e) {
    if (e.ok) e.text = written_copy(kTableSource, R"("From")", e.text);
    cases.push_back({copy_of(kTableSource, R"("From")", in), e});
  };
  source(R"({"columns":["a","b"],"name":"t","variant":"Table"})",
         reads_as(R"({"variant":"Table","name":"t","columns":["a","b"]})"));
  source(R"(["Table","t",[]])", reads_as(kTableSource));
  source(R"({"variant":1,"query":)" + values + "}", reads_as(query_source));
  source(R"(["Query",)" + values + "]", reads_as(query_source));
  source(R"({"variant":"Table","name":"t"})", fails("missing field `columns`"));
  source(R"({"variant":"Table","columns":[]})", fails("missing field `name`"));
  source(R"({"variant":"Table","name":5,"columns":[]})", fails("invalid type: integer `5`, expected a string"));
  source(R"({"variant":"Table","name":"t","columns":[5]})", fails("invalid type: integer `5`, expected a string"));
  source(R"(["Table","t"])", fails("invalid length 1, expected struct variant CopySource::Table with 2 elements"));
  source(R"(["Query"])", fails("invalid length 0, expected struct variant CopySource::Query with 1 element"));
  source(R"({"variant":"Query"})", fails("missing field `query`"));
  source(R"({"variant":"Query","query":{"rows":[]}})", fails("missing field `variant`"));
  source(R"({"variant":2})", fails("invalid value: integer `2`, expected variant index 0 <= i < 2"));
  source(R"({"variant":"table"})", fails("unknown variant `table`, expected `Table` or `Query`"));
  source(R"({"name":"t","columns":[]})", fails("missing field `variant`"));
  source(R"({"variant":"Table","variant":"Table","name":"t","columns":[]})", fails("duplicate field `variant`"));
  source(R"("Table")", fails("invalid type: string \"Table\", expected internally tagged enum CopySource"));

  direction(R"({"To":null})", reads_as(R"("To")"));
  direction(R"({"To":{}})", reads_as(R"("To")"));
  direction(R"("From")", reads_as(R"("From")"));
  direction(R"({"To":null,"From":null})", fails("invalid value: map, expected map with a single key"));
  direction(R"({"To":1})", fails("invalid type: integer `1`, expected unit"));
  direction("1", fails("invalid type: integer `1`, expected string or map"));
  direction(R"("to")", fails("unknown variant `to`, expected `From` or `To`"));

  target(R"({"variant":"Stdin","path":"x"})", reads_as(R"({"variant":"Stdin"})"));
  target(R"({"path":"x","variant":"Stdout"})", reads_as(kStdout));
  target(R"(["Stdin"])", reads_as(R"({"variant":"Stdin"})"));
  target(R"(["Stdin","x"])", fails("invalid length 1, expected 0 elements in sequence"));
  target(R"({"variant":0,"path":"f"})", reads_as(file));
  target(R"(["File","f"])", reads_as(file));
  target(R"({"variant":0})", fails("missing field `path`"));
  target(R"({"variant":"File","path":"f","path":"f"})", fails("duplicate field `path`"));
  target(R"({"variant":"File","path":5})", fails("invalid type: integer `5`, expected a string"));
  target(R"(["File"])", fails("invalid length 0, expected struct variant CopyTarget::File with 1 element"));
  target(R"({"variant":3})", fails("invalid value: integer `3`, expected variant index 0 <= i < 3"));
  target(R"({"variant":"stdout"})", fails("unknown variant `stdout`, expected one of `File`, `Stdin`, `Stdout`"));
  target(R"("Stdin")", fails("invalid type: string \"Stdin\", expected internally tagged enum CopyTarget"));
  target("null", fails("invalid type: null, expected internally tagged enum CopyTarget"));
  check_statement_kinds(cases);
}

// ---- SQL through the tree, the text and back ----

TEST(JsonFormDmlRoundTrip, OneOfEachStatement) {
  for (const char* sql : {
           "INSERT INTO t (a, b) VALUES (1, 2), (3, 4) RETURNING a, b AS bb",
           "INSERT INTO t WITH x AS (SELECT 1) SELECT * FROM x UNION ALL SELECT 2",
           "INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT c DO NOTHING",
           "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO NOTHING RETURNING *",
           "INSERT INTO t SELECT * FROM u ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.a > 1 RETURNING *",
           "UPDATE t SET a = 1, b = u.b FROM u WHERE t.id = u.id RETURNING t.a, b AS bb",
           "DELETE FROM t USING u, v WHERE t.id = u.id RETURNING *",
           "MERGE INTO t AS tt USING s ON tt.id = s.id "
           "WHEN MATCHED AND s.x > 0 THEN UPDATE SET a = s.a "
           "WHEN MATCHED THEN DELETE "
           "WHEN NOT MATCHED THEN INSERT (id, a) VALUES (s.id, s.a) "
           "WHEN NOT MATCHED AND s.a IS NULL THEN DO NOTHING",
           "MERGE INTO t USING (SELECT 1 AS id) AS s ON t.id = s.id WHEN MATCHED THEN DELETE RETURNING *",
           "COPY t (a, b) TO '/tmp/x.csv' WITH (FORMAT csv, HEADER true)",
           "COPY t FROM STDIN (DELIMITER ',')",
           "COPY (SELECT a FROM t ORDER BY a) TO STDOUT",
       }) {
    SCOPED_TRACE(sql);
    check_text_round_trip(statement_of(sql));
  }
}

}  // namespace
}  // namespace quivel_sql::ast::json_form_test
