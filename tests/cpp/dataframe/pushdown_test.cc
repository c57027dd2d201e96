/*
 * Checks two rewrites of a lazy query plan: moving filters down into the scans, and limiting scans
 * to the columns that are read above them. The tests build small plans from the helpers at the
 * top, run one pass or the whole optimiser, and compare the resulting tree with an expected one
 * through its text. Many also hand the input plan to expect_same_rows, so that a rewrite with the
 * right shape but other rows still fails. The fixture writes a CSV and a Parquet file with the
 * same a, b and c values before each of its tests. The plain TEST cases call the rule functions
 * directly and need no files.
 */
#include "dataframe/lazy/predicate_pushdown.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/internal_fault.h"
#include "dataframe/lazy/optimizer.h"
#include "dataframe/lazy/projection_pushdown.h"
#include "eval_arrays.h"
#include "plan_text.h"
#include "scan_files.h"

namespace quivel_dataframe {
namespace {

using testing::binary;
using testing::col;
using testing::expect_same_rows;
using testing::lit_i;
using testing::plan_text;
using testing::ScratchFiles;
using P = LogicalPlan;
using Names = std::vector<std::string>;

// A node owns its input, so a child plan is moved into the Box and the caller's copy is used up.
P::Box box(P plan) { return P::Box(std::move(plan)); }

// Gathers plans in argument order. A braced initializer list would hand out const elements and
// force a copy of each plan; the fold moves them instead.
template <class... Plans>
std::vector<P> plans(Plans... inputs) {
  std::vector<P> out;
  (out.push_back(std::move(inputs)), ...);
  return out;
}

// The conjuncts of the shape tables: x, y, z and w are simple comparisons
// over the test file's columns.
Expr x() { return binary(col("a"), Operator::Gt, lit_i(0)); }
Expr y() { return binary(col("b"), Operator::Gt, lit_i(0)); }
Expr z() { return binary(col("c"), Operator::Gt, lit_i(0)); }
// Every a in the test data lies between 0 and 4, so w removes no row. It is there to be recognised
// in a predicate's shape.
Expr w() { return binary(col("a"), Operator::Lt, lit_i(9)); }
// Nests exactly as called and flattens nothing. The shape cases depend on this: and_of(and_of(x,
// y), z) and and_of(x, and_of(y, z)) select the same rows but are different trees.
Expr and_of(Expr l, Expr r) { return binary(std::move(l), Operator::And, std::move(r)); }

P filter(P input, Expr predicate) { return P::Filter{box(std::move(input)), std::move(predicate)}; }
P select(P input, std::vector<Expr> exprs) {
  return P::Projection{box(std::move(input)), std::move(exprs), ProjectionKind::Select};
}
// Unlike select, this kind keeps the input's columns and adds or overwrites the ones its
// expressions name, which is why the two kinds have different rules for letting a filter through.
P with_columns(P input, std::vector<Expr> exprs) {
  return P::Projection{box(std::move(input)), std::move(exprs), ProjectionKind::WithColumns};
}

// Four rows of a, b and c. It lacks the files' fifth row and the CSV's s column, so results from a
// frame and from a file are not interchangeable.
DataFrame abc_frame() {
  auto frame = DataFrame::from_batches({testing::batch_of({{"a", testing::int64s({1, 0, 3, 4})},
                                                           {"b", testing::int64s({0, 2, 3, -1})},
                                                           {"c", testing::int64s({5, 6, 0, 8})}})});
  EXPECT_TRUE(frame.has_value());
  return *frame;
}

// A plan and the shape it is expected to take.
struct PlanCase {
  const char* name;
  P input;
  P expected;
};

class DataFramePushdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the row 2,2,2 passes x, y and z together. Each of the other rows fails exactly one of
    // them: 1,0,5 and 4,-1,8 fail y, 0,2,6 fails x and 3,3,0 fails z. A rewrite that lost a
    // conjunct would therefore change the rows. The last s field is empty.
    csv_path_ = files_.text("abc.csv", "a,b,c,s\n1,0,5,p\n0,2,6,q\n3,3,0,r\n4,-1,8,s\n2,2,2,\n");
    // The same five rows as the CSV but without s, so cases that need s have to use the CSV scan.
    parquet_path_ = files_.parquet("abc.parquet", testing::batch_of({{"a", testing::int64s({1, 0, 3, 4, 2})},
                                                                      {"b", testing::int64s({0, 2, 3, -1, 2})},
                                                                      {"c", testing::int64s({5, 6, 0, 8, 2})}}));
  }

