/*
 * Runs streaming plans over small files and checks the rows, schemas, memory charges and errors
 * that come out. Most tests build a streaming plan by hand, open it on a new resource budget, pull
 * batches until the end and close the source; the budget can then be compared with zero. Others
 * call the byte-bound, type and schema functions directly, without a source. The last group starts
 * from logical plans and goes through LazyFrame, so that compiling, opening and reading are tested
 * together.
 */
#include "dataframe/stream/streaming_plan_source.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>

#include "dataframe/lazy/lazy_frame.h"
#include "dataframe/stream/array_memory_size.h"
#include "dataframe/stream/expression_bound.h"
#include "eval_arrays.h"
#include "stream_scan_support.h"

namespace quivel_dataframe {
namespace {

using namespace testing;  // NOLINT: the shared helpers of these tests
using Ops = std::vector<StreamingOperator>;

// Builds the streaming plan directly, bypassing the compiler. The guarantee list stays empty, as
// these tests look at what the plan emits.
StreamingPhysicalPlan csv_plan(const std::string& path, Ops operators = {}) {
  return StreamingPhysicalPlan{StreamingSource::Scan{ScanSource::Csv{path, std::nullopt, std::nullopt}},
                               std::move(operators), {}};
}

// The schema is left null, so opening has to settle the common schema from the inputs themselves.
StreamingPhysicalPlan concat_plan(std::vector<StreamingPhysicalPlan> inputs, Ops operators = {}) {
  return StreamingPhysicalPlan{StreamingSource::Concat{std::move(inputs), nullptr}, std::move(operators), {}};
}

StreamingOperator select(std::vector<Expr> exprs, ProjectionKind kind = ProjectionKind::Select) {
  return StreamingOperator::Projection{std::move(exprs), kind};
}

// n = 0, 1, ... and s = "v<n>".
std::string numbered_csv(int rows) {
  std::string text = "n,s\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(i) + ",v" + std::to_string(i) + "\n";
  return text;
}

// Flattens column n over all batches, so a test can check row order without caring how the rows
// were split. The cast is not checked: n must exist in each batch and be Int64, which whole
// numbers in the csv text give. Nulls are not looked for.
std::vector<std::int64_t> n_values(const std::vector<BatchPtr>& batches) {
  std::vector<std::int64_t> out;
  for (const auto& batch : batches) {
    auto n = std::static_pointer_cast<arrow::Int64Array>(batch->GetColumnByName("n"));
    for (std::int64_t i = 0; i < n->length(); ++i) out.push_back(n->Value(i));
  }
  return out;
}

// The separator is empty by default, so a bound or type case without one adds no separator bytes.
Expr concat_str(std::vector<Expr> inputs, std::string separator = "") {
  return Expr::ConcatStr{std::move(inputs), std::move(separator), ConcatStrNullBehavior::Propagate{}};
}

// Adds opening and running a plan to the budget fixture. Each open replaces the stored budget, so
// usage has to be read before the next open.
class DataFrameStreamingPlanTest : public testing::StreamScanFixture {
 protected:
  Result<std::unique_ptr<StreamingPlanBatchSource>> open(StreamingPhysicalPlan plan,
                                                        StreamOptions options = stream_options()) {
    return StreamingPlanBatchSource::open(std::move(plan), options, fresh_budget(options));
  }

