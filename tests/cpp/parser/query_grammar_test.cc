// The query grammar, from text to node tree: set-operation chains, ORDER BY
// and row limits, WITH, SELECT and VALUES blocks, FROM items and joins, the
// spans the grammar leaves, and the limits on nesting and length.

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "parse_util.h"

namespace quivel_parser {
namespace {

using K = NodeKind;
using testing::Case;
using testing::error_at;
using testing::kStatementExpected;

// Everything below that compares a string goes through one of two routes. This one runs a whole
// statement text, fill-in pass included, and yields either the dumped tree or a text starting with
// "error:". With `spans` set, the dump writes each node's position after an @ sign.
std::string statements(std::string_view sql, bool spans = false) { return testing::tree(sql, spans); }

using Entry = Parsed<SqlNode*> (Parser::*)();

// One construct that must span the whole text, spans as the grammar left
// them (before the fill-in pass); its nodes live as long as the arena.
Parsed<const SqlNode*> parse_whole(NodeArena& arena, std::string_view sql, Entry entry = &Parser::parse_select_stmt) {
  // The parser is local and is gone when the function returns, while the nodes belong to the
  // caller's arena. The caller must therefore keep that arena alive for as long as it uses the
  // returned pointer.
  Parser parser(sql, arena);
  // The entry is a pointer to a member function, so one helper can start the grammar at
  // parse_query_stmt, parse_query_core or any other method with the same signature.
  Parsed<SqlNode*> node = (parser.*entry)();
  if (!node) return std::unexpected(node.error());
  // An entry stops quietly at the first token it cannot use, so success alone doesn't show that
  // the text was read to its end. Without this check, "SELECT 1 LIMIT 1 UNION SELECT 2" would pass
  // as a query that ends after the limit.
  if (auto end = parser.expect(TokenKind::tkEof); !end) return std::unexpected(end.error());
  return *node;
}

// The construct's kinds and fields without spans, or "error: " + the message.
std::string shape(std::string_view sql, Entry entry = &Parser::parse_select_stmt) {
  // The arena lives no longer than this call. That is enough, because the dump is turned into a
  // string before the nodes go away.
  NodeArena arena;
  Parsed<const SqlNode*> node = parse_whole(arena, sql, entry);
  // The prefix gives failures the same form as error_at() builds, so a test can compare trees and
  // errors with one EXPECT_EQ.
  return node ? testing::dump(*node) : "error: " + node.error().message;
}

// A node's span as the dumps write it; a node the grammar leaves to the
// fill-in pass reads kUnset.
std::string at(const SqlNode* node) {
  // Lines and columns count from 1 and the end column is inclusive. SELECT at the start of a text
  // reads 1:1-1:6, and a one-letter name in column 15 reads 1:15-1:15.
  const Span& s = node->span;
  return std::to_string(s.start.line) + ':' + std::to_string(s.start.column) + '-' + std::to_string(s.end.line) +
         ':' + std::to_string(s.end.column);
}
// Real positions start at 1, so a span of zeros can't be mistaken for a place in the text.
constexpr std::string_view kUnset = "0:0-0:0";

// Indexes count from zero in the order the dump writes the children. An optional leading node
// shifts the rest: the select list is child 0 of a plain SELECT, but child 1 after DISTINCT or a
// WITH clause. The sides of a join, the right side of a set operation and the expression of an
// alias are read through those nodes' own accessors instead.
const SqlNode* child(const SqlNode* node, std::size_t i) { return node->children().at(i); }

// The limit tests build texts of several million characters with this, for example 34 characters
// repeated 100,000 times, so the buffer is reserved in one go. A count of 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// This is compared with the complete output of statements(), so the prefix is part of it. Unlike
// the errors built by error_at(), it names neither a position nor a token.
constexpr std::string_view kNesting = "error: maximum SQL syntactic nesting depth of 128 exceeded";


// The fixture holds no state. It exists so that the suites below can feed their cases to one
// shared test body.
class Queries : public ::testing::TestWithParam<Case> {};

// The same comparison serves good and bad input, since an expected error is just another string.
// The SQL is streamed as well, because the case index in a failing test's name says little about
// which text broke.
TEST_P(Queries, Tree) { EXPECT_EQ(statements(GetParam().sql), GetParam().expected) << GetParam().sql; }

// INTERSECT binds tighter than UNION and EXCEPT, and the tree shows it by where the operation
// hangs. In 1 UNION 2 INTERSECT 3, the INTERSECT is a child of block 2, so the first block has a
// single operation. In 1 INTERSECT 2 UNION ALL 3, both hang on block 1 and apply from left to
// right. The right side of an operator must be a bare SELECT or VALUES block: a parenthesis, WITH
// or DISTINCT there is an error at that token, in column 16 after the 15 characters of "SELECT 1
// UNION ".
INSTANTIATE_TEST_SUITE_P(
    SetOperations, Queries,
    ::testing::Values(
        Case{"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3",
             "(Select (ExprList (IntLit 1)) (SetOperation Union (Select (ExprList (IntLit 2)) (SetOperation Intersect "
             "(Select (ExprList (IntLit 3)))))))"},
        Case{"SELECT 1 INTERSECT SELECT 2 UNION ALL SELECT 3",
             "(Select (ExprList (IntLit 1)) (SetOperation Intersect (Select (ExprList (IntLit 2)))) (SetOperation "
             "Union all (Select (ExprList (IntLit 3)))))"},
        // ((1 INTERSECT 2) UNION (3 INTERSECT 4)) EXCEPT 5, as one flat list on the first block.
        Case{"SELECT 1 INTERSECT SELECT 2 UNION SELECT 3 INTERSECT SELECT 4 EXCEPT SELECT 5",
             "(Select (ExprList (IntLit 1)) (SetOperation Intersect (Select (ExprList (IntLit 2)))) (SetOperation "
             "Union (Select (ExprList (IntLit 3)) (SetOperation Intersect (Select (ExprList (IntLit 4)))))) "
             "(SetOperation Except (Select (ExprList (IntLit 5)))))"},
        Case{"SELECT 1 EXCEPT ALL SELECT 2 INTERSECT ALL SELECT 3",
             "(Select (ExprList (IntLit 1)) (SetOperation Except all (Select (ExprList (IntLit 2)) (SetOperation "
             "Intersect all (Select (ExprList (IntLit 3)))))))"},
        Case{"SELECT 1 UNION VALUES (2) UNION ALL SELECT 3",
             "(Select (ExprList (IntLit 1)) (SetOperation Union (Values (ExprList (IntLit 2)))) (SetOperation Union "
             "all (Select (ExprList (IntLit 3)))))"},
        // ORDER BY and the limits after the chain apply to the whole query.
        Case{"SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1",
             "(Select (ExprList (IntLit 1)) (SetOperation Union (Select (ExprList (IntLit 2)))) (OrderByClause "
             "(IntLit 1)) (LimitClause (IntLit 1)))"},
        Case{"SELECT 1 UNION DISTINCT SELECT 2", error_at(16, "expected SELECT or VALUES query body", "tkDistinct 'DISTINCT'")},
        Case{"SELECT 1 UNION (SELECT 2)", error_at(16, "expected SELECT or VALUES query body", "tkLParen '('")},
        Case{"SELECT 1 UNION WITH a AS (SELECT 1) SELECT 2",
             error_at(16, "expected SELECT or VALUES query body", "tkWith 'WITH'")},
        Case{"SELECT 1 UNION", error_at(15, "expected SELECT or VALUES query body", "tkEof ''")},
        Case{"(SELECT 1) UNION (SELECT 2)", error_at(1, kStatementExpected, "tkLParen '('")},
        // ORDER BY or a limit ends the chain; what follows is the next statement.
        Case{"SELECT a FROM t ORDER BY a UNION SELECT b FROM u", error_at(28, kStatementExpected, "tkUnion 'UNION'")},
        Case{"SELECT 1 UNION SELECT 2 LIMIT 1 UNION SELECT 3", error_at(33, kStatementExpected, "tkUnion 'UNION'")}));

// LIMIT and FETCH fill the same slot, so either one after the other is refused, in both orders.
// LIMIT ALL leaves no node yet still uses up the slot: in "LIMIT ALL LIMIT 5" the second LIMIT, at
// column 27, is the error. A check for an existing limit node would therefore miss it. FETCH
// without a count means 1 and gives the same tree as LIMIT 1. A sort key with DESC or NULLS FIRST
// is wrapped in an Alias node that carries the flags, while a plain key stays bare. Parameters are
// numbered in source order.
INSTANTIATE_TEST_SUITE_P(
    OrderByAndLimits, Queries,
    ::testing::Values(
        Case{"SELECT a FROM t ORDER BY a DESC NULLS FIRST, b",
             R"((Select (ExprList (Identifier "a")) (FromClause (Identifier "t")) (OrderByClause (Alias "DESC" (Identifier "a") asc=0 nulls_first=1) (Identifier "b"))))"},
        Case{"SELECT a FROM t ORDER a", error_at(23, "expected tkBy", "tkIdent 'a'")},
        Case{"VALUES (1), (2) ORDER BY 1 OFFSET 1 ROW FETCH NEXT ROW ONLY",
             "(Values (ExprList (IntLit 1)) (ExprList (IntLit 2)) (OrderByClause (IntLit 1)) (LimitClause (IntLit 1)) "
             "(OffsetClause (IntLit 1)))"},
        // The limit node precedes the offset node whatever the source order.
        Case{"SELECT * FROM t OFFSET 2 LIMIT 5",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (LimitClause (IntLit 5)) (OffsetClause (IntLit 2))))"},
        Case{"SELECT * FROM t FETCH NEXT 2 + 3 ROWS ONLY OFFSET 1",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (LimitClause (BinaryOp opAdd (IntLit 2) (IntLit 3))) (OffsetClause (IntLit 1))))"},
        Case{"SELECT * FROM t LIMIT ? OFFSET ?",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (LimitClause (Parameter param=1)) (OffsetClause (Parameter param=2))))"},
        Case{"SELECT * FROM t LIMIT ALL", R"((Select (ExprList (Star)) (FromClause (Identifier "t"))))"},
        Case{"SELECT * FROM t LIMIT ALL OFFSET 3",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (OffsetClause (IntLit 3))))"},
        Case{"SELECT * FROM t FETCH FIRST 10 ROWS WITH TIES",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (LimitClause (IntLit 10) ties)))"},
        Case{"SELECT * FROM t FETCH FIRST ROWS ONLY",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (LimitClause (IntLit 1))))"},
        Case{"SELECT * FROM t LIMIT 5 LIMIT 6", error_at(25, "multiple LIMIT clauses are not allowed", "tkLimit 'LIMIT'")},
        Case{"SELECT * FROM t LIMIT ALL LIMIT 5", error_at(27, "multiple LIMIT clauses are not allowed", "tkLimit 'LIMIT'")},
        Case{"SELECT * FROM t LIMIT ALL FETCH FIRST 1 ROW ONLY",
             error_at(27, "multiple LIMIT clauses are not allowed", "tkFetch 'FETCH'")},
        Case{"SELECT * FROM t LIMIT 5 FETCH FIRST 1 ROW ONLY",
             error_at(25, "multiple LIMIT clauses are not allowed", "tkFetch 'FETCH'")},
        Case{"SELECT * FROM t FETCH FIRST 1 ROW ONLY LIMIT 5",
             error_at(40, "multiple LIMIT clauses are not allowed", "tkLimit 'LIMIT'")},
        Case{"SELECT * FROM t OFFSET 1 OFFSET 2", error_at(26, "multiple OFFSET clauses are not allowed", "tkOffset 'OFFSET'")},
        Case{"SELECT * FROM t OFFSET 1 ROWS LIMIT 2 OFFSET 3",
             error_at(39, "multiple OFFSET clauses are not allowed", "tkOffset 'OFFSET'")},
        Case{"SELECT * FROM t OFFSET", error_at(23, "unexpected token in expression", "tkEof ''")},
        Case{"SELECT * FROM t FETCH FIRST 10 percent ROWS ONLY",
             error_at(32, "FETCH ... PERCENT is not supported", "tkIdent 'percent'")},
        Case{"SELECT * FROM t FETCH 10 ROWS ONLY", error_at(23, "expected FIRST or NEXT after FETCH", "tkInteger '10'")},
        Case{"SELECT * FROM t FETCH NEXT 10", error_at(30, "expected ROW or ROWS after FETCH count", "tkEof ''")},
        Case{"SELECT * FROM t FETCH FIRST 10 ROW", error_at(35, "expected ONLY or WITH TIES in FETCH clause", "tkEof ''")},
        Case{"SELECT * FROM t FETCH FIRST 10 ROWS WITH ONLY",
             error_at(42, "expected TIES after WITH in FETCH clause", "tkOnly 'ONLY'")}));

