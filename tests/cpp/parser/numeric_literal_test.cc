// Numbers that run straight into a word. The lexer knows no exponent,
// hexadecimal or digit-separator syntax and splits 1e5 into 1 and e5; the
// parser refuses such text where the number starts instead of reading it
// as 1 with the alias e5.

#include <gtest/gtest.h>

#include <string>

#include "parse_util.h"

namespace quivel_parser {
namespace {

using testing::Case;
using testing::error_at;
using testing::kStatementExpected;

constexpr std::string_view kJunk = "trailing junk after numeric literal";

class NumericLiterals : public ::testing::TestWithParam<Case> {};

TEST_P(NumericLiterals, Tree) { EXPECT_EQ(testing::tree(GetParam().sql), GetParam().expected) << GetParam().sql; }

INSTANTIATE_TEST_SUITE_P(
    RunIntoAWord, NumericLiterals,
    ::testing::Values(
        Case{"SELECT 1e5, 0x10, 1_000", error_at(8, kJunk, "tkInteger '1'")},
        Case{"SELECT 0x10", error_at(8, kJunk, "tkInteger '0'")},
        Case{"SELECT 1_000", error_at(8, kJunk, "tkInteger '1'")},
        Case{"SELECT 1e", error_at(8, kJunk, "tkInteger '1'")},
        Case{"SELECT 1.5e3", error_at(8, kJunk, "tkFloat '1.5'")},
        Case{"SELECT 1.5_", error_at(8, kJunk, "tkFloat '1.5'")},
        // An integer with its point, then the word: no column reference.
        Case{"SELECT 1.x", error_at(8, kJunk, "tkInteger '1'")},
        Case{"SELECT 1.E5", error_at(8, kJunk, "tkInteger '1'")},
        Case{"SELECT 1._", error_at(8, kJunk, "tkInteger '1'")},
        // Wherever the number stands, not only as a literal.
        Case{"SELECT a, 12abc FROM t", error_at(11, kJunk, "tkInteger '12'")},
        Case{"SELECT 1 FROM t LIMIT 10OFFSET 2", error_at(23, kJunk, "tkInteger '10'")},
        Case{"SELECT CAST(a AS VARCHAR(10x))", error_at(26, kJunk, "tkInteger '10'")},
        // As the first token of the script, before any statement is chosen.
        Case{"1e5", error_at(1, kJunk, "tkInteger '1'")},
        Case{"SELECT a\n  FROM t WHERE b > 7days",
             "error: Parse error at line 2, col 20: " + std::string(kJunk) + " (got tkInteger '7')"}));

INSTANTIATE_TEST_SUITE_P(
    Unaffected, NumericLiterals,
    ::testing::Values(
        // Anything between the number and the word keeps them apart.
        Case{"SELECT 1 e5", R"((Select (ExprList (Alias "e5" (IntLit 1)))))"},
        Case{"SELECT 1\ne5", R"((Select (ExprList (Alias "e5" (IntLit 1)))))"},
        Case{"SELECT 1/*c*/e5", R"((Select (ExprList (Alias "e5" (IntLit 1)))))"},
        Case{"SELECT 1+e5", R"((Select (ExprList (BinaryOp opAdd (IntLit 1) (Identifier "e5")))))"},
        Case{"SELECT 1\"x\"", R"((Select (ExprList (Alias "x" (IntLit 1)))))"},
        // Digits inside names and quotes are no numbers.
        Case{"SELECT a1, t1.c2, _x9", "(Select (ExprList (Identifier \"a1\") (ColumnRef (Identifier \"t1\") "
                                      "(Identifier \"c2\")) (Identifier \"_x9\")))"},
        Case{"SELECT \"1e5\", '1e5'", R"((Select (ExprList (Identifier "1e5") (StringLit "1e5"))))"},
        Case{"SELECT 1.5, 10.25", "(Select (ExprList (FloatLit 1.5) (FloatLit 10.25)))"},
        // These fail as they always have: the point of a float is its own,
        // and a point with nothing after it is no part of the number.
        Case{"SELECT 1.5.x", error_at(11, kStatementExpected, "tkDot '.'")},
        Case{"SELECT 1.", error_at(9, kStatementExpected, "tkDot '.'")},
        Case{"SELECT .5", error_at(8, "unexpected token in expression", "tkDot '.'")},
        Case{"SELECT $1", error_at(9, kStatementExpected, "tkInteger '1'")}));

TEST(NumericLiteralsTest, TheCEntryReportsTheSameError) {
  EXPECT_EQ(testing::document_text("SELECT 1e5, 0x10, 1_000"), error_at(8, kJunk, "tkInteger '1'"));
}

}  // namespace
}  // namespace quivel_parser
