/*
 * Evaluates expressions over small in-memory batches and checks the arrays, the errors, the number
 * of computed nodes and what stays cached. Most tests go through `eval_ok` or `eval_error`, which
 * build a fresh evaluator for one expression, so nothing carries over between two calls. The reuse
 * tests instead plan several expressions together and run them on one evaluator, because sharing
 * depends on the whole list being known before the first evaluation. Sharing is keyed by
 * fingerprint text, whose exact form is pinned here as well.
 */
#include "dataframe/physical/expr_eval.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataframe/physical/expr_fingerprint.h"
#include "eval_arrays.h"

namespace quivel_dataframe {
namespace {

using namespace testing;  // NOLINT: the test helpers

// The result points into `exprs`, so that vector must outlive the pointers and must not grow while
// they are in use.
std::vector<const Expr*> pointers(const std::vector<Expr>& exprs) {
  std::vector<const Expr*> out;
  for (const Expr& e : exprs) out.push_back(&e);
  return out;
}

// Evaluates `expr` alone over `batch`.
Result<ArrayPtr> eval(const BatchPtr& batch, const Expr& expr) {
  // The plan is made from this very expression, so what is planned and what is evaluated are the
  // same object.
  const Expr* list[] = {&expr};
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, list);
  return evaluator.evaluate(expr);
}

// A failure is recorded but does not stop the calling test, which then gets a null pointer.
// Callers that dereference the array themselves have to check it first.
ArrayPtr eval_ok(const BatchPtr& batch, const Expr& expr) {
  auto result = eval(batch, expr);
  EXPECT_TRUE(result.has_value()) << expr.debug() << ": " << result.error();
  return result ? *result : nullptr;
}

// An unexpected success is recorded and answered with a placeholder error, so the caller can go on
// comparing messages without touching a missing error.
DataFrameError eval_error(const BatchPtr& batch, const Expr& expr) {
  auto result = eval(batch, expr);
  EXPECT_FALSE(result.has_value()) << expr.debug();
  return result ? DataFrameError(DataFrameError::InvalidOperation{"no error"}) : result.error();
}

// `ASSERT_NE` needs a function returning void, and it leaves just this helper: the calling test
// continues after a failure here.
void expect_type_mismatch(const DataFrameError& e, const std::string& expected, const std::string& got) {
  const auto* mismatch = e.get_if<DataFrameError::TypeMismatch>();
  ASSERT_NE(mismatch, nullptr) << e;
  EXPECT_EQ(mismatch->expected, expected);
  EXPECT_EQ(mismatch->got, got);
  // The evaluator names the two types and leaves the column unset, even when the operand is a
  // plain column.
  EXPECT_FALSE(mismatch->column.has_value());
}

Expr concat(std::vector<Expr> inputs, std::string separator, ConcatStrNullBehavior behavior) {
  return Expr::ConcatStr{std::move(inputs), std::move(separator), std::move(behavior)};
}

// The elements are moved in one by one. A braced initializer list would copy them, because its
// elements are const.
std::vector<Expr> exprs_of(Expr a, Expr b) {
  std::vector<Expr> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

std::vector<Expr> exprs_of(Expr a, Expr b, Expr c) {
  std::vector<Expr> out = exprs_of(std::move(a), std::move(b));
  out.push_back(std::move(c));
  return out;
}

// ---- reuse ----

TEST(DataFrameEvalTest, RepeatedSubtreeIsComputedOnceAndOnlyItIsCached) {
  const auto batch = batch_of({{"a", int64s({1, 2})}});
  const Expr a_plus_1 = binary(col("a"), Operator::Add, lit_i(1));
  // Both entries hold their own copy of `a + 1`, so the sharing must come from equal structure and
  // not from equal addresses.
  const std::vector<Expr> exprs = exprs_of(a_plus_1, binary(a_plus_1, Operator::Mul, lit_i(2)));
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, pointers(exprs));
  auto first = evaluator.evaluate(exprs[0]);
  auto second = evaluator.evaluate(exprs[1]);
  ASSERT_TRUE(first && second);
  expect_array(*first, int64s({2, 3}));
  expect_array(*second, int64s({4, 6}));
  // a + 1, a and 1 for the first; the product and 2 for the second, which
  // finds a + 1 in the cache. Without sharing it would be eight.
  EXPECT_EQ(evaluator.computed_nodes(), 5u);
  EXPECT_TRUE(evaluator.is_cached(a_plus_1));
  // `a` also occurs twice, but both times inside the shared sum. The sum is served whole, so its
  // operands are not kept on their own.
  EXPECT_FALSE(evaluator.is_cached(col("a")));
  // The product occurs once in the planned list, so its result is returned without being stored.
  EXPECT_FALSE(evaluator.is_cached(exprs[1]));
  // The cached array itself is handed out again.
  auto again = evaluator.evaluate(a_plus_1);
  ASSERT_TRUE(again.has_value());
  // Comparing the pointers tells a cached array from an equal one that was computed again.
  EXPECT_EQ(again->get(), first->get());
}

TEST(DataFrameEvalTest, AliasDoesNotPreventSharing) {
  const auto batch = batch_of({{"a", int64s({1})}});
  const Expr a_plus_1 = binary(col("a"), Operator::Add, lit_i(1));
  // One use of the sum is wrapped in an alias and the other sits below an aliased product. The
  // cache is then asked for the bare sum, which works because aliases leave no trace in the
  // fingerprint.
  const std::vector<Expr> exprs = exprs_of(a_plus_1.clone().alias("x"), binary(a_plus_1, Operator::Mul, lit_i(2)).alias("y"));
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, pointers(exprs));
  ASSERT_TRUE(evaluator.evaluate(exprs[0]).has_value());
  ASSERT_TRUE(evaluator.evaluate(exprs[1]).has_value());
  EXPECT_TRUE(evaluator.is_cached(a_plus_1));
}

