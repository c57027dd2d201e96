// The statement text as views store it: what the compact writers produce
// (key order, escaping, float notation, nesting limits), what from_str
// accepts around and inside a statement and where it reports a failure,
// and that every corpus statement comes back from its text unchanged.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "sql/ast/json_form_test_util.h"

namespace quivel_sql::ast::json_form_test {
namespace {

// The smallest kind there is to write: a tag and no fields of its own. Most tests wrap it with
// `stmt_doc`, so whatever they check comes from the text around the kind and not from the kind.
const std::string kCommitKind = R"({"variant":"Commit"})";

// Only the span varies. With `Span{}` the result equals what `stmt_doc(kCommitKind)` reads to,
// which makes it the expected value in many tests below.
Statement commit_at(Span span) { return Statement{statement_kind::Commit{}, span}; }

// Folds success and failure into one string, so a single comparison covers message, line and
// column. The "ok " prefix keeps an unexpected success apart from an error text and shows in the
// test log what was read.
std::string from_str_outcome(std::string_view text) {
  auto r = json::Statement::from_str(text);
  if (!r) return r.error().to_string();
  return "ok " + debug_string(*r);
}

// ---- writing ----

TEST(JsonFormText, CommitIsWrittenAsTheCompactDocument) {
  const Statement s = commit_at(Span{{1, 1}, {1, 7}});
  EXPECT_EQ(statement_text(s),
            R"({"kind":{"variant":"Commit"},"span":{"start":{"line":1,"column":1},"end":{"line":1,"column":7}}})");
  // The second writer builds a value tree instead of text. Serializing that tree must give the
  // same bytes, so the tree has to keep the keys in the order they were inserted.
  auto value = json_value::Statement::write(s);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(cj::to_string(*value), statement_text(s));
}

// The text writer adds to the caller's buffer and must not clear it. Callers that build a larger
// document around a statement depend on this, and clearing would drop "prefix:" here.
TEST(JsonFormText, TextWriterAppendsToWhatTheBufferHolds) {
  std::string out = "prefix:";
  ASSERT_TRUE(json::Statement::write(commit_at(Span{}), out).has_value());
  EXPECT_EQ(out, "prefix:" + stmt_doc(kCommitKind));
}

TEST(JsonFormText, SpanKeepsStartBeforeEndAndLineBeforeColumn) {
  const Span span{{1, 2}, {3, 4}};
  EXPECT_EQ(text_of<json::Span>(span), kSpan1234);
  auto value = json_value::Span::write(span);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(cj::to_string(*value), kSpan1234);
  // UINT64_MAX sits in a different field of each position, so every one of the four fields is seen
  // with a distinct neighbour. A detour through a double would round it to 18446744073709551616,
  // and a signed 64-bit integer would print -1.
  const Span widest{{UINT64_MAX, 0}, {0, UINT64_MAX}};
  EXPECT_EQ(text_of<json::Span>(widest),
            R"({"start":{"line":18446744073709551615,"column":0},"end":{"line":0,"column":18446744073709551615}})");
}

TEST(JsonFormText, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
  const std::string name = "q\"b\\s\tt\x01\xc3\xa9\x7f/\b\f\n\r\x1f";
  const Expr e{expr_kind::ColumnRef{std::nullopt, name}, Span{}};
  const std::string expected_kind =
      "{\"variant\":\"ColumnRef\",\"table\":null,\"column\":\"q\\\"b\\\\s\\tt\\u0001\xc3\xa9\x7f/\\b\\f\\n\\r\\u001f\"}";
  EXPECT_EQ(expr_text(e), expr_doc(expected_kind));
  // The raw bytes and the escapes must both decode to the original name, so the whole expression
  // is compared and not just the text.
  auto back = json::Expr::read(buffered(expr_text(e)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

TEST(JsonFormText, EscapedStringsAreReadAndWrittenBackRaw) {
  const std::string kind_in =
      R"({"variant":"Savepoint","name":"\u00e9\ud83d\ude00\/\"\\\t\u0041"})";
  auto r = json::Statement::from_str(stmt_doc(kind_in));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto* savepoint = std::get_if<statement_kind::Savepoint>(&r->kind);
  ASSERT_NE(savepoint, nullptr) << debug_string(*r);
  EXPECT_EQ(savepoint->name, "\xc3\xa9\xf0\x9f\x98\x80/\"\\\tA");
  EXPECT_EQ(statement_text(*r), stmt_doc("{\"variant\":\"Savepoint\",\"name\":\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\\\\\\tA\"}"));
}

// A finite float is written in its shortest digits, in plain notation from
// 1e-5 to below 1e16 and with an exponent outside that range.
TEST(JsonFormText, VectorElementsUseTheFloatNotation) {
  struct Case {
    double value;
    std::string text;
  };
  // The pairs 1e15 and 1e16, and 0.00001 and 0.000001, sit on either side of the two switches of
  // notation. Plain numbers without a fraction get ".0", exponents carry their sign, and
  // 9007199254740993.0 is 2^53 + 1, which no double can hold, so the literal itself already is
  // 9007199254740992.
  const std::vector<Case> cases = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.000001, "1e-6"},
      {0.00001, "0.00001"},
      {100.0, "100.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {1e20, "1e+20"},
      {1.23e-5, "0.0000123"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Expr e{expr_kind::VectorLiteral{{c.value}}, Span{}};
    const std::string text = expr_text(e);
    EXPECT_EQ(text, expr_doc(R"({"variant":"VectorLiteral","values":[)" + c.text + "]}"));
    auto value = json_value::Expr::write(e);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), text);
    // The digits read back as the very same value, sign of zero included.
    auto back = json::Expr::read(buffered(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // The comparison is made on text because -0.0 == 0.0 holds for doubles: comparing the
    // expressions would not notice a lost sign, while "-0.0" and "0.0" differ as text.
    EXPECT_EQ(expr_text(*back), text);
  }
}

// The same boundary values, this time arriving through the SQL parser, inside a whole statement
// and in one list, so separators and the parser's own number conversion are covered too.
TEST(JsonFormText, ParsedVectorLiteralIsWrittenInTheFloatNotation) {
  const Statement s = statement_of("SELECT [1000000000000000.0, 10000000000000000.0, 0.000001, 0.00001, 100.0]");
  const std::string text = statement_text(s);
  EXPECT_NE(text.find(R"("values":[1000000000000000.0,1e+16,1e-6,0.00001,100.0])"), std::string::npos) << text;
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(JsonFormText, VectorValuesReadAnyNumberAsFloat) {
  const Statement s = statement_of("SELECT [1.0, 2.5, -3.0]");
  std::string text = statement_text(s);
  const std::string written = R"("values":[1.0,2.5,-3.0])";
  const auto at = text.find(written);
  // The check has to come before `replace`, which throws `std::out_of_range` when it is given
  // `npos`. It also fails with the text in the log if the writer's notation ever changes.
  ASSERT_NE(at, std::string::npos) << text;
  // Neither 1 nor -3e2 is a spelling the writer produces. The reader must turn the integer into
  // 1.0 and the exponent form into -300.0, so hand-made or foreign text is accepted here as well.
  text.replace(at, written.size(), R"("values":[1,2.5,-3e2])");
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The lambda returns the expression by value, so `e` is a copy of its own and `vector` below
  // points into that copy, not into `back`.
  const Expr e = [&] {
    const auto& select = std::get<Select>(back->kind);
    return std::get<select_item::Expr>(select.projection.front()).expr;
  }();
  const auto* vector = std::get_if<expr_kind::VectorLiteral>(&e.kind);
  ASSERT_NE(vector, nullptr) << debug_string(e);
  EXPECT_EQ(vector->values, (std::vector<double>{1.0, 2.5, -300.0}));
}

// "-0" keeps its sign: it is the float -0.0, so no integer field takes it.
TEST(JsonFormText, MinusZeroIsAFloat) {
  const Statement s = statement_of("SELECT [1.0]");
  std::string text = statement_text(s);
  const std::string written = R"("values":[1.0])";
  const auto at = text.find(written);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, written.size(), R"("values":[-0])");
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // `select`, `e` and `values` are references into `back`, which therefore has to outlive them.
  const auto& select = std::get<Select>(back->kind);
  const Expr& e = std::get<select_item::Expr>(select.projection.front()).expr;
  const auto& values = std::get<expr_kind::VectorLiteral>(e.kind).values;
  ASSERT_EQ(values.size(), 1u);
  // An equality check against 0.0 would pass for both signs, so the sign bit is tested directly.
  EXPECT_TRUE(std::signbit(values[0]));

  const std::string root_span = R"({"start":{"line":-0,"column":1},"end":{"line":1,"column":7}})";
  // Column 55 is the last byte of "-0": 28 bytes up to the end of the kind, 8 for the span key, 9
  // up to the colon after "start", 8 up to the colon after "line", and 2 for the number.
  EXPECT_EQ(from_str_outcome(R"({"kind":{"variant":"Commit"},"span":)" + root_span + "}"),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 55");
  // The same span one statement further down is read from buffered content instead of straight
  // from the text. Buffering must keep "-0" a float, or the nested line number would quietly
  // become 0. Only the message is compared, as the position there is that of the enclosing kind.
  const std::string nested = stmt_doc(R"({"variant":"Explain","analyze":false,"format":"Text","statement":{"kind":{"variant":"Commit"},"span":)" +
                                      root_span + "}}");
  EXPECT_EQ(json::Statement::from_str(nested).error().message, "invalid type: floating point `-0.0`, expected u64");
}

// JSON has no notation for NaN or the infinities. The writers must report an error, since a null
// or a bare word in their place would make text that does not read back.
TEST(JsonFormText, NonFiniteVectorElementIsRefusedByBothWriters) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // The bad element comes second, so a check of the first element alone would not be enough.
    // What `out` holds after the failure is not specified by this test.
    const Expr e{expr_kind::VectorLiteral{{1.0, bad}}, Span{}};
    std::string out;
    auto text = json::Expr::write(e, out);
    ASSERT_FALSE(text.has_value()) << out;
    EXPECT_EQ(text.error().message, "vector literal holds a non-finite element");
    auto value = json_value::Expr::write(e);
    ASSERT_FALSE(value.has_value()) << cj::to_string(*value);
    EXPECT_EQ(value.error().message, "vector literal holds a non-finite element");

    // The same element deep inside a statement fails the whole statement.
    Statement s = statement_of("SELECT [1.0, 2.0]");
    // `item` refers into `s`, so the assignment below changes the statement itself. The error then
    // has to travel up from the vector through the expression, the projection and the kind.
    auto& item = std::get<select_item::Expr>(std::get<Select>(s.kind).projection.front());
    std::get<expr_kind::VectorLiteral>(item.expr.kind).values[1] = bad;
    std::string stmt_out;
    auto stmt_text = json::Statement::write(s, stmt_out);
    ASSERT_FALSE(stmt_text.has_value());
    EXPECT_EQ(stmt_text.error().message, "vector literal holds a non-finite element");
    auto stmt_value = json_value::Statement::write(s);
    ASSERT_FALSE(stmt_value.has_value());
    EXPECT_EQ(stmt_value.error().message, "vector literal holds a non-finite element");
  }
}

TEST(JsonFormText, StatementKindWritersGiveTheKindObjectAlone) {
  // `kind` is copied into a full statement at the end of the loop, so each case checks the kind
  // alone and the same kind inside its envelope.
  struct Case {
    StatementKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({statement_kind::Commit{}, R"({"variant":"Commit"})"});
  cases.push_back({statement_kind::Rollback{}, R"({"variant":"Rollback"})"});
  cases.push_back({statement_kind::Savepoint{"a"}, R"({"variant":"Savepoint","name":"a"})"});
  cases.push_back({statement_kind::RollbackToSavepoint{"a"}, R"({"variant":"RollbackToSavepoint","name":"a"})"});
  cases.push_back({statement_kind::ReleaseSavepoint{"a"}, R"({"variant":"ReleaseSavepoint","name":"a"})"});
  // An absent optional is written as null and its key is kept. Leaving the key out would change
  // the stored form.
  cases.push_back({statement_kind::Begin{std::nullopt, TransactionAccessMode::ReadOnly},
                   R"({"variant":"Begin","isolation_level":null,"access_mode":"ReadOnly"})"});
  cases.push_back({statement_kind::SetTransaction{},
                   R"({"variant":"SetTransaction","isolation_level":null,"access_mode":null})"});
  cases.push_back({statement_kind::Pragma{"cache_size", PragmaValue{std::int64_t{2000}}},
                   R"({"variant":"Pragma","name":"cache_size","value":2000})"});
  cases.push_back({statement_kind::Pragma{"x", std::nullopt}, R"({"variant":"Pragma","name":"x","value":null})"});
  // The nested statement is a full document with its own kind and span, not just a kind. This is
  // what makes `Explain` the recursive case used further down.
  cases.push_back({statement_kind::Explain{true, ExplainFormat::Json, StatementBox(commit_at(Span{}))},
                   R"({"variant":"Explain","analyze":true,"format":"Json","statement":)" + kCommit + "}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    ASSERT_TRUE(json::StatementKind::write(c.kind, out).has_value());
    EXPECT_EQ(out, c.text);
    auto value = json_value::StatementKind::write(c.kind);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), c.text);
    // The statement document wraps the same kind, "kind" before "span".
    EXPECT_EQ(statement_text(Statement{c.kind, Span{}}), stmt_doc(c.text));
  }
}

// ---- from_str: what stands around the statement ----

TEST(JsonFormText, WhitespaceAroundTheStatementIsAccepted) {
  const std::string doc = stmt_doc(kCommitKind);
  // Space, tab, carriage return and line feed are the four whitespace bytes JSON allows, and each
  // stands on both sides of the document. The span stays zero because it comes from the text's
  // fields, not from where the text starts.
  for (const std::string& text :
       {doc, " " + doc, "\t\r\n" + doc + "\n\t\r ", "  " + doc + "  "}) {
    SCOPED_TRACE(text);
    auto r = json::Statement::from_str(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, commit_at(Span{}));
  }
}

TEST(JsonFormText, UnknownRootKeysAreSkippedAtAnyDepth) {
  // 500 levels are far more than the 127 a document may have. Unknown values beside "kind" and
  // "span" are skipped without counting against that limit, unlike unknown values inside the kind,
  // which `commit_with_arrays` uses to reach it.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  const std::string nested_objects = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < 300; ++i) s += "}";
    return s;
  }();
  // The unknown key stands before, between and after the known ones. In the last text "Kind" and
  // "SPAN" differ from the real keys only in case, so they must count as unknown: they neither
  // fill the fields nor raise a duplicate or type error.
  for (const std::string& text : {
           R"({"x":)" + deep + R"(,"kind":{"variant":"Commit"},"span":)" + kSpan + "}",
           R"({"kind":{"variant":"Commit"},"x":)" + deep + R"(,"span":)" + kSpan + "}",
           R"({"kind":{"variant":"Commit"},"span":)" + kSpan + R"(,"x":)" + nested_objects + "}",
           R"({"Kind":5,"kind":{"variant":"Commit"},"span":)" + kSpan + R"(,"SPAN":"x","x":[1,{"y":null}]})",
       }) {
    // The texts are up to a few thousand bytes long, so only the start goes into the trace.
    SCOPED_TRACE(text.substr(0, 80));
    auto r = json::Statement::from_str(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, commit_at(Span{}));
  }
}

TEST(JsonFormText, SequenceFormOfTheStatementIsAccepted) {
  // In the array form position replaces the keys: the kind first, then the span. Both readers must
  // take it, the one working on text and the one working on a parsed value.
  const std::string text = "[" + kCommitKind + "," + kSpan1234 + "]";
  auto r = json::Statement::from_str(text);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, commit_at(Span{{1, 2}, {3, 4}}));
  auto from_value = json::Statement::read(buffered(text));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().to_string();
  EXPECT_EQ(*from_value, *r);
}