// A common table expression may have a body with its own WITH, ORDER BY and limit, but the
// statement after the WITH clause must begin with SELECT or VALUES, so a second WITH, DELETE and a
// parenthesis are refused. The column list node appears just when columns were written. NEXT can
// serve as a name. RECURSIVE can't: in "WITH recursive AS" the word is consumed as the keyword,
// and the name is then missed at AS, in column 16.
INSTANTIATE_TEST_SUITE_P(
    With, Queries,
    ::testing::Values(
        Case{"WITH RECURSIVE t(n) AS (VALUES (1) UNION ALL SELECT n + 1 FROM t WHERE n < 3) SELECT n FROM t",
             R"((Select (WithClause (CommonTableExpr (Identifier "t") (CteColumnList (Identifier "n")) (Values (ExprList (IntLit 1)) (SetOperation Union all (Select (ExprList (BinaryOp opAdd (Identifier "n") (IntLit 1))) (FromClause (Identifier "t")) (WhereClause (BinaryOp opLt (Identifier "n") (IntLit 3))))))) recursive) (ExprList (Identifier "n")) (FromClause (Identifier "t"))))"},
        Case{"WITH a AS (WITH b AS (SELECT 1) SELECT * FROM b) SELECT * FROM a",
             R"((Select (WithClause (CommonTableExpr (Identifier "a") (Select (WithClause (CommonTableExpr (Identifier "b") (Select (ExprList (IntLit 1))))) (ExprList (Star)) (FromClause (Identifier "b"))))) (ExprList (Star)) (FromClause (Identifier "a"))))"},
        // The WITH clause goes first, before the body's own clauses.
        Case{"WITH a AS (SELECT 1), b (x, y) AS (VALUES (1, 2)) VALUES (3) UNION SELECT 4 ORDER BY 1",
             R"((Values (WithClause (CommonTableExpr (Identifier "a") (Select (ExprList (IntLit 1)))) (CommonTableExpr (Identifier "b") (CteColumnList (Identifier "x") (Identifier "y")) (Values (ExprList (IntLit 1) (IntLit 2))))) (ExprList (IntLit 3)) (SetOperation Union (Select (ExprList (IntLit 4)))) (OrderByClause (IntLit 1))))"},
        Case{"WITH a AS (SELECT 1 ORDER BY 1 LIMIT 1) SELECT 2",
             R"((Select (WithClause (CommonTableExpr (Identifier "a") (Select (ExprList (IntLit 1)) (OrderByClause (IntLit 1)) (LimitClause (IntLit 1))))) (ExprList (IntLit 2))))"},
        Case{"WITH next AS (SELECT 1) SELECT * FROM next",
             R"((Select (WithClause (CommonTableExpr (Identifier "next") (Select (ExprList (IntLit 1))))) (ExprList (Star)) (FromClause (Identifier "next"))))"},
        Case{"WITH a AS (SELECT 1) WITH b AS (SELECT 2) SELECT 3",
             error_at(22, "expected SELECT or VALUES after WITH clause", "tkWith 'WITH'")},
        Case{"WITH a AS (SELECT 1)", error_at(21, "expected SELECT or VALUES after WITH clause", "tkEof ''")},
        Case{"WITH a AS (SELECT 1) DELETE FROM t",
             error_at(22, "expected SELECT or VALUES after WITH clause", "tkDelete 'DELETE'")},
        Case{"WITH a AS (SELECT 1) (SELECT 2)", error_at(22, "expected SELECT or VALUES after WITH clause", "tkLParen '('")},
        Case{"WITH a AS SELECT 1 SELECT 2", error_at(11, "expected tkLParen", "tkSelect 'SELECT'")},
        Case{"WITH a AS (1) SELECT 1",
             error_at(12, "expected SELECT, VALUES, or WITH in common table expression", "tkInteger '1'")},
        Case{"WITH (SELECT 1) SELECT 2", error_at(6, "expected common table expression name", "tkLParen '('")},
        // RECURSIVE is taken as the keyword, never as the name.
        Case{"WITH recursive AS (SELECT 1) SELECT 2", error_at(16, "expected common table expression name", "tkAs 'AS'")},
        Case{"WITH a (x, ) AS (SELECT 1) SELECT 2",
             error_at(12, "expected common table expression column name", "tkRParen ')'")},
        Case{"WITH a (x) (SELECT 1) SELECT 2", error_at(12, "expected tkAs", "tkLParen '('")},
        Case{"WITH a AS (SELECT 1 SELECT 2", error_at(21, "expected tkRParen", "tkSelect 'SELECT'")}));

