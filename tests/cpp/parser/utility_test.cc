// PRAGMA, SHOW, DESCRIBE and EXPLAIN, from text to document.

#include <gtest/gtest.h>

#include <string>

#include "parse_util.h"

namespace quivel_parser {
namespace {

using testing::document_text;

struct Case {
  const char* sql;
  // Either a rendered document, mostly built by the macros below, or the full error line.
  const char* expected;
};

// Shared by the three tables; the instantiation prefix tells their test names apart.
class UtilityStatements : public ::testing::TestWithParam<Case> {};

TEST_P(UtilityStatements, Document) {
  EXPECT_EQ(document_text(GetParam().sql), GetParam().expected) << GetParam().sql;
}

// Works by joining adjacent string literals, so both arguments must be literals. The name gets its
// quotes here, but the value is pasted as it is: "1000" renders an integer, "\"1GB\"" a string and
// "nil" an absent value.
#define PRAGMA_DOC(name, value) "[{kind: {variant: \"Pragma\", name: \"" name "\", value: " value "}}]"

// 9223372036854775807 is the largest signed 64-bit integer and is accepted; one more is refused
// with a message that has no position. A value is a single integer or string token, so -1 fails at
// its minus sign, and the keyword on is refused too.
INSTANTIATE_TEST_SUITE_P(
    Pragmas, UtilityStatements,
    ::testing::Values(
        Case{"PRAGMA cache_size = 1000", PRAGMA_DOC("cache_size", "1000")},
        Case{"PRAGMA memory_limit = '1GB'", PRAGMA_DOC("memory_limit", "\"1GB\"")},
        Case{"PRAGMA table_list", PRAGMA_DOC("table_list", "nil")},
        Case{"pragma \"Odd Name\" = 9223372036854775807", PRAGMA_DOC("Odd Name", "9223372036854775807")},
        Case{"PRAGMA x = -1",
             "error: Parse error at line 1, col 12: expected integer or string pragma value (got tkMinus '-')"},
        Case{"PRAGMA x = on",
             "error: Parse error at line 1, col 12: expected integer or string pragma value (got tkOn 'on')"},
        Case{"PRAGMA = 1", "error: Parse error at line 1, col 8: expected pragma name (got tkEq '=')"},
        Case{"PRAGMA x = 9223372036854775808", "error: Parsed integer outside of valid range"},
        // A parenthesis ends the pragma and cannot start a statement.
        Case{"PRAGMA x(1)",
             "error: Parse error at line 1, col 9: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, "
             "INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, "
             "SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkLParen '(')"}));

INSTANTIATE_TEST_SUITE_P(
    ShowAndDescribe, UtilityStatements,
    ::testing::Values(
        Case{"SHOW TABLES", PRAGMA_DOC("show_tables", "nil")},
        Case{"show tables", PRAGMA_DOC("show_tables", "nil")},
        Case{"SHOW INDEXES", PRAGMA_DOC("show_indexes", "nil")},
        Case{"SHOW INDEXES FROM t", PRAGMA_DOC("show_indexes", "\"t\"")},
        Case{"DESCRIBE t", PRAGMA_DOC("describe", "\"t\"")},
        Case{"DESCRIBE TABLE t", PRAGMA_DOC("describe", "\"t\"")},
        Case{"DESC t", PRAGMA_DOC("describe", "\"t\"")},
        Case{"desc table \"My T\"", PRAGMA_DOC("describe", "\"My T\"")},
        Case{"\"describe\" t", PRAGMA_DOC("describe", "\"t\"")},
        Case{"SHOW COLUMNS",
             "error: Parse error at line 1, col 6: expected TABLES or INDEXES after SHOW (got tkIdent 'COLUMNS')"},
        Case{"SHOW INDEXES FROM", "error: Parse error at line 1, col 18: expected table name (got tkEof '')"},
        Case{"DESCRIBE", "error: Parse error at line 1, col 9: expected table name (got tkEof '')"},
        Case{"DESC TABLE 1", "error: Parse error at line 1, col 12: expected table name (got tkInteger '1')"}));

// `inner` is the complete kind object of the explained statement, braces included; the macro adds
// the statement object around it. `analyze` is pasted bare as true or false, while `format` is
// quoted here.
#define EXPLAIN_DOC(analyze, format, inner) \
  "[{kind: {variant: \"Explain\", analyze: " analyze ", format: \"" format "\", statement: {kind: " inner "}}}]"

// The format is Text unless given, and ANALYZE may stand before the parentheses or inside them,
// but not both. A parenthesis after EXPLAIN always opens the option list, so EXPLAIN (SELECT 1)
// fails at SELECT. An inner statement of the wrong kind is noticed only once it has been read:
// EXPLAIN COMMIT is 14 characters long and its error is at column 15, and in EXPLAIN BEGIN; SELECT
// 1 the error is at the SELECT after the semicolon.
INSTANTIATE_TEST_SUITE_P(
    Explain, UtilityStatements,
    ::testing::Values(
        Case{"EXPLAIN PRAGMA x", EXPLAIN_DOC("false", "Text", "{variant: \"Pragma\", name: \"x\", value: nil}")},
        Case{"EXPLAIN SHOW TABLES",
             EXPLAIN_DOC("false", "Text", "{variant: \"Pragma\", name: \"show_tables\", value: nil}")},
        Case{"EXPLAIN ANALYZE (FORMAT JSON) DESC t",
             EXPLAIN_DOC("true", "Json", "{variant: \"Pragma\", name: \"describe\", value: \"t\"}")},
        Case{"EXPLAIN (FORMAT TEXT, ANALYZE) PRAGMA x",
             EXPLAIN_DOC("true", "Text", "{variant: \"Pragma\", name: \"x\", value: nil}")},
        Case{"EXPLAIN (analyze) PRAGMA x", EXPLAIN_DOC("true", "Text", "{variant: \"Pragma\", name: \"x\", value: nil}")},
        Case{"EXPLAIN PRAGMA x; PRAGMA y",
             "[{kind: {variant: \"Explain\", analyze: false, format: \"Text\", statement: {kind: {variant: "
             "\"Pragma\", name: \"x\", value: nil}}}}, {kind: {variant: \"Pragma\", name: \"y\", value: nil}}]"},
        Case{"EXPLAIN SELECT 1",
             EXPLAIN_DOC("false", "Text",
                         "{variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", "
                         "expr: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}}, alias: "
                         "nil}], from: [], selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, "
                         "set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: false}")},
        Case{"EXPLAIN ANALYZE (ANALYZE) PRAGMA x",
             "error: Parse error at line 1, col 18: duplicate ANALYZE explain option (got tkIdent 'ANALYZE')"},
        Case{"EXPLAIN (FORMAT JSON, FORMAT TEXT) PRAGMA x",
             "error: Parse error at line 1, col 23: duplicate FORMAT explain option (got tkIdent 'FORMAT')"},
        Case{"EXPLAIN (FORMAT YAML) PRAGMA x",
             "error: Parse error at line 1, col 17: expected JSON or TEXT explain format (got tkIdent 'YAML')"},
        Case{"EXPLAIN () PRAGMA x",
             "error: Parse error at line 1, col 10: expected ANALYZE or FORMAT explain option (got tkRParen ')')"},
        Case{"EXPLAIN (VERBOSE) PRAGMA x",
             "error: Parse error at line 1, col 10: expected ANALYZE or FORMAT explain option (got tkIdent "
             "'VERBOSE')"},
        Case{"EXPLAIN (ANALYZE PRAGMA x",
             "error: Parse error at line 1, col 18: expected tkRParen (got tkPragma 'PRAGMA')"},
        Case{"EXPLAIN (SELECT 1)",
             "error: Parse error at line 1, col 10: expected ANALYZE or FORMAT explain option (got tkSelect "
             "'SELECT')"},
        Case{"EXPLAIN COMMIT",
             "error: Parse error at line 1, col 15: EXPLAIN requires a query, DML, DDL, or PRAGMA statement (got "
             "tkEof '')"},
        Case{"EXPLAIN BEGIN; SELECT 1",
             "error: Parse error at line 1, col 16: EXPLAIN requires a query, DML, DDL, or PRAGMA statement (got "
             "tkSelect 'SELECT')"},
        Case{"EXPLAIN EXPLAIN PRAGMA x",
             "error: Parse error at line 1, col 25: EXPLAIN requires a query, DML, DDL, or PRAGMA statement (got "
             "tkEof '')"}));

TEST(UtilitySpans, DesugaredStatementsSpanTheirText) {
  // The table name is the last token, and its column, 19, ends both spans.
  EXPECT_EQ(document_text("SHOW INDEXES FROM t", true),
            "[{kind: {variant: \"Pragma\", name: \"show_indexes\", value: \"t\", span: {start: {line: 1, column: "
            "1}, end: {line: 1, column: 19}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 19}}}]");
  // Without an argument only the keyword is covered.
  EXPECT_EQ(document_text("SHOW TABLES", true),
            "[{kind: {variant: \"Pragma\", name: \"show_tables\", value: nil, span: {start: {line: 1, column: 1}, "
            "end: {line: 1, column: 4}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 4}}}]");
  EXPECT_EQ(document_text("PRAGMA x = 1", true),
            "[{kind: {variant: \"Pragma\", name: \"x\", value: 1, span: {start: {line: 1, column: 1}, end: {line: "
            "1, column: 6}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
}

TEST(UtilitySpans, ExplainSpansThroughTheInnerStatement) {
  // DESC starts at column 9, after EXPLAIN and a space, and t is at column 14. The inner statement
  // and its kind span 9 to 14, and the outer statement runs from its own keyword to that same end.
  EXPECT_EQ(document_text("EXPLAIN DESC t", true),
            "[{kind: {variant: \"Explain\", analyze: false, format: \"Text\", statement: {kind: {variant: "
            "\"Pragma\", name: \"describe\", value: \"t\", span: {start: {line: 1, column: 9}, end: {line: 1, "
            "column: 14}}}, span: {start: {line: 1, column: 9}, end: {line: 1, column: 14}}}}, span: {start: {line: "
            "1, column: 1}, end: {line: 1, column: 14}}}]");
}

TEST(ExplainNesting, PrefixesCountAgainstTheNestingLimit) {
  std::string text;
  // 800,000 bytes of prefixes: nesting has to be cut off at the limit, not followed as deep as the
  // input goes.
  for (int i = 0; i < 100000; ++i) text += "EXPLAIN ";
  text += "PRAGMA x";
  EXPECT_EQ(document_text(text), "error: maximum SQL syntactic nesting depth of 128 exceeded");

  // Within the limit the doubled EXPLAIN is refused by the grammar itself.
  std::string two = "EXPLAIN EXPLAIN PRAGMA x";
  // Only part of the message is looked for, enough to tell the grammar's refusal from the nesting
  // error; the full line is in the Explain table.
  EXPECT_NE(document_text(two).find("EXPLAIN requires a query"), std::string::npos);
}

}  // namespace
}  // namespace quivel_parser
