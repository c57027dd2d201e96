/*
 * Checks how calls with an OVER clause are typed: argument rules, result types, inserted casts and
 * frame rules. The first half types SQL text through Windows and compares the type's SQL form, or
 * the complete error message, with tables of rows. The second half hands hand-built expressions to
 * the validators and to TypeChecker::infer_offset_window_result_type, so a rule can be tried apart
 * from parsing. Both halves build expected errors with t007, t001 and t002, and many rows break
 * several rules at once to pin down which check speaks first.
 */
#include <gtest/gtest.h>

#include <cstddef>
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
using ast::WindowFrameUnits;
using samples::span_of;
using typing::column_of;
using typing::Typing;
namespace fb = ast::frame_bound;

// w beside t: the types the offset rule and the RANGE key rule tell apart.
catalog::TableMetadata table_w() {
  // d51 differs in precision and scale from d, which the rows below type as DECIMAL(10,2). Pairing
  // the two gives a default that is Decimal like the value and still not the same type. ai and mit
  // carry inner types, so a message naming them shows whether it prints the bare kind or the
  // nested form.
  return catalog::TableMetadata::create(
      "w", {column_of("p", RT::Boolean{}), column_of("bi", RT::BigInt{}), column_of("fl", RT::Float{}),
            column_of("dt", RT::Date{}), column_of("ts", RT::Timestamp{}), column_of("js", RT::Json{}),
            column_of("d51", RT::Decimal{5, 1}), column_of("ai", RT::array(RT::Integer{})),
            column_of("mit", RT::map(RT::Integer{}, RT::Text{})),
            column_of("v3", RT::Vector{3, ast::VectorMetric::L2}), column_of("iv", RT::Interval{}),
            column_of("bl", RT::Blob{})});
}

// Holds the scopes a row is typed against. w is appended to the scopes Typing already has, so one
// expression can mix names that w lacks, such as a, x, s and d, with bi, fl or js from w.
struct Windows {
  Typing t;
  Windows() { t.scopes.push_back(ScopedTable::create(table_w(), 6)); }

  // The type (SQL form) or the whole error message.
  std::string outcome(std::string_view expr) {
    // A failure is turned into a plain string instead of stopping the test, so rows that succeed
    // and rows that fail can share one table. The two forms are spelled differently: the type
    // prints as DECIMAL(10,2) on success, while a mismatch message calls it Decimal.
    auto e = t.type(expr);
    return e ? e->resolved_type.to_string() : e.error().message();
  }
};

// T007 messages carry no line or column, so the text alone is enough. Rows compare whole strings,
// so a change to this prefix in the checker shows up in every row that uses it.
std::string t007(std::string_view message) { return "error[QUIVEL-T007]: invalid expression: " + std::string(message); }

std::string t001(std::string_view expected, std::string_view found, std::uint64_t column, std::uint64_t line = 1) {
  return "error[QUIVEL-T001]: type mismatch at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": expected " + std::string(expected) + ", found " + std::string(found);
}

// The pair is passed as it stands in the message, value first and default second: "Decimal and
// Integer" for lag(d, 1, 0). The position is that of the default, not of the value.
std::string t002(std::string_view types, std::uint64_t column, std::uint64_t line = 1) {
  return "error[QUIVEL-T002]: invalid operator 'arithmetic' for type '" + std::string(types) + "' at line " +
         std::to_string(line) + ", column " + std::to_string(column);
}

// A prefix that ends in "not "; the rows append the upper-cased function name with its
// parentheses, for instance ROW_NUMBER().
const std::string kFrameSupport =
    "explicit window frames are only supported for aggregate functions and FIRST_VALUE/LAST_VALUE/NTH_VALUE, not ";
// Expected for frames without any offset too: RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW
// still needs an ORDER BY once it is written out. A PARTITION BY does not stand in for it.
const std::string kNeedsOrder = "explicit ROWS/RANGE window frames require ORDER BY for deterministic evaluation";
const std::string kStartUnboundedFollowing = "window frame start cannot be UNBOUNDED FOLLOWING";
const std::string kEndUnboundedPreceding = "window frame end cannot be UNBOUNDED PRECEDING";
const std::string kReversed = "window frame bounds are reversed";
const std::string kRangeOneKey = "RANGE offset frames require exactly one ORDER BY expression";
// Also a prefix, completed with the key type's debug form, so an array key reads Array(Integer).
// The T001 messages name just the outer kind, Array.
const std::string kRangeNumeric = "RANGE offset ORDER BY expression must be numeric, found ";

struct Row {
  std::string expr;
  std::string expected;  // a type's SQL form or a whole message
};

// One Windows serves all rows of a table, so the scopes are built once. EXPECT_EQ lets the
// remaining rows run after a mismatch, and the streamed expression tells which row it was, since
// the line number is the same for all of them.
void expect_outcomes(const std::vector<Row>& rows) {
  Windows w;
  for (const auto& row : rows) EXPECT_EQ(w.outcome(row.expr), row.expected) << row.expr;
}

// ---- from SQL text ----

TEST(WindowCheckSqlTest, ExactArityBeforeArgumentsAreTyped) {
  // Several rows have two faults. nth_value(DISTINCT x) has one argument where two are needed and
  // is still refused for DISTINCT, which shows that the flags are looked at before the count.
  expect_outcomes({
      {"ntile() OVER (ORDER BY a)", t007("NTILE() window function takes one argument")},
      {"ntile(a, 2) OVER (ORDER BY a)", t007("NTILE() window function takes one argument")},
      {"nth_value(x) OVER (ORDER BY a)", t007("NTH_VALUE() window function takes two arguments")},
      {"nth_value(x, 1, 2) OVER (ORDER BY a)", t007("NTH_VALUE() window function takes two arguments")},
      {"cume_dist(x) OVER (ORDER BY a)", t007("CUME_DIST() window function takes no arguments")},
      {"percent_rank(a, b) OVER ()", t007("PERCENT_RANK() window function takes no arguments")},
      {"first_value() OVER ()", t007("FIRST_VALUE() window function takes one argument")},
      {"last_value(a, b) OVER ()", t007("LAST_VALUE() window function takes one argument")},
      {"first_value(DISTINCT x) OVER ()", t007("FIRST_VALUE() window function does not support DISTINCT")},
      // The name as written, upper-cased.
      {"First_Value(DISTINCT x) OVER ()", t007("FIRST_VALUE() window function does not support DISTINCT")},
      {"ntile(*) OVER ()", t007("NTILE() window function does not support a star argument")},
      // A star means no argument, which would be the right count.
      {"cume_dist(*) OVER ()", t007("CUME_DIST() window function does not support a star argument")},
      {"nth_value(DISTINCT x) OVER ()", t007("NTH_VALUE() window function does not support DISTINCT")},
      // The arity fails before an unknown column could.
      {"ntile(nosuch, 2) OVER ()", t007("NTILE() window function takes one argument")},
      {"cume_dist(nosuch) OVER ()", t007("CUME_DIST() window function takes no arguments")},
  });
}

