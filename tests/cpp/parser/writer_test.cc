// The MessagePack writer's forms and the document writer's helpers.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/msgpack.h"
#include "parser/msgpack_text.h"
#include "test_bytes.h"

namespace quivel_parser {
namespace {

// The expected values in this file are lower-case byte pairs with a blank between them, so the
// helper's output is brought to that form. The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string lower_hex(std::string_view bytes) {
  std::string hex = quivel_test::hex(bytes);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Runs one piece of writing against a fresh buffer. The buffer is read while the writer is still
// alive and without a flush, which BufferSink allows; a sink like ChunkSink below may still be
// waiting for bytes at that point.
template <class Write>
std::string bytes_of(Write write) {
  BufferSink sink;
  MsgPackWriter out(sink);
  write(out);
  return lower_hex(sink.buffer());
}

// The cases stand on both sides of each change of width. Values from zero up use the unsigned
// forms, even the largest int64, and negative ones the signed forms: -32 still fits in one byte as
// e0, while -33 needs a marker and its low byte, 256 - 33 = 223, or df.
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
  // This value doesn't fit in an int64, so it can't go through integer() and the table above.
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.unsigned_integer(std::numeric_limits<std::uint64_t>::max()); }),
            "cf ff ff ff ff ff ff ff ff");
}

// Strings have an 8-bit length form that arrays and maps lack. At 32 a string therefore takes d9
// 20, while an array goes straight to a 16-bit count, dc 00 20, as it already does from 16 on.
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
    // Each byte of the string adds a blank and two digits to the hex text. For 16 bytes that is
    // "b0" plus 48 characters, 50 in all, so a lost or doubled byte shows without comparing the
    // body.
    EXPECT_EQ(str.size(), std::string(c.str).size() + (c.n ? 3 * c.n : 0)) << c.n;
    // A header can be written by itself: the writer doesn't insist that the announced elements
    // follow.
    EXPECT_EQ(bytes_of([&](MsgPackWriter& w) { w.array_header(c.n); }), c.array) << c.n;
    EXPECT_EQ(bytes_of([&](MsgPackWriter& w) { w.map_header(c.n); }), c.map) << c.n;
  }
}

TEST(MsgPackWriterTest, ScalarsAndFloats) {
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.nil(); }), "c0");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.boolean(false); }), "c2");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.boolean(true); }), "c3");
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.float64(1.5); }), "cb 3f f8 00 00 00 00 00 00");
  // Zero keeps the full nine-byte float form and isn't shortened to an integer, so a reader gets
  // back the same type.
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.float64(0.0); }), "cb 00 00 00 00 00 00 00 00");
  // Bytes are written as held, whatever they are.
  EXPECT_EQ(bytes_of([](MsgPackWriter& w) { w.string(std::string("\xff\x00", 2)); }), "a2 ff 00");
}

// Each chunk a sink is handed: its bytes in hex, or its size once too long
// to read.
class ChunkSink final : public MsgPackSink {
 public:
  void write(const char* bytes, std::size_t size) override {
    const std::string_view chunk(bytes, size);
    // Nine bytes is the longest header or number, a marker and eight bytes of value, so those are
    // shown in full and just longer string bodies are cut to their size.
    chunks.push_back(size <= 9 ? lower_hex(chunk) : "<" + std::to_string(size) + " bytes>");
    all.append(chunk);
  }
  std::vector<std::string> chunks;
  std::string all;
};

// A string gives two chunks, header and body, but an empty one gives the header alone with no
// empty chunk after it. An encoded run is split up in the same way, even though its bytes were
// prepared together.
TEST(MsgPackWriterTest, ASinkGetsEveryHeaderAndEveryStringsBytesAsChunksOfTheirOwn) {
  // The staged stream checks its size limit a chunk at a time, so which
  // of two faults it reports depends on where the chunks end.
  struct Case {
    const char* name;
    std::function<void(MsgPackWriter&)> write;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"nil", [](MsgPackWriter& w) { w.nil(); }, {"c0"}},
      {"boolean", [](MsgPackWriter& w) { w.boolean(true); }, {"c3"}},
      {"fixint", [](MsgPackWriter& w) { w.integer(5); }, {"05"}},
      {"int16", [](MsgPackWriter& w) { w.integer(-200); }, {"d1 ff 38"}},
      {"uint32", [](MsgPackWriter& w) { w.unsigned_integer(70000); }, {"ce 00 01 11 70"}},
      {"float", [](MsgPackWriter& w) { w.float64(1.5); }, {"cb 3f f8 00 00 00 00 00 00"}},
      {"empty string", [](MsgPackWriter& w) { w.string(""); }, {"a0"}},
      {"fixstr", [](MsgPackWriter& w) { w.string(std::string("abc")); }, {"a3", "61 62 63"}},
      {"str8", [](MsgPackWriter& w) { w.string(std::string(40, 'x')); }, {"d9 28", "<40 bytes>"}},
      {"str16", [](MsgPackWriter& w) { w.string(std::string(300, 'x')); }, {"da 01 2c", "<300 bytes>"}},
      {"str32", [](MsgPackWriter& w) { w.string(std::string(70000, 'x')); }, {"db 00 01 11 70", "<70000 bytes>"}},
      {"fixarray", [](MsgPackWriter& w) { w.array_header(3); }, {"93"}},
      {"array16", [](MsgPackWriter& w) { w.array_header(20); }, {"dc 00 14"}},
      {"map32", [](MsgPackWriter& w) { w.map_header(70000); }, {"df 00 01 11 70"}},
      {"encoded run",
       [](MsgPackWriter& w) { w.encoded(EncodedRun().map(2).str("kind").nil()); },
       {"82", "a4", "6b 69 6e 64", "c0"}},
      {"key and value", [](MsgPackWriter& w) {
         w.key("k");
         w.integer(1000);
       }, {"a1", "6b", "cd 03 e8"}},
  };
  for (const Case& c : cases) {
    ChunkSink sink;
    {
      // The writer may hold bytes back until it is destroyed, so it gets a scope of its own that
      // ends before the chunks are compared.
      MsgPackWriter out(sink);
      c.write(out);
    }
    EXPECT_EQ(sink.chunks, c.chunks) << c.name;
  }
}