TEST(JsonFormText, KeysOfTheStatementReadInAnyOrder) {
  auto r = json::Statement::from_str(R"({"span":)" + kSpan1234 + R"(,"kind":{"variant":"Commit"}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, commit_at(Span{{1, 2}, {3, 4}}));
  // The order is free at every level of the span too: "end" before "start", and "column" before
  // "line" in both. A reader that filled fields by position would give 4, 3, 2, 1.
  auto span = json::Statement::from_str(
      R"({"kind":{"variant":"Commit"},"span":{"end":{"column":4,"line":3},"start":{"column":2,"line":1}}})");
  ASSERT_TRUE(span.has_value()) << span.error().to_string();
  EXPECT_EQ(*span, commit_at(Span{{1, 2}, {3, 4}}));
}

// Each failing text with the prefix after which the reader stopped: a
// syntax error points at its offending byte (1-based), any other error
// just behind what it had consumed.
struct PositionCase {
  // Ends with the last byte the reader took, so its length is the expected column. For a syntax
  // error that last byte is the offending one; where the input simply ends, `rest` is empty.
  std::string prefix;
  std::string rest;
  std::string message;
};

void check_positions(const std::vector<PositionCase>& cases) {
  for (const PositionCase& c : cases) {
    const std::string text = c.prefix + c.rest;
    SCOPED_TRACE(text);
    auto r = json::Statement::from_str(text);
    if (r) {
      ADD_FAILURE() << "read succeeded: " << debug_string(*r);
      continue;
    }
    // Tells an error that carries a line and column from one that has only a message. An error
    // from the text reader must have the position.
    EXPECT_TRUE(r.error().positioned);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().to_string(), c.message + " at line 1 column " + std::to_string(c.prefix.size()));
  }
}

