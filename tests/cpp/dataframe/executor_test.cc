/*
 * Runs logical plans through run_plan and checks batches, batch boundaries and error texts. Most
 * plans start from scan(), which wraps in-memory batches, while the join and concat tests also
 * read scratch files. Several tests set the executor beside another route to the same answer, such
 * as calling the operator function directly or collecting twice. Eager DataFrame calls and
 * plan::compile are covered at the end. Each test builds its own frames and files, so none depends
 * on another having run.
 */
#include "dataframe/physical/executor.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dataframe/concat.h"
#include "dataframe/lazy/lazy_frame.h"
#include "dataframe/ops/join.h"
#include "dataframe/ops/null_count.h"
#include "dataframe/ops/nulls.h"
#include "dataframe/ops/sort.h"
#include "dataframe/ops/unique.h"
#include "dataframe/physical/aggregate.h"
#include "dataframe/physical/explode.h"
#include "dataframe/physical/filter.h"
#include "dataframe/physical/project.h"
#include "eval_arrays.h"
#include "scan_files.h"

namespace quivel_dataframe {
namespace {

using testing::BatchPtr;
using testing::batch_of;
using testing::binary;
using testing::col;
using testing::expect_array;
using testing::int64s;
using testing::lit_i;
using testing::run_plan;
using testing::ScratchFiles;
using testing::utf8s;
using P = LogicalPlan;
using Batches = std::vector<BatchPtr>;

// Takes the plan by value and moves it into the box; a caller that needs its plan again passes a
// clone.
P::Box box(P plan) { return P::Box(std::move(plan)); }

DataFrame frame_of(Batches batches) {
  auto frame = DataFrame::from_batches(std::move(batches));
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  return *frame;
}

P scan(Batches batches) { return P::DataFrameScan{frame_of(std::move(batches))}; }

// The rows 0 .. n-1 of one int64 column a, split over batches of 3.
Batches counted(std::int64_t n) {
  Batches out;
  // counted(5) gives the batches 0..2 and 3..4, and counted(0) gives no batch at all, which is not
  // the same as one batch with zero rows.
  for (std::int64_t from = 0; from < n; from += 3) {
    out.push_back(batch_of({{"a", testing::int64_range(from, std::min<std::int64_t>(3, n - from))}}));
  }
  return out;
}

// For operators that must merge their output into one batch. Null signals a failed run or an empty
// list, so callers assert on it before looking at columns.
BatchPtr single(const Result<Batches>& out) {
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  if (!out) return nullptr;
  EXPECT_EQ(out->size(), 1U);
  return out->empty() ? nullptr : out->front();
}

TEST(DataFrameExecutorTest, SliceTakesItsWindowFromOneMergedBatch) {
  struct Case {
    std::int64_t rows;
    std::uint64_t offset;
    std::uint64_t len;
    bool from_end;
    std::int64_t first;  // the first row kept
    std::int64_t count;
  };
  // From the end, the window starts at rows - offset - len, or at 0 if that is negative, and len
  // counts from there. With 10 rows, offset 2 and len 3 give rows 5..7; offset 5 and len 8 start
  // at 0 and give 0..7. Offset 11 lies beyond the frame yet still yields row 0. From the front, an
  // offset at or past the last row gives nothing, and a long window is cut: offset 3, len 4 of 5
  // rows leaves 3 and 4.
  const Case cases[] = {
      {5, 3, 4, false, 3, 2},  {5, 5, 1, false, 0, 0}, {5, 9, 1, false, 0, 0},  {10, 0, 3, true, 7, 3},
      {10, 2, 3, true, 5, 3},  {10, 5, 8, true, 0, 8}, {10, 0, 0, false, 0, 0}, {0, 0, 3, false, 0, 0},
      {10, 0, 20, true, 0, 10}, {10, 11, 1, true, 0, 1},
  };
  for (const Case& c : cases) {
    // The leading :: is needed because plain testing means quivel_dataframe::testing in this
    // namespace.
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, offset " << c.offset << ", len " << c.len
                                      << (c.from_end ? " from the end" : ""));
    auto out = single(run_plan(P::Slice{box(scan(counted(c.rows))), c.offset, c.len, c.from_end}));
    ASSERT_NE(out, nullptr);
    if (c.rows == 0) {
      // No batch at all below: the zero-row batch has no columns either.
      EXPECT_EQ(out->num_columns(), 0);
      EXPECT_EQ(out->num_rows(), 0);
      continue;
    }
    ASSERT_EQ(out->num_columns(), 1);
    // An empty window over existing rows still keeps column a, with length 0. Rows 5..7 cross a
    // boundary between batches of 3, so the pieces must have been joined.
    expect_array(out->column(0), testing::int64_range(c.first, c.count));
  }
}

TEST(DataFrameExecutorTest, DropNullsChecksEveryColumnOrTheSubset) {
  const auto input = [] {
    return Batches{batch_of({{"a", int64s({1, std::nullopt, 3})}, {"b", utf8s({"x", "y", std::nullopt})}}),
                   batch_of({{"a", int64s({4})}, {"b", utf8s({"w"})}})};
  };
  // Without a subset a null in either column drops the row: the second row goes for a, the third
  // for b. What survives from both input batches ends up in one.
  auto all = single(run_plan(P::DropNulls{box(scan(input())), std::nullopt}));
  ASSERT_NE(all, nullptr);
  expect_array(all->column(0), int64s({1, 4}));
  // Only a is checked, so the row with a = 3 stays although its b is null.
  auto subset = single(run_plan(P::DropNulls{box(scan(input())), std::vector<std::string>{"a"}}));
  ASSERT_NE(subset, nullptr);
  expect_array(subset->column(0), int64s({1, 3, 4}));
  expect_array(subset->column(1), utf8s({"x", std::nullopt, "w"}));

  // An empty subset is an error, unlike nullopt, which means all columns.
  auto empty = run_plan(P::DropNulls{box(scan(input())), std::vector<std::string>{}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid operation: drop_nulls subset must be non-empty");
  auto missing = run_plan(P::DropNulls{box(scan(input())), std::vector<std::string>{"zz"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "column not found: zz");

  // Without rows the subset is never looked at.
  const auto no_rows = [] { return Batches{batch_of({{"a", int64s({})}})}; };
  // The same two subsets that failed above pass here, and the column survives with zero rows.
  for (std::vector<std::string> subset_names : {std::vector<std::string>{}, std::vector<std::string>{"zz"}}) {
    auto out = single(run_plan(P::DropNulls{box(scan(no_rows())), subset_names}));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->num_rows(), 0);
    EXPECT_EQ(out->num_columns(), 1);
  }
}

TEST(DataFrameExecutorTest, AFailingLeftInputEndsTheJoinBeforeTheRight) {
  ScratchFiles files;
  const P join = P::Join{box(P::CsvScan{files.path("left.csv"), std::nullopt, std::nullopt}),
                         box(P::CsvScan{files.path("right.csv"), std::nullopt, std::nullopt}), JoinKeys::On{{"a"}},
                         JoinKind::Inner};
  // Neither file has been written yet, so both inputs would fail. The path in the message tells
  // which one ran first.
  auto out = run_plan(join);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("left.csv"), std::string::npos) << out.error().message();
  // With the left input readable, the right one's failure is what comes back.
  files.text("left.csv", "a\n1\n");
  // The same plan object is run again; it opens its files during the run, so it now gets past the
  // left input.
  out = run_plan(join);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("right.csv"), std::string::npos) << out.error().message();
}

TEST(DataFrameExecutorTest, EveryKindRunsThroughItsOperator) {
  // The value 1 occurs twice in a and both columns hold a null, so unique, the self-join, grouping
  // and filling each have something to act on. The lambda builds fresh batches for each call,
  // which keeps the two routes from sharing arrays.
  const auto input = [] {
    return Batches{batch_of({{"a", int64s({3, 1, std::nullopt, 1})}, {"s", utf8s({"x", "y", "x", std::nullopt})}})};
  };
  // Explode needs a list column; the second list is empty, not null.
  const auto lists = [] {
    return Batches{batch_of({{"k", int64s({1, 2})},
                             {"l", testing::text_lists({testing::TextList{"p", "q"}, testing::TextList{}})}})};
  };
  // Pairs a plan with the result of calling its operator function directly on equal input. The
  // arguments must be kept the same on both sides, or the comparison says nothing.
  struct Case {
    const char* name;
    P plan;
    Result<Batches> direct;
  };
  std::vector<Case> cases;
  cases.push_back({"sort", P::Sort{box(scan(input())), SortOptions{{"a"}, {true}}},
                   sort_batches(input(), SortOptions{{"a"}, {true}})});
  cases.push_back({"unique", P::Unique{box(scan(input())), std::vector<std::string>{"a"}},
                   unique_batches(input(), std::vector<std::string>{"a"})});
  cases.push_back({"fill_null", P::FillNull{box(scan(input())), FillNull::Strategy{FillNullStrategy::Forward}},
                   fill_null_batches(input(), FillNull::Strategy{FillNullStrategy::Forward})});
  cases.push_back({"null_count", P::NullCount{box(scan(input()))}, null_count_batches(input())});
  cases.push_back({"aggregate", P::Aggregate{box(scan(input())), {col("s")}, {Expr::Agg{AggFunc::Sum, col("a")}}},
                   operators::aggregate_batches(input(), {col("s")}, {Expr::Agg{AggFunc::Sum, col("a")}})});
  cases.push_back({"join", P::Join{box(scan(input())), box(scan(input())), JoinKeys::On{{"a"}}, JoinKind::Left},
                   join_batches(input(), input(), JoinKeys::On{{"a"}}, JoinKind::Left)});
  cases.push_back({"explode", P::Explode{box(scan(lists())), "l"}, operators::explode_batches(lists(), "l")});
  cases.push_back({"implode", P::Implode{box(scan(Batches{batch_of({{"s", utf8s({"x", "y"})}})}))},
                   operators::implode_batches(Batches{batch_of({{"s", utf8s({"x", "y"})}})})});
  cases.push_back({"projection", P::Projection{box(scan(input())), {col("s"), binary(col("a"), Operator::Add,
                                                                                      lit_i(1)).alias("b")},
                                               ProjectionKind::Select},
                   operators::project_batches(input(), {col("s"), binary(col("a"), Operator::Add, lit_i(1)).alias("b")},
                                              ProjectionKind::Select)});
  cases.push_back({"filter", P::Filter{box(scan(input())), binary(col("a"), Operator::Eq, lit_i(1))},
                   operators::filter_batches(input(), binary(col("a"), Operator::Eq, lit_i(1)))});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked first, so that a case where both routes fail cannot pass as agreement.
    ASSERT_TRUE(c.direct.has_value()) << c.direct.error().message();
    auto out = run_plan(c.plan);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // Batch counts must match as well as contents, so an executor that splits or merges
    // differently fails here. Equals compares values, since the two routes build separate batches.
    ASSERT_EQ(out->size(), c.direct->size());
    for (std::size_t i = 0; i < out->size(); ++i) EXPECT_TRUE((*out)[i]->Equals(*(*c.direct)[i]));
  }
}

TEST(DataFrameExecutorTest, ConcatChecksEveryBatchAgainstItsReference) {
  ScratchFiles files;
  // The file's a reads as Int64, the frame's as Utf8.
  const std::string path = files.text("a.csv", "a\n1\n2\n");
  const auto text_frame = [] { return scan({batch_of({{"a", utf8s({"p"})}})}); };
  const auto csv = [&] { return P(P::CsvScan{path, std::nullopt, std::nullopt}); };
  // The inputs are moved in one by one because a braced list would copy its elements. The null
  // schema leaves the first batch to act as the reference.
  const auto concat = [](P first, P second) {
    std::vector<P> inputs;
    inputs.push_back(std::move(first));
    inputs.push_back(std::move(second));
    return P(P::Concat{std::move(inputs), nullptr});
  };
  // Whichever input comes first sets the reference, so both orders blame input 1 batch 0, once for
  // Int64 and once for Utf8.
  auto frame_first = run_plan(concat(text_frame(), csv()));
  ASSERT_FALSE(frame_first.has_value());
  EXPECT_EQ(frame_first.error().message(),
            "schema mismatch: concat_schema_mismatch: input 1 batch 0 differs from validated schema");
  auto csv_first = run_plan(concat(csv(), text_frame()));
  ASSERT_FALSE(csv_first.has_value());
  EXPECT_EQ(csv_first.error().message(),
            "schema mismatch: concat_schema_mismatch: input 1 batch 0 differs from validated schema");

  // A stored schema checks even the first batch; the second batch of
  // input 0 is the one that differs here.
  auto ints = batch_of({{"a", int64s({1})}});
  std::vector<P> inputs;
  inputs.push_back(scan({ints}));
  inputs.push_back(scan({ints, ints}));
  // The stored schema has a as Utf8 while the three batches hold Int64. The check therefore stops
  // at the very first one and reports input 0 batch 0.
  const P stored = P::Concat{std::move(inputs), batch_of({{"a", utf8s({})}})->schema()};
  auto mismatched = run_plan(stored);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().message(),
            "schema mismatch: concat_schema_mismatch: input 0 batch 0 differs from validated schema");

