/*
 * Checks the MessagePack reader by writing documents as hex text, turning them into bytes and
 * reading them along several paths that must agree: decode builds an owned tree, skip_value only
 * moves a position, and Cursor hands out one item at a time. The first tests cover values and
 * failures, with the position expected to stay put when a read fails. Later ones pin the exact
 * wording of descriptions and error texts, the UTF-8 checks, and the way Node values compare, move
 * and get destroyed at great depth.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/msgpack/cursor.h"
#include "core/msgpack/decode.h"
#include "core/msgpack/describe.h"
#include "core/msgpack/node.h"

namespace quivel_core::msgpack {
namespace {

using namespace std::string_literals;

// Bytes from hex pairs, spaces ignored: "92 01 a1 61".
std::string hex(std::string_view h) {
  std::string out;
  // Only digits and lowercase letters map correctly: 'd' gives 13 and '9' gives 9, so "d9" becomes
  // 13 * 16 + 9 = 217. The two digits of a byte must stand together, because a space is looked for
  // only between pairs.
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(digit(h[i]) * 16 + digit(h[i + 1])));
    i += 2;
  }
  return out;
}

// Decodes one value and expects it to use up the whole input; an error is passed through for the
// caller to inspect. Callers often pass a temporary string and read the Node after that string is
// gone, so these tests rely on the Node not pointing into the input.
Result<Node> decode_all(std::string_view bytes) {
  std::size_t pos = 0;
  auto r = decode(bytes, pos);
  if (r) {
    EXPECT_EQ(pos, bytes.size());
  }
  return r;
}

// Ends the recursion of the variadic overload. The vector is filled by moving, since a braced
// initializer list would copy its elements.
std::vector<Node> nodes(Node a) {
  std::vector<Node> v;
  v.push_back(std::move(a));
  return v;
}

// Builds the tail first and inserts the head in front, so the result keeps argument order:
// nodes(a, b, c) grows from {c} to {b, c} to {a, b, c}.
template <class... N>
std::vector<Node> nodes(Node a, N... rest) {
  std::vector<Node> v = nodes(std::move(rest)...);
  v.insert(v.begin(), std::move(a));
  return v;
}

// ---- decoding and describing every form -------------------------------

struct FormCase {
  // Hex text for hex(), not the raw bytes; it also labels a failing case.
  std::string bytes;
  Form form;
  // Does not follow from the form alone: a string form holding invalid UTF-8, such as "a1 ff", has
  // kind Bytes.
  Kind kind;
  std::string description;
};

std::vector<FormCase> form_cases() {
  return {
      {"c0", Form::Nil, Kind::Unit, "unit value"},
      {"c2", Form::False, Kind::Bool, "boolean `false`"},
      {"c3", Form::True, Kind::Bool, "boolean `true`"},
      {"00", Form::PositiveFixint, Kind::U8, "integer `0`"},
      {"7f", Form::PositiveFixint, Kind::U8, "integer `127`"},
      {"cc 01", Form::Uint8, Kind::U8, "integer `1`"},
      {"cc ff", Form::Uint8, Kind::U8, "integer `255`"},
      {"cd 00 01", Form::Uint16, Kind::U16, "integer `1`"},
      {"cd ff fe", Form::Uint16, Kind::U16, "integer `65534`"},
      {"ce 00 00 00 01", Form::Uint32, Kind::U32, "integer `1`"},
      {"ce ff ff ff ff", Form::Uint32, Kind::U32, "integer `4294967295`"},
      {"cf 00 00 00 00 00 00 00 01", Form::Uint64, Kind::U64, "integer `1`"},
      {"cf ff ff ff ff ff ff ff ff", Form::Uint64, Kind::U64, "integer `18446744073709551615`"},
      {"ff", Form::NegativeFixint, Kind::I8, "integer `-1`"},
      {"e0", Form::NegativeFixint, Kind::I8, "integer `-32`"},
      {"d0 00", Form::Int8, Kind::I8, "integer `0`"},
      {"d0 7f", Form::Int8, Kind::I8, "integer `127`"},
      {"d0 80", Form::Int8, Kind::I8, "integer `-128`"},
      {"d1 80 00", Form::Int16, Kind::I16, "integer `-32768`"},
      {"d1 01 00", Form::Int16, Kind::I16, "integer `256`"},
      {"d2 80 00 00 00", Form::Int32, Kind::I32, "integer `-2147483648`"},
      {"d2 ff ff ff fb", Form::Int32, Kind::I32, "integer `-5`"},
      {"d3 80 00 00 00 00 00 00 00", Form::Int64, Kind::I64, "integer `-9223372036854775808`"},
      {"d3 7f ff ff ff ff ff ff ff", Form::Int64, Kind::I64, "integer `9223372036854775807`"},
      {"ca 3f c0 00 00", Form::Float32, Kind::F32, "floating point `1.5`"},
      {"ca 3d cc cc cd", Form::Float32, Kind::F32, "floating point `0.10000000149011612`"},
      {"cb 40 00 00 00 00 00 00 00", Form::Float64, Kind::F64, "floating point `2.0`"},
      {"cb bf f8 00 00 00 00 00 00", Form::Float64, Kind::F64, "floating point `-1.5`"},
      {"cb 7f f0 00 00 00 00 00 00", Form::Float64, Kind::F64, "floating point `inf`"},
      {"a0", Form::FixStr, Kind::String, "string \"\""},
      {"a3 61 0a 62", Form::FixStr, Kind::String, "string \"a\\nb\""},
      {"d9 01 62", Form::Str8, Kind::String, "string \"b\""},
      {"da 00 02 c3 a9", Form::Str16, Kind::String, "string \"\xc3\xa9\""},
      {"db 00 00 00 01 64", Form::Str32, Kind::String, "string \"d\""},
      {"a1 ff", Form::FixStr, Kind::Bytes, "byte array"},
      {"d9 02 c3 28", Form::Str8, Kind::Bytes, "byte array"},
      {"c4 00", Form::Bin8, Kind::Bytes, "byte array"},
      {"c4 02 61 62", Form::Bin8, Kind::Bytes, "byte array"},
      {"c5 00 01 00", Form::Bin16, Kind::Bytes, "byte array"},
      {"c6 00 00 00 01 ff", Form::Bin32, Kind::Bytes, "byte array"},
      {"90", Form::FixArray, Kind::Array, "sequence"},
      {"92 01 02", Form::FixArray, Kind::Array, "sequence"},
      {"dc 00 01 c0", Form::Array16, Kind::Array, "sequence"},
      {"dd 00 00 00 00", Form::Array32, Kind::Array, "sequence"},
      {"80", Form::FixMap, Kind::Map, "map"},
      {"81 a1 61 01", Form::FixMap, Kind::Map, "map"},
      {"de 00 01 01 02", Form::Map16, Kind::Map, "map"},
      {"df 00 00 00 00", Form::Map32, Kind::Map, "map"},
      {"d4 05 aa", Form::FixExt1, Kind::Ext, "newtype struct"},
      {"d5 05 aa bb", Form::FixExt2, Kind::Ext, "newtype struct"},
      {"d6 05 00 00 00 00", Form::FixExt4, Kind::Ext, "newtype struct"},
      {"d7 05 00 00 00 00 00 00 00 00", Form::FixExt8, Kind::Ext, "newtype struct"},
      {"d8 ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", Form::FixExt16, Kind::Ext, "newtype struct"},
      {"c7 00 05", Form::Ext8, Kind::Ext, "newtype struct"},
      {"c8 00 01 05 aa", Form::Ext16, Kind::Ext, "newtype struct"},
      {"c9 00 00 00 02 80 aa bb", Form::Ext32, Kind::Ext, "newtype struct"},
  };
}

TEST(MsgpackDecode, EveryFormKeepsItsWidthClassAndDescription) {
  for (const FormCase& c : form_cases()) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = hex(c.bytes);
    auto node = decode_all(bytes);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->kind(), c.kind);
    EXPECT_EQ(describe(*node), c.description);

    // The same value met in direct reading: same kind and text, with the
    // position behind the value (behind the count for arrays and maps).
    Cursor cur(bytes);
    // Peeking comes before next(), which moves the cursor past the marker.
    ASSERT_EQ(cur.peek_form(), c.form);
    auto item = cur.next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->form(), c.form);
    EXPECT_EQ(item->kind(), c.kind);
    // The cast matters where char is signed: a first byte of c0 would otherwise compare as a
    // negative number.
    EXPECT_EQ(item->marker(), static_cast<std::uint8_t>(bytes[0]));
    EXPECT_EQ(describe(*item), c.description);
    // For arrays and maps next() stops behind the count with the elements still unread, so the
    // cursor need not be at the end, and to_node refuses such an item.
    if (c.kind != Kind::Array && c.kind != Kind::Map) {
      EXPECT_TRUE(cur.at_end());
      EXPECT_EQ(to_node(*item), *node);
    }
  }
}

TEST(MsgpackDecode, PayloadsOfStringsBytesAndExtensions) {
  auto s = decode_all(hex("d9 03 61 62 63"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as_string(), "abc");

  auto bin = decode_all(hex("c4 03 61 00 ff"));
  ASSERT_TRUE(bin);
  // The s suffix keeps the zero byte inside the expected text; as a plain C string it would end
  // after "a".
  EXPECT_EQ(bin->as_bytes(), "a\0\xff"s);
  EXPECT_FALSE(bin->bytes_from_str());

  auto bad_str = decode_all(hex("a2 61 ff"));
  ASSERT_TRUE(bad_str);
  EXPECT_EQ(bad_str->as_bytes(), "a\xff");
  EXPECT_TRUE(bad_str->bytes_from_str());
  // Both nodes hold the bytes 61 ff, but one came from a string form and the other from a bin
  // form, and equality takes that origin into account.
  EXPECT_NE(*bad_str, *decode_all(hex("c4 02 61 ff")));

  auto ext = decode_all(hex("c7 02 fe 01 02"));
  ASSERT_TRUE(ext);
  // The type byte is signed, so fe reads as -2. It follows the length byte 02 and is not counted
  // in it.
  EXPECT_EQ(ext->ext_type(), -2);
  EXPECT_EQ(ext->ext_data(), "\x01\x02");
  auto fixext = decode_all(hex("d5 7f 01 02"));
  ASSERT_TRUE(fixext);
  EXPECT_EQ(fixext->ext_type(), 127);
  EXPECT_EQ(fixext->ext_data(), "\x01\x02");

  auto f = decode_all(hex("ca 3f c0 00 00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->as_f64(), 1.5);
}

TEST(MsgpackDecode, NestedDocumentKeepsOrderDuplicatesAndKeyForms) {
  // {"a": [1, -1, 256], 0: nil, "a": true, [1]: {}, uint16 7: ext(-1, "x"), bin "k": "v"}
  std::string bytes = hex(
      "86 a1 61 93 01 ff cd 01 00"
      " 00 c0"
      " a1 61 c3"
      " 91 01 80"
      " cd 00 07 d4 ff 78"
      " c4 01 6b a1 76");
  auto got = decode_all(bytes);
  ASSERT_TRUE(got);

  // The entries stand in document order, with "a" twice. A map that sorted its keys or merged
  // duplicates would not equal this one.
  std::vector<MapEntry> entries;
  entries.push_back({Node::string("a"), Node::array(nodes(Node::u8(1), Node::i8(-1), Node::u16(256)))});
  entries.push_back({Node::u8(0), Node::unit()});
  entries.push_back({Node::string("a"), Node::boolean(true)});
  entries.push_back({Node::array(nodes(Node::u8(1))), Node::map({})});
  entries.push_back({Node::u16(7), Node::ext(-1, "x")});
  entries.push_back({Node::bytes("k"), Node::string("v")});
  Node want = Node::map(std::move(entries));
  EXPECT_EQ(*got, want);

  // Width classes make different nodes: the same map with 256 as a u32 differs.
  std::string wider = bytes;
  // Swaps the three bytes of the uint16 for the five bytes of a uint32 with the same value 256. No
  // count changes, since an array announces elements and not bytes.
  wider.replace(wider.find(hex("cd 01 00")), 3, hex("ce 00 00 01 00"));
  auto other = decode_all(wider);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, want);
}

TEST(MsgpackDecode, LeavesThePositionBehindTheValue) {
  std::string bytes = hex("2a 92 a1 61 c0 c3");
  // Decoding starts inside the buffer, behind the 2a. The array takes the four bytes 92 a1 61 c0,
  // so the position ends at 1 + 4 = 5 and the final c3 stays unread.
  std::size_t pos = 1;
  auto node = decode(bytes, pos);
  ASSERT_TRUE(node);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(node->as_array().size(), 2u);
}

// ---- failures --------------------------------------------------------

TEST(MsgpackDecode, TruncationAtEveryCutPoint) {
  // {"k": [uint16 300, str8 "xyz", {bin "b": ext 8}, 1.5, -3], "m": {}}
  std::string doc = hex(
      "82 a1 6b 95 cd 01 2c d9 03 78 79 7a 81 c4 01 62 c7 02 01 aa bb"
      " cb 3f f8 00 00 00 00 00 00 fd a1 6d 80");
  {
    // The whole document has to pass first; otherwise a malformed one could make the failures
    // below look right.
    auto full = decode_all(doc);
    ASSERT_TRUE(full);
    std::size_t pos = 0;
    ASSERT_TRUE(skip_value(doc, pos));
    EXPECT_EQ(pos, doc.size());
  }
  // Runs from the empty prefix to one that lacks only the last byte. That byte is the empty map
  // belonging to key "m", so even the longest prefix is incomplete.
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string_view prefix(doc.data(), cut);
    std::size_t pos = 0;
    auto r = decode(prefix, pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Truncated);
    // A failed decode leaves the position untouched, which is also what lets skip_value start from
    // the same variable.
    EXPECT_EQ(pos, 0u);
    auto s = skip_value(prefix, pos);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::Truncated);
    EXPECT_EQ(pos, 0u);
  }
}

TEST(MsgpackDecode, ReservedMarkerIsAnError) {
  // The reserved byte stands in turn as the whole document, a later array element, a map key, a
  // map value and a doubly nested element. In each case the bytes before it are valid, so it is
  // the first thing that can fail.
  for (const char* h : {"c1", "92 01 c1", "81 c1 01", "81 01 c1", "91 91 c1"}) {
    SCOPED_TRACE(h);
    std::string bytes = hex(h);
    std::size_t pos = 0;
    auto r = decode(bytes, pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::ReservedMarker);
    // Starts at 0 again only because the failed decode did not move pos.
    auto s = skip_value(bytes, pos);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::ReservedMarker);
  }
  std::string reserved = hex("c1");
  Cursor cur(reserved);
  // peek_marker returns the raw byte without judging it; the error appears once a form is asked
  // for.
  EXPECT_EQ(cur.peek_marker(), 0xc1);
  EXPECT_EQ(cur.peek_form().error(), Error::ReservedMarker);
  EXPECT_EQ(cur.next().error(), Error::ReservedMarker);
  EXPECT_EQ(cur.position(), 0u);
}

TEST(MsgpackDecode, HugeDeclaredCountsFailAsTruncated) {
  // Counts and lengths of 2^32-1 with a few bytes behind them: nothing is
  // reserved for the count, the bytes simply run out.
  for (const char* h : {"dd ff ff ff ff 01 02 03", "df ff ff ff ff 01 02 03", "dc ff ff c0", "de ff ff 01",
                        "db ff ff ff ff 61", "c6 ff ff ff ff 00", "c9 ff ff ff ff 01 00", "91 dd ff ff ff ff c0"}) {
    SCOPED_TRACE(h);
    std::string bytes = hex(h);
    std::size_t pos = 0;
    // The last case puts the huge count inside a valid one-element array, so the error has to come
    // back up through the outer level.
    auto r = decode(bytes, pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Truncated);
    auto s = skip_value(bytes, pos);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::Truncated);
  }
}

TEST(MsgpackDecode, NestingBeyondTheLimitIsAnErrorNotACrash) {
  // Repeats the opening bytes depth times and adds one leaf. With "81 00" every level is a map
  // whose key 0 holds the next level as its value; with "81" alone the next level is the key
  // itself.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view leaf) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s.append(open);
    s.append(leaf);
    return s;
  };
  // Far more levels than recursion without a limit could be trusted to survive. The failed decode
  // leaves pos at 0, so the skip below runs over the same bytes from the start.
  std::string deep = nested(100000, hex("91"), hex("c0"));
  std::size_t pos = 0;
  auto r = decode(deep, pos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::TooDeep);
  // Skipping keeps no stack, so it has no such limit.
  ASSERT_TRUE(skip_value(deep, pos));
  EXPECT_EQ(pos, deep.size());

  // The limit counts containers, not the scalar inside them. kMaxDepth arrays around a nil pass,
  // and so do kMaxDepth - 1 arrays around an empty one, while kMaxDepth arrays around an empty one
  // are one container too many.
  EXPECT_TRUE(decode_all(nested(kMaxDepth, hex("91"), hex("c0"))));
  EXPECT_TRUE(decode_all(nested(kMaxDepth - 1, hex("91"), hex("90"))));
  EXPECT_EQ(decode_all(nested(kMaxDepth, hex("91"), hex("90"))).error(), Error::TooDeep);
  // Through map values and map keys alike.
  EXPECT_TRUE(decode_all(nested(kMaxDepth, hex("81 00"), hex("c0"))));
  EXPECT_EQ(decode_all(nested(kMaxDepth + 1, hex("81 00"), hex("c0"))).error(), Error::TooDeep);
  // These maps never receive their values, so the document is also incomplete. The error is still
  // TooDeep, because the limit is reached long before the bytes run out.
  EXPECT_EQ(decode_all(nested(100000, hex("81"), hex("c0"))).error(), Error::TooDeep);
}

TEST(MsgpackDecode, ArbitraryBytesDecodeAndSkipAlike) {
  // Decoding and skipping read the same markers in the same order, so on
  // any bytes they agree on the end position or the first error.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // A xorshift generator with a fixed start, so each run tests the same inputs and a failure can
  // be repeated. The start must not be 0, since shifting and xoring 0 gives 0 forever.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 23. That also bounds the nesting, which matters because only decode
    // has a depth limit: deeper input could make it fail where skip_value succeeds.
    std::string bytes(next() % 24, '\0');
    for (char& c : bytes) {
      auto v = next();
      // Favour containers and small lengths so nesting actually happens.
      c = static_cast<char>(v % 3 == 0 ? 0x90 | (v >> 8) % 4 : v % 3 == 1 ? 0x80 | (v >> 8) % 3 : (v >> 8));
    }
    std::size_t dpos = 0, spos = 0;
    auto d = decode(bytes, dpos);
    auto s = skip_value(bytes, spos);
    ASSERT_EQ(d.has_value(), s.has_value());
    if (d) {
      // Positions are compared only on success; after a failure the two readers must name the same
      // error.
      EXPECT_EQ(dpos, spos);
    } else {
      EXPECT_EQ(d.error(), s.error());
    }
  }
}

TEST(MsgpackDecode, ErrorMessagesAreDistinct) {
  EXPECT_NE(error_message(Error::Truncated), error_message(Error::ReservedMarker));
  EXPECT_NE(error_message(Error::ReservedMarker), error_message(Error::TooDeep));
  EXPECT_FALSE(error_message(Error::Truncated).empty());
}

// ---- skipping and direct reading -------------------------------------

TEST(MsgpackSkip, StepsOverNestedMapsWhole) {
  // {"a": {"b": [1, {"c": nil}], bin: ext}, "z": str16 "q"} then 42
  std::string bytes = hex(
      "82 a1 61 82 a1 62 92 01 81 a1 63 c0 c4 01 00 d6 01 00 00 00 00"
      " a1 7a da 00 01 71 2a");
  Cursor cur(bytes);
  ASSERT_TRUE(cur.skip());
  // Skipping the outer map passes everything nested in it and stops at the last byte, the 2a that
  // holds 42.
  EXPECT_EQ(cur.position(), bytes.size() - 1);
  auto tail = cur.next();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->as_unsigned(), 42u);
  EXPECT_TRUE(cur.at_end());

  // Inside a map read directly: skip the value of the first key only.
  cur.seek(0);
  auto map = cur.next();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->length(), 2u);
  ASSERT_EQ(cur.next()->as_string(), "a");
  // Steps over the inner map that belongs to "a", including its nested map and ext, so the next
  // read lands on the second key and not inside the value.
  ASSERT_TRUE(cur.skip());
  EXPECT_EQ(cur.next()->as_string(), "z");
  EXPECT_EQ(cur.next()->as_string(), "q");
}

TEST(MsgpackCursor, WalksADocumentValueByValue) {
  // {"a": uint16 1, "b": [true, str "\xff\xfe", {"k": -1}]} 7
  std::string bytes = hex("82 a1 61 cd 00 01 a1 62 93 c3 a2 ff fe 81 a1 6b ff 07");
  Cursor cur(bytes);
  auto m = cur.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind(), Kind::Map);
  EXPECT_EQ(m->length(), 2u);
  // Only the marker 82 is consumed, because a fixmap carries its count in that byte.
  EXPECT_EQ(cur.position(), 1u);

  EXPECT_EQ(cur.next()->as_string(), "a");
  auto one = cur.next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->form(), Form::Uint16);
  EXPECT_EQ(one->kind(), Kind::U16);
  EXPECT_EQ(one->as_unsigned(), 1u);
  // to_u64 gives an optional, while as_unsigned gives the number directly.
  EXPECT_EQ(one->to_u64(), 1u);

  EXPECT_EQ(cur.next()->as_string(), "b");
  auto arr = cur.next();
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->form(), Form::FixArray);
  EXPECT_EQ(arr->length(), 3u);

  EXPECT_TRUE(cur.next()->as_bool());

  // Peeking consumes nothing.
  std::size_t before = cur.position();
  EXPECT_EQ(cur.peek_marker(), 0xa2);
  EXPECT_EQ(cur.peek_form(), Form::FixStr);
  EXPECT_EQ(cur.position(), before);

  auto bad = cur.next();
  ASSERT_TRUE(bad);
  // The form still says string although the kind has become Bytes: form reflects the marker, kind
  // reflects what the payload turned out to be.
  EXPECT_EQ(bad->form(), Form::FixStr);
  EXPECT_EQ(bad->kind(), Kind::Bytes);
  EXPECT_TRUE(bad->bytes_from_str());
  EXPECT_EQ(bad->as_bytes(), "\xff\xfe");
  EXPECT_EQ(bad->data(), "\xff\xfe");
  EXPECT_EQ(bad->length(), 2u);
  EXPECT_EQ(describe(*bad), "byte array");
  // ff can start no UTF-8 sequence, so one byte at index 0 is reported and the fe behind it is not
  // reached.
  EXPECT_EQ(invalid_utf8_string(bad->as_bytes()),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");

  // The last element buffered whole, the cursor behind it.
  auto sub = cur.read_node();
  ASSERT_TRUE(sub);
  std::vector<MapEntry> entries;
  entries.push_back({Node::string("k"), Node::i8(-1)});
  EXPECT_EQ(*sub, Node::map(std::move(entries)));
  EXPECT_EQ(cur.position(), bytes.size() - 1);
  EXPECT_EQ(cur.next()->as_unsigned(), 7u);
  EXPECT_TRUE(cur.at_end());
  // Reading or peeking at the end is an ordinary Truncated error, not an exception.
  EXPECT_EQ(cur.next().error(), Error::Truncated);
  EXPECT_EQ(cur.peek_marker().error(), Error::Truncated);
}

TEST(MsgpackCursor, IntegerValuesAcrossWidthAndSign) {
  struct Case {
    const char* bytes;
    // An empty optional means that the value does not fit the type or is no integer. The
    // conversion goes by value and not by signedness of the form: int8 5 fits both, int8 -5 only
    // the signed type, and 2^64 - 1 only the unsigned one. A float is refused even when it holds a
    // whole number, as the 1.0 in the last case does.
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"05", 5, 5},
      {"d0 05", 5, 5},
      {"d0 fb", std::nullopt, -5},
      {"cf ff ff ff ff ff ff ff ff", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"cf 7f ff ff ff ff ff ff ff", 9223372036854775807ull, 9223372036854775807ll},
      {"d3 80 00 00 00 00 00 00 00", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"c0", std::nullopt, std::nullopt},
      {"ca 3f 80 00 00", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = hex(c.bytes);
    Cursor cur(bytes);
    auto item = cur.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->to_u64(), c.u64);
    EXPECT_EQ(item->to_i64(), c.i64);
    auto node = decode_all(bytes);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->to_u64(), c.u64);
    EXPECT_EQ(node->to_i64(), c.i64);
  }
}

TEST(MsgpackCursor, RawBigEndianPayloads) {
  std::string bytes = hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11");
  Cursor cur(bytes);
  // These reads take plain big-endian numbers with no marker in front. They use 1 + 2 + 4 + 8 = 15
  // of the 17 bytes, which leaves the two checked below.
  EXPECT_EQ(cur.read_u8(), 0x01);
  EXPECT_EQ(cur.read_u16(), 0x0203);
  EXPECT_EQ(cur.read_u32(), 0x04050607u);
  EXPECT_EQ(cur.read_u64(), 0x08090a0b0c0d0e0full);
  EXPECT_EQ(cur.remaining(), 2u);
  // Neither failed read may consume the two bytes that remain; read_bytes(2) still has to find
  // them afterwards.
  EXPECT_EQ(cur.read_u32().error(), Error::Truncated);
  EXPECT_EQ(cur.read_bytes(3).error(), Error::Truncated);
  EXPECT_EQ(cur.position(), 15u);
  EXPECT_EQ(cur.read_bytes(2), "\x10\x11");
  EXPECT_EQ(cur.read_u8().error(), Error::Truncated);
  // A seek past the end is treated as a programming error and throws, unlike running out of input
  // while reading.
  EXPECT_THROW(cur.seek(bytes.size() + 1), InternalFault);
}

TEST(MsgpackCursor, EveryMarkerHasAFormAndReads) {
  // Each marker followed by zeros (lengths and counts of 0) reads as one item.
  for (int m = 0; m < 256; ++m) {
    SCOPED_TRACE(m);
    auto form = form_of(static_cast<std::uint8_t>(m));
    if (m == 0xc1) {
      EXPECT_FALSE(form);
      continue;
    }
    ASSERT_TRUE(form);
    // 40 bytes are enough for the longest payload that a marker alone can demand, the 31 bytes of
    // the fixstr bf. The larger string, bin and ext forms read their length from the zeros and so
    // have none.
    std::string bytes(40, '\0');
    bytes[0] = static_cast<char>(m);
    Cursor cur(bytes);
    auto item = cur.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->form(), *form);
  }
}

// The same value whichever way it was read.
void expect_same_item(const Item& a, const Item& b) {
  EXPECT_EQ(a.marker(), b.marker());
  // The branches below are chosen from a alone, so b must have the same form and kind before its
  // accessors are called.
  ASSERT_EQ(a.form(), b.form());
  ASSERT_EQ(a.kind(), b.kind());
  const Form f = a.form();
  // The test goes by form, not kind, so a string with invalid UTF-8 still has its payload
  // compared. Arrays and maps join only for the length, which counts their elements or entries.
  if (is_str(f) || is_bin(f) || is_ext(f)) {
    EXPECT_EQ(a.data(), b.data());
  }
  if (is_str(f) || is_bin(f) || is_ext(f) || is_array(f) || is_map(f)) {
    EXPECT_EQ(a.length(), b.length());
  }
  if (a.is_integer()) {
    EXPECT_EQ(a.to_u64(), b.to_u64());
    EXPECT_EQ(a.to_i64(), b.to_i64());
  }
  if (a.kind() == Kind::Bool) {
    EXPECT_EQ(a.as_bool(), b.as_bool());
  }
}

TEST(MsgpackCursor, ItemsReadInPlaceMatchReadItem) {
  // Every marker before a tail that fills any payload, then the short
  // strings the readers meet most: valid, invalid UTF-8, cut short.
  std::vector<std::string> inputs;
  for (int m = 0; m < 256; ++m) {
    // The fix forms find their whole payload in the tail. Forms with a length field read the
    // letters as the length: d9 takes 'a' as 97 with only 39 bytes left, so such markers compare
    // the failing path of both readers.
    if (m != 0xc1) inputs.push_back(std::string(1, static_cast<char>(m)) + std::string(40, 'a'));
  }
  // "a2 e2 82" ends inside a UTF-8 sequence though the string itself is complete, while "a4 61 62"
  // announces four bytes and has two. "9f" and "8f" succeed without any elements, since only the
  // count is read.
  for (const char* h : {"a3 61 62 63", "a2 c3 a9", "a1 ff", "a2 e2 82", "a4 61 62", "a0", "9f", "8f", "7f", "80"}) {
    inputs.push_back(hex(h));
  }
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(::testing::PrintToString(bytes.substr(0, 4)));
    for (bool check : {true, false}) {
      std::size_t pos = 0;
      // read_item is the reference. Both readers get the same flag, so they are compared with it
      // on and off.
      Result<Item> expected = read_item(bytes, pos, check);
      Cursor cur(bytes);
      Item item;
      Result<void> got = cur.next(item, check);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!got) {
        EXPECT_EQ(got.error(), expected.error());
        // After a failure there is no item to compare, but the cursor must not have moved.
        EXPECT_EQ(cur.position(), 0u);
        continue;
      }
      EXPECT_EQ(cur.position(), pos);
      expect_same_item(item, *expected);
    }
  }
}

// Runs of every length the comparison treats apart (one byte, two words of
// 2, 4 and 8 bytes that may overlap, longer), matched whole or not at all.
TEST(MsgpackCursor, TakesARunOnlyWhole) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto take = [](std::string_view bytes, std::size_t at, auto run) {
    Cursor cur(bytes, at);
    const bool taken = cur.take(run);
    // Checked on each call: a match moves the cursor by the full run, and a mismatch moves it not
    // at all.
    EXPECT_EQ(cur.position(), taken ? at + run.size() : at);
    return taken;
  };
  // A template lambda because the run is a std::array, whose length has to be known at compile
  // time.
  auto check = [&]<std::size_t N>() {
    SCOPED_TRACE(N);
    std::array<char, N> run{};
    for (std::size_t k = 0; k < N; ++k) run[k] = text[3 + k];
    EXPECT_TRUE(take(text, 3, run));
    // Starting one byte earlier meets 'c' where the run begins with 'd', so the attempt must fail
    // even though the run follows directly.
    EXPECT_FALSE(take(text, 2, run));
    // Bytes that end inside the run.
    EXPECT_FALSE(take(std::string_view(text).substr(0, 3 + N - 1), 3, run));
    // The input ends exactly with the run, the shortest input that may still match.
    EXPECT_TRUE(take(std::string_view(text).substr(0, 3 + N), 3, run));
    // One byte off anywhere in the run.
    for (std::size_t k = 0; k < N; ++k) {
      std::string changed = text;
      // Flipping the lowest bit always changes the character. Doing it at each position in turn
      // shows that no byte of the run goes uncompared, wherever the word-sized comparisons
      // overlap.
      changed[3 + k] ^= 0x01;
      EXPECT_FALSE(take(changed, 3, run)) << "byte " << k;
    }
  };
  // The sequence yields 0 to 19 and N + 1 shifts it to lengths 1 to 20; an empty run is not tried.
  [&]<std::size_t... N>(std::index_sequence<N...>) { (check.template operator()<N + 1>(), ...); }(
      std::make_index_sequence<20>());
}

TEST(MsgpackCursor, TakesUnsignedIntegersOfAnyWidthAndNothingElse) {
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> value;  // nullopt: not taken
  };
  const std::vector<Case> cases = {
      {"00", 0},
      {"7f", 127},
      {"cc 80", 128},
      {"cc ff", 255},
      {"cd 01 00", 256},
      {"ce 00 01 00 00", 65536},
      {"cf ff ff ff ff ff ff ff ff", std::numeric_limits<std::uint64_t>::max()},
      {"ff", std::nullopt},                 // negative fixint
      {"d0 05", std::nullopt},              // int8, even of a value >= 0
      {"d3 00 00 00 00 00 00 00 05", std::nullopt},
      {"ca 3f c0 00 00", std::nullopt},     // float
      {"c0", std::nullopt},
      {"a1 31", std::nullopt},
      {"cd 01", std::nullopt},              // cut short
      {"cf 00 00 00 00 00 00 00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = hex(c.bytes);
    Cursor cur(bytes);
    // An arbitrary mark that none of the cases decode to, so the test can tell that a refused read
    // left the output alone.
    std::uint64_t v = 12345;
    // A refusal is a plain false, whether the value has another type, is cut short or is absent.
    // Signed forms are refused by marker, so int8 5 is not taken although to_u64 would accept it.
    const bool taken = cur.take_unsigned(v);
    ASSERT_EQ(taken, c.value.has_value());
    if (taken) {
      EXPECT_EQ(v, *c.value);
      EXPECT_EQ(cur.position(), bytes.size());
    } else {
      EXPECT_EQ(v, 12345u);
      EXPECT_EQ(cur.position(), 0u);
    }
  }
}

TEST(MsgpackCursor, PassStaysWithinTheBytes) {
  const std::string bytes = hex("01 02 03");
  Cursor cur(bytes);
  cur.pass(2);
  EXPECT_EQ(cur.position(), 2u);
  cur.pass(1);
  EXPECT_TRUE(cur.at_end());
  // Passing zero bytes is allowed at the very end; one byte more throws.
  cur.pass(0);
  EXPECT_THROW(cur.pass(1), InternalFault);
}

TEST(MsgpackCursor, AsciiOnlyAtEveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 24; ++n) {
    SCOPED_TRACE(n);
    // Bytes around the text must not count.
    std::string bytes = "\xff" + std::string(n, 'a') + "\xff";
    EXPECT_TRUE(ascii_only(bytes.data() + 1, n));
    for (std::size_t k = 0; k < n; ++k) {
      std::string high = bytes;
      // 0x80 is the smallest byte outside ASCII, with only the top bit set, and it is placed at
      // each position in turn.
      high[1 + k] = static_cast<char>(0x80);
      EXPECT_FALSE(ascii_only(high.data() + 1, n)) << "byte " << k;
    }
  }
}

TEST(MsgpackSkip, CountsOfValuesInARow) {
  // [1, {"a": [2]}, "xy"] then nil: the three elements, then one more.
  const std::string doc = hex("93 01 81 a1 61 91 02 a2 78 79 c0");
  // Starts behind the array marker, so the three elements lie in a row as separate values. They
  // take 1 + 5 + 3 bytes, which puts the nil at index 10.
  std::size_t one_by_one = 1;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(skip_value(doc, one_by_one));
  std::size_t at_once = 1;
  ASSERT_TRUE(skip_values(doc, at_once, 3));
  EXPECT_EQ(at_once, one_by_one);
  EXPECT_EQ(doc[at_once], '\xc0');
  std::size_t none = 1;
  ASSERT_TRUE(skip_values(doc, none, 0));
  EXPECT_EQ(none, 1u);
  // Owing more values than the bytes hold leaves the position where it was.
  std::size_t too_many = 1;
  // Four values follow the marker, the three elements and the nil. Asking for five runs out after
  // real progress, and that progress must be undone.
  auto r = skip_values(doc, too_many, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Truncated);
  EXPECT_EQ(too_many, 1u);
  Cursor cur(doc, 1);
  ASSERT_TRUE(cur.skip(4));
  EXPECT_TRUE(cur.at_end());
}

// ---- texts -----------------------------------------------------------

TEST(MsgpackDescribe, MarkerNames) {
  // Fix forms carry their count in the marker, so it can be named from one byte: the low five bits
  // for strings (bf is 31), the low four for arrays and maps (9f is 15). The other forms keep
  // their length in later bytes, so the name shows none.
  const std::pair<const char*, const char*> cases[] = {
      {"a3", "FixStr(3)"}, {"a0", "FixStr(0)"},    {"bf", "FixStr(31)"},  {"d9", "Str8"},      {"da", "Str16"},
      {"db", "Str32"},     {"c4", "Bin8"},         {"c5", "Bin16"},       {"c6", "Bin32"},     {"90", "FixArray(0)"},
      {"92", "FixArray(2)"}, {"9f", "FixArray(15)"}, {"dc", "Array16"},   {"dd", "Array32"},   {"80", "FixMap(0)"},
      {"83", "FixMap(3)"}, {"de", "Map16"},        {"df", "Map32"},       {"d4", "FixExt1"},   {"d5", "FixExt2"},
      {"d6", "FixExt4"},   {"d7", "FixExt8"},      {"d8", "FixExt16"},    {"c7", "Ext8"},      {"c8", "Ext16"},
      {"c9", "Ext32"},
  };
  for (auto [h, name] : cases) {
    EXPECT_EQ(marker_name(static_cast<std::uint8_t>(hex(h)[0])), name) << h;
  }
  EXPECT_EQ(wrong_marker(0xa3), "wrong msgpack marker FixStr(3)");
  EXPECT_EQ(wrong_marker(0xc9), "wrong msgpack marker Ext32");
}

TEST(MsgpackDescribe, FloatTexts) {
  // The text never uses an exponent, however long it gets, and a finite value keeps at least one
  // digit after the point. Zero keeps its sign, but NaN loses it.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.0, "-2.0"},
      {123.456, "123.456"},
      {1e16, "10000000000000000.0"},
      {1e-7, "0.0000001"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(float_text(v), text) << text;
  // The largest double has 309 digits before the point, and ".0" adds two characters.
  EXPECT_EQ(float_text(std::numeric_limits<double>::max()).size(), 309u + 2u);
}

TEST(MsgpackDescribe, Quoting) {
  // The expected texts are raw strings, so their backslashes are literal output. Controls, spaces
  // other than the plain one, invisible formatting characters and private-use characters are
  // escaped in hex without leading zeros, while visible text such as accents or emoji passes
  // through. Ranges are probed at their edges: U+200F is escaped and U+2010 is not. An invalid
  // byte becomes the replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f", R"("\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"\u009f", R"("\u{9f}")"},
      {"\u00a0", R"("\u{a0}")"},
      {"\u00ad", R"("\u{ad}")"},
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
      {"\u061c", R"("\u{61c}")"},
      {"\u1680", R"("\u{1680}")"},
      {"\u180e", R"("\u{180e}")"},
      {"\u2000", R"("\u{2000}")"},
      {"\u200a", R"("\u{200a}")"},
      {"\u200b", R"("\u{200b}")"},
      {"\u200f", R"("\u{200f}")"},
      {"\u2010", "\"\u2010\""},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u202a\u202e", R"("\u{202a}\u{202e}")"},
      {"\u202f", R"("\u{202f}")"},
      {"\u205f", R"("\u{205f}")"},
      {"\u2060\u2064", R"("\u{2060}\u{2064}")"},
      {"\u2066\u206f", R"("\u{2066}\u{206f}")"},
      {"\u3000", R"("\u{3000}")"},
      {"\ufeff", R"("\u{feff}")"},
      {"\ufff9\ufffb", R"("\u{fff9}\u{fffb}")"},
      {"\ufffc", "\"\ufffc\""},
      {"\ue000\uf8ff", R"("\u{e000}\u{f8ff}")"},
      {"\U000f0000\U0010fffd", R"("\u{f0000}\u{10fffd}")"},
      {"\U0001f600 \u65e5\u672c", "\"\U0001f600 \u65e5\u672c\""},
      {"a\xff", "\"a\ufffd\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out) << out;
}

TEST(MsgpackDescribe, NameListsAndTemplates) {
  using V = std::vector<std::string_view>;
  // The wording depends on the number of names: none gives an empty text, two are joined with
  // "or", and three or more get the "one of" prefix. unknown_variant and unknown_field below show
  // the same lists inside full messages.
  EXPECT_EQ(name_list(V{}), "");
  EXPECT_EQ(name_list(V{"a"}), "`a`");
  EXPECT_EQ(name_list(V{"a", "b"}), "`a` or `b`");
  EXPECT_EQ(name_list(V{"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("select", V{"Select", "Insert", "Update"}),
            "unknown variant `select`, expected one of `Select`, `Insert`, `Update`");
  EXPECT_EQ(unknown_field("x", V{"kind", "span"}), "unknown field `x`, expected `kind` or `span`");
  EXPECT_EQ(invalid_type("integer `5`", "struct Span"), "invalid type: integer `5`, expected struct Span");
  EXPECT_EQ(invalid_value("integer `28`", "variant index 0 <= i < 28"),
            "invalid value: integer `28`, expected variant index 0 <= i < 28");
  // The helpers nest: with_elements and elements_in_sequence build the expected part and
  // invalid_length wraps it. Only a count of 1 takes the singular, so 0 gives "0 elements".
  EXPECT_EQ(invalid_length(1, with_elements("struct Statement", 2)),
            "invalid length 1, expected struct Statement with 2 elements");
  EXPECT_EQ(with_elements("struct variant StatementKind::Savepoint", 1),
            "struct variant StatementKind::Savepoint with 1 element");
  EXPECT_EQ(invalid_length(3, elements_in_sequence(2)), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
  EXPECT_EQ(array_length_mismatch(2), "array had incorrect length, expected 2");
  EXPECT_EQ(missing_field("variant"), "missing field `variant`");
  EXPECT_EQ(duplicate_field("kind"), "duplicate field `kind`");
  EXPECT_EQ(describe_signed(-5), "integer `-5`");
  // This number is beyond the signed 64-bit range, so it needs the unsigned variant.
  EXPECT_EQ(describe_unsigned(18446744073709551615ull), "integer `18446744073709551615`");
}

TEST(MsgpackUtf8, ErrorTable) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  auto invalid = [](std::size_t index, std::size_t length) { return Utf8Error{index, length}; };
  // Length 0 marks input that ends inside a sequence which more bytes could still complete; a real
  // error has a length of at least 1.
  auto incomplete = [](std::size_t index) { return Utf8Error{index, 0}; };
  // The length counts the bytes that formed a valid beginning, not the size the sequence should
  // have had. In "ab\xe2\x82\x28" the e2 82 is a good start and 28 breaks it, so the error is at
  // index 2 with length 2. A second byte outside the range its lead byte allows gives length 1: e0
  // 9f would be overlong, ed a0 a surrogate, and f4 90 lies above U+10FFFF. The longer ASCII
  // prefixes check that the index stays right after whole words have been stepped over.
  const Case cases[] = {
      {"", std::nullopt},
      {"ascii only, longer than a word", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", std::nullopt},
      {"\xf0\x90\x80\x80\xf1\x80\x80\x80\xf4\x8f\xbf\xbf", std::nullopt},
      // Lead bytes that start nothing.
      {"\x80", invalid(0, 1)},
      {"a\xbf", invalid(1, 1)},
      {"\xc0\x80", invalid(0, 1)},
      {"\xc1\xbf", invalid(0, 1)},
      {"\xf5\x80\x80\x80", invalid(0, 1)},
      {"\xff", invalid(0, 1)},
      // A wrong second byte, by lead byte.
      {"\xc3\x28", invalid(0, 1)},
      {"\xe0\x9f\x80", invalid(0, 1)},
      {"\xe1\xc0\x80", invalid(0, 1)},
      {"\xed\xa0\x80", invalid(0, 1)},
      {"\xee\x7f\x80", invalid(0, 1)},
      {"\xf0\x8f\xbf\xbf", invalid(0, 1)},
      {"\xf3\xc0\x80\x80", invalid(0, 1)},
      {"\xf4\x90\x80\x80", invalid(0, 1)},
      {"\xe2\x28\xac", invalid(0, 1)},
      // A wrong third and fourth byte.
      {"ab\xe2\x82\x28", invalid(2, 2)},
      {"\xf0\x9f\x28\x80", invalid(0, 2)},
      {"\xf0\x9f\x98\x28", invalid(0, 3)},
      // The bytes end inside a sequence.
      {"\xc3", incomplete(0)},
      {"ab\xe2\x82", incomplete(2)},
      {"\xe2", incomplete(0)},
      {"\xf0", incomplete(0)},
      {"\xf0\x9f\x98", incomplete(0)},
      {"01234567\xc3", incomplete(8)},
      // Past a run of ASCII words.
      {"0123456789abcdef\x80", invalid(16, 1)},
      {"0123456789\xe2\x82\xac\xe2\x82", incomplete(13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(check_utf8(c.bytes), c.error);
    // The yes-or-no check has to agree with the detailed one on each case.
    EXPECT_EQ(is_utf8(c.bytes), !c.error.has_value());
  }
  EXPECT_EQ(utf8_error_text(invalid(3, 2)), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ(utf8_error_text(invalid(0, 1)), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_error_text(incomplete(7)), "incomplete utf-8 byte sequence from index 7");
  EXPECT_EQ(invalid_utf8_string("ab\xe2\x82"), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2");
}

TEST(MsgpackUtf8, LossyText) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xef\xbf\xbd";
  // Each error span becomes one replacement character, and reading resumes right behind it. For f0
  // 9f 98 28 the three good bytes become one mark and the "(" survives. For e0 80 80 the lead byte
  // fails alone and each 80 is then an error of its own, which makes three marks.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"S\xc3\xa9lect", "S\xc3\xa9lect"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xe2\x82\x28", fffd + "("},
      {"\xc3\x28", fffd + "("},
      {"\xe0\x80\x80", fffd + fffd + fffd},
      {"\xf0\x9f\x98\x28x", fffd + "(x"},
      {"\xf0\x9f\x98", fffd},
      {"ab\xc3", "ab" + fffd},
      {"\x80\x80", fffd + fffd},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

// ---- the node model --------------------------------------------------

TEST(MsgpackNode, AccessorsAndFactoriesCheckKinds) {
  // The factories check the range of the requested kind, and they check that its signedness fits:
  // I8 is refused by unsigned_int even for 1.
  EXPECT_THROW(Node::unsigned_int(Kind::U8, 256), InternalFault);
  EXPECT_THROW(Node::unsigned_int(Kind::I8, 1), InternalFault);
  EXPECT_THROW(Node::signed_int(Kind::I8, 128), InternalFault);
  EXPECT_THROW(Node::signed_int(Kind::I16, -32769), InternalFault);
  EXPECT_EQ(Node::signed_int(Kind::I16, -32768).as_signed(), -32768);
  // Accessors go by kind and do not convert, so even a 1 that would fit is refused. to_i64 is the
  // converting way.
  EXPECT_THROW(Node::u8(1).as_signed(), InternalFault);
  EXPECT_THROW(Node::string("a").as_bytes(), InternalFault);
  EXPECT_THROW(Node::unit().as_array(), InternalFault);
  // The item holds only the array's count and none of its elements, so it cannot become a node by
  // itself.
  EXPECT_THROW(to_node(*Cursor(hex("90")).next()), InternalFault);
  EXPECT_NE(Node::u8(1), Node::u16(1));
  EXPECT_NE(Node::u8(1), Node::i8(1));
  EXPECT_NE(Node::f32(1.5f), Node::f64(1.5));
  // Float equality differs here from the == of double, which calls 0.0 and -0.0 equal and NaN
  // unequal to itself. With this rule a decoded NaN can be compared with an expected one.
  EXPECT_NE(Node::f64(0.0), Node::f64(-0.0));
  EXPECT_EQ(Node::f64(std::numeric_limits<double>::quiet_NaN()), Node::f64(std::numeric_limits<double>::quiet_NaN()));
}

TEST(MsgpackNode, MovingSubtreesLeavesUnitBehind) {
  auto doc = decode_all(hex("81 a1 6b 92 a1 78 91 01"));
  ASSERT_TRUE(doc);
  Node value = std::move(doc->as_map()[0].value);
  // The moved-from node stays a valid unit value, so the map keeps its entry and can still be
  // read.
  EXPECT_TRUE(doc->as_map()[0].value.is_unit());
  ASSERT_TRUE(value.is_array());
  EXPECT_EQ(value.as_array()[0].as_string(), "x");
  // take_text hands out the string itself, where as_string only reads it.
  EXPECT_EQ(value.as_array()[0].take_text(), "x");
  // Assigning a subtree over its own ancestor keeps the subtree.
  value = std::move(value.as_array()[1]);
  // The source sat inside the array being replaced, so the assignment has to take it out before
  // the old contents are destroyed. What remains is the inner [1].
  EXPECT_EQ(value, Node::array(nodes(Node::u8(1))));
}

TEST(MsgpackNode, DeepTreesAreDroppedAndComparedWithoutRecursion) {
  // Builds from the inside out in a loop, so making the tree needs no recursion either.
  auto build = [](std::size_t depth, bool through_maps) {
    Node n = Node::u8(0);
    for (std::size_t i = 0; i < depth; ++i) {
      if (through_maps) {
        std::vector<MapEntry> e;
        // The subtree goes into the key on even steps and into the value on odd ones. Only the
        // chosen branch of each conditional runs, so n is moved exactly once per step.
        e.push_back({i % 2 == 0 ? std::move(n) : Node::u8(1), i % 2 == 0 ? Node::unit() : std::move(n)});
        n = Node::map(std::move(e));
      } else {
        n = Node::array(nodes(std::move(n)));
      }
    }
    return n;
  };
  {
    // At a million levels a recursive destructor or comparison would be likely to exhaust the
    // stack. The two trees are equal, so the comparison has to go all the way down before it can
    // answer.
    Node a = build(1'000'000, false);
    Node b = build(1'000'000, false);
    EXPECT_EQ(a, b);
    b = build(3, false);  // the deep tree assigned over is dropped too
    EXPECT_NE(a, b);
  }
  {
    // Maps need their own run because depth can lie in keys as well as values, and both have to be
    // handled without recursion.
    Node a = build(300'000, true);
    Node b = build(300'000, true);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace quivel_core::msgpack