TEST(JsonFormText, SyntaxErrorsPointAtTheOffendingByte) {
  const std::string k = kCommitKind;
  const std::string s = kSpan;
  // The offending byte is the one that cannot continue the text. In "tru}" it is the brace, where
  // an "e" was due, and in "01" it is the 1. A trailing comma is reported at the closing bracket,
  // since only that byte shows that nothing follows. A surplus array element is an error at its
  // first byte, whereas a surplus object key would be skipped.
  check_positions({
      {"", "", "EOF while parsing a value"},
      {"   ", "", "EOF while parsing a value"},
      {R"({"kind":)", "", "EOF while parsing a value"},
      {"{", "", "EOF while parsing an object"},
      {R"({"kind":)" + k + R"(,"span":)" + s, "", "EOF while parsing an object"},
      {R"({"kind":[)", "", "EOF while parsing a list"},
      {R"({"kind":"abc)", "", "EOF while parsing a string"},
      {R"({"kind" {)", "}", "expected `:`"},
      {R"({"kind":)" + k + R"( ")", R"(span":)" + s + "}", "expected `,` or `}`"},
      {R"({"kind":{"variant":"Commit","x":[1 2)", "]}}", "expected `,` or `]`"},
      {R"({"kind":tru})", "", "expected ident"},
      {R"({"kind":@)", "}", "expected value"},
      {R"({"kind":"\q)", R"("})", "invalid escape"},
      {R"({"kind":01)", "}", "invalid number"},
      {"{\"kind\":\"a\x01", "\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{5", ":1}", "key must be a string"},
      {R"({"kind":)" + k + R"(,"span":)" + s + ",}", "", "trailing comma"},
      {R"({"kind":{"variant":"Commit","x":[1,])", "}}", "trailing comma"},
      // A skipped value is still checked to be well-formed JSON.
      {R"({"x":[1,])", R"(,"kind":)" + k + R"(,"span":)" + s + "}", "trailing comma"},
      {R"({"x":[1})", R"(,"kind":)" + k + R"(,"span":)" + s + "}", "expected `,` or `]`"},
      {R"({"x":{"a" 1)", R"(},"kind":)" + k + R"(,"span":)" + s + "}", "expected `:`"},
      {stmt_doc(k) + "x", "", "trailing characters"},
      {stmt_doc(k) + "  }", "", "trailing characters"},
      {"[" + k + "," + s + ",1", "]", "trailing characters"},
      {"[" + k + "," + s + ",]", "", "trailing comma"},
      {R"({"kind":)" + k + R"(,"span":[{"line":0,"column":0},{"line":0,"column":0},{)",
       R"("line":1,"column":1}]})", "trailing characters"},
  });
}

