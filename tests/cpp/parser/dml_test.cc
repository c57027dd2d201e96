// INSERT, UPDATE, DELETE, MERGE and COPY: text to node tree, text to
// document, and the messages of rejected text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "parse_util.h"
#include "parser/node_dump.h"
#include "parser/parser.h"

namespace quivel_parser {
namespace {

using testing::document_text;
using testing::Case;
using testing::error_at;
using testing::kStatementExpected;

// Checks how INSERT, UPDATE, DELETE, MERGE and COPY are parsed, by comparing exact text at three
// levels: the node tree with its spans, the document, and the message for rejected input. Small
// builder functions assemble the expected document from the inside out: expressions first, then
// assignments or clauses, then the statement record, which doc wraps as a one-statement list. The
// cases feed three parameterised suites, while separate tests cover embedded queries, grammar
// pieces called directly, spans and the nesting limit. Builders paste their arguments in
// unchanged, so each caller has to supply the quotes or brackets that the builder does not add.
std::string tree(std::string_view sql) { return testing::tree(sql, true); }


// Expression records as the document writes them, spans left out.
std::string num(const std::string& digits) {
  // The number stays text in the document, so the digits go between quotes exactly as the SQL
  // spells them: num("1") yields value: "1", not a bare 1.
  return "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"" + digits + "\"}}}";
}
std::string str(const std::string& text) {
  // The text is pasted between quotes with no escaping, so an argument holding a double quote
  // would not give a well-formed record.
  return "{kind: {variant: \"Literal\", literal: {variant: \"String\", value: \"" + text + "\"}}}";
}
std::string col(const std::string& column) {
  // An unqualified column still has a table field, holding a bare nil. Putting quotes around it
  // would describe a table named "nil" instead.
  return "{kind: {variant: \"ColumnRef\", table: nil, column: \"" + column + "\"}}";
}
// The qualifier comes first, as in SQL: col("t", "id") stands for t.id. Swapping the arguments
// still compiles, because both are plain strings.
std::string col(const std::string& table, const std::string& column) {
  return "{kind: {variant: \"ColumnRef\", table: \"" + table + "\", column: \"" + column + "\"}}";
}
// Both operands are finished records and go in unquoted, so calls can nest. The operator is the
// document's name for it, such as "Add", "Eq" or "Gt", where the tree dump prints opAdd, opEq or
// opGt.
std::string bin(const std::string& left, const std::string& op, const std::string& right) {
  return "{kind: {variant: \"BinaryOp\", left: " + left + ", op: \"" + op + "\", right: " + right + "}}";
}
// An assignment is a BinaryOp opEq node in the tree, but the document flattens it: the left side
// becomes a bare column string and only the right side remains an expression record. So set("a",
// num("1")) takes a name first and a record second.
std::string set(const std::string& column, const std::string& value) {
  return "{column: \"" + column + "\", value: " + value + "}";
}

// One statement's document.
std::string doc(const std::string& kind) { return "[{kind: " + kind + "}]"; }

// The record a query statement is written as on its own: what an embedding
// statement must write for the same query.
std::string query_record(std::string_view sql) {
  // The SQL must be a single statement. Two statements would still match the prefix and suffix
  // below, and the part cut out would then run from inside the first record into the second.
  const std::string text = document_text(sql);
  const std::string prefix = "[{kind: ";
  const std::string suffix = "}]";
  // Searching backwards from position 0 tests only the start of the text. The size test has to
  // come before the suffix comparison: the prefix has 8 characters and the suffix 2, so for a text
  // shorter than 10 the later subtraction of both sizes would wrap around to a huge unsigned
  // value.
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + suffix.size() ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    // A rejected query arrives here as an error text that lacks the prefix. ADD_FAILURE records
    // the failure and carries on, whereas a fatal assertion could not be used in a function that
    // returns a string.
    ADD_FAILURE() << sql << ": " << text;
    // Returning the unstripped text makes the caller's comparison show what the parser really
    // said.
    return text;
  }
  // Only the outer wrapper goes: "[{kind: X}]" becomes X, which is the form that an INSERT source,
  // a COPY source or a derived table holds directly.
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The alias is pasted as it stands so that the default can be a bare nil. A real alias must bring
// its own quotes, as in expr_item(col("a"), "\"b\"").
std::string expr_item(const std::string& expr, const std::string& alias = "nil") {
  return "{variant: \"Expr\", expr: " + expr + ", alias: " + alias + "}";
}
const std::string kWildcard = "{variant: \"Wildcard\"}";
// As with expr_item, an alias needs its own quotes while the name gets them here. The column list
// is fixed as empty, so a table whose alias renames its columns cannot be described with this
// helper.
std::string table_item(const std::string& name, const std::string& alias = "nil") {
  return "{variant: \"Table\", name: \"" + name + "\", alias: " + alias + ", columns: []}";
}





class DmlTrees : public ::testing::TestWithParam<Case> {};
// The dump includes spans, so a case fails on a shifted position as well as on a wrong node. The
// SQL is added to the failure output because the generated test names carry an index, not the
// statement.
TEST_P(DmlTrees, AfterSpanFilling) { EXPECT_EQ(tree(GetParam().sql), GetParam().expected) << GetParam().sql; }

class DmlDocuments : public ::testing::TestWithParam<Case> {};
// Spans are left out here, which keeps the expected text short and independent of column
// positions. What the document writes as spans is checked by the DmlSpans tests.
TEST_P(DmlDocuments, Golden) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected) << GetParam().sql; }

class DmlErrors : public ::testing::TestWithParam<Case> {};
// Rejected text comes back through the same call as a document does, so the body matches the
// Golden test. A statement that is wrongly accepted fails here because its document differs from
// the expected message.
TEST_P(DmlErrors, Message) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected) << GetParam().sql; }

// ---------------------------------------------------------------- INSERT

INSTANTIATE_TEST_SUITE_P(
    Insert, DmlTrees,
    ::testing::Values(
        // Column identifiers, rows and assignment lists are built without a
        // span and take the statement's: the INSERT token's.
        Case{"INSERT INTO t (a, b) VALUES (1, 2), (3)",
             "(Insert (Identifier \"t\")@1:13-1:13 (ColumnList (Identifier \"a\")@1:1-1:6 (Identifier "
             "\"b\")@1:1-1:6)@1:1-1:6 "
             "(ExprList (IntLit 1)@1:30-1:30 (IntLit 2)@1:33-1:33)@1:1-1:6 (ExprList (IntLit "
             "3)@1:38-1:38)@1:1-1:6)@1:1-1:6"},
        // Inside ON CONFLICT they take the ON token's; the assigned column
        // keeps its own token's span.
        Case{"INSERT INTO t VALUES (1) ON CONFLICT (a, b) DO UPDATE SET b = 2 WHERE b > 0",
             "(Insert (Identifier \"t\")@1:13-1:13 (ExprList (IntLit 1)@1:23-1:23)@1:1-1:6 "
             "(OnConflict (ExprList (BinaryOp opEq (Identifier \"b\")@1:59-1:59 (IntLit "
             "2)@1:63-1:63)@1:26-1:27)@1:26-1:27 "
             "(WhereClause (BinaryOp opGt (Identifier \"b\")@1:71-1:71 (IntLit 0)@1:75-1:75)@1:26-1:27)@1:26-1:27 "
             "columns=[a,b] detail=\"UPDATE\")@1:26-1:27)@1:1-1:6"},
        Case{"insert into T values (1) on conflict on constraint \"Pk\" do nothing",
             "(Insert (Identifier \"T\")@1:13-1:13 (ExprList (IntLit 1)@1:23-1:23)@1:1-1:6 "
             "(OnConflict constraint=\"Pk\" detail=\"NOTHING\")@1:26-1:27)@1:1-1:6"},
        // Names that are keywords elsewhere stand as table and column names.
        Case{"INSERT INTO row (next, begin) VALUES (?)",
             "(Insert (Identifier \"row\")@1:13-1:15 (ColumnList (Identifier \"next\")@1:1-1:6 (Identifier "
             "\"begin\")@1:1-1:6)@1:1-1:6 "
             "(ExprList (Parameter param=1)@1:39-1:39)@1:1-1:6)@1:1-1:6"},
        // Each statement fills its spans from its own tokens.
        Case{"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)",
             "(Insert (Identifier \"t\")@1:13-1:13 (ExprList (IntLit 1)@1:23-1:23)@1:1-1:6)@1:1-1:6\n"
             "(Insert (Identifier \"t\")@1:39-1:39 (ExprList (IntLit 2)@1:49-1:49)@1:27-1:32)@1:27-1:32"}));

