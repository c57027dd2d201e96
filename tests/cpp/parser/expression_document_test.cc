// The document form of expressions, data types, ORDER BY items, windows
// and GROUP BY items, written from trees built by hand.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/msgpack_text.h"
#include "parser/names.h"
#include "parser/node_dump.h"

namespace quivel_parser {
namespace {

using B = BinaryOperator;
using K = NodeKind;
using U = UnaryOperator;

const Span kAt{{1, 1}, {1, 1}};

// The record texts the tables compare with, spans left out.
std::string col(const std::string& column) {
  // An unqualified reference carries a table key whose value is nil. The fallback record for other
  // node kinds has no table key at all, so tests of that fallback spell the record out instead of
  // calling this helper.
  return "{kind: {variant: \"ColumnRef\", table: nil, column: \"" + column + "\"}}";
}
// Wraps a literal's own record in the expression record, giving two nested variants: the outer one
// says Literal, the inner one says which kind of literal.
std::string literal(const std::string& record) { return "{kind: {variant: \"Literal\", literal: " + record + "}}"; }
// Numbers travel as quoted text whether they began as integers or floats, so 42 becomes "42" and
// 2.0 becomes "2.0".
std::string num(const std::string& text) { return literal("{variant: \"Number\", value: \"" + text + "\"}"); }
// The text goes between the quotes as it stands, without escaping, so an apostrophe appears
// unchanged.
std::string str(const std::string& text) { return literal("{variant: \"String\", value: \"" + text + "\"}"); }
// The span that follows the kind in a full record is left out here, so this matches text produced
// with spans off.
std::string kind(const std::string& record) { return "{kind: " + record + "}"; }

// Fixture that builds trees by hand in an arena and compares the text of the written record.
// googletest makes a new fixture for each test, so no nodes are shared between tests.
class DocumentTest : public ::testing::Test {
 protected:
  // The record that `write` produces, or "error: " + message.
  std::string written(const std::function<Parsed<void>(DocumentWriter&)>& write, bool spans = false) {
    // A new sink and writer for each call keep the bytes of one record from running into those of
    // another.
    BufferSink sink;
    DocumentWriter writer(sink);
    const Parsed<void> result = write(writer);
    // A refusal returns before the buffer is looked at, so whatever was written up to the failure
    // is not decoded. The prefix lets one table hold records and refusals in the same string
    // column.
    if (!result) return "error: " + result.error().message;
    // Decoded text can't show this property, because a number reads the same whichever width it
    // was encoded in, so the bytes are checked here for each successful record. It has to be an
    // EXPECT: the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(testing::non_minimal_encoding(sink.buffer()), std::nullopt);
    return testing::msgpack_text(sink.buffer(), spans);
  }
  // Passes the pointer on unchecked, since a null expression is valid input and is written as nil.
  std::string expr(const SqlNode* node, bool spans = false) {
    return written([&](DocumentWriter& w) { return w.write_expr(node); }, spans);
  }
  // Unlike expr, this dereferences its argument, so the type must not be null.
  std::string data_type(const SqlNode* type) {
    return written([&](DocumentWriter& w) { return w.write_data_type(*type); });
  }

  // An empty name is allowed and is used to show that it stays distinct from an absent one.
  SqlNode* id(const std::string& name, Span span = kAt) { return a.ident(name, span); }
  // Negative type parameters are built as opNeg over one of these, the shape a leading minus sign
  // takes in the tree.
  SqlNode* num_lit(std::int64_t v) { return a.int_lit(v, kAt); }
  // Makes a node of any kind that keeps its parts as children, in the order given. Order carries
  // meaning for most kinds, for example expression before type in a cast. Null children are kept
  // in place.
  SqlNode* list(K k, std::vector<SqlNode*> children, Span span = Span{}) {
    SqlNode* n = a.node(k, span);
    n->children() = std::move(children);
    return n;
  }
  // Leaves the span at its default, which doesn't show because the tests using this helper compare
  // without spans.
  SqlNode* bin(B op, SqlNode* l, SqlNode* r) { return a.binary(op, l, r, Span{}); }
  // The type word becomes the first child and the parameters follow it: type("numeric", {10, 2})
  // has the children numeric, 10, 2. A STRUCT alternates field names and types after its word.
  SqlNode* type(const std::string& word, std::vector<SqlNode*> params = {}) {
    params.insert(params.begin(), id(word));
    return list(K::nkTypeName, std::move(params), kAt);
  }
  // Serves two purposes: an ordinary name around an expression, and the ASC or DESC wrapper of an
  // ORDER BY item, where the test also sets the ascending field. The wrapped expression may be
  // null.
  SqlNode* alias(SqlNode* e, const std::string& name, Span span = kAt) {
    SqlNode* n = a.node(K::nkAlias, span);
    n->alias().expr = e;
    n->alias().name = name;
    return n;
  }
  // The offset reaches the record for Preceding and Following bounds; the unbounded and
  // current-row kinds are written without a value, so they can leave it at 0.
  SqlNode* bound(FrameBoundKind k, std::uint64_t offset = 0) {
    SqlNode* n = a.node(K::nkWindowFrameBound, Span{});
    n->frame_bound() = FrameBoundFields{k, offset};
    return n;
  }
  // Start and end are stored in the frame's own fields rather than as children, so list can't
  // build this node.
  SqlNode* frame(FrameUnit unit, SqlNode* start, SqlNode* end) {
    SqlNode* n = a.node(K::nkWindowFrame, Span{});
    n->frame() = FrameFields{unit, start, end};
    return n;
  }

