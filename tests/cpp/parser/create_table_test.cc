// CREATE routing and CREATE TABLE: the trees the grammar builds, the
// CreateTable documents, and the exact messages of its failures.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse_util.h"
#include "parser/document.h"
#include "parser/node_dump.h"
#include "parser/parser.h"

namespace quivel_parser {
namespace {

using testing::document_text;
using testing::Case;
using testing::error_at;
using testing::kStatementExpected;
using testing::tree;




// The common shape of a one-column table's document, around its parts.
std::string table_doc(std::string_view columns, std::string_view constraints = "[]",
                      std::string_view with_options = "[]", std::string_view flags = "if_not_exists: false, temporary: false",
                      std::string_view name = "t") {
  // The result is compared as plain text, so field order and spacing count as much as the values.
  // Only name gets its quotes here. columns, constraints and with_options must arrive with their
  // own brackets, and flags with both of its fields in this order. Name and flags come early in
  // the text but last in the parameter list, so a test that changes just the name must restate
  // every default before it.
  return "[{kind: {variant: \"CreateTable\", " + std::string(flags) + ", name: \"" + std::string(name) +
         "\", columns: " + std::string(columns) + ", constraints: " + std::string(constraints) +
         ", with_options: " + std::string(with_options) + "}}]";
}

// kIntColumns copies this string during static initialization, which runs in order of definition
// within one source file, so kIntA has to stay above it. The variant is "Int" whether the SQL says
// INT or int, which lets the lower-case cases below share it.
const std::string kIntA = R"({name: "a", data_type: {variant: "Int"}, constraints: []})";
// A complete columns value, brackets included, for tables whose single column is a plain INT.
// Tests with more columns start from kIntA and add their own brackets.
const std::string kIntColumns = "[" + kIntA + "]";

// ---- routing ----

class CreateRouting : public ::testing::TestWithParam<Case> {};

// The comparison is exact and covers the whole text. A statement that parsed when it should have
// been refused would yield a document instead of the "error: " line, and fail here as well.
TEST_P(CreateRouting, Message) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// A macro rather than a function, because got is joined to its neighbours as adjacent string
// literals; it must therefore be a literal itself, never a variable. The column is fixed at 8:
// "CREATE " fills columns 1 to 7, so a word after one space starts at 8. A bare "create" ends at
// column 6 and reports its end of input at 7, which is why that case spells its message out.
#define ROUTER_ERROR(got)                                                                        \
  "error: Parse error at line 1, col 8: expected TABLE, VIEW, INDEX, SEQUENCE, or CONTINUOUS " \
  "AGGREGATE after CREATE (got " got ")"

// The router goes by the kind of token, not just its text: a quoted "TABLE" arrives as tkIdent and
// is refused although it reads the same as the keyword. The message shows the token as the user
// wrote it, without the quotes. After TEMP or TEMPORARY the choice is already made, so a wrong
// word fails on a plain tkTable expectation and not on the list of forms. The column follows the
// longer prefix: "CREATE TEMP " is 12 characters, so VIEW is reported at 13, and "CREATE TEMPORARY
// " is 17, so INDEX is at 18.
INSTANTIATE_TEST_SUITE_P(
    Refused, CreateRouting,
    ::testing::Values(
        Case{"CREATE OR REPLACE VIEW v AS SELECT 1", ROUTER_ERROR("tkOr 'OR'")},
        Case{"CREATE UNIQUE INDEX i ON t (c)", ROUTER_ERROR("tkUnique 'UNIQUE'")},
        Case{"CREATE SCHEMA s", ROUTER_ERROR("tkIdent 'SCHEMA'")},
        Case{"CREATE \"TABLE\" t (a INT)", ROUTER_ERROR("tkIdent 'TABLE'")},
        Case{"CREATE 1", ROUTER_ERROR("tkInteger '1'")},
        Case{"create", "error: Parse error at line 1, col 7: expected TABLE, VIEW, INDEX, SEQUENCE, or CONTINUOUS "
                       "AGGREGATE after CREATE (got tkEof '')"},
        // TEMP and TEMPORARY only ever precede TABLE.
        Case{"CREATE TEMP VIEW v AS SELECT 1",
             "error: Parse error at line 1, col 13: expected tkTable (got tkIdent 'VIEW')"},
        Case{"CREATE TEMPORARY INDEX i ON t (c)",
             "error: Parse error at line 1, col 18: expected tkTable (got tkIndex 'INDEX')"},
        Case{"CREATE TEMP SEQUENCE s", "error: Parse error at line 1, col 13: expected tkTable (got tkIdent 'SEQUENCE')"}));

// VIEW and CONTINUOUS belong to other routines: whatever those say, the
// router itself must not refuse them.
TEST(CreateRouting, HandsViewAndContinuousOn) {
  // Some of these statements stop short, so a parse error is an acceptable result for them. The
  // phrase searched for below is part of the router's own refusal; any other text, a document or
  // another routine's error, passes. Rewording that refusal without "after CREATE" would make this
  // test pass without checking anything, so the two must change together.
  for (const char* sql : {"CREATE VIEW v AS SELECT 1", "create view", "CREATE Continuous AGGREGATE",
                          "CREATE CONTINUOUS"}) {
    const std::string result = document_text(sql);
    // npos means the phrase was not found. The streamed text names the statement and its full
    // result, since a failure inside the loop would otherwise not tell which of the inputs caused
    // it.
    EXPECT_EQ(result.find("after CREATE"), std::string::npos) << sql << ": " << result;
  }
}

// A plain TEST may share the name of the parameterized suite, because gtest registers that one
// under its prefix, as Refused/CreateRouting. The test names must still differ, since both macros
// build a class from suite and test name. GetParam is not available in a plain TEST.
TEST(CreateRouting, EveryFormAnyCase) {
  // Keywords match in any case, but names and type names keep their spelling in the tree: "int"
  // stays lower case here and "INT" upper case below. It is the document writer that turns both
  // into the same variant.
  EXPECT_EQ(tree("create Table t (a int)"), R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "int")))))");
  // TEMP and TEMPORARY leave the same mark, so the tree cannot tell which was written. Flags print
  // after the children, and a flag that is not set prints nothing.
  EXPECT_EQ(tree("CREATE temp TABLE t (a INT)"),
            R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT"))) temporary))");
  EXPECT_EQ(tree("CREATE Temporary TABLE t (a INT)"),
            R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT"))) temporary))");
  // The index name, the table and the indexed column are all Identifier children, told apart by
  // position alone.
  EXPECT_EQ(tree("create index i on t (c)"),
            R"((CreateIndex (Identifier "i") (Identifier "t") (Identifier "c")))");
  EXPECT_EQ(tree("create sequence s"), R"((CreateSequence (Identifier "s")))");
}