// The clauses of a block come in a fixed order: WHERE, GROUP BY, HAVING, WINDOW, QUALIFY. A clause
// that comes too late isn't an error inside the block. The block ends before it, and the statement
// level then finds a token that starts no statement: WHERE at column 28 after "SELECT a FROM t
// GROUP BY a ". Plain DISTINCT becomes an Identifier child ahead of the select list, and DISTINCT
// ON a node with its expressions. An alias without AS must not swallow a word that can start a row
// limit, which is why FETCH needs AS to be an alias.
INSTANTIATE_TEST_SUITE_P(
    SelectBlocks, Queries,
    ::testing::Values(
        Case{"SELECT 1", "(Select (ExprList (IntLit 1)))"},
        Case{"SELECT DISTINCT a FROM t",
             R"((Select (Identifier "DISTINCT") (ExprList (Identifier "a")) (FromClause (Identifier "t"))))"},
        Case{"SELECT DISTINCT ON (a, b) a, b, c FROM t",
             R"((Select (DistinctOnClause (Identifier "a") (Identifier "b")) (ExprList (Identifier "a") (Identifier "b") (Identifier "c")) (FromClause (Identifier "t"))))"},
        Case{"SELECT DISTINCT ON () a FROM t", error_at(21, "expected expression in DISTINCT ON list", "tkRParen ')'")},
        Case{"SELECT DISTINCT ON a FROM t", error_at(20, "expected tkLParen", "tkIdent 'a'")},
        Case{"SELECT DISTINCT ON (a FROM t", error_at(23, "expected tkRParen", "tkFrom 'FROM'")},
        Case{"SELECT ALL a FROM t", error_at(8, "unexpected token in expression", "tkAll 'ALL'")},
        Case{"SELECT a x, b AS y, c",
             R"((Select (ExprList (Alias "x" (Identifier "a")) (Alias "y" (Identifier "b")) (Identifier "c"))))"},
        Case{"SELECT a next FROM t", R"((Select (ExprList (Alias "next" (Identifier "a"))) (FromClause (Identifier "t"))))"},
        // FETCH is no alias: it starts the row limit.
        Case{"SELECT a fetch FROM t", error_at(16, "expected FIRST or NEXT after FETCH", "tkFrom 'FROM'")},
        // FIRST is an alias only after AS.
        Case{"SELECT a first FROM t", error_at(10, kStatementExpected, "tkFirst 'first'")},
        Case{"SELECT a AS first, b AS fetch, c AS \"Q q\"",
             R"((Select (ExprList (Alias "first" (Identifier "a")) (Alias "fetch" (Identifier "b")) (Alias "Q q" (Identifier "c")))))"},
        Case{"SELECT a AS FROM t", error_at(13, "expected alias", "tkFrom 'FROM'")},
        Case{"SELECT a AS 1", error_at(13, "expected alias", "tkInteger '1'")},
        Case{"SELECT FROM t", error_at(8, "unexpected token in expression", "tkFrom 'FROM'")},
        Case{"SELECT", error_at(7, "unexpected token in expression", "tkEof ''")},
        Case{"SELECT a, FROM t", error_at(11, "unexpected token in expression", "tkFrom 'FROM'")},
        Case{"SELECT * , t.* FROM t",
             R"((Select (ExprList (Star) (QualifiedStar (Identifier "t"))) (FromClause (Identifier "t"))))"},
        Case{"SELECT a FROM t WHERE a > 1 GROUP BY a HAVING count(*) > 1 WINDOW w AS (PARTITION BY a) QUALIFY "
             "row_number() OVER w = 1",
             R"((Select (ExprList (Identifier "a")) (FromClause (Identifier "t")) (WhereClause (BinaryOp opGt (Identifier "a") (IntLit 1))) (GroupByClause (Identifier "a")) (HavingClause (BinaryOp opGt (FunctionCall (Identifier "count") (Star) star) (IntLit 1))) (WindowClause (NamedWindow (Identifier "w") (WindowSpec (PartitionByClause (Identifier "a"))))) (QualifyClause (BinaryOp opEq (FunctionCall (Identifier "row_number") (WindowSpec (Identifier "w"))) (IntLit 1)))))"},
        // A clause out of its place ends the block.
        Case{"SELECT a FROM t GROUP BY a WHERE a > 1", error_at(28, kStatementExpected, "tkWhere 'WHERE'")},
        Case{"SELECT a FROM t HAVING a > 1 GROUP BY a", error_at(30, kStatementExpected, "tkGroup 'GROUP'")},
        Case{"SELECT a FROM t QUALIFY a WINDOW w AS ()", error_at(27, kStatementExpected, "tkWindow 'WINDOW'")},
        Case{"SELECT a FROM t GROUP a", error_at(23, "expected tkBy", "tkIdent 'a'")},
        Case{"SELECT a FROM t GROUP BY ROLLUP (a, b), c",
             R"((Select (ExprList (Identifier "a")) (FromClause (Identifier "t")) (GroupByClause (Rollup (Identifier "a") (Identifier "b")) (Identifier "c"))))"},
        Case{"SELECT a FROM t WINDOW w AS (PARTITION BY a), v AS (w ORDER BY b)",
             R"((Select (ExprList (Identifier "a")) (FromClause (Identifier "t")) (WindowClause (NamedWindow (Identifier "w") (WindowSpec (PartitionByClause (Identifier "a")))) (NamedWindow (Identifier "v") (WindowSpec (Identifier "w") (OrderByClause (Identifier "b")))))))"},
        Case{"SELECT a FROM t WINDOW AS (PARTITION BY a)", error_at(24, "expected window name", "tkAs 'AS'")},
        Case{"SELECT a FROM t WINDOW w (PARTITION BY a)", error_at(26, "expected tkAs", "tkLParen '('")},
        Case{"SELECT a FROM t WINDOW w AS x", error_at(29, "expected tkLParen", "tkIdent 'x'")},
        Case{"SELECT a FROM t WINDOW w AS (PARTITION BY a", error_at(44, "expected tkRParen", "tkEof ''")},
        Case{"SELECT (SELECT 1), a IN (SELECT b FROM u), EXISTS (VALUES (1))",
             R"((Select (ExprList (ScalarSubquery (Select (ExprList (IntLit 1)))) (InSubquery (Identifier "a") (Select (ExprList (Identifier "b")) (FromClause (Identifier "u")))) (Exists (Values (ExprList (IntLit 1)))))))"}));