TEST(JsonFormText, ShapeErrorsPointBehindWhatWasConsumed) {
  const std::string k = kCommitKind;
  const std::string s = kSpan;
  // Well formed apart from the absent "if_exists", so the error can only be raised once the whole
  // kind has been seen. That makes it suitable for checking where errors from the buffered part
  // are placed.
  const std::string drop_table = R"({"variant":"DropTable","name":"t","span":)" + s + "}";
  // The wording depends on how the number was parsed. -1 is an integer outside the range, hence
  // "invalid value"; 18446744073709551616 is 2^64, one more than a u64 holds, so it is parsed as a
  // float and gives "invalid type". A duplicate is reported right behind the second key, before
  // its value is read. Lengths in the array form of a kind leave out the tag, so `["Savepoint"]`
  // has length 0.
  check_positions({
      {"[]", "", "invalid length 0, expected struct Statement with 2 elements"},
      {"[" + k + "]", "", "invalid length 1, expected struct Statement with 2 elements"},
      {"{}", "", "missing field `kind`"},
      {R"({"kind":)" + k + "}", "", "missing field `span`"},
      {R"({"span":)" + s + "}", "", "missing field `kind`"},
      {R"({"kind":)" + k + R"(,"kind")", ":" + k + R"(,"span":)" + s + "}", "duplicate field `kind`"},
      {R"({"kind":)" + k + R"(,"span":)" + s + R"(,"span")", ":" + s + "}", "duplicate field `span`"},
      {"5", "", "invalid type: integer `5`, expected struct Statement"},
      {"1.5", "", "invalid type: floating point `1.5`, expected struct Statement"},
      {R"("a")", "", "invalid type: string \"a\", expected struct Statement"},
      {"true", "", "invalid type: boolean `true`, expected struct Statement"},
      {"null", "", "invalid type: null, expected struct Statement"},
      {R"({"kind":"Commit")", R"(,"span":)" + s + "}",
       "invalid type: string \"Commit\", expected internally tagged enum StatementKind"},
      {R"({"kind":5)", R"(,"span":)" + s + "}", "invalid type: integer `5`, expected internally tagged enum StatementKind"},
      {R"({"kind":5.5)", R"(,"span":)" + s + "}",
       "invalid type: floating point `5.5`, expected internally tagged enum StatementKind"},
      {R"({"kind":[])", R"(,"span":)" + s + "}", "missing field `variant`"},
      {R"({"kind":{})", R"(,"span":)" + s + "}", "missing field `variant`"},
      // The root kind's tag is read from the text, where only a name serves.
      {R"({"kind":{"variant":16)", R"(},"span":)" + s + "}",
       "invalid type: integer `16`, expected variant identifier"},
      {R"({"kind":{"variant":3)", R"(},"span":)" + s + "}", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":{"variant":"commit")", R"(},"span":)" + s + "}",
       "unknown variant `commit`, expected one of `Explain`, `CreateTable`, `DropTable`, `CreateView`, `DropView`, "
       "`AlterTable`, `Truncate`, `CreateIndex`, `DropIndex`, `CreateSequence`, `AlterSequence`, `DropSequence`, "
       "`CreateContinuousAggregate`, `Pragma`, `Begin`, `SetTransaction`, `Commit`, `Rollback`, `Savepoint`, "
       "`RollbackToSavepoint`, `ReleaseSavepoint`, `Select`, `Values`, `Insert`, `Update`, `Delete`, `Merge`, "
       "`Copy`"},
      {R"({"kind":{"variant":"Commit","variant")", R"(:"Commit"},"span":)" + s + "}", "duplicate field `variant`"},
      {R"({"kind":[16)", R"(],"span":)" + s + "}", "invalid type: integer `16`, expected variant identifier"},
      {R"({"kind":["Commit",1])", R"(,"span":)" + s + "}", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":["Savepoint"])", R"(,"span":)" + s + "}",
       "invalid length 0, expected struct variant StatementKind::Savepoint with 1 element"},
      // Below the tag the kind is buffered: its errors point behind it,
      // and behind the statement's brace when the kind stands last.
      {R"({"kind":)" + drop_table, R"(,"span":)" + s + "}", "missing field `if_exists`"},
      {R"({"span":)" + s + R"(,"kind":)" + drop_table + "}", "", "missing field `if_exists`"},
      {R"({"kind":{"variant":"Explain","analyze":false,"format":"Text","statement":{"kind":{"variant":28},"span":)" +
           s + "}}",
       R"(,"span":)" + s + "}", "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {R"({"kind":)" + k + R"(,"span":5)", "}", "invalid type: integer `5`, expected struct Span"},
      {R"({"kind":)" + k + R"(,"span":{"start":{"line":0,"column":0}})", "}", "missing field `end`"},
      {R"({"kind":)" + k + R"(,"span":[{"line":0,"column":0}])", "}",
       "invalid length 1, expected struct Span with 2 elements"},
      {R"({"kind":)" + k + R"(,"span":{"start":{"line":-1)", R"(,"column":0},"end":{"line":0,"column":0}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":)" + k + R"(,"span":{"start":{"line":1.5)", R"(,"column":0},"end":{"line":0,"column":0}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":)" + k + R"(,"span":{"start":{"line":"1")", R"(,"column":0},"end":{"line":0,"column":0}}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"kind":)" + k + R"(,"span":{"start":{"line":18446744073709551616)",
       R"(,"column":0},"end":{"line":0,"column":0}}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"kind":)" + k + R"(,"span":{"start":{"line":0})", R"(,"end":{"line":0,"column":0}}})",
       "missing field `column`"},
  });
}

TEST(JsonFormText, LinesCountLineFeeds) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string doc = stmt_doc(kCommitKind);
  const std::vector<Case> cases = {
      {doc + "\n  x", "trailing characters at line 2 column 3"},
      {doc + "\r\n\r\nx", "trailing characters at line 3 column 1"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\n\"kind\":{\"variant\":\"commit\"},\"span\":" + kSpan + "}",
       "unknown variant `commit`, expected one of `Explain`, `CreateTable`, `DropTable`, `CreateView`, `DropView`, "
       "`AlterTable`, `Truncate`, `CreateIndex`, `DropIndex`, `CreateSequence`, `AlterSequence`, `DropSequence`, "
       "`CreateContinuousAggregate`, `Pragma`, `Begin`, `SetTransaction`, `Commit`, `Rollback`, `Savepoint`, "
       "`RollbackToSavepoint`, `ReleaseSavepoint`, `Select`, `Values`, `Insert`, `Update`, `Delete`, `Merge`, "
       "`Copy` at line 2 column 26"},
      {"{\"kind\":{\"variant\":\"Commit\"},\n\"span\":{\"start\":{\"line\":-1,\"column\":0},\"end\":{\"line\":0,"
       "\"column\":0}}}",
       "invalid value: integer `-1`, expected u64 at line 2 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_str_outcome(c.text), c.message);
  }
}

TEST(JsonFormText, ErrorsBelowTheKindPointBehindTheKind) {
  const Statement s = statement_of("SELECT a FROM t WHERE b > 1");
  const std::string text = statement_text(s);
  std::string bad = text;
  const std::string op = R"("op":"Gt")";
  const auto at = bad.find(op);
  ASSERT_NE(at, std::string::npos) << text;
  // The replacement has the same length as the original, so every position in `bad` matches the
  // one in `text`.
  bad.replace(at, op.size(), R"("op":"gt")");
  // The statement's own span follows the kind.
  const auto kind_end = bad.rfind(R"(,"span":)");
  ASSERT_NE(kind_end, std::string::npos);
  EXPECT_EQ(from_str_outcome(bad),
            "unknown variant `gt`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Eq`, `Neq`, `Lt`, `Gt`, "
            "`LtEq`, `GtEq`, `And`, `Or`, `StringConcat`, `BitAnd`, `BitOr`, `BitXor`, `ShiftLeft`, `ShiftRight` "
            "at line 1 column " +
                std::to_string(kind_end));

  // A kind spread over lines: the position is where the kind ends.
  const std::string tail = R"("name":"t","span":)" + kSpan + "}";
  const std::string multi_line = R"({"kind":{"variant":"DropTable",)" "\n" + tail + R"(,"span":)" + kSpan + "}";
  EXPECT_EQ(from_str_outcome(multi_line), "missing field `if_exists` at line 2 column " + std::to_string(tail.size()));
}

// Nested statement kinds come from buffered content, where an index
// selects the kind; only the root's tag must be a name.
TEST(JsonFormText, NestedKindTakesAnIndexAsItsTag) {
  // 16 is the zero-based place of `Commit` in the list of kinds that the "unknown variant" message
  // prints. Inserting a kind before it or reordering the list would change what such an index
  // means. At the root the same `{"variant":16}` is refused.
  const std::string text = stmt_doc(R"({"variant":"Explain","analyze":false,"format":"Text","statement":)" +
                                    stmt_doc(R"({"variant":16})") + "}");
  auto r = json::Statement::from_str(text);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const Statement expected{statement_kind::Explain{false, ExplainFormat::Text, StatementBox(commit_at(Span{}))},
                           Span{}};
  EXPECT_EQ(*r, expected);
  // The nested statement may also come as the array of its kind and span.
  auto as_array = json::Statement::from_str(stmt_doc(
      R"({"variant":"Explain","analyze":false,"format":"Text","statement":[["Commit"],)" + kSpan + "]}"));
  ASSERT_TRUE(as_array.has_value()) << as_array.error().to_string();
  EXPECT_EQ(*as_array, expected);
}

// ---- nesting depth ----

const std::string kDeepKind = R"({"variant":"Commit","x":)";

// The unknown key sits inside the kind, where skipped values do count towards the depth. With the
// statement and the kind as outer levels, the text has n + 2 levels: 125 arrays make 127, and 126
// make 128.
std::string commit_with_arrays(std::size_t n) {
  return R"({"kind":)" + kDeepKind + std::string(n, '[') + std::string(n, ']') + R"(},"span":)" + kSpan + "}";
}

TEST(JsonFormDepth, HundredTwentySevenLevelsReadAndTheNextFails) {
  // The statement object is the first level, its kind the second.
  const std::string ok = commit_with_arrays(125);
  ASSERT_EQ(nesting_depth(ok), 127u);
  auto r = json::Statement::from_str(ok);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, commit_at(Span{}));

  const std::string too_deep = commit_with_arrays(126);
  ASSERT_EQ(nesting_depth(too_deep), 128u);
  auto failed = json::Statement::from_str(too_deep);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "recursion limit exceeded");
  EXPECT_TRUE(failed.error().positioned);
  // Only the line is fixed here; the column at which the limit is noticed is left open.
  EXPECT_EQ(failed.error().line, 1u);
}

