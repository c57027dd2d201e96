// The literal-row road of INSERT ... VALUES against the library's road:
// every text gives the same statements, spans included, or the same error,
// whichever road it takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/ast/debug.h"
#include "sql/parser/bridge.h"
#include "sql/parser/fake_parser_library.h"
#include "sql/parser/literal_insert.h"
#include "sql/parser/parser.h"
#include "sql/unified_error.h"

namespace quivel_sql {
namespace {

// Flattens either result into one string, so a single comparison covers both. Statements become
// their debug texts joined by newlines, and an error becomes its display text with code, message
// and position, so a failure with the same wording at another place still differs.
std::string outcome(const std::expected<std::vector<Statement>, ParserError>& r) {
  if (!r) return SqlError::from(r.error()).display();
  std::string out;
  for (const Statement& s : *r) out += (out.empty() ? "" : "\n") + ast::debug_string(s);
  return out;
}

// Asks the literal road directly, without falling back to the library. A text that fails the
// prefix check is not handed to parse_literal_insert at all.
bool takes_literal_road(std::string_view sql) {
  return parser_bridge::starts_with_insert(sql) &&
         parser_bridge::parse_literal_insert(sql).has_value();
}

struct Case {
  std::string sql;
  bool literal_road;  // whether the text is one the road takes
};

const std::vector<Case>& cases() {
  // The table is built on the first call and then shared. Many rows sit on either side of a limit:
  // 9223372036854775807 is taken but 9223372036854775808 is left to the library, and trailing
  // semicolons are taken while a second statement after one is not.
  static const std::vector<Case> all = {
      {"INSERT INTO v VALUES (0, 1, 0.50000000000000000, 'abc')", true},
      {"insert Into V values (1, 'Mixed Case KEEPS')", true},
      {"  \n\tINSERT INTO v VALUES (1), (2, 3), (4, 5, 6)", true},
      {"INSERT INTO v\nVALUES\n  (1,\n 'a\nb'),\r\n\t(2, 'c')", true},
      {"INSERT INTO v VALUES (1 /* c */, -- x\n 2) -- end", true},
      {"INSERT INTO v VALUES (-1, - 2, -0.5, -0, -\n7)", true},
      {"INSERT INTO v VALUES (007, 00.2500, 1.0, 123456789.123456789123)", true},
      {"INSERT INTO v VALUES (9223372036854775807, 0.000000000000000000000000001)", true},
      {"INSERT INTO v VALUES (0, 00, 10, 999999999999999999, 099999999999999999, 1000000000000000000)", true},
      {"INSERT INTO v VALUES (NULL, null, True, FALSE, 'it''s', '')", true},
      {"INSERT INTO v VALUES ('\xc3\xa9t\xc3\xa9', 1, '\xe6\x97\xa5\xe6\x9c\xac', 2)", true},
      {"INSERT INTO v VALUES ('?', '--', '/*', ';')", true},
      {"INSERT INTO v VALUES (1);", true},
      {"INSERT INTO v VALUES (1);;  \n", true},
      {"INSERT INTO \"V\" VALUES (1)", true},
      {"INSERT INTO \"odd name\" VALUES (1)", true},
      {"INSERT INTO t_1 VALUES (1)", true},
      {"InSeRt InTo Vv VaLuEs (NuLl, TrUe, fAlSe)", true},
      {"INSERT /* X */ INTO\n  MiXeD_9 VALUES ('KeEp')", true},
      {"INSERT INTO \"MiXed\" VALUES (1)", true},
      {"INSERT INTO \"a\"\"B\" VALUES (1)", true},
      // Left to the library, with its answer or its error.
      {"INSERT INTO v VALUES (9223372036854775808)", false},
      {"INSERT INTO v VALUES (-9223372036854775808)", false},
      {"INSERT INTO v VALUES (99999999999999999999)", false},
      {"INSERT INTO v VALUES (1" + std::string(400, '0') + ".0)", false},
      {"INSERT INTO v VALUES (1.5e3)", false},
      {"INSERT INTO v VALUES (1abc)", false},
      {"INSERT INTO v VALUES (1.x)", false},
      {"INSERT INTO v VALUES (0x10)", false},
      {"INSERT INTO v VALUES (1E5)", false},
      {"INSERT INTO v VALUES (0X10)", false},
      {"INSERT INTO T\xc3\x81" "bla VALUES (1)", false},
      {"INSERT INTO v VALUES (.5)", false},
      {"INSERT INTO v VALUES (1.)", false},
      {"INSERT INTO v VALUES ('\xff')", false},
      {"INSERT INTO \"\xff\" VALUES (1)", false},
      {"INSERT INTO v VALUES ('abc)", false},
      {"INSERT INTO v VALUES (1) /* open", false},
      {"INSERT INTO v VALUES (1); SELECT 1", false},
      {"INSERT INTO v VALUES (1); INSERT INTO v VALUES (2)", false},
      {"INSERT INTO s.t VALUES (1)", false},
      {"INSERT INTO select VALUES (1)", false},
      {"INSERT INTO text VALUES (1)", false},
      {"INSERT INTO v (a, b) VALUES (1, 2)", false},
      {"INSERT INTO v VALUES (1 + 2)", false},
      {"INSERT INTO v VALUES (1, ?)", false},
      {"INSERT INTO v VALUES (DEFAULT)", false},
      {"INSERT INTO v VALUES (1))", false},
      {"INSERT INTO v VALUES (1,)", false},
      {"INSERT INTO v VALUES ()", false},
      {"INSERT INTO v VALUES", false},
      {"INSERT INTO v VALUES (1),", false},
      {"INSERT INTO v VALUES (1 2)", false},
      {"INSERT INTO v VALUES ('a' 'b')", false},
      {"INSERT INTO v VALUES (1::int)", false},
      {"INSERT INTO v VALUES (-'a')", false},
      {"INSERT INTO v VALUES (- -1)", false},
      {"INSERT INTO v VALUES (-NULL)", false},
      {"INSERT INTO v VALUES (NULL IS NULL)", false},
      {"INSERT INTO v VALUES ((1))", false},
      {"INSERT INTO v VALUES (1) RETURNING id", false},
      {"INSERT INTO v VALUES (1) ON CONFLICT DO NOTHING", false},
      {"INSERT INTO v SELECT 1", false},
      {"INSERT v VALUES (1)", false},
      {"/* lead */ INSERT INTO v VALUES (1)", false},
      {"INSERTED INTO v VALUES (1)", false},
  };
  return all;
}

TEST(LiteralInsertTest, SameStatementsOrErrorAsTheLibraryRoad) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.sql);
    // The comparison below would also pass if the literal road took nothing, as both sides would
    // then be the library's answer. Checking the road itself keeps a text from quietly moving from
    // one to the other.
    EXPECT_EQ(takes_literal_road(c.sql), c.literal_road);
    // Parser::parse_sql chooses the road by itself, while parse_sql_via_ffi goes through the
    // library's function table, which makes the second the reference for the first.
    EXPECT_EQ(outcome(Parser::parse_sql(c.sql)), outcome(parser_bridge::parse_sql_via_ffi(c.sql)));
  }
}