std::string insert_values(const std::string& columns, const std::string& rows, const std::string& on_conflict = "nil",
                          const std::string& returning = "[]") {
  // The caller brings the brackets for columns, rows and returning. A missing column list is nil
  // for an INSERT, while COPY and the INSERT action of MERGE write an empty list. Rows are lists
  // inside a list, so VALUES (1), (2, 3) needs "[[1], [2, 3]]" with the records in place of the
  // numbers.
  return doc("{variant: \"Insert\", table: \"t\", columns: " + columns + ", source: {variant: \"Values\", values: " +
             rows + "}, on_conflict: " + on_conflict + ", returning: " + returning + "}");
}

// A missing ON CONFLICT clause is nil, but a clause without a target is a record with columns []
// and constraint nil. The target is either columns or a constraint name, and the field not used
// keeps its empty form. DO UPDATE without WHERE writes selection: nil.
INSTANTIATE_TEST_SUITE_P(
    Insert, DmlDocuments,
    ::testing::Values(
        // Rows of different lengths are not compared.
        Case{"INSERT INTO t VALUES (1), (2, 3)",
             insert_values("nil", "[[" + num("1") + "], [" + num("2") + ", " + num("3") + "]]")},
        Case{"INSERT INTO t (a, \"B c\") VALUES ('x', a + 1)",
             insert_values("[\"a\", \"B c\"]", "[[" + str("x") + ", " + bin(col("a"), "Add", num("1")) + "]]")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
             insert_values("nil", "[[" + num("1") + "]]",
                           "{columns: [], constraint: nil, action: {variant: \"DoNothing\"}}")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT (a, b) DO NOTHING",
             insert_values("nil", "[[" + num("1") + "]]",
                           "{columns: [\"a\", \"b\"], constraint: nil, action: {variant: \"DoNothing\"}}")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT pk DO UPDATE SET a = 1 WHERE b > 0",
             insert_values("nil", "[[" + num("1") + "]]",
                           "{columns: [], constraint: \"pk\", action: {variant: \"DoUpdate\", assignments: [" +
                               set("a", num("1")) + "], selection: " + bin(col("b"), "Gt", num("0")) + "}}")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 1, b = excluded.b",
             insert_values("nil", "[[" + num("1") + "]]",
                           "{columns: [\"a\"], constraint: nil, action: {variant: \"DoUpdate\", assignments: [" +
                               set("a", num("1")) + ", " + set("b", col("excluded", "b")) + "], selection: nil}}")}));

