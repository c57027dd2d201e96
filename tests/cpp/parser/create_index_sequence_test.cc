// CREATE INDEX and the sequence statements: trees, documents, the range
// checks the sequence writer makes, and the exact messages of failures.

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




// ---- CREATE INDEX ----

class CreateIndexTrees : public ::testing::TestWithParam<Case> {};

// The whole dump is compared as one string, so an added child, flag or changed bracket in the tree
// fails the case. Spans are left out here because the second argument of tree() is not passed; the
// Spans test below turns them on.
TEST_P(CreateIndexTrees, Tree) { EXPECT_EQ(tree(GetParam().sql), GetParam().expected); }

// Children come in a fixed order: name, table, column, then the method if USING was given, then
// WithOptions if there are options. In the third case the options directly follow the column, so
// the fourth child may be either a method or an option list, and its kind has to be checked, not
// just its position. Option values become StringLit whether they were written as a number (16) or
// a word (cosine).
INSTANTIATE_TEST_SUITE_P(
    Grammar, CreateIndexTrees,
    ::testing::Values(
        Case{"CREATE INDEX i ON t (c)", R"((CreateIndex (Identifier "i") (Identifier "t") (Identifier "c")))"},
        // The method keeps the case it was written in.
        Case{"CREATE INDEX IF NOT EXISTS v ON items (embedding) USING hnsw WITH (m = 16, metric = cosine)",
             R"((CreateIndex (Identifier "v") (Identifier "items") (Identifier "embedding") (Identifier "hnsw") )"
             R"((WithOptions (IndexOption (Identifier "m") (StringLit "16")) )"
             R"((IndexOption (Identifier "metric") (StringLit "cosine"))) if_not_exists))"},
        Case{"CREATE INDEX i ON t (c) WITH (x = 1)",
             R"((CreateIndex (Identifier "i") (Identifier "t") (Identifier "c") )"
             R"((WithOptions (IndexOption (Identifier "x") (StringLit "1")))))"},
        Case{"CREATE INDEX \"IF NOT EXISTS\" ON t (c)",
             R"((CreateIndex (Identifier "IF NOT EXISTS") (Identifier "t") (Identifier "c")))"}));

// A plain TEST may share the name of the parameterized fixture because the instantiated suite runs
// under its prefixed name, Grammar/CreateIndexTrees. The test name must still differ from Tree, or
// the two generated classes would clash.
TEST(CreateIndexTrees, Spans) {
  // Columns count from 1 and the end column is inclusive: hnsw fills columns 31 to 34. Compound
  // nodes do not stretch over their contents. The statement and its WithOptions both carry the
  // span of the word CREATE (1 to 6), and an IndexOption carries that of its key alone, 42 to 42
  // for m, though its value ends at 47.
  EXPECT_EQ(tree("CREATE INDEX i ON t (c) USING hnsw WITH (m = 16)", true),
            R"((CreateIndex (Identifier "i")@1:14-1:14 (Identifier "t")@1:19-1:19 (Identifier "c")@1:22-1:22 )"
            R"((Identifier "hnsw")@1:31-1:34 (WithOptions (IndexOption (Identifier "m")@1:42-1:42 )"
            R"((StringLit "16")@1:46-1:47)@1:42-1:42)@1:1-1:6)@1:1-1:6)");
}

// These cases cover the written document, where the tree's children have become named fields and
// the method name has been normalized.
class CreateIndexDocuments : public ::testing::TestWithParam<Case> {};

TEST_P(CreateIndexDocuments, Document) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// Wraps the fields in the document of a single statement without spans. The text is pasted in
// unchanged, so callers must give all fields in the order they are written and bring their own
// quotes.
std::string index_doc(std::string_view fields) {
  return "[{kind: {variant: \"CreateIndex\", " + std::string(fields) + "}}]";
}