TEST(DataFrameEvalTest, SubtreeOverMissingColumnIsNotShared) {
  const auto batch = batch_of({{"b", int64s({1})}});
  const Expr a_plus_1 = binary(col("a"), Operator::Add, lit_i(1));
  const std::vector<Expr> exprs = exprs_of(a_plus_1, a_plus_1.clone());
  // The plan is inspected directly, since it shows which subtrees were chosen before anything is
  // evaluated.
  const auto plan = ExpressionReusePlan::for_expressions(pointers(exprs), *batch->schema());
  // Only the literal inside is shared: the sums have no fingerprint.
  EXPECT_EQ(plan.reusable.size(), 1u);
  EXPECT_TRUE(plan.reusable.contains("literal(i64=1)"));
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, pointers(exprs));
  // Both copies fail with the same error, so the second evaluation reports the missing column just
  // like the first.
  for (const Expr& e : exprs) {
    auto result = evaluator.evaluate(e);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<DataFrameError::ColumnNotFound>());
    EXPECT_EQ(result.error().message(), "column not found: a");
  }
}

TEST(DataFrameEvalTest, FailuresAreNotCached) {
  // The largest 64-bit value plus 1 does not fit. The addition reports this as an error and does
  // not wrap around.
  const auto batch = batch_of({{"a", int64s({std::numeric_limits<std::int64_t>::max()})}});
  const Expr overflow = binary(col("a"), Operator::Add, lit_i(1));
  const std::vector<Expr> exprs = exprs_of(overflow, overflow.clone());
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, pointers(exprs));
  EXPECT_FALSE(evaluator.evaluate(exprs[0]).has_value());
  EXPECT_FALSE(evaluator.is_cached(overflow));
  EXPECT_FALSE(evaluator.evaluate(exprs[1]).has_value());
  // Each attempt visits the sum, `a` and the literal, so two attempts make 3 + 3 = 6. The failing
  // sum is counted too, and the operands are computed again because only the sum was planned for
  // reuse.
  EXPECT_EQ(evaluator.computed_nodes(), 6u);
}

