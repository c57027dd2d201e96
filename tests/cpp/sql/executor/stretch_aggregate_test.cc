// GROUP BY straight over a row table, whose workers read stretches of the
// table's row ids themselves, against the same query on one processor,
// where the calling thread reads every row: the answers, the failures of
// damaged rows far past the first stretch, and what a transaction that
// read the table through it conflicts with at its commit.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "query_fixture.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/executor/query/scan_aggregate.h"
#include "sql/storage/key.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

constexpr int kRows = 100'000;

std::vector<V> row_of(int i) {
  return {i % 9 == 0 ? V{} : V::integer(i % 301), V::bigint(std::int64_t{i} * 1'000'003 - 50'000'000'000),
          V::text("row " + std::to_string(i % 37) + " past any inline buffer")};
}

// Table t of (k, n, s) holds rows 1 to kRows: k in [0, 301) with NULLs
// among them, n whole numbers of both signs past 32 bits.
class StretchAggregateTest : public QueryFixture {
 protected:
  void SetUp() override {
    std::vector<std::vector<V>> rows;
    for (int i = 1; i <= kRows; ++i) rows.push_back(row_of(i));
    t_ = table("t", {{"k", RT::Integer{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}}, rows);
    w_ = table("w", {{"x", RT::Integer{}}});
    aggregate::ParallelAggregateHooks hooks;
    hooks.worker_started = [this](std::size_t, std::size_t, std::size_t) { ++workers_; };
    aggregate::set_parallel_aggregate_hooks(std::move(hooks));
  }
  void TearDown() override {
    aggregate::set_parallel_aggregate_hooks({});
    set_table_aggregate_road(TableAggregateRoad::Typed);
  }

  // The query on every processor, checked against one processor; it must
  // have run on workers where there are two processors.
  Outcome run_both(const std::string& sql) {
    const Outcome serial = on_one_processor([&] { return run(sql); });
    workers_ = 0;
    const Outcome spread = run(sql);
    EXPECT_EQ(spread, serial) << sql;
    if (aggregate::usable_processors().value_or(1) >= 2) {
      EXPECT_GE(workers_.load(), 2u) << sql;
    }
    return spread;
  }

  catalog::TableMetadata t_;
  catalog::TableMetadata w_;  // what a reading transaction writes
  std::atomic<std::size_t> workers_ = 0;
};

TEST_P(StretchAggregateTest, AnswersAsOnOneProcessor) {
  const std::vector<std::string> queries = {
      "SELECT k, count(*), sum(n) FROM t GROUP BY k",
      "SELECT count(*), count(k), sum(n), min(n), max(k) FROM t",
      "SELECT s, count(*), sum(k), max(n) FROM t GROUP BY s HAVING count(*) > 2700",
      "SELECT n, count(*) FROM t GROUP BY n",
      "SELECT k, sum(n), count(s) FROM t WHERE n > 0 AND k < 150 GROUP BY k",
      "SELECT k, count(*) FROM t WHERE n > 1000000000000000 GROUP BY k",
  };
  for (const std::string& sql : queries) {
    const Outcome got = run_both(sql);
    EXPECT_TRUE(got.error.empty()) << sql << ": " << got.error;
  }
  EXPECT_EQ(run_both(queries[1]).rows.at(0).at(0), V::bigint(kRows));
}

// Damaged rows in the middle and near the end, and a filter that fails on
// one row far past the first stretch: the failure is the one the single
// reader meets first.
TEST_P(StretchAggregateTest, FailuresPastTheFirstStretchAreThoseOfOneProcessor) {
  // n is 20001210003 in row 70001 alone.
  const Outcome fails = run_both("SELECT k, count(*), sum(10 / (n - 20001210003)) FROM t GROUP BY k");
  EXPECT_EQ(fails.error, "evaluation error: division by zero");
  put_raw(KeyEncoder::row_key(t_.table_id, 90'001), "\x01");
  put_raw(KeyEncoder::row_key(t_.table_id, 60'001), "\x01");
  for (const std::string sql : {"SELECT k, count(*), sum(n) FROM t GROUP BY k", "SELECT count(*) FROM t",
                                "SELECT count(*) FROM t WHERE 10 / (n - 20001210003) < 0"}) {
    const Outcome got = run_both(sql);
    EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << sql << ": " << got.error;
  }
}

// A transaction that grouped the table and then writes conflicts at its
// commit with a commit since its start that changed any row it grouped,
// the first, the last, and those where stretches meet, as the single
// reader's transaction does.
TEST_P(StretchAggregateTest, AReadingTransactionConflictsAsWithOneReader) {
  const auto planned = plan("SELECT k, count(*), sum(n) FROM t GROUP BY k");
  ASSERT_TRUE(planned) << planned.error();
  std::uint64_t written = 0;
  const auto conflicts = [&](std::uint64_t changed) {
    return reader_conflicts(*planned, t_, w_, changed, row_of(static_cast<int>(changed)), ++written);
  };
  for (const std::uint64_t changed : {1u, 2u, 16'384u, 16'667u, 16'668u, 33'334u, 50'000u, 83'335u, 100'000u}) {
    const bool serial = on_one_processor([&] { return conflicts(changed); });
    workers_ = 0;
    EXPECT_EQ(conflicts(changed), serial) << "row " << changed;
    if (aggregate::usable_processors().value_or(1) >= 2) {
      EXPECT_GE(workers_.load(), 2u) << "row " << changed;
    }
    EXPECT_TRUE(serial) << "row " << changed;
  }
}

// Floating sums round as their parts are added, so the stretches of a
// table a worker folds them over are the very chunks the aggregation over
// the rows read beforehand cuts: found by counting the rows first, past
// ids deleted in the middle, with chunks beginning on and between the
// rows the count keeps. Each road answers and fails alike: the rows
// gathered into typed columns (which take what they fold exactly and give
// the rest way), the rows folded as read, and the rows read first.
TEST_P(StretchAggregateTest, EveryRoadFoldsTheChunksOfTheRowsReadFirst) {
  std::vector<std::vector<V>> rows;
  for (int i = 1; i <= kRows; ++i) {
    rows.push_back({V::integer(i % 17), i % 11 == 0 ? V{} : V::float64(i * 0.1 + 1.0 / i), V::bigint(i),
                    i % 19 == 0 ? V{} : V::text("s" + std::to_string(i % 13))});
  }
  const catalog::TableMetadata f =
      table("f", {{"k", RT::Integer{}}, {"d", RT::Double{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}}, rows);
  {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    for (std::uint64_t id = 40'001; id <= 52'000; id += 3) ASSERT_TRUE(kv.del(KeyEncoder::row_key(f.table_id, id)));
    ASSERT_TRUE(kv.commit_self());
  }
  std::atomic<std::size_t> stretched = 0;  // workers that took stretches
  aggregate::ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t, std::size_t, std::size_t count) { stretched += count == 0 ? 1 : 0; };
  aggregate::set_parallel_aggregate_hooks(std::move(hooks));
  struct Case {
    std::string sql;
    bool typed;         // whether the typed road answers
    std::string error;  // what every road fails with, or "" for rows
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT k, count(*), sum(d), avg(d) FROM f GROUP BY k", true, ""},
           {"SELECT sum(d), avg(d * 1.5), count(*), min(d) FROM f", true, ""},
           {"SELECT k, sum(d), sum(n) FROM f WHERE d > 100 AND k <> 3 GROUP BY k HAVING sum(d) > 0", true, ""},
           {"SELECT s, k, count(*), sum(d), max(n) FROM f WHERE n <= 90000 GROUP BY s, k", true, ""},
           {"SELECT s, count(*), sum(n), max(k) FROM f WHERE n > 100 GROUP BY s", true, ""},
           {"SELECT count(*) FROM f WHERE s IS NULL OR n < 20", true, ""},
           {"SELECT k, sum(d) FROM f WHERE abs(n) > 5 GROUP BY k", false, ""},
           {"SELECT k, sum(d / (n - 70001)) FROM f GROUP BY k", false, "evaluation error: division by zero"},
           {"SELECT k, sum(n * 100000000000000) FROM f GROUP BY k", false, "evaluation error: integer overflow"},
       }) {
    set_table_aggregate_road(TableAggregateRoad::ReadOnCaller);
    const Outcome on_caller = run(c.sql);
    set_table_aggregate_road(TableAggregateRoad::ReadOnWorkers);
    stretched = 0;
    const Outcome on_workers = run(c.sql);
    EXPECT_EQ(stretched.load(), 0u) << c.sql;
    set_table_aggregate_road(TableAggregateRoad::Stretches);
    stretched = 0;
    const Outcome by_stretches = run(c.sql);
    const bool spread = aggregate::usable_processors().value_or(1) >= 2;
    if (c.error.empty() && spread) {
      EXPECT_GE(stretched.load(), 2u) << c.sql;
    }
    set_table_aggregate_road(TableAggregateRoad::Typed);
    const std::uint64_t typed = typed_table_aggregates();
    const Outcome in_columns = run(c.sql);
    if (spread) {
      // Each query runs twice: borrowing a transaction and on its own.
      EXPECT_EQ(typed_table_aggregates() - typed, c.typed ? 2u : 0u) << c.sql;
    }
    EXPECT_EQ(on_caller.error, c.error) << c.sql;
    EXPECT_EQ(on_workers, on_caller) << c.sql;
    EXPECT_EQ(by_stretches, on_caller) << c.sql;
    EXPECT_EQ(in_columns, on_caller) << c.sql;
  }
}

// Which transactions' scans may step on threads of their own: a read-only
// one's, and a writing one's while it has written nothing, on either store.
TEST_P(StretchAggregateTest, ScansStepApartWhereTheyTouchNothingShared) {
  auto reading = store_.kv().begin(TxnMode::ReadOnly);
  EXPECT_TRUE(scans_step_apart(reading));
  auto writing = store_.kv().begin(TxnMode::ReadWrite);
  EXPECT_TRUE(scans_step_apart(writing));
  ASSERT_TRUE(writing.put(KeyEncoder::row_key(w_.table_id, 1), "\x01"));
  EXPECT_FALSE(scans_step_apart(writing));
}

// The first and last row ids of a table, however its ids are spread:
// one row, dense runs, ids far apart and near the top of the id space; and
// none where the span is narrower than the width asked for, whatever the
// width, up to one past the whole id space.
TEST_P(StretchAggregateTest, RowIdSpanFindsTheFirstAndLastRows) {
  {
    auto empty = store_.kv().begin(TxnMode::ReadOnly);
    EXPECT_FALSE(row_id_span(empty, w_.table_id).has_value());
  }
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::vector<std::uint64_t>> spreads = {
      {7}, {1, 2, 3}, {0, 1}, {1, 1ULL << 40}, {5, 6, (1ULL << 63) + 11}, {2, top - 1}, {top},
      {3, 1000, 1001, 1002, 70'000, 70'001}};
  for (std::size_t i = 0; i < spreads.size(); ++i) {
    const catalog::TableMetadata spread = table("spread" + std::to_string(i), {{"x", RT::Integer{}}});
    {
      auto kv = store_.kv().begin(TxnMode::ReadWrite);
      for (std::uint64_t id : spreads[i]) ASSERT_TRUE(kv.put(KeyEncoder::row_key(spread.table_id, id), "\x01"));
      ASSERT_TRUE(kv.commit_self());
    }
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    const std::optional<RowIdSpan> span = row_id_span(kv, spread.table_id);
    ASSERT_TRUE(span.has_value()) << i;
    EXPECT_EQ(span->first, spreads[i].front()) << i;
    EXPECT_EQ(span->last, spreads[i].back()) << i;
    const std::uint64_t width = spreads[i].back() - spreads[i].front();
    for (std::uint64_t min_width : {std::uint64_t{1}, width / 2, width, width + 1, std::uint64_t{65'536}, top}) {
      const std::optional<RowIdSpan> wide = row_id_span(kv, spread.table_id, min_width);
      ASSERT_EQ(wide.has_value(), width >= min_width) << i << " " << min_width;
      if (!wide) continue;
      EXPECT_EQ(wide->first, spreads[i].front()) << i << " " << min_width;
      EXPECT_EQ(wide->last, spreads[i].back()) << i << " " << min_width;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StretchAggregateTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
