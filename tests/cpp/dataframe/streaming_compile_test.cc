/*
 * Checks which physical plans the streaming compiler accepts, what it turns them into and what
 * text a refusal carries. Small builders make plans and expressions, the compiler runs on them,
 * and an accepted plan is flattened into one line, so that its source tree, operators and
 * guarantees compare as a single string. A refusal gives its error message through the same
 * helper, which lets one table hold both outcomes. Further tests cover the analysis result, the
 * inner compiler, cloning, the expression check and the enum texts. None of the tests writes the
 * files that its plans name.
 */
#include "dataframe/stream/streaming_compile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "core/variant_util.h"
#include "test_arrow.h"

namespace quivel_dataframe {
namespace {

using P = PhysicalPlan;

Expr col(const char* name) { return Expr::column(name); }
Expr lit(std::int64_t v) { return Expr::literal(Scalar::Int64{v}); }
Expr gt(Expr a, Expr b) { return Expr::BinaryOp{std::move(a), Operator::Gt, std::move(b)}; }
// A function call is the expression kind that the tables below expect to be refused wherever it
// stands, even deep inside another expression.
Expr lower(Expr e) { return Expr::Function{std::move(e), ExprFunction(StringFunction(StringFunction::ToLowercase{}))}; }
// The number of inputs decides the outcome: one input is refused, two or more pass as long as each
// input passes itself.
Expr concat_str(std::vector<Expr> inputs) { return Expr::ConcatStr{std::move(inputs), "-", ConcatStrNullBehavior::Propagate{}}; }

// The predicate sits inside the scan here, not in a Filter node above it. The compiler has to turn
// it into the first operator of the streaming plan.
P csv(std::optional<Expr> predicate = std::nullopt) {
  return P::Scan{ScanSource(ScanSource::Csv{"a.csv", std::move(predicate), std::nullopt})};
}
P parquet() { return P::Scan{ScanSource(ScanSource::Parquet{"b.parquet", std::nullopt, std::nullopt})}; }
P frame_scan() { return P::Scan{ScanSource(ScanSource::DataFrame{testing::int_frame("a", 2)})}; }
P project(P input, std::vector<Expr> exprs) { return P::Projection{std::move(input), std::move(exprs), ProjectionKind::Select}; }
P filter(P input, Expr predicate) { return P::Filter{std::move(input), std::move(predicate)}; }
// Offset 10 and length 5 are fixed, so an accepted slice reads "slice(10,5)". With from_end set,
// the plan is refused instead.
P slice(P input, bool from_end) { return P::Slice{std::move(input), 10, 5, from_end}; }
P sort(P input) { return P::Sort{std::move(input), SortOptions{{"a"}, {false}}}; }
// The inputs are pushed one by one because a braced list would copy its elements, while push_back
// can move them. The schema is set, which describe shows as "concat(schema)".
P concat(P a, P b) {
  std::vector<P> inputs;
  inputs.push_back(std::move(a));
  inputs.push_back(std::move(b));
  return P::Concat{std::move(inputs), arrow::schema({arrow::field("a", arrow::int64())})};
}

// Declared ahead because the two overloads call each other: a concat source holds whole plans, and
// each plan starts with a source.
std::string describe(const StreamingPhysicalPlan& plan);

// Renders a source by its kind. A scan gives its path, an in-memory frame the word "frame", and a
// concat its inputs in order, separated by "; ".
std::string describe(const StreamingSource& source) {
  return std::visit(
      quivel_core::Overloaded{
          [](const StreamingSource::Scan& scan) -> std::string {
            // "+pred" marks a predicate still held by the scan. No expected string contains it, so
            // a compiler that left the predicate in the source, or both kept it and added a
            // filter, would fail the comparison.
            return std::visit(quivel_core::Overloaded{
                                  [](const ScanSource::Csv& s) { return s.path + (s.predicate ? "+pred" : ""); },
                                  [](const ScanSource::Parquet& s) { return s.path + (s.predicate ? "+pred" : ""); },
                                  [](const ScanSource::DataFrame&) { return std::string("frame"); },
                              },
                              scan.source.variant());
          },
          [](const StreamingSource::Concat& c) {
            std::string out = c.schema ? "concat(schema)[" : "concat[";
            for (std::size_t i = 0; i < c.inputs.size(); ++i) out += (i ? "; " : "") + describe(c.inputs[i]);
            return out + "]";
          },
      },
      source.variant());
}

// "source | operator | ... {guarantee codes}".
std::string describe(const StreamingPhysicalPlan& plan) {
  std::string out = describe(plan.source);
  // Operators are printed in the order they are stored, which is the order they apply in, so a
  // swapped filter and projection shows up as a different string.
  for (const StreamingOperator& op : plan.operators) {
    out += std::visit(quivel_core::Overloaded{
                          [](const StreamingOperator::Projection& p) {
                            return " | projection(" + std::to_string(p.exprs.size()) + ")";
                          },
                          [](const StreamingOperator::Filter& f) { return " | filter(" + f.predicate.debug() + ")"; },
                          [](const StreamingOperator::Slice& s) {
                            return " | slice(" + std::to_string(s.offset) + "," + std::to_string(s.length) + ")";
                          },
                      },
                      op.variant());
  }
  // Only the codes of the guarantees are printed, in stored order, so the order is part of what is
  // compared. The longer text and the operator kind are checked in the analysis test.
  out += " {";
  for (std::size_t i = 0; i < plan.guarantees.size(); ++i) out += (i ? " " : "") + std::string(plan.guarantees[i].code);
  return out + "}";
}

// Compiles with one batch in flight and 8,192 rows per batch, so that the byte limit is the one
// option a case can vary. An accepted plan comes back as its description, a refused one as its
// error message.
std::string compiled(const P& plan, std::uint64_t limit = 1 << 20) {
  auto result = compile_streaming(plan, StreamOptions{1, 8192, limit});
  return result ? describe(*result) : result.error().message();
}

// The debug text of gt(col("a"), lit(1)), which the filter operator prints for its predicate. It
// must be kept in step with that expression.
const std::string kPred = R"(BinaryOp { left: Column("a"), op: Gt, right: Literal(Int64(1)) })";

// A refusal names the outermost node that cannot stream, not the deepest. With fill_null above
// sort the message names fill_null; with a projection above sort the projection passes, so the
// search goes on down and the message names sort.
TEST(DataFrameStreamingCompileTest, PlansCompileOrAreRefusedForTheirOutermostNode) {
  struct Case {
    std::string name;
    // A function, not a finished plan, since a vector filled from a braced list copies its
    // elements. This way just the callable is copied and the plan is built when its case runs.
    std::function<P()> plan;
    std::string expected;
    std::uint64_t limit = 1 << 20;
  };
  // A refused scan predicate is reported under "filter", because it is judged as the filter it
  // would become. A wildcard passes in a projection but not in a predicate, not even under an
  // alias. A concat lists the guarantees of its inputs one after the other: one from csv, then two
  // from parquet, gives three. Limit 0 is refused before any node is looked at, which is why csv()
  // and sort(csv()) give the same message, and that message names dataframe_scan although neither
  // plan holds a frame.
  const std::vector<Case> cases = {
      {"a scan predicate runs first", [] { return project(csv(gt(col("a"), lit(1))), {col("a")}); },
       "a.csv | filter(" + kPred + ") | projection(1) {stable_input_order}"},
      {"parquet gives two guarantees", [] { return filter(parquet(), gt(col("a"), lit(1))); },
       "b.parquet | filter(" + kPred + ") {stable_row_group_order row_group_must_fit_resource_bound}"},
      {"a function in a projection", [] { return project(csv(), {lower(col("s"))}); },
       "streaming unsupported for projection: operator_not_installed"},
      {"a function in a filter", [] { return filter(csv(), lower(col("s"))); },
       "streaming unsupported for filter: operator_not_installed"},
      {"a function in a scan predicate", [] { return csv(lower(col("s"))); },
       "streaming unsupported for filter: operator_not_installed"},
      {"a wildcard projection", [] { return project(csv(), {Expr::Wildcard{}}); },
       "a.csv | projection(1) {stable_input_order}"},
      {"a wildcard predicate", [] { return filter(csv(), Expr::Alias{Expr(Expr::Wildcard{}), "w"}); },
       "streaming unsupported for filter: operator_not_installed"},
      {"a one-input string concatenation", [] { return project(csv(), {concat_str({col("s")})}); },
       "streaming unsupported for projection: operator_not_installed"},
      {"a two-input string concatenation", [] { return project(csv(), {concat_str({col("s"), col("t")})}); },
       "a.csv | projection(1) {stable_input_order}"},
      {"sort", [] { return sort(csv()); }, "streaming requires materialization for sort: no_bounded_algorithm"},
      {"fill_null", [] { return P::FillNull{csv(), FillNull::Strategy{FillNullStrategy::Zero}}; },
       "streaming unsupported for fill_null: global_state"},
      {"sort below a projection", [] { return project(sort(csv()), {col("a")}); },
       "streaming requires materialization for sort: no_bounded_algorithm"},
      {"fill_null above a sort", [] { return P::FillNull{sort(csv()), FillNull::Strategy{FillNullStrategy::Zero}}; },
       "streaming unsupported for fill_null: global_state"},
      {"a slice from the start", [] { return slice(csv(), false); }, "a.csv | slice(10,5) {stable_input_order}"},
      {"a slice from the end", [] { return slice(csv(), true); },
       "streaming requires materialization for slice: no_bounded_algorithm"},
      {"csv and parquet concatenated", [] { return concat(csv(gt(col("a"), lit(1))), project(parquet(), {col("a")})); },
       "concat(schema)[a.csv | filter(" + kPred + ") {stable_input_order}; b.parquet | projection(1) "
       "{stable_row_group_order row_group_must_fit_resource_bound}] "
       "{stable_input_order stable_row_group_order row_group_must_fit_resource_bound}"},
      {"a concatenation with a refused input", [] { return concat(csv(), sort(parquet())); },
       "streaming requires materialization for sort: no_bounded_algorithm"},
      {"an in-memory frame", [] { return project(frame_scan(), {col("a")}); },
       "streaming unsupported for dataframe_scan: legacy_materialized_source"},
      {"limit 0 over a plain csv scan", [] { return csv(); },
       "streaming unsupported for dataframe_scan: insufficient_resource_bound", 0},
      {"limit 0 over a refused plan", [] { return sort(csv()); },
       "streaming unsupported for dataframe_scan: insufficient_resource_bound", 0},
      {"aggregate", [] { return P::Aggregate{csv(), {col("a")}, {}}; },
       "streaming requires materialization for aggregate: no_bounded_algorithm"},
      {"join", [] { return P::Join{csv(), parquet(), JoinKeys::On{{"a"}}, JoinKind::Inner}; },
       "streaming requires materialization for join: no_bounded_algorithm"},
      {"unique", [] { return P::Unique{csv(), std::nullopt}; },
       "streaming requires materialization for unique: no_bounded_algorithm"},
      {"null_count", [] { return P::NullCount{csv()}; },
       "streaming requires materialization for null_count: no_bounded_algorithm"},
      {"implode", [] { return P::Implode{csv()}; },
       "streaming requires materialization for implode: no_bounded_algorithm"},
      {"drop_nulls", [] { return P::DropNulls{csv(), std::nullopt}; },
       "streaming unsupported for drop_nulls: global_state"},
      {"explode", [] { return P::Explode{csv(), "a"}; }, "streaming unsupported for explode: global_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compiled(c.plan(), c.limit), c.expected);
  }
}

// Looks at the structured result behind the messages: which alternative is held, and the kind and
// reason inside it. The ASSERT on each pointer comes first, because get_if gives null for another
// alternative and the next line dereferences it.
TEST(DataFrameStreamingCompileTest, AnalysisNamesTheRefusingNodeAndReason) {
  auto refused = analyze_streaming(slice(csv(), true), 10);
  const auto* materialize = refused.get_if<StreamingAnalysis::MaterializationRequired>();
  ASSERT_NE(materialize, nullptr);
  EXPECT_EQ(materialize->operator_kind, StreamingOperatorKind::Slice);
  // No bounded algorithm is on offer for a slice from the end; this matches the
  // "no_bounded_algorithm" ending of the message in the table above.
  EXPECT_FALSE(materialize->bounded_algorithm);

  // A zero limit is reported as DataFrameScan even though the plan scans a csv file. The kind is
  // fixed for this reason and does not describe the plan.
  auto zero = analyze_streaming(csv(), 0);
  const auto* unsupported = zero.get_if<StreamingAnalysis::Unsupported>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->operator_kind, StreamingOperatorKind::DataFrameScan);
  EXPECT_EQ(unsupported->reason, StreamingUnsupportedReason::InsufficientResourceBound);

  // One byte, the smallest limit above zero, is enough for the analysis. Whether real batches fit
  // is not decided at this stage.
  auto streamable = analyze_streaming(csv(), 1);
  const auto* ok = streamable.get_if<StreamingAnalysis::Streamable>();
  ASSERT_NE(ok, nullptr);
  ASSERT_EQ(ok->guarantees.size(), 1u);
  EXPECT_EQ(ok->guarantees[0],
            (StreamingGuarantee{"stable_input_order", "CSV streaming preserves physical input record order",
                                StreamingOperatorKind::CsvScan}));
}

// Called directly, without the analysis in front, the inner compiler gives one general message
// that names "physical_plan" instead of the node. The three plans are ones that the full compiler
// also refuses, each for its own reason.
TEST(DataFrameStreamingCompileTest, TheInnerCompilerRefusesNodesWithoutABatchForm) {
  const StreamOptions options{1, 8192, 1 << 20};
  for (const P& plan : {sort(csv()), slice(csv(), true), frame_scan()}) {
    std::vector<StreamingOperator> operators;
    // The list starts with one operator so that the size check below can tell an untouched list
    // from one that was cleared or extended.
    operators.push_back(StreamingOperator::Slice{0, 1});
    auto source = compile_streaming_inner(plan, operators, options);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().message(),
              "streaming requires materialization for physical_plan: no_batch_at_a_time_compiler");
    EXPECT_EQ(operators.size(), 1u);  // what the caller had is kept
  }
}

// The plan has a predicate in the scan and a second one above it, which gives two filters. The
// scan's must come first, as it runs closest to the data. The outer predicate is a bare column:
// compiling accepts it without asking whether b is Boolean.
TEST(DataFrameStreamingCompileTest, CompilingLeavesThePlanAndCopiesDeeply) {
  P plan = filter(csv(gt(col("a"), lit(1))), col("b"));
  auto first = compile_streaming(plan, StreamOptions{1, 8192, 100});
  ASSERT_TRUE(first.has_value());
  // The physical plan's scan keeps its predicate; only the copy lost it.
  const auto* scan = plan.get_if<P::Filter>()->input->get_if<P::Scan>();
  EXPECT_TRUE(scan->source.get_if<ScanSource::Csv>()->predicate.has_value());

  // Equal descriptions show that the clone carries the same source, operators and guarantee codes
  // as the plan it came from.
  StreamingPhysicalPlan copy = first->clone();
  EXPECT_EQ(describe(copy), describe(*first));
  EXPECT_EQ(describe(copy), "a.csv | filter(" + kPred + ") | filter(Column(\"b\")) {stable_input_order}");

  auto concatenated = compile_streaming(concat(csv(), parquet()), StreamOptions{1, 8192, 100});
  ASSERT_TRUE(concatenated.has_value());
  StreamingPhysicalPlan concat_copy = concatenated->clone();
  // This compares pointers, so the clone has to share the very schema object, not hold an equal
  // one.
  EXPECT_EQ(concat_copy.source.get_if<StreamingSource::Concat>()->schema,
            concatenated->source.get_if<StreamingSource::Concat>()->schema);
}

// The second argument says whether a wildcard may appear. The table for whole plans shows the same
// split, where projections take a wildcard and filters do not. Just the two wildcard rows differ
// between the columns; the rest give one answer for both.
TEST(DataFrameStreamingCompileTest, RowLocalExpressions) {
  struct Case {
    std::string name;
    Expr expr;
    bool with_wildcard;
    bool without_wildcard;
  };
  // The check goes down through operands: gt(lower(a), 1) fails because of the function below the
  // comparison, and a wildcard under Not still counts as a wildcard.
  const std::vector<Case> cases = {
      {"column", col("a"), true, true},
      {"literal", lit(1), true, true},
      {"binary", gt(col("a"), lit(1)), true, true},
      {"binary over a function", gt(lower(col("a")), lit(1)), false, false},
      {"unary", Expr::UnaryOp{UnaryOperator::Not, col("a")}, true, true},
      {"alias", Expr::Alias{col("a"), "b"}, true, true},
      {"aggregation", Expr::Agg{AggFunc::Sum, col("a")}, false, false},
      {"function", lower(col("a")), false, false},
      {"one-input concatenation", concat_str({col("a")}), false, false},
      {"two-input concatenation", concat_str({col("a"), lit(1)}), true, true},
      {"concatenation over a function", concat_str({col("a"), lower(col("b"))}), false, false},
      {"wildcard", Expr::Wildcard{}, true, false},
      {"wildcard under an operator", Expr::UnaryOp{UnaryOperator::Not, Expr(Expr::Wildcard{})}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expression_is_streamable(c.expr, true), c.with_wildcard);
    EXPECT_EQ(expression_is_streamable(c.expr, false), c.without_wildcard);
  }
}

// Pins both the texts and the numeric order of the enums, since each index is cast to an enum
// value. Index 10 must be "slice", for example, so an enumerator inserted in the middle shifts
// every later text and fails here.
TEST(DataFrameStreamingCompileTest, KindAndReasonTextsAreStable) {
  const std::vector<std::string> kinds = {"dataframe_scan", "csv_scan", "parquet_scan", "columnar_segment_scan",
                                          "concat",         "projection", "filter",     "aggregate",
                                          "join",           "sort",       "slice",      "unique",
                                          "fill_null",      "drop_nulls", "null_count", "explode",
                                          "implode"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(operator_kind_text(static_cast<StreamingOperatorKind>(i)), kinds[i]);
  }
  const std::vector<std::string> reasons = {"source_reader_unavailable",
                                            "legacy_materialized_source",
                                            "global_state",
                                            "reverse_slice_requires_materialization",
                                            "insufficient_resource_bound",
                                            "operator_not_installed"};
  // The same rule for the reasons: index 2 must be "global_state" and index 5
  // "operator_not_installed".
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(unsupported_reason_text(static_cast<StreamingUnsupportedReason>(i)), reasons[i]);
  }
}

}  // namespace
}  // namespace quivel_dataframe