TEST(DataFrameEvalTest, FingerprintTemplates) {
  // The schema holds two fields named `a`. The expected texts say Int64, so the first one is used,
  // as in evaluation.
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), true), arrow::field("s\"q", arrow::utf8(), false),
                               arrow::field("a", arrow::float64(), true)});
  const Expr a = col("a");
  std::vector<std::pair<Expr, std::string>> cases;
  cases.emplace_back(col("a"), R"(column(name="a",type=Int64,nullable=true))");
  cases.emplace_back(col("s\"q"), R"(column(name="s\"q",type=Utf8,nullable=false))");
  cases.emplace_back(lit_null(), "literal(null)");
  cases.emplace_back(Expr::literal(Scalar::Boolean{true}), "literal(bool=true)");
  cases.emplace_back(lit_i(-3), "literal(i64=-3)");
  // Floats are written as the hexadecimal digits of their bits without leading zeros. This gives
  // 0.0 and -0.0 different fingerprints although they compare equal, so one is not served from the
  // cache for the other.
  cases.emplace_back(lit_f(1.0), "literal(f64=3ff0000000000000)");
  cases.emplace_back(lit_f(0.0), "literal(f64=0)");
  cases.emplace_back(lit_f(-0.0), "literal(f64=8000000000000000)");
  cases.emplace_back(lit_s("x"), R"(literal(utf8="x"))");
  cases.emplace_back(binary(col("a"), Operator::Ge, lit_i(1)),
                     R"(binary(Ge,column(name="a",type=Int64,nullable=true),literal(i64=1)))");
  cases.emplace_back(Expr::UnaryOp{UnaryOperator::Not, lit_null()}, "unary(Not,literal(null))");
  cases.emplace_back(fn(lit_s("x"), StringFunction::Contains{"y"}),
                     R"(function(String(Contains { pattern: "y" }),literal(utf8="x")))");
  // The inputs appear as quoted strings inside the list, so the quotes in their own fingerprints
  // are escaped once more.
  cases.emplace_back(concat(exprs_of(lit_s("x"), lit_null()), "-", ConcatStrNullBehavior::Replace{"?"}),
                     R"x(concat_str("-",Replace("?"),["literal(utf8=\"x\")", "literal(null)"]))x");
  // The alias on the operand and the one around the sum both vanish, leaving the text of the plain
  // sum.
  cases.emplace_back(binary(col("a").alias("p"), Operator::Add, lit_i(1)).alias("q"),
                     R"(binary(Add,column(name="a",type=Int64,nullable=true),literal(i64=1)))");
  for (const auto& [expr, text] : cases) {
    const auto fingerprint = expression_fingerprint(expr, *schema);
    ASSERT_TRUE(fingerprint.has_value()) << expr.debug();
    EXPECT_EQ(*fingerprint, text);
  }
  // None of these has a fingerprint. A part without one takes it away from everything above it:
  // the sum over a missing column, and the concatenation whose second input is a wildcard.
  std::vector<Expr> none;
  none.push_back(col("missing"));
  none.push_back(binary(col("missing"), Operator::Add, lit_i(1)));
  none.push_back(Expr::Agg{AggFunc::Sum, col("a")});
  none.push_back(Expr::Wildcard{});
  none.push_back(concat(exprs_of(lit_s("x"), Expr::Wildcard{}), "", ConcatStrNullBehavior::Ignore{}));
  for (const Expr& expr : none) EXPECT_FALSE(expression_fingerprint(expr, *schema).has_value()) << expr.debug();
}

// ---- kinds ----

TEST(DataFrameEvalTest, ColumnIsTheBatchsOwnArrayFoundCaseSensitivelyFirstFirst) {
  const auto first = int64s({1});
  // Three columns compete for the name. `A` comes first but differs in case, and of the two named
  // `a` the earlier wins, which the pointer comparison below confirms.
  const auto batch = batch_of({{"A", utf8s({"x"})}, {"a", first}, {"a", int64s({2})}});
  auto array = eval_ok(batch, col("a"));
  EXPECT_EQ(array.get(), first.get());
  auto missing = eval_error(batch, col("b"));
  EXPECT_EQ(missing.message(), "column not found: b");
}

