// Reading spans, expressions, literals, operator names and window
// specifications back from buffered content: the shapes each accepts
// beyond what the writers produce, its defaults, and the exact message of
// every refusal. Writing is checked alongside where the form is particular.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/ast/json_form_test_util.h"

namespace quivel_sql::ast::json_form_test {
namespace {

// Turns JSON text into syntax tree values and checks the outcome: either the value written back as
// an exact text, or a refusal with an exact message. Table rows pair an input with reads_as or
// fails; check_reads takes whole documents for the reader it is given, while check_expr_kinds
// takes just the kind object of an expression. Small string builders splice the fragment under
// test into an otherwise valid document, so the expected outcome belongs to that fragment. Other
// tests start from SQL or hand-built values, write them with both writers and read the result
// back. The tests share constant strings only, so their order does not matter.
const std::string kL = R"({"line":0,"column":0})";
// The order of the names is part of the contract, since a variant's place in this list, counted
// from 0, is also its numeric tag: `Literal` is 0, `IsNull` is 11 and `Parameter` is 20. A kind
// inserted in the middle would shift the tags after it and break the index rows as well as this
// message.
const std::string kExprKinds =
    "one of `Literal`, `ColumnRef`, `BinaryOp`, `UnaryOp`, `Case`, `FunctionCall`, `Cast`, `TryCast`, `Between`, "
    "`Like`, `InList`, `IsNull`, `Row`, `TruthPredicate`, `IsDistinctFrom`, `VectorLiteral`, `ScalarSubquery`, "
    "`InSubquery`, `Exists`, `Quantified`, `Parameter`";
// Shared by the rows that refuse an operator name. The order follows the enumerators, which is why
// `StringConcat`, thirteenth when counted from 0, can be picked out by position in the operator
// round trip.
const std::string kBinaryOps =
    "one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Eq`, `Neq`, `Lt`, `Gt`, `LtEq`, `GtEq`, `And`, `Or`, "
    "`StringConcat`, `BitAnd`, `BitOr`, `BitXor`, `ShiftLeft`, `ShiftRight`";

// ---- spans and locations ----

TEST(JsonFormSpan, ReadsObjectsAndArraysAndRefusesTheRest) {
  // An array that is too short names the struct and its size, while one that is too long only says
  // how many elements were expected. Keys are case-sensitive, so `Start` is an unknown key to be
  // skipped and does not satisfy `start`. A second `end` is refused as a duplicate before its
  // value is looked at: the row with `"end":5` reports the duplicate and not the wrong type.
  check_reads<json::Span>({
      {kSpan1234, reads_as(kSpan1234)},
      {R"({"end":{"line":3,"column":4},"start":{"line":1,"column":2}})", reads_as(kSpan1234)},
      {R"({"start":{"line":1,"column":2},"note":[{"x":[]}],"end":{"line":3,"column":4},"Start":5})",
       reads_as(kSpan1234)},
      {R"([{"line":1,"column":2},[3,4]])", reads_as(kSpan1234)},
      {"[]", fails("invalid length 0, expected struct Span with 2 elements")},
      {"[" + kL + "]", fails("invalid length 1, expected struct Span with 2 elements")},
      {"[" + kL + "," + kL + "," + kL + "]", fails("invalid length 3, expected 2 elements in sequence")},
      {R"({"Start":)" + kL + R"(,"end":)" + kL + "}", fails("missing field `start`")},
      {R"({"start":)" + kL + R"(,"start":)" + kL + R"(,"end":)" + kL + "}", fails("duplicate field `start`")},
      {R"({"start":)" + kL + R"(,"end":)" + kL + R"(,"end":5})", fails("duplicate field `end`")},
      {"{}", fails("missing field `start`")},
      {R"({"start":)" + kL + "}", fails("missing field `end`")},
      {R"({"end":)" + kL + "}", fails("missing field `start`")},
      // A bad value is reported where it stands, before a missing key.
      {R"({"start":{"line":"x","column":0}})", fails("invalid type: string \"x\", expected u64")},
      {R"({"start":{"line":-1,"column":0},"end":)" + kL + "}", fails("invalid value: integer `-1`, expected u64")},
      {"null", fails("invalid type: null, expected struct Span")},
      {R"("span")", fails("invalid type: string \"span\", expected struct Span")},
      {"7", fails("invalid type: integer `7`, expected struct Span")},
      {"true", fails("invalid type: boolean `true`, expected struct Span")},
  });
}

// Covers both edges of the unsigned range and the number forms JSON allows outside it. The message
// depends on how the number was buffered, so rows that look alike can fail with different words.
TEST(JsonFormSpan, LocationNumbersAreUnsigned64Bit) {
  // One expected string serves both outcomes. If a row meant to fail is accepted, its rendered
  // location is compared with the message and the test still fails, showing what was read.
  struct Case {
    std::string input;
    std::string expected;  // the location rendered, or the message
  };
  // 18446744073709551615 is the largest value accepted. One more no longer fits an integer, is
  // held as a floating point number and so fails as a wrong type. A negative integer is still an
  // integer, so it fails as a wrong value instead. 1.0 and 1e2 are refused although they are
  // whole, because their spelling makes them floating point; the second is reported as `100.0`.
  const std::vector<Case> cases = {
      {"[3,7]", "Location { line: 3, column: 7 }"},
      {R"({"line":0,"column":0})", "Location { line: 0, column: 0 }"},
      {R"({"column":7,"line":3,"other":null})", "Location { line: 3, column: 7 }"},
      {R"({"line":18446744073709551615,"column":1})", "Location { line: 18446744073709551615, column: 1 }"},
      {R"({"line":18446744073709551616,"column":1})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"line":-1,"column":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"line":-9223372036854775808,"column":1})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"line":1.0,"column":1})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"line":1e2,"column":1})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"line":"1","column":1})", "invalid type: string \"1\", expected u64"},
      {R"({"line":true,"column":1})", "invalid type: boolean `true`, expected u64"},
      {R"({"line":null,"column":1})", "invalid type: null, expected u64"},
      {R"({"line":[],"column":1})", "invalid type: sequence, expected u64"},
      {R"({"line":{},"column":1})", "invalid type: map, expected u64"},
      {R"({"line":1})", "missing field `column`"},
      {R"({"column":1})", "missing field `line`"},
      {R"({"line":1,"line":1,"column":1})", "duplicate field `line`"},
      {"[1]", "invalid length 1, expected struct Location with 2 elements"},
      {"[]", "invalid length 0, expected struct Location with 2 elements"},
      {"[1,2,3]", "invalid length 3, expected 2 elements in sequence"},
      {R"("1:2")", "invalid type: string \"1:2\", expected struct Location"},
      {"null", "invalid type: null, expected struct Location"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, which the loop would otherwise leave unclear, because
    // the assertions are the same for every row.
    SCOPED_TRACE(c.input);
    auto r = json::Location::read(buffered(c.input));
    if (r) {
      EXPECT_EQ(debug_string(*r), c.expected);
    } else {
      EXPECT_EQ(r.error().message, c.expected);
      // Content that was buffered first is read without a place in the source text, so the error
      // must not claim a position. Comparing the message alone would not notice one being added.
      EXPECT_FALSE(r.error().positioned);
    }
  }
}

// ---- expressions: writing ----

TEST(JsonFormExpr, EveryKindWritesItsKeysInOrderAndReadsBack) {
  // The key list leaves out the tag, which the loop puts in front, so a row lists just the fields
  // that belong to its variant.
  struct Case {
    std::string sql;
    std::string variant;
    std::vector<std::string> keys;  // after "variant"
  };
  // There is one row for each of the 21 kinds, in the order of kExprKinds. The table is not
  // derived from the enumeration, so a new kind needs a row added by hand. Several statements use
  // the rarer clauses, such as FILTER, ESCAPE or TRY_CAST, so that optional fields also carry real
  // values through the round trip.
  const std::vector<Case> cases = {
      {"SELECT 1", "Literal", {"literal"}},
      {"SELECT t.a FROM t", "ColumnRef", {"table", "column"}},
      {"SELECT a + b", "BinaryOp", {"left", "op", "right"}},
      {"SELECT -a", "UnaryOp", {"op", "operand"}},
      {"SELECT CASE a WHEN 1 THEN 2 ELSE 3 END", "Case", {"operand", "branches", "else_expr"}},
      {"SELECT sum(DISTINCT a ORDER BY b) FILTER (WHERE a > 0) OVER (PARTITION BY c) FROM t",
       "FunctionCall",
       {"name", "args", "distinct", "star", "order_by", "within_group", "filter", "over"}},
      {"SELECT CAST(a AS DECIMAL(10,2))", "Cast", {"expr", "target_type"}},
      {"SELECT TRY_CAST(a AS TEXT)", "TryCast", {"expr", "target_type"}},
      {"SELECT a NOT BETWEEN 1 AND 2", "Between", {"expr", "low", "high", "negated"}},
      {"SELECT a ILIKE 'x' ESCAPE '!'", "Like", {"expr", "pattern", "escape", "negated", "kind"}},
      {"SELECT a NOT IN (1, 2)", "InList", {"expr", "list", "negated"}},
      {"SELECT a IS NOT NULL", "IsNull", {"expr", "negated"}},
      {"SELECT (1, 2)", "Row", {"items"}},
      {"SELECT a IS NOT UNKNOWN", "TruthPredicate", {"expr", "value", "negated"}},
      {"SELECT a IS DISTINCT FROM b", "IsDistinctFrom", {"left", "right", "negated"}},
      {"SELECT [1.0, 0.5]", "VectorLiteral", {"values"}},
      {"SELECT (SELECT 1)", "ScalarSubquery", {"subquery"}},
      {"SELECT a IN (SELECT 1)", "InSubquery", {"expr", "subquery", "negated"}},
      {"SELECT EXISTS (SELECT 1)", "Exists", {"subquery", "negated"}},
      {"SELECT a = ANY (SELECT 1)", "Quantified", {"expr", "op", "quantifier", "subquery"}},
      {"SELECT ?", "Parameter", {"index"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Expr e = projected(c.sql);
    // This text is the reference for the rest of the loop body: its keys are inspected, the second
    // writer must print the same characters, and the reader gets it as input.
    const std::string text = expr_text(e);
    // The envelope's keys, then the kind object's, in the writers' order.
    const cj::Value doc = buffered(text);
    // These two checks are ASSERTs because the code after them takes the object's members by
    // index. With an EXPECT the test would go on and index into something that might not have two
    // members.
    ASSERT_TRUE(doc.is_object());
    ASSERT_EQ(doc.as_object().size(), 2u);
    EXPECT_EQ(doc.as_object()[0].key, "kind");
    EXPECT_EQ(doc.as_object()[1].key, "span");
    // A reference into doc, which lives until the end of the loop body, so no copy of the kind
    // object is needed.
    const cj::Value& kind = doc.as_object()[0].value;
    ASSERT_TRUE(kind.is_object());
    std::vector<std::string> keys;
    for (const cj::Member& m : kind.as_object()) keys.push_back(m.key);
    // The tag is expected first, ahead of the variant's own fields. The reader would accept it
    // anywhere, so only this comparison holds the writer to that place.
    std::vector<std::string> expected_keys = {"variant"};
    expected_keys.insert(expected_keys.end(), c.keys.begin(), c.keys.end());
    // Compares vectors and not sets, so a missing, extra or reordered key fails. For `BinaryOp`
    // the expected list is variant, left, op, right.
    EXPECT_EQ(keys, expected_keys);
    ASSERT_TRUE(kind.as_object()[0].value.is_string());
    EXPECT_EQ(kind.as_object()[0].value.as_string(), c.variant);

    // The second writer builds a JSON value instead of text. Printing that value must give the
    // same characters as the direct text writer, which keeps the two from drifting apart in key
    // order, number form or escaping.
    auto value = json_value::Expr::write(e);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(cj::to_string(*value), text);
    // Reading back closes the loop: had both writers dropped the same field, their texts would
    // still agree, but the value read would differ from the one parsed.
    auto back = json::Expr::read(buffered(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, e) << debug_string(*back);
  }
}

// An absent part keeps its key: optional values become null and lists become `[]`. Readers of the
// output can therefore rely on the full set of keys, even though the reading side tolerates some
// of them missing.
TEST(JsonFormExpr, AbsentPartsAreWrittenAsNullsAndEmptyArrays) {
  struct Case {
    std::string sql;
    std::string kind;
  };
  // `count(*)` shows the split between the two kinds of absence, with `[]` for args, order_by and
  // within_group but null for filter and over. `NULL` shows the exception, a literal with no
  // payload, which is written without a `value` key at all. The doubled quote in `'it''s'` is
  // already a single one in the tree.
  const std::vector<Case> cases = {
      {"SELECT a", R"({"variant":"ColumnRef","table":null,"column":"a"})"},
      {"SELECT count(*)",
       R"({"variant":"FunctionCall","name":"count","args":[],"distinct":false,"star":true,"order_by":[],)"
       R"("within_group":[],"filter":null,"over":null})"},
      {"SELECT ?", R"({"variant":"Parameter","index":1})"},
      {"SELECT 1", R"({"variant":"Literal","literal":{"variant":"Number","value":"1"}})"},
      {"SELECT NULL", R"({"variant":"Literal","literal":{"variant":"Null"}})"},
      {"SELECT TRUE", R"({"variant":"Literal","literal":{"variant":"Boolean","value":true}})"},
      {"SELECT 'it''s'", R"({"variant":"Literal","literal":{"variant":"String","value":"it's"}})"},
      {"SELECT INTERVAL '1 day'", R"({"variant":"Literal","literal":{"variant":"Interval","value":"1 day"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string text = expr_text(projected(c.sql));
    // 8 is the length of `{"kind":`, so the comparison covers that prefix and the whole kind
    // object. The span that follows depends on where the expression stands in the SQL and is left
    // out; the full text is printed if the comparison fails.
    EXPECT_EQ(text.substr(0, 8 + c.kind.size()), R"({"kind":)" + c.kind) << text;
  }

  // Hand-built, so that nothing but the absent parts varies.
  const Expr case_expr{expr_kind::Case{std::nullopt, {CaseWhen{num("1"), num("2")}, CaseWhen{num("3"), num("4")}},
                                       std::nullopt},
                       Span{}};
  // Builds the document for a number literal with the default span. For 2 the payload is the
  // string "2", because numbers are kept as their source text and not converted.
  auto lit = [](int v) {
    return expr_doc(R"({"variant":"Literal","literal":{"variant":"Number","value":")" + std::to_string(v) + "\"}}");
  };
  // Four different numbers are used so that a swapped when and then, or two branches in the wrong
  // order, would change the text.
  EXPECT_EQ(expr_text(case_expr),
            expr_doc(R"({"variant":"Case","operand":null,"branches":[{"when":)" + lit(1) + R"(,"then":)" + lit(2) +
                     R"(},{"when":)" + lit(3) + R"(,"then":)" + lit(4) + R"(}],"else_expr":null})"));
  // The tree allows a CASE with no branches at all, and the writer must then give an empty array
  // and neither null nor a missing key.
  const Expr no_branches{expr_kind::Case{std::nullopt, {}, std::nullopt}, Span{}};
  EXPECT_EQ(expr_text(no_branches), expr_doc(R"({"variant":"Case","operand":null,"branches":[],"else_expr":null})"));

  // Expression and pattern are the same literal, so both appear as kE. The row is about the other
  // fields: a null escape, negated set, and a match kind that is not the default.
  const Expr like{expr_kind::Like{ExprBox(num("1")), ExprBox(num("1")), std::nullopt, true, PatternMatchKind::Glob},
                  Span{}};
  EXPECT_EQ(expr_text(like), expr_doc(R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE +
                                      R"(,"escape":null,"negated":true,"kind":"Glob"})"));

  // The largest index has to survive unchanged. It does not fit a signed 64-bit integer, and a
  // double cannot hold it exactly, so a detour through either in a writer or in the reader would
  // show up as different digits or a refusal.
  const Expr biggest{expr_kind::Parameter{UINT64_MAX}, Span{}};
  EXPECT_EQ(expr_text(biggest), expr_doc(R"({"variant":"Parameter","index":18446744073709551615})"));
  auto value = json_value::Expr::write(biggest);
  ASSERT_TRUE(value.has_value());
  // Both writers are compared on this value as well, since the one that goes through a JSON value
  // has to store the number before printing it.
  EXPECT_EQ(cj::to_string(*value), expr_text(biggest));
  auto back = json::Expr::read(buffered(expr_text(biggest)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, biggest);

  // An empty vector has no element from which anything could be inferred, yet it must still be
  // written with its `values` key.
  const Expr empty_vector{expr_kind::VectorLiteral{{}}, Span{}};
  EXPECT_EQ(expr_text(empty_vector), expr_doc(R"({"variant":"VectorLiteral","values":[]})"));

  // The subquery is a whole statement document with its own span.
  const Expr exists{expr_kind::Exists{StatementBox(Statement{statement_kind::Commit{}, Span{{1, 2}, {3, 4}}}), false},
                    Span{{5, 6}, {7, 8}}};
  // The inner span runs from 1 to 4 and the outer one from 5 to 8, so the text shows which span
  // went to which level. Equal spans would hide a mix-up.
  EXPECT_EQ(expr_text(exists),
            R"({"kind":{"variant":"Exists","subquery":{"kind":{"variant":"Commit"},"span":)" + kSpan1234 +
                R"(},"negated":false},"span":{"start":{"line":5,"column":6},"end":{"line":7,"column":8}}})");
}

// ---- expressions: reading ----

TEST(JsonFormExpr, EnvelopeReadsObjectOrPairAndReportsKindFirst) {
  // The smallest kind with a field, used as a valid filler so that the rows can vary the envelope
  // around it.
  const std::string k = R"({"variant":"Parameter","index":1})";
  const std::string doc = expr_doc(k);
  // Missing keys are looked for after the object has been gone through, `kind` before `span`, so
  // `{}` names `kind`. Wrong values are reported as they are met: in `{"span":5,"kind":5}` the
  // span fails because it comes first, and `{"kind":"Parameter"}` fails on the kind's type
  // although the span is missing too.
  check_reads<json::Expr>({
      {doc, reads_as(doc)},
      {R"({"span":)" + kSpan + R"(,"kind":)" + k + "}", reads_as(doc)},
      {R"({"note":1,"kind":)" + k + R"(,"Kind":[],"span":)" + kSpan + "}", reads_as(doc)},
      {"[" + k + "," + kSpan + "]", reads_as(doc)},
      {"{}", fails("missing field `kind`")},
      {R"({"span":)" + kSpan + "}", fails("missing field `kind`")},
      {R"({"kind":)" + k + "}", fails("missing field `span`")},
      {R"({"kind":"Parameter"})", fails("invalid type: string \"Parameter\", expected internally tagged enum ExprKind")},
      {R"({"kind":)" + k + R"(,"kind":)" + k + R"(,"span":)" + kSpan + "}", fails("duplicate field `kind`")},
      {R"({"kind":)" + k + R"(,"span":)" + kSpan + R"(,"span":)" + kSpan + "}", fails("duplicate field `span`")},
      {R"({"span":5,"kind":5})", fails("invalid type: integer `5`, expected struct Span")},
      {"[]", fails("invalid length 0, expected struct Expr with 2 elements")},
      {"[" + k + "]", fails("invalid length 1, expected struct Expr with 2 elements")},
      {"[" + k + "," + kSpan + ",1]", fails("invalid length 3, expected 2 elements in sequence")},
      {"5", fails("invalid type: integer `5`, expected struct Expr")},
      {"null", fails("invalid type: null, expected struct Expr")},
      {R"("a")", fails("invalid type: string \"a\", expected struct Expr")},
  });
}

// The tag decides which fields the body has, so fields that stand before it have to be kept until
// it is known. These rows move the tag about, replace it with its number and try each JSON type in
// its place.
TEST(JsonFormExpr, TagIsANameOrAnIndexAnywhereInTheKind) {
  // The written form expected from several inputs: the tag comes back as a name at the front,
  // whether it was read as a name, as 11, or from the end of the object.
  const std::string is_null = R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":true})";
  const std::string add = R"({"variant":"BinaryOp","left":)" + kE + R"(,"op":"Add","right":)" + kE + "}";
  // 20 is the last valid index and 21 the first refused one, and the upper limit appears in the
  // message. -1 is not an index out of range but a wrong type, unlike in a number field, where it
  // is a wrong value. In `{"negated":"x","variant":"Nope"}` the bad `negated` goes unreported,
  // because a field is not interpreted until the tag is known. An empty array has no first element
  // to serve as tag and so reports `variant` missing.
  check_expr_kinds({
      {R"({"negated":true,"expr":)" + kE + R"(,"variant":"IsNull"})", reads_as(is_null)},
      {R"({"variant":11,"expr":)" + kE + R"(,"negated":true})", reads_as(is_null)},
      {R"({"variant":2,"left":)" + kE + R"(,"op":"Add","right":)" + kE + "}", reads_as(add)},
      {R"({"variant":0,"literal":{"variant":"Null"}})", reads_as(R"({"variant":"Literal","literal":{"variant":"Null"}})")},
      {R"({"variant":20,"index":3})", reads_as(R"({"variant":"Parameter","index":3})")},
      {R"({"variant":21,"index":3})", fails("invalid value: integer `21`, expected variant index 0 <= i < 21")},
      {R"({"variant":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
      {R"({"variant":2.0})", fails("invalid type: floating point `2.0`, expected variant identifier")},
      {R"({"variant":true})", fails("invalid type: boolean `true`, expected variant identifier")},
      {R"({"variant":null})", fails("invalid type: null, expected variant identifier")},
      {R"({"variant":["IsNull"]})", fails("invalid type: sequence, expected variant identifier")},
      {R"({"variant":{"IsNull":null}})", fails("invalid type: map, expected variant identifier")},
      {R"({"variant":"binaryop"})", fails("unknown variant `binaryop`, expected " + kExprKinds)},
      {R"({"variant":"isNull","expr":)" + kE + R"(,"negated":true})",
       fails("unknown variant `isNull`, expected " + kExprKinds)},
      // A bad tag fails where it stands, before anything else is looked at.
      {R"({"negated":"x","variant":"Nope"})", fails("unknown variant `Nope`, expected " + kExprKinds)},
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":true,"variant":"IsNull"})",
       fails("duplicate field `variant`")},
      {R"({"expr":)" + kE + R"(,"negated":true})", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {"{}", fails("missing field `variant`")},
      {R"("Literal")", fails("invalid type: string \"Literal\", expected internally tagged enum ExprKind")},
      {"true", fails("invalid type: boolean `true`, expected internally tagged enum ExprKind")},
      {"null", fails("invalid type: null, expected internally tagged enum ExprKind")},
      {"5", fails("invalid type: integer `5`, expected internally tagged enum ExprKind")},
  });
}

// In an array the tag is the first element and the fields follow by position. The lengths in the
// messages count the fields without the tag: `["IsNull",e]` has two elements but is reported as
// length 1.
TEST(JsonFormExpr, ArrayFormHoldsTheFieldsInOrder) {
  const std::string is_null = R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":false})";
  // The full written form of a call. It is the same whether the input array stops after `star`,
  // after `order_by` or goes on to the end, since trailing defaults are filled in.
  const std::string count_star =
      R"({"variant":"FunctionCall","name":"count","args":[],"distinct":false,"star":true,"order_by":[],)"
      R"("within_group":[],"filter":null,"over":null})";
  const std::string like = R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE +
                           R"(,"escape":null,"negated":false,"kind":"Like"})";
  // By position, an optional field in the middle cannot be skipped: `["ColumnRef","a"]` is too
  // short, though the object form may leave `table` out. A call needs its first four fields and
  // may drop the last four; with three it fails, and the message names the full 8. LIKE needs four
  // out of 5, so its null escape has to be spelled out while the match kind may be dropped.
  check_expr_kinds({
      {R"(["IsNull",)" + kE + ",false]", reads_as(is_null)},
      {"[11," + kE + ",false]", reads_as(is_null)},
      {R"(["IsNull",)" + kE + "]", fails("invalid length 1, expected struct variant ExprKind::IsNull with 2 elements")},
      {R"(["IsNull",)" + kE + ",false,1]", fails("invalid length 3, expected 2 elements in sequence")},
      {R"(["Parameter",1,2])", fails("invalid length 2, expected 1 element in sequence")},
      {R"(["Parameter"])", fails("invalid length 0, expected struct variant ExprKind::Parameter with 1 element")},
      {R"(["Row"])", fails("invalid length 0, expected struct variant ExprKind::Row with 1 element")},
      {R"(["Row",[],1])", fails("invalid length 2, expected 1 element in sequence")},
      {R"(["Row",[]])", reads_as(R"({"variant":"Row","items":[]})")},
      {R"(["ColumnRef","a"])",
       fails("invalid length 1, expected struct variant ExprKind::ColumnRef with 2 elements")},
      {R"(["ColumnRef",null,"a"])", reads_as(R"({"variant":"ColumnRef","table":null,"column":"a"})")},
      {R"(["Literal"])", fails("invalid length 0, expected struct variant ExprKind::Literal with 1 element")},
      {R"(["BinaryOp",)" + kE + R"(,"Add"])",
       fails("invalid length 2, expected struct variant ExprKind::BinaryOp with 3 elements")},
      {R"(["Between",)" + kE + "," + kE + "," + kE + "]",
       fails("invalid length 3, expected struct variant ExprKind::Between with 4 elements")},
      {R"(["Quantified",)" + kE + R"(,"Eq","Any"])",
       fails("invalid length 3, expected struct variant ExprKind::Quantified with 4 elements")},
      {R"(["Exists"])", fails("invalid length 0, expected struct variant ExprKind::Exists with 2 elements")},
      // FUNCTION calls and LIKE may leave their defaulted fields off the end.
      {R"(["FunctionCall","count",[],false,true])", reads_as(count_star)},
      {R"(["FunctionCall","count",[],false,true,[],[],null,null])", reads_as(count_star)},
      {R"(["FunctionCall","count",[],false,true,[]])", reads_as(count_star)},
      {R"(["FunctionCall","count",[],false])",
       fails("invalid length 3, expected struct variant ExprKind::FunctionCall with 8 elements")},
      {R"(["FunctionCall","count",[],false,true,[],[],null,null,1])",
       fails("invalid length 9, expected 8 elements in sequence")},
      {R"(["Like",)" + kE + "," + kE + ",null,false]", reads_as(like)},
      {R"(["Like",)" + kE + "," + kE + ",null,false,\"Like\"]", reads_as(like)},
      {R"(["Like",)" + kE + "," + kE + ",null]",
       fails("invalid length 3, expected struct variant ExprKind::Like with 5 elements")},
      {R"(["Like",)" + kE + "," + kE + ",null,false,\"Like\",1]",
       fails("invalid length 6, expected 5 elements in sequence")},
  });
}

// Separates three cases that are easily confused: an unknown key, which is skipped with its value;
// a missing required key, reported by declaration order; and a known key with a bad value,
// reported on the spot.
TEST(JsonFormExpr, BodyKeysAreMatchedExactlyAndRequiredOnesReportedInOrder) {
  // Expected from two inputs, one without `table` and one with an explicit null. Both give the
  // same tree, so the difference is gone once the value is written again.
  const std::string col_a = R"({"variant":"ColumnRef","table":null,"column":"a"})";
  // `Column` differs from `column` in case, so it is skipped and the real key counts as missing.
  // `Between` with just `negated` and `high` names `expr`, the first field it lacks, whatever the
  // order of the keys present. Unknown keys may even repeat: `comment` occurs twice with unrelated
  // values and is ignored both times. An optional `table` holding 5 is refused with the message of
  // the string inside it, with no hint that null would do.
  check_expr_kinds({
      {R"({"column":"a","variant":"ColumnRef"})", reads_as(col_a)},
      {R"({"variant":"ColumnRef","table":null,"column":"a"})", reads_as(col_a)},
      {R"({"variant":"ColumnRef","table":"t","column":"a","alias":"x"})",
       reads_as(R"({"variant":"ColumnRef","table":"t","column":"a"})")},
      {R"({"variant":"ColumnRef","Column":"a"})", fails("missing field `column`")},
      {R"({"variant":"ColumnRef","table":"t"})", fails("missing field `column`")},
      {R"({"variant":"ColumnRef","column":5})", fails("invalid type: integer `5`, expected a string")},
      {R"({"variant":"ColumnRef","table":5,"column":"a"})", fails("invalid type: integer `5`, expected a string")},
      {R"({"variant":"Between","expr":)" + kE + R"(,"negated":false})", fails("missing field `low`")},
      {R"({"variant":"Between"})", fails("missing field `expr`")},
      {R"({"variant":"Between","negated":false,"high":)" + kE + "}", fails("missing field `expr`")},
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"expr":)" + kE + R"(,"negated":false})",
       fails("duplicate field `expr`")},
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":false,"negated":false})",
       fails("duplicate field `negated`")},
      // A bad value is reported where it stands, before a later duplicate.
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":1,"negated":false})",
       fails("invalid type: integer `1`, expected a boolean")},
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":false,"comment":[{"kind":5}],"comment":0})",
       reads_as(R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":false})")},
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":"false"})",
       fails("invalid type: string \"false\", expected a boolean")},
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":null})", fails("invalid type: null, expected a boolean")},
      // The found string is quoted with its quotes, backslashes and tabs escaped.
      {R"({"variant":"IsNull","expr":)" + kE + R"(,"negated":"a\"b\\c\td"})",
       fails(R"(invalid type: string "a\"b\\c\td", expected a boolean)")},
      {R"({"variant":"IsNull","expr":null,"negated":false})", fails("invalid type: null, expected struct Expr")},
      {R"({"variant":"BinaryOp","left":null,"op":"Add","right":)" + kE + "}",
       fails("invalid type: null, expected struct Expr")},
      {R"({"variant":"InList","expr":)" + kE + R"(,"list":null,"negated":false})",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"InList","expr":)" + kE + R"(,"list":[5],"negated":false})",
       fails("invalid type: integer `5`, expected struct Expr")},
      {R"({"variant":"Row","items":{}})", fails("invalid type: map, expected a sequence")},
      {R"({"variant":"Row","items":[]})", reads_as(R"({"variant":"Row","items":[]})")},
      {R"({"variant":"TruthPredicate","expr":)" + kE + R"(,"value":"Unknown","negated":true})",
       reads_as(R"({"variant":"TruthPredicate","expr":)" + kE + R"(,"value":"Unknown","negated":true})")},
      {R"({"variant":"TruthPredicate","expr":)" + kE + R"(,"negated":true})", fails("missing field `value`")},
  });
}