  // Every batch the plan emits; the source is closed after its end.
  std::vector<BatchPtr> run(StreamingPhysicalPlan plan, StreamOptions options = stream_options()) {
    // A failed open is reported and gives an empty list, so the caller's own checks fail as well
    // instead of dereferencing a missing source.
    auto source = open(std::move(plan), options);
    EXPECT_TRUE(source.has_value()) << source.error().message();
    if (!source) return {};
    auto batches = drain_and_close(**source);
    return batches ? *batches : std::vector<BatchPtr>{};
  }
};

// With 4 rows per batch, the 12 rows arrive as 0-3, 4-7 and 8-11. The filter keeps n >= 8, which
// leaves nothing of the first two. They must be skipped, not emitted as empty batches, hence
// exactly one batch.
TEST_F(DataFrameStreamingPlanTest, AFilterThatEmptiesABatchEmitsNothingForIt) {
  const std::string path = files_.text("n.csv", numbered_csv(12));
  auto batches = run(csv_plan(path, {StreamingOperator::Filter{binary(col("n"), Operator::Ge, lit_i(8))}}),
                     stream_options(64u << 20, 4));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(n_values(batches), (std::vector<std::int64_t>{8, 9, 10, 11}));
}

// Batches of 4 over 16 rows, offset 5, length 3: the first batch is skipped whole and counts 4
// towards the offset, one more row goes from the second, and its other rows 5, 6 and 7 fill the
// length. A slice that counted per batch would give other rows.
TEST_F(DataFrameStreamingPlanTest, ASliceSkipsAndStopsAcrossBatches) {
  const std::string path = files_.text("n.csv", numbered_csv(16));
  auto batches = run(csv_plan(path, {StreamingOperator::Slice{5, 3}}), stream_options(64u << 20, 4));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(n_values(batches), (std::vector<std::int64_t>{5, 6, 7}));
}

// The file has columns n and s, but the plan keeps s alone. The charge must match the memory of
// the projected batch and not still cover the dropped column.
TEST_F(DataFrameStreamingPlanTest, ProjectedColumnsAreChargedWhatTheyHold) {
  const std::string path = files_.text("n.csv", numbered_csv(10));
  auto source = open(csv_plan(path, {select({col("s")})}));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(field_names(*(*source)->schema()), "s");
  auto next = (*source)->next_batch();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->reservation.bytes(), batch_memory_size(*(*next)->batch));
  EXPECT_EQ((*next)->reservation.batches(), 1u);
  // Drops the batch together with its reservation before the source is closed, so nothing is still
  // charged at the end of the test.
  next->reset();
  EXPECT_TRUE((*source)->close().has_value());
}

// Each bound is what evaluating the expression over 1,000 rows may allocate. A bare column costs
// 0, an alias adds nothing, and operators add their operands' bounds to that of their own result.
// For n + 1 that is 8,000 + 125 + 2,048 = 10,173 for the literal and the same again for the sum,
// 20,346 in all.
TEST_F(DataFrameStreamingPlanTest, ByteBoundsOfExpressions) {
  auto batch = batch_of({{"n", testing::int64_range(0, 1000)},
                         {"s", utf8s(std::vector<std::optional<std::string>>(1000, std::string("abc")))}});
  struct Case {
    Expr expr;
    std::uint64_t bound;
  };
  // One bit per row: 1,000 / 8 = 125 bytes. A Boolean result counts it twice, for its values and
  // its validity. A string column has 1,001 offsets of 4 bytes each, the 4,004 used below.
  const std::uint64_t bitmap = 125;
  std::vector<Case> cases;
  cases.push_back({lit_s("ab"), 2'000 + 4'004 + bitmap + 2'048});
  cases.push_back({col("n"), 0});
  cases.push_back({testing::lit_null(), 128});
  cases.push_back({lit_i(1).alias("one"), 8'000 + bitmap + 2'048});
  cases.push_back({Expr::literal(Scalar::Boolean{true}), 2 * bitmap + 2'048});
  cases.push_back({binary(col("n"), Operator::Add, lit_i(1)), 8'000 + bitmap + 2'048 + 8'000 + bitmap + 2'048});
  cases.push_back({binary(col("n"), Operator::Gt, col("n")), 2 * bitmap + 2'048});
  cases.push_back({Expr::UnaryOp{UnaryOperator::Not, binary(col("n"), Operator::Gt, col("n"))},
                   2 * (2 * bitmap + 2'048)});
  // The column's 3,000 string bytes, the literal's bound and bytes, one
  // separator byte per row.
  cases.push_back({concat_str({col("s"), lit_s("x")}, "-"),
                   (1'000 + 4'004 + bitmap + 2'048) + 3'000 + 1'000 + 1'000 + 4'004 + bitmap + 2'048});
  for (const Case& c : cases) {
    auto bound = expression_upper_bound(c.expr, *batch);
    ASSERT_TRUE(bound.has_value()) << c.expr.debug() << ": " << bound.error().message();
    EXPECT_EQ(*bound, c.bound) << c.expr.debug();
  }
}

// Type inference and the byte bound must refuse a bad expression with the same message. Integers
// are not widened to meet a Float64 operand, so n + 1.0 is a mismatch.
TEST_F(DataFrameStreamingPlanTest, ExpressionTypeErrors) {
  auto batch = batch_of({{"n", int64s({1})}, {"s", utf8s({"a"})}});
  struct Case {
    Expr expr;
    std::string message;
  };
  // Expected texts are built from the error values themselves, so rewording the general message
  // format does not break this table.
  auto text = [](DataFrameError e) { return e.message(); };
  std::vector<Case> cases;
  cases.push_back({binary(col("n"), Operator::Add, lit_f(1.0)),
                   text(DataFrameError::TypeMismatch{"matching numeric operands", "Int64 and Float64", std::nullopt})});
  cases.push_back({concat_str({col("s"), col("n")}), text(DataFrameError::TypeMismatch{"Utf8", "Int64", std::nullopt})});
  cases.push_back({concat_str({col("s")}),
                   text(DataFrameError::InvalidOperation{"concat_str requires at least two input expressions"})});
  cases.push_back({binary(col("n"), Operator::And, col("n")),
                   text(DataFrameError::TypeMismatch{"Boolean", "Int64 and Int64", std::nullopt})});
  cases.push_back({Expr::Agg{AggFunc::Sum, col("n")},
                   text(DataFrameError::StreamingUnsupported{"expression", "expression_allocation_bound_not_installed"})});
  cases.push_back({binary(col("missing"), Operator::Eq, lit_i(1)), text(DataFrameError::ColumnNotFound{"missing"})});
  for (const Case& c : cases) {
    auto type = infer_expression_dtype(c.expr, *batch->schema());
    ASSERT_FALSE(type.has_value()) << c.expr.debug();
    EXPECT_EQ(type.error().message(), c.message) << c.expr.debug();
    // A single-input concat_str is refused by the type check alone.
    if (c.expr.get_if<Expr::ConcatStr>() && c.expr.get_if<Expr::ConcatStr>()->inputs.size() < 2) continue;
    auto bound = expression_upper_bound(c.expr, *batch);
    ASSERT_FALSE(bound.has_value()) << c.expr.debug();
    EXPECT_EQ(bound.error().message(), c.message) << c.expr.debug();
  }
}

// Column a is declared non-nullable and b nullable, so that the checks can tell a column passed
// through from one that was computed.
TEST_F(DataFrameStreamingPlanTest, OutputSchemas) {
  auto input = arrow::schema({arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::utf8())});
  // With WithColumns, an output named like an input column replaces it in place, and a new name
  // goes to the end: a, b, then c. The computed a becomes nullable although the input a was not.
  auto replaced = infer_streaming_output_schema(
      input, {select({binary(col("a"), Operator::Add, lit_i(1)).alias("a"), lit_s("x").alias("c")},
                     ProjectionKind::WithColumns)});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(field_names(**replaced), "a,b,c");
  EXPECT_TRUE((*replaced)->field(0)->nullable());

  // A wildcard expands where it stands, giving b, then a and b, then the literal. The repeated
  // name b is allowed, and an unaliased literal is named by its debug text. The a that came
  // through the wildcard at index 1 stays non-nullable.
  auto selected = infer_streaming_output_schema(input, {select({col("b"), Expr::Wildcard{}, lit_i(2)})});
  ASSERT_TRUE(selected.has_value()) << selected.error().message();
  EXPECT_EQ(field_names(**selected), "b,a,b," + lit_i(2).debug());
  EXPECT_FALSE((*selected)->field(1)->nullable());

  // The literal that Select names by itself must carry an alias under WithColumns.
  auto unaliased = infer_streaming_output_schema(input, {select({lit_i(1)}, ProjectionKind::WithColumns)});
  ASSERT_FALSE(unaliased.has_value());
  EXPECT_EQ(unaliased.error().message(),
            DataFrameError(DataFrameError::InvalidOperation{"with_columns requires alias for non-column expressions"})
                .message());
  auto not_boolean = infer_streaming_output_schema(input, {StreamingOperator::Filter{col("a")}});
  ASSERT_FALSE(not_boolean.has_value());
  EXPECT_EQ(not_boolean.error().message(),
            DataFrameError(DataFrameError::TypeMismatch{"Boolean", "Int64", std::nullopt}).message());
}

// All 1,000 rows come in one batch. The literal's text alone takes 1,000 x 1,000 = 1,000,000 of
// the 1,048,576 bytes, which leaves 48,576 for everything else charged at that point. The bound
// depends on a batch, so opening succeeds and the first read fails.
TEST_F(DataFrameStreamingPlanTest, AnOperatorWhoseBoundDoesNotFitIsRefused) {
  const std::string path = files_.text("n.csv", numbered_csv(1'000));
  // The input batch fits; the filter's bound (a 1,000-byte literal per row)
  // does not.
  auto source = open(csv_plan(path, {StreamingOperator::Filter{
                                        binary(col("s"), Operator::Eq, lit_s(std::string(1'000, 'x')))}}),
                     stream_options(1u << 20, 1'000));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto refused = (*source)->next_batch();
  const auto* over = limit_failure(refused, ResourceStage::Operator);
  ASSERT_NE(over, nullptr);
  // A refused batch must not prevent a clean close.
  EXPECT_TRUE((*source)->close().has_value());
}

// The two files have the same column types and differ in one name, b against c, which is enough to
// be refused. Inputs are counted from 0, so "input 1" is the second file.
TEST_F(DataFrameStreamingPlanTest, ConcatInputsMustShareTheirSchema) {
  const std::string first = files_.text("1.csv", "a,b\n1,x\n");
  const std::string second = files_.text("2.csv", "a,c\n1,x\n");
  std::vector<StreamingPhysicalPlan> inputs;
  inputs.push_back(csv_plan(first));
  inputs.push_back(csv_plan(second));
  auto opened = open(concat_plan(std::move(inputs)));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            DataFrameError(DataFrameError::SchemaMismatch{
                               "concat_schema_mismatch: input 1 differs from the validated concat schema"})
                .message());
  // The refused open must have given back whatever it charged. This is read here because the next
  // open puts a new budget in place.
  EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0}));

  auto empty = open(concat_plan({}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is<DataFrameError::InvalidOperation>());
}

// The slice belongs to the second input alone: rows 0 and 1 lose the first, leaving 1. The
// projection applies to the concat as a whole. The first input gives 0, 1, 2, so the result is 0,
// 1, 2, 1.
TEST_F(DataFrameStreamingPlanTest, AConcatStreamsItsInputsInOrderThroughItsOperators) {
  std::vector<StreamingPhysicalPlan> inputs;
  inputs.push_back(csv_plan(files_.text("1.csv", numbered_csv(3))));
  inputs.push_back(csv_plan(files_.text("2.csv", numbered_csv(2)), {StreamingOperator::Slice{1, 5}}));
  auto batches = run(concat_plan(std::move(inputs), {select({col("n")})}), stream_options(64u << 20, 2));
  EXPECT_EQ(n_values(batches), (std::vector<std::int64_t>{0, 1, 2, 1}));
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(field_names(*batches[0]->schema()), "n");
}

TEST_F(DataFrameStreamingPlanTest, ClosingAConcatMidwayGivesEverythingBack) {
  std::vector<StreamingPhysicalPlan> inputs;
  // Four rows per file and four per batch make each file one batch, so the two reads below end on
  // the second input with the third still to come.
  for (int i = 0; i < 3; ++i) inputs.push_back(csv_plan(files_.text(std::to_string(i) + ".csv", numbered_csv(4))));
  auto source = open(concat_plan(std::move(inputs)), stream_options(64u << 20, 4));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  for (int i = 0; i < 2; ++i) {
    // The batch and its charge go away at the end of each pass, so the usage checked after the
    // loop belongs to the source itself.
    auto next = (*source)->next_batch();
    ASSERT_TRUE(next.has_value() && next->has_value());
  }
  EXPECT_GT(budget_->usage().reserved_bytes, 0u);  // the second input's schema
  EXPECT_TRUE((*source)->close().has_value());
  EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0}));
  // Closing again must succeed and change nothing.
  EXPECT_TRUE((*source)->close().has_value());
}

// The leading :: is needed: inside quivel_dataframe, plain testing finds the helper namespace
// first. There is no budget here, because these tests read usage from the stream.
class DataFrameStreamingPlanEntryTest : public ::testing::Test {
 protected:
  ScratchFiles files_;
};

TEST_F(DataFrameStreamingPlanEntryTest, ALazyPlanStreamsFromCsvAndParquet) {
  const std::string csv = files_.text("n.csv", numbered_csv(20));
  const std::string parquet = files_.parquet(
      "n.parquet", batch_of({{"n", testing::int64_range(0, 20)}, {"s", utf8s(std::vector<std::optional<std::string>>(
                                                                         20, std::string("p")))}}),
      6);
  // Taken by value because the elements of a braced list are const and the scan is moved into the
  // plan below. Both formats must give the same rows.
  for (LogicalPlan scan : {LogicalPlan(LogicalPlan::CsvScan{csv, std::nullopt, std::nullopt}),
                           LogicalPlan(LogicalPlan::ParquetScan{parquet, std::nullopt, std::nullopt})}) {
    LogicalPlan filtered = LogicalPlan::Filter{std::move(scan), binary(col("n"), Operator::Lt, lit_i(9))};
    LogicalPlan projected = LogicalPlan::Projection{std::move(filtered), {col("n")}, ProjectionKind::Select};
    auto stream = LazyFrame(std::move(projected)).collect_streaming(stream_options(64u << 20, 4));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(field_names(*stream->schema()), "n");
    std::vector<BatchPtr> batches;
    // The stream hands out frames, and one frame may hold several batches, so the drain helper for
    // batch sources does not apply. An empty optional marks the end.
    while (true) {
      auto frame = stream->next_batch();
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      if (!frame->has_value()) break;
      for (const auto& batch : (*frame)->batches()) batches.push_back(batch);
    }
    EXPECT_EQ(n_values(batches), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Close is never called: reading to the end has to bring usage back to zero, even though the
    // collected batches are still alive.
    EXPECT_EQ(stream->resource_usage(), (ResourceUsage{0, 0}));
  }
}

// The file is never written, so opening it would give an Io error. The sorted plan must fail with
// a streaming refusal instead, which shows that the plan is judged first.
TEST_F(DataFrameStreamingPlanEntryTest, APlanThatCannotStreamIsRefusedBeforeAnyFileIsRead) {
  LogicalPlan scan = LogicalPlan::CsvScan{files_.path("missing.csv"), std::nullopt, std::nullopt};
  LogicalPlan sorted = LogicalPlan::Sort{std::move(scan), SortOptions{{"n"}, {false}}};
  auto stream = LazyFrame(std::move(sorted)).collect_streaming(stream_options());
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().is<DataFrameError::RequiresMaterialization>() ||
              stream.error().is<DataFrameError::StreamingUnsupported>())
      << stream.error().message();

  // The same path without the sort passes that check and fails on the file. The error comes from
  // collect_streaming itself, not from the first read.
  LogicalPlan missing = LogicalPlan::CsvScan{files_.path("missing.csv"), std::nullopt, std::nullopt};
  auto absent = LazyFrame(std::move(missing)).collect_streaming(stream_options());
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is<DataFrameError::Io>()) << absent.error().message();
}

}  // namespace
}  // namespace quivel_dataframe