TEST(DataFrameEvalTest, LiteralsBroadcastToTheRowCount) {
  for (std::int64_t rows : {0, 3}) {
    // The values of this column do not matter; it is there to give the batch its row count.
    std::vector<std::optional<std::int64_t>> values(static_cast<std::size_t>(rows), 0);
    const auto batch = batch_of({{"a", int64s(values)}});
    const std::vector<std::pair<Expr, arrow::Type::type>> cases = {
        {lit_null(), arrow::Type::NA},
        {Expr::literal(Scalar::Boolean{true}), arrow::Type::BOOL},
        {lit_i(7), arrow::Type::INT64},
        {lit_f(1.5), arrow::Type::DOUBLE},
        {lit_s("x"), arrow::Type::STRING},
    };
    for (const auto& [expr, type] : cases) {
      auto array = eval_ok(batch, expr);
      ASSERT_NE(array, nullptr);
      EXPECT_EQ(array->length(), rows) << expr.debug();
      // The type has to be right with zero rows as well, where no value could reveal it. A null
      // literal has Arrow's null type and is not given the type of some neighbour.
      EXPECT_EQ(array->type_id(), type) << expr.debug();
    }
    if (rows > 0) expect_array(eval_ok(batch, lit_s("x")), utf8s({"x", "x", "x"}));
  }
}

// The refusal is the same when the aggregation stands at the top, below an alias or as an operand,
// so it surfaces from any of these depths unchanged.
TEST(DataFrameEvalTest, AggregationAndWildcardAreRefused) {
  const auto batch = batch_of({{"a", int64s({1})}});
  const std::string agg = "invalid operation: aggregation expressions must be evaluated by aggregate operator";
  EXPECT_EQ(eval_error(batch, Expr::Agg{AggFunc::Sum, col("a")}).message(), agg);
  EXPECT_EQ(eval_error(batch, Expr(Expr::Agg{AggFunc::Max, col("a")}).alias("m")).message(), agg);
  EXPECT_EQ(eval_error(batch, binary(Expr::Agg{AggFunc::Count, col("a")}, Operator::Add, lit_i(1))).message(), agg);
  EXPECT_EQ(eval_error(batch, Expr::Wildcard{}).message(),
            "invalid operation: wildcard cannot be evaluated as a standalone expression");
}

TEST(DataFrameEvalTest, NotNegatesBooleansOnly) {
  const auto batch = batch_of({{"f", bools({true, std::nullopt, false})}, {"i", int64s({1, 2, 3})}});
  // Negating null gives null, so the middle row stays as it is.
  expect_array(eval_ok(batch, Expr::UnaryOp{UnaryOperator::Not, col("f")}), bools({false, std::nullopt, true}));
  expect_type_mismatch(eval_error(batch, Expr::UnaryOp{UnaryOperator::Not, col("i")}), "Boolean", "Int64");
}

TEST(DataFrameEvalTest, LiteralOperandsKeepTheirOwnTypes) {
  const auto batch = batch_of({{"a", int64s({1, std::nullopt})}, {"f", bools({true, false})}});
  auto sum = eval_ok(batch, binary(col("a"), Operator::Add, lit_i(1)));
  expect_array(sum, int64s({2, std::nullopt}));
  // An integer column and a float literal are not brought to a common type, and here the failure
  // arrives as an Arrow error. A null literal under `And` is instead caught by the type check,
  // which expects Boolean and sees Null.
  auto mixed = eval_error(batch, binary(col("a"), Operator::Add, lit_f(1.0)));
  EXPECT_TRUE(mixed.is<DataFrameError::Arrow>()) << mixed;
  expect_type_mismatch(eval_error(batch, binary(col("f"), Operator::And, lit_null())), "Boolean", "Null");
}

TEST(DataFrameEvalTest, BinaryLeftFailureComesFirst) {
  const auto batch = batch_of({{"a", int64s({1})}});
  // Both columns are missing, so the name in the message shows which side was evaluated first.
  auto e = eval_error(batch, binary(col("x"), Operator::Add, col("y")));
  EXPECT_EQ(e.message(), "column not found: x");
  expect_array(eval_ok(batch, binary(col("a"), Operator::Gt, lit_i(0))), bools({true}));
}

