/*
 * Runs the project and filter operators on small batches and compares the resulting schemas,
 * arrays and error texts. Both operators take a vector of batches and return either a vector of
 * output batches or one error for the whole call. Select builds its output from the expressions
 * alone, while WithColumns starts from the input's columns and replaces or appends by name.
 * Expressions are looked at only when there is a batch, so an empty input succeeds whatever it is
 * given. The last test uses large batches to check which error is reported when several batches
 * fail.
 */
#include "dataframe/physical/project.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dataframe/physical/filter.h"
#include "eval_arrays.h"

namespace quivel_dataframe {
namespace {

using namespace testing;  // NOLINT: the test helpers
using operators::filter_batches;
using operators::project_batches;
using Batches = std::vector<BatchPtr>;

// Moves the expressions into the vector; a braced vector would copy them, since the elements of an
// initializer list are const.
std::vector<Expr> exprs_of(Expr a) {
  std::vector<Expr> out;
  out.push_back(std::move(a));
  return out;
}

std::vector<Expr> exprs_of(Expr a, Expr b) {
  std::vector<Expr> out = exprs_of(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// A failure is recorded and an empty vector returned, so callers assert the size before they index
// the result.
Batches project_ok(Batches batches, const std::vector<Expr>& exprs, ProjectionKind kind) {
  auto out = project_batches(std::move(batches), exprs, kind);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? *std::move(out) : Batches{};
}

std::vector<std::string> names(const arrow::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields()) out.push_back(f->name());
  return out;
}

// A non-nullable column with field metadata, and a nullable one.
BatchPtr input_batch() {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  // The non-nullable field and the metadata on both levels let a test tell a field or schema that
  // was carried over from one that was built anew.
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), false, meta), arrow::field("s", arrow::utf8(), true)},
                              arrow::key_value_metadata({"schema"}, {"meta"}));
  return arrow::RecordBatch::Make(schema, 3, {int64s({1, 2, 3}), utf8s({"x", std::nullopt, "z"})});
}

// Gives 2, 3, 4 over input_batch. It has no alias, so callers add the name they need.
Expr a_plus_1() { return binary(col("a"), Operator::Add, lit_i(1)); }

TEST(DataFrameProjectTest, SelectExpandsWildcardAndMakesNullableFieldsWithoutMetadata) {
  auto out = project_ok({input_batch()}, exprs_of(Expr::Wildcard{}, a_plus_1().alias("b")), ProjectionKind::Select);
  ASSERT_EQ(out.size(), 1u);
  const auto& batch = *out[0];
  EXPECT_EQ(names(*batch.schema()), (std::vector<std::string>{"a", "s", "b"}));
  EXPECT_EQ(batch.schema()->metadata(), nullptr);
  // This covers the wildcard's columns too: `a` loses its non-null flag and its metadata although
  // its values are untouched.
  for (const auto& field : batch.schema()->fields()) {
    EXPECT_TRUE(field->nullable()) << field->name();
    EXPECT_EQ(field->metadata(), nullptr) << field->name();
  }
  expect_array(batch.column(2), int64s({2, 3, 4}));
}

TEST(DataFrameProjectTest, SelectSharesInputArrays) {
  auto input = input_batch();
  auto column = input->column(1);
  auto out = project_ok({input}, exprs_of(col("s")), ProjectionKind::Select);
  ASSERT_EQ(out.size(), 1u);
  // Compares addresses: a bare column reference passes the input's array on without evaluating it
  // into a new one.
  EXPECT_EQ(out[0]->column(0).get(), column.get());
}

// A literal is repeated to the length of its batch, and an expression without an alias takes its
// debug text as the column name, so a change to that text changes output schemas.
TEST(DataFrameProjectTest, SelectNamesAndLengths) {
  auto out = project_ok({input_batch(), input_batch()},
                        exprs_of(lit_s("k").alias("lit"), binary(col("a"), Operator::Gt, lit_i(1))),
                        ProjectionKind::Select);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(names(*out[0]->schema()),
            (std::vector<std::string>{"lit", R"(BinaryOp { left: Column("a"), op: Gt, right: Literal(Int64(1)) })"}));
  expect_array(out[0]->column(0), utf8s({"k", "k", "k"}));
  // With a = 1, 2, 3 the test a > 1 gives false, true, true; the second batch is evaluated just
  // like the first.
  expect_array(out[1]->column(1), bools({false, true, true}));

  // Repeated names give repeated columns.
  auto twice = project_ok({input_batch()}, exprs_of(col("a"), col("a")), ProjectionKind::Select);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(names(*twice[0]->schema()), (std::vector<std::string>{"a", "a"}));
}