// Leaving a field out and giving null are not the same thing. An optional field takes both; a list
// or name with a default may be left out but refuses null.
TEST(JsonFormExpr, OptionalAndDefaultedFieldsMayBeLeftOut) {
  // The result of leaving out order_by, within_group, filter and over: two empty lists and two
  // nulls.
  const std::string f_plain =
      R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"order_by":[],)"
      R"("within_group":[],"filter":null,"over":null})";
  // A LIKE without a `kind` key reads as the plain `Like` match, so documents that lack the key
  // keep one fixed meaning.
  const std::string like_plain = R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE +
                                 R"(,"escape":null,"negated":false,"kind":"Like"})";
  const std::string plain_case = R"({"variant":"Case","operand":null,"branches":[],"else_expr":null})";
  // `"filter":null` is accepted but `"order_by":null` is not, since the first is an optional value
  // and the second a list. The row with `"escape":{}` needs care: the `kind` reported missing
  // belongs to the expression expected inside escape, not to the match kind of LIKE, which may be
  // absent. For CASE, operand and else_expr may go, but `branches` is required even when it is
  // empty.
  check_expr_kinds({
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false})", reads_as(f_plain)},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"filter":null,"over":null})",
       reads_as(f_plain)},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":true,"star":true,"filter":)" + kE + "}",
       reads_as(R"({"variant":"FunctionCall","name":"f","args":[],"distinct":true,"star":true,"order_by":[],)"
                R"("within_group":[],"filter":)" + kE + R"(,"over":null})")},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false})", fails("missing field `star`")},
      {R"({"variant":"FunctionCall","args":[],"distinct":false,"star":false})", fails("missing field `name`")},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"order_by":null})",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"within_group":null})",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"FunctionCall","name":"f","args":null,"distinct":false,"star":false})",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"over":5})",
       fails("invalid type: integer `5`, expected struct WindowSpec")},
      {R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + R"(,"negated":false})", reads_as(like_plain)},
      {R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + R"(,"escape":null,"negated":false})",
       reads_as(like_plain)},
      {R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + R"(,"negated":false,"kind":"ILike"})",
       reads_as(R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE +
                R"(,"escape":null,"negated":false,"kind":"ILike"})")},
      {R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + R"(,"negated":false,"kind":null})",
       fails("invalid type: null, expected string or map")},
      {R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + R"(,"escape":{},"negated":false})",
       fails("missing field `kind`")},
      {R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + "}", fails("missing field `negated`")},
      {R"({"variant":"Case","branches":[]})", reads_as(plain_case)},
      {R"({"variant":"Case","operand":null,"branches":[],"else_expr":null})", reads_as(plain_case)},
      {R"({"variant":"Case","operand":null,"else_expr":null})", fails("missing field `branches`")},
      {R"({"variant":"Case","branches":null})", fails("invalid type: null, expected a sequence")},
  });
}