// LAG and LEAD accept a range of counts, so they have a rule of their own with its own wording:
// "does not accept" where the exact rule says "does not support". The order matches, though:
// LAG(DISTINCT a, 1, 0, 5) has four arguments and is refused for DISTINCT. Typing the arguments
// first would make lag(nosuch, 1, 0, 5) report the unknown column instead of the count.
TEST(WindowCheckSqlTest, OffsetCallShapeBeforeArgumentsAreTyped) {
  expect_outcomes({
      {"lag(DISTINCT x) OVER (ORDER BY a)", t007("LAG() window function does not accept DISTINCT")},
      {"lead(*) OVER (ORDER BY a)", t007("LEAD() window function does not accept a star argument")},
      {"lag() OVER (ORDER BY a)", t007("LAG() window function expects 1 to 3 arguments")},
      {"lag(a, 1, 0, 5) OVER (ORDER BY a)", t007("LAG() window function expects 1 to 3 arguments")},
      {"Lead(a, 1, 0, 5, 6) OVER ()", t007("LEAD() window function expects 1 to 3 arguments")},
      {"lag(nosuch, 1, 0, 5) OVER ()", t007("LAG() window function expects 1 to 3 arguments")},
      {"LAG(DISTINCT a, 1, 0, 5) OVER ()", t007("LAG() window function does not accept DISTINCT")},
  });
}

// Expected columns are seven more than the position in the row's text. In ntile(2.5) the argument
// starts at character 7 and is reported at 14; in nth_value(x, '2') the second argument starts at
// character 14 and is reported at 21. The NTILE rows with 0 and -1 pass because no value is
// inspected, whereas 2.0 fails because its type is Double even though its value is whole.
TEST(WindowCheckSqlTest, PositiveIntegerArgumentIsATypeCheckOnly) {
  expect_outcomes({
      {"ntile(2.5) OVER (ORDER BY a)", t001("positive INTEGER NTILE argument", "Double", 14)},
      {"ntile(s) OVER ()", t001("positive INTEGER NTILE argument", "Text", 14)},
      {"Ntile(d) OVER ()", t001("positive INTEGER NTILE argument", "Decimal", 14)},
      {"ntile(p) OVER ()", t001("positive INTEGER NTILE argument", "Boolean", 14)},
      {"ntile(NULL) OVER (ORDER BY a)", "BIGINT"},
      {"ntile(0) OVER (ORDER BY a)", "BIGINT"},
      {"ntile(-1) OVER ()", "BIGINT"},
      {"ntile(bi) OVER ()", "BIGINT"},
      {"ntile(5000000000) OVER ()", "BIGINT"},
      {"nth_value(x, '2') OVER (ORDER BY a)", t001("positive INTEGER NTH_VALUE argument", "Text", 21)},
      {"nth_value(x, 2.0) OVER ()", t001("positive INTEGER NTH_VALUE argument", "Double", 21)},
      // Only the second argument is checked: the first gives the type.
      {"nth_value(s, 2) OVER (ORDER BY a)", "TEXT"},
      {"nth_value(d, bi) OVER ()", "DECIMAL(10,2)"},
      {"nth_value(x, 0) OVER ()", "DOUBLE"},
      {"nth_value(x, NULL) OVER ()", "DOUBLE"},
  });
}

// ROW_NUMBER, RANK and DENSE_RANK give one message for a plain argument, a star and DISTINCT
// alike. CUME_DIST and PERCENT_RANK also take nothing but go through the exact rule, which words
// each of those cases differently, so the two groups cannot share a check without changing
// messages.
TEST(WindowCheckSqlTest, ResultTypesOfTheOtherWindowFunctions) {
  expect_outcomes({
      {"row_number() OVER ()", "BIGINT"},
      {"rank() OVER (ORDER BY a)", "BIGINT"},
      {"dense_rank() OVER (ORDER BY s DESC)", "BIGINT"},
      {"cume_dist() OVER (ORDER BY a)", "DOUBLE"},
      {"percent_rank() OVER (ORDER BY a)", "DOUBLE"},
      {"first_value(s) OVER (ORDER BY a)", "TEXT"},
      {"last_value(d) OVER (ORDER BY a)", "DECIMAL(10,2)"},
      {"first_value(ai) OVER ()", "ARRAY<INTEGER>"},
      {"row_number(1) OVER ()", t007("ROW_NUMBER() window function takes no arguments")},
      {"rank(*) OVER ()", t007("RANK() window function takes no arguments")},
      {"rank(DISTINCT x) OVER ()", t007("RANK() window function takes no arguments")},
      {"Dense_Rank(a) OVER ()", t007("DENSE_RANK() window function takes no arguments")},
  });
}

// The result depends on value and default together. Equal types stay as they are (FLOAT with FLOAT
// is FLOAT), a NULL side yields to the other, and unequal numeric types widen: INTEGER with BIGINT
// gives BIGINT, INTEGER with FLOAT gives DOUBLE. A Decimal pairs just with an identical Decimal;
// beside another numeric type it is a T002 error.
TEST(WindowCheckSqlTest, OffsetResultTypes) {
  // For a non-numeric side the rows fit this order: keep the value's type if the default casts to
  // it, otherwise take the default's type if the value casts to that, otherwise report T001. Thus
  // s with js stays TEXT, s with dt becomes DATE, and s with p fails both ways, with the value's
  // type as the expected one.
  expect_outcomes({
      {"lag(s) OVER (ORDER BY a)", "TEXT"},
      {"lag(s, 2) OVER (ORDER BY a)", "TEXT"},
      {"lead(x, NULL) OVER ()", "DOUBLE"},
      {"lead(x, bi) OVER ()", "DOUBLE"},
      {"lag(a, -1) OVER ()", "INTEGER"},
      {"lag(NULL) OVER ()", "NULL"},
      {"lag(x, 1.0) OVER (ORDER BY a)", t001("INTEGER offset", "Double", 15)},
      {"lead(x, s) OVER ()", t001("INTEGER offset", "Text", 16)},
      // The offset is checked before the default.
      {"lag(a, 1.5, s) OVER ()", t001("INTEGER offset", "Double", 15)},
      {"lag(a, 1, 0.5) OVER (ORDER BY g)", "DOUBLE"},
      {"lag(a, 1, bi) OVER ()", "BIGINT"},
      {"lead(a, 1, 5000000000) OVER ()", "BIGINT"},
      {"lag(a, 1, fl) OVER ()", "DOUBLE"},
      {"lag(fl, 1, 1) OVER ()", "DOUBLE"},
      {"lag(fl, 1, fl) OVER ()", "FLOAT"},
      {"lag(a, 1, NULL) OVER ()", "INTEGER"},
      {"lag(NULL, 1, 'a') OVER ()", "TEXT"},
      {"lag(NULL, 1, NULL) OVER ()", "NULL"},
      {"lag(s, 1, NULL) OVER ()", "TEXT"},
      {"lag(ai, 1, NULL) OVER ()", "ARRAY<INTEGER>"},
      {"lag(d, 1, d) OVER ()", "DECIMAL(10,2)"},
      {"lag(d, 1, 0) OVER ()", t002("Decimal and Integer", 18)},
      {"lag(d, 1, d51) OVER ()", t002("Decimal and Decimal", 18)},
      {"lag(x, 1, d) OVER ()", t002("Double and Decimal", 18)},
      {"lag(a, 1, d) OVER ()", t002("Integer and Decimal", 18)},
      // A non-numeric side: the default's type if the value casts to it
      // the other way round fails, else the value's.
      {"lag(s, 1, js) OVER ()", "TEXT"},
      {"lag(js, 1, s) OVER ()", "JSON"},
      {"lag(s, 1, dt) OVER ()", "DATE"},
      {"lag(d, 1, s) OVER ()", "DECIMAL(10,2)"},
      {"lag(a, 1, ts) OVER ()", "TIMESTAMP"},
      {"lag(s, 1, p) OVER ()", t001("Text", "Boolean", 18)},
      {"lag(a, 1, s) OVER ()", t001("Integer", "Text", 18)},
      {"lag(s, 1, bl) OVER ()", t001("Text", "Blob", 18)},
  });
}