// A row becomes one ExprList and needs at least one expression, so "VALUES ()" fails at the
// closing parenthesis in column 9. A comma after a row commits the grammar to another
// parenthesised row, so a trailing comma is an error at the end of the text.
INSTANTIATE_TEST_SUITE_P(
    ValuesBlocks, Queries,
    ::testing::Values(
        Case{"VALUES (1, 'a'), (2, 'b')",
             R"((Values (ExprList (IntLit 1) (StringLit "a")) (ExprList (IntLit 2) (StringLit "b"))))"},
        // Rows of different lengths are the engine's to refuse.
        Case{"VALUES (1), (2, 3)", "(Values (ExprList (IntLit 1)) (ExprList (IntLit 2) (IntLit 3)))"},
        Case{"VALUES ()", error_at(9, "expected expression in VALUES row", "tkRParen ')'")},
        Case{"VALUES (1),", error_at(12, "expected tkLParen", "tkEof ''")},
        Case{"VALUES 1", error_at(8, "expected tkLParen", "tkInteger '1'")},
        Case{"VALUES (1", error_at(10, "expected tkRParen", "tkEof ''")}));

// An alias wraps the item it names and carries the column names. A schema-qualified table is a
// single Identifier such as "s.a", whereas t.a inside an expression is a ColumnRef with two parts.
// Whether LATERAL is a keyword depends on more than the next token: "LATERAL (SELECT" and "LATERAL
// f(" mark the item as lateral, but "Lateral (x)" is a call of a function with that name. A table
// function may have no arguments, while a derived table must hold a query. After "WITH foo" the
// error points past foo, since that word has been consumed by then.
INSTANTIATE_TEST_SUITE_P(
    FromItems, Queries,
    ::testing::Values(
        Case{"SELECT * FROM a", R"((Select (ExprList (Star)) (FromClause (Identifier "a"))))"},
        Case{"SELECT * FROM s.a AS x (c1, c2)",
             R"((Select (ExprList (Star)) (FromClause (Alias "x" cols=[c1,c2] (Identifier "s.a")))))"},
        // One dot only.
        Case{"SELECT * FROM s.a.b", error_at(18, kStatementExpected, "tkDot '.'")},
        Case{"SELECT * FROM (SELECT 1) AS s",
             R"((Select (ExprList (Star)) (FromClause (Alias "s" (FromDerived (Select (ExprList (IntLit 1))))))))"},
        Case{"SELECT * FROM (VALUES (1)) v (x)",
             R"((Select (ExprList (Star)) (FromClause (Alias "v" cols=[x] (FromDerived (Values (ExprList (IntLit 1))))))))"},
        Case{"SELECT * FROM (WITH q AS (SELECT 1) SELECT * FROM q) z",
             R"((Select (ExprList (Star)) (FromClause (Alias "z" (FromDerived (Select (WithClause (CommonTableExpr (Identifier "q") (Select (ExprList (IntLit 1))))) (ExprList (Star)) (FromClause (Identifier "q"))))))))"},
        Case{"SELECT * FROM (SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1)",
             "(Select (ExprList (Star)) (FromClause (FromDerived (Select (ExprList (IntLit 1)) (SetOperation Union "
             "(Select (ExprList (IntLit 2)))) (OrderByClause (IntLit 1)) (LimitClause (IntLit 1))))))"},
        Case{"SELECT * FROM (t)",
             error_at(16, "expected SELECT, VALUES, or WITH in FROM derived table", "tkIdent 't'")},
        Case{"SELECT * FROM (SELECT 1", error_at(24, "expected tkRParen", "tkEof ''")},
        Case{"SELECT * FROM LATERAL (SELECT 1) s",
             R"((Select (ExprList (Star)) (FromClause (Alias "s" (FromDerived (Select (ExprList (IntLit 1))) lateral)))))"},
        Case{"SELECT * FROM t, lateral (VALUES (t.a)) AS v (b)",
             R"((Select (ExprList (Star)) (FromClause (Join Cross (Identifier "t") (Alias "v" cols=[b] (FromDerived (Values (ExprList (ColumnRef (Identifier "t") (Identifier "a")))) lateral)) nil))))"},
        Case{"SELECT * FROM t, LATERAL generate_series(1, t.n) g",
             R"((Select (ExprList (Star)) (FromClause (Join Cross (Identifier "t") (Alias "g" (FromFunction (Identifier "generate_series") (IntLit 1) (ColumnRef (Identifier "t") (Identifier "n")) lateral)) nil))))"},
        // Anywhere else LATERAL is a table name.
        Case{"SELECT * FROM lateral", R"((Select (ExprList (Star)) (FromClause (Identifier "lateral"))))"},
        Case{"SELECT * FROM lateral l", R"((Select (ExprList (Star)) (FromClause (Alias "l" (Identifier "lateral")))))"},
        Case{"SELECT * FROM Lateral (x)",
             R"((Select (ExprList (Star)) (FromClause (FromFunction (Identifier "Lateral") (Identifier "x")))))"},
        Case{"SELECT * FROM generate_series(1, 10) WITH ORDINALITY AS g (v, i)",
             R"((Select (ExprList (Star)) (FromClause (Alias "g" cols=[v,i] (FromFunction (Identifier "generate_series") (IntLit 1) (IntLit 10) ordinality)))))"},
        Case{"SELECT * FROM unnest(x) with Ordinality",
             R"((Select (ExprList (Star)) (FromClause (FromFunction (Identifier "unnest") (Identifier "x") ordinality))))"},
        Case{"SELECT * FROM unnest(x) WITH foo", error_at(33, "expected ORDINALITY after WITH", "tkEof ''")},
        Case{"SELECT * FROM f()", R"((Select (ExprList (Star)) (FromClause (FromFunction (Identifier "f")))))"},
        Case{"SELECT * FROM f() g", R"((Select (ExprList (Star)) (FromClause (Alias "g" (FromFunction (Identifier "f"))))))"},
        Case{"SELECT * FROM f(1,", error_at(19, "unexpected token in expression", "tkEof ''")},
        Case{"SELECT * FROM f(1 2)", error_at(19, "expected tkRParen", "tkInteger '2'")},
        Case{"SELECT * FROM t next", R"((Select (ExprList (Star)) (FromClause (Alias "next" (Identifier "t")))))"},
        Case{"SELECT * FROM t fetch first 1 rows only",
             R"((Select (ExprList (Star)) (FromClause (Identifier "t")) (LimitClause (IntLit 1))))"},
        Case{"SELECT * FROM t AS fetch", R"((Select (ExprList (Star)) (FromClause (Alias "fetch" (Identifier "t")))))"},
        Case{"SELECT * FROM", error_at(14, "expected table name", "tkEof ''")},
        Case{"SELECT * FROM 1", error_at(15, "expected table name", "tkInteger '1'")},
        Case{"SELECT * FROM s.", error_at(17, "expected qualified table name", "tkEof ''")},
        Case{"SELECT * FROM t AS", error_at(19, "expected alias", "tkEof ''")},
        Case{"SELECT * FROM t x (1)", error_at(20, "expected table alias column name", "tkInteger '1'")},
        Case{"SELECT * FROM t x ()", error_at(20, "expected table alias column name", "tkRParen ')'")},
        Case{"SELECT * FROM t x (a", error_at(21, "expected tkRParen", "tkEof ''")}));