// ---- trees ----

class CreateTableTrees : public ::testing::TestWithParam<Case> {};

// Without a second argument, tree prints no spans, so these cases pin structure only; the Spans
// test below covers positions. The tree is checked before any document is written from it, which
// helps to show whether the grammar or the writer is at fault when a documents case fails too.
TEST_P(CreateTableTrees, Tree) { EXPECT_EQ(tree(GetParam().sql), GetParam().expected); }

// A constraint repeats its tag as its first Identifier child. A DEFAULT value follows as the
// second child, while a CHECK expression sits in the separate condition field. Actions are stored
// in upper case, so "restrict" becomes "RESTRICT". INITIALLY sets deferrable even without the word
// DEFERRABLE, and may stand before or after an ON clause. Empty parentheses after IDENTITY leave
// no seq_options, just as if they were missing. WITH values all become StringLit, numbers too:
// 1000 is stored as "1000".
INSTANTIATE_TEST_SUITE_P(
    Grammar, CreateTableTrees,
    ::testing::Values(
        Case{"CREATE TABLE t (a INT)", R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")))))"},
        Case{"CREATE TEMP TABLE IF NOT EXISTS t (a INT)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT"))) temporary if_not_exists))"},
        // A quoted name equal to a flag's words is only a name.
        Case{"CREATE TABLE \"TEMPORARY\" (a INT)",
             R"((CreateTable (Identifier "TEMPORARY") (ColumnDef "a" (TypeName (Identifier "INT")))))"},
        Case{"CREATE TABLE \"IF NOT EXISTS\" (a INT)",
             R"((CreateTable (Identifier "IF NOT EXISTS") (ColumnDef "a" (TypeName (Identifier "INT")))))"},
        // Only the constraint right after CONSTRAINT carries the name.
        Case{"CREATE TABLE t (a INT CONSTRAINT pk PRIMARY KEY NOT NULL DEFAULT 0)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "PRIMARY KEY") tag="PRIMARY KEY" constraint="pk") )"
             R"((Constraint (Identifier "NOT NULL") tag="NOT NULL") )"
             R"((Constraint (Identifier "DEFAULT") (IntLit 0) tag="DEFAULT"))))"},
        // NOT binds looser than the comparison, and a NOT before NULL is
        // not one an expression takes: the default ends before it.
        Case{"CREATE TABLE t (a INT DEFAULT 0 NOT NULL)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "DEFAULT") (IntLit 0) tag="DEFAULT") )"
             R"((Constraint (Identifier "NOT NULL") tag="NOT NULL"))))"},
        Case{"CREATE TABLE t (a INT DEFAULT 1 + 2 UNIQUE UNIQUE)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "DEFAULT") (BinaryOp opAdd (IntLit 1) (IntLit 2)) tag="DEFAULT") )"
             R"((Constraint (Identifier "UNIQUE") tag="UNIQUE") (Constraint (Identifier "UNIQUE") tag="UNIQUE"))))"},
        Case{"CREATE TABLE t (a INT CHECK (a > 0))",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "CHECK") tag="CHECK" condition=(BinaryOp opGt (Identifier "a") (IntLit 0))))))"},
        Case{"CREATE TABLE t (a INT REFERENCES p)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "REFERENCES") tag="REFERENCES" ref_table="p"))))"},
        // A repeated ON clause overwrites; IMMEDIATE keeps an earlier DEFERRED.
        Case{"CREATE TABLE t (a INT REFERENCES p (x) ON DELETE CASCADE ON UPDATE restrict ON DELETE SET NULL "
             "INITIALLY DEFERRED INITIALLY IMMEDIATE)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "REFERENCES") deferrable initially_deferred tag="REFERENCES" ref_table="p" )"
             R"(ref_columns=[x] on_delete="SET NULL" on_update="RESTRICT"))))"},
        Case{"CREATE TABLE t (a INT REFERENCES p INITIALLY IMMEDIATE ON UPDATE NO ACTION)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "REFERENCES") deferrable tag="REFERENCES" ref_table="p" on_update="NO ACTION"))))"},
        Case{"CREATE TABLE t (a INT REFERENCES p deferrable ON DELETE cascade)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "REFERENCES") deferrable tag="REFERENCES" ref_table="p" on_delete="CASCADE"))))"},
        Case{"CREATE TABLE t (a INT GENERATED BY DEFAULT AS IDENTITY (START 10 INCREMENT 5))",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "IDENTITY") tag="IDENTITY" detail="BY DEFAULT" seq_options=[START=10,INCREMENT=5]))))"},
        Case{"CREATE TABLE t (a INT CONSTRAINT g generated always as identity ())",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT")) )"
             R"((Constraint (Identifier "IDENTITY") tag="IDENTITY" constraint="g" detail="ALWAYS"))))"},
        // Columns and table constraints interleave as written.
        Case{"CREATE TABLE t (a INT, PRIMARY KEY (a), b TEXT, CONSTRAINT u UNIQUE (a, b), CHECK (a < b), "
             "CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES p (x, y) ON DELETE RESTRICT DEFERRABLE)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT"))) )"
             R"((Constraint (Identifier "PRIMARY KEY") tag="PRIMARY KEY" columns=[a]) )"
             R"((ColumnDef "b" (TypeName (Identifier "TEXT"))) )"
             R"((Constraint (Identifier "UNIQUE") tag="UNIQUE" constraint="u" columns=[a,b]) )"
             R"((Constraint (Identifier "CHECK") tag="CHECK" condition=(BinaryOp opLt (Identifier "a") (Identifier "b"))) )"
             R"((Constraint (Identifier "FOREIGN KEY") deferrable tag="FOREIGN KEY" constraint="fk" columns=[a,b] )"
             R"(ref_table="p" ref_columns=[x,y] on_delete="RESTRICT")))"},
        Case{"CREATE TABLE t (a INT) WITH (compression = zstd, row_group_size = 1000)",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT"))) (WithOptions )"
             R"((IndexOption (Identifier "compression") (StringLit "zstd")) )"
             R"((IndexOption (Identifier "row_group_size") (StringLit "1000")))))"},
        // Every accepted kind of value token, stored as its text.
        Case{"CREATE TABLE t (a INT) WITH (a = 'x y', b = 1.5, c = inner, d = text, e = boolean, f = bool, "
             "g = hnsw, h = btree, i = cosine, j = L2, k = \"Q\")",
             R"((CreateTable (Identifier "t") (ColumnDef "a" (TypeName (Identifier "INT"))) (WithOptions )"
             R"((IndexOption (Identifier "a") (StringLit "x y")) (IndexOption (Identifier "b") (StringLit "1.5")) )"
             R"((IndexOption (Identifier "c") (StringLit "inner")) (IndexOption (Identifier "d") (StringLit "text")) )"
             R"((IndexOption (Identifier "e") (StringLit "boolean")) (IndexOption (Identifier "f") (StringLit "bool")) )"
             R"((IndexOption (Identifier "g") (StringLit "hnsw")) (IndexOption (Identifier "h") (StringLit "btree")) )"
             R"((IndexOption (Identifier "i") (StringLit "cosine")) (IndexOption (Identifier "j") (StringLit "L2")) )"
             R"((IndexOption (Identifier "k") (StringLit "Q")))))"}));