// A typed argument in a few characters: a column by name, a literal by
// its text, a cast as CAST(inner AS TYPE).
std::string shape(const TypedExpr& e) {
  // The table is dropped from a column reference, so the expected strings stay short. Two columns
  // of the same name in different tables would read alike here.
  if (const auto* c = std::get_if<typed_expr::ColumnRef>(&e.kind)) return c->column;
  if (const auto* l = std::get_if<typed_expr::Literal>(&e.kind)) {
    // The digits are returned as they are stored, not parsed, so 0.5 compares as the text "0.5".
    // The literal's resolved type is not part of the result; tests that care about it check it
    // separately.
    if (const auto* n = std::get_if<ast::literal::Number>(&l->value)) return n->value;
    if (const auto* s = std::get_if<ast::literal::String>(&l->value)) return "'" + s->value + "'";
    if (std::holds_alternative<ast::literal::Null>(l->value)) return "NULL";
  }
  // Recurses into the wrapped expression, so a cast within a cast would show both layers and a
  // doubled cast could not pass for a single one.
  if (const auto* c = std::get_if<typed_expr::Cast>(&e.kind)) {
    return "CAST(" + shape(*c->expr) + " AS " + c->target_type.to_string() + ")";
  }
  // Any other kind falls back to its debug text in angle brackets, which matches none of the
  // expected strings and therefore shows up as a readable mismatch.
  return "<" + e.debug_text() + ">";
}

// The result type alone would not show whether the arguments were converted to it. These rows look
// into the typed call: for lag(fl, 1, 1) the common type is DOUBLE, which neither side has, so
// both value and default are wrapped while the offset stays a bare 1. A side that already has the
// result type, or is a NULL literal, is left unwrapped.
TEST(WindowCheckSqlTest, OffsetCallsCastValueAndDefaultNeverTheOffset) {
  struct CastRow {
    std::string expr;
    // One entry for each argument in call order, so a dropped or added argument fails the
    // comparison as well.
    std::vector<std::string> args;
  };
  const std::vector<CastRow> rows = {
      {"lag(a, 1, 0.5) OVER (ORDER BY g)", {"CAST(a AS DOUBLE)", "1", "0.5"}},
      {"lag(a, 1, bi) OVER ()", {"CAST(a AS BIGINT)", "1", "bi"}},
      {"lag(fl, 1, 1) OVER ()", {"CAST(fl AS DOUBLE)", "1", "CAST(1 AS DOUBLE)"}},
      {"lag(a, bi, 0.5) OVER ()", {"CAST(a AS DOUBLE)", "bi", "0.5"}},
      {"lag(s, 1, NULL) OVER ()", {"s", "1", "NULL"}},
      {"lag(NULL, 1, 'a') OVER ()", {"NULL", "1", "'a'"}},
      {"lag(s, 1, js) OVER ()", {"s", "1", "CAST(js AS TEXT)"}},
      {"lag(s, 1, dt) OVER ()", {"CAST(s AS DATE)", "1", "dt"}},
      {"lag(d, 1, d) OVER ()", {"d", "1", "d"}},
      {"lead(a, 5000000000) OVER ()", {"a", "5000000000"}},
      {"lead(s) OVER ()", {"s"}},
  };
  Windows w;
  for (const auto& row : rows) {
    auto e = w.t.type(row.expr);
    // ASSERT rather than EXPECT because the lines below read through e; carrying on after a failed
    // typing would access a value that is not there. The price is that the first such row ends the
    // whole test.
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    const auto* call = std::get_if<typed_expr::FunctionCall>(&e->kind);
    ASSERT_NE(call, nullptr) << row.expr << ": " << e->debug_text();
    // Rewriting the arguments must leave the call a window call, with its OVER clause still
    // attached.
    EXPECT_TRUE(call->over.has_value()) << row.expr;
    std::vector<std::string> args;
    for (const auto& arg : call->args) {
      args.push_back(shape(arg));
      if (const auto* cast = std::get_if<typed_expr::Cast>(&arg.kind)) {
        // A cast stands in place: the call's type, the argument's span.
        EXPECT_EQ(arg.resolved_type, e->resolved_type) << row.expr;
        // The cast node and the expression around it store the type separately, and both have to
        // agree with the call. The span is taken over from the inner expression, so a later error
        // about this argument would still point at the text the user wrote.
        EXPECT_EQ(cast->target_type, e->resolved_type) << row.expr;
        EXPECT_EQ(arg.span, cast->expr->span) << row.expr;
      }
    }
    EXPECT_EQ(args, row.args) << row.expr;
  }
}