// DELETE ... WHERE CAST(1 AS <arrays> of INT): each array type adds one
// level at the deepest point of the document.
Statement delete_casting_to_arrays(std::size_t arrays) {
  DataType type = data_type::Int{};
  // Built from the inside out: each pass moves the current type into a new box and makes the array
  // around it the current type. The depth grows by one per pass, so the caller can hit any chosen
  // level exactly.
  for (std::size_t i = 0; i < arrays; ++i) type = data_type::Array{DataTypeBox(std::move(type))};
  Expr cast{expr_kind::Cast{ExprBox(num("1")), std::move(type)}, Span{}};
  return Statement{Delete{"t", {}, std::move(cast), {}, Span{}}, Span{}};
}

TEST(JsonFormDepth, WritersRefuseWhatCouldNotBeReadBack) {
  std::size_t arrays = 0;
  std::string text;
  // Searches for the number of arrays that gives exactly the deepest allowed document, so the test
  // does not depend on how many levels the DELETE and the CAST use. As each array adds a single
  // level, the limit cannot be stepped over. `text` and `arrays` keep their values after the break
  // and are used below.
  for (; arrays < 200; ++arrays) {
    text = statement_text(delete_casting_to_arrays(arrays));
    ASSERT_FALSE(text.starts_with("write failed")) << arrays << ": " << text;
    if (nesting_depth(text) == json::kMaxDepth) break;
  }
  // Also catches a loop that ran out without reaching the limit, and pins the constant to the
  // number 127.
  ASSERT_EQ(nesting_depth(text), 127u);

  // 127 levels are written by both writers and read back.
  const Statement deepest = delete_casting_to_arrays(arrays);
  auto value = json_value::Statement::write(deepest);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(cj::to_string(*value), text);
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, deepest);

  // One level more is refused by both.
  const Statement too_deep = delete_casting_to_arrays(arrays + 1);
  std::string out;
  auto written = json::Statement::write(too_deep, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "recursion limit exceeded");
  auto tree = json_value::Statement::write(too_deep);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message, "recursion limit exceeded");

  // The same 128 levels written by hand do not read either.
  std::string hand = text;
  // Wrapping the innermost type by hand adds the one level the writers refuse, which shows that
  // the reader enforces the limit itself and does not rely on the writers.
  const std::string leaf = R"({"variant":"Int"})";
  const auto at = hand.find(leaf);
  ASSERT_NE(at, std::string::npos);
  hand.replace(at, leaf.size(), R"({"variant":"Array","element":{"variant":"Int"}})");
  ASSERT_EQ(nesting_depth(hand), 128u);
  auto refused = json::Statement::from_str(hand);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(JsonFormDepth, ExpressionDocumentCountsFromItsOwnObject) {
  // Each NOT adds the operand's document and its kind object.
  auto nots = [](std::size_t n) {
    Expr e = num("1");
    for (std::size_t i = 0; i < n; ++i) e = Expr{expr_kind::UnaryOp{UnaryOp::Not, ExprBox(std::move(e))}, Span{}};
    return e;
  };
  // Each NOT adds two levels and the literal inside has three, so 62 give 2 * 62 + 3 = 127. The
  // next possible depth is 129, so 128 cannot be hit with this shape.
  const Expr deepest = nots(62);
  const std::string text = expr_text(deepest);
  ASSERT_EQ(nesting_depth(text), 127u) << text.substr(0, 60);
  auto value = json_value::Expr::write(deepest);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(cj::to_string(*value), text);
  // No statement stands around the expression, so the count starts at the expression's own object
  // and the full 127 levels are available to it.
  auto back = json::Expr::read(buffered(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, deepest);

  const Expr too_deep = nots(63);  // 129 levels
  std::string out;
  auto written = json::Expr::write(too_deep, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "recursion limit exceeded");
  auto tree = json_value::Expr::write(too_deep);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message, "recursion limit exceeded");
}

