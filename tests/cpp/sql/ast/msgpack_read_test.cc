// Reading the syntax tree from MessagePack documents built by hand, each
// value at a chosen wire width: statements, spans and locations in both
// reading modes, statement kinds, expressions and their parts, with the
// exact message of every refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/msgpack/decode.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_read.h"
#include "sql/ast/msgpack_builder.h"
#include "sql/ast/read_test_util.h"

namespace quivel_sql::ast {
namespace {

using namespace msgpack_build;

// Marks a successful read in the text that the helpers below return; a refused one begins with
// `error: ` instead. A test can therefore compare a single string for either result, and an
// expected error cannot match a tree. The row tables and the Windows test spell the prefix out
// again, so a change here has to be made there as well.
constexpr std::string_view kOk = "ok: ";

// Works for whatever a reader returns, as long as debug_string accepts it: document() passes a
// list of statements, and the insert test at the end passes a single one. The whole value is
// printed, spans included, unlike direct(), buffered() and expr_kind(), which print only the kind.
template <class T>
std::string outcome(const msgpack::Decoded<T>& r) {
  if (!r) return "error: " + r.error().message;
  // kOk is a string_view, so it is copied into a std::string before it can be joined with +.
  return std::string(kOk) + debug_string(*r);
}

// A statement record read straight from a one-statement document: its kind.
std::string direct(std::string_view statement_bytes) {
  // The record becomes a list of one by putting an array header of 1 in front of it; nothing is
  // added behind, so the record is the rest of the document. The list reader is the way into the
  // direct rules, which differ from the buffered ones in what they accept for integer keys and
  // tags and for byte arrays, and in some of their messages.
  auto r = msgpack::read_statement_list(array_header(1) + std::string(statement_bytes));
  if (!r) return "error: " + r.error().message;
  // Only the kind is printed. A row about spans that succeeds therefore shows just `ok: Commit`:
  // it proves that the span was accepted, not which numbers were stored. LibraryForms prints the
  // numbers. On an empty list at(0) throws instead of reading past the end.
  return std::string(kOk) + debug_string(r->at(0).kind);
}

// The same record read by the buffered rules, as a statement nested in an
// expression or in EXPLAIN is.
std::string buffered(std::string_view statement_bytes) {
  // Takes the record itself, without the list header that direct() adds, and passes it through
  // value_of first. The result is printed in the same way, so one expected string can serve both
  // helpers wherever the two sets of rules agree.
  auto r = msgpack::read_statement(value_of(statement_bytes));
  if (!r) return "error: " + r.error().message;
  return std::string(kOk) + debug_string(r->kind);
}

// Reads one expression and drops its own span from the result, while the spans of nested
// expressions remain: a BinaryOp over two columns prints a full Expr, span included, on each side
// of the operator. A row about the outer span can thus show only whether it was accepted.
std::string expr_kind(std::string_view expr_bytes) {
  auto r = msgpack::read_expr(value_of(expr_bytes));
  if (!r) return "error: " + r.error().message;
  return std::string(kOk) + debug_string(r->kind);
}

// Unlike direct(), this adds no header: the bytes have to be the whole list, which lets a test
// pass something that is not a list at all.
std::string document(std::string_view bytes) { return outcome(msgpack::read_statement_list(bytes)); }

// One case of a table. Four suites share it, and all of them compare the outcome exactly, error
// message included, so rewording a message in the reader means editing the rows that expect it.
// Only Statements looks at the last field.
struct Row {
  std::string name;
  // Raw MessagePack, often malformed on purpose. What it has to hold depends on the suite: a
  // statement record for Statements, an expression record for the other three.
  std::string bytes;
  std::string expected;
  // Empty is free to mean this because no outcome is ever empty: each begins with `ok: ` or
  // `error: `. The default also lets a row stop after three values.
  std::string buffered_expected = {};  // empty: the same as `expected`
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Row. The tests are numbered, not named, and this puts the row's name beside
// the number; without it a failure would show the bytes of the object instead.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The names stand in the order of their positions, counted from 0: Explain is 0, Commit 16, Select
// 21 and Copy 27. The rows use these numbers as tags, and 28 is the first one out of range. A kind
// added in the middle shifts the positions behind it, so the numeric rows have to move along with
// this text.
const std::string kStatementKinds =
    "one of `Explain`, `CreateTable`, `DropTable`, `CreateView`, `DropView`, `AlterTable`, `Truncate`, "
    "`CreateIndex`, `DropIndex`, `CreateSequence`, `AlterSequence`, `DropSequence`, `CreateContinuousAggregate`, "
    "`Pragma`, `Begin`, `SetTransaction`, `Commit`, `Rollback`, `Savepoint`, `RollbackToSavepoint`, "
    "`ReleaseSavepoint`, `Select`, `Values`, `Insert`, `Update`, `Delete`, `Merge`, `Copy`";
// Literal is position 0, ColumnRef 1 and Parameter 20, so 21 is the first position the reader
// refuses. The text is compared in full with the reader's message, down to the back quotes and the
// commas.
const std::string kExprKinds =
    "one of `Literal`, `ColumnRef`, `BinaryOp`, `UnaryOp`, `Case`, `FunctionCall`, `Cast`, `TryCast`, `Between`, "
    "`Like`, `InList`, `IsNull`, `Row`, `TruthPredicate`, `IsDistinctFrom`, `VectorLiteral`, `ScalarSubquery`, "
    "`InSubquery`, `Exists`, `Quantified`, `Parameter`";

// Encodes an internally tagged kind: a map whose first entry is the tag and whose other entries
// are the fields beside it. `rest` holds pairs that are encoded already, so a row can use integer
// keys, repeat a key or leave a field out. A Savepoint with one name entry gives a header of 2,
// then `variant` and `Savepoint`, then `name` and its text. Rows that need the tag later, or not
// at all, build the map themselves.
std::string kind_map(std::string_view variant, std::initializer_list<std::pair<std::string, std::string>> rest = {}) {
  // The 1 counts the tag. The header has to equal the number of pairs that follow, or the reader
  // would take bytes of the next value for entries of this map.
  std::string out = map_header(rest.size() + 1) + str("variant") + str(variant);
  // Plain concatenation: neither the order nor the duplicates are touched, and the rows about
  // repeated and misplaced fields depend on that.
  for (const auto& [k, v] : rest) out += k + v;
  return out;
}

// ---------------------------------------------------------------- statements, both modes

class Statements : public ::testing::TestWithParam<Row> {};

// Each row is read twice, once by each set of rules. EXPECT rather than ASSERT keeps the buffered
// check running when the direct one fails, and the trailing word tells which of the two it was.
TEST_P(Statements, BothModes) {
  const Row& row = GetParam();
  // `expected` is the direct answer, so a row where the modes differ has to put the direct text
  // third and the buffered text fourth.
  EXPECT_EQ(direct(row.bytes), row.expected) << "direct";
  // The `bin` row, for one, expects a complaint about the integer 3 from the direct read and one
  // about a byte array from this read.
  EXPECT_EQ(buffered(row.bytes), row.buffered_expected.empty() ? row.expected : row.buffered_expected)
      << "buffered";
}

std::vector<Row> statement_rows() {
  // A well-formed span, so that a row about `kind` or about keys can fail only on the part it
  // changes. The text expected in LibraryForms shows it running from 1:1 to 1:6.
  const std::string sp = span();
  return {
      // The statement record.
      {"map", statement(commit()), "ok: Commit"},
      {"span before kind", map({kv("span", sp), kv("kind", commit())}), "ok: Commit"},
      {"extra key skipped", map({kv("kind", commit()), kv("comment", arr({map({kv("x", nil())})})), kv("span", sp)}),
       "ok: Commit"},
      {"array form", arr({commit(), sp}), "ok: Commit"},
      {"positions as keys", map({{fix(0), commit()}, {fix(1), sp}}), "ok: Commit"},
      {"uint16 position key", map({{u16(0), commit()}, {u16(1), sp}}), "ok: Commit",
       "error: invalid type: integer `0`, expected field identifier"},
      {"int8 key refused", map({{i8(0), commit()}, {fix(1), sp}}),
       "error: invalid type: integer `0`, expected field identifier"},
      {"empty map", map({}), "error: missing field `kind`"},
      {"only span", map({kv("span", sp)}), "error: missing field `kind`"},
      {"only kind", map({kv("kind", commit())}), "error: missing field `span`"},
      {"duplicate kind", map({kv("kind", commit()), kv("kind", commit()), kv("span", sp)}),
       "error: duplicate field `kind`"},
      {"empty array", arr({}), "error: invalid length 0, expected struct Statement with 2 elements"},
      {"one element", arr({commit()}), "error: invalid length 1, expected struct Statement with 2 elements"},
      {"three elements", arr({commit(), sp, nil()}), "error: array had incorrect length, expected 2",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"string", str("Commit"), "error: invalid type: string \"Commit\", expected struct Statement"},
      {"nil", nil(), "error: invalid type: unit value, expected struct Statement"},
      {"empty bin", bin(""), "error: invalid length 0, expected struct Statement with 2 elements",
       "error: invalid type: byte array, expected struct Statement"},
      {"bin", bin("\x03"), "error: invalid type: integer `3`, expected internally tagged enum StatementKind",
       "error: invalid type: byte array, expected struct Statement"},
      {"invalid utf8 str", str("\xff"),
       "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "error: invalid type: byte array, expected struct Statement"},
      // Spans and locations.
      {"location line zero", map({kv("kind", commit()), kv("span", map({kv("start", loc(0, 0)), kv("end", loc(1, 1))}))}),
       "ok: Commit"},
      {"location max", map({kv("kind", commit()),
                            kv("span", map({kv("start", map({kv("line", u64(~0ull)), kv("column", fix(1))})),
                                            kv("end", loc(1, 1))}))}),
       "ok: Commit"},
      {"span missing start", map({kv("kind", commit()), kv("span", map({}))}), "error: missing field `start`"},
      {"location missing column",
       map({kv("kind", commit()), kv("span", map({kv("start", map({kv("line", fix(1))})), kv("end", loc(1, 1))}))}),
       "error: missing field `column`"},
      {"column as string",
       map({kv("kind", commit()),
            kv("span", map({kv("start", map({kv("line", fix(1)), kv("column", str("x"))})), kv("end", loc(1, 1))}))}),
       "error: wrong msgpack marker FixStr(1)", "error: invalid type: string \"x\", expected u64"},
      {"line negative",
       map({kv("kind", commit()),
            kv("span", map({kv("start", map({kv("line", neg(-1)), kv("column", fix(1))})), kv("end", loc(1, 1))}))}),
       "error: invalid value: integer `-1`, expected u64"},
      {"line float",
       map({kv("kind", commit()),
            kv("span", map({kv("start", map({kv("line", f32(1.5f)), kv("column", fix(1))})), kv("end", loc(1, 1))}))}),
       "error: invalid type: floating point `1.5`, expected u64"},
      {"location bin", map({kv("kind", commit()), kv("span", map({kv("start", bin("\x05\x07")), kv("end", loc(1, 1))}))}),
       "ok: Commit", "error: invalid type: byte array, expected struct Location"},
      {"location one byte", map({kv("kind", commit()), kv("span", map({kv("start", bin("\x05")), kv("end", loc(1, 1))}))}),
       "error: invalid length 1, expected struct Location with 2 elements",
       "error: invalid type: byte array, expected struct Location"},
      {"span as bin", map({kv("kind", commit()), kv("span", bin("\x05"))}),
       "error: invalid type: integer `5`, expected struct Location",
       "error: invalid type: byte array, expected struct Span"},
      {"span three elements", map({kv("kind", commit()), kv("span", arr({loc(1, 1), loc(1, 1), loc(1, 1)}))}),
       "error: array had incorrect length, expected 2", "error: invalid length 3, expected 2 elements in sequence"},
      // The statement kind's tag.
      {"tag by position", statement(map({kv("variant", fix(16))})), "ok: Commit"},
      {"tag in array", statement(arr({str("Commit")})), "ok: Commit"},
      {"tag position in array", statement(arr({fix(16)})), "ok: Commit"},
      {"extra entries of commit", statement(kind_map("Commit", {kv("anything", arr({fix(1), fix(2)}))})),
       "ok: Commit"},
      {"rollback with element", statement(arr({str("Rollback"), fix(1)})),
       "error: invalid length 1, expected 0 elements in sequence"},
      {"lower-case name", statement(kind_map("commit")), "error: unknown variant `commit`, expected " + kStatementKinds},
      {"CopyStatement is no name", statement(kind_map("CopyStatement")),
       "error: unknown variant `CopyStatement`, expected " + kStatementKinds},
      {"position 28", statement(map({kv("variant", fix(28))})),
       "error: invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {"negative position", statement(map({kv("variant", neg(-1))})),
       "error: invalid type: integer `-1`, expected variant identifier"},
      {"int8 position", statement(map({kv("variant", i8(21))})),
       "error: invalid type: integer `21`, expected variant identifier"},
      {"uint16 position", statement(map({kv("variant", u16(16))})), "ok: Commit",
       "error: invalid type: integer `16`, expected variant identifier"},
      {"bool tag", statement(map({kv("variant", boolean(true))})),
       "error: invalid type: boolean `true`, expected variant identifier"},
      {"nil tag", statement(map({kv("variant", nil())})), "error: invalid type: unit value, expected variant identifier"},
      {"array tag", statement(map({kv("variant", arr({str("Select")}))})),
       "error: invalid type: sequence, expected variant identifier"},
      {"map tag", statement(map({kv("variant", map({}))})), "error: invalid type: map, expected variant identifier"},
      {"no tag", statement(map({})), "error: missing field `variant`"},
      {"empty kind array", statement(arr({})), "error: missing field `variant`"},
      {"key case matters", statement(map({kv("Variant", str("Commit"))})), "error: missing field `variant`"},
      {"integer key is no tag", statement(map({{fix(0), str("Commit")}})), "error: missing field `variant`"},
      {"duplicate tag", statement(map({kv("variant", str("Commit")), kv("variant", str("Commit"))})),
       "error: duplicate field `variant`"},
      {"bare string kind", statement(str("Commit")),
       "error: invalid type: string \"Commit\", expected internally tagged enum StatementKind"},
      {"nil kind", statement(nil()), "error: invalid type: unit value, expected internally tagged enum StatementKind"},
      {"tag judged before payload", statement(map({kv("name", fix(5)), kv("variant", str("Nope"))})),
       "error: unknown variant `Nope`, expected " + kStatementKinds},
      {"bin tag", statement(map({{str("variant"), bin("Commit")}})), "ok: Commit"},
      {"bin tag invalid utf8", statement(map({{str("variant"), bin("Sel\xff")}})),
       "error: unknown variant `Sel\xef\xbf\xbd`, expected " + kStatementKinds},
      {"invalid utf8 tag", statement(map({{str("variant"), str("Sel\xff")}})),
       "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 3",
       "error: unknown variant `Sel\xef\xbf\xbd`, expected " + kStatementKinds},
      // Transaction control.
      {"begin empty", statement(kind_map("Begin")), "ok: Begin { isolation_level: None, access_mode: None }"},
      {"begin nils",
       statement(kind_map("Begin", {kv("isolation_level", nil()), kv("access_mode", nil())})),
       "ok: Begin { isolation_level: None, access_mode: None }"},
      {"begin values",
       statement(kind_map("Begin", {kv("isolation_level", str("Serializable")), kv("access_mode", str("ReadOnly"))})),
       "ok: Begin { isolation_level: Some(Serializable), access_mode: Some(ReadOnly) }"},
      {"begin integer keys",
       statement(kind_map("Begin", {{fix(0), str("Serializable")}, {fix(2), nil()}, {u8(200), fix(1)},
                                    {fix(1), str("ReadWrite")}})),
       "ok: Begin { isolation_level: Some(Serializable), access_mode: Some(ReadWrite) }"},
      {"isolation lower case", statement(kind_map("Begin", {kv("isolation_level", str("serializable"))})),
       "error: unknown variant `serializable`, expected one of `ReadUncommitted`, `ReadCommitted`, "
       "`RepeatableRead`, `Serializable`"},
      {"access mode unknown", statement(kind_map("Begin", {kv("access_mode", str("Write"))})),
       "error: unknown variant `Write`, expected `ReadOnly` or `ReadWrite`"},
      {"isolation bare integer", statement(kind_map("Begin", {kv("isolation_level", fix(3))})),
       "error: invalid type: integer `3`, expected string or map"},
      {"isolation one-entry map", statement(kind_map("Begin", {kv("isolation_level", map({{fix(3), nil()}}))})),
       "ok: Begin { isolation_level: Some(Serializable), access_mode: None }"},
      {"isolation position 4", statement(kind_map("Begin", {kv("isolation_level", map({{fix(4), nil()}}))})),
       "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"access mode empty map value", statement(kind_map("Begin", {kv("access_mode", map({kv("ReadWrite", map({}))}))})),
       "ok: Begin { isolation_level: None, access_mode: Some(ReadWrite) }"},
      {"access mode value 1", statement(kind_map("Begin", {kv("access_mode", map({kv("ReadWrite", fix(1))}))})),
       "error: invalid type: integer `1`, expected unit"},
      {"access mode two keys",
       statement(kind_map("Begin", {kv("access_mode", map({kv("ReadOnly", nil()), kv("ReadWrite", nil())}))})),
       "error: invalid value: map, expected map with a single key"},
      {"access mode unknown key first", statement(kind_map("Begin", {kv("access_mode", map({kv("Write", fix(1))}))})),
       "error: unknown variant `Write`, expected `ReadOnly` or `ReadWrite`"},
      {"set transaction duplicate",
       statement(kind_map("SetTransaction", {kv("access_mode", nil()), kv("access_mode", nil())})),
       "error: duplicate field `access_mode`"},
      {"begin array one", statement(arr({str("Begin"), nil()})),
       "error: invalid length 1, expected struct variant StatementKind::Begin with 2 elements"},
      {"begin array empty", statement(arr({str("Begin")})),
       "error: invalid length 0, expected struct variant StatementKind::Begin with 2 elements"},
      {"begin array three", statement(arr({str("Begin"), nil(), nil(), nil()})),
       "error: invalid length 3, expected 2 elements in sequence"},
      {"savepoint", statement(kind_map("Savepoint", {kv("name", str("sp1"))})), "ok: Savepoint { name: \"sp1\" }"},
      {"savepoint no name", statement(kind_map("Savepoint")), "error: missing field `name`"},
      {"savepoint nil name", statement(kind_map("Savepoint", {kv("name", nil())})),
       "error: invalid type: unit value, expected a string"},
      {"savepoint bin name", statement(kind_map("Savepoint", {kv("name", bin("sp"))})),
       "ok: Savepoint { name: \"sp\" }"},
      {"savepoint bad bytes", statement(kind_map("Savepoint", {kv("name", bin("\xff"))})),
       "error: invalid value: byte array, expected a string"},
      {"savepoint array empty", statement(arr({str("Savepoint")})),
       "error: invalid length 0, expected struct variant StatementKind::Savepoint with 1 element"},
      {"release array two", statement(arr({str("ReleaseSavepoint"), str("a"), str("b")})),
       "error: invalid length 2, expected 1 element in sequence"},
      {"field key refused", statement(kind_map("Savepoint", {{boolean(true), str("a")}})),
       "error: invalid type: boolean `true`, expected field identifier"},
      // PRAGMA.
      {"pragma name only", statement(kind_map("Pragma", {kv("name", str("x"))})),
       "ok: Pragma { name: \"x\", value: None }"},
      {"pragma nil value", statement(kind_map("Pragma", {kv("name", str("x")), kv("value", nil())})),
       "ok: Pragma { name: \"x\", value: None }"},
      {"pragma -1", statement(kind_map("Pragma", {kv("name", str("x")), kv("value", neg(-1))})),
       "ok: Pragma { name: \"x\", value: Some(Int(-1)) }"},
      {"pragma i64 max as u64",
       statement(kind_map("Pragma", {kv("name", str("x")), kv("value", u64(9223372036854775807ull))})),
       "ok: Pragma { name: \"x\", value: Some(Int(9223372036854775807)) }"},
      {"pragma beyond i64",
       statement(kind_map("Pragma", {kv("name", str("x")), kv("value", u64(9223372036854775808ull))})),
       "error: data did not match any variant of untagged enum PragmaValue"},
      {"pragma text", statement(kind_map("Pragma", {kv("name", str("x")), kv("value", str("5"))})),
       "ok: Pragma { name: \"x\", value: Some(Text(\"5\")) }"},
      {"pragma float", statement(kind_map("Pragma", {kv("name", str("x")), kv("value", f64(1.5))})),
       "error: data did not match any variant of untagged enum PragmaValue"},
      {"pragma bin text", statement(kind_map("Pragma", {kv("name", str("x")), kv("value", bin("1GB"))})),
       "ok: Pragma { name: \"x\", value: Some(Text(\"1GB\")) }"},
      {"pragma bad bin", statement(kind_map("Pragma", {kv("name", str("x")), kv("value", bin("\xff"))})),
       "error: data did not match any variant of untagged enum PragmaValue"},
      {"pragma no name", statement(kind_map("Pragma", {kv("value", fix(1))})), "error: missing field `name`"},
      {"pragma array one", statement(arr({str("Pragma"), str("x")})),
       "error: invalid length 1, expected struct variant StatementKind::Pragma with 2 elements"},
      // EXPLAIN.
      {"explain", statement(kind_map("Explain", {kv("analyze", boolean(true)), kv("format", str("Json")),
                                                 kv("statement", statement(commit()))})),
       "ok: Explain { analyze: true, format: Json, statement: Statement { kind: Commit, span: Span { start: "
       "Location { line: 1, column: 1 }, end: Location { line: 1, column: 6 } } } }"},
      {"explain no analyze", statement(kind_map("Explain", {kv("format", str("Text")), kv("statement", statement(commit()))})),
       "error: missing field `analyze`"},
      {"explain no format",
       statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("statement", statement(commit()))})),
       "error: missing field `format`"},
      {"explain no statement", statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", str("Text"))})),
       "error: missing field `statement`"},
      {"explain nil analyze", statement(kind_map("Explain", {kv("analyze", nil())})),
       "error: invalid type: unit value, expected a boolean"},
      {"explain analyze 1", statement(kind_map("Explain", {kv("analyze", fix(1))})),
       "error: invalid type: integer `1`, expected a boolean"},
      {"explain nil format", statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", nil())})),
       "error: invalid type: unit value, expected string or map"},
      {"explain text lower", statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", str("text"))})),
       "error: unknown variant `text`, expected `Text` or `Json`"},
      {"explain format position",
       statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", map({{fix(1), map({})}})),
                                      kv("statement", statement(commit()))})),
       "ok: Explain { analyze: false, format: Json, statement: Statement { kind: Commit, span: Span { start: "
       "Location { line: 1, column: 1 }, end: Location { line: 1, column: 6 } } } }"},
      {"explain format position 2",
       statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", map({{fix(2), nil()}}))})),
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"explain array two", statement(arr({str("Explain"), boolean(false), str("Text")})),
       "error: invalid length 2, expected struct variant StatementKind::Explain with 3 elements"},
      {"explain array four",
       statement(arr({str("Explain"), boolean(false), str("Text"), statement(commit()), nil()})),
       "error: invalid length 4, expected 3 elements in sequence"},
      {"explain nested statement refused",
       statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", str("Text")),
                                      kv("statement", str("x"))})),
       "error: invalid type: string \"x\", expected struct Statement"},
      {"kind's tag behind a bad field", statement(map({kv("name", fix(5)), kv("variant", str("Bogus"))})),
       "error: unknown variant `Bogus`, expected " + kStatementKinds},
      {"kind's tag repeated behind a bad field",
       statement(kind_map("Savepoint", {kv("name", fix(5)), kv("variant", str("Savepoint"))})),
       "error: duplicate field `variant`"},
      {"explain inner tag uint16",
       statement(kind_map("Explain", {kv("analyze", boolean(false)), kv("format", str("Text")),
                                      kv("statement", statement(map({kv("variant", u16(16))})))})),
       "error: invalid type: integer `16`, expected variant identifier"},
  };
}