// Looks at a single rewritten call in depth, where shape would hide types and spans. The checks
// read the arguments by index, so the count is asserted first; std::get throws if an argument has
// a different kind, which fails the test as well.
TEST(WindowCheckSqlTest, LagCastKeepsTheValueInsideWithItsOwnType) {
  Windows w;
  auto e = w.t.type("lag(a, 1, 0.5) OVER (ORDER BY g)");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->resolved_type, RT(RT::Double{}));
  const auto& call = std::get<typed_expr::FunctionCall>(e->kind);
  ASSERT_EQ(call.args.size(), 3u);
  const auto& cast = std::get<typed_expr::Cast>(call.args[0].kind);
  // The conversion is expressed by the wrapper alone. The inner column must still be an INTEGER,
  // because a reference retyped to DOUBLE would claim a type the column does not have.
  EXPECT_EQ(cast.expr->resolved_type, RT(RT::Integer{}));
  EXPECT_TRUE(std::holds_alternative<typed_expr::ColumnRef>(cast.expr->kind));
  // The value starts at character 5 of the row's text, and the seven columns in front of it make
  // 12.
  EXPECT_EQ(call.args[0].span.start.column, 12u);
  EXPECT_EQ(call.args[1].resolved_type, RT(RT::Integer{}));
  // 0.5 is already a Double, the result type, so the default must remain a plain literal and not
  // become a cast from Double to Double.
  EXPECT_EQ(call.args[2].resolved_type, RT(RT::Double{}));
  EXPECT_TRUE(std::holds_alternative<typed_expr::Literal>(call.args[2].kind));
}

// Through SQL, the checks are expected in this order: the function's own argument and result rule,
// then whether it may have a frame, the ORDER BY, the bounds, and last the RANGE key. The row
// ntile(2.5) with CURRENT ROW AND 1 PRECEDING breaks the first, second and fourth of these and
// must report the first.
TEST(WindowCheckSqlTest, FrameChecks) {
  // Includes the closing parenthesis, so the rows that append it leave their OVER clause open.
  const std::string rows_1p = " ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)";
  expect_outcomes({
      {"row_number() OVER (ORDER BY x" + rows_1p, t007(kFrameSupport + "ROW_NUMBER()")},
      {"Row_Number() OVER (ORDER BY x" + rows_1p, t007(kFrameSupport + "ROW_NUMBER()")},
      {"rank() OVER (ORDER BY x" + rows_1p, t007(kFrameSupport + "RANK()")},
      {"lag(x) OVER (ORDER BY a ROWS UNBOUNDED PRECEDING)", t007(kFrameSupport + "LAG()")},
      {"ntile(2) OVER (ORDER BY a" + rows_1p, t007(kFrameSupport + "NTILE()")},
      {"cume_dist() OVER (ORDER BY a" + rows_1p, t007(kFrameSupport + "CUME_DIST()")},
      // The function is checked before the ORDER BY and the bounds.
      {"rank() OVER (ROWS UNBOUNDED PRECEDING)", t007(kFrameSupport + "RANK()")},
      {"rank() OVER (ORDER BY a ROWS BETWEEN UNBOUNDED FOLLOWING AND CURRENT ROW)", t007(kFrameSupport + "RANK()")},
      // The result rule runs before the window is looked at.
      {"row_number(1) OVER (ORDER BY a" + rows_1p, t007("ROW_NUMBER() window function takes no arguments")},
      {"ntile(2.5) OVER (ORDER BY a ROWS BETWEEN CURRENT ROW AND 1 PRECEDING)",
       t001("positive INTEGER NTILE argument", "Double", 14)},
      {"sum(x) OVER (ORDER BY x" + rows_1p, "DOUBLE"},
      {"SUM(x) OVER (ORDER BY x" + rows_1p, "DOUBLE"},
      {"count(*) OVER (ORDER BY a ROWS 1 PRECEDING)", "BIGINT"},
      {"first_value(x) OVER (ORDER BY x" + rows_1p, "DOUBLE"},
      {"First_Value(x) OVER (ORDER BY x" + rows_1p, "DOUBLE"},
      {"last_value(s) OVER (ORDER BY a ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING)", "TEXT"},
      {"nth_value(x, 2) OVER (ORDER BY a RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING)", "DOUBLE"},
      {"sum(x) OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND CURRENT ROW)", t007(kNeedsOrder)},
      {"sum(x) OVER (PARTITION BY g ROWS UNBOUNDED PRECEDING)", t007(kNeedsOrder)},
      {"sum(x) OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)", t007(kNeedsOrder)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED FOLLOWING)",
       t007(kStartUnboundedFollowing)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED PRECEDING)",
       t007(kStartUnboundedFollowing)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING)", t007(kEndUnboundedPreceding)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED PRECEDING)",
       t007(kEndUnboundedPreceding)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN CURRENT ROW AND 1 PRECEDING)", t007(kReversed)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW)", t007(kReversed)},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN 2 FOLLOWING AND 1 PRECEDING)", t007(kReversed)},
      // Only the kinds are compared, never the counts.
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN 1 PRECEDING AND 3 PRECEDING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN 3 FOLLOWING AND 1 FOLLOWING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY a ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY a, b RANGE BETWEEN 5 PRECEDING AND CURRENT ROW)", t007(kRangeOneKey)},
      {"sum(x) OVER (ORDER BY a, b RANGE BETWEEN CURRENT ROW AND 2 FOLLOWING)", t007(kRangeOneKey)},
      {"sum(x) OVER (ORDER BY s RANGE BETWEEN 5 PRECEDING AND CURRENT ROW)", t007(kRangeNumeric + "Text")},
      {"sum(x) OVER (ORDER BY p RANGE 1 PRECEDING)", t007(kRangeNumeric + "Boolean")},
      {"sum(x) OVER (ORDER BY NULL RANGE 1 PRECEDING)", t007(kRangeNumeric + "Null")},
      {"sum(x) OVER (ORDER BY ai RANGE 1 PRECEDING)", t007(kRangeNumeric + "Array(Integer)")},
      {"sum(x) OVER (ORDER BY mit RANGE 1 PRECEDING)", t007(kRangeNumeric + "Map { key: Integer, value: Text }")},
      // The bounds are checked before the RANGE key.
      {"sum(x) OVER (ORDER BY s RANGE BETWEEN 1 FOLLOWING AND CURRENT ROW)", t007(kReversed)},
      {"sum(x) OVER (ORDER BY d RANGE BETWEEN 5 PRECEDING AND CURRENT ROW)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY x DESC RANGE BETWEEN 5 PRECEDING AND 5 FOLLOWING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY a + 0.5 RANGE 2 PRECEDING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY bi RANGE 2 PRECEDING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY fl RANGE 2 PRECEDING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY a, b RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY s RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)", "DOUBLE"},
      {"sum(x) OVER (ORDER BY s, a RANGE CURRENT ROW)", "DOUBLE"},
      // ROWS offsets take any keys.
      {"sum(x) OVER (ORDER BY s, a ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING)", "DOUBLE"},
  });
}

// The frame reaches the typed window unchanged.
TEST(WindowCheckSqlTest, FrameIsKeptAsWritten) {
  Windows w;
  auto e = w.t.type("sum(x) OVER (ORDER BY a RANGE BETWEEN 3 PRECEDING AND 2 FOLLOWING)");
  // The two further ASSERTs below guard the dereference of the window and of its optional frame.
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& call = std::get<typed_expr::FunctionCall>(e->kind);
  ASSERT_TRUE(call.over.has_value());
  ASSERT_TRUE(call.over->frame.has_value());
  // The two counts differ, so bounds that were swapped or set to a common value would not compare
  // equal. Units are part of the comparison too, which rules out a RANGE frame turned into ROWS.
  const ast::WindowFrame expected{WindowFrameUnits::Range, fb::Preceding{3}, fb::Following{2}};
  EXPECT_EQ(*call.over->frame, expected);
}