TEST(JsonFormDepth, DataTypeDocumentCountsFromItsOwnObject) {
  // A type is a single object without a span, so each array adds one level and `Int` is the last:
  // n arrays give n + 1 levels. Here 126 is the most that fits, and 127 would need 128 levels.
  auto arrays_of_int = [](std::size_t n) {
    DataType type = data_type::Int{};
    for (std::size_t i = 0; i < n; ++i) type = data_type::Array{DataTypeBox(std::move(type))};
    return type;
  };
  const DataType deepest = arrays_of_int(126);  // 127 objects
  const std::string text = text_of<json::DataType>(deepest);
  ASSERT_EQ(nesting_depth(text), 127u) << text.substr(0, 60);
  auto back = json::DataType::read(buffered(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, deepest);

  const DataType too_deep = arrays_of_int(127);
  std::string out;
  auto written = json::DataType::write(too_deep, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "recursion limit exceeded");
  auto tree = json_value::DataType::write(too_deep);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message, "recursion limit exceeded");
}

// ---- the corpus ----

std::vector<std::string> corpus_statements() {
  // `QUIVEL_CORPUS_DIR` has to be defined by the build as a string. If the file cannot be opened,
  // the first `getline` fails and the result is empty, which the size check in the test then
  // reports.
  std::ifstream in(std::string(QUIVEL_CORPUS_DIR) + "/statements.sql");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // The corpus is read line by line, so a statement must stand complete on its line. Only lines
    // that begin with "--" count as comments.
    if (line.empty() || line.starts_with("--")) continue;
    // Continuous aggregates are not stored in this form yet.
    if (line.find("CONTINUOUS AGGREGATE") != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// Whitespace bytes outside string values.
std::size_t blanks_outside_strings(std::string_view text) {
  std::size_t blanks = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the byte behind a backslash, so an escaped quote does not end the string. In `"a\"
      // b"` the blank is still inside the string and is not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++blanks;
    }
  }
  return blanks;
}

