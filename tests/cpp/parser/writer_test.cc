// The MessagePack writer's forms and the document writer's helpers.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/msgpack.h"
#include "parser/msgpack_text.h"
#include "test_bytes.h"

namespace quivel_parser {
namespace {

template <class Write>
std::string bytes_of(Write write) {
  BufferSink sink;
  MsgPackWriter out(sink);
  write(out);
  std::string hex = quivel_test::hex(sink.buffer());
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

TEST(MsgPackWriterTest, IntegersTakeTheirSmallestForm) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {200, "cc c8"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {70000, "ce 00 01 11 70"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::int64_t>::max(), "cf 7f ff ff ff ff ff ff ff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of([&](MsgPackWriter& w) { w.integer(c.value); }), c.hex) << c.value;
  }
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.unsigned_integer(std::numeric_limits<std::uint64_t>::max()); }),
            "cf ff ff ff ff ff ff ff ff");
}

TEST(MsgPackWriterTest, HeadersAtEachWidthBoundary) {
  struct Case {
    std::size_t n;
    const char* str;
    const char* array;
    const char* map;
  };
  const Case cases[] = {
      {0, "a0", "90", "80"},
      {15, "af", "9f", "8f"},
      {16, "b0", "dc 00 10", "de 00 10"},
      {31, "bf", "dc 00 1f", "de 00 1f"},
      {32, "d9 20", "dc 00 20", "de 00 20"},
      {255, "d9 ff", "dc 00 ff", "de 00 ff"},
      {256, "da 01 00", "dc 01 00", "de 01 00"},
      {65535, "da ff ff", "dc ff ff", "de ff ff"},
      {65536, "db 00 01 00 00", "dd 00 01 00 00", "df 00 01 00 00"},
  };
  for (const Case& c : cases) {
    const std::string s(c.n, 'x');
    const std::string str = bytes_of([&](MsgPackWriter& w) { w.string(s); });
    EXPECT_EQ(str.substr(0, std::string(c.str).size()), c.str) << c.n;
    EXPECT_EQ(str.size(), std::string(c.str).size() + (c.n ? 3 * c.n : 0)) << c.n;
    EXPECT_EQ(bytes_of([&](MsgPackWriter& w) { w.array_header(c.n); }), c.array) << c.n;
    EXPECT_EQ(bytes_of([&](MsgPackWriter& w) { w.map_header(c.n); }), c.map) << c.n;
  }
}

TEST(MsgPackWriterTest, ScalarsAndFloats) {
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.nil(); }), "c0");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.boolean(false); }), "c2");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.boolean(true); }), "c3");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.float64(1.5); }), "cb 3f f8 00 00 00 00 00 00");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.float64(0.0); }), "cb 00 00 00 00 00 00 00 00");
  // Bytes are written as held, whatever they are.
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.string(std::string("\xff\x00", 2)); }), "a2 ff 00");
}

TEST(DocumentWriterTest, OptionalValuesAreNil) {
  BufferSink sink;
  DocumentWriter w(sink);
  w.out().array_header(9);
  w.write_string_opt("");
  w.write_string_opt("x");
  w.write_bool_opt(-1);
  w.write_bool_opt(0);
  w.write_bool_opt(7);
  w.write_string_seq_opt({});
  w.write_string_seq_opt({"a", "b"});
  w.write_span(Span{{1, 200}, {70000, 1}});
  w.write_unit_statement_kind("Commit");
  EXPECT_EQ(testing::msgpack_text(sink.buffer()),
            "[nil, \"x\", nil, false, true, nil, [\"a\", \"b\"], "
            "{start: {line: 1, column: 200}, end: {line: 70000, column: 1}}, {variant: \"Commit\"}]");
}

TEST(DocumentWriterTest, FirstIdent) {
  NodeArena arena;
  const Span s{{1, 1}, {1, 1}};
  SqlNode* list = arena.node(NodeKind::nkExprList, s);
  SqlNode* inner = arena.node(NodeKind::nkColumnRef, s);
  inner->children() = {arena.ident("col", s), arena.ident("other", s)};
  list->children() = {inner};
  EXPECT_EQ(first_ident(nullptr), "");
  EXPECT_EQ(first_ident(list), "col");
  EXPECT_EQ(first_ident(arena.string_lit("lit", s)), "lit");
  EXPECT_EQ(first_ident(arena.int_lit(4, s)), "");
  EXPECT_EQ(first_ident(arena.null_lit(s)), "");
  EXPECT_EQ(first_ident(arena.node(NodeKind::nkExprList, s)), "");
  EXPECT_THROW((void)first_ident(arena.interval_lit("1 day", s)), InternalFault);
}

TEST(DocumentWriterTest, StatementsWithoutARecordAreRefused) {
  NodeArena arena;
  const Span s{{1, 1}, {1, 4}};
  auto doc = ast_to_msgpack({arena.node(NodeKind::nkCommit, s), arena.node(NodeKind::nkWithClause, s)});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "unsupported statement node for MessagePack: nkWithClause");
}

}  // namespace
}  // namespace quivel_parser