// Joins nest to the left, so "a, b, c" is a cross join whose left side is the cross join of a and
// b. The condition slot reads nil when there is no ON, and USING columns sit in a list of their
// own. OUTER is accepted after LEFT, RIGHT and FULL and leaves no trace in the tree. A comma
// closes the list to further JOIN words: "a JOIN c ON ..., b" parses, but in "a, b JOIN c" the
// JOIN at column 20 is left over for the statement level. LEFT and RIGHT before a parenthesis in
// an expression remain function names.
INSTANTIATE_TEST_SUITE_P(
    Joins, Queries,
    ::testing::Values(
        Case{"SELECT * FROM a, b, c",
             R"((Select (ExprList (Star)) (FromClause (Join Cross (Join Cross (Identifier "a") (Identifier "b") nil) (Identifier "c") nil))))"},
        Case{"SELECT * FROM a JOIN b ON p LEFT JOIN c USING (x)",
             R"((Select (ExprList (Star)) (FromClause (Join Left (Join Inner (Identifier "a") (Identifier "b") (Identifier "p")) (Identifier "c") nil using=[x]))))"},
        Case{"SELECT * FROM a JOIN c ON a.id = c.id, b",
             R"((Select (ExprList (Star)) (FromClause (Join Cross (Join Inner (Identifier "a") (Identifier "c") (BinaryOp opEq (ColumnRef (Identifier "a") (Identifier "id")) (ColumnRef (Identifier "c") (Identifier "id")))) (Identifier "b") nil))))"},
        // After a comma list, JOIN belongs to no FROM clause.
        Case{"SELECT * FROM a, b JOIN c ON a.id = c.id", error_at(20, kStatementExpected, "tkJoin 'JOIN'")},
        Case{"SELECT * FROM t x, u y JOIN v", error_at(24, kStatementExpected, "tkJoin 'JOIN'")},
        Case{"SELECT * FROM a INNER JOIN b ON p",
             R"((Select (ExprList (Star)) (FromClause (Join Inner (Identifier "a") (Identifier "b") (Identifier "p")))))"},
        Case{"SELECT * FROM a LEFT OUTER JOIN b ON p",
             R"((Select (ExprList (Star)) (FromClause (Join Left (Identifier "a") (Identifier "b") (Identifier "p")))))"},
        Case{"SELECT left(a, 1) FROM t LEFT JOIN u ON right(t.a, 1) = u.b RIGHT JOIN v ON p",
             R"((Select (ExprList (FunctionCall (Identifier "left") (Identifier "a") (IntLit 1))) (FromClause (Join Right (Join Left (Identifier "t") (Identifier "u") (BinaryOp opEq (FunctionCall (Identifier "right") (ColumnRef (Identifier "t") (Identifier "a")) (IntLit 1)) (ColumnRef (Identifier "u") (Identifier "b")))) (Identifier "v") (Identifier "p")))))"},
        Case{"SELECT * FROM a RIGHT JOIN b ON p",
             R"((Select (ExprList (Star)) (FromClause (Join Right (Identifier "a") (Identifier "b") (Identifier "p")))))"},
        Case{"SELECT * FROM a RIGHT OUTER JOIN b ON p",
             R"((Select (ExprList (Star)) (FromClause (Join Right (Identifier "a") (Identifier "b") (Identifier "p")))))"},
        Case{"SELECT * FROM a FULL JOIN b USING (k, \"K\")",
             R"((Select (ExprList (Star)) (FromClause (Join Full (Identifier "a") (Identifier "b") nil using=[k,K]))))"},
        Case{"SELECT * FROM a FULL OUTER JOIN b USING (k)",
             R"((Select (ExprList (Star)) (FromClause (Join Full (Identifier "a") (Identifier "b") nil using=[k]))))"},
        Case{"SELECT * FROM a CROSS JOIN b",
             R"((Select (ExprList (Star)) (FromClause (Join Cross (Identifier "a") (Identifier "b") nil))))"},
        // Neither ON nor USING is required, and neither is refused, whatever the kind.
        Case{"SELECT * FROM a JOIN b",
             R"((Select (ExprList (Star)) (FromClause (Join Inner (Identifier "a") (Identifier "b") nil))))"},
        Case{"SELECT * FROM a CROSS JOIN b ON p",
             R"((Select (ExprList (Star)) (FromClause (Join Cross (Identifier "a") (Identifier "b") (Identifier "p")))))"},
        Case{"SELECT * FROM a NATURAL JOIN b",
             R"((Select (ExprList (Star)) (FromClause (Join Inner natural (Identifier "a") (Identifier "b") nil))))"},
        Case{"SELECT * FROM a NATURAL INNER JOIN b",
             R"((Select (ExprList (Star)) (FromClause (Join Inner natural (Identifier "a") (Identifier "b") nil))))"},
        Case{"SELECT * FROM a NATURAL FULL OUTER JOIN b",
             R"((Select (ExprList (Star)) (FromClause (Join Full natural (Identifier "a") (Identifier "b") nil))))"},
        Case{"SELECT * FROM a NATURAL LEFT JOIN b USING (k)",
             R"((Select (ExprList (Star)) (FromClause (Join Left natural (Identifier "a") (Identifier "b") nil using=[k]))))"},
        Case{"SELECT * FROM a NATURAL CROSS JOIN b",
             R"((Select (ExprList (Star)) (FromClause (Join Cross natural (Identifier "a") (Identifier "b") nil))))"},
        Case{"SELECT * FROM a NATURAL OUTER JOIN b", error_at(25, "expected JOIN", "tkOuter 'OUTER'")},
        Case{"SELECT * FROM a NATURAL b", error_at(25, "expected JOIN", "tkIdent 'b'")},
        Case{"SELECT * FROM a INNER OUTER JOIN b", error_at(23, "expected tkJoin", "tkOuter 'OUTER'")},
        Case{"SELECT * FROM a CROSS OUTER JOIN b", error_at(23, "expected tkJoin", "tkOuter 'OUTER'")},
        Case{"SELECT * FROM a LEFT b", error_at(22, "expected tkJoin", "tkIdent 'b'")},
        Case{"SELECT * FROM a JOIN", error_at(21, "expected table name", "tkEof ''")},
        Case{"SELECT * FROM a JOIN b USING ()", error_at(31, "expected USING column", "tkRParen ')'")},
        Case{"SELECT * FROM a JOIN b USING k", error_at(30, "expected tkLParen", "tkIdent 'k'")},
        Case{"SELECT * FROM a JOIN b USING (k", error_at(32, "expected tkRParen", "tkEof ''")}));

// ---------------------------------------------------------------- spans