TEST(JsonFormCorpus, EveryStatementComesBackFromItsText) {
  const std::vector<std::string> sql = corpus_statements();
  // Without a lower bound an empty or cut-down corpus would let the loop pass without testing
  // anything.
  ASSERT_GE(sql.size(), 300u);
  std::size_t checked = 0;
  for (const std::string& line : sql) {
    SCOPED_TRACE(line);
    auto parsed = statements_of(line);
    // `statements_of` gives either an error message or the parsed statements. A line that does not
    // parse is recorded as a failure and the remaining lines still run.
    if (auto* error = std::get_if<std::string>(&parsed)) {
      ADD_FAILURE() << *error;
      continue;
    }
    for (const Statement& s : std::get<std::vector<Statement>>(parsed)) {
      std::string text;
      auto written = json::Statement::write(s, text);
      if (!written) {
        ADD_FAILURE() << "write failed: " << written.error().to_string();
        continue;
      }
      // Blanks inside string values are data and may stay; any other would mean the text is not in
      // its compact form.
      EXPECT_EQ(blanks_outside_strings(text), 0u) << text;

      auto value = json_value::Statement::write(s);
      // A failure of the value writer does not end the round: the text is already there, so its
      // own checks below still run.
      if (!value) {
        ADD_FAILURE() << "value write failed: " << value.error().to_string();
      } else {
        EXPECT_EQ(cj::to_string(*value), text);
      }

      auto back = json::Statement::from_str(text);
      if (!back) {
        ADD_FAILURE() << back.error().to_string() << "\n  " << text;
        continue;
      }
      EXPECT_EQ(*back, s) << debug_string(*back) << "\n  vs\n" << debug_string(s);
      // Writing the statement again must give the same bytes. This also notices differences that
      // `==` lets through, such as the sign of a zero.
      EXPECT_EQ(statement_text(*back), text);

      // The same text goes through the other reader, from a parsed value, and must give the same
      // statement as the direct way.
      auto from_value = json::Statement::read(buffered(text));
      if (!from_value) {
        ADD_FAILURE() << "buffered read failed: " << from_value.error().to_string();
      } else {
        EXPECT_EQ(*from_value, s);
      }
      // Counts statements, not lines, and only those that were written and read back from text;
      // the `continue` branches above skip it.
      ++checked;
    }
  }
  EXPECT_GE(checked, 300u);
}

}  // namespace
}  // namespace quivel_sql::ast::json_form_test