TEST(DataFrameEvalTest, ConcatStrNullBehaviours) {
  const auto batch = batch_of({{"a", utf8s({"a", std::nullopt, "", std::nullopt})},
                               {"b", utf8s({std::nullopt, std::nullopt, "b", std::nullopt})},
                               {"c", utf8s({"c", std::nullopt, std::nullopt, std::nullopt})}});
  // Each call builds a new list, because `concat` takes its inputs by value and moves them into
  // the expression.
  const auto inputs = [] { return exprs_of(col("a"), col("b"), col("c")); };
  const std::optional<std::string> N = std::nullopt;
  // Nulls are skipped together with their separator, so "a", null, "c" gives "a-c". An empty
  // string is a value and keeps its separator: "", "b", null gives "-b". A row with nothing but
  // nulls stays null and does not become an empty string.
  expect_array(eval_ok(batch, concat(inputs(), "-", ConcatStrNullBehavior::Ignore{})), utf8s({"a-c", N, "-b", N}));
  // Each row has at least one null among its three inputs, which is enough to make the whole
  // result null.
  expect_array(eval_ok(batch, concat(inputs(), "-", ConcatStrNullBehavior::Propagate{})), utf8s({N, N, N, N}));
  // The replacement counts as an ordinary value, so the rows made of nulls give "x-x-x" and no
  // null is left.
  expect_array(eval_ok(batch, concat(inputs(), "-", ConcatStrNullBehavior::Replace{"x"})),
               utf8s({"a-x-c", "x-x-x", "-b-x", "x-x-x"}));
  const auto zero = batch_of({{"a", utf8s({})}});
  auto empty = eval_ok(zero, concat(exprs_of(col("a"), col("a")), "", ConcatStrNullBehavior::Ignore{}));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length(), 0);
  EXPECT_EQ(empty->type_id(), arrow::Type::STRING);
}

TEST(DataFrameEvalTest, ConcatStrChecksItsInputs) {
  const auto batch = batch_of({{"s", utf8s({"x"})}, {"i", int64s({1})}});
  std::vector<Expr> one;
  one.push_back(col("missing"));
  // The count is checked before any input is evaluated.
  EXPECT_EQ(eval_error(batch, concat(std::move(one), "", ConcatStrNullBehavior::Ignore{})).message(),
            "invalid operation: concat_str requires at least two input expressions");
  EXPECT_EQ(eval_error(batch, concat({}, "", ConcatStrNullBehavior::Ignore{})).message(),
            "invalid operation: concat_str requires at least two input expressions");
  // Every input is evaluated before the types are checked; the first bad one decides.
  EXPECT_EQ(eval_error(batch, concat(exprs_of(col("i"), col("missing")), "", ConcatStrNullBehavior::Ignore{})).message(),
            "column not found: missing");
  // The second input has the wrong type and so does the null literal after it. The reported Int64
  // shows that they are checked from left to right.
  expect_type_mismatch(
      eval_error(batch, concat(exprs_of(col("s"), col("i"), lit_null()), "", ConcatStrNullBehavior::Ignore{})), "Utf8",
      "Int64");
}

// ---- functions ----

