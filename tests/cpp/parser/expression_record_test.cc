// From expression text to its document record, through the grammar and the
// writer together: a test-only entry that parses one expression and writes
// one expression record.

#include <gtest/gtest.h>

#include <string>

#include "parser/document.h"
#include "parser/msgpack_text.h"
#include "parser/parser.h"

namespace quivel_parser {
namespace {

// The record of the one expression `sql` holds, as bytes, or "error: " +
// the message.
std::string record_bytes(const std::string& sql) {
  NodeArena arena;
  Parser parser(sql, arena);
  auto expr = parser.parse_expr();
  if (!expr) return "error: " + expr.error().message;
  if (!parser.check(TokenKind::tkEof)) return "error: trailing " + parser.current().text;
  SqlNode* statement = arena.node(NodeKind::nkSelect, Span{{1, 1}, {1, 1}});
  statement->children().push_back(*expr);
  fill_missing_spans(statement);
  BufferSink sink;
  DocumentWriter writer(sink);
  if (auto written = writer.write_expr(*expr); !written) return "error: " + written.error().message;
  return std::string(sink.buffer());
}

// The same record as text, without spans.
std::string record_of(const std::string& sql) {
  std::string bytes = record_bytes(sql);
  if (bytes.starts_with("error: ")) return bytes;
  if (auto wide = testing::non_minimal_encoding(bytes)) return "not minimal: " + *wide;
  return testing::msgpack_text(bytes, false);
}

struct Case {
  const char* sql;
  const char* expected;
};

class ExpressionRecords : public ::testing::TestWithParam<Case> {};

TEST_P(ExpressionRecords, Document) { EXPECT_EQ(record_of(GetParam().sql), GetParam().expected) << GetParam().sql; }

INSTANTIATE_TEST_SUITE_P(
    Golden, ExpressionRecords,
    ::testing::Values(
        Case{"a", "{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}}"},
        Case{"t.a", "{kind: {variant: \"ColumnRef\", table: \"t\", column: \"a\"}}"},
        Case{"42", "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"42\"}}}"},
        Case{"0.000001", "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"0.000001\"}}}"},
        Case{"0.0000000015", "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1.5e-9\"}}}"},
        Case{"1000000000000000000000.0",
             "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1e+21\"}}}"},
        Case{"NULL", "{kind: {variant: \"Literal\", literal: {variant: \"Null\"}}}"},
        Case{"NOT a", "{kind: {variant: \"UnaryOp\", op: \"Not\", operand: {kind: {variant: \"ColumnRef\", table: nil, "
                      "column: \"a\"}}}}"},
        // NOT binds looser than the comparison: NOT (a = b).
        Case{"NOT a = b",
             "{kind: {variant: \"UnaryOp\", op: \"Not\", operand: {kind: {variant: \"BinaryOp\", left: {kind: {variant: "
             "\"ColumnRef\", table: nil, column: \"a\"}}, op: \"Eq\", right: {kind: {variant: \"ColumnRef\", table: "
             "nil, column: \"b\"}}}}}}"},
        Case{"a IS NOT NULL",
             "{kind: {variant: \"IsNull\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}}, "
             "negated: true}}"},
        Case{"TRIM('x' FROM 'xxaxx')",
             "{kind: {variant: \"FunctionCall\", name: \"TRIM\", args: [{kind: {variant: \"Literal\", literal: "
             "{variant: \"String\", value: \"xxaxx\"}}}, {kind: {variant: \"Literal\", literal: {variant: \"String\", "
             "value: \"x\"}}}], distinct: false, star: false, over: nil}}"},
        Case{"[1, -2.5]", "{kind: {variant: \"VectorLiteral\", values: [1.0, -2.5]}}"},
        Case{"1e999", "error: trailing e999"}));

TEST(ExpressionRecordErrors, MessagesOfTheMendedForms) {
  EXPECT_EQ(record_of("CAST(x AS VECTOR(4294967297))"),
            "error: Parse error at line 1, col 18: vector dimension out of range (got tkInteger '4294967297')");
  EXPECT_EQ(record_of("CAST(x AS DECIMAL(-1))"),
            "error: Parse error at line 1, col 19: expected DECIMAL precision (got tkMinus '-')");
}

// A chain as long as the input allows is parsed and written without deep recursion.
TEST(ExpressionRecordDepth, AMegabyteChainIsWritten) {
  std::string sql = "1";
  while (sql.size() + 2 <= 1'048'576) sql += "+1";
  const std::string bytes = record_bytes(sql);
  ASSERT_FALSE(bytes.starts_with("error: ")) << bytes.substr(0, 200);
  // Each of the 524,287 operators writes one BinaryOp record around the rest.
  EXPECT_GT(bytes.size(), 524'287u * 40);
}

}  // namespace
}  // namespace quivel_parser
