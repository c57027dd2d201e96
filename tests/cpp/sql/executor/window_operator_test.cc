// The window operator in the pipeline, from SQL text on both stores and in
// both settings of the executor: one column per window call after the
// input's, rows handed out in input order, NULL partition keys as one
// partition, an empty input, and window calls inside correlated queries,
// whose rows leave with the child's width plus the window columns.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/try.h"
#include "query_fixture.h"
#include "sql/executor/query/builder.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/window.h"

namespace quivel_sql::query {
namespace {

using namespace testing;
namespace lp = logical_plan;

using Rows = std::vector<std::vector<V>>;

V i(int v) { return V::integer(v); }
V big(std::int64_t v) { return V::bigint(v); }

const lp::Window* find_window(const LogicalPlan& plan) {
  if (const auto* w = plan.get_if<lp::Window>()) return w;
  for (const LogicalPlan* child : plan.explain_children()) {
    if (const auto* w = find_window(*child)) return w;
  }
  return nullptr;
}

// What the window node's pipeline hands out: its column names and rows.
struct Built {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

class WindowOperatorTest : public QueryFixture {
 protected:
  void SetUp() override {
    // Stored in an order that no window's ORDER BY follows.
    table("t", {{"k", RT::Integer{}}, {"g", RT::Integer{}}, {"x", RT::Integer{}}},
          {{i(3), i(1), i(30)}, {i(1), V{}, i(10)}, {i(4), i(2), i(40)}, {i(2), i(1), i(20)}, {i(5), V{}, i(50)}});
  }

  // The window node of `sql`, built alone with `outer` as the enclosing
  // row's values.
  ExecutorResult<Built> build_window(std::string_view sql, OuterValues outer = std::nullopt) {
    auto planned = plan(sql);
    EXPECT_TRUE(planned) << planned.error();
    const lp::Window* window = planned ? find_window(*planned) : nullptr;
    EXPECT_NE(window, nullptr) << sql;
    if (window == nullptr) return Built{};
    SqlTransaction txn(store_.kv().begin(TxnMode::ReadWrite));
    const ExecutionContext ctx{txn, view_, {}};
    QueryExecutionContext query_ctx;
    const LogicalPlan node = *window;
    QUIVEL_TRY_ASSIGN(auto pipeline, build_iterator_pipeline_with_outer(ctx, node, outer, query_ctx));
    Built out;
    for (const auto& c : pipeline.schema()) out.columns.push_back(c.name);
    QUIVEL_TRY_ASSIGN(out.rows, drain_rows(std::move(pipeline.iterator)));
    return out;
  }
};

TEST_P(WindowOperatorTest, WindowColumnsFollowTheInputInInputOrder) {
  const auto built = build_window("SELECT k, row_number() OVER (ORDER BY k DESC), sum(x) OVER (PARTITION BY g) FROM t");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->columns, (std::vector<std::string>{"k", "g", "x", "__window_0", "__window_1"}));
  ASSERT_EQ(built->rows.size(), 5u);
  // The input's row ids and values, each row followed by its two values.
  EXPECT_EQ(row_ids_of(built->rows), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(built->rows[0].values, (std::vector<V>{i(3), i(1), i(30), big(3), big(50)}));
  EXPECT_EQ(built->rows[1].values, (std::vector<V>{i(1), V{}, i(10), big(5), big(60)}));
  EXPECT_EQ(built->rows[4].values, (std::vector<V>{i(5), V{}, i(50), big(1), big(60)}));
}

TEST_P(WindowOperatorTest, EndToEnd) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      // Rows leave in input order whatever the window sorts by.
      {"SELECT k, row_number() OVER (ORDER BY k) FROM t",
       {{i(3), big(3)}, {i(1), big(1)}, {i(4), big(4)}, {i(2), big(2)}, {i(5), big(5)}}},
      // The NULL keys are one partition, sorted after the others.
      {"SELECT k, count(*) OVER (PARTITION BY g), row_number() OVER (PARTITION BY g ORDER BY k) FROM t",
       {{i(3), big(2), big(2)}, {i(1), big(2), big(1)}, {i(4), big(1), big(1)}, {i(2), big(2), big(1)},
        {i(5), big(2), big(2)}}},
      {"SELECT k, rank() OVER (ORDER BY g) FROM t ORDER BY k",
       {{i(1), big(4)}, {i(2), big(1)}, {i(3), big(1)}, {i(4), big(3)}, {i(5), big(4)}}},
      // Over groups and over a join.
      {"SELECT g, count(*), rank() OVER (ORDER BY count(*) DESC) FROM t GROUP BY g ORDER BY g",
       {{i(1), big(2), big(1)}, {i(2), big(1), big(3)}, {V{}, big(2), big(1)}}},
      {"SELECT a.k, row_number() OVER (ORDER BY a.k DESC) FROM t AS a JOIN t AS b ON a.k = b.k WHERE a.k < 3 "
       "ORDER BY a.k",
       {{i(1), big(2)}, {i(2), big(1)}}},
      {"SELECT k, x - lag(x) OVER (ORDER BY k) FROM t WHERE g = 1 ORDER BY k", {{i(2), V{}}, {i(3), i(10)}}},
      // A window over no rows.
      {"SELECT k, row_number() OVER (ORDER BY k) FROM t WHERE k > 10", {}},
      // A window inside a correlated subquery sees the enclosing row.
      {"SELECT k, (SELECT row_number() OVER (ORDER BY u.k) FROM t AS u WHERE u.g = t.g ORDER BY u.k DESC LIMIT 1) "
       "FROM t ORDER BY k",
       {{i(1), V{}}, {i(2), big(2)}, {i(3), big(2)}, {i(4), big(1)}, {i(5), V{}}}},
      {"SELECT k FROM t WHERE 3 IN (SELECT row_number() OVER (ORDER BY u.k) FROM t AS u WHERE u.k <= t.k) ORDER BY k",
       {{i(3)}, {i(4)}, {i(5)}}},
      // The window call's argument reads the enclosing row.
      {"SELECT k, (SELECT sum(u.x + t.k) OVER () FROM t AS u WHERE u.k = 1) FROM t ORDER BY k",
       {{i(1), big(11)}, {i(2), big(12)}, {i(3), big(13)}, {i(4), big(14)}, {i(5), big(15)}}},
  };
  for (const auto& [sql, rows] : cases) {
    const Outcome o = run(sql);
    EXPECT_EQ(o.error, "") << sql;
    EXPECT_EQ(o, (Outcome{o.columns, rows, ""})) << sql;
  }
}

TEST_P(WindowOperatorTest, EmptyInputKeepsTheWindowColumns) {
  const auto built = build_window("SELECT k, row_number() OVER (ORDER BY k), lag(x) OVER () FROM t WHERE k > 10");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->columns, (std::vector<std::string>{"k", "g", "x", "__window_0", "__window_1"}));
  EXPECT_TRUE(built->rows.empty());
}

