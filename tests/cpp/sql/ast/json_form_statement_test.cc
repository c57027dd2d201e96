// Statements, their option values and column data types in the JSON form:
// the keys each kind is written with, what the readers require, default
// and refuse for every kind, and the exact messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sql/ast/json_form_test_util.h"

namespace quivel_sql::ast::json_form_test {
namespace {

// Tail of the "unknown variant" message for a statement kind. The names stand in index order,
// which the numeric tags below rely on: counting from 0, `DropTable` is 2, `Commit` is 16,
// `Select` is 21 and `Copy` is 27, so 28 is the first index refused. A kind added in the middle
// shifts the index of those after it and breaks the cases that use numbers.
const std::string kStatementKinds =
    "one of `Explain`, `CreateTable`, `DropTable`, `CreateView`, `DropView`, `AlterTable`, `Truncate`, "
    "`CreateIndex`, `DropIndex`, `CreateSequence`, `AlterSequence`, `DropSequence`, `CreateContinuousAggregate`, "
    "`Pragma`, `Begin`, `SetTransaction`, `Commit`, `Rollback`, `Savepoint`, `RollbackToSavepoint`, "
    "`ReleaseSavepoint`, `Select`, `Values`, `Insert`, `Update`, `Delete`, `Merge`, `Copy`";
// Same kind of message tail for data types, again in index order: `Integer` is 0, `Bool` is 11,
// `Decimal` is 16 and `Vector` is 21, which makes 22 the first index out of range. The spelling is
// exact, so `integer` and `int` are unknown names.
const std::string kDataTypes =
    "one of `Integer`, `Int`, `BigInt`, `SmallSerial`, `Serial`, `BigSerial`, `Float`, `Double`, `Text`, `Blob`, "
    "`Boolean`, `Bool`, `Timestamp`, `Date`, `Time`, `Interval`, `Decimal`, `Json`, `Array`, `Map`, `Struct`, "
    "`Vector`";
// Expected names for an isolation level. They are written without spaces, so the SQL spelling
// `Repeatable Read` does not match. Lists of three or more names read "one of ..." in these
// messages, while a pair such as `ReadOnly` or `ReadWrite` is joined with "or".
const std::string kIsolationLevels =
    "one of `ReadUncommitted`, `ReadCommitted`, `RepeatableRead`, `Serializable`";

// Builds the full written form of a `DropTable` kind with its keys in the writer's order. The
// tests use it both as input and as the text that reordered, array and index-tagged inputs must
// come back as, so its key order has to match the writer's.
std::string drop_table_kind(bool if_exists = true) {
  return std::string(R"({"variant":"DropTable","if_exists":)") + (if_exists ? "true" : "false") +
         R"(,"name":"t","span":)" + kSpan + "}";
}

// ---- writing ----

TEST(JsonFormStatement, EveryKindWritesItsKeysInOrderAndReadsBack) {
  // Pairs a statement with the exact key sequence of its kind object. The lists are compared as
  // vectors, so a swapped pair of keys fails just as a lost or added key does.
  struct Case {
    std::string sql;
    std::vector<std::string> keys;  // of the kind object, "variant" first
  };
  // Most statements here are as short as the grammar lets them be, so the key lists also show that
  // clauses left out still get their key. `SELECT 1` has neither a filter nor an ordering, yet its
  // kind object carries 17 keys, the tag included.
  const std::vector<Case> cases = {
      {"EXPLAIN SELECT 1", {"variant", "analyze", "format", "statement"}},
      {"CREATE TABLE t (a INT)",
       {"variant", "if_not_exists", "temporary", "name", "columns", "constraints", "with_options", "span"}},
      {"DROP TABLE IF EXISTS t", {"variant", "if_exists", "name", "span"}},
      {"CREATE VIEW v (x) AS SELECT 1", {"variant", "if_not_exists", "name", "columns", "query", "span"}},
      {"DROP VIEW v", {"variant", "if_exists", "name", "span"}},
      {"ALTER TABLE t ADD c INT", {"variant", "if_exists", "name", "action", "span"}},
      {"TRUNCATE t", {"variant", "name", "span"}},
      {"CREATE INDEX i ON t (a)",
       {"variant", "if_not_exists", "name", "table", "column", "method", "options", "span"}},
      {"DROP INDEX i", {"variant", "if_exists", "name", "span"}},
      {"CREATE SEQUENCE s", {"variant", "if_not_exists", "name", "options", "span"}},
      {"ALTER SEQUENCE s RESTART", {"variant", "if_exists", "name", "options", "span"}},
      {"DROP SEQUENCE s", {"variant", "if_exists", "name", "span"}},
      {"PRAGMA x = 'on'", {"variant", "name", "value"}},
      {"BEGIN TRANSACTION ISOLATION LEVEL READ COMMITTED", {"variant", "isolation_level", "access_mode"}},
      {"SET TRANSACTION READ ONLY", {"variant", "isolation_level", "access_mode"}},
      {"COMMIT", {"variant"}},
      {"ROLLBACK", {"variant"}},
      {"SAVEPOINT sp1", {"variant", "name"}},
      {"ROLLBACK TO SAVEPOINT sp1", {"variant", "name"}},
      {"RELEASE SAVEPOINT sp1", {"variant", "name"}},
      {"SELECT 1",
       {"variant", "with", "distinct", "distinct_on", "projection", "from", "selection", "group_by", "having",
        "windows", "qualify", "set_operations", "order_by", "limit", "offset", "limit_with_ties", "span"}},
      {"VALUES (1)",
       {"variant", "with", "rows", "set_operations", "order_by", "limit", "offset", "limit_with_ties", "span"}},
      {"INSERT INTO t VALUES (1)", {"variant", "table", "columns", "source", "on_conflict", "returning", "span"}},
      {"UPDATE t SET a = 1", {"variant", "table", "assignments", "from", "selection", "returning", "span"}},
      {"DELETE FROM t", {"variant", "table", "using", "selection", "returning", "span"}},
      {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE",
       {"variant", "target", "source", "on", "clauses", "returning", "span"}},
      {"COPY t TO STDOUT", {"variant", "source", "direction", "target", "options", "span"}},
  };
  // Gathers the tag of each case that gets through its assertions, for the count after the loop.
  // An ASSERT that fails inside the loop leaves the whole test, so later cases do not run then.
  // Adding a case means raising that count as well.
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Statement s = statement_of(c.sql);
    const std::string text = statement_text(s);
    // Parses the written text back into a generic value whose members keep their order in the
    // document. That lets the checks below look at key positions instead of searching in the text.
    const cj::Value doc = buffered(text);
    ASSERT_TRUE(doc.is_object());
    // This and the next checks are ASSERTs because the code after them indexes the members
    // directly. With fewer than two members, `as_object()[1]` would read past the end.
    ASSERT_EQ(doc.as_object().size(), 2u);
    ASSERT_EQ(doc.as_object()[0].key, "kind");
    ASSERT_EQ(doc.as_object()[1].key, "span");
    const cj::Value& kind = doc.as_object()[0].value;
    ASSERT_TRUE(kind.is_object());
    std::vector<std::string> keys;
    for (const cj::Member& m : kind.as_object()) keys.push_back(m.key);
    // Compares names and order in one step. The tag has to come out first, because each expected
    // list begins with "variant" and the next lines read member 0 as the tag.
    EXPECT_EQ(keys, c.keys);
    ASSERT_TRUE(kind.as_object()[0].value.is_string());
    const std::string variant = kind.as_object()[0].value.as_string();
    // Ties the written name to the position of the alternative inside the C++ variant. If the
    // alternatives and the name table got out of step, a statement would be written under another
    // kind's name, and this line would show it.
    EXPECT_EQ(variant, VariantInfo<StatementKind>::names[s.kind.index()]);
    seen.push_back(variant);

    // Writes the kind alone and then puts the envelope together by hand. Equality with the whole
    // text shows that the statement writer adds just the two keys and no whitespace, and that the
    // kind is written the same way alone as inside a statement.
    std::string kind_text;
    ASSERT_TRUE(json::StatementKind::write(s.kind, kind_text).has_value());
    EXPECT_EQ(text, R"({"kind":)" + kind_text + R"(,"span":)" + text_of<json::Span>(s.span) + "}");
    // There are two writers, one producing text and one producing a value tree. Serialising the
    // tree must give the same bytes as the text writer, key order included, first for the kind and
    // then for the whole statement. A change to one writer has to be made in the other too.
    auto kind_value = json_value::StatementKind::write(s.kind);
    ASSERT_TRUE(kind_value.has_value());
    EXPECT_EQ(cj::to_string(*kind_value), kind_text);
    auto value = json_value::Statement::write(s);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), text);

