/*
 * Checks the conditional, type-name, quoting and vector functions in two ways: as SQL text through
 * expect_sql, and by calling the C++ functions on ready-made values. The direct calls reach cases
 * the SQL rows do not cover, such as absent arguments, and show where the eager and lazy forms of
 * a function differ. Results and errors alike are rendered to text before they are compared, so a
 * check covers the kind of a value, such as Integer or Double, as well as its number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/conditional.h"
#include "sql/evaluator/type_fn.h"
#include "sql/evaluator/vector_functions.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

// The SQL rows reach the same values by arithmetic: 1e308 * 10 passes the largest double, about
// 1.8e308, and becomes infinity, and 0.0 times infinity is NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Elements are stored as 32-bit floats, which the rounding and underflow checks in OverValues
// depend on.
SqlValue vec32(std::vector<float> v) { return SqlValue(V::Vector{std::move(v)}); }

// Runs an eager function over copies of `values`.
std::string eager(EagerFunction f, std::vector<SqlValue> values) { return render(f(values)); }

// 1/0 serves as a tripwire: where a row still expects a value, the argument holding it must not
// have been evaluated. The rows that do expect the division error put 1/0 where it has to be
// evaluated, as the first argument of coalesce or in the condition of iif.
TEST(EvaluatorConditionalSqlTest, ConditionalFunctions) {
  // 9007199254740993 is 2^53 + 1 and has no double form; converting it would round to
  // 9007199254740992 and make nullif return Null. NaN has no order against 1, so greatest reports
  // a mismatch naming the two kinds, yet a lone NaN is returned because nothing is compared with
  // it. NULLs are skipped by greatest and least unless there is nothing else.
  expect_sql({
      {"coalesce(1, 1/0)", "Integer(1)"},
      {"coalesce(NULL, NULL)", "Null"},
      {"coalesce(NULL, 2, 1/0)", "Integer(2)"},
      {"coalesce(1/0, 1)", eval_error("division by zero")},
      {"ifnull(NULL, 2)", "Integer(2)"},
      {"ifnull(1, 1/0)", "Integer(1)"},
      {"ifnull(NULL, NULL)", "Null"},
      {"iif(NULL, 'a', 'b')", "Text(\"b\")"},
      {"iif(FALSE, 'a', 'b')", "Text(\"b\")"},
      {"iif(TRUE, 1, 1/0)", "Integer(1)"},
      {"iif(FALSE, 1/0, 2)", "Integer(2)"},
      {"iif(1/0 = 1, 1, 2)", eval_error("division by zero")},
      {"nullif(1, CAST(1.0 AS DOUBLE))", "Null"},
      {"nullif(1, CAST(1 AS BIGINT))", "Null"},
      {"nullif('a', 'a')", "Null"},
      {"nullif('a', 'b')", "Text(\"a\")"},
      {"nullif(NULL, 1)", "Null"},
      {"nullif('a', NULL)", "Text(\"a\")"},
      // Equality is exact beyond 2^53.
      {"nullif(9007199254740993, CAST(9007199254740992 AS DOUBLE))", "BigInt(9007199254740993)"},
      {"nullif(9007199254740993, 9007199254740992)", "BigInt(9007199254740993)"},
      {"greatest(1, CAST(2.5 AS DOUBLE))", "Double(2.5)"},
      {"greatest(NULL, NULL)", "Null"},
      {"greatest(0.0 * (CAST('1e308' AS DOUBLE) * 10), 1)",
       eval_error("type mismatch: expected Comparable numeric values, got Double vs Integer")},
      {"greatest(0.0 * (CAST('1e308' AS DOUBLE) * 10))", "Double(NaN)"},
      {"least(2, NULL, 1)", "Integer(1)"},
      {"least(NULL, 3)", "Integer(3)"},
      {"greatest(9223372036854775807, 9223372036854775806)", "BigInt(9223372036854775807)"},
  });
}

TEST(EvaluatorConditionalValueTest, EagerForms) {
  using namespace conditional;
  // The eager forms receive values that are already computed, so they cannot skip an argument's
  // errors. An absent argument is treated like NULL and not as an error: ifnull with only a NULL
  // gives Null.
  EXPECT_EQ(eager(&coalesce, {SqlValue{}, V::integer(2), V::integer(3)}), "Integer(2)");
  EXPECT_EQ(eager(&coalesce, {}), "Null");
  EXPECT_EQ(eager(&ifnull, {SqlValue{}}), "Null");
  EXPECT_EQ(eager(&ifnull, {}), "Null");
  EXPECT_EQ(eager(&ifnull, {V::text("x"), V::integer(1)}), "Text(\"x\")");
  EXPECT_EQ(eager(&iif, {SqlValue{}, V::text("a"), V::text("b")}), "Text(\"b\")");
  EXPECT_EQ(eager(&iif, {V::boolean(true), V::text("a")}), "Text(\"a\")");
  EXPECT_EQ(eager(&iif, {V::boolean(false), V::text("a")}), "Null");
  // Only Boolean true selects the first branch. Integer 1 is not converted, so it takes the else
  // value just as NULL does.
  EXPECT_EQ(eager(&iif, {V::integer(1), V::text("a"), V::text("b")}), "Text(\"b\")");
  // Exact numeric order, and the kind of the value chosen.
  EXPECT_EQ(eager(&greatest, {V::float64(9007199254740992.0), V::bigint(9007199254740993)}),
            "BigInt(9007199254740993)");
  // The result keeps the kind of the argument chosen and is not widened to a common one, here
  // Double and in the next check Integer, although the other argument is a Double.
  EXPECT_EQ(eager(&least, {V::bigint(9007199254740993), V::float64(9007199254740992.0)}),
            "Double(9007199254740992.0)");
  EXPECT_EQ(eager(&greatest, {V::integer(3), V::float64(2.5)}), "Integer(3)");
  // The earlier of equal values stays.
  EXPECT_EQ(eager(&greatest, {V::integer(1), V::float64(1.0)}), "Integer(1)");
  // The values are equal, so the Float wins by coming first; with the arguments swapped the same
  // rule would give the BigInt.
  EXPECT_EQ(eager(&least, {V::float32(1.0f), V::bigint(1)}), "Float(1.0)");
  EXPECT_EQ(eager(&greatest, {V::integer(1), V::text("2")}),
            eval_error("type mismatch: expected Comparable numeric values, got Integer vs Text"));
  // Decimal is not among the kinds these functions compare, even though its value is a number.
  EXPECT_EQ(eager(&greatest, {V::integer(1), SqlValue(DecimalValue{2, 0})}),
            eval_error("type mismatch: expected Comparable numeric values, got Integer vs Decimal"));
  // Infinity is ordered above the largest 64-bit integer, and that integer comes back with all its
  // digits, which a trip through double would change.
  EXPECT_EQ(eager(&least, {V::float64(kInf), V::bigint(std::numeric_limits<std::int64_t>::max())}),
            "BigInt(9223372036854775807)");
  EXPECT_EQ(eager(&greatest, {}), "Null");
  // nullif: same kind and payload, or equal numbers.
  EXPECT_EQ(eager(&nullif, {SqlValue(DecimalValue{10, 1}), SqlValue(DecimalValue{100, 2})}),
            SqlValue(DecimalValue{10, 1}).debug_text());
  // Decimals match only with the same payload: {10, 1} against {100, 2} above returns the first
  // value, while {10, 1} against itself gives Null.
  EXPECT_EQ(eager(&nullif, {SqlValue(DecimalValue{10, 1}), SqlValue(DecimalValue{10, 1})}), "Null");
  // NaN is not equal to itself, so two identical NaNs do not count as a match and the first is
  // returned.
  EXPECT_EQ(eager(&nullif, {V::float64(kNaN), V::float64(kNaN)}), "Double(NaN)");
  // 0.5 is exact in both widths, so the two kinds compare equal. 0.1 would not do here, because
  // its float and double forms are different numbers.
  EXPECT_EQ(eager(&nullif, {V::float32(0.5f), V::float64(0.5)}), "Null");
  // No conversion between text and numbers: 1 and "1" differ, so the first value stays.
  EXPECT_EQ(eager(&nullif, {V::integer(1), V::text("1")}), "Integer(1)");
  EXPECT_EQ(eager(&nullif, {V::array({V::integer(1)}), V::array({V::integer(1)})}), "Null");
  EXPECT_EQ(eager(&nullif, {}), "Null");
  // The absent second argument acts as NULL, which matches nothing.
  EXPECT_EQ(eager(&nullif, {V::integer(4)}), "Integer(4)");
}

TEST(EvaluatorConditionalValueTest, LazyFormsAndTheNameDispatcher) {
  const EvalContext ctx{};
  // The lazy forms take unevaluated expressions and a context. All the arguments here are
  // literals, so a default context is enough.
  const auto lazy = [&](LazyFunction f, std::vector<TypedExpr> args) { return render(f(args, ctx)); };
  using namespace conditional;
  EXPECT_EQ(lazy(&eval_ifnull_lazy, {}), eval_error("unsupported function: ifnull: invalid arguments"));
  // The absent argument becomes an error only when it is needed. A NULL first argument needs the
  // second, whereas in the next check Integer 1 settles the result before the count matters.
  EXPECT_EQ(lazy(&eval_ifnull_lazy, vec(null())), eval_error("unsupported function: ifnull: invalid arguments"));
  EXPECT_EQ(lazy(&eval_ifnull_lazy, vec(integer(1))), "Integer(1)");
  EXPECT_EQ(lazy(&eval_iif_lazy, {}), eval_error("unsupported function: iif: invalid arguments"));
  EXPECT_EQ(lazy(&eval_iif_lazy, vec(boolean(true))), eval_error("unsupported function: iif: invalid arguments"));
  // Unlike the eager iif, which gives Null for a false condition without a third argument, the
  // lazy form refuses it. With a true condition the same two arguments are enough.
  EXPECT_EQ(lazy(&eval_iif_lazy, vec(boolean(false), integer(1))),
            eval_error("unsupported function: iif: invalid arguments"));
  EXPECT_EQ(lazy(&eval_iif_lazy, vec(boolean(true), integer(1))), "Integer(1)");
  EXPECT_EQ(lazy(&eval_coalesce_lazy, {}), "Null");

  std::vector<SqlValue> values = {SqlValue{}, V::integer(5)};
  EXPECT_EQ(render(eval_named("coalesce", values)), "Integer(5)");
  values = {V::integer(5), V::integer(9)};
  EXPECT_EQ(render(eval_named("greatest", values)), "Integer(9)");
  // eval_named serves only this family. A function that belongs to another one, such as upper, is
  // reported as unsupported.
  EXPECT_EQ(render(eval_named("upper", values)), eval_error("unsupported function: upper"));
}

TEST(EvaluatorTypeFunctionTest, TypeNamesOfEveryKind) {
  // The string_view members must point at text that outlives the table. The rows use string
  // literals, which last for the whole program; a temporary std::string would leave them dangling.
  struct Case {
    SqlValue value;
    std::string_view type_of;
    std::string_view pg_type_of;
  };
  const std::vector<Case> cases = {
      {SqlValue{}, "null", "unknown"},
      {V::integer(1), "integer", "integer"},
      {V::bigint(1), "bigint", "bigint"},
      {V::float32(1), "float", "real"},
      {V::float64(1), "double", "double precision"},
      {V::text("a"), "text", "text"},
      {V::blob("a"), "blob", "bytea"},
      {V::boolean(true), "boolean", "boolean"},
      {SqlValue(V::Timestamp{0}), "timestamp", "timestamp"},
      {vec32({1}), "vector", "vector"},
      {SqlValue(V::Date{0}), "date", "date"},
      {SqlValue(V::Time{0}), "time", "time"},
      {SqlValue(IntervalValue{}), "interval", "interval"},
      {SqlValue(DecimalValue{1, 0}), "decimal", "numeric"},
      {SqlValue(*JsonValue::parse("1")), "json", "jsonb"},
      {V::array({}), "array", "array"},
      {V::map({}), "map", "map"},
      {V::structure({}), "struct", "struct"},
  };
  // Ties the table to the number of value kinds: adding a kind to SqlValue fails here until it
  // gets a row with both of its names.
  ASSERT_EQ(cases.size(), SqlValue::kVariantCount);
  for (const auto& c : cases) {
    // The expected name is wrapped as a text value and rendered in turn, so both sides carry the
    // same Text("...") form.
    EXPECT_EQ(eager(&type_fn::type_of, {c.value}), V::text(std::string(c.type_of)).debug_text());
    EXPECT_EQ(eager(&type_fn::pg_type_of, {c.value}), V::text(std::string(c.pg_type_of)).debug_text());
  }
}

TEST(EvaluatorTypeFunctionTest, Quote) {
  // Text and JSON are put in single quotes with inner quotes doubled, numbers stay bare, and
  // booleans become 1 or 0. Kinds without a form of their own yield just the kind's name, so a
  // date gives 'Date' and its value is lost. Doubles are written without an exponent or a trailing
  // .0: 1e20 appears with all 21 digits and 1.0 as 1.
  expect_sql({
      {"typeof(NULL)", "Text(\"null\")"},
      {"pg_typeof(NULL)", "Text(\"unknown\")"},
      {"pg_typeof(1.5)", "Text(\"double precision\")"},
      {"quote(NULL)", "Text(\"NULL\")"},
      {"quote('it''s')", "Text(\"'it''s'\")"},
      {"quote(TRUE)", "Text(\"1\")"},
      {"quote(FALSE)", "Text(\"0\")"},
      {"quote(-5)", "Text(\"-5\")"},
      {"quote(CAST('2024-01-01' AS DATE))", "Text(\"'Date'\")"},
      {"quote(INTERVAL '1 day')", "Text(\"'Interval'\")"},
      {"quote(1.0)", "Text(\"1\")"},
      {"quote(CAST('1e20' AS DOUBLE))", "Text(\"100000000000000000000\")"},
      {"quote(0.1)", "Text(\"0.1\")"},
      {"quote(0.0 * (CAST('1e308' AS DOUBLE) * 10))", "Text(\"NaN\")"},
      {"quote(CAST('1e308' AS DOUBLE) * 10)", "Text(\"inf\")"},
      {"quote(CAST('-1e308' AS DOUBLE) * 10)", "Text(\"-inf\")"},
      {"quote(CAST('-1.50' AS DECIMAL(5,2)))", "Text(\"-1.50\")"},
      {"quote(CAST('{\"a\":\"x''y\"}' AS JSON))", "Text(\"'{\\\"a\\\":\\\"x''y\\\"}'\")"},
  });
  // The length 2 is passed explicitly because the first byte is zero; built from the literal
  // alone, the string would end there and be empty.
  EXPECT_EQ(eager(&type_fn::quote, {V::blob(std::string("\x00\xff", 2))}), "Text(\"X'00ff'\")");
  // Printed at float precision. Widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(eager(&type_fn::quote, {V::float32(0.1f)}), "Text(\"0.1\")");
  // The smallest 64-bit integer has no positive counterpart in 64 bits, so code that negates
  // before printing would overflow here.
  EXPECT_EQ(eager(&type_fn::quote, {V::bigint(std::numeric_limits<std::int64_t>::min())}),
            "Text(\"-9223372036854775808\")");
  EXPECT_EQ(eager(&type_fn::quote, {V::map({})}), "Text(\"'Map'\")");
  EXPECT_EQ(eager(&type_fn::quote, {vec32({1})}), "Text(\"'Vector'\")");
}

TEST(EvaluatorVectorFunctionTest, OverSql) {
  // A smaller distance means closer for all three metrics. Cosine distance is 1 minus similarity,
  // so perpendicular vectors give 1 and 0. For l2 the similarity is the negated distance: sqrt(9 +
  // 16) = 5 becomes -5. For inner it is the distance that is negated: 1*3 + 2*4 = 11 becomes -11.
  // Cosine divides by both norms, so a zero vector on either side is an error.
  expect_sql({
      {"vector_norm([3, 4])", "Double(5.0)"},
      {"vector_dims([1, 2, 3])", "Integer(3)"},
      {"vector_distance([1, 0], [0, 1], 'cosine')", "Double(1.0)"},
      {"vector_similarity([1, 0], [0, 1], 'cosine')", "Double(0.0)"},
      // A metric that is not a literal is read at run time, trimmed and lower-cased.
      {"vector_distance([1, 0], [0, 1], ' Cosine ' || '')", "Double(1.0)"},
      {"vector_distance([0, 0], [3, 4], 'l2')", "Double(5.0)"},
      {"vector_similarity([0, 0], [3, 4], 'L2')", "Double(-5.0)"},
      {"vector_distance([1, 2], [3, 4], 'inner')", "Double(-11.0)"},
      {"vector_similarity([1, 2], [3, 4], 'inner')", "Double(11.0)"},
      {"vector_distance([0, 0], [1, 1], 'cosine')",
       eval_error("vector error: zero-norm vector cannot be used for cosine similarity")},
      {"vector_similarity([1, 1], [0, 0], 'cosine')",
       eval_error("vector error: zero-norm vector cannot be used for cosine similarity")},
  });
}

TEST(EvaluatorVectorFunctionTest, OverValues) {
  using namespace vector_functions;
  const SqlValue a = vec32({1, 0});
  const SqlValue q = vec32({0, 1});
  // NULL passes through vector_dims and vector_norm as Null, but as the first argument of
  // vector_distance it is a type error.
  EXPECT_EQ(eager(&vector_dims, {SqlValue{}}), "Null");
  EXPECT_EQ(eager(&vector_norm, {SqlValue{}}), "Null");
  EXPECT_EQ(eager(&vector_dims, {V::integer(1)}), eval_error("vector error: type mismatch: first argument must be VECTOR column"));
  EXPECT_EQ(eager(&vector_norm, {V::text("[1]")}), eval_error("vector error: type mismatch: first argument must be VECTOR column"));
  EXPECT_EQ(eager(&vector_distance, {SqlValue{}, q, V::text("l2")}),
            eval_error("vector error: type mismatch: first argument must be VECTOR column"));
  EXPECT_EQ(eager(&vector_distance, {a, q}), eval_error("vector error: argument count mismatch: expected 3, got 2"));
  EXPECT_EQ(eager(&vector_similarity, {a, V::text("[0, 1]"), V::text("l2")}),
            eval_error("vector error: invalid vector literal: second argument must be vector literal"));
  EXPECT_EQ(eager(&vector_distance, {a, vec32({}), V::text("l2")}),
            eval_error("vector error: invalid vector literal: empty vector literal not allowed"));
  // A metric that is not text is reported by its kind's name, NULL included, because there is no
  // string to show.
  EXPECT_EQ(eager(&vector_distance, {a, q, SqlValue{}}),
            eval_error("vector error: invalid metric 'Null': third argument must be string"));
  EXPECT_EQ(eager(&vector_distance, {a, q, V::integer(2)}),
            eval_error("vector error: invalid metric 'Integer': third argument must be string"));
  EXPECT_EQ(eager(&vector_distance, {a, q, V::text("  ")}), eval_error("vector error: invalid metric '  ': empty metric string"));
  // The message shows the metric twice: first as given, then trimmed and lower-cased, which is the
  // form that gets compared. Hence both Dot and dot.
  EXPECT_EQ(eager(&vector_distance, {a, q, V::text("Dot")}),
            eval_error("vector error: invalid metric 'Dot': expected 'cosine', 'l2', or 'inner', got 'dot'"));
  EXPECT_EQ(eager(&vector_distance, {vec32({1, 2, 3}), vec32({1, 2, 3, 4}), V::text("l2")}),
            eval_error("vector error: dimension mismatch: column has 3 dimensions, query has 4"));
  // The metric is read before the lengths are compared.
  EXPECT_EQ(eager(&vector_distance, {vec32({1, 2, 3}), vec32({1}), V::text("x")}),
            eval_error("vector error: invalid metric 'x': expected 'cosine', 'l2', or 'inner', got 'x'"));
  // Sums accumulate in 32 bits: 1e16 + 1 is 1e16 there, so the 1 is lost.
  const SqlValue big = vec32({1e8f, 1.0f, -1e8f});
  const SqlValue probe = vec32({1e8f, 1.0f, 1e8f});
  // The terms are 1e16, 1 and -1e16. Adding 1 to 1e16 changes nothing at this precision, and the
  // last term cancels the first, so the result is 0 where exact arithmetic gives 1.
  EXPECT_EQ(eager(&vector_similarity, {big, probe, V::text("inner")}), "Double(0.0)");
  // The square of 1e-30 is 1e-60, far below the smallest 32-bit float of about 1.4e-45, so each
  // square becomes zero. Sums kept in double would give about 1.4e-30 instead.
  EXPECT_EQ(eager(&vector_norm, {vec32({1e-30f, 1e-30f})}), "Double(0.0)");
  // l2 similarity is never positive.
  EXPECT_EQ(eager(&vector_similarity, {a, a, V::text("l2")}), "Double(-0.0)");
}

}  // namespace
}  // namespace quivel_sql::evaluator