// A branch is a plain struct with two required fields, so it follows the same object and array
// rules as a span and has no tag of its own.
TEST(JsonFormExpr, CaseBranchesReadAsObjectsOrPairs) {
  const std::string one_branch =
      R"({"variant":"Case","operand":null,"branches":[{"when":)" + kE + R"(,"then":)" + kE + R"(}],"else_expr":null})";
  // Leaves operand and else_expr out and relies on their defaults. The argument is pasted between
  // the brackets, so a string with commas at the top level puts several branches in the list.
  auto with_branch = [](const std::string& branch) {
    return R"({"variant":"Case","branches":[)" + branch + "]}";
  };
  // `else` inside a branch is merely an unknown key and is skipped. With `{}` the first field,
  // `when`, is the one named. In the last row a good branch is followed by null and 5, and the
  // message is about the null, which shows that the list is read from the front.
  check_expr_kinds({
      {with_branch(R"({"when":)" + kE + R"(,"then":)" + kE + "}"), reads_as(one_branch)},
      {with_branch(R"({"then":)" + kE + R"(,"when":)" + kE + R"(,"else":1})"), reads_as(one_branch)},
      {with_branch("[" + kE + "," + kE + "]"), reads_as(one_branch)},
      {with_branch(R"({"when":)" + kE + "}"), fails("missing field `then`")},
      {with_branch(R"({"then":)" + kE + "}"), fails("missing field `when`")},
      {with_branch("{}"), fails("missing field `when`")},
      {with_branch(R"({"when":)" + kE + R"(,"when":)" + kE + R"(,"then":)" + kE + "}"), fails("duplicate field `when`")},
      {with_branch("[" + kE + "]"), fails("invalid length 1, expected struct CaseWhen with 2 elements")},
      {with_branch("[]"), fails("invalid length 0, expected struct CaseWhen with 2 elements")},
      {with_branch("[" + kE + "," + kE + "," + kE + "]"), fails("invalid length 3, expected 2 elements in sequence")},
      {with_branch("5"), fails("invalid type: integer `5`, expected struct CaseWhen")},
      // The first failing branch ends the list.
      {with_branch(R"({"when":)" + kE + R"(,"then":)" + kE + "},null,5"),
       fails("invalid type: null, expected struct CaseWhen")},
  });
}

