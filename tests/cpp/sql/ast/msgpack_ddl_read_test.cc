// Reading the DDL payloads back from MessagePack: data types, constraints,
// column definitions, the table, view, index, sequence and ALTER TABLE
// statements, and the continuous aggregate with its reduced query, from
// documents built by hand (with the exact message of every refusal) and
// from the parser library's own documents.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack/decode.h"
#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_builder.h"
#include "sql/ast/read_test_util.h"
#include "sql/ast/msgpack_engine.h"
#include "sql/ast/msgpack_read.h"
#include "sql/ast/msgpack_read_ddl.h"

namespace quivel_sql::ast {
namespace {

using namespace msgpack_build;

// Folds a read into one text, so that a table row can expect success or refusal in the same
// column: a tree becomes "ok: " and its debug rendering, a refusal becomes "error: " and the bare
// message. Other members of the error are not compared here.
template <class T>
std::string outcome(const msgpack::Decoded<T>& r) {
  if (!r) return "error: " + r.error().message;
  return "ok: " + debug_string(*r);
}

// One value of type T read by the buffered rules, as the payload readers
// read their fields.
template <class T>
std::string read_as(std::string_view bytes) {
  return outcome(msgpack::read_value<T>(value_of(bytes)));
}

// A tagged statement kind, as the statement reader hands it over.
std::string kind(std::string_view bytes) { return outcome(msgpack::read_statement_kind(value_of(bytes))); }

// The reduced query has a reader of its own and does not pass through kind(). Its tag `variant` is
// read as an ordinary field and compared with `Select` only after the fields are complete, which
// the rows with a wrong tag rely on.
std::string query(std::string_view bytes) {
  return outcome(msgpack::read_continuous_aggregate_query(value_of(bytes)));
}

// One row of a test table. `name` appears only in the failure output, `bytes` is the complete
// encoded value, and `expected` is the whole text from outcome(), prefix included.
struct Case {
  std::string name;
  std::string bytes;
  std::string expected;
};

// Runs a table through any callable that turns bytes into an outcome text: an instance of read_as,
// the functions kind and query, or a lambda that first wraps the bytes into a larger record. The
// type of `read` is deduced from the argument, while the braced rows convert to `cases`.
template <class Reader>
void expect_all(Reader read, const std::vector<Case>& cases) {
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(read(c.bytes), c.expected) << c.name;
}

// Expected renderings with the recurring fragments written as $S (the span),
// $E and $F (the expressions 1 and 2), $C (a column definition), $Q (a
// statement), $O (sequence options with nothing set) and $SEL (the
// smallest query block).
std::string x(std::string text) {
  // Must agree with span() of the builder, which encodes loc(1, 1) and loc(1, 6). A change to one
  // side alone breaks the rows that render a span.
  const std::string s = "Span { start: Location { line: 1, column: 1 }, end: Location { line: 1, column: 6 } }";
  // The order of the pairs matters. $SEL, $C, $Q, $E and $F expand to texts that contain $S, so $S
  // is replaced last. $SEL also begins with the letters of $S: if $S went first, `$SEL` would turn
  // into the span followed by `EL`. A new fragment that uses another token belongs before that
  // token's pair.
  const std::pair<std::string, std::string> fragments[] = {
      {"$SEL",
       "Select { with: None, distinct: false, distinct_on: [], projection: [], from: [], selection: None, "
       "group_by: None, having: None, windows: [], qualify: None, set_operations: [], order_by: [], limit: None, "
       "offset: None, limit_with_ties: false, span: $S }"},
      {"$C", "ColumnDef { name: \"id\", data_type: Int, constraints: [], span: $S }"},
      {"$Q", "Statement { kind: Commit, span: $S }"},
      {"$O",
       "SequenceOptions { start: None, increment: None, min_value: None, max_value: None, cache: None, cycle: None, "
       "restart: None, restart_default: false, owned_by: None }"},
      {"$E", "Expr { kind: Literal { literal: Number(\"1\") }, span: $S }"},
      {"$F", "Expr { kind: Literal { literal: Number(\"2\") }, span: $S }"},
      {"$S", s},
  };
  // Each pair is one pass over the whole text, in the order of the array, so a later pass sees
  // what the earlier ones have put in.
  for (const auto& [token, fragment] : fragments) {
    // The search goes on behind the inserted text, so a pass does not look into what it has just
    // written. Tokens inside a fragment wait for a later pass: `$C` first becomes `ColumnDef {
    // ..., span: $S }`, and the pass for $S then fills in the span.
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + fragment.size())) {
      text.replace(at, token.size(), fragment);
    }
  }
  return text;
}

using Entries = std::initializer_list<std::pair<std::string, std::string>>;

// {"variant": name, ...rest}
std::string tagged(std::string_view variant, Entries rest = {}) {
  // One more than `rest`, for the tag entry. tagged("Text") is the byte 81, then a7 and `variant`,
  // then a4 and `Text`.
  std::string out = map_header(rest.size() + 1) + str("variant") + str(variant);
  // The pairs are appended as encoded, without a look at their keys. Rows use this to add a
  // repeated key, a position in place of a name or a boolean key behind a valid tag.
  for (const auto& [k, v] : rest) out += k + v;
  return out;
}

// Constants of one file are initialised from top to bottom. S has to stand above C, and above
// kMinimalQuery further down, because both copy its bytes while they are being built.
const std::string S = span();
// E and F differ in their number, 1 against 2, so a tree that puts one expression in the place of
// the other renders differently.
const std::string E = number("1");
const std::string F = number("2");
const std::string Q = statement(commit());
// The map form of a data type without parameters. For a kind that needs some, such as
// dt("Decimal"), it gives a record with the parameters missing, and rows use it for that too.
std::string dt(std::string_view name) { return tagged(name); }
const std::string C = map({kv("name", str("id")), kv("data_type", dt("Int")), kv("constraints", arr({})), kv("span", S)});
// `restart_default` is the one key that sequence options cannot do without; the other eight may be
// absent and then read as None. This is therefore the smallest valid record, rendered as $O.
const std::string kNoOptions = map({kv("restart_default", boolean(false))});

// The message lists the names in the order of their wire positions, from `Integer` at 0 through
// `Decimal` at 16 to `Vector` at 21. Rows below use those numbers as tags, so a change in the
// order affects them as well as this text.
const std::string kDataTypes =
    "one of `Integer`, `Int`, `BigInt`, `SmallSerial`, `Serial`, `BigSerial`, `Float`, `Double`, `Text`, `Blob`, "
    "`Boolean`, `Bool`, `Timestamp`, `Date`, `Time`, `Interval`, `Decimal`, `Json`, `Array`, `Map`, `Struct`, "
    "`Vector`";

// ---------------------------------------------------------------- data types

TEST(DdlReadTest, DataTypeTagsAndParameterlessKinds) {
  // The tag may be text, bin or a position, and may stand anywhere in the map. A position is taken
  // as a fixint or uint64, but a uint16 or int8 is refused for its type. For a kind without
  // parameters the rest of a map is skipped, whatever its keys are, while a sequence may hold
  // nothing after the tag. The tag is settled before the payload: with a precision of 300 and the
  // tag `decimal`, the error is the unknown variant.
  expect_all(read_as<DataType>, {
      {"name", dt("Integer"), "ok: Integer"},
      {"position", map({kv("variant", fix(0))}), "ok: Integer"},
      {"sequence", arr({str("Integer")}), "ok: Integer"},
      {"spellings stay apart", dt("Int"), "ok: Int"},
      {"last position", map({kv("variant", u64(21)), kv("dimension", fix(3))}),
       "ok: Vector { dimension: 3, metric: None }"},
      {"bin name", map({kv("variant", bin("Date"))}), "ok: Date"},
      {"bin tag key", map({{bin("variant"), str("Blob")}}), "ok: Blob"},
      {"tag last", map({kv("x", fix(1)), kv("variant", str("Time"))}), "ok: Time"},
      {"other entries skipped", tagged("Integer", {kv("anything", arr({fix(1), fix(2)}))}), "ok: Integer"},
      {"position key and nil skipped", tagged("Json", {kv("x", arr({fix(1), fix(2)})), {fix(7), nil()}}), "ok: Json"},
      {"parameter of another kind skipped", tagged("Text", {kv("precision", fix(5))}), "ok: Text"},
      {"key of any kind skipped", tagged("Text", {{boolean(true), fix(1)}, {neg(-1), nil()}}), "ok: Text"},
      {"element after tag", arr({str("Integer"), fix(5)}), "error: invalid length 1, expected 0 elements in sequence"},
      {"nil after tag", arr({str("Json"), nil()}), "error: invalid length 1, expected 0 elements in sequence"},
      {"bare name", str("Integer"), "error: invalid type: string \"Integer\", expected internally tagged enum DataType"},
      {"nil", nil(), "error: invalid type: unit value, expected internally tagged enum DataType"},
      {"empty map", map({}), "error: missing field `variant`"},
      {"empty sequence", arr({}), "error: missing field `variant`"},
      {"tag key as position", map({{fix(0), str("Integer")}}), "error: missing field `variant`"},
      {"lower case", dt("integer"), "error: unknown variant `integer`, expected " + kDataTypes},
      {"position 22", map({kv("variant", fix(22))}),
       "error: invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {"boolean tag", map({kv("variant", boolean(true))}),
       "error: invalid type: boolean `true`, expected variant identifier"},
      {"uint16 tag", map({kv("variant", u16(1))}), "error: invalid type: integer `1`, expected variant identifier"},
      {"signed tag", map({kv("variant", i8(1))}), "error: invalid type: integer `1`, expected variant identifier"},
      {"duplicate tag", map({kv("variant", str("Decimal")), kv("precision", fix(1)), kv("variant", str("Decimal")),
                             kv("scale", fix(1))}),
       "error: duplicate field `variant`"},
      {"tag before payload", map({kv("precision", u16(300)), kv("variant", str("decimal"))}),
       "error: unknown variant `decimal`, expected " + kDataTypes},
      {"bad bin tag", map({kv("variant", bin("In\xfft"))}),
       "error: unknown variant `In\xef\xbf\xbdt`, expected " + kDataTypes},
  });
}

// The parameters are read once the tag is known, no matter where in the map the tag stands. Keys
// may be names or positions, and positions count from the first parameter: 0 is `precision`,
// although a sequence has the tag in front of it.
TEST(DdlReadTest, DecimalAndVectorParameters) {
  // Names, positions, the sequence form and a tag in the middle all have to give this same tree.
  const std::string d = "ok: Decimal { precision: 10, scale: 2 }";
  // Widths matter for keys but not for values: a uint64 precision and an int16 scale are accepted,
  // whereas a uint16 key is refused. The target type is the only limit, so 255 passes as a scale
  // and 256 fails as a precision. Lengths in messages do not count the tag: `Decimal` with one
  // number has length 1. A vector's metric may be absent from a map or be nil, yet a sequence must
  // hold an element for it.
  expect_all(read_as<DataType>, {
      {"decimal map", tagged("Decimal", {kv("precision", fix(10)), kv("scale", fix(2))}), d},
      {"decimal positions", tagged("Decimal", {{fix(0), fix(10)}, {fix(1), fix(2)}}), d},
      {"decimal sequence", arr({str("Decimal"), fix(10), fix(2)}), d},
      {"tag in the middle", map({kv("scale", fix(2)), kv("variant", fix(16)), kv("precision", fix(10))}), d},
      {"past the last position", tagged("Decimal", {kv("precision", fix(10)), kv("scale", fix(2)), {fix(5), str("x")}}),
       d},
      {"unknown key", tagged("Decimal", {kv("note", fix(1)), kv("precision", fix(10)), kv("scale", fix(2))}), d},
      {"any integer width", tagged("Decimal", {kv("precision", u64(10)), kv("scale", i16(2))}), d},
      {"no range check", tagged("Decimal", {kv("precision", fix(0)), kv("scale", u8(255))}),
       "ok: Decimal { precision: 0, scale: 255 }"},
      {"no precision", tagged("Decimal", {kv("scale", fix(2))}), "error: missing field `precision`"},
      {"nothing", dt("Decimal"), "error: missing field `precision`"},
      {"no scale", tagged("Decimal", {kv("precision", fix(10))}), "error: missing field `scale`"},
      {"precision 300", tagged("Decimal", {kv("precision", u16(300)), kv("scale", fix(2))}),
       "error: invalid value: integer `300`, expected u8"},
      {"precision 256", tagged("Decimal", {kv("precision", u16(256)), kv("scale", fix(0))}),
       "error: invalid value: integer `256`, expected u8"},
      {"precision -1", tagged("Decimal", {kv("precision", neg(-1)), kv("scale", fix(0))}),
       "error: invalid value: integer `-1`, expected u8"},
      {"whole float", tagged("Decimal", {kv("precision", f64(10.0)), kv("scale", fix(0))}),
       "error: invalid type: floating point `10.0`, expected u8"},
      {"text precision", tagged("Decimal", {kv("precision", str("10"))}),
       "error: invalid type: string \"10\", expected u8"},
      {"short sequence", arr({str("Decimal"), fix(10)}),
       "error: invalid length 1, expected struct variant DataType::Decimal with 2 elements"},
      {"long sequence", arr({str("Decimal"), fix(10), fix(2), fix(0)}),
       "error: invalid length 3, expected 2 elements in sequence"},
      {"duplicate precision", tagged("Decimal", {kv("precision", fix(1)), kv("precision", fix(2)), kv("scale", fix(0))}),
       "error: duplicate field `precision`"},
      {"key by name and position", tagged("Decimal", {kv("precision", fix(1)), {fix(0), fix(2)}}),
       "error: duplicate field `precision`"},
      {"refused key", tagged("Decimal", {{boolean(true), fix(1)}}),
       "error: invalid type: boolean `true`, expected field identifier"},
      {"uint16 key", tagged("Decimal", {{u16(0), fix(1)}}), "error: invalid type: integer `0`, expected field identifier"},
      // Vector.
      {"vector", tagged("Vector", {kv("dimension", u8(128))}), "ok: Vector { dimension: 128, metric: None }"},
      {"vector nil metric", tagged("Vector", {kv("dimension", fix(3)), kv("metric", nil())}),
       "ok: Vector { dimension: 3, metric: None }"},
      {"vector sequence nil metric", arr({str("Vector"), fix(3), nil()}), "ok: Vector { dimension: 3, metric: None }"},
      {"vector sequence metric", arr({str("Vector"), fix(3), str("Inner")}),
       "ok: Vector { dimension: 3, metric: Some(Inner) }"},
      {"dimension 0", tagged("Vector", {kv("dimension", fix(0))}), "ok: Vector { dimension: 0, metric: None }"},
      {"dimension u32 max", tagged("Vector", {kv("dimension", u32(4294967295u))}),
       "ok: Vector { dimension: 4294967295, metric: None }"},
      {"dimension beyond u32", tagged("Vector", {kv("dimension", u64(4294967296ull))}),
       "error: invalid value: integer `4294967296`, expected u32"},
      {"dimension -1", tagged("Vector", {kv("dimension", neg(-1))}), "error: invalid value: integer `-1`, expected u32"},
      {"dimension nil", tagged("Vector", {kv("dimension", nil())}), "error: invalid type: unit value, expected u32"},
      {"no dimension", tagged("Vector", {kv("metric", str("L2"))}), "error: missing field `dimension`"},
      {"metric needs its element", arr({str("Vector"), fix(3)}),
       "error: invalid length 1, expected struct variant DataType::Vector with 2 elements"},
      {"long vector", arr({str("Vector"), fix(3), nil(), nil()}),
       "error: invalid length 3, expected 2 elements in sequence"},
      {"nil metric counts as seen", tagged("Vector", {kv("dimension", fix(3)), kv("metric", nil()), kv("metric", str("L2"))}),
       "error: duplicate field `metric`"},
  });
}