// The method is matched without regard to case and written in one fixed spelling: hnsw and HNSW
// both give "Hnsw", fts gives "Fts". A missing USING gives nil, while missing options give an
// empty list, not nil. The last case checks that a quoted name reading IF NOT EXISTS leaves the
// flag false.
INSTANTIATE_TEST_SUITE_P(
    Golden, CreateIndexDocuments,
    ::testing::Values(
        Case{"CREATE INDEX idx ON docs (body) USING fts",
             index_doc(R"(if_not_exists: false, name: "idx", table: "docs", column: "body", method: "Fts", options: [])")},
        Case{"CREATE INDEX IF NOT EXISTS v ON items (embedding) USING hnsw "
             "WITH (m = 16, ef_construction = 200, metric = cosine)",
             index_doc(R"(if_not_exists: true, name: "v", table: "items", column: "embedding", method: "Hnsw", )"
                       R"(options: [{key: "m", value: "16"}, {key: "ef_construction", value: "200"}, )"
                       R"({key: "metric", value: "cosine"}])")},
        Case{"CREATE INDEX i ON t (c) WITH (x = 1)",
             index_doc(R"(if_not_exists: false, name: "i", table: "t", column: "c", method: nil, )"
                       R"(options: [{key: "x", value: "1"}])")},
        Case{"create index i on t (c) using BTree",
             index_doc(R"(if_not_exists: false, name: "i", table: "t", column: "c", method: "BTree", options: [])")},
        Case{"CREATE INDEX i ON t (c) USING HNSW",
             index_doc(R"(if_not_exists: false, name: "i", table: "t", column: "c", method: "Hnsw", options: [])")},
        Case{"CREATE INDEX \"IF NOT EXISTS\" ON t (c)",
             index_doc(R"(if_not_exists: false, name: "IF NOT EXISTS", table: "t", column: "c", method: nil, )"
                       R"(options: [])")}));

TEST(CreateIndexDocuments, Spans) {
  // Option keys keep their case, unlike method names. With spans on, each option gets one as its
  // last entry, covering the key only: Kind stands at columns 31 to 34. The statement's span
  // appears twice, once inside the kind record and once beside it, so both places must agree.
  EXPECT_EQ(document_text("CREATE INDEX i ON t (c) WITH (Kind = v)", true),
            "[{kind: {variant: \"CreateIndex\", if_not_exists: false, name: \"i\", table: \"t\", column: \"c\", "
            "method: nil, options: [{key: \"Kind\", value: \"v\", "
            "span: {start: {line: 1, column: 31}, end: {line: 1, column: 34}}}], "
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}, "
            "span: {start: {line: 1, column: 1}, end: {line: 1, column: 6}}}]");
}

// A method the grammar never builds is written as it stands.
TEST(CreateIndexDocuments, UnknownMethodTextPassesThrough) {
  // The node is built by hand because the parser refuses such a method, as the USING ivf case
  // below shows, so no SQL text could reach this path of the writer.
  NodeArena arena;
  SqlNode* index = arena.node(NodeKind::nkCreateIndex, Span{});
  // The order of the names matters, since the writer tells these identifiers apart by position:
  // name, table, column, and a fourth one as the method. No WithOptions child is added, which is
  // why the options come out as an empty list.
  for (const char* name : {"i", "t", "c", "IvfFlat"}) index->children().push_back(arena.ident(name, Span{}));
  BufferSink sink;
  DocumentWriter writer(sink);
  // Only the kind record is written, so the expected text has neither the outer list nor the kind
  // key that index_doc adds. The assertion ends the test on failure, before a partly filled buffer
  // is compared.
  ASSERT_TRUE(writer.write_statement_kind(*index));
  // The false is needed to drop the spans: msgpack_text shows them by default, whereas
  // document_text hides them by default.
  EXPECT_EQ(testing::msgpack_text(sink.buffer(), false),
            R"({variant: "CreateIndex", if_not_exists: false, name: "i", table: "t", column: "c", )"
            R"(method: "IvfFlat", options: []})");
}

class CreateIndexErrors : public ::testing::TestWithParam<Case> {};