// Constraints take the span of their own first keyword, never CONSTRAINT's;
// the statement takes CREATE's.
TEST(CreateTableTrees, Spans) {
  EXPECT_EQ(tree("CREATE TABLE t (a INT CONSTRAINT nn NOT NULL GENERATED ALWAYS AS IDENTITY,\n"
                 "  CONSTRAINT pk PRIMARY KEY (a)) WITH (k = v)",
                 true),
            R"((CreateTable (Identifier "t")@1:14-1:14 (ColumnDef "a" (TypeName (Identifier "INT")@1:19-1:21)@1:19-1:21 )"
            R"((Constraint (Identifier "NOT NULL")@1:37-1:39 tag="NOT NULL" constraint="nn")@1:37-1:39 )"
            R"((Constraint (Identifier "IDENTITY")@1:46-1:54 tag="IDENTITY" detail="ALWAYS")@1:46-1:54)@1:17-1:17 )"
            R"((Constraint (Identifier "PRIMARY KEY")@2:17-2:23 tag="PRIMARY KEY" constraint="pk" columns=[a])@2:17-2:23 )"
            R"((WithOptions (IndexOption (Identifier "k")@2:40-2:40 (StringLit "v")@2:44-2:44)@2:40-2:40)@1:1-1:6)@1:1-1:6)");
}

