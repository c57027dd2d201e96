// The document form of queries and FROM items: Select and Values records,
// WITH, set operations, select items, windows, the Table, Derived,
// Function and Join records, the reduced form, and FROM lists far deeper
// than any recursion could write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parse_util.h"
#include "parser/document.h"
#include "parser/fault.h"
#include "parser/msgpack_text.h"
#include "parser/parser.h"

namespace quivel_parser {
namespace {

using testing::document_text;
using K = NodeKind;

// ---------------------------------------------------------------- record texts (spans left out)

std::string expr_kind(const std::string& kind) { return "{kind: " + kind + "}"; }
// The value is quoted because number literals keep their text in the document: num("1") ends in
// value: "1", a string, not the integer 1.
std::string num(const std::string& text) {
  return expr_kind("{variant: \"Literal\", literal: {variant: \"Number\", value: \"" + text + "\"}}");
}
// Builds an unqualified reference, with table nil. A reference such as a.x has a quoted table
// instead, so the join tests spell that record out by hand.
std::string col(const std::string& column) {
  return expr_kind("{variant: \"ColumnRef\", table: nil, column: \"" + column + "\"}");
}
// The alias goes in as it stands, so a caller that wants a name must bring the quotes:
// item(col("b"), "\"c\"") gives alias: "c", and the default gives the bare word nil.
std::string item(const std::string& expr, const std::string& alias = "nil") {
  return "{variant: \"Expr\", expr: " + expr + ", alias: " + alias + "}";
}
// Adds the quotes but escapes nothing, so it suits only text without quotes or backslashes.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

using Fields = std::map<std::string, std::string>;

// A record of fixed keys, each from `fields` or its default; keys marked
// optional appear only when given.
std::string record(const std::vector<std::pair<const char*, const char*>>& keys, const Fields& fields,
                   std::initializer_list<const char*> optional = {}) {
  // Rejects field names that the record doesn't have. Without this a misspelt key in a test would
  // be dropped silently and the default used in its place. ADD_FAILURE doesn't return, so the text
  // is still built and the comparison that follows shows the rest.
  for (const auto& [name, value] : fields) {
    bool known = false;
    for (const auto& key : keys) known = known || name == key.first;
    if (!known) ADD_FAILURE() << "no key " << name << " in this record";
  }
  std::string out = "{";
  bool first = true;
  // The order of the output comes from this list, not from `fields`, which is a map and sorts its
  // keys by name. The expected texts depend on it, since the order of the entries is part of what
  // they check.
  for (const auto& [key, default_value] : keys) {
    const auto given = fields.find(key);
    bool skip = false;
    // The string_view makes this a comparison of characters. Comparing the two const char* values
    // directly would compare addresses, and equal literals need not share one.
    for (const char* o : optional) skip = skip || (std::string_view(o) == key && given == fields.end());
    if (skip) continue;
    // The separator is written in front of an entry, and `first` changes only once an entry is
    // out, so a skipped key leaves no stray comma: a Values record without "with" starts {variant:
    // "Values", rows: and so on.
    out += (first ? "" : ", ") + std::string(key) + ": " + (given != fields.end() ? given->second : default_value);
    first = false;
  }
  return out + "}";
}

// With no fields this is the record of a query without any clause, 15 entries. The empty default
// of "with" never reaches the output, because the key is optional and is left out unless given;
// every other entry is present even when it is nil or empty. A new entry in the record must be
// added here at its exact place.
std::string select(const Fields& fields = {}) {
  return record({{"variant", "\"Select\""},
                 {"with", ""},
                 {"distinct", "false"},
                 {"distinct_on", "[]"},
                 {"projection", "[]"},
                 {"from", "[]"},
                 {"selection", "nil"},
                 {"group_by", "nil"},
                 {"having", "nil"},
                 {"windows", "[]"},
                 {"qualify", "nil"},
                 {"set_operations", "[]"},
                 {"order_by", "[]"},
                 {"limit", "nil"},
                 {"offset", "nil"},
                 {"limit_with_ties", "false"}},
                fields, {"with"});
}
// `fields` is taken by value so that the projection can be added to a copy. A "projection" already
// in it is overwritten. Several select items are passed as one text joined with ", ", as the
// brackets are added here.
std::string select_of(const std::string& projection, Fields fields = {}) {
  fields["projection"] = "[" + projection + "]";
  return select(fields);
}

// The caller gives "rows" with both levels of brackets, "[[...], [...]]": one array of rows, each
// an array of expressions. The tail from set_operations on has the same keys and defaults as a
// Select record.
std::string values(const Fields& fields) {
  return record({{"variant", "\"Values\""},
                 {"with", ""},
                 {"rows", "[]"},
                 {"set_operations", "[]"},
                 {"order_by", "[]"},
                 {"limit", "nil"},
                 {"offset", "nil"},
                 {"limit_with_ties", "false"}},
                fields, {"with"});
}

// Only the name is quoted here. The alias needs its own quotes and the columns their own brackets,
// for example table("a", "\"x\"", "[\"c1\"]").
std::string table(const std::string& name, const std::string& alias = "nil", const std::string& columns = "[]") {
  return "{variant: \"Table\", name: " + quoted(name) + ", alias: " + alias + ", columns: " + columns + "}";
}
// Both operands are finished record texts, so a chain is built by nesting on the left: a, b, c is
// join(join(a, b), c). The type is quoted here, while the condition and the USING list go in as
// given. No USING list is nil, which differs from an empty array.
std::string join(const std::string& left, const std::string& right, const std::string& type,
                 const std::string& condition = "nil", const std::string& using_columns = "nil",
                 bool natural = false) {
  return "{variant: \"Join\", left: " + left + ", right: " + right + ", join_type: " + quoted(type) +
         ", condition: " + condition + ", using: " + using_columns + ", natural: " + (natural ? "true" : "false") +
         "}";
}
// Both nil values mean that the query names neither a direction nor a place for nulls; the tests
// here write no ASC, DESC or NULLS.
std::string order_item(const std::string& expr) { return "{expr: " + expr + ", asc: nil, nulls_first: nil}"; }

// A document is an array of statements, so even a single one stands in brackets. The {kind: }
// wrapper belongs to the statement; a query inside a WITH entry or a derived table is the bare
// record.
std::string stmt(const std::string& kind) { return "[{kind: " + kind + "}]"; }

// The document of a SELECT * statement with these FROM items.
std::string star_from(const std::string& from_items) {
  return stmt(select_of("{variant: \"Wildcard\"}", {{"from", "[" + from_items + "]"}}));
}

// The "from" entry of the document of `sql`, spans included; the items
// must hold no subquery.
std::string from_entry(std::string_view sql) {
  // Cuts from the first "from: " up to the next ", selection: ", the entry that follows in a
  // Select record. A subquery among the items would bring its own ", selection: " and end the cut
  // too early.
  const std::string doc = document_text(sql, true);
  const std::size_t start = doc.find("from: ");
  const std::size_t end = doc.find(", selection: ", start);
  // Returning the whole document makes the caller's comparison fail with the full text on show,
  // and keeps substr from being called with npos.
  if (start == std::string::npos || end == std::string::npos) return doc;
  return doc.substr(start, end - start);
}

// ---------------------------------------------------------------- writing parsed nodes directly

// The first statement of `sql`, parsed and span-filled.
struct ParsedStatement {
  // The arena is a member so that it lives as long as `node`, which points at a node made in it.
  // The parser is needed only inside the constructor.
  NodeArena arena;
  SqlNode* node = nullptr;
  explicit ParsedStatement(std::string_view sql) {
    Parser parser(sql, arena);
    auto statements = parser.parse_statements();
    // On a parse error `node` stays null and the test is marked as failed, so callers must check
    // it before use. A successful parse must give at least one statement, since front() on an
    // empty list is undefined.
    if (!statements) {
      ADD_FAILURE() << statements.error().message;
      return;
    }
    node = statements->front();
  }
};

// What `write` leaves in a fresh buffer, or "error: " + message.
template <class Write>
std::string written(Write write, bool spans = false) {
  // An error in the result becomes text, so one EXPECT_EQ can check either outcome. An
  // InternalFault is an exception and is not caught here; it passes through to the caller, which
  // the EXPECT_THROW checks rely on.
  BufferSink sink;
  DocumentWriter writer(sink);
  const Parsed<void> result = write(writer);
  if (!result) return "error: " + result.error().message;
  // The encoding is checked on the bytes, because the text compared afterwards shows values and
  // not how many bytes their headers took.
  EXPECT_EQ(testing::non_minimal_encoding(sink.buffer()), std::nullopt);
  return testing::msgpack_text(sink.buffer(), spans);
}

// The reduced Select record, under a map header of its 11 entries.
std::string reduced(std::string_view sql) {
  ParsedStatement parsed(sql);
  if (!parsed.node) return "<no statement>";
  return written([&](DocumentWriter& w) {
    // write_select_fields writes entries without a map header, so the header has to come first and
    // its count has to match. The 11 entries are variant, distinct, projection, from, selection,
    // group_by, having, set_operations, order_by, limit and offset. Adding an entry to the reduced
    // form means changing this number too, or the bytes no longer form one map.
    w.out().map_header(11);
    // The false selects the reduced form, without the with, distinct_on, windows, qualify and
    // limit_with_ties entries.
    return w.write_select_fields(*parsed.node, false);
  });
}

// ---------------------------------------------------------------- Select records

TEST(QueryDocumentTest, SelectOneIsTheExactRecord) {
  // Spans are 1-based and their end is inclusive: the literal in column 8 starts and ends at 8.
  // The statement's span covers only its SELECT keyword, columns 1 to 6, not the whole text.
  EXPECT_EQ(document_text("SELECT 1", true),
            "[{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: "
            "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 1, "
            "column: 8}, end: {line: 1, column: 8}}}, alias: nil, span: {start: {line: 1, column: 8}, end: {line: 1, "
            "column: 8}}}], from: [], selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, "
            "set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: false}, span: {start: "
            "{line: 1, column: 1}, end: {line: 1, column: 6}}}]");
}

TEST(QueryDocumentTest, WithComesSecond) {
  // Pins three spans that are easy to mix up: the WITH entry covers the keyword (1 to 4), the
  // table expression covers just its name (6), and the statement runs from WITH to the end of the
  // main SELECT keyword (1 to 27).
  EXPECT_EQ(document_text("WITH a AS (SELECT 1) SELECT * FROM a", true),
            "[{kind: {variant: \"Select\", with: {recursive: false, ctes: [{name: \"a\", columns: [], query: "
            "{variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: {kind: "
            "{variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 1, column: "
            "19}, end: {line: 1, column: 19}}}, alias: nil, span: {start: {line: 1, column: 19}, end: {line: 1, "
            "column: 19}}}], from: [], selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, "
            "set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: false}, span: {start: "
            "{line: 1, column: 6}, end: {line: 1, column: 6}}}], span: {start: {line: 1, column: 1}, end: {line: 1, "
            "column: 4}}}, distinct: false, distinct_on: [], projection: [{variant: \"Wildcard\", span: {start: "
            "{line: 1, column: 29}, end: {line: 1, column: 29}}}], from: [{variant: \"Table\", name: \"a\", alias: "
            "nil, columns: [], span: {start: {line: 1, column: 36}, end: {line: 1, column: 36}}}], selection: nil, "
            "group_by: nil, having: nil, windows: [], qualify: nil, set_operations: [], order_by: [], limit: nil, "
            "offset: nil, limit_with_ties: false}, span: {start: {line: 1, column: 1}, end: {line: 1, column: "
            "27}}}]");
  const std::string one = select_of(item(num("1")));
  // Covers a column list, a VALUES body and a WITH inside a WITH. Each level has its own flag: the
  // inner one is recursive: false although the outer one is true.
  EXPECT_EQ(document_text("WITH RECURSIVE t (n, m) AS (VALUES (1, 2)), u AS (WITH v AS (SELECT 1) SELECT 1) SELECT 1"),
            stmt(select_of(item(num("1")),
                           {{"with", "{recursive: true, ctes: [{name: \"t\", columns: [\"n\", \"m\"], query: " +
                                         values({{"rows", "[[" + num("1") + ", " + num("2") + "]]"}}) +
                                         "}, {name: \"u\", columns: [], query: " +
                                         select_of(item(num("1")),
                                                   {{"with", "{recursive: false, ctes: [{name: \"v\", columns: [], "
                                                             "query: " + one + "}]}"}}) +
                                         "}]}"}})));
}

TEST(QueryDocumentTest, SelectItemsAndDistinct) {
  // An aliased item takes the span of its alias, here y in column 22, while the expression inside
  // keeps its own, x in column 17.
  EXPECT_EQ(document_text("SELECT DISTINCT x AS y FROM t", true),
            "[{kind: {variant: \"Select\", distinct: true, distinct_on: [], projection: [{variant: \"Expr\", expr: "
            "{kind: {variant: \"ColumnRef\", table: nil, column: \"x\"}, span: {start: {line: 1, column: 17}, end: "
            "{line: 1, column: 17}}}, alias: \"y\", span: {start: {line: 1, column: 22}, end: {line: 1, column: "
            "22}}}], from: [{variant: \"Table\", name: \"t\", alias: nil, columns: [], span: {start: {line: 1, "
            "column: 29}, end: {line: 1, column: 29}}}], selection: nil, group_by: nil, having: nil, windows: [], "
            "qualify: nil, set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: false}, span: "
            "{start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
  // With ON, `distinct` stays false and only `distinct_on` is filled, so a reader of the document
  // has to look at both entries.
  EXPECT_EQ(document_text("SELECT DISTINCT ON (a, b) a FROM t"),
            stmt(select_of(item(col("a")), {{"distinct_on", "[" + col("a") + ", " + col("b") + "]"},
                                            {"from", "[" + table("t") + "]"}})));
  // The span of t.* covers the qualifier t alone, column 8. The last item shows that an alias
  // without AS gives the same record as one with it.
  EXPECT_EQ(document_text("SELECT t.*, *, a b FROM t", true),
            "[{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: "
            "\"QualifiedWildcard\", table: \"t\", span: {start: {line: 1, column: 8}, end: {line: 1, column: 8}}}, "
            "{variant: \"Wildcard\", span: {start: {line: 1, column: 13}, end: {line: 1, column: 13}}}, {variant: "
            "\"Expr\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: {start: {line: 1, "
            "column: 16}, end: {line: 1, column: 16}}}, alias: \"b\", span: {start: {line: 1, column: 18}, end: "
            "{line: 1, column: 18}}}], from: [{variant: \"Table\", name: \"t\", alias: nil, columns: [], span: "
            "{start: {line: 1, column: 25}, end: {line: 1, column: 25}}}], selection: nil, group_by: nil, having: "
            "nil, windows: [], qualify: nil, set_operations: [], order_by: [], limit: nil, offset: nil, "
            "limit_with_ties: false}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
  // A wildcard under an alias is an expression.
  EXPECT_EQ(document_text("SELECT * AS s"),
            stmt(select_of(item(expr_kind("{variant: \"ColumnRef\", table: nil, column: \"*\"}"), "\"s\""))));
}

TEST(QueryDocumentTest, Clauses) {
  // GROUP BY elements are records with a variant of their own, because ROLLUP holds a list of
  // expressions where a plain element holds one. The reduced form writes plain elements as bare
  // expressions instead.
  EXPECT_EQ(document_text("SELECT a FROM t WHERE a > 1 GROUP BY a, ROLLUP (b) HAVING c QUALIFY d"),
            stmt(select_of(
                item(col("a")),
                {{"from", "[" + table("t") + "]"},
                 {"selection", expr_kind("{variant: \"BinaryOp\", left: " + col("a") + ", op: \"Gt\", right: " +
                                         num("1") + "}")},
                 {"group_by", "[{variant: \"Expr\", expr: " + col("a") + "}, {variant: \"Rollup\", exprs: [" +
                                  col("b") + "]}]"},
                 {"having", col("c")},
                 {"qualify", col("d")}})));
  // Without GROUP BY the entry is nil, while ORDER BY is always an array.
  EXPECT_EQ(document_text("SELECT a FROM t"), stmt(select_of(item(col("a")), {{"from", "[" + table("t") + "]"}})));
  // A window that refers to another keeps the name in `base` and is not expanded: v has base "w"
  // and an empty partition_by. The span of a window runs from its name to its closing parenthesis,
  // 24 to 44 for w.
  EXPECT_EQ(document_text("SELECT a FROM t WINDOW w AS (PARTITION BY a), v AS (w)", true),
            "[{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: "
            "{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: {start: {line: 1, column: 8}, end: "
            "{line: 1, column: 8}}}, alias: nil, span: {start: {line: 1, column: 8}, end: {line: 1, column: 8}}}], "
            "from: [{variant: \"Table\", name: \"t\", alias: nil, columns: [], span: {start: {line: 1, column: 15}, "
            "end: {line: 1, column: 15}}}], selection: nil, group_by: nil, having: nil, windows: [{name: \"w\", "
            "spec: {base: nil, partition_by: [{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: "
            "{start: {line: 1, column: 43}, end: {line: 1, column: 43}}}], order_by: [], frame: nil}, span: {start: "
            "{line: 1, column: 24}, end: {line: 1, column: 44}}}, {name: \"v\", spec: {base: \"w\", partition_by: "
            "[], order_by: [], frame: nil}, span: {start: {line: 1, column: 47}, end: {line: 1, column: 54}}}], "
            "qualify: nil, set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: false}, span: "
            "{start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
}

TEST(QueryDocumentTest, SetOperationsOrderByAndLimits) {
  // ORDER BY and LIMIT after the last operand belong to the whole chain, so they appear in the
  // outer record, and the record of SELECT 2 has empty defaults. The span of the operation is the
  // UNION keyword alone, 10 to 14, without ALL.
  EXPECT_EQ(document_text("SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 3", true),
            "[{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: "
            "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 1, "
            "column: 8}, end: {line: 1, column: 8}}}, alias: nil, span: {start: {line: 1, column: 8}, end: {line: 1, "
            "column: 8}}}], from: [], selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, "
            "set_operations: [{operator: \"Union\", all: true, right: {variant: \"Select\", distinct: false, "
            "distinct_on: [], projection: [{variant: \"Expr\", expr: {kind: {variant: \"Literal\", literal: "
            "{variant: \"Number\", value: \"2\"}}, span: {start: {line: 1, column: 27}, end: {line: 1, column: "
            "27}}}, alias: nil, span: {start: {line: 1, column: 27}, end: {line: 1, column: 27}}}], from: [], "
            "selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, set_operations: [], order_by: "
            "[], limit: nil, offset: nil, limit_with_ties: false}, span: {start: {line: 1, column: 10}, end: {line: "
            "1, column: 14}}}], order_by: [{expr: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: "
            "\"1\"}}, span: {start: {line: 1, column: 38}, end: {line: 1, column: 38}}}, asc: nil, nulls_first: nil, "
            "span: {start: {line: 1, column: 38}, end: {line: 1, column: 38}}}], limit: {kind: {variant: "
            "\"Literal\", literal: {variant: \"Number\", value: \"3\"}}, span: {start: {line: 1, column: 46}, end: "
            "{line: 1, column: 46}}}, offset: nil, limit_with_ties: false}, span: {start: {line: 1, column: 1}, end: "
            "{line: 1, column: 6}}}]");
  // The operand's own operations belong to its record.
  EXPECT_EQ(document_text("SELECT 1 EXCEPT SELECT 2 INTERSECT ALL VALUES (3) OFFSET 4 FETCH FIRST 5 ROWS WITH TIES"),
            stmt(select_of(
                item(num("1")),
                {{"set_operations",
                  "[{operator: \"Except\", all: false, right: " +
                      select_of(item(num("2")),
                                {{"set_operations", "[{operator: \"Intersect\", all: true, right: " +
                                                        values({{"rows", "[[" + num("3") + "]]"}}) + "}]"}}) +
                      "}]"},
                 {"limit", num("5")},
                 {"offset", num("4")},
                 {"limit_with_ties", "true"}})));
}

TEST(QueryDocumentTest, ValuesRecords) {
  // Unlike a Select record, a Values record has a span entry of its own at its end, so the same
  // span occurs twice here: once in the record and once beside `kind` in the statement.
  EXPECT_EQ(document_text("VALUES (1, 2), (3, 4)", true),
            "[{kind: {variant: \"Values\", rows: [[{kind: {variant: \"Literal\", literal: {variant: \"Number\", "
            "value: \"1\"}}, span: {start: {line: 1, column: 9}, end: {line: 1, column: 9}}}, {kind: {variant: "
            "\"Literal\", literal: {variant: \"Number\", value: \"2\"}}, span: {start: {line: 1, column: 12}, end: "
            "{line: 1, column: 12}}}], [{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: "
            "\"3\"}}, span: {start: {line: 1, column: 17}, end: {line: 1, column: 17}}}, {kind: {variant: "
            "\"Literal\", literal: {variant: \"Number\", value: \"4\"}}, span: {start: {line: 1, column: 20}, end: "
            "{line: 1, column: 20}}}]], set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: "
            "false, span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}, span: {start: {line: 1, column: "
            "1}, end: {line: 1, column: 6}}}]");
  // The rows have one and two values. Both are written as they are: a difference in row length is
  // no error at this level.
  EXPECT_EQ(document_text("WITH a AS (SELECT 1) VALUES (1), (2, 3) UNION SELECT 4 ORDER BY 1 LIMIT 2 OFFSET 1"),
            stmt(values({{"with", "{recursive: false, ctes: [{name: \"a\", columns: [], query: " +
                                      select_of(item(num("1"))) + "}]}"},
                         {"rows", "[[" + num("1") + "], [" + num("2") + ", " + num("3") + "]]"},
                         {"set_operations", "[{operator: \"Union\", all: false, right: " + select_of(item(num("4"))) +
                                                "}]"},
                         {"order_by", "[" + order_item(num("1")) + "]"},
                         {"limit", num("2")},
                         {"offset", num("1")}})));
  // FETCH FIRST without a count means one row, so the limit is a literal 1 that doesn't occur in
  // the FETCH clause.
  EXPECT_EQ(document_text("VALUES (1) FETCH FIRST ROW WITH TIES"),
            stmt(values({{"rows", "[[" + num("1") + "]]"}, {"limit", num("1")}, {"limit_with_ties", "true"}})));
}

TEST(QueryDocumentTest, SubqueriesInExpressions) {
  // In an expression the query is wrapped once more as {kind: }, unlike the query of a WITH entry
  // or a derived table. SELECT and VALUES bodies are both covered.
  EXPECT_EQ(document_text("SELECT (SELECT 1) FROM t WHERE EXISTS (VALUES (2))"),
            stmt(select_of(
                item(expr_kind("{variant: \"ScalarSubquery\", subquery: {kind: " + select_of(item(num("1"))) + "}}")),
                {{"from", "[" + table("t") + "]"},
                 {"selection", expr_kind("{variant: \"Exists\", subquery: {kind: " +
                                         values({{"rows", "[[" + num("2") + "]]"}}) + "}, negated: false}")}})));
}

// ---------------------------------------------------------------- FROM items

TEST(QueryDocumentTest, TableItems) {
  EXPECT_EQ(document_text("SELECT * FROM a", true),
            "[{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Wildcard\", "
            "span: {start: {line: 1, column: 8}, end: {line: 1, column: 8}}}], from: [{variant: \"Table\", name: "
            "\"a\", alias: nil, columns: [], span: {start: {line: 1, column: 15}, end: {line: 1, column: 15}}}], "
            "selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, set_operations: [], order_by: "
            "[], limit: nil, offset: nil, limit_with_ties: false}, span: {start: {line: 1, column: 1}, end: {line: "
            "1, column: 6}}}]");
  // With an alias the span is that of the alias, x in column 22. The join made by the comma has
  // the span of the first token on its left side, s in column 15, rather than that of the comma or
  // of x.
  EXPECT_EQ(from_entry("SELECT * FROM s.a AS x (c1, c2), b y"),
            "from: [{variant: \"Join\", left: {variant: \"Table\", name: \"s.a\", alias: \"x\", columns: [\"c1\", "
            "\"c2\"], span: {start: {line: 1, column: 22}, end: {line: 1, column: 22}}}, right: {variant: \"Table\", "
            "name: \"b\", alias: \"y\", columns: [], span: {start: {line: 1, column: 36}, end: {line: 1, column: "
            "36}}}, join_type: \"Cross\", condition: nil, using: nil, natural: false, span: {start: {line: 1, column: "
            "15}, end: {line: 1, column: 15}}}]");
  // Without an alias the span covers the whole dotted name, columns 15 to 17, and the name stays
  // one string.
  EXPECT_EQ(from_entry("SELECT * FROM s.a"),
            "from: [{variant: \"Table\", name: \"s.a\", alias: nil, columns: [], span: {start: {line: 1, column: "
            "15}, end: {line: 1, column: 17}}}]");
}

TEST(QueryDocumentTest, DerivedAndFunctionItems) {
  EXPECT_EQ(document_text("SELECT * FROM LATERAL (SELECT 1) AS s (x)"),
            star_from("{variant: \"Derived\", subquery: " + select_of(item(num("1"))) +
                      ", alias: \"s\", columns: [\"x\"], lateral: true}"));
  // These items hold queries, so from_entry can't be used and the comparison leaves the spans out.
  // The second item also shows that the alias of a derived table may be missing.
  EXPECT_EQ(document_text("SELECT * FROM (VALUES (1)) v, (SELECT 2)"),
            star_from(join("{variant: \"Derived\", subquery: " + values({{"rows", "[[" + num("1") + "]]"}}) +
                               ", alias: \"v\", columns: [], lateral: false}",
                           "{variant: \"Derived\", subquery: " + select_of(item(num("2"))) +
                               ", alias: nil, columns: [], lateral: false}",
                           "Cross")));
  // The join again starts at the first token of its left side, the function name in columns 15 to
  // 29, though the function item itself has the span of its alias g. LATERAL is recorded as a flag
  // and is not part of the span of f.
  EXPECT_EQ(from_entry("SELECT * FROM generate_series(1, 3) WITH ORDINALITY AS g (v, n), LATERAL f()"),
            "from: [{variant: \"Join\", left: {variant: \"Function\", name: \"generate_series\", args: [{kind: "
            "{variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 1, column: "
            "31}, end: {line: 1, column: 31}}}, {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: "
            "\"3\"}}, span: {start: {line: 1, column: 34}, end: {line: 1, column: 34}}}], alias: \"g\", columns: "
            "[\"v\", \"n\"], lateral: false, with_ordinality: true, span: {start: {line: 1, column: 56}, end: {line: "
            "1, column: 56}}}, right: {variant: \"Function\", name: \"f\", args: [], alias: nil, columns: [], "
            "lateral: true, with_ordinality: false, span: {start: {line: 1, column: 74}, end: {line: 1, column: "
            "74}}}, join_type: \"Cross\", condition: nil, using: nil, natural: false, span: {start: {line: 1, "
            "column: 15}, end: {line: 1, column: 29}}}]");
  // A derived table's span is its parenthesis when it has no alias.
  EXPECT_NE(document_text("SELECT * FROM (SELECT 2)", true)
                .find("alias: nil, columns: [], lateral: false, span: {start: {line: 1, column: 15}, end: {line: 1, "
                      "column: 15}}}], selection: nil"),
            std::string::npos);
}

TEST(QueryDocumentTest, Joins) {
  EXPECT_EQ(document_text("SELECT * FROM a, b"), star_from(join(table("a"), table("b"), "Cross")));
  // Joins nest to the left: the USING join of a and b becomes the left operand of the LEFT join.
  // ON fills `condition`, USING fills `using`, and the other entry stays nil.
  EXPECT_EQ(document_text("SELECT * FROM a JOIN b USING (k) LEFT JOIN c ON a.x = c.x"),
            star_from(join(join(table("a"), table("b"), "Inner", "nil", "[\"k\"]"), table("c"), "Left",
                           expr_kind("{variant: \"BinaryOp\", left: {kind: {variant: \"ColumnRef\", table: \"a\", "
                                     "column: \"x\"}}, op: \"Eq\", right: {kind: {variant: \"ColumnRef\", table: "
                                     "\"c\", column: \"x\"}}}"))));
  // NATURAL is recorded; the join is otherwise that of JOIN without ON.
  EXPECT_EQ(document_text("SELECT * FROM a NATURAL JOIN b"),
            star_from(join(table("a"), table("b"), "Inner", "nil", "nil", true)));
  EXPECT_EQ(document_text("SELECT * FROM a JOIN b"), star_from(join(table("a"), table("b"), "Inner")));
  // The flag belongs to one join: only the innermost record is natural, and the CROSS and FULL
  // joins around it are not. OUTER adds nothing to the type, and CROSS JOIN gives the same "Cross"
  // as a comma.
  EXPECT_EQ(document_text("SELECT * FROM a NATURAL RIGHT JOIN b CROSS JOIN c FULL OUTER JOIN d ON TRUE"),
            star_from(join(join(join(table("a"), table("b"), "Right", "nil", "nil", true), table("c"), "Cross"),
                           table("d"), "Full",
                           expr_kind("{variant: \"Literal\", literal: {variant: \"Boolean\", value: true}}"))));
}

// ---------------------------------------------------------------- the reduced form

TEST(QueryDocumentTest, ReducedFormLeavesOutTheFullFormEntries) {
  // The query uses WITH, WINDOW, QUALIFY, WITH TIES, a column list on a table and LATERAL so that
  // each has something to leave out. The reduction doesn't reach nested queries: the derived table
  // and the UNION operand are still full Select records, which is why select_of serves for them.
  EXPECT_EQ(reduced("WITH q AS (SELECT 1) SELECT DISTINCT a, b AS c FROM s.t AS x (c1) NATURAL JOIN LATERAL "
                    "(SELECT 1) d (y) WHERE a GROUP BY a, b HAVING b WINDOW w AS () QUALIFY a UNION SELECT 2 "
                    "ORDER BY a FETCH FIRST 3 ROWS WITH TIES OFFSET 2"),
            "{variant: \"Select\", distinct: true, projection: [" + item(col("a")) + ", " + item(col("b"), "\"c\"") +
                "], from: [{variant: \"Join\", left: {variant: \"Table\", name: \"s.t\", alias: \"x\"}, right: "
                "{variant: \"Derived\", subquery: " +
                select_of(item(num("1"))) +
                ", alias: \"d\", columns: [\"y\"]}, join_type: \"Inner\", condition: nil, using: nil, natural: "
                "true}], selection: " +
                col("a") + ", group_by: [" + col("a") + ", " + col("b") + "], having: " + col("b") +
                ", set_operations: [{operator: \"Union\", all: false, right: " + select_of(item(num("2"))) +
                "}], order_by: [" + order_item(col("a")) + "], limit: " + num("3") + ", offset: " + num("2") + "}");
  // Function items have one form.
  EXPECT_EQ(reduced("SELECT 1 FROM f(2) g, h() WITH ORDINALITY"),
            "{variant: \"Select\", distinct: false, projection: [" + item(num("1")) +
                "], from: [{variant: \"Join\", left: {variant: \"Function\", name: \"f\", args: [" + num("2") +
                "], alias: \"g\", columns: [], lateral: false, with_ordinality: false}, right: {variant: "
                "\"Function\", name: \"h\", args: [], alias: nil, columns: [], lateral: false, with_ordinality: "
                "true}, join_type: \"Cross\", condition: nil, using: nil, natural: false}], selection: nil, "
                "group_by: nil, having: nil, set_operations: [], order_by: [], limit: nil, offset: nil}");
}

// ---------------------------------------------------------------- failures

TEST(QueryDocumentTest, QueryBodiesOfOtherKindsFail) {
  // The trees are built by hand so that the writer sees kinds placed where a query body is
  // expected. An unfit kind is an ordinary error result naming the kind, not an exception.
  NodeArena arena;
  const Span s{{1, 1}, {1, 6}};
  SqlNode* insert = arena.node(K::nkInsert, s);
  EXPECT_EQ(written([&](DocumentWriter& w) { return w.write_query_body(*insert); }),
            "error: unsupported query body node for MessagePack: nkInsert");

  // Inside a statement the failure ends the whole document.
  SqlNode* select = arena.node(K::nkSelect, s);
  SqlNode* list = arena.node(K::nkExprList, Span{});
  list->children() = {arena.int_lit(1, s)};
  SqlNode* operation = arena.node(K::nkSetOperation, s);
  // The third field is the right operand, and it is the INSERT node from above. The select and its
  // list are well formed, so the operand is the only possible cause of the error.
  operation->set_operation() = SetOperationFields{SetOperator::Union, false, insert};
  select->children() = {list, operation};
  Parsed<std::string> doc = ast_to_msgpack({select});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "unsupported query body node for MessagePack: nkInsert");

  // A common table expression of two children takes the second as its
  // query, whatever its kind.
  SqlNode* cte = arena.node(K::nkCommonTableExpr, s);
  // The children are the name, an optional column list and the query. With just two, the column
  // list here lands in the query's place and is reported as an unsupported body.
  cte->children() = {arena.ident("a", s), arena.node(K::nkCteColumnList, s)};
  EXPECT_EQ(written([&](DocumentWriter& w) { return w.write_common_table_expr(*cte); }),
            "error: unsupported query body node for MessagePack: nkCteColumnList");
}

TEST(QueryDocumentTest, BrokenTreesAreInternalFaults) {
  NodeArena arena;
  const Span s{{1, 1}, {1, 6}};
  // Takes the children by value and moves them into a fresh select node, so each check below
  // starts from its own tree. write_select_kind writes the bare record without {kind: }, which
  // lets the result be compared with select().
  auto write_select = [&](NodeList children) {
    SqlNode* select = arena.node(K::nkSelect, s);
    select->children() = std::move(children);
    return written([&](DocumentWriter& w) { return w.write_select_kind(*select); });
  };
  // A WHERE or LIMIT node without its child throws, in contrast to the error results of the test
  // above.
  EXPECT_THROW(write_select({arena.node(K::nkWhereClause, Span{})}), InternalFault);
  EXPECT_THROW(write_select({arena.node(K::nkLimitClause, Span{})}), InternalFault);
  SqlNode* from = arena.node(K::nkFromClause, s);
  // The derived table has no subquery child. The fault must get out through the FROM clause and
  // the select that contain it.
  from->children() = {arena.node(K::nkFromDerived, s)};
  EXPECT_THROW(write_select({from}), InternalFault);
  SqlNode* cte = arena.node(K::nkCommonTableExpr, s);
  cte->children() = {arena.ident("a", s)};
  // A name without a query is one child too few and throws, where two children of the wrong kind
  // gave an error result.
  EXPECT_THROW((void)written([&](DocumentWriter& w) { return w.write_common_table_expr(*cte); }), InternalFault);
  // The select list and the clauses without content are optional.
  EXPECT_EQ(write_select({}), select());
}

// ---------------------------------------------------------------- limits

// Walks a document without recursion: whether it is one well-formed value,
// how deep its containers nest, and how often each string occurs as a value.
struct Shape {
  // Stays false unless the walk reaches its end, so each early return reports a malformed document
  // without further work.
  bool well_formed = false;
  std::size_t depth = 0;
  // Map keys are not counted. That way a count such as that of "Join" is the number of records
  // with this variant.
  std::map<std::string, std::size_t> strings;
};

// Keeps its own stack, so the depth it can follow is bounded by memory and not by the call stack.
// `open`, `in_map` and `read_in` hold one entry per open container and must be pushed and popped
// together. Their first entry is an outer frame that expects one value, the document itself.
Shape shape_of(std::string_view bytes) {
  Shape shape;
  std::vector<std::uint64_t> open{1};  // values still to read in each open container
  std::size_t pos = 0;
  // Reads an n-byte big-endian number: the bytes 0x01 0x2c give 300. On a short input it returns 0
  // and puts `pos` beyond the end, so the string check, the truncation check or the final
  // comparison then fails.
  auto take = [&](std::size_t n) -> std::uint64_t {
    if (pos + n > bytes.size()) {
      pos = bytes.size() + 1;  // truncated: never well formed
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[pos + i]);
    pos += n;
    return v;
  };
  std::vector<bool> in_map{false};
  std::vector<std::uint64_t> read_in{0};
  while (!open.empty()) {
    // Finished containers must be closed before the check for more input. At the end of a complete
    // document no bytes are left but the enclosing containers are still open, and testing `pos`
    // first would call that truncated. An empty container is closed here as well, one round after
    // it was pushed.
    if (open.back() == 0) {
      open.pop_back();
      in_map.pop_back();
      read_in.pop_back();
      continue;
    }
    if (pos >= bytes.size()) return shape;  // truncated
    // The value is charged to its container before it is read, since a nested container pushes a
    // new frame and back() would then be the wrong one.
    --open.back();
    // In a map the values at even positions are keys: for {a: "b"} the count is 0 at a and 1 at
    // "b". The counter moves only inside maps, as && skips it elsewhere.
    const bool key = in_map.back() && (read_in.back()++ % 2 == 0);
    const auto b = static_cast<unsigned char>(bytes[pos++]);
    std::uint64_t container = 0;
    bool is_map = false;
    bool is_container = false;
    std::uint64_t str = 0;
    bool is_str = false;
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      // fixints, nil and booleans: nothing follows
    } else if ((b & 0xf0) == 0x80) {
      // The low four bits hold the number of entries: 0x83 is a map of three pairs. Short arrays
      // and strings below keep their size in the first byte in the same way, strings with five
      // bits.
      is_container = is_map = true;
      container = b & 0x0f;
    } else if ((b & 0xf0) == 0x90) {
      is_container = true;
      container = b & 0x0f;
    } else if ((b & 0xe0) == 0xa0) {
      is_str = true;
      str = b & 0x1f;
    } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
      is_str = true;
      // The first byte selects the width of the length: 0xd9, 0xda and 0xdb give 1, 2 and 4 bytes.
      // The shifts for the integers below work alike, from 1 to 8 bytes.
      str = take(std::size_t{1} << (b - 0xd9));
    } else if (b == 0xdc || b == 0xdd) {
      is_container = true;
      container = take(b == 0xdc ? 2 : 4);
    } else if (b == 0xde || b == 0xdf) {
      is_container = is_map = true;
      container = take(b == 0xde ? 2 : 4);
    } else if (b >= 0xcc && b <= 0xcf) {
      // Only the position matters here; the number itself is dropped.
      take(std::size_t{1} << (b - 0xcc));
    } else if (b >= 0xd0 && b <= 0xd3) {
      take(std::size_t{1} << (b - 0xd0));
    } else if (b == 0xcb) {
      take(8);
    } else {
      // Binary data, extensions and 32-bit floats also end up here, so a document that holds one
      // counts as malformed.
      return shape;
    }
    if (is_str) {
      // Must come before substr, which throws when `pos` is beyond the end, as it is after a
      // failed take, and would quietly shorten a string that runs past the end.
      if (pos + str > bytes.size()) return shape;
      if (!key) ++shape.strings[std::string(bytes.substr(pos, str))];
      pos += str;
    }
    if (is_container) {
      // A map header counts pairs while the walk counts single values, hence the doubling: three
      // pairs are six values to read.
      open.push_back(is_map ? container * 2 : container);
      in_map.push_back(is_map);
      read_in.push_back(0);
      // The outer frame is not a container of the document, so it is subtracted: {a: [1]} gives a
      // depth of 2.
      shape.depth = std::max(shape.depth, open.size() - 1);
    }
  }
  // Bytes left over after the one value make this false, and so does a `pos` that take moved past
  // the end.
  shape.well_formed = pos == bytes.size();
  return shape;
}

TEST(QueryDocumentTest, FromListsFarDeeperThanTheStackAllows) {
  constexpr std::size_t kItems = 200'000;
  // JOINs first: after a comma only commas may follow.
  std::string sql = "SELECT * FROM t";
  // Gives 99,999 times " JOIN t" and 100,000 times ",t", which with the first t makes 200,000
  // tables. The counts of "Inner" and "Cross" below follow from this split.
  for (std::size_t i = 1; i < kItems; ++i) sql += i < kItems / 2 ? " JOIN t" : ",t";
  // The text comes to 900,008 bytes: 15 for the start, 699,993 for the joins and 200,000 for the
  // commas. Raising kItems or lengthening the names uses up the room left under this bound.
  ASSERT_LE(sql.size(), 1'048'576u);
  const testing::Outcome out = testing::parse_sql(sql);
  ASSERT_TRUE(out.ok) << out.message;
  const Shape shape = shape_of(out.document);
  // Has to hold before the counts are read, because strings.at throws for a string that was never
  // met and a broken document would stop the walk early.
  ASSERT_TRUE(shape.well_formed);
  // The statement array, its map, the Select record, "from", then one map per join.
  EXPECT_GE(shape.depth, kItems - 1 + 4);
  // Joining n items takes n - 1 joins. The two types together must give the same number: 100,000 +
  // 99,999 = 199,999.
  EXPECT_EQ(shape.strings.at("Join"), kItems - 1);
  EXPECT_EQ(shape.strings.at("Table"), kItems);
  EXPECT_EQ(shape.strings.at("Cross"), kItems / 2);
  EXPECT_EQ(shape.strings.at("Inner"), kItems / 2 - 1);

  // The same walk on a short list, record by record: each join is finished
  // after everything to its left, and a right operand may hold a query.
  EXPECT_EQ(document_text("SELECT * FROM a JOIN b ON p LEFT JOIN c, (SELECT 1) d"),
            star_from(join(join(join(table("a"), table("b"), "Inner", col("p")), table("c"), "Left"),
                           "{variant: \"Derived\", subquery: " + select_of(item(num("1"))) +
                               ", alias: \"d\", columns: [], lateral: false}",
                           "Cross")));
}

TEST(QueryDocumentTest, LongSetOperationChainsAndOrderByLists) {
  constexpr std::size_t kCount = 60'000;
  std::string sql = "SELECT 1";
  // At 15 bytes each the operands take 900,000 bytes and the order list another 120,000, so the
  // whole text is 1,020,019 bytes, close under the bound checked below.
  for (std::size_t i = 0; i < kCount; ++i) sql += " UNION SELECT 1";
  sql += " ORDER BY 1";
  for (std::size_t i = 0; i < kCount; ++i) sql += ",2";
  ASSERT_LE(sql.size(), 1'048'576u);
  const testing::Outcome out = testing::parse_sql(sql);
  ASSERT_TRUE(out.ok) << out.message;
  const Shape shape = shape_of(out.document);
  ASSERT_TRUE(shape.well_formed);
  // Operands of a chain are neighbours in one set_operations array and not nested in each other,
  // so the depth doesn't grow with kCount. The deepest level is 11, the literal in an operand's
  // select list.
  EXPECT_LT(shape.depth, 20u);
  EXPECT_EQ(shape.strings.at("Union"), kCount);
  // One record for the first SELECT and one for each operand.
  EXPECT_EQ(shape.strings.at("Select"), kCount + 1);
  // The literal 2 is used only in the ORDER BY list, so this counts the added order items. The
  // literal 1 would not do, as it is in the select lists too.
  EXPECT_EQ(shape.strings.at("2"), kCount);
}

}  // namespace
}  // namespace quivel_parser