// On failure document_text returns the message with "error: " in front instead of a document, so
// error cases can use the same kind of comparison as the golden ones.
TEST_P(CreateIndexErrors, Message) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// The position is that of the first token that does not fit. For lower(c) the word lower is
// accepted as the column name at columns 22 to 26, so the complaint is about the parenthesis at
// 27. When the input runs out, the column is one past the text: the statement ending in USING has
// 29 characters and reports column 30. The quoted token keeps its source spelling, such as 'key'.
INSTANTIATE_TEST_SUITE_P(
    Messages, CreateIndexErrors,
    ::testing::Values(
        Case{"CREATE INDEX i ON t (a, b)", "error: Parse error at line 1, col 23: expected tkRParen (got tkComma ',')"},
        Case{"CREATE INDEX ON t (c)", "error: Parse error at line 1, col 14: expected index name (got tkOn 'ON')"},
        Case{"CREATE INDEX i ON t (c) USING ivf",
             "error: Parse error at line 1, col 31: expected HNSW, BTREE, or FTS index method (got tkIdent 'ivf')"},
        Case{"CREATE INDEX i ON t (c) USING",
             "error: Parse error at line 1, col 30: expected HNSW, BTREE, or FTS index method (got tkEof '')"},
        Case{"CREATE INDEX i t (c)", "error: Parse error at line 1, col 16: expected tkOn (got tkIdent 't')"},
        Case{"CREATE INDEX i ON (c)", "error: Parse error at line 1, col 19: expected table name (got tkLParen '(')"},
        Case{"CREATE INDEX i ON t c", "error: Parse error at line 1, col 21: expected tkLParen (got tkIdent 'c')"},
        Case{"CREATE INDEX i ON t ()", "error: Parse error at line 1, col 22: expected index column (got tkRParen ')')"},
        Case{"CREATE INDEX i ON t (lower(c))", "error: Parse error at line 1, col 27: expected tkRParen (got tkLParen '(')"},
        Case{"CREATE INDEX i ON t (c DESC)", "error: Parse error at line 1, col 24: expected tkRParen (got tkDesc 'DESC')"},
        Case{"CREATE INDEX IF EXISTS i ON t (c)",
             "error: Parse error at line 1, col 17: expected tkNot (got tkExists 'EXISTS')"},
        // Keywords are no option keys.
        Case{"CREATE INDEX i ON t (c) WITH (key = 1)",
             "error: Parse error at line 1, col 31: expected option key (got tkKey 'key')"},
        Case{"CREATE INDEX i ON t (c) WITH (m = +1)",
             "error: Parse error at line 1, col 35: expected option value (got tkPlus '+')"},
        // USING comes before WITH; after the options the statement is over.
        Case{"CREATE INDEX i ON t (c) WITH (x = 1) USING hnsw",
             "error: Parse error at line 1, col 38: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, "
             "INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, "
             "SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkUsing 'USING')"}));

// ---- sequences ----

// The SequenceOptions record with the given entries in place of nil.
std::string options_record(std::string_view start = "nil", std::string_view increment = "nil",
                           std::string_view min_value = "nil", std::string_view max_value = "nil",
                           std::string_view cache = "nil", std::string_view cycle = "nil",
                           std::string_view restart = "nil", std::string_view restart_default = "false",
                           std::string_view owned_by = "nil") {
  // Arguments are pasted in by position, so a later entry can be set only by spelling out those
  // before it. All nine keys appear even when unset, in this order. The one default that is not
  // nil is restart_default, which is false. An owner must be passed with its quotes, as in
  // "\"orders.id\"".
  return "{start: " + std::string(start) + ", increment: " + std::string(increment) +
         ", min_value: " + std::string(min_value) + ", max_value: " + std::string(max_value) +
         ", cache: " + std::string(cache) + ", cycle: " + std::string(cycle) + ", restart: " + std::string(restart) +
         ", restart_default: " + std::string(restart_default) + ", owned_by: " + std::string(owned_by) + "}";
}