// ---- documents ----

class CreateTableDocuments : public ::testing::TestWithParam<Case> {};

// These cases run the parser and the document writer together. Spans are left out unless asked
// for, so a change in positions alone breaks only the test that requests them.
TEST_P(CreateTableDocuments, Document) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// Wraps constraints in a table whose one column is an INT named a. The argument must bring its own
// brackets. The table's own constraint list stays at the default "[]", so a column constraint that
// ended up on the table would fail the comparison.
std::string one_column(std::string_view constraints) {
  return table_doc(R"([{name: "a", data_type: {variant: "Int"}, constraints: )" + std::string(constraints) + "}]");
}

// The options record is written in full even when the SQL has no option list, with nil for
// whatever was not given. restart_default is the exception, since it is a plain flag and reads
// false. An Identity case that sets an option has to spell out the whole record, as the START WITH
// 10 case does.
const std::string kNoSequenceOptions =
    "{start: nil, increment: nil, min_value: nil, max_value: nil, cache: nil, cycle: nil, restart: nil, "
    "restart_default: false, owned_by: nil}";

// The document fills in what the tree leaves out: "REFERENCES p" gives an empty column list,
// "NoAction" for both actions and false for both flags, so an explicit NO ACTION cannot be told
// from none. Columns and table constraints go to separate lists, which loses how they were
// interleaved. A column's PrimaryKey has no columns field, a table's has one. A default of 0 is
// the string "0", while START WITH 10 is the number 10. Option keys keep their case, and
// statements separated by a semicolon share one outer list.
INSTANTIATE_TEST_SUITE_P(
    Golden, CreateTableDocuments,
    ::testing::Values(
        Case{"CREATE TABLE t (a INT)", table_doc(kIntColumns)},
        Case{"create temporary table if not exists t (a int)",
             table_doc(kIntColumns, "[]", "[]", "if_not_exists: true, temporary: true")},
        Case{"CREATE TEMP TABLE t (a INT)",
             table_doc(kIntColumns, "[]", "[]", "if_not_exists: false, temporary: true")},
        Case{"CREATE TABLE \"TEMPORARY\" (a INT)",
             table_doc(kIntColumns, "[]", "[]", "if_not_exists: false, temporary: false",
                              "TEMPORARY")
                        },
        Case{"CREATE TABLE \"IF NOT EXISTS\" (a INT)",
             table_doc(kIntColumns, "[]", "[]", "if_not_exists: false, temporary: false",
                              "IF NOT EXISTS")
                        },
        Case{"CREATE TABLE t (a INT CONSTRAINT pk PRIMARY KEY NOT NULL UNIQUE DEFAULT 0)",
             one_column(R"([{variant: "PrimaryKey", name: "pk"}, {variant: "NotNull", name: nil}, )"
                               R"({variant: "Unique", name: nil}, {variant: "Default", name: nil, value: )"
                               R"({kind: {variant: "Literal", literal: {variant: "Number", value: "0"}}}}])")
                        },
        Case{"CREATE TABLE t (a INT DEFAULT 0 NOT NULL)",
             one_column(R"([{variant: "Default", name: nil, value: )"
                               R"({kind: {variant: "Literal", literal: {variant: "Number", value: "0"}}}}, )"
                               R"({variant: "NotNull", name: nil}])")
                        },
        Case{"CREATE TABLE t (a INT CONSTRAINT positive CHECK (a > 0))",
             one_column(R"([{variant: "Check", name: "positive", expression: {kind: {variant: "BinaryOp", )"
                               R"(left: {kind: {variant: "ColumnRef", table: nil, column: "a"}}, op: "Gt", )"
                               R"(right: {kind: {variant: "Literal", literal: {variant: "Number", value: "0"}}}}}}])")
                        },
        Case{"CREATE TABLE t (a INT REFERENCES p)",
             one_column(R"([{variant: "References", name: nil, table: "p", columns: [], on_delete: "NoAction", )"
                               R"(on_update: "NoAction", deferrable: false, initially_deferred: false}])")
                        },
        Case{"CREATE TABLE t (a INT REFERENCES p (x, y) ON UPDATE SET NULL ON DELETE RESTRICT INITIALLY DEFERRED)",
             one_column(R"([{variant: "References", name: nil, table: "p", columns: ["x", "y"], )"
                               R"(on_delete: "Restrict", on_update: "SetNull", deferrable: true, initially_deferred: true}])")
                        },
        Case{"CREATE TABLE t (a INT REFERENCES p ON DELETE NO ACTION ON UPDATE CASCADE INITIALLY IMMEDIATE)",
             one_column(R"([{variant: "References", name: nil, table: "p", columns: [], on_delete: "NoAction", )"
                               R"(on_update: "Cascade", deferrable: true, initially_deferred: false}])")
                        },
        Case{"CREATE TABLE t (a INT GENERATED BY DEFAULT AS IDENTITY)",
             one_column(R"([{variant: "Identity", name: nil, generation: "ByDefault", options: )" +
                               kNoSequenceOptions + "}]")
                        },
        Case{"CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY (START WITH 10 INCREMENT BY 5 CYCLE))",
             one_column(R"([{variant: "Identity", name: nil, generation: "Always", options: )"
                               R"({start: 10, increment: 5, min_value: nil, max_value: nil, cache: nil, cycle: true, )"
                               R"(restart: nil, restart_default: false, owned_by: nil}}])")
                        },
        Case{"CREATE TABLE t (a INT, b TEXT, PRIMARY KEY (a), CONSTRAINT u UNIQUE (b), CHECK (a < 3), "
             "CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES p (x, y) ON DELETE CASCADE DEFERRABLE)",
             table_doc("[" + kIntA + R"(, {name: "b", data_type: {variant: "Text"}, constraints: []}])",
                              R"([{variant: "PrimaryKey", name: nil, columns: ["a"]}, )"
                              R"({variant: "Unique", name: "u", columns: ["b"]}, )"
                              R"({variant: "Check", name: nil, expression: {kind: {variant: "BinaryOp", )"
                              R"(left: {kind: {variant: "ColumnRef", table: nil, column: "a"}}, op: "Lt", )"
                              R"(right: {kind: {variant: "Literal", literal: {variant: "Number", value: "3"}}}}}}, )"
                              R"({variant: "ForeignKey", name: "fk", columns: ["a", "b"], referenced_table: "p", )"
                              R"(referenced_columns: ["x", "y"], on_delete: "Cascade", on_update: "NoAction", )"
                              R"(deferrable: true, initially_deferred: false}])")
                        },
        Case{"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES p)",
             table_doc(kIntColumns,
                              R"([{variant: "ForeignKey", name: nil, columns: ["a"], referenced_table: "p", )"
                              R"(referenced_columns: [], on_delete: "NoAction", on_update: "NoAction", )"
                              R"(deferrable: false, initially_deferred: false}])")
                        },
        Case{"CREATE TABLE t (a INT) WITH (COMPRESSION = zstd, row_group_size = 1000)",
             table_doc(kIntColumns, "[]",
                              R"([{key: "COMPRESSION", value: "zstd"}, {key: "row_group_size", value: "1000"}])")
                        },
        Case{"CREATE TABLE t (a INT); CREATE TABLE u (b BIGINT) WITH (metric = cosine)",
             R"([{kind: {variant: "CreateTable", if_not_exists: false, temporary: false, name: "t", columns: )"
             R"([{name: "a", data_type: {variant: "Int"}, constraints: []}], constraints: [], with_options: []}}, )"
             R"({kind: {variant: "CreateTable", if_not_exists: false, temporary: false, name: "u", columns: )"
             R"([{name: "b", data_type: {variant: "BigInt"}, constraints: []}], constraints: [], )"
             R"(with_options: [{key: "metric", value: "cosine"}]}}])"}));

