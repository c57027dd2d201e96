/*
 * Checks the lazy plan tree on its own, without executing any plan. Small builders make leaves of
 * two sorts: in-memory scans, which carry a schema, and CSV scans, which hold just a path and so
 * have no known schema. The tests stack nodes on these leaves and look at tags and labels, at how
 * a schema passes up the tree, at what LazyFrame::concat accepts, and at what a clone shares with
 * its source. Schemas are mostly compared as handles, so a test can tell a schema that was passed
 * along from an equal one built anew.
 */
#include "dataframe/lazy/logical_plan.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dataframe/lazy/lazy_frame.h"
#include "test_arrow.h"

namespace quivel_dataframe {
namespace {

using testing::int64s;
using testing::int_frame;
using testing::utf8s;

// The row count is taken from the one column, so the schema passed in has to have exactly one
// field. The check is an EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns a frame.
DataFrame frame_of(std::shared_ptr<arrow::Schema> schema, std::shared_ptr<arrow::Array> column) {
  auto batch = arrow::RecordBatch::Make(schema, column->length(), {column});
  auto frame = DataFrame::from_batches({batch});
  EXPECT_TRUE(frame.has_value());
  return *std::move(frame);
}

LazyFrame scan(DataFrame frame) { return LazyFrame(LogicalPlan::DataFrameScan{std::move(frame)}); }
LazyFrame csv(std::string path) { return LazyFrame(LogicalPlan::CsvScan{std::move(path), std::nullopt, std::nullopt}); }

// Gives a braced list its type where it is nested in another braced list, as in the concat cases.
// `frames({})` is an empty vector.
std::vector<LazyFrame> frames(std::vector<LazyFrame> list) { return list; }

LogicalPlan::Box box(LogicalPlan plan) { return LogicalPlan::Box(std::move(plan)); }

// One plan of every kind over `leaf`, in tag order.
std::vector<LogicalPlan> one_of_each(const DataFrame& frame) {
  // Each call builds a new scan node, so every parent owns its own child, while all the scans hold
  // the same frame and hence the same schema handle.
  auto leaf = [&] { return LogicalPlan(LogicalPlan::DataFrameScan{frame}); };
  std::vector<LogicalPlan> plans;
  plans.push_back(leaf());
  // The predicate comes second and the column list third. Both are set here, and both are left
  // empty for the Parquet scan below.
  plans.push_back(LogicalPlan::CsvScan{"a.csv", Expr::column("a"), std::vector<std::string>{"a"}});
  plans.push_back(LogicalPlan::ParquetScan{"a.parquet", std::nullopt, std::nullopt});
  std::vector<LogicalPlan> inputs;
  inputs.push_back(leaf());
  inputs.push_back(leaf());
  // Built directly and not through LazyFrame::concat, so the schema has to be supplied by hand.
  // KnownSchemaPassesOnlyRowKeepingKinds relies on it being set.
  plans.push_back(LogicalPlan::Concat{std::move(inputs), frame.schema()});
  plans.push_back(LogicalPlan::Projection{box(leaf()), {Expr::Wildcard{}}, ProjectionKind::WithColumns});
  plans.push_back(LogicalPlan::Filter{box(leaf()), Expr::column("a")});
  plans.push_back(LogicalPlan::Aggregate{box(leaf()), {}, {Expr::Agg{AggFunc::Count, Expr::column("a")}}});
  plans.push_back(LogicalPlan::Join{box(leaf()), box(leaf()), JoinKeys::On{{"a"}}, JoinKind::Anti});
  plans.push_back(LogicalPlan::Sort{box(leaf()), SortOptions{{"a"}, {true}}});
  plans.push_back(LogicalPlan::Slice{box(leaf()), 1, 2, true});
  plans.push_back(LogicalPlan::Unique{box(leaf()), std::vector<std::string>{"a"}});
  plans.push_back(LogicalPlan::FillNull{box(leaf()), FillNull::Value{Scalar::Utf8{"x"}}});
  plans.push_back(LogicalPlan::DropNulls{box(leaf()), std::nullopt});
  plans.push_back(LogicalPlan::NullCount{box(leaf())});
  plans.push_back(LogicalPlan::Explode{box(leaf()), "a"});
  plans.push_back(LogicalPlan::Implode{box(leaf())});
  return plans;
}

// The position in the list serves as the expected tag, so adding, removing or reordering a plan
// kind means changing one_of_each, the labels here and the known-schema table below together.
TEST(DataFramePlanTest, KindsKeepTheirTagsAndLabels) {
  const std::vector<std::string> labels = {
      "dataframe_scan", "csv_scan", "parquet_scan", "concat",     "projection", "filter",  "aggregate", "join",
      "sort",           "slice",    "unique",       "fill_null", "drop_nulls", "null_count", "explode", "implode"};
  auto plans = one_of_each(int_frame("a", 2));
  // Fatal, because the loop indexes labels by the position in plans.
  ASSERT_EQ(plans.size(), labels.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(plans[i].tag(), i);
    EXPECT_EQ(plans[i].label(), labels[i]);
    LogicalPlan copy = plans[i].clone();
    EXPECT_EQ(copy.tag(), i);
  }
  // Pins the numeric values: a kind inserted ahead of either one would shift it and fail here.
  EXPECT_EQ(static_cast<int>(JoinKind::Anti), 5);
  EXPECT_EQ(static_cast<int>(ProjectionKind::WithColumns), 1);
}

// A node whose output has the columns of its input hands the input's schema up; one that can
// change the columns reports none. Thus filter, sort, slice, unique, fill_null and drop_nulls are
// known over a scan, while projection, aggregate, join, null_count, explode and implode are not.
// File scans are unknown even though they are leaves.
TEST(DataFramePlanTest, KnownSchemaPassesOnlyRowKeepingKinds) {
  DataFrame frame = int_frame("a", 2);
  auto plans = one_of_each(frame);
  // Tags whose schema is known over an in-memory scan.
  const std::vector<bool> known = {true,  false, false, true, false, true,  false, false,
                                   true,  true,  true,  true, true,  false, false, false};
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto schema = plans[i].known_schema();
    // An unknown schema is a null handle, not an error and not a schema without fields.
    EXPECT_EQ(schema != nullptr, known[i]) << plans[i].label();
    if (schema) {
      // Compares handles, so a kind that rebuilt an equal schema would fail.
      EXPECT_EQ(schema, frame.schema()) << plans[i].label();
    }
  }
  // Through a chain of such kinds down to the scan.
  LogicalPlan chain = LogicalPlan::Slice{
      box(LogicalPlan::Sort{box(LogicalPlan::Filter{box(LogicalPlan::DataFrameScan{frame}), Expr::column("a")}),
                            SortOptions{}}),
      0, 1, false};
  EXPECT_EQ(chain.known_schema(), frame.schema());
  // One projection is enough to hide the scan below it: the filter on top asks its input and gets
  // null, although the selected column is named outright.
  LogicalPlan over_projection = LogicalPlan::Filter{
      box(LogicalPlan::Projection{box(LogicalPlan::DataFrameScan{frame}), {Expr::column("a")}, ProjectionKind::Select}),
      Expr::column("a")};
  EXPECT_EQ(over_projection.known_schema(), nullptr);
}

// One row of the concat table. The message is the whole error text with its prefix, and the inputs
// are moved out when the case runs.
struct ConcatCase {
  std::string label;
  std::vector<LazyFrame> inputs;
  std::string message;  // empty: accepted
};

TEST(DataFramePlanTest, ConcatChecksCountAndSchemasInTheirOrder) {
  auto a_schema = arrow::schema({arrow::field("a", arrow::int64())});
  // The reference input. Each frame below departs from it in one respect: type, nullability, field
  // metadata or schema metadata. Arrow fields are nullable unless told otherwise, so the explicit
  // false further down is a real difference.
  DataFrame a = frame_of(a_schema, int64s({1}));
  DataFrame as_text = frame_of(arrow::schema({arrow::field("a", arrow::utf8())}), utf8s({"x"}));
  DataFrame not_null = frame_of(arrow::schema({arrow::field("a", arrow::int64(), false)}), int64s({1}));
  DataFrame field_meta = frame_of(
      arrow::schema({arrow::field("a", arrow::int64(), true, arrow::key_value_metadata({"k"}, {"v"}))}), int64s({1}));
  DataFrame schema_meta =
      frame_of(arrow::schema({arrow::field("a", arrow::int64())}, arrow::key_value_metadata({"k"}, {"v"})), int64s({1}));
  // The same fields under another handle.
  DataFrame a_again = frame_of(arrow::schema({arrow::field("a", arrow::int64())}), int64s({2}));

  const std::string few = "invalid operation: concat requires at least two inputs";
  std::vector<ConcatCase> cases;
  cases.push_back({"no input", frames({}), few});
  // A single input is refused by count whether or not its schema is known, so the count is settled
  // before schemas matter.
  cases.push_back({"one known input", frames({scan(a)}), few});
  cases.push_back({"one unknown input", frames({csv("x.csv")}), few});
  // Inputs 0 and 1 hold equal schemas under different handles and must pass as equal. The mismatch
  // is therefore reported for input 2, against input 0.
  cases.push_back({"third of another type", frames({scan(a), scan(a_again), scan(as_text)}),
                   "schema mismatch: concat_schema_mismatch: input 0 != input 2"});
  cases.push_back({"nullability only", frames({scan(a), scan(not_null)}),
                   "schema mismatch: concat_schema_mismatch: input 0 != input 1"});
  cases.push_back({"field metadata only", frames({scan(a), scan(field_meta)}),
                   "schema mismatch: concat_schema_mismatch: input 0 != input 1"});
  cases.push_back({"schema metadata only", frames({scan(a), scan(schema_meta)}),
                   "schema mismatch: concat_schema_mismatch: input 0 != input 1"});
  // With an unknown input in the list the wording changes: just the later of the two differing
  // inputs is named. Its number is the position in the full list, so the CSV scan at 0 is counted
  // and the text frame is input 2.
  cases.push_back({"known inputs differ beside a scan", frames({csv("x.csv"), scan(a), scan(as_text)}),
                   "schema mismatch: concat_schema_mismatch: known input 2 differs from another known input"});
  cases.push_back({"known inputs agree beside a scan", frames({csv("x.csv"), scan(a), scan(a_again)}), ""});
  cases.push_back({"equal known inputs", frames({scan(a), scan(a_again), scan(a)}), ""});
  // Taken by non-const reference because the inputs are moved into concat.
  for (ConcatCase& c : cases) {
    auto result = LazyFrame::concat(std::move(c.inputs));
    if (c.message.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error().message(), c.message) << c.label;
    }
  }
}

