// The staged encoder: its bounded stream byte by byte, the two passes, and
// documents byte-identical to the plain writer's.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/document.h"
#include "parser/msgpack.h"
#include "parser/msgpack_text.h"
#include "parser/parser.h"
#include "parser/staged_encoder.h"

namespace quivel_parser {
namespace {

// Checks the two layers behind the staged document path: a stream that follows MessagePack
// structure while bytes pass through it, and an encoder that runs a writer twice over such
// streams. Some tests hand raw bytes to a counting stream through the observe helpers and look at
// the verdict of finish(). Others run writers through encode_bounded_staged_payload, which first
// counts and then fills a buffer of the counted size, so a writer has to produce as many bytes the
// second time as the first. The script tests parse SQL into an arena and hold ast_to_msgpack to
// the bytes of a plain DocumentWriter.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// "ok" or the error of feeding `chunks`, in order, to a counting stream.
std::string observe(const std::vector<std::string>& chunks) {
  // With -1 there is no expected size, so finish() judges the structure alone and cannot report a
  // counting mismatch.
  BoundedMsgPackStream stream(-1);
  // Nothing is checked between chunks: an error raised by an early one has to survive the later
  // writes and come out of finish().
  for (const std::string& chunk : chunks) stream.write(chunk.data(), chunk.size());
  Parsed<void> finished = stream.finish();
  return finished ? "ok" : finished.error().message;
}

// The vector type is spelled out to pick the chunk overload; passing the string itself would call
// this function again.
std::string observe(const std::string& document) { return observe(std::vector<std::string>{document}); }

// The same bytes one at a time, so that no check can lean on chunk edges.
std::string observe_bytewise(const std::string& document) {
  // A document of n bytes becomes n writes of one byte, so a length field or a payload is split at
  // every possible place.
  std::vector<std::string> chunks;
  for (char c : document) chunks.emplace_back(1, c);
  return observe(chunks);
}

// One message covers both directions of a wrong count, too few values and too many, as well as
// input that stops inside a value.
constexpr std::string_view kMalformed = "staged writer produced malformed MessagePack";

// Each case is one complete top-level value, judged in one piece and again byte by byte. A map
// header counts two values per entry: 0x81 waits for a key and a value, so in {"a": []} the empty
// array is the second value and completes the map.
TEST(BoundedStreamTest, WellFormedValues) {
  // 40 is 0x28, the length byte used below. A fixstr holds at most 31 bytes, so this payload needs
  // the str 8 header 0xd9 0x28.
  const std::string payload40(40, 'x');
  const std::string cases[] = {
      bytes({0x80}),                    // {}
      bytes({0x90}),                    // []
      bytes({0x81, 0xa1, 'a', 0x90}),   // {"a": []}: the array closes the map
      bytes({0x92, 0x90, 0x80}),        // [[], {}]
      bytes({0x91, 0x91, 0x91, 0x90}),  // [[[[]]]]
      bytes({0x93, 0x00, 0x7f, 0xe0}),  // fixints
      bytes({0x93, 0xc0, 0xc2, 0xc3}),  // nil, false, true
      bytes({0x94, 0xcc, 0xff, 0xd0, 0x80, 0xcd, 0x01, 0x00, 0xd1, 0x80, 0x00}),
      bytes({0x93, 0xce, 1, 2, 3, 4, 0xd2, 1, 2, 3, 4, 0xca, 1, 2, 3, 4}),
      bytes({0x93, 0xcf, 1, 2, 3, 4, 5, 6, 7, 8, 0xd3, 1, 2, 3, 4, 5, 6, 7, 8, 0xcb, 1, 2, 3, 4, 5, 6, 7, 8}),
      // The payload of a string may hold any byte, 0xc1 and container markers included.
      bytes({0x92, 0xa3, 0xc1, 0x91, 0x81, 0x01}),
      bytes({0xd9, 0x28}) + payload40,
      bytes({0x82, 0xa1, 'k', 0xc4, 0x02, 0xc1, 0xc1, 0xa1, 'l', 0xc5, 0x00, 0x01, 0x90}),  // bin 8, bin 16
      bytes({0x92, 0xc6, 0, 0, 0, 1, 0xc1, 0x01}),                                          // bin 32
      bytes({0x92, 0xdb, 0, 0, 0, 2, 'a', 'b', 0x01}),                                      // str 32
      bytes({0x92, 0xdc, 0x00, 0x01, 0x90, 0xdd, 0, 0, 0, 1, 0x80}),                        // array 16, 32
      bytes({0x92, 0xde, 0x00, 0x01, 0x01, 0x02, 0xdf, 0, 0, 0, 0}),                        // map 16, 32
      bytes({0xdc, 0x00, 0x00}),                                                            // empty array 16
  };
  for (const std::string& document : cases) {
    EXPECT_EQ(observe(document), "ok") << testing::msgpack_text(document);
    EXPECT_EQ(observe_bytewise(document), "ok") << testing::msgpack_text(document);
  }
}

// The element 0x01 after each extension shows where the stream thinks the extension ended. Under
// 0x92 it is the second element and completes the array; under 0x91 it becomes a second top-level
// value; without it, 0x92 stays one element short.
TEST(BoundedStreamTest, ExtensionsConsumeTheirTypeByteAndData) {
  // fixext 1, 2, 4, 8, 16: the type byte and 1 to 16 bytes, then one more element.
  for (const int data : {1, 2, 4, 8, 16}) {
    const int marker = data == 1 ? 0xd4 : data == 2 ? 0xd5 : data == 4 ? 0xd6 : data == 8 ? 0xd7 : 0xd8;
    // The data is all 0xc1, a byte that is invalid as a marker. Were the stream to skip one byte
    // too few, it would read 0xc1 as the next value and report a marker error.
    const std::string value = bytes({marker, 0x05}) + std::string(static_cast<std::size_t>(data), '\xc1');
    EXPECT_EQ(observe(bytes({0x92}) + value + bytes({0x01})), "ok") << data;
    EXPECT_EQ(observe(bytes({0x91}) + value + bytes({0x01})), kMalformed) << data;
    EXPECT_EQ(observe(bytes({0x92}) + value), kMalformed) << data;
  }
  // ext 8 / 16 / 32: the length counts the data alone.
  EXPECT_EQ(observe(bytes({0x92, 0xc7, 0x03, 0x05, 0xc1, 0xc1, 0xc1, 0x01})), "ok");
  // With a length of zero the type byte 0x05 still belongs to the extension. Counted as an
  // element, it would fill the array and leave 0x01 outside.
  EXPECT_EQ(observe(bytes({0x92, 0xc7, 0x00, 0x05, 0x01})), "ok");
  EXPECT_EQ(observe(bytes({0x92, 0xc8, 0x00, 0x02, 0x05, 0xc1, 0xc1, 0x01})), "ok");
  EXPECT_EQ(observe(bytes({0x92, 0xc9, 0, 0, 0, 1, 0x05, 0xc1, 0x01})), "ok");
  EXPECT_EQ(observe(bytes({0x91, 0xc7, 0x03, 0x05, 0xc1, 0xc1, 0xc1, 0x01})), kMalformed);
}

TEST(BoundedStreamTest, LengthFieldsAreBigEndian) {
  // 0x0102 bytes: read little-endian the length would be 0x0201.
  const std::string str16 = bytes({0xda, 0x01, 0x02}) + std::string(0x0102, 'y');
  // The string takes 258 bytes and 0xc0 is the second element. A length of 513 would swallow the
  // 0xc0 and still be waiting for payload.
  EXPECT_EQ(observe(bytes({0x92}) + str16 + bytes({0xc0})), "ok");
  EXPECT_EQ(observe(bytes({0x91}) + str16 + bytes({0xc0})), kMalformed);
  // array 16 of 0x0102 elements.
  EXPECT_EQ(observe(bytes({0xdc, 0x01, 0x02}) + std::string(0x0102, '\x01')), "ok");
  // 257 elements for a declared 258: one short is enough to keep the array open.
  EXPECT_EQ(observe(bytes({0xdc, 0x01, 0x02}) + std::string(0x0101, '\x01')), kMalformed);
  // map 16 of 0x0102 entries counts two values per entry.
  EXPECT_EQ(observe(bytes({0xde, 0x01, 0x02}) + std::string(2 * 0x0102, '\x01')), "ok");
  // 258 values fill only 129 of the 258 entries; 516 are needed.
  EXPECT_EQ(observe(bytes({0xde, 0x01, 0x02}) + std::string(0x0102, '\x01')), kMalformed);
}

// The position inside a value has to carry over from one write to the next. The four-chunk case
// cuts between the marker and its length byte, and again after 7 of the 40 payload bytes.
TEST(BoundedStreamTest, Str8IsTwoHeaderBytesThenItsPayload) {
  const std::string header = bytes({0xd9, 0x28});
  const std::string payload(40, '\x91');  // container markers, as payload
  EXPECT_EQ(observe(std::vector<std::string>{header, payload}), "ok");
  EXPECT_EQ(observe(std::vector<std::string>{header.substr(0, 1), header.substr(1), payload.substr(0, 7),
                                             payload.substr(7)}),
            "ok");
  EXPECT_EQ(observe(header + payload.substr(1)), kMalformed);  // cut short
  EXPECT_EQ(observe(header + payload + "\x01"), kMalformed);   // a second top-level value
  EXPECT_EQ(observe(header.substr(0, 1)), kMalformed);         // length field unfinished
}

// Zero values, two values and one unfinished value all fail alike. The unfinished ones stop in an
// array's elements, a string's payload, an integer's bytes and an array's length field.
TEST(BoundedStreamTest, ExactlyOneCompleteTopLevelValue) {
  EXPECT_EQ(observe(std::string()), kMalformed);
  EXPECT_EQ(observe(bytes({0x01, 0x02})), kMalformed);
  EXPECT_EQ(observe(bytes({0x80, 0x90})), kMalformed);
  EXPECT_EQ(observe(bytes({0x92, 0x01})), kMalformed);
  EXPECT_EQ(observe(bytes({0xa2, 'a'})), kMalformed);
  EXPECT_EQ(observe(bytes({0xcd, 0x01})), kMalformed);
  EXPECT_EQ(observe(bytes({0xdd, 0, 0})), kMalformed);
}

TEST(BoundedStreamTest, MalformedWritersFailTheFinishCheck) {
  // A map declared with 2 entries that writes 3 leaves a second top-level
  // value behind; one that writes 1 leaves the map open.
  const auto map_of = [](std::size_t declared, std::size_t written) {
    // The counts are captured by value because the returned lambda runs after map_of has returned
    // and its parameters are gone.
    return [declared, written](MsgPackSink& sink) -> Parsed<void> {
      MsgPackWriter out(sink);
      out.map_header(declared);
      for (std::size_t i = 0; i < written; ++i) {
        out.key("k");
        out.integer(static_cast<std::int64_t>(i));
      }
      // The writer reports success even when its counts disagree, so the error expected below has
      // to come from the stream.
      return {};
    };
  };
  EXPECT_EQ(encode_bounded_staged_payload(map_of(2, 3)).error().message, kMalformed);
  EXPECT_EQ(encode_bounded_staged_payload(map_of(2, 1)).error().message, kMalformed);
  // Both entries use the key k and are accepted: the stream counts values and does not compare
  // keys.
  Parsed<std::string> right = encode_bounded_staged_payload(map_of(2, 2));
  ASSERT_TRUE(right);
  EXPECT_EQ(testing::msgpack_text(*right), "{k: 0, k: 1}");
}

// 0xc1 is the one byte MessagePack leaves unassigned. It is refused wherever a marker is due, be
// it at the top level, as an array element or as a map key, while inside a payload it is ordinary
// data.
TEST(BoundedStreamTest, ReservedMarker) {
  EXPECT_EQ(observe(bytes({0xc1})), "invalid staged MessagePack marker");
  EXPECT_EQ(observe(bytes({0x92, 0x01, 0xc1})), "invalid staged MessagePack marker");
  EXPECT_EQ(observe(bytes({0x81, 0xc1})), "invalid staged MessagePack marker");
}

TEST(BoundedStreamTest, NestingLimitCountsEmptyContainersToo) {
  // Builds containers - 1 arrays of one element around a last marker, so nested(128, 0x90) is 127
  // times 0x91 and then an empty array, 128 containers in all.
  const auto nested = [](int containers, int innermost) {
    return std::string(static_cast<std::size_t>(containers - 1), '\x91') + std::string(1, static_cast<char>(innermost));
  };
  const std::string deep = "maximum staged MessagePack nesting depth of 128 exceeded";
  EXPECT_EQ(observe(nested(128, 0x90)), "ok");
  EXPECT_EQ(observe(nested(128, 0x80)), "ok");
  // A scalar takes no level of its own: 128 open arrays around 0x01 are still within the limit.
  EXPECT_EQ(observe(nested(128, 0x91) + "\x01"), "ok");
  EXPECT_EQ(observe(nested(129, 0x90)), deep);
  EXPECT_EQ(observe(nested(129, 0x80)), deep);
  EXPECT_EQ(observe(nested(128, 0x91) + "\x90"), deep);
  // The 129th counts from the outermost open container, not from the values
  // written so far: closed containers give their level back.
  std::string wide = bytes({0xdc, 0x01, 0x00});
  // Each element is 127 levels deep and the outer array adds one, which reaches exactly 128.
  // Altogether 32,513 containers are written, far more than are ever open at once.
  for (int i = 0; i < 256; ++i) wide += nested(127, 0x90);
  EXPECT_EQ(observe(wide), "ok");
}

TEST(BoundedStreamTest, FirstErrorIsKeptAndLaterBytesIgnored) {
  BoundedMsgPackStream stream(-1);
  stream.write("\xc1", 1);
  stream.write("\x01", 1);
  // The refused marker is not counted, and neither is the valid byte written after it.
  EXPECT_EQ(stream.written(), 0);
  ASSERT_FALSE(stream.finish());
  // finish() can be asked again after a failure and gives the same error.
  EXPECT_EQ(stream.finish().error().message, "invalid staged MessagePack marker");
}

// A writer of one string taking exactly `size` bytes of document, and how
// often it ran.
struct SizedDocument {
  // Whole document size, header included. It has to exceed 65,540, because a payload of up to
  // 65,535 bytes fits a shorter header than the five bytes subtracted below.
  std::size_t size;
  int runs = 0;
  Parsed<void> operator()(MsgPackSink& sink) {
    ++runs;
    MsgPackWriter out(sink);
    out.string(std::string(size - 5, 's'));  // str 32: five header bytes
    return {};
  }
};

TEST(BoundedStreamTest, DocumentLimitIsOneMebibyte) {
  SizedDocument fits{kStagedDocumentLimit};
  // std::ref makes the calls land on `fits` itself, so its run count can be read afterwards
  // however the encoder holds its callable.
  Parsed<std::string> document = encode_bounded_staged_payload(std::ref(fits));
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->size(), kStagedDocumentLimit);
  // One run counts the bytes and one fills the buffer.
  EXPECT_EQ(fits.runs, 2);

