/*
 * Tests the rules that give an aggregate call its result type or its refusal, along with the name
 * lookups and the reading of percentile fractions. SQL cases are parsed, typed with tables t and w
 * in scope, and compared by `expect_outcomes`; other tests call the checks directly with arguments
 * built by hand. `outcome` turns a result into one string, so a type and an error message are
 * compared in the same way. Expected messages may hold position markers, which `place` fills from
 * the parsed call before the comparison. Several tables contain calls that break two rules at
 * once, and so pin the order in which the rules are checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan_samples.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/type_checker.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using samples::span_of;
using typing::column_of;
using typing::Typing;

// w beside t: the argument types the aggregate rules tell apart.
catalog::TableMetadata table_w() {
  // The decimals sit on both sides of the limits: sum over d352 passes the precision cap of 38 and
  // over d204 does not, while d208 and d3810 have scales above the 6 that avg gives at least. The
  // cases use unqualified names, so these must not clash with t's a, b, s, d and x.
  return catalog::TableMetadata::create(
      "w", {column_of("ts", RT::Timestamp{}), column_of("bi", RT::BigInt{}), column_of("fl", RT::Float{}),
            column_of("p", RT::Boolean{}), column_of("v3", RT::Vector{3, ast::VectorMetric::L2}),
            column_of("bl", RT::Blob{}), column_of("js", RT::Json{}), column_of("d352", RT::Decimal{35, 2}),
            column_of("d204", RT::Decimal{20, 4}), column_of("d208", RT::Decimal{20, 8}),
            column_of("d3810", RT::Decimal{38, 10}), column_of("ai", RT::array(RT::Integer{}))});
}

// Uses the start of the span alone, worded as the error messages word it.
std::string location(const ast::Span& span) {
  return "line " + std::to_string(span.start.line) + ", column " + std::to_string(span.start.column);
}

// `text` with {at} replaced by where the parser puts the call and {argN}
// by where it puts the call's N-th argument.
std::string place(std::string text, const ast::Expr& item) {
  // Replaces the first occurrence and leaves the text alone when the marker is absent, so plain
  // type names and messages without a position pass through unchanged.
  const auto replace = [&](std::string_view marker, const std::string& with) {
    if (const auto pos = text.find(marker); pos != std::string::npos) text.replace(pos, marker.size(), with);
  };
  replace("{at}", location(item.span));
  // Argument markers are filled for function calls alone. A marker whose index is beyond the
  // parsed arguments stays in the text, and the mismatch then shows it. The closing brace in the
  // marker keeps {arg1} from matching the start of {arg10}.
  if (const auto* call = std::get_if<ast::expr_kind::FunctionCall>(&item.kind)) {
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      replace("{arg" + std::to_string(i) + "}", location(call->args[i].span));
    }
  }
  return text;
}

std::string t001(std::string_view expected, std::string_view found, std::string_view at = "{at}") {
  return "error[QUIVEL-T001]: type mismatch at " + std::string(at) + ": expected " + std::string(expected) +
         ", found " + std::string(found);
}

// These messages carry no position, so they read the same for SQL cases and direct calls.
std::string t007(std::string_view message) { return "error[QUIVEL-T007]: invalid expression: " + std::string(message); }

// Gives the message on failure, the resolved type for a typed expression, and the value's own text
// for a plain type. The branches are chosen at compile time because a double has no `to_string`
// member. A fraction is printed by std::to_string, so an unexpected acceptance of 0.5 would show
// as "0.500000" against the message that was expected.
template <class T>
std::string outcome(const PlannerResult<T>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, TypedExpr>) {
    return r->resolved_type.to_string();
  } else if constexpr (std::is_same_v<T, double>) {
    return std::to_string(*r);
  } else {
    return r->to_string();
  }
}

// No flag is needed to tell success from failure: a message begins with "error[", which no type
// name here does.
struct Case {
  std::string expr;
  std::string expected;  // a type's to_string() or a message with markers
};

// Builds one fixture for the whole table of cases and adds w to its scopes. The fatal check inside
// returns from this helper, not from the test that called it.
void expect_outcomes(const std::vector<Case>& cases) {
  Typing t;
  t.scopes.push_back(ScopedTable::create(table_w(), 6));
  for (const auto& c : cases) {
    // The text selects from t alone. Columns of w still resolve, because the scopes are handed to
    // the checker explicitly rather than taken from the FROM clause.
    auto items = typing::select_items("SELECT " + c.expr + " FROM t");
    ASSERT_FALSE(items.empty()) << c.expr;
    const auto typed = t.checker.infer_type_with_scope(items.front(), ScopeContext{t.scopes, t.planner});
    // The message is placed using the same item that was typed, so its positions are those the
    // parser gave and need not be counted by hand.
    EXPECT_EQ(outcome(typed), place(c.expected, items.front())) << c.expr;
  }
}

// Typed arguments for the direct calls, each at its own place.
TypedExpr arg(RT type, std::uint64_t column = 20) {
  return samples::column("w", "c", 6, std::move(type), span_of(2, column, column));
}

// Runs the result rule first on bare types, including precisions no table column here has, and
// then through SQL to show that the checker applies the same rule.
TEST(AggregateCheckTest, SumResultType) {
  struct Row {
    RT arg;
    RT result;
  };
  // For decimals the scale is kept and the precision grows by 10 up to 38: 27 gives 37, 28 gives
  // exactly 38, and 35 would give 45 and is cut. The rows around 245 matter because 246 + 10 is
  // 256, which would wrap to 0 in eight bits. Text and Boolean give DOUBLE, so this function
  // chooses a type and refuses nothing.
  const std::vector<Row> rows = {
      {RT::Integer{}, RT::BigInt{}},
      {RT::BigInt{}, RT::BigInt{}},
      {RT::Decimal{35, 2}, RT::Decimal{38, 2}},
      {RT::Decimal{20, 4}, RT::Decimal{30, 4}},
      {RT::Decimal{28, 0}, RT::Decimal{38, 0}},
      {RT::Decimal{27, 3}, RT::Decimal{37, 3}},
      {RT::Decimal{1, 0}, RT::Decimal{11, 0}},
      {RT::Decimal{38, 38}, RT::Decimal{38, 38}},
      // p + 10 saturates at 255 in eight bits, then the cap applies.
      {RT::Decimal{245, 1}, RT::Decimal{38, 1}},
      {RT::Decimal{246, 1}, RT::Decimal{38, 1}},
      {RT::Decimal{250, 2}, RT::Decimal{38, 2}},
      {RT::Decimal{255, 5}, RT::Decimal{38, 5}},
      {RT::Float{}, RT::Double{}},
      {RT::Double{}, RT::Double{}},
      {RT::Null{}, RT::Double{}},
      {RT::Text{}, RT::Double{}},
      {RT::Boolean{}, RT::Double{}},
  };
  for (const auto& row : rows) {
    const RT result = aggregate_expr::sum_result_type(row.arg);
    EXPECT_EQ(result, row.result) << row.arg.to_string() << " gave " << result.to_string();
  }
  // d3810 is already at precision 38, so its type comes back unchanged.
  expect_outcomes({
      {"sum(d352)", "DECIMAL(38,2)"},
      {"sum(d204)", "DECIMAL(30,4)"},
      {"sum(d3810)", "DECIMAL(38,10)"},
      {"sum(a)", "BIGINT"},
      {"sum(fl)", "DOUBLE"},
      {"sum(NULL)", "DOUBLE"},
  });
}

// Both name lists are in lower case and begin with a letter. The name test derives its other
// spellings from them and needs those spellings to differ from the original.
const std::vector<std::string> kPortable = {
    "stddev",   "stddev_pop", "stddev_samp", "variance",   "var_pop",        "var_samp",   "median",
    "quantile_cont", "corr",  "covar_pop",   "covar_samp", "regr_slope",     "regr_intercept", "regr_count",
    "regr_r2",  "regr_avgx",  "regr_avgy",   "regr_sxx",   "regr_syy",       "regr_sxy",   "bit_and",
    "bit_or",   "bit_xor",    "bool_and",    "bool_or",    "min_by",         "max_by",     "arg_min",
    "arg_max",  "any_value",  "mode",        "first",      "last"};

// Aggregates that have to be known as such but stay outside the portable set. Together with the
// list above they make 48 names.
const std::vector<std::string> kNotPortable = {
    "sum",          "avg",          "min",          "max",        "count",
    "total",        "array_agg",    "jsonb_agg",    "string_agg", "group_concat",
    "json_group_array", "json_group_object", "jsonb_object_agg", "percentile_disc", "percentile_cont"};

// Folds ASCII letters by hand, so the result does not depend on the locale. It works on its own
// copy of the argument.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The first letter and each letter after an underscore in capitals.
std::string capitalized(std::string s) {
  // Turns "regr_r2" into "Regr_R2". The test for i == 0 comes first, so the character before the
  // start is never read.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((i == 0 || s[i - 1] == '_') && s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  }
  return s;
}

TEST(AggregateCheckTest, NameSets) {
  // The counts catch a name lost from either list, which the loops below could not notice.
  ASSERT_EQ(kPortable.size(), 33U);
  ASSERT_EQ(kNotPortable.size(), 15U);
  // The two lookups treat case differently. The portable one matches the exact lower-case
  // spelling, so "corr" is in and "CORR" and "Corr" are out; the loop further down requires the
  // general one to accept all three.
  for (const auto& name : kPortable) {
    EXPECT_TRUE(is_portable_aggregate_name(name)) << name;
    EXPECT_FALSE(is_portable_aggregate_name(upper(name))) << name;
    EXPECT_FALSE(is_portable_aggregate_name(capitalized(name))) << name;
  }
  for (const auto& name : kNotPortable) EXPECT_FALSE(is_portable_aggregate_name(name)) << name;
  std::vector<std::string> all = kPortable;
  all.insert(all.end(), kNotPortable.begin(), kNotPortable.end());
  for (const auto& name : all) {
    EXPECT_TRUE(is_aggregate_name(name)) << name;
    EXPECT_TRUE(is_aggregate_name(upper(name))) << name;
    EXPECT_TRUE(is_aggregate_name(capitalized(name))) << name;
  }
  // The mixed spelling has capitals in the middle of words, which neither helper above produces.
  EXPECT_TRUE(is_aggregate_name("SUM"));
  EXPECT_TRUE(is_aggregate_name("Median"));
  EXPECT_TRUE(is_aggregate_name("pErCeNtIlE_cOnT"));
  EXPECT_FALSE(is_portable_aggregate_name("Corr"));
  EXPECT_FALSE(is_portable_aggregate_name("sum"));
  EXPECT_FALSE(is_portable_aggregate_name("percentile_cont"));
  EXPECT_TRUE(is_portable_aggregate_name("regr_intercept"));

  // Near misses, window and GROUPING names, and lengths no member has.
  for (const std::string name :
       {"", "s", "su", "summ", "sum ", " sum", "grouping", "grouping_id", "row_number", "rank", "lag",
        "lead", "first_value", "ntile", "upper", "coalesce", "percentile", "stddev_sample", "json_group_arrays",
        "regr_", "bool", "counts", "std", "a_very_long_name_that_no_aggregate_has_at_all"}) {
    // The quotes make an empty name or a leading or trailing space visible in the failure output.
    EXPECT_FALSE(is_aggregate_name(name)) << "'" << name << "'";
    EXPECT_FALSE(is_portable_aggregate_name(name)) << "'" << name << "'";
  }
  // Only ASCII letters fold: a byte past ASCII is never a letter.
  EXPECT_FALSE(is_aggregate_name("su\xCD"));
  // The length is given so that the string keeps its zero byte and has four characters. A lookup
  // that treated the name as a C string would stop after "sum" and accept it. In the line before,
  // 0xCD without its top bit is the letter M, so a fold that ignored that bit would have read
  // "suM".
  EXPECT_FALSE(is_aggregate_name(std::string("sum\0", 4)));
}

// The text is stored as given and is not parsed here, which lets tests pass "abc" or an empty
// string as a number.
TypedExpr number(std::string text) { return samples::number(std::move(text), span_of(1, 30, 32)); }

// Wraps the operand in a minus without folding it, so the fraction reader has to deal with the
// sign itself.
TypedExpr negated(TypedExpr operand) {
  return TypedExpr{typed_expr::UnaryOp{ast::UnaryOp::Minus, std::move(operand)}, RT::Double{}, span_of(1, 29, 29)};
}

// Two outcomes of refusal are kept apart: an argument that is not a numeric literal, and a literal
// outside 0 to 1, both ends included.
TEST(AggregateCheckTest, PercentileFraction) {
  struct Accepted {
    TypedExpr fraction;
    double value;
  };
  std::vector<Accepted> accepted;
  accepted.push_back({number("0"), 0.0});
  accepted.push_back({number("1"), 1.0});
  accepted.push_back({number("0.5"), 0.5});
  accepted.push_back({number("1.0"), 1.0});
  accepted.push_back({number("0.000"), 0.0});
  accepted.push_back({number("5e-1"), 0.5});
  // Negative zero lies within the range, since it compares equal to zero, and it keeps its sign.
  accepted.push_back({negated(number("0.0")), -0.0});
  accepted.push_back({negated(number("0")), -0.0});
  for (const auto& a : accepted) {
    const auto r = percentile_fraction_named("percentile_cont", a.fraction);
    ASSERT_TRUE(r.has_value()) << a.fraction.debug_text() << ": " << r.error().message();
    EXPECT_EQ(*r, a.value) << a.fraction.debug_text();
    // Needed beside the equality check, which cannot tell 0.0 from -0.0.
    EXPECT_EQ(std::signbit(*r), std::signbit(a.value)) << a.fraction.debug_text();
  }

  const std::string range = t007("PERCENTILE_CONT fraction must be between 0 and 1");
  const std::string literal = t007("PERCENTILE_CONT fraction must be a numeric literal");
  struct Refused {
    std::string name;
    TypedExpr fraction;
    std::string expected;
  };
  // One minus in front of a literal is read as part of the number, so -0.5 fails on its range. A
  // second minus makes the argument an expression, and so -(-0.5) is refused as no literal
  // although its value would fit.
  std::vector<Refused> refused;
  refused.push_back({"1.5", number("1.5"), range});
  refused.push_back({"-0.5", negated(number("0.5")), range});
  refused.push_back({"2", number("2"), range});
  refused.push_back({"-1", negated(number("1")), range});
  refused.push_back({"1.0000001", number("1.0000001"), range});
  // NaN compares false with both bounds; it is refused all the same.
  refused.push_back({"NaN", number("NaN"), range});
  // Both spellings parse as numbers and so reach the range check, unlike "abc" below. A test
  // written as "less than 0 or greater than 1" would let them pass.
  refused.push_back({"nan", number("nan"), range});
  refused.push_back({"a column", arg(RT::Double{}), literal});
  refused.push_back({"a string literal", samples::string_literal("0.5"), literal});
  refused.push_back({"a boolean literal", samples::boolean(true), literal});
  refused.push_back({"a number that does not parse", number("abc"), literal});
  refused.push_back({"an empty number", number(""), literal});
  refused.push_back({"a negated column", negated(arg(RT::Double{})), literal});
  refused.push_back({"a double negation", negated(negated(number("0.5"))), literal});
  refused.push_back({"NOT of a number",
                     TypedExpr{typed_expr::UnaryOp{ast::UnaryOp::Not, number("0.5")}, RT::Boolean{}, span_of(1, 1, 1)},
                     literal});
  // Nothing is evaluated to find a fraction. The cast of 0.5 and the sum 0.25 + 0.25 would both
  // give a valid 0.5 and are refused for their form.
  refused.push_back({"a cast", TypedExpr::cast(number("0.5"), RT::Double{}, span_of(1, 1, 1)), literal});
  refused.push_back({"a sum of literals",
                     TypedExpr::binary_op(number("0.25"), ast::BinaryOp::Add, number("0.25"), RT::Double{},
                                          span_of(1, 1, 1)),
                     literal});
  for (const auto& r : refused) {
    EXPECT_EQ(outcome(percentile_fraction_named("percentile_cont", r.fraction)), r.expected) << r.name;
  }

  // The name fills the message in capitals, whatever its case.
  EXPECT_EQ(outcome(percentile_fraction_named("quantile_cont", number("3"))),
            t007("QUANTILE_CONT fraction must be between 0 and 1"));
  EXPECT_EQ(outcome(percentile_fraction_named("Percentile_Disc", arg(RT::Integer{}))),
            t007("PERCENTILE_DISC fraction must be a numeric literal"));
}

// Pins the order star, then argument count, then type. avg(s, s) has two text arguments and
// reports the count, and max(v3, v3) does the same. Type errors are placed at the argument, the
// other two at the call.
TEST(AggregateCheckTest, AvgMinMaxFromSql) {
  // Refusals name a type as Text or Boolean, while results use the SQL form such as TEXT. min and
  // max return the argument's own type, so min(NULL) is NULL, whereas avg(NULL) is DOUBLE.
  expect_outcomes({
      {"avg(*)", t001("numeric argument", "COUNT(*) style")},
      {"avg(DISTINCT a)", "DOUBLE"},
      {"avg(s)", t001("numeric", "Text", "{arg0}")},
      {"avg(bl)", t001("numeric", "Blob", "{arg0}")},
      {"avg(p)", t001("numeric", "Boolean", "{arg0}")},
      {"avg(a, b)", t001("1 argument", "2 arguments")},
      {"avg()", t001("1 argument", "0 arguments")},
      {"avg(s, s)", t001("1 argument", "2 arguments")},
      {"avg(fl)", "DOUBLE"},
      {"avg(bi)", "DOUBLE"},
      {"avg(NULL)", "DOUBLE"},
      // Over DECIMAL(p,s): DECIMAL(38, max(s,6)).
      {"avg(d)", "DECIMAL(38,6)"},
      {"avg(d204)", "DECIMAL(38,6)"},
      {"avg(d208)", "DECIMAL(38,8)"},
      {"avg(d3810)", "DECIMAL(38,10)"},

      {"min(v3)", t001("comparable", "Vector", "{arg0}")},
      {"max(v3)", t001("comparable", "Vector", "{arg0}")},
      {"min(*)", t001("argument", "COUNT(*) style")},
      {"max(a, b)", t001("1 argument", "2 arguments")},
      {"min()", t001("1 argument", "0 arguments")},
      {"max(v3, v3)", t001("1 argument", "2 arguments")},
      {"min(NULL)", "NULL"},
      {"max(s)", "TEXT"},
      {"min(DISTINCT s)", "TEXT"},
      {"min(ts)", "TIMESTAMP"},
      {"max(d)", "DECIMAL(10,2)"},
      {"min(p)", "BOOLEAN"},
      {"max(ai)", "ARRAY<INTEGER>"},
      {"max(js)", "JSON"},
  });
}

// The json_ names give TEXT and the jsonb_ names give JSON, whatever the value's type.
TEST(AggregateCheckTest, JsonAggregatesFromSql) {
  // A star has no message of its own here and is reported as 0 arguments, unlike avg(*). The count
  // is checked before the key: json_group_object(a, b, s) has an INTEGER key but reports 3
  // arguments. A NULL key is accepted, and the value may be of a type that max refuses, such as
  // the vector v3.
  expect_outcomes({
      {"json_group_array(a)", "TEXT"},
      {"json_group_array(v3)", "TEXT"},
      {"jsonb_agg(a)", "JSON"},
      {"jsonb_agg(DISTINCT s)", "JSON"},
      {"jsonb_agg(a, b)", t001("1 argument", "2 arguments")},
      {"jsonb_agg()", t001("1 argument", "0 arguments")},
      {"jsonb_agg(*)", t001("1 argument", "0 arguments")},
      {"json_group_object(s, a)", "TEXT"},
      {"json_group_object(NULL, v3)", "TEXT"},
      {"json_group_object(s, js)", "TEXT"},
      {"json_group_object(a, s)", t001("Text", "Integer", "{arg0}")},
      {"json_group_object(js, s)", t001("Text", "Json", "{arg0}")},
      {"json_group_object(s, a, b)", t001("2 arguments", "3 arguments")},
      {"json_group_object(s)", t001("2 arguments", "1 arguments")},
      {"json_group_object(*)", t001("2 arguments", "0 arguments")},
      {"json_group_object(a, b, s)", t001("2 arguments", "3 arguments")},
      {"jsonb_object_agg(s, a)", "JSON"},
      {"jsonb_object_agg(bi, a)", t001("Text", "BigInt", "{arg0}")},
      {"jsonb_object_agg(s)", t001("2 arguments", "1 arguments")},
      {"jsonb_object_agg(*)", t001("2 arguments", "0 arguments")},
  });
}

// Shapes the parser never builds: a star beside arguments.
TEST(AggregateCheckTest, JsonAndAvgChecksCalledDirectly) {
  const std::vector<TypedExpr> one = {arg(RT::Integer{})};
  const std::vector<TypedExpr> two = {arg(RT::Text{}, 20), arg(RT::Integer{}, 24)};
  EXPECT_EQ(outcome(TypeChecker::check_json_group_array(1, false, 3, 7)), "TEXT");
  // The star alone causes the refusal, since the count is right. The message still prints the
  // count it was given, hence "expected 1 argument, found 1 arguments".
  EXPECT_EQ(outcome(TypeChecker::check_json_group_array(1, true, 3, 7)),
            t001("1 argument", "1 arguments", "line 3, column 7"));
  EXPECT_EQ(outcome(TypeChecker::check_json_group_array(0, true, 3, 7)),
            t001("1 argument", "0 arguments", "line 3, column 7"));
  EXPECT_EQ(outcome(TypeChecker::check_json_group_object(two, 2, false, 3, 7)), "TEXT");
  EXPECT_EQ(outcome(TypeChecker::check_json_group_object(two, 2, true, 3, 7)),
            t001("2 arguments", "2 arguments", "line 3, column 7"));
  const std::vector<TypedExpr> key_first = {arg(RT::Integer{}, 20), arg(RT::Integer{}, 24)};
  EXPECT_EQ(outcome(TypeChecker::check_json_group_object(key_first, 2, false, 3, 7)),
            t001("Text", "Integer", "line 2, column 20"));
  // The integer argument would be accepted on its own, so these two cases show that the star is
  // looked at before the arguments.
  EXPECT_EQ(outcome(TypeChecker::check_avg(one, 1, true, 3, 7)),
            t001("numeric argument", "COUNT(*) style", "line 3, column 7"));
  EXPECT_EQ(outcome(TypeChecker::check_min_max(one, 1, true, 3, 7)),
            t001("argument", "COUNT(*) style", "line 3, column 7"));
  // A scale of 12 is above the minimum of 6 and is kept, while the precision becomes 38.
  EXPECT_EQ(outcome(TypeChecker::check_avg(std::vector<TypedExpr>{arg(RT::Decimal{30, 12})}, 1, false, 3, 7)),
            "DECIMAL(38,12)");
}

// percentile_disc returns the type of the sort expression, because its result is one of the sorted
// values; percentile_cont gives DOUBLE for the integer and decimal orderings here too.
TEST(AggregateCheckTest, PercentilesFromSql) {
  const std::string disc_range = t007("PERCENTILE_DISC fraction must be between 0 and 1");
  const std::string cont_range = t007("PERCENTILE_CONT fraction must be between 0 and 1");
  const std::string disc_literal = t007("PERCENTILE_DISC fraction must be a numeric literal");
  // The later rows break two or three rules at once to fix their order. percentile_disc(1.5) over
  // two sort expressions reports the fraction, and percentile_disc(a, 2) reports the count
  // although a is no literal either.
  expect_outcomes({
      {"percentile_disc(0) WITHIN GROUP (ORDER BY a)", "INTEGER"},
      {"percentile_disc(1) WITHIN GROUP (ORDER BY a)", "INTEGER"},
      {"percentile_disc(-0.0) WITHIN GROUP (ORDER BY a)", "INTEGER"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY ts)", "TIMESTAMP"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY s DESC)", "TEXT"},
      {"percentile_cont(0) WITHIN GROUP (ORDER BY a)", "DOUBLE"},
      {"percentile_cont(1) WITHIN GROUP (ORDER BY bi)", "DOUBLE"},
      {"percentile_cont(-0.0) WITHIN GROUP (ORDER BY d)", "DOUBLE"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "DOUBLE"},
      {"percentile_disc(1.5) WITHIN GROUP (ORDER BY a)", disc_range},
      {"percentile_cont(1.5) WITHIN GROUP (ORDER BY a)", cont_range},
      {"percentile_cont(-0.5) WITHIN GROUP (ORDER BY a)", cont_range},
      {"percentile_disc(a) WITHIN GROUP (ORDER BY a)", disc_literal},
      {"percentile_disc(0.25 + 0.25) WITHIN GROUP (ORDER BY a)", disc_literal},
      {"percentile_disc(CAST(0.5 AS DOUBLE)) WITHIN GROUP (ORDER BY a)", disc_literal},
      {"percentile_disc('0.5') WITHIN GROUP (ORDER BY a)", disc_literal},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a, b)",
       t007("PERCENTILE_DISC requires WITHIN GROUP (ORDER BY ...) with exactly one sort expression")},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a, b)",
       t007("PERCENTILE_CONT requires WITHIN GROUP (ORDER BY ...) with exactly one sort expression")},
      // The argument count first, then the fraction, then the ordering.
      {"percentile_disc() WITHIN GROUP (ORDER BY a, b)", t001("1 argument", "0 arguments")},
      {"percentile_disc(a, 2) WITHIN GROUP (ORDER BY a, b)", t001("1 argument", "2 arguments")},
      {"percentile_cont(0.5, 0.5) WITHIN GROUP (ORDER BY a)", t001("1 argument", "2 arguments")},
      {"percentile_disc(1.5) WITHIN GROUP (ORDER BY a, b)", disc_range},
      {"percentile_disc(s) WITHIN GROUP (ORDER BY a, b)", disc_literal},
  });
}

// Supplies an empty sort list, which gets the same "exactly one" message as two expressions do.
TEST(AggregateCheckTest, PercentileWithoutOneSortExpressionCalledDirectly) {
  const std::vector<TypedExpr> fraction = {number("0.5")};
  EXPECT_EQ(outcome(TypeChecker::check_percentile("percentile_cont", fraction, 1, {}, 3, 7)),
            t007("PERCENTILE_CONT requires WITHIN GROUP (ORDER BY ...) with exactly one sort expression"));
  // A DATE key, a type that w has no column for. It passes through percentile_disc unchanged, and
  // percentile_cont turns it into DOUBLE without refusing it.
  std::vector<SortExpr> key;
  key.push_back(samples::sort_key(arg(RT::Date{})));
  EXPECT_EQ(outcome(TypeChecker::check_percentile("percentile_disc", fraction, 1, key, 3, 7)), "DATE");
  EXPECT_EQ(outcome(TypeChecker::check_percentile("percentile_cont", fraction, 1, key, 3, 7)), "DOUBLE");
  // The count comes first here too: there is no fraction to read, and the message is about the
  // number of arguments.
  EXPECT_EQ(outcome(TypeChecker::check_percentile("percentile_disc", {}, 0, key, 3, 7)),
            t001("1 argument", "0 arguments", "line 3, column 7"));
}

// These aggregates share one check with its own wording, "argument(s)", and report type errors at
// the call instead of at the argument as avg and max do.
TEST(AggregateCheckTest, PortableAggregatesFromSql) {
  // The name has to be given in capitals, as the message shows it even for a quoted mixed-case
  // call.
  const auto distinct = [](std::string_view name) {
    return t007(std::string(name) + " does not support DISTINCT or *");
  };
  // The order is DISTINCT or star, count, types, fraction. bit_or(DISTINCT x) reports DISTINCT
  // although x is also of the wrong type. quantile_cont(x, s) fails as non-numeric before anything
  // asks for a literal, while the integer column in quantile_cont(x, a) passes that step and fails
  // on the next. The ordering argument of min_by and its kin is unrestricted: a vector or a blob
  // is accepted there.
  expect_outcomes({
      // One row per result rule.
      {"corr(a, x)", "DOUBLE"},
      {"covar_pop(a, x)", "DOUBLE"},
      {"covar_samp(bi, fl)", "DOUBLE"},
      {"regr_slope(x, a)", "DOUBLE"},
      {"regr_intercept(x, a)", "DOUBLE"},
      {"regr_r2(x, a)", "DOUBLE"},
      {"regr_avgx(x, a)", "DOUBLE"},
      {"regr_avgy(x, a)", "DOUBLE"},
      {"regr_sxx(x, a)", "DOUBLE"},
      {"regr_syy(x, a)", "DOUBLE"},
      {"regr_sxy(NULL, NULL)", "DOUBLE"},
      {"regr_count(a, x)", "BIGINT"},
      {"regr_count(NULL, bi)", "BIGINT"},
      {"stddev(a)", "DOUBLE"},
      {"stddev_pop(x)", "DOUBLE"},
      {"stddev_samp(bi)", "DOUBLE"},
      {"variance(fl)", "DOUBLE"},
      {"var_pop(a)", "DOUBLE"},
      {"var_samp(a)", "DOUBLE"},
      {"median(x)", "DOUBLE"},
      {"median(NULL)", "DOUBLE"},
      {"quantile_cont(x, 0.5)", "DOUBLE"},
      {"quantile_cont(a, 0)", "DOUBLE"},
      {"quantile_cont(bi, -0.0)", "DOUBLE"},
      {"bit_and(a)", "INTEGER"},
      {"bit_or(bi)", "BIGINT"},
      {"bit_xor(NULL)", "NULL"},
      {"bool_and(p)", "BOOLEAN"},
      {"bool_or(NULL)", "BOOLEAN"},
      {"min_by(s, a)", "TEXT"},
      {"max_by(ts, s)", "TIMESTAMP"},
      {"arg_min(a, v3)", "INTEGER"},
      {"arg_max(d, bl)", "DECIMAL(10,2)"},
      {"first(s)", "TEXT"},
      {"last(d)", "DECIMAL(10,2)"},
      {"any_value(ts)", "TIMESTAMP"},
      {"mode(p)", "BOOLEAN"},
      {"\"CORR\"(a, x)", "DOUBLE"},

      // DISTINCT and star first.
      {"bit_or(DISTINCT x)", distinct("BIT_OR")},
      {"bit_or(DISTINCT a, b)", distinct("BIT_OR")},
      {"stddev(*)", distinct("STDDEV")},
      {"any_value(DISTINCT a)", distinct("ANY_VALUE")},
      {"\"Bit_Or\"(DISTINCT a)", distinct("BIT_OR")},
      // Then the count, at the call.
      {"corr(x)", t001("2 argument(s)", "1 arguments")},
      {"regr_count(a)", t001("2 argument(s)", "1 arguments")},
      {"corr(a, b, x)", t001("2 argument(s)", "3 arguments")},
      {"min_by(s)", t001("2 argument(s)", "1 arguments")},
      {"stddev()", t001("1 argument(s)", "0 arguments")},
      {"first(a, b)", t001("1 argument(s)", "2 arguments")},
      {"mode()", t001("1 argument(s)", "0 arguments")},
      {"quantile_cont(x)", t001("2 argument(s)", "1 arguments")},
      {"bool_and(s, s)", t001("1 argument(s)", "2 arguments")},
      // Then the types, at the call; Decimal is not numeric here.
      {"stddev(d)", t001("numeric aggregate argument", "Decimal")},
      {"median(s)", t001("numeric aggregate argument", "Text")},
      {"corr(s, bl)", t001("numeric aggregate argument", "Text")},
      {"corr(a, bl)", t001("numeric aggregate argument", "Blob")},
      {"regr_slope(a, d)", t001("numeric aggregate argument", "Decimal")},
      {"bool_and(a)", t001("BOOLEAN", "Integer")},
      {"bool_or(s)", t001("BOOLEAN", "Text")},
      {"bit_xor(x)", t001("INTEGER or BIGINT", "Double")},
      {"bit_and(d)", t001("INTEGER or BIGINT", "Decimal")},
      {"bit_or(p)", t001("INTEGER or BIGINT", "Boolean")},
      // quantile_cont: both numeric, then the fraction.
      {"quantile_cont(x, 2)", t007("QUANTILE_CONT fraction must be between 0 and 1")},
      {"quantile_cont(x, -0.5)", t007("QUANTILE_CONT fraction must be between 0 and 1")},
      {"quantile_cont(x, a)", t007("QUANTILE_CONT fraction must be a numeric literal")},
      {"quantile_cont(x, s)", t001("numeric aggregate argument", "Text")},
      {"quantile_cont(s, 0.5)", t001("numeric aggregate argument", "Text")},
      {"quantile_cont(d, 0.5)", t001("numeric aggregate argument", "Decimal")},
  });
}

TEST(AggregateCheckTest, PortableAggregateCalledDirectly) {
  const std::vector<TypedExpr> one = {arg(RT::Double{})};
  EXPECT_EQ(outcome(check_portable_aggregate("corr", one, 1, false, false, 3, 14)),
            t001("2 argument(s)", "1 arguments", "line 3, column 14"));
  // With no arguments the count is wrong as well, but the flag is reported first.
  EXPECT_EQ(outcome(check_portable_aggregate("stddev", {}, 0, false, true, 3, 14)),
            t007("STDDEV does not support DISTINCT or *"));
  // The same name and argument without the flag are accepted, so the refusal above does not come
  // from the name.
  EXPECT_EQ(outcome(check_portable_aggregate("stddev", one, 1, false, false, 3, 14)), "DOUBLE");
  const std::vector<TypedExpr> text = {arg(RT::Text{})};
  EXPECT_EQ(outcome(check_portable_aggregate("var_samp", text, 1, false, false, 3, 14)),
            t001("numeric aggregate argument", "Text", "line 3, column 14"));
}

}  // namespace
}  // namespace quivel_sql
