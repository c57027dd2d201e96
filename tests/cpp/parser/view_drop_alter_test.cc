// CREATE VIEW, the DROP family, TRUNCATE, ALTER TABLE and ALTER SEQUENCE:
// text to document, text to node tree, and the messages of rejected text.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "parse_util.h"
#include "parser/document.h"
#include "parser/fault.h"
#include "parser/node_dump.h"
#include "parser/parser.h"

namespace quivel_parser {
namespace {

using testing::document_text;
using testing::Case;
using testing::error_at;
using testing::kStatementExpected;

// Passes true so that nodes are printed with their positions as @line:column-line:column. The tree
// tests below depend on this, since many of them check which token a node took its span from.
std::string tree(std::string_view sql) { return testing::tree(sql, true); }


// Adds the quotes but escapes nothing, so the text must hold no quote or backslash. For a quoted
// SQL name, pass the name without its SQL quotes: "My View" is given as My View.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Builds one statement map without the list brackets around it, so that a case with several
// statements can join the maps with ", " and bracket them once. The order of the entries matters,
// because the results are compared as text.
std::string drop(std::string_view variant, bool if_exists, std::string_view name) {
  return "{kind: {variant: " + quoted(variant) + ", if_exists: " + (if_exists ? "true" : "false") +
         ", name: " + quoted(name) + "}}";
}

// Unlike drop(), this returns the whole document, brackets included, so it fits cases with a
// single statement. The action is pasted in as it stands and must be a complete map. The if_exists
// argument is the table's own flag; a flag on a dropped or added column belongs inside the action
// text.
std::string alter(std::string_view table, std::string_view action, bool if_exists = false) {
  // The std::string around the conditional is needed here: both its neighbours to the left are
  // plain literals, and two character pointers can't be added. In drop() the call to quoted() has
  // already made the left side a string.
  return "[{kind: {variant: \"AlterTable\", if_exists: " + std::string(if_exists ? "true" : "false") +
         ", name: " + quoted(table) + ", action: " + std::string(action) + "}}]";
}

// Gives the middle layer of a column change: the result goes to alter() as its action, and the
// action passed in here is the inner one, such as SetNotNull. That is why "action" appears twice
// in the expected text.
std::string alter_column(std::string_view column, std::string_view action) {
  return "{variant: \"AlterColumn\", name: " + quoted(column) + ", action: " + std::string(action) + "}";
}

// A column definition record; `constraints` is the inside of its list.
std::string column(std::string_view name, std::string_view type_variant, std::string_view constraints = "") {
  // With no constraints the list comes out as [], not nil. Only a bare variant fits in data_type,
  // so a type that carries parameters, as Decimal does with precision and scale, has to be written
  // out by hand.
  return "{name: " + quoted(name) + ", data_type: {variant: " + quoted(type_variant) + "}, constraints: [" +
         std::string(constraints) + "]}";
}

// For SQL in which one statement is complete and the next token can't start another. The line is
// fixed at 1, so the SQL must be on one line. In "DROP TABLE t CASCADE" the first 13 characters
// are used up by a valid DROP, so the error is at column 14 and names CASCADE as the token found.
std::string statement_error(int column, std::string_view got) {
  return "error: Parse error at line 1, col " + std::to_string(column) +
         ": expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, INSERT, UPDATE, DELETE, MERGE, COPY, "
         "CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, SET TRANSACTION, COMMIT, ROLLBACK, "
         "SAVEPOINT, RELEASE) (got " +
         std::string(got) + ")";
}


// The statement map for SELECT 1 without list brackets, so that it can stand as the query entry of
// a view. It lists the empty and nil clauses too, so a new entry in the Select record has to be
// added here as well.
constexpr std::string_view kSelectOne =
    "{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: {kind: "
    "{variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}}, alias: nil}], from: [], selection: nil, "
    "group_by: nil, having: nil, windows: [], qualify: nil, set_operations: [], order_by: [], limit: nil, offset: "
    "nil, limit_with_ties: false}}";

// One statement map: {kind: CreateView record}.
std::string view(bool if_not_exists, std::string_view name, std::string_view columns, std::string_view query) {
  // The columns argument is the inside of the list and must already carry its quotes, as in
  // "\"a\", \"B c\"". The query is a complete statement map. As in drop(), the outer brackets are
  // left to the caller, so two views can share one document.
  return "{kind: {variant: \"CreateView\", if_not_exists: " + std::string(if_not_exists ? "true" : "false") +
         ", name: " + quoted(name) + ", columns: [" + std::string(columns) + "], query: " + std::string(query) +
         "}}";
}



// One fixture serves accepted and rejected SQL alike, because the expected text is either a
// document or an error line. It holds no state, so the order of the cases doesn't matter.
class ViewDropAlterDocuments : public ::testing::TestWithParam<Case> {};

// Compares the full text, so a missing entry, a changed order or a nil in place of an empty list
// fails the case. The SQL is added to the failure message because the generated test names carry
// just an index.
TEST_P(ViewDropAlterDocuments, Golden) {
  EXPECT_EQ(document_text(GetParam().sql), GetParam().expected) << GetParam().sql;
}

// Columns count from 1, and the end of input is reported one past the last character: "DROP" fails
// at column 5. An unquoted IF commits the parser to the clause, so "DROP TABLE IF t" isn't a table
// named IF but an error at t, column 15, where EXISTS was due. Not every keyword is refused as a
// name: begin is accepted, select is not.
INSTANTIATE_TEST_SUITE_P(
    Drop, ViewDropAlterDocuments,
    ::testing::Values(
        Case{"DROP TABLE IF EXISTS t", "[" + drop("DropTable", true, "t") + "]"},
        Case{"DROP TABLE t", "[" + drop("DropTable", false, "t") + "]"},
        Case{"drop view v", "[" + drop("DropView", false, "v") + "]"},
        Case{"DROP View if exists v", "[" + drop("DropView", true, "v") + "]"},
        Case{"DROP INDEX IF EXISTS idx", "[" + drop("DropIndex", true, "idx") + "]"},
        Case{"DROP INDEX idx", "[" + drop("DropIndex", false, "idx") + "]"},
        Case{"DROP SEQUENCE IF EXISTS s", "[" + drop("DropSequence", true, "s") + "]"},
        Case{"drop Sequence s", "[" + drop("DropSequence", false, "s") + "]"},
        // A quoted name spelled like the clause is a name, for every member.
        Case{"DROP TABLE \"IF EXISTS\"", "[" + drop("DropTable", false, "IF EXISTS") + "]"},
        Case{"DROP TABLE IF EXISTS \"IF EXISTS\"", "[" + drop("DropTable", true, "IF EXISTS") + "]"},
        Case{"DROP VIEW \"IF EXISTS\"", "[" + drop("DropView", false, "IF EXISTS") + "]"},
        Case{"DROP INDEX \"IF EXISTS\"", "[" + drop("DropIndex", false, "IF EXISTS") + "]"},
        Case{"DROP SEQUENCE \"IF EXISTS\"", "[" + drop("DropSequence", false, "IF EXISTS") + "]"},
        Case{"DROP SEQUENCE IF EXISTS \"IF EXISTS\"", "[" + drop("DropSequence", true, "IF EXISTS") + "]"},
        Case{"DROP VIEW \"My View\"", "[" + drop("DropView", false, "My View") + "]"},
        Case{"DROP TABLE begin", "[" + drop("DropTable", false, "begin") + "]"},
        // One name per statement; the next statement needs no separator.
        Case{"DROP TABLE a DROP VIEW b; drop index c",
             "[" + drop("DropTable", false, "a") + ", " + drop("DropView", false, "b") + ", " +
                 drop("DropIndex", false, "c") + "]"},
        Case{"DROP TABLE t CASCADE", statement_error(14, "tkIdent 'CASCADE'")},
        Case{"DROP TABLE a, b", statement_error(13, "tkComma ','")},
        Case{"DROP SCHEMA s", error_at(6, "expected TABLE, VIEW, INDEX, or SEQUENCE after DROP", "tkIdent 'SCHEMA'")},
        Case{"DROP IF EXISTS t", error_at(6, "expected TABLE, VIEW, INDEX, or SEQUENCE after DROP", "tkIf 'IF'")},
        Case{"DROP", error_at(5, "expected TABLE, VIEW, INDEX, or SEQUENCE after DROP", "tkEof ''")},
        Case{"DROP VIEW IF NOT EXISTS v", error_at(14, "expected tkExists", "tkNot 'NOT'")},
        Case{"DROP TABLE IF t", error_at(15, "expected tkExists", "tkIdent 't'")},
        Case{"DROP TABLE", error_at(11, "expected table name", "tkEof ''")},
        Case{"DROP TABLE select", error_at(12, "expected table name", "tkSelect 'select'")},
        Case{"DROP VIEW IF EXISTS", error_at(20, "expected view name", "tkEof ''")},
        Case{"DROP INDEX 5", error_at(12, "expected index name", "tkInteger '5'")},
        Case{"DROP SEQUENCE 'x'", error_at(15, "expected sequence name", "tkString 'x'")}));

// TABLE is optional and leaves no trace in the document. TRUNCATE has no IF EXISTS clause and its
// record has no such flag, so an unquoted IF is rejected where the name belongs: in "TRUNCATE
// TABLE IF EXISTS t" that is column 16, after 15 characters of accepted text.
INSTANTIATE_TEST_SUITE_P(
    Truncate, ViewDropAlterDocuments,
    ::testing::Values(Case{"TRUNCATE t", "[{kind: {variant: \"Truncate\", name: \"t\"}}]"},
                      Case{"truncate table t", "[{kind: {variant: \"Truncate\", name: \"t\"}}]"},
                      Case{"TrUnCaTe TABLE \"T\"", "[{kind: {variant: \"Truncate\", name: \"T\"}}]"},
                      Case{"TRUNCATE \"IF EXISTS\"", "[{kind: {variant: \"Truncate\", name: \"IF EXISTS\"}}]"},
                      Case{"TRUNCATE", error_at(9, "expected table name", "tkEof ''")},
                      Case{"TRUNCATE TABLE", error_at(15, "expected table name", "tkEof ''")},
                      Case{"TRUNCATE TABLE IF EXISTS t", error_at(16, "expected table name", "tkIf 'IF'")},
                      Case{"TRUNCATE t RESTRICT", statement_error(12, "tkIdent 'RESTRICT'")}));

// The table and the column each have a flag of their own, and the cases set them separately and
// together to catch a mix-up. In "DROP COLUMN column" the first word is the optional keyword, so
// the second is free to be the name. SET DEFAULT takes a whole expression: 1 + x becomes one Add
// node and isn't cut off after 1. The last case shows that an action ends by itself when the next
// ALTER starts.
INSTANTIATE_TEST_SUITE_P(
    AlterTable, ViewDropAlterDocuments,
    ::testing::Values(
        Case{"ALTER TABLE t ADD c INT",
             alter("t", "{variant: \"AddColumn\", if_not_exists: false, column: " + column("c", "Int") + "}")},
        Case{"ALTER TABLE t ADD COLUMN c INT",
             alter("t", "{variant: \"AddColumn\", if_not_exists: false, column: " + column("c", "Int") + "}")},
        Case{"alter table t Add Column c int",
             alter("t", "{variant: \"AddColumn\", if_not_exists: false, column: " + column("c", "Int") + "}")},
        Case{"ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c BIGINT",
             alter("t", "{variant: \"AddColumn\", if_not_exists: true, column: " + column("c", "BigInt") + "}",
                   true)},
        Case{"ALTER TABLE t ADD \"IF NOT EXISTS\" INT",
             alter("t",
                   "{variant: \"AddColumn\", if_not_exists: false, column: " + column("IF NOT EXISTS", "Int") + "}")},
        // DEFAULT 0 ends before NOT, which starts a constraint of its own.
        Case{"ALTER TABLE t ADD c INT DEFAULT 0 NOT NULL",
             alter("t", "{variant: \"AddColumn\", if_not_exists: false, column: " +
                            column("c", "Int",
                                   "{variant: \"Default\", name: nil, value: {kind: {variant: \"Literal\", literal: "
                                   "{variant: \"Number\", value: \"0\"}}}}, {variant: \"NotNull\", name: nil}") +
                            "}")},
        Case{"ALTER TABLE IF EXISTS t DROP COLUMN IF EXISTS c",
             alter("t", "{variant: \"DropColumn\", if_exists: true, name: \"c\"}", true)},
        Case{"ALTER TABLE t DROP c", alter("t", "{variant: \"DropColumn\", if_exists: false, name: \"c\"}")},
        Case{"ALTER TABLE t DROP COLUMN column",
             alter("t", "{variant: \"DropColumn\", if_exists: false, name: \"column\"}")},
        Case{"ALTER TABLE t DROP COLUMN \"IF EXISTS\"",
             alter("t", "{variant: \"DropColumn\", if_exists: false, name: \"IF EXISTS\"}")},
        Case{"ALTER TABLE \"IF EXISTS\" DROP c",
             alter("IF EXISTS", "{variant: \"DropColumn\", if_exists: false, name: \"c\"}")},
        Case{"ALTER TABLE t RENAME COLUMN a TO b",
             alter("t", "{variant: \"RenameColumn\", old_name: \"a\", new_name: \"b\"}")},
        Case{"ALTER TABLE t rename to \"New\"", alter("t", "{variant: \"RenameTable\", new_name: \"New\"}")},
        Case{"ALTER TABLE t ALTER c TYPE BIGINT",
             alter("t", alter_column("c", "{variant: \"SetDataType\", data_type: {variant: \"BigInt\"}}"))},
        Case{"ALTER TABLE t ALTER COLUMN c SET DATA TYPE BIGINT",
             alter("t", alter_column("c", "{variant: \"SetDataType\", data_type: {variant: \"BigInt\"}}"))},
        Case{"alter table t alter column c set data type decimal(10, 2)",
             alter("t", alter_column("c",
                                     "{variant: \"SetDataType\", data_type: {variant: \"Decimal\", precision: 10, "
                                     "scale: 2}}"))},
        Case{"ALTER TABLE t ALTER COLUMN column TYPE INT",
             alter("t", alter_column("column", "{variant: \"SetDataType\", data_type: {variant: \"Int\"}}"))},
        Case{"ALTER TABLE t ALTER c SET DEFAULT 1 + x",
             alter("t", alter_column("c",
                                     "{variant: \"SetDefault\", value: {kind: {variant: \"BinaryOp\", left: {kind: "
                                     "{variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}}, op: "
                                     "\"Add\", right: {kind: {variant: \"ColumnRef\", table: nil, column: "
                                     "\"x\"}}}}}"))},
        Case{"ALTER TABLE t ALTER c SET NOT NULL", alter("t", alter_column("c", "{variant: \"SetNotNull\"}"))},
        Case{"ALTER TABLE t ALTER c DROP DEFAULT", alter("t", alter_column("c", "{variant: \"DropDefault\"}"))},
        Case{"ALTER TABLE t ALTER c DROP NOT NULL", alter("t", alter_column("c", "{variant: \"DropNotNull\"}"))},
        Case{"ALTER TABLE t RENAME TO u ALTER TABLE u DROP c",
             "[{kind: {variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: \"RenameTable\", "
             "new_name: \"u\"}}}, {kind: {variant: \"AlterTable\", if_exists: false, name: \"u\", action: {variant: "
             "\"DropColumn\", if_exists: false, name: \"c\"}}}]"}));

// The sequence options record belongs to CREATE SEQUENCE's tests; these
// check what ALTER SEQUENCE hands it.
INSTANTIATE_TEST_SUITE_P(
    AlterSequence, ViewDropAlterDocuments,
    ::testing::Values(
        Case{"ALTER SEQUENCE IF EXISTS s INCREMENT BY 2",
             "[{kind: {variant: \"AlterSequence\", if_exists: true, name: \"s\", options: {start: nil, increment: 2, "
             "min_value: nil, max_value: nil, cache: nil, cycle: nil, restart: nil, restart_default: false, owned_by: "
             "nil}}}]"},
        Case{"alter sequence \"IF EXISTS\" restart",
             "[{kind: {variant: \"AlterSequence\", if_exists: false, name: \"IF EXISTS\", options: {start: nil, "
             "increment: nil, min_value: nil, max_value: nil, cache: nil, cycle: nil, restart: nil, restart_default: "
             "true, owned_by: nil}}}]"}));

// The column is that of the first token that doesn't fit, which can lie after the real slip. In
// "ALTER TABLE t ALTER column TYPE INT" the word column is taken as the keyword and TYPE as the
// column's name, so the complaint is about INT at column 33. A default set by ALTER ends at 0 in
// "SET DEFAULT 0 NOT NULL" and leaves NOT at column 37 as a bad statement start, while ADD accepts
// the same words as a constraint.
INSTANTIATE_TEST_SUITE_P(
    AlterErrors, ViewDropAlterDocuments,
    ::testing::Values(
        Case{"ALTER INDEX i RENAME TO j", error_at(7, "expected tkTable", "tkIndex 'INDEX'")},
        Case{"ALTER", error_at(6, "expected tkTable", "tkEof ''")},
        Case{"ALTER TABLE IF t DROP c", error_at(16, "expected tkExists", "tkIdent 't'")},
        Case{"ALTER TABLE", error_at(12, "expected table name", "tkEof ''")},
        Case{"ALTER TABLE t", error_at(14, "expected ADD, DROP, RENAME, or ALTER action", "tkEof ''")},
        Case{"ALTER TABLE t SET x", error_at(15, "expected ADD, DROP, RENAME, or ALTER action", "tkSet 'SET'")},
        // Renaming a column needs the word COLUMN.
        Case{"ALTER TABLE t RENAME c TO d", error_at(22, "expected tkTo", "tkIdent 'c'")},
        Case{"ALTER TABLE t RENAME COLUMN c d", error_at(31, "expected tkTo", "tkIdent 'd'")},
        Case{"ALTER TABLE t RENAME COLUMN TO d", error_at(29, "expected column name", "tkTo 'TO'")},
        Case{"ALTER TABLE t RENAME COLUMN c TO", error_at(33, "expected new column name", "tkEof ''")},
        Case{"ALTER TABLE t RENAME TO", error_at(24, "expected new table name", "tkEof ''")},
        Case{"ALTER TABLE t ALTER COLUMN c SET DATA BIGINT", error_at(39, "expected type", "tkBigint 'BIGINT'")},
        Case{"ALTER TABLE t DROP COLUMN", error_at(26, "expected column name", "tkEof ''")},
        // The name "column" is taken as the optional word COLUMN.
        Case{"ALTER TABLE t DROP column", error_at(26, "expected column name", "tkEof ''")},
        Case{"ALTER TABLE t ALTER column TYPE INT",
             error_at(33, "expected TYPE, SET, or DROP after ALTER COLUMN", "tkInt 'INT'")},
        Case{"ALTER TABLE t DROP IF c", error_at(23, "expected tkExists", "tkIdent 'c'")},
        Case{"ALTER TABLE t ADD IF EXISTS c INT", error_at(22, "expected tkNot", "tkExists 'EXISTS'")},
        Case{"ALTER TABLE t ADD COLUMN IF NOT c INT", error_at(33, "expected tkExists", "tkIdent 'c'")},
        Case{"ALTER TABLE t ALTER c", error_at(22, "expected TYPE, SET, or DROP after ALTER COLUMN", "tkEof ''")},
        Case{"ALTER TABLE t ALTER c RENAME TO d",
             error_at(23, "expected TYPE, SET, or DROP after ALTER COLUMN", "tkIdent 'RENAME'")},
        Case{"ALTER TABLE t ALTER c SET NULL",
             error_at(27, "expected DATA TYPE, DEFAULT, or NOT NULL after SET", "tkNull 'NULL'")},
        Case{"ALTER TABLE t ALTER c SET NOT DEFAULT", error_at(31, "expected tkNull", "tkDefault 'DEFAULT'")},
        Case{"ALTER TABLE t ALTER c DROP TYPE",
             error_at(28, "expected DEFAULT or NOT NULL after DROP", "tkIdent 'TYPE'")},
        Case{"ALTER TABLE t ALTER c DROP NOT 1", error_at(32, "expected tkNull", "tkInteger '1'")},
        // Errors of the sub-grammars pass through unchanged.
        Case{"ALTER TABLE t ALTER c SET DEFAULT", error_at(34, "unexpected token in expression", "tkEof ''")},
        Case{"ALTER TABLE t ALTER c TYPE", error_at(27, "expected type name", "tkEof ''")},
        // One action per statement: a comma can start no statement.
        Case{"ALTER TABLE t ADD COLUMN a INT, ADD COLUMN b INT", statement_error(31, "tkComma ','")},
        Case{"ALTER TABLE t DROP COLUMN a, DROP COLUMN b", statement_error(28, "tkComma ','")},
        Case{"ALTER TABLE t ALTER c SET DEFAULT 0 NOT NULL", statement_error(37, "tkNot 'NOT'")},
        Case{"ALTER SEQUENCE", error_at(15, "expected sequence name", "tkEof ''")},
        Case{"ALTER SEQUENCE IF s RESTART", error_at(19, "expected tkExists", "tkIdent 's'")}));

// A column list may be left out, but once opened it needs a name after the parenthesis and after
// each comma. The query is checked by its first token: VALUES and an opening parenthesis both fail
// at column 18, just after "CREATE VIEW v AS ". In the case with two views, the second CREATE ends
// the first query and isn't read as an alias for 1.
INSTANTIATE_TEST_SUITE_P(
    CreateView, ViewDropAlterDocuments,
    ::testing::Values(
        Case{"CREATE VIEW v AS SELECT 1", "[" + view(false, "v", "", kSelectOne) + "]"},
        Case{"create view IF NOT EXISTS v AS SELECT 1", "[" + view(true, "v", "", kSelectOne) + "]"},
        Case{"CREATE VIEW \"IF NOT EXISTS\" AS SELECT 1", "[" + view(false, "IF NOT EXISTS", "", kSelectOne) + "]"},
        Case{"CREATE VIEW v (a, \"B c\") AS SELECT 1", "[" + view(false, "v", "\"a\", \"B c\"", kSelectOne) + "]"},
        Case{"CREATE VIEW v (a) AS SELECT 1 CREATE VIEW w AS SELECT 1",
             "[" + view(false, "v", "\"a\"", kSelectOne) + ", " + view(false, "w", "", kSelectOne) + "]"},
        Case{"CREATE VIEW v AS VALUES (1)", error_at(18, "CREATE VIEW requires a SELECT query", "tkValues 'VALUES'")},
        Case{"CREATE VIEW v AS (SELECT 1)", error_at(18, "CREATE VIEW requires a SELECT query", "tkLParen '('")},
        Case{"CREATE VIEW v () AS SELECT 1", error_at(16, "expected view column name", "tkRParen ')'")},
        Case{"CREATE VIEW v (a,) AS SELECT 1", error_at(18, "expected view column name", "tkRParen ')'")},
        Case{"CREATE VIEW v (a b) AS SELECT 1", error_at(18, "expected tkRParen", "tkIdent 'b'")},
        Case{"CREATE VIEW v SELECT 1", error_at(15, "expected tkAs", "tkSelect 'SELECT'")},
        Case{"CREATE VIEW AS SELECT 1", error_at(13, "expected view name", "tkAs 'AS'")},
        Case{"CREATE VIEW IF EXISTS v AS SELECT 1", error_at(16, "expected tkNot", "tkExists 'EXISTS'")},
        Case{"CREATE VIEW IF NOT v AS SELECT 1", error_at(20, "expected tkExists", "tkIdent 'v'")}));

// The "query" entry is the statement map the query alone gives.
TEST(CreateViewQuery, IsTheQuerysOwnStatementMap) {
  // The query field repeats the words after AS in sql, so the two must be changed together. The
  // columns field is the inside of the expected list, quotes included, as view() takes it.
  struct ViewCase {
    const char* sql;
    const char* columns;
    const char* query;
  };
  // These queries are too long to spell out as documents, so the parser's own result for the bare
  // query serves as the expected value. They cover a WITH prefix, named view columns, and a UNION
  // with a trailing ORDER BY, which must stay inside the view's query.
  const ViewCase cases[] = {
      {"CREATE VIEW v AS WITH c AS (SELECT 1) SELECT * FROM c", "", "WITH c AS (SELECT 1) SELECT * FROM c"},
      {"CREATE VIEW v (a, b) AS SELECT x, y FROM t", "\"a\", \"b\"", "SELECT x, y FROM t"},
      {"CREATE VIEW v AS SELECT 1 UNION SELECT 2 ORDER BY 1", "", "SELECT 1 UNION SELECT 2 ORDER BY 1"},
  };
  for (const ViewCase& c : cases) {
    const std::string alone = document_text(c.query);
    // Makes sure the bare query gave a Select document. Without this, an error text would be cut
    // up and pasted into the expected value below, and the failure would be hard to read. ASSERT
    // leaves the test at once, so the cases after a bad one don't run.
    ASSERT_EQ(alone.rfind("[{kind: {variant: \"Select\"", 0), 0u) << alone;
    // Dropping the first and last character takes off the list brackets: "[X]" has size 3, and
    // substr(1, 1) leaves X, the single statement map that view() needs.
    EXPECT_EQ(document_text(c.sql), "[" + view(false, "v", c.columns, alone.substr(1, alone.size() - 2)) + "]")
        << c.sql;
  }
}

// With spans on, both the statement and its kind record carry the position of the first keyword,
// not of the whole statement. End columns are inclusive: DROP runs from 1 to 4.
TEST(ViewDropAlterSpans, StatementsSpanTheirLeadingKeyword) {
  EXPECT_EQ(document_text("DROP TABLE IF EXISTS t", true),
            "[{kind: {variant: \"DropTable\", if_exists: true, name: \"t\", span: {start: {line: 1, column: 1}, end: "
            "{line: 1, column: 4}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 4}}}]");
  // The leading blank shifts the span: the eight letters of truncate take columns 2 to 9. The
  // TABLE that follows isn't counted in.
  EXPECT_EQ(document_text(" truncate TABLE t", true),
            "[{kind: {variant: \"Truncate\", name: \"t\", span: {start: {line: 1, column: 2}, end: {line: 1, column: "
            "9}}}, span: {start: {line: 1, column: 2}, end: {line: 1, column: 9}}}]");
  EXPECT_EQ(document_text("ALTER TABLE t\n  RENAME TO u", true),
            "[{kind: {variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: \"RenameTable\", "
            "new_name: \"u\"}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 5}}}, span: {start: {line: "
            "1, column: 1}, end: {line: 1, column: 5}}}]");
  // The nested query keeps its own position, 18 to 23 for the word SELECT, and doesn't inherit the
  // span of CREATE. The view's name and columns are plain strings in the document and so have no
  // position there; the tree tests below check theirs.
  EXPECT_EQ(document_text("CREATE VIEW v AS SELECT 1", true),
            "[{kind: {variant: \"CreateView\", if_not_exists: false, name: \"v\", columns: [], query: {kind: "
            "{variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: {kind: "
            "{variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 1, column: "
            "25}, end: {line: 1, column: 25}}}, alias: nil, span: {start: {line: 1, column: 25}, end: {line: 1, "
            "column: 25}}}], from: [], selection: nil, group_by: nil, having: nil, "
            "windows: [], qualify: nil, set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: "
            "false}, span: {start: {line: 1, column: 18}, end: {line: 1, column: 23}}}, span: {start: {line: 1, "
            "column: 1}, end: {line: 1, column: 6}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: "
            "6}}}]");
}

// IF EXISTS must end up as a flag on the node and not as an extra child, since a child would shift
// the places of those after it. The flag is printed inside the parentheses, after the children. A
// quoted name with the same spelling stays an Identifier and sets no flag.
TEST(ViewDropAlterTrees, FlagsNotMarkers) {
  EXPECT_EQ(tree("DROP TABLE IF EXISTS t"), "(DropTable (Identifier \"t\")@1:22-1:22 if_exists)@1:1-1:4");
  EXPECT_EQ(tree("DROP SEQUENCE \"IF EXISTS\""), "(DropSequence (Identifier \"IF EXISTS\")@1:15-1:25)@1:1-1:4");
  // Two flags are expected: the inner one belongs to the dropped column, the outer one to the
  // table. The names stand at columns 23 and 47, which shows that the words of both clauses were
  // consumed before them.
  EXPECT_EQ(tree("ALTER TABLE IF EXISTS t DROP COLUMN IF EXISTS c"),
            "(AlterTable (Identifier \"t\")@1:23-1:23 (AlterDropColumn (Identifier \"c\")@1:47-1:47 "
            "if_exists)@1:1-1:5 if_exists)@1:1-1:5");
  // The ColumnList is there even though the view names no columns. This keeps the query in third
  // place whether or not a list was written, and the empty list takes the span of CREATE.
  EXPECT_EQ(tree("CREATE VIEW IF NOT EXISTS v AS SELECT 1"),
            "(CreateView (Identifier \"v\")@1:27-1:27 (ColumnList)@1:1-1:6 (Select (ExprList (IntLit "
            "1)@1:39-1:39)@1:32-1:37)@1:32-1:37 if_not_exists)@1:1-1:6");
}

// Each column keeps the span of its own token, with the quotes counted in: "b" is one letter long
// but covers columns 19 to 21. The list around them has the span of CREATE, not one stretched from
// the first name to the last.
TEST(ViewDropAlterTrees, ViewColumnsKeepTheirTokens) {
  EXPECT_EQ(tree("CREATE VIEW v (a, \"b\") AS SELECT 1"),
            "(CreateView (Identifier \"v\")@1:13-1:13 (ColumnList (Identifier \"a\")@1:16-1:16 (Identifier "
            "\"b\")@1:19-1:21)@1:1-1:6 (Select (ExprList (IntLit 1)@1:34-1:34)@1:27-1:32)@1:27-1:32)@1:1-1:6");
}

// Action nodes take the ALTER keyword's span from the span fill.
TEST(ViewDropAlterTrees, AlterActionsTakeTheStatementSpan) {
  // Three levels share the span 1:1-1:5: the statement, the AlterColumn and the AlterSetDefault.
  // The column name and the default value came from tokens of their own and keep columns 21 and
  // 35.
  EXPECT_EQ(tree("ALTER TABLE t ALTER c SET DEFAULT 1"),
            "(AlterTable (Identifier \"t\")@1:13-1:13 (AlterColumn (Identifier \"c\")@1:21-1:21 (AlterSetDefault "
            "(IntLit 1)@1:35-1:35)@1:1-1:5)@1:1-1:5)@1:1-1:5");
  // The old name comes before the new one among the children. Both are plain identifiers, so their
  // order is all that tells them apart.
  EXPECT_EQ(tree("ALTER TABLE t RENAME COLUMN a TO b"),
            "(AlterTable (Identifier \"t\")@1:13-1:13 (AlterRenameColumn (Identifier \"a\")@1:29-1:29 (Identifier "
            "\"b\")@1:34-1:34)@1:1-1:5)@1:1-1:5");
  // The operation has no operand, so its node has no children; the node kind alone says what to
  // do.
  EXPECT_EQ(tree("ALTER TABLE t ALTER c DROP NOT NULL"),
            "(AlterTable (Identifier \"t\")@1:13-1:13 (AlterColumn (Identifier \"c\")@1:21-1:21 "
            "(AlterDropNotNull)@1:1-1:5)@1:1-1:5)@1:1-1:5");
}

// Sequence options are printed as a list in the order in which they were written, separate from
// the child nodes. NO CYCLE is kept as an entry of its own, so that it can be told from an option
// left out.
TEST(ViewDropAlterTrees, AlterSequence) {
  EXPECT_EQ(tree("ALTER SEQUENCE IF EXISTS s INCREMENT BY 2 NO CYCLE"),
            "(AlterSequence (Identifier \"s\")@1:26-1:26 if_exists seq_options=[INCREMENT=2,NO CYCLE])@1:1-1:5");
  // A bare RESTART is printed without a value. It is the form that sets restart_default to true in
  // the document, where restart itself stays nil.
  EXPECT_EQ(tree("alter sequence s restart"),
            "(AlterSequence (Identifier \"s\")@1:16-1:16 seq_options=[RESTART])@1:1-1:5");
  // With a value the option reads RESTART=5; the word WITH isn't kept. The name's span, 16 to 26,
  // is the nine characters of IF EXISTS plus the two quotes.
  EXPECT_EQ(tree("ALTER SEQUENCE \"IF EXISTS\" RESTART WITH 5"),
            "(AlterSequence (Identifier \"IF EXISTS\")@1:16-1:26 seq_options=[RESTART=5])@1:1-1:5");
}

// Each pair differs in optional words or letter case alone. The document doesn't record which form
// was used, so a reader of it can't tell them apart.
TEST(ViewDropAlterSpellings, GiveIdenticalDocuments) {
  const std::pair<const char*, const char*> pairs[] = {
      {"ALTER TABLE t ADD c INT", "ALTER TABLE t ADD COLUMN c INT"},
      {"ALTER TABLE t ALTER c TYPE BIGINT", "ALTER TABLE t ALTER COLUMN c SET DATA TYPE BIGINT"},
      {"ALTER TABLE t DROP c", "alter table t drop column c"},
      {"TRUNCATE t", "truncate TABLE t"},
  };
  for (const auto& [a, b] : pairs) {
    const std::string first = document_text(a);
    // Two texts that fail with the same message would also be equal, so the first one must be
    // shown to be a document before the comparison means anything.
    EXPECT_EQ(first.rfind("[{kind:", 0), 0u) << a << ": " << first;
    EXPECT_EQ(first, document_text(b)) << a << " / " << b;
  }
}

// Hands a tree built by hand straight to the document writer, which allows shapes that the SQL in
// these tests doesn't give. The result has the same form as that of document_text: a document
// without spans, or "error: " and the message. An exception isn't caught here and reaches the
// test.
std::string written(SqlNode* statement) {
  Parsed<std::string> doc = ast_to_msgpack(NodeList{statement});
  return doc ? testing::msgpack_text(*doc, false) : "error: " + doc.error().message;
}

// The writer has to check the node kind at both levels, the table's action and the column's
// operation, and report a bad one as an ordinary error with a position.
TEST(AlterTableWriter, RefusesUnknownActions) {
  NodeArena arena;
  const Span s{{1, 1}, {1, 5}};
  // In this test the local names alter and column hide the helper functions of the same names, so
  // the expected text has to be spelled out.
  SqlNode* alter = arena.node(NodeKind::nkAlterTable, s);
  alter->children() = {arena.ident("t", s), arena.ident("x", s)};
  EXPECT_EQ(written(alter), "error: Parse error at line 1, col 1: invalid ALTER TABLE action");

  SqlNode* column = arena.node(NodeKind::nkAlterColumn, s);
  // AlterRenameTable is a valid action for a table but not for a column. The writer must refuse it
  // by where it stands, not because the kind is unknown.
  column->children() = {arena.ident("c", s), arena.node(NodeKind::nkAlterRenameTable, s)};
  alter->children()[1] = column;
  EXPECT_EQ(written(alter), "error: Parse error at line 1, col 1: invalid ALTER COLUMN operation");

  // The same tree with just this one node replaced is written in full, which shows that the two
  // refusals came from the action nodes and not from the rest of the hand-made tree.
  column->children()[1] = arena.node(NodeKind::nkAlterSetNotNull, s);
  EXPECT_EQ(written(alter),
            "[{kind: {variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: \"AlterColumn\", "
            "name: \"c\", action: {variant: \"SetNotNull\"}}}}]");
}

// A DropView node with no child has no name to write. This is treated as a broken tree and throws,
// unlike the unknown actions above, which come back as error values.
TEST(AlterTableWriter, DropWithoutANameIsAFault) {
  NodeArena arena;
  EXPECT_THROW((void)written(arena.node(NodeKind::nkDropView, Span{{1, 1}, {1, 4}})), InternalFault);
}

}  // namespace
}  // namespace quivel_parser