TEST(DataFrameEvalTest, StringFunctionsBuildTheirResultTypes) {
  using SF = StringFunction;
  const auto batch = batch_of({{"s", utf8s({"a,B", std::nullopt, "naïve"})}});
  const std::optional<std::string> N = std::nullopt;
  expect_array(eval_ok(batch, fn(col("s"), SF::ToUppercase{})), utf8s({"A,B", N, "NAÏVE"}));
  expect_array(eval_ok(batch, fn(col("s"), SF::ToLowercase{})), utf8s({"a,b", N, "naïve"}));
  // Characters are counted, not bytes: "naïve" has five characters but takes six bytes in UTF-8.
  expect_array(eval_ok(batch, fn(col("s"), SF::LenChars{})), uint64s({3, std::nullopt, 5}));
  expect_array(eval_ok(batch, fn(col("s"), SF::Contains{"ï"})), bools({false, std::nullopt, true}));
  // Each match is replaced separately, with `$0` standing for the matched text. The "ï" lies
  // outside `[a-z]` and is copied unchanged, as are the comma and the capital B.
  expect_array(eval_ok(batch, fn(col("s"), SF::Replace{"[a-z]", "<$0>"})), utf8s({"<a>,B", N, "<n><a>ï<v><e>"}));
  // Group 2 of "a,B" is "B". The third row does not match and gives null, the same result as a
  // null input.
  expect_array(eval_ok(batch, fn(col("s"), SF::Extract{"(\\w),(\\w)", 2})), utf8s({"B", N, N}));
  // The argument is a set of characters removed from both ends. "a,B" loses its first letter;
  // "naïve" loses the last "e" but keeps its inner "a", since the leading "n" is not in the set.
  expect_array(eval_ok(batch, fn(col("s"), SF::StripChars{std::string("ae")})), utf8s({",B", N, "naïv"}));

  auto split = eval_ok(batch, fn(col("s"), SF::Split{","}));
  ASSERT_NE(split, nullptr);
  EXPECT_TRUE(split->type()->Equals(arrow::list(arrow::field("item", arrow::utf8(), true)))) << split->type()->ToString();
  // Text without the separator becomes a list of one item, and a null row becomes a null list.
  expect_array(split, text_lists({TextList{"a", "B"}, std::nullopt, TextList{"naïve"}}));
}

TEST(DataFrameEvalTest, StringFunctionFailures) {
  const auto batch = batch_of({{"s", utf8s({std::nullopt, std::nullopt})}, {"i", int64s({1, 2})}});
  expect_type_mismatch(eval_error(batch, fn(col("i"), StringFunction::ToLowercase{})), "Utf8", "Int64");
  // A bad pattern fails even over nulls, with the kernel's text.
  auto e = eval_error(batch, fn(col("s"), StringFunction::Contains{"("}));
  ASSERT_TRUE(e.is<DataFrameError::InvalidOperation>()) << e;
  // `rfind` with position 0 can match only at the start, so this tests a prefix and leaves the
  // rest of the pattern error open.
  EXPECT_EQ(e.message().rfind("invalid operation: invalid parameter str.contains: ", 0), 0u) << e;
}

TEST(DataFrameEvalTest, DatetimeFunctionsReadUtcInstants) {
  using DF = DatetimeFunction;
  // Microseconds since the epoch: 951,782,400 seconds is midnight UTC on 29 February 2000.
  constexpr std::int64_t kLeapDay2000 = 951'782'400'000'000;
  // The zone of the type plays no part.
  const auto batch = batch_of({{"t", timestamps({kLeapDay2000, std::nullopt, -1}, arrow::TimeUnit::MICRO, "+09:00")}});
  expect_array(eval_ok(batch, fn(col("t"), DF::Year{})), int32s({2000, std::nullopt, 1969}));
  expect_array(eval_ok(batch, fn(col("t"), DF::Month{})), uint64s({2, std::nullopt, 12}));
  expect_array(eval_ok(batch, fn(col("t"), DF::Day{})), uint64s({29, std::nullopt, 31}));
  // Monday counts as 1: 29 February 2000 was a Tuesday and gives 2, and 31 December 1969 was a
  // Wednesday and gives 3.
  expect_array(eval_ok(batch, fn(col("t"), DF::Weekday{})), uint64s({2, std::nullopt, 3}));
  expect_array(eval_ok(batch, fn(col("t"), DF::ToString{})),
               utf8s({"2000-02-29T00:00:00Z", std::nullopt, "1969-12-31T23:59:59.999999Z"}));
  // Going from UTC to one hour ahead adds 3,600,000,000 microseconds to the stored value, so -1
  // becomes 3,599,999,999.
  auto converted = eval_ok(batch, fn(col("t"), DF::ConvertTimeZone{"Z", "+01:00"}));
  expect_array(converted, timestamps({kLeapDay2000 + 3'600'000'000, std::nullopt, 3'599'999'999}));

  // Adding an hour to the largest value cannot be represented; the shift is refused with an error
  // of its own.
  auto overflow = eval_error(batch_of({{"t", timestamps({std::numeric_limits<std::int64_t>::max()})}}),
                             fn(col("t"), DF::ConvertTimeZone{"Z", "+01:00"}));
  EXPECT_EQ(overflow.message(), "invalid operation: invalid parameter dt.convert_time_zone: timestamp overflow");
}