// Each record puts its span last. The CREATE span of columns 1 to 6 appears twice at the end, once
// for the kind record and once for the statement around it. The data type record has none,
// although its tree node does. NOT stands at 37 to 39; the comma after NULL is at 45, so PRIMARY
// runs from 47 to 53, and the option key k is at 70.
TEST(CreateTableDocuments, SpansOfTheRecords) {
  EXPECT_EQ(document_text("CREATE TABLE t (a INT CONSTRAINT nn NOT NULL, PRIMARY KEY (a)) WITH (k = v)", true),
            "[{kind: {variant: \"CreateTable\", if_not_exists: false, temporary: false, name: \"t\", columns: "
            "[{name: \"a\", data_type: {variant: \"Int\"}, constraints: [{variant: \"NotNull\", name: \"nn\", "
            "span: {start: {line: 1, column: 37}, end: {line: 1, column: 39}}}], "
            "span: {start: {line: 1, column: 17}, end: {line: 1, column: 17}}}], constraints: "
            "[{variant: \"PrimaryKey\", name: nil, columns: [\"a\"], "
            "span: {start: {line: 1, column: 47}, end: {line: 1, column: 53}}}], with_options: "
            "[{key: \"k\", value: \"v\", span: {start: {line: 1, column: 70}, end: {line: 1, column: 70}}}], "
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}, "
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
}