// Each assignment is written with the span of the clause it belongs to.
TEST(DmlSpans, OnConflictAssignmentsCarryTheOnToken) {
  // "INSERT INTO t VALUES (1) " takes up 25 characters, so the ON token covers columns 26 to 27.
  // Ends are inclusive, which is why a one-character token has equal start and end columns.
  const std::string at_on = "span: {start: {line: 1, column: 26}, end: {line: 1, column: 27}}";
  // The ON span is expected twice, once closing the assignment and once closing the on_conflict
  // record. The value 2 keeps its own position at column 56. The assigned column stands at 52, but
  // that position is not in the document, because the name is written as a bare string.
  EXPECT_EQ(document_text("INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 2", true),
            "[{kind: {variant: \"Insert\", table: \"t\", columns: nil, source: {variant: \"Values\", values: "
            "[[{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, "
            "span: {start: {line: 1, column: 23}, end: {line: 1, column: 23}}}]]}, "
            "on_conflict: {columns: [], constraint: nil, action: {variant: \"DoUpdate\", assignments: "
            "[{column: \"a\", value: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"2\"}}, "
            "span: {start: {line: 1, column: 56}, end: {line: 1, column: 56}}}, " +
                at_on + "}], selection: nil}, " + at_on +
                "}, returning: [], span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}, "
                "span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
}

std::string insert_query(const std::string& columns, const std::string& form, const std::string& record,
                         const std::string& returning = "[]") {
  // The name of the key follows the form: "Select" puts the record under select, and "Query" puts
  // it under query. Passing the wrong form therefore changes two places in the expected text.
  const std::string key = form == "Select" ? "select" : "query";
  return doc("{variant: \"Insert\", table: \"t\", columns: " + columns + ", source: {variant: \"" + form + "\", " +
             key + ": " + record + "}, on_conflict: nil, returning: " + returning + "}");
}

// Each expectation parses the inner query alone and embeds its record, so these checks pin how the
// INSERT wraps a query and not what the query's record contains. A change to the SELECT record
// alters both sides together and leaves this test passing.
TEST(DmlInsertSources, QueriesAreWrittenAsTheirOwnRecords) {
  EXPECT_EQ(document_text("INSERT INTO t (a, b) SELECT x, y FROM s"),
            insert_query("[\"a\", \"b\"]", "Select", query_record("SELECT x, y FROM s")));
  // The UNION and the ORDER BY both belong to the embedded query, so the INSERT takes the whole
  // compound query as its source and not just the first SELECT.
  EXPECT_EQ(document_text("INSERT INTO t SELECT 1 UNION ALL SELECT 2 ORDER BY 1"),
            insert_query("nil", "Select", query_record("SELECT 1 UNION ALL SELECT 2 ORDER BY 1")));
  // WITH placed after the table name is part of the source query. With a SELECT as its main block
  // it is written in the "Select" form, just like a plain SELECT.
  EXPECT_EQ(document_text("INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c"),
            insert_query("nil", "Select", query_record("WITH c AS (SELECT 1) SELECT * FROM c")));
  // A WITH query whose first block is VALUES is that VALUES node.
  EXPECT_EQ(document_text("INSERT INTO t WITH c AS (SELECT 1) VALUES (2)"),
            insert_query("nil", "Query", query_record("WITH c AS (SELECT 1) VALUES (2)")));
  // The query record is built from the text without RETURNING, which proves that the clause ends
  // up in the INSERT's own list and leaves no trace in the SELECT.
  EXPECT_EQ(document_text("INSERT INTO t SELECT a FROM s WHERE a > 0 RETURNING *"),
            insert_query("nil", "Select", query_record("SELECT a FROM s WHERE a > 0"), "[" + kWildcard + "]"));
  // RETURNING is never taken as a bare alias, so it may follow a FROM item or
  // a select item directly; with AS it is still an alias.
  EXPECT_EQ(document_text("INSERT INTO t SELECT a FROM s RETURNING *"),
            insert_query("nil", "Select", query_record("SELECT a FROM s"), "[" + kWildcard + "]"));
  // With no FROM clause, RETURNING comes straight after the select item a. If it were read as a
  // bare alias, the item would be named RETURNING and the * would be left over.
  EXPECT_EQ(document_text("INSERT INTO t SELECT a RETURNING *"),
            insert_query("nil", "Select", query_record("SELECT a"), "[" + kWildcard + "]"));
  // No returning argument is passed, so the INSERT's list must be empty. Both aliases belong to
  // the query, and the second keeps its mixed case.
  EXPECT_EQ(document_text("INSERT INTO t SELECT a AS returning FROM s AS Returning"),
            insert_query("nil", "Select", query_record("SELECT a AS returning FROM s AS Returning")));
}

// The prefix differs from the "Insert" block above because a prefix may be used only once for the
// same suite; a second "Insert" for DmlDocuments would not compile. The middle case mixes a bare
// alias, t.* and an AS alias to pin that items keep their text order and that a qualified star is
// a variant of its own.
INSTANTIATE_TEST_SUITE_P(
    Returning, DmlDocuments,
    ::testing::Values(
        // RETURNING is a word matched ignoring case, not a keyword.
        Case{"INSERT INTO t VALUES (1) Returning *",
             insert_values("nil", "[[" + num("1") + "]]", "nil", "[" + kWildcard + "]")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING RETURNING a b, t.*, 2 AS two",
             insert_values("nil", "[[" + num("1") + "]]",
                           "{columns: [], constraint: nil, action: {variant: \"DoNothing\"}}",
                           "[" + expr_item(col("a"), "\"b\"") + ", {variant: \"QualifiedWildcard\", table: \"t\"}, " +
                               expr_item(num("2"), "\"two\"") + "]")},
        // The word is a plain name where no RETURNING clause can start.
        Case{"INSERT INTO returning VALUES (1)",
             doc("{variant: \"Insert\", table: \"returning\", columns: nil, source: {variant: \"Values\", values: [[" +
                 num("1") + "]]}, on_conflict: nil, returning: []}")}));

// Columns count from 1, and at the end of input the column is one past the last character: "INSERT
// INTO t" has 13 characters, so its error is at 14. Keywords are reported by token name, such as
// tkValues, while words matched as plain identifiers, such as DO, CONFLICT and NOTHING, are
// reported as themselves. Where the INSERT is already complete, the leftover token fails as the
// start of the next statement.
INSTANTIATE_TEST_SUITE_P(
    Insert, DmlErrors,
    ::testing::Values(
        Case{"INSERT t VALUES (1)", error_at(8, "expected tkInto", "tkIdent 't'")},
        Case{"INSERT INTO VALUES (1)", error_at(13, "expected table name", "tkValues 'VALUES'")},
        Case{"INSERT INTO 't' VALUES (1)", error_at(13, "expected table name", "tkString 't'")},
        // A dotted name is not a table name here.
        Case{"INSERT INTO s.t VALUES (1)", error_at(14, "expected tkValues", "tkDot '.'")},
        Case{"INSERT INTO t (a, ) VALUES (1)", error_at(19, "expected column name", "tkRParen ')'")},
        Case{"INSERT INTO t () VALUES (1)", error_at(16, "expected column name", "tkRParen ')'")},
        Case{"INSERT INTO t (a VALUES (1)", error_at(18, "expected tkRParen", "tkValues 'VALUES'")},
        Case{"INSERT INTO t DEFAULT VALUES", error_at(15, "expected tkValues", "tkDefault 'DEFAULT'")},
        // The parenthesis opens a column list, not a query.
        Case{"INSERT INTO t (SELECT 1)", error_at(16, "expected column name", "tkSelect 'SELECT'")},
        Case{"INSERT INTO t", error_at(14, "expected tkValues", "tkEof ''")},
        Case{"INSERT INTO t VALUES 1", error_at(22, "expected tkLParen", "tkInteger '1'")},
        Case{"INSERT INTO t VALUES (1),", error_at(26, "expected tkLParen", "tkEof ''")},
        Case{"INSERT INTO t VALUES (1, 2", error_at(27, "expected tkRParen", "tkEof ''")},
        Case{"INSERT INTO t VALUES ()", error_at(23, "unexpected token in expression", "tkRParen ')'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT () DO NOTHING",
             error_at(39, "expected conflict target column", "tkRParen ')'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT (a DO NOTHING", error_at(41, "expected tkRParen", "tkIdent 'DO'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT ON pk DO NOTHING",
             error_at(41, "expected tkConstraint", "tkIdent 'pk'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT (a) DO NOTHING",
             error_at(52, "expected conflict constraint name", "tkLParen '('")},
        // DO is no keyword: it is taken as the constraint's name.
        Case{"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT DO NOTHING",
             error_at(55, "expected DO", "tkIdent 'NOTHING'")},
        // WHERE belongs to DO UPDATE only.
        Case{"INSERT INTO t VALUES (1) ON CONFLICT (a) WHERE b > 0 DO NOTHING",
             error_at(42, "expected DO", "tkWhere 'WHERE'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT NOTHING", error_at(38, "expected DO", "tkIdent 'NOTHING'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO DELETE",
             error_at(41, "expected NOTHING or UPDATE after ON CONFLICT DO", "tkDelete 'DELETE'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE a = 1", error_at(48, "expected tkSet", "tkIdent 'a'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a 1", error_at(54, "expected tkEq", "tkInteger '1'")},
        // Only a single plain column stands left of "=".
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET (a, b) = (1, 2)",
             error_at(52, "expected column name", "tkLParen '('")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET t.a = 1", error_at(53, "expected tkEq", "tkDot '.'")},
        Case{"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 1,",
             error_at(58, "expected column name", "tkEof ''")},
        // An ON without CONFLICT ends the INSERT, and no statement begins with ON.
        Case{"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE", error_at(26, kStatementExpected, "tkOn 'ON'")},
        Case{"INSERT INTO t VALUES (1) RETURNING", error_at(35, "unexpected token in expression", "tkEof ''")}));

// The shared pieces on their own, before any span filling.
std::string piece(std::string_view sql, Parsed<SqlNode*> (Parser::*entry)()) {
  // The arena is declared before the parser that is given it, so it is destroyed after it. The
  // node is turned into text before the function returns, and no node pointer leaves this scope.
  NodeArena arena;
  Parser parser(sql, arena);
  // The entry is a pointer to a parser method, and the brackets around parser.*entry are required
  // because the call would otherwise bind first. Calling the method directly bypasses the
  // statement level, so nodes built without a span still show 0:0-0:0.
  Parsed<SqlNode*> node = (parser.*entry)();
  if (!node) return "error: " + node.error().message;
  // A piece stops at the first token it cannot use and does not complain about it. Requiring the
  // end of input turns such a leftover into an error: for "a = 1 b = 2" the piece ends after the
  // 1, and the b at column 7 is reported.
  if (auto end = parser.expect(TokenKind::tkEof); !end) return "error: " + end.error().message;
  return testing::dump(*node, true);
}

std::string names(std::string_view sql) {
  NodeArena arena;
  Parser parser(sql, arena);
  // The argument is the noun used in the error message. A word that no real statement uses shows
  // that "expected widget" takes its wording from the caller.
  Parsed<std::vector<std::string>> list = parser.parse_constraint_columns("widget");
  if (!list) return "error: " + list.error().message;
  std::string out;
  for (const std::string& name : *list) out += (out.empty() ? "" : "|") + name;
  // Naming the next token shows how far the list was read: the closing parenthesis is consumed and
  // the token after it is left alone. "(a)" therefore ends with "then tkEof".
  return out + " then " + token_kind_name(parser.current().kind);
}

TEST(DmlPieces, AssignmentsAreBuiltWithoutSpans) {
  // Identifiers and literals take spans from their own tokens, while operator and list nodes stay
  // at 0:0, including the + in b + 1. In a full UPDATE those same nodes show the UPDATE token's
  // span, which is the work of the filling step.
  EXPECT_EQ(piece("a = 1, \"B\" = b + 1", &Parser::parse_assignments),
            "(ExprList (BinaryOp opEq (Identifier \"a\")@1:1-1:1 (IntLit 1)@1:5-1:5)@0:0-0:0 "
            "(BinaryOp opEq (Identifier \"B\")@1:8-1:10 (BinaryOp opAdd (Identifier \"b\")@1:14-1:14 "
            "(IntLit 1)@1:18-1:18)@0:0-0:0)@0:0-0:0)@0:0-0:0");
  EXPECT_EQ(piece("a = 1 b = 2", &Parser::parse_assignments),
            "error: Parse error at line 1, col 7: expected tkEof (got tkIdent 'b')");
}

TEST(DmlPieces, OnConflictAndReturning) {
  // The clause node already has the span of its ON token before any filling. That is why its
  // span-less children later take the ON position and not that of the INSERT keyword.
  EXPECT_EQ(piece("ON CONFLICT (a) DO NOTHING", &Parser::parse_on_conflict_clause),
            "(OnConflict columns=[a] detail=\"NOTHING\")@1:1-1:2");
  // The list and the WHERE node are still at 0:0 inside a clause that has a span. With no conflict
  // target, the dump leaves out the columns attribute instead of printing an empty one.
  EXPECT_EQ(piece("ON CONFLICT DO UPDATE SET a = 1 WHERE a", &Parser::parse_on_conflict_clause),
            "(OnConflict (ExprList (BinaryOp opEq (Identifier \"a\")@1:27-1:27 (IntLit 1)@1:31-1:31)@0:0-0:0)@0:0-0:0 "
            "(WhereClause (Identifier \"a\")@1:39-1:39)@0:0-0:0 detail=\"UPDATE\")@1:1-1:2");
  // Called directly, the method insists on CONFLICT and fails at column 4. Within an INSERT the
  // same two words fail at the ON itself, so the statement looks at the word after ON before it
  // enters this clause.
  EXPECT_EQ(piece("ON DUPLICATE", &Parser::parse_on_conflict_clause),
            "error: Parse error at line 1, col 4: expected CONFLICT (got tkIdent 'DUPLICATE')");
  EXPECT_EQ(piece("returning a, *", &Parser::parse_returning_clause),
            "(ReturningClause (Identifier \"a\")@1:11-1:11 (Star)@1:14-1:14)@1:1-1:9");
  // RETURN is a different word and not an accepted short form; the whole word has to match, though
  // its case does not, as the lower-case input above shows.
  EXPECT_EQ(piece("RETURN a", &Parser::parse_returning_clause),
            "error: Parse error at line 1, col 1: expected RETURNING (got tkIdent 'RETURN')");
}

TEST(DmlPieces, NameLists) {
  // The quoted name loses its quotes but keeps its case and its space, and row is accepted as a
  // name.
  EXPECT_EQ(names("(a, \"B c\", row) x"), "a|B c|row then tkIdent");
  EXPECT_EQ(names("(a)"), "a then tkEof");
  // An empty list is an error, found at the closing parenthesis. The trailing comma in the next
  // check fails for the same reason: a name must follow both "(" and ",".
  EXPECT_EQ(names("()"), "error: Parse error at line 1, col 2: expected widget (got tkRParen ')')");
  EXPECT_EQ(names("(a,)"), "error: Parse error at line 1, col 4: expected widget (got tkRParen ')')");
  EXPECT_EQ(names("(a b)"), "error: Parse error at line 1, col 4: expected tkRParen (got tkIdent 'b')");
  EXPECT_EQ(names("a"), "error: Parse error at line 1, col 1: expected tkLParen (got tkIdent 'a')");
}

// ---------------------------------------------------------------- UPDATE, DELETE

INSTANTIATE_TEST_SUITE_P(
    UpdateDelete, DmlTrees,
    ::testing::Values(
        Case{"UPDATE t SET a = 1, b = b + 1 WHERE t.id = 3",
             "(Update (Identifier \"t\")@1:8-1:8 (ExprList (BinaryOp opEq (Identifier \"a\")@1:14-1:14 (IntLit "
             "1)@1:18-1:18)@1:1-1:6 "
             "(BinaryOp opEq (Identifier \"b\")@1:21-1:21 (BinaryOp opAdd (Identifier \"b\")@1:25-1:25 (IntLit "
             "1)@1:29-1:29)@1:1-1:6)@1:1-1:6)@1:1-1:6 "
             "(WhereClause (BinaryOp opEq (ColumnRef (Identifier \"t\")@1:37-1:37 (Identifier "
             "\"id\")@1:39-1:40)@1:37-1:37 "
             "(IntLit 3)@1:44-1:44)@1:1-1:6)@1:1-1:6)@1:1-1:6"},
        Case{"DELETE FROM t WHERE a = 1",
             "(Delete (Identifier \"t\")@1:13-1:13 (WhereClause (BinaryOp opEq (Identifier \"a\")@1:21-1:21 "
             "(IntLit 1)@1:25-1:25)@1:1-1:6)@1:1-1:6)@1:1-1:6"},
        Case{"delete from t", "(Delete (Identifier \"t\")@1:13-1:13)@1:1-1:6"}));

std::string update(const std::string& assignments, const std::string& from, const std::string& selection,
                   const std::string& returning = "[]") {
  // The brackets around the assignments are added here, but from and returning must bring theirs.
  // A missing FROM is "[]", while a missing WHERE is nil.
  return doc("{variant: \"Update\", table: \"t\", assignments: [" + assignments + "], from: " + from +
             ", selection: " + selection + ", returning: " + returning + "}");
}
std::string del(const std::string& using_list, const std::string& selection, const std::string& returning = "[]") {
  // The USING items arrive with their brackets, as FROM does for update. Passing a bare table_item
  // would leave the list brackets out of the expected text.
  return doc("{variant: \"Delete\", table: \"t\", using: " + using_list + ", selection: " + selection +
             ", returning: " + returning + "}");
}

// A comma between FROM or USING items becomes a join of type "Cross" with condition nil, and JOIN
// with ON becomes "Inner" with its condition. In both cases the outer list holds one element, so
// DELETE FROM t USING s, u gives one Join record and not two tables.
INSTANTIATE_TEST_SUITE_P(
    UpdateDelete, DmlDocuments,
    ::testing::Values(
        Case{"UPDATE t SET a = 1", update(set("a", num("1")), "[]", "nil")},
        Case{"UPDATE t SET a = 1, b = b + 1 WHERE t.id = 3",
             update(set("a", num("1")) + ", " + set("b", bin(col("b"), "Add", num("1"))), "[]",
                    bin(col("t", "id"), "Eq", num("3")))},
        Case{"UPDATE t SET a = NULL WHERE a IS NOT NULL",
             update(set("a", "{kind: {variant: \"Literal\", literal: {variant: \"Null\"}}}"), "[]",
                    "{kind: {variant: \"IsNull\", expr: " + col("a") + ", negated: true}}")},
        Case{"UPDATE t SET a = 1, b = b + 1 FROM s WHERE t.id = s.id RETURNING a",
             update(set("a", num("1")) + ", " + set("b", bin(col("b"), "Add", num("1"))), "[" + table_item("s") + "]",
                    bin(col("t", "id"), "Eq", col("s", "id")), "[" + expr_item(col("a")) + "]")},
        // A FROM list is one FROM item: the join the list folds into.
        Case{"UPDATE t SET a = s.a FROM s AS x JOIN u ON x.id = u.id",
             update(set("a", col("s", "a")),
                    "[{variant: \"Join\", left: " + table_item("s", "\"x\"") + ", right: " + table_item("u") +
                        ", join_type: \"Inner\", condition: " + bin(col("x", "id"), "Eq", col("u", "id")) +
                        ", using: nil, natural: false}]",
                    "nil")},
        Case{"UPDATE t SET a = 1 RETURNING *", update(set("a", num("1")), "[]", "nil", "[" + kWildcard + "]")},
        Case{"DELETE FROM t", del("[]", "nil")},
        Case{"DELETE FROM t USING s, u WHERE t.id = s.id",
             del("[{variant: \"Join\", left: " + table_item("s") + ", right: " + table_item("u") +
                     ", join_type: \"Cross\", condition: nil, using: nil, natural: false}]",
                 bin(col("t", "id"), "Eq", col("s", "id")))},
        Case{"DELETE FROM t USING s RETURNING a", del("[" + table_item("s") + "]", "nil", "[" + expr_item(col("a")) + "]")},
        Case{"DELETE FROM t RETURNING *, t.*",
             del("[]", "nil", "[" + kWildcard + ", {variant: \"QualifiedWildcard\", table: \"t\"}]")},
        Case{"DELETE FROM t WHERE a = 1", del("[]", bin(col("a"), "Eq", num("1")))}));

// Each UPDATE assignment is written with the UPDATE token's span.
TEST(DmlSpans, UpdateAssignmentsCarryTheUpdateToken) {
  const std::string at_update = "span: {start: {line: 2, column: 1}, end: {line: 2, column: 6}}";
  // The UPDATE span is expected three times: on the assignment, on the Update record and on the
  // statement around it. Only the value 1 has a position of its own, at column 18.
  EXPECT_EQ(document_text("\nUPDATE t SET a = 1", true),
            "[{kind: {variant: \"Update\", table: \"t\", assignments: [{column: \"a\", value: {kind: {variant: "
            "\"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 2, column: 18}, end: "
            "{line: 2, column: 18}}}, " +
                at_update + "}], from: [], selection: nil, returning: [], " + at_update + "}, " + at_update + "}]");
}

// An alias fails differently in the two statements. UPDATE still needs SET, so the error names
// tkSet. DELETE FROM t is complete at that point, so AS is judged as the start of a new statement.
INSTANTIATE_TEST_SUITE_P(
    UpdateDelete, DmlErrors,
    ::testing::Values(
        Case{"UPDATE SET a = 1", error_at(8, "expected table name", "tkSet 'SET'")},
        // No alias may follow the table name.
        Case{"UPDATE t AS x SET a = 1", error_at(10, "expected tkSet", "tkAs 'AS'")},
        Case{"UPDATE t x SET a = 1", error_at(10, "expected tkSet", "tkIdent 'x'")},
        Case{"UPDATE t SET = 1", error_at(14, "expected column name", "tkEq '='")},
        Case{"UPDATE t SET a 1", error_at(16, "expected tkEq", "tkInteger '1'")},
        Case{"UPDATE t SET a = 1,", error_at(20, "expected column name", "tkEof ''")},
        Case{"UPDATE t SET a = 1 WHERE", error_at(25, "unexpected token in expression", "tkEof ''")},
        // Clauses are taken in their order only: the FROM after WHERE starts
        // the next statement.
        Case{"UPDATE t SET a = 1 WHERE b = 2 FROM s", error_at(32, kStatementExpected, "tkFrom 'FROM'")},
        Case{"DELETE t WHERE a = 1", error_at(8, "expected tkFrom", "tkIdent 't'")},
        Case{"DELETE FROM WHERE a = 1", error_at(13, "expected table name", "tkWhere 'WHERE'")},
        Case{"DELETE FROM t AS x", error_at(15, kStatementExpected, "tkAs 'AS'")}));

// ---------------------------------------------------------------- MERGE

constexpr std::string_view kMergeHead = "MERGE INTO t USING s ON t.id = s.id ";

// The head is 36 characters long, including its last space, so the clauses start at column 37.
// Expected columns are 36 plus the position within the clause: in "WHEN MATCHED DELETE" the DELETE
// is at 14 and is reported at 50. Changing the head shifts the column expectations of the cases
// built with it.
std::string merge(std::string_view clauses) { return std::string(kMergeHead) + std::string(clauses); }

// Each WHEN clause is a node with its own token's span, and its span-less children take that one
// and not the MERGE keyword's. In the second case the clauses sit at 37, 88 and 113, and the
// inserted column names id and v show 37 to 40. The tag is normalised: lower-case "matched" still
// prints as MATCHED.
INSTANTIATE_TEST_SUITE_P(
    Merge, DmlTrees,
    ::testing::Values(
        // The AND condition is held outside the children, so span filling
        // leaves its operator node empty.
        Case{merge("WHEN MATCHED AND s.v > 0 THEN UPDATE SET v = s.v"),
             "(Merge (Identifier \"t\")@1:12-1:12 (Identifier \"s\")@1:20-1:20 (BinaryOp opEq (ColumnRef (Identifier "
             "\"t\")@1:25-1:25 "
             "(Identifier \"id\")@1:27-1:28)@1:25-1:25 (ColumnRef (Identifier \"s\")@1:32-1:32 (Identifier "
             "\"id\")@1:34-1:35)@1:32-1:32)@1:1-1:5 "
             "(MergeWhen (ExprList (BinaryOp opEq (Identifier \"v\")@1:78-1:78 (ColumnRef (Identifier \"s\")@1:82-1:82 "
             "(Identifier \"v\")@1:84-1:84)@1:82-1:82)@1:37-1:40)@1:37-1:40 tag=\"MATCHED\" detail=\"UPDATE\" "
             "condition=(BinaryOp opGt (ColumnRef (Identifier \"s\")@1:54-1:54 (Identifier \"v\")@1:56-1:56)@1:54-1:54 "
             "(IntLit 0)@1:60-1:60)@0:0-0:0)@1:37-1:40)@1:1-1:5"},
        Case{merge("WHEN NOT MATCHED THEN INSERT (id, v) VALUES (1, 2) WHEN matched THEN DELETE "
                   "WHEN MATCHED THEN do NOTHING"),
             "(Merge (Identifier \"t\")@1:12-1:12 (Identifier \"s\")@1:20-1:20 (BinaryOp opEq (ColumnRef (Identifier "
             "\"t\")@1:25-1:25 "
             "(Identifier \"id\")@1:27-1:28)@1:25-1:25 (ColumnRef (Identifier \"s\")@1:32-1:32 (Identifier "
             "\"id\")@1:34-1:35)@1:32-1:32)@1:1-1:5 "
             "(MergeWhen (ColumnList (Identifier \"id\")@1:37-1:40 (Identifier \"v\")@1:37-1:40)@1:37-1:40 "
             "(ExprList (IntLit 1)@1:82-1:82 (IntLit 2)@1:85-1:85)@1:37-1:40 tag=\"NOT MATCHED\" "
             "detail=\"INSERT\")@1:37-1:40 "
             "(MergeWhen tag=\"MATCHED\" detail=\"DELETE\")@1:88-1:91 (MergeWhen tag=\"MATCHED\" "
             "detail=\"NOTHING\")@1:113-1:116)@1:1-1:5"}));

std::string merge_doc(const std::string& clauses, const std::string& returning = "[]") {
  // Target, source and join condition are fixed to match kMergeHead, so the two have to be changed
  // together. The brackets around clauses are added here; those around returning are not.
  return doc("{variant: \"Merge\", target: " + table_item("t") + ", source: " + table_item("s") +
             ", on: " + bin(col("t", "id"), "Eq", col("s", "id")) + ", clauses: [" + clauses +
             "], returning: " + returning + "}");
}
std::string clause(bool matched, const std::string& condition, const std::string& action) {
  // The tree's tag text becomes a boolean in the document: NOT MATCHED is matched: false. The
  // condition is the AND part after MATCHED, or nil when there is none.
  return std::string("{matched: ") + (matched ? "true" : "false") + ", condition: " + condition +
         ", action: " + action + "}";
}
const std::string kDeleteAction = "{variant: \"Delete\"}";
const std::string kDoNothing = "{variant: \"DoNothing\"}";
std::string insert_action(const std::string& columns, const std::string& values) {
  // The values form one flat list, since a MERGE inserts a single row, unlike the list of rows in
  // insert_values. The brackets around values are added here, but columns must bring theirs, and
  // "[]" stands for an absent column list.
  return "{variant: \"Insert\", columns: " + columns + ", values: [" + values + "]}";
}

// The condition after AND may be a bare column such as s.deleted; no comparison is demanded.
// RETURNING follows the last clause and belongs to the whole MERGE, so it appears beside the
// clause list and not inside a clause.
INSTANTIATE_TEST_SUITE_P(
    Merge, DmlDocuments,
    ::testing::Values(
        Case{merge("WHEN MATCHED AND s.deleted THEN DELETE"),
             merge_doc(clause(true, col("s", "deleted"), kDeleteAction))},
        Case{merge("WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)"),
             merge_doc(clause(false, "nil", insert_action("[]", col("s", "id") + ", " + col("s", "v"))))},
        Case{merge("WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v)"),
             merge_doc(clause(false, "nil", insert_action("[\"id\", \"v\"]", col("s", "id") + ", " + col("s", "v"))))},
        Case{merge("WHEN MATCHED THEN DO NOTHING"), merge_doc(clause(true, "nil", kDoNothing))},
        Case{merge("WHEN MATCHED THEN UPDATE SET v = s.v, w = 1 RETURNING *"),
             merge_doc(clause(true, "nil",
                              "{variant: \"Update\", assignments: [" + set("v", col("s", "v")) + ", " +
                                  set("w", num("1")) + "]}"),
                       "[" + kWildcard + "]")},
        // Clauses stay in text order, and their combination is not checked.
        Case{merge("WHEN MATCHED THEN INSERT VALUES (1) WHEN NOT MATCHED AND a > 0 THEN UPDATE SET a = 1 "
                   "WHEN MATCHED THEN DELETE WHEN MATCHED THEN DELETE"),
             merge_doc(clause(true, "nil", insert_action("[]", num("1"))) + ", " +
                       clause(false, bin(col("a"), "Gt", num("0")),
                              "{variant: \"Update\", assignments: [" + set("a", num("1")) + "]}") +
                       ", " + clause(true, "nil", kDeleteAction) + ", " + clause(true, "nil", kDeleteAction))}));

// Target and source are written as full FROM records, unlike the plain table string of INSERT,
// UPDATE and DELETE. That leaves room for an alias on the target and for a subquery as the source,
// whose record is the one the inner SELECT has on its own.
TEST(DmlMergeSources, FromItemsAreWrittenInFullForm) {
  EXPECT_EQ(
      document_text("merge into T as x using (select 1 as id) s on x.id = s.id "
                    "when matched then delete returning x.id k"),
      doc("{variant: \"Merge\", target: " + table_item("T", "\"x\"") + ", source: {variant: \"Derived\", subquery: " +
          query_record("select 1 as id") + ", alias: \"s\", columns: [], lateral: false}, on: " +
          bin(col("x", "id"), "Eq", col("s", "id")) + ", clauses: [" + clause(true, "nil", kDeleteAction) +
          "], returning: [" + expr_item(col("x", "id"), "\"k\"") + "]}"));
}

// A missing first WHEN has a message of its own, reported at whatever stands there, be it the end
// of the input or a semicolon. NOT is optional, but MATCHED is required after it, so "WHEN NOT
// THEN" fails at the THEN.
INSTANTIATE_TEST_SUITE_P(
    Merge, DmlErrors,
    ::testing::Values(
        Case{"MERGE t USING s ON 1 WHEN MATCHED THEN DELETE", error_at(7, "expected tkInto", "tkIdent 't'")},
        Case{"MERGE INTO t ON t.id = s.id WHEN MATCHED THEN DELETE", error_at(14, "expected tkUsing", "tkOn 'ON'")},
        Case{"MERGE INTO t USING s WHEN MATCHED THEN DELETE", error_at(22, "expected tkOn", "tkWhen 'WHEN'")},
        Case{merge(""), error_at(37, "MERGE requires at least one WHEN clause", "tkEof ''")},
        Case{merge("; SELECT 1"), error_at(37, "MERGE requires at least one WHEN clause", "tkSemicolon ';'")},
        Case{merge("WHEN THEN DELETE"), error_at(42, "expected MATCHED", "tkThen 'THEN'")},
        Case{merge("WHEN NOT THEN DELETE"), error_at(46, "expected MATCHED", "tkThen 'THEN'")},
        Case{merge("WHEN MATCHED DELETE"), error_at(50, "expected tkThen", "tkDelete 'DELETE'")},
        // BY SOURCE / BY TARGET are not part of the grammar.
        Case{merge("WHEN MATCHED BY SOURCE THEN DELETE"), error_at(50, "expected tkThen", "tkBy 'BY'")},
        Case{merge("WHEN MATCHED THEN UPSERT"),
             error_at(55, "expected UPDATE, DELETE, INSERT, or DO NOTHING in MERGE", "tkIdent 'UPSERT'")},
        Case{merge("WHEN MATCHED THEN"),
             error_at(54, "expected UPDATE, DELETE, INSERT, or DO NOTHING in MERGE", "tkEof ''")},
        Case{merge("WHEN MATCHED THEN DO UPDATE"), error_at(58, "expected NOTHING", "tkUpdate 'UPDATE'")},
        Case{merge("WHEN MATCHED THEN UPDATE v = 1"), error_at(62, "expected tkSet", "tkIdent 'v'")},
        Case{merge("WHEN MATCHED THEN UPDATE SET v 1"), error_at(68, "expected tkEq", "tkInteger '1'")},
        Case{merge("WHEN NOT MATCHED THEN INSERT (id,) VALUES (1)"),
             error_at(70, "expected MERGE INSERT column", "tkRParen ')'")},
        Case{merge("WHEN NOT MATCHED THEN INSERT (id) (1)"), error_at(71, "expected tkValues", "tkLParen '('")},
        Case{merge("WHEN NOT MATCHED THEN INSERT DEFAULT VALUES"),
             error_at(66, "expected tkValues", "tkDefault 'DEFAULT'")},
        Case{merge("WHEN NOT MATCHED THEN INSERT VALUES 1"), error_at(73, "expected tkLParen", "tkInteger '1'")},
        Case{merge("WHEN NOT MATCHED THEN INSERT VALUES (1"), error_at(75, "expected tkRParen", "tkEof ''")},
        Case{merge("WHEN NOT MATCHED THEN INSERT VALUES ()"),
             error_at(74, "unexpected token in expression", "tkRParen ')'")},
        // Target and source are single FROM items, never joins.
        Case{"MERGE INTO t JOIN u ON 1 = 1 USING s ON 1 = 1 WHEN MATCHED THEN DELETE",
             error_at(14, "expected tkUsing", "tkJoin 'JOIN'")},
        Case{"MERGE INTO t USING s, u ON 1 = 1 WHEN MATCHED THEN DELETE", error_at(21, "expected tkOn", "tkComma ','")},
        // One row only: the comma after it begins the next statement.
        Case{merge("WHEN NOT MATCHED THEN INSERT VALUES (1), (2)"), error_at(76, kStatementExpected, "tkComma ','")}));

// ---------------------------------------------------------------- COPY

std::string copy_table(const std::string& columns, const std::string& direction, const std::string& target,
                       const std::string& options = "[]", const std::string& name = "t") {
  // The direction is spelled "From" or "To" in the document and FROM or TO in the tree dump.
  // Columns and options bring their own brackets, and both are empty lists when absent, never nil.
  // The name comes last so that the usual table t can be left out.
  return doc("{variant: \"Copy\", source: {variant: \"Table\", name: \"" + name + "\", columns: " + columns +
             "}, direction: \"" + direction + "\", target: " + target + ", options: " + options + "}");
}
std::string file(const std::string& path) { return "{variant: \"File\", path: \"" + path + "\"}"; }
// Both parts are strings, even for numbers and true or false. The expected text has to be in upper
// case, because the parser upper-cases the name and the value: skip 1 becomes option("SKIP", "1").
std::string option(const std::string& name, const std::string& value) {
  return "{name: \"" + name + "\", value: \"" + value + "\"}";
}
const std::string kStdin = "{variant: \"Stdin\"}";
const std::string kStdout = "{variant: \"Stdout\"}";

// The columns and options are attributes of the Copy node, not child nodes, so they have no spans
// in the dump. A file path is held in detail with target FILE, while STDOUT needs only the target.
INSTANTIATE_TEST_SUITE_P(
    Copy, DmlTrees,
    ::testing::Values(
        Case{"COPY t (a, b) FROM 'data.csv' WITH (FORMAT csv, HEADER)",
             "(Copy (Identifier \"t\")@1:6-1:6 columns=[a,b] detail=\"data.csv\" direction=\"FROM\" target=\"FILE\" "
             "options=[FORMAT=CSV,HEADER=TRUE])@1:1-1:4"},
        Case{"copy \"My T\" to Stdout",
             "(Copy (Identifier \"My T\")@1:6-1:11 direction=\"TO\" target=\"STDOUT\")@1:1-1:4"}));

// An option without a value is written as "TRUE", which keeps it apart from an explicit empty
// string: HEADER gives "TRUE" but quote '' gives "". Repeated options are both kept, in order. The
// tree dump joins name and value with "=", so the cases with "=" inside quotes pin that the
// document still splits them at the right place. The last case holds two statements and is written
// out in full, since doc wraps only one.
INSTANTIATE_TEST_SUITE_P(
    Copy, DmlDocuments,
    ::testing::Values(
        Case{"COPY t TO STDOUT", copy_table("[]", "To", kStdout)},
        Case{"COPY t (a, b) FROM 'data.csv' WITH (FORMAT csv, HEADER)",
             copy_table("[\"a\", \"b\"]", "From", file("data.csv"),
                        "[" + option("FORMAT", "CSV") + ", " + option("HEADER", "TRUE") + "]")},
        Case{"COPY t FROM stdin", copy_table("[]", "From", kStdin)},
        // Direction and target are not checked against each other.
        Case{"COPY t FROM STDOUT", copy_table("[]", "From", kStdout)},
        Case{"COPY t TO stdin", copy_table("[]", "To", kStdin)},
        Case{"COPY t TO ''", copy_table("[]", "To", file(""))},
        Case{"COPY t TO 'it''s.csv'", copy_table("[]", "To", file("it's.csv"))},
        // A value is one token of any kind, upper-cased: strings keep their
        // content, keywords and numbers their text.
        Case{"COPY t FROM 'f' WITH (DELIMITER 'x', header false, skip 1, quote '')",
             copy_table("[]", "From", file("f"),
                        "[" + option("DELIMITER", "X") + ", " + option("HEADER", "FALSE") + ", " +
                            option("SKIP", "1") + ", " + option("QUOTE", "") + "]")},
        Case{"COPY t FROM 'f' (FORMAT parquet)",
             copy_table("[]", "From", file("f"), "[" + option("FORMAT", "PARQUET") + "]")},
        // A quoted name keeps an "=" inside it; so does a quoted value.
        Case{"COPY t FROM 'f' (\"a=b\" 'c=d', e '=')",
             copy_table("[]", "From", file("f"), "[" + option("A=B", "C=D") + ", " + option("E", "=") + "]")},
        Case{"COPY t FROM 'f' (FORMAT csv, FORMAT json)",
             copy_table("[]", "From", file("f"),
                        "[" + option("FORMAT", "CSV") + ", " + option("FORMAT", "JSON") + "]")},
        // WITH alone brings no options.
        Case{"COPY t FROM 'f' WITH", copy_table("[]", "From", file("f"))},
        Case{"COPY t FROM 'f' WITH; COPY t TO STDOUT",
             "[{kind: {variant: \"Copy\", source: {variant: \"Table\", name: \"t\", columns: []}, direction: \"From\", "
             "target: " + file("f") + ", options: []}}, {kind: {variant: \"Copy\", source: {variant: \"Table\", name: "
             "\"t\", columns: []}, direction: \"To\", target: " + kStdout + ", options: []}}]"}));

// The key is query whatever kind of query it holds, unlike an INSERT source, where a SELECT goes
// under select. No options are passed in, so the helper suits only statements without them.
std::string copy_query(const std::string& record, const std::string& direction, const std::string& target) {
  return doc("{variant: \"Copy\", source: {variant: \"Query\", query: " + record + "}, direction: \"" + direction +
             "\", target: " + target + ", options: []}");
}

// The parentheses belong to COPY and do not show in the record, so the expected query is parsed
// without them. SELECT, VALUES and WITH are the three accepted openings.
TEST(DmlCopySources, QueriesAreWrittenAsTheirOwnRecords) {
  EXPECT_EQ(document_text("COPY (SELECT * FROM t) TO 'out.csv'"),
            copy_query(query_record("SELECT * FROM t"), "To", file("out.csv")));
  EXPECT_EQ(document_text("COPY (VALUES (1)) TO STDOUT"), copy_query(query_record("VALUES (1)"), "To", kStdout));
  EXPECT_EQ(document_text("COPY (WITH c AS (SELECT 1) SELECT * FROM c) TO STDOUT"),
            copy_query(query_record("WITH c AS (SELECT 1) SELECT * FROM c"), "To", kStdout));
}

// An option name followed by the end of input counts as an option without a value, so "(FORMAT" is
// reported for its missing parenthesis and not for a missing value. WITH without a parenthesis
// completes the COPY, which is why the FORMAT after it is judged as the start of a new statement.
INSTANTIATE_TEST_SUITE_P(
    Copy, DmlErrors,
    ::testing::Values(
        Case{"COPY (DELETE FROM t) TO STDOUT",
             error_at(7, "expected SELECT, VALUES, or WITH query", "tkDelete 'DELETE'")},
        Case{"COPY () TO STDOUT", error_at(7, "expected SELECT, VALUES, or WITH query", "tkRParen ')'")},
        Case{"COPY (SELECT 1 TO STDOUT", error_at(16, "expected tkRParen", "tkTo 'TO'")},
        Case{"COPY FROM 'f'", error_at(6, "expected COPY table name", "tkFrom 'FROM'")},
        Case{"COPY", error_at(5, "expected COPY table name", "tkEof ''")},
        Case{"COPY t (a,) FROM 'f'", error_at(11, "expected COPY column", "tkRParen ')'")},
        Case{"COPY t (a FROM 'f'", error_at(11, "expected tkRParen", "tkFrom 'FROM'")},
        Case{"COPY t INTO 'f'", error_at(8, "expected FROM or TO in COPY", "tkInto 'INTO'")},
        Case{"COPY t", error_at(7, "expected FROM or TO in COPY", "tkEof ''")},
        Case{"COPY t TO stderr", error_at(11, "expected file path, STDIN, or STDOUT in COPY", "tkIdent 'stderr'")},
        // A path is a string literal, never a quoted identifier.
        Case{"COPY t TO \"out.csv\"",
             error_at(11, "expected file path, STDIN, or STDOUT in COPY", "tkIdent 'out.csv'")},
        Case{"COPY t FROM 'f' ()", error_at(18, "expected COPY option", "tkRParen ')'")},
        // NULL and DEFAULT are keywords, not names.
        Case{"COPY t FROM 'f' (NULL 'x')", error_at(18, "expected COPY option", "tkNull 'NULL'")},
        Case{"COPY t FROM 'f' (DEFAULT 'x')", error_at(18, "expected COPY option", "tkDefault 'DEFAULT'")},
        Case{"COPY t FROM 'f' (FORMAT csv,)", error_at(29, "expected COPY option", "tkRParen ')'")},
        // "=" is taken as the value, and csv then stands where "," or ")" must.
        Case{"COPY t FROM 'f' (FORMAT = csv)", error_at(27, "expected tkRParen", "tkIdent 'csv'")},
        Case{"COPY t FROM 'f' (FORMAT csv", error_at(28, "expected tkRParen", "tkEof ''")},
        Case{"COPY t FROM 'f' (FORMAT", error_at(24, "expected tkRParen", "tkEof ''")},
        Case{"COPY t FROM 'f' WITH FORMAT csv", error_at(22, kStatementExpected, "tkIdent 'FORMAT'")}));

// ---------------------------------------------------------------- spans and nesting

TEST(DmlSpans, MergeClausesCarryTheirWhenToken) {
  const std::string text = document_text(merge("WHEN MATCHED THEN UPDATE SET v = 1"), true);
  // The clause comes right after the 36 characters of the MERGE head, so its WHEN covers columns
  // 37 to 40.
  const std::string at_when = "span: {start: {line: 1, column: 37}, end: {line: 1, column: 40}}";
  // Only the middle of the document matters here, so it is searched for as a fragment. The first
  // WHEN span closes the assignment and the second closes the clause. The value stands at position
  // 34 of the clause, which is column 70 of the statement.
  EXPECT_NE(text.find("{column: \"v\", value: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: "
                      "\"1\"}}, span: {start: {line: 1, column: 70}, end: {line: 1, column: 70}}}, " +
                      at_when + "}]}, " + at_when + "}]"),
            std::string::npos)
      << text;
  // The end of the document shows that the MERGE record and its statement keep the MERGE token's
  // span, columns 1 to 5, even though the clauses inside them have another.
  EXPECT_TRUE(text.ends_with("returning: [], span: {start: {line: 1, column: 1}, end: {line: 1, column: 5}}}, "
                             "span: {start: {line: 1, column: 1}, end: {line: 1, column: 5}}}]"))
      << text;
}

TEST(DmlSpans, StatementsSpanTheirKeyword) {
  auto statement_span = [](std::string_view sql) {
    const std::string text = document_text(sql, true);
    // The statement's own span is written last, after its kind record, so the last match is the
    // outermost one. Searching from the front could stop at the span of an inner expression.
    const std::size_t at = text.rfind("}, span: ");
    // Adding 3 skips the "}, " and keeps the text from "span: " onwards. If there is no span, as
    // in an error text, the whole text is returned so that the failed comparison shows it.
    return at == std::string::npos ? text : text.substr(at + 3);
  };
  // The leading blanks count towards the column but are not part of the span: two spaces put
  // DELETE at columns 3 to 8. The span ends with the keyword and not with the statement.
  EXPECT_EQ(statement_span("  DELETE FROM t WHERE a = 1"),
            "span: {start: {line: 1, column: 3}, end: {line: 1, column: 8}}}]");
  EXPECT_EQ(statement_span("copy t to stdout (format csv)"),
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 4}}}]");
  EXPECT_EQ(statement_span("\n\n  Merge INTO t USING s ON 1 = 1 WHEN MATCHED THEN DELETE"),
            "span: {start: {line: 3, column: 3}, end: {line: 3, column: 7}}}]");
}

std::string nested_select(std::size_t depth) {
  // nested_select(3) gives "SELECT (((1)))", and a depth of 0 gives "SELECT 1" with no
  // parentheses.
  return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

// The deepest parenthesised expression a SELECT statement takes.
std::size_t deepest_select() {
  // The loop tries one level more than the count so far, so the count is the last depth that
  // parsed. It stops at the first refusal, and the bound of 1000 ends the search even if the
  // parser never refuses.
  std::size_t depth = 0;
  while (depth < 1000 && testing::parse_sql(nested_select(depth + 1)).ok) ++depth;
  return depth;
}

// An INSERT's query counts one level of nesting of its own; a COPY's does not.
TEST(DmlNesting, InsertQueryTakesALevelAndCopyQueryDoesNot) {
  // The depth is measured instead of written down, because the number of parentheses that fit
  // depends on how many levels the SELECT around them uses. The checks below then need only the
  // difference of one level.
  const std::size_t deepest = deepest_select();
  // A result near zero would mean that the probe itself had failed, and for 0 the subtraction
  // below would wrap around. ASSERT stops the test before that can happen.
  ASSERT_GT(deepest, 10u);
  // Reaching 1000 would mean that the search ended at its own bound and not at the parser's limit,
  // and the comparison of INSERT with COPY would then prove nothing.
  ASSERT_LT(deepest, 1000u);
  EXPECT_TRUE(testing::parse_sql("INSERT INTO t " + nested_select(deepest - 1)).ok);
  // The same SELECT parses on its own at this depth, so the refusal comes from the level that
  // INSERT adds. The message has no line or column, so it is written out in full and not built
  // with error_at.
  EXPECT_EQ(document_text("INSERT INTO t " + nested_select(deepest)),
            "error: maximum SQL syntactic nesting depth of 128 exceeded");
  // COPY takes the deepest SELECT unchanged, which shows that neither the statement nor its own
  // pair of parentheses uses up a level.
  EXPECT_TRUE(testing::parse_sql("COPY (" + nested_select(deepest) + ") TO STDOUT").ok);
}

}  // namespace
}  // namespace quivel_parser