    // Reads straight from text, while many tests below read from a buffered value, so both ways
    // into the reader get exercised. The result is compared with the original statement and not
    // with rewritten text, which would hide a loss that writer and reader share.
    auto back = json::Statement::from_str(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
  // Every kind but the continuous aggregate, whose form is not stored yet.
  EXPECT_EQ(seen.size(), 27u);
}

// Pins how missing parts look in the output: an optional single part becomes null and an empty
// list becomes `[]`, with the key kept in both cases. The column list of an `INSERT` is the one to
// watch: when left out it is null, not an empty array.
TEST(JsonFormStatement, AbsentPartsAreWrittenAsNullsAndEmptyArrays) {
  // The `part` is a fragment to be found anywhere in the output. Where a fragment reaches a span
  // it stops right after `"span":`, so the expected text does not depend on source positions in
  // the SQL.
  struct Case {
    std::string sql;
    std::string part;
  };
  // `INSERT` appears twice because its null column list stands at the start of the kind object and
  // its empty `returning` near the end, with the whole source between them. The last two cases
  // look at how parts that are present nest: the query of a view and the statement under `EXPLAIN`
  // are full statements with a "kind" of their own.
  const std::vector<Case> cases = {
      {"CREATE INDEX i ON t (a)", R"("method":null,"options":[],"span":)"},
      {"CREATE TABLE t (a INT)", R"("constraints":[],"with_options":[],"span":)"},
      {"INSERT INTO t VALUES (1)", R"({"variant":"Insert","table":"t","columns":null,"source":{"variant":"Values",)"},
      {"INSERT INTO t VALUES (1)", R"("on_conflict":null,"returning":[],"span":)"},
      {"UPDATE t SET a = 1", R"("from":[],"selection":null,"returning":[],"span":)"},
      {"DELETE FROM t", R"({"variant":"Delete","table":"t","using":[],"selection":null,"returning":[],"span":)"},
      {"COPY t TO STDOUT", R"("direction":"To","target":{"variant":"Stdout"},"options":[],"span":)"},
      {"COPY t FROM 'f'", R"("direction":"From","target":{"variant":"File","path":"f"},"options":[],"span":)"},
      {"SET TRANSACTION READ ONLY",
       R"({"kind":{"variant":"SetTransaction","isolation_level":null,"access_mode":"ReadOnly"},"span":)"},
      {"CREATE VIEW v (x) AS SELECT 1", R"("columns":["x"],"query":{"kind":{"variant":"Select",)"},
      {"EXPLAIN SELECT 1", R"({"kind":{"variant":"Explain","analyze":false,"format":"Text","statement":{"kind":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string text = statement_text(statement_of(c.sql));
    EXPECT_NE(text.find(c.part), std::string::npos) << text;
  }
}

// Builds the nested statement by hand instead of parsing it, so the depth, flags and spans are
// known and the whole output can be compared as one string.
TEST(JsonFormStatement, ExplainNestsWholeStatementsToAnyDepth) {
  // The innermost statement gets a non-zero span while the wrappers below get a default one. A
  // writer that used the outer span for the inner statement, or the other way round, would
  // therefore produce different text.
  Statement s{statement_kind::Commit{}, Span{{1, 2}, {3, 4}}};
  // Wraps from the inside out: each round moves the current statement into a box and stores the
  // new `Explain` back in `s`. Just the round with `i == 1` sets the analyze flag, so the middle
  // of the three layers differs from its neighbours and a mix-up of layers becomes visible.
  for (int i = 0; i < 3; ++i)
    s = Statement{statement_kind::Explain{i == 1, ExplainFormat::Text, StatementBox(std::move(s))}, Span{}};
  const std::string text = statement_text(s);
  const std::string inner = R"({"kind":{"variant":"Commit"},"span":)" + kSpan1234 + "}";
  // Text counterpart of one round of the loop above. It returns a complete statement document,
  // envelope included, so its result can be passed straight back in as the `statement` of the next
  // layer.
  auto explain = [](bool analyze, const std::string& statement) {
    return stmt_doc(std::string(R"({"variant":"Explain","analyze":)") + (analyze ? "true" : "false") +
                    R"(,"format":"Text","statement":)" + statement + "}");
  };
  // Reads from the outside in, the reverse of the build order: rounds 2, 1 and 0 gave analyze
  // values false, true and false.
  EXPECT_EQ(text, explain(false, explain(true, explain(false, inner))));
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  // The inner statement needs its own kind and span.
  const std::string no_inner_span =
      explain(false, R"({"kind":{"variant":"Commit"}})");
  // The failure lies one level down, yet the message is the same bare text that a top-level
  // statement without a span gives. It does not say which layer lacked the key.
  auto failed = json::Statement::read(buffered(no_inner_span));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "missing field `span`");
}

// ---- reading ----

TEST(JsonFormStatement, EnvelopeAndTagReadFromBufferedContent) {
  // The envelope may be an object in any key order, with unknown keys skipped, or an array of
  // exactly kind and span. Too short an array names the struct ("expected struct Statement with 2
  // elements"), too long a one does not ("expected 2 elements in sequence"). Members are handled
  // as they arrive: in `{"span":5,"kind":5}` the span is reported although kind comes first in the
  // struct, and a second `kind` fails as a duplicate before its value 5 is judged.
  check_reads<json::Statement>({
      {kCommit, reads_as(kCommit)},
      {R"({"span":)" + kSpan + R"(,"kind":{"variant":"Commit"}})", reads_as(kCommit)},
      {R"({"kind":{"variant":"Commit"},"span":)" + kSpan + R"(,"extra":[1,{}]})", reads_as(kCommit)},
      {R"([{"variant":"Commit"},)" + kSpan + "]", reads_as(kCommit)},
      {R"([{"variant":"Commit"}])", fails("invalid length 1, expected struct Statement with 2 elements")},
      {"[]", fails("invalid length 0, expected struct Statement with 2 elements")},
      {R"([{"variant":"Commit"},)" + kSpan + ",1]", fails("invalid length 3, expected 2 elements in sequence")},
      {"{}", fails("missing field `kind`")},
      {R"({"kind":{"variant":"Commit"}})", fails("missing field `span`")},
      {R"({"kind":{"variant":"Commit"},"kind":5,"span":)" + kSpan + "}", fails("duplicate field `kind`")},
      {R"({"span":5,"kind":5})", fails("invalid type: integer `5`, expected struct Span")},
      {"5", fails("invalid type: integer `5`, expected struct Statement")},
      {"null", fails("invalid type: null, expected struct Statement")},
  });
  // In the array form the tag is the first element and is not counted, so `["Commit",1]` has
  // length 1 and not 2. The tag may be a name or an index from 0 to 27; a negative or fractional
  // number is a wrong type, while 28 is a wrong value. A tag is resolved when it is met: with
  // `commit` first, the unknown name is reported, but with `DropTable` first the second tag fails
  // as a duplicate and its name is not looked at.
  check_statement_kinds({
      {R"({"variant":16})", reads_as(R"({"variant":"Commit"})")},
      {R"({"variant":"Rollback","x":1})", reads_as(R"({"variant":"Rollback"})")},
      {R"({"variant":"Commit","note":{"a":[]}})", reads_as(R"({"variant":"Commit"})")},
      {R"(["Commit"])", reads_as(R"({"variant":"Commit"})")},
      {R"([17])", reads_as(R"({"variant":"Rollback"})")},
      {R"(["Commit",1])", fails("invalid length 1, expected 0 elements in sequence")},
      {R"({"variant":28})", fails("invalid value: integer `28`, expected variant index 0 <= i < 28")},
      {R"({"variant":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
      {R"({"variant":1.5})", fails("invalid type: floating point `1.5`, expected variant identifier")},
      {R"({"variant":null})", fails("invalid type: null, expected variant identifier")},
      {R"({"variant":false})", fails("invalid type: boolean `false`, expected variant identifier")},
      {R"({"variant":"commit"})", fails("unknown variant `commit`, expected " + kStatementKinds)},
      {R"({"variant":"commit","variant":"DropTable"})", fails("unknown variant `commit`, expected " + kStatementKinds)},
      {R"({"variant":"DropTable","variant":"commit"})", fails("duplicate field `variant`")},
      {R"({"if_exists":true})", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {R"("Commit")", fails("invalid type: string \"Commit\", expected internally tagged enum StatementKind")},
      {"5", fails("invalid type: integer `5`, expected internally tagged enum StatementKind")},
      {"5.5", fails("invalid type: floating point `5.5`, expected internally tagged enum StatementKind")},
      {"true", fails("invalid type: boolean `true`, expected internally tagged enum StatementKind")},
  });
}

// Takes a real query with several clauses, so that a change in how the tag is given has a large
// kind object to go wrong on. Both altered documents must read as the same statement as the parsed
// one.
TEST(JsonFormStatement, SelectIsTakenByNameOrIndex) {
  const Statement s = statement_of("SELECT a FROM t WHERE b > 1 ORDER BY a LIMIT 3");
  const std::string text = statement_text(s);
  const std::string tag = R"({"kind":{"variant":"Select",)";
  // Stops the test unless the text begins with exactly this prefix. The two replacements below
  // overwrite that many characters without looking at them again.
  ASSERT_TRUE(text.starts_with(tag)) << text;
  std::string by_index = text;
  // 21 is the position of `Select` in the list of kinds. Just the tag changes; the rest of the
  // document stays as it was written.
  by_index.replace(0, tag.size(), R"({"kind":{"variant":21,)");
  auto r = json::Statement::read(buffered(by_index));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, s);
  // The tag may stand last as well.
  std::string tag_last = text;
  // Cuts the tag and its comma out of the front, leaving a kind object that begins with its next
  // key. The tag is put back at the end further down, so for the reader the other members all come
  // before the one that says what they mean.
  tag_last.replace(0, tag.size(), R"({"kind":{)");
  const std::string span_key = R"(},"span":)";
  // Searches from the end because the same characters can also occur deeper inside, wherever an
  // object is followed by a span key. The last match is the envelope's: its `}` closes the kind
  // object. Inserting at that position puts the tag in front of the brace, still inside the kind.
  const auto kind_end = tag_last.rfind(span_key);
  ASSERT_NE(kind_end, std::string::npos);
  tag_last.insert(kind_end, R"(,"variant":"Select")");
  auto last = json::Statement::read(buffered(tag_last));
  ASSERT_TRUE(last.has_value()) << last.error().to_string() << "\n  " << tag_last;
  EXPECT_EQ(*last, s);
}

// Covers how the kinds treat keys that are left out. Lists such as `using`, `returning` and
// `options` fall back to `[]`, `temporary` falls back to false, and nullable parts such as
// `selection` fall back to null. The others, such as `if_exists`, `name`, `columns` of a table and
// `span`, must be given.
TEST(JsonFormStatement, RecordKindsRequireDefaultOrSkipTheirKeys) {
  const std::string s = kSpan;
  // A minimal `INSERT` source, one row with one expression. The same text goes into the inputs and
  // into the expected output, so differences in those cases come from the keys around it.
  const std::string values_e = R"({"variant":"Values","values":[[)" + kE + "]]}";
  // The complete form that the shortened `Insert` inputs must come back as. Each part they leave
  // out shows up here with its default written out.
  const std::string insert = R"({"variant":"Insert","table":"t","columns":null,"source":)" + values_e +
                             R"(,"on_conflict":null,"returning":[],"span":)" + s + "}";
  // Same role for `CreateTable`: the input that leaves out `temporary` must come back with false.
  // An explicit null there is refused, because a default stands in for an absent key and not for a
  // null.
  const std::string create_table = R"({"variant":"CreateTable","if_not_exists":false,"temporary":false,"name":"t",)"
                                   R"("columns":[],"constraints":[],"with_options":[],"span":)" +
                                   s + "}";
  // A short array reports the index of the first field with neither an element nor a default,
  // which is not always the number of elements given. `["Delete","t",[],null]` gives three fields;
  // `returning` at index 3 takes its default, and `span` at index 4 has none, hence "invalid
  // length 4". In `["DropTable",true,"t"]` the span is at index 2, so there the number equals the
  // count. Too long an array reports its real length without the tag.
  check_statement_kinds({
      {drop_table_kind(), reads_as(drop_table_kind())},
      {R"({"name":"t","span":)" + s + R"(,"if_exists":true,"variant":"DropTable"})", reads_as(drop_table_kind())},
      {R"({"variant":"DropTable","if_exists":true,"name":"t","comment":"x","span":)" + s + "}",
       reads_as(drop_table_kind())},
      {R"({"variant":"DropTable","name":"t","span":)" + s + "}", fails("missing field `if_exists`")},
      {R"({"variant":"DropTable","if_exists":true,"span":)" + s + "}", fails("missing field `name`")},
      {R"({"variant":"DropTable","if_exists":true,"name":"t"})", fails("missing field `span`")},
      {R"({"variant":"DropTable","if_exists":true,"if_exists":true,"name":"t","span":)" + s + "}",
       fails("duplicate field `if_exists`")},
      {R"({"variant":"DropTable","if_exists":1,"name":"t","span":)" + s + "}",
       fails("invalid type: integer `1`, expected a boolean")},
      {R"({"variant":"DropTable","if_exists":true,"name":null,"span":)" + s + "}",
       fails("invalid type: null, expected a string")},
      {R"(["DropTable",true,"t",)" + s + "]", reads_as(drop_table_kind())},
      {"[2,true,\"t\"," + s + "]", reads_as(drop_table_kind())},
      {R"(["DropTable",true,"t"])", fails("invalid length 2, expected struct DropTable with 3 elements")},
      {R"(["DropTable"])", fails("invalid length 0, expected struct DropTable with 3 elements")},
      {R"(["DropTable",true,"t",)" + s + ",0]", fails("invalid length 4, expected 3 elements in sequence")},
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","columns":[],"constraints":[],)"
       R"("with_options":[],"span":)" + s + "}",
       reads_as(create_table)},
      {R"({"variant":"CreateTable","if_not_exists":false,"temporary":null,"name":"t","columns":[],)"
       R"("constraints":[],"with_options":[],"span":)" + s + "}",
       fails("invalid type: null, expected a boolean")},
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","constraints":[],"with_options":[],"span":)" + s +
           "}",
       fails("missing field `columns`")},
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","columns":null,"constraints":[],)"
       R"("with_options":[],"span":)" + s + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Insert","table":"t","source":)" + values_e + R"(,"span":)" + s + "}", reads_as(insert)},
      {R"({"variant":"Insert","table":"t","columns":null,"source":)" + values_e + R"(,"span":)" + s + "}",
       reads_as(insert)},
      {R"({"variant":"Insert","table":"t","source":)" + values_e + R"(,"returning":null,"span":)" + s + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Insert","table":"t","span":)" + s + "}", fails("missing field `source`")},
      {R"({"variant":"Delete","table":"t","span":)" + s + "}",
       reads_as(R"({"variant":"Delete","table":"t","using":[],"selection":null,"returning":[],"span":)" + s + "}")},
      {R"({"variant":"Delete","table":"t","using":null,"span":)" + s + "}",
       fails("invalid type: null, expected a sequence")},
      {R"(["Delete","t",[],null])", fails("invalid length 4, expected struct Delete with 5 elements")},
      {R"(["Delete","t",[],null,[],)" + s + "]",
       reads_as(R"({"variant":"Delete","table":"t","using":[],"selection":null,"returning":[],"span":)" + s + "}")},
      {R"({"variant":"Update","table":"t","assignments":[],"span":)" + s + "}",
       reads_as(R"({"variant":"Update","table":"t","assignments":[],"from":[],"selection":null,"returning":[],)"
                R"("span":)" + s + "}")},
      {R"({"variant":"Update","table":"t","span":)" + s + "}", fails("missing field `assignments`")},
      {R"({"variant":"Copy","source":{"variant":"Table","name":"t","columns":[]},"direction":"To",)"
       R"("target":{"variant":"Stdout"},"span":)" + s + "}",
       reads_as(R"({"variant":"Copy","source":{"variant":"Table","name":"t","columns":[]},"direction":"To",)"
                R"("target":{"variant":"Stdout"},"options":[],"span":)" + s + "}")},
      {R"({"variant":"Copy","source":{"variant":"Table","name":"t","columns":[]},"target":{"variant":"Stdout"},)"
       R"("span":)" + s + "}",
       fails("missing field `direction`")},
      // The continuous aggregate alone refuses keys it does not know,
      // before it looks for missing ones.
      {R"({"variant":"CreateContinuousAggregate","comment":1})",
       fails("unknown field `comment`, expected one of `name`, `name_span`, `query`, `options`, `span`")},
  });
}