TEST(LiteralInsertTest, ManyRowsAcrossLinesKeepTheirSpans) {
  std::string sql = "INSERT INTO v VALUES ";
  // Row 0 is (-5000, 0.0, 'r', NULL) and row 1 is (2919, 1.1, 'r''', TRUE), so signs, widths and
  // value kinds change from row to row.
  for (int i = 0; i < 2000; ++i) {
    // Every seventh row starts on a new line, so a column that is not reset, or a line that is not
    // counted, puts all later spans out.
    if (i > 0) sql += i % 7 == 0 ? ",\n" : ", ";
    // The same run of i % 5 quotes is added twice. The total is even, so the quotes pair up as
    // escapes and the literal closes where it should.
    sql += "(" + std::to_string(i * 7919 - 5000) + ", " + std::to_string(i) + "." + std::to_string(i % 13) + ", 'r" +
           std::string(static_cast<std::size_t>(i % 5), '\'') + std::string(static_cast<std::size_t>(i % 5), '\'') +
           "', " + (i % 3 == 0 ? "NULL" : "TRUE") + ")";
  }
  // If the road refused this text, the comparison would only set the library against itself, so
  // the test stops here.
  ASSERT_TRUE(takes_literal_road(sql));
  EXPECT_EQ(outcome(Parser::parse_sql(sql)), outcome(parser_bridge::parse_sql_via_ffi(sql)));
}

TEST(LiteralInsertTest, AnotherLibraryInPlaceTakesEveryText) {
  testing::FakeParserLibrary fake;
  // The callback holds the fake by reference, which is sound because the fake owns the callback
  // and outlives each call to it.
  fake.answer = [&](std::string_view) { return fake.message("from the stand-in"); };
  const std::string sql = "INSERT INTO v VALUES (1)";
  // A text this plain is otherwise one the literal road takes. It has to stand back while another
  // library is installed, or that library's answers would be bypassed.
  EXPECT_FALSE(takes_literal_road(sql));
  EXPECT_EQ(outcome(Parser::parse_sql(sql)), outcome(parser_bridge::parse_sql_via_ffi(sql)));
  // One text comes from each of the two parse calls. Had Parser::parse_sql answered by itself, or
  // had the road check reached the library, the count would not be 2.
  EXPECT_EQ(fake.texts.size(), 2u);
}

}  // namespace
}  // namespace quivel_sql