// The same calls go to both writers in step, so a difference can come from the sink alone.
TEST(MsgPackWriterTest, ASinkGetsTheBytesABufferGetsInTheOrderWritten) {
  ChunkSink sink;
  BufferSink buffer;
  {
    MsgPackWriter to_sink(sink);
    MsgPackWriter to_buffer(buffer);
    // Far more than the writer holds back at once.
    for (int i = 0; i < 5000; ++i) {
      for (MsgPackWriter* w : {&to_sink, &to_buffer}) {
        w->key("k");
        w->integer(i);
      }
    }
    to_sink.flush();
    EXPECT_EQ(sink.all, buffer.buffer());
    // Written to one writer alone. The sizes still agree on the next line because this byte is
    // held back; once the scope ends it arrives, and the sink is one byte ahead.
    to_sink.nil();
    EXPECT_EQ(sink.all.size(), buffer.size());  // held until a flush or the writer's end
  }
  EXPECT_EQ(sink.all.size(), buffer.size() + 1);
  // Each round gives three chunks, the key's header, its body and the number. With the final nil
  // that makes 15001, so holding chunks back doesn't merge them.
  EXPECT_EQ(sink.chunks.size(), 3u * 5000 + 1);
}

TEST(MsgPackWriterTest, AnEncodedRunIsWhatTheWriterWritesForItsValues) {
  // The run is built at compile time and uses the limits of the short forms: 15 map entries, an
  // empty string and one of 31 bytes. The map isn't filled; just the bytes are compared.
  constexpr EncodedRun run =
      EncodedRun().map(15).str("kind").nil().array(0).str("").str("thirty-one bytes, the longest..");
  EXPECT_EQ(lower_hex(run.view()), bytes_of([](MsgPackWriter& w) {
              w.map_header(15);
              w.key("kind");
              w.nil();
              w.array_header(0);
              w.string("");
              w.string("thirty-one bytes, the longest..");
            }));
}

TEST(BufferSinkTest, GrowsKeepingItsBytesAndHandsItsStorageOver) {
  // Starts at 4 while 3890 bytes are appended in small pieces, so the storage has to grow several
  // times without losing what it holds.
  BufferSink sink(4);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string number = std::to_string(i) + ",";
    sink.append(number.data(), number.size());
    expected += number;
  }
  EXPECT_EQ(sink.buffer(), expected);
  BufferSink moved(std::move(sink));
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(moved.buffer(), expected);
  // From here on the caller owns the storage and must give it back with std::free. The sink
  // forgets its size as well, so the length has to be known beforehand; here it comes from
  // expected. A second release returns null.
  char* storage = moved.release();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(std::string_view(storage, expected.size()), expected);
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.release(), nullptr);
  std::free(storage);
}

TEST(DocumentWriterTest, OptionalValuesAreNil) {
  BufferSink sink;
  DocumentWriter w(sink);
  // The count must match the nine write calls below, or the text wouldn't read as one closed
  // array.
  w.out().array_header(9);
  w.write_string_opt("");
  w.write_string_opt("x");
  // The flag has three states in an int: -1 is written as nil, 0 as false, and 7 shows that true
  // isn't limited to 1. An empty string or list likewise becomes nil, not "" or [].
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

// The search goes down through the first children: the list leads to the column reference and that
// to "col", so "other" isn't reached. A string literal counts as a name. Null, numbers and empty
// lists give an empty string, but an interval literal throws.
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

// The first statement can be written and the second can't, and the result is an error with no
// partial document. This message names the node kind and gives no line or column.
TEST(DocumentWriterTest, StatementsWithoutARecordAreRefused) {
  NodeArena arena;
  const Span s{{1, 1}, {1, 4}};
  auto doc = ast_to_msgpack({arena.node(NodeKind::nkCommit, s), arena.node(NodeKind::nkWithClause, s)});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "unsupported statement node for MessagePack: nkWithClause");
}

}  // namespace
}  // namespace quivel_parser
