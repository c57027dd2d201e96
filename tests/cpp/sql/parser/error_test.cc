/*
 * Checks that converting a ParserError into a SqlError keeps its code, message and source position
 * and marks it as a parse error. A table pairs each built error with the values expected of it,
 * one loop converts and compares them, and a last check covers the one-line display text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/error.h"
#include "sql/unified_error.h"

namespace quivel_sql {
namespace {

using E = ParserError;

TEST(ParserErrorTest, EveryCaseUnifiesWithItsCodeMessageAndPosition) {
  struct Case {
    ParserError error;
    std::string code;
    std::string message;
    SourcePosition pos;
  };
  // Rows ending in {} expect a value-initialized position, since those errors are built without a
  // line and column. UnexpectedToken and unexpected_token share code QUIVEL-P001; they differ in
  // that only the first is given a position.
  const std::vector<Case> cases = {
      {E::UnexpectedToken{3, 7, "valid SQL", "x"}, "QUIVEL-P001", "unexpected token: expected valid SQL, found x",
       {3, 7}},
      {E::ExpectedFound{1, 2, "identifier", "number"}, "QUIVEL-P002", "expected identifier but found number", {1, 2}},
      {E::UnterminatedString{4, 1}, "QUIVEL-P003", "unterminated string literal", {4, 1}},
      {E::InvalidNumber{2, 9, "1e"}, "QUIVEL-P004", "invalid number literal '1e'", {2, 9}},
      {E::InvalidVector{5, 5}, "QUIVEL-P005", "invalid vector literal", {5, 5}},
      {E::RecursionLimitExceeded{129}, "QUIVEL-P006", "recursion limit exceeded (depth: 129)", {}},
      {E::InternalParserDefect{"boom"}, "QUIVEL-P007",
       "internal parser defect (this is a parser bug, not invalid SQL): boom", {}},
      {E::unexpected_token("a", "b"), "QUIVEL-P001", "unexpected token: expected a, found b", {}},
  };
  for (const Case& c : cases) {
    const SqlError e = SqlError::from(c.error);
    EXPECT_EQ(e.kind(), SqlError::Kind::Parse);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.position(), c.pos);
  }
  EXPECT_EQ(SqlError::from(E::UnexpectedToken{3, 7, "a", "b"}).display(),
            "error[QUIVEL-P001]: unexpected token: expected a, found b at line 3, column 7");
}

}  // namespace
}  // namespace quivel_sql
