#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "query_fixture.h"
#include "sql/executor/query/builder.h"
#include "sql/executor/query/column_bounds.h"
#include "sql/executor/query/iterators.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/scan.h"
#include "sql/executor/query/subquery.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"

namespace quivel_sql::query {
namespace {

using namespace testing;
namespace lp = logical_plan;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TypedExpr column(std::string table, std::string name, std::uint64_t index, RT type = RT::Integer{}) {
  return TypedExpr{typed_expr::ColumnRef{std::move(table), std::move(name), index}, std::move(type), {}};
}

SortExpr by(TypedExpr expr, bool ascending = true, bool nulls_first = false) {
  return SortExpr{std::move(expr), ascending, nulls_first};
}

// The clauses the planner does not stack yet, stacked by hand over what it
// plans from the SQL.
LogicalPlan sorted(LogicalPlan input, std::vector<SortExpr> keys) {
  return lp::Sort{PlanBox(std::move(input)), std::move(keys)};
}
LogicalPlan limited(LogicalPlan input, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset = {},
                    std::optional<std::vector<SortExpr>> ties = {}) {
  return lp::Limit{PlanBox(std::move(input)), limit, offset, std::move(ties)};
}
LogicalPlan distinct_on(LogicalPlan input, std::size_t key_count, std::vector<SortExpr> keys) {
  return lp::DistinctOn{PlanBox(std::move(input)), key_count, std::move(keys)};
}

std::vector<std::vector<V>> rows_of_ints(const std::vector<std::vector<int>>& rows) {
  std::vector<std::vector<V>> out;
  for (const auto& r : rows) {
    std::vector<V> values;
    for (int v : r) values.push_back(V::integer(v));
    out.push_back(std::move(values));
  }
  return out;
}

V json(std::string text) { return V::Json(JsonValue::parse(text).value()); }

using QueryTest = QueryFixture;

TEST_P(QueryTest, SelectWithoutFromGivesOneRow) {
  const Outcome one = run("SELECT 1");
  ASSERT_EQ(one.error, "");
  EXPECT_EQ(one.columns, (std::vector<std::string>{"col_0"}));
  ASSERT_EQ(one.rows.size(), 1u);
  ASSERT_EQ(one.rows[0].size(), 1u);
  EXPECT_EQ(one.rows[0][0].kind(), SqlValue::Kind::Integer);
  EXPECT_EQ(one.rows[0][0].get_if<V::Integer>()->value, 1);
  EXPECT_EQ(run("SELECT 1 + 1 AS two, 'x'").rows, (std::vector<std::vector<V>>{{V::integer(2), V::text("x")}}));
}

// The relation of a SELECT without FROM is answered before the catalog,
// even when a table of that name holds rows.
TEST_P(QueryTest, LiteralRelationIsNeverATable) {
  auto plan = this->plan("SELECT 1");
  ASSERT_TRUE(plan) << plan.error();
  table("__literal__", {{"a", RT::Integer{}}}, integers({5, 6, 7}));
  EXPECT_EQ(run_plan(*plan).rows.size(), 1u);
}

TEST_P(QueryTest, WhereLimitAndOffset) {
  table("t", {{"a", RT::Integer{}}, {"b", RT::Text{}}},
        {{V::integer(1), V::text("p")},
         {V::integer(2), V::text("q")},
         {V::integer(3), V::text("r")},
         {V::integer(4), V::text("s")},
         {V::integer(5), V::text("t")}});
  auto where = plan("SELECT a FROM t WHERE a > 1");
  ASSERT_TRUE(where) << where.error();
  const Outcome page = run_plan(limited(std::move(*where), 2, 1));
  EXPECT_EQ(page.error, "");
  EXPECT_EQ(page.columns, (std::vector<std::string>{"a"}));
  EXPECT_EQ(page.rows, rows_of_ints({{3}, {4}}));
  EXPECT_EQ(run("SELECT a, b FROM t WHERE a >= 4").rows,
            (std::vector<std::vector<V>>{{V::integer(4), V::text("s")}, {V::integer(5), V::text("t")}}));
  EXPECT_EQ(run("SELECT * FROM t WHERE a > 9").rows, (std::vector<std::vector<V>>{}));
}

TEST_P(QueryTest, ProjectionNamesItsColumns) {
  table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"c", RT::Integer{}}}, rows_of_ints({{1, 2, 3}}));
  const Outcome o = run("SELECT a, b + 1, c AS x FROM t");
  EXPECT_EQ(o.columns, (std::vector<std::string>{"a", "col_1", "x"}));
  EXPECT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(run("SELECT * FROM t").columns, (std::vector<std::string>{"a", "b", "c"}));
  // No rows: the columns all the same.
  EXPECT_EQ(run("SELECT c, a FROM t WHERE a = 0").columns, (std::vector<std::string>{"c", "a"}));
}

// Plain columns are moved out of each row in the projection's order, also
// reordered and repeated, from a short result of wide rows and a long one.
TEST_P(QueryTest, ProjectedColumnsComeInTheirOrder) {
  std::vector<std::vector<V>> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back({V::integer(i), V::text("t" + std::to_string(i)), V::integer(-i), V{}, V{}});
  }
  table("t",
        {{"a", RT::Integer{}}, {"b", RT::Text{}}, {"c", RT::Integer{}}, {"d", RT::Integer{}}, {"e", RT::Integer{}}},
        rows);
  const auto picked = [&](std::vector<int> columns, int from, int to) {
    std::vector<std::vector<V>> out;
    for (int i = from; i < to; ++i) {
      std::vector<V> row;
      for (int c : columns) row.push_back(rows[i][c]);
      out.push_back(std::move(row));
    }
    return out;
  };
  EXPECT_EQ(run("SELECT c, b FROM t WHERE a < 3").rows, picked({2, 1}, 0, 3));
  EXPECT_EQ(run("SELECT b, a, b FROM t WHERE a < 3").rows, picked({1, 0, 1}, 0, 3));
  EXPECT_EQ(run("SELECT c FROM t").rows, picked({2}, 0, 100));
  EXPECT_EQ(run("SELECT e, d, c, b FROM t").rows, picked({4, 3, 2, 1}, 0, 100));
  EXPECT_EQ(run("SELECT b, c + 1 FROM t WHERE a = 7").rows,
            (std::vector<std::vector<V>>{{V::text("t7"), V::integer(-6)}}));
}