// Both expressions would fail given a batch: the column does not exist, and the bare literal has
// no name for WithColumns to use. Without batches neither is reported.
TEST(DataFrameProjectTest, EmptyInputGivesEmptyOutputWithoutLookingAtExpressions) {
  for (ProjectionKind kind : {ProjectionKind::Select, ProjectionKind::WithColumns}) {
    auto out = project_batches({}, exprs_of(lit_i(1), col("missing")), kind);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->empty());
  }
  auto filtered = filter_batches({}, col("missing"));
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->empty());
}

// With a batch but no expressions there is no column to build an output from, and this surfaces as
// a schema mismatch, not as an invalid operation.
TEST(DataFrameProjectTest, EmptySelectFailsOnlyWithABatch) {
  auto none = project_batches({}, {}, ProjectionKind::Select);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto out = project_batches({input_batch()}, {}, ProjectionKind::Select);
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().is<DataFrameError::SchemaMismatch>()) << out.error();
  // rfind with position 0 tests for a prefix, so the detail after the colon is left open.
  EXPECT_EQ(out.error().message().rfind("schema mismatch: failed to build RecordBatch: ", 0), 0u) << out.error();
}

TEST(DataFrameProjectTest, EvaluationErrorsEndTheOperator) {
  // The first expression is valid, but the failure of the second makes the whole result an error;
  // no partial batch comes back.
  auto missing = project_batches({input_batch()}, exprs_of(col("a"), col("nope")), ProjectionKind::Select);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "column not found: nope");
  auto agg = project_batches({input_batch()}, exprs_of(Expr(Expr::Agg{AggFunc::Sum, col("a")}).alias("s")),
                             ProjectionKind::Select);
  ASSERT_FALSE(agg.has_value());
  EXPECT_EQ(agg.error().message(), "invalid operation: aggregation expressions must be evaluated by aggregate operator");
  // Only a bare wildcard is expanded. Under an alias it reaches the evaluator as an ordinary
  // expression and is refused there.
  auto wildcard = project_batches({input_batch()}, exprs_of(Expr(Expr::Wildcard{}).alias("w")), ProjectionKind::Select);
  ASSERT_FALSE(wildcard.has_value());
  EXPECT_EQ(wildcard.error().message(), "invalid operation: wildcard cannot be evaluated as a standalone expression");
}

// A replaced column keeps its position and a new name goes to the end, so `a` stays first and `b`
// follows `s`.
TEST(DataFrameProjectTest, WithColumnsReplacesInPlaceAndSeesOnlyTheInput) {
  auto out = project_ok({input_batch()},
                        exprs_of(a_plus_1().alias("a"), binary(col("a"), Operator::Mul, lit_i(2)).alias("b")),
                        ProjectionKind::WithColumns);
  ASSERT_EQ(out.size(), 1u);
  const auto& batch = *out[0];
  EXPECT_EQ(names(*batch.schema()), (std::vector<std::string>{"a", "s", "b"}));
  // The replaced field is built anew: nullable and without the metadata that the input's `a` had.
  EXPECT_TRUE(batch.schema()->field(0)->nullable());
  EXPECT_EQ(batch.schema()->field(0)->metadata(), nullptr);
  expect_array(batch.column(0), int64s({2, 3, 4}));
  // b is computed from the input's a, not the replaced one.
  expect_array(batch.column(2), int64s({2, 4, 6}));
  // The untouched column keeps its field and its array.
  EXPECT_TRUE(batch.schema()->field(1)->Equals(*input_batch()->schema()->field(1)));
  // Metadata on the schema itself is dropped even though the field of an untouched column is kept.
  EXPECT_EQ(batch.schema()->metadata(), nullptr);
}

// The second `n` replaces the first one in its slot, and with it the type, from integer to text.
// Select differs here, as it keeps both columns of a repeated name.
TEST(DataFrameProjectTest, WithColumnsLaterSameNameWins) {
  auto out = project_ok({input_batch()}, exprs_of(lit_i(1).alias("n"), lit_s("two").alias("n")),
                        ProjectionKind::WithColumns);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(names(*out[0]->schema()), (std::vector<std::string>{"a", "s", "n"}));
  expect_array(out[0]->column(2), utf8s({"two", "two", "two"}));
  // A plain column reference keeps the field's place and becomes nullable.
  auto same = project_ok({input_batch()}, exprs_of(col("a")), ProjectionKind::WithColumns);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(names(*same[0]->schema()), (std::vector<std::string>{"a", "s"}));
  EXPECT_TRUE(same[0]->schema()->field(0)->nullable());
}