// Vector elements accept any JSON number, while a parameter index accepts only whole, non-negative
// ones. The two stand side by side because the same input, such as 1.5 or -1, is right for one and
// wrong for the other.
TEST(JsonFormExpr, VectorValuesAndParameterIndexReadTheirNumbers) {
  // Elements become doubles whatever their spelling: 1 is written back as 1.0 and -3e2 as -300.0.
  // 18446744073709551615 has no exact double and comes back as 1.8446744073709552e+19, so integers
  // of that size lose digits here, whereas the same number as an index is kept exactly. The index
  // is called usize in its messages, unlike the u64 of locations and frame offsets.
  check_expr_kinds({
      {R"({"variant":"VectorLiteral","values":[1,2.5,-3e2]})",
       reads_as(R"({"variant":"VectorLiteral","values":[1.0,2.5,-300.0]})")},
      {R"({"variant":"VectorLiteral","values":[-1,18446744073709551615,1E+20,0.25]})",
       reads_as(R"({"variant":"VectorLiteral","values":[-1.0,1.8446744073709552e+19,1e+20,0.25]})")},
      {R"({"variant":"VectorLiteral","values":[]})", reads_as(R"({"variant":"VectorLiteral","values":[]})")},
      {R"({"variant":"VectorLiteral","values":[null]})", fails("invalid type: null, expected f64")},
      {R"({"variant":"VectorLiteral","values":[1,"1"]})", fails("invalid type: string \"1\", expected f64")},
      {R"({"variant":"VectorLiteral","values":[[1]]})", fails("invalid type: sequence, expected f64")},
      {R"({"variant":"VectorLiteral","values":null})", fails("invalid type: null, expected a sequence")},
      {R"({"variant":"VectorLiteral","values":1.5})", fails("invalid type: floating point `1.5`, expected a sequence")},
      {R"({"variant":"VectorLiteral"})", fails("missing field `values`")},
      {R"({"variant":"Parameter","index":0})", reads_as(R"({"variant":"Parameter","index":0})")},
      {R"({"variant":"Parameter","index":18446744073709551615})",
       reads_as(R"({"variant":"Parameter","index":18446744073709551615})")},
      {R"({"variant":"Parameter","index":-1})", fails("invalid value: integer `-1`, expected usize")},
      {R"({"variant":"Parameter","index":1.5})", fails("invalid type: floating point `1.5`, expected usize")},
      {R"({"variant":"Parameter","index":"1"})", fails("invalid type: string \"1\", expected usize")},
      {R"({"variant":"Parameter","index":null})", fails("invalid type: null, expected usize")},
  });
}