// ---- failures ----

class CreateTableErrors : public ::testing::TestWithParam<Case> {};

// An error takes the place of the whole document, so the text is one message and no partial output
// from the elements parsed before it.
TEST_P(CreateTableErrors, Message) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// The position is where the unexpected token starts; for input that ends early it is one past the
// last character, so the 21 characters of "CREATE TABLE t (a INT" give column 22. The first
// keyword of a constraint commits the parser: after NOT it wants tkNull and does not go back to
// try something else. A comma commits it too, so a trailing one asks for another column name or
// option key. A named table constraint accepts a shorter list than a column's: NOT NULL after
// CONSTRAINT c is refused there.
INSTANTIATE_TEST_SUITE_P(
    Messages, CreateTableErrors,
    ::testing::Values(
        Case{"CREATE TABLE (a INT)", "error: Parse error at line 1, col 14: expected table name (got tkLParen '(')"},
        Case{"CREATE TABLE IF EXISTS t (a INT)",
             "error: Parse error at line 1, col 17: expected tkNot (got tkExists 'EXISTS')"},
        Case{"CREATE TABLE IF NOT t (a INT)", "error: Parse error at line 1, col 21: expected tkExists (got tkIdent 't')"},
        Case{"CREATE TABLE t AS SELECT 1", "error: Parse error at line 1, col 16: expected tkLParen (got tkAs 'AS')"},
        Case{"CREATE TABLE t ()", "error: Parse error at line 1, col 17: expected column name (got tkRParen ')')"},
        // The first element is always a column.
        Case{"CREATE TABLE t (PRIMARY KEY (a), a INT)",
             "error: Parse error at line 1, col 17: expected column name (got tkPrimary 'PRIMARY')"},
        Case{"CREATE TABLE t (a)", "error: Parse error at line 1, col 18: expected type name (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT", "error: Parse error at line 1, col 22: expected tkRParen (got tkEof '')"},
        Case{"CREATE TABLE t (a INT,)", "error: Parse error at line 1, col 23: expected column name (got tkRParen ')')"},
        // A bare NULL ends the column, and the list fails on it.
        Case{"CREATE TABLE t (a INT NULL)", "error: Parse error at line 1, col 23: expected tkRParen (got tkNull 'NULL')"},
        Case{"CREATE TABLE t (a INT NOT DEFERRABLE)",
             "error: Parse error at line 1, col 27: expected tkNull (got tkIdent 'DEFERRABLE')"},
        Case{"CREATE TABLE t (a INT PRIMARY)", "error: Parse error at line 1, col 30: expected tkKey (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT CHECK a > 0)", "error: Parse error at line 1, col 29: expected tkLParen (got tkIdent 'a')"},
        Case{"CREATE TABLE t (a INT CHECK (a > 0)", "error: Parse error at line 1, col 36: expected tkRParen (got tkEof '')"},
        Case{"CREATE TABLE t (a INT CONSTRAINT c, b INT)",
             "error: Parse error at line 1, col 35: expected constraint after CONSTRAINT name (got tkComma ',')"},
        Case{"CREATE TABLE t (a INT CONSTRAINT 1 NOT NULL)",
             "error: Parse error at line 1, col 34: expected constraint name (got tkInteger '1')"},
        Case{"CREATE TABLE t (a INT, CONSTRAINT c NOT NULL)",
             "error: Parse error at line 1, col 37: expected PRIMARY KEY, UNIQUE, FOREIGN KEY, or CHECK constraint "
             "(got tkNot 'NOT')"},
        Case{"CREATE TABLE t (a INT, CONSTRAINT PRIMARY KEY (a))",
             "error: Parse error at line 1, col 35: expected constraint name (got tkPrimary 'PRIMARY')"},
        Case{"CREATE TABLE t (a INT, PRIMARY (a))", "error: Parse error at line 1, col 32: expected tkKey (got tkLParen '(')"},
        Case{"CREATE TABLE t (a INT, PRIMARY KEY ())",
             "error: Parse error at line 1, col 37: expected constraint column (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT, UNIQUE a)", "error: Parse error at line 1, col 31: expected tkLParen (got tkIdent 'a')"},
        Case{"CREATE TABLE t (a INT, FOREIGN KEY (1) REFERENCES p)",
             "error: Parse error at line 1, col 37: expected foreign key column (got tkInteger '1')"},
        Case{"CREATE TABLE t (a INT, FOREIGN KEY (a) p)",
             "error: Parse error at line 1, col 40: expected tkReferences (got tkIdent 'p')"},
        Case{"CREATE TABLE t (a INT REFERENCES 1)",
             "error: Parse error at line 1, col 34: expected referenced table (got tkInteger '1')"},
        Case{"CREATE TABLE t (a INT REFERENCES p ())",
             "error: Parse error at line 1, col 37: expected referenced column (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT REFERENCES p ON INSERT CASCADE)",
             "error: Parse error at line 1, col 39: expected DELETE or UPDATE after ON (got tkInsert 'INSERT')"},
        Case{"CREATE TABLE t (a INT REFERENCES p ON DELETE SET DEFAULT)",
             "error: Parse error at line 1, col 50: expected tkNull (got tkDefault 'DEFAULT')"},
        Case{"CREATE TABLE t (a INT REFERENCES p ON DELETE NO CASCADE)",
             "error: Parse error at line 1, col 49: expected ACTION (got tkIdent 'CASCADE')"},
        Case{"CREATE TABLE t (a INT REFERENCES p ON UPDATE nothing)",
             "error: Parse error at line 1, col 46: expected NO ACTION, RESTRICT, CASCADE, or SET NULL "
             "(got tkIdent 'nothing')"},
        Case{"CREATE TABLE t (a INT REFERENCES p INITIALLY LATER)",
             "error: Parse error at line 1, col 46: expected DEFERRED or IMMEDIATE after INITIALLY (got tkIdent 'LATER')"},
        Case{"CREATE TABLE t (a INT GENERATED AS IDENTITY)",
             "error: Parse error at line 1, col 33: expected ALWAYS or BY DEFAULT after GENERATED (got tkAs 'AS')"},
        Case{"CREATE TABLE t (a INT GENERATED BY IDENTITY)",
             "error: Parse error at line 1, col 36: expected tkDefault (got tkIdent 'IDENTITY')"},
        Case{"CREATE TABLE t (a INT GENERATED ALWAYS IDENTITY)",
             "error: Parse error at line 1, col 40: expected tkAs (got tkIdent 'IDENTITY')"},
        Case{"CREATE TABLE t (a INT GENERATED ALWAYS AS SEQUENCE)",
             "error: Parse error at line 1, col 43: expected IDENTITY (got tkIdent 'SEQUENCE')"},
        Case{"CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY (START 1)",
             "error: Parse error at line 1, col 61: expected tkRParen (got tkEof '')"},
        Case{"CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY (OWNED BY x))",
             "error: Parse error at line 1, col 63: expected tkDot (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT) WITH ()", "error: Parse error at line 1, col 30: expected option key (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT) WITH x = 1", "error: Parse error at line 1, col 29: expected tkLParen (got tkIdent 'x')"},
        Case{"CREATE TABLE t (a INT) WITH (x 1)", "error: Parse error at line 1, col 32: expected tkEq (got tkInteger '1')"},
        Case{"CREATE TABLE t (a INT) WITH (x = -1)",
             "error: Parse error at line 1, col 34: expected option value (got tkMinus '-')"},
        Case{"CREATE TABLE t (a INT) WITH (x = TRUE)",
             "error: Parse error at line 1, col 34: expected option value (got tkTrue 'TRUE')"},
        Case{"CREATE TABLE t (a INT) WITH (x = NULL)",
             "error: Parse error at line 1, col 34: expected option value (got tkNull 'NULL')"},
        Case{"CREATE TABLE t (a INT) WITH (x = fts)",
             "error: Parse error at line 1, col 34: expected option value (got tkFts 'fts')"},
        Case{"CREATE TABLE t (a INT) WITH (x = 1,)",
             "error: Parse error at line 1, col 36: expected option key (got tkRParen ')')"},
        Case{"CREATE TABLE t (a INT) WITH (x = 1 y = 2)",
             "error: Parse error at line 1, col 36: expected tkRParen (got tkIdent 'y')"}));