TEST(QuerySpansTest, SetOperationsAndTheClausesAfterTheChain) {
  // The arena is declared ahead of the result because the nodes live in it and the test walks them
  // to its end.
  NodeArena arena;
  // In this text UNION covers columns 10 to 14, ALL 16 to 18 and the second SELECT 20 to 25. The
  // expected spans below are read off these columns.
  Parsed<const SqlNode*> query = parse_whole(arena, "SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 3 OFFSET 4");
  // This has to be an ASSERT: the next line dereferences the result, which holds no node after a
  // failed parse.
  ASSERT_TRUE(query) << query.error().message;
  const SqlNode* select = *query;
  // The shape is settled before any span is looked at, because the lookups below go by index: 0 is
  // the select list, 1 the set operation, then ORDER BY, the limit and the offset.
  ASSERT_EQ(testing::dump(select),
            "(Select (ExprList (IntLit 1)) (SetOperation Union all (Select (ExprList (IntLit 2)))) (OrderByClause "
            "(IntLit 1)) (LimitClause (IntLit 3)) (OffsetClause (IntLit 4)))");
  // A block's span is its keyword alone. It doesn't stretch over the select list, the chain or the
  // clauses that follow.
  EXPECT_EQ(at(select), "1:1-1:6");
  // Operations carry their keyword (ALL not included), the block after one
  // its SELECT.
  const SqlNode* union_all = child(select, 1);
  // Columns 10 to 14 are UNION. Had ALL been included, the end would be 18.
  EXPECT_EQ(at(union_all), "1:10-1:14");
  EXPECT_EQ(at(union_all->set_operation().right), "1:20-1:25");
  // The clause nodes have no span of their own until the fill-in pass,
  // which gives them the statement's.
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(at(child(select, i)), kUnset) << testing::dump(child(select, i));
  // The same kind of clause after the fill-in pass: the limit node reads 1:1-1:6, the span of
  // SELECT, although LIMIT stands at column 10. The literal 3 has a position from the grammar,
  // column 16, and keeps it.
  EXPECT_EQ(statements("SELECT 1 LIMIT 3", true),
            "(Select (ExprList (IntLit 1)@1:8-1:8)@1:1-1:6 (LimitClause (IntLit 3)@1:16-1:16)@1:1-1:6)@1:1-1:6");
}

// A count that was never written still needs a position. The implied 1 borrows the span of the ROW
// or ROWS keyword standing where the count would have been.
TEST(QuerySpansTest, FetchFirstRowCountsOneAtTheRowKeyword) {
  NodeArena arena;
  Parsed<const SqlNode*> values = parse_whole(arena, "VALUES (1) FETCH NEXT ROW ONLY");
  ASSERT_TRUE(values) << values.error().message;
  ASSERT_EQ(testing::dump(*values), "(Values (ExprList (IntLit 1)) (LimitClause (IntLit 1)))");
  // Child 0 of the VALUES node is its row, so the limit is child 1, and the count is the limit's
  // first child. ROW covers columns 23 to 25.
  EXPECT_EQ(at(child(child(*values, 1), 0)), "1:23-1:25");
  // Calling the count method on its own text shows where the implied value comes from, without the
  // FETCH clause around it.
  Parser parser("ROWS", arena);
  Parsed<SqlNode*> count = parser.parse_fetch_count();
  ASSERT_TRUE(count);
  EXPECT_EQ(testing::dump(*count, true), "(IntLit 1)@1:1-1:4");
  // The keyword is looked at but not consumed. The FETCH clause still requires ROW or ROWS after
  // the count, so taking it here would make "FETCH NEXT ROW ONLY" fail at ONLY.
  EXPECT_TRUE(parser.check(TokenKind::tkRows));
}

// The body is an ordinary SELECT node that receives the WITH clause as its first child. Its start
// is moved back to cover the clause, while its end stays on its own keyword.
TEST(QuerySpansTest, WithMovesTheStartOfTheBody) {
  NodeArena arena;
  // The text has WITH in columns 1 to 4, the name t in 16, the column list opening in 18, the
  // inner SELECT in 26 to 31 and the outer one in 36 to 41.
  Parsed<const SqlNode*> query =
      parse_whole(arena, "WITH RECURSIVE t (n) AS (SELECT 1) SELECT n FROM t", &Parser::parse_with_query_stmt);
  ASSERT_TRUE(query) << query.error().message;
  const SqlNode* select = *query;
  ASSERT_EQ(testing::dump(select),
            "(Select (WithClause (CommonTableExpr (Identifier \"t\") (CteColumnList (Identifier \"n\")) (Select "
            "(ExprList (IntLit 1)))) recursive) (ExprList (Identifier \"n\")) (FromClause (Identifier \"t\")))");
  // From WITH to the body's SELECT keyword.
  EXPECT_EQ(at(select), "1:1-1:41");
  // The clause sits at index 0, ahead of the select list. Its span is the word WITH without
  // RECURSIVE, which shows up as a flag on the node instead.
  const SqlNode* with = child(select, 0);
  EXPECT_EQ(at(with), "1:1-1:4");
  const SqlNode* cte = child(with, 0);
  // A common table expression is placed at its name. Its column list, checked next, is placed at
  // the opening parenthesis in column 18, not at the first column name in 19.
  EXPECT_EQ(at(cte), "1:16-1:16");
  EXPECT_EQ(at(child(cte, 1)), "1:18-1:18");
  // A body without WITH keeps the start of its SELECT.
  EXPECT_EQ(at(child(cte, 2)), "1:26-1:31");
}

// Clauses differ in how much of the text they cover: some keep one keyword or name, others run to
// their closing parenthesis. One text holds both sorts so that they can be compared side by side.
TEST(QuerySpansTest, BlockClauses) {
  NodeArena arena;
  Parsed<const SqlNode*> query =
      parse_whole(arena, "SELECT DISTINCT ON (a) a x FROM t WINDOW w AS (ORDER BY a) QUALIFY b");
  ASSERT_TRUE(query) << query.error().message;
  const SqlNode* select = *query;
  // The indexes used below follow from this shape: DISTINCT ON is 0, the select list 1, FROM 2,
  // WINDOW 3 and QUALIFY 4.
  ASSERT_EQ(testing::dump(select),
            "(Select (DistinctOnClause (Identifier \"a\")) (ExprList (Alias \"x\" (Identifier \"a\"))) (FromClause "
            "(Identifier \"t\")) (WindowClause (NamedWindow (Identifier \"w\") (WindowSpec (OrderByClause "
            "(Identifier \"a\"))))) (QualifyClause (Identifier \"b\")))");
  EXPECT_EQ(at(select), "1:1-1:6");
  // The span runs from DISTINCT in column 8 through the closing parenthesis in column 22.
  EXPECT_EQ(at(child(select, 0)), "1:8-1:22");                    // DISTINCT ON (a)
  // An aliased item is placed at the alias name, not at its expression, which stands in column 24.
  EXPECT_EQ(at(child(child(select, 1), 0)), "1:26-1:26");         // the alias x
  // FROM itself is in columns 28 to 31 and is not part of the clause's span.
  EXPECT_EQ(at(child(select, 2)), "1:33-1:33");                   // its first item
  const SqlNode* window = child(select, 3);
  EXPECT_EQ(at(window), "1:35-1:40");                             // WINDOW
  const SqlNode* named = child(window, 0);
  // A named window starts at its name and ends with the parenthesis that closes its specification,
  // in column 58.
  EXPECT_EQ(at(named), "1:42-1:58");                              // w AS ( ... )
  EXPECT_EQ(at(child(named, 1)), "1:47-1:58");                    // ( ... )
  // An ORDER BY inside a window specification gets a span from the grammar, unlike the query's own
  // ORDER BY, which is left unset.
  EXPECT_EQ(at(child(child(named, 1), 0)), "1:48-1:52");          // ORDER
  EXPECT_EQ(at(child(select, 4)), "1:60-1:66");                   // QUALIFY

  // WHERE, GROUP BY and HAVING are left to the fill-in pass.
  Parsed<const SqlNode*> plain = parse_whole(arena, "SELECT DISTINCT a WHERE b GROUP BY c HAVING d");
  // The second query reuses the arena, so the nodes of the first one stay valid next to it.
  ASSERT_TRUE(plain) << plain.error().message;
  // This text has no FROM, and WHERE is accepted all the same. DISTINCT takes index 0 and the
  // select list 1, which puts the three clauses at 2 to 4.
  ASSERT_EQ(testing::dump(*plain),
            "(Select (Identifier \"DISTINCT\") (ExprList (Identifier \"a\")) (WhereClause (Identifier \"b\")) "
            "(GroupByClause (Identifier \"c\")) (HavingClause (Identifier \"d\")))");
  EXPECT_EQ(at(*plain), "1:1-1:6");
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(at(child(*plain, i)), kUnset) << testing::dump(child(*plain, i));
}