  // An absent projection means that every column is read. That differs from an empty list, which
  // names no column at all.
  P csv(std::optional<Expr> predicate = std::nullopt, std::optional<Names> projection = std::nullopt) const {
    return P::CsvScan{csv_path_, std::move(predicate), std::move(projection)};
  }
  P parquet(std::optional<Expr> predicate = std::nullopt, std::optional<Names> projection = std::nullopt) const {
    return P::ParquetScan{parquet_path_, std::move(predicate), std::move(projection)};
  }
  // This scan is built with neither a predicate nor a projection, so a filter that reaches it has
  // to stay as a node above it.
  P frame() const { return P::DataFrameScan{abc_frame()}; }

  // The shape of the pass's result, and the rows of the whole optimiser
  // against those of the plan as it was.
  void expect_pushdown(const P& input, const P& expected) {
    // The pass consumes the plan it is given, so it works on a clone and input stays usable for
    // the row comparison below.
    const P once = predicate_pushdown(input.clone());
    EXPECT_EQ(plan_text(once), plan_text(expected));
    // The pass must be stable: a plan that already has its filters in place comes back with the
    // same text.
    EXPECT_EQ(plan_text(predicate_pushdown(once.clone())), plan_text(once)) << "a second run changed the plan";
    expect_same_rows(input);
  }

  ScratchFiles files_;
  std::string csv_path_;
  std::string parquet_path_;
};

// Shows where a filter lands and in which order merged conjuncts stand. Conjuncts from lower down
// come first, and a merge rebuilds the chain leaning to the right.
TEST_F(DataFramePushdownTest, PredicatesMoveIntoScansAndMergeToTheRight) {
  std::vector<PlanCase> cases;
  cases.push_back({"into a csv scan as given", filter(csv(), x()), csv(x())});
  cases.push_back({"into a parquet scan as given", filter(parquet(), x()), parquet(x())});
  // The lower filter gives x and y, the upper one z. Merging flattens both to the list x, y, z and
  // rebuilds it as x and (y and z).
  cases.push_back({"stacked filters: lower conjuncts first", filter(filter(csv(), and_of(x(), y())), z()),
                   csv(and_of(x(), and_of(y(), z())))});
  // With a single filter and no predicate in the scan there is nothing to merge, so the expression
  // is moved whole and is not rebuilt.
  cases.push_back({"a left-nested predicate keeps its shape", filter(csv(), and_of(and_of(x(), y()), z())),
                   csv(and_of(and_of(x(), y()), z()))});
  // Here the scan already holds w, so the left-nested filter is flattened after all and its three
  // conjuncts follow w.
  cases.push_back({"merged with the scan's own predicate", filter(csv(w()), and_of(and_of(x(), y()), z())),
                   csv(and_of(w(), and_of(x(), and_of(y(), z()))))});
  cases.push_back({"two filters over a frame become one", filter(filter(frame(), x()), y()),
                   filter(frame(), and_of(x(), y()))});
  cases.push_back({"through a select of plain columns", filter(select(csv(), {col("a"), col("b")}), x()),
                   select(csv(x()), {col("a"), col("b")})});
  // The projection writes d and the predicate reads a. Reading b in the new expression does not
  // matter, since only written names can change what the filter sees.
  cases.push_back({"through a with_columns that writes none it reads",
                   filter(with_columns(csv(), {binary(col("b"), Operator::Add, lit_i(1)).alias("d")}), x()),
                   with_columns(csv(x()), {binary(col("b"), Operator::Add, lit_i(1)).alias("d")})});
  // The predicate 1 = 1 reads no column, so neither the overwritten b nor the alias e can alter
  // its value, and it sinks through both projections.
  cases.push_back({"a constant passes both projection kinds",
                   filter(select(with_columns(csv(), {col("a").alias("b")}), {col("a"), col("c").alias("e")}),
                          binary(lit_i(1), Operator::Eq, lit_i(1))),
                   select(with_columns(csv(binary(lit_i(1), Operator::Eq, lit_i(1))), {col("a").alias("b")}),
                          {col("a"), col("c").alias("e")})});
  for (PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pushdown(c.input, c.expected);
  }
}