// An expression can hold a statement, so the statement reader runs here on content that is already
// buffered and has to accept what the expression reader accepts: objects, pairs and numeric tags.
TEST(JsonFormExpr, SubqueryKindsReadWholeStatements) {
  const std::string commit_s = stmt_doc(R"({"variant":"Commit"})");
  // Tag 17 reads as `Rollback` and is written back by name; 28 is one past the last statement
  // kind. In `[["Commit"],span]` the outer array is the statement's pair and the inner one its
  // kind, which holds a tag and no fields. The missing `span` belongs to the nested statement, as
  // the message does not say which level it came from.
  check_expr_kinds({
      {R"({"variant":"Exists","subquery":)" + commit_s + R"(,"negated":false})",
       reads_as(R"({"variant":"Exists","subquery":)" + commit_s + R"(,"negated":false})")},
      // The nested statement's tag comes from buffered content: an index serves.
      {R"({"variant":"ScalarSubquery","subquery":{"kind":{"variant":17},"span":)" + kSpan + "}}",
       reads_as(R"({"variant":"ScalarSubquery","subquery":{"kind":{"variant":"Rollback"},"span":)" + kSpan + "}}")},
      {R"({"variant":"ScalarSubquery","subquery":[["Commit"],)" + kSpan + "]}",
       reads_as(R"({"variant":"ScalarSubquery","subquery":)" + commit_s + "}")},
      {R"({"variant":"Exists","subquery":5,"negated":false})",
       fails("invalid type: integer `5`, expected struct Statement")},
      {R"({"variant":"Exists","subquery":{"kind":{"variant":"Commit"}},"negated":false})",
       fails("missing field `span`")},
      {R"({"variant":"InSubquery","expr":)" + kE + R"(,"subquery":{"kind":{"variant":28},"span":)" + kSpan +
           R"(},"negated":false})",
       fails("invalid value: integer `28`, expected variant index 0 <= i < 28")},
      {R"({"variant":"Quantified","expr":)" + kE + R"(,"op":"Eq","quantifier":"Some","subquery":)" + commit_s + "}",
       fails("unknown variant `Some`, expected `Any` or `All`")},
  });
}

// Errors from nested values come up without a path or any added context, so a caller gets the
// innermost message word for word.
TEST(JsonFormExpr, ErrorDeepInsideAnOperandIsReturnedUnchanged) {
  // The operands are valid, so the lower-case operator name is the one thing wrong in the whole
  // document.
  const std::string inner = expr_doc(R"({"variant":"BinaryOp","left":)" + kE + R"(,"op":"add","right":)" + kE + "}");
  // Puts the faulty expression second in a row, and that row under a NOT, so the error passes
  // through a list and two levels of operands on its way out.
  const std::string outer = expr_doc(R"({"variant":"UnaryOp","op":"Not","operand":)" +
                                     expr_doc(R"({"variant":"Row","items":[)" + kE + "," + inner + "]}") + "}");
  auto r = json::Expr::read(buffered(outer));
  // Stops here if the document was accepted, because error() may be asked for only when there is
  // no value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown variant `add`, expected " + kBinaryOps);
}

// ---- literals ----

std::string literal_kind(const std::string& literal) {
  // Gives the kind object alone, without the span. The callers put it in a table of kinds or wrap
  // it with expr_doc when they need a whole document.
  return R"({"variant":"Literal","literal":)" + literal + "}";
}

// Covers each literal variant, with both truth values, in both writers and the reader.
TEST(JsonFormLiteral, EveryVariantRoundTripsInBothWriters) {
  // The number is "1.50" because a trip through a numeric type would lose the trailing zero. The
  // string has quotes and a line break, which the writers must escape and the reader must restore.
  const std::vector<Literal> literals = {literal::Number{"1.50"}, literal::String{"a \"b\"\n"},
                                         literal::Boolean{false},  literal::Boolean{true},
                                         literal::Null{},          literal::Interval{"2 hours"}};
  // Paired with the literals by index, so the two lists must keep the same length and order.
  // `Null` is the one entry without a `value`.
  const std::vector<std::string> texts = {
      R"({"variant":"Number","value":"1.50"})", R"({"variant":"String","value":"a \"b\"\n"})",
      R"({"variant":"Boolean","value":false})", R"({"variant":"Boolean","value":true})",
      R"({"variant":"Null"})",                  R"({"variant":"Interval","value":"2 hours"})"};
  for (std::size_t i = 0; i < literals.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Expr e{expr_kind::Literal{literals[i]}, Span{}};
    const std::string text = expr_text(e);
    // The text is checked against a fixed string before the round trip, because a writer and
    // reader that agreed on a different form would still pass the round trip.
    EXPECT_EQ(text, expr_doc(literal_kind(texts[i])));
    auto value = json_value::Expr::write(e);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), text);
    auto back = json::Expr::read(buffered(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, e);
  }
}

// The tag and payload are two sibling keys, so the payload can come first and must wait until the
// tag says what type it should be. Other keys are skipped wherever they stand.
TEST(JsonFormLiteral, ObjectFormTakesTagAndPayloadInEitherOrder) {
  auto lit = [](const std::string& l) { return literal_kind(l); };
  // The one result expected from a reversed object and from one with three unknown keys strewn
  // between the tag and the payload.
  const std::string n42 = lit(R"({"variant":"Number","value":"42"})");
  const std::string null_lit = lit(R"({"variant":"Null"})");
  // `Null` accepts a missing or null `value` and refuses anything else, even `{}`. A repeated
  // `value` is refused even while the tag is still unknown, as in the row where the tag comes
  // last. The tag may also be an object with a single key whose value is null or `{}`, so
  // `{"Boolean":null}` equals `"Boolean"`; with no key the object is refused. The number 0 is not
  // accepted as a tag here, though the array form takes it.
  check_expr_kinds({
      {lit(R"({"value":"42","variant":"Number"})"), reads_as(n42)},
      {lit(R"({"a":1,"variant":"Number","b":[{}],"value":"42","c":null})"), reads_as(n42)},
      {lit(R"({"variant":"Null","value":null})"), reads_as(null_lit)},
      {lit(R"({"value":null,"variant":"Null"})"), reads_as(null_lit)},
      {lit(R"({"variant":"Null","value":0})"), fails("invalid type: integer `0`, expected unit variant Literal::Null")},
      {lit(R"({"variant":"Null","value":{}})"), fails("invalid type: map, expected unit variant Literal::Null")},
      {lit(R"({"variant":"Number","value":42})"), fails("invalid type: integer `42`, expected a string")},
      {lit(R"({"variant":"Interval","value":null})"), fails("invalid type: null, expected a string")},
      {lit(R"({"variant":"Boolean","value":"true"})"), fails("invalid type: string \"true\", expected a boolean")},
      {lit(R"({"variant":"Number"})"), fails("missing field `value`")},
      {lit(R"({"variant":"Boolean","x":true})"), fails("missing field `value`")},
      {lit(R"({"value":"1"})"), fails("missing field `variant`")},
      {lit(R"({"x":1})"), fails("missing field `variant`")},
      {lit("{}"), fails("missing field `variant`")},
      {lit(R"({"variant":"Number","variant":"Number","value":"1"})"), fails("duplicate field `variant`")},
      {lit(R"({"variant":"Number","value":"1","value":"2"})"), fails("duplicate field `value`")},
      {lit(R"({"value":"1","value":"2","variant":"Number"})"), fails("duplicate field `value`")},
      {lit(R"({"variant":"Number","value":"1","x":0,"variant":"String"})"), fails("duplicate field `variant`")},
      {lit(R"({"variant":"Null","variant":"Null"})"), fails("duplicate field `variant`")},
      // The object form's tag is a field-less name: no index.
      {lit(R"({"variant":0,"value":"1"})"), fails("invalid type: integer `0`, expected string or map")},
      {lit(R"({"variant":{"Boolean":null},"value":true})"),
       reads_as(lit(R"({"variant":"Boolean","value":true})"))},
      {lit(R"({"variant":{"Boolean":{}},"value":true})"), reads_as(lit(R"({"variant":"Boolean","value":true})"))},
      {lit(R"({"variant":{},"value":true})"), fails("invalid value: map, expected map with a single key")},
      {lit(R"({"variant":{"Boolean":1},"value":true})"), fails("invalid type: integer `1`, expected unit")},
      {lit(R"({"variant":"number","value":"1"})"),
       fails("unknown variant `number`, expected one of `Number`, `String`, `Boolean`, `Null`, `Interval`")},
  });
}