// ---- the validators called directly ----

struct ShapeRow {
  std::string name;
  // Passed apart from the star flag, so a row can claim any count together with a star, such as 0
  // or 1.
  std::size_t count;
  bool distinct;
  bool star;
  std::string message;  // empty: the call passes
};

// Lets passing and failing rows share one comparison, as Windows::outcome does for SQL. There is
// no type to print here, since these validators return nothing on success.
std::string outcome_of(const PlannerResult<void>& r) { return r ? "" : r.error().message(); }

// The flags and counts are set freely here, so combinations can be tried without asking whether
// the grammar produces them. ntile with both flags set must report DISTINCT, and ntile with a star
// and a count of 5 must report the star, which fixes the order DISTINCT, star, count.
TEST(WindowCheckValidatorTest, ExactWindowCall) {
  struct ExactRow {
    std::string name;
    // The count given comes before the count required. Both are the same type, so a row with the
    // two swapped compiles: {"ntile", 2, 1} means two arguments where one is wanted.
    std::size_t count;
    std::size_t expected;
    bool distinct;
    bool star;
    std::string message;
  };
  const std::vector<ExactRow> rows = {
      {"ntile", 1, 1, false, false, ""},
      {"nth_value", 2, 2, false, false, ""},
      {"cume_dist", 0, 0, false, false, ""},
      {"ntile", 0, 1, false, false, t007("NTILE() window function takes one argument")},
      {"ntile", 2, 1, false, false, t007("NTILE() window function takes one argument")},
      {"nth_value", 1, 2, false, false, t007("NTH_VALUE() window function takes two arguments")},
      {"nth_value", 3, 2, false, false, t007("NTH_VALUE() window function takes two arguments")},
      {"cume_dist", 1, 0, false, false, t007("CUME_DIST() window function takes no arguments")},
      {"Last_Value", 2, 1, false, false, t007("LAST_VALUE() window function takes one argument")},
      {"first_value", 1, 1, true, false, t007("FIRST_VALUE() window function does not support DISTINCT")},
      {"cume_dist", 0, 0, false, true, t007("CUME_DIST() window function does not support a star argument")},
      // DISTINCT before star, both before the count.
      {"ntile", 1, 1, true, true, t007("NTILE() window function does not support DISTINCT")},
      {"ntile", 5, 1, false, true, t007("NTILE() window function does not support a star argument")},
      {"percent_rank", 3, 0, true, false, t007("PERCENT_RANK() window function does not support DISTINCT")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome_of(validate_exact_window_call(row.name, row.count, row.expected, row.distinct, row.star)),
              row.message)
        << row.name << " " << row.count << "/" << row.expected << " distinct=" << row.distinct
        << " star=" << row.star;
  }
}

// Covers both ends of the allowed range, 1 and 3, and the first counts outside it, 0 and 4. lead
// with a count of 0 and a star must complain of the star, so the flags are looked at before the
// count here as well.
TEST(WindowCheckValidatorTest, OffsetWindowCall) {
  const std::vector<ShapeRow> rows = {
      {"lag", 1, false, false, ""},
      {"lag", 2, false, false, ""},
      {"lead", 3, false, false, ""},
      {"lag", 0, false, false, t007("LAG() window function expects 1 to 3 arguments")},
      {"lead", 4, false, false, t007("LEAD() window function expects 1 to 3 arguments")},
      {"Lag", 9, false, false, t007("LAG() window function expects 1 to 3 arguments")},
      {"lag", 2, true, false, t007("LAG() window function does not accept DISTINCT")},
      {"lead", 0, false, true, t007("LEAD() window function does not accept a star argument")},
      {"lead", 1, false, true, t007("LEAD() window function does not accept a star argument")},
      {"lag", 1, true, true, t007("LAG() window function does not accept DISTINCT")},
      {"lag", 5, true, false, t007("LAG() window function does not accept DISTINCT")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome_of(validate_offset_window_call(row.name, row.count, row.distinct, row.star)), row.message)
        << row.name << " " << row.count << " distinct=" << row.distinct << " star=" << row.star;
  }
}

// Builds a column reference by hand with any type wanted, without a catalog lookup, so the type
// need not match a real column of w. With RT::Null this is a column of type Null, which is a
// different kind of expression from null_literal; the offset rule tests use the literal and the
// frame tests use the column.
TypedExpr typed_of(RT type, ast::Span span, std::string name = "k") {
  return TypedExpr{typed_expr::ColumnRef{"w", std::move(name), 0}, std::move(type), span};
}

// Both halves matter: the literal makes shape print NULL, and the resolved type is what a type
// check sees.
TypedExpr null_literal(ast::Span span) {
  return TypedExpr{typed_expr::Literal{ast::literal::Null{}}, RT::Null{}, span};
}

// The type is set by hand and the digits are not examined, so the caller must pass text that suits
// a Double. samples::number cannot replace it for the default: the test below expects its "1" to
// be an Integer.
TypedExpr double_literal(std::string digits, ast::Span span) {
  return TypedExpr{typed_expr::Literal{ast::literal::Number{std::move(digits)}}, RT::Double{}, span};
}

// Calls the type check on its own. Decimal{10, 0} is refused although its scale leaves no
// fraction, which shows that the kind of type decides. An array is reported as plain Array,
// without its element type.
TEST(WindowCheckValidatorTest, PositiveIntegerArgument) {
  struct ArgRow {
    std::string name;
    TypedExpr arg;
    std::string message;
  };
  const auto at = span_of(2, 5, 9);
  // Filled with push_back, which can move each temporary expression in; the elements of a braced
  // list are const and would have to be copied.
  std::vector<ArgRow> rows;
  rows.push_back({"ntile", typed_of(RT::Integer{}, at), ""});
  rows.push_back({"ntile", typed_of(RT::BigInt{}, at), ""});
  rows.push_back({"ntile", null_literal(at), ""});
  // Only the type: zero and negative values pass.
  rows.push_back({"ntile", samples::number("0", at), ""});
  rows.push_back({"ntile", samples::number("-3", at), ""});
  rows.push_back({"ntile", double_literal("2.5", at), t001("positive INTEGER NTILE argument", "Double", 5, 2)});
  rows.push_back({"ntile", typed_of(RT::Float{}, at), t001("positive INTEGER NTILE argument", "Float", 5, 2)});
  rows.push_back(
      {"Nth_Value", typed_of(RT::Text{}, at), t001("positive INTEGER NTH_VALUE argument", "Text", 5, 2)});
  rows.push_back(
      {"nth_value", typed_of(RT::Decimal{10, 0}, at), t001("positive INTEGER NTH_VALUE argument", "Decimal", 5, 2)});
  rows.push_back({"ntile", typed_of(RT::Boolean{}, at), t001("positive INTEGER NTILE argument", "Boolean", 5, 2)});
  rows.push_back(
      {"ntile", typed_of(RT::array(RT::Integer{}), at), t001("positive INTEGER NTILE argument", "Array", 5, 2)});
  for (const auto& row : rows) {
    EXPECT_EQ(outcome_of(validate_positive_integer_argument(row.name, row.arg)), row.message)
        << row.name << " " << row.arg.debug_text();
  }
}