// Each of these filters must stay above its projection, so the pass has to return the plan with
// its text unchanged.
TEST_F(DataFramePushdownTest, PredicatesStopWhereTheyWouldChangeMeaning) {
  struct Case {
    const char* name;
    P input;
  };
  std::vector<Case> cases;
  // One computed output is enough to hold the filter back, even though a itself passes through the
  // select untouched.
  cases.push_back({"computed select output", filter(select(csv(), {col("a"), binary(col("b"), Operator::Add,
                                                                                     lit_i(1))}),
                                                    x())});
  cases.push_back({"literal in a select", filter(select(csv(), {col("a"), lit_i(1)}), x())});
  cases.push_back({"wildcard in a select", filter(select(csv(), {Expr::Wildcard{}}), x())});
  // A bare reference to b writes the value b already had, but it still counts as writing the name,
  // so a filter reading b stops here.
  cases.push_back({"with_columns writing b by reference", filter(with_columns(csv(), {col("b")}), y())});
  cases.push_back({"with_columns writing b by alias", filter(with_columns(csv(), {col("c").alias("b")}), y())});
  // The select yields b alone. The file below does have an a, so moving the filter down would let
  // it find a column that its own input lacks.
  cases.push_back({"a name the select does not produce", filter(select(csv(), {col("b")}), x())});
  // The alias makes a out of b: below the projection a is another column.
  cases.push_back({"an alias naming what the predicate reads", filter(select(csv(), {col("b").alias("a")}), x())});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = plan_text(c.input);
    const P out = predicate_pushdown(c.input.clone());
    EXPECT_EQ(plan_text(out), before);
    expect_same_rows(c.input);
  }
}

TEST_F(DataFramePushdownTest, AFilterThatCannotPassHoldsBackTheOneAbove) {
  // The lower filter reads the alias d, so it stays; the upper one on a
  // could pass alone, but merges with it first.
  const P input = filter(filter(select(csv(), {col("a"), col("b").alias("d")}),
                                binary(col("d"), Operator::Gt, lit_i(0))),
                         x());
  // The merged predicate is tested against the select as one piece. Its first conjunct reads d,
  // which does not exist below the select, so x is held back along with it.
  expect_pushdown(input, filter(select(csv(), {col("a"), col("b").alias("d")}),
                                and_of(binary(col("d"), Operator::Gt, lit_i(0)), x())));
}

// Nodes other than projections and filters are barriers: a filter above one stays there, while a
// filter beneath it still sinks into the scan on its own side.
TEST_F(DataFramePushdownTest, OtherKindsStopTheFilterAndPushWithinTheirInputs) {
  const auto sort = [](P input) { return P(P::Sort{box(std::move(input)), SortOptions{{"a"}, {false}}}); };
  // A slice picks rows by position. Filtering before it would shift the positions, and other rows
  // would be picked.
  const auto slice = [](P input) { return P(P::Slice{box(std::move(input)), 1, 2, false}); };
  const auto unique = [](P input) { return P(P::Unique{box(std::move(input)), std::nullopt}); };
  const auto drop = [](P input) { return P(P::DropNulls{box(std::move(input)), std::nullopt}); };
  // Filling changes values: a null replaced by 0 can give a comparison another outcome, so a
  // filter above sees different data from one below.
  const auto fill = [](P input) { return P(P::FillNull{box(std::move(input)), FillNull::Value{Scalar::Int64{0}}}); };
  // Each lambda has a type of its own, so std::function gives the list one common element type.
  for (const auto& wrap : std::vector<std::function<P(P)>>{sort, slice, unique, drop, fill}) {
    // Uses y below the node and x above it, so the expected text shows which of the two moved.
    const P input = filter(wrap(filter(parquet(), y())), x());
    const P expected = filter(wrap(parquet(y())), x());
    SCOPED_TRACE(plan_text(input));
    expect_pushdown(input, expected);
  }
  // Each side's own filter sinks into that side's scan. z reads c, which both inputs have, and
  // stays above the join.
  const P join = filter(P::Join{box(filter(csv(), x())), box(filter(parquet(), y())), JoinKeys::On{{"a"}},
                                JoinKind::Inner},
                        z());
  expect_pushdown(join, filter(P::Join{box(csv(x())), box(parquet(y())), JoinKeys::On{{"a"}}, JoinKind::Inner}, z()));
  // x reads the group key a and still stays above the Aggregate. y runs before the grouping, so it
  // may enter the scan; above it, b would no longer be the raw input column.
  const P aggregate = filter(P::Aggregate{box(filter(csv(), y())), {col("a")}, {Expr::Agg{AggFunc::Sum, col("b")}}},
                             x());
  expect_pushdown(aggregate,
                  filter(P::Aggregate{box(csv(y())), {col("a")}, {Expr::Agg{AggFunc::Sum, col("b")}}}, x()));
}