  auto same = run_plan(concat(csv(), csv()));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  // One batch per file read: concat passes batches on without merging them.
  EXPECT_EQ(same->size(), 2U);
}

TEST(DataFrameExecutorTest, EagerConcatKeepsEveryInputsBatchesInOrder) {
  // Zero and one input get the same refusal.
  auto zero = concat({});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid operation: concat requires at least two inputs");
  auto one = concat({testing::int_frame("a", 2)});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), "invalid operation: concat requires at least two inputs");

  auto other = frame_of({batch_of({{"a", utf8s({"x"})}})});
  // Input 1 matches and input 2 does not. The message names the reference, 0, and the input that
  // differs, so the index must be the caller's position in the list.
  auto mismatch = concat({testing::int_frame("a", 2), testing::int_frame("a", 1), other});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "schema mismatch: concat_schema_mismatch: input 0 != input 2");

  auto first = frame_of(counted(5));
  auto second = frame_of(counted(2));
  // counted(5) has two batches and counted(2) one, so three are expected, those of the first frame
  // leading.
  const Batches expected = [&] {
    Batches all = first.batches();
    all.insert(all.end(), second.batches().begin(), second.batches().end());
    return all;
  }();
  auto out = concat({first, second});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->batches().size(), expected.size());
  // This compares pointers, not contents: eager concat has to hand on the very same batches
  // without copying.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out->batches()[i], expected[i]);
}