// Each row becomes a test numbered by its place, such as Golden/Statements.BothModes/0, so a row
// inserted in the middle renumbers those behind it. The order of the checks is part of what is
// compared: with a `name` of 5 ahead of an unknown tag, the tag is reported and not the 5, and a
// repeated tag also wins over a bad field. A reader that stopped at the first bad entry would fail
// these rows.
INSTANTIATE_TEST_SUITE_P(Golden, Statements, ::testing::ValuesIn(statement_rows()));

// ---------------------------------------------------------------- documents

TEST(StatementLists, Forms) {
  // A complete statement, reused so that the list around it is the only thing that varies.
  const std::string one = statement(commit());
  EXPECT_EQ(document(arr({})), "ok: []");
  // To the direct rules an empty byte array is a sequence of no elements, hence an empty list and
  // no error.
  EXPECT_EQ(document(bin("")), "ok: []");
  // The single byte is taken as the first element of the list, so the complaint is about an
  // integer 7 where a statement belongs.
  EXPECT_EQ(document(bin("\x07")), "error: invalid type: integer `7`, expected struct Statement");
  // Being empty does not let a map pass for an empty list.
  EXPECT_EQ(document(map({})), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(document(str("x")), "error: invalid type: string \"x\", expected a sequence");
  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, which makes the text incomplete;
  // the 0xff of the statement rows can start no sequence at all and is called invalid. The text is
  // checked before the type, or the message would match the one for the string above.
  EXPECT_EQ(document(str("\xc3")), "error: string found to be invalid utf8: incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(document(nil()), "error: invalid type: unit value, expected a sequence");
  // The second statement failing drops the first and reports only itself.
  EXPECT_EQ(document(arr({one, statement(kind_map("Nope"))})),
            "error: unknown variant `Nope`, expected " + kStatementKinds);
  // The same list with both statements good: two equal records stay two elements, with no merging
  // of duplicates.
  auto two = msgpack::read_statement_list(arr({one, one}));
  // ASSERT ends the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  // A value cut short fails cleanly even without the pre-scan.
  std::string cut = arr({one});
  // Only the last byte goes. The array header still announces one statement and the maps inside
  // still announce all of their entries, so the reader runs out of input while it follows counts
  // that were right before the cut.
  cut.pop_back();
  // Only the refusal is checked, not its wording.
  EXPECT_FALSE(msgpack::read_statement_list(cut).has_value());
}

// ---------------------------------------------------------------- expressions

class Expressions : public ::testing::TestWithParam<Row> {};

// The outcome comes through expr_kind(), so a row's expected text begins at the kind and leaves
// out the outer span. There is one expectation for each row, and `buffered_expected` is not read
// here.
TEST_P(Expressions, Buffered) { EXPECT_EQ(expr_kind(GetParam().bytes), GetParam().expected); }

// Puts a ColumnRef kind into a complete expression record. `rest` is passed on as given, so the
// caller decides whether `table` and `column` appear and what they hold.
std::string column_ref(std::initializer_list<std::pair<std::string, std::string>> rest) {
  // kind_map writes the tag first, and expr adds the record around it together with the default
  // span.
  return expr(kind_map("ColumnRef", rest));
}

// The rows follow the reader inward: the expression record, the kinds with their tags and fields,
// literals, operator names, CASE branches, and last the order in which errors win. That last part
// puts bad fields ahead of a bad, missing or repeated tag, to show that the tag is settled before
// any field is judged, and puts payloads ahead of the variant that gives them their type.
std::vector<Row> expression_rows() {
  const std::string sp = span();
  // The operand wherever a kind needs an inner expression that is valid, so that an error can come
  // only from the part the row changes.
  const std::string e = column("a");
  // How a column without a table prints. An absent table and a nil one both give None, so the rows
  // for either expect this same text.
  const std::string a_col = "ColumnRef { table: None, column: \"a\" }";
  // The same column as a nested expression, where the span is printed too; 1:1 to 1:6 is what the
  // builder gives a record by default. It is spelled out once here because BinaryOp and Like need
  // it twice and the CASE row four times.
  const std::string a_expr = "Expr { kind: " + a_col + ", span: Span { start: Location { line: 1, column: 1 }, end: "
                             "Location { line: 1, column: 6 } } }";
  // A FunctionCall needs its first four fields and defaults the rest: an array of four passes,
  // three is refused with the full count of 8, and nine is too long. A Literal keeps numbers as
  // text, so the string 42 passes and the integer 42 does not. A payload ahead of its variant
  // waits, because the variant says which type it must have. An operator comes as a name or as a
  // map with one entry: a bare 5 is refused, while a map from 5 to nil is Eq.
  return {
      // The expression record.
      {"kind then span", column("a"), "ok: " + a_col},
      {"span then kind", map({kv("span", sp), kv("kind", kind_map("ColumnRef", {kv("column", str("a"))}))}),
       "ok: " + a_col},
      {"array record", arr({kind_map("ColumnRef", {kv("column", str("a"))}), sp}), "ok: " + a_col},
      {"position keys", map({{fix(0), kind_map("ColumnRef", {kv("column", str("a"))})}, {fix(1), sp}}),
       "ok: " + a_col},
      {"unknown entries", map({kv("kind", kind_map("ColumnRef", {kv("column", str("a"))})), kv("span", sp),
                               kv("note", fix(1)), {fix(7), boolean(true)}}),
       "ok: " + a_col},
      {"empty map", map({}), "error: missing field `kind`"},
      {"only span", map({kv("span", sp)}), "error: missing field `kind`"},
      {"only kind", map({kv("kind", kind_map("ColumnRef", {kv("column", str("a"))}))}), "error: missing field `span`"},
      {"duplicate kind", map({kv("kind", kind_map("Row", {kv("items", arr({}))})),
                              kv("kind", kind_map("Row", {kv("items", arr({}))})), kv("span", sp)}),
       "error: duplicate field `kind`"},
      {"bool key", map({{boolean(true), fix(1)}, kv("kind", kind_map("Row", {kv("items", arr({}))})), kv("span", sp)}),
       "error: invalid type: boolean `true`, expected field identifier"},
      {"empty array", arr({}), "error: invalid length 0, expected struct Expr with 2 elements"},
      {"three elements", arr({kind_map("Row", {kv("items", arr({}))}), sp, sp}),
       "error: invalid length 3, expected 2 elements in sequence"},
      {"nil", nil(), "error: invalid type: unit value, expected struct Expr"},
      // Kinds and their tags.
      {"column with nil table", column_ref({kv("table", nil()), kv("column", str("a"))}), "ok: " + a_col},
      {"column with table", expr(arr({str("ColumnRef"), str("t"), str("a")})),
       "ok: ColumnRef { table: Some(\"t\"), column: \"a\" }"},
      {"column array short", expr(arr({str("ColumnRef"), str("a")})),
       "error: invalid length 1, expected struct variant ExprKind::ColumnRef with 2 elements"},
      {"column by position", expr(map({kv("variant", fix(1)), kv("column", str("a"))})), "ok: " + a_col},
      {"position 21", expr(map({kv("variant", fix(21)), kv("column", str("a"))})),
       "error: invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {"lower-case kind", expr(kind_map("columnref", {kv("column", str("a"))})),
       "error: unknown variant `columnref`, expected " + kExprKinds},
      {"bool tag", expr(map({kv("variant", boolean(true))})),
       "error: invalid type: boolean `true`, expected variant identifier"},
      {"no tag", expr(map({kv("column", str("a"))})), "error: missing field `variant`"},
      {"bare string kind", expr(str("ColumnRef")),
       "error: invalid type: string \"ColumnRef\", expected internally tagged enum ExprKind"},
      {"field by position", expr(kind_map("ColumnRef", {{fix(1), str("a")}})), "ok: " + a_col},
      {"unknown fields skipped", expr(kind_map("ColumnRef", {{fix(2), str("x")}, kv("alias", fix(5)), kv("column", str("a"))})),
       "ok: " + a_col},
      {"duplicate field", expr(kind_map("ColumnRef", {kv("column", str("a")), kv("column", str("b"))})),
       "error: duplicate field `column`"},
      {"duplicate tag", expr(kind_map("ColumnRef", {kv("column", str("a")), kv("variant", str("Row"))})),
       "error: duplicate field `variant`"},
      {"negative key", expr(kind_map("Row", {{neg(-1), arr({})}})),
       "error: invalid type: integer `-1`, expected field identifier"},
      {"function call defaults",
       expr(kind_map("FunctionCall", {kv("name", str("count")), kv("args", arr({})), kv("distinct", boolean(false)),
                                      kv("star", boolean(true))})),
       "ok: FunctionCall { name: \"count\", args: [], distinct: false, star: true, order_by: [], within_group: [], "
       "filter: None, over: None }"},
      {"function call array of four",
       expr(arr({str("FunctionCall"), str("count"), arr({}), boolean(false), boolean(true)})),
       "ok: FunctionCall { name: \"count\", args: [], distinct: false, star: true, order_by: [], within_group: [], "
       "filter: None, over: None }"},
      {"function call array of three", expr(arr({str("FunctionCall"), str("count"), arr({}), boolean(false)})),
       "error: invalid length 3, expected struct variant ExprKind::FunctionCall with 8 elements"},
      {"function call missing star",
       expr(kind_map("FunctionCall", {kv("name", str("f")), kv("args", arr({})), kv("distinct", boolean(false))})),
       "error: missing field `star`"},
      {"function call nine",
       expr(arr({str("FunctionCall"), str("f"), arr({}), boolean(false), boolean(false), arr({}), arr({}), nil(), nil(),
                 nil()})),
       "error: invalid length 9, expected 8 elements in sequence"},
      {"values read before missing", expr(kind_map("FunctionCall", {kv("args", arr({})), kv("star", fix(1))})),
       "error: invalid type: integer `1`, expected a boolean"},
      {"like default kind", expr(kind_map("Like", {kv("expr", e), kv("pattern", e), kv("negated", boolean(false))})),
       "ok: Like { expr: " + a_expr + ", pattern: " + a_expr + ", escape: None, negated: false, kind: Like }"},
      {"like array kind", expr(arr({str("Like"), e, e, nil(), boolean(false), str("ILike")})),
       "ok: Like { expr: " + a_expr + ", pattern: " + a_expr + ", escape: None, negated: false, kind: ILike }"},
      {"like array short", expr(arr({str("Like"), e, e, nil()})),
       "error: invalid length 3, expected struct variant ExprKind::Like with 5 elements"},
      {"cast missing type", expr(kind_map("Cast", {kv("expr", e)})), "error: missing field `target_type`"},
      {"try cast missing expr", expr(kind_map("TryCast", {kv("target_type", map({kv("variant", str("Int"))}))})),
       "error: missing field `expr`"},
      {"is null nil negated", expr(kind_map("IsNull", {kv("expr", e), kv("negated", nil())})),
       "error: invalid type: unit value, expected a boolean"},
      {"between missing negated", expr(kind_map("Between", {kv("expr", e), kv("low", e), kv("high", e)})),
       "error: missing field `negated`"},
      {"between missing expr", expr(kind_map("Between", {kv("negated", boolean(true))})), "error: missing field `expr`"},
      {"vector literal", expr(kind_map("VectorLiteral", {kv("values", arr({fix(1), f64(2.5), neg(-3)}))})),
       "ok: VectorLiteral { values: [1.0, 2.5, -3.0] }"},
      {"vector literal empty", expr(kind_map("VectorLiteral", {kv("values", arr({}))})),
       "ok: VectorLiteral { values: [] }"},
      {"vector literal bool", expr(kind_map("VectorLiteral", {kv("values", arr({boolean(true)}))})),
       "error: invalid type: boolean `true`, expected f64"},
      {"vector literal string", expr(kind_map("VectorLiteral", {kv("values", str("x"))})),
       "error: invalid type: string \"x\", expected a sequence"},
      {"parameter", expr(kind_map("Parameter", {kv("index", fix(0))})), "ok: Parameter { index: 0 }"},
      {"parameter negative", expr(kind_map("Parameter", {kv("index", neg(-1))})),
       "error: invalid value: integer `-1`, expected usize"},
      {"parameter float", expr(kind_map("Parameter", {kv("index", f64(1.5))})),
       "error: invalid type: floating point `1.5`, expected usize"},
      {"parameter array empty", expr(arr({str("Parameter")})),
       "error: invalid length 0, expected struct variant ExprKind::Parameter with 1 element"},
      {"parameter array two", expr(arr({str("Parameter"), fix(1), fix(2)})),
       "error: invalid length 2, expected 1 element in sequence"},
      {"row empty", expr(kind_map("Row", {kv("items", arr({}))})), "ok: Row { items: [] }"},
      {"row missing items", expr(kind_map("Row")), "error: missing field `items`"},
      {"nil element in list", expr(kind_map("Row", {kv("items", arr({e, nil(), e}))})),
       "error: invalid type: unit value, expected struct Expr"},
      {"nil list", expr(kind_map("Row", {kv("items", nil())})), "error: invalid type: unit value, expected a sequence"},
      {"subquery statement", expr(kind_map("ScalarSubquery", {kv("subquery", statement(commit()))})),
       "ok: ScalarSubquery { subquery: Statement { kind: Commit, span: Span { start: Location { line: 1, column: 1 }, "
       "end: Location { line: 1, column: 6 } } } }"},
      // Literals.
      {"number", expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Number")), kv("value", str("42"))}))})),
       "ok: Literal { literal: Number(\"42\") }"},
      {"number value first",
       expr(kind_map("Literal", {kv("literal", map({kv("value", str("42")), kv("variant", str("Number"))}))})),
       "ok: Literal { literal: Number(\"42\") }"},
      {"number array", expr(kind_map("Literal", {kv("literal", arr({str("Number"), str("42")}))})),
       "ok: Literal { literal: Number(\"42\") }"},
      {"number by position", expr(kind_map("Literal", {kv("literal", arr({fix(0), str("42")}))})),
       "ok: Literal { literal: Number(\"42\") }"},
      {"number as integer", expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Number")), kv("value", fix(42))}))})),
       "error: invalid type: integer `42`, expected a string"},
      {"null", expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Null"))}))})),
       "ok: Literal { literal: Null }"},
      {"null with nil", expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Null")), kv("value", nil())}))})),
       "ok: Literal { literal: Null }"},
      {"null with false",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Null")), kv("value", boolean(false))}))})),
       "error: invalid type: boolean `false`, expected unit variant Literal::Null"},
      {"null array short", expr(kind_map("Literal", {kv("literal", arr({str("Null")}))})),
       "error: invalid length 1, expected adjacently tagged enum Literal"},
      {"null array", expr(kind_map("Literal", {kv("literal", arr({str("Null"), nil()}))})),
       "ok: Literal { literal: Null }"},
      {"string without value", expr(kind_map("Literal", {kv("literal", map({kv("variant", str("String"))}))})),
       "error: missing field `value`"},
      {"value without variant", expr(kind_map("Literal", {kv("literal", map({kv("value", str("x"))}))})),
       "error: missing field `variant`"},
      {"empty literal", expr(kind_map("Literal", {kv("literal", map({}))})), "error: missing field `variant`"},
      {"literal lower case",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", str("number")), kv("value", str("1"))}))})),
       "error: unknown variant `number`, expected one of `Number`, `String`, `Boolean`, `Null`, `Interval`"},
      {"literal map position",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", fix(0)), kv("value", str("1"))}))})),
       "error: invalid type: integer `0`, expected string or map"},
      {"literal variant map",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", map({kv("Number", nil())})), kv("value", str("1"))}))})),
       "ok: Literal { literal: Number(\"1\") }"},
      {"literal variant map value",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", map({kv("Number", fix(1))})), kv("value", str("1"))}))})),
       "error: invalid type: integer `1`, expected unit"},
      {"literal variant empty map",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", map({})), kv("value", str("1"))}))})),
       "error: invalid value: map, expected map with a single key"},
      {"boolean with extra key",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Boolean")), kv("value", boolean(true)),
                                                   kv("span", fix(3))}))})),
       "ok: Literal { literal: Boolean(true) }"},
      {"duplicate value",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Boolean")), kv("value", boolean(true)),
                                                   kv("value", boolean(true))}))})),
       "error: duplicate field `value`"},
      {"duplicate variant",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Boolean")), kv("variant", str("Boolean")),
                                                   kv("value", boolean(true))}))})),
       "error: duplicate field `variant`"},
      {"payload judged before a later duplicate",
       expr(kind_map("Literal", {kv("literal", map({kv("variant", str("Boolean")), kv("value", fix(5)),
                                                   kv("value", boolean(true))}))})),
       "error: invalid type: integer `5`, expected a boolean"},
      {"literal key refused",
       expr(kind_map("Literal", {kv("literal", map({{nil(), fix(1)}, kv("variant", str("Null"))}))})),
       "error: invalid type: unit value, expected \"variant\", \"value\", or other ignored fields"},
      {"literal position 5", expr(kind_map("Literal", {kv("literal", arr({fix(5), str("1")}))})),
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"literal array three", expr(kind_map("Literal", {kv("literal", arr({str("Number"), str("1"), nil()}))})),
       "error: invalid length 3, expected 2 elements in sequence"},
      {"literal as string", expr(kind_map("Literal", {kv("literal", str("Null"))})),
       "error: invalid type: string \"Null\", expected adjacently tagged enum Literal"},
      // Operators and other enumeration names.
      {"binary op", expr(kind_map("BinaryOp", {kv("left", e), kv("op", str("Eq")), kv("right", e)})),
       "ok: BinaryOp { left: " + a_expr + ", op: Eq, right: " + a_expr + " }"},
      {"binary op lower case", expr(kind_map("BinaryOp", {kv("left", e), kv("op", str("eq")), kv("right", e)})),
       "error: unknown variant `eq`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Eq`, `Neq`, `Lt`, `Gt`, "
       "`LtEq`, `GtEq`, `And`, `Or`, `StringConcat`, `BitAnd`, `BitOr`, `BitXor`, `ShiftLeft`, `ShiftRight`"},
      {"binary op position map", expr(kind_map("BinaryOp", {kv("left", e), kv("op", map({{fix(5), nil()}})), kv("right", e)})),
       "ok: BinaryOp { left: " + a_expr + ", op: Eq, right: " + a_expr + " }"},
      {"binary op position 19", expr(kind_map("BinaryOp", {kv("left", e), kv("op", map({{fix(19), nil()}})), kv("right", e)})),
       "error: invalid value: integer `19`, expected variant index 0 <= i < 19"},
      {"binary op bare position", expr(kind_map("BinaryOp", {kv("left", e), kv("op", fix(5)), kv("right", e)})),
       "error: invalid type: integer `5`, expected string or map"},
      {"quantifier unknown",
       expr(kind_map("Quantified", {kv("expr", e), kv("op", str("Eq")), kv("quantifier", str("Some")),
                                    kv("subquery", statement(commit()))})),
       "error: unknown variant `Some`, expected `Any` or `All`"},
      // CASE branches.
      {"case branches",
       expr(kind_map("Case", {kv("branches", arr({map({kv("then", e), kv("when", e)}), arr({e, e})}))})),
       "ok: Case { operand: None, branches: [CaseWhen { when: " + a_expr + ", then: " + a_expr + " }, CaseWhen { when: " +
           a_expr + ", then: " + a_expr + " }], else_expr: None }"},
      {"case branch missing then", expr(kind_map("Case", {kv("branches", arr({map({kv("when", e)})}))})),
       "error: missing field `then`"},
      {"case branch short", expr(kind_map("Case", {kv("branches", arr({arr({e})}))})),
       "error: invalid length 1, expected struct CaseWhen with 2 elements"},
      {"case branch string", expr(kind_map("Case", {kv("branches", arr({str("x")}))})),
       "error: invalid type: string \"x\", expected struct CaseWhen"},
      {"case no branches", expr(kind_map("Case", {kv("branches", arr({}))})),
       "ok: Case { operand: None, branches: [], else_expr: None }"},
      // A tagged record's tag is judged before any of its fields, wherever
      // it stands and however the fields would fail.
      {"tag behind its fields", expr(map({kv("column", str("a")), kv("table", nil()), kv("variant", str("ColumnRef"))})),
       "ok: " + a_col},
      {"tag behind a bad field", expr(map({kv("column", fix(5)), kv("variant", str("Bogus"))})),
       "error: unknown variant `Bogus`, expected " + kExprKinds},
      {"no tag behind a bad field", expr(map({kv("column", fix(5))})), "error: missing field `variant`"},
      {"tag behind a bad field refused", expr(map({kv("column", str("a")), kv("variant", i8(1)), kv("variant", str("Row"))})),
       "error: invalid type: integer `1`, expected variant identifier"},
      {"repeated tag behind its fields", expr(map({kv("column", str("a")), kv("variant", str("ColumnRef")),
                                                   kv("variant", str("ColumnRef"))})),
       "error: duplicate field `variant`"},
      {"repeat behind a bad field", expr(kind_map("ColumnRef", {kv("column", fix(5)), kv("variant", str("ColumnRef"))})),
       "error: duplicate field `variant`"},
      {"repeat behind a bad key", expr(kind_map("ColumnRef", {{i8(0), str("a")}, kv("variant", str("ColumnRef"))})),
       "error: duplicate field `variant`"},
      {"repeat behind a bad operand",
       expr(kind_map("UnaryOp", {kv("op", str("Not")),
                                 kv("operand", expr(map({kv("column", fix(5)), kv("variant", str("Bogus"))}))),
                                 kv("variant", str("UnaryOp"))})),
       "error: duplicate field `variant`"},
      {"operand's tag judged before the operand's fields",
       expr(kind_map("UnaryOp", {kv("op", str("Not")),
                                 kv("operand", expr(map({kv("column", fix(5)), kv("variant", str("Bogus"))})))})),
       "error: unknown variant `Bogus`, expected " + kExprKinds},
      // An adjacently tagged payload ahead of its variant waits for it.
      {"payload ahead of its variant",
       expr(kind_map("Literal", {kv("literal", map({kv("value", str("7")), kv("variant", str("Number"))}))})),
       "ok: Literal { literal: Number(\"7\") }"},
      {"payload ahead of its variant refused",
       expr(kind_map("Literal", {kv("literal", map({kv("value", fix(7)), kv("variant", str("Number"))}))})),
       "error: invalid type: integer `7`, expected a string"},
      {"key before the variant judged before the payload",
       expr(kind_map("Literal", {kv("literal", map({kv("value", fix(7)), {nil(), fix(1)}, kv("variant", str("Number"))}))})),
       "error: invalid type: unit value, expected \"variant\", \"value\", or other ignored fields"},
      {"payload ahead of a unit variant",
       expr(kind_map("Literal", {kv("literal", map({kv("value", fix(1)), kv("variant", str("Null"))}))})),
       "error: invalid type: integer `1`, expected unit variant Literal::Null"},
  };
}