// ---- the writers on trees the grammar never builds ----

std::string written(const SqlNode& statement) {
  // The bytes are collected in this sink and read back from it after the write, so it is declared
  // before the writer that uses it and outlives it.
  BufferSink sink;
  DocumentWriter writer(sink);
  // Goes straight to the writer, so trees the parser could not produce can be tested. Only the
  // kind record is written, so the expected texts start at {variant: and have neither the outer
  // list nor the {kind: ...} wrapper that table_doc adds.
  Parsed<void> done = writer.write_statement_kind(statement);
  // A writer error is tested before the sink is read, so whatever was written up to the failure
  // never reaches the comparison. Its message carries no line and column, unlike the parser's.
  if (!done) return "error: " + done.error().message;
  return testing::msgpack_text(sink.buffer(), false);
}

// A table constraint with a tag the writer does not know fails the whole statement. In a column
// the same situation is tolerated, as the next test shows.
TEST(CreateTableWriter, RefusesAnUnknownTableConstraint) {
  // The nodes are handled as raw pointers obtained from this arena and the test never deletes
  // them, so the arena has to stay alive until the writer is done.
  NodeArena arena;
  SqlNode* table = arena.node(NodeKind::nkCreateTable, Span{});
  table->children().push_back(arena.ident("t", Span{}));
  SqlNode* odd = arena.node(NodeKind::nkConstraint, Span{});
  // Set in lower case while the expected message says EXCLUDE: the writer converts the tag to
  // upper case before using it. The table also has no column, and the error is still the one about
  // the constraint.
  odd->details().tag = "exclude";
  table->children().push_back(odd);
  EXPECT_EQ(written(*table), "error: unsupported table constraint EXCLUDE");
}