// A snapshot as text, independent of the expressions, so it can still be compared after a call has
// been allowed to change them.
std::vector<std::string> debug_texts(const std::vector<TypedExpr>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.debug_text());
  return out;
}

// args is a mutable reference because the rule replaces elements with casts in place; callers
// inspect the same vector afterwards. The count passed along is always the vector's own size here,
// including 0 for an empty one.
std::string offset_outcome(std::string_view name, std::vector<TypedExpr>& args) {
  auto r = TypeChecker::infer_offset_window_result_type(name, args, args.size());
  return r ? r->to_string() : r.error().message();
}

// Follows one INTEGER value with a DOUBLE default through the rule. The value must be wrapped in
// place, so the vector keeps its three elements, while the offset and the default stay as they
// were.
TEST(WindowCheckOffsetRuleTest, CastsValueToTheResultAndLeavesTheDefaultOfThatType) {
  const auto value_span = span_of(2, 5, 6);
  std::vector<TypedExpr> args;
  args.push_back(typed_of(RT::Integer{}, value_span, "a"));
  args.push_back(samples::number("1", span_of(2, 8, 9)));
  args.push_back(double_literal("0.5", span_of(2, 11, 14)));
  // Taken before the call, since the call may rewrite args; read afterwards it would be compared
  // with itself.
  const std::string default_before = args[2].debug_text();
  EXPECT_EQ(offset_outcome("lag", args), "DOUBLE");
  ASSERT_EQ(args.size(), 3u);
  const auto* cast = std::get_if<typed_expr::Cast>(&args[0].kind);
  ASSERT_NE(cast, nullptr) << args[0].debug_text();
  EXPECT_EQ(cast->target_type, RT(RT::Double{}));
  EXPECT_EQ(args[0].resolved_type, RT(RT::Double{}));
  EXPECT_EQ(args[0].span, value_span);
  EXPECT_EQ(cast->expr->resolved_type, RT(RT::Integer{}));
  EXPECT_EQ(cast->expr->span, value_span);
  EXPECT_EQ(args[1].resolved_type, RT(RT::Integer{}));
  EXPECT_TRUE(std::holds_alternative<typed_expr::Literal>(args[1].kind));
  EXPECT_EQ(args[2].debug_text(), default_before);
}

// Pins result and rewriting together. In "bigint with integer" the value already has the result
// type, so just the default is cast; in "offset never cast" a BIGINT offset stays bare although
// value and default meet at DOUBLE.
TEST(WindowCheckOffsetRuleTest, ResultTypesAndWhichArgumentsAreCast) {
  struct RuleRow {
    std::string label;
    std::vector<RT> types;  // value, offset, default; Null stands for a NULL literal
    std::string result;
    std::vector<std::string> after;  // shape of each argument afterwards
  };
  const std::vector<RuleRow> rows = {
      {"one argument", {RT::array(RT::Text{})}, "ARRAY<TEXT>", {"v"}},
      {"value and offset", {RT::Text{}, RT::Integer{}}, "TEXT", {"v", "o"}},
      {"null offset", {RT::Double{}, RT::Null{}}, "DOUBLE", {"v", "NULL"}},
      {"float with integer", {RT::Float{}, RT::Integer{}, RT::Integer{}}, "DOUBLE",
       {"CAST(v AS DOUBLE)", "o", "CAST(d AS DOUBLE)"}},
      {"bigint with integer", {RT::BigInt{}, RT::Integer{}, RT::Integer{}}, "BIGINT",
       {"v", "o", "CAST(d AS BIGINT)"}},
      {"offset never cast", {RT::Integer{}, RT::BigInt{}, RT::Double{}}, "DOUBLE",
       {"CAST(v AS DOUBLE)", "o", "d"}},
      {"null value", {RT::Null{}, RT::Integer{}, RT::Text{}}, "TEXT", {"NULL", "o", "d"}},
      {"null default", {RT::Text{}, RT::Integer{}, RT::Null{}}, "TEXT", {"v", "o", "NULL"}},
      {"equal decimals", {RT::Decimal{10, 2}, RT::Integer{}, RT::Decimal{10, 2}}, "DECIMAL(10,2)",
       {"v", "o", "d"}},
      {"default casts to value", {RT::Text{}, RT::Integer{}, RT::Json{}}, "TEXT", {"v", "o", "CAST(d AS TEXT)"}},
      {"value casts to default", {RT::Text{}, RT::Integer{}, RT::Date{}}, "DATE", {"CAST(v AS DATE)", "o", "d"}},
      {"text default for a date", {RT::Date{}, RT::Integer{}, RT::Text{}}, "DATE", {"v", "o", "CAST(d AS DATE)"}},
      {"integer value, timestamp default", {RT::Integer{}, RT::Integer{}, RT::Timestamp{}}, "TIMESTAMP",
       {"CAST(v AS TIMESTAMP)", "o", "d"}},
  };
  for (const auto& row : rows) {
    std::vector<TypedExpr> args;
    // Indexed by argument position, so a row may list at most three types. The names then tell in
    // shape's output which argument ended up where.
    const char* names[] = {"v", "o", "d"};
    for (std::size_t i = 0; i < row.types.size(); ++i) {
      // Spans are spread out so the arguments do not overlap: columns 1, 11 and 21 for the three
      // positions.
      const auto span = span_of(1, 10 * i + 1, 10 * i + 2);
      args.push_back(row.types[i].is<RT::Null>() ? null_literal(span) : typed_of(row.types[i], span, names[i]));
    }
    // Has to run before the shapes are collected below, because this call is what puts the casts
    // in.
    EXPECT_EQ(offset_outcome("lead", args), row.result) << row.label;
    std::vector<std::string> after;
    for (const auto& a : args) after.push_back(shape(a));
    EXPECT_EQ(after, row.after) << row.label;
  }
}