TEST(DataFrameEvalTest, DatetimeFunctionsTakeMicrosecondTimestampsOnly) {
  // Milliseconds are refused and not rescaled, although the column is a timestamp.
  const auto batch = batch_of({{"ms", timestamps({1}, arrow::TimeUnit::MILLI)}, {"i", int64s({1})}});
  expect_type_mismatch(eval_error(batch, fn(col("ms"), DatetimeFunction::Year{})), "Timestamp(Microsecond, _)",
                       "Timestamp(Millisecond, None)");
  expect_type_mismatch(eval_error(batch, fn(col("i"), DatetimeFunction::Day{})), "Timestamp(Microsecond, _)", "Int64");
}

TEST(DataFrameEvalTest, ListFunctions) {
  using LF = ListFunction;
  const auto batch = batch_of({{"l", text_lists({TextList{"x"}, TextList{std::nullopt}, TextList{}, std::nullopt,
                                                 TextList{std::nullopt, "a"}})}});
  const std::optional<bool> N = std::nullopt;
  // A null item does not match and does not make the answer null: the second list gives false.
  // Only a null list gives null.
  expect_array(eval_ok(batch, fn(col("l"), LF::Contains{"x"})), bools({true, false, false, N, false}));
  expect_array(eval_ok(batch, fn(col("l"), LF::Len{})), uint64s({1, 1, 0, std::nullopt, 2}));
  expect_array(eval_ok(batch, fn(col("l"), LF::Join{"-", std::string("?")})), utf8s({"x", "?", "", std::nullopt, "?-a"}));
  // Without a replacement, one null item makes the whole joined text null, even next to "a". The
  // empty list still gives an empty string.
  expect_array(eval_ok(batch, fn(col("l"), LF::Join{"-", std::nullopt})),
               utf8s({"x", std::nullopt, "", std::nullopt, std::nullopt}));

  // A slice of a list array reads its own rows.
  const auto sliced = batch_of({{"l", text_lists({TextList{"a"}, TextList{"b", "c"}})->Slice(1)}});
  expect_array(eval_ok(sliced, fn(col("l"), LF::Join{"+", std::nullopt})), utf8s({"b+c"}));

  const auto wrong = batch_of({{"s", utf8s({"x"})}});
  expect_type_mismatch(eval_error(wrong, fn(col("s"), LF::Len{})), "List<Utf8>", "Utf8");
}

TEST(DataFrameEvalTest, ZeroRowBatchGivesZeroLengthResults) {
  const auto batch = batch_of({{"s", utf8s({})}, {"t", timestamps({})}, {"l", text_lists({})}});
  std::vector<Expr> exprs;
  exprs.push_back(fn(col("s"), StringFunction::Split{","}));
  exprs.push_back(fn(col("s"), StringFunction::Contains{"x"}));
  exprs.push_back(fn(col("t"), DatetimeFunction::Year{}));
  exprs.push_back(fn(col("t"), DatetimeFunction::ConvertTimeZone{"Z", "Z"}));
  exprs.push_back(fn(col("l"), ListFunction::Contains{"x"}));
  // Here no column is read at all, so the zero length must come from broadcasting the literal to
  // the batch's row count.
  exprs.push_back(Expr::UnaryOp{UnaryOperator::Not, Expr::literal(Scalar::Boolean{true})});
  for (const Expr& e : exprs) {
    auto array = eval_ok(batch, e);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->length(), 0) << e.debug();
  }
}

}  // namespace
}  // namespace quivel_dataframe