// The stored schema is what known_schema later reports for the node, so it may be set only if it
// holds for every input.
TEST(DataFramePlanTest, ConcatStoresTheSchemaOnlyWhenAllAreKnown) {
  auto schema = arrow::schema({arrow::field("a", arrow::int64())});
  DataFrame a = frame_of(schema, int64s({1}));

  auto known = LazyFrame::concat(frames({scan(a), scan(a)}));
  ASSERT_TRUE(known.has_value());
  const auto* node = known->plan().get_if<LogicalPlan::Concat>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->inputs.size(), 2u);
  EXPECT_EQ(node->schema, schema);

  // The two known inputs agree, yet the CSV scan could still turn out different, so no schema is
  // stored.
  auto partly = LazyFrame::concat(frames({csv("x.csv"), scan(a), scan(a)}));
  ASSERT_TRUE(partly.has_value());
  node = partly->plan().get_if<LogicalPlan::Concat>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->inputs.size(), 3u);
  EXPECT_EQ(node->schema, nullptr);
  // Inputs keep the order they were given in, with the unknown one still first.
  EXPECT_TRUE(node->inputs[0].is<LogicalPlan::CsvScan>());
}

TEST(DataFramePlanTest, NestedConcatCountsByItsStoredSchema) {
  DataFrame a = frame_of(arrow::schema({arrow::field("a", arrow::int64())}), int64s({1}));
  DataFrame text = frame_of(arrow::schema({arrow::field("a", arrow::utf8())}), utf8s({"x"}));

  // A stored schema makes the nested Concat a known input.
  auto inner = LazyFrame::concat(frames({scan(a), scan(a)}));
  ASSERT_TRUE(inner.has_value());
  // The nested node counts as one input of the outer list, so the clash between int64 and utf8 is
  // reported as 0 against 1.
  auto outer = LazyFrame::concat(frames({*std::move(inner), scan(text)}));
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().message(), "schema mismatch: concat_schema_mismatch: input 0 != input 1");

  // Without one it is unknown, so the outer Concat stores none either.
  auto unknown_inner = LazyFrame::concat(frames({csv("x.csv"), scan(a)}));
  ASSERT_TRUE(unknown_inner.has_value());
  // The int64 scan inside the nested Concat is not compared with the text frame. Its parent has no
  // schema, and the check does not look further down.
  auto outer2 = LazyFrame::concat(frames({*std::move(unknown_inner), scan(text)}));
  ASSERT_TRUE(outer2.has_value()) << outer2.error().message();
  EXPECT_EQ(outer2->plan().get_if<LogicalPlan::Concat>()->schema, nullptr);
}