// Pins how the writer treats incomplete nodes, each of which has its own fallback: a missing tag,
// an unknown tag, a default without a value, and an option without one.
TEST(CreateTableWriter, TagFallsBackToTheFirstChildAndUnknownColumnTagsStayShort) {
  NodeArena arena;
  SqlNode* table = arena.node(NodeKind::nkCreateTable, Span{});
  SqlNode* column = arena.node(NodeKind::nkColumnDef, Span{});
  column->column_def().name = "a";
  // The column's type hangs on its column_def record, not among the children. The TypeName node
  // gets its Identifier child on the next line, and that word is what becomes the variant "Int".
  column->column_def().type = arena.node(NodeKind::nkTypeName, Span{});
  column->column_def().type->children().push_back(arena.ident("INT", Span{}));
  // With no tag set, the kind is taken from the text of the first child. "not null" in lower case
  // still comes out as NotNull, so the fallback ignores case just as the tag does.
  SqlNode* untagged = arena.node(NodeKind::nkConstraint, Span{});
  untagged->children().push_back(arena.ident("not null", Span{}));
  SqlNode* unknown = arena.node(NodeKind::nkConstraint, Span{});
  // An unknown column tag does not fail. Its record holds nothing but the variant, the tag in
  // upper case, so the constraint name set on the next line does not appear in the output, not
  // even as nil.
  unknown->details().tag = "collate";
  unknown->details().constraint_name = "ignored";
  // The grammar stores a default's value as the child after the Identifier. This node has no
  // children at all, and the writer answers with value: nil instead of an error.
  SqlNode* bare_default = arena.node(NodeKind::nkConstraint, Span{});
  bare_default->details().tag = "DEFAULT";
  // The constraints sit in a list of their own on the column, and the document keeps this order:
  // NotNull, COLLATE, Default.
  column->column_def().constraints = {untagged, unknown, bare_default};
  // Children of other kinds are passed over, and the last option list counts.
  table->children().push_back(arena.int_lit(1, Span{}));
  table->children().push_back(column);
  // The table name is the first child that is an Identifier, wherever it stands. Here it comes
  // third, after a literal and the column; "second" is a further Identifier and is ignored.
  table->children().push_back(arena.ident("t", Span{}));
  table->children().push_back(arena.ident("second", Span{}));
  SqlNode* first_options = arena.node(NodeKind::nkWithOptions, Span{});
  // An option with a key but no value child. It is written with an empty string as value, not nil
  // and not an error.
  SqlNode* lone_key = arena.node(NodeKind::nkIndexOption, Span{});
  lone_key->children().push_back(arena.ident("k", Span{}));
  first_options->children().push_back(lone_key);
  SqlNode* empty_options = arena.node(NodeKind::nkWithOptions, Span{});
  // The order of these two pushes decides the outcome. first_options was created first but is
  // added last, so its key k is what the document shows; with the two swapped, the empty list
  // would count and with_options would be [].
  table->children().push_back(empty_options);
  table->children().push_back(first_options);
  // The integer literal and the second identifier leave no trace in this text, and the table's
  // constraint list stays empty because the three constraints belong to the column.
  EXPECT_EQ(written(*table),
            R"({variant: "CreateTable", if_not_exists: false, temporary: false, name: "t", columns: )"
            R"([{name: "a", data_type: {variant: "Int"}, constraints: [{variant: "NotNull", name: nil}, )"
            R"({variant: "COLLATE"}, {variant: "Default", name: nil, value: nil}]}], constraints: [], )"
            R"(with_options: [{key: "k", value: ""}]})");
}

}  // namespace
}  // namespace quivel_parser
