/*
 * Checks the evaluation of window functions on one partition at a time, together with the budgets
 * and memory accounting behind it. SQL text is planned against a small table, the window
 * expression is taken out of the plan, and evaluate_partition runs it over hand-built rows. Those
 * rows must already be in window order, because the tests pass them straight to evaluation without
 * a sort. Results and errors are compared as text, so one string covers either outcome. Budgets
 * and memory are passed in by reference and add up across calls, which is how several tests reach
 * their limits. The last two tests exercise the memory counter alone, without a plan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../planner/planning_fixture.h"
#include "core/sql/memory.h"
#include "sql/executor/query/window_evaluation.h"
#include "sql/executor/query/window_memory.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {
namespace {

using V = SqlValue;
using RT = ResolvedType;
namespace lp = logical_plan;

V i32(std::int32_t v) { return V::integer(v); }
V i64(std::int64_t v) { return V::bigint(v); }
V f64(double v) { return V::float64(v); }
V null() { return V(); }
// The text must be a valid decimal, since value() is called on the parse result without a check.
V dec(std::string_view text) { return V(DecimalValue::parse(text).value()); }

// t(k INTEGER, x INTEGER, o INTEGER, d DECIMAL(10,2), f DOUBLE, g BIGINT):
// partition rows hold these columns in this order.
constexpr std::size_t kWidth = 6;

// Searches depth first and looks at a node before its children, so the outermost window node wins.
// The pointer refers into the plan, so it is usable only while the plan lives. A plan without a
// window gives nullptr.
const lp::Window* find_window(const LogicalPlan& plan) {
  if (const auto* w = plan.get_if<lp::Window>()) return w;
  for (const LogicalPlan* child : plan.explain_children()) {
    if (const auto* w = find_window(*child)) return w;
  }
  return nullptr;
}

// A partition in window order, row ids 0, 1, 2, ... unless given.
std::vector<Row> partition_of(std::vector<std::vector<V>> rows, std::vector<std::uint64_t> ids = {}) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Test rows may list just their leading columns; the rest become NULL. For example {1, 7}
    // turns into k = 1, x = 7 and four NULLs, so a reference to any of the six columns stays in
    // range.
    rows[i].resize(kWidth);
    // The row id is the index of the output slot that the row's result goes to. When ids are given
    // there must be at least one for each row.
    out.push_back(Row{ids.empty() ? i : ids[i], std::move(rows[i])});
  }
  return out;
}

// Rows of k = 1, 2, ..., n with x = 1.
std::vector<std::vector<V>> counted_rows(std::size_t n) {
  std::vector<std::vector<V>> rows;
  // The keys are all different, so no two rows are peers, and a running sum of x at row i equals
  // i. That makes the last total easy to predict for any n.
  for (std::size_t i = 0; i < n; ++i) rows.push_back({i32(static_cast<std::int32_t>(i + 1)), i32(1)});
  return rows;
}

std::string texts(const std::vector<V>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    // The comparison uses debug_text, the same form on both sides, so expected values are built
    // with the helpers above and not written out as strings.
    out += v.debug_text();
  }
  return out;
}

// Holds the planner fixture that turns a call into a WindowExpr, and the two evaluate overloads
// that run it. GoogleTest builds a new fixture for each test, so the table is registered afresh
// every time.
class WindowFunctionTest : public ::testing::Test {
 protected:
  WindowFunctionTest() {
    // The column order here has to match the positions used in the hand-built rows, because
    // evaluation reads a row's values by index: k is 0, x is 1, and so on.
    planning_.table("t", {{"k", RT::Integer{}},
                          {"x", RT::Integer{}},
                          {"o", RT::Integer{}},
                          {"d", RT::Decimal{10, 2}},
                          {"f", RT::Double{}},
                          {"g", RT::BigInt{}}});
  }

  // The one window call of `SELECT <call> FROM t`, as the planner builds it.
  std::optional<WindowExpr> window(const std::string& call) {
    const std::string sql = "SELECT " + call + " FROM t";
    auto plan = planning_.plan(sql);
    EXPECT_TRUE(plan.has_value()) << sql << ": " << (plan ? "" : plan.error().message());
    // A failed expectation does not stop the test, so an empty optional is returned as well;
    // callers assert on it before they dereference the result.
    if (!plan) return std::nullopt;
    const lp::Window* node = find_window(*plan);
    EXPECT_TRUE(node != nullptr && node->windows.size() == 1) << sql;
    if (node == nullptr || node->windows.size() != 1) return std::nullopt;
    // Returns a copy, because the plan that owns the node is destroyed when this function ends.
    // Tests can also change the copy freely.
    return node->windows.front();
  }

  // The outputs of one partition, or "error: " and the message.
  static std::string evaluate(const WindowExpr& w, const std::vector<Row>& partition, WindowBudgets& budgets,
                              WindowMemory& memory, std::size_t outputs = 0) {
    // Zero outputs stands for one slot per row. A smaller explicit count lets a test give a row an
    // id beyond the list.
    std::vector<V> out(outputs == 0 ? partition.size() : outputs);
    auto done = evaluate_partition(w, partition, out, budgets, memory);
    if (!done) return "error: " + done.error().message();
    return texts(out);
  }
  // Starts with fresh budgets and unlimited memory, so calls through this overload cannot affect
  // one another.
  static std::string evaluate(const WindowExpr& w, const std::vector<Row>& partition) {
    WindowBudgets budgets;
    WindowMemory memory;
    return evaluate(w, partition, budgets, memory);
  }

  planning::Planning planning_;
};

// A non-empty error means the call must fail with that message, and expected is then ignored. The
// default lets successful cases leave it out.
struct Case {
  std::string call;
  std::vector<std::vector<V>> rows;  // in window order
  std::vector<V> expected;
  std::string error = {};
};

TEST_F(WindowFunctionTest, FunctionsOverOnePartition) {
  // The tie at 20 separates the ranking functions: rank gives 2, 2, 4 and dense_rank 2, 2, 3.
  // percent_rank is (rank - 1) / (rows - 1), here (2 - 1) / 3, and cume_dist counts rows up to the
  // last peer, here 3 / 4.
  const std::vector<std::vector<V>> ranked = {{i32(10)}, {i32(20)}, {i32(20)}, {i32(30)}};
  // Distinct keys with x = 7, 8, 9 make it visible which row a value came from. With the frame
  // from the current row to the end, avg(x) is 24 / 3 = 8, then 17 / 2 = 8.5, then 9.
  const std::vector<std::vector<V>> three = {{i32(1), i32(7)}, {i32(2), i32(8)}, {i32(3), i32(9)}};
  // The two rows with k = 2 are peers. A RANGE frame ending at the current row includes both, so
  // each gets 3, while the ROWS frame stops at the row itself and gives 2 and then 3.
  const std::vector<std::vector<V>> running = {{i32(1), i32(1)}, {i32(2), i32(1)}, {i32(2), i32(1)}, {i32(3), i32(1)}};
  // Ten rows do not divide evenly by three, and the earlier buckets take the remainder: ntile(3)
  // makes groups of 4, 3 and 3.
  std::vector<std::vector<V>> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({i32(i)});
  // Some cases pin finer rules. The default of lag is computed on the current row, so x * 10 gives
  // 70 in the first row. A NULL offset yields NULL and not the default: lead(x, o, 0) with offsets
  // 2, NULL, 1 gives 9, NULL, 0. Offset types are checked on the actual values, so a double placed
  // in the INTEGER column o is refused. nth_value(x, 0) fails even though its frame is empty.
  const std::vector<Case> cases = {
      // ranking over 10, 20, 20, 30
      {"row_number() OVER (ORDER BY k)", ranked, {i64(1), i64(2), i64(3), i64(4)}},
      {"rank() OVER (ORDER BY k)", ranked, {i64(1), i64(2), i64(2), i64(4)}},
      {"dense_rank() OVER (ORDER BY k)", ranked, {i64(1), i64(2), i64(2), i64(3)}},
      {"percent_rank() OVER (ORDER BY k)", ranked, {f64(0), f64(1.0 / 3), f64(1.0 / 3), f64(1)}},
      {"cume_dist() OVER (ORDER BY k)", ranked, {f64(0.25), f64(0.75), f64(0.75), f64(1)}},
      {"rank() OVER (ORDER BY k DESC)", {{i32(30)}, {i32(20)}, {i32(20)}, {i32(10)}}, {i64(1), i64(2), i64(2), i64(4)}},
      // without ORDER BY the partition is one peer group
      {"rank() OVER ()", ranked, {i64(1), i64(1), i64(1), i64(1)}},
      {"dense_rank() OVER ()", ranked, {i64(1), i64(1), i64(1), i64(1)}},
      {"percent_rank() OVER ()", ranked, {f64(0), f64(0), f64(0), f64(0)}},
      {"cume_dist() OVER ()", ranked, {f64(1), f64(1), f64(1), f64(1)}},
      {"percent_rank() OVER (ORDER BY k)", {{i32(5)}}, {f64(0)}},
      // NTILE
      {"ntile(3) OVER (ORDER BY k)",
       ten,
       {i64(1), i64(1), i64(1), i64(1), i64(2), i64(2), i64(2), i64(3), i64(3), i64(3)}},
      {"ntile(5) OVER (ORDER BY k)", three, {i64(1), i64(2), i64(3)}},
      {"ntile(2) OVER (ORDER BY k)", ranked, {i64(1), i64(1), i64(2), i64(2)}},
      {"ntile(0) OVER (ORDER BY k)", three, {},
       "invalid operation: NTILE window function - argument must be a positive INTEGER"},
      {"ntile(o) OVER (ORDER BY k)", {{i32(1), i32(0), null()}}, {},
       "invalid operation: NTILE window function - argument must be a positive INTEGER"},
      {"ntile(o) OVER (ORDER BY k)", {{i32(1), i32(0), i32(2)}, {i32(2), i32(0), i32(3)}}, {},
       "invalid operation: NTILE window function - argument must be constant within a partition"},
      // LAG and LEAD
      {"lag(x) OVER (ORDER BY k)", three, {null(), i32(7), i32(8)}},
      {"lag(x, 1, -1) OVER (ORDER BY k)", three, {i32(-1), i32(7), i32(8)}},
      {"lag(x, 1, x * 10) OVER (ORDER BY k)", three, {i32(70), i32(7), i32(8)}},
      {"lag(x, 2) OVER (ORDER BY k)", three, {null(), null(), i32(7)}},
      {"lead(x) OVER (ORDER BY k)", three, {i32(8), i32(9), null()}},
      {"lead(x, 0) OVER (ORDER BY k)", three, {i32(7), i32(8), i32(9)}},
      {"lead(x, o, 0) OVER (ORDER BY k)",
       {{i32(1), i32(7), i32(2)}, {i32(2), i32(8), null()}, {i32(3), i32(9), i32(1)}},
       {i32(9), null(), i32(0)}},
      {"lag(x, o) OVER (ORDER BY k)", {{i32(1), i32(7), null()}, {i32(2), i32(8), null()}}, {null(), null()}},
      {"lag(x, -1) OVER (ORDER BY k)", three, {}, "invalid operation: window offset - offset must be non-negative"},
      {"lag(x, o) OVER (ORDER BY k)", {{i32(1), i32(7), f64(1)}}, {},
       "invalid operation: window offset - offset must be INTEGER, got Double"},
      {"lead(x, o) OVER (ORDER BY k)", {{i32(1), i32(7), V::text("1")}}, {},
       "invalid operation: window offset - offset must be INTEGER, got Text"},
      // aggregates: peers share the running total of the default frame
      {"sum(x) OVER (ORDER BY k)", running, {i64(1), i64(3), i64(3), i64(4)}},
      {"sum(x) OVER (ORDER BY k RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
       running,
       {i64(1), i64(3), i64(3), i64(4)}},
      {"sum(x) OVER (ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
       running,
       {i64(1), i64(2), i64(3), i64(4)}},
      {"sum(x) OVER ()", running, {i64(4), i64(4), i64(4), i64(4)}},
      {"count(*) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", three, {i64(2), i64(3), i64(2)}},
      {"count(*) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING)", three, {i64(1), i64(0), i64(0)}},
      {"count(DISTINCT x) OVER (ORDER BY k)", running, {i64(1), i64(1), i64(1), i64(1)}},
      {"avg(x) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING)", three,
       {f64(8), f64(8.5), f64(9)}},
      // value functions
      {"first_value(x) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", {{i32(1), i32(7)}}, {i32(7)}},
      {"last_value(x) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", {{i32(1), i32(7)}}, {i32(7)}},
      {"first_value(x) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING)", three, {i32(9), null(), null()}},
      {"last_value(x) OVER (ORDER BY k)", {{i32(1), i32(7)}, {i32(1), i32(8)}, {i32(2), i32(9)}},
       {i32(8), i32(8), i32(9)}},
      {"last_value(x) OVER ()", three, {i32(9), i32(9), i32(9)}},
      {"first_value(x) OVER (ORDER BY k ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING)", three,
       {i32(8), i32(9), null()}},
      {"nth_value(x, 2) OVER (ORDER BY k)", three, {null(), i32(8), i32(8)}},
      {"nth_value(x, 2) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND CURRENT ROW)", three, {null(), null(), null()}},
      {"nth_value(x, 0) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING)", {{i32(1), i32(7)}}, {},
       "invalid operation: NTH_VALUE window function - argument must be a positive INTEGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const auto w = window(c.call);
    // Ends the test here if planning failed, since the next line dereferences the optional.
    ASSERT_TRUE(w.has_value());
    const std::string got = evaluate(*w, partition_of(c.rows));
    EXPECT_EQ(got, c.error.empty() ? texts(c.expected) : "error: " + c.error);
  }
}

// RANGE frames with offsets: the first and last row of each frame, keys
// ascending and descending, NULL keys, integer and float keys mixed.
TEST_F(WindowFunctionTest, RangeFramesFollowTheKeyValues) {
  // Column x holds each row's own position, so first_value(x) and last_value(x) report where the
  // frame starts and ends. The strings first and last list those positions in row order.
  struct RangeCase {
    std::string order_by;
    std::vector<std::vector<V>> rows;  // the key in column k or f
    std::string first;
    std::string last;
    std::string error = {};
  };
  // With keys 1, 2, 4 the frames cover 0 to 2, 1 to 3 and 3 to 5, so the last row stands alone and
  // the result is 0, 0, 2 and 1, 1, 2. In descending order, preceding means larger keys. The
  // BIGINT case puts keys at both ends of the type, where adding or subtracting 1 leaves its
  // range; each row must still frame just itself.
  const std::string frame = " RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING)";
  const std::vector<RangeCase> cases = {
      {"k", {{i32(1), i32(0)}, {i32(2), i32(1)}, {i32(4), i32(2)}}, "0, 0, 2", "1, 1, 2"},
      {"k DESC", {{i32(4), i32(0)}, {i32(2), i32(1)}, {i32(1), i32(2)}}, "0, 1, 1", "0, 2, 2"},
      // NULL keys frame their own peers and never meet another's offset
      {"k",
       {{i32(1), i32(0)}, {i32(2), i32(1)}, {null(), i32(2)}, {null(), i32(3)}},
       "0, 0, 2, 2",
       "1, 1, 3, 3"},
      {"k NULLS FIRST", {{null(), i32(0)}, {i32(1), i32(1)}, {i32(3), i32(2)}}, "0, 1, 2", "0, 1, 2"},
      // a float key turns the integers it meets into floats
      {"f", {{null(), i32(0), null(), null(), f64(1.5)}, {null(), i32(1), null(), null(), i32(2)},
             {null(), i32(2), null(), null(), f64(4.0)}},
       "0, 0, 2", "1, 1, 2"},
      {"g", {{null(), i32(0), null(), null(), null(), i64(-9'223'372'036'854'775'807 - 1)},
             {null(), i32(1), null(), null(), null(), i64(9'223'372'036'854'775'807)}},
       "0, 1", "0, 1"},
      {"d", {{null(), i32(0), null(), dec("1.00")}, {null(), i32(1), null(), null()}}, "", "",
       "invalid operation: RANGE window frame - ORDER BY value must be numeric, got Decimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_by);
    // The same frame is evaluated twice, once for each end. An error case has to fail the same way
    // for both functions.
    for (const auto& [fn, expected] : {std::pair{"first_value", c.first}, std::pair{"last_value", c.last}}) {
      const auto w = window(std::string(fn) + "(x) OVER (ORDER BY " + c.order_by + frame);
      ASSERT_TRUE(w.has_value());
      const std::string got = evaluate(*w, partition_of(c.rows));
      if (!c.error.empty()) {
        EXPECT_EQ(got, "error: " + c.error);
        continue;
      }
      std::string want;
      for (char ch : expected) {
        // Each digit is one row position, and commas and spaces are skipped. A case can therefore
        // have at most ten rows, numbered 0 to 9.
        if (ch >= '0' && ch <= '9') {
          if (!want.empty()) want += ", ";
          want += i32(ch - '0').debug_text();
        }
      }
      EXPECT_EQ(got, want) << fn;
    }
  }

  // A NaN key cannot be placed, nor an offset from an infinite one.
  const auto by_f = window("count(*) OVER (ORDER BY f RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)");
  ASSERT_TRUE(by_f.has_value());
  // The first row has an ordinary key, yet the bad second key fails the whole call and no partial
  // result is returned.
  EXPECT_EQ(evaluate(*by_f, partition_of({{null(), null(), null(), null(), f64(1)},
                                          {null(), null(), null(), null(), f64(std::nan(""))}})),
            "error: invalid operation: window frame - window frame offset or resource count overflow");
  EXPECT_EQ(evaluate(*by_f, partition_of({{null(), null(), null(), null(), f64(1)},
                                          {null(), null(), null(), null(), f64(HUGE_VAL)}})),
            "error: invalid operation: window frame - window frame offset or resource count overflow");
}

// Explicit RANGE frames cost 3 n² probes per partition, charged before
// any frame is computed, shared by all partitions of one call.
TEST_F(WindowFunctionTest, RangeProbeBudget) {
  const auto w = window("sum(x) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)");
  ASSERT_TRUE(w.has_value());
  const std::string refused = "error: resource exhausted: explicit RANGE frame requires more than 1000000 boundary probes";
  // 577 rows need 3 * 577² = 998,787 probes and fit under the limit of 1,000,000; 578 rows need
  // 1,002,252 and do not.
  EXPECT_FALSE(evaluate(*w, partition_of(counted_rows(577))).starts_with("error"));
  EXPECT_EQ(evaluate(*w, partition_of(counted_rows(578))), refused);

  // Shared budgets carry the cost from call to call. Two partitions of 400 rows cost 480,000 each,
  // which leaves 40,000. The 150 rows that follow need 67,500 and are refused, although they would
  // fit on their own.
  WindowBudgets budgets;
  WindowMemory memory;
  EXPECT_FALSE(evaluate(*w, partition_of(counted_rows(400)), budgets, memory).starts_with("error"));
  EXPECT_FALSE(evaluate(*w, partition_of(counted_rows(400)), budgets, memory).starts_with("error"));
  EXPECT_EQ(budgets.probes, 960'000u);
  EXPECT_EQ(evaluate(*w, partition_of(counted_rows(150)), budgets, memory), refused);

  // Value functions pay it too; the default frame does not.
  const auto value = window("first_value(x) OVER (ORDER BY k RANGE BETWEEN UNBOUNDED PRECEDING AND 1 FOLLOWING)");
  EXPECT_EQ(evaluate(*value, partition_of(counted_rows(578))), refused);
  // This is the default frame written out in full. At 3 n² probes, 5,000 rows would cost 75
  // million, so the call can succeed only because this frame is not charged.
  const auto running = window("sum(x) OVER (ORDER BY k RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)");
  EXPECT_FALSE(evaluate(*running, partition_of(counted_rows(5000))).starts_with("error"));
}

// Framed aggregates feed every frame's rows; the sum of the frames' sizes
// is bounded before any aggregation starts.
TEST_F(WindowFunctionTest, FramedAggregateVisitBudget) {
  const auto w = window("sum(x) OVER (ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)");
  ASSERT_TRUE(w.has_value());
  WindowBudgets budgets;
  WindowMemory memory;
  // Row i has a frame of i rows, so n rows cost n (n + 1) / 2 visits. For 1,413 rows that is
  // 998,991, just under the limit; for 1,414 it is 1,000,405.
  const std::string passed = evaluate(*w, partition_of(counted_rows(1413)), budgets, memory);
  EXPECT_FALSE(passed.starts_with("error"));
  // With x = 1 in all rows, the last running total equals the row count.
  EXPECT_TRUE(passed.ends_with(i64(1413).debug_text()));
  EXPECT_EQ(budgets.visits, 998'991u);
  EXPECT_EQ(evaluate(*w, partition_of(counted_rows(1414))),
            "error: resource exhausted: explicit window frame requires more than 1000000 aggregate input visits");
  // The default frame's running total has no such bound.
  const auto running = window("sum(x) OVER (ORDER BY k)");
  // If each frame were fed separately, 20,000 rows would cost about 200 million visits. Passing
  // shows that the total is carried on from row to row.
  const std::string total = evaluate(*running, partition_of(counted_rows(20'000)));
  // A failure prints just the last 40 characters, because the full text lists 20,000 values.
  EXPECT_TRUE(total.ends_with(i64(20'000).debug_text())) << total.substr(total.size() - 40);
}

TEST_F(WindowFunctionTest, OutputsGoToTheRowsInputPositions) {
  const auto w = window("row_number() OVER (ORDER BY k)");
  ASSERT_TRUE(w.has_value());
  // Row numbers 1, 2, 3 are written to slots 2, 0 and 1, so the list read from the front is 2, 3,
  // 1.
  EXPECT_EQ(evaluate(*w, partition_of({{i32(1)}, {i32(2)}, {i32(3)}}, {2, 0, 1})), texts({i64(2), i64(3), i64(1)}));
  // Rows outside the list are refused.
  WindowBudgets budgets;
  WindowMemory memory;
  // The list has two slots, and the second row's id of 5 lies past its end.
  EXPECT_EQ(evaluate(*w, partition_of({{i32(1)}, {i32(2)}}, {0, 5}), budgets, memory, 2),
            "error: invalid operation: window function - input row index 5 is out of bounds");
  // Other partitions' outputs are left alone.
  std::vector<V> out = {i64(99), null(), null()};
  ASSERT_TRUE(evaluate_partition(*w, partition_of({{i32(1)}, {i32(2)}}, {2, 1}), out, budgets, memory).has_value());
  EXPECT_EQ(texts(out), texts({i64(99), i64(2), i64(1)}));
}

// What the planner never lets through is refused here as well.
TEST_F(WindowFunctionTest, SafetyNetsForUnplannableCalls) {
  auto filtered = window("sum(x) OVER ()");
  ASSERT_TRUE(filtered.has_value());
  // A reference into the planned call, so the edits below change what evaluate sees. std::get
  // throws if the function is not an aggregate.
  auto& call = std::get<window_function::Aggregate>(filtered->function).aggregate;
  // Column x is an INTEGER, but the expression is labelled Boolean by hand. That does not matter
  // here, because the call is refused for having a filter at all.
  call.filter = TypedExpr{typed_expr::ColumnRef{"t", "x", 1}, RT::Boolean{}, {}};
  EXPECT_EQ(evaluate(*filtered, partition_of(counted_rows(2))),
            "error: invalid operation: window aggregate - FILTER and aggregate ORDER BY are not supported in window "
            "aggregate calls");
  // The filter has to go first; otherwise the next refusal could still come from it and would
  // prove nothing about ORDER BY.
  call.filter.reset();
  call.order_by.push_back(SortExpr{TypedExpr{typed_expr::ColumnRef{"t", "k", 0}, RT::Integer{}, {}}, true, false});
  EXPECT_EQ(evaluate(*filtered, partition_of(counted_rows(2))),
            "error: invalid operation: window aggregate - FILTER and aggregate ORDER BY are not supported in window "
            "aggregate calls");

  auto unordered = window("sum(x) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)");
  ASSERT_TRUE(unordered.has_value());
  // Removing the sort key after planning leaves a RANGE frame with an offset but no key to measure
  // it from.
  unordered->order_by.clear();
  EXPECT_EQ(evaluate(*unordered, partition_of(counted_rows(2))),
            "error: invalid operation: RANGE window frame - ORDER BY is required");
}

TEST_F(WindowFunctionTest, PartitionKeysAreEvaluatedInOrder) {
  const auto w = window("row_number() OVER (PARTITION BY x, k + 1 ORDER BY k)");
  ASSERT_TRUE(w.has_value());
  // Two values are enough, since the partition expressions read only k and x. The keys follow the
  // PARTITION BY list and not the column order: x gives 9 first, then k + 1 gives 5.
  const std::vector<V> row = {i32(4), i32(9)};
  auto keys = evaluate_exprs(row, w->partition_by);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(texts(*keys), texts({i32(9), i32(5)}));
}

// Evaluation reports what its outputs and accumulators hold; what it only
// holds while it works is given back.
TEST_F(WindowFunctionTest, EvaluationCountsItsOutputsInWindowMemory) {
  WindowBudgets budgets;
  const auto numbered = window("row_number() OVER (ORDER BY k)");
  ASSERT_TRUE(numbered.has_value());
  // The limit is too small for four row numbers; the charge that brings the count to 24 bytes is
  // the one refused.
  WindowMemory tight(MemoryPolicy{20, nullptr, {}});
  EXPECT_EQ(evaluate(*numbered, partition_of(counted_rows(4)), budgets, tight),
            "error: resource exhausted: query memory limit exceeded: 24 bytes (limit 20)");

  // The calls take in a whole-partition sum, a running sum, a framed sum, a text aggregate and a
  // ranking function, so that working memory is checked for different kinds of evaluation.
  for (const std::string call : {"sum(x) OVER ()", "sum(x) OVER (ORDER BY k)",
                                 "sum(x) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
                                 "string_agg(CAST(x AS TEXT), ',') OVER (ORDER BY k)", "cume_dist() OVER ()"}) {
    SCOPED_TRACE(call);
    const auto w = window(call);
    ASSERT_TRUE(w.has_value());
    WindowMemory memory(MemoryPolicy{1'000'000, nullptr, {}});
    // The outputs are kept here, and not turned into text by evaluate, because their sizes are
    // needed below.
    std::vector<V> out(4);
    ASSERT_TRUE(evaluate_partition(*w, partition_of(counted_rows(4)), out, budgets, memory).has_value());
    std::uint64_t held = 0;
    for (const auto& v : out) held += v.estimated_bytes();
    // Equality works in both directions: a larger count would mean working memory was not given
    // back, a smaller one that some output was not charged.
    EXPECT_EQ(memory.used(), held);
  }
}

TEST(WindowFunctionMemoryTest, ReservationsAgainstTheLimit) {
  // An empty at_limit_plus_one means the 101st byte is accepted. Otherwise it is the message
  // expected for that reservation, whose wording depends on whether the policy has a spill
  // directory.
  struct Case {
    std::string name;
    std::optional<MemoryPolicy> policy;
    std::string at_limit_plus_one;
  };
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, ""},
      {"no limit", MemoryPolicy{std::nullopt, nullptr, {}}, ""},
      {"no spill directory", MemoryPolicy{100, nullptr, {}},
       "resource exhausted: query memory limit exceeded: 101 bytes (limit 100)"},
      {"spill directory", MemoryPolicy{100, quivel_core::sql::SpillDirectory::private_temporary(), {}},
       "resource exhausted: window materialization requires 101 bytes (limit 100); spilling this operator is not "
       "supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowMemory memory = c.policy ? WindowMemory(*c.policy) : WindowMemory();
    EXPECT_TRUE(memory.reserve_bytes(60).has_value());
    // 60 + 40 reaches the limit of 100 exactly, which is still allowed; only the next byte goes
    // past it.
    EXPECT_TRUE(memory.reserve_bytes(40).has_value());
    auto over = memory.reserve_bytes(1);
    EXPECT_EQ(over ? "" : over.error().message(), c.at_limit_plus_one);
    // Without a policy nothing is counted, so usage stays at 0 and even a release of bytes that
    // were never reserved succeeds. A policy without a limit does count, and goes through the
    // checks below.
    if (!c.policy) {
      EXPECT_EQ(memory.used(), 0u);
      EXPECT_TRUE(memory.release_bytes(1'000).has_value());
      continue;
    }
    // The refused bytes stay counted until they are given back.
    EXPECT_EQ(memory.used(), 101u);
    // Releasing 102 of 101 bytes would take the count below zero. The call is refused and leaves
    // the count as it was.
    auto too_much = memory.release_bytes(102);
    ASSERT_FALSE(too_much.has_value());
    EXPECT_EQ(too_much.error().message(),
              "invalid operation: window memory accounting - released more bytes than were reserved");
    EXPECT_EQ(memory.used(), 101u);
    // Giving back the one excess byte brings the count to 100, which is within the limit, so this
    // release succeeds in the limited cases too.
    EXPECT_TRUE(memory.release_bytes(1).has_value());
    EXPECT_TRUE(memory.release_bytes(100).has_value());
    EXPECT_EQ(memory.used(), 0u);
  }
}

// A release that leaves the count past the limit fails unless the policy
// names a spill directory; the count is lowered either way.
TEST(WindowFunctionMemoryTest, ReleaseStillPastTheLimit) {
  WindowMemory memory(MemoryPolicy{10, nullptr, {}});
  // The reservation is refused but its 30 bytes are counted, which puts the memory past its limit
  // for the releases that follow.
  EXPECT_FALSE(memory.reserve_bytes(30).has_value());
  auto release = memory.release_bytes(5);
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(), "resource exhausted: query memory limit exceeded: 25 bytes (limit 10)");
  EXPECT_EQ(memory.used(), 25u);
  // 25 - 15 = 10 lands exactly on the limit, and that is enough for the release to succeed.
  EXPECT_TRUE(memory.release_bytes(15).has_value());

  WindowMemory spilling(MemoryPolicy{10, quivel_core::sql::SpillDirectory::private_temporary(), {}});
  EXPECT_FALSE(spilling.reserve_bytes(30).has_value());
  // The count is still 25 against a limit of 10, as in the first half, but with a spill directory
  // the release reports success.
  EXPECT_TRUE(spilling.release_bytes(5).has_value());
  EXPECT_EQ(spilling.used(), 25u);
  // Clearing sets the count to zero at once, without matching releases.
  spilling.clear();
  EXPECT_EQ(spilling.used(), 0u);
}

}  // namespace
}  // namespace quivel_sql::query