TEST(DataFrameExecutorTest, CollectGathersTheBatchesAndLeavesTheStoredPlan) {
  const LazyFrame lazy(P::Filter{box(scan(counted(7))), binary(col("a"), Operator::Gt, lit_i(2))});
  // collect() consumes its LazyFrame, so each run gets a clone and the const original stays as it
  // was. Equal results show that the first run left nothing behind in the stored plan.
  auto once = LazyFrame(lazy.plan().clone()).collect();
  auto twice = LazyFrame(lazy.plan().clone()).collect();
  ASSERT_TRUE(once.has_value() && twice.has_value());
  ASSERT_EQ(once->batches().size(), twice->batches().size());
  for (std::size_t i = 0; i < once->batches().size(); ++i) {
    EXPECT_TRUE(once->batches()[i]->Equals(*twice->batches()[i]));
  }
  // The input batches are 0..2, 3..5 and 6. The filter a > 2 empties the first one, yet the count
  // stays 3, so batches left without rows are kept.
  EXPECT_EQ(once->batches().size(), 3U);

  // Batches of different schemas fail where the first differing one is.
  std::vector<P> inputs;
  inputs.push_back(scan(counted(2)));
  inputs.push_back(scan({batch_of({{"b", int64s({1})}})}));
  // With no stored schema the first input's column a is the reference, and column b of the second
  // input fails against it. The executor's error must come through collect() unchanged.
  auto mixed = LazyFrame(P::Concat{std::move(inputs), nullptr});
  auto collected = std::move(mixed).collect();
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error().message(),
            "schema mismatch: concat_schema_mismatch: input 1 batch 0 differs from validated schema");
}