TEST(WindowCheckOffsetRuleTest, FailuresNameTheirArgumentAndLeaveArgumentsAlone) {
  struct FailRow {
    std::string name;
    std::vector<RT> types;
    std::string message;
  };
  // Argument i sits at line i + 2, column 3 * i + 4.
  const std::vector<FailRow> rows = {
      {"lag", {RT::Integer{}, RT::Double{}}, t001("INTEGER offset", "Double", 7, 3)},
      {"lag", {RT::Integer{}, RT::Text{}, RT::Integer{}}, t001("INTEGER offset", "Text", 7, 3)},
      {"lag", {RT::Decimal{10, 2}, RT::Integer{}, RT::Integer{}}, t002("Decimal and Integer", 10, 4)},
      {"lag", {RT::Decimal{10, 2}, RT::Integer{}, RT::Decimal{5, 1}}, t002("Decimal and Decimal", 10, 4)},
      {"lag", {RT::Float{}, RT::Integer{}, RT::Decimal{5, 1}}, t002("Float and Decimal", 10, 4)},
      {"lag", {RT::Integer{}, RT::Integer{}, RT::Text{}}, t001("Integer", "Text", 10, 4)},
      {"lag", {RT::Boolean{}, RT::Integer{}, RT::Text{}}, t001("Boolean", "Text", 10, 4)},
      {"lag", {RT::array(RT::Integer{}), RT::Integer{}, RT::array(RT::Boolean{})}, t001("Array", "Array", 10, 4)},
      {"Lead", {}, t007("LEAD() window function expects 1 to 3 arguments")},
  };
  for (const auto& row : rows) {
    std::vector<TypedExpr> args;
    for (std::size_t i = 0; i < row.types.size(); ++i) {
      args.push_back(typed_of(row.types[i], span_of(i + 2, 3 * i + 4, 3 * i + 5)));
    }
    // An empty row gives an empty snapshot, so the row for Lead without arguments also checks that
    // nothing was added.
    const auto before = debug_texts(args);
    EXPECT_EQ(offset_outcome(row.name, args), row.message) << row.message;
    EXPECT_EQ(debug_texts(args), before) << row.message;
  }
}

// Taking the bounds as the variant type lets rows pass fb::Preceding{1} or fb::CurrentRow{}
// directly and have them converted.
ast::WindowFrame frame(WindowFrameUnits units, ast::WindowFrameBound start, ast::WindowFrameBound end) {
  return ast::WindowFrame{units, start, end};
}

std::string bound_text(const ast::WindowFrameBound& b) {
  // Indexed by the variant's alternative number, so this list must keep the order of the
  // alternatives in ast::WindowFrameBound. The bare PRECEDING and FOLLOWING entries hold their
  // places in that order; bounds with a count have returned before the lookup. Reordering the
  // variant would mislabel bounds without a compile error.
  static constexpr const char* kNames[] = {"UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING",
                                           "UNBOUNDED FOLLOWING"};
  if (const auto* p = std::get_if<fb::Preceding>(&b)) return std::to_string(p->value) + " PRECEDING";
  if (const auto* f = std::get_if<fb::Following>(&b)) return std::to_string(f->value) + " FOLLOWING";
  return kNames[b.index()];
}

// Used for the text shown when a row fails, not for any expected value, so a change here cannot
// make a row pass or fail.
std::string frame_text(const ast::WindowFrame& f) {
  return std::string(f.units == WindowFrameUnits::Rows ? "ROWS" : "RANGE") + " BETWEEN " + bound_text(f.start_bound) +
         " AND " + bound_text(f.end_bound);
}

// An empty list of types gives no keys, which is how rows describe a window without ORDER BY. Keys
// are named k0, k1 and so on, and sit at columns 30, 31 and onwards; the frame messages print
// neither names nor positions.
std::vector<SortExpr> keys_of(const std::vector<RT>& types) {
  std::vector<SortExpr> keys;
  for (std::size_t i = 0; i < types.size(); ++i) {
    keys.push_back(samples::sort_key(typed_of(types[i], span_of(1, 30 + i, 31 + i), "k" + std::to_string(i))));
  }
  return keys;
}