// A missing field is reported only after the values that are present have been read: a
// FunctionCall with a `star` of 1 and no name complains of the 1, not of the name. Rows like that
// one fix the order of the reader's checks, so they are the ones to fail when its steps are
// rearranged, even if every single check still works.
INSTANTIATE_TEST_SUITE_P(Golden, Expressions, ::testing::ValuesIn(expression_rows()));

// ---------------------------------------------------------------- window specifications

std::string over(std::string window) {
  // Places the window under test in the `over` field of an otherwise empty call. The four fields
  // written before it are the ones a FunctionCall requires; without them even a good window would
  // end in a missing-field error. As they are all valid, an error in the outcome comes from the
  // window.
  return expr(kind_map("FunctionCall", {kv("name", str("f")), kv("args", arr({})), kv("distinct", boolean(false)),
                                        kv("star", boolean(false)), kv("over", std::move(window))}));
}

// A bound with its variant alone, which is enough for UnboundedPreceding and CurrentRow. Preceding
// and Following carry an offset under `value`, so passing Preceding here is how a row provokes the
// missing `value` error.
std::string bound(std::string_view variant) { return map({kv("variant", str(variant))}); }

// Its rows hold windows already wrapped by over(), so their bytes are a whole expression and not a
// bare window specification.
class Windows : public ::testing::TestWithParam<Row> {};