// Covers the encoding of an enumeration whose variants have no payload: a bare text name, or a map
// with one entry whose key selects the variant and whose value is nil or an empty map.
TEST(DdlReadTest, VectorMetricNames) {
  // The rows give the metric alone, and this puts it into a vector of dimension 3. Each refusal
  // thus also shows that the metric's message passes through the data type reader unchanged.
  auto metric = [](std::string m) {
    return read_as<DataType>(tagged("Vector", {kv("dimension", fix(3)), kv("metric", std::move(m))}));
  };
  const std::string l2 = "ok: Vector { dimension: 3, metric: Some(L2) }";
  // Positions follow the order in the message: Cosine 0, L2 1, Inner 2. They count only as the key
  // of a map, hence fix(1) as a key reads as L2 but a bare fix(2) is refused. Bin behaves alike,
  // allowed as a key and refused as the whole value. A uint16 key fails for its type, although 1
  // is a valid position.
  expect_all(metric, {
      {"name", str("L2"), l2},
      {"map nil", map({kv("L2", nil())}), l2},
      {"map empty map", map({kv("L2", map({}))}), l2},
      {"position key", map({{fix(1), nil()}}), l2},
      {"bin key", map({{bin("L2"), nil()}}), l2},
      {"cosine", str("Cosine"), "ok: Vector { dimension: 3, metric: Some(Cosine) }"},
      {"position 2", map({{fix(2), nil()}}), "ok: Vector { dimension: 3, metric: Some(Inner) }"},
      {"lower case", str("cosine"), "error: unknown variant `cosine`, expected one of `Cosine`, `L2`, `Inner`"},
      {"empty map", map({}), "error: invalid value: map, expected map with a single key"},
      {"two keys", map({kv("L2", nil()), kv("Inner", nil())}), "error: invalid value: map, expected map with a single key"},
      {"value not unit", map({kv("Inner", fix(1))}), "error: invalid type: integer `1`, expected unit"},
      {"bare position", fix(2), "error: invalid type: integer `2`, expected string or map"},
      {"bin", bin("L2"), "error: invalid type: byte array, expected string or map"},
      {"position 3", map({{fix(3), nil()}}), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"uint16 key", map({{u16(1), nil()}}), "error: invalid type: integer `1`, expected variant identifier"},
  });
}

// Data types contain data types, and each level may choose between map and sequence form. A
// failure deep inside comes out with its own message, without a path to the place where it
// happened.
TEST(DdlReadTest, NestedDataTypes) {
  // The two helper types come in different forms, `Text` as a map and `Int` as a sequence, so that
  // the nested rows mix the forms.
  const std::string text = dt("Text");
  const std::string integer = arr({str("Int")});
  // An element is again a tagged type, so a bare `Text` is refused here, although enumerations
  // without payload accept a bare name. Struct fields are plain records: with no tag to leave out,
  // a field that holds only its name has length 1 of 2. When several fields are missing, the first
  // in declaration order is named, so an empty field record lacks `name`, not `data_type`.
  expect_all(read_as<DataType>, {
      {"array of arrays", tagged("Array", {kv("element", tagged("Array", {kv("element", dt("Int"))}))}),
       "ok: Array { element: Array { element: Int } }"},
      {"every level", tagged("Array", {kv("element", tagged("Map", {kv("key", text),
                                                                    kv("value", tagged("Array", {kv("element", dt("Int"))}))}))}),
       "ok: Array { element: Map { key: Text, value: Array { element: Int } } }"},
      {"map sequence", arr({str("Map"), arr({str("Text")}), integer}), "ok: Map { key: Text, value: Int }"},
      {"no element", dt("Array"), "error: missing field `element`"},
      {"bare element", tagged("Array", {kv("element", str("Text"))}),
       "error: invalid type: string \"Text\", expected internally tagged enum DataType"},
      {"nil element", tagged("Array", {kv("element", nil())}),
       "error: invalid type: unit value, expected internally tagged enum DataType"},
      {"no key", tagged("Map", {kv("value", text)}), "error: missing field `key`"},
      {"no value", tagged("Map", {kv("key", text)}), "error: missing field `value`"},
      {"short array", arr({str("Array")}), "error: invalid length 0, expected struct variant DataType::Array with 1 element"},
      {"long array", arr({str("Array"), integer, integer}), "error: invalid length 2, expected 1 element in sequence"},
      {"short map", arr({str("Map"), integer}), "error: invalid length 1, expected struct variant DataType::Map with 2 elements"},
      // Struct fields.
      {"no fields", tagged("Struct", {kv("fields", arr({}))}), "ok: Struct { fields: [] }"},
      {"fields in order",
       tagged("Struct", {kv("fields", arr({arr({str("a"), integer}),
                                           map({kv("data_type", arr({str("Text")})), kv("name", str("b"))})}))}),
       "ok: Struct { fields: [StructField { name: \"a\", data_type: Int }, StructField { name: \"b\", data_type: Text }] }"},
      {"fields nil", tagged("Struct", {kv("fields", nil())}), "error: invalid type: unit value, expected a sequence"},
      {"fields absent", dt("Struct"), "error: missing field `fields`"},
      {"short struct", arr({str("Struct")}), "error: invalid length 0, expected struct variant DataType::Struct with 1 element"},
      {"field without type", tagged("Struct", {kv("fields", arr({map({kv("name", str("a"))})}))}),
       "error: missing field `data_type`"},
      {"field without anything", tagged("Struct", {kv("fields", arr({map({})}))}), "error: missing field `name`"},
      {"short field", tagged("Struct", {kv("fields", arr({arr({str("a")})}))}),
       "error: invalid length 1, expected struct StructField with 2 elements"},
      {"long field", tagged("Struct", {kv("fields", arr({arr({str("a"), integer, nil()})}))}),
       "error: invalid length 3, expected 2 elements in sequence"},
      {"bare field", tagged("Struct", {kv("fields", arr({str("a")}))}),
       "error: invalid type: string \"a\", expected struct StructField"},
      {"duplicate field name", tagged("Struct", {kv("fields", arr({map({kv("name", str("a")), kv("name", str("b"))})}))}),
       "error: duplicate field `name`"},
      {"innermost error alone",
       tagged("Array", {kv("element", tagged("Struct", {kv("fields", arr({map({kv("name", str("a")),
                                                                                kv("data_type", dt("Nope"))})}))}))}),
       "error: unknown variant `Nope`, expected " + kDataTypes},
  });
}

// ---------------------------------------------------------------- name-only enumerations