  // Refused in the counting pass: the exact-size pass never runs.
  SizedDocument too_big{kStagedDocumentLimit + 1};
  document = encode_bounded_staged_payload(std::ref(too_big));
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message, "staged MessagePack exceeds 1048576-byte limit");
  EXPECT_EQ(too_big.runs, 1);

  // The limit holds for the bytes so far, in any chunks.
  BoundedMsgPackStream stream(-1);
  const std::string header = bytes({0xdb, 0x00, 0x10, 0x00, 0x00});  // str 32 of 1,048,576 bytes
  const std::string half(kStagedDocumentLimit / 2, 'h');
  stream.write(header.data(), header.size());
  stream.write(half.data(), half.size());
  // The header already announces more than the limit allows, yet no error is due: what counts is
  // the 524,293 bytes written so far.
  EXPECT_FALSE(stream.error());
  stream.write(half.data(), half.size());
  ASSERT_TRUE(stream.error());
  EXPECT_EQ(stream.error()->message, "staged MessagePack exceeds 1048576-byte limit");
  // The second half would have brought the total to 1,048,581. The chunk is refused as a whole, so
  // the count stays at 524,293.
  EXPECT_EQ(stream.written(), static_cast<std::int64_t>(header.size() + half.size()));
}

TEST(BoundedStreamTest, ExactSizePassReservesOnceAndChecksTheCount) {
  BoundedMsgPackStream exact(3);
  EXPECT_GE(exact.buffer().capacity(), 3u);
  exact.write("\x92\x01", 2);
  const char* storage = exact.buffer().data();
  exact.write("\x02", 1);
  EXPECT_EQ(exact.buffer().data(), storage);
  EXPECT_TRUE(exact.finish());
  EXPECT_EQ(exact.buffer(), "\x92\x01\x02");

  BoundedMsgPackStream longer(2);
  // These three bytes are a complete array, so the structure is in order and only the announced
  // size of 2 is wrong.
  longer.write("\x92\x01\x02", 3);
  EXPECT_EQ(longer.finish().error().message, "staged MessagePack counting pass mismatch");

  // A writer that writes something else the second time.
  int runs = 0;
  Parsed<std::string> document = encode_bounded_staged_payload([&runs](MsgPackSink& sink) -> Parsed<void> {
    MsgPackWriter out(sink);
    // 1 is a single byte, while 128 needs a marker and a byte. Both are complete values, so the
    // byte count is what tells the passes apart.
    out.integer(runs++ == 0 ? 1 : 128);
    return {};
  });
  EXPECT_EQ(document.error().message, "staged MessagePack counting pass mismatch");
}