// A row's span is lopsided: it leaves out the opening parenthesis and includes the closing one.
// The first row opens in column 8, has its first expression in 10 and closes in 15, hence
// 1:10-1:15.
TEST(QuerySpansTest, ValuesRowsRunFromTheFirstExpressionToTheirParenthesis) {
  NodeArena arena;
  Parsed<const SqlNode*> values = parse_whole(arena, "VALUES ( 1, 2 ), ('a')");
  ASSERT_TRUE(values) << values.error().message;
  // These spans come straight from the grammar, with no fill-in pass. The VALUES node has just its
  // keyword, and a string literal's span includes the quotes, so 'a' covers 19 to 21.
  EXPECT_EQ(testing::dump(*values, true),
            "(Values (ExprList (IntLit 1)@1:10-1:10 (IntLit 2)@1:13-1:13)@1:10-1:15 (ExprList (StringLit "
            "\"a\")@1:19-1:21)@1:19-1:22)@1:1-1:6");
}

// One comma list mixes a qualified table, a derived table and a lateral function, so that the
// three kinds of item and the joins between them can be checked together.
TEST(QuerySpansTest, FromItems) {
  NodeArena arena;
  // Columns to check against: s.tab is 15 to 19, x is 24, the derived table's parenthesis 31, its
  // SELECT 32 to 37, LATERAL 43 to 49, f is 51 and g is 59.
  Parsed<const SqlNode*> query = parse_whole(arena, "SELECT * FROM s.tab AS x (c), (SELECT 1), LATERAL f(2) AS g");
  ASSERT_TRUE(query) << query.error().message;
  ASSERT_EQ(testing::dump(*query),
            "(Select (ExprList (Star)) (FromClause (Join Cross (Join Cross (Alias \"x\" cols=[c] (Identifier "
            "\"s.tab\")) (FromDerived (Select (ExprList (IntLit 1)))) nil) (Alias \"g\" (FromFunction (Identifier "
            "\"f\") (IntLit 2) lateral)) nil)))");
  // Child 0 is the select list and child 1 the FROM clause.
  const SqlNode* from = child(*query, 1);
  // The clause takes the first token of its first item, here the s of s.tab, and not the item's
  // whole name, which would end in column 19.
  EXPECT_EQ(at(from), "1:15-1:15");
  // The comma list's joins are left to the fill-in pass.
  const SqlNode* outer = from->first_child();
  // The list nests to the left: the outer join has the first two items on its left and the
  // function on its right.
  const SqlNode* inner = outer->join().left;
  EXPECT_EQ(at(outer), kUnset);
  EXPECT_EQ(at(inner), kUnset);
  // The alias node is what the join holds, and the table is found one step further in, through the
  // alias.
  const SqlNode* table = inner->join().left;
  EXPECT_EQ(at(table), "1:24-1:24");                     // the alias x
  EXPECT_EQ(at(table->alias().expr), "1:15-1:19");       // s.tab
  // This item has no alias, so the join holds the derived table directly. It is placed at its
  // parenthesis, and the query inside keeps the span of its own SELECT.
  const SqlNode* derived = inner->join().right;
  EXPECT_EQ(at(derived), "1:31-1:31");                   // (
  EXPECT_EQ(at(derived->first_child()), "1:32-1:37");    // SELECT
  const SqlNode* function = outer->join().right;
  EXPECT_EQ(at(function), "1:59-1:59");                  // the alias g
  // LATERAL, which starts in column 43, doesn't move the function's span. It is recorded as a flag
  // on the node.
  EXPECT_EQ(at(function->alias().expr), "1:51-1:51");    // f
  // After the fill-in pass every join carries the FROM clause's span.
  EXPECT_EQ(statements("SELECT * FROM a NATURAL JOIN b, c", true),
            "(Select (ExprList (Star)@1:8-1:8)@1:1-1:6 (FromClause (Join Cross (Join Inner natural "
            "(Identifier \"a\")@1:15-1:15 (Identifier \"b\")@1:30-1:30 nil)@1:15-1:15 (Identifier \"c\")@1:33-1:33 "
            "nil)@1:15-1:15)@1:15-1:15)@1:1-1:6");
}

// ---------------------------------------------------------------- entries

TEST(QueryEntriesTest, QueryStatementDispatch) {
  // The first token alone decides which path is taken: SELECT, VALUES or WITH. shape() also
  // requires the end of the text, so each path must consume its whole input.
  EXPECT_EQ(shape("SELECT 1", &Parser::parse_query_stmt), "(Select (ExprList (IntLit 1)))");
  EXPECT_EQ(shape("VALUES (1)", &Parser::parse_query_stmt), "(Values (ExprList (IntLit 1)))");
  EXPECT_EQ(shape("WITH a AS (VALUES (1)) SELECT 2", &Parser::parse_query_stmt),
            "(Select (WithClause (CommonTableExpr (Identifier \"a\") (Values (ExprList (IntLit 1))))) (ExprList "
            "(IntLit 2)))");
  // An INSERT is refused at its first token, even though a VALUES list follows later in the text.
  EXPECT_EQ(shape("INSERT INTO t VALUES (1)", &Parser::parse_query_stmt),
            error_at(1, "expected SELECT, VALUES, or WITH query", "tkInsert 'INSERT'"));
  // Called directly, the core gives the same message that a set operation gives for a bad right
  // side. A parenthesis doesn't open a query at this level.
  EXPECT_EQ(shape("(SELECT 1)", &Parser::parse_query_core),
            error_at(1, "expected SELECT or VALUES query body", "tkLParen '('"));
}

// Whether column names are allowed depends on the node being aliased, so the test hands the method
// a ready-made node instead of parsing one.
TEST(QueryEntriesTest, ColumnAliasesOnlyOnRelations) {
  NodeArena arena;
  Parser parser("AS x (a, b)", arena);
  // An integer literal is no relation. Its span is made up, as the parsed text begins at AS.
  Parsed<SqlNode*> aliased = parser.parse_optional_alias(arena.int_lit(1, Span{{1, 1}, {1, 1}}));
  ASSERT_FALSE(aliased);
  // The column list is read to its end before it is refused: the text has 11 characters, and the
  // error stands at the end token in column 12. error_at() starts with the 7 characters "error: ",
  // which a raw message lacks, so they are cut off.
  EXPECT_EQ(aliased.error().message,
            error_at(12, "column aliases are only supported for FROM-clause relations", "tkEof ''").substr(7));

  // Without columns any item takes an alias.
  Parser plain("AS x", arena);
  // A new parser is needed because the first one has already used up its text. The arena can be
  // shared between them.
  Parsed<SqlNode*> named = plain.parse_optional_alias(arena.int_lit(1, Span{{1, 1}, {1, 1}}));
  ASSERT_TRUE(named);
  // The alias node is placed at the name x in column 4, not at AS, and the literal inside keeps
  // the span it was made with.
  EXPECT_EQ(testing::dump(*named, true), "(Alias \"x\" (IntLit 1)@1:1-1:1)@1:4-1:4");
}