// These kinds name themselves differently in length errors: "struct variant
// StatementKind::Savepoint" here against plain "struct DropTable" above. Code that matches on the
// messages has to know both forms.
TEST(JsonFormStatement, KindsWithTheirOwnFieldsRequireTheirKeys) {
  // A nullable field may be left out of an object but not of an array: `{"variant":"Begin"}` reads
  // as two nulls, while `["Begin"]` fails at index 0 and `["Begin",null,null]` is accepted. A
  // `span` on `Savepoint` is an unknown key and is skipped, even with the value 5. In the last
  // case the inner tag 3 means `CreateView`, so the missing `if_not_exists` belongs to that kind
  // and its message comes out through `Explain` unchanged.
  check_statement_kinds({
      {R"({"name":"a","variant":"Savepoint"})", reads_as(R"({"variant":"Savepoint","name":"a"})")},
      {R"(["Savepoint","a"])", reads_as(R"({"variant":"Savepoint","name":"a"})")},
      {R"([20,"a"])", reads_as(R"({"variant":"ReleaseSavepoint","name":"a"})")},
      {R"(["Savepoint","a","b"])", fails("invalid length 2, expected 1 element in sequence")},
      {R"(["Savepoint"])", fails("invalid length 0, expected struct variant StatementKind::Savepoint with 1 element")},
      {R"(["RollbackToSavepoint"])",
       fails("invalid length 0, expected struct variant StatementKind::RollbackToSavepoint with 1 element")},
      {R"(["ReleaseSavepoint"])",
       fails("invalid length 0, expected struct variant StatementKind::ReleaseSavepoint with 1 element")},
      {R"({"variant":"Savepoint","name":"a","name":"b"})", fails("duplicate field `name`")},
      {R"({"variant":"Savepoint","name":"a","span":5})", reads_as(R"({"variant":"Savepoint","name":"a"})")},
      {R"({"variant":"Savepoint"})", fails("missing field `name`")},
      {R"({"variant":"Savepoint","name":5})", fails("invalid type: integer `5`, expected a string")},
      {R"(["Pragma","a"])", fails("invalid length 1, expected struct variant StatementKind::Pragma with 2 elements")},
      {R"(["Pragma","a",null])", reads_as(R"({"variant":"Pragma","name":"a","value":null})")},
      {R"({"variant":"Pragma","value":1})", fails("missing field `name`")},
      {R"(["Begin"])", fails("invalid length 0, expected struct variant StatementKind::Begin with 2 elements")},
      {R"(["SetTransaction",null])",
       fails("invalid length 1, expected struct variant StatementKind::SetTransaction with 2 elements")},
      {R"(["Begin",null,null])", reads_as(R"({"variant":"Begin","isolation_level":null,"access_mode":null})")},
      {R"(["Begin",null,null,null])", fails("invalid length 3, expected 2 elements in sequence")},
      {R"({"variant":"Begin"})", reads_as(R"({"variant":"Begin","isolation_level":null,"access_mode":null})")},
      {R"(["Explain",false,"Text"])",
       fails("invalid length 2, expected struct variant StatementKind::Explain with 3 elements")},
      {R"(["Explain",false,"Text",)" + kCommit + "]",
       reads_as(R"({"variant":"Explain","analyze":false,"format":"Text","statement":)" + kCommit + "}")},
      {R"({"variant":"Explain","analyze":false})", fails("missing field `format`")},
      {R"({"variant":"Explain","analyze":false,"format":"Text"})", fails("missing field `statement`")},
      {R"({"variant":"Explain","format":"Text","statement":)" + kCommit + "}", fails("missing field `analyze`")},
      {R"({"variant":"Explain","analyze":1,"format":"Text","statement":)" + kCommit + "}",
       fails("invalid type: integer `1`, expected a boolean")},
      {R"({"variant":"Explain","analyze":false,"format":"Text","statement":5})",
       fails("invalid type: integer `5`, expected struct Statement")},
      {R"({"variant":"Explain","analyze":false,"format":"Text","statement":{"kind":{"variant":3},"span":)" + kSpan +
           "}}",
       fails("missing field `if_not_exists`")},
  });
}