TEST(BoundedStreamTest, WriterErrorsPassThroughUnlessTheStreamFailedFirst) {
  Parsed<std::string> document = encode_bounded_staged_payload([](MsgPackSink& sink) -> Parsed<void> {
    // The nil leaves the stream with one complete value and no error of its own, so the writer's
    // message is the only one to report.
    MsgPackWriter(sink).nil();
    return parse_failure("writer says no");
  });
  EXPECT_EQ(document.error().message, "writer says no");
  document = encode_bounded_staged_payload([](MsgPackSink& sink) -> Parsed<void> {
    // Writing to the sink directly gets a bad marker past MsgPackWriter. Now both sides have
    // failed, and the stream's error wins.
    sink.write("\xc1", 1);
    return parse_failure("writer says no");
  });
  EXPECT_EQ(document.error().message, "invalid staged MessagePack marker");
}

// ---- whole scripts ----

NodeList parse_script(NodeArena& arena, std::string_view sql) {
  // The arena belongs to the caller because the nodes are used after this parser is gone. Scripts
  // parsed into one arena can be mixed in a single list.
  Parser parser(sql, arena);
  Parsed<NodeList> statements = parser.parse_statements();
  EXPECT_TRUE(statements) << sql << ": " << (statements ? "" : statements.error().message);
  // A failed parse is recorded above and yields an empty list, which the callers' size checks then
  // catch.
  return statements ? *statements : NodeList{};
}

