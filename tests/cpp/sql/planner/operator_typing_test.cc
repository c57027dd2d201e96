/*
 * These tests pin down how the planner types binary operators: which pairs of operand types are
 * accepted, what type results, and the exact error text otherwise. Most tests list SQL expressions
 * with an expected string; expect_outcomes types each through the Operators fixture, which puts
 * the tables t and w in scope, and compares the resulting type name or message. Others call the
 * static checks of TypeChecker directly, for operand types or positions that are awkward to reach
 * from SQL. The last group covers constant folding of bit operations over integer literals, the
 * refusal of row operands, and the order and position of errors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plan_samples.h"
#include "sql/planner/type_checker.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using ast::BinaryOp;
using samples::span_of;
using typing::column_of;
using typing::Typing;

// w: a column of every type the operator rules tell apart, typed beside t.
catalog::TableMetadata table_w() {
  // Several columns differ in a single property so that a test can isolate it: v3 and v3c in the
  // metric, v3 and v4 in the dimension, ai and atx in the element type, mit and mii in the value
  // type, sf and sg in the field name. The decimals are chosen for the precision arithmetic in
  // DecimalRule, so changing one shifts the expected numbers there.
  return catalog::TableMetadata::create(
      "w", {column_of("p", RT::Boolean{}),
            column_of("bi", RT::BigInt{}),
            column_of("fl", RT::Float{}),
            column_of("dt", RT::Date{}),
            column_of("ts", RT::Timestamp{}),
            column_of("tm", RT::Time{}),
            column_of("iv", RT::Interval{}),
            column_of("d51", RT::Decimal{5, 1}),
            column_of("d52", RT::Decimal{5, 2}),
            column_of("d3010", RT::Decimal{30, 10}),
            column_of("d2005", RT::Decimal{20, 5}),
            column_of("d3810", RT::Decimal{38, 10}),
            column_of("d380", RT::Decimal{38, 0}),
            column_of("v3", RT::Vector{3, ast::VectorMetric::L2}),
            column_of("v3c", RT::Vector{3, ast::VectorMetric::Cosine}),
            column_of("v4", RT::Vector{4, ast::VectorMetric::L2}),
            column_of("ai", RT::array(RT::Integer{})),
            column_of("atx", RT::array(RT::Text{})),
            column_of("bl", RT::Blob{}),
            column_of("js", RT::Json{}),
            column_of("mit", RT::map(RT::Integer{}, RT::Text{})),
            column_of("mii", RT::map(RT::Integer{}, RT::Integer{})),
            column_of("sf", RT::Struct{{{"f", RT::Integer{}}}}),
            column_of("sg", RT::Struct{{{"g", RT::Integer{}}}})});
}

// t and w in scope; the result is either the type (to_string) or the full
// error message.
struct Operators {
  Typing t;
  // The cases name columns without a table, so a column added to w needs a name that t does not
  // already use. From t they take a and b (INTEGER), s (TEXT), x (DOUBLE) and d (DECIMAL(10,2)).
  Operators() { t.scopes.push_back(ScopedTable::create(table_w(), 5)); }

  // Folds success and failure into one string, which lets a single table hold both kinds of case.
  // A case that expects a type therefore fails with the full error message in the output when the
  // expression is refused.
  std::string outcome(std::string_view expr) {
    auto e = t.type(expr);
    return e ? e->resolved_type.to_string() : e.error().message();
  }
};

using typing::at_text;
using typing::expand;

// Builds the mismatch message used by comparisons, AND, OR and ||. The {at} mark stays in the text
// because the position depends on the expression, which is not known here; expand receives both
// later.
std::string t001(std::string_view expected, std::string_view found) {
  return "error[QUIVEL-T001]: type mismatch at {at}: expected " + std::string(expected) + ", found " +
         std::string(found);
}

// The op argument is a category word such as arithmetic, modulo or bitwise when the operand types
// were examined, and types then reads like "Integer and Text". For a row operand it is the name of
// the enum value, such as Add, and types is just Row.
std::string t002(std::string_view op, std::string_view types) {
  return "error[QUIVEL-T002]: invalid operator '" + std::string(op) + "' for type '" + std::string(types) +
         "' at {at}";
}

struct Case {
  std::string expr;
  std::string expected;  // a type's to_string() or a message with "{at}"
};

// One Operators object serves the whole list, so a case must not rely on what an earlier one did.
// EXPECT_EQ keeps going after a failure, and the streamed expression tells which case broke.
void expect_outcomes(const std::vector<Case>& cases) {
  Operators ops;
  for (const auto& c : cases) {
    EXPECT_EQ(ops.outcome(c.expr), expand(c.expected, c.expr)) << c.expr;
  }
}

// Two integers stay integral even under division, and BIGINT on either side widens the result.
// FLOAT survives when both sides are FLOAT; mixed with INTEGER, BIGINT or DOUBLE it gives DOUBLE.
// A NULL operand makes the result type NULL. The error lists the operand types in written order,
// so a - s and s + a differ.
TEST(OperatorTypingTest, ArithmeticWithoutDecimals) {
  expect_outcomes({
      {"a / b", "INTEGER"},
      {"a + b", "INTEGER"},
      {"fl + a", "DOUBLE"},
      {"fl + fl", "FLOAT"},
      {"fl * x", "DOUBLE"},
      {"bi * fl", "DOUBLE"},
      {"a + bi", "BIGINT"},
      {"bi - a", "BIGINT"},
      {"x / a", "DOUBLE"},
      {"a + NULL", "NULL"},
      {"NULL * x", "NULL"},
      {"a - s", t002("arithmetic", "Integer and Text")},
      {"s + a", t002("arithmetic", "Text and Integer")},
      {"p * 1", t002("arithmetic", "Boolean and Integer")},
      {"bl + bl", t002("arithmetic", "Blob and Blob")},
  });
}

// INTEGER enters the rule as DECIMAL(10,0) and BIGINT as DECIMAL(19,0). Sums and differences keep
// the larger scale and the larger count of integer digits, plus one digit for the carry: d + a has
// scale 2 and max(8, 10) + 2 + 1 = 13 digits. A product adds the scales and takes p1 + p2 + 1
// digits, so d * bi is 10 + 19 + 1 = 30 with scale 2.
TEST(OperatorTypingTest, DecimalRule) {
  // A quotient has scale max(6, s1 + p2 + 1) and precision p1 - s1 + s2 + scale. For d / d51 that
  // is scale 2 + 5 + 1 = 8 and precision 10 - 2 + 1 + 8 = 17. For d3010 / d2005 it is scale 31 and
  // precision 56, which is 18 over the cap, so the scale drops to 31 - 18 = 13. FLOAT and DOUBLE
  // do not mix with decimals in arithmetic, though the last case shows that they compare.
  expect_outcomes({
      {"d + a", "DECIMAL(13,2)"},
      {"a + d", "DECIMAL(13,2)"},
      {"d - d51", "DECIMAL(11,2)"},
      {"d / d51", "DECIMAL(17,8)"},
      {"bi / d52", "DECIMAL(27,6)"},
      {"d3010 / d2005", "DECIMAL(38,13)"},
      {"d3810 * d3810", "DECIMAL(38,0)"},
      {"d * d51", "DECIMAL(16,3)"},
      {"d * bi", "DECIMAL(30,2)"},
      {"a / d", "DECIMAL(23,11)"},
      {"d / a", "DECIMAL(21,13)"},
      {"d52 / d52", "DECIMAL(13,8)"},
      // The scale of a quotient is at least 6.
      {"CAST(a AS DECIMAL(4,1)) / CAST(b AS DECIMAL(2,0))", "DECIMAL(9,6)"},
      // Past 38 the precision is capped and the scale gives up the excess,
      // down to 0 at most.
      {"d380 + d380", "DECIMAL(38,0)"},
      {"d3810 + d3810", "DECIMAL(38,9)"},
      {"d3810 + d380", "DECIMAL(38,0)"},
      {"d3010 * d51", "DECIMAL(36,11)"},
      {"d + NULL", "NULL"},
      {"d + x", t002("arithmetic", "Decimal and Double")},
      {"x + d", t002("arithmetic", "Double and Decimal")},
      {"d - fl", t002("arithmetic", "Decimal and Float")},
      {"d * s", t002("arithmetic", "Decimal and Text")},
      {"d52 < x", "BOOLEAN"},
  });
}

// Parser-admitted decimals never reach 255; the rule still saturates each
// sum of Mul and Div there before the cap.
TEST(OperatorTypingTest, DecimalRuleSaturatesMulAndDivSums) {
  struct Row {
    BinaryOp op;
    RT::Decimal left, right, result;
  };
  // The first row has scale 0 + 250 + 1 = 251 and a precision of 250 + 251, held at 255. That is
  // 217 over 38, leaving scale 251 - 217 = 34; the unsaturated 501 would have driven it to 0. In
  // the second row both the precision 401 and the scale 300 stop at 255, so the scale ends at 255
  // - 217 = 38.
  const std::vector<Row> rows = {
      {BinaryOp::Div, {250, 0}, {250, 0}, {38, 34}},
      {BinaryOp::Mul, {200, 150}, {200, 150}, {38, 38}},
      {BinaryOp::Mul, {200, 0}, {200, 0}, {38, 0}},
  };
  for (const auto& row : rows) {
    const auto r = TypeChecker::check_binary_op(row.op, row.left, row.right, 1, 1);
    // The next line dereferences r, so a refused row has to end the test here.
    ASSERT_TRUE(r.has_value()) << ast::enum_name(row.op);
    EXPECT_EQ(*r, RT(row.result)) << ast::enum_name(row.op) << " gave " << r->to_string();
  }
}

// Subtracting two values of the same date or time type gives an INTERVAL, and shifting one by an
// INTERVAL gives that type back. Addition works with the interval on either side, but an interval
// minus a date or time is refused. Types do not mix (ts - dt), and a plain integer does not count
// as a number of days (dt + a). NULL wins even where the operator has no valid partner in this
// table, as in iv * NULL.
TEST(OperatorTypingTest, DateAndTimeTable) {
  expect_outcomes({
      {"ts - ts", "INTERVAL"},
      {"ts + iv", "TIMESTAMP"},
      {"ts - iv", "TIMESTAMP"},
      {"dt - dt", "INTERVAL"},
      {"dt + iv", "DATE"},
      {"dt - iv", "DATE"},
      {"dt + INTERVAL '1 day'", "DATE"},
      {"tm - tm", "INTERVAL"},
      {"tm + iv", "TIME"},
      {"tm - iv", "TIME"},
      {"iv + ts", "TIMESTAMP"},
      {"iv + dt", "DATE"},
      {"iv + tm", "TIME"},
      {"iv + iv", "INTERVAL"},
      {"iv - iv", "INTERVAL"},
      {"ts + NULL", "NULL"},
      {"NULL - dt", "NULL"},
      {"iv * NULL", "NULL"},
      {"iv - dt", t002("arithmetic", "Interval and Date")},
      {"ts + ts", t002("arithmetic", "Timestamp and Timestamp")},
      {"dt + dt", t002("arithmetic", "Date and Date")},
      {"dt * iv", t002("arithmetic", "Date and Interval")},
      {"ts / iv", t002("arithmetic", "Timestamp and Interval")},
      {"ts - dt", t002("arithmetic", "Timestamp and Date")},
      {"tm + ts", t002("arithmetic", "Time and Timestamp")},
      {"iv * a", t002("arithmetic", "Interval and Integer")},
      {"iv - ts", t002("arithmetic", "Interval and Timestamp")},
      {"a + dt", t002("arithmetic", "Integer and Date")},
      {"dt + a", t002("arithmetic", "Date and Integer")},
  });
}

// Both families accept INTEGER and BIGINT, and the result is BIGINT as soon as one side is, also
// for a shift. They differ in the word the error carries: modulo for %, bitwise for the masks and
// shifts. Decimals are refused here even though they take part in ordinary arithmetic.
TEST(OperatorTypingTest, ModAndBitwiseTakeIntegersOnly) {
  expect_outcomes({
      {"a % b", "INTEGER"},
      {"a % bi", "BIGINT"},
      {"bi % a", "BIGINT"},
      {"bi % bi", "BIGINT"},
      {"NULL % a", "NULL"},
      // A NULL side decides before the other side is looked at.
      {"s % NULL", "NULL"},
      {"a % x", t002("modulo", "Integer and Double")},
      {"d % a", t002("modulo", "Decimal and Integer")},
      {"s % a", t002("modulo", "Text and Integer")},
      {"bi & a", "BIGINT"},
      {"a | b", "INTEGER"},
      {"a ^ bi", "BIGINT"},
      {"a << b", "INTEGER"},
      {"bi >> a", "BIGINT"},
      {"NULL & s", "NULL"},
      {"a & x", t002("bitwise", "Integer and Double")},
      {"d | a", t002("bitwise", "Decimal and Integer")},
      {"s << 1", t002("bitwise", "Text and Integer")},
      {"p ^ p", t002("bitwise", "Boolean and Boolean")},
      {"a >> fl", t002("bitwise", "Integer and Float")},
  });
}

// NULL is accepted on either side but does not spread to the result type, unlike in arithmetic:
// NULL AND NULL is BOOLEAN and NULL || NULL is TEXT. The expected type in an error is the one the
// operator demands, not the type of the other operand, so p OR s and a AND p both say Boolean.
// Concatenation converts nothing to text implicitly.
TEST(OperatorTypingTest, LogicalAndConcatenation) {
  expect_outcomes({
      {"NULL AND NULL", "BOOLEAN"},
      {"p AND p", "BOOLEAN"},
      {"p OR NULL", "BOOLEAN"},
      {"a = 1 OR p", "BOOLEAN"},
      {"a AND p", t001("Boolean", "Integer")},
      {"p OR s", t001("Boolean", "Text")},
      {"NULL OR x", t001("Boolean", "Double")},
      // Both sides wrong: the left one is named.
      {"1 AND 'x'", t001("Boolean", "Integer")},
      {"s || 'x'", "TEXT"},
      {"s || NULL", "TEXT"},
      {"NULL || NULL", "TEXT"},
      {"s || a", t001("Text", "Integer")},
      {"x || s", t001("Text", "Double")},
      {"a || x", t001("Text", "Integer")},
  });
}

// Numeric types compare with one another freely, including a decimal with a DOUBLE. Elsewhere the
// types must match, with NULL fitting anything tried here. The left operand is reported as
// expected and the right as found, so swapping the sides swaps the names. Vectors need equal
// dimensions but not equal metrics. Names in the message leave out parameters, which is why v3 =
// v4 reads Vector against Vector.
TEST(OperatorTypingTest, Comparability) {
  expect_outcomes({
      {"a = s", t001("Integer", "Text")},
      {"s = a", t001("Text", "Integer")},
      {"a < x", "BOOLEAN"},
      {"d = a", "BOOLEAN"},
      {"d52 <> x", "BOOLEAN"},
      {"d51 >= d3810", "BOOLEAN"},
      {"fl <= bi", "BOOLEAN"},
      {"s = NULL", "BOOLEAN"},
      {"NULL > ai", "BOOLEAN"},
      {"s < 'x'", "BOOLEAN"},
      {"ts >= ts", "BOOLEAN"},
      {"v3 = v3c", "BOOLEAN"},
      {"v3 = [1.0, 2.0, 3.0]", "BOOLEAN"},
      {"v3 = v4", t001("Vector", "Vector")},
      {"p = 1", t001("Boolean", "Integer")},
      {"dt < ts", t001("Date", "Timestamp")},
      {"tm = iv", t001("Time", "Interval")},
      {"iv = a", t001("Interval", "Integer")},
      {"bl = bl", "BOOLEAN"},
      {"bl = s", t001("Blob", "Text")},
      {"js = js", "BOOLEAN"},
      {"js = s", t001("Json", "Text")},
      {"ai = ai", "BOOLEAN"},
      {"ai = atx", t001("Array", "Array")},
      {"mit = mii", t001("Map", "Map")},
      {"sf = sf", "BOOLEAN"},
      {"sf = sg", t001("Struct", "Struct")},
  });
}

// Inside arrays, maps and structs the numeric leniency ends: INTEGER and BIGINT compare as scalars
// but not as elements, keys or fields. Struct fields must agree in name, type, number and order,
// so fg and gf do not compare although they hold the same fields.
TEST(OperatorTypingTest, CheckComparisonOpOverCompositeTypes) {
  const RT ints = RT::array(RT::Integer{});
  const RT nested = RT::array(RT::array(RT::Integer{}));
  const RT fg = RT::Struct{{{"f", RT::Integer{}}, {"g", RT::Text{}}}};
  const RT gf = RT::Struct{{{"g", RT::Text{}}, {"f", RT::Integer{}}}};
  struct Row {
    RT left, right;
    // Holds just the tail of the message; the loop puts the code and the position in front.
    std::optional<std::string> error;  // none: comparable
  };
  const std::vector<Row> rows = {
      {ints, RT::array(RT::Integer{}), std::nullopt},
      {nested, RT::array(RT::array(RT::Integer{})), std::nullopt},
      // Numeric elements still need equal element types.
      {ints, RT::array(RT::BigInt{}), "expected Array, found Array"},
      {nested, ints, "expected Array, found Array"},
      {RT::map(RT::Integer{}, RT::Text{}), RT::map(RT::Integer{}, RT::Text{}), std::nullopt},
      {RT::map(RT::Integer{}, RT::Text{}), RT::map(RT::BigInt{}, RT::Text{}), "expected Map, found Map"},
      {RT::map(RT::Integer{}, RT::Text{}), RT::map(RT::Integer{}, RT::Blob{}), "expected Map, found Map"},
      {fg, RT::Struct{{{"f", RT::Integer{}}, {"g", RT::Text{}}}}, std::nullopt},
      {fg, gf, "expected Struct, found Struct"},
      {fg, RT::Struct{{{"f", RT::BigInt{}}, {"g", RT::Text{}}}}, "expected Struct, found Struct"},
      {fg, RT::Struct{{{"f", RT::Integer{}}}}, "expected Struct, found Struct"},
      {fg, RT::Null{}, std::nullopt},
      {RT::Null{}, ints, std::nullopt},
      {ints, RT::map(RT::Integer{}, RT::Integer{}), "expected Array, found Map"},
      {RT::Vector{3, ast::VectorMetric::L2}, RT::Vector{3, ast::VectorMetric::Inner}, std::nullopt},
      {RT::Vector{3, ast::VectorMetric::L2}, RT::Vector{4, ast::VectorMetric::L2}, "expected Vector, found Vector"},
      {RT::Decimal{5, 2}, RT::Decimal{38, 10}, std::nullopt},
      {RT::Float{}, RT::Decimal{5, 2}, std::nullopt},
      {RT::Json{}, RT::Text{}, "expected Json, found Text"},
  };
  for (const auto& row : rows) {
    const auto r = TypeChecker::check_comparison_op(row.left, row.right, 4, 9);
    const std::string label = row.left.to_string() + " vs " + row.right.to_string();
    if (!row.error) {
      // The streamed text is evaluated when the assertion fails, so error() is not touched on a
      // row that succeeded.
      EXPECT_TRUE(r.has_value()) << label << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().message(), "error[QUIVEL-T001]: type mismatch at line 4, column 9: " + *row.error) << label;
  }
}

TEST(OperatorTypingTest, CheckArithmeticOpTable) {
  // This order indexes both dimensions of the table below. A type added here needs a new row and a
  // new column at the same place, since table[l][r] is read without a bounds check.
  const std::vector<RT> numeric = {RT::Integer{}, RT::BigInt{}, RT::Float{}, RT::Double{}};
  // Rows: left; columns: right, in the order above.
  const std::vector<std::vector<RT>> table = {
      {RT::Integer{}, RT::BigInt{}, RT::Double{}, RT::Double{}},
      {RT::BigInt{}, RT::BigInt{}, RT::Double{}, RT::Double{}},
      {RT::Double{}, RT::Double{}, RT::Float{}, RT::Double{}},
      {RT::Double{}, RT::Double{}, RT::Double{}, RT::Double{}},
  };
  for (std::size_t l = 0; l < numeric.size(); ++l) {
    for (std::size_t r = 0; r < numeric.size(); ++r) {
      // The table is symmetric, yet both orders of each pair are checked, because the result must
      // not depend on which side is wider.
      const auto result = TypeChecker::check_arithmetic_op(numeric[l], numeric[r], 1, 1);
      ASSERT_TRUE(result.has_value()) << numeric[l] << " with " << numeric[r];
      EXPECT_EQ(*result, table[l][r]) << numeric[l] << " with " << numeric[r] << " gave " << *result;
    }
  }
  // These rows show the limits of check_arithmetic_op taken alone: it refuses decimals and dates
  // that the full operator path types, such as d + a or dt + iv. A caller that needs those rules
  // has to go through check_binary_op. NULL is settled first, so NULL with TEXT gives NULL rather
  // than an error.
  struct Row {
    RT left, right;
    std::string expected;  // a type or the message at line 2, column 5
  };
  // Starts with the quote that closes the type list, so the row texts end right after the last
  // type name.
  const std::string at = "' at line 2, column 5";
  const std::vector<Row> rows = {
      {RT::Null{}, RT::Text{}, "NULL"},
      {RT::Text{}, RT::Null{}, "NULL"},
      {RT::Null{}, RT::Integer{}, "NULL"},
      // No decimal rule and no date rule here.
      {RT::Decimal{10, 2}, RT::Integer{},
       "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Integer" + at},
      {RT::Decimal{10, 2}, RT::Decimal{10, 2},
       "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Decimal" + at},
      {RT::Double{}, RT::Decimal{10, 2},
       "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Double and Decimal" + at},
      {RT::Date{}, RT::Interval{}, "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Date and Interval" + at},
      {RT::Integer{}, RT::Boolean{},
       "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Integer and Boolean" + at},
  };
  for (const auto& row : rows) {
    const auto r = TypeChecker::check_arithmetic_op(row.left, row.right, 2, 5);
    EXPECT_EQ(r ? r->to_string() : r.error().message(), row.expected) << row.left << " with " << row.right;
  }
}

// Widening shows up in the type of the operator node alone. No cast is wrapped around an operand,
// so whatever consumes the tree must convert from the operand types to the result type itself.
TEST(OperatorTypingTest, OperandsKeepTheirTypes) {
  Operators ops;
  for (const std::string expr : {"a + x", "d + a", "dt + iv"}) {
    auto e = ops.t.type(expr);
    ASSERT_TRUE(e.has_value()) << expr << ": " << e.error().message();
    const auto* bin = std::get_if<typed_expr::BinaryOp>(&e->kind);
    ASSERT_NE(bin, nullptr) << expr;
    EXPECT_TRUE(std::holds_alternative<typed_expr::ColumnRef>(bin->left->kind)) << expr;
    EXPECT_TRUE(std::holds_alternative<typed_expr::ColumnRef>(bin->right->kind)) << expr;
    EXPECT_EQ(bin->op, BinaryOp::Add);
    // The typed node carries the span the parser gave the whole expression. Spans are source
    // positions, so the comparison needs the expression to start at the same column in both texts.
    EXPECT_EQ(e->span, typing::select_items("SELECT " + expr + " FROM t").front().span) << expr;
  }
  // The loop above has already shown that this expression types and yields a BinaryOp, which the
  // unchecked accesses below depend on.
  auto e = ops.t.type("d + a");
  const auto& bin = std::get<typed_expr::BinaryOp>(e->kind);
  EXPECT_EQ(bin.left->resolved_type, RT(RT::Decimal{10, 2}));
  EXPECT_EQ(bin.right->resolved_type, RT(RT::Integer{}));
  EXPECT_EQ(e->resolved_type, RT(RT::Decimal{13, 2}));
}

// "literal" cases fold into a Number literal with the text; "operator"
// cases stay a BinaryOp node of the type.
TEST(OperatorTypingTest, FoldsBitwiseOperationsOverIntegerLiterals) {
  struct Row {
    std::string expr;
    std::optional<std::string> folded;  // none: stays an operator node
    std::string type;
  };
  const std::vector<Row> rows = {
      {"6 & 3", "2", "INTEGER"},
      {"6 | 3", "7", "INTEGER"},
      {"6 ^ 3", "5", "INTEGER"},
      {"1 << 3", "8", "INTEGER"},
      {"1 << 30", "1073741824", "INTEGER"},
      {"64 >> 3", "8", "INTEGER"},
      {"1 << 31", std::nullopt, "INTEGER"},
      {"1 << 32", std::nullopt, "INTEGER"},
      {"1 >> 32", std::nullopt, "INTEGER"},
      {"1 << 40", std::nullopt, "INTEGER"},
      {"3000000000 << 1", "6000000000", "BIGINT"},
      {"3000000000 >> 1", "1500000000", "BIGINT"},
      {"4294967296 << 30", "4611686018427387904", "BIGINT"},
      {"4294967296 << 31", std::nullopt, "BIGINT"},
      {"2147483647 | 2147483648", "4294967295", "BIGINT"},
      // A negative count is a unary minus over a literal, not a literal.
      {"1 << -1", std::nullopt, "INTEGER"},
      {"1 + 2", std::nullopt, "INTEGER"},
      {"6 * 3", std::nullopt, "INTEGER"},
      {"6 % 4", std::nullopt, "INTEGER"},
      {"1 = 1", std::nullopt, "BOOLEAN"},
      {"a & 3", std::nullopt, "INTEGER"},
      {"6 & NULL", std::nullopt, "NULL"},
  };
  Typing t;
  for (const auto& row : rows) {
    auto e = t.type(row.expr);
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type.to_string(), row.type) << row.expr;
    EXPECT_EQ(e->span, typing::select_items("SELECT " + row.expr + " FROM t").front().span) << row.expr;
    // An unfolded row still had to type without error and with the right type and span; what
    // remains is that the operator node survived.
    if (!row.folded) {
      EXPECT_TRUE(std::holds_alternative<typed_expr::BinaryOp>(e->kind)) << row.expr << ": " << e->debug_text();
      continue;
    }
    const auto* literal = std::get_if<typed_expr::Literal>(&e->kind);
    ASSERT_NE(literal, nullptr) << row.expr << ": " << e->debug_text();
    const auto* number = std::get_if<ast::literal::Number>(&literal->value);
    ASSERT_NE(number, nullptr) << row.expr;
    EXPECT_EQ(number->value, *row.folded) << row.expr;
  }
}

// The text is passed on unparsed, so rows can hold malformed numbers. The type defaults to INTEGER
// even for texts beyond its range.
TypedExpr number_literal(std::string text, RT type = RT::Integer{}) {
  return TypedExpr{typed_expr::Literal{ast::literal::Number{std::move(text)}}, std::move(type), span_of(1, 8, 9)};
}

// The operands here are all typed INTEGER, so the result type passed in decides the range: 1 << 31
// is refused for INTEGER and gives 2147483648 for BIGINT. A text may have one leading sign and
// then needs digits alone, within 64 signed bits. Negative values act as two's complement: -6 & 7
// is 2, and -8 >> 1 is -4 because the sign is kept. The lowest value is reachable, as -1 << 31
// shows, but -2 << 31 falls below it.
TEST(OperatorTypingTest, FoldIntegralBinaryReadsSignedDecimalTexts) {
  struct Row {
    std::string left;
    BinaryOp op;
    std::string right;
    RT result;
    std::optional<std::string> folded;
  };
  const std::vector<Row> rows = {
      {"+5", BinaryOp::BitAnd, "3", RT::Integer{}, "1"},
      {"5", BinaryOp::BitOr, "+2", RT::Integer{}, "7"},
      {"5.0", BinaryOp::BitAnd, "3", RT::Integer{}, std::nullopt},
      {"5", BinaryOp::BitAnd, "3.0", RT::Integer{}, std::nullopt},
      {"5e0", BinaryOp::BitAnd, "3", RT::Integer{}, std::nullopt},
      {"", BinaryOp::BitAnd, "3", RT::Integer{}, std::nullopt},
      {"+", BinaryOp::BitAnd, "3", RT::Integer{}, std::nullopt},
      {"-", BinaryOp::BitAnd, "3", RT::Integer{}, std::nullopt},
      {"+-5", BinaryOp::BitAnd, "3", RT::Integer{}, std::nullopt},
      {"9223372036854775808", BinaryOp::BitAnd, "1", RT::BigInt{}, std::nullopt},
      {"-9223372036854775808", BinaryOp::BitXor, "0", RT::BigInt{}, "-9223372036854775808"},
      {"-6", BinaryOp::BitAnd, "7", RT::Integer{}, "2"},
      {"-8", BinaryOp::ShiftRight, "1", RT::Integer{}, "-4"},
      {"-1", BinaryOp::ShiftLeft, "31", RT::Integer{}, "-2147483648"},
      {"-2", BinaryOp::ShiftLeft, "31", RT::Integer{}, std::nullopt},
      {"1", BinaryOp::ShiftLeft, "31", RT::Integer{}, std::nullopt},
      {"1", BinaryOp::ShiftLeft, "31", RT::BigInt{}, "2147483648"},
      {"1", BinaryOp::ShiftLeft, "62", RT::BigInt{}, "4611686018427387904"},
      {"1", BinaryOp::ShiftLeft, "63", RT::BigInt{}, std::nullopt},
      {"-1", BinaryOp::ShiftLeft, "63", RT::BigInt{}, "-9223372036854775808"},
      {"1", BinaryOp::ShiftLeft, "64", RT::BigInt{}, std::nullopt},
      {"-1", BinaryOp::ShiftRight, "63", RT::BigInt{}, "-1"},
      {"1", BinaryOp::ShiftRight, "-1", RT::Integer{}, std::nullopt},
      {"1", BinaryOp::ShiftLeft, "-1", RT::Integer{}, std::nullopt},
      {"1", BinaryOp::Add, "2", RT::Integer{}, std::nullopt},
      {"1", BinaryOp::Mod, "2", RT::Integer{}, std::nullopt},
      {"1", BinaryOp::Eq, "1", RT::Boolean{}, std::nullopt},
  };
  // Differs from the span inside number_literal, so the check at the end proves that the folded
  // node takes the span handed in and not that of an operand.
  const ast::Span span = span_of(2, 4, 20);
  for (const auto& row : rows) {
    const std::string label = "'" + row.left + "' " + std::string(ast::enum_name(row.op)) + " '" + row.right + "'";
    const auto folded =
        fold_integral_binary(number_literal(row.left), row.op, number_literal(row.right), row.result, span);
    if (!row.folded) {
      // As with the streamed error above, folded is dereferenced just when it unexpectedly holds a
      // value.
      EXPECT_FALSE(folded.has_value()) << label << ": " << folded->debug_text();
      continue;
    }
    ASSERT_TRUE(folded.has_value()) << label;
    const auto* literal = std::get_if<typed_expr::Literal>(&folded->kind);
    ASSERT_NE(literal, nullptr) << label;
    const auto* number = std::get_if<ast::literal::Number>(&literal->value);
    ASSERT_NE(number, nullptr) << label;
    EXPECT_EQ(number->value, *row.folded) << label;
    EXPECT_EQ(folded->resolved_type, row.result) << label;
    EXPECT_EQ(folded->span, span) << label;
  }
}

// The kind of the node counts, not what its text looks like: the string literal '5' is refused
// although its characters form a number. One non-literal operand on either side is enough to
// prevent folding, and the result is then empty rather than an error.
TEST(OperatorTypingTest, FoldIntegralBinaryNeedsNumberLiterals) {
  const ast::Span span = span_of(1, 1, 6);
  const TypedExpr text{typed_expr::Literal{ast::literal::String{"5"}}, RT::Text{}, span_of(1, 8, 10)};
  const TypedExpr column = samples::column("t", "a", 0);
  EXPECT_FALSE(fold_integral_binary(text, BinaryOp::BitAnd, number_literal("3"), RT::Integer{}, span).has_value());
  EXPECT_FALSE(fold_integral_binary(number_literal("3"), BinaryOp::BitAnd, column, RT::Integer{}, span).has_value());
  EXPECT_FALSE(
      fold_integral_binary(column, BinaryOp::ShiftLeft, number_literal("1"), RT::Integer{}, span).has_value());
}

// The row check runs before the operands are typed and looks at both sides, so nope + (1, 2)
// reports the row and not the unknown column on its left. Comparison operators are left out, since
// rows are refused here for the other operators.
TEST(OperatorTypingTest, RowUnderNonComparisonOperatorIsRefusedUntyped) {
  expect_outcomes({
      {"(a, b) + (1, 2)", t002("Add", "Row")},
      // Neither side is typed, so a missing column inside does not matter.
      {"(a, nope) + (1, 2)", t002("Add", "Row")},
      {"nope + (1, 2)", t002("Add", "Row")},
      {"a - (nope, 2)", t002("Sub", "Row")},
      {"(1, 2) * 3", t002("Mul", "Row")},
      {"(1, 2) / 3", t002("Div", "Row")},
      {"(1, 2) % 3", t002("Mod", "Row")},
      {"(a, b) AND TRUE", t002("And", "Row")},
      {"TRUE OR (a, b)", t002("Or", "Row")},
      {"(s, s) || 'x'", t002("StringConcat", "Row")},
      {"(1, 2) & 3", t002("BitAnd", "Row")},
      {"(1, 2) | 3", t002("BitOr", "Row")},
      {"(1, 2) ^ 3", t002("BitXor", "Row")},
      {"(1, 2) << 3", t002("ShiftLeft", "Row")},
      {"3 >> (1, 2)", t002("ShiftRight", "Row")},
  });
}

// The left operand is typed in full before the right one, and the first error ends the work. In
// the last case the invalid s + 1 on the left hides the unknown column on the right.
TEST(OperatorTypingTest, OperandErrorsComeLeftFirst) {
  Typing t;
  auto both = t.type("nope1 + nope2");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().code(), "QUIVEL-C003");
  EXPECT_NE(both.error().message().find("'nope1'"), std::string::npos) << both.error().message();
  auto right = t.type("a + nope2");
  ASSERT_FALSE(right.has_value());
  EXPECT_NE(right.error().message().find("'nope2'"), std::string::npos) << right.error().message();
  // An operand's error comes before the operator's.
  auto inner = t.type("(s + 1) = nope3");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().code(), "QUIVEL-T002") << inner.error().message();
}

// The operator checks report at the start of the span handed in, whatever
// the operands' own positions.
TEST(OperatorTypingTest, ErrorsSitAtTheStartOfTheGivenSpan) {
  Typing t;
  const auto items = typing::select_items("SELECT a + s, (a, b) * 2, a, s FROM t");
  ASSERT_EQ(items.size(), 4u);
  const ScopeContext ctx{t.scopes, t.planner};
  const ast::Span span{{3, 7}, {3, 12}};
  // Refers into items, which has to stay alive while the operands are used.
  const auto& plain = std::get<ast::expr_kind::BinaryOp>(items[0].kind);
  auto e = t.checker.infer_binary_op_type_with_scope(*plain.left, plain.op, *plain.right, ctx, span);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Integer and Text' at line 3, column 7");
  const auto& row = std::get<ast::expr_kind::BinaryOp>(items[1].kind);
  e = t.checker.infer_binary_op_type_with_scope(*row.left, row.op, *row.right, ctx, span);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "error[QUIVEL-T002]: invalid operator 'Mul' for type 'Row' at line 3, column 7");
  e = t.checker.infer_binary_op_type_with_scope(items[2], BinaryOp::Eq, items[3], ctx, span);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "error[QUIVEL-T001]: type mismatch at line 3, column 7: expected Integer, found Text");
  // On success the same span ends up on the typed node, so a caller must pass the span of the
  // whole expression even when it expects no error.
  e = t.checker.infer_binary_op_type_with_scope(items[2], BinaryOp::Sub, items[2], ctx, span);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->span, span);

  // The static check takes a bare line and column instead of a span and reports them unchanged.
  const auto direct = TypeChecker::check_binary_op(BinaryOp::And, RT::Boolean{}, RT::Integer{}, 6, 2);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(),
            "error[QUIVEL-T001]: type mismatch at line 6, column 2: expected Boolean, found Integer");
}

}  // namespace
}  // namespace quivel_sql