// Only Boolean true passes a WHERE clause.
TEST_P(QueryTest, WhereKeepsOnlyTrue) {
  table("t", {{"a", RT::Integer{}}, {"b", RT::Boolean{}}},
        {{V::integer(1), V::boolean(true)}, {V::integer(2), V{}}, {V::integer(3), V::boolean(false)}});
  EXPECT_EQ(run("SELECT a FROM t WHERE b").rows, rows_of_ints({{1}}));
  EXPECT_EQ(run("SELECT a FROM t WHERE NOT b").rows, rows_of_ints({{3}}));
  EXPECT_EQ(run("SELECT a FROM t WHERE b IS NULL").rows, rows_of_ints({{2}}));
}

TEST_P(QueryTest, MissingTableFailsAtTheScanAlsoUnderAFilter) {
  table("t", {{"a", RT::Integer{}}}, integers({1}));
  auto scan = plan("SELECT a FROM t");
  auto filtered = plan("SELECT a FROM t WHERE a = 1");
  ASSERT_TRUE(scan && filtered);
  ASSERT_TRUE(shared_.drop_table("t"));
  EXPECT_EQ(run_plan(*scan).error, "table not found: t");
  EXPECT_EQ(run_plan(*filtered).error, "table not found: t");
}

TEST_P(QueryTest, StatementPlansAreRefused) {
  const LogicalPlan insert = lp::Insert{"t", {"a"}, {}, std::nullopt, std::nullopt};
  const Outcome o = run_plan(insert);
  EXPECT_EQ(o.error, "unsupported operation: unsupported query plan: " + insert.debug_text());
  EXPECT_TRUE(o.error.starts_with("unsupported operation: unsupported query plan: Insert {")) << o.error;
  const LogicalPlan drop = lp::DropTable{"t", true};
  EXPECT_EQ(run_plan(drop).error, "unsupported operation: unsupported query plan: " + drop.debug_text());
}

struct OrderCase {
  std::vector<V> values;
  bool ascending;
  bool nulls_first;
  std::vector<V> want;
};

TEST_P(QueryTest, OrderByFromTheStore) {
  const std::vector<OrderCase> cases = {
      {{V::integer(3), V{}, V::integer(1)}, true, false, {V::integer(1), V::integer(3), V{}}},
      {{V::integer(3), V{}, V::integer(1)}, false, false, {V::integer(3), V::integer(1), V{}}},
      {{V::integer(3), V{}, V::integer(1)}, true, true, {V{}, V::integer(1), V::integer(3)}},
      {{V::integer(3), V{}, V::integer(1)}, false, true, {V{}, V::integer(3), V::integer(1)}},
      {{V::float64(1.0), V::float64(kNaN), V::float64(-1.0)}, true, false,
       {V::float64(-1.0), V::float64(1.0), V::float64(kNaN)}},
      {{V::float64(1.0), V::float64(kNaN), V::float64(-1.0)}, false, false,
       {V::float64(kNaN), V::float64(1.0), V::float64(-1.0)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    const RT type = c.values[0].resolved_type();
    std::string name = "t";
    name += std::to_string(i);
    table(name, {{"k", type}}, one_column(c.values));
    auto scan = plan("SELECT k FROM " + name);
    ASSERT_TRUE(scan) << scan.error();
    const Outcome o = run_plan(sorted(std::move(*scan), {by(column(name, "k", 0, type), c.ascending, c.nulls_first)}));
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(o.rows.size(), c.want.size());
    for (std::size_t j = 0; j < c.want.size(); ++j) {
      // NaN is not equal to itself; compare the texts.
      EXPECT_EQ(o.rows[j][0].debug_text(), c.want[j].debug_text()) << j;
    }
  }
}

TEST_P(QueryTest, LimitWithTies) {
  table("t", {{"k", RT::Integer{}}, {"n", RT::Integer{}}}, rows_of_ints({{2, 1}, {1, 2}, {1, 3}, {1, 4}}));
  const auto key = [] { return std::vector<SortExpr>{by(column("t", "k", 0))}; };
  auto scan = plan("SELECT n FROM t");
  ASSERT_TRUE(scan) << scan.error();
  const Outcome o = run_plan(limited(sorted(std::move(*scan), key()), 2, std::nullopt, key()));
  EXPECT_EQ(o.rows, rows_of_ints({{2}, {3}, {4}}));
  auto again = plan("SELECT n FROM t");
  EXPECT_EQ(run_plan(limited(sorted(std::move(*again), key()), 0, std::nullopt, key())).rows.size(), 0u);
}

// Different JSON documents are different DISTINCT ON keys.
TEST_P(QueryTest, DistinctOnJsonKeys) {
  table("t", {{"j", RT::Json{}}, {"n", RT::Integer{}}},
        {{json(R"({"a":1})"), V::integer(1)}, {json(R"({"a":2})"), V::integer(2)}, {json(R"({"a":1})"), V::integer(3)}});
  auto scan = plan("SELECT n FROM t");
  ASSERT_TRUE(scan) << scan.error();
  const Outcome o =
      run_plan(distinct_on(std::move(*scan), 1, {by(column("t", "j", 0, RT::Json{})), by(column("t", "n", 1), false)}));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, rows_of_ints({{3}, {2}}));
}

// A value's text without its kind's name: 1, "p", NaN, Null.
std::string bare(const V& v) {
  const std::string text = v.debug_text();
  const auto open = text.find('(');
  if (open == std::string::npos || text.back() != ')') return text;
  return text.substr(open + 1, text.size() - open - 2);
}

// Each row as its values' bare texts joined by ", ".
std::vector<std::string> row_texts(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& r : o.rows) {
    std::string line;
    for (const auto& v : r) line += (line.empty() ? "" : ", ") + bare(v);
    out.push_back(std::move(line));
  }
  return out;
}

struct ClauseCase {
  std::string sql;
  std::vector<std::string> want;
};