TEST_P(WindowOperatorTest, CorrelatedRowsHaveTheChildsWidthPlusTheWindows) {
  // The enclosing row's two values are read by the window's input and
  // leave again: no placeholder column reaches the result.
  const std::vector<V> outer = {i(1), i(7)};
  const auto built = build_window("SELECT row_number() OVER (ORDER BY k), count(*) OVER () FROM t", outer);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->columns, (std::vector<std::string>{"k", "g", "x", "__window_0", "__window_1"}));
  ASSERT_EQ(built->rows.size(), 5u);
  for (const Row& row : built->rows) EXPECT_EQ(row.values.size(), 5u);
  EXPECT_EQ(built->rows[2].values, (std::vector<V>{i(4), i(2), i(40), big(4), big(5)}));
}

// The fixed costs: 32 bytes a row, 48 a value slot, beside the values'
// own sizes (4 for an INTEGER, 8 for a BIGINT, 0 for NULL).
TEST_P(WindowOperatorTest, ByteEstimates) {
  std::vector<Row> rows = {Row{0, {i(1), V{}, i(2)}}, Row{1, {i(3), big(4), i(5)}}};
  EXPECT_EQ(estimated_cloned_rows_bytes(rows), 2 * 32 + (3 * 48 + 8) + (3 * 48 + 16));
  rows[0].values.reserve(8);
  EXPECT_EQ(estimated_row_payload_bytes(rows[0]), 8 * 48 + 8);
  auto planned = plan("SELECT row_number() OVER (PARTITION BY k ORDER BY x, g) FROM t");
  ASSERT_TRUE(planned) << planned.error();
  const lp::Window* window = find_window(*planned);
  ASSERT_NE(window, nullptr);
  // Three keys a row: k, x and g.
  EXPECT_EQ(estimated_sort_key_bytes(rows, window->windows.front()), (3 * 48 + 8) + (3 * 48 + 16));
  EXPECT_EQ(estimated_sort_key_bytes({}, window->windows.front()), 0u);
}

// Built by the pipeline the operator counts nothing; given a limit it
// refuses what passes it, and gives every byte back as its rows leave.
TEST_P(WindowOperatorTest, CountedUnderAMemoryLimit) {
  auto planned = plan("SELECT sum(x) OVER (PARTITION BY g) FROM t");
  ASSERT_TRUE(planned) << planned.error();
  const lp::Window* window = find_window(*planned);
  ASSERT_NE(window, nullptr);
  const std::vector<Row> input = {Row{1, {i(1), i(1), i(10)}}, Row{2, {i(2), V{}, i(20)}}, Row{3, {i(3), i(1), i(30)}}};
  const auto over = [&](std::uint64_t limit) {
    return WindowIterator::create(std::make_unique<VecIterator>(Schema{}, input), window->windows,
                                  WindowMemory(MemoryPolicy{limit, nullptr, {}}));
  };
  const auto refused = over(200);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("resource exhausted: query memory limit exceeded"))
      << refused.error().message();

  auto counted = over(1 << 20);
  ASSERT_TRUE(counted) << counted.error().message();
  WindowIterator& it = **counted;
  const std::uint64_t held = it.memory().used();
  EXPECT_GT(held, 0u);
  std::vector<Row> rows;
  for (auto row = it.next_row(); row && *row; row = it.next_row()) {
    rows.push_back(std::move(**row));
    if (rows.size() < 3) {
      EXPECT_LT(it.memory().used(), held);
    }
  }
  EXPECT_EQ(it.memory().used(), 0u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].values.back(), big(20));
  EXPECT_EQ(rows[2].values.back(), big(40));
}

INSTANTIATE_TEST_SUITE_P(Stores, WindowOperatorTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