TEST_P(Windows, Buffered) {
  // For a good read this is the text of the complete call. An error goes to the comparison
  // untouched, because only text that begins with `ok: ` is trimmed.
  std::string got = expr_kind(GetParam().bytes);
  // Only the window matters here.
  if (got.starts_with("ok: ")) {
    // The first match is the right one: the name is `f`, the args are empty and `filter` is None,
    // so nothing printed ahead of the field contains `over: `.
    const std::size_t at = got.find("over: ");
    // Skips the 6 characters of `over: ` and drops the 2 of the closing ` }`, which relies on
    // `over` being the last field printed. For a nil window the text is 128 characters long and
    // `over: ` stands at 116, so 128 - 116 - 6 - 2 = 4 characters from index 122 remain: None.
    got = "ok: " + got.substr(at + 6, got.size() - at - 6 - 2);
  }
  EXPECT_EQ(got, GetParam().expected);
}

// The rows tell an absent window from an empty one: nil gives None, while an empty map or array
// gives a WindowSpec with its fields at their defaults. Inside it a nil `base` or `frame` counts
// as absent, but a nil `partition_by` is refused: that list may be left out, yet once written it
// has to be a sequence.
std::vector<Row> window_rows() {
  const std::string e = column("a");
  // The text of a window with nothing set. The Some around it matters, as it is the difference
  // from the None of a nil `over`.
  const std::string none = "Some(WindowSpec { base: None, partition_by: [], order_by: [], frame: None })";
  // Neither of these bounds takes an offset, so bound() suffices; the rows with offsets build
  // their own frame.
  const std::string rows_frame =
      map({kv("units", str("Rows")), kv("start_bound", bound("UnboundedPreceding")), kv("end_bound", bound("CurrentRow"))});
  // An array fills base, partition_by, order_by and frame in that order and may stop early: one
  // element sets just the base, while five are too many. A frame is stricter and needs its units
  // and both bounds. Written as an array, a bound is its variant and then its value, so CurrentRow
  // takes nil as the second element and is refused without it; position 2 also means CurrentRow.
  // Offsets are unsigned: 3 and 0 pass, -1 and 1.5 do not.
  return {
      {"empty map", over(map({})), "ok: " + none},
      {"empty array", over(arr({})), "ok: " + none},
      {"nil fields", over(map({kv("frame", nil()), kv("base", nil())})), "ok: " + none},
      {"nil over", over(nil()), "ok: None"},
      {"base", over(map({kv("base", str("w"))})),
       "ok: Some(WindowSpec { base: Some(\"w\"), partition_by: [], order_by: [], frame: None })"},
      {"base array", over(arr({str("w")})),
       "ok: Some(WindowSpec { base: Some(\"w\"), partition_by: [], order_by: [], frame: None })"},
      {"partition nil", over(map({kv("partition_by", nil())})), "error: invalid type: unit value, expected a sequence"},
      {"partition twice", over(map({kv("partition_by", arr({e})), kv("partition_by", arr({e}))})),
       "error: duplicate field `partition_by`"},
      {"five elements", over(arr({nil(), arr({}), arr({}), nil(), nil()})),
       "error: invalid length 5, expected 4 elements in sequence"},
      {"spec as string", over(str("w")), "error: invalid type: string \"w\", expected struct WindowSpec"},
      {"rows frame", over(map({kv("frame", rows_frame)})),
       "ok: Some(WindowSpec { base: None, partition_by: [], order_by: [], frame: Some(WindowFrame { units: Rows, "
       "start_bound: UnboundedPreceding, end_bound: CurrentRow }) })"},
      {"offsets",
       over(map({kv("frame", map({kv("units", str("Rows")),
                                  kv("start_bound", map({kv("variant", str("Preceding")), kv("value", fix(3))})),
                                  kv("end_bound", map({kv("variant", str("Following")), kv("value", fix(0))}))}))})),
       "ok: Some(WindowSpec { base: None, partition_by: [], order_by: [], frame: Some(WindowFrame { units: Rows, "
       "start_bound: Preceding(3), end_bound: Following(0) }) })"},
      {"negative offset",
       over(map({kv("frame", map({kv("units", str("Rows")),
                                  kv("start_bound", map({kv("variant", str("Preceding")), kv("value", neg(-1))})),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: invalid value: integer `-1`, expected u64"},
      {"float offset",
       over(map({kv("frame", map({kv("units", str("Rows")),
                                  kv("start_bound", map({kv("variant", str("Preceding")), kv("value", f64(1.5))})),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: invalid type: floating point `1.5`, expected u64"},
      {"preceding without value",
       over(map({kv("frame", map({kv("units", str("Rows")), kv("start_bound", bound("Preceding")),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: missing field `value`"},
      {"current row with value",
       over(map({kv("frame", map({kv("units", str("Rows")), kv("start_bound", bound("UnboundedPreceding")),
                                  kv("end_bound", map({kv("variant", str("CurrentRow")), kv("value", fix(1))}))}))})),
       "error: invalid type: integer `1`, expected unit variant WindowFrameBound::CurrentRow"},
      {"bounds as arrays",
       over(map({kv("frame", map({kv("units", str("Range")), kv("start_bound", arr({str("CurrentRow"), nil()})),
                                  kv("end_bound", arr({fix(2), nil()}))}))})),
       "ok: Some(WindowSpec { base: None, partition_by: [], order_by: [], frame: Some(WindowFrame { units: Range, "
       "start_bound: CurrentRow, end_bound: CurrentRow }) })"},
      {"bound array short",
       over(map({kv("frame", map({kv("units", str("Rows")), kv("start_bound", arr({str("CurrentRow")})),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: invalid length 1, expected adjacently tagged enum WindowFrameBound"},
      {"frame without end", over(map({kv("frame", map({kv("units", str("Rows")), kv("start_bound", bound("CurrentRow"))}))})),
       "error: missing field `end_bound`"},
      {"frame array short", over(map({kv("frame", arr({str("Rows"), bound("CurrentRow")}))})),
       "error: invalid length 2, expected struct WindowFrame with 3 elements"},
      {"groups units",
       over(map({kv("frame", map({kv("units", str("Groups")), kv("start_bound", bound("CurrentRow")),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: unknown variant `Groups`, expected `Rows` or `Range`"},
      {"units bare integer",
       over(map({kv("frame", map({kv("units", fix(1)), kv("start_bound", bound("CurrentRow")),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: invalid type: integer `1`, expected string or map"},
      {"unknown bound",
       over(map({kv("frame", map({kv("units", str("Rows")), kv("start_bound", bound("Unbounded")),
                                  kv("end_bound", bound("CurrentRow"))}))})),
       "error: unknown variant `Unbounded`, expected one of `UnboundedPreceding`, `Preceding`, `CurrentRow`, "
       "`Following`, `UnboundedFollowing`"},
  };
}

// Units are limited to Rows and Range, so the Groups row expects a refusal although standard SQL
// knows such frames. A new unit or bound changes the lists of names in these messages.
INSTANTIATE_TEST_SUITE_P(Golden, Windows, ::testing::ValuesIn(window_rows()));

// ---------------------------------------------------------------- the parser library's own forms
//
// The reader takes the forms the parser library writes (keys in order as
// short strs, one-byte integers, a union's tag first, ASCII text) straight
// from the bytes, and anything else by the rules. Each row sits at an edge
// of those forms; whole expressions are shown, spans included.

class LibraryForms : public ::testing::TestWithParam<Row> {};

// The whole expression, or the error; `bytes` need not be one whole value.
std::string whole_expr(std::string_view bytes) {
  // The bytes go to the reader as they are, without value_of, which lets a row end in the middle
  // of a value. The answer is then that the data ends inside a value, so the reader has to check
  // its own bounds while it works and cannot count on an earlier pass having done so.
  auto r = msgpack::read_expr(bytes);
  if (!r) return "error: " + r.error().message;
  // Prints the expression with its own span, which expr_kind() leaves out; the rows about
  // positions would have nothing to compare otherwise.
  return std::string(kOk) + debug_string(*r);
}

// Several rows hold the same tree in different encodings and expect the same text, which is how
// the short way through the reader and the general rules are held to one answer.
TEST_P(LibraryForms, Buffered) { EXPECT_EQ(whole_expr(GetParam().bytes), GetParam().expected); }

// Forces the str8 form: the marker 0xd9, one length byte, then the text, so a single `a` is d9 01
// 61. MessagePack allows this for any length up to 255, though text under 32 bytes also fits the
// short form. A key written this way is equal in meaning to the short one but not in bytes. Text
// over 255 bytes would not fit the single length byte.
std::string str8(std::string_view bytes) { return marker(0xd9) + be(bytes.size(), 1) + std::string(bytes); }

// Takes both numbers already encoded, unlike loc(), so that a row can pick their width or put a
// string where a number belongs.
std::string location(std::string line, std::string column) {
  return map({kv("line", std::move(line)), kv("column", std::move(column))});
}
// Writes start before end, the order in which the fields are declared in the printed tree; rows
// that want another order or an extra entry call map() themselves.
std::string span_of(std::string start, std::string end) {
  return map({kv("start", std::move(start)), kv("end", std::move(end))});
}
// A column expression whose kind is good and whose span is up to the caller. The kind's fields
// stand in order, with `table` as an explicit nil, and the span comes last, so bytes cut from the
// end are lost from the span: taking 1 leaves its last location short, and taking 5 ends inside a
// key.
std::string column_at(std::string span) {
  return map({kv("kind", map({kv("variant", str("ColumnRef")), kv("table", nil()), kv("column", str("a"))})),
              kv("span", std::move(span))});
}

// The groups start from the forms described above and move a step away from them: another integer
// width, entries swapped, an entry too many, a key as str8, positions or an array instead of
// names. The outcome has to be the tree or the error that the general rules give, so an
// expectation here must not depend on which way the reader took.
std::vector<Row> library_form_rows() {
  const std::string col = "ColumnRef { table: None, column: \"a\" }";
  // Builds the expected text of a whole expression. An empty `kind` stands for the plain column,
  // which is what the rows about spans use. `start` and `end` are the inside of a Location, such
  // as `line: 1, column: 6`. The lambda holds `col` by reference, so it must not outlive this
  // function.
  auto shown = [&](std::string_view start, std::string_view end, std::string_view kind = {}) {
    return "ok: Expr { kind: " + (kind.empty() ? col : std::string(kind)) + ", span: Span { start: Location { " +
           std::string(start) + " }, end: Location { " + std::string(end) + " } } }";
  };
  // This and the next string are the two ends of the builders' default span; rows that are not
  // about positions expect them.
  const std::string l1c1 = "line: 1, column: 1";
  const std::string l1c6 = "line: 1, column: 6";
  const std::string sp = span();
  // Number keeps its digits as text, hence the quotes around 42. Two rows share this, one with the
  // variant ahead of the value and one with it behind.
  const std::string literal_kind = "Literal { literal: Number(\"42\") }";
  // Wraps a literal in its kind and in an expression with the default span. The caller supplies
  // just the inner map, with `variant` and `value` in whatever order the row needs, or with one
  // left out.
  auto literal = [](std::string value_map) {
    return map(
        {kv("kind", map({kv("variant", str("Literal")), kv("literal", std::move(value_map))})), kv("span", span())});
  };
  // One-byte integers end at 127, so 128, 300 and 70000 need wider forms. As a position's value an
  // int8 is accepted, though as a key it is refused. Where an empty map has an entry behind it,
  // that entry belongs to the outer record and must not be taken for the missing tag or kind. `No`
  // and `ColumnRefs` guard against matching a name by its beginning alone. The bytes dc 00 00 are
  // an array with a two-byte count and nothing in it.
  return {
      // Spans and locations.
      {"one-byte positions", column_at(span_of(location(fix(0), fix(127)), location(fix(127), fix(0)))),
       shown("line: 0, column: 127", "line: 127, column: 0")},
      {"positions of every width",
       column_at(span_of(location(u8(128), u16(300)), location(u32(70000), u64(~0ull)))),
       shown("line: 128, column: 300", "line: 70000, column: 18446744073709551615")},
      {"signed positions", column_at(span_of(location(i8(3), i16(4)), location(fix(1), fix(6)))),
       shown("line: 3, column: 4", l1c6)},
      {"span entries reversed", column_at(map({kv("end", loc(1, 6)), kv("start", loc(1, 1))})), shown(l1c1, l1c6)},
      {"location entries reversed", column_at(span_of(map({kv("column", fix(4)), kv("line", fix(3))}), loc(1, 6))),
       shown("line: 3, column: 4", l1c6)},
      {"span with an extra entry", column_at(map({kv("start", loc(1, 1)), kv("end", loc(1, 6)), kv("x", loc(9, 9))})),
       shown(l1c1, l1c6)},
      {"location with an extra entry",
       column_at(span_of(map({kv("line", fix(1)), kv("column", fix(1)), kv("x", fix(9))}), loc(1, 6))),
       shown(l1c1, l1c6)},
      {"span keys as str8", column_at(map({{str8("start"), loc(1, 1)}, {str8("end"), loc(1, 6)}})), shown(l1c1, l1c6)},
      {"location by positions", column_at(span_of(map({{fix(0), fix(2)}, {fix(1), fix(5)}}), loc(1, 6))),
       shown("line: 2, column: 5", l1c6)},
      {"location as array", column_at(span_of(arr({fix(2), fix(5)}), loc(1, 6))), shown("line: 2, column: 5", l1c6)},
      {"location column negative", column_at(span_of(location(fix(1), neg(-1)), loc(1, 6))),
       "error: invalid value: integer `-1`, expected u64"},
      {"location column string", column_at(span_of(location(fix(1), str("1")), loc(1, 6))),
       "error: invalid type: string \"1\", expected u64"},
      {"location missing column", column_at(span_of(map({kv("line", fix(1))}), loc(1, 6))),
       "error: missing field `column`"},
      {"location line repeated", column_at(span_of(map({kv("line", fix(1)), kv("line", fix(1))}), loc(1, 6))),
       "error: duplicate field `line`"},
      {"span cut short in its last location", column_at(sp).substr(0, column_at(sp).size() - 1),
       "error: MessagePack data ends inside a value"},
      {"span cut short in a key", column_at(sp).substr(0, column_at(sp).size() - 5),
       "error: MessagePack data ends inside a value"},
      // Fields in and out of their order.
      {"field repeated after the fields in order",
       expr(kind_map("ColumnRef", {kv("table", nil()), kv("column", str("a")), kv("table", nil())})),
       "error: duplicate field `table`"},
      {"field repeated after one out of order",
       expr(kind_map("ColumnRef", {kv("column", str("a")), kv("table", nil()), kv("column", str("b"))})),
       "error: duplicate field `column`"},
      {"field skipped, then the next in order", expr(kind_map("ColumnRef", {kv("column", str("a"))})),
       shown(l1c1, l1c6)},
      {"key as str8", expr(kind_map("ColumnRef", {{str8("table"), nil()}, {str8("column"), str("a")}})),
       shown(l1c1, l1c6)},
      {"unknown key between fields in order",
       expr(kind_map("ColumnRef", {kv("table", nil()), kv("tables", fix(1)), kv("column", str("a"))})),
       shown(l1c1, l1c6)},
      // Text.
      {"text not ascii", expr(kind_map("ColumnRef", {kv("column", str("\xc3\xa9"))})),
       shown(l1c1, l1c6, "ColumnRef { table: None, column: \"\xc3\xa9\" }")},
      {"text of invalid utf-8", expr(kind_map("ColumnRef", {kv("column", str("a\xff"))})),
       "error: invalid value: byte array, expected a string"},
      {"optional text not ascii", expr(kind_map("ColumnRef", {kv("table", str("\xc3\xa9")), kv("column", str("a"))})),
       shown(l1c1, l1c6, "ColumnRef { table: Some(\"\xc3\xa9\"), column: \"a\" }")},
      {"text as str8", expr(kind_map("ColumnRef", {kv("column", str8("a"))})), shown(l1c1, l1c6)},
      // The tag ahead of an expression's kind.
      {"kind's map empty, a tag behind it",
       map({kv("kind", map({})), kv("variant", str("ColumnRef")), kv("column", str("a")), kv("span", sp)}),
       "error: missing field `variant`"},
      {"expression empty, a kind behind it",
       expr(kind_map("UnaryOp", {kv("op", str("Not")), kv("operand", map({})),
                                 kv("kind", kind_map("ColumnRef", {kv("column", str("a"))}))})),
       "error: missing field `kind`"},
      {"kind's tag repeated", expr(kind_map("ColumnRef", {kv("column", str("a")), kv("variant", str("ColumnRef"))})),
       "error: duplicate field `variant`"},
      {"kind's tag unknown", expr(kind_map("ColumnRefs", {kv("column", str("a"))})),
       "error: unknown variant `ColumnRefs`, expected " + kExprKinds},
      {"kind's tag as str8", expr(map({{str("variant"), str8("ColumnRef")}, kv("column", str("a"))})),
       shown(l1c1, l1c6)},
      {"kind's tag by position", expr(map({kv("variant", fix(1)), kv("column", str("a"))})), shown(l1c1, l1c6)},
      {"kind that nests after one that does not",
       expr(kind_map("UnaryOp", {kv("op", str("Minus")), kv("operand", column("a"))})),
       shown(l1c1, l1c6,
             "UnaryOp { op: Minus, operand: Expr { kind: " + col + ", span: Span { start: Location { " + l1c1 +
                 " }, end: Location { " + l1c6 + " } } } }")},
      // Literals.
      {"literal", literal(map({kv("variant", str("Number")), kv("value", str("42"))})),
       shown(l1c1, l1c6, literal_kind)},
      {"literal value first", literal(map({kv("value", str("42")), kv("variant", str("Number"))})),
       shown(l1c1, l1c6, literal_kind)},
      {"literal text not ascii", literal(map({kv("variant", str("String")), kv("value", str("\xc3\xa9"))})),
       shown(l1c1, l1c6, "Literal { literal: String(\"\xc3\xa9\") }")},
      {"literal text invalid", literal(map({kv("variant", str("String")), kv("value", str("\xff"))})),
       "error: invalid value: byte array, expected a string"},
      {"literal boolean", literal(map({kv("variant", str("Boolean")), kv("value", boolean(true))})),
       shown(l1c1, l1c6, "Literal { literal: Boolean(true) }")},
      {"literal null", literal(map({kv("variant", str("Null"))})), shown(l1c1, l1c6, "Literal { literal: Null }")},
      {"literal null with nil", literal(map({kv("variant", str("Null")), kv("value", nil())})),
       shown(l1c1, l1c6, "Literal { literal: Null }")},
      {"literal null with a value", literal(map({kv("variant", str("Null")), kv("value", str("x"))})),
       "error: invalid type: string \"x\", expected unit variant Literal::Null"},
      {"literal without its value", literal(map({kv("variant", str("Number"))})), "error: missing field `value`"},
      {"literal value of another type", literal(map({kv("variant", str("Number")), kv("value", fix(5))})),
       "error: invalid type: integer `5`, expected a string"},
      {"literal of an unknown variant", literal(map({kv("variant", str("Numbers")), kv("value", str("1"))})),
       "error: unknown variant `Numbers`, expected one of `Number`, `String`, `Boolean`, `Null`, `Interval`"},
      {"literal value cut short", literal(map({kv("variant", str("Number")), kv("value", str("42"))})).substr(0, 40),
       "error: MessagePack data ends inside a value"},
      // Names of enumerations.
      {"operator", expr(kind_map("UnaryOp", {kv("op", str("Not")), kv("operand", column("a"))})),
       shown(l1c1, l1c6,
             "UnaryOp { op: Not, operand: Expr { kind: " + col + ", span: Span { start: Location { " + l1c1 +
                 " }, end: Location { " + l1c6 + " } } } }")},
      {"operator unknown", expr(kind_map("UnaryOp", {kv("op", str("Nope")), kv("operand", column("a"))})),
       "error: unknown variant `Nope`, expected one of `Not`, `Minus`, `BitNot`"},
      {"operator of another length", expr(kind_map("UnaryOp", {kv("op", str("No")), kv("operand", column("a"))})),
       "error: unknown variant `No`, expected one of `Not`, `Minus`, `BitNot`"},
      {"operator nil", expr(kind_map("UnaryOp", {kv("op", nil()), kv("operand", column("a"))})),
       "error: invalid type: unit value, expected string or map"},
      // Lists and integers.
      {"list empty", expr(kind_map("Row", {kv("items", arr({}))})), shown(l1c1, l1c6, "Row { items: [] }")},
      {"list of sixteen", expr(kind_map("VectorLiteral", {kv("values", std::string(1, '\xdc') + be(0, 2))})),
       shown(l1c1, l1c6, "VectorLiteral { values: [] }")},
      {"index of one byte", expr(kind_map("Parameter", {kv("index", fix(127))})),
       shown(l1c1, l1c6, "Parameter { index: 127 }")},
      {"index of more", expr(kind_map("Parameter", {kv("index", u16(1000))})),
       shown(l1c1, l1c6, "Parameter { index: 1000 }")},
  };
}

// Text that is not valid UTF-8 is refused as a byte array in these rows, the buffered wording; the
// direct read of such a string in place of a statement names the UTF-8 error instead.
INSTANTIATE_TEST_SUITE_P(Golden, LibraryForms, ::testing::ValuesIn(library_form_rows()));

// Names of columns, the one list of text the parser library writes in
// nearly every INSERT.
TEST(LibraryForms, ColumnNamesOfAnInsert) {
  // Builds an INSERT in which only `columns` varies. The parameter is an encoded value, not a list
  // of names, so nil or a list with a wrong element can go in. The other entries give the
  // statement a table, a source with an empty VALUES and a span, so that the good cases read to
  // the end.
  auto insert = [](std::string columns) {
    // The source is a bare tagged kind, with no record or span around it, while the Insert has a
    // `span` among its own fields besides the one that statement() supplies.
    return statement(kind_map("Insert", {kv("table", str("t")), kv("columns", std::move(columns)),
                                         kv("source", kind_map("Values", {kv("values", arr({}))})),
                                         kv("span", span())}));
  };
  // Unlike in Row, the expectation means one of two things, told apart by its prefix: the complete
  // error, or just the printed value of `columns`.
  struct Case {
    std::string columns;
    std::string expected;
  };
  // No column list and an empty one stay apart: nil gives None, an empty array gives Some([]). A
  // name that is not plain short ASCII, be it a two-byte letter or one written as str8, has to
  // come out like the others even when it follows a plain one. A bad second element fails the
  // whole statement, and the good first name is not returned.
  const std::vector<Case> cases = {
      {arr({str("a"), str("bc")}), "Some([\"a\", \"bc\"])"},
      {arr({}), "Some([])"},
      {nil(), "None"},
      {arr({str("a"), str("\xc3\xa9")}), "Some([\"a\", \"\xc3\xa9\"])"},
      {arr({str("a"), str8("b")}), "Some([\"a\", \"b\"])"},
      {arr({str("a"), fix(5)}), "error: invalid type: integer `5`, expected a string"},
      {arr({str("a"), str("\xff")}), "error: invalid value: byte array, expected a string"},
  };
  for (const Case& c : cases) {
    // All cases run inside one test, so this trace is what names the case that failed.
    SCOPED_TRACE(c.expected);
    const std::string got = buffered(insert(c.columns));
    // An error is compared whole, since it replaces the entire outcome; a tree is only searched,
    // as the other fields of the Insert are not the subject here.
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(got, c.expected);
    } else {
      // The comma ends the field, which makes sure that the printed value stops where the expected
      // one does. For nil the search is for `columns: None,`.
      EXPECT_NE(got.find("columns: " + c.expected + ","), std::string::npos) << got;
    }
  }
  // Cut short inside the list.
  std::string cut = insert(arr({str("a"), str("bc")}));
  // find gives the index of `b`, and a length of one more keeps `b` but drops `c`: the text still
  // announces 2 bytes and has 1. The pair `bc` occurs nowhere earlier in the statement, so the cut
  // falls inside the list. The bytes go straight to read_statement and not through buffered(),
  // because they are no longer a whole value.
  EXPECT_EQ(outcome(msgpack::read_statement(cut.substr(0, cut.find("bc") + 1))),
            "error: MessagePack data ends inside a value");
}

}  // namespace
}  // namespace quivel_sql::ast