// WHERE, ORDER BY, DISTINCT ON, LIMIT, OFFSET and WITH TIES from SQL text
// through the planner and the query entry.
TEST_P(QueryTest, ClausesFromSqlText) {
  table("seven", {{"n", RT::Integer{}}}, integers({1, 2, 3, 4, 5, 6, 7}));
  table("e", {{"a", RT::Integer{}}});
  // k = 1, 1, 1, 2 and 1, 2, 2, 3 with their positions in n; NULL, NULL, 1.
  table("t3", {{"k", RT::Integer{}}, {"n", RT::Integer{}}}, rows_of_ints({{1, 1}, {2, 2}, {1, 3}, {1, 4}}));
  table("t4", {{"k", RT::Integer{}}, {"n", RT::Integer{}}}, rows_of_ints({{3, 1}, {2, 2}, {1, 3}, {2, 4}}));
  table("tn", {{"k", RT::Integer{}}, {"n", RT::Integer{}}},
        {{V::integer(1), V::integer(1)}, {V{}, V::integer(2)}, {V{}, V::integer(3)}});
  table("nul", {{"x", RT::Integer{}}}, integers({0, 2, 1}));
  table("dup", {{"x", RT::Integer{}}, {"n", RT::Integer{}}}, rows_of_ints({{2, 1}, {1, 2}, {2, 3}, {1, 4}}));
  table("f", {{"x", RT::Double{}}}, one_column({V::float64(1.0), V::float64(kNaN), V::float64(-1.0)}));
  table("d", {{"a", RT::Integer{}}, {"b", RT::Integer{}}},
        {{V::integer(1), V::integer(9)},
         {V{}, V::integer(5)},
         {V::integer(2), V::integer(4)},
         {V::integer(1), V::integer(3)},
         {V{}, V::integer(2)}});
  table("bools", {{"n", RT::Integer{}}, {"b", RT::Boolean{}}},
        {{V::integer(1), V::boolean(true)}, {V::integer(2), V{}}, {V::integer(3), V::boolean(false)}});
  table("j", {{"j", RT::Json{}}, {"n", RT::Integer{}}},
        {{json(R"({"a":2})"), V::integer(1)}, {json(R"({"a":1})"), V::integer(2)}, {json(R"({"a":2})"), V::integer(3)}});

  const std::vector<ClauseCase> cases = {
      {"SELECT n FROM seven WHERE n > 1 LIMIT 2 OFFSET 1", {"3", "4"}},
      // Only Boolean true passes.
      {"SELECT n FROM bools WHERE b", {"1"}},
      {"SELECT n FROM bools WHERE NOT b", {"3"}},
      // LIMIT and OFFSET.
      {"SELECT n FROM seven LIMIT 0", {}},
      {"SELECT n FROM seven ORDER BY n LIMIT 3 OFFSET 5", {"6", "7"}},
      {"SELECT n FROM seven ORDER BY n LIMIT 3 OFFSET 10", {}},
      {"SELECT n FROM seven ORDER BY n OFFSET 2", {"3", "4", "5", "6", "7"}},
      {"SELECT n FROM seven ORDER BY n FETCH FIRST 0 ROWS WITH TIES", {}},
      // WITH TIES: the rows equal to the last one under the limit.
      {"SELECT k, n FROM t3 ORDER BY k FETCH FIRST 2 ROWS WITH TIES", {"1, 1", "1, 3", "1, 4"}},
      {"SELECT k, n FROM t4 ORDER BY k FETCH FIRST 2 ROWS WITH TIES", {"1, 3", "2, 2", "2, 4"}},
      {"SELECT k FROM t4 ORDER BY k FETCH FIRST 1 ROWS WITH TIES", {"1"}},
      {"SELECT n FROM tn ORDER BY k NULLS FIRST FETCH FIRST 1 ROWS WITH TIES", {"2", "3"}},
      // Skipped rows take no part: after skipping 1, the row under the limit
      // is the first 2, which the second 2 ties.
      {"SELECT k, n FROM t4 ORDER BY k OFFSET 1 FETCH FIRST 1 ROWS WITH TIES", {"2, 2", "2, 4"}},
      {"SELECT k, n FROM t3 ORDER BY k OFFSET 2 FETCH FIRST 1 ROWS WITH TIES", {"1, 4"}},
      // ORDER BY with NULLs placed by their own flag.
      {"SELECT x FROM nul ORDER BY x NULLS FIRST", {"Null", "1", "2"}},
      {"SELECT x FROM nul ORDER BY x", {"1", "2", "Null"}},
      {"SELECT x FROM nul ORDER BY x DESC NULLS LAST", {"2", "1", "Null"}},
      // Equal keys in input order, also descending.
      {"SELECT x, n FROM dup ORDER BY x", {"1, 2", "1, 4", "2, 1", "2, 3"}},
      {"SELECT x, n FROM dup ORDER BY x DESC", {"2, 1", "2, 3", "1, 2", "1, 4"}},
      {"SELECT x FROM f ORDER BY x", {"-1.0", "1.0", "NaN"}},
      {"SELECT x FROM f ORDER BY x DESC", {"NaN", "1.0", "-1.0"}},
      // DISTINCT ON: the first row of each key in the ORDER BY order; NULLs
      // are one group.
      {"SELECT DISTINCT ON (a) a, b FROM d ORDER BY a, b", {"1, 3", "2, 4", "Null, 2"}},
      {"SELECT DISTINCT ON (a) a, b FROM d ORDER BY a, b DESC", {"1, 9", "2, 4", "Null, 5"}},
      {"SELECT DISTINCT ON (a, b) a, b FROM d ORDER BY a", {"1, 3", "1, 9", "2, 4", "Null, 2", "Null, 5"}},
      // Different JSON documents are different keys, ordered by their text.
      {"SELECT n FROM j ORDER BY j", {"2", "1", "3"}},
      {"SELECT DISTINCT ON (j) n FROM j ORDER BY j, n DESC", {"2", "3"}},
      // An empty input through every operator.
      {"SELECT a FROM e WHERE a > 0 ORDER BY a LIMIT 5 OFFSET 1", {}},
      {"SELECT DISTINCT ON (a) a FROM e ORDER BY a FETCH FIRST 1 ROWS WITH TIES", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Outcome o = run(c.sql);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(row_texts(o), c.want);
  }
}

// A scan reads a row only when it is pulled: a limit stops before a
// damaged row, a full scan reaches it and fails with its storage error.
TEST_P(QueryTest, ScanStreamsFromTheTable) {
  std::vector<std::vector<V>> rows;
  for (int i = 1; i <= 2000; ++i) rows.push_back({V::integer(i)});
  const auto t = table("t", {{"a", RT::Integer{}}}, rows);
  put_raw(KeyEncoder::row_key(t.table_id, 1000), "\x01");
  auto first = plan("SELECT * FROM t");
  ASSERT_TRUE(first) << first.error();
  const Outcome ten = run_plan(limited(std::move(*first), 10));
  EXPECT_EQ(ten.error, "");
  EXPECT_EQ(ten.rows.size(), 10u);
  const Outcome all = run("SELECT * FROM t");
  EXPECT_TRUE(all.error.starts_with("storage error: corrupted data")) << all.error;
  auto filtered = plan("SELECT a FROM t WHERE a < 5");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(run_plan(limited(std::move(*filtered), 4)).rows, rows_of_ints({{1}, {2}, {3}, {4}}));
  // The same from SQL text; LIMIT 0 pulls nothing, not even a damaged
  // first row.
  const Outcome limit_ten = run("SELECT * FROM t LIMIT 10");
  EXPECT_EQ(limit_ten.error, "");
  EXPECT_EQ(limit_ten.rows.size(), 10u);
  EXPECT_EQ(run("SELECT a FROM t WHERE a > 995 LIMIT 4").rows, rows_of_ints({{996}, {997}, {998}, {999}}));
  EXPECT_TRUE(run("SELECT a FROM t WHERE a > 995 LIMIT 5").error.starts_with("storage error: corrupted data"));
  const auto first_damaged = table("u", {{"a", RT::Integer{}}}, integers({1, 2}));
  put_raw(KeyEncoder::row_key(first_damaged.table_id, 1), "\x01");
  EXPECT_EQ(run("SELECT * FROM u LIMIT 0"), (Outcome{{"a"}, {}, ""}));
  EXPECT_TRUE(run("SELECT * FROM u LIMIT 1").error.starts_with("storage error: corrupted data"));
  // A sort that has written runs when the damaged row reaches it fails with
  // the storage error and leaves none of them.
  auto ordered = plan("SELECT a FROM t ORDER BY a DESC");
  ASSERT_TRUE(ordered) << ordered.error();
  auto dir = SpillDirectory::private_temporary();
  std::uint64_t runs = 0;
  const Outcome spilled =
      run_plan(*ordered, MemoryPolicy{1024, dir, [&](std::uint64_t, std::uint64_t n) { runs += n; }});
  EXPECT_TRUE(spilled.error.starts_with("storage error: corrupted data")) << spilled.error;
  EXPECT_GT(runs, 2u);
  ASSERT_TRUE(dir->made());
  EXPECT_TRUE(std::filesystem::is_empty(*dir->made()));
}

// Through the query entry the sort holds what the budget allows and spills
// the rest; the result is the one without a budget, and no run is left.
// A column against constants over a table of many blocks: a query in a
// transaction that cannot write reads its rows ahead and tests them on
// other threads, one that can reads them one by one (run_plan runs both
// and holds them to one answer). Rows come in scan order, a query that
// stops early stops before damage it never reaches, and damage it does
// reach fails it with the error the one-by-one scan gives.
TEST_P(QueryTest, BoundedScanAnswersAsTheScanDoes) {
  constexpr int kRows = 60'000;
  std::vector<std::vector<V>> rows;
  for (int i = 1; i <= kRows; ++i) {
    rows.push_back({V::integer(i), i % 97 == 0 ? V{} : V::integer(i % 1000), V::float64(static_cast<double>(i % 4000) / 4000)});
  }
  const auto t = table("t", {{"id", RT::Integer{}}, {"a", RT::Integer{}}, {"b", RT::Double{}}}, rows);
  const auto expected = [&](auto&& keep, std::size_t limit) {
    std::vector<std::vector<V>> want;
    for (int i = 1; i <= kRows && want.size() < limit; ++i) {
      if (keep(i, rows[static_cast<std::size_t>(i) - 1])) want.push_back({V::integer(i)});
    }
    return want;
  };
  const auto a_of = [](const std::vector<V>& r) -> std::optional<int> {
    if (r[1].is_null()) return std::nullopt;
    return static_cast<int>(r[1].get_if<V::Integer>()->value);
  };
  const auto a_between = [&](int lo, int hi) {
    return [&, lo, hi](int, const std::vector<V>& r) { return a_of(r) && *a_of(r) >= lo && *a_of(r) <= hi; };
  };
  struct Case {
    std::string sql;
    std::vector<std::vector<V>> want;
  };
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::vector<Case> clean = {
      {"SELECT id FROM t WHERE a BETWEEN 300 AND 309", expected(a_between(300, 309), kAll)},
      {"SELECT id FROM t WHERE a NOT BETWEEN 1 AND 998",
       expected([&](int, const std::vector<V>& r) { return a_of(r) && (*a_of(r) < 1 || *a_of(r) > 998); }, kAll)},
      {"SELECT id FROM t WHERE 995 < a", expected(a_between(996, 999), kAll)},
      {"SELECT id FROM t WHERE a = 5 LIMIT 7", expected(a_between(5, 5), 7)},
      {"SELECT id FROM t WHERE a BETWEEN 0 AND 999 AND id % 1000 = 1", expected(
          [&](int i, const std::vector<V>& r) { return a_of(r) && i % 1000 == 1; }, kAll)},
      {"SELECT id FROM t WHERE b < 0.0005",
       expected([](int i, const std::vector<V>&) { return i % 4000 < 2; }, kAll)},
      {"SELECT id FROM t WHERE a > 1000", {}},
  };
  for (const Case& c : clean) {
    SCOPED_TRACE(c.sql);
    const Outcome o = run(c.sql);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.rows, c.want);
  }

  // Damage past the first round of blocks.
  put_raw(KeyEncoder::row_key(t.table_id, 40'000), "\x01");
  const Outcome reached = run("SELECT id FROM t WHERE a BETWEEN 300 AND 309");
  EXPECT_TRUE(reached.error.starts_with("storage error: corrupted data")) << reached.error;
  const Outcome stopped = run("SELECT id FROM t WHERE a BETWEEN 300 AND 309 LIMIT 100");
  EXPECT_EQ(stopped.error, "");
  EXPECT_EQ(stopped.rows, expected(a_between(300, 309), 100));
  // A value of another kind is left to the evaluator, in its place.
  put_raw(KeyEncoder::row_key(t.table_id, 40'000), RowCodec::encode({V::integer(40'000), V::integer(305), V{}}));
  put_raw(KeyEncoder::row_key(t.table_id, 45'000), RowCodec::encode({V::integer(45'000), V::text("x"), V{}}));
  const Outcome mixed = run("SELECT id FROM t WHERE a BETWEEN 300 AND 309");
  EXPECT_EQ(mixed, run("SELECT id FROM t WHERE CASE WHEN a BETWEEN 300 AND 309 THEN TRUE END"));
  // A key of another shape in the table's range fails the scan there.
  put_raw(KeyEncoder::row_key(t.table_id, 50'000) + "z", RowCodec::encode({V::integer(1), V::integer(305), V{}}));
  const Outcome bad_key = run("SELECT id FROM t WHERE a BETWEEN 300 AND 309");
  EXPECT_FALSE(bad_key.error.empty());
  EXPECT_FALSE(bad_key.error.starts_with("storage error: corrupted data")) << bad_key.error;
  EXPECT_EQ(run("SELECT id FROM t WHERE a = 305 LIMIT 30").rows.size(), 30u);
}

// A read-ahead scan reads the snapshot it was opened at, however much is
// committed while it runs; a transaction's own writes join its scans.
TEST_P(QueryTest, BoundedScanKeepsItsSnapshot) {
  constexpr std::uint64_t kRows = 40'000;
  std::vector<std::vector<V>> rows;
  for (std::uint64_t i = 1; i <= kRows; ++i) rows.push_back({V::integer(static_cast<int>(i % 100))});
  const auto t = table("t", {{"a", RT::Integer{}}}, rows);
  auto planned = plan("SELECT a FROM t WHERE a = 7");
  ASSERT_TRUE(planned) << planned.error();
  const auto* filter = planned->get_if<lp::Filter>();
  ASSERT_NE(filter, nullptr) << planned->explain_text();
  // The ids of the rows a = 7 keeps through `txn`, pulled one by one;
  // `between` runs after the first.
  const auto ids_of = [&](SqlTxn& txn, auto&& between) {
    auto bounds = ColumnBounds::over(filter->predicate);
    EXPECT_TRUE(bounds.has_value());
    auto scan = open_table_scan(txn, t, {});
    EXPECT_TRUE(scan);
    RowIteratorPtr bounded = drop_out_of_bounds(txn, std::move(*bounds), std::move(*scan));
    std::vector<std::uint64_t> seen;
    for (;;) {
      auto row = bounded->next_row();
      EXPECT_TRUE(row) << row.error().message();
      if (!row || !*row) break;
      EXPECT_EQ((*row)->values, std::vector<V>{V::integer(7)});
      seen.push_back((*row)->row_id);
      if (seen.size() == 1) between();
    }
    return seen;
  };
  const auto every_7 = [&](std::vector<std::uint64_t> out, std::vector<std::uint64_t> in) {
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 7; i <= kRows + 7; i += 100) {
      if (i <= kRows && std::find(out.begin(), out.end(), i) == out.end()) want.push_back(i);
    }
    want.insert(want.end(), in.begin(), in.end());
    std::sort(want.begin(), want.end());
    return want;
  };

  auto kv = store_.kv().begin(TxnMode::ReadOnly);
  BorrowedSqlTransaction scope(kv);
  BorrowedSqlTxn reader = scope.txn(false);
  const auto commit_meanwhile = [&] {
    SqlTransaction writer(store_.kv().begin(TxnMode::ReadWrite));
    TableStorage storage = writer.table(t);
    for (std::uint64_t id : {20'007u, 30'107u, 39'907u}) EXPECT_TRUE(storage.update(id, {V::integer(8)}));
    EXPECT_TRUE(storage.insert(kRows + 7, {V::integer(7)}));
    EXPECT_TRUE(storage.overwrite(25'001, {V::integer(7)}));
    EXPECT_TRUE(std::move(writer).commit());
  };
  EXPECT_EQ(ids_of(reader, commit_meanwhile), every_7({}, {}));

  SqlTransaction own(store_.kv().begin(TxnMode::ReadWrite));
  TableStorage storage = own.table(t);
  ASSERT_TRUE(storage.update(107, {V::integer(8)}));
  ASSERT_TRUE(storage.insert(kRows + 1, {V::integer(7)}));
  ASSERT_TRUE(own.kv().del(KeyEncoder::row_key(t.table_id, 39'907)));
  EXPECT_EQ(ids_of(own, [] {}), every_7({107, 20'007, 30'107, 39'907}, {25'001, kRows + 1, kRows + 7}));
}

// Past the first round of blocks, where the transaction's scans may step
// on several threads, the workers read stretches of row ids themselves.
// The rows of interest sit at the edges of the first round and of the
// stretches it is cut into (every 4,096 ids from 8,193 on while the ids
// are dense), the table spans rounds of the largest size, and ids are then
// taken out: a gap over a stretch's start, a gap a stretch wide, and a
// long sparse run, over which the rest is read on the calling thread.
TEST_P(QueryTest, BoundedScanOverStretchesAnswersAsTheScanDoes) {
  constexpr std::uint64_t kRows = 140'000;
  const auto at_edge = [](std::uint64_t i) {
    return i == 1 || i == 8'192 || (i > 8'192 && ((i - 8'193) % 4'096 == 0 || (i - 8'193) % 4'096 == 4'095));
  };
  std::vector<std::vector<V>> rows;
  for (std::uint64_t i = 1; i <= kRows; ++i) {
    rows.push_back({V::integer(static_cast<std::int64_t>(i)), V::integer(at_edge(i) ? 1 : 2 + static_cast<int>(i % 997))});
  }
  const auto t = table("t", {{"id", RT::Integer{}}, {"a", RT::Integer{}}}, rows);
  std::vector<std::uint64_t> present;
  for (std::uint64_t i = 1; i <= kRows; ++i) present.push_back(i);
  const auto ids_where = [&](auto&& keep, std::size_t limit) {
    std::vector<std::vector<V>> want;
    for (const std::uint64_t i : present) {
      if (want.size() < limit && keep(i)) want.push_back({V::integer(static_cast<std::int64_t>(i))});
    }
    return want;
  };
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const auto expect_answers = [&] {
    const std::vector<std::pair<std::string, std::vector<std::vector<V>>>> cases = {
        {"SELECT id FROM t WHERE a = 1", ids_where(at_edge, kAll)},
        {"SELECT id FROM t WHERE a = 1 LIMIT 9", ids_where(at_edge, 9)},
        {"SELECT id FROM t WHERE a >= 0", ids_where([](std::uint64_t) { return true; }, kAll)},
        {"SELECT id FROM t WHERE a BETWEEN 2 AND 3",
         ids_where([&](std::uint64_t i) { return !at_edge(i) && i % 997 < 2; }, kAll)},
    };
    for (const auto& [sql, want] : cases) {
      SCOPED_TRACE(sql);
      const Outcome o = run(sql);
      ASSERT_EQ(o.error, "");
      EXPECT_EQ(o.rows, want);
    }
  };
  expect_answers();

  // Damage at the first and at the last row of later stretches, and a key
  // of another shape just past a stretch's last row, which only that
  // stretch's scan reads.
  const auto edges_before = [&](std::uint64_t id) {
    return ids_where([&](std::uint64_t i) { return i < id && at_edge(i); }, kAll);
  };
  const auto row_key = [&](std::uint64_t id) { return KeyEncoder::row_key(t.table_id, id); };
  for (const std::uint64_t damaged : {8'193u + 5 * 4'096u, 8'193u + 20 * 4'096u - 1, 8'193u + 30 * 4'096u}) {
    SCOPED_TRACE(damaged);
    put_raw(row_key(damaged), "\x01");
    const Outcome reached = run("SELECT id FROM t WHERE a = 1");
    EXPECT_TRUE(reached.error.starts_with("storage error: corrupted data")) << reached.error;
    const std::vector<std::vector<V>> before = edges_before(damaged);
    const Outcome stopped = run("SELECT id FROM t WHERE a = 1 LIMIT " + std::to_string(before.size()));
    EXPECT_EQ(stopped.error, "");
    EXPECT_EQ(stopped.rows, before);
    put_raw(row_key(damaged), RowCodec::encode(rows[damaged - 1]));
  }
  put_raw(row_key(8'193 + 3 * 4'096 - 1) + "z", RowCodec::encode({V::integer(0), V::integer(1)}));
  const Outcome bad_key = run("SELECT id FROM t WHERE a = 1");
  EXPECT_FALSE(bad_key.error.empty());
  EXPECT_FALSE(bad_key.error.starts_with("storage error: corrupted data")) << bad_key.error;
  EXPECT_EQ(run("SELECT id FROM t WHERE a = 1 LIMIT 3").rows, ids_where(at_edge, 3));
  {
    SqlTransaction fix(store_.kv().begin(TxnMode::ReadWrite));
    ASSERT_TRUE(fix.kv().del(row_key(8'193 + 3 * 4'096 - 1) + "z"));
    ASSERT_TRUE(std::move(fix).commit());
  }
  expect_answers();

  // Gaps in the ids.
  const auto keep_out = [&](auto&& gone) {
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> taken;
    for (const std::uint64_t i : present) (gone(i) ? taken : kept).push_back(i);
    // In batches, as the table was filled.
    for (std::size_t from = 0; from < taken.size(); from += kRowsPerCommit) {
      SqlTransaction writer(store_.kv().begin(TxnMode::ReadWrite));
      for (std::size_t k = from; k < std::min(taken.size(), from + kRowsPerCommit); ++k) {
        EXPECT_TRUE(writer.kv().del(row_key(taken[k])));
      }
      EXPECT_TRUE(std::move(writer).commit());
    }
    present = std::move(kept);
  };
  keep_out([](std::uint64_t i) { return i >= 12'000 && i <= 13'000; });
  keep_out([](std::uint64_t i) { return i >= 16'385 && i <= 16'385 + 4'096 + 100; });
  expect_answers();
  keep_out([](std::uint64_t i) { return i >= 40'000 && i < 130'000 && i % 64 != 0; });
  expect_answers();
  keep_out([](std::uint64_t i) { return i > 8'192 && i % 4'096 != 7; });
  expect_answers();
}

// A stretched read reads the snapshot the scan was opened at: a commit
// that lands between its rounds changes rows already handed out, rows of
// the round under way and rows of rounds to come, and none of it shows.
TEST_P(QueryTest, BoundedScanOverStretchesKeepsItsSnapshot) {
  constexpr std::uint64_t kRows = 100'000;
  std::vector<std::vector<V>> rows;
  for (std::uint64_t i = 1; i <= kRows; ++i) rows.push_back({V::integer(static_cast<int>(i % 100))});
  const auto t = table("t", {{"a", RT::Integer{}}}, rows);
  auto planned = plan("SELECT a FROM t WHERE a = 7");
  ASSERT_TRUE(planned) << planned.error();
  const auto* filter = planned->get_if<lp::Filter>();
  ASSERT_NE(filter, nullptr) << planned->explain_text();
  auto kv = store_.kv().begin(TxnMode::ReadOnly);
  BorrowedSqlTransaction scope(kv);
  BorrowedSqlTxn reader = scope.txn(false);
  auto bounds = ColumnBounds::over(filter->predicate);
  ASSERT_TRUE(bounds.has_value());
  auto scan = open_table_scan(reader, t, {});
  ASSERT_TRUE(scan);
  RowIteratorPtr bounded = drop_out_of_bounds(reader, std::move(*bounds), std::move(*scan));
  std::vector<std::uint64_t> seen;
  for (;;) {
    auto row = bounded->next_row();
    ASSERT_TRUE(row) << row.error().message();
    if (!*row) break;
    EXPECT_EQ((*row)->values, std::vector<V>{V::integer(7)});
    seen.push_back((*row)->row_id);
    if ((*row)->row_id != 30'007) continue;
    SqlTransaction writer(store_.kv().begin(TxnMode::ReadWrite));
    TableStorage storage = writer.table(t);
    for (std::uint64_t id : {10'007u, 30'107u, 31'007u, 70'007u, 99'907u}) ASSERT_TRUE(storage.update(id, {V::integer(8)}));
    for (std::uint64_t id : {50'007u, 80'007u}) ASSERT_TRUE(writer.kv().del(KeyEncoder::row_key(t.table_id, id)));
    ASSERT_TRUE(storage.insert(kRows + 7, {V::integer(7)}));
    ASSERT_TRUE(storage.overwrite(60'001, {V::integer(7)}));
    ASSERT_TRUE(std::move(writer).commit());
  }
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 7; i <= kRows; i += 100) want.push_back(i);
  EXPECT_EQ(seen, want);
}

TEST_P(QueryTest, SortUnderAMemoryBudget) {
  std::vector<std::vector<V>> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back({V::integer((i * 7919) % 1000), V::text(std::string(16, 'a' + i % 26))});
  table("t", {{"k", RT::Integer{}}, {"v", RT::Text{}}}, rows);
  const auto ordered = [&] {
    auto scan = plan("SELECT k, v FROM t");
    EXPECT_TRUE(scan);
    return sorted(std::move(*scan), {by(column("t", "k", 0), false)});
  };
  const Outcome free = run_plan(ordered());
  auto dir = SpillDirectory::private_temporary();
  std::uint64_t runs = 0;
  const MemoryPolicy budget{64 * 1024, dir, [&](std::uint64_t, std::uint64_t n) { runs += n; }};
  const Outcome bounded = run_plan(ordered(), budget);
  EXPECT_EQ(bounded, free);
  EXPECT_GT(runs, 4u);
  ASSERT_TRUE(dir->made());
  EXPECT_TRUE(std::filesystem::is_empty(*dir->made()));
  // Without a spill directory the same budget refuses the query.
  const Outcome refused = run_plan(ordered(), MemoryPolicy{64 * 1024, nullptr, {}});
  EXPECT_TRUE(refused.error.starts_with("resource exhausted: query memory limit exceeded: ")) << refused.error;
  // DISTINCT ON sorts under the same budget.
  auto distinct = plan("SELECT DISTINCT ON (k) k, v FROM t ORDER BY k DESC, v");
  ASSERT_TRUE(distinct) << distinct.error();
  const std::uint64_t runs_before = runs;
  const Outcome distinct_free = run_plan(*distinct);
  ASSERT_EQ(distinct_free.error, "");
  EXPECT_EQ(distinct_free.rows.size(), 1000u);
  EXPECT_EQ(run_plan(*distinct, budget), distinct_free);
  EXPECT_GT(runs, runs_before);
  EXPECT_TRUE(std::filesystem::is_empty(*dir->made()));
}

// A predicate with a subquery is evaluated row by row over the drained
// input, where subqueries are answered; below a function call the subquery
// reaches the plain evaluator, which refuses it.
TEST_P(QueryTest, SubqueriesAreFoundWhereverTheyStand) {
  table("t", {{"a", RT::Integer{}}}, integers({1, 2}));
  const auto predicate = [&](std::string sql) -> TypedExpr {
    auto p = plan(sql);
    EXPECT_TRUE(p) << p.error();
    const auto* filter = p->get_if<lp::Filter>();
    EXPECT_NE(filter, nullptr) << p->explain_text();
    return filter->predicate;
  };
  EXPECT_TRUE(contains_subquery(predicate("SELECT a FROM t WHERE a IN (SELECT a FROM t)")));
  EXPECT_TRUE(contains_subquery(predicate("SELECT a FROM t WHERE EXISTS (SELECT 1)")));
  EXPECT_TRUE(contains_subquery(predicate("SELECT a FROM t WHERE a + (SELECT 1) > 2")));
  EXPECT_TRUE(contains_subquery(predicate("SELECT a FROM t WHERE CASE WHEN a > (SELECT 1) THEN true END")));
  EXPECT_TRUE(contains_subquery(predicate("SELECT a FROM t WHERE coalesce(a = ANY (SELECT a FROM t), false)")));
  EXPECT_FALSE(contains_subquery(predicate("SELECT a FROM t WHERE a + 1 > 2 AND a IN (1, 2)")));
  EXPECT_EQ(run("SELECT a FROM t WHERE a IN (SELECT a FROM t)").rows, integers({1, 2}));
  const Outcome o = run("SELECT a FROM t WHERE coalesce(a = ANY (SELECT a FROM t), false)");
  EXPECT_TRUE(o.error.starts_with("evaluation error: unsupported expression: ")) << o.error;
}

TEST_P(QueryTest, WholeTableScan) {
  const auto empty = table("e", {{"a", RT::Integer{}}});
  const auto t = table("t", {{"a", RT::Integer{}}, {"b", RT::Text{}}}, {{V::integer(1), V::text("x")}});
  put_raw(KeyEncoder::row_key(t.table_id, 7), RowCodec::encode({V::integer(7), V{}}));
  SqlTransaction txn(store_.kv().begin(TxnMode::ReadOnly));
  auto none = execute_scan(txn, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto rows = execute_scan(txn, t);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(row_ids_of(*rows), (std::vector<std::uint64_t>{1, 7}));
  EXPECT_EQ((*rows)[1].values, (std::vector<V>{V::integer(7), V{}}));
  put_raw(KeyEncoder::row_key(t.table_id, 9), "\x01");
  SqlTransaction later(store_.kv().begin(TxnMode::ReadOnly));
  auto damaged = execute_scan(later, t);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().is<ExecutorError::Storage>()) << damaged.error().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, QueryTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

// ---- the builder's arms with outer values, over hand-built plans ----

class BuilderTest : public QueryFixture {
 protected:
  // The built pipeline's rows (ids and values) and its schema's names.
  struct Built {
    std::vector<Row> rows;
    std::vector<std::string> schema;
    std::string error;
  };

  Built build(const LogicalPlan& plan, OuterValues outer) {
    SqlTransaction txn(store_.kv().begin(TxnMode::ReadWrite));
    const ExecutionContext ctx{txn, view_, {}};
    QueryExecutionContext query_ctx;
    auto pipeline = build_iterator_pipeline_with_outer(ctx, plan, outer, query_ctx);
    if (!pipeline) return Built{{}, {}, pipeline.error().message()};
    Built out;
    for (const auto& c : pipeline->schema()) out.schema.push_back(c.name);
    auto rows = drain_rows(std::move(pipeline->iterator));
    if (!rows) return Built{{}, out.schema, rows.error().message()};
    out.rows = std::move(*rows);
    return out;
  }

  LogicalPlan scan_of(std::string sql) {
    auto p = plan(sql);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
};

TEST_P(BuilderTest, CorrelatedSortWidensAndNarrows) {
  table("t", {{"a", RT::Integer{}}}, integers({1, 2, 3}));
  // ORDER BY abs(a - outer 0): the key reads position 1, past the row.
  const TypedExpr distance = TypedExpr::binary_op(column("t", "a", 0), ast::BinaryOp::Mul, column("", "outer", 1),
                                                  RT::Integer{}, {});
  const std::vector<V> outer = {V::integer(-1)};
  const Built b = build(sorted(scan_of("SELECT a FROM t"), {by(distance)}), std::span<const V>(outer));
  EXPECT_EQ(b.error, "");
  ASSERT_EQ(b.rows.size(), 3u);
  EXPECT_EQ(b.rows[0].values, (std::vector<V>{V::integer(3)}));  // narrowed to the row's width
  EXPECT_EQ(row_ids_of(b.rows), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(b.schema, (std::vector<std::string>{"a"}));
}

TEST_P(BuilderTest, CorrelatedFilterKeepsTheRowAsItCame) {
  table("t", {{"a", RT::Integer{}}}, integers({1, 2, 3}));
  const TypedExpr above = TypedExpr::binary_op(column("t", "a", 0), ast::BinaryOp::Gt, column("", "outer", 1),
                                               RT::Boolean{}, {});
  const lp::Filter filter{PlanBox(scan_of("SELECT a FROM t")), above};
  const std::vector<V> outer = {V::integer(1)};
  const Built b = build(filter, std::span<const V>(outer));
  EXPECT_EQ(b.error, "");
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_EQ(b.rows[0].values, (std::vector<V>{V::integer(2)}));
  EXPECT_EQ(b.rows[1].row_id, 3u);
}

TEST_P(BuilderTest, CorrelatedLimitWithTiesComparesWidenedRows) {
  table("t", {{"a", RT::Integer{}}}, integers({5, 5, 7}));
  // Ties on a + outer 0 over 5, 5, 7 with LIMIT 1: the two fives.
  const TypedExpr shifted = TypedExpr::binary_op(column("t", "a", 0), ast::BinaryOp::Add, column("", "outer", 1),
                                                 RT::Integer{}, {});
  const std::vector<V> outer = {V::integer(100)};
  const Built ties = build(limited(scan_of("SELECT a FROM t"), 1, std::nullopt, std::vector<SortExpr>{by(shifted)}),
                           std::span<const V>(outer));
  EXPECT_EQ(ties.error, "");
  EXPECT_EQ(row_ids_of(ties.rows), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(ties.rows[1].values.size(), 1u);
  // Without ties a correlated limit streams and keeps the row's width.
  const Built plain = build(limited(scan_of("SELECT a FROM t"), 2, 1), std::span<const V>(outer));
  EXPECT_EQ(row_ids_of(plain.rows), (std::vector<std::uint64_t>{2, 3}));
}

TEST_P(BuilderTest, CorrelatedDistinctOnNarrowsItsRows) {
  table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}}, rows_of_ints({{1, 9}, {1, 3}, {2, 4}}));
  const std::vector<V> outer = {V::integer(0), V::text("x")};
  const Built b = build(distinct_on(scan_of("SELECT a FROM t"), 1, {by(column("t", "a", 0)), by(column("t", "b", 1))}),
                        std::span<const V>(outer));
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(row_ids_of(b.rows), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(b.rows[0].values.size(), 2u);
}

TEST_P(BuilderTest, ValuesSeeTheOuterValues) {
  Schema schema = {catalog::ColumnMetadata::create("x", RT::Integer{}),
                   catalog::ColumnMetadata::create("y", RT::Integer{})};
  std::vector<lp::Row> rows(2);
  rows[0].push_back(column("", "outer", 0));
  rows[0].push_back(TypedExpr{typed_expr::Literal{ast::literal::Number{"1"}}, RT::Integer{}, {}});
  rows[1].push_back(TypedExpr{typed_expr::Literal{ast::literal::Number{"2"}}, RT::Integer{}, {}});
  rows[1].push_back(column("", "outer", 0));
  const LogicalPlan values = lp::Values{std::move(rows), schema};
  const std::vector<V> outer = {V::integer(42)};
  const Built b = build(values, std::span<const V>(outer));
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.schema, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_EQ(row_ids_of(b.rows), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(b.rows[0].values, (std::vector<V>{V::integer(42), V::integer(1)}));
  EXPECT_EQ(b.rows[1].values, (std::vector<V>{V::integer(2), V::integer(42)}));
  // Without outer values a reference to them fails when the row is pulled.
  EXPECT_EQ(build(values, std::nullopt).error, "evaluation error: invalid column reference: index 0");
}

// A Project node is run whole and its rows renumbered from 0.
TEST_P(BuilderTest, ProjectRenumbersItsRows) {
  table("t", {{"a", RT::Integer{}}, {"b", RT::Integer{}}}, rows_of_ints({{1, 10}, {2, 20}, {3, 30}}));
  projection::Columns cols;
  cols.columns.push_back({column("t", "b", 1), "bee"});
  const LogicalPlan project = lp::Project{PlanBox(scan_of("SELECT * FROM t WHERE a > 1")), std::move(cols)};
  const Built b = build(project, std::nullopt);
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.schema, (std::vector<std::string>{"bee"}));
  EXPECT_EQ(row_ids_of(b.rows), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(b.rows[1].values, (std::vector<V>{V::integer(30)}));
  // The same over SQL: a derived table.
  EXPECT_EQ(run("SELECT p FROM (SELECT b AS p FROM t WHERE a < 3) AS d").rows, rows_of_ints({{10}, {20}}));
}

// A drain takes a list of rows whole, from where its reader stopped.
TEST(DrainRowsTest, TakesWhatAListHasLeft) {
  const std::vector<Row> rows = {Row{4, {V::integer(1)}}, Row{5, {V::integer(2)}}, Row{6, {V::text("three")}}};
  auto fresh = std::make_unique<VecIterator>(Schema{}, rows);
  auto drained = drain_rows(std::move(fresh));
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, rows);
  auto read = std::make_unique<VecIterator>(Schema{}, rows);
  ASSERT_TRUE(read->next_row());
  auto rest = drain_rows(std::move(read));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<Row>(rows.begin() + 1, rows.end())));
}

// Over a list a limit hands out its rows at once, cut as it would cut them
// one by one, also after some were pulled.
TEST(DrainRowsTest, LimitOverAListCutsIt) {
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Row{static_cast<std::uint64_t>(i), {V::integer(i)}});
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::size_t pulled;  // rows pulled one by one before the drain
  };
  for (const Case& c : std::vector<Case>{{2, 1, 0}, {2, 1, 1}, {2, 1, 2}, {std::nullopt, 3, 0}, {std::nullopt, 3, 1},
                                         {0, 0, 0}, {9, 0, 0}, {1, 7, 0}, {std::nullopt, 0, 5}}) {
    const auto limited = [&] {
      return std::make_unique<LimitIterator>(std::make_unique<VecIterator>(Schema{}, rows), c.limit, c.offset,
                                             std::span<const SortExpr>());
    };
    auto one_by_one = drain_rows(std::make_unique<FilterIterator>(
        TypedExpr{typed_expr::Literal{ast::literal::Boolean{true}}, RT::Boolean{}, {}}, limited()));
    auto drained = limited();
    std::vector<Row> got;
    for (std::size_t i = 0; i < c.pulled; ++i) {
      auto row = drained->next_row();
      ASSERT_TRUE(row && *row);
      got.push_back(std::move(**row));
    }
    auto rest = drain_rows(std::move(drained));
    ASSERT_TRUE(one_by_one && rest);
    got.insert(got.end(), rest->begin(), rest->end());
    EXPECT_EQ(got, *one_by_one) << c.limit.value_or(99) << " offset " << c.offset << " after " << c.pulled;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, BuilderTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