// The array has to have two elements, even for a variant without a payload. Unlike the arrays of
// expression kinds, the length reported here includes the tag.
TEST(JsonFormLiteral, ArrayFormIsExactlyTagAndPayload) {
  auto lit = [](const std::string& l) { return literal_kind(l); };
  // Indexes run from `Number` at 0 to `Interval` at 4, so 5 is the first one refused. `["Null"]`
  // fails with length 1 while `[3,null]` is accepted, since the payload place must be filled. A
  // bare value such as 1 or true is refused: a literal is never guessed from its JSON type.
  check_expr_kinds({
      {lit(R"(["Number","42"])"), reads_as(lit(R"({"variant":"Number","value":"42"})"))},
      {lit(R"([0,"42"])"), reads_as(lit(R"({"variant":"Number","value":"42"})"))},
      {lit(R"([3,null])"), reads_as(lit(R"({"variant":"Null"})"))},
      {lit(R"([4,"1 day"])"), reads_as(lit(R"({"variant":"Interval","value":"1 day"})"))},
      {lit(R"([5,null])"), fails("invalid value: integer `5`, expected variant index 0 <= i < 5")},
      {lit(R"([-1,null])"), fails("invalid type: integer `-1`, expected variant identifier")},
      {lit(R"([1.0,"a"])"), fails("invalid type: floating point `1.0`, expected variant identifier")},
      {lit(R"(["Null"])"), fails("invalid length 1, expected adjacently tagged enum Literal")},
      {lit("[]"), fails("invalid length 0, expected adjacently tagged enum Literal")},
      {lit(R"(["Number","1",2])"), fails("invalid length 3, expected 2 elements in sequence")},
      {lit(R"(["Nope","1"])"),
       fails("unknown variant `Nope`, expected one of `Number`, `String`, `Boolean`, `Null`, `Interval`")},
      {lit(R"("1")"), fails("invalid type: string \"1\", expected adjacently tagged enum Literal")},
      {lit("1"), fails("invalid type: integer `1`, expected adjacently tagged enum Literal")},
      {lit("1.5"), fails("invalid type: floating point `1.5`, expected adjacently tagged enum Literal")},
      {lit("true"), fails("invalid type: boolean `true`, expected adjacently tagged enum Literal")},
      {lit("null"), fails("invalid type: null, expected adjacently tagged enum Literal")},
  });
}

// ---- operator and name enumerations ----

TEST(JsonFormLiteral, EveryOperatorAndNameRoundTrips) {
  // Collects one expression for each enumerator first, so that a single loop can put them all
  // through the writers and the reader.
  std::vector<Expr> exprs;
  // The bound comes from the name table, so a new operator is covered without a change here. The
  // cast relies on the enumerators running from 0 without gaps, in the order of the names.
  for (std::size_t i = 0; i < EnumInfo<BinaryOp>::names.size(); ++i) {
    const auto op = static_cast<BinaryOp>(i);
    exprs.push_back(Expr{expr_kind::BinaryOp{ExprBox(num("1")), op, ExprBox(num("2"))}, Span{}});
    // Operators are also stored in quantified comparisons, so each one is tried there too. This
    // second push per operator is what makes the index 2 * 13 at the end of the test correct.
    exprs.push_back(Expr{expr_kind::Quantified{ExprBox(num("1")), op, Quantifier::All,
                                               StatementBox(Statement{statement_kind::Commit{}, Span{}})},
                         Span{}});
  }
  // The shorter enumerations follow the operators in the list. Putting them in front would shift
  // the position that the last check depends on.
  for (std::size_t i = 0; i < EnumInfo<UnaryOp>::names.size(); ++i)
    exprs.push_back(Expr{expr_kind::UnaryOp{static_cast<UnaryOp>(i), ExprBox(num("1"))}, Span{}});
  for (std::size_t i = 0; i < EnumInfo<PatternMatchKind>::names.size(); ++i)
    exprs.push_back(Expr{expr_kind::Like{ExprBox(num("1")), ExprBox(num("2")), std::nullopt, false,
                                         static_cast<PatternMatchKind>(i)},
                         Span{}});
  for (std::size_t i = 0; i < EnumInfo<TruthValue>::names.size(); ++i)
    exprs.push_back(Expr{expr_kind::TruthPredicate{ExprBox(num("1")), static_cast<TruthValue>(i), true}, Span{}});
  // The operator is held at `Lt` so that the quantifier alone varies. `All` was already used with
  // every operator above, and this loop adds the remaining one.
  for (std::size_t i = 0; i < EnumInfo<Quantifier>::names.size(); ++i)
    exprs.push_back(Expr{expr_kind::Quantified{ExprBox(num("1")), BinaryOp::Lt, static_cast<Quantifier>(i),
                                               StatementBox(Statement{statement_kind::Commit{}, Span{}})},
                         Span{}});
  for (const Expr& e : exprs) {
    const std::string text = expr_text(e);
    // The written text serves as the label, because these expressions have no SQL or table row to
    // identify them.
    SCOPED_TRACE(text);
    auto value = json_value::Expr::write(e);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(cj::to_string(*value), text);
    auto back = json::Expr::read(buffered(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, e);
  }
  // Ties one enumerator to its literal name. A round trip alone would pass if two names were
  // swapped in the table, since writing and reading would share the mistake. With two entries per
  // operator, number 13 stands at 26 as `BinaryOp` and at 27 as `Quantified`, and the first is
  // looked at.
  EXPECT_NE(expr_text(exprs[2 * 13]).find(R"("op":"StringConcat")"), std::string::npos);
}

// Plain names follow a stricter rule than the tags of expression kinds: a string or an object with
// a single key is accepted, but an index is not.
TEST(JsonFormLiteral, NameEnumerationsTakeANameOrASingleKeyObject) {
  // The argument is raw JSON and not a bare name, so a caller passes its own quotes, or passes a
  // number, null or an object to try a wrong type. The builders after it work the same way.
  auto binary = [](const std::string& op) {
    return R"({"variant":"BinaryOp","left":)" + kE + R"(,"op":)" + op + R"(,"right":)" + kE + "}";
  };
  auto unary = [](const std::string& op) { return R"({"variant":"UnaryOp","op":)" + op + R"(,"operand":)" + kE + "}"; };
  // Spells out the null escape, so that an accepted input already has the form the writer gives
  // and the same builder can produce the expected text.
  auto like = [](const std::string& kind) {
    return R"({"variant":"Like","expr":)" + kE + R"(,"pattern":)" + kE + R"(,"escape":null,"negated":false,"kind":)" +
           kind + "}";
  };
  auto truth = [](const std::string& v) {
    return R"({"variant":"TruthPredicate","expr":)" + kE + R"(,"value":)" + v + R"(,"negated":false})";
  };
  // The subquery is a fixed commit statement, placed after the quantifier, and is valid, so it has
  // no part in the refusals.
  auto quantified = [](const std::string& q) {
    return R"({"variant":"Quantified","expr":)" + kE + R"(,"op":"Eq","quantifier":)" + q + R"(,"subquery":)" +
           kCommit + "}";
  };
  // 5 is refused even though `Eq` stands at that place among the operators. Names must match to
  // the letter, so `eq` and `Eq` with a trailing blank are both unknown. In the object form the
  // key must be a known name and its value null or `{}`; `[]`, 1 and a filled object are not. For
  // truth values the bare word true is a JSON boolean and a wrong type, while the quoted "true" is
  // an unknown name.
  check_expr_kinds({
      {binary(R"("Eq")"), reads_as(binary(R"("Eq")"))},
      {binary(R"({"Eq":null})"), reads_as(binary(R"("Eq")"))},
      {binary(R"({"Eq":{}})"), reads_as(binary(R"("Eq")"))},
      {binary(R"("ShiftRight")"), reads_as(binary(R"("ShiftRight")"))},
      {binary("5"), fails("invalid type: integer `5`, expected string or map")},
      {binary("1.5"), fails("invalid type: floating point `1.5`, expected string or map")},
      {binary("null"), fails("invalid type: null, expected string or map")},
      {binary("true"), fails("invalid type: boolean `true`, expected string or map")},
      {binary(R"(["Eq"])"), fails("invalid type: sequence, expected string or map")},
      {binary(R"("eq")"), fails("unknown variant `eq`, expected " + kBinaryOps)},
      {binary(R"("Eq ")"), fails("unknown variant `Eq `, expected " + kBinaryOps)},
      {binary(R"({"eq":null})"), fails("unknown variant `eq`, expected " + kBinaryOps)},
      {binary("{}"), fails("invalid value: map, expected map with a single key")},
      {binary(R"({"Eq":null,"Lt":null})"), fails("invalid value: map, expected map with a single key")},
      {binary(R"({"Eq":1})"), fails("invalid type: integer `1`, expected unit")},
      {binary(R"({"Eq":[]})"), fails("invalid type: sequence, expected unit")},
      {binary(R"({"Eq":{"x":1}})"), fails("invalid type: map, expected unit")},
      {unary(R"("not")"), fails("unknown variant `not`, expected one of `Not`, `Minus`, `BitNot`")},
      {unary(R"({"BitNot":null})"), reads_as(unary(R"("BitNot")"))},
      {like(R"("like")"), fails("unknown variant `like`, expected one of `Like`, `ILike`, `Glob`, `SimilarTo`")},
      {like(R"("SimilarTo")"), reads_as(like(R"("SimilarTo")"))},
      {truth("true"), fails("invalid type: boolean `true`, expected string or map")},
      {truth(R"("true")"), fails("unknown variant `true`, expected one of `True`, `False`, `Unknown`")},
      {truth(R"({"False":{}})"), reads_as(truth(R"("False")"))},
      {quantified(R"("any")"), fails("unknown variant `any`, expected `Any` or `All`")},
      {quantified("0"), fails("invalid type: integer `0`, expected string or map")},
      {quantified(R"("All")"), reads_as(quantified(R"("All")"))},
  });
}

// ---- window specifications ----

std::string call_over(const std::string& window) {
  // An input form with the defaulted fields left out. Its counterpart for the output,
  // written_call_over, has every key, so the two cannot be exchanged in a row that compares exact
  // text.
  return R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"over":)" + window + "}";
}
std::string written_call_over(const std::string& window) {
  // The window comes last because the writer puts `over` at the end. Pass the text null for a call
  // that has no window.
  return R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false,"order_by":[],)"
         R"("within_group":[],"filter":null,"over":)" +
         window + "}";
}
// A specification that is present but empty, as in `OVER ()`. It differs from a null `over`, which
// means that the call is no window function.
const std::string kNoWindow = R"({"base":null,"partition_by":[],"order_by":[],"frame":null})";