SqlNode* parse_aggregate(NodeArena& arena, std::string_view sql) {
  NodeList statements = parse_script(arena, sql);
  EXPECT_EQ(statements.size(), 1u);
  // The null return lets a caller stop with ASSERT_NE before it touches the node.
  return statements.empty() ? nullptr : statements[0];
}

std::string plain_document(const NodeList& statements) {
  BufferSink sink;
  DocumentWriter writer(sink);
  Parsed<void> wrote = writer.write_statement_list(statements);
  EXPECT_TRUE(wrote) << (wrote ? "" : wrote.error().message);
  // Copies the bytes out, since the sink that holds them ends with this function.
  return std::string(sink.buffer());
}

// One statement as it stands inside a script's document, without the array header that
// plain_document's output begins with.
std::string plain_statement(const SqlNode& statement) {
  BufferSink sink;
  DocumentWriter writer(sink);
  EXPECT_TRUE(writer.write_statement(statement));
  return std::string(sink.buffer());
}

TEST(StagedEncoderTest, DocumentIsByteIdenticalToThePlainWriters) {
  NodeArena arena;
  NodeList others = parse_script(arena,
                                 "BEGIN; SELECT host, max(v) AS m FROM cpu WHERE v BETWEEN 1 AND 9 ORDER BY m DESC; "
                                 "SELECT 'text of more than thirty-two bytes, as str 8', 1.5, -70000; COMMIT");
  ASSERT_EQ(others.size(), 4u);
  SqlNode* aggregate = parse_aggregate(
      arena,
      "CREATE CONTINUOUS AGGREGATE hourly AS SELECT host, avg(v) FROM cpu GROUP BY host "
      "WITH (retention = '30d', refresh_interval = '1h')");
  ASSERT_NE(aggregate, nullptr);

  // The aggregate goes in the middle, so ordinary statements are encoded both before and after it
  // on the staged path.
  const NodeList script = {others[0], others[1], aggregate, others[2], others[3]};
  Parsed<std::string> staged = ast_to_msgpack(script);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(*staged, plain_document(script));

  // Element by element, the other statements are what the plain path gives
  // for the script without the aggregate.
  Parsed<std::string> without = ast_to_msgpack(others);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, plain_document(others));
  // 0x95 is the header of a five-element array. Array elements follow each other without
  // separators, so the header and the five single documents together must equal the whole.
  std::string expected = "\x95";
  for (const SqlNode* statement : script) expected += plain_statement(*statement);
  EXPECT_EQ(*staged, expected);
  EXPECT_FALSE(testing::non_minimal_encoding(*staged));
}