// ---- option values ----

std::string explain_with(const std::string& format) {
  // The format is pasted in as raw JSON, so callers pass their own quotes, as in `"Json"` with the
  // quotes included. That is what lets the same helper build inputs with null, a number, an array
  // or a map in this place.
  return R"({"variant":"Explain","analyze":false,"format":)" + format + R"(,"statement":)" + kCommit + "}";
}
std::string pragma_with(const std::string& value) {
  return R"({"variant":"Pragma","name":"p","value":)" + value + "}";
}
// Both arguments are raw JSON too, and both keys are written even for null. The result is
// therefore also the exact text the writer gives for `Begin`, which the expected sides depend on.
std::string begin_with(const std::string& level, const std::string& mode) {
  return R"({"variant":"Begin","isolation_level":)" + level + R"(,"access_mode":)" + mode + "}";
}

// A plain enum may be given as its name or as a map with that name as its single key and null or
// `{}` as the value. The map form is for input alone: it is written back as the bare name. An
// empty map or one with two keys is refused before any name counts, and matching is
// case-sensitive.
TEST(JsonFormOptions, ExplainFormatIsARequiredName) {
  check_statement_kinds({
      {explain_with(R"("Json")"), reads_as(explain_with(R"("Json")"))},
      {explain_with(R"({"Json":null})"), reads_as(explain_with(R"("Json")"))},
      {explain_with(R"({"Text":{}})"), reads_as(explain_with(R"("Text")"))},
      {explain_with(R"("json")"), fails("unknown variant `json`, expected `Text` or `Json`")},
      {explain_with(R"("TEXT")"), fails("unknown variant `TEXT`, expected `Text` or `Json`")},
      {explain_with(R"("")"), fails("unknown variant ``, expected `Text` or `Json`")},
      {explain_with("null"), fails("invalid type: null, expected string or map")},
      {explain_with("1"), fails("invalid type: integer `1`, expected string or map")},
      {explain_with("[]"), fails("invalid type: sequence, expected string or map")},
      {explain_with(R"({"Json":1})"), fails("invalid type: integer `1`, expected unit")},
      {explain_with("{}"), fails("invalid value: map, expected map with a single key")},
      {explain_with(R"({"Text":null,"Json":null})"), fails("invalid value: map, expected map with a single key")},
  });
}