TEST(JsonFormWindow, SpecificationIsWrittenWithEveryKeyFrameLast) {
  // Only the frame is set, so base and the two lists show their default output next to a real
  // frame.
  WindowSpec spec;
  spec.frame = WindowFrame{WindowFrameUnits::Rows, frame_bound::Preceding{2}, frame_bound::CurrentRow{}};
  // The arguments follow the key order of a written call: name, args, distinct, star, order_by,
  // within_group, filter and, as the last one, over.
  const Expr call{expr_kind::FunctionCall{"f", {}, false, false, {}, {}, std::nullopt, spec}, Span{}};
  // `Preceding` carries its offset under `value`, while `CurrentRow` has no payload and is written
  // with its tag alone.
  const std::string window =
      R"({"base":null,"partition_by":[],"order_by":[],"frame":{"units":"Rows","start_bound":)"
      R"({"variant":"Preceding","value":2},"end_bound":{"variant":"CurrentRow"}}})";
  EXPECT_EQ(expr_text(call), expr_doc(written_call_over(window)));
  auto value = json_value::Expr::write(call);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(cj::to_string(*value), expr_text(call));
  auto back = json::Expr::read(buffered(expr_text(call)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, call);

  // Every bound, the offsets over their whole range.
  const std::vector<std::pair<WindowFrameBound, std::string>> bounds = {
      {frame_bound::UnboundedPreceding{}, R"({"variant":"UnboundedPreceding"})"},
      {frame_bound::Preceding{0}, R"({"variant":"Preceding","value":0})"},
      {frame_bound::CurrentRow{}, R"({"variant":"CurrentRow"})"},
      {frame_bound::Following{UINT64_MAX}, R"({"variant":"Following","value":18446744073709551615})"},
      {frame_bound::UnboundedFollowing{}, R"({"variant":"UnboundedFollowing"})"},
  };
  // Each bound is used as start and as end, so both places are covered in one pass.
  // `UnboundedFollowing` therefore also stands as a start: writing and reading carry the bounds
  // over as they are and leave their meaning together to others.
  for (const auto& [bound, text] : bounds) {
    SCOPED_TRACE(text);
    WindowSpec named;
    // A name, a partition and the `Range` units are set here, since the first part of the test
    // left them at null, empty and `Rows`.
    named.base = "w";
    named.partition_by.push_back(num("1"));
    named.frame = WindowFrame{WindowFrameUnits::Range, bound, bound};
    const Expr e{expr_kind::FunctionCall{"f", {}, false, false, {}, {}, std::nullopt, named}, Span{}};
    EXPECT_EQ(expr_text(e), expr_doc(written_call_over(R"({"base":"w","partition_by":[)" + kE +
                                                       R"(],"order_by":[],"frame":{"units":"Range","start_bound":)" +
                                                       text + R"(,"end_bound":)" + text + "}}")));
    // For the offset UINT64_MAX this also shows that the reader takes the full unsigned range and
    // does not turn it into a signed or floating point number.
    auto again = json::Expr::read(buffered(expr_text(e)));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, e);
  }
}

// With no required key, an empty object and an empty array are both valid and mean the same. That
// makes it important to keep them apart from null, which gives no window at all.
TEST(JsonFormWindow, SpecificationKeysAllHaveDefaults) {
  // A complete frame, because the frame has no defaults of its own: once `frame` is present and
  // not null, its three fields must be there.
  const std::string frame_rows =
      R"({"units":"Rows","start_bound":{"variant":"CurrentRow"},"end_bound":{"variant":"CurrentRow"}})";
  const std::string with_frame = R"({"base":null,"partition_by":[],"order_by":[],"frame":)" + frame_rows + "}";
  // The array may stop at any of the shown points, `["w"]` sets just the base, but a fifth element
  // is refused. `Frame` and `Partition_By` differ in case from the real keys, so they are skipped
  // with their values, and the null in the second does no harm. Under the right name,
  // `"partition_by":null` fails, because a list takes no null. Two null frames still count as a
  // duplicate, since the key is what is checked.
  check_expr_kinds({
      {call_over("{}"), reads_as(written_call_over(kNoWindow))},
      {call_over("[]"), reads_as(written_call_over(kNoWindow))},
      {call_over("null"), reads_as(written_call_over("null"))},
      {R"({"variant":"FunctionCall","name":"f","args":[],"distinct":false,"star":false})",
       reads_as(written_call_over("null"))},
      {call_over(R"(["w"])"), reads_as(written_call_over(R"({"base":"w","partition_by":[],"order_by":[],"frame":null})"))},
      {call_over(R"({"base":"w"})"),
       reads_as(written_call_over(R"({"base":"w","partition_by":[],"order_by":[],"frame":null})"))},
      {call_over(R"([null,[],[],null])"), reads_as(written_call_over(kNoWindow))},
      {call_over(R"([null,[],[],null,1])"), fails("invalid length 5, expected 4 elements in sequence")},
      {call_over(R"({"frame":)" + frame_rows + R"(,"base":null})"), reads_as(written_call_over(with_frame))},
      {call_over(R"({"name":"x","Frame":)" + frame_rows + "}"), reads_as(written_call_over(kNoWindow))},
      {call_over(R"({"Partition_By":null})"), reads_as(written_call_over(kNoWindow))},
      {call_over(R"({"frame":null})"), reads_as(written_call_over(kNoWindow))},
      {call_over(R"({"frame":null,"frame":null})"), fails("duplicate field `frame`")},
      {call_over(R"({"base":null,"base":"w"})"), fails("duplicate field `base`")},
      {call_over(R"({"partition_by":null})"), fails("invalid type: null, expected a sequence")},
      {call_over(R"({"order_by":{}})"), fails("invalid type: map, expected a sequence")},
      {call_over(R"({"partition_by":[5]})"), fails("invalid type: integer `5`, expected struct Expr")},
      {call_over(R"({"base":5})"), fails("invalid type: integer `5`, expected a string")},
      {call_over("5"), fails("invalid type: integer `5`, expected struct WindowSpec")},
      {call_over(R"("w")"), fails("invalid type: string \"w\", expected struct WindowSpec")},
      {call_over("true"), fails("invalid type: boolean `true`, expected struct WindowSpec")},
  });
}