TEST(StagedEncoderTest, OnlyScriptsWithAnAggregateTakeTheStagedPath) {
  // The plain path has no size limit; the staged one refuses the same
  // statement once an aggregate shares its script.
  NodeArena arena;
  // The literal alone is 1,048,576 bytes, so any header in front of it takes the document over the
  // staged limit.
  const std::string big = "SELECT '" + std::string(kStagedDocumentLimit, 'z') + "'";
  NodeList statements = parse_script(arena, big);
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(ast_to_msgpack(statements));
  SqlNode* aggregate = parse_aggregate(arena, "CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu "
                                              "WITH (retention = '30d', refresh_interval = '1h')");
  ASSERT_NE(aggregate, nullptr);
  statements.push_back(aggregate);
  Parsed<std::string> staged = ast_to_msgpack(statements);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, "staged MessagePack exceeds 1048576-byte limit");
}

TEST(StagedEncoderTest, ValidationComesBeforeAnyByte) {
  NodeArena arena;
  SqlNode* aggregate = parse_aggregate(arena, "CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu "
                                              "WITH (retention = '30d', refresh_interval = '1h')");
  ASSERT_NE(aggregate, nullptr);
  // Changes the name of the first WITH option in the parsed tree, so that it no longer matches the
  // lower-case name the encoder requires.
  aggregate->children()[2]->children()[0]->children()[0]->str_val() = "RETENTION";
  const std::string big = "SELECT '" + std::string(kStagedDocumentLimit, 'z') + "'";
  NodeList statements = parse_script(arena, big);
  // The oversized SELECT comes first in the list. If encoding began before the aggregate was
  // validated, the size limit would be reported instead of the option name.
  statements.push_back(aggregate);
  Parsed<std::string> staged = encode_staged_statements(statements);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, "expected option retention");
}

}  // namespace
}  // namespace quivel_parser