TEST(JsonFormOptions, PragmaValueIsUntagged) {
  // One message covers each value that fits neither form. An integer one past either limit gets it
  // as well, so it is not turned into text or a rounded number, and `1e2` gets it because the
  // exponent makes it a floating point number even though it equals 100.
  const std::string no_match = "data did not match any variant of untagged enum PragmaValue";
  check_statement_kinds({
      {pragma_with("42"), reads_as(pragma_with("42"))},
      {pragma_with("-5"), reads_as(pragma_with("-5"))},
      {pragma_with("-9223372036854775808"), reads_as(pragma_with("-9223372036854775808"))},
      {pragma_with("9223372036854775807"), reads_as(pragma_with("9223372036854775807"))},
      {pragma_with(R"("42")"), reads_as(pragma_with(R"("42")"))},
      {pragma_with(R"("on")"), reads_as(pragma_with(R"("on")"))},
      {pragma_with("null"), reads_as(pragma_with("null"))},
      {R"({"variant":"Pragma","name":"p"})", reads_as(pragma_with("null"))},
      {pragma_with("9223372036854775808"), fails(no_match)},
      {pragma_with("-9223372036854775809"), fails(no_match)},
      {pragma_with("1.5"), fails(no_match)},
      {pragma_with("1e2"), fails(no_match)},
      {pragma_with("true"), fails(no_match)},
      {pragma_with("[]"), fails(no_match)},
      {pragma_with("{}"), fails(no_match)},
  });
  // A string of digits stays text.
  auto r = json::Statement::read(buffered(stmt_doc(pragma_with(R"("42")"))));
  // The table above compares text; this looks at the value in memory. `std::get` throws if the
  // variant holds another alternative, so a string of digits that had been turned into an integer
  // would fail the test here.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& pragma = std::get<statement_kind::Pragma>(r->kind);
  ASSERT_TRUE(pragma.value.has_value());
  EXPECT_EQ(std::get<std::string>(*pragma.value), "42");
}