TEST(DataFrameExecutorTest, EagerFrameOperationsLeaveTheFrameUsable) {
  const DataFrame frame = frame_of({batch_of({{"a", int64s({1, 2, 3})}, {"s", utf8s({"x", "y", "z"})}})});
  auto filtered = frame.filter(binary(col("a"), Operator::Ge, lit_i(2)));
  ASSERT_TRUE(filtered.has_value()) << filtered.error().message();
  // The result is combined first, so the check holds however the filter splits its batches.
  expect_array(testing::combined(filtered->batches())->column(0), int64s({2, 3}));
  auto selected = frame.select({col("s"), binary(col("a"), Operator::Mul, lit_i(10)).alias("t")});
  ASSERT_TRUE(selected.has_value()) << selected.error().message();
  EXPECT_EQ(selected->schema()->field(0)->name(), "s");
  expect_array(selected->batches()[0]->column(1), int64s({10, 20, 30}));
  // An alias equal to an existing name replaces that column in place: a becomes 2, 3, 4 and stays
  // at position 0.
  auto widened = frame.with_columns({binary(col("a"), Operator::Add, lit_i(1)).alias("a")});
  ASSERT_TRUE(widened.has_value()) << widened.error().message();
  expect_array(widened->batches()[0]->column(0), int64s({2, 3, 4}));
  // The same expression without an alias has no name for its column and is refused.
  auto refused = frame.with_columns({binary(col("a"), Operator::Add, lit_i(1))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid operation: with_columns requires alias for non-column expressions");

  // The frame still holds its own batch, unchanged.
  ASSERT_EQ(frame.batches().size(), 1U);
  expect_array(frame.batches()[0]->column(0), int64s({1, 2, 3}));
  EXPECT_EQ(frame.schema()->num_fields(), 2);
}

TEST(DataFrameExecutorTest, CompiledPlansKeepTheLogicalTags) {
  const P concat = [] {
    std::vector<P> inputs;
    // The test creates neither file, so compiling has to succeed without reading them.
    inputs.push_back(P::CsvScan{"a.csv", std::nullopt, std::nullopt});
    inputs.push_back(P::ParquetScan{"a.parquet", std::nullopt, std::nullopt});
    return P(P::Concat{std::move(inputs), nullptr});
  }();
  // box() takes ownership and concat is const, hence the clone.
  auto compiled = plan::compile(P::Slice{box(concat.clone()), 0, 1, false});
  ASSERT_TRUE(compiled.has_value());
  // The tags are written as numbers on purpose of the check: 9 for Slice, 1 for CsvScan, 2 for
  // ParquetScan. Reordering the physical alternatives would change them and fail here.
  EXPECT_EQ(compiled->tag(), 9);
  // Walks from the slice to the concat below it, which shows that the nesting and the order of
  // inputs survive compilation.
  const auto& inputs = compiled->get_if<PhysicalPlan::Slice>()->input->get_if<PhysicalPlan::Concat>()->inputs;
  EXPECT_EQ(inputs[0].tag(), 1);
  EXPECT_EQ(inputs[1].tag(), 2);
}

}  // namespace
}  // namespace quivel_dataframe