// A Concat directly inside another is dissolved into its parent when both carry equal schemas or
// neither carries one. Input order must be kept, since it decides the order of the rows.
TEST_F(DataFramePushdownTest, NestedConcatsSpliceWhenTheirSchemasAgree) {
  const auto schema = abc_frame().schema();
  // Has a alone, so it differs from the frame's schema of a, b and c.
  const auto other = arrow::schema({arrow::field("a", arrow::int64(), true)});
  const auto concat = [](std::vector<P> inputs, std::shared_ptr<arrow::Schema> s) {
    return P(P::Concat{std::move(inputs), std::move(s)});
  };
  // Both unknown: spliced in place, order kept.
  expect_pushdown(concat(plans(csv(), concat(plans(filter(csv(), x()), csv()), nullptr), csv(y())), nullptr),
                  concat(plans(csv(), csv(x()), csv(), csv(y())), nullptr));
  // Both known and equal.
  expect_pushdown(concat(plans(frame(), concat(plans(frame(), frame()), schema)), schema),
                  concat(plans(frame(), frame(), frame()), schema));
  // Differing: the inner Concat stays one input.
  const P known_inner = concat(plans(frame(), concat(plans(frame(), frame()), other)), schema);
  // Only the text is compared here, because the inner Concat's declared schema does not match the
  // three-column frames beneath it.
  EXPECT_EQ(plan_text(predicate_pushdown(known_inner.clone())), plan_text(known_inner));
  const P unknown_inner = concat(plans(csv(), concat(plans(frame(), frame()), schema)), nullptr);
  // A known schema inside a Concat without one counts as differing too, so nothing is spliced.
  EXPECT_EQ(plan_text(predicate_pushdown(unknown_inner.clone())), plan_text(unknown_inner));
  // A filter over a Concat stays above it.
  const P over = filter(concat(plans(csv(), csv()), nullptr), x());
  EXPECT_EQ(plan_text(predicate_pushdown(over.clone())), plan_text(over));
}

// Covers the three helpers that take predicates apart and join them again. The And beneath the Not
// must stay whole, because not (z and w) is not the same as requiring not z and not w.
TEST(DataFramePushdownAndTest, FlattenOnlyTopLevelAndsAndBuildToTheRight) {
  auto flat = flatten_and(and_of(and_of(x(), y()), Expr::UnaryOp{UnaryOperator::Not, and_of(z(), w())}));
  ASSERT_EQ(flat.size(), 3U);
  EXPECT_EQ(flat[0], x());
  EXPECT_EQ(flat[1], y());
  EXPECT_TRUE(flat[2].is<Expr::UnaryOp>());
  // A single conjunct comes back as it is, with no And around it.
  EXPECT_EQ(build_and({x()}), x());
  // Both sides are flattened before joining, so a left-nested first operand ends up in the
  // right-leaning form.
  EXPECT_EQ(and_expr(and_of(x(), y()), z()), and_of(x(), and_of(y(), z())));
  try {
    (void)build_and({});
    // Reached only if build_and returned. An empty list has no expression to stand for it, so the
    // call must throw instead.
    ADD_FAILURE() << "an empty conjunct list was built";
  } catch (const quivel_core::InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "build_and must be called with non-empty conjuncts");
  }
}

