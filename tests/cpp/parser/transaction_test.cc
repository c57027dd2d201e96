// Transaction-control statements, from text to document.

#include <gtest/gtest.h>

#include "parse_util.h"

namespace quivel_parser {
namespace {

using testing::document_text;

// Holds transaction-control SQL to its exact outcome: each row pairs a text with the rendering
// document_text must return, either the list of statements or a line starting with "error: ". One
// parameterized test runs the whole table without spans, and a separate test passes true to get
// spans and checks their line and column numbers. The rows do not depend on each other, so one can
// be added or moved freely.
struct Case {
  const char* sql;
  // Compared as a whole string, so key order, spacing and the nil of an absent characteristic all
  // matter.
  const char* expected;
};

// Carries no state; it only ties the table below to the test body.
class TransactionStatements : public ::testing::TestWithParam<Case> {};

TEST_P(TransactionStatements, Document) {
  // The SQL is repeated in the failure message because the instantiation has no name generator,
  // and a failing row would otherwise be known by its index alone.
  EXPECT_EQ(document_text(GetParam().sql), GetParam().expected) << GetParam().sql;
}

// Keywords match in any case, while names keep their spelling: Sp stays "Sp". Semicolons separate
// statements but are not required, so COMMIT ROLLBACK gives two, and empty statements vanish, so
// ;;; gives []. Isolation level and access mode may come in either order, each at most once. Error
// columns count from 1 and point at the first character of the offending token: in BEGIN ISOLATION
// LEVEL 5 the 5 is at column 23. At the end of input the column is one past the text, so START,
// five letters long, fails at column 6.
INSTANTIATE_TEST_SUITE_P(
    Golden, TransactionStatements,
    ::testing::Values(
        Case{"BEGIN", "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: nil}}]"},
        Case{"begin transaction", "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: nil}}]"},
        Case{"start transaction isolation level read committed, read only",
             "[{kind: {variant: \"Begin\", isolation_level: \"ReadCommitted\", access_mode: \"ReadOnly\"}}]"},
        Case{"START TRANSACTION READ WRITE, ISOLATION LEVEL REPEATABLE READ",
             "[{kind: {variant: \"Begin\", isolation_level: \"RepeatableRead\", access_mode: \"ReadWrite\"}}]"},
        Case{"BEGIN ISOLATION LEVEL READ UNCOMMITTED",
             "[{kind: {variant: \"Begin\", isolation_level: \"ReadUncommitted\", access_mode: nil}}]"},
        Case{"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
             "[{kind: {variant: \"SetTransaction\", isolation_level: \"Serializable\", access_mode: nil}}]"},
        Case{"COMMIT", "[{kind: {variant: \"Commit\"}}]"},
        Case{"COMMIT TRANSACTION", "[{kind: {variant: \"Commit\"}}]"},
        Case{"ROLLBACK", "[{kind: {variant: \"Rollback\"}}]"},
        Case{"ROLLBACK TRANSACTION", "[{kind: {variant: \"Rollback\"}}]"},
        Case{"ROLLBACK TRANSACTION TO SAVEPOINT sp1", "[{kind: {variant: \"RollbackToSavepoint\", name: \"sp1\"}}]"},
        Case{"ROLLBACK TO sp1", "[{kind: {variant: \"RollbackToSavepoint\", name: \"sp1\"}}]"},
        Case{"SAVEPOINT \"My Point\"", "[{kind: {variant: \"Savepoint\", name: \"My Point\"}}]"},
        Case{"SAVEPOINT Sp", "[{kind: {variant: \"Savepoint\", name: \"Sp\"}}]"},
        Case{"RELEASE begin", "[{kind: {variant: \"ReleaseSavepoint\", name: \"begin\"}}]"},
        Case{"RELEASE SAVEPOINT row", "[{kind: {variant: \"ReleaseSavepoint\", name: \"row\"}}]"},
        Case{";;;", "[]"},
        Case{"; COMMIT;; ROLLBACK;", "[{kind: {variant: \"Commit\"}}, {kind: {variant: \"Rollback\"}}]"},
        Case{"COMMIT ROLLBACK", "[{kind: {variant: \"Commit\"}}, {kind: {variant: \"Rollback\"}}]"},
        // Errors, each positioned at the token in hand.
        Case{"START", "error: Parse error at line 1, col 6: expected tkTransaction (got tkEof '')"},
        Case{"SET ISOLATION", "error: Parse error at line 1, col 5: expected tkTransaction (got tkIdent 'ISOLATION')"},
        Case{"SET TRANSACTION",
             "error: Parse error at line 1, col 16: expected transaction characteristic (got tkEof '')"},
        Case{"SET TRANSACTION READ ONLY,",
             "error: Parse error at line 1, col 27: expected transaction characteristic after comma (got tkEof '')"},
        Case{"BEGIN ISOLATION LEVEL SERIALIZABLE, ISOLATION LEVEL SERIALIZABLE",
             "error: Parse error at line 1, col 37: duplicate transaction isolation level (got tkIdent 'ISOLATION')"},
        Case{"BEGIN READ ONLY, READ WRITE",
             "error: Parse error at line 1, col 18: duplicate transaction access mode (got tkIdent 'READ')"},
        Case{"BEGIN ISOLATION SERIALIZABLE",
             "error: Parse error at line 1, col 17: expected level (got tkIdent 'SERIALIZABLE')"},
        Case{"BEGIN ISOLATION LEVEL 5",
             "error: Parse error at line 1, col 23: expected transaction isolation level (got tkInteger '5')"},
        Case{"BEGIN ISOLATION LEVEL SNAPSHOT",
             "error: Parse error at line 1, col 23: expected transaction isolation level (got tkIdent 'SNAPSHOT')"},
        Case{"BEGIN ISOLATION LEVEL REPEATABLE WRITE",
             "error: Parse error at line 1, col 34: expected read (got tkIdent 'WRITE')"},
        Case{"BEGIN ISOLATION LEVEL READ ONLY",
             "error: Parse error at line 1, col 28: expected COMMITTED or UNCOMMITTED after READ (got tkOnly 'ONLY')"},
        Case{"BEGIN READ COMMITTED",
             "error: Parse error at line 1, col 12: expected ONLY or WRITE after READ (got tkIdent 'COMMITTED')"},
        Case{"BEGIN DEFERRED",
             "error: Parse error at line 1, col 7: unsupported transaction characteristic (got tkIdent 'DEFERRED')"},
        Case{"SAVEPOINT", "error: Parse error at line 1, col 10: expected savepoint name (got tkEof '')"},
        Case{"ROLLBACK TO SAVEPOINT 1",
             "error: Parse error at line 1, col 23: expected savepoint name (got tkInteger '1')"},
        Case{"RELEASE SAVEPOINT select",
             "error: Parse error at line 1, col 19: expected savepoint name (got tkSelect 'select')"},
        // Without a comma the characteristics end, and the next word starts a statement.
        Case{"BEGIN READ ONLY ISOLATION LEVEL SERIALIZABLE",
             "error: Parse error at line 1, col 17: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, "
             "INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, "
             "SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkIdent 'ISOLATION')"},
        Case{"COMMIT WORK",
             "error: Parse error at line 1, col 8: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, "
             "INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, "
             "SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkIdent 'WORK')"},
        Case{")",
             "error: Parse error at line 1, col 1: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, "
             "INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, "
             "SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkRParen ')')"},
        Case{"COMMIT;\n  SAVEPOINT 'x'",
             "error: Parse error at line 2, col 13: expected savepoint name (got tkString 'x')"},
        // Unfinished constructs are reported where they begin.
        Case{"SAVEPOINT \"open", "error: Parse error at line 1, col 11: unterminated quoted identifier (got tkIdent 'open')"},
        Case{"COMMIT; SAVEPOINT 'x", "error: Parse error at line 1, col 19: unterminated string literal (got tkString 'x')"},
        Case{"COMMIT /* never closed",
             "error: Parse error at line 1, col 8: unterminated block comment (got tkEof '')"},
        Case{"/* x", "error: Parse error at line 1, col 1: unterminated block comment (got tkEof '')"}));

// Spans count lines and columns from 1 and include the last character, so a statement alone on the
// first line ends at a column equal to its length. The kind object carries no span of its own
// here; the span sits beside it in the statement.
TEST(TransactionSpans, StatementsSpanTheirText) {
  // The text is 59 characters long and the span ends at 59: both characteristics and the comma
  // between them are covered.
  EXPECT_EQ(document_text("start transaction isolation level read committed, read only", true),
            "[{kind: {variant: \"Begin\", isolation_level: \"ReadCommitted\", access_mode: \"ReadOnly\"}, "
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 59}}}]");
  // The optional word TRANSACTION leaves no trace in the document, yet it belongs to the span:
  // COMMIT alone would end at column 6.
  EXPECT_EQ(document_text("COMMIT TRANSACTION", true),
            "[{kind: {variant: \"Commit\"}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 18}}}]");
  EXPECT_EQ(document_text("\n ROLLBACK TO x", true),
            "[{kind: {variant: \"RollbackToSavepoint\", name: \"x\"}, "
            "span: {start: {line: 2, column: 2}, end: {line: 2, column: 14}}}]");
  // With no characteristics given, the span still runs through the optional word: 5 letters, a
  // space and 11 letters make 17.
  EXPECT_EQ(document_text("BEGIN TRANSACTION", true),
            "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: nil}, "
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 17}}}]");
}

}  // namespace
}  // namespace quivel_parser