TEST(DdlReadTest, ReferentialActionIdentityGenerationAndIndexMethod) {
  // Stands without the words `one of`, which the two rows for unknown names add. The order gives
  // the positions: NoAction 0, Restrict 1, Cascade 2, SetNull 3.
  const std::string actions = "`NoAction`, `Restrict`, `Cascade`, `SetNull`";
  // The map must have exactly one entry; none and two give the same message. Its key may be text,
  // bin, a fixint or a uint64, so u64(3) reads as SetNull, while u32(1) and i8(1) are refused for
  // their type. Bin as the whole value, a sequence and nil are not accepted as an enumeration at
  // all.
  expect_all(read_as<ReferentialAction>, {
      {"name", str("Cascade"), "ok: Cascade"},
      {"map nil", map({kv("Cascade", nil())}), "ok: Cascade"},
      {"map empty map", map({kv("Cascade", map({}))}), "ok: Cascade"},
      {"position", map({{fix(2), nil()}}), "ok: Cascade"},
      {"uint64 position", map({{u64(3), nil()}}), "ok: SetNull"},
      {"bin key", map({{bin("Cascade"), nil()}}), "ok: Cascade"},
      {"value not unit", map({kv("Cascade", fix(1))}), "error: invalid type: integer `1`, expected unit"},
      {"empty map", map({}), "error: invalid value: map, expected map with a single key"},
      {"two keys", map({kv("Cascade", nil()), kv("Restrict", nil())}),
       "error: invalid value: map, expected map with a single key"},
      {"position 4", map({{fix(4), nil()}}), "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"unknown", str("SetDefault"), "error: unknown variant `SetDefault`, expected one of " + actions},
      {"unknown key", map({kv("cascade", nil())}), "error: unknown variant `cascade`, expected one of " + actions},
      {"bin", bin("Cascade"), "error: invalid type: byte array, expected string or map"},
      {"nil", nil(), "error: invalid type: unit value, expected string or map"},
      {"sequence", arr({str("Cascade")}), "error: invalid type: sequence, expected string or map"},
      {"signed key", map({{i8(1), nil()}}), "error: invalid type: integer `1`, expected variant identifier"},
      {"uint32 key", map({{u32(1), nil()}}), "error: invalid type: integer `1`, expected variant identifier"},
  });
  // With two variants the message joins them with `or` and drops the `one of` that longer lists
  // have. `Always` is 0 and `ByDefault` 1, so 2 is the first position out of range.
  expect_all(read_as<IdentityGeneration>, {
      {"name", str("ByDefault"), "ok: ByDefault"},
      {"position", map({{fix(1), nil()}}), "ok: ByDefault"},
      {"position 2", map({{fix(2), nil()}}), "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"lower case", str("always"), "error: unknown variant `always`, expected `Always` or `ByDefault`"},
  });
  // Index methods stand at BTree 0, Hnsw 1 and Fts 2. Case counts on the wire: `hnsw` is refused
  // here, although SQL text may spell the method in lower case, as the parser documents below
  // show.
  expect_all(read_as<IndexMethod>, {
      {"name", str("Hnsw"), "ok: Hnsw"},
      {"map", map({kv("Hnsw", nil())}), "ok: Hnsw"},
      {"position", map({{fix(2), nil()}}), "ok: Fts"},
      {"lower case", str("hnsw"), "error: unknown variant `hnsw`, expected one of `BTree`, `Hnsw`, `Fts`"},
      {"empty map", map({}), "error: invalid value: map, expected map with a single key"},
      {"bare position", fix(1), "error: invalid type: integer `1`, expected string or map"},
      {"position 3", map({{fix(3), nil()}}), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
  });
}

// ---------------------------------------------------------------- sequence and index options

TEST(DdlReadTest, SequenceOptions) {
  // One nil for each of the nine fields. As it stands the list is refused, because
  // `restart_default` does not take nil. It serves as a row of its own and as the base of the
  // lists below.
  std::vector<std::string> nils(9, nil());
  // arr() takes a braced list, whose length is fixed where it is written. This one takes a vector,
  // which the lists cut short or extended below need.
  auto seq = [](std::vector<std::string> elements) {
    std::string out = array_header(elements.size());
    for (const std::string& e : elements) out += e;
    return out;
  };
  std::vector<std::string> valid = nils;
  // Position 7 is `restart_default`: start, increment, min_value, max_value, cache, cycle and
  // restart stand at 0 to 6, and owned_by at 8.
  valid[7] = boolean(false);
  // Ends right behind `restart_default`, so only `owned_by` is missing. Nil would do for that
  // field, but a sequence has to hold an element for it, and this one is refused with length 8.
  std::vector<std::string> eight(valid.begin(), valid.begin() + 8);
  // Gets one element more than there are fields. The surplus nil is refused in a sequence, whereas
  // a map may hold an entry at position 9, which is skipped.
  std::vector<std::string> ten = valid;
  ten.push_back(nil());
  // Numbers are held to the range of their field. The largest uint64 is accepted as `cache` and
  // refused as `start`, while -1 is accepted as `increment` and refused as `cache`. A whole float
  // such as 1.0 does not pass for an integer. An explicit nil leaves a field at None but marks it
  // as seen, so a second `start` is a duplicate even after nil. `cycle` keeps Some(false) apart
  // from None.
  expect_all(read_as<SequenceOptions>, {
      {"nothing set", kNoOptions, x("ok: $O")},
      {"values",
       map({kv("start", fix(1)), kv("increment", neg(-1)), kv("min_value", nil()), kv("cycle", boolean(false)),
            kv("restart_default", boolean(true)), kv("owned_by", str("t.c"))}),
       "ok: SequenceOptions { start: Some(1), increment: Some(-1), min_value: None, max_value: None, cache: None, "
       "cycle: Some(false), restart: None, restart_default: true, owned_by: Some(\"t.c\") }"},
      {"i64 min", map({kv("start", i64(INT64_MIN)), kv("restart_default", boolean(false))}),
       "ok: SequenceOptions { start: Some(-9223372036854775808), increment: None, min_value: None, max_value: None, "
       "cache: None, cycle: None, restart: None, restart_default: false, owned_by: None }"},
      {"u64 cache", map({kv("cache", u64(~0ull)), kv("restart", u16(7)), kv("restart_default", boolean(false))}),
       "ok: SequenceOptions { start: None, increment: None, min_value: None, max_value: None, "
       "cache: Some(18446744073709551615), cycle: None, restart: Some(7), restart_default: false, owned_by: None }"},
      {"position key", map({{fix(7), boolean(true)}}),
       "ok: SequenceOptions { start: None, increment: None, min_value: None, max_value: None, cache: None, "
       "cycle: None, restart: None, restart_default: true, owned_by: None }"},
      {"position 9 skipped", map({{fix(9), str("x")}, kv("restart_default", boolean(false))}), x("ok: $O")},
      {"empty", map({}), "error: missing field `restart_default`"},
      {"nil restart_default", map({kv("restart_default", nil())}), "error: invalid type: unit value, expected a boolean"},
      {"integer restart_default", map({kv("restart_default", fix(0))}),
       "error: invalid type: integer `0`, expected a boolean"},
      {"float start", map({kv("start", f64(1.0)), kv("restart_default", boolean(false))}),
       "error: invalid type: floating point `1.0`, expected i64"},
      {"start beyond i64", map({kv("start", u64(~0ull)), kv("restart_default", boolean(false))}),
       "error: invalid value: integer `18446744073709551615`, expected i64"},
      {"negative cache", map({kv("cache", neg(-1)), kv("restart_default", boolean(false))}),
       "error: invalid value: integer `-1`, expected u64"},
      {"text cache", map({kv("cache", str("x"))}), "error: invalid type: string \"x\", expected u64"},
      {"integer cycle", map({kv("cycle", fix(1)), kv("restart_default", boolean(false))}),
       "error: invalid type: integer `1`, expected a boolean"},
      {"nil start counts as seen", map({kv("start", nil()), kv("start", fix(5)), kv("restart_default", boolean(false))}),
       "error: duplicate field `start`"},
      {"sequence", seq(valid), x("ok: $O")},
      {"short sequence", seq(eight), "error: invalid length 8, expected struct SequenceOptions with 9 elements"},
      {"long sequence", seq(ten), "error: invalid length 10, expected 9 elements in sequence"},
      {"nil restart_default in sequence", seq(nils), "error: invalid type: unit value, expected a boolean"},
      {"nil", nil(), "error: invalid type: unit value, expected struct SequenceOptions"},
  });
}

// Index options form a list and not a map: a key may occur twice, and both entries stay in their
// order with their own values.
TEST(DdlReadTest, IndexOptionList) {
  // The value has to be text even when it looks like a number, so the string `16` passes and the
  // integer 16 does not. An empty text is a value too. Sequence form and map form may stand side
  // by side in one list. A nil list is refused rather than read as an empty one.
  expect_all(read_as<std::vector<IndexOption>>, {
      {"empty", arr({}), "ok: []"},
      {"sequence form, repeated key kept",
       arr({arr({str("m"), str("16"), S}), map({kv("key", str("m")), kv("value", str("")), kv("span", S)})}),
       x("ok: [IndexOption { key: \"m\", value: \"16\", span: $S }, IndexOption { key: \"m\", value: \"\", span: $S }]")},
      {"nil", nil(), "error: invalid type: unit value, expected a sequence"},
      {"value not text", arr({map({kv("key", str("m")), kv("value", fix(16)), kv("span", S)})}),
       "error: invalid type: integer `16`, expected a string"},
      {"no span", arr({map({kv("key", str("m")), kv("value", str("16"))})}), "error: missing field `span`"},
      {"long option", arr({arr({str("m"), str("16"), S, fix(0)})}),
       "error: invalid length 4, expected 3 elements in sequence"},
      {"short option", arr({arr({str("m")})}), "error: invalid length 1, expected struct IndexOption with 3 elements"},
      {"bare option", arr({str("m")}), "error: invalid type: string \"m\", expected struct IndexOption"},
  });
}

// ---------------------------------------------------------------- constraints

TEST(DdlReadTest, ColumnConstraints) {
  // Positions run from NotNull 0 to Identity 6, which makes 7 the first one out of range.
  const std::string kinds =
      "one of `NotNull`, `PrimaryKey`, `Unique`, `Default`, `Check`, `References`, `Identity`";
  // An absent name and a nil name, with the tag as text or as a position, must all lead to this
  // one tree.
  const std::string not_null = x("ok: NotNull { name: None, span: $S }");
  // Gives a valid `References` record without name and columns, followed by whatever entries a row
  // wants to add. With an empty `rest` it is the valid record itself.
  auto references = [](Entries rest) {
    // The tag and six fields make seven entries, header byte 0x87. Extra entries are counted in by
    // raising that byte, so one more gives 0x88. This holds only while the map stays within the
    // one-byte header, which counts up to 15 entries, and so leaves room for eight in `rest`.
    std::string out = tagged("References", {kv("table", str("orders")), kv("on_delete", str("Cascade")),
                                            kv("on_update", str("NoAction")), kv("deferrable", boolean(false)),
                                            kv("initially_deferred", boolean(false)), kv("span", S)});
    // Appended entries come after the valid ones.
    out[0] = static_cast<char>(static_cast<unsigned char>(out[0]) + rest.size());
    for (const auto& [k, v] : rest) out += k + v;
    return out;
  };
  // A short sequence is reported at the first missing field without a default. `References` with
  // two elements lacks `columns` at position 2, which has a default, so the message says length 3,
  // where `on_delete` stands. `Identity` with two elements stops at `options`, which has none, and
  // gives length 2. Wrong values are reported while the entries are read, ahead of missing fields:
  // an integer `deferrable` is refused in a record that also lacks both actions and the span.
  expect_all(read_as<ColumnConstraint>, {
      {"unnamed", tagged("NotNull", {kv("span", S)}), not_null},
      {"tag by position, last", map({kv("span", S), kv("variant", fix(0))}), not_null},
      {"sequence with nil name", arr({str("NotNull"), nil(), S}), not_null},
      {"named", arr({str("PrimaryKey"), str("pk"), S}), x("ok: PrimaryKey { name: Some(\"pk\"), span: $S }")},
      {"position 7", map({kv("variant", fix(7)), kv("span", S)}),
       "error: invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"lower case", tagged("notnull", {kv("span", S)}), "error: unknown variant `notnull`, expected " + kinds},
      {"bare name", str("NotNull"), "error: invalid type: string \"NotNull\", expected internally tagged enum ColumnConstraint"},
      {"no tag", map({kv("span", S)}), "error: missing field `variant`"},
      {"empty sequence", arr({}), "error: missing field `variant`"},
      {"two tags", map({kv("variant", str("NotNull")), kv("variant", str("NotNull")), kv("span", S)}),
       "error: duplicate field `variant`"},
      // The name is defaulted: a short sequence reports the next required field.
      {"short", arr({str("NotNull")}), "error: invalid length 1, expected struct variant ColumnConstraint::NotNull with 2 elements"},
      {"long", arr({str("NotNull"), nil(), S, fix(1)}), "error: invalid length 3, expected 2 elements in sequence"},
      {"span where the name stands", arr({str("Unique"), S}), "error: invalid type: map, expected a string"},
      {"nil name counts as seen", tagged("Unique", {kv("name", nil()), kv("name", str("u")), kv("span", S)}),
       "error: duplicate field `name`"},
      {"no span", tagged("Unique", {kv("name", str("u"))}), "error: missing field `span`"},
      {"nil span", tagged("Unique", {kv("span", nil())}), "error: invalid type: unit value, expected struct Span"},
      {"refused key", tagged("NotNull", {{boolean(true), fix(1)}, kv("span", S)}),
       "error: invalid type: boolean `true`, expected field identifier"},
      {"check", tagged("Check", {kv("name", str("c")), kv("expression", E), kv("span", S), kv("note", fix(1))}),
       x("ok: Check { name: Some(\"c\"), expression: $E, span: $S }")},
      {"check by positions", tagged("Check", {{fix(0), str("c")}, {fix(1), E}, {fix(2), S}, {fix(3), nil()}}),
       x("ok: Check { name: Some(\"c\"), expression: $E, span: $S }")},
      {"check without expression", tagged("Check", {kv("span", S)}), "error: missing field `expression`"},
      {"default", arr({str("Default"), nil(), E, S}), x("ok: Default { name: None, value: $E, span: $S }")},
      {"default without span", tagged("Default", {kv("value", E)}), "error: missing field `span`"},
      {"default without value", tagged("Default", {kv("span", S)}), "error: missing field `value`"},
      {"short default", arr({str("Default")}),
       "error: invalid length 1, expected struct variant ColumnConstraint::Default with 3 elements"},
      // References.
      {"references without columns", references({}),
       x("ok: References { name: None, table: \"orders\", columns: [], on_delete: Cascade, on_update: NoAction, "
         "deferrable: false, initially_deferred: false, span: $S }")},
      {"references sequence",
       arr({str("References"), str("fk"), str("orders"), arr({str("id")}), map({{fix(3), nil()}}), str("Restrict"),
            boolean(true), boolean(true), S}),
       x("ok: References { name: Some(\"fk\"), table: \"orders\", columns: [\"id\"], on_delete: SetNull, "
         "on_update: Restrict, deferrable: true, initially_deferred: true, span: $S }")},
      {"references without on_delete",
       tagged("References", {kv("table", str("orders")), kv("on_update", str("NoAction")),
                             kv("deferrable", boolean(false)), kv("initially_deferred", boolean(false)), kv("span", S)}),
       "error: missing field `on_delete`"},
      {"action given twice", references({kv("on_delete", nil())}), "error: duplicate field `on_delete`"},
      {"nil action", tagged("References", {kv("table", str("orders")), kv("on_delete", nil())}),
       "error: invalid type: unit value, expected string or map"},
      {"integer deferrable", tagged("References", {kv("table", str("orders")), kv("deferrable", fix(1))}),
       "error: invalid type: integer `1`, expected a boolean"},
      {"nil columns", tagged("References", {kv("columns", nil())}), "error: invalid type: unit value, expected a sequence"},
      {"no table and no span", tagged("References", {kv("on_delete", str("Cascade"))}), "error: missing field `table`"},
      {"short references", arr({str("References"), nil(), str("orders")}),
       "error: invalid length 3, expected struct variant ColumnConstraint::References with 8 elements"},
      // Identity.
      {"identity",
       tagged("Identity", {kv("generation", str("ByDefault")), kv("options", kNoOptions), kv("span", S)}),
       x("ok: Identity { name: None, generation: ByDefault, options: $O, span: $S }")},
      {"identity without options", tagged("Identity", {kv("generation", str("Always")), kv("span", S)}),
       "error: missing field `options`"},
      {"identity nil options", tagged("Identity", {kv("generation", str("Always")), kv("options", nil())}),
       "error: invalid type: unit value, expected struct SequenceOptions"},
      {"generation lower case", tagged("Identity", {kv("generation", str("always"))}),
       "error: unknown variant `always`, expected `Always` or `ByDefault`"},
      {"short identity", arr({str("Identity"), str("g"), str("Always")}),
       "error: invalid length 2, expected struct variant ColumnConstraint::Identity with 4 elements"},
  });
  // A list ends at its first bad element and hands out that element's message, with nothing about
  // its index. An empty list is valid, nil is not.
  expect_all(read_as<std::vector<ColumnConstraint>>, {
      {"empty list", arr({}), "ok: []"},
      {"nil list", nil(), "error: invalid type: unit value, expected a sequence"},
      {"second fails", arr({tagged("NotNull", {kv("span", S)}), tagged("Default", {kv("span", S)})}),
       "error: missing field `value`"},
  });
}

// Unlike a column constraint, a key here names its own columns, and a primary key without
// `columns` is refused. The constraint's name stays optional: it may be absent from a map or nil
// in a sequence.
TEST(DdlReadTest, TableConstraints) {
  // The order gives the positions, from PrimaryKey 0 to ForeignKey 3, so 4 is out of range.
  const std::string kinds = "one of `PrimaryKey`, `Unique`, `Check`, `ForeignKey`";
  // Expected with the tag in front, with the tag as a position at the end, and with the tag under
  // a bin key.
  const std::string pk = x("ok: PrimaryKey { name: None, columns: [\"id\"], span: $S }");
  // Takes the whole payload from the row, unlike `references` in the column test, so a row can
  // leave out a required key as well as spoil one.
  auto foreign_key = [](Entries rest) {
    std::string out = map_header(rest.size() + 1) + str("variant") + str("ForeignKey");
    for (const auto& [k, v] : rest) out += k + v;
    return out;
  };
  // Without `on_delete` and `span` the message is about `on_delete`, the earlier of the two in
  // declaration order. A foreign key with three elements behind the tag lacks `referenced_columns`
  // at position 3, but that field has a default, so the reported length is 4, the place of
  // `on_delete`. For the same reason a foreign key without referenced columns reads well and gives
  // an empty list. A repeated name is a duplicate even when its first value is nil.
  expect_all(read_as<TableConstraint>, {
      {"primary key", tagged("PrimaryKey", {kv("columns", arr({str("id")})), kv("span", S)}), pk},
      {"tag by position, last", map({kv("columns", arr({str("id")})), kv("span", S), kv("variant", fix(0))}), pk},
      {"bin tag key", map({{bin("variant"), str("PrimaryKey")}, kv("columns", arr({str("id")})), kv("span", S)}), pk},
      {"position 4", map({kv("variant", fix(4)), kv("columns", arr({str("id")})), kv("span", S)}),
       "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"lower case", tagged("primarykey", {kv("columns", arr({str("id")})), kv("span", S)}),
       "error: unknown variant `primarykey`, expected " + kinds},
      {"bare name", str("PrimaryKey"),
       "error: invalid type: string \"PrimaryKey\", expected internally tagged enum TableConstraint"},
      {"no tag", map({kv("columns", arr({str("id")})), kv("span", S)}), "error: missing field `variant`"},
      {"empty sequence", arr({}), "error: missing field `variant`"},
      {"two tags", map({kv("variant", str("Unique")), kv("variant", str("Unique"))}), "error: duplicate field `variant`"},
      {"no columns", tagged("PrimaryKey", {kv("span", S)}), "error: missing field `columns`"},
      {"named unique", arr({str("Unique"), str("u1"), arr({str("a"), str("b")}), S}),
       x("ok: Unique { name: Some(\"u1\"), columns: [\"a\", \"b\"], span: $S }")},
      {"unnamed unique", arr({str("Unique"), nil(), arr({str("a")}), S}),
       x("ok: Unique { name: None, columns: [\"a\"], span: $S }")},
      {"short unique", arr({str("Unique")}),
       "error: invalid length 1, expected struct variant TableConstraint::Unique with 3 elements"},
      {"long unique", arr({str("Unique"), nil(), arr({str("a")}), S, fix(0)}),
       "error: invalid length 4, expected 3 elements in sequence"},
      {"check", tagged("Check", {kv("expression", E), kv("span", S)}),
       x("ok: Check { name: None, expression: $E, span: $S }")},
      {"check without expression", tagged("Check", {kv("span", S)}), "error: missing field `expression`"},
      {"check name twice", tagged("Check", {kv("name", nil()), kv("name", str("c")), kv("expression", E), kv("span", S)}),
       "error: duplicate field `name`"},
      {"foreign key without referenced columns",
       foreign_key({kv("columns", arr({str("a")})), kv("referenced_table", str("t")), kv("on_delete", str("NoAction")),
                    kv("on_update", str("Cascade")), kv("deferrable", boolean(false)),
                    kv("initially_deferred", boolean(false)), kv("span", S)}),
       x("ok: ForeignKey { name: None, columns: [\"a\"], referenced_table: \"t\", referenced_columns: [], "
         "on_delete: NoAction, on_update: Cascade, deferrable: false, initially_deferred: false, span: $S }")},
      {"foreign key without on_update",
       foreign_key({kv("columns", arr({str("a")})), kv("referenced_table", str("t")), kv("on_delete", str("NoAction")),
                    kv("deferrable", boolean(false)), kv("initially_deferred", boolean(false)), kv("span", S)}),
       "error: missing field `on_update`"},
      {"foreign key without on_delete and span",
       foreign_key({kv("columns", arr({str("a")})), kv("referenced_table", str("t")), kv("on_update", str("Cascade")),
                    kv("deferrable", boolean(false)), kv("initially_deferred", boolean(false))}),
       "error: missing field `on_delete`"},
      {"integer deferrable", foreign_key({kv("deferrable", fix(0))}), "error: invalid type: integer `0`, expected a boolean"},
      {"nil on_delete", foreign_key({kv("on_delete", nil())}), "error: invalid type: unit value, expected string or map"},
      {"short foreign key", arr({str("ForeignKey"), nil(), arr({str("a")}), str("t")}),
       "error: invalid length 4, expected struct variant TableConstraint::ForeignKey with 9 elements"},
  });
}

// ---------------------------------------------------------------- column definitions

TEST(DdlReadTest, ColumnDefinitions) {
  // The tree of the constant C, whether it arrives as a map, as a sequence, by positions or with
  // its keys in another order.
  const std::string col = x("ok: $C");
  const std::string t = dt("Int");
  // A column definition has no tag, so positions and lengths start at its first field.
  // `constraints` has no default: a column without constraints must carry an empty list, and nil
  // is refused. An unknown name such as `comment` and a position past the last field such as 7 are
  // skipped with their values, but a boolean key cannot name a field and ends the read.
  expect_all(read_as<ColumnDef>, {
      {"map", C, col},
      {"sequence", arr({str("id"), t, arr({}), S}), col},
      {"positions", map({{fix(0), str("id")}, {fix(1), t}, {fix(2), arr({})}, {fix(3), S}}), col},
      {"any order, others skipped",
       map({kv("span", S), kv("constraints", arr({})), kv("data_type", t), kv("name", str("id")), kv("comment", str("x")),
            {fix(7), fix(1)}}),
       col},
      {"constraints kept in order",
       map({kv("name", str("id")), kv("data_type", t),
            kv("constraints", arr({tagged("NotNull", {kv("span", S)}), arr({str("Unique"), str("u"), S})})),
            kv("span", S)}),
       x("ok: ColumnDef { name: \"id\", data_type: Int, constraints: [NotNull { name: None, span: $S }, "
         "Unique { name: Some(\"u\"), span: $S }], span: $S }")},
      {"no constraints", map({kv("name", str("id")), kv("data_type", t), kv("span", S)}),
       "error: missing field `constraints`"},
      {"nil constraints", map({kv("name", str("id")), kv("data_type", t), kv("constraints", nil()), kv("span", S)}),
       "error: invalid type: unit value, expected a sequence"},
      {"only constraints", map({kv("constraints", arr({}))}), "error: missing field `name`"},
      {"no type and no span", map({kv("name", str("id")), kv("constraints", arr({}))}),
       "error: missing field `data_type`"},
      {"name twice", map({kv("name", str("id")), kv("name", str("id2")), kv("data_type", t), kv("constraints", arr({})),
                          kv("span", S)}),
       "error: duplicate field `name`"},
      {"boolean key", map({{boolean(true), fix(1)}}), "error: invalid type: boolean `true`, expected field identifier"},
      {"short", arr({str("id"), t, arr({})}), "error: invalid length 3, expected struct ColumnDef with 4 elements"},
      {"empty", arr({}), "error: invalid length 0, expected struct ColumnDef with 4 elements"},
      {"long", arr({str("id"), t, arr({}), S, nil()}), "error: invalid length 5, expected 4 elements in sequence"},
      {"bare name", str("id"), "error: invalid type: string \"id\", expected struct ColumnDef"},
  });
  // The valid first column does not save the list: the missing `span` of the second one fails the
  // whole read.
  expect_all(read_as<std::vector<ColumnDef>>, {
      {"empty list", arr({}), "ok: []"},
      {"nil list", nil(), "error: invalid type: unit value, expected a sequence"},
      {"second without span", arr({C, map({kv("name", str("b")), kv("data_type", t), kv("constraints", arr({}))})}),
       "error: missing field `span`"},
  });
}

// ---------------------------------------------------------------- table and view statements

TEST(DdlReadTest, CreateTable) {
  // Writes the tag and then the entries in the row's order, with nothing filled in, so each row
  // shows exactly which fields it leaves out.
  auto table = [](Entries rest) {
    std::string out = map_header(rest.size() + 1) + str("variant") + str("CreateTable");
    for (const auto& [k, v] : rest) out += k + v;
    return out;
  };
  const std::string cols = arr({C});
  // Expected when the key `temporary` is absent: the flag then reads as false.
  const std::string plain = x("ok: CreateTable { if_not_exists: false, temporary: false, name: \"t\", columns: [$C], "
                              "constraints: [], with_options: [], span: $S }");
  // Differs from `plain` in one flag, so the pair shows that the key is read and not merely
  // skipped as unknown.
  const std::string temporary = x("ok: CreateTable { if_not_exists: false, temporary: true, name: \"t\", columns: [$C], "
                                  "constraints: [], with_options: [], span: $S }");
  // The default of `temporary` covers absence but not nil: an explicit nil is refused because it
  // is not a boolean. `with_options` may be an empty list, yet it has to be present. When an
  // element of a list fails, here a check without its expression behind a valid unique constraint,
  // the element's own message comes out.
  expect_all(kind, {
      {"without temporary",
       table({kv("if_not_exists", boolean(false)), kv("name", str("t")), kv("columns", cols),
              kv("constraints", arr({})), kv("with_options", arr({})), kv("span", S)}),
       plain},
      {"temporary",
       table({kv("if_not_exists", boolean(false)), kv("temporary", boolean(true)), kv("name", str("t")),
              kv("columns", cols), kv("constraints", arr({})), kv("with_options", arr({})), kv("span", S)}),
       temporary},
      {"sequence", arr({str("CreateTable"), boolean(false), boolean(true), str("t"), cols, arr({}), arr({}), S}),
       temporary},
      {"nil temporary", table({kv("if_not_exists", boolean(false)), kv("temporary", nil())}),
       "error: invalid type: unit value, expected a boolean"},
      {"integer temporary", table({kv("if_not_exists", boolean(false)), kv("temporary", fix(1))}),
       "error: invalid type: integer `1`, expected a boolean"},
      {"no with_options",
       table({kv("if_not_exists", boolean(false)), kv("name", str("t")), kv("columns", cols),
              kv("constraints", arr({})), kv("span", S)}),
       "error: missing field `with_options`"},
      {"no columns",
       table({kv("if_not_exists", boolean(false)), kv("name", str("t")), kv("constraints", arr({})),
              kv("with_options", arr({})), kv("span", S)}),
       "error: missing field `columns`"},
      {"nil constraints", table({kv("if_not_exists", boolean(false)), kv("name", str("t")), kv("constraints", nil())}),
       "error: invalid type: unit value, expected a sequence"},
      {"empty", table({}), "error: missing field `if_not_exists`"},
      {"second constraint fails",
       table({kv("if_not_exists", boolean(false)), kv("name", str("t")), kv("columns", cols),
              kv("constraints", arr({tagged("Unique", {kv("columns", arr({str("id")})), kv("span", S)}),
                                     tagged("Check", {kv("span", S)})})),
              kv("with_options", arr({})), kv("span", S)}),
       "error: missing field `expression`"},
      // The defaulted flag at position 1 moves the reported position past it.
      {"one element", arr({str("CreateTable"), boolean(false)}),
       "error: invalid length 2, expected struct CreateTable with 7 elements"},
      {"two elements", arr({str("CreateTable"), boolean(false), boolean(false)}),
       "error: invalid length 2, expected struct CreateTable with 7 elements"},
      {"three elements", arr({str("CreateTable"), boolean(false), boolean(false), str("t")}),
       "error: invalid length 3, expected struct CreateTable with 7 elements"},
      {"no elements", arr({str("CreateTable")}), "error: invalid length 0, expected struct CreateTable with 7 elements"},
      {"eight elements",
       arr({str("CreateTable"), boolean(false), boolean(false), str("t"), cols, arr({}), arr({}), S, fix(1)}),
       "error: invalid length 8, expected 7 elements in sequence"},
  });
}

// A record of flag, name and span is small enough to try out the rules for keys and text in
// detail.
TEST(DdlReadTest, DropTableAndDropView) {
  // The rows in sequence form, by positions, with a bin name or with entries to skip have to agree
  // on this tree.
  const std::string dropped = x("ok: DropTable { if_exists: true, name: \"t\", span: $S }");
  // Skipping goes by the key alone. The value under `note` is not examined, so even an extension
  // value passes, and `note` may come twice, since repeats count for known fields only. Positions
  // past the last field are skipped as fixint, uint8 or uint64, but uint16 and int8 keys are
  // refused for their type. A name may come as bin if its bytes are valid UTF-8; a str with a
  // stray 0xff gets the same error as such a bin.
  expect_all(kind, {
      {"sequence", arr({str("DropTable"), boolean(true), str("t"), S}), dropped},
      {"positions", tagged("DropTable", {{fix(0), boolean(true)}, {fix(1), str("t")}, {fix(2), S}}), dropped},
      {"positions past the end skipped",
       tagged("DropTable", {kv("if_exists", boolean(true)), kv("name", str("t")), kv("span", S), {fix(3), nil()},
                            {u8(200), arr({fix(1)})}}),
       dropped},
      {"uint64 position past the end skipped",
       tagged("DropTable", {{u64(300), fix(1)}, kv("if_exists", boolean(true)), kv("name", str("t")), kv("span", S)}),
       dropped},
      {"unknown value never examined",
       tagged("DropTable", {kv("if_exists", boolean(true)), kv("note", ext1(1, 'x')), kv("name", str("t")),
                            kv("span", S), kv("note", map({kv("deep", map({kv("er", nil())}))}))}),
       dropped},
      {"bin name", tagged("DropTable", {kv("if_exists", boolean(true)), kv("name", bin("t")), kv("span", S)}), dropped},
      {"bad bin name", tagged("DropTable", {kv("if_exists", boolean(true)), kv("name", bin("t\xff"))}),
       "error: invalid value: byte array, expected a string"},
      {"invalid utf8 str name", tagged("DropTable", {kv("if_exists", boolean(true)), kv("name", str("t\xff"))}),
       "error: invalid value: byte array, expected a string"},
      {"name first", arr({str("DropTable"), str("t"), boolean(true), S}),
       "error: invalid type: string \"t\", expected a boolean"},
      {"no flag", tagged("DropTable", {kv("name", str("t")), kv("span", S)}), "error: missing field `if_exists`"},
      {"integer flag", tagged("DropTable", {kv("if_exists", fix(1))}), "error: invalid type: integer `1`, expected a boolean"},
      {"name by key and position", tagged("DropTable", {kv("name", str("t")), {fix(1), str("u")}}),
       "error: duplicate field `name`"},
      {"uint16 key", tagged("DropTable", {{u16(300), fix(1)}}),
       "error: invalid type: integer `300`, expected field identifier"},
      {"int8 key", tagged("DropTable", {{i8(1), str("t")}}), "error: invalid type: integer `1`, expected field identifier"},
      {"key case matters", tagged("DropTable", {kv("if_exists", boolean(true)), kv("Name", str("t")), kv("span", S)}),
       "error: missing field `name`"},
      {"short", arr({str("DropTable"), boolean(false), str("t")}),
       "error: invalid length 2, expected struct DropTable with 3 elements"},
      {"long", arr({str("DropTable"), boolean(false), str("t"), S, nil()}),
       "error: invalid length 4, expected 3 elements in sequence"},
      // DROP VIEW has the same keys and its own texts.
      {"view", arr({str("DropView"), boolean(false), str("v"), S}),
       x("ok: DropView { if_exists: false, name: \"v\", span: $S }")},
      {"empty view", tagged("DropView"), "error: missing field `if_exists`"},
      {"short view", arr({str("DropView")}), "error: invalid length 0, expected struct DropView with 3 elements"},
      {"view name first", arr({str("DropView"), str("v"), boolean(true), S}),
       "error: invalid type: string \"v\", expected a boolean"},
  });
}

// The query of a view is a complete statement with kind and span, so a view can hold another view.
// The reader does not ask for a SELECT in that place: Q is a COMMIT.
TEST(DdlReadTest, CreateView) {
  const std::string view = x("ok: CreateView { if_not_exists: false, name: \"v\", columns: [], query: $Q, span: $S }");
  // The inner view differs from the outer one in flag, name and columns, so a mix-up of the two
  // levels would change the rendering.
  const std::string nested = tagged("CreateView", {kv("if_not_exists", boolean(true)), kv("name", str("w")),
                                                   kv("columns", arr({str("a")})), kv("query", Q), kv("span", S)});
  // An unknown kind inside `query` brings the list of statement kinds, and nothing in the message
  // tells that it came from within a view. Rows for a bad value give just that one field: the read
  // ends there, before it would look for the missing ones.
  expect_all(kind, {
      {"map", tagged("CreateView", {kv("if_not_exists", boolean(false)), kv("name", str("v")), kv("columns", arr({})),
                                    kv("query", Q), kv("span", S)}),
       view},
      {"sequence", arr({str("CreateView"), boolean(false), str("v"), arr({}), Q, S}), view},
      {"nested view",
       tagged("CreateView", {kv("if_not_exists", boolean(false)), kv("name", str("v")), kv("columns", arr({})),
                             kv("query", statement(nested)), kv("span", S)}),
       x("ok: CreateView { if_not_exists: false, name: \"v\", columns: [], query: Statement { kind: CreateView { "
         "if_not_exists: true, name: \"w\", columns: [\"a\"], query: $Q, span: $S }, span: $S }, span: $S }")},
      {"no columns", tagged("CreateView", {kv("if_not_exists", boolean(false)), kv("name", str("v")), kv("query", Q),
                                           kv("span", S)}),
       "error: missing field `columns`"},
      {"column not text", tagged("CreateView", {kv("columns", arr({fix(1)}))}),
       "error: invalid type: integer `1`, expected a string"},
      {"query no statement", tagged("CreateView", {kv("query", str("x"))}),
       "error: invalid type: string \"x\", expected struct Statement"},
      {"query kind refused", tagged("CreateView", {kv("query", statement(tagged("Nope")))}),
       "error: unknown variant `Nope`, expected one of `Explain`, `CreateTable`, `DropTable`, `CreateView`, "
       "`DropView`, `AlterTable`, `Truncate`, `CreateIndex`, `DropIndex`, `CreateSequence`, `AlterSequence`, "
       "`DropSequence`, `CreateContinuousAggregate`, `Pragma`, `Begin`, `SetTransaction`, `Commit`, `Rollback`, "
       "`Savepoint`, `RollbackToSavepoint`, `ReleaseSavepoint`, `Select`, `Values`, `Insert`, `Update`, `Delete`, "
       "`Merge`, `Copy`"},
      {"short", arr({str("CreateView"), boolean(false), str("v"), arr({}), Q}),
       "error: invalid length 4, expected struct CreateView with 5 elements"},
      {"long", arr({str("CreateView"), boolean(false), str("v"), arr({}), Q, S, nil()}),
       "error: invalid length 6, expected 5 elements in sequence"},
  });
}

// Up to three levels of tags meet here: the statement, its table action and, for AlterColumn, the
// column action. Each level has its own list of variants and counts its own elements behind the
// tag.
TEST(DdlReadTest, AlterTable) {
  // Wraps an encoded action into an otherwise valid statement, so that a refusal can only come
  // from the action.
  auto alter = [](std::string action) {
    return tagged("AlterTable", {kv("if_exists", boolean(false)), kv("name", str("t")), kv("action", std::move(action)),
                                 kv("span", S)});
  };
  // Serves as the reader for the second table, whose rows hold the bytes of an action and not of a
  // statement.
  auto action = [&](std::string action) { return kind(alter(std::move(action))); };
  const std::string renamed = x("ok: AlterTable { if_exists: false, name: \"t\", action: RenameTable { new_name: \"u\" }, span: $S }");
  // The action's text is joined in before x() runs, so tokens such as $C and $E inside it are
  // expanded together with the outer $S.
  auto with_action = [](std::string text) {
    return x("ok: AlterTable { if_exists: false, name: \"t\", action: " + text + ", span: $S }");
  };
  // Positions run from AddColumn 0 to AlterColumn 4, which is why the tag 3 reads as RenameTable
  // further down.
  const std::string table_actions = "one of `AddColumn`, `DropColumn`, `RenameColumn`, `RenameTable`, `AlterColumn`";
  // The elements are read before the surplus is noticed. With five elements and a bad action, the
  // action's unknown variant is reported; with a good action, it is the length. When flag and
  // action are both missing, the flag is named, as it is declared first.
  expect_all(kind, {
      {"map", alter(tagged("RenameTable", {kv("new_name", str("u"))})), renamed},
      {"sequence", arr({str("AlterTable"), boolean(false), str("t"), arr({str("RenameTable"), str("u")}), S}), renamed},
      {"no flag", tagged("AlterTable", {kv("name", str("t")), kv("action", tagged("RenameTable", {kv("new_name", str("u"))})),
                                        kv("span", S)}),
       "error: missing field `if_exists`"},
      {"no flag and no action", tagged("AlterTable", {kv("name", str("t")), kv("span", S)}),
       "error: missing field `if_exists`"},
      {"no action", tagged("AlterTable", {kv("if_exists", boolean(false)), kv("name", str("t"))}),
       "error: missing field `action`"},
      {"three elements", arr({str("AlterTable"), boolean(false), str("t"), arr({str("RenameTable"), str("u")})}),
       "error: invalid length 3, expected struct AlterTable with 4 elements"},
      {"five elements", arr({str("AlterTable"), boolean(false), str("t"), arr({str("RenameTable"), str("u")}), S, nil()}),
       "error: invalid length 5, expected 4 elements in sequence"},
      {"five elements, bad action", arr({str("AlterTable"), boolean(false), str("t"), arr({str("Rename")}), S, nil()}),
       "error: unknown variant `Rename`, expected " + table_actions},
  });
  // An action without fields accepts further entries in a map, even under a nil key, but no
  // further element in a sequence. Actions with fields skip unknown names and positions past the
  // end, so RenameColumn ignores position 2. Lengths leave out the tag here too: RenameTable with
  // two names has length 2 where 1 is expected. An empty column record inside AddColumn reports
  // its missing `name` directly, with no word about the action around it.
  expect_all(action, {
      {"add column", tagged("AddColumn", {kv("if_not_exists", boolean(true)), kv("column", C)}),
       with_action("AddColumn { if_not_exists: true, column: $C }")},
      {"add column sequence", arr({str("AddColumn"), boolean(false), C}),
       with_action("AddColumn { if_not_exists: false, column: $C }")},
      {"integer flag", tagged("AddColumn", {kv("if_not_exists", fix(0)), kv("column", C)}),
       "error: invalid type: integer `0`, expected a boolean"},
      {"column error passes", tagged("AddColumn", {kv("if_not_exists", boolean(true)), kv("column", map({}))}),
       "error: missing field `name`"},
      {"drop column without flag", tagged("DropColumn", {kv("name", str("c"))}), "error: missing field `if_exists`"},
      {"drop column", tagged("DropColumn", {kv("if_exists", boolean(true)), kv("name", str("c"))}),
       with_action("DropColumn { if_exists: true, name: \"c\" }")},
      {"tag by position", map({kv("variant", fix(3)), kv("new_name", str("u"))}),
       with_action("RenameTable { new_name: \"u\" }")},
      {"position 5", map({kv("variant", fix(5))}), "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"unknown action", tagged("Rename"), "error: unknown variant `Rename`, expected " + table_actions},
      {"no tag", map({kv("new_name", str("u"))}), "error: missing field `variant`"},
      {"empty sequence", arr({}), "error: missing field `variant`"},
      {"equal tags twice", map({kv("variant", str("RenameTable")), kv("variant", str("RenameTable"))}),
       "error: duplicate field `variant`"},
      {"any key order, others skipped",
       tagged("RenameColumn", {kv("new_name", str("b")), kv("old_name", str("a")), kv("note", fix(1))}),
       with_action("RenameColumn { old_name: \"a\", new_name: \"b\" }")},
      {"positions", tagged("RenameColumn", {{fix(0), str("a")}, {fix(1), str("b")}, {fix(2), str("c")}}),
       with_action("RenameColumn { old_name: \"a\", new_name: \"b\" }")},
      {"long rename", arr({str("RenameTable"), str("u"), str("v")}),
       "error: invalid length 2, expected 1 element in sequence"},
      {"short rename", arr({str("RenameTable")}),
       "error: invalid length 0, expected struct variant AlterTableAction::RenameTable with 1 element"},
      {"short add", arr({str("AddColumn"), boolean(true)}),
       "error: invalid length 1, expected struct variant AlterTableAction::AddColumn with 2 elements"},
      {"bare action", str("DropColumn"),
       "error: invalid type: string \"DropColumn\", expected internally tagged enum AlterTableAction"},
      // Column actions.
      {"field-less action skips the rest",
       tagged("AlterColumn", {kv("name", str("c")), kv("action", tagged("DropNotNull", {kv("x", arr({fix(1), fix(2)}))}))}),
       with_action("AlterColumn { name: \"c\", action: DropNotNull }")},
      {"field-less action skips keys of any kind",
       tagged("AlterColumn", {kv("name", str("c")), kv("action", tagged("SetNotNull", {{nil(), fix(1)}}))}),
       with_action("AlterColumn { name: \"c\", action: SetNotNull }")},
      {"field-less sequence", arr({str("AlterColumn"), str("c"), arr({str("DropDefault")})}),
       with_action("AlterColumn { name: \"c\", action: DropDefault }")},
      {"field-less with element", arr({str("AlterColumn"), str("c"), arr({str("DropNotNull"), fix(1)})}),
       "error: invalid length 1, expected 0 elements in sequence"},
      {"set data type", tagged("AlterColumn", {kv("name", str("c")), kv("action", tagged("SetDataType", {kv("data_type", dt("BigInt"))}))}),
       with_action("AlterColumn { name: \"c\", action: SetDataType { data_type: BigInt } }")},
      {"set default", arr({str("AlterColumn"), str("c"), arr({str("SetDefault"), E})}),
       with_action("AlterColumn { name: \"c\", action: SetDefault { value: $E } }")},
      {"set default without value", tagged("AlterColumn", {kv("name", str("c")), kv("action", tagged("SetDefault"))}),
       "error: missing field `value`"},
      {"set data type without type", tagged("AlterColumn", {kv("name", str("c")), kv("action", tagged("SetDataType"))}),
       "error: missing field `data_type`"},
      {"short set data type", arr({str("AlterColumn"), str("c"), arr({str("SetDataType")})}),
       "error: invalid length 0, expected struct variant AlterColumnAction::SetDataType with 1 element"},
      {"bare column action", tagged("AlterColumn", {kv("name", str("c")), kv("action", str("SetNotNull"))}),
       "error: invalid type: string \"SetNotNull\", expected internally tagged enum AlterColumnAction"},
      {"unknown column action", tagged("AlterColumn", {kv("name", str("c")), kv("action", tagged("setnotnull"))}),
       "error: unknown variant `setnotnull`, expected one of `SetDataType`, `SetDefault`, `DropDefault`, "
       "`SetNotNull`, `DropNotNull`"},
  });
}

// ---------------------------------------------------------------- truncate, index and sequence statements

TEST(DdlReadTest, TruncateAndIndexes) {
  // Expected whatever the order of the keys, and also when unknown keys such as `cascade` are
  // present, which the reader skips without keeping them.
  const std::string truncated = x("ok: Truncate { name: \"t\", span: $S }");
  // Nothing is filled in here; an index row lists each entry it wants, in the order in which it is
  // to be read.
  auto index = [](Entries rest) {
    std::string out = map_header(rest.size() + 1) + str("variant") + str("CreateIndex");
    for (const auto& [k, v] : rest) out += k + v;
    return out;
  };
  // Among the valid index rows only the method varies, so it is passed as rendered text, `None` or
  // `Some(Hnsw)`.
  auto index_with = [](std::string method) {
    return x("ok: CreateIndex { if_not_exists: false, name: \"i\", table: \"t\", column: \"c\", method: " + method +
             ", options: [], span: $S }");
  };
  // A missing method and a nil method both read as None, but nil still occupies the field, so a
  // second `method` is a duplicate. In a sequence the method has a slot of its own, position 4,
  // which holds nil when there is none. The row by positions runs backwards from 6 to 0 and adds 7
  // and 200, which are skipped. The key 300 shows the rule for widths once more: skipped as a
  // uint64, refused as a uint16.
  expect_all(kind, {
      {"truncate", tagged("Truncate", {kv("span", S), kv("name", str("t"))}), truncated},
      {"truncate positions", tagged("Truncate", {{fix(1), S}, {fix(0), str("t")}, {fix(2), nil()}, kv("if_exists", fix(1))}),
       truncated},
      {"truncate sequence", arr({str("Truncate"), str("t"), S}), truncated},
      {"truncate extra key", tagged("Truncate", {kv("name", str("t")), kv("span", S), kv("cascade", boolean(true))}),
       truncated},
      {"truncate bin name", tagged("Truncate", {kv("name", bin("t")), kv("span", S)}), truncated},
      {"truncate bad bin", tagged("Truncate", {kv("name", bin("\xff"))}), "error: invalid value: byte array, expected a string"},
      {"truncate empty", tagged("Truncate"), "error: missing field `name`"},
      {"truncate no span", tagged("Truncate", {kv("name", str("t"))}), "error: missing field `span`"},
      {"truncate short", arr({str("Truncate"), str("t")}), "error: invalid length 1, expected struct Truncate with 2 elements"},
      // CREATE INDEX.
      {"index without method",
       index({kv("if_not_exists", boolean(false)), kv("name", str("i")), kv("table", str("t")), kv("column", str("c")),
              kv("options", arr({})), kv("span", S)}),
       index_with("None")},
      {"index nil method",
       index({kv("if_not_exists", boolean(false)), kv("name", str("i")), kv("table", str("t")), kv("column", str("c")),
              kv("method", nil()), kv("options", arr({})), kv("span", S)}),
       index_with("None")},
      {"index method",
       index({kv("if_not_exists", boolean(false)), kv("name", str("i")), kv("table", str("t")), kv("column", str("c")),
              kv("method", map({kv("Hnsw", nil())})), kv("options", arr({})), kv("span", S)}),
       index_with("Some(Hnsw)")},
      {"index positions, others skipped",
       index({{fix(6), S}, {fix(5), arr({})}, {fix(4), str("BTree")}, {fix(3), str("c")}, {fix(2), str("t")},
              {fix(1), str("i")}, {fix(0), boolean(false)}, {fix(7), fix(1)}, {u8(200), nil()}}),
       index_with("Some(BTree)")},
      {"index sequence with nil method",
       arr({str("CreateIndex"), boolean(false), str("i"), str("t"), str("c"), nil(), arr({}), S}), index_with("None")},
      {"index method lower case", index({kv("method", str("hnsw"))}),
       "error: unknown variant `hnsw`, expected one of `BTree`, `Hnsw`, `Fts`"},
      {"index method empty map", index({kv("method", map({}))}), "error: invalid value: map, expected map with a single key"},
      {"index method integer", index({kv("method", fix(1))}), "error: invalid type: integer `1`, expected string or map"},
      {"index method twice", index({kv("method", nil()), kv("method", str("Hnsw"))}), "error: duplicate field `method`"},
      {"index table twice", index({kv("table", str("t")), {fix(2), str("u")}}), "error: duplicate field `table`"},
      {"index no options",
       index({kv("if_not_exists", boolean(false)), kv("name", str("i")), kv("table", str("t")), kv("column", str("c")),
              kv("span", S)}),
       "error: missing field `options`"},
      {"index nil options", index({kv("options", nil())}), "error: invalid type: unit value, expected a sequence"},
      {"index empty", index({}), "error: missing field `if_not_exists`"},
      {"index flag and name only", index({kv("if_not_exists", boolean(false)), kv("name", str("i"))}),
       "error: missing field `table`"},
      {"index lacks column and span",
       index({kv("if_not_exists", boolean(false)), kv("name", str("i")), kv("table", str("t")), kv("options", arr({}))}),
       "error: missing field `column`"},
      {"index lacks name and options", index({kv("if_not_exists", boolean(false)), kv("table", str("t"))}),
       "error: missing field `name`"},
      {"index six elements", arr({str("CreateIndex"), boolean(false), str("i"), str("t"), str("c"), nil(), arr({})}),
       "error: invalid length 6, expected struct CreateIndex with 7 elements"},
      {"index eight elements",
       arr({str("CreateIndex"), boolean(false), str("i"), str("t"), str("c"), nil(), arr({}), S, nil()}),
       "error: invalid length 8, expected 7 elements in sequence"},
      {"index uint16 key", index({{u16(300), nil()}}), "error: invalid type: integer `300`, expected field identifier"},
      {"index uint64 key skipped",
       index({{u64(300), nil()}, kv("if_not_exists", boolean(false)), kv("name", str("i")), kv("table", str("t")),
              kv("column", str("c")), kv("options", arr({})), kv("span", S)}),
       index_with("None")},
      {"index key case matters", index({kv("if_not_exists", boolean(false)), kv("Name", str("i"))}),
       "error: missing field `name`"},
      // DROP INDEX.
      {"drop index", arr({str("DropIndex"), boolean(true), str("i"), S}),
       x("ok: DropIndex { if_exists: true, name: \"i\", span: $S }")},
      {"drop index name first", arr({str("DropIndex"), str("idx")}),
       "error: invalid type: string \"idx\", expected a boolean"},
      {"drop index integer first", arr({str("DropIndex"), fix(1), str("idx"), S}),
       "error: invalid type: integer `1`, expected a boolean"},
      {"drop index short", arr({str("DropIndex"), boolean(false), str("idx")}),
       "error: invalid length 2, expected struct DropIndex with 3 elements"},
  });
}

// CREATE uses `if_not_exists`, while ALTER and DROP use `if_exists`. The wrong flag is not refused
// as such: it is an unknown key and gets skipped, and the error is about the right flag, which is
// then missing.
TEST(DdlReadTest, Sequences) {
  const std::string created = x("ok: CreateSequence { if_not_exists: false, name: \"s\", options: $O, span: $S }");
  // The options are a required record, and an empty map does not do for it, since
  // `restart_default` is needed inside. In the row with five elements and empty options that inner
  // error is the one reported, because the elements are read before the surplus is noticed. With
  // neither flag nor name, the flag is named.
  expect_all(kind, {
      {"create", tagged("CreateSequence", {kv("if_not_exists", boolean(false)), kv("name", str("s")),
                                           kv("options", kNoOptions), kv("span", S)}),
       created},
      {"create sequence form", arr({str("CreateSequence"), boolean(false), str("s"), kNoOptions, S}), created},
      {"create no options", tagged("CreateSequence", {kv("if_not_exists", boolean(false)), kv("name", str("s")),
                                                      kv("span", S)}),
       "error: missing field `options`"},
      {"create nil options", tagged("CreateSequence", {kv("options", nil())}),
       "error: invalid type: unit value, expected struct SequenceOptions"},
      {"create no flag and no name", tagged("CreateSequence", {kv("options", kNoOptions), kv("span", S)}),
       "error: missing field `if_not_exists`"},
      {"create with the other flag", tagged("CreateSequence", {kv("if_exists", boolean(false)), kv("name", str("s")),
                                                               kv("options", kNoOptions), kv("span", S)}),
       "error: missing field `if_not_exists`"},
      {"create short", arr({str("CreateSequence"), boolean(false), str("s")}),
       "error: invalid length 2, expected struct CreateSequence with 4 elements"},
      {"alter", arr({str("AlterSequence"), boolean(true), str("s"), kNoOptions, S}),
       x("ok: AlterSequence { if_exists: true, name: \"s\", options: $O, span: $S }")},
      {"alter with the other flag", tagged("AlterSequence", {kv("if_not_exists", boolean(false)), kv("name", str("s")),
                                                             kv("options", kNoOptions), kv("span", S)}),
       "error: missing field `if_exists`"},
      {"alter five elements", arr({str("AlterSequence"), boolean(true), str("s"), kNoOptions, S, nil()}),
       "error: invalid length 5, expected 4 elements in sequence"},
      {"alter five elements, bad options", arr({str("AlterSequence"), boolean(true), str("s"), map({}), S, nil()}),
       "error: missing field `restart_default`"},
      {"alter short", arr({str("AlterSequence")}), "error: invalid length 0, expected struct AlterSequence with 4 elements"},
      {"drop", tagged("DropSequence", {kv("if_exists", boolean(false)), kv("name", str("s")), kv("span", S)}),
       x("ok: DropSequence { if_exists: false, name: \"s\", span: $S }")},
      {"drop no flag", tagged("DropSequence", {kv("name", str("s")), kv("span", S)}), "error: missing field `if_exists`"},
      {"drop short", arr({str("DropSequence"), boolean(false)}),
       "error: invalid length 1, expected struct DropSequence with 3 elements"},
  });
}

// ---------------------------------------------------------------- continuous aggregates

std::string option(std::string key, std::string value) {
  // Both arguments are encoded values and not plain text, so a row can put a number or broken
  // bytes where the text belongs. The three spans are all S, which leaves key and value as the
  // parts to tell apart.
  return map({kv("key", std::move(key)), kv("key_span", S), kv("value", std::move(value)), kv("value_span", S),
              kv("span", S)});
}
// Holds the six keys that the reduced query needs. `with`, `selection`, `group_by`, `having`,
// `set_operations`, `limit` and `offset` may be left out, and the tree then has the values shown
// in $SEL.
const std::string kMinimalQuery = map({kv("variant", str("Select")), kv("distinct", boolean(false)),
                                       kv("projection", arr({})), kv("from", arr({})), kv("order_by", arr({})),
                                       kv("span", S)});

// These records are stricter than, say, DROP TABLE: unknown names and positions past the end are
// refused here and not skipped. The options inside follow the same strict rule.
TEST(DdlReadTest, ContinuousAggregateRecords) {
  // Entries go in as given behind the tag, so a row can consist of just the entry that it wants
  // refused.
  auto aggregate = [](Entries rest) {
    std::string out = map_header(rest.size() + 1) + str("variant") + str("CreateContinuousAggregate");
    for (const auto& [k, v] : rest) out += k + v;
    return out;
  };
  // Two options with the same key and different values, the second one empty. Both must come
  // through in this order.
  const std::string opts = arr({option(str("retention"), str("30 days")), option(str("retention"), str(""))});
  // Expected from a map with its keys in reverse order and from the sequence form alike.
  const std::string read_back =
      x("ok: CreateContinuousAggregate { name: \"agg\", name_span: $S, query: $SEL, options: ["
        "ContinuousAggregateOption { key: \"retention\", key_span: $S, value: \"30 days\", value_span: $S, span: $S }, "
        "ContinuousAggregateOption { key: \"retention\", key_span: $S, value: \"\", value_span: $S, span: $S }], "
        "span: $S }");
  // An empty list is a valid value of `options`, while leaving the key out is an error.
  const std::string empty = x("ok: CreateContinuousAggregate { name: \"agg\", name_span: $S, query: $SEL, options: [], span: $S }");
  // The names stand in position order, so `span` is 4 and the first refused position is 5. The
  // option record has five fields as well, with its own names and the same limit.
  const std::string fields = "one of `name`, `name_span`, `query`, `options`, `span`";
  const std::string option_fields = "one of `key`, `key_span`, `value`, `value_span`, `span`";
  // Places one option into an otherwise complete statement, which leaves the option as the only
  // possible source of an error.
  auto with_option = [&](std::string o) {
    return aggregate({kv("name", str("agg")), kv("name_span", S), kv("query", kMinimalQuery),
                      kv("options", arr({std::move(o)})), kv("span", S)});
  };
  // A bad key is refused in one of three ways: an unknown name brings the list of known ones, a
  // position past the end brings the range, and a uint16 does not count as an identifier at all.
  // The statement's tag is left out of the count, so four elements behind it are length 4 of 5.
  // The query has to be tagged `Select`: with the other required keys in order but the tag
  // `Values`, it is refused with a message that names both variants.
  expect_all(kind, {
      {"map", aggregate({kv("span", S), kv("options", opts), kv("query", kMinimalQuery), kv("name_span", S),
                         kv("name", str("agg"))}),
       read_back},
      {"sequence", arr({str("CreateContinuousAggregate"), str("agg"), S, kMinimalQuery, opts, S}), read_back},
      {"position 4 is the span",
       aggregate({kv("name", str("agg")), kv("name_span", S), kv("query", kMinimalQuery), kv("options", arr({})),
                  {fix(4), S}}),
       empty},
      {"extra key refused",
       aggregate({kv("name", str("agg")), kv("name_span", S), kv("query", kMinimalQuery), kv("options", arr({})),
                  kv("span", S), kv("if_not_exists", boolean(false))}),
       "error: unknown field `if_not_exists`, expected " + fields},
      {"extra bin key refused", aggregate({{bin("note"), nil()}}), "error: unknown field `note`, expected " + fields},
      {"position 5", aggregate({{fix(5), nil()}}), "error: invalid value: integer `5`, expected field index 0 <= i < 5"},
      {"uint16 key", aggregate({{u16(0), str("agg")}}), "error: invalid type: integer `0`, expected field identifier"},
      {"no options",
       aggregate({kv("name", str("agg")), kv("name_span", S), kv("query", kMinimalQuery), kv("span", S)}),
       "error: missing field `options`"},
      {"options map", aggregate({kv("options", map({}))}), "error: invalid type: map, expected a sequence"},
      {"no name and no span", aggregate({kv("name_span", S), kv("query", kMinimalQuery), kv("options", arr({}))}),
       "error: missing field `name`"},
      {"name twice", aggregate({kv("name", str("a")), {fix(0), str("b")}}), "error: duplicate field `name`"},
      {"four elements", arr({str("CreateContinuousAggregate"), str("agg"), S, kMinimalQuery, arr({})}),
       "error: invalid length 4, expected struct CreateContinuousAggregate with 5 elements"},
      {"six elements", arr({str("CreateContinuousAggregate"), str("agg"), S, kMinimalQuery, arr({}), S, nil()}),
       "error: invalid length 6, expected 5 elements in sequence"},
      {"query of another variant",
       aggregate({kv("name", str("agg")), kv("query", map({kv("variant", str("Values")), kv("distinct", boolean(false)),
                                                          kv("projection", arr({})), kv("from", arr({})),
                                                          kv("order_by", arr({})), kv("span", S)}))}),
       "error: expected nested query variant `Select`, found `Values`"},
      // Options.
      {"option comment refused",
       with_option(map({kv("key", str("retention")), kv("key_span", S), kv("value", str("1d")), kv("value_span", S),
                        kv("span", S), kv("comment", str("x"))})),
       "error: unknown field `comment`, expected " + option_fields},
      {"option position 5", with_option(map({{fix(5), nil()}})),
       "error: invalid value: integer `5`, expected field index 0 <= i < 5"},
      {"option without value_span",
       with_option(map({kv("key", str("retention")), kv("key_span", S), kv("value", str("1d")), kv("span", S)})),
       "error: missing field `value_span`"},
      {"option value number", with_option(option(str("retention"), fix(7))),
       "error: invalid type: integer `7`, expected a string"},
      {"option value bad bytes", with_option(option(str("retention"), bin("\xff"))),
       "error: invalid value: byte array, expected a string"},
      {"option six elements", with_option(arr({str("k"), S, str("v"), S, S, nil()})),
       "error: invalid length 6, expected 5 elements in sequence"},
      {"option short", with_option(arr({str("k"), S})),
       "error: invalid length 2, expected struct ContinuousAggregateOption with 5 elements"},
      {"option bare", with_option(str("retention")),
       "error: invalid type: string \"retention\", expected struct ContinuousAggregateOption"},
  });
}

// The reader takes a record of thirteen fields and fills a complete Select from it. Parts that
// this wire form does not have, such as `windows`, `qualify` and `distinct_on`, come out empty in
// the tree.
TEST(DdlReadTest, ContinuousAggregateQuery) {
  // `variant` counts as a field here, at position 0, so `distinct` is 2, `projection` is 3 and
  // `span` is 12. `qualify` and `windows` are not in the list, and a query that carries either is
  // refused even when the value is nil or an empty list.
  const std::string select_fields =
      "one of `variant`, `with`, `distinct`, `projection`, `from`, `selection`, `group_by`, `having`, "
      "`set_operations`, `order_by`, `limit`, `offset`, `span`";
  // Starts with the six required entries, each of them valid, and appends the row's own. Since
  // `distinct` is already there, a row that adds it makes a duplicate.
  auto wire = [](Entries rest) {
    // Six is the number of pairs written right here: variant, distinct, projection, from, order_by
    // and span. The number and the pairs have to change together, or the header would announce a
    // different count of entries than follows.
    std::string out = map_header(rest.size() + 6) + str("variant") + str("Select") + str("distinct") + boolean(false) +
                      str("projection") + arr({}) + str("from") + arr({}) + str("order_by") + arr({}) + str("span") + S;
    for (const auto& [k, v] : rest) out += k + v;
    return out;
  };
  // All thirteen keys are present, and the expressions alternate so that neighbours can be told
  // apart: the selection holds 1 and `having` 2, the group items are 1 and 2, the limit is 1 and
  // the offset 2. The group items arrive as plain expressions and are wrapped into `Expr { expr:
  // ... }` in the tree. `asc` arrives as a boolean and becomes Some(true).
  const std::string full =
      map({kv("variant", str("Select")),
           kv("with", map({kv("recursive", boolean(false)), kv("ctes", arr({})), kv("span", S)})),
           kv("distinct", boolean(true)), kv("projection", arr({tagged("Wildcard", {kv("span", S)})})),
           kv("from", arr({tagged("Table", {kv("name", str("m")), kv("alias", nil()), kv("columns", arr({})),
                                            kv("span", S)})})),
           kv("selection", E), kv("group_by", arr({E, F})), kv("having", F), kv("set_operations", arr({})),
           kv("order_by", arr({map({kv("expr", E), kv("asc", boolean(true)), kv("nulls_first", nil()), kv("span", S)})})),
           kv("limit", E), kv("offset", F), kv("span", S)});
  // Indexed by field position. Nil stands at the optional clauses, and empty lists stand at
  // projection, from, set_operations and order_by. Entry 0 only keeps the indexes aligned, since
  // seq() writes the tag itself.
  std::vector<std::string> positions = {str("Select"), nil(), boolean(false), arr({}), arr({}), nil(), nil(),
                                        nil(),         arr({}), arr({}),       nil(),   nil(),   S};
  // Gives the first n elements of the sequence form. The tag is one of them, so n has to be at
  // least 1.
  auto seq = [&](std::size_t n, std::string tag = "Select") {
    std::string out = array_header(n) + str(tag);
    // Behind the thirteenth element nil fills up, so seq(14) is a complete query with one surplus
    // element.
    for (std::size_t i = 1; i < n; ++i) out += i < positions.size() ? positions[i] : nil();
    return out;
  };
  // Short sequences show which fields are passed over. One element lacks `with` at 1, which has a
  // default, so the length is reported as 2; eight elements lack `set_operations` at 8 and give 9.
  // Five elements lack `selection`, which may be nil but is not passed over, and give 5. The tag
  // is compared last: `Values` together with a missing `projection` reports the projection. A nil
  // `group_by` is None, an empty list is Some([]), and the two must stay apart.
  expect_all(query, {
      {"all thirteen keys", full,
       x("ok: Select { with: Some(WithClause { recursive: false, ctes: [], span: $S }), distinct: true, distinct_on: [], "
         "projection: [Wildcard { span: $S }], from: [Table { name: \"m\", alias: None, columns: [], span: $S }], "
         "selection: Some($E), group_by: Some([Expr { expr: $E }, Expr { expr: $F }]), having: Some($F), windows: [], "
         "qualify: None, set_operations: [], order_by: [OrderByExpr { expr: $E, asc: Some(true), nulls_first: None, "
         "span: $S }], limit: Some($E), offset: Some($F), limit_with_ties: false, span: $S }")},
      {"only the required keys", kMinimalQuery, x("ok: $SEL")},
      {"nil optional clauses", wire({kv("with", nil()), kv("selection", nil()), kv("group_by", nil()),
                                     kv("having", nil()), kv("limit", nil()), kv("offset", nil())}),
       x("ok: $SEL")},
      {"empty group by is kept", wire({kv("group_by", arr({}))}),
       x("ok: Select { with: None, distinct: false, distinct_on: [], projection: [], from: [], selection: None, "
         "group_by: Some([]), having: None, windows: [], qualify: None, set_operations: [], order_by: [], limit: None, "
         "offset: None, limit_with_ties: false, span: $S }")},
      {"position 3 is the projection",
       map({kv("variant", str("Select")), kv("distinct", boolean(false)), {fix(3), arr({})}, kv("from", arr({})),
            kv("order_by", arr({})), kv("span", S)}),
       x("ok: $SEL")},
      {"no order_by", map({kv("variant", str("Select")), kv("distinct", boolean(false)), kv("projection", arr({})),
                           kv("from", arr({})), kv("span", S)}),
       "error: missing field `order_by`"},
      {"no variant", map({kv("distinct", boolean(false))}), "error: missing field `variant`"},
      {"lower-case tag", map({kv("variant", str("select")), kv("distinct", boolean(false)), kv("projection", arr({})),
                              kv("from", arr({})), kv("order_by", arr({})), kv("span", S)}),
       "error: expected nested query variant `Select`, found `select`"},
      {"tag tested last", map({kv("variant", str("Values")), kv("distinct", boolean(false)), kv("from", arr({})),
                               kv("order_by", arr({})), kv("span", S)}),
       "error: missing field `projection`"},
      {"tag not text", map({kv("variant", fix(0))}), "error: invalid type: integer `0`, expected a string"},
      {"qualify refused", wire({kv("qualify", nil())}), "error: unknown field `qualify`, expected " + select_fields},
      {"windows refused", wire({kv("windows", arr({}))}), "error: unknown field `windows`, expected " + select_fields},
      {"position 13", wire({{fix(13), nil()}}), "error: invalid value: integer `13`, expected field index 0 <= i < 13"},
      {"uint16 key", wire({{u16(1), nil()}}), "error: invalid type: integer `1`, expected field identifier"},
      {"distinct twice", wire({kv("distinct", boolean(true))}), "error: duplicate field `distinct`"},
      {"integer distinct", map({kv("variant", str("Select")), kv("distinct", fix(1))}),
       "error: invalid type: integer `1`, expected a boolean"},
      {"field error passes", wire({kv("group_by", arr({str("x")}))}),
       "error: invalid type: string \"x\", expected struct Expr"},
      {"thirteen elements", seq(13), x("ok: $SEL")},
      {"thirteen elements, other tag", seq(13, "Values"), "error: expected nested query variant `Select`, found `Values`"},
      {"one element", seq(1), "error: invalid length 2, expected struct SelectWire with 13 elements"},
      {"two elements", seq(2), "error: invalid length 2, expected struct SelectWire with 13 elements"},
      {"five elements", seq(5), "error: invalid length 5, expected struct SelectWire with 13 elements"},
      {"eight elements", seq(8), "error: invalid length 9, expected struct SelectWire with 13 elements"},
      {"fourteen elements", seq(14), "error: invalid length 14, expected 13 elements in sequence"},
      {"nil", nil(), "error: invalid type: unit value, expected struct SelectWire"},
      {"text", str("Select"), "error: invalid type: string \"Select\", expected struct SelectWire"},
  });
}

// A statement read straight from the document bytes hands its payload over
// unchanged, refusals included.
TEST(DdlReadTest, PayloadErrorsEndTheDocument) {
  // Puts a valid COMMIT in front of the kind under test, so the payload is read as the second
  // statement of a list. The result is the last statement's kind, or the message that ended the
  // whole read.
  auto document = [](std::string kind_bytes) {
    // The header's count has to match the two statements behind it. In each of them the kind comes
    // first and the statement's span after it, so the bytes go on behind the payload.
    auto r = msgpack::read_statement_list(array_header(2) + statement(commit()) + statement(std::move(kind_bytes)));
    if (!r) return "error: " + r.error().message;
    return "ok: " + debug_string(r->back().kind);
  };
  // One unknown key in the second statement fails the list as a whole, although the first
  // statement was good, and the message still carries the names of the fields.
  EXPECT_EQ(document(tagged("CreateContinuousAggregate", {kv("name", str("a")), kv("comment", nil())})),
            "error: unknown field `comment`, expected one of `name`, `name_span`, `query`, `options`, `span`");
  // The payload ends without a span of its own. The span that follows belongs to the statement
  // around it and must not be taken for the missing one.
  EXPECT_EQ(document(tagged("DropTable", {kv("if_exists", boolean(false)), kv("name", str("t"))})),
            "error: missing field `span`");
  // The sequence form has to stop right behind its last element, so that the statement's own span
  // is found where it starts.
  EXPECT_EQ(document(arr({str("Truncate"), str("t"), S})), x("ok: Truncate { name: \"t\", span: $S }"));
}

// ---------------------------------------------------------------- parser documents

// The statement kinds of the text without their spans, or "error: " + what
// failed.
std::string read_sql(std::string_view sql, bool keep_spans = false) {
  // One text may hold several statements. Their kinds come back in a single string, joined with `;
  // ` as the expectations below show.
  std::string out = kinds_of(sql);
  if (keep_spans) return out;
  // Static, so that the pattern is compiled once and not on each call. The optional comma in front
  // goes away together with the field, and \w* also takes in names such as `name_span` and
  // `key_span`. From `name: "t", span: Span { ... } }` this leaves `name: "t" }`.
  static const std::regex spans(
      R"((, )?\w*span: Span \{ start: Location \{ line: \d+, column: \d+ \}, end: Location \{ line: \d+, column: \d+ \} \})");
  // Replaces all matches in the text, at whatever depth they stand. A rendered span contains no
  // other span, so one run is enough.
  return std::regex_replace(out, spans, "");
}

// From here on the documents come from the parser library. An expectation therefore ties SQL text
// to a tree, and fails when either the parser's document or the reading of it changes.
TEST(DdlParserDocumentsTest, TablesAndTheirParts) {
  // The one expectation that keeps its spans. The statement's span begins at column 1 and ends at
  // column 4, the extent of the word DROP and not of the whole text.
  EXPECT_EQ(read_sql("DROP TABLE IF EXISTS t", true),
            "DropTable { if_exists: true, name: \"t\", span: Span { start: Location { line: 1, column: 1 }, end: "
            "Location { line: 1, column: 4 } } }");
  // Each column brings another kind of constraint. What the SQL leaves open is filled in: without
  // ON UPDATE the action is NoAction, without DEFERRABLE the flag is false. NOT NULL DEFAULT 'x'
  // makes two constraints in the order written. START WITH 1 becomes the integer Some(1), while
  // the 0 in the check stays a literal that holds its number as text.
  EXPECT_EQ(
      read_sql("CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', c DECIMAL(10,2) CHECK (c > 0), "
               "r INT REFERENCES o(id) ON DELETE CASCADE, g BIGINT GENERATED ALWAYS AS IDENTITY (START WITH 1))"),
      "CreateTable { if_not_exists: false, temporary: false, name: \"t\", columns: ["
      "ColumnDef { name: \"id\", data_type: Int, constraints: [PrimaryKey { name: None }] }, "
      "ColumnDef { name: \"name\", data_type: Text, constraints: [NotNull { name: None }, Default { name: None, "
      "value: Expr { kind: Literal { literal: String(\"x\") } } }] }, "
      "ColumnDef { name: \"c\", data_type: Decimal { precision: 10, scale: 2 }, constraints: [Check { name: None, "
      "expression: Expr { kind: BinaryOp { left: Expr { kind: ColumnRef { table: None, column: \"c\" } }, op: Gt, "
      "right: Expr { kind: Literal { literal: Number(\"0\") } } } } }] }, "
      "ColumnDef { name: \"r\", data_type: Int, constraints: [References { name: None, table: \"o\", columns: [\"id\"], "
      "on_delete: Cascade, on_update: NoAction, deferrable: false, initially_deferred: false }] }, "
      "ColumnDef { name: \"g\", data_type: BigInt, constraints: [Identity { name: None, generation: Always, options: "
      "SequenceOptions { start: Some(1), increment: None, min_value: None, max_value: None, cache: None, cycle: None, "
      "restart: None, restart_default: false, owned_by: None } }] }], constraints: [], with_options: [] }");
  // Constraints written as items of their own belong to the table: both columns keep empty lists,
  // and the four constraints appear in the order written. Only the one with a CONSTRAINT clause
  // has a name. The foreign key gives just ON UPDATE, so `on_delete` is NoAction. The option after
  // WITH is read as an IndexOption record, and the quotes around its value are gone.
  EXPECT_EQ(read_sql("CREATE TABLE t (id INT, r INT, CONSTRAINT pk PRIMARY KEY (id), UNIQUE (r), CHECK (id > 0), "
                     "FOREIGN KEY (r) REFERENCES o (id) ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED) "
                     "WITH (compression = 'zstd')"),
            "CreateTable { if_not_exists: false, temporary: false, name: \"t\", columns: ["
            "ColumnDef { name: \"id\", data_type: Int, constraints: [] }, "
            "ColumnDef { name: \"r\", data_type: Int, constraints: [] }], constraints: ["
            "PrimaryKey { name: Some(\"pk\"), columns: [\"id\"] }, Unique { name: None, columns: [\"r\"] }, "
            "Check { name: None, expression: Expr { kind: BinaryOp { left: Expr { kind: ColumnRef { table: None, "
            "column: \"id\" } }, op: Gt, right: Expr { kind: Literal { literal: Number(\"0\") } } } } }, "
            "ForeignKey { name: None, columns: [\"r\"], referenced_table: \"o\", referenced_columns: [\"id\"], "
            "on_delete: NoAction, on_update: SetNull, deferrable: true, initially_deferred: true }], "
            "with_options: [IndexOption { key: \"compression\", value: \"zstd\" }] }");
  // A CONSTRAINT name goes with the constraint right behind it: NOT NULL is named nn, and the
  // UNIQUE after it has no name. TEMPORARY and IF NOT EXISTS set two separate flags, both true
  // here.
  EXPECT_EQ(read_sql("CREATE TEMPORARY TABLE IF NOT EXISTS t (a INT CONSTRAINT nn NOT NULL UNIQUE)"),
            "CreateTable { if_not_exists: true, temporary: true, name: \"t\", columns: [ColumnDef { name: \"a\", "
            "data_type: Int, constraints: [NotNull { name: Some(\"nn\") }, Unique { name: None }] }], "
            "constraints: [], with_options: [] }");
}

// Spellings are not folded into one another: INT and INTEGER, or BOOL and BOOLEAN, give different
// variants, and the tree keeps them apart.
TEST(DdlParserDocumentsTest, EveryDataType) {
  // The left side goes into a column definition, and the right side is the expected rendering of
  // the type alone. Decimal parameters that the SQL leaves out are already in the parser's
  // document, since the reader refuses a decimal without them: DECIMAL gives 38 and 0, DECIMAL(5)
  // gives 5 and 0. A vector without a metric has None.
  const std::pair<const char*, const char*> types[] = {
      {"INTEGER", "Integer"},       {"INT", "Int"},
      {"BIGINT", "BigInt"},         {"SMALLSERIAL", "SmallSerial"},
      {"SERIAL", "Serial"},         {"BIGSERIAL", "BigSerial"},
      {"FLOAT", "Float"},           {"DOUBLE", "Double"},
      {"TEXT", "Text"},             {"BLOB", "Blob"},
      {"BOOLEAN", "Boolean"},       {"BOOL", "Bool"},
      {"TIMESTAMP", "Timestamp"},   {"DATE", "Date"},
      {"TIME", "Time"},             {"INTERVAL", "Interval"},
      {"JSON", "Json"},             {"DECIMAL", "Decimal { precision: 38, scale: 0 }"},
      {"DECIMAL(5)", "Decimal { precision: 5, scale: 0 }"},
      {"DECIMAL(10, 2)", "Decimal { precision: 10, scale: 2 }"},
      {"VECTOR(4)", "Vector { dimension: 4, metric: None }"},
      {"VECTOR(3, L2)", "Vector { dimension: 3, metric: Some(L2) }"},
      {"ARRAY<INT>", "Array { element: Int }"},
      {"MAP<TEXT, ARRAY<BIGINT>>", "Map { key: Text, value: Array { element: BigInt } }"},
      {"STRUCT<x INT, y TEXT>",
       "Struct { fields: [StructField { name: \"x\", data_type: Int }, StructField { name: \"y\", data_type: Text }] }"},
  };
  for (const auto& [sql, rendering] : types) {
    // The text around the type is the same for each row, so a mismatch points to the type. The SQL
    // spelling is added to the message because these rows have no name.
    EXPECT_EQ(read_sql(std::string("CREATE TABLE t (c ") + sql + ")"),
              std::string("CreateTable { if_not_exists: false, temporary: false, name: \"t\", columns: [ColumnDef { "
                          "name: \"c\", data_type: ") +
                  rendering + ", constraints: [] }], constraints: [], with_options: [] }")
        << sql;
  }
}

TEST(DdlParserDocumentsTest, ViewsDropsAndTruncate) {
  // IF EXISTS is set on two of the four drops, so the flag shows in both states. TRUNCATE gives
  // the same kind with and without the word TABLE.
  EXPECT_EQ(read_sql("DROP TABLE t; DROP VIEW IF EXISTS v; DROP INDEX IF EXISTS i; DROP SEQUENCE s; TRUNCATE t; "
                     "TRUNCATE TABLE u"),
            "DropTable { if_exists: false, name: \"t\" }; DropView { if_exists: true, name: \"v\" }; "
            "DropIndex { if_exists: true, name: \"i\" }; DropSequence { if_exists: false, name: \"s\" }; "
            "Truncate { name: \"t\" }; Truncate { name: \"u\" }");
  // The query is a Statement around the Select, as in the views built by hand. The view's column
  // names a and b stay in its own list and do not become aliases of the projected x and y, which
  // keep None.
  EXPECT_EQ(read_sql("CREATE VIEW IF NOT EXISTS v (a, b) AS SELECT x, y FROM t"),
            "CreateView { if_not_exists: true, name: \"v\", columns: [\"a\", \"b\"], query: Statement { kind: Select { "
            "with: None, distinct: false, distinct_on: [], projection: [Expr { expr: Expr { kind: ColumnRef { table: "
            "None, column: \"x\" } }, alias: None }, Expr { expr: Expr { kind: ColumnRef { table: None, column: \"y\" } "
            "}, alias: None }], from: [Table { name: \"t\", alias: None, columns: [] }], selection: None, group_by: "
            "None, having: None, windows: [], qualify: None, set_operations: [], order_by: [], limit: None, offset: "
            "None, limit_with_ties: false } } }");
  // Without a column list the view has an empty one; the names are not taken from the projection.
  // Comparing the start of the text is enough for that, as the Select part is covered by the
  // statement above.
  const std::string no_columns = read_sql("CREATE VIEW v AS SELECT 1");
  EXPECT_TRUE(no_columns.starts_with("CreateView { if_not_exists: false, name: \"v\", columns: [], query: Statement { "
                                     "kind: Select {"))
      << no_columns;
}

TEST(DdlParserDocumentsTest, AlterTableActions) {
  // The statement's `if_exists` and the action's `if_not_exists` are separate flags: IF NOT EXISTS
  // behind ADD COLUMN sets the inner one and leaves the outer one false. The new column is a full
  // definition with its own constraints.
  EXPECT_EQ(read_sql("ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT NOT NULL"),
            "AlterTable { if_exists: false, name: \"t\", action: AddColumn { if_not_exists: true, column: ColumnDef { "
            "name: \"c\", data_type: Int, constraints: [NotNull { name: None }] } } }");
  // In the first statement both levels carry IF EXISTS, one for the table and one for the column,
  // and both flags are set. RENAME COLUMN and RENAME TO lead to different actions: the first keeps
  // the old and the new name, the second only the new one.
  EXPECT_EQ(read_sql("ALTER TABLE IF EXISTS t DROP COLUMN IF EXISTS c; ALTER TABLE t RENAME COLUMN a TO b; "
                     "ALTER TABLE t RENAME TO u"),
            "AlterTable { if_exists: true, name: \"t\", action: DropColumn { if_exists: true, name: \"c\" } }; "
            "AlterTable { if_exists: false, name: \"t\", action: RenameColumn { old_name: \"a\", new_name: \"b\" } }; "
            "AlterTable { if_exists: false, name: \"t\", action: RenameTable { new_name: \"u\" } }");
  // SET DATA TYPE and the short TYPE, with or without the word COLUMN, end in the same SetDataType
  // action. DROP DEFAULT, SET NOT NULL and DROP NOT NULL have no fields and render as bare names.
  // The value behind SET DEFAULT is a complete expression and not just a number.
  EXPECT_EQ(read_sql("ALTER TABLE t ALTER COLUMN c SET DATA TYPE BIGINT; ALTER TABLE t ALTER c TYPE TEXT; "
                     "ALTER TABLE t ALTER COLUMN c SET DEFAULT 1; ALTER TABLE t ALTER COLUMN c DROP DEFAULT; "
                     "ALTER TABLE t ALTER COLUMN c SET NOT NULL; ALTER TABLE t ALTER COLUMN c DROP NOT NULL"),
            "AlterTable { if_exists: false, name: \"t\", action: AlterColumn { name: \"c\", action: SetDataType { "
            "data_type: BigInt } } }; "
            "AlterTable { if_exists: false, name: \"t\", action: AlterColumn { name: \"c\", action: SetDataType { "
            "data_type: Text } } }; "
            "AlterTable { if_exists: false, name: \"t\", action: AlterColumn { name: \"c\", action: SetDefault { "
            "value: Expr { kind: Literal { literal: Number(\"1\") } } } } }; "
            "AlterTable { if_exists: false, name: \"t\", action: AlterColumn { name: \"c\", action: DropDefault } }; "
            "AlterTable { if_exists: false, name: \"t\", action: AlterColumn { name: \"c\", action: SetNotNull } }; "
            "AlterTable { if_exists: false, name: \"t\", action: AlterColumn { name: \"c\", action: DropNotNull } }");
}

TEST(DdlParserDocumentsTest, IndexesAndSequences) {
  // In SQL the method may be spelled in either case: hnsw, BTREE and fts become the exact names
  // that the reader insists on. Without USING the method is None and not BTree, so the tree still
  // tells whether the text chose one. The numbers in WITH arrive as text, `16` and `64`, which is
  // the only form the option reader takes.
  EXPECT_EQ(read_sql("CREATE INDEX IF NOT EXISTS i ON t (c) USING hnsw WITH (m = 16, ef_construction = 64); "
                     "CREATE INDEX j ON t (c); CREATE INDEX k ON t (c) USING BTREE; CREATE INDEX l ON t (c) USING fts"),
            "CreateIndex { if_not_exists: true, name: \"i\", table: \"t\", column: \"c\", method: Some(Hnsw), options: "
            "[IndexOption { key: \"m\", value: \"16\" }, IndexOption { key: \"ef_construction\", value: \"64\" }] }; "
            "CreateIndex { if_not_exists: false, name: \"j\", table: \"t\", column: \"c\", method: None, options: [] }; "
            "CreateIndex { if_not_exists: false, name: \"k\", table: \"t\", column: \"c\", method: Some(BTree), "
            "options: [] }; "
            "CreateIndex { if_not_exists: false, name: \"l\", table: \"t\", column: \"c\", method: Some(Fts), "
            "options: [] }");
  // NO MAXVALUE leaves None, the value that a missing clause has too. INCREMENT BY -1 and MINVALUE
  // -10 keep their sign. The owner t.c is one text with its dot and not a pair of table and
  // column.
  EXPECT_EQ(read_sql("CREATE SEQUENCE IF NOT EXISTS s START WITH 5 INCREMENT BY -1 MINVALUE -10 NO MAXVALUE CACHE 20 "
                     "CYCLE OWNED BY t.c"),
            "CreateSequence { if_not_exists: true, name: \"s\", options: SequenceOptions { start: Some(5), increment: "
            "Some(-1), min_value: Some(-10), max_value: None, cache: Some(20), cycle: Some(true), restart: None, "
            "restart_default: false, owned_by: Some(\"t.c\") } }");
  // RESTART alone and RESTART WITH differ in two fields: the first sets `restart_default` and
  // leaves `restart` at None, the second gives Some(7) and leaves the flag false. NO CYCLE is
  // Some(false), apart from the None of the first statement, which does not mention it. OWNED BY
  // NONE reads as None.
  EXPECT_EQ(read_sql("ALTER SEQUENCE IF EXISTS s RESTART; ALTER SEQUENCE s RESTART WITH 7 NO CYCLE OWNED BY NONE"),
            "AlterSequence { if_exists: true, name: \"s\", options: SequenceOptions { start: None, increment: None, "
            "min_value: None, max_value: None, cache: None, cycle: None, restart: None, restart_default: true, "
            "owned_by: None } }; "
            "AlterSequence { if_exists: false, name: \"s\", options: SequenceOptions { start: None, increment: None, "
            "min_value: None, max_value: None, cache: None, cycle: Some(false), restart: Some(7), restart_default: "
            "false, owned_by: None } }");
}

// In both statements the query is a bare Select and not a Statement as in a view, because it
// passes through the reduced record.
TEST(DdlParserDocumentsTest, ContinuousAggregates) {
  // GROUP BY takes a function call as well as a column, and each becomes an item `Expr { expr: ...
  // }` of its own. With the spans removed, an option shows just its key and value, and the options
  // keep the order of the text.
  EXPECT_EQ(read_sql("CREATE CONTINUOUS AGGREGATE hourly AS SELECT host, avg(v) FROM m GROUP BY host, "
                     "time_bucket('1h', ts) WITH (retention = '30 days', refresh_interval = '1h')"),
            "CreateContinuousAggregate { name: \"hourly\", query: Select { with: None, distinct: false, distinct_on: "
            "[], projection: [Expr { expr: Expr { kind: ColumnRef { table: None, column: \"host\" } }, alias: None }, "
            "Expr { expr: Expr { kind: FunctionCall { name: \"avg\", args: [Expr { kind: ColumnRef { table: None, "
            "column: \"v\" } }], distinct: false, star: false, order_by: [], within_group: [], filter: None, over: "
            "None } }, alias: None }], from: [Table { name: \"m\", alias: None, columns: [] }], selection: None, "
            "group_by: Some([Expr { expr: Expr { kind: ColumnRef { table: None, column: \"host\" } } }, Expr { expr: "
            "Expr { kind: FunctionCall { name: \"time_bucket\", args: [Expr { kind: Literal { literal: String(\"1h\") "
            "} }, Expr { kind: ColumnRef { table: None, column: \"ts\" } }], distinct: false, star: false, order_by: "
            "[], within_group: [], filter: None, over: None } } }]), having: None, windows: [], qualify: None, "
            "set_operations: [], order_by: [], limit: None, offset: None, limit_with_ties: false }, options: ["
            "ContinuousAggregateOption { key: \"retention\", value: \"30 days\" }, ContinuousAggregateOption { key: "
            "\"refresh_interval\", value: \"1h\" }] }");
  // Fills clauses that the first statement leaves empty: DISTINCT, the table alias, WHERE, HAVING,
  // ORDER BY, LIMIT and OFFSET. count(*) has no arguments and `star` set to true. ORDER BY h gives
  // no direction, so `asc` is None and not Some(true). The WITH at the end belongs to the
  // aggregate and becomes its options, while the query's own `with` stays None.
  EXPECT_EQ(read_sql("CREATE CONTINUOUS AGGREGATE d AS SELECT DISTINCT h FROM m AS x WHERE v > 1 GROUP BY h "
                     "HAVING count(*) > 2 ORDER BY h LIMIT 5 OFFSET 1 WITH (retention = '1d', refresh_interval = '1m')"),
            "CreateContinuousAggregate { name: \"d\", query: Select { with: None, distinct: true, distinct_on: [], "
            "projection: [Expr { expr: Expr { kind: ColumnRef { table: None, column: \"h\" } }, alias: None }], from: "
            "[Table { name: \"m\", alias: Some(\"x\"), columns: [] }], selection: Some(Expr { kind: BinaryOp { left: "
            "Expr { kind: ColumnRef { table: None, column: \"v\" } }, op: Gt, right: Expr { kind: Literal { literal: "
            "Number(\"1\") } } } }), group_by: Some([Expr { expr: Expr { kind: ColumnRef { table: None, column: \"h\" "
            "} } }]), having: Some(Expr { kind: BinaryOp { left: Expr { kind: FunctionCall { name: \"count\", args: "
            "[], distinct: false, star: true, order_by: [], within_group: [], filter: None, over: None } }, op: Gt, "
            "right: Expr { kind: Literal { literal: Number(\"2\") } } } }), windows: [], qualify: None, "
            "set_operations: [], order_by: [OrderByExpr { expr: Expr { kind: ColumnRef { table: None, column: \"h\" "
            "} }, asc: None, nulls_first: None }], limit: Some(Expr { kind: Literal { literal: Number(\"5\") } }), "
            "offset: Some(Expr { kind: Literal { literal: Number(\"1\") } }), limit_with_ties: false }, options: ["
            "ContinuousAggregateOption { key: \"retention\", value: \"1d\" }, ContinuousAggregateOption { key: "
            "\"refresh_interval\", value: \"1m\" }] }");
}

}  // namespace
}  // namespace quivel_sql::ast