std::string sequence_doc(std::string_view name, const std::string& options, bool if_not_exists = false) {
  // The conditional yields a plain character pointer, which cannot be added to a string literal.
  // Turning it into a std::string first is what makes the whole chain a string concatenation.
  return "[{kind: {variant: \"CreateSequence\", if_not_exists: " + std::string(if_not_exists ? "true" : "false") +
         ", name: \"" + std::string(name) + "\", options: " + options + "}}]";
}

class SequenceDocuments : public ::testing::TestWithParam<Case> {};

// Numbers are compared after conversion, so the spelling in the SQL is lost: +2 is written as 2
// and 007 as 7.
TEST_P(SequenceDocuments, Document) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// RESTART fills two independent fields: in RESTART -7 RESTART RESTART 9 the first number gives
// restart -7, the bare word sets restart_default to true, and 9 is dropped. RESTART WITH without a
// number counts as bare, while START WITH needs its number. OWNED BY NONE does not take the place
// of a first owner, so a later a.b is still written. NO MINVALUE and NO MAXVALUE leave nil, the
// same as not giving them, but NO CYCLE gives false.
INSTANTIATE_TEST_SUITE_P(
    Golden, SequenceDocuments,
    ::testing::Values(
        Case{"CREATE SEQUENCE s", sequence_doc("s", options_record())},
        Case{"CREATE SEQUENCE IF NOT EXISTS s START WITH -5 INCREMENT BY +2",
             sequence_doc("s", options_record("-5", "2"), true)},
        Case{"create sequence s start 3 increment -1 minvalue -10 maxvalue 10 cache 20 cycle",
             sequence_doc("s", options_record("3", "-1", "-10", "10", "20", "true"))},
        // The first numeric item of a kind wins.
        Case{"CREATE SEQUENCE s START 1 START 2 INCREMENT 4 INCREMENT BY 5 CACHE 7 CACHE 8",
             sequence_doc("s", options_record("1", "4", "nil", "nil", "7"))},
        // ... and a later item of the kind is never range-checked.
        Case{"CREATE SEQUENCE s START 1 START 99999999999999999999 CACHE 1 CACHE -1",
             sequence_doc("s", options_record("1", "nil", "nil", "nil", "1"))},
        // CYCLE wins over NO CYCLE wherever it stands.
        Case{"CREATE SEQUENCE s CYCLE NO CYCLE", sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "true"))},
        Case{"CREATE SEQUENCE s NO CYCLE CYCLE", sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "true"))},
        Case{"CREATE SEQUENCE s NO CYCLE", sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "false"))},
        Case{"CREATE SEQUENCE s RESTART",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "nil", "nil", "true"))},
        Case{"CREATE SEQUENCE s RESTART WITH",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "nil", "nil", "true"))},
        Case{"CREATE SEQUENCE s RESTART WITH 7",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "nil", "7", "false"))},
        Case{"CREATE SEQUENCE s RESTART -7 RESTART RESTART 9",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "nil", "-7", "true"))},
        Case{"CREATE SEQUENCE s OWNED BY orders.id",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "nil", "nil", "false", "\"orders.id\""))},
        Case{"CREATE SEQUENCE s OWNED BY NONE", sequence_doc("s", options_record())},
        Case{"CREATE SEQUENCE s OWNED BY none OWNED BY a.b OWNED BY c.d",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "nil", "nil", "nil", "false", "\"a.b\""))},
        Case{"CREATE SEQUENCE s NO MINVALUE MAXVALUE 100",
             sequence_doc("s", options_record("nil", "nil", "nil", "100"))},
        Case{"CREATE SEQUENCE s NO MAXVALUE MINVALUE 0", sequence_doc("s", options_record("nil", "nil", "0"))},
        Case{"CREATE SEQUENCE s START -9223372036854775808 MAXVALUE 9223372036854775807",
             sequence_doc("s", options_record("-9223372036854775808", "nil", "nil", "9223372036854775807"))},
        Case{"CREATE SEQUENCE s START 007", sequence_doc("s", options_record("7"))},
        // The widest cache, written as the unsigned 64-bit value it is.
        Case{"CREATE SEQUENCE s CACHE 18446744073709551615",
             sequence_doc("s", options_record("nil", "nil", "nil", "nil", "18446744073709551615"))},
        Case{"CREATE SEQUENCE s CACHE 4294967296", sequence_doc("s", options_record("nil", "nil", "nil", "nil", "4294967296"))},
        Case{"CREATE SEQUENCE s CACHE 0", sequence_doc("s", options_record("nil", "nil", "nil", "nil", "0"))},
        // Quoted option words are option words; a quoted name is only a name.
        Case{"CREATE SEQUENCE s \"START\" 4", sequence_doc("s", options_record("4"))},
        Case{"CREATE SEQUENCE \"IF NOT EXISTS\"", sequence_doc("IF NOT EXISTS", options_record())},
        // The options end at a word that is none of theirs; the next statement starts there.
        Case{"CREATE SEQUENCE s START 1 COMMIT",
             "[{kind: {variant: \"CreateSequence\", if_not_exists: false, name: \"s\", options: " + options_record("1") +
                 "}}, {kind: {variant: \"Commit\"}}]"}));