  // The nodes come from this arena as plain pointers that the tests don't delete. It lives as long
  // as the fixture, so pointers held in the case tables stay usable to the end of a test.
  NodeArena a;
};

// ---------------------------------------------------------------- names

TEST(NamesTest, BinaryOperatorsByCodeAndByInternalName) {
  // Most names just lose their "op" prefix, but opLe and opGe become LtEq and GtEq, so the mapping
  // can't be replaced by cutting off two letters.
  const std::pair<B, const char*> named[] = {
      {B::opEq, "Eq"},       {B::opNeq, "Neq"},       {B::opLt, "Lt"},         {B::opLe, "LtEq"},
      {B::opGt, "Gt"},       {B::opGe, "GtEq"},       {B::opAdd, "Add"},       {B::opSub, "Sub"},
      {B::opMul, "Mul"},     {B::opDiv, "Div"},       {B::opMod, "Mod"},       {B::opStringConcat, "StringConcat"},
      {B::opAnd, "And"},     {B::opOr, "Or"},         {B::opBitAnd, "BitAnd"}, {B::opBitOr, "BitOr"},
      {B::opBitXor, "BitXor"}, {B::opShiftLeft, "ShiftLeft"}, {B::opShiftRight, "ShiftRight"},
  };
  // Both overloads are checked against one table. The first takes the operator code; the second
  // takes the internal name as text, which is the form a quantified comparison stores in its tree.
  for (const auto& [op, name] : named) {
    EXPECT_STREQ(normalized_binary_op(op), name) << binary_operator_name(op);
    EXPECT_EQ(normalized_binary_op(std::string_view(binary_operator_name(op))), name);
  }
  // The codes with variants of their own keep their internal names.
  for (int code = 14; code <= 26; ++code) {
    // Going through the integer reaches these operators by code, so the loop depends on their
    // numeric order. Renumbering the enum means changing the bounds here and in
    // EveryBinaryOperatorName.
    const auto op = static_cast<B>(code);
    EXPECT_STREQ(normalized_binary_op(op), binary_operator_name(op));
  }
  // Lookup by name is exact: "opLe" gives LtEq, but a different case or a trailing blank finds
  // nothing. Whatever isn't found comes back unchanged, including the empty string, and no error
  // is raised.
  EXPECT_EQ(normalized_binary_op(std::string_view("OPLE")), "OPLE");
  EXPECT_EQ(normalized_binary_op(std::string_view("opLe ")), "opLe ");
  EXPECT_EQ(normalized_binary_op(std::string_view("opLike")), "opLike");
  EXPECT_EQ(normalized_binary_op(std::string_view("")), "");
}

TEST(NamesTest, UnaryPatternQuantifierSetOperator) {
  EXPECT_STREQ(normalized_unary_op(U::opNot), "Not");
  EXPECT_STREQ(normalized_unary_op(U::opNeg), "Minus");
  EXPECT_STREQ(normalized_unary_op(U::opBitNot), "BitNot");
  // The two null tests keep their internal names here because the writer doesn't use a UnaryOp
  // record for them; it writes IsNull with a negated flag, as the UnaryOperators test shows.
  EXPECT_STREQ(normalized_unary_op(U::opIsNull), "opIsNull");
  EXPECT_STREQ(normalized_unary_op(U::opIsNotNull), "opIsNotNull");

  // A pattern operator splits into a family and a negation, so opNotILike gives ILike and true.
  // The last row pair covers operators outside the family: they fall back to Like and false, and
  // opNotIn shows that its "Not" does not count as a negated pattern.
  const std::tuple<B, const char*, bool> patterns[] = {
      {B::opLike, "Like", false},           {B::opNotLike, "Like", true},   {B::opILike, "ILike", false},
      {B::opNotILike, "ILike", true},       {B::opGlob, "Glob", false},     {B::opNotGlob, "Glob", true},
      {B::opSimilarTo, "SimilarTo", false}, {B::opNotSimilarTo, "SimilarTo", true},
      {B::opEq, "Like", false},             {B::opNotIn, "Like", false},
  };
  for (const auto& [op, name, negated] : patterns) {
    EXPECT_STREQ(pattern_kind(op), name) << binary_operator_name(op);
    EXPECT_EQ(pattern_negated(op), negated) << binary_operator_name(op);
  }

  // The flag means ALL when true; false gives "Any", which is also what a quantified node with no
  // flag set is written with.
  EXPECT_STREQ(normalized_quantifier(true), "All");
  EXPECT_STREQ(normalized_quantifier(false), "Any");
  EXPECT_STREQ(normalized_set_operator(SetOperator::Union), "Union");
  EXPECT_STREQ(normalized_set_operator(SetOperator::Intersect), "Intersect");
  EXPECT_STREQ(normalized_set_operator(SetOperator::Except), "Except");
  // A value outside the enum falls back to Union instead of failing.
  EXPECT_STREQ(normalized_set_operator(static_cast<SetOperator>(7)), "Union");
}

TEST(NamesTest, MetricNames) {
  // Case is ignored for cosine, l2 and inner. Any other word in the table comes back exactly as
  // written, so "Dot" keeps its capital and "cosine " with a trailing blank is not recognised.
  const std::pair<const char*, const char*> cases[] = {
      {"cosine", "Cosine"}, {"COSINE", "Cosine"},   {"CoSiNe", "Cosine"},   {"l2", "L2"},  {"L2", "L2"},
      {"inner", "Inner"},   {"dot_product", "dot_product"}, {"cosine ", "cosine "}, {"", ""}, {"Dot", "Dot"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalized_metric_name(in), out) << in;
}

TEST(NamesTest, DataTypeNames) {
  // Matching ignores case, and several words share one name: smallint gives Int, real gives Float,
  // varchar and char give Text, numeric gives Decimal, list gives Array. Close pairs such as
  // Integer and Int, or Boolean and Bool, stay distinct. Unknown words are returned as written,
  // and "int " is unknown because blanks are not trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"integer", "Integer"}, {"INT", "Int"},       {"SmallInt", "Int"},       {"bigint", "BigInt"},
      {"smallserial", "SmallSerial"}, {"Serial", "Serial"}, {"BIGSERIAL", "BigSerial"}, {"float", "Float"},
      {"real", "Float"},      {"double", "Double"}, {"text", "Text"},          {"varchar", "Text"},
      {"char", "Text"},       {"blob", "Blob"},     {"boolean", "Boolean"},    {"bool", "Bool"},
      {"timestamp", "Timestamp"}, {"date", "Date"}, {"time", "Time"},          {"interval", "Interval"},
      {"decimal", "Decimal"}, {"Numeric", "Decimal"}, {"json", "Json"},        {"jsonb", "Json"},
      {"array", "Array"},     {"list", "Array"},    {"map", "Map"},            {"struct", "Struct"},
      {"vector", "Vector"},   {"Point", "Point"},   {"my_type", "my_type"},    {"int ", "int "},
      {"double precision", "double precision"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalized_data_type_name(in), out) << in;
}

TEST(NamesTest, FloatLiteralText) {
  // Two boundaries choose the form: 0.0000001 is still plain while 0.00000001 turns into 1e-8, and
  // 10000000000000000.0 is plain while the next power of ten becomes 1e+17. Plain text keeps at
  // least one digit after the point, so 4.0 can't be taken for an integer. Large exponents carry a
  // plus sign, and none is padded with zeros. 12345678901234567 has no exact double, since
  // neighbours there are 2 apart, so it prints as ...568.
  const std::pair<double, const char*> cases[] = {
      {4.0, "4.0"},
      {0.50, "0.5"},
      {1.5, "1.5"},
      {7.5, "7.5"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      {0.000001, "0.000001"},
      {0.0000001, "0.0000001"},
      {0.00000001, "1e-8"},
      {0.0000000015, "1.5e-9"},
      {10000000000000000.0, "10000000000000000.0"},
      {12345678901234567.0, "12345678901234568.0"},
      {100000000000000000.0, "1e+17"},
      {150000000000000000000.0, "1.5e+20"},
      {1000000000000000000000.0, "1e+21"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {-1e-8, "-1e-8"},
      // The longest texts of each form.
      {-0.0000012345678901234567, "-0.0000012345678901234567"},
      {-12345678901234567.0, "-12345678901234568.0"},
      {-1.2345678901234568e-300, "-1.2345678901234568e-300"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {0.12345678901234568, "0.12345678901234568"},
      {1e100, "1e+100"},
      {2.5e-7, "0.00000025"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Each value goes through both functions, the one returning a string and the one filling a
  // caller's buffer, and the two must agree with the same expected text.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float_literal_text(value), text) << text;
    // Written in place, as the document writer does, never past its room.
    std::array<char, kFloatLiteralTextMax + 1> room{};
    // The array is one char longer than the stated maximum, and this last char is a marker. A
    // write past the maximum would replace the 'x' and fail the final check of the loop.
    room.back() = 'x';
    // The function returns the end of what it wrote, and the length is taken from that pointer.
    // The text is therefore compared without relying on a terminating zero.
    const char* end = float_literal_text_into(value, room.data());
    EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), text) << text;
    EXPECT_EQ(room.back(), 'x') << text;
  }
}

// ---------------------------------------------------------------- expressions

TEST_F(DocumentTest, ColumnReferences) {
  EXPECT_EQ(expr(id("a")), col("a"));
  // An empty column name is written as an empty string; nil is reserved for an absent value.
  EXPECT_EQ(expr(id("")), col(""));
  // With two children the first is the table and the second the column.
  EXPECT_EQ(expr(list(K::nkColumnRef, {id("t"), id("a")}, kAt)),
            "{kind: {variant: \"ColumnRef\", table: \"t\", column: \"a\"}}");
  // A bare star has no variant of its own in an expression: it becomes a column reference named
  // "*".
  EXPECT_EQ(expr(a.star(kAt)), col("*"));
  // A null pointer is an absent expression, and optional parts such as a CASE operand or ELSE rely
  // on this nil.
  EXPECT_EQ(expr(nullptr), "nil");
}

TEST_F(DocumentTest, Literals) {
  // The value is the content of the string, so the apostrophe is neither doubled nor escaped.
  EXPECT_EQ(expr(a.string_lit("it's", kAt)), str("it's"));
  EXPECT_EQ(expr(a.interval_lit("1 day", kAt)), literal("{variant: \"Interval\", value: \"1 day\"}"));
  EXPECT_EQ(expr(num_lit(42)), num("42"));
  EXPECT_EQ(expr(num_lit(7)), num("7"));
  // Because the value is text, the largest 64-bit integer keeps all its digits, which it would
  // lose if it passed through a double.
  EXPECT_EQ(expr(num_lit(std::numeric_limits<std::int64_t>::max())), num("9223372036854775807"));
  // Floats use the rules tested in FloatLiteralText: 0.50 loses its trailing zero, while 2.0 keeps
  // its point and so stays distinct from the integer 2.
  EXPECT_EQ(expr(a.float_lit(0.50, kAt)), num("0.5"));
  EXPECT_EQ(expr(a.float_lit(2.0, kAt)), num("2.0"));
  EXPECT_EQ(expr(a.float_lit(0.0000000015, kAt)), num("1.5e-9"));
  EXPECT_EQ(expr(a.bool_lit(true, kAt)), literal("{variant: \"Boolean\", value: true}"));
  EXPECT_EQ(expr(a.bool_lit(false, kAt)), literal("{variant: \"Boolean\", value: false}"));
  // NULL is the one literal whose record has no value key.
  EXPECT_EQ(expr(a.null_lit(kAt)), literal("{variant: \"Null\"}"));
}

TEST_F(DocumentTest, ParametersKeepTheirIndex) {
  SqlNode* first = a.node(K::nkParameter, kAt);
  // The index is a plain field of the node, set after creation. It is written as a bare integer,
  // unlike a Number literal, whose value is quoted text.
  first->param_index = 1;
  SqlNode* second = a.node(K::nkParameter, kAt);
  second->param_index = 2;
  EXPECT_EQ(expr(list(K::nkRowConstructor, {first, second}, kAt)),
            kind("{variant: \"Row\", items: [" + kind("{variant: \"Parameter\", index: 1}") + ", " +
                 kind("{variant: \"Parameter\", index: 2}") + "]}"));
}

TEST_F(DocumentTest, EveryBinaryOperatorName) {
  // Codes 14 to 25 are BETWEEN, IN and the pattern operators, which need a right operand of
  // another shape and have tests of their own. Code 26 is inside this walk although it keeps its
  // internal name.
  for (int code = 0; code <= 31; ++code) {
    const auto op = static_cast<B>(code);
    if (code >= 14 && code <= 25) continue;  // variants of their own
    EXPECT_EQ(expr(bin(op, id("a"), num_lit(1))),
              kind("{variant: \"BinaryOp\", left: " + col("a") + ", op: \"" + normalized_binary_op(op) +
                   "\", right: " + num("1") + "}"))
        << binary_operator_name(op);
  }
  // The loop takes its expected name from normalized_binary_op, so an error in that function would
  // pass unnoticed there. These two cases fix the names as plain text: LtEq for a mapped operator,
  // opIs for one that is passed through.
  EXPECT_EQ(expr(bin(B::opLe, id("a"), id("b"))),
            kind("{variant: \"BinaryOp\", left: " + col("a") + ", op: \"LtEq\", right: " + col("b") + "}"));
  EXPECT_EQ(expr(bin(B::opIs, id("a"), id("b"))),
            kind("{variant: \"BinaryOp\", left: " + col("a") + ", op: \"opIs\", right: " + col("b") + "}"));
}

TEST_F(DocumentTest, BetweenAndInList) {
  // The right operand must be a list of two, low bound first. The negation comes from the operator
  // code and not from a flag on the node.
  EXPECT_EQ(expr(bin(B::opBetween, id("a"), list(K::nkExprList, {num_lit(1), num_lit(2)}))),
            kind("{variant: \"Between\", expr: " + col("a") + ", low: " + num("1") + ", high: " + num("2") +
                 ", negated: false}"));
  EXPECT_EQ(expr(bin(B::opNotBetween, id("a"), list(K::nkExprList, {num_lit(1), num_lit(2)}))),
            kind("{variant: \"Between\", expr: " + col("a") + ", low: " + num("1") + ", high: " + num("2") +
                 ", negated: true}"));
  // The whole right-hand list becomes the list key, even when it holds a single item.
  EXPECT_EQ(expr(bin(B::opIn, id("a"), list(K::nkExprList, {num_lit(1)}))),
            kind("{variant: \"InList\", expr: " + col("a") + ", list: [" + num("1") + "], negated: false}"));
  EXPECT_EQ(expr(bin(B::opNotIn, id("a"), list(K::nkExprList, {num_lit(1), num_lit(2)}))),
            kind("{variant: \"InList\", expr: " + col("a") + ", list: [" + num("1") + ", " + num("2") +
                 "], negated: true}"));
  // An empty list is written as [] and is no fault, in contrast to a null right operand, which
  // throws in MalformedTreesAreInternalFaults.
  EXPECT_EQ(expr(bin(B::opIn, id("a"), list(K::nkExprList, {}))),
            kind("{variant: \"InList\", expr: " + col("a") + ", list: [], negated: false}"));
}

TEST_F(DocumentTest, LikeFamily) {
  // The family and the negation expected here are the ones pattern_kind and pattern_negated give.
  // All eight operators share one Like record and differ in its kind and negated keys.
  const std::tuple<B, const char*, const char*> ops[] = {
      {B::opLike, "Like", "false"},           {B::opNotLike, "Like", "true"},   {B::opILike, "ILike", "false"},
      {B::opNotILike, "ILike", "true"},       {B::opGlob, "Glob", "false"},     {B::opNotGlob, "Glob", "true"},
      {B::opSimilarTo, "SimilarTo", "false"}, {B::opNotSimilarTo, "SimilarTo", "true"},
  };
  for (const auto& [op, family, negated] : ops) {
    EXPECT_EQ(expr(bin(op, id("a"), a.string_lit("x%", kAt))),
              kind("{variant: \"Like\", expr: " + col("a") + ", pattern: " + str("x%") + ", escape: nil, negated: " +
                   negated + ", kind: \"" + family + "\"}"))
        << family;
  }
  // An ESCAPE clause turns the right operand into a list of pattern and escape, here "x!%" and
  // "!". Without the clause the pattern stands there directly and escape is nil.
  EXPECT_EQ(expr(bin(B::opLike, id("a"), list(K::nkExprList, {a.string_lit("x!%", kAt), a.string_lit("!", kAt)}))),
            kind("{variant: \"Like\", expr: " + col("a") + ", pattern: " + str("x!%") + ", escape: " + str("!") +
                 ", negated: false, kind: \"Like\"}"));
  // A list of one holds the pattern alone.
  EXPECT_EQ(expr(bin(B::opGlob, id("a"), list(K::nkExprList, {a.string_lit("*", kAt)}))),
            kind("{variant: \"Like\", expr: " + col("a") + ", pattern: " + str("*") +
                 ", escape: nil, negated: false, kind: \"Glob\"}"));
}

TEST_F(DocumentTest, UnaryOperators) {
  // IS NULL and IS NOT NULL share one record and differ in negated, unlike NOT, minus and bitwise
  // not, which name their operator in a UnaryOp record.
  EXPECT_EQ(expr(a.unary(U::opIsNull, id("a"), Span{})),
            kind("{variant: \"IsNull\", expr: " + col("a") + ", negated: false}"));
  EXPECT_EQ(expr(a.unary(U::opIsNotNull, id("a"), Span{})),
            kind("{variant: \"IsNull\", expr: " + col("a") + ", negated: true}"));
  EXPECT_EQ(expr(a.unary(U::opNot, id("a"), Span{})),
            kind("{variant: \"UnaryOp\", op: \"Not\", operand: " + col("a") + "}"));
  EXPECT_EQ(expr(a.unary(U::opNeg, id("a"), kAt)),
            kind("{variant: \"UnaryOp\", op: \"Minus\", operand: " + col("a") + "}"));
  EXPECT_EQ(expr(a.unary(U::opBitNot, id("a"), kAt)),
            kind("{variant: \"UnaryOp\", op: \"BitNot\", operand: " + col("a") + "}"));
}

TEST_F(DocumentTest, RowsTruthPredicatesAndDistinctness) {
  EXPECT_EQ(expr(list(K::nkRowConstructor, {num_lit(1), a.string_lit("a", kAt)}, kAt)),
            kind("{variant: \"Row\", items: [" + num("1") + ", " + str("a") + "]}"));
  // The truth word is held as an identifier in whatever case it was written and is put into one
  // spelling on output, so "uNKNOWN" gives Unknown.
  const std::pair<const char*, const char*> truths[] = {
      {"TRUE", "True"}, {"false", "False"}, {"Unknown", "Unknown"}, {"uNKNOWN", "Unknown"}};
  for (const auto& [written_as, value] : truths) {
    SqlNode* p = list(K::nkTruthPredicate, {id("x"), id(written_as)}, kAt);
    // Stands for the IS NOT form. The flag sits on the node itself, since this kind has no
    // operator code to carry it.
    p->negated = true;
    EXPECT_EQ(expr(p), kind("{variant: \"TruthPredicate\", expr: " + col("x") + ", value: \"" + value +
                            "\", negated: true}"));
  }
  // The same node is written twice. The first write shows that negated starts out false; the
  // second shows the flag being read when the record is written.
  SqlNode* d = list(K::nkIsDistinctFrom, {id("a"), id("b")}, kAt);
  EXPECT_EQ(expr(d), kind("{variant: \"IsDistinctFrom\", left: " + col("a") + ", right: " + col("b") +
                          ", negated: false}"));
  d->negated = true;
  EXPECT_EQ(expr(d), kind("{variant: \"IsDistinctFrom\", left: " + col("a") + ", right: " + col("b") +
                          ", negated: true}"));
}

TEST_F(DocumentTest, CaseExpressions) {
  // Each branch is a node of its own whose condition and result are fields. A searched CASE leaves
  // the operand null and its conditions stand alone; a simple CASE compares the operand with each
  // WHEN value.
  SqlNode* when = a.node(K::nkCaseWhen, kAt);
  when->case_when() = CaseWhenFields{id("a"), num_lit(1)};
  SqlNode* searched = a.node(K::nkCase, kAt);
  searched->case_fields().branches = {when};
  // A branch is not an expression, so its record starts with when and then directly, without the
  // kind wrapper.
  const std::string branch = "{when: " + col("a") + ", then: " + num("1") + "}";
  EXPECT_EQ(expr(searched),
            kind("{variant: \"Case\", operand: nil, branches: [" + branch + "], else_expr: nil}"));

  SqlNode* second = a.node(K::nkCaseWhen, kAt);
  second->case_when() = CaseWhenFields{num_lit(2), a.null_lit(kAt)};
  SqlNode* simple = a.node(K::nkCase, kAt);
  // The three fields are operand, branches and ELSE, in that order. Branches keep their order,
  // which matters because CASE takes the first one that matches.
  simple->case_fields() = CaseFields{id("x"), {when, second}, a.string_lit("z", kAt)};
  EXPECT_EQ(expr(simple), kind("{variant: \"Case\", operand: " + col("x") + ", branches: [" + branch +
                               ", {when: " + num("2") + ", then: " + literal("{variant: \"Null\"}") +
                               "}], else_expr: " + str("z") + "}"));
  // Writing a branch on its own gives the same record as the one embedded in the CASE above.
  EXPECT_EQ(written([&](DocumentWriter& w) { return w.write_case_branch(*when); }), branch);
}

TEST_F(DocumentTest, CastsAndVectors) {
  // The first child is the value and the second the type. The type's record goes directly under
  // target_type, without a kind wrapper.
  EXPECT_EQ(expr(list(K::nkCast, {id("x"), type("integer")}, kAt)),
            kind("{variant: \"Cast\", expr: " + col("x") + ", target_type: {variant: \"Integer\"}}"));
  EXPECT_EQ(expr(list(K::nkTryCast, {id("x"), type("numeric", {num_lit(10), num_lit(2)})}, kAt)),
            kind("{variant: \"TryCast\", expr: " + col("x") +
                 ", target_type: {variant: \"Decimal\", precision: 10, scale: 2}}"));
  // Postfix casts x::a::b nest the first cast inside the second.
  SqlNode* inner = list(K::nkCast, {id("x"), type("text")}, kAt);
  EXPECT_EQ(expr(list(K::nkCast, {inner, type("int")}, kAt)),
            kind("{variant: \"Cast\", expr: " +
                 kind("{variant: \"Cast\", expr: " + col("x") + ", target_type: {variant: \"Text\"}}") +
                 ", target_type: {variant: \"Int\"}}"));
  // A refused type deep in an expression ends the whole write, and the caller gets the type's
  // message instead of a partial record. Precision 39 is one above the limit.
  EXPECT_EQ(expr(list(K::nkCast, {id("x"), type("decimal", {num_lit(39)})}, kAt)),
            "error: Parse error at line 1, col 1: DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision");

  // Vector values are written as real floating-point numbers, not as Number literals holding text,
  // so 1 shows as 1.0.
  EXPECT_EQ(expr(list(K::nkVectorLiteral, {a.float_lit(1, kAt), a.float_lit(-2.5, kAt)}, kAt)),
            kind("{variant: \"VectorLiteral\", values: [1.0, -2.5]}"));
}

TEST_F(DocumentTest, SubqueriesCarryTheStatementMapOfTheirQuery) {
  // The smallest SELECT: its one child list is the projection. The expected text below then shows
  // what absent clauses look like, [] where a clause is a list and nil where it is a single value.
  SqlNode* select = list(K::nkSelect, {list(K::nkExprList, {num_lit(1)})}, kAt);
  // Each child list is one row, hence the double brackets around the value in the expected text.
  SqlNode* values = list(K::nkValues, {list(K::nkExprList, {num_lit(2)}, kAt)}, kAt);
  const std::string select_statement =
      "{kind: {variant: \"Select\", distinct: false, distinct_on: [], projection: [{variant: \"Expr\", expr: " +
      num("1") +
      ", alias: nil}], from: [], selection: nil, group_by: nil, having: nil, windows: [], qualify: nil, "
      "set_operations: [], order_by: [], limit: nil, offset: nil, limit_with_ties: false}}";
  const std::string values_statement = "{kind: {variant: \"Values\", rows: [[" + num("2") +
                                       "]], set_operations: [], order_by: [], limit: nil, offset: nil, "
                                       "limit_with_ties: false}}";
  EXPECT_EQ(expr(list(K::nkScalarSubquery, {select}, kAt)),
            kind("{variant: \"ScalarSubquery\", subquery: " + select_statement + "}"));
  // The tested expression comes first and the query second; the query may be VALUES as well as
  // SELECT.
  EXPECT_EQ(expr(list(K::nkInSubquery, {id("a"), values})),
            kind("{variant: \"InSubquery\", expr: " + col("a") + ", subquery: " + values_statement +
                 ", negated: false}"));
  // Has the query as its only child and the same statement record as a scalar subquery, but adds a
  // negated flag that is false unless set on the node.
  EXPECT_EQ(expr(list(K::nkExists, {select}, kAt)),
            kind("{variant: \"Exists\", subquery: " + select_statement + ", negated: false}"));
  // The comparison operator is stored as an identifier holding its internal name, so it goes
  // through the lookup by text: "opLe" becomes LtEq.
  EXPECT_EQ(expr(list(K::nkQuantified, {id("a"), id("opLe"), values}, kAt)),
            kind("{variant: \"Quantified\", expr: " + col("a") +
                 ", op: \"LtEq\", quantifier: \"Any\", subquery: " + values_statement + "}"));
  // A query node of another kind fails, and the failure inside a deeper
  // expression ends the whole write.
  EXPECT_EQ(expr(bin(B::opAnd, id("b"), list(K::nkExists, {a.node(K::nkWithClause, kAt)}, kAt))),
            "error: unsupported statement node for MessagePack: nkWithClause");
}

TEST_F(DocumentTest, KindsWithoutAnExpressionFormNameTheirFirstIdentifier) {
  // This fallback record has a column key but no table key, which sets it apart from a real column
  // reference.
  EXPECT_EQ(expr(list(K::nkQualifiedStar, {id("t")}, kAt)), "{kind: {variant: \"ColumnRef\", column: \"t\"}}");
  // The search goes down through nested lists, and a string literal counts as a name as much as an
  // identifier does.
  EXPECT_EQ(expr(list(K::nkExprList, {list(K::nkExprList, {a.string_lit("s", kAt)})}, kAt)),
            "{kind: {variant: \"ColumnRef\", column: \"s\"}}");
  // When no name is found the column is empty, and the write still succeeds.
  EXPECT_EQ(expr(list(K::nkPartitionByClause, {}, kAt)), "{kind: {variant: \"ColumnRef\", column: \"\"}}");
}

TEST_F(DocumentTest, AliasWrappersAreTransparent) {
  // Differs from the spans of both aliases, so the expected text proves that the innermost
  // expression supplies the position.
  const Span own{{2, 3}, {2, 4}};
  SqlNode* inner = id("a", own);
  EXPECT_EQ(expr(alias(alias(inner, "x", {{1, 1}, {1, 9}}), "y", {{1, 1}, {1, 20}}), true),
            "{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: {start: {line: 2, column: 3}, end: "
            "{line: 2, column: 4}}}");
  // An alias around nothing is as absent as a null pointer.
  EXPECT_EQ(expr(alias(nullptr, "x")), "nil");
}

TEST_F(DocumentTest, SpansOfTheWrittenNodes) {
  // The sum covers columns 1 to 5 and each operand keeps a span of its own, so a span taken from
  // the wrong node would show. Spans come after the kind in a record, so the operands' spans
  // appear inside the outer kind.
  SqlNode* sum = a.binary(B::opAdd, id("a", {{1, 1}, {1, 1}}), num_lit(1), {{1, 1}, {1, 5}});
  EXPECT_EQ(expr(sum, true),
            "{kind: {variant: \"BinaryOp\", left: {kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: "
            "{start: {line: 1, column: 1}, end: {line: 1, column: 1}}}, op: \"Add\", right: {kind: {variant: "
            "\"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: {start: {line: 1, column: 1}, end: "
            "{line: 1, column: 1}}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 5}}}");
}

// ---------------------------------------------------------------- function calls

class FunctionCallTest : public DocumentTest {
 protected:
  // The function name is the first child, followed by the arguments and then any trailing clauses.
  // The writer decides by position and kind which of the rest are clauses.
  SqlNode* call(const std::string& name, std::vector<SqlNode*> rest) {
    rest.insert(rest.begin(), id(name));
    return list(K::nkFunctionCall, std::move(rest), kAt);
  }
  // The form for calls without ORDER BY, WITHIN GROUP or FILTER: those three keys are left out
  // altogether, not written as empty.
  static std::string short_call(const std::string& name, const std::string& args, const std::string& flags,
                                const std::string& over) {
    return kind("{variant: \"FunctionCall\", name: \"" + name + "\", args: [" + args + "], " + flags +
                ", over: " + over + "}");
  }
  // One of those three clauses is enough to bring in all three keys, the unused ones as [] or nil.
  // distinct and star are fixed at false because the calls tested with this form set neither.
  static std::string long_call(const std::string& name, const std::string& args, const std::string& order_by,
                               const std::string& within, const std::string& filter, const std::string& over) {
    return kind("{variant: \"FunctionCall\", name: \"" + name + "\", args: [" + args +
                "], distinct: false, star: false, order_by: [" + order_by + "], within_group: [" + within +
                "], filter: " + filter + ", over: " + over + "}");
  }
  // nil means that the direction or null placement was not written, which is different from an
  // explicit false.
  static std::string item(const std::string& expr_text, const std::string& asc = "nil",
                          const std::string& nulls_first = "nil") {
    return "{expr: " + expr_text + ", asc: " + asc + ", nulls_first: " + nulls_first + "}";
  }
  static constexpr const char* kPlain = "distinct: false, star: false";
};

TEST_F(FunctionCallTest, ArgumentsStarAndDistinct) {
  SqlNode* count_star = call("COUNT", {a.star(kAt)});
  // With this flag set the star child is not listed as an argument: args stays empty and the flag
  // alone stands for it. The function name keeps its written case.
  count_star->star = true;
  EXPECT_EQ(expr(count_star), short_call("COUNT", "", "distinct: false, star: true", "nil"));
  SqlNode* count_distinct = call("count", {id("x")});
  count_distinct->distinct = true;
  EXPECT_EQ(expr(count_distinct), short_call("count", col("x"), "distinct: true, star: false", "nil"));
  EXPECT_EQ(expr(call("now", {})), short_call("now", "", kPlain, "nil"));
  // A null argument is written as nil and holds its place, so b is still the third argument.
  EXPECT_EQ(expr(call("f", {num_lit(1), nullptr, id("b")})),
            short_call("f", num("1") + ", nil, " + col("b"), kPlain, "nil"));
  // count(t.*): the qualified star falls back to the name it holds.
  EXPECT_EQ(expr(call("count", {list(K::nkQualifiedStar, {id("t")}, kAt)})),
            short_call("count", "{kind: {variant: \"ColumnRef\", column: \"t\"}}", kPlain, "nil"));
}

TEST_F(FunctionCallTest, TrailingClauses) {
  // An OVER with empty parentheses still yields a window record. Only a call without OVER has nil
  // there.
  const std::string empty_window = "{base: nil, partition_by: [], order_by: [], frame: nil}";
  const std::string window_w = "{base: \"w\", partition_by: [], order_by: [], frame: nil}";

  // OVER alone keeps the short form.
  EXPECT_EQ(expr(call("f", {id("x"), list(K::nkWindowSpec, {id("w")})})),
            short_call("f", col("x"), kPlain, window_w));
  EXPECT_EQ(expr(call("f", {list(K::nkWindowSpec, {})})), short_call("f", "", kPlain, empty_window));

  // The filter clause holds its condition as its single child, and the record contains that
  // condition directly.
  SqlNode* filter = list(K::nkAggFilterClause, {id("y")});
  EXPECT_EQ(expr(call("f", {id("x"), filter})), long_call("f", col("x"), "", "", col("y"), "nil"));
  // Filter and window are both recognised at the end of the same call, and adding OVER to a
  // filtered call keeps the long form.
  EXPECT_EQ(expr(call("f", {id("x"), filter, list(K::nkWindowSpec, {id("w")})})),
            long_call("f", col("x"), "", "", col("y"), window_w));

  SqlNode* desc = alias(id("z"), "DESC");
  // Marks descending order, written as asc: false. The other item, v, is a bare identifier with
  // nothing set, so both of its flags come out nil.
  desc->ascending = 0;
  // The ORDER BY clause is taken off the end, which leaves x and the separator as the arguments.
  EXPECT_EQ(expr(call("string_agg", {id("x"), a.string_lit(",", kAt), list(K::nkOrderByClause, {desc, id("v")})})),
            long_call("string_agg", col("x") + ", " + str(","), item(col("z"), "false") + ", " + item(col("v")), "",
                      "nil", "nil"));
  // WITHIN GROUP fills its own key with the same item records as ORDER BY; order_by stays empty,
  // so the two can be told apart.
  EXPECT_EQ(expr(call("percentile_cont", {a.float_lit(0.5, kAt), list(K::nkWithinGroupClause, {id("v")})})),
            long_call("percentile_cont", num("0.5"), "", item(col("v")), "nil", "nil"));

  // Of two clauses of one kind at the end, the earlier one counts.
  EXPECT_EQ(expr(call("f", {id("x"), list(K::nkAggFilterClause, {id("first")}),
                            list(K::nkAggFilterClause, {id("second")})})),
            long_call("f", col("x"), "", "", col("first"), "nil"));
  // A clause before an argument is an argument.
  EXPECT_EQ(expr(call("f", {list(K::nkWindowSpec, {id("w")}), id("x")})),
            short_call("f", "{kind: {variant: \"ColumnRef\", column: \"w\"}}, " + col("x"), kPlain, "nil"));
}

// ---------------------------------------------------------------- deep trees

TEST_F(DocumentTest, MillionDeepLeftChainIsWrittenWithoutRecursion) {
  // x + x + ... + x: each level's record is its prefix, the left operand,
  // and a tail (op, right operand, span); derived from a chain of one.
  auto chain = [&](int depth) {
    // The leaf doubles as the chain of depth 0, and each round puts the tree so far on the left.
    // All levels have the same operator, right operand and span, so they all add the same bytes.
    SqlNode* node = id("x");
    for (int i = 0; i < depth; ++i) node = a.binary(B::opAdd, node, id("x"), kAt);
    return node;
  };
  // Returns the raw bytes, so the deep result is compared without decoding a million nested
  // records.
  auto bytes = [&](const SqlNode* node) {
    BufferSink sink;
    DocumentWriter writer(sink);
    EXPECT_TRUE(writer.write_expr(node).has_value());
    return std::string(sink.buffer());
  };
  const std::string leaf = bytes(id("x"));
  const std::string one = bytes(chain(1));
  // The first occurrence of the leaf is the left operand; the equal bytes of the right operand
  // come later and end up in the tail. One level is thus prefix, leaf, tail.
  const std::size_t prefix_size = one.find(leaf);
  // Fatal, because without the leaf's position the two cuts below would produce meaningless
  // pieces.
  ASSERT_NE(prefix_size, std::string::npos);
  const std::string prefix = one.substr(0, prefix_size);
  const std::string tail = one.substr(prefix_size + leaf.size());
  // Checks a chain of two as readable text, so the comparison by bytes rests on a record whose
  // shape has been confirmed.
  ASSERT_EQ(testing::msgpack_text(bytes(chain(2)), false),
            kind("{variant: \"BinaryOp\", left: " +
                 kind("{variant: \"BinaryOp\", left: " + col("x") + ", op: \"Add\", right: " + col("x") + "}") +
                 ", op: \"Add\", right: " + col("x") + "}"));

  // At depth 2 the bytes are prefix, prefix, leaf, tail, tail. This extends to any depth because
  // MessagePack maps start with their number of entries and not a byte length, so the prefix
  // doesn't change as the content grows. A writer that used a stack frame per level would risk
  // exhausting the stack at this depth.
  constexpr int kDepth = 1'000'000;
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += prefix;
  expected += leaf;
  for (int i = 0; i < kDepth; ++i) expected += tail;
  // Compares inside EXPECT_TRUE so that a mismatch reports just false; EXPECT_EQ would try to
  // print both very large strings.
  EXPECT_TRUE(bytes(chain(kDepth)) == expected);
}

TEST_F(DocumentTest, DeepRightChainAndPostfixChains) {
  constexpr int kDepth = 200'000;
  SqlNode* right = id("x");
  // Here the nesting is on the right, so the writer has to go deep after it has already written
  // the left operand and the operator of each level.
  for (int i = 0; i < kDepth; ++i) right = bin(B::opStringConcat, id("y"), right);
  SqlNode* casts = id("x");
  // Each round adds a cast and a null test around it, so this tree is 400,000 nodes deep and mixes
  // two kinds of parent.
  for (int i = 0; i < kDepth; ++i) {
    casts = a.unary(U::opIsNull, list(K::nkCast, {casts, type("text")}, kAt), Span{});
  }
  const SqlNode* roots[] = {right, casts};
  for (const SqlNode* root : roots) {
    BufferSink sink;
    DocumentWriter writer(sink);
    ASSERT_TRUE(writer.write_expr(root).has_value());
    // A lower bound, not a check of content: more than 40 bytes per round, or 8,000,000 in total,
    // shows that the writer went through the chain and did not stop early.
    EXPECT_GT(sink.buffer().size(), static_cast<std::size_t>(kDepth) * 40);
  }
}

TEST_F(DocumentTest, MalformedTreesAreInternalFaults) {
  BufferSink sink;
  DocumentWriter writer(sink);
  // A tree whose shape breaks the rules of its kind throws, whereas input the writer refuses comes
  // back as an error value. Here BETWEEN has just one of its two bounds.
  EXPECT_THROW((void)writer.write_expr(bin(B::opBetween, id("a"), list(K::nkExprList, {num_lit(1)}))),
               InternalFault);
  EXPECT_THROW((void)writer.write_expr(bin(B::opIn, id("a"), nullptr)), InternalFault);
  // A cast needs two children, and the type is absent here.
  EXPECT_THROW((void)writer.write_expr(list(K::nkCast, {id("a")}, kAt)), InternalFault);
  // A call needs at least its name as the first child.
  EXPECT_THROW((void)writer.write_expr(list(K::nkFunctionCall, {}, kAt)), InternalFault);
  // A frame doesn't get the ColumnRef fallback that other kinds without an expression form
  // receive; passing one as an expression is a fault.
  EXPECT_THROW((void)writer.write_expr(frame(FrameUnit::Rows, nullptr, nullptr)), InternalFault);
}

// ---------------------------------------------------------------- data types

TEST_F(DocumentTest, DataTypeRecords) {
  struct Case {
    SqlNode* type;
    const char* expected;
  };
  // A minus sign applied to 3. As a DECIMAL precision it counts as out of range and is refused
  // like a plain number that doesn't fit.
  SqlNode* unary_minus = a.unary(U::opNeg, num_lit(3), kAt);
  // Lengths of text and timestamp types are dropped. DECIMAL defaults to precision 38 and scale 0,
  // and a single parameter sets the precision. STRUCT takes its parameters in pairs and ignores a
  // name without a type. VECTOR without parameters has dimension 0 and metric nil; its metric may
  // be an identifier or a string, and an unknown one keeps its spelling. Both ends of the
  // dimension range, 0 and 4294967295, are accepted.
  const Case cases[] = {
      {type("integer"), "{variant: \"Integer\"}"},
      {type("INT"), "{variant: \"Int\"}"},
      {type("SmallInt"), "{variant: \"Int\"}"},
      {type("real"), "{variant: \"Float\"}"},
      {type("double"), "{variant: \"Double\"}"},
      {type("varchar", {num_lit(20)}), "{variant: \"Text\"}"},
      {type("char", {num_lit(3)}), "{variant: \"Text\"}"},
      {type("TIMESTAMP", {num_lit(3)}), "{variant: \"Timestamp\"}"},
      {type("jsonb"), "{variant: \"Json\"}"},
      {type("bool"), "{variant: \"Bool\"}"},
      {type("Boolean"), "{variant: \"Boolean\"}"},
      {type("Point"), "{variant: \"Point\"}"},
      {type("DECIMAL"), "{variant: \"Decimal\", precision: 38, scale: 0}"},
      {type("DECIMAL", {num_lit(10)}), "{variant: \"Decimal\", precision: 10, scale: 0}"},
      {type("NUMERIC", {num_lit(10), num_lit(2)}), "{variant: \"Decimal\", precision: 10, scale: 2}"},
      {type("decimal", {num_lit(38), num_lit(38)}), "{variant: \"Decimal\", precision: 38, scale: 38}"},
      {type("decimal", {num_lit(1), num_lit(0)}), "{variant: \"Decimal\", precision: 1, scale: 0}"},
      {type("ARRAY", {type("INT")}), "{variant: \"Array\", element: {variant: \"Int\"}}"},
      {type("list", {type("TEXT")}), "{variant: \"Array\", element: {variant: \"Text\"}}"},
      {type("ARRAY", {type("ARRAY", {type("INT")})}),
       "{variant: \"Array\", element: {variant: \"Array\", element: {variant: \"Int\"}}}"},
      {type("MAP", {type("TEXT"), type("BIGINT")}),
       "{variant: \"Map\", key: {variant: \"Text\"}, value: {variant: \"BigInt\"}}"},
      {type("STRUCT", {id("a"), type("INT"), id("B"), type("TEXT")}),
       "{variant: \"Struct\", fields: [{name: \"a\", data_type: {variant: \"Int\"}}, {name: \"B\", data_type: "
       "{variant: \"Text\"}}]}"},
      {type("struct"), "{variant: \"Struct\", fields: []}"},
      {type("STRUCT", {num_lit(5)}), "{variant: \"Struct\", fields: []}"},
      {type("STRUCT", {id("a"), type("INT"), id("dangling")}),
       "{variant: \"Struct\", fields: [{name: \"a\", data_type: {variant: \"Int\"}}]}"},
      {type("ARRAY", {num_lit(3)}), "{variant: \"Array\", element: {variant: \"\"}}"},
      // A parameter in parentheses may be any expression; one without a name
      // is written as the empty word, as a number is.
      {type("LIST", {a.unary(U::opNeg, id("x"), kAt)}), "{variant: \"Array\", element: {variant: \"\"}}"},
      {type("VECTOR", {num_lit(3), bin(B::opEq, num_lit(0), num_lit(96))}),
       "{variant: \"Vector\", dimension: 3, metric: \"\"}"},
      {type("STRUCT", {a.unary(U::opNeg, id("x"), kAt), type("INT")}),
       "{variant: \"Struct\", fields: [{name: \"\", data_type: {variant: \"Int\"}}]}"},
      {type("VECTOR"), "{variant: \"Vector\", dimension: 0, metric: nil}"},
      {type("vector", {num_lit(3)}), "{variant: \"Vector\", dimension: 3, metric: nil}"},
      {type("VECTOR", {num_lit(128), id("cosine")}), "{variant: \"Vector\", dimension: 128, metric: \"Cosine\"}"},
      {type("VECTOR", {num_lit(128), a.string_lit("COSINE", kAt)}),
       "{variant: \"Vector\", dimension: 128, metric: \"Cosine\"}"},
      {type("VECTOR", {num_lit(4), id("l2")}), "{variant: \"Vector\", dimension: 4, metric: \"L2\"}"},
      {type("VECTOR", {num_lit(4), id("INNER")}), "{variant: \"Vector\", dimension: 4, metric: \"Inner\"}"},
      {type("VECTOR", {num_lit(4), id("dot")}), "{variant: \"Vector\", dimension: 4, metric: \"dot\"}"},
      {type("VECTOR", {num_lit(4294967295)}), "{variant: \"Vector\", dimension: 4294967295, metric: nil}"},
      {type("VECTOR", {num_lit(0)}), "{variant: \"Vector\", dimension: 0, metric: nil}"},
      {type("ARRAY", {type("VECTOR", {num_lit(2), id("Cosine")})}),
       "{variant: \"Array\", element: {variant: \"Vector\", dimension: 2, metric: \"Cosine\"}}"},
      {type("DECIMAL", {unary_minus}),
       "error: Parse error at line 1, col 1: DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision"},
  };
  // Refusals and records arrive in the same string, so one comparison serves both kinds of row.
  for (const Case& c : cases) EXPECT_EQ(data_type(c.type), c.expected) << c.expected;
}

TEST_F(DocumentTest, TypeParametersOutOfRangeAreRefused) {
  // One message covers each way a precision or scale can be wrong: out of range, negative,
  // fractional or not a number.
  const std::string decimal = "error: Parse error at line 1, col 1: DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision";
  const std::string vector = "error: Parse error at line 1, col 1: VECTOR dimension must be an integer from 0 to 4294967295";
  struct Case {
    SqlNode* type;
    std::string expected;
  };
  // DECIMAL(10, 11) fails since the scale exceeds the precision, though 11 is within 38. For
  // VECTOR, 4294967296 and 4294967297 would wrap to 0 and 1 if cut to 32 bits, and both are valid
  // dimensions, so the range has to be checked before narrowing. The last row shows that a bad
  // type inside a container refuses the whole type.
  const Case cases[] = {
      {type("DECIMAL", {num_lit(0)}), decimal},
      {type("DECIMAL", {num_lit(39)}), decimal},
      {type("decimal", {num_lit(10), num_lit(11)}), decimal},
      {type("NUMERIC", {num_lit(10), num_lit(39)}), decimal},
      {type("DECIMAL", {a.unary(U::opNeg, num_lit(5), kAt)}), decimal},
      {type("DECIMAL", {num_lit(10), a.unary(U::opNeg, num_lit(1), kAt)}), decimal},
      {type("DECIMAL", {a.unary(U::opNeg, num_lit(5), kAt), num_lit(2)}), decimal},
      {type("DECIMAL", {num_lit(10), id("x")}), decimal},
      {type("DECIMAL", {a.float_lit(2.5, kAt)}), decimal},
      {type("VECTOR", {num_lit(4294967296)}), vector},
      {type("VECTOR", {num_lit(4294967297)}), vector},
      {type("VECTOR", {a.unary(U::opNeg, num_lit(1), kAt)}), vector},
      {type("VECTOR", {a.float_lit(2.5, kAt)}), vector},
      {type("MAP", {type("TEXT"), type("decimal", {num_lit(40)})}), decimal},
  };
  // Many rows expect the same message, so a failure is labelled with a dump of the type tree
  // instead of the expected text.
  for (const Case& c : cases) EXPECT_EQ(data_type(c.type), c.expected) << testing::dump(c.type);
}

// The grammar lets a container word through bare, or with too few types in
// parentheses: the text is refused at the word, never taken for a defect.
TEST_F(DocumentTest, ContainersWithoutTheirTypesAreRefused) {
  // The message names the word that was written, in capitals: a bare "list" is reported as LIST
  // even though its record would say Array.
  const std::string element = "error: Parse error at line 1, col 1: ARRAY requires an element type in angle brackets";
  const std::string map = "error: Parse error at line 1, col 1: MAP requires a key and a value type in angle brackets";
  struct Case {
    SqlNode* type;
    std::string expected;
  };
  // MAP needs two types, so having one is refused just like having none. Inside ARRAY, a bare
  // container word is refused with its own message, so ARRAY(map) complains about MAP.
  const Case cases[] = {
      {type("ARRAY"), element},
      {type("list"), "error: Parse error at line 1, col 1: LIST requires an element type in angle brackets"},
      {type("MAP"), map},
      {type("MAP", {type("INT")}), map},
      // ARRAY(map): the element is the bare word, a name without children.
      {type("ARRAY", {id("map")}), map},
      {type("ARRAY", {id("Array")}), element},
  };
  for (const Case& c : cases) EXPECT_EQ(data_type(c.type), c.expected) << testing::dump(c.type);
}

// ---------------------------------------------------------------- ORDER BY, windows, frames

TEST_F(DocumentTest, OrderByItems) {
  // Spans are on here, because an item has a span of its own beside that of its expression and the
  // two can differ.
  auto item_text = [&](const SqlNode* item) {
    return written([&](DocumentWriter& w) { return w.write_order_by_expr(*item); }, true);
  };
  const std::string a_at = "{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: {start: {line: 1, "
                           "column: 1}, end: {line: 1, column: 1}}}";
  // The position of the ASC or DESC wrapper, columns 3 to 6; it is used for both directions below.
  const std::string at_desc = "{start: {line: 1, column: 3}, end: {line: 1, column: 6}}";
  const std::string at_a = "{start: {line: 1, column: 1}, end: {line: 1, column: 1}}";

  // Without a wrapper the item takes the span of its expression.
  EXPECT_EQ(item_text(id("a")), "{expr: " + a_at + ", asc: nil, nulls_first: nil, span: " + at_a + "}");
  // With a wrapper the item takes the wrapper's span, while the expression inside keeps column 1.
  // The wrapper's name is not written; the direction comes from the ascending field.
  SqlNode* desc = alias(id("a"), "DESC", {{1, 3}, {1, 6}});
  desc->ascending = 0;
  EXPECT_EQ(item_text(desc), "{expr: " + a_at + ", asc: false, nulls_first: nil, span: " + at_desc + "}");
  // The flags have three states: unset gives nil, 0 gives false and 1 gives true. Null placement
  // is read from the item itself, so it works without an ASC or DESC wrapper.
  SqlNode* nulls_last = id("a");
  nulls_last->nulls_first = 0;
  EXPECT_EQ(item_text(nulls_last), "{expr: " + a_at + ", asc: nil, nulls_first: false, span: " + at_a + "}");
  SqlNode* asc_first = alias(id("a"), "ASC", {{1, 3}, {1, 6}});
  asc_first->ascending = 1;
  asc_first->nulls_first = 1;
  EXPECT_EQ(item_text(asc_first), "{expr: " + a_at + ", asc: true, nulls_first: true, span: " + at_desc + "}");
}

TEST_F(DocumentTest, WindowSpecifications) {
  // The window must not be null, as the writer takes it by reference.
  auto window_text = [&](const SqlNode* window) {
    return written([&](DocumentWriter& w) { return w.write_window_spec(*window); });
  };
  // An identifier directly inside the specification is the name of the base window.
  EXPECT_EQ(window_text(list(K::nkWindowSpec, {id("w")})),
            "{base: \"w\", partition_by: [], order_by: [], frame: nil}");
  // An empty base name stays an empty string, while the next case, with no identifier, gives nil.
  EXPECT_EQ(window_text(list(K::nkWindowSpec, {id("")})), "{base: \"\", partition_by: [], order_by: [], frame: nil}");
  EXPECT_EQ(window_text(list(K::nkWindowSpec, {})), "{base: nil, partition_by: [], order_by: [], frame: nil}");
  EXPECT_EQ(window_text(list(K::nkWindowSpec, {id("w"), list(K::nkOrderByClause, {id("x")})})),
            "{base: \"w\", partition_by: [], order_by: [{expr: " + col("x") +
                ", asc: nil, nulls_first: nil}], frame: nil}");

  SqlNode* rows = frame(FrameUnit::Rows, bound(FrameBoundKind::UnboundedPreceding), bound(FrameBoundKind::CurrentRow));
  // The frame is placed before ORDER BY on purpose: children are recognised by kind and the record
  // has a fixed key order, so their order in the tree doesn't matter.
  SqlNode* full = list(K::nkWindowSpec, {list(K::nkPartitionByClause, {id("p"), id("q")}), rows,
                                         list(K::nkOrderByClause, {id("x"), id("y")})});
  EXPECT_EQ(window_text(full), "{base: nil, partition_by: [" + col("p") + ", " + col("q") + "], order_by: [{expr: " +
                                 col("x") + ", asc: nil, nulls_first: nil}, {expr: " + col("y") +
                                 ", asc: nil, nulls_first: nil}], frame: {units: \"Rows\", start_bound: {variant: "
                                 "\"UnboundedPreceding\"}, end_bound: {variant: \"CurrentRow\"}}}");
  // The last child of each kind counts; other kinds are ignored.
  EXPECT_EQ(window_text(list(K::nkWindowSpec, {id("v"), num_lit(1), id("w"), list(K::nkPartitionByClause, {id("a")}),
                                             list(K::nkPartitionByClause, {id("b")})})),
            "{base: \"w\", partition_by: [" + col("b") + "], order_by: [], frame: nil}");
}

TEST_F(DocumentTest, WindowFrames) {
  auto frame_text = [&](const SqlNode* f) {
    // Writing a frame returns nothing to check, so the lambda adds an empty success result to fit
    // what written expects.
    return written([&](DocumentWriter& w) {
      w.write_window_frame(*f);
      return Parsed<void>{};
    });
  };
  // Unbounded and current-row bounds have no value key, not even a nil one.
  EXPECT_EQ(frame_text(frame(FrameUnit::Rows, bound(FrameBoundKind::UnboundedPreceding),
                             bound(FrameBoundKind::CurrentRow))),
            "{units: \"Rows\", start_bound: {variant: \"UnboundedPreceding\"}, end_bound: {variant: \"CurrentRow\"}}");
  EXPECT_EQ(frame_text(frame(FrameUnit::Range, bound(FrameBoundKind::Preceding, 3),
                             bound(FrameBoundKind::Following, 2))),
            "{units: \"Range\", start_bound: {variant: \"Preceding\", value: 3}, end_bound: {variant: \"Following\", "
            "value: 2}}");
  EXPECT_EQ(frame_text(frame(FrameUnit::Rows, bound(FrameBoundKind::CurrentRow),
                             bound(FrameBoundKind::UnboundedFollowing))),
            "{units: \"Rows\", start_bound: {variant: \"CurrentRow\"}, end_bound: {variant: \"UnboundedFollowing\"}}");
  // Values outside the enums fall back: unit 9 is written as Range, and bound kind 7 as Following
  // with its offset 5. The other bound shows that offsets are unsigned and keep the full 64-bit
  // range.
  EXPECT_EQ(frame_text(frame(static_cast<FrameUnit>(9), bound(static_cast<FrameBoundKind>(7), 5),
                             bound(FrameBoundKind::Preceding, std::numeric_limits<std::uint64_t>::max()))),
            "{units: \"Range\", start_bound: {variant: \"Following\", value: 5}, end_bound: {variant: \"Preceding\", "
            "value: 18446744073709551615}}");
}

TEST_F(DocumentTest, WindowsInsideCallsInsideWindows) {
  // f(x) OVER (PARTITION BY g(y) OVER w ORDER BY h(z) FILTER (WHERE q))
  SqlNode* g = list(K::nkFunctionCall, {id("g"), id("y"), list(K::nkWindowSpec, {id("w")})}, kAt);
  // Its filter asks for the long form, whose over key is nil because this call has no window.
  SqlNode* h = list(K::nkFunctionCall, {id("h"), id("z"), list(K::nkAggFilterClause, {id("q")})}, kAt);
  SqlNode* over = list(K::nkWindowSpec, {list(K::nkPartitionByClause, {g}), list(K::nkOrderByClause, {h})});
  SqlNode* f = list(K::nkFunctionCall, {id("f"), id("x"), over}, kAt);
  // Each call picks its form from its own trailing clauses: f stays short although h, nested in
  // its window, is long. The writer must therefore keep this choice separately for each call it
  // has open.
  EXPECT_EQ(expr(f),
            kind("{variant: \"FunctionCall\", name: \"f\", args: [" + col("x") +
                 "], distinct: false, star: false, over: {base: nil, partition_by: [" +
                 kind("{variant: \"FunctionCall\", name: \"g\", args: [" + col("y") +
                      "], distinct: false, star: false, over: {base: \"w\", partition_by: [], order_by: [], frame: "
                      "nil}}") +
                 "], order_by: [{expr: " +
                 kind("{variant: \"FunctionCall\", name: \"h\", args: [" + col("z") +
                      "], distinct: false, star: false, order_by: [], within_group: [], filter: " + col("q") +
                      ", over: nil}") +
                 ", asc: nil, nulls_first: nil}], frame: nil}}"));
}

// ---------------------------------------------------------------- GROUP BY items

TEST_F(DocumentTest, GroupByItems) {
  auto item_text = [&](const SqlNode* item) {
    return written([&](DocumentWriter& w) { return w.write_group_by_item(*item); });
  };
  // A plain expression is wrapped in an Expr item, so each GROUP BY item has a variant at its top
  // level.
  EXPECT_EQ(item_text(id("a")), "{variant: \"Expr\", expr: " + col("a") + "}");
  EXPECT_EQ(item_text(list(K::nkRollup, {id("a"), id("b")}, kAt)),
            "{variant: \"Rollup\", exprs: [" + col("a") + ", " + col("b") + "]}");
  EXPECT_EQ(item_text(list(K::nkCube, {id("a")}, kAt)), "{variant: \"Cube\", exprs: [" + col("a") + "]}");
  // Each set becomes a list of its own inside sets, in the order written. The empty set, which
  // groups all rows together, is kept as [].
  EXPECT_EQ(item_text(list(K::nkGroupingSets, {list(K::nkGroupingSet, {id("a"), id("b")}),
                                               list(K::nkGroupingSet, {id("a")}), list(K::nkGroupingSet, {})})),
            "{variant: \"GroupingSets\", sets: [[" + col("a") + ", " + col("b") + "], [" + col("a") + "], []]}");
  EXPECT_EQ(item_text(list(K::nkGroupingSets, {list(K::nkGroupingSet, {})})),
            "{variant: \"GroupingSets\", sets: [[]]}");
  // A parenthesised pair outside GROUPING SETS is an ordinary row expression and not a grouping
  // set.
  EXPECT_EQ(item_text(list(K::nkRowConstructor, {id("a"), id("b")}, kAt)),
            "{variant: \"Expr\", expr: " + kind("{variant: \"Row\", items: [" + col("a") + ", " + col("b") + "]}") +
                "}");
  // The name grouping gets no special treatment and is written like any other call.
  EXPECT_EQ(item_text(list(K::nkFunctionCall, {id("grouping"), id("a")}, kAt)),
            "{variant: \"Expr\", expr: " +
                kind("{variant: \"FunctionCall\", name: \"grouping\", args: [" + col("a") +
                     "], distinct: false, star: false, over: nil}") +
                "}");
  // The refusal of a type passes up through the cast and the ROLLUP list, so the caller gets the
  // message and not a shortened list. A precision of 0 is just below the allowed range.
  EXPECT_EQ(item_text(list(K::nkRollup, {list(K::nkCast, {id("a"), type("decimal", {num_lit(0)})}, kAt)}, kAt)),
            "error: Parse error at line 1, col 1: DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision");
}

}  // namespace
}  // namespace quivel_parser
