// The expression grammar, from text to node tree: precedence, predicates,
// primaries, types, CAST and CASE, calls, windows, ORDER BY and GROUP BY
// items, and the limits on nesting.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/node_dump.h"
#include "parser/parser.h"

namespace quivel_parser {
namespace {

using Entry = Parsed<SqlNode*> (Parser::*)();

// The dump of one construct that must span the whole text, or "error: " + the message.
std::string parse_with(std::string_view sql, Entry entry, bool spans = false) {
  // The arena and parser both end with this call, so the function returns a string and not a node.
  // The dump has to be taken here, while the tree still exists.
  NodeArena arena;
  Parser parser(sql, arena);
  // The parentheses around parser.*entry are required, because a call binds tighter than the
  // member pointer operator.
  Parsed<SqlNode*> node = (parser.*entry)();
  // Failed parses come back in the same string as trees. A dump opens with a parenthesis and a
  // failure with "error: ", and the nesting tests rely on that when they look for "error" at
  // position 0.
  if (!node) return "error: " + node.error().message;
  // The entry points stop at the first token they cannot use and leave it to the caller, so
  // without this check a half-read text would pass. In "a = b = c" the parse ends after "a = b",
  // and the second equals sign at column 7 is reported here as "expected tkEof".
  if (auto end = parser.expect(TokenKind::tkEof); !end) return "error: " + end.error().message;
  // With spans on, the dump adds "@line:col-line:col" after the nodes; with spans off the tables
  // stay readable and do not change when only positions do.
  return testing::dump(*node, spans);
}

// For tests of tree shape and messages. Messages carry line and column in either mode, so error
// positions are still checked here.
std::string expr(std::string_view sql) { return parse_with(sql, &Parser::parse_expr); }
std::string expr_spans(std::string_view sql) { return parse_with(sql, &Parser::parse_expr, true); }

// Builds s repeated n times; n of zero gives an empty string. The DeepInput and LongChains tests
// use it for texts of up to one MiB, so the space is reserved once instead of growing during the
// loop.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One table row. Both members point at string literals, which live for the whole run, so rows can
// be copied freely into the parameter lists.
struct Case {
  const char* sql;
  // Holds either the exact dump or "error: " plus the exact message. It is compared with a
  // std::string, so the characters are compared and not the pointers.
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Case. Without it the library would print the parameter as raw bytes instead of as the SQL text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.sql; }

// An empty fixture shared by eight tables, from Operators to Windows. The tables are told apart by
// their first macro argument, which must be unique for this fixture. Rows are named by index, so a
// row inserted in the middle renumbers those after it.
class Expressions : public ::testing::TestWithParam<Case> {};

// The SQL is streamed into the failure text because the test name shows only the table and the row
// index.
TEST_P(Expressions, Tree) { EXPECT_EQ(expr(GetParam().sql), GetParam().expected) << GetParam().sql; }

// From loosest to tightest these rows fix OR, AND, comparison, the JSON arrows, ||, |, ^, &,
// shifts, + and -, then * / %. Equal levels group to the left, so "a - b - c" subtracts c from a -
// b. A comparison does not chain. Its left side may hold an arrow, as in "j #> p = 1", but its
// right side stops before one: in "y = x -> 'k'" the arrow at column 7 is left over. Arrows become
// function calls, not BinaryOp nodes. End of input is reported one column past the text, so "1 +"
// fails at column 4.
INSTANTIATE_TEST_SUITE_P(
    Operators, Expressions,
    ::testing::Values(
        Case{"a OR b AND c", R"((BinaryOp opOr (Identifier "a") (BinaryOp opAnd (Identifier "b") (Identifier "c"))))"},
        Case{"a AND b OR c", R"((BinaryOp opOr (BinaryOp opAnd (Identifier "a") (Identifier "b")) (Identifier "c")))"},
        Case{"a OR b OR c", R"((BinaryOp opOr (BinaryOp opOr (Identifier "a") (Identifier "b")) (Identifier "c")))"},
        Case{"a AND b AND c",
             R"((BinaryOp opAnd (BinaryOp opAnd (Identifier "a") (Identifier "b")) (Identifier "c")))"},
        Case{"a - b - c", R"((BinaryOp opSub (BinaryOp opSub (Identifier "a") (Identifier "b")) (Identifier "c")))"},
        Case{"1 + 2 * 3", "(BinaryOp opAdd (IntLit 1) (BinaryOp opMul (IntLit 2) (IntLit 3)))"},
        Case{"a / b % c * d",
             R"((BinaryOp opMul (BinaryOp opMod (BinaryOp opDiv (Identifier "a") (Identifier "b")) (Identifier "c")) (Identifier "d")))"},
        Case{"a | b ^ c & d",
             R"((BinaryOp opBitOr (Identifier "a") (BinaryOp opBitXor (Identifier "b") (BinaryOp opBitAnd (Identifier "c") (Identifier "d")))))"},
        Case{"a ^ b | c", R"((BinaryOp opBitOr (BinaryOp opBitXor (Identifier "a") (Identifier "b")) (Identifier "c")))"},
        Case{"a << 1 + 2", R"((BinaryOp opShiftLeft (Identifier "a") (BinaryOp opAdd (IntLit 1) (IntLit 2))))"},
        Case{"a & b >> c", R"((BinaryOp opBitAnd (Identifier "a") (BinaryOp opShiftRight (Identifier "b") (Identifier "c"))))"},
        Case{"a || b | c", R"((BinaryOp opStringConcat (Identifier "a") (BinaryOp opBitOr (Identifier "b") (Identifier "c"))))"},
        Case{"a || b -> 'k'",
             R"((FunctionCall (Identifier "JSONB_EXTRACT") (BinaryOp opStringConcat (Identifier "a") (Identifier "b")) (StringLit "k")))"},
        Case{"doc #>> p", R"((FunctionCall (Identifier "JSONB_EXTRACT_PATH_TEXT") (Identifier "doc") (Identifier "p")))"},
        Case{"j -> 'a' ->> 'b'",
             R"((FunctionCall (Identifier "JSONB_EXTRACT_TEXT") (FunctionCall (Identifier "JSONB_EXTRACT") (Identifier "j") (StringLit "a")) (StringLit "b")))"},
        Case{"j #> p = 1",
             R"((BinaryOp opEq (FunctionCall (Identifier "JSONB_EXTRACT_PATH") (Identifier "j") (Identifier "p")) (IntLit 1)))"},
        Case{"y = x -> 'k'", "error: Parse error at line 1, col 7: expected tkEof (got tkArrow '->')"},
        Case{"a + b = c * d",
             R"((BinaryOp opEq (BinaryOp opAdd (Identifier "a") (Identifier "b")) (BinaryOp opMul (Identifier "c") (Identifier "d"))))"},
        Case{"a = b AND c <> d",
             R"((BinaryOp opAnd (BinaryOp opEq (Identifier "a") (Identifier "b")) (BinaryOp opNeq (Identifier "c") (Identifier "d"))))"},
        Case{"a != b", R"((BinaryOp opNeq (Identifier "a") (Identifier "b")))"},
        Case{"a < b", R"((BinaryOp opLt (Identifier "a") (Identifier "b")))"},
        Case{"a <= b", R"((BinaryOp opLe (Identifier "a") (Identifier "b")))"},
        Case{"a > b", R"((BinaryOp opGt (Identifier "a") (Identifier "b")))"},
        Case{"a >= b", R"((BinaryOp opGe (Identifier "a") (Identifier "b")))"},
        Case{"a = b = c", "error: Parse error at line 1, col 7: expected tkEof (got tkEq '=')"},
        Case{"1 +", "error: Parse error at line 1, col 4: unexpected token in expression (got tkEof '')"},
        Case{"", "error: Parse error at line 1, col 1: unexpected token in expression (got tkEof '')"}));

// NOT binds looser than every predicate and tighter than AND.
INSTANTIATE_TEST_SUITE_P(
    Not, Expressions,
    ::testing::Values(
        Case{"NOT a = 1", R"((UnaryOp opNot (BinaryOp opEq (Identifier "a") (IntLit 1))))"},
        Case{"NOT a AND b", R"((BinaryOp opAnd (UnaryOp opNot (Identifier "a")) (Identifier "b")))"},
        Case{"a AND NOT b", R"((BinaryOp opAnd (Identifier "a") (UnaryOp opNot (Identifier "b"))))"},
        Case{"NOT a OR NOT b", R"((BinaryOp opOr (UnaryOp opNot (Identifier "a")) (UnaryOp opNot (Identifier "b"))))"},
        Case{"NOT NOT x", R"((UnaryOp opNot (UnaryOp opNot (Identifier "x"))))"},
        Case{"NOT a IS NULL", R"((UnaryOp opNot (UnaryOp opIsNull (Identifier "a"))))"},
        Case{"NOT a BETWEEN 1 AND 2",
             R"((UnaryOp opNot (BinaryOp opBetween (Identifier "a") (ExprList (IntLit 1) (IntLit 2)))))"},
        Case{"NOT a LIKE 'x'", R"((UnaryOp opNot (BinaryOp opLike (Identifier "a") (StringLit "x"))))"},
        Case{"NOT a IN (1)", R"((UnaryOp opNot (BinaryOp opIn (Identifier "a") (ExprList (IntLit 1)))))"},
        Case{"NOT a + 1 > b",
             R"((UnaryOp opNot (BinaryOp opGt (BinaryOp opAdd (Identifier "a") (IntLit 1)) (Identifier "b"))))"},
        Case{"(NOT a) = b", R"((BinaryOp opEq (UnaryOp opNot (Identifier "a")) (Identifier "b")))"},
        Case{"f(NOT a)", R"((FunctionCall (Identifier "f") (UnaryOp opNot (Identifier "a"))))"},
        Case{"a = NOT b", "error: Parse error at line 1, col 5: unexpected token in expression (got tkNot 'NOT')"},
        Case{"- NOT b", "error: Parse error at line 1, col 3: unexpected token in expression (got tkNot 'NOT')"},
        // A NOT that no predicate follows is left to the caller.
        Case{"x NOT FROM", "error: Parse error at line 1, col 3: expected tkEof (got tkNot 'NOT')"},
        Case{"x NOT", "error: Parse error at line 1, col 3: expected tkEof (got tkNot 'NOT')"},
        Case{"NOT", "error: Parse error at line 1, col 4: unexpected token in expression (got tkEof '')"},
        Case{"NOT EXISTS x", "error: Parse error at line 1, col 12: expected tkLParen (got tkIdent 'x')"},
        Case{"NOT EXISTS (SELECT 1)", "(Exists (Select (ExprList (IntLit 1))) negated)"}));

// BETWEEN claims the first AND after its lower bound, and the bounds are read below the level of
// AND. So "a BETWEEN 1 AND 2 AND c" is (a between 1 and 2) and c. What follows "IN (" picks the
// node: SELECT or WITH gives InSubquery with a negated flag, anything else an opIn or opNotIn over
// an ExprList. LIKE and ILIKE hold the bare pattern, or an ExprList of pattern and escape when
// ESCAPE is written, so a reader of the tree must handle both shapes. An operand takes a single
// predicate, hence the error for "a IS NULL IS NULL".
INSTANTIATE_TEST_SUITE_P(
    Predicates, Expressions,
    ::testing::Values(
        Case{"a IN (1)", R"((BinaryOp opIn (Identifier "a") (ExprList (IntLit 1))))"},
        Case{"a NOT IN (1, 2)", R"((BinaryOp opNotIn (Identifier "a") (ExprList (IntLit 1) (IntLit 2))))"},
        Case{"a IN (b = c, d)",
             R"((BinaryOp opIn (Identifier "a") (ExprList (BinaryOp opEq (Identifier "b") (Identifier "c")) (Identifier "d"))))"},
        Case{"a IN ()",
             "error: Parse error at line 1, col 7: IN list must contain at least one expression (got tkRParen ')')"},
        Case{"a IN 1", "error: Parse error at line 1, col 6: expected tkLParen (got tkInteger '1')"},
        Case{"a IN (1, 2", "error: Parse error at line 1, col 11: expected tkRParen (got tkEof '')"},
        Case{"a IN (SELECT 1)", R"((InSubquery (Identifier "a") (Select (ExprList (IntLit 1)))))"},
        Case{"a NOT IN (WITH x AS (SELECT 1) SELECT 2)",
             R"((InSubquery (Identifier "a") (Select (WithClause (CommonTableExpr (Identifier "x") (Select (ExprList (IntLit 1))))) (ExprList (IntLit 2))) negated))"},
        Case{"a BETWEEN 1 AND 2", R"((BinaryOp opBetween (Identifier "a") (ExprList (IntLit 1) (IntLit 2))))"},
        Case{"a NOT BETWEEN 1 AND 2", R"((BinaryOp opNotBetween (Identifier "a") (ExprList (IntLit 1) (IntLit 2))))"},
        Case{"a BETWEEN 1 AND 2 AND c",
             R"((BinaryOp opAnd (BinaryOp opBetween (Identifier "a") (ExprList (IntLit 1) (IntLit 2))) (Identifier "c")))"},
        Case{"a BETWEEN b + 1 AND c || d",
             R"((BinaryOp opBetween (Identifier "a") (ExprList (BinaryOp opAdd (Identifier "b") (IntLit 1)) (BinaryOp opStringConcat (Identifier "c") (Identifier "d")))))"},
        Case{"a BETWEEN 1 OR 2", "error: Parse error at line 1, col 13: expected tkAnd (got tkOr 'OR')"},
        Case{"a LIKE 'x!%' ESCAPE '!'",
             R"((BinaryOp opLike (Identifier "a") (ExprList (StringLit "x!%") (StringLit "!"))))"},
        Case{"a NOT ILIKE 'p' ESCAPE 'e'",
             R"((BinaryOp opNotILike (Identifier "a") (ExprList (StringLit "p") (StringLit "e"))))"},
        Case{"a ILIKE 'p'", R"((BinaryOp opILike (Identifier "a") (StringLit "p")))"},
        Case{"a NOT LIKE 'p'", R"((BinaryOp opNotLike (Identifier "a") (StringLit "p")))"},
        Case{"a GLOB 'x'", R"((BinaryOp opGlob (Identifier "a") (StringLit "x")))"},
        Case{"a NOT GLOB 'x'", R"((BinaryOp opNotGlob (Identifier "a") (StringLit "x")))"},
        Case{"a GLOB 'x' ESCAPE 'y'", "error: Parse error at line 1, col 12: expected tkEof (got tkEscape 'ESCAPE')"},
        Case{"a SIMILAR TO 'p'", R"((BinaryOp opSimilarTo (Identifier "a") (StringLit "p")))"},
        Case{"a NOT SIMILAR TO 'p'", R"((BinaryOp opNotSimilarTo (Identifier "a") (StringLit "p")))"},
        Case{"a SIMILAR TO 'p' ESCAPE 'e'",
             "error: Parse error at line 1, col 18: expected tkEof (got tkEscape 'ESCAPE')"},
        Case{"a SIMILAR 'p'", "error: Parse error at line 1, col 11: expected tkTo (got tkString 'p')"},
        Case{"a LIKE b || 'x'",
             R"((BinaryOp opLike (Identifier "a") (BinaryOp opStringConcat (Identifier "b") (StringLit "x"))))"},
        Case{"a IS NULL", R"((UnaryOp opIsNull (Identifier "a")))"},
        Case{"a IS NOT NULL", R"((UnaryOp opIsNotNull (Identifier "a")))"},
        Case{"a IS TRUE", R"((TruthPredicate (Identifier "a") (Identifier "TRUE")))"},
        Case{"a IS false", R"((TruthPredicate (Identifier "a") (Identifier "false")))"},
        Case{"a IS NOT UnKnown", R"((TruthPredicate (Identifier "a") (Identifier "UnKnown") negated))"},
        Case{"a IS 5", "error: Parse error at line 1, col 6: expected tkNull (got tkInteger '5')"},
        Case{"a IS NOT DISTINCT FROM b", R"((IsDistinctFrom (Identifier "a") (Identifier "b") negated))"},
        Case{"a IS DISTINCT FROM b + 1",
             R"((IsDistinctFrom (Identifier "a") (BinaryOp opAdd (Identifier "b") (IntLit 1))))"},
        Case{"a IS DISTINCT b", "error: Parse error at line 1, col 15: expected tkFrom (got tkIdent 'b')"},
        Case{"a IS NULL IS NULL", "error: Parse error at line 1, col 11: expected tkEof (got tkIs 'IS')"},
        Case{"a >= ALL (SELECT x FROM t)",
             R"((Quantified (Identifier "a") (Identifier "opGe") (Select (ExprList (Identifier "x")) (FromClause (Identifier "t"))) all))"},
        Case{"a = ANY 1", "error: Parse error at line 1, col 9: expected tkLParen (got tkInteger '1')"},
        Case{"a = SOME (1)",
             "error: Parse error at line 1, col 11: expected SELECT, VALUES, or WITH subquery (got tkInteger '1')"}));

// Subscripts and slices become calls whose first argument is the value to the left, so "arr[1][2]"
// nests the first subscript inside the second. A slice keeps three arguments even when a bound is
// left out, with a Null node in the empty place: "arr[:3]" gives arr, Null, 3. A unary minus is
// applied before the brackets, so "-a[1]" subscripts the negated value. A column reference has at
// most two parts, and the second dot of "t.c.d" is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Postfix, Expressions,
    ::testing::Values(
        Case{"arr[2]", R"((FunctionCall (Identifier "ARRAY_SUBSCRIPT") (Identifier "arr") (IntLit 2)))"},
        Case{"arr[2:]", R"((FunctionCall (Identifier "ARRAY_SLICE") (Identifier "arr") (IntLit 2) (Null)))"},
        Case{"arr[:3]", R"((FunctionCall (Identifier "ARRAY_SLICE") (Identifier "arr") (Null) (IntLit 3)))"},
        Case{"arr[:]", R"((FunctionCall (Identifier "ARRAY_SLICE") (Identifier "arr") (Null) (Null)))"},
        Case{"arr[1:a+1]",
             R"((FunctionCall (Identifier "ARRAY_SLICE") (Identifier "arr") (IntLit 1) (BinaryOp opAdd (Identifier "a") (IntLit 1))))"},
        Case{"arr[1][2]",
             R"((FunctionCall (Identifier "ARRAY_SUBSCRIPT") (FunctionCall (Identifier "ARRAY_SUBSCRIPT") (Identifier "arr") (IntLit 1)) (IntLit 2)))"},
        Case{"-a[1]", R"((FunctionCall (Identifier "ARRAY_SUBSCRIPT") (UnaryOp opNeg (Identifier "a")) (IntLit 1)))"},
        Case{"a[1] * 2", R"((BinaryOp opMul (FunctionCall (Identifier "ARRAY_SUBSCRIPT") (Identifier "a") (IntLit 1)) (IntLit 2)))"},
        Case{"a[1", "error: Parse error at line 1, col 4: expected tkRBracket (got tkEof '')"},
        Case{"a[1:2", "error: Parse error at line 1, col 6: expected tkRBracket (got tkEof '')"},
        Case{"x::int", "error: Parse error at line 1, col 2: expected tkEof (got tkColon ':')"},
        Case{"t.c.d", "error: Parse error at line 1, col 4: expected tkEof (got tkDot '.')"}));

// Several words are decided by the next token. "date" before a string is a Cast, before a
// parenthesis a call, and otherwise a plain name; "array" goes by bracket, parenthesis or neither.
// An unsigned DECIMAL literal derives its type from its digits: ' 12.50 ' has four digits, two
// after the point, giving (4, 2). 37 digits plus one after the point make 38 and pass, while 39
// digits fail. The minus sign is a separate operator, so in "-9223372036854775808" the digits are
// range-checked alone and refused. Vector elements are stored as floats, even when written as
// integers.
INSTANTIATE_TEST_SUITE_P(
    Primaries, Expressions,
    ::testing::Values(
        Case{"t.c", R"((ColumnRef (Identifier "t") (Identifier "c")))"},
        Case{"t.*", R"((QualifiedStar (Identifier "t")))"},
        Case{"t.first", R"((ColumnRef (Identifier "t") (Identifier "first")))"},
        Case{"t.1", "error: Parse error at line 1, col 3: expected column name (got tkInteger '1')"},
        Case{"f(first, last, row, next, only, ties, fetch, begin, commit, start, transaction, rollback, savepoint, "
             "release)",
             R"((FunctionCall (Identifier "f") (Identifier "first") (Identifier "last") (Identifier "row") (Identifier "next") (Identifier "only") (Identifier "ties") (Identifier "fetch") (Identifier "begin") (Identifier "commit") (Identifier "start") (Identifier "transaction") (Identifier "rollback") (Identifier "savepoint") (Identifier "release")))"},
        Case{"key", "error: Parse error at line 1, col 1: unexpected token in expression (got tkKey 'key')"},
        Case{"table", "error: Parse error at line 1, col 1: unexpected token in expression (got tkTable 'table')"},
        Case{"\"Quoted Name\"", R"((Identifier "Quoted Name"))"},
        Case{"row(1, 2)", R"((FunctionCall (Identifier "row") (IntLit 1) (IntLit 2)))"},
        Case{"(1, 2)", "(RowConstructor (IntLit 1) (IntLit 2))"},
        Case{"(1)", "(IntLit 1)"},
        Case{"((a))", R"((Identifier "a"))"},
        Case{"(1, 2", "error: Parse error at line 1, col 6: expected tkRParen (got tkEof '')"},
        Case{"(SELECT 1)", "(ScalarSubquery (Select (ExprList (IntLit 1))))"},
        Case{"(VALUES (1))", "(ScalarSubquery (Values (ExprList (IntLit 1))))"},
        Case{"EXISTS (SELECT 1)", "(Exists (Select (ExprList (IntLit 1))))"},
        Case{"EXISTS (1)",
             "error: Parse error at line 1, col 9: expected SELECT, VALUES, or WITH subquery (got tkInteger '1')"},
        Case{"date", R"((Identifier "date"))"},
        Case{"time", R"((Identifier "time"))"},
        Case{"time.x", R"((ColumnRef (Identifier "time") (Identifier "x")))"},
        Case{"time.*", "error: Parse error at line 1, col 6: expected column name (got tkStar '*')"},
        Case{"date(x)", R"((FunctionCall (Identifier "date") (Identifier "x")))"},
        Case{"json(x)", R"((FunctionCall (Identifier "json") (Identifier "x")))"},
        Case{"DATE '2020-01-01'", R"((Cast (StringLit "2020-01-01") (TypeName (Identifier "DATE"))))"},
        Case{"time '10:00'", R"((Cast (StringLit "10:00") (TypeName (Identifier "time"))))"},
        Case{"TIMESTAMP '2020-01-01 00:00'", R"((Cast (StringLit "2020-01-01 00:00") (TypeName (Identifier "TIMESTAMP"))))"},
        Case{"TIMESTAMP 5", "error: Parse error at line 1, col 11: expected tkString (got tkInteger '5')"},
        Case{"jsonb '{}'", R"((Cast (StringLit "{}") (TypeName (Identifier "jsonb"))))"},
        Case{"JSON x", "error: Parse error at line 1, col 6: expected JSON literal or function call (got tkIdent 'x')"},
        Case{"DECIMAL ' 12.50 '", R"((Cast (StringLit " 12.50 ") (TypeName (Identifier "DECIMAL") (IntLit 4) (IntLit 2))))"},
        Case{"DECIMAL '-1.5'", R"((Cast (StringLit "-1.5") (TypeName (Identifier "DECIMAL") (IntLit 3) (IntLit 1))))"},
        Case{"DECIMAL ''", R"((Cast (StringLit "") (TypeName (Identifier "DECIMAL") (IntLit 1) (IntLit 0))))"},
        Case{"numeric '7'", R"((Cast (StringLit "7") (TypeName (Identifier "numeric") (IntLit 1) (IntLit 0))))"},
        Case{"DECIMAL '123456789012345678901234567890123456789'",
             "error: Parse error at line 1, col 9: DECIMAL literal precision must be between 1 and 38 (got tkString "
             "'123456789012345678901234567890123456789')"},
        Case{"DECIMAL '1234567890123456789012345678901234567.8'",
             R"((Cast (StringLit "1234567890123456789012345678901234567.8") (TypeName (Identifier "DECIMAL") (IntLit 38) (IntLit 1))))"},
        Case{"DECIMAL 5", "error: Parse error at line 1, col 9: expected tkString (got tkInteger '5')"},
        Case{"INTERVAL '1 day'", R"((IntervalLit "1 day"))"},
        Case{"INTERVAL 5", "error: Parse error at line 1, col 10: expected tkString (got tkInteger '5')"},
        Case{"INTERVAL '1' day", "error: Parse error at line 1, col 14: expected tkEof (got tkIdent 'day')"},
        Case{"NOW", "error: Parse error at line 1, col 4: expected function call (got tkEof '')"},
        Case{"now()", R"((FunctionCall (Identifier "now")))"},
        Case{"VECTOR", "error: Parse error at line 1, col 7: expected function call (got tkEof '')"},
        Case{"vector(1)", R"((FunctionCall (Identifier "vector") (IntLit 1)))"},
        Case{"CURRENT_DATE", R"((FunctionCall (Identifier "CURRENT_DATE")))"},
        Case{"current_timestamp", R"((FunctionCall (Identifier "CURRENT_TIMESTAMP")))"},
        Case{"Current_Time", R"((FunctionCall (Identifier "CURRENT_TIME")))"},
        Case{"current_date()", R"((FunctionCall (Identifier "current_date")))"},
        Case{"try_cast(x AS text)", R"((TryCast (Identifier "x") (TypeName (Identifier "text"))))"},
        Case{"try_cast", R"((Identifier "try_cast"))"},
        Case{"array[1, 2]", R"((FunctionCall (Identifier "ARRAY_VALUE") (IntLit 1) (IntLit 2)))"},
        Case{"ARRAY[]", R"((FunctionCall (Identifier "ARRAY_VALUE")))"},
        Case{"array(1)", R"((FunctionCall (Identifier "array") (IntLit 1)))"},
        Case{"array", R"((Identifier "array"))"},
        Case{"array[1", "error: Parse error at line 1, col 8: expected tkRBracket (got tkEof '')"},
        Case{"-5", "(UnaryOp opNeg (IntLit 5))"},
        Case{"- - 5", "(UnaryOp opNeg (UnaryOp opNeg (IntLit 5)))"},
        Case{"~x", R"((UnaryOp opBitNot (Identifier "x")))"},
        Case{"-a * b", R"((BinaryOp opMul (UnaryOp opNeg (Identifier "a")) (Identifier "b")))"},
        Case{"+5", "error: Parse error at line 1, col 1: unexpected token in expression (got tkPlus '+')"},
        Case{"? + ?", "(BinaryOp opAdd (Parameter param=1) (Parameter param=2))"},
        Case{"'it''s'", R"((StringLit "it's"))"},
        Case{"NULL", "(Null)"},
        Case{"TRUE AND false", "(BinaryOp opAnd (BoolLit true) (BoolLit false))"},
        Case{"*", "(Star)"},
        Case{"1.5", "(FloatLit 1.5)"},
        Case{"9223372036854775807", "(IntLit 9223372036854775807)"},
        Case{"9223372036854775808", "error: Parsed integer outside of valid range"},
        Case{"-9223372036854775808", "error: Parsed integer outside of valid range"},
        Case{"[1, -2.5]", "(VectorLiteral (FloatLit 1) (FloatLit -2.5))"},
        Case{"[1, 2,]", "(VectorLiteral (FloatLit 1) (FloatLit 2))"},
        Case{"[]", "error: Parse error at line 1, col 2: vector literal cannot be empty (got tkRBracket ']')"},
        Case{"[1 2]", "error: Parse error at line 1, col 4: expected ',' or ']' in vector literal (got tkInteger '2')"},
        Case{"[a]", "error: Parse error at line 1, col 2: expected vector numeric literal (got tkIdent 'a')"},
        Case{"[+1]", "error: Parse error at line 1, col 2: expected vector numeric literal (got tkPlus '+')"}));

// DECIMAL, NUMERIC and VECTOR check their parameters while parsing: DECIMAL(5 + 1) stops at the
// plus, and VECTOR takes 4294967295 but not 4294967297. Other types read an expression, so
// VARCHAR(-1) yields an opNeg node. STRUCT children alternate between field name and field type. A
// CASE without an operand has nil in that slot, and one without ELSE has else=nil. "CASE END"
// fails on the operand, not on the absent WHEN, because any word other than WHEN after CASE starts
// an operand.
INSTANTIATE_TEST_SUITE_P(
    TypesCastCase, Expressions,
    ::testing::Values(
        Case{"CAST(x AS integer)", R"((Cast (Identifier "x") (TypeName (Identifier "integer"))))"},
        Case{"CAST(x AS DECIMAL(10, 2))",
             R"((Cast (Identifier "x") (TypeName (Identifier "DECIMAL") (IntLit 10) (IntLit 2))))"},
        Case{"CAST(x AS numeric(10))", R"((Cast (Identifier "x") (TypeName (Identifier "numeric") (IntLit 10))))"},
        Case{"CAST(x AS VECTOR(128, COSINE))",
             R"((Cast (Identifier "x") (TypeName (Identifier "VECTOR") (IntLit 128) (Identifier "COSINE"))))"},
        Case{"CAST(x AS vector(128, inner))",
             R"((Cast (Identifier "x") (TypeName (Identifier "vector") (IntLit 128) (Identifier "inner"))))"},
        Case{"CAST(x AS VECTOR(3, 'L2'))",
             R"((Cast (Identifier "x") (TypeName (Identifier "VECTOR") (IntLit 3) (StringLit "L2"))))"},
        Case{"CAST(x AS VECTOR(4294967295))",
             R"((Cast (Identifier "x") (TypeName (Identifier "VECTOR") (IntLit 4294967295))))"},
        Case{"CAST(x AS VARCHAR(10, 20, 30))",
             "error: Parse error at line 1, col 25: expected tkRParen (got tkComma ',')"},
        Case{"CAST(x AS VARCHAR(-1))",
             R"((Cast (Identifier "x") (TypeName (Identifier "VARCHAR") (UnaryOp opNeg (IntLit 1)))))"},
        Case{"CAST(x AS ARRAY(3))", R"((Cast (Identifier "x") (TypeName (Identifier "ARRAY") (IntLit 3))))"},
        Case{"CAST(x AS my_type)", R"((Cast (Identifier "x") (TypeName (Identifier "my_type"))))"},
        // Parameters that a data type cannot hold are refused where they stand.
        Case{"CAST(x AS VECTOR(4294967297))",
             "error: Parse error at line 1, col 18: vector dimension out of range (got tkInteger '4294967297')"},
        Case{"CAST(x AS VECTOR(99999999999999999999))",
             "error: Parse error at line 1, col 18: vector dimension out of range (got tkInteger "
             "'99999999999999999999')"},
        Case{"CAST(x AS VECTOR(2.5))",
             "error: Parse error at line 1, col 18: expected vector dimension (got tkFloat '2.5')"},
        Case{"CAST(x AS VECTOR(-3))", "error: Parse error at line 1, col 18: expected vector dimension (got tkMinus '-')"},
        Case{"CAST(x AS DECIMAL(-5))",
             "error: Parse error at line 1, col 19: expected DECIMAL precision (got tkMinus '-')"},
        Case{"CAST(x AS DECIMAL(p))",
             "error: Parse error at line 1, col 19: expected DECIMAL precision (got tkIdent 'p')"},
        Case{"CAST(x AS DECIMAL(10, -1))",
             "error: Parse error at line 1, col 23: expected DECIMAL scale (got tkMinus '-')"},
        Case{"CAST(x AS NUMERIC(10, s))", "error: Parse error at line 1, col 23: expected DECIMAL scale (got tkIdent 's')"},
        Case{"CAST(x AS DECIMAL(5 + 1))", "error: Parse error at line 1, col 21: expected tkRParen (got tkPlus '+')"},
        Case{"CAST(x AS ARRAY<INT>)", R"((Cast (Identifier "x") (TypeName (Identifier "ARRAY") (TypeName (Identifier "INT")))))"},
        Case{"CAST(x AS MAP<TEXT, ARRAY<INT>>)",
             R"((Cast (Identifier "x") (TypeName (Identifier "MAP") (TypeName (Identifier "TEXT")) (TypeName (Identifier "ARRAY") (TypeName (Identifier "INT"))))))"},
        Case{"CAST(x AS ARRAY<ARRAY<ARRAY<INT>>>)",
             R"((Cast (Identifier "x") (TypeName (Identifier "ARRAY") (TypeName (Identifier "ARRAY") (TypeName (Identifier "ARRAY") (TypeName (Identifier "INT")))))))"},
        Case{"CAST(x AS STRUCT<a INT, b TEXT>)",
             R"((Cast (Identifier "x") (TypeName (Identifier "STRUCT") (Identifier "a") (TypeName (Identifier "INT")) (Identifier "b") (TypeName (Identifier "TEXT")))))"},
        Case{"CAST(x AS struct<row list<int>>)",
             R"((Cast (Identifier "x") (TypeName (Identifier "struct") (Identifier "row") (TypeName (Identifier "list") (TypeName (Identifier "int"))))))"},
        Case{"CAST(x AS STRUCT< >)", "error: Parse error at line 1, col 19: expected struct field name (got tkGt '>')"},
        // "<>" is one token, the not-equal operator.
        Case{"CAST(x AS STRUCT<>)", "error: Parse error at line 1, col 17: expected tkRParen (got tkNeq '<>')"},
        Case{"CAST(x AS array)", R"((Cast (Identifier "x") (TypeName (Identifier "array"))))"},
        Case{"CAST(x AS ARRAY<INT)", "error: Parse error at line 1, col 20: expected tkGt (got tkRParen ')')"},
        Case{"CAST(x AS MAP<TEXT INT>)", "error: Parse error at line 1, col 20: expected tkComma (got tkInt 'INT')"},
        Case{"CAST(x AS DOUBLE PRECISION)",
             "error: Parse error at line 1, col 18: expected tkRParen (got tkIdent 'PRECISION')"},
        Case{"CAST(1 AS 5)", "error: Parse error at line 1, col 11: expected type name (got tkInteger '5')"},
        Case{"CAST x", "error: Parse error at line 1, col 6: expected tkLParen (got tkIdent 'x')"},
        Case{"CAST(x INT)", "error: Parse error at line 1, col 8: expected tkAs (got tkInt 'INT')"},
        Case{"CAST(x AS INT", "error: Parse error at line 1, col 14: expected tkRParen (got tkEof '')"},
        Case{"try_cast(x text)", "error: Parse error at line 1, col 12: expected tkAs (got tkText 'text')"},
        Case{"CASE WHEN a THEN 1 END", R"((Case nil (CaseWhen (Identifier "a") (IntLit 1)) else=nil))"},
        Case{"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
             R"((Case (Identifier "x") (CaseWhen (IntLit 1) (StringLit "a")) (CaseWhen (IntLit 2) (StringLit "b")) else=(StringLit "c")))"},
        Case{"CASE WHEN NOT a = b THEN 1 END",
             R"((Case nil (CaseWhen (UnaryOp opNot (BinaryOp opEq (Identifier "a") (Identifier "b"))) (IntLit 1)) else=nil))"},
        Case{"CASE x END",
             "error: Parse error at line 1, col 8: expected at least one WHEN in CASE expression (got tkEnd 'END')"},
        Case{"CASE END", "error: Parse error at line 1, col 6: unexpected token in expression (got tkEnd 'END')"},
        Case{"CASE WHEN a 1 END", "error: Parse error at line 1, col 13: expected tkThen (got tkInteger '1')"},
        Case{"CASE WHEN a THEN 1", "error: Parse error at line 1, col 19: expected tkEnd (got tkEof '')"}));

// Some calls are rewritten, so later code meets one name: both substring forms become SUBSTR, and
// "position('b' IN 'abc')" becomes STRPOS with the searched string first. EXTRACT turns its date
// part into a lower-case string literal. The tails come in the order WITHIN GROUP, FILTER, OVER; a
// FILTER after OVER is left unread. "filter" and "within" open a clause only when the right token
// follows, so "count(*) filter" leaves the word to the caller. The clash between an argument ORDER
// BY and WITHIN GROUP is raised after the whole clause is read, hence column 42, the end of input.
INSTANTIATE_TEST_SUITE_P(
    Calls, Expressions,
    ::testing::Values(
        Case{"count(*)", R"((FunctionCall (Identifier "count") (Star) star))"},
        Case{"count()", R"((FunctionCall (Identifier "count")))"},
        Case{"count(DISTINCT a, b)", R"((FunctionCall (Identifier "count") (Identifier "a") (Identifier "b") distinct))"},
        Case{"string_agg(x, ',' ORDER BY y DESC)",
             R"((FunctionCall (Identifier "string_agg") (Identifier "x") (StringLit ",") (OrderByClause (Alias "DESC" (Identifier "y") asc=0))))"},
        Case{"f(x ORDER BY a, b NULLS FIRST)",
             R"((FunctionCall (Identifier "f") (Identifier "x") (OrderByClause (Identifier "a") (Identifier "b" nulls_first=1))))"},
        Case{"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)",
             R"((FunctionCall (Identifier "percentile_cont") (FloatLit 0.5) (WithinGroupClause (Identifier "x"))))"},
        Case{"f(x ORDER BY y) WITHIN GROUP (ORDER BY z)",
             "error: Parse error at line 1, col 42: cannot combine an aggregate ORDER BY argument with WITHIN GROUP "
             "(got tkEof '')"},
        Case{"sum(x) FILTER (WHERE x > 0) OVER w",
             R"((FunctionCall (Identifier "sum") (Identifier "x") (AggFilterClause (BinaryOp opGt (Identifier "x") (IntLit 0))) (WindowSpec (Identifier "w"))))"},
        Case{"mode() WITHIN GROUP (ORDER BY x) FILTER (WHERE y) OVER ()",
             R"((FunctionCall (Identifier "mode") (WithinGroupClause (Identifier "x")) (AggFilterClause (Identifier "y")) (WindowSpec)))"},
        Case{"sum(x) OVER (ORDER BY y) FILTER (WHERE x > 0)",
             "error: Parse error at line 1, col 26: expected tkEof (got tkIdent 'FILTER')"},
        Case{"count(*) filter", "error: Parse error at line 1, col 10: expected tkEof (got tkIdent 'filter')"},
        Case{"f(x) within", "error: Parse error at line 1, col 6: expected tkEof (got tkIdent 'within')"},
        Case{"f(x) WITHIN GROUP ORDER BY y",
             "error: Parse error at line 1, col 19: expected tkLParen (got tkOrder 'ORDER')"},
        Case{"f(x) WITHIN GROUP (x)", "error: Parse error at line 1, col 20: expected tkOrder (got tkIdent 'x')"},
        Case{"f(x) WITHIN GROUP (ORDER x)", "error: Parse error at line 1, col 26: expected tkBy (got tkIdent 'x')"},
        Case{"f(x) FILTER (x)", "error: Parse error at line 1, col 14: expected tkWhere (got tkIdent 'x')"},
        Case{"substring('abc' FROM 2)", R"((FunctionCall (Identifier "SUBSTR") (StringLit "abc") (IntLit 2)))"},
        Case{"SUBSTRING(s FROM 2 FOR 3)",
             R"((FunctionCall (Identifier "SUBSTR") (Identifier "s") (IntLit 2) (IntLit 3)))"},
        Case{"substring('abc', 2, 1)",
             R"((FunctionCall (Identifier "SUBSTR") (StringLit "abc") (IntLit 2) (IntLit 1)))"},
        Case{"Substring()", R"((FunctionCall (Identifier "SUBSTR")))"},
        Case{"substring(s FOR 3)", "error: Parse error at line 1, col 13: expected tkRParen (got tkFor 'FOR')"},
        Case{"position('b' IN 'abc')", R"((FunctionCall (Identifier "STRPOS") (StringLit "abc") (StringLit "b")))"},
        Case{"position('b', 'abc')", R"((FunctionCall (Identifier "STRPOS") (StringLit "b") (StringLit "abc")))"},
        // The join words LEFT and RIGHT name the string functions when a call follows.
        Case{"left('hello', 2)", R"((FunctionCall (Identifier "left") (StringLit "hello") (IntLit 2)))"},
        Case{"RIGHT(s, n)", R"((FunctionCall (Identifier "RIGHT") (Identifier "s") (Identifier "n")))"},
        Case{"left(s, 1) || Right(s, 1)",
             R"((BinaryOp opStringConcat (FunctionCall (Identifier "left") (Identifier "s") (IntLit 1)) (FunctionCall (Identifier "Right") (Identifier "s") (IntLit 1))))"},
        Case{"left()", R"((FunctionCall (Identifier "left")))"},
        Case{"left", "error: Parse error at line 1, col 1: unexpected token in expression (got tkLeft 'left')"},
        Case{"1 + right", "error: Parse error at line 1, col 5: unexpected token in expression (got tkRight 'right')"},
        Case{"right.x", "error: Parse error at line 1, col 1: unexpected token in expression (got tkRight 'right')"},
        Case{"EXTRACT(Epoch FROM ts)", R"((FunctionCall (Identifier "EXTRACT") (StringLit "epoch") (Identifier "ts")))"},
        Case{"extract(time FROM ts)", R"((FunctionCall (Identifier "extract") (StringLit "time") (Identifier "ts")))"},
        Case{"extract(5 FROM ts)", "error: Parse error at line 1, col 9: expected date part (got tkInteger '5')"},
        Case{"extract(year ts)", "error: Parse error at line 1, col 14: expected tkFrom (got tkIdent 'ts')"},
        // The string comes first in every TRIM form.
        Case{"TRIM('x' FROM 'xxaxx')", R"((FunctionCall (Identifier "TRIM") (StringLit "xxaxx") (StringLit "x")))"},
        Case{"trim(' ' FROM s)", R"((FunctionCall (Identifier "trim") (Identifier "s") (StringLit " ")))"},
        Case{"trim(s, 'x')", R"((FunctionCall (Identifier "trim") (Identifier "s") (StringLit "x")))"},
        Case{"trim(s)", R"((FunctionCall (Identifier "trim") (Identifier "s")))"},
        Case{"TRIM(BOTH 'x' FROM s)", "error: Parse error at line 1, col 11: expected tkRParen (got tkString 'x')"},
        Case{"f(DISTINCT)", "error: Parse error at line 1, col 11: unexpected token in expression (got tkRParen ')')"},
        Case{"f(ALL x)", "error: Parse error at line 1, col 3: unexpected token in expression (got tkAll 'ALL')"},
        Case{"f(x", "error: Parse error at line 1, col 4: expected tkRParen (got tkEof '')"},
        Case{"count(*, x)", "error: Parse error at line 1, col 8: expected tkRParen (got tkComma ',')"},
        Case{"f(x ORDER y)", "error: Parse error at line 1, col 11: expected tkBy (got tkIdent 'y')"},
        Case{"f(x,)", "error: Parse error at line 1, col 5: unexpected token in expression (got tkRParen ')')"}));

// "OVER w" and "OVER (w)" give the same tree. A frame with one bound gets CurrentRow as its end,
// so WindowFrame has two bounds in either form. The grammar does not compare the bounds: a frame
// from UNBOUNDED FOLLOWING to UNBOUNDED PRECEDING still parses. Offsets must be integer literals,
// not parameters or columns, and must fit 64 unsigned bits: 18446744073709551615 passes and the
// next number up fails. GROUPS does not start a frame, so it is met where the closing parenthesis
// is due.
INSTANTIATE_TEST_SUITE_P(
    Windows, Expressions,
    ::testing::Values(
        Case{"f() OVER w", R"((FunctionCall (Identifier "f") (WindowSpec (Identifier "w"))))"},
        Case{"f() OVER (w)", R"((FunctionCall (Identifier "f") (WindowSpec (Identifier "w"))))"},
        Case{"f() OVER row", R"((FunctionCall (Identifier "f") (WindowSpec (Identifier "row"))))"},
        Case{"f() OVER ()", R"((FunctionCall (Identifier "f") (WindowSpec)))"},
        Case{"f() OVER (w ORDER BY x)",
             R"((FunctionCall (Identifier "f") (WindowSpec (Identifier "w") (OrderByClause (Identifier "x")))))"},
        Case{"f() OVER (PARTITION BY a, b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
             R"((FunctionCall (Identifier "f") (WindowSpec (PartitionByClause (Identifier "a") (Identifier "b")) (OrderByClause (Identifier "c")) (WindowFrame Rows (WindowFrameBound Preceding 1) (WindowFrameBound CurrentRow)))))"},
        Case{"f() OVER (RANGE UNBOUNDED PRECEDING)",
             R"((FunctionCall (Identifier "f") (WindowSpec (WindowFrame Range (WindowFrameBound UnboundedPreceding) (WindowFrameBound CurrentRow)))))"},
        Case{"f() OVER (ROWS 5 FOLLOWING)",
             R"((FunctionCall (Identifier "f") (WindowSpec (WindowFrame Rows (WindowFrameBound Following 5) (WindowFrameBound CurrentRow)))))"},
        Case{"f() OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED PRECEDING)",
             R"((FunctionCall (Identifier "f") (WindowSpec (WindowFrame Rows (WindowFrameBound UnboundedFollowing) (WindowFrameBound UnboundedPreceding)))))"},
        Case{"f() OVER (ROWS current row)",
             R"((FunctionCall (Identifier "f") (WindowSpec (WindowFrame Rows (WindowFrameBound CurrentRow) (WindowFrameBound CurrentRow)))))"},
        Case{"f() OVER (ROWS 18446744073709551615 PRECEDING)",
             R"((FunctionCall (Identifier "f") (WindowSpec (WindowFrame Rows (WindowFrameBound Preceding 18446744073709551615) (WindowFrameBound CurrentRow)))))"},
        Case{"f() OVER (ROWS 18446744073709551616 PRECEDING)",
             "error: Parse error at line 1, col 16: window frame offset exceeds unsigned 64-bit range (got tkInteger "
             "'18446744073709551616')"},
        Case{"f() OVER (ROWS CURRENT x)", "error: Parse error at line 1, col 24: expected row (got tkIdent 'x')"},
        Case{"f() OVER (ROWS UNBOUNDED x)",
             "error: Parse error at line 1, col 26: expected PRECEDING or FOLLOWING after UNBOUNDED (got tkIdent 'x')"},
        Case{"f() OVER (ROWS ? PRECEDING)",
             "error: Parse error at line 1, col 16: expected window frame bound (got tkQuestion '?')"},
        Case{"f() OVER (ROWS x PRECEDING)",
             "error: Parse error at line 1, col 16: expected window frame bound (got tkIdent 'x')"},
        Case{"f() OVER (ROWS 3)",
             "error: Parse error at line 1, col 17: expected PRECEDING or FOLLOWING after window frame offset (got "
             "tkRParen ')')"},
        Case{"f() OVER (ROWS BETWEEN 1 PRECEDING 2 FOLLOWING)",
             "error: Parse error at line 1, col 36: expected tkAnd (got tkInteger '2')"},
        Case{"f() OVER (ORDER BY x GROUPS 1 PRECEDING)",
             "error: Parse error at line 1, col 22: expected tkRParen (got tkIdent 'GROUPS')"},
        Case{"f() OVER", "error: Parse error at line 1, col 9: expected tkLParen (got tkEof '')"},
        Case{"f() OVER (PARTITION a)", "error: Parse error at line 1, col 21: expected tkBy (got tkIdent 'a')"},
        Case{"f() OVER (ORDER a)", "error: Parse error at line 1, col 17: expected tkBy (got tkIdent 'a')"}));

// A separate fixture, because these rows run through another entry point of the parser; the row
// type and its printer are shared with Expressions.
class OrderByItems : public ::testing::TestWithParam<Case> {};

TEST_P(OrderByItems, Tree) {
  // The end-of-input check in parse_with also applies here, which is what turns the second
  // direction word in "a DESC ASC" into an error.
  EXPECT_EQ(parse_with(GetParam().sql, &Parser::parse_order_by_item), GetParam().expected) << GetParam().sql;
}

// A written direction wraps the expression in an Alias named "ASC" or "DESC" with asc set to 1 or
// 0; with no direction the bare expression is returned. The null order has three states: absent, 0
// for LAST and 1 for FIRST. It is stored on the outermost node, so "a NULLS LAST" marks the
// Identifier itself, while "a ASC NULLS FIRST" marks the Alias around it.
INSTANTIATE_TEST_SUITE_P(
    Golden, OrderByItems,
    ::testing::Values(Case{"a", R"((Identifier "a"))"}, Case{"a DESC", R"((Alias "DESC" (Identifier "a") asc=0))"},
                      Case{"a asc", R"((Alias "ASC" (Identifier "a") asc=1))"},
                      Case{"a NULLS LAST", R"((Identifier "a" nulls_first=0))"},
                      Case{"a ASC NULLS FIRST", R"((Alias "ASC" (Identifier "a") asc=1 nulls_first=1))"},
                      Case{"a + 1 DESC NULLS LAST",
                           R"((Alias "DESC" (BinaryOp opAdd (Identifier "a") (IntLit 1)) asc=0 nulls_first=0))"},
                      Case{"a NULLS", "error: Parse error at line 1, col 8: expected FIRST or LAST after NULLS (got tkEof '')"},
                      Case{"a DESC ASC", "error: Parse error at line 1, col 8: expected tkEof (got tkAsc 'ASC')"}));

// Its own fixture for the same reason as OrderByItems: grouping constructs are recognised by
// parse_group_by_item, and the same words inside a plain expression are names or calls.
class GroupByItems : public ::testing::TestWithParam<Case> {};

TEST_P(GroupByItems, Tree) {
  EXPECT_EQ(parse_with(GetParam().sql, &Parser::parse_group_by_item), GetParam().expected) << GetParam().sql;
}

// ROLLUP and CUBE are constructs only before a parenthesis, and GROUPING only before SETS, so
// "cube + 1" and "grouping(a)" stay ordinary expressions. A parenthesised list is a RowConstructor
// at the top level or in ROLLUP, but a GroupingSet directly inside GROUPING SETS, where a bare
// item also becomes a set of one. A lone "()" is GROUPING SETS with one empty set. Nested
// constructs are refused only as direct items: one parenthesis deeper, "((ROLLUP (a)))" reads
// ROLLUP as a function call.
INSTANTIATE_TEST_SUITE_P(
    Golden, GroupByItems,
    ::testing::Values(
        Case{"a", R"((Identifier "a"))"},
        Case{"ROLLUP (a, b)", R"((Rollup (Identifier "a") (Identifier "b")))"},
        Case{"rollup(a)", R"((Rollup (Identifier "a")))"},
        Case{"CUBE (a)", R"((Cube (Identifier "a")))"},
        Case{"ROLLUP ((a, b), c)", R"((Rollup (RowConstructor (Identifier "a") (Identifier "b")) (Identifier "c")))"},
        Case{"GROUPING SETS ((a, b), (a), ())",
             R"((GroupingSets (GroupingSet (Identifier "a") (Identifier "b")) (GroupingSet (Identifier "a")) (GroupingSet)))"},
        Case{"grouping sets (a, b)", R"((GroupingSets (GroupingSet (Identifier "a")) (GroupingSet (Identifier "b"))))"},
        Case{"()", "(GroupingSets (GroupingSet))"},
        Case{"(a, b)", R"((RowConstructor (Identifier "a") (Identifier "b")))"},
        Case{"rollup", R"((Identifier "rollup"))"},
        Case{"cube + 1", R"((BinaryOp opAdd (Identifier "cube") (IntLit 1)))"},
        Case{"grouping(a)", R"((FunctionCall (Identifier "grouping") (Identifier "a")))"},
        Case{"GROUPING SETS ((ROLLUP (a)))", R"((GroupingSets (GroupingSet (FunctionCall (Identifier "ROLLUP") (Identifier "a")))))"},
        Case{"ROLLUP ()", "error: Parse error at line 1, col 9: expected expression in ROLLUP list (got tkRParen ')')"},
        Case{"cube()", "error: Parse error at line 1, col 6: expected expression in CUBE list (got tkRParen ')')"},
        Case{"GROUPING SETS ()",
             "error: Parse error at line 1, col 16: expected at least one grouping set in GROUPING SETS (got tkRParen "
             "')')"},
        Case{"GROUPING SETS (ROLLUP (a))",
             "error: Parse error at line 1, col 16: ROLLUP and CUBE cannot be nested inside GROUPING SETS (got tkIdent "
             "'ROLLUP')"},
        Case{"GROUPING SETS (a, cube(b))",
             "error: Parse error at line 1, col 19: ROLLUP and CUBE cannot be nested inside GROUPING SETS (got tkIdent "
             "'cube')"},
        Case{"GROUPING SETS (GROUPING SETS (a))",
             "error: Parse error at line 1, col 16: GROUPING SETS cannot be nested inside GROUPING SETS (got tkIdent "
             "'GROUPING')"},
        Case{"GROUPING SETS a", "error: Parse error at line 1, col 15: expected tkLParen (got tkIdent 'a')"},
        Case{"ROLLUP (a, )", "error: Parse error at line 1, col 12: unexpected token in expression (got tkRParen ')')"},
        Case{"GROUPING SETS ((a), b", "error: Parse error at line 1, col 22: expected tkRParen (got tkEof '')"},
        Case{"GROUPING SETS ((a b))", "error: Parse error at line 1, col 19: expected tkRParen (got tkIdent 'b')"}));

// Spans as the grammar sets them, before the statement's span completion.
TEST(ExpressionSpans, AsBuilt) {
  // Columns start at 1 and the end is inclusive, so a one-letter name spans 1:1-1:1. A binary
  // operator gets no span from the grammar and shows 0:0-0:0.
  EXPECT_EQ(expr_spans("a + b"), R"((BinaryOp opAdd (Identifier "a")@1:1-1:1 (Identifier "b")@1:5-1:5)@0:0-0:0)");
  // Unary minus carries the span of its sign alone, not of its operand.
  EXPECT_EQ(expr_spans("-5"), "(UnaryOp opNeg (IntLit 5)@1:2-1:2)@1:1-1:1");
  // Unlike the minus above, NOT records nothing, although both build a UnaryOp.
  EXPECT_EQ(expr_spans("NOT x"), R"((UnaryOp opNot (Identifier "x")@1:5-1:5)@0:0-0:0)");
  // A qualified name carries the span of its first part only; the column keeps its own, here
  // columns 3 to 4.
  EXPECT_EQ(expr_spans("t.cc"), R"((ColumnRef (Identifier "t")@1:1-1:1 (Identifier "cc")@1:3-1:4)@1:1-1:1)");
  // The function name never appears in the text, so its Identifier borrows the operator's span, 3
  // to 4. The call reaches from the left operand to the end of the right one, quotes included.
  EXPECT_EQ(expr_spans("a -> 'k'"),
            R"((FunctionCall (Identifier "JSONB_EXTRACT")@1:3-1:4 (Identifier "a")@1:1-1:1 (StringLit "k")@1:6-1:8)@1:1-1:8)");
  // The absent lower bound still needs a place, and its Null node takes that of the opening
  // bracket at column 4. The invented name and the call both take the span of the array.
  EXPECT_EQ(expr_spans("arr[:2]"),
            R"((FunctionCall (Identifier "ARRAY_SLICE")@1:1-1:3 (Identifier "arr")@1:1-1:3 (Null)@1:4-1:4 (IntLit 2)@1:6-1:6)@1:1-1:3)");
  // CASE covers its whole text up to END, and a branch runs from WHEN at column 6 to the end of
  // its result at column 19.
  EXPECT_EQ(expr_spans("CASE WHEN a THEN 10 END"),
            R"((Case nil (CaseWhen (Identifier "a")@1:11-1:11 (IntLit 10)@1:18-1:19)@1:6-1:19 else=nil)@1:1-1:23)");
  // A typed literal spans both the type word and the string, whereas the CAST form further down
  // spans only its keyword.
  EXPECT_EQ(expr_spans("DATE '2020'"),
            R"((Cast (StringLit "2020")@1:6-1:11 (TypeName (Identifier "DATE")@1:1-1:4)@1:1-1:4)@1:1-1:11)");
  EXPECT_EQ(expr_spans("INTERVAL '1 day'"), R"((IntervalLit "1 day")@1:1-1:16)");
  // The row carries the position of its opening parenthesis only.
  EXPECT_EQ(expr_spans("(1, 2)"), "(RowConstructor (IntLit 1)@1:2-1:2 (IntLit 2)@1:5-1:5)@1:1-1:1");
  // The predicate takes the span of the truth word, columns 6 to 9, and leaves out the operand and
  // IS.
  EXPECT_EQ(expr_spans("a IS TRUE"), R"((TruthPredicate (Identifier "a")@1:1-1:1 (Identifier "TRUE")@1:6-1:9)@1:6-1:9)");
  // Columns 6 to 13 are the word DISTINCT; neither operand is covered.
  EXPECT_EQ(expr_spans("a IS DISTINCT FROM b"),
            R"((IsDistinctFrom (Identifier "a")@1:1-1:1 (Identifier "b")@1:20-1:20)@1:6-1:13)");
  // The sign is folded into the value, but the span stays on the digits: -2 is placed at column 6
  // while its minus stands at column 5.
  EXPECT_EQ(expr_spans("[1, -2]"), "(VectorLiteral (FloatLit 1)@1:2-1:2 (FloatLit -2)@1:6-1:6)@1:1-1:1");
  // The type is a child with its own span, so an error about the type can point at it and not at
  // CAST.
  EXPECT_EQ(expr_spans("CAST(x AS INT)"),
            R"((Cast (Identifier "x")@1:6-1:6 (TypeName (Identifier "INT")@1:11-1:13)@1:11-1:13)@1:1-1:4)");
  // The date part has become a string literal, yet it keeps the position of the word it was made
  // from.
  EXPECT_EQ(expr_spans("EXTRACT(year FROM d)"),
            R"((FunctionCall (Identifier "EXTRACT")@1:1-1:7 (StringLit "year")@1:9-1:12 (Identifier "d")@1:19-1:19)@1:1-1:7)");
}

TEST(ExpressionSpans, CallTails) {
  // A window's span starts at OVER, column 5, and runs to the end of the name. The call keeps the
  // span of its name and is not stretched over its tail.
  EXPECT_EQ(expr_spans("f() OVER w"), R"((FunctionCall (Identifier "f")@1:1-1:1 (WindowSpec (Identifier "w")@1:10-1:10)@1:5-1:10)@1:1-1:1)");
  // The tree equals the one above, but the window now ends at the closing parenthesis in column
  // 12, so only spans can tell the two spellings apart.
  EXPECT_EQ(expr_spans("f() OVER (w)"), R"((FunctionCall (Identifier "f")@1:1-1:1 (WindowSpec (Identifier "w")@1:11-1:11)@1:5-1:12)@1:1-1:1)");
  // The implied CurrentRow end has no text of its own and repeats the span of the written bound,
  // columns 16 to 26.
  EXPECT_EQ(expr_spans("f() OVER (ROWS 2 PRECEDING)"),
            R"((FunctionCall (Identifier "f")@1:1-1:1 (WindowSpec (WindowFrame Rows (WindowFrameBound Preceding 2)@1:16-1:26 (WindowFrameBound CurrentRow)@1:16-1:26)@1:11-1:26)@1:5-1:27)@1:1-1:1)");
  // With BETWEEN both bounds are written, so each has its own span. The ORDER BY clause is marked
  // by the word ORDER alone, columns 11 to 15, while the frame covers its full text.
  EXPECT_EQ(expr_spans("f() OVER (ORDER BY x ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING)"),
            R"((FunctionCall (Identifier "f")@1:1-1:1 (WindowSpec (OrderByClause (Identifier "x")@1:20-1:20)@1:11-1:15 (WindowFrame Rows (WindowFrameBound CurrentRow)@1:35-1:45 (WindowFrameBound UnboundedFollowing)@1:51-1:69)@1:22-1:69)@1:5-1:70)@1:1-1:1)");
  // The two tails start differently: the WITHIN GROUP span begins at ORDER in column 20, inside
  // the parenthesis, and the filter's begins at the word FILTER in column 37. Both end at their
  // closing parenthesis. The Alias takes the span of DESC.
  EXPECT_EQ(expr_spans("g(x) WITHIN GROUP (ORDER BY y DESC) FILTER (WHERE z)"),
            R"((FunctionCall (Identifier "g")@1:1-1:1 (Identifier "x")@1:3-1:3 (WithinGroupClause (Alias "DESC" (Identifier "y")@1:29-1:29 asc=0)@1:31-1:34)@1:20-1:35 (AggFilterClause (Identifier "z")@1:51-1:51)@1:37-1:52)@1:1-1:1)");
}

TEST(ExpressionSpans, GroupByItems) {
  // A bare item lends its span to the set made around it. Since "x + 1" is a BinaryOp without one,
  // its GroupingSet shows 0:0-0:0 too, while the parenthesised sets span their parentheses.
  EXPECT_EQ(parse_with("GROUPING SETS (x + 1, (y), ())", &Parser::parse_group_by_item, true),
            "(GroupingSets (GroupingSet (BinaryOp opAdd (Identifier \"x\")@1:16-1:16 (IntLit 1)@1:20-1:20)@0:0-0:0)"
            "@0:0-0:0 (GroupingSet (Identifier \"y\")@1:24-1:24)@1:23-1:25 (GroupingSet)@1:28-1:29)@1:1-1:30");
  // The span includes the keyword and the closing parenthesis, and the keyword's letter case makes
  // no difference.
  EXPECT_EQ(parse_with("Rollup (a)", &Parser::parse_group_by_item, true),
            "(Rollup (Identifier \"a\")@1:9-1:9)@1:1-1:10");
  // A blank between the parentheses is accepted. Both nodes come from the same two characters and
  // so share one span.
  EXPECT_EQ(parse_with("( )", &Parser::parse_group_by_item, true), "(GroupingSets (GroupingSet)@1:1-1:3)@1:1-1:3");
}

// Parameters are numbered across the whole parse, not per expression.
TEST(Parameters, CountAcrossExpressions) {
  NodeArena arena;
  // One parser serves both expressions, because the counter belongs to the parse. Two calls of
  // expr would each start again at 1 and show nothing.
  Parser parser("?, ?", arena);
  Parsed<SqlNode*> first = parser.parse_expr();
  ASSERT_TRUE(first);
  // parse_expr leaves the comma unread; it must be consumed here or the second call would start on
  // it and fail.
  ASSERT_TRUE(parser.expect(TokenKind::tkComma));
  Parsed<SqlNode*> second = parser.parse_expr();
  ASSERT_TRUE(second);
  // Numbers start at 1. The first star unwraps the Parsed result, which is why the assertions
  // above must stop the test on a failure before this point.
  EXPECT_EQ((*first)->param_index, 1);
  EXPECT_EQ((*second)->param_index, 2);
}

// A ">>" closing two types is split: the first half is consumed, the
// second stays in hand one column further on.
TEST(TypeNames, SplitClosingShift) {
  NodeArena arena;
  // The ">>" stands in columns 15 and 16: the LIST closes with the first half and the ARRAY with
  // the second. The trailing x shows that nothing beyond the type is taken.
  Parser parser("ARRAY<LIST<INT>> x", arena);
  Parsed<SqlNode*> type = parser.parse_type_name();
  ASSERT_TRUE(type) << type.error().message;
  EXPECT_EQ(testing::dump(*type), R"((TypeName (Identifier "ARRAY") (TypeName (Identifier "LIST") (TypeName (Identifier "INT")))))");
  // The last token consumed is the second half, which has to look like an ordinary ">" with its
  // own text and a one-column span at 16, with no trace of the shift token.
  EXPECT_EQ(parser.previous().kind, TokenKind::tkGt);
  EXPECT_EQ(parser.previous().text, ">");
  EXPECT_EQ(parser.previous().span, (Span{{1, 16}, {1, 16}}));
  EXPECT_EQ(parser.current().kind, TokenKind::tkIdent);

  NodeArena arena2;
  // Only one bracket is open here, so just the half at column 10 is used. The other half must
  // remain as the current token for whoever opened the outer bracket.
  Parser inner("ARRAY<INT>>", arena2);
  Parsed<SqlNode*> one = inner.parse_type_name();
  ASSERT_TRUE(one);
  EXPECT_EQ(inner.previous().span, (Span{{1, 10}, {1, 10}}));
  EXPECT_EQ(inner.current().kind, TokenKind::tkGt);
  EXPECT_EQ(inner.current().text, ">");
  // The half still in hand has to start one column later, at 11, or an error raised on it would
  // point at the half already consumed.
  EXPECT_EQ(inner.current().span.start, (Location{1, 11}));
}

TEST(Literals, FloatRange) {
  // A one with 400 zeros is far above the largest double, about 1.8e308. The ".5" makes it a float
  // token; bare digits outside a vector would be read as an integer and fail with a different
  // message.
  const std::string huge = "1" + std::string(400, '0') + ".5";
  EXPECT_EQ(expr(huge), "error: Parse error at line 1, col 1: float literal out of range (got tkFloat '" + huge + "')");
  // The same check runs for vector elements, and the position moves to column 2 because of the
  // bracket.
  EXPECT_EQ(expr("[" + huge + "]"),
            "error: Parse error at line 1, col 2: float literal out of range (got tkFloat '" + huge + "')");
  // Vector elements that are integer tokens also go through the float range check. The error sits
  // on the digits at column 3, and the sign is not part of the token shown.
  EXPECT_EQ(expr("[-" + std::string(400, '9') + "]"),
            "error: Parse error at line 1, col 3: float literal out of range (got tkInteger '" + std::string(400, '9') +
                "')");
  // Underflow is not an error: the value rounds to zero.
  EXPECT_EQ(expr("0." + std::string(400, '0') + "1"), "(FloatLit 0)");
  // 17 digits and 292 zeros make 309 digits, the decimal form of 1.7976931348623157e+308, which
  // reads back as the largest finite double.
  const std::string largest = "17976931348623157" + std::string(292, '0');
  EXPECT_EQ(expr(largest + ".0"), "(FloatLit 1.7976931348623157e+308)");
  // No ".0" is needed here, since a vector reads an integer token as a float. As a plain
  // expression the same digits would be an integer far out of range.
  EXPECT_EQ(expr("[" + largest + "]"), "(VectorLiteral (FloatLit 1.7976931348623157e+308))");
  // 16 digits and 293 zeros make 309 digits again, or 1.797693134862316e+308. That is just far
  // enough above the largest double to round to infinity, so it is refused. rfind with position 0
  // tests the start of the message only, which keeps the 300-digit token out of the expectation.
  EXPECT_EQ(expr("1797693134862316" + std::string(293, '0') + ".0").rfind("error: Parse error at line 1, col 1: float "
                                                                          "literal out of range",
                                                                          0),
            0u);
}

// ---- nesting ----

const std::string kNested = "maximum SQL syntactic nesting depth of 128 exceeded";

// A recipe for nested text: open repeated n times, inner once, close repeated n times. With "f(",
// "x" and ")" two repetitions give "f(f(x))".
struct Nest {
  // Used as the test name, so it must be unique in the list and made of letters, digits or
  // underscores.
  const char* name;
  const char* open;
  const char* inner;
  const char* close;
  // Should divide 128 evenly. With 2 the accepted text has 64 repetitions and lands exactly on the
  // limit; with 3 it would have 42, only 126 levels, and the edge would go untested.
  std::size_t levels = 1;  // taken by each repetition
};

// Needed for the same reason as the printer of Case; the name is enough to identify the construct.
void PrintTo(const Nest& n, std::ostream* os) { *os << n.name; }

// The plain tests further down reuse the name Nesting without using this fixture. GoogleTest
// registers the parameterised ones as Constructs/Nesting, so the two do not collide.
class Nesting : public ::testing::TestWithParam<Nest> {};

TEST_P(Nesting, LimitIs128) {
  const Nest& n = GetParam();
  // For one level per repetition this is 128, and the text with 129 must fail. For Windows and
  // MinusGroups it is 64, and the 65th repetition brings the total to 130.
  const std::size_t fit = 128 / n.levels;
  const std::string ok = repeat(n.open, fit) + n.inner + repeat(n.close, fit);
  const std::string deep = repeat(n.open, fit + 1) + n.inner + repeat(n.close, fit + 1);
  // The dump of a tree this deep is too long to spell out, so the test asks only that it is not an
  // error. The streamed text is evaluated only on failure, so a pass costs a single parse here.
  EXPECT_EQ(expr(ok).rfind("error", 0), std::string::npos) << expr(ok);
  // The nesting message has no line and column, so one constant fits every construct. It also
  // shows that the limit is what stopped the parse, not a syntax error.
  EXPECT_EQ(expr(deep), "error: " + kNested);
}

// The repetitions nest inwards: "a[" gives a[a[1]], not the chain a[1][1], which LongChains
// covers. Prefix operators have an empty close. The blank in "- " keeps the signs apart, since two
// adjacent minus signs begin a comment in SQL. A window costs two levels for each repetition, and
// so does a minus followed by a parenthesis.
INSTANTIATE_TEST_SUITE_P(Constructs, Nesting,
                         ::testing::Values(Nest{"Parens", "(", "1", ")"}, Nest{"Not", "NOT ", "x", ""},
                                           Nest{"Minus", "- ", "x", ""}, Nest{"Tilde", "~", "x", ""},
                                           Nest{"Calls", "f(", "x", ")"}, Nest{"Arrays", "array[", "1", "]"},
                                           Nest{"Subscripts", "a[", "1", "]"}, Nest{"InLists", "x IN (", "1", ")"},
                                           Nest{"Cases", "CASE WHEN x THEN ", "1", " END"},
                                           Nest{"Casts", "CAST(", "x", " AS INT)"},
                                           Nest{"Windows", "f() OVER (ORDER BY ", "x", ")", 2},
                                           Nest{"MinusGroups", "-(", "1", ")", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Different constructs draw on one shared count; a separate limit for each of them would let both
// texts below through.
TEST(Nesting, MixedLevelsAddUp) {
  // 64 groups, each holding a NOT: 128 levels in all.
  EXPECT_EQ(expr(repeat("(NOT ", 64) + "x" + repeat(")", 64)).rfind("error", 0), std::string::npos);
  // One more NOT makes 129 levels. It stands inside the innermost group, so the failure comes only
  // after the other 128 have been entered.
  EXPECT_EQ(expr(repeat("(NOT ", 64) + "NOT x" + repeat(")", 64)), "error: " + kNested);
}

// Type names recurse on their own path through the parser, so this test makes sure that path uses
// the same count as expressions do.
TEST(Nesting, TypeBrackets) {
  // CAST takes one level, so 127 angle brackets fit inside it.
  const std::string ok = "CAST(x AS " + repeat("ARRAY<", 127) + "INT" + repeat(">", 127) + ")";
  // 128 brackets plus the CAST make 129 levels. The closing ">" characters arrive as shift tokens,
  // so the splitting of those tokens is exercised at full depth as well.
  const std::string deep = "CAST(x AS " + repeat("ARRAY<", 128) + "INT" + repeat(">", 128) + ")";
  EXPECT_EQ(expr(ok).rfind("error", 0), std::string::npos) << expr(ok).substr(0, 200);
  EXPECT_EQ(expr(deep), "error: " + kNested);
  // DECIMAL accepts nothing but an integer as its precision, so the first inner parenthesis is
  // already an ordinary parse error and the nesting limit plays no part.
  EXPECT_EQ(expr("CAST(x AS DECIMAL(" + repeat("(", 127) + "1" + repeat(")", 127) + "))").rfind("error: Parse", 0), 0u);
  // VARCHAR reads its parameter as an expression. The CAST and the type parameter use two levels
  // between them, so 126 parentheses reach 128 exactly.
  EXPECT_EQ(expr("CAST(x AS VARCHAR(" + repeat("(", 126) + "1" + repeat(")", 126) + "))").rfind("error", 0),
            std::string::npos);
  // One parenthesis more is level 129, and the failure is now the nesting message and not a syntax
  // error.
  EXPECT_EQ(expr("CAST(x AS VARCHAR(" + repeat("(", 127) + "1" + repeat(")", 127) + "))"), "error: " + kNested);
}

// ---- inputs of the size limit ----

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The parameter is the unit to repeat. A C string is printed as text by GoogleTest itself, so no
// printer is needed here.
class DeepInput : public ::testing::TestWithParam<const char*> {};

TEST_P(DeepInput, FailsAtTheNestingLimit) {
  const std::string unit = GetParam();
  // The division rounds down, so the text never exceeds one MiB: "array[" fits 174762 times,
  // making 1048572 characters. None of these texts is ever closed, yet the expected error is the
  // nesting one, which means the parser gives up at the limit and does not recurse on towards the
  // end of the input.
  EXPECT_EQ(expr(repeat(unit, kMiB / unit.size())), "error: " + kNested);
}

// Each unit opens a level and needs nothing in front of it, so plain repetition nests. "CASE "
// works because the operand of a CASE may be another CASE.
INSTANTIATE_TEST_SUITE_P(OneMiB, DeepInput, ::testing::Values("(", "- ", "~", "NOT ", "a[", "f(", "array[", "CASE "));

// The depth of the chain that `step` walks down from `node`, counted without recursion.
template <class Step>
std::size_t chain_length(const SqlNode* node, Step step) {
  // Counts the steps taken, not the nodes seen: a start node from which step returns null gives 0.
  // Chains here run to hundreds of thousands of links, which is why a loop is used.
  std::size_t n = 0;
  // The start node must not be null, because it is handed to step unchecked; the loop ends at the
  // first null that step returns.
  while (const SqlNode* next = step(node)) {
    node = next;
    ++n;
  }
  return n;
}

// Repeated operators and postfixes grow the tree to the left without using nesting levels, so a
// one MiB chain must parse although its tree is far deeper than 128.
TEST(LongChains, BuiltWithoutNesting) {
  struct Chain {
    std::string first;
    std::string unit;
    NodeKind kind;
  };
  // Each row has a first operand, the unit appended to it and the kind of node that every unit
  // adds. Arrows and subscripts are listed with function calls because that is the node they
  // build.
  const Chain chains[] = {
      {"1", "+1", NodeKind::nkBinaryOp},   {"a", " AND a", NodeKind::nkBinaryOp},
      {"a", " OR a", NodeKind::nkBinaryOp}, {"a", "||a", NodeKind::nkBinaryOp},
      {"j", "->1", NodeKind::nkFunctionCall}, {"a", "[1]", NodeKind::nkFunctionCall},
  };
  for (const Chain& c : chains) {
    // The first operand is subtracted before dividing so that the whole text stays within one MiB.
    // For "1" and "+1" this is (1048576 - 1) / 2 = 524287 operators.
    const std::size_t count = (kMiB - c.first.size()) / c.unit.size();
    const std::string text = c.first + repeat(c.unit, count);
    ASSERT_LE(text.size(), kMiB);
    // Declared inside the loop, so the nodes of one chain are released before the next chain is
    // built.
    NodeArena arena;
    Parser parser(text, arena);
    Parsed<SqlNode*> node = parser.parse_expr();
    ASSERT_TRUE(node) << c.unit << ": " << node.error().message;
    // If the parser stopped early, the tree would merely look short; checking for the end first
    // separates that case from a wrongly shaped tree.
    ASSERT_TRUE(parser.check(TokenKind::tkEof)) << c.unit;
    // The step ends at the first node of another kind, which is the leading operand. For "1+1+1"
    // it goes from the outer sum to the inner one and then to the literal, two steps for two
    // units.
    const std::size_t length = chain_length(*node, [&](const SqlNode* n) -> const SqlNode* {
      if (n->kind != c.kind) return nullptr;
      // The chain hangs on the left operand of a binary node. In a call, child 0 is the function
      // name, so the value being indexed or extracted from is child 1.
      return c.kind == NodeKind::nkBinaryOp ? n->binary().left : n->children()[1];
    });
    // Equality proves that each unit added exactly one node and that the chain leans fully to the
    // left; a right-leaning tree would give a length of 1.
    EXPECT_EQ(length, count) << c.unit;
    // Nothing is asserted about the result. The call itself is the test: span completion has to
    // get through a tree hundreds of thousands of levels deep without using up the call stack.
    fill_missing_spans(*node);
  }
}

}  // namespace
}  // namespace quivel_parser