// Calls the rule directly, without building plans, so each row isolates one reason to let a filter
// pass or to stop it.
TEST(DataFramePushdownRuleTest, WhenAFilterMayPassAProjection) {
  struct Case {
    const char* name;
    Expr predicate;
    std::vector<Expr> exprs;
    ProjectionKind kind;
    bool passes;
  };
  const auto sel = ProjectionKind::Select;
  const auto with = ProjectionKind::WithColumns;
  std::vector<Case> cases;
  cases.push_back({"select of the columns read", x(), {col("a"), col("b")}, sel, true});
  cases.push_back({"select lacking a column read", x(), {col("b")}, sel, false});
  // The output e comes from an alias, but x reads only a, and a is passed through as a plain
  // column.
  cases.push_back({"select holding an alias of another name", x(), {col("a"), col("c").alias("e")}, sel, true});
  cases.push_back({"select whose alias makes the name read", x(), {col("b").alias("a")}, sel, false});
  // The plain a alone would let the filter pass. The second output also claims the name a with b's
  // values, so the name is no longer certain to mean the scan's a.
  cases.push_back({"select whose alias repeats a column read", x(), {col("a"), col("b").alias("a")}, sel, false});
  cases.push_back({"select with a computed output", x(), {col("a"), binary(col("a"), Operator::Add, lit_i(1))}, sel,
                   false});
  cases.push_back({"select with a wildcard", x(), {Expr::Wildcard{}}, sel, false});
  // Nothing is read, so even an alias that makes a out of b cannot affect the predicate.
  cases.push_back({"constant through a select of names", binary(lit_i(1), Operator::Eq, lit_i(1)),
                   {col("b").alias("a")}, sel, true});
  // The names written are b and d. x reads a, which with_columns carries over unchanged.
  cases.push_back({"with_columns writing another name", x(), {col("b"), col("c").alias("d")}, with, true});
  cases.push_back({"with_columns writing the name by reference", x(), {col("a")}, with, false});
  cases.push_back({"with_columns writing the name by alias", x(), {col("b").alias("a")}, with, false});
  cases.push_back({"with_columns with a computed expression", x(), {binary(col("a"), Operator::Add, lit_i(1))}, with,
                   true});
  for (const Case& c : cases) {
    EXPECT_EQ(can_push_filter_through_projection(c.predicate, c.exprs, c.kind), c.passes) << c.name;
  }
}

// Runs the whole optimiser, so filters are already in the scans when the column lists are
// compared.
TEST_F(DataFramePushdownTest, ScansReadOnlyTheColumnsUsedAbove) {
  const auto concat = [](P a, P b) { return P(P::Concat{plans(std::move(a), std::move(b)), nullptr}); };
  std::vector<PlanCase> cases;
  // Nothing above the scan limits the columns, so the projection stays absent and is not spelled
  // out as a full list.
  cases.push_back({"a scan alone", csv(), csv()});
  cases.push_back({"under filters only", filter(filter(csv(), x()), y()), csv(and_of(x(), y()))});
  // The scan's list is a, b although the select names b first. The list says what to read; the
  // select still sets the output order.
  cases.push_back({"under a select of b and a", select(csv(), {col("b"), col("a")}),
                   select(csv(std::nullopt, Names{"a", "b"}), {col("b"), col("a")})});
  // Only what the select reads matters to the scan. c is wanted above the select, where it does
  // not exist, so it is not added below.
  cases.push_back({"a filter above a select that drops its column", filter(select(csv(), {col("a")}), z()),
                   filter(select(csv(std::nullopt, Names{"a"}), {col("a")}), z())});
  // The predicate now runs inside the scan and reads c, so c is listed beside a. The select then
  // drops it from the result.
  cases.push_back({"a predicate placed in the scan", select(filter(csv(), z()), {col("a")}),
                   select(csv(z(), Names{"a", "c"}), {col("a")})});
  cases.push_back({"with_columns under every column",
                   with_columns(csv(), {binary(col("a"), Operator::Add, lit_i(1)).alias("d")}),
                   with_columns(csv(), {binary(col("a"), Operator::Add, lit_i(1)).alias("d")})});
  cases.push_back({"a wildcard select", select(csv(), {Expr::Wildcard{}}), select(csv(), {Expr::Wildcard{}})});
  // Literals read no column, so the list is empty but present; an absent one would read the whole
  // file.
  cases.push_back({"a select of literals", select(csv(), {lit_i(1)}),
                   select(csv(std::nullopt, Names{}), {lit_i(1)})});
  cases.push_back({"a frame filter under a select", select(filter(frame(), y()), {col("a")}),
                   select(filter(frame(), y()), {col("a")})});
  // The pass does not carry a's requirement through a Concat; both inputs keep reading every
  // column.
  cases.push_back({"concat inputs stay whole", select(concat(csv(), csv()), {col("a")}),
                   select(concat(csv(), csv()), {col("a")})});
  cases.push_back({"join inputs stay whole",
                   select(P::Join{box(csv()), box(parquet()), JoinKeys::On{{"a"}}, JoinKind::Inner}, {col("a")}),
                   select(P::Join{box(csv()), box(parquet()), JoinKeys::On{{"a"}}, JoinKind::Inner}, {col("a")})});
  cases.push_back({"an aggregate reads its keys and inputs",
                   P::Aggregate{box(parquet()), {col("a")}, {Expr::Agg{AggFunc::Sum, col("c")}}},
                   P::Aggregate{box(parquet(std::nullopt, Names{"a", "c"})), {col("a")},
                                {Expr::Agg{AggFunc::Sum, col("c")}}}});
  // The literal under the count adds no name, so the key a is the only column needed.
  cases.push_back({"a count of a literal reads nothing",
                   P::Aggregate{box(select(csv(), {col("a")})), {col("a")}, {Expr::Agg{AggFunc::Count, lit_i(1)}}},
                   P::Aggregate{box(select(csv(std::nullopt, Names{"a"}), {col("a")})), {col("a")},
                                {Expr::Agg{AggFunc::Count, lit_i(1)}}}});
  for (PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const P optimised = Optimizer::optimize(c.input);
    EXPECT_EQ(plan_text(optimised), plan_text(c.expected));
    expect_same_rows(c.input);
  }
}