// Unlike the specification around it, a frame has three required fields, so leaving one out is an
// error and not a default.
TEST(JsonFormWindow, FrameNeedsUnitsAndBothBounds) {
  const std::string cr = R"({"variant":"CurrentRow"})";
  // Wraps the frame in a specification that has no other key, so the defaults of the rest are
  // taken as given and a refusal comes from the frame.
  auto frame = [](const std::string& f) { return call_over(R"({"frame":)" + f + "}"); };
  // The output counterpart: the same frame text inside a specification and a call with every key
  // written out.
  auto written_frame = [](const std::string& f) {
    return written_call_over(R"({"base":null,"partition_by":[],"order_by":[],"frame":)" + f + "}");
  };
  const std::string rows_cr = R"({"units":"Rows","start_bound":)" + cr + R"(,"end_bound":)" + cr + "}";
  const std::string range_cr = R"({"units":"Range","start_bound":)" + cr + R"(,"end_bound":)" + cr + "}";
  // Missing fields are named in the order units, start_bound, end_bound, so `{}` reports `units`.
  // A repeated `units` is reported before the missing bounds, because duplicates are noticed while
  // the keys are read. In the array form `units` is an ordinary element and counts in the length:
  // `["Rows",b]` has length 2. Units are a plain name, so 0 is refused and `{"Range":null}` is
  // accepted.
  check_expr_kinds({
      {frame(R"({"end_bound":)" + cr + R"(,"units":"Rows","x":1,"start_bound":)" + cr + "}"),
       reads_as(written_frame(rows_cr))},
      {frame(R"(["Rows",)" + cr + "," + cr + "]"), reads_as(written_frame(rows_cr))},
      {frame(R"({"units":{"Range":null},"start_bound":)" + cr + R"(,"end_bound":)" + cr + "}"),
       reads_as(written_frame(range_cr))},
      {frame(R"({"units":"Rows","start_bound":)" + cr + "}"), fails("missing field `end_bound`")},
      {frame(R"({"end_bound":)" + cr + "}"), fails("missing field `units`")},
      {frame("{}"), fails("missing field `units`")},
      {frame(R"({"units":"Rows","end_bound":)" + cr + "}"), fails("missing field `start_bound`")},
      {frame(R"({"units":"Rows","units":"Rows"})"), fails("duplicate field `units`")},
      {frame(R"(["Rows",)" + cr + "]"), fails("invalid length 2, expected struct WindowFrame with 3 elements")},
      {frame("[]"), fails("invalid length 0, expected struct WindowFrame with 3 elements")},
      {frame(R"(["Rows",)" + cr + "," + cr + "," + cr + "]"), fails("invalid length 4, expected 3 elements in sequence")},
      {frame("5"), fails("invalid type: integer `5`, expected struct WindowFrame")},
      {frame(R"({"units":"rows"})"), fails("unknown variant `rows`, expected `Rows` or `Range`")},
      {frame(R"({"units":"Groups"})"), fails("unknown variant `Groups`, expected `Rows` or `Range`")},
      {frame(R"({"units":0})"), fails("invalid type: integer `0`, expected string or map")},
      {frame(R"({"units":{}})"), fails("invalid value: map, expected map with a single key")},
      {frame(R"({"units":{"Rows":1}})"), fails("invalid type: integer `1`, expected unit")},
  });
}

// Bounds use the same scheme as literals, a tag and a payload side by side, but here the payload
// is an unsigned offset, and three of the five variants have none.
TEST(JsonFormWindow, BoundsAreAdjacentlyTagged) {
  // Varies the start bound only. The end bound stays a valid `CurrentRow`, so it plays no part in
  // the result.
  auto bound = [](const std::string& b) {
    const std::string cr = R"({"variant":"CurrentRow"})";
    return call_over(R"({"frame":{"units":"Rows","start_bound":)" + b + R"(,"end_bound":)" + cr + "}}");
  };
  auto written_bound = [](const std::string& b) {
    return written_call_over(R"({"base":null,"partition_by":[],"order_by":[],"frame":{"units":"Rows","start_bound":)" +
                             b + R"(,"end_bound":{"variant":"CurrentRow"}}})");
  };
  // The position in this list is the index used by the array form: `Preceding` is 1, and 5 is the
  // first number out of range.
  const std::string kBounds =
      "one of `UnboundedPreceding`, `Preceding`, `CurrentRow`, `Following`, `UnboundedFollowing`";
  // The two forms treat a numeric tag differently: `[1,3]` reads as `Preceding` with offset 3,
  // while `{"variant":1,"value":3}` is refused, since the object form wants a name. A variant
  // without an offset may leave `value` out or give null in an object, but an array needs the null
  // written, so `["CurrentRow"]` is too short. Offsets follow the u64 rules: -1 is a wrong value,
  // 1.5 and "3" are wrong types. A repeated `value` is refused whether the tag comes before or
  // after it.
  check_expr_kinds({
      {bound(R"({"value":3,"variant":"Following"})"), reads_as(written_bound(R"({"variant":"Following","value":3})"))},
      {bound(R"({"x":[],"variant":"Following","y":{},"value":3,"z":0})"),
       reads_as(written_bound(R"({"variant":"Following","value":3})"))},
      {bound(R"({"variant":"CurrentRow","value":null})"), reads_as(written_bound(R"({"variant":"CurrentRow"})"))},
      {bound(R"({"variant":{"CurrentRow":null}})"), reads_as(written_bound(R"({"variant":"CurrentRow"})"))},
      {bound(R"({"variant":"Preceding","value":18446744073709551615})"),
       reads_as(written_bound(R"({"variant":"Preceding","value":18446744073709551615})"))},
      {bound(R"({"variant":"CurrentRow","value":0})"),
       fails("invalid type: integer `0`, expected unit variant WindowFrameBound::CurrentRow")},
      {bound(R"({"variant":"UnboundedFollowing","value":{}})"),
       fails("invalid type: map, expected unit variant WindowFrameBound::UnboundedFollowing")},
      {bound(R"({"variant":"Preceding"})"), fails("missing field `value`")},
      {bound(R"({"value":3})"), fails("missing field `variant`")},
      {bound(R"({"other":3})"), fails("missing field `variant`")},
      {bound("{}"), fails("missing field `variant`")},
      {bound(R"({"variant":"Preceding","value":2,"value":4})"), fails("duplicate field `value`")},
      {bound(R"({"value":2,"value":4,"variant":"Preceding"})"), fails("duplicate field `value`")},
      {bound(R"({"variant":"CurrentRow","variant":"CurrentRow"})"), fails("duplicate field `variant`")},
      {bound(R"({"variant":"Preceding","value":2,"variant":"Preceding"})"), fails("duplicate field `variant`")},
      {bound(R"({"variant":1,"value":3})"), fails("invalid type: integer `1`, expected string or map")},
      {bound(R"({"variant":"currentrow"})"), fails("unknown variant `currentrow`, expected " + kBounds)},
      {bound(R"({"variant":"Preceding","value":-1})"), fails("invalid value: integer `-1`, expected u64")},
      {bound(R"({"variant":"Preceding","value":1.5})"), fails("invalid type: floating point `1.5`, expected u64")},
      {bound(R"({"variant":"Following","value":"3"})"), fails("invalid type: string \"3\", expected u64")},
      {bound(R"({"variant":"Following","value":null})"), fails("invalid type: null, expected u64")},
      {bound(R"([1,3])"), reads_as(written_bound(R"({"variant":"Preceding","value":3})"))},
      {bound(R"(["Preceding",5])"), reads_as(written_bound(R"({"variant":"Preceding","value":5})"))},
      {bound(R"(["CurrentRow",null])"), reads_as(written_bound(R"({"variant":"CurrentRow"})"))},
      {bound(R"(["CurrentRow"])"), fails("invalid length 1, expected adjacently tagged enum WindowFrameBound")},
      {bound("[]"), fails("invalid length 0, expected adjacently tagged enum WindowFrameBound")},
      {bound(R"(["CurrentRow",null,1])"), fails("invalid length 3, expected 2 elements in sequence")},
      {bound(R"([5,0])"), fails("invalid value: integer `5`, expected variant index 0 <= i < 5")},
      {bound(R"([-1,0])"), fails("invalid type: integer `-1`, expected variant identifier")},
      {bound(R"([null,0])"), fails("invalid type: null, expected variant identifier")},
      {bound(R"(["CurrentRow",0])"),
       fails("invalid type: integer `0`, expected unit variant WindowFrameBound::CurrentRow")},
      {bound(R"("CurrentRow")"), fails("invalid type: string \"CurrentRow\", expected adjacently tagged enum WindowFrameBound")},
      {bound("2"), fails("invalid type: integer `2`, expected adjacently tagged enum WindowFrameBound")},
  });
}

}  // namespace
}  // namespace quivel_sql::ast::json_form_test