// WithColumns needs a target name, which an alias or a plain column reference supplies. A literal
// has none, and a wildcard is refused here although Select expands it.
TEST(DataFrameProjectTest, WithColumnsRequiresAliasWhenABatchExists) {
  for (Expr e : exprs_of(lit_i(1), Expr::Wildcard{})) {
    auto out = project_batches({input_batch()}, exprs_of(std::move(e)), ProjectionKind::WithColumns);
    ASSERT_FALSE(out.has_value());
    ASSERT_TRUE(out.error().is<DataFrameError::InvalidOperation>());
    EXPECT_EQ(out.error().message(), "invalid operation: with_columns requires alias for non-column expressions");
  }
  // The same literal passes without batches, because the name check also waits for the first
  // batch.
  auto none = project_batches({}, exprs_of(lit_i(1)), ProjectionKind::WithColumns);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The flags true, null, false, true keep rows 0 and 3, so v becomes 1, 4. A batch that loses every
// row remains as a zero-row batch with its schema, so outputs still line up with inputs by
// position.
TEST(DataFrameProjectFilterTest, NullDropsTheRowAndEmptyBatchesStay) {
  auto flags = batch_of({{"f", bools({true, std::nullopt, false, true})}, {"v", int64s({1, 2, 3, 4})}});
  auto none = batch_of({{"f", bools({false})}, {"v", int64s({9})}});
  auto out = filter_batches({flags, none}, col("f"));
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 2u);
  expect_array((*out)[0]->column(1), int64s({1, 4}));
  EXPECT_EQ((*out)[1]->num_rows(), 0);
  EXPECT_TRUE((*out)[1]->schema()->Equals(*none->schema()));

  auto computed = filter_batches({flags}, binary(col("v"), Operator::Ge, lit_i(3)));
  ASSERT_TRUE(computed.has_value());
  expect_array((*computed)[0]->column(1), int64s({3, 4}));
}

// An integer column is not taken as a truth value. The type error and the missing column stay
// separate kinds of error.
TEST(DataFrameProjectFilterTest, PredicateMustBeBoolean) {
  auto batch = batch_of({{"i", int64s({1})}});
  auto out = filter_batches({batch}, col("i"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "type mismatch: expected Boolean, got Int64");
  auto missing = filter_batches({batch}, col("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<DataFrameError::ColumnNotFound>());
}

// Batches are filtered and projected side by side; the failure is still
// the first failing batch's, whatever a later one fails with.
TEST(DataFrameProjectFilterTest, TheFirstFailingBatchNamesTheFailure) {
  // Batches of many rows, so that they run in several parts.
  constexpr std::int64_t kRows = 70'000;
  const auto ok = batch_of({{"a", testing::int64_range(0, kRows)}});
  // Every value is 1 except the last, which is the int64 maximum, so adding 1 overflows on the
  // final row alone. The failure shows up late in the work on this batch, while a batch without
  // column `a` can fail at once.
  std::vector<std::optional<std::int64_t>> last_overflows(kRows, 1);
  last_overflows.back() = std::numeric_limits<std::int64_t>::max();
  const auto overflows = batch_of({{"a", int64s(last_overflows)}});
  const auto lacks_a = batch_of({{"b", testing::int64_range(0, kRows)}});
  const Expr plus_one = binary(col("a"), Operator::Add, lit_i(1));
  for (const bool filter : {true, false}) {
    SCOPED_TRACE(filter ? "filter" : "select");
    // Both operators evaluate a + 1. The filter wraps it in a comparison with 0, which holds for
    // every row of the good batch, and the projection names it `p`. The expression is cloned
    // because each run needs its own.
    const auto run = [&](std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
      return filter ? filter_batches(std::move(batches), binary(plus_one.clone(), Operator::Gt, lit_i(0)))
                    : project_batches(std::move(batches), exprs_of(plus_one.clone().alias("p")), ProjectionKind::Select);
    };
    // Batch 1 overflows and batch 2 lacks the column. The overflow must be reported even if batch
    // 2 finishes failing first.
    auto first_overflow = run({ok, overflows, lacks_a, ok});
    ASSERT_FALSE(first_overflow.has_value());
    EXPECT_EQ(first_overflow.error().message(), "arrow error: Invalid: overflow");
    // The same two failures in the other order give the other error, so position in the input
    // decides and not the kind of error.
    auto first_missing = run({ok, lacks_a, overflows});
    ASSERT_FALSE(first_missing.has_value());
    EXPECT_EQ(first_missing.error().message(), "column not found: a");
    // The good batch alone succeeds, which shows that the errors above come from the two bad
    // batches. One output comes back for each input.
    auto all = run({ok, ok, ok});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 3u);
  }
}

}  // namespace
}  // namespace quivel_dataframe