// Either option may be given without the other, and both default to null. Unlike the "variant"
// tag, these enums do not take an index: 3 is an error here although there are four levels. A
// repeated key is refused even when the second value is null.
TEST(JsonFormOptions, TransactionOptionsAreIndependentNames) {
  check_statement_kinds({
      {begin_with(R"("Serializable")", "null"), reads_as(begin_with(R"("Serializable")", "null"))},
      {begin_with("null", R"("ReadWrite")"), reads_as(begin_with("null", R"("ReadWrite")"))},
      {R"({"variant":"Begin","access_mode":"ReadOnly"})", reads_as(begin_with("null", R"("ReadOnly")"))},
      {R"({"variant":"Begin","isolation_level":"ReadUncommitted"})",
       reads_as(begin_with(R"("ReadUncommitted")", "null"))},
      {begin_with(R"({"Serializable":null})", R"({"ReadOnly":{}})"),
       reads_as(begin_with(R"("Serializable")", R"("ReadOnly")"))},
      {begin_with(R"("serializable")", "null"), fails("unknown variant `serializable`, expected " + kIsolationLevels)},
      {begin_with(R"("Repeatable Read")", "null"),
       fails("unknown variant `Repeatable Read`, expected " + kIsolationLevels)},
      {begin_with("3", "null"), fails("invalid type: integer `3`, expected string or map")},
      {begin_with("{}", "null"), fails("invalid value: map, expected map with a single key")},
      {begin_with(R"({"Serializable":0})", "null"), fails("invalid type: integer `0`, expected unit")},
      {begin_with("null", R"("readonly")"), fails("unknown variant `readonly`, expected `ReadOnly` or `ReadWrite`")},
      {begin_with("null", "true"), fails("invalid type: boolean `true`, expected string or map")},
      {R"({"variant":"SetTransaction","isolation_level":"RepeatableRead","isolation_level":null})",
       fails("duplicate field `isolation_level`")},
      {R"({"variant":"SetTransaction","access_mode":"Read"})",
       fails("unknown variant `Read`, expected `ReadOnly` or `ReadWrite`")},
  });
}

TEST(JsonFormOptions, EveryOptionValueRoundTripsThroughText) {
  std::vector<Statement> statements;
  for (bool analyze : {false, true})
    for (ExplainFormat f : {ExplainFormat::Text, ExplainFormat::Json})
      statements.push_back(Statement{
          statement_kind::Explain{analyze, f, StatementBox(Statement{statement_kind::Commit{}, Span{}})}, Span{}});
  // Starts with the absent level, so the loop below adds the named levels after it and the
  // no-level case is combined with each access mode too.
  std::vector<std::optional<TransactionIsolationLevel>> levels = {std::nullopt};
  // Takes the levels from the name table, so a new level is covered without a change here. The
  // cast relies on the enumerators being numbered from 0 without gaps, in the order of that table.
  for (std::size_t i = 0; i < EnumInfo<TransactionIsolationLevel>::names.size(); ++i)
    levels.push_back(static_cast<TransactionIsolationLevel>(i));
  for (const auto& level : levels)
    for (auto mode : {std::optional<TransactionAccessMode>{}, std::optional{TransactionAccessMode::ReadOnly},
                      std::optional{TransactionAccessMode::ReadWrite}}) {
      statements.push_back(Statement{statement_kind::Begin{level, mode}, Span{}});
      statements.push_back(Statement{statement_kind::SetTransaction{level, mode}, Span{}});
    }
  // Takes in both ends of the 64-bit range and two strings that could go wrong: "-1" looks like a
  // number but must stay text, and the one with inner quotes must be escaped when written and
  // restored when read.
  for (const std::optional<PragmaValue>& v :
       {std::optional<PragmaValue>{}, std::optional<PragmaValue>{std::numeric_limits<std::int64_t>::min()},
        std::optional<PragmaValue>{std::numeric_limits<std::int64_t>::max()},
        std::optional<PragmaValue>{std::int64_t{0}}, std::optional<PragmaValue>{std::string("-1")},
        std::optional<PragmaValue>{std::string("wal \"mode\"")}})
    statements.push_back(Statement{statement_kind::Pragma{"p", v}, Span{}});

  // Compares the two writers with each other and then reads the text back. As no expected text is
  // given here, a wrong form on which writer and reader agree would pass; the two fixed
  // comparisons after the loop guard against that for the cases they name.
  for (const Statement& s : statements) {
    const std::string text = statement_text(s);
    SCOPED_TRACE(text);
    auto value = json_value::Statement::write(s);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), text);
    auto back = json::Statement::from_str(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
  // The smallest 64-bit integer is spelled as a subtraction because C++ applies the minus sign
  // after reading the literal, and 9223372036854775808 alone does not fit in the signed type.
  EXPECT_EQ(statement_text(Statement{statement_kind::Pragma{"p", std::int64_t{-9223372036854775807 - 1}}, Span{}}),
            stmt_doc(pragma_with("-9223372036854775808")));
  // Default-built options must still write both keys as null, the same text that the reader tests
  // use for a `Begin` without options.
  EXPECT_EQ(statement_text(Statement{statement_kind::Begin{}, Span{}}), stmt_doc(begin_with("null", "null")));
}

// ---- data types ----

TEST(JsonFormDataType, EveryVariantIsWrittenAndReadBack) {
  // Lists each data type at least once, with values at the edges of their types: precision 255 is
  // the largest 8-bit value and dimension 4294967295 the largest 32-bit one. A dimension of 0 and
  // a struct without fields are also valid as far as this form goes. The metric is written as null
  // when absent.
  std::vector<std::pair<DataType, std::string>> cases = {
      {data_type::Integer{}, R"({"variant":"Integer"})"},
      {data_type::Int{}, R"({"variant":"Int"})"},
      {data_type::BigInt{}, R"({"variant":"BigInt"})"},
      {data_type::SmallSerial{}, R"({"variant":"SmallSerial"})"},
      {data_type::Serial{}, R"({"variant":"Serial"})"},
      {data_type::BigSerial{}, R"({"variant":"BigSerial"})"},
      {data_type::Float{}, R"({"variant":"Float"})"},
      {data_type::Double{}, R"({"variant":"Double"})"},
      {data_type::Text{}, R"({"variant":"Text"})"},
      {data_type::Blob{}, R"({"variant":"Blob"})"},
      {data_type::Boolean{}, R"({"variant":"Boolean"})"},
      {data_type::Bool{}, R"({"variant":"Bool"})"},
      {data_type::Timestamp{}, R"({"variant":"Timestamp"})"},
      {data_type::Date{}, R"({"variant":"Date"})"},
      {data_type::Time{}, R"({"variant":"Time"})"},
      {data_type::Interval{}, R"({"variant":"Interval"})"},
      {data_type::Decimal{10, 2}, R"({"variant":"Decimal","precision":10,"scale":2})"},
      {data_type::Decimal{255, 0}, R"({"variant":"Decimal","precision":255,"scale":0})"},
      {data_type::Json{}, R"({"variant":"Json"})"},
      {data_type::Array{DataTypeBox(data_type::Text{})}, R"({"variant":"Array","element":{"variant":"Text"}})"},
      {data_type::Map{DataTypeBox(data_type::Text{}), DataTypeBox(data_type::Double{})},
       R"({"variant":"Map","key":{"variant":"Text"},"value":{"variant":"Double"}})"},
      {data_type::Struct{{StructField{"a", data_type::Int{}}, StructField{"b", data_type::Text{}}}},
       R"({"variant":"Struct","fields":[{"name":"a","data_type":{"variant":"Int"}},)"
       R"({"name":"b","data_type":{"variant":"Text"}}]})"},
      {data_type::Struct{}, R"({"variant":"Struct","fields":[]})"},
      {data_type::Vector{3, std::nullopt}, R"({"variant":"Vector","dimension":3,"metric":null})"},
      {data_type::Vector{4294967295u, VectorMetric::L2}, R"({"variant":"Vector","dimension":4294967295,"metric":"L2"})"},
      {data_type::Vector{0, VectorMetric::Cosine}, R"({"variant":"Vector","dimension":0,"metric":"Cosine"})"},
      {data_type::Vector{1, VectorMetric::Inner}, R"({"variant":"Vector","dimension":1,"metric":"Inner"})"},
  };
  // An array of maps whose values are structs holding vectors.
  cases.push_back(
      {data_type::Array{DataTypeBox(data_type::Map{
           DataTypeBox(data_type::Text{}),
           DataTypeBox(data_type::Struct{{StructField{"v", data_type::Vector{2, VectorMetric::Inner}},
                                          StructField{"s", data_type::Struct{{StructField{"x", data_type::Bool{}}}}}}})})},
       R"({"variant":"Array","element":{"variant":"Map","key":{"variant":"Text"},"value":{"variant":"Struct",)"
       R"("fields":[{"name":"v","data_type":{"variant":"Vector","dimension":2,"metric":"Inner"}},)"
       R"({"name":"s","data_type":{"variant":"Struct","fields":[{"name":"x","data_type":{"variant":"Bool"}}]}}]}}})"});
  // Runs each pair in both directions: type to text, type to value tree and text to type. The
  // fixed text is the reference, so a change in the written form shows up here even if the reader
  // was changed along with it.
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_of<json::DataType>(type), text);
    auto value = json_value::DataType::write(type);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), text);
    auto back = json::DataType::read(buffered(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, type) << debug_string(*back);
  }
}