// Both methods can be called on their own, away from a join or a SELECT, and both return plain
// lists with no node around them.
TEST(QueryEntriesTest, UsingClauseAndSelectListAlone) {
  NodeArena arena;
  Parser using_clause("USING (a, \"B c\")", arena);
  // The columns come back as strings. A quoted name loses its quotes but keeps its space and its
  // capital letter.
  Parsed<std::vector<std::string>> columns = using_clause.parse_using_clause();
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, (std::vector<std::string>{"a", "B c"}));

  Parser returning("a, b + 1 AS c, *", arena);
  // The text starts with the first item, so the caller must have consumed any keyword before the
  // list. A star is allowed next to other items.
  Parsed<NodeList> items = returning.parse_select_list();
  ASSERT_TRUE(items);
  // Dumping a list writes one item per line, with no ExprList around them.
  EXPECT_EQ(testing::dump(*items),
            "(Identifier \"a\")\n(Alias \"c\" (BinaryOp opAdd (Identifier \"b\") (IntLit 1)))\n(Star)");
}

// ---------------------------------------------------------------- limits

std::string nested_derived(std::size_t depth, std::string_view innermost = "t") {
  // A depth of 2 gives "SELECT * FROM (SELECT * FROM (SELECT * FROM t))". The innermost text is
  // pasted in as it stands, so it can be a table function or carry a WHERE clause. A depth of 0 is
  // a plain query.
  return "SELECT * FROM " + repeat("(SELECT * FROM ", depth) + std::string(innermost) + repeat(")", depth);
}

// WITH inside the body of a common table expression, `depth` times.
std::string nested_with(std::size_t depth) {
  // A depth of 2 gives "WITH a AS (WITH a AS (SELECT 1) SELECT 1) SELECT 1". Each closing
  // parenthesis needs a SELECT after it, because a WITH clause can't stand without a body.
  return repeat("WITH a AS (", depth) + "SELECT 1" + repeat(") SELECT 1", depth);
}

// The limit is probed from both sides: the deepest text that still parses, and the same text one
// level deeper. The outermost SELECT costs nothing, so 128 derived tables fit and 129 don't.
TEST(QueryLimitsTest, NestedDerivedTablesAndTableFunctions) {
  // A tree starts with "(Select", so its first six characters can't be "error:". Comparing the
  // prefix avoids writing out a tree 128 levels deep.
  EXPECT_NE(statements(nested_derived(128)).substr(0, 6), "error:");
  EXPECT_EQ(statements(nested_derived(129)), kNesting);
  // A table function takes one level too.
  EXPECT_NE(statements(nested_derived(127, "f(1)")).substr(0, 6), "error:");
  // The 128 derived tables use up the allowance, and the function call would be level 129.
  EXPECT_EQ(statements(nested_derived(128, "f(1)")), kNesting);
  // So does a subquery in an expression, and the levels add up.
  EXPECT_NE(statements(nested_derived(127, "t WHERE (SELECT 1) = 1")).substr(0, 6), "error:");
  // Derived tables and expression subqueries draw on one shared count. With separate counters, 128
  // of one kind and 1 of the other would pass.
  EXPECT_EQ(statements(nested_derived(128, "t WHERE (SELECT 1) = 1")), kNesting);
}

TEST(QueryLimitsTest, NestedWithInCommonTableExpressions) {
  // A small case first shows that the generator really nests. Without it, the checks on the limit
  // could pass or fail for reasons unrelated to depth.
  EXPECT_EQ(statements(nested_with(2)),
            "(Select (WithClause (CommonTableExpr (Identifier \"a\") (Select (WithClause (CommonTableExpr (Identifier "
            "\"a\") (Select (ExprList (IntLit 1))))) (ExprList (IntLit 1))))) (ExprList (IntLit 1)))");
  // The outermost WITH is not inside a common table expression.
  EXPECT_NE(statements(nested_with(129)).substr(0, 6), "error:");
  // Of 130 WITH clauses, 129 stand inside a common table expression, one more than allowed. With
  // 129 clauses the count is exactly 128.
  EXPECT_EQ(statements(nested_with(130)), kNesting);
  // Far beyond the limit the result must be the same message. The check has to stop the descent at
  // the limit, since following 50,000 levels of recursion could exhaust the stack.
  EXPECT_EQ(statements(nested_with(50'000)), kNesting);
}

// Chains are long but not deep. A grammar that recursed for every operator, sort key or join would
// hit the nesting limit, or the stack, long before 100,000 of them.
TEST(QueryLimitsTest, LongChainsCostNoNesting) {
  constexpr std::size_t kCount = 100'000;
  {
    // Each half has a block of its own, so the first large tree is released before the second is
    // built.
    NodeArena arena;
    // Each repetition adds one UNION to the first block and one INTERSECT to the block after that
    // UNION, so both levels of precedence are run 100,000 times.
    const std::string sql = "SELECT 1" + repeat(" UNION SELECT 1 INTERSECT SELECT 2", kCount) + " ORDER BY 1" +
                            repeat(", 1", kCount);
    Parser parser(sql, arena);
    Parsed<SqlNode*> query = parser.parse_select_stmt();
    ASSERT_TRUE(query) << query.error().message;
    const NodeList& children = (*query)->children();
    // The select list, one node per UNION and the ORDER BY clause make 100,002 children. The
    // INTERSECT operations aren't among them, as they hang on the right-hand blocks.
    ASSERT_EQ(children.size(), 1 + kCount + 1);
    EXPECT_EQ(children.back()->kind, K::nkOrderByClause);
    // The first key plus the repeated ones. This count also shows that the parser reached the end
    // of the text, which no end-of-input check does here.
    EXPECT_EQ(children.back()->children().size(), kCount + 1);
    // Index 0 is the select list, so index kCount is the last UNION. The block on its right has
    // two children, its select list and the INTERSECT.
    EXPECT_EQ(children[kCount]->set_operation().right->children().size(), 2u);
  }
  {
    NodeArena arena;
    // The first table has a name of its own, so the bottom of the join tree can be told apart from
    // the repeated t.
    const std::string sql = "SELECT * FROM t0" + repeat(" JOIN t ON p", kCount);
    Parser parser(sql, arena);
    Parsed<SqlNode*> query = parser.parse_select_stmt();
    ASSERT_TRUE(query) << query.error().message;
    // Child 1 is the FROM clause, and its first child is the outermost join, the one written last.
    const SqlNode* node = (*query)->children()[1]->first_child();
    std::size_t depth = 0;
    // The tree is as deep on its left side as the chain is long, so it is walked in a loop. A
    // recursive helper would need one stack frame for each of the 100,000 joins.
    while (node->kind == K::nkJoin) {
      EXPECT_EQ(node->join().right->str_val(), "t");
      node = node->join().left;
      ++depth;
    }
    // One join per repetition, with none lost or merged.
    EXPECT_EQ(depth, kCount);
    // The loop ends at the first node that isn't a join, which must be the table the chain began
    // with.
    EXPECT_EQ(node->str_val(), "t0");
  }
}

}  // namespace
}  // namespace quivel_parser