TEST(DataFramePlanTest, DeepCopySharesFramesAndCopiesTheRest) {
  DataFrame frame = int_frame("a", 4);
  auto concat = LazyFrame::concat(frames({scan(frame), scan(frame)}));
  ASSERT_TRUE(concat.has_value());
  // Forty characters are more than the usual standard libraries keep inside the string object, so
  // the name has its own allocation and the data() comparison below shows whether the clone made
  // another.
  LazyFrame filtered = std::move(*concat).filter(Expr::column(std::string(40, 'c')));
  const LogicalPlan& original = filtered.plan();
  LogicalPlan copy = original.clone();

  auto* f1 = original.get_if<LogicalPlan::Filter>();
  auto* f2 = copy.get_if<LogicalPlan::Filter>();
  ASSERT_TRUE(f1 && f2);
  // The nodes are distinct objects, while the predicates are equal in value and differ in storage.
  EXPECT_NE(&*f1->input, &*f2->input);
  EXPECT_EQ(f1->predicate, f2->predicate);
  EXPECT_NE(f1->predicate.get_if<Expr::Column>()->name.data(), f2->predicate.get_if<Expr::Column>()->name.data());

  auto* c1 = f1->input->get_if<LogicalPlan::Concat>();
  auto* c2 = f2->input->get_if<LogicalPlan::Concat>();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->schema, c2->schema);  // the same handle
  ASSERT_EQ(c2->inputs.size(), 2u);
  const DataFrame& copied = c2->inputs[0].get_if<LogicalPlan::DataFrameScan>()->frame;
  EXPECT_EQ(copied.schema(), frame.schema());
  ASSERT_EQ(copied.batches().size(), 1u);
  // In Arrow's layout for fixed-width types buffer 0 is the validity bitmap and buffer 1 holds the
  // values. An equal address means that cloning a plan copies no column data.
  EXPECT_EQ(copied.batches()[0]->column(0)->data()->buffers[1]->data(),
            frame.batches()[0]->column(0)->data()->buffers[1]->data());

  // Changing the copy leaves the original alone.
  f2->predicate = Expr::column("other");
  // Shrinks the clone's list from two inputs to one; the original must still count two.
  c2->inputs.pop_back();
  EXPECT_EQ(c1->inputs.size(), 2u);
  EXPECT_EQ(f1->predicate, Expr::column(std::string(40, 'c')));
}

}  // namespace
}  // namespace quivel_dataframe