// Data types use the same tagging as statement kinds, with their own range of 0 to 21. Types
// without parameters skip extra keys, so `Integer` with a precision reads as a plain `Integer`,
// but they refuse extra array elements. A repeated tag fails even when both say the same, and a
// bare string such as "Integer" is not a short form.
TEST(JsonFormDataType, TagAndVariantsWithoutParameters) {
  check_reads<json::DataType>({
      {R"({"variant":"Integer","precision":3})", reads_as(R"({"variant":"Integer"})")},
      {R"(["Integer"])", reads_as(R"({"variant":"Integer"})")},
      {R"(["Bool"])", reads_as(R"({"variant":"Bool"})")},
      {"[0]", reads_as(R"({"variant":"Integer"})")},
      {R"({"variant":11})", reads_as(R"({"variant":"Bool"})")},
      {R"({"variant":16,"precision":10,"scale":2})", reads_as(R"({"variant":"Decimal","precision":10,"scale":2})")},
      {R"({"precision":10,"scale":2,"variant":"Decimal"})",
       reads_as(R"({"variant":"Decimal","precision":10,"scale":2})")},
      {R"(["Integer",1])", fails("invalid length 1, expected 0 elements in sequence")},
      {R"({"variant":22})", fails("invalid value: integer `22`, expected variant index 0 <= i < 22")},
      {R"({"variant":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
      {R"({"variant":1.0})", fails("invalid type: floating point `1.0`, expected variant identifier")},
      {R"({"variant":"integer"})", fails("unknown variant `integer`, expected " + kDataTypes)},
      {R"({"variant":"Integer","variant":"Integer"})", fails("duplicate field `variant`")},
      {R"({"precision":10})", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {R"("Integer")", fails("invalid type: string \"Integer\", expected internally tagged enum DataType")},
      {"null", fails("invalid type: null, expected internally tagged enum DataType")},
      {"1.5", fails("invalid type: floating point `1.5`, expected internally tagged enum DataType")},
      {"7", fails("invalid type: integer `7`, expected internally tagged enum DataType")},
  });
}

// Both numbers have to lie between 0 and 255. Whole numbers outside that range, such as 256 or -1,
// are reported as a wrong value, whereas 10.5, 10.0 and the string "10" are a wrong type: a
// decimal point makes a number floating even if nothing follows it but a zero.
TEST(JsonFormDataType, DecimalPrecisionAndScaleAreU8) {
  const std::string d = R"({"variant":"Decimal","precision":10,"scale":2})";
  // The reader checks each number by itself and does not compare them, so a scale of 9 with a
  // precision of 5 is accepted and comes back unchanged. Code that needs the scale to stay within
  // the precision cannot count on this step.
  check_reads<json::DataType>({
      {R"(["Decimal",10,2])", reads_as(d)},
      {R"({"variant":"Decimal","precision":5,"scale":9})",
       reads_as(R"({"variant":"Decimal","precision":5,"scale":9})")},
      {R"({"variant":"Decimal","precision":10})", fails("missing field `scale`")},
      {R"({"variant":"Decimal"})", fails("missing field `precision`")},
      {R"({"variant":"Decimal","precision":10,"precision":10,"scale":2})", fails("duplicate field `precision`")},
      {R"({"variant":"Decimal","precision":300,"scale":2})", fails("invalid value: integer `300`, expected u8")},
      {R"({"variant":"Decimal","precision":256,"scale":2})", fails("invalid value: integer `256`, expected u8")},
      {R"({"variant":"Decimal","precision":-1,"scale":2})", fails("invalid value: integer `-1`, expected u8")},
      {R"({"variant":"Decimal","precision":10.5,"scale":2})", fails("invalid type: floating point `10.5`, expected u8")},
      {R"({"variant":"Decimal","precision":10.0,"scale":2})", fails("invalid type: floating point `10.0`, expected u8")},
      {R"({"variant":"Decimal","precision":"10","scale":2})", fails("invalid type: string \"10\", expected u8")},
      {R"(["Decimal",10])", fails("invalid length 1, expected struct variant DataType::Decimal with 2 elements")},
      {R"(["Decimal",10,2,3])", fails("invalid length 3, expected 2 elements in sequence")},
  });
}

// The dimension must fit in 32 unsigned bits, so 4294967296, which is 2 to the power of 32, is the
// first value refused. An object may leave out the metric, while the array form needs a null in
// its place: `["Vector",3]` fails at index 1.
TEST(JsonFormDataType, VectorDimensionIsU32AndItsMetricOptional) {
  const std::string v3 = R"({"variant":"Vector","dimension":3,"metric":null})";
  const std::string kMetrics = "one of `Cosine`, `L2`, `Inner`";
  // Keeps the dimension at 3 and pastes the metric in as raw JSON. The cases can thus pass a
  // quoted name, a map, null or a number, and use the helper again for the expected text.
  auto metric = [](const std::string& m) { return R"({"variant":"Vector","dimension":3,"metric":)" + m + "}"; };
  // The metric follows the rules for plain enums: a name in exact case or a map with a single key,
  // written back as the bare name. The number 0 is not taken as the index of `Cosine`, and a
  // metric given twice is refused even when both are equal.
  check_reads<json::DataType>({
      {R"({"variant":"Vector","dimension":3})", reads_as(v3)},
      {metric("null"), reads_as(v3)},
      {metric(R"({"L2":null})"), reads_as(metric(R"("L2")"))},
      {metric(R"({"L2":{}})"), reads_as(metric(R"("L2")"))},
      {metric(R"({"Cosine":null})"), reads_as(metric(R"("Cosine")"))},
      {R"(["Vector",3,null])", reads_as(v3)},
      {R"(["Vector",3,"Inner"])", reads_as(metric(R"("Inner")"))},
      {R"(["Vector",3])", fails("invalid length 1, expected struct variant DataType::Vector with 2 elements")},
      {metric(R"("l2")"), fails("unknown variant `l2`, expected " + kMetrics)},
      {metric(R"("cosine")"), fails("unknown variant `cosine`, expected " + kMetrics)},
      {metric("{}"), fails("invalid value: map, expected map with a single key")},
      {metric(R"({"L2":null,"Inner":null})"), fails("invalid value: map, expected map with a single key")},
      {metric(R"({"L2":1})"), fails("invalid type: integer `1`, expected unit")},
      {metric("3"), fails("invalid type: integer `3`, expected string or map")},
      {metric("0"), fails("invalid type: integer `0`, expected string or map")},
      {metric("true"), fails("invalid type: boolean `true`, expected string or map")},
      {R"({"variant":"Vector","dimension":3,"metric":"L2","metric":"L2"})", fails("duplicate field `metric`")},
      {R"({"variant":"Vector","metric":"L2"})", fails("missing field `dimension`")},
      {R"({"variant":"Vector","dimension":0})", reads_as(R"({"variant":"Vector","dimension":0,"metric":null})")},
      {R"({"variant":"Vector","dimension":-1,"metric":null})", fails("invalid value: integer `-1`, expected u32")},
      {R"({"variant":"Vector","dimension":4294967296,"metric":null})",
       fails("invalid value: integer `4294967296`, expected u32")},
      {R"({"variant":"Vector","dimension":3.0})", fails("invalid type: floating point `3.0`, expected u32")},
  });
}

// Struct fields carry no tag, so an array for one field holds just the name and the type, and its
// length counts all elements: `["a",{"variant":"Int"},1]` has length 3. For the tagged types
// around it the tag is left out of the count.
TEST(JsonFormDataType, StructFieldsAndNestedTypes) {
  const std::string one_field = R"({"variant":"Struct","fields":[{"name":"a","data_type":{"variant":"Int"}}]})";
  // Pastes raw JSON into the field list and returns a whole struct type. Its result can therefore
  // serve as the `data_type` of another field, which is how the nested case is built.
  auto fields = [](const std::string& f) { return R"({"variant":"Struct","fields":)" + f + "}"; };
  // The fields are read in order and the first bad one fails the whole type: with two good fields
  // ahead of it, the unknown `int` in the third is still the error that comes out, without saying
  // which field it was. An element type needs the tagged form as well, so a plain "Int" string
  // under `element` is refused.
  check_reads<json::DataType>({
      {fields("[]"), reads_as(fields("[]"))},
      {fields(R"([["a",{"variant":"Int"}]])"), reads_as(one_field)},
      {fields(R"([{"data_type":{"variant":"Int"},"name":"a","doc":[1]}])"), reads_as(one_field)},
      {fields(R"([{"name":"a","data_type":)" + fields(R"([{"name":"b","data_type":{"variant":"Text"}}])") + "}]"),
       reads_as(fields(R"([{"name":"a","data_type":)" + fields(R"([{"name":"b","data_type":{"variant":"Text"}}])") +
                       "}]"))},
      {fields("{}"), fails("invalid type: map, expected a sequence")},
      {fields("null"), fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Struct"})", fails("missing field `fields`")},
      {fields(R"([{"name":"a"}])"), fails("missing field `data_type`")},
      {fields("[{}]"), fails("missing field `name`")},
      {fields(R"([{"name":"a","name":"b","data_type":{"variant":"Int"}}])"), fails("duplicate field `name`")},
      {fields(R"([{"name":5,"data_type":{"variant":"Int"}}])"), fails("invalid type: integer `5`, expected a string")},
      {fields(R"([["a"]])"), fails("invalid length 1, expected struct StructField with 2 elements")},
      {fields(R"([["a",{"variant":"Int"},1]])"), fails("invalid length 3, expected 2 elements in sequence")},
      {fields(R"(["a"])"), fails("invalid type: string \"a\", expected struct StructField")},
      {fields("[1]"), fails("invalid type: integer `1`, expected struct StructField")},
      {fields(R"([["a",{"variant":"Int"}],["b",{"variant":"Int"}],["c",{"variant":"int"}]])"),
       fails("unknown variant `int`, expected " + kDataTypes)},
      {R"(["Struct"])", fails("invalid length 0, expected struct variant DataType::Struct with 1 element")},
      {R"({"variant":"Map","key":{"variant":"Text"}})", fails("missing field `value`")},
      {R"(["Map",{"variant":"Text"}])", fails("invalid length 1, expected struct variant DataType::Map with 2 elements")},
      {R"(["Map",{"variant":"Text"},{"variant":"Int"}])",
       reads_as(R"({"variant":"Map","key":{"variant":"Text"},"value":{"variant":"Int"}})")},
      {R"({"variant":"Array"})", fails("missing field `element`")},
      {R"(["Array"])", fails("invalid length 0, expected struct variant DataType::Array with 1 element")},
      {R"({"variant":"Array","element":{"variant":"Array","element":{"variant":"Int"}}})",
       reads_as(R"({"variant":"Array","element":{"variant":"Array","element":{"variant":"Int"}}})")},
      {R"({"variant":"Array","element":"Int"})",
       fails("invalid type: string \"Int\", expected internally tagged enum DataType")},
  });
}

// Checks that a data type inside an expression has the same form as one read alone, and that its
// range checks still apply there.
TEST(JsonFormDataType, CastTargetsCarryTheDataTypeForm) {
  const Expr cast = projected("SELECT CAST(a AS DECIMAL(10,2))");
  const std::string text = expr_text(cast);
  // The fragment ends with two closing braces, the first for the type and the second for the cast,
  // so it also pins `target_type` as the last key of the cast.
  EXPECT_NE(text.find(R"("target_type":{"variant":"Decimal","precision":10,"scale":2}})"), std::string::npos) << text;
  // A bad data type inside an expression fails the whole read with its message.
  std::string bad = text;
  const std::string precision = R"("precision":10)";
  // Changes just the precision in otherwise valid output, so the error can have no other cause:
  // 1000 is above the 8-bit limit of 255. Were the key not found, `find` would return `npos` and
  // `replace` would throw, so the test could not go on with an unchanged document.
  bad.replace(bad.find(precision), precision.size(), R"("precision":1000)");
  auto r = json::Expr::read(buffered(bad));
  ASSERT_FALSE(r.has_value());
  // The message is the one a data type read by itself gives, with nothing added about the
  // expression around it.
  EXPECT_EQ(r.error().message, "invalid value: integer `1000`, expected u8");
}

}  // namespace
}  // namespace quivel_sql::ast::json_form_test