TEST(SequenceDocuments, Spans) {
  EXPECT_EQ(document_text("\n  CREATE SEQUENCE s", true),
            "[{kind: {variant: \"CreateSequence\", if_not_exists: false, name: \"s\", options: " + options_record() +
                ", span: {start: {line: 2, column: 3}, end: {line: 2, column: 8}}}, "
                "span: {start: {line: 2, column: 3}, end: {line: 2, column: 8}}}]");
}

// The text form cannot show how a number was encoded, so this test looks at the bytes. The largest
// 64-bit value must appear as marker cf and eight ff bytes; passed through a signed type it would
// turn into -1 and be encoded differently.
TEST(SequenceDocuments, CacheTakesTheEightByteUnsignedForm) {
  testing::Outcome out = testing::parse_sql("CREATE SEQUENCE s CACHE 18446744073709551615");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(testing::non_minimal_encoding(out.document), std::nullopt);
  // Searching for the key together with the marker ties the bytes to the cache entry. The pattern
  // works as a plain C string because it holds no zero byte; a value such as 4294967296 has zero
  // bytes in its encoding and would need an explicit length.
  EXPECT_NE(out.document.find("cache\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 0), std::string::npos);

  // 4294967295 is the largest value that fits in 32 bits, so it must take marker ce and four
  // bytes. One more, 4294967296, is the first that needs the eight-byte form.
  out = testing::parse_sql("CREATE SEQUENCE s CACHE 4294967295");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(testing::non_minimal_encoding(out.document), std::nullopt);
  EXPECT_NE(out.document.find("cache\xce\xff\xff\xff\xff", 0), std::string::npos);
}

TEST(SequenceTrees, OptionItemsInSourceOrder) {
  // The tree keeps every item, including repeats and contradictions such as CYCLE with NO CYCLE.
  // Choosing between them is left to the writer, so dropping items in the parser would break this
  // test. A plus sign is gone already here: +1 is shown as 1.
  EXPECT_EQ(tree("CREATE SEQUENCE IF NOT EXISTS s START WITH +1 INCREMENT BY -2 MINVALUE 0 MAXVALUE 9 CACHE 3 "
                 "CYCLE NO CYCLE NO MINVALUE NO MAXVALUE RESTART RESTART WITH 4 OWNED BY NONE OWNED BY t.c"),
            R"((CreateSequence (Identifier "s") if_not_exists seq_options=[START=1,INCREMENT=-2,MINVALUE=0,)"
            R"(MAXVALUE=9,CACHE=3,CYCLE,NO CYCLE,NO MINVALUE,NO MAXVALUE,RESTART,RESTART=4,OWNED BY NONE,)"
            R"(OWNED BY=t.c]))");
  // The minus of -0 survives in the item's text. That is how the writer can still refuse CACHE -0,
  // although the value zero itself is in range. The items print no spans, even when the nodes do.
  EXPECT_EQ(tree("CREATE SEQUENCE s CACHE -0", true), R"((CreateSequence (Identifier "s")@1:17-1:17 )"
                                                     R"(seq_options=[CACHE=-0])@1:1-1:6)");
}

class SequenceErrors : public ::testing::TestWithParam<Case> {};

TEST_P(SequenceErrors, Message) { EXPECT_EQ(document_text(GetParam().sql), GetParam().expected); }

// This message has no line or column, unlike the parse errors: it arises while the document is
// written, after the grammar has accepted the statement.
constexpr const char* kRange = "error: Parsed integer outside of valid range";

// START, INCREMENT, MINVALUE, MAXVALUE and RESTART must fit a signed 64-bit integer, so
// 9223372036854775808 is one too many. CACHE must fit an unsigned one, so 18446744073709551615
// passes there but is refused as a MAXVALUE. Identity columns get the same check. A number may
// have one sign: in "- - 1" the second minus, at column 27, is the error. NO commits the parser to
// one of three words, whereas an unknown word such as FOO ends the options and fails as the start
// of a statement.
INSTANTIATE_TEST_SUITE_P(
    Messages, SequenceErrors,
    ::testing::Values(
        // Accepted by the grammar, refused when written.
        Case{"CREATE SEQUENCE s CACHE -1", kRange},
        Case{"CREATE SEQUENCE s CACHE -0", kRange},
        Case{"CREATE SEQUENCE s CACHE 18446744073709551616", kRange},
        Case{"CREATE SEQUENCE s START 99999999999999999999", kRange},
        Case{"CREATE SEQUENCE s START 9223372036854775808", kRange},
        Case{"CREATE SEQUENCE s MINVALUE -9223372036854775809", kRange},
        Case{"CREATE SEQUENCE s INCREMENT 9223372036854775808", kRange},
        Case{"CREATE SEQUENCE s MAXVALUE 18446744073709551615", kRange},
        Case{"CREATE SEQUENCE s RESTART WITH 9223372036854775808", kRange},
        Case{"CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY (CACHE -5))", kRange},
        // The grammar's own.
        Case{"CREATE SEQUENCE", "error: Parse error at line 1, col 16: expected sequence name (got tkEof '')"},
        Case{"CREATE SEQUENCE IF EXISTS s", "error: Parse error at line 1, col 20: expected tkNot (got tkExists 'EXISTS')"},
        Case{"CREATE SEQUENCE s START", "error: Parse error at line 1, col 24: expected sequence integer (got tkEof '')"},
        Case{"CREATE SEQUENCE s START WITH x",
             "error: Parse error at line 1, col 30: expected sequence integer (got tkIdent 'x')"},
        Case{"CREATE SEQUENCE s START -", "error: Parse error at line 1, col 26: expected sequence integer (got tkEof '')"},
        Case{"CREATE SEQUENCE s START - - 1",
             "error: Parse error at line 1, col 27: expected sequence integer (got tkMinus '-')"},
        Case{"CREATE SEQUENCE s START 1.5",
             "error: Parse error at line 1, col 25: expected sequence integer (got tkFloat '1.5')"},
        Case{"CREATE SEQUENCE s INCREMENT BY", "error: Parse error at line 1, col 31: expected sequence integer (got tkEof '')"},
        Case{"CREATE SEQUENCE s CACHE", "error: Parse error at line 1, col 24: expected sequence integer (got tkEof '')"},
        Case{"CREATE SEQUENCE s RESTART WITH +",
             "error: Parse error at line 1, col 33: expected sequence integer (got tkEof '')"},
        Case{"CREATE SEQUENCE s NO CACHE",
             "error: Parse error at line 1, col 22: expected CYCLE, MINVALUE, or MAXVALUE after NO (got tkIdent 'CACHE')"},
        Case{"CREATE SEQUENCE s NO",
             "error: Parse error at line 1, col 21: expected CYCLE, MINVALUE, or MAXVALUE after NO (got tkEof '')"},
        Case{"CREATE SEQUENCE s OWNED t.c", "error: Parse error at line 1, col 25: expected tkBy (got tkIdent 't')"},
        Case{"CREATE SEQUENCE s OWNED BY t",
             "error: Parse error at line 1, col 29: expected tkDot (got tkEof '')"},
        Case{"CREATE SEQUENCE s OWNED BY 1 .c",
             "error: Parse error at line 1, col 28: expected sequence owner table (got tkInteger '1')"},
        // Written without the blank, the number itself is refused first.
        Case{"CREATE SEQUENCE s OWNED BY 1.c",
             "error: Parse error at line 1, col 28: trailing junk after numeric literal (got tkInteger '1')"},
        Case{"CREATE SEQUENCE s OWNED BY t.",
             "error: Parse error at line 1, col 30: expected sequence owner column (got tkEof '')"},
        Case{"CREATE SEQUENCE s FOO",
             "error: Parse error at line 1, col 19: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, "
             "INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, "
             "SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkIdent 'FOO')"}));

// ALTER SEQUENCE's grammar lives elsewhere; its record is written here,
// from the node that grammar builds.
TEST(SequenceWriter, AlterSequenceRecord) {
  NodeArena arena;
  SqlNode* alter = arena.node(NodeKind::nkAlterSequence, Span{{1, 1}, {1, 5}});
  alter->if_exists = true;
  alter->children().push_back(arena.ident("s", Span{{1, 25}, {1, 25}}));
  // Each item pairs a kind with its text, and kinds without a value carry an empty string.
  // RestartDefault must set restart_default and leave restart nil, "-3" must become the number -3,
  // and OwnedByNone must leave owned_by nil.
  alter->details().seq_options = {{SequenceOption::Kind::RestartDefault, ""},
                                  {SequenceOption::Kind::Increment, "-3"},
                                  {SequenceOption::Kind::OwnedByNone, ""}};
  BufferSink sink;
  DocumentWriter writer(sink);
  ASSERT_TRUE(writer.write_statement_kind(*alter));
  EXPECT_EQ(testing::non_minimal_encoding(sink.buffer()), std::nullopt);
  // Spans are shown here, and the one written is the statement's, columns 1 to 5. The name's own
  // span at column 25 does not appear in the record.
  EXPECT_EQ(testing::msgpack_text(sink.buffer()),
            "{variant: \"AlterSequence\", if_exists: true, name: \"s\", options: " +
                options_record("nil", "-3", "nil", "nil", "nil", "nil", "nil", "true") +
                ", span: {start: {line: 1, column: 1}, end: {line: 1, column: 5}}}");

  // The flag of the other statement is never read as this one's.
  SqlNode* plain = arena.node(NodeKind::nkAlterSequence, Span{});
  // Only if_not_exists is set, and the expected record still says if_exists: false. Together with
  // a name that reads IF EXISTS, this checks that the flag comes from neither the other field nor
  // the name's text.
  plain->if_not_exists = true;
  plain->children().push_back(arena.ident("IF EXISTS", Span{}));
  // A fresh sink keeps the first record out of the comparison, which takes in the whole buffer.
  BufferSink second;
  DocumentWriter again(second);
  ASSERT_TRUE(again.write_statement_kind(*plain));
  // With no items set, the options are still a full record of nil entries and a false
  // restart_default, not nil as a whole.
  EXPECT_EQ(testing::msgpack_text(second.buffer(), false),
            "{variant: \"AlterSequence\", if_exists: false, name: \"IF EXISTS\", options: " + options_record() + "}");
}

}  // namespace
}  // namespace quivel_parser