// The numbered groups follow the order of the checks, and rows with several faults hold that order
// in place. rank with UNBOUNDED FOLLOWING to UNBOUNDED PRECEDING and no keys breaks the function,
// ORDER BY and bound rules, and must report the function. Two Text keys under a RANGE offset must
// report the number of keys before their type.
TEST(WindowCheckFrameTest, StepsInOrder) {
  struct FrameRow {
    std::string name;
    ast::WindowFrame frame;
    std::vector<RT> keys;
    std::string message;  // empty: passes
  };
  const auto rows_f = WindowFrameUnits::Rows;
  const auto range_f = WindowFrameUnits::Range;
  const std::vector<RT> one_int = {RT::Integer{}};
  // Both keys are numeric, so a RANGE offset row that uses them can fail on the number of keys
  // alone.
  const std::vector<RT> two_ints = {RT::Integer{}, RT::Integer{}};
  // Valid with a single key, so in the first group the outcome depends on the function's name and
  // nothing else.
  const auto ok_frame = frame(rows_f, fb::Preceding{1}, fb::CurrentRow{});
  // A bound's kind decides, even where the counts would make the frame sensible or empty: 0
  // FOLLOWING to 0 PRECEDING is reversed, while 1 PRECEDING to 3 PRECEDING passes. 2 FOLLOWING to
  // UNBOUNDED PRECEDING is reported for its unbounded end, so that check comes ahead of the
  // reversal check.
  const std::vector<FrameRow> rows = {
      // 1. the function
      {"sum", ok_frame, one_int, ""},
      {"count", ok_frame, one_int, ""},
      {"percentile_cont", ok_frame, one_int, ""},
      {"regr_intercept", ok_frame, one_int, ""},
      {"first_value", ok_frame, one_int, ""},
      {"last_value", ok_frame, one_int, ""},
      {"nth_value", ok_frame, one_int, ""},
      {"row_number", ok_frame, one_int, t007(kFrameSupport + "ROW_NUMBER()")},
      {"lag", ok_frame, one_int, t007(kFrameSupport + "LAG()")},
      {"ntile", ok_frame, one_int, t007(kFrameSupport + "NTILE()")},
      {"upper", ok_frame, one_int, t007(kFrameSupport + "UPPER()")},
      {"grouping", ok_frame, one_int, t007(kFrameSupport + "GROUPING()")},
      {"rank", ok_frame, {}, t007(kFrameSupport + "RANK()")},
      {"rank", frame(rows_f, fb::UnboundedFollowing{}, fb::UnboundedPreceding{}), {}, t007(kFrameSupport + "RANK()")},
      // 2. ORDER BY, before any bound
      {"sum", ok_frame, {}, t007(kNeedsOrder)},
      {"first_value", frame(rows_f, fb::UnboundedFollowing{}, fb::CurrentRow{}), {}, t007(kNeedsOrder)},
      {"sum", frame(range_f, fb::UnboundedPreceding{}, fb::CurrentRow{}), {}, t007(kNeedsOrder)},
      // 3. and 4. unbounded bounds on the wrong side
      {"sum", frame(rows_f, fb::UnboundedFollowing{}, fb::CurrentRow{}), one_int, t007(kStartUnboundedFollowing)},
      {"sum", frame(rows_f, fb::UnboundedFollowing{}, fb::UnboundedFollowing{}), one_int,
       t007(kStartUnboundedFollowing)},
      {"sum", frame(rows_f, fb::UnboundedFollowing{}, fb::UnboundedPreceding{}), one_int,
       t007(kStartUnboundedFollowing)},
      {"sum", frame(rows_f, fb::CurrentRow{}, fb::UnboundedPreceding{}), one_int, t007(kEndUnboundedPreceding)},
      {"sum", frame(rows_f, fb::UnboundedPreceding{}, fb::UnboundedPreceding{}), one_int,
       t007(kEndUnboundedPreceding)},
      {"sum", frame(rows_f, fb::Following{2}, fb::UnboundedPreceding{}), one_int, t007(kEndUnboundedPreceding)},
      // 5. reversed kinds, never counts
      {"sum", frame(rows_f, fb::CurrentRow{}, fb::Preceding{1}), one_int, t007(kReversed)},
      {"sum", frame(rows_f, fb::Following{1}, fb::Preceding{1}), one_int, t007(kReversed)},
      {"sum", frame(rows_f, fb::Following{1}, fb::CurrentRow{}), one_int, t007(kReversed)},
      {"sum", frame(rows_f, fb::Following{0}, fb::Preceding{0}), one_int, t007(kReversed)},
      {"sum", frame(rows_f, fb::Preceding{1}, fb::Preceding{3}), one_int, ""},
      {"sum", frame(rows_f, fb::Following{3}, fb::Following{1}), one_int, ""},
      {"sum", frame(rows_f, fb::Preceding{3}, fb::Following{1}), one_int, ""},
      {"sum", frame(rows_f, fb::CurrentRow{}, fb::CurrentRow{}), one_int, ""},
      {"sum", frame(rows_f, fb::CurrentRow{}, fb::Following{4}), one_int, ""},
      {"sum", frame(rows_f, fb::CurrentRow{}, fb::UnboundedFollowing{}), one_int, ""},
      {"sum", frame(rows_f, fb::UnboundedPreceding{}, fb::UnboundedFollowing{}), one_int, ""},
      {"sum", frame(rows_f, fb::UnboundedPreceding{}, fb::Preceding{2}), one_int, ""},
      // 6. RANGE with an offset bound: one numeric key
      {"sum", frame(range_f, fb::Preceding{5}, fb::CurrentRow{}), two_ints, t007(kRangeOneKey)},
      {"sum", frame(range_f, fb::CurrentRow{}, fb::Following{5}), two_ints, t007(kRangeOneKey)},
      {"sum", frame(range_f, fb::Following{5}, fb::Following{5}), {RT::Text{}, RT::Text{}}, t007(kRangeOneKey)},
      {"sum", frame(range_f, fb::Following{1}, fb::CurrentRow{}), {RT::Text{}}, t007(kReversed)},
      {"sum", frame(range_f, fb::Preceding{5}, fb::CurrentRow{}), {RT::Text{}}, t007(kRangeNumeric + "Text")},
      {"sum", frame(range_f, fb::UnboundedPreceding{}, fb::Following{1}), {RT::Boolean{}},
       t007(kRangeNumeric + "Boolean")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::UnboundedFollowing{}), {RT::Null{}}, t007(kRangeNumeric + "Null")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::Date{}}, t007(kRangeNumeric + "Date")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::Interval{}}, t007(kRangeNumeric + "Interval")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::array(RT::Integer{})},
       t007(kRangeNumeric + "Array(Integer)")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::array(RT::array(RT::Text{}))},
       t007(kRangeNumeric + "Array(Array(Text))")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::map(RT::Text{}, RT::Decimal{10, 2})},
       t007(kRangeNumeric + "Map { key: Text, value: Decimal { precision: 10, scale: 2 } }")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::Vector{3, ast::VectorMetric::L2}},
       t007(kRangeNumeric + "Vector { dimension: 3, metric: L2 }")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::Struct{{{"f", RT::Integer{}}}}},
       t007(kRangeNumeric + "Struct([(\"f\", Integer)])")},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::Integer{}}, ""},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::BigInt{}}, ""},
      {"sum", frame(range_f, fb::Preceding{1}, fb::CurrentRow{}), {RT::Float{}}, ""},
      {"sum", frame(range_f, fb::Preceding{1}, fb::Following{1}), {RT::Double{}}, ""},
      {"sum", frame(range_f, fb::CurrentRow{}, fb::Following{1}), {RT::Decimal{10, 2}}, ""},
      // 7. no offset bound: RANGE takes any keys, ROWS offsets too
      {"sum", frame(range_f, fb::UnboundedPreceding{}, fb::CurrentRow{}), two_ints, ""},
      {"sum", frame(range_f, fb::CurrentRow{}, fb::UnboundedFollowing{}), {RT::Text{}}, ""},
      {"sum", frame(range_f, fb::CurrentRow{}, fb::CurrentRow{}), {RT::Text{}, RT::Boolean{}}, ""},
      {"sum", frame(rows_f, fb::Preceding{2}, fb::Following{2}), {RT::Text{}, RT::Boolean{}}, ""},
  };
  for (const auto& row : rows) {
    const auto keys = keys_of(row.keys);
    // The message streamed on failure adds the frame and the number of keys, because many rows
    // share the name sum.
    EXPECT_EQ(outcome_of(validate_window_frame(row.name, row.frame, keys)), row.message)
        << row.name << " " << frame_text(row.frame) << " keys=" << row.keys.size();
  }
}

// The found text is the key type's debug form, whatever the type.
TEST(WindowCheckFrameTest, NonNumericRangeKeyIsNamedByItsDebugForm) {
  // The struct has two fields and the map holds an array, so the nested debug forms are exercised
  // along with the plain ones.
  const std::vector<RT> types = {RT::Text{}, RT::Blob{}, RT::Json{}, RT::Timestamp{}, RT::Time{},
                                 RT::map(RT::Integer{}, RT::array(RT::Text{})),
                                 RT::Struct{{{"a", RT::Integer{}}, {"b", RT::Text{}}}}};
  for (const auto& type : types) {
    const auto keys = keys_of({type});
    // The frame is valid and avg accepts one, so the key's type is the one thing left to refuse.
    // The expected text is computed with debug_text, which ties the message to that method; the
    // exact spelling is held by the literal rows in StepsInOrder.
    EXPECT_EQ(outcome_of(validate_window_frame(
                  "avg", frame(WindowFrameUnits::Range, fb::Preceding{1}, fb::Following{1}), keys)),
              t007(kRangeNumeric + type.debug_text()))
        << type.debug_text();
  }
}

}  // namespace
}  // namespace quivel_sql