// The narrowed scan reads a before b, so the select has to put b first again in the result.
TEST_F(DataFramePushdownTest, ASelectedOrderSurvivesTheNarrowedScan) {
  auto out = expect_same_rows(select(csv(), {col("b"), col("a")}));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->schema()->field(0)->name(), "b");
  EXPECT_EQ(out->schema()->field(1)->name(), "a");
}

// A requirement is merged into a list that may already exist. Names in the list keep the place of
// their first occurrence, and missing names are appended.
TEST(DataFramePushdownMergeTest, ExistingNamesKeepTheirPlacesAndNewOnesFollow) {
  // From x, x, y and the set z, y: the second x is dropped, y is already listed, and z goes to the
  // end.
  auto listed = merge_projection(Names{"x", "x", "y"}, std::unordered_set<std::string>{"z", "y"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (Names{"x", "y", "z"}));
  // With no requirement the list is returned untouched, repeated x included.
  EXPECT_EQ(merge_projection(Names{"x", "x", "y"}, std::nullopt), (Names{"x", "x", "y"}));
  EXPECT_EQ(merge_projection(std::nullopt, std::nullopt), std::nullopt);
  // An empty requirement is not the same as none: it turns an absent list into an empty one.
  EXPECT_EQ(merge_projection(std::nullopt, std::unordered_set<std::string>{}), Names{});

  const P scan = P::CsvScan{"t.csv", std::nullopt, Names{"x", "x", "y"}};
  // The outer requirement is absent, so the select alone decides: it needs z, which joins the
  // scan's own names and replaces none of them.
  const P under_z = projection_pushdown_inner(
      P::Projection{P::Box(scan.clone()), {Expr::column("z")}, ProjectionKind::Select}, std::nullopt);
  const auto* narrowed = under_z.get_if<P::Projection>()->input->get_if<P::CsvScan>();
  EXPECT_EQ(narrowed->projection, (Names{"x", "y", "z"}));
  const P whole = projection_pushdown_inner(scan.clone(), std::nullopt);
  EXPECT_EQ(whole.get_if<P::CsvScan>()->projection, (Names{"x", "x", "y"}));
}

TEST_F(DataFramePushdownTest, AFrameScanIsNeverNarrowed) {
  // Runs from the default requirement through a alone to an empty set; the frame keeps a, b and c
  // under each.
  for (RequiredColumns required : {RequiredColumns{}, RequiredColumns{std::unordered_set<std::string>{"a"}},
                                   RequiredColumns{std::unordered_set<std::string>{}}}) {
    const P out = projection_pushdown_inner(frame(), required);
    EXPECT_EQ(out.get_if<P::DataFrameScan>()->frame.schema()->num_fields(), 3);
  }
}

// The mended rules: every column an expression or key reads reaches the
// scan, so the optimised plan computes what the plan as written does.
TEST_F(DataFramePushdownTest, NarrowedScansKeepEveryColumnThatIsRead) {
  std::vector<PlanCase> cases;
  // The outer select reads only a, but the with_columns still evaluates its reference to b, so the
  // scan must supply b.
  cases.push_back({"with_columns reading b by reference", select(with_columns(csv(), {col("b")}), {col("a")}),
                   select(with_columns(csv(std::nullopt, Names{"a", "b"}), {col("b")}), {col("a")})});
  // The a that the select reads is made here from c, so the file's own a is not needed. The first
  // row gives 5 + 1 = 6.
  cases.push_back({"with_columns writing what the select reads",
                   select(with_columns(csv(), {binary(col("c"), Operator::Add, lit_i(1)).alias("a")}), {col("a")}),
                   select(with_columns(csv(std::nullopt, Names{"c"}),
                                       {binary(col("c"), Operator::Add, lit_i(1)).alias("a")}),
                          {col("a")})});
  // The sort runs below the select and needs b, although b is not in the output.
  cases.push_back({"a sort key outside the select",
                   select(P::Sort{box(csv()), SortOptions{{"b"}, {true}}}, {col("a")}),
                   select(P::Sort{box(csv(std::nullopt, Names{"a", "b"})), SortOptions{{"b"}, {true}}}, {col("a")})});
  cases.push_back({"a unique subset", select(P::Unique{box(csv()), Names{"c"}}, {col("a")}),
                   select(P::Unique{box(csv(std::nullopt, Names{"a", "c"})), Names{"c"}}, {col("a")})});
  // Without a subset whole rows are compared. Reading a alone would make rows equal that differ in
  // another column, so the scan stays complete.
  cases.push_back({"a unique of whole rows", select(P::Unique{box(csv()), std::nullopt}, {col("a")}),
                   select(P::Unique{box(csv()), std::nullopt}, {col("a")})});
  cases.push_back({"a drop_nulls subset", select(P::DropNulls{box(csv()), Names{"s"}}, {col("a")}),
                   select(P::DropNulls{box(csv(std::nullopt, Names{"a", "s"})), Names{"s"}}, {col("a")})});
  // Without a subset a null in whichever column decides, so dropping a column could keep a row
  // that should go.
  cases.push_back({"a drop_nulls of whole rows", select(P::DropNulls{box(csv()), std::nullopt}, {col("a")}),
                   select(P::DropNulls{box(csv()), std::nullopt}, {col("a")})});
  for (PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_text(Optimizer::optimize(c.input)), plan_text(c.expected));
    auto rows = expect_same_rows(c.input);
    ASSERT_NE(rows, nullptr);
    // Guards against a match between two empty results, which would prove nothing about the
    // columns.
    EXPECT_GT(rows->num_rows(), 0);
  }
}

TEST_F(DataFramePushdownTest, AFilterOnAnAliasedNameSeesTheAlias) {
  // a is b's values above the projection: rows where b > 1, not a > 1.
  const P input = filter(select(csv(), {col("b").alias("a")}), binary(col("a"), Operator::Gt, lit_i(1)));
  auto rows = expect_same_rows(input);
  ASSERT_NE(rows, nullptr);
  // The b values are 0, 2, 3, -1, 2, of which 2, 3 and 2 exceed 1. Testing the file's own a
  // instead would keep the last three rows and give 3, -1, 2.
  testing::expect_array(rows->column(0), testing::int64s({2, 3, 2}));
}

// The optimiser gets the plan itself here, not a clone, so a caller may keep a plan and optimise
// it again.
TEST_F(DataFramePushdownTest, TheStoredPlanIsLeftAsItWas) {
  const P input = filter(select(csv(), {col("a"), col("b")}), x());
  const std::string before = plan_text(input);
  (void)Optimizer::optimize(input);
  EXPECT_EQ(plan_text(input), before);
}

}  // namespace
}  // namespace quivel_dataframe
