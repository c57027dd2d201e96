// ORDER BY ... LIMIT ... OFFSET through the bounded heap against the whole
// sort: under a memory limit the builder sorts everything and cuts the
// sorted rows, so the same plan run with and without a limit compares the
// two roads row for row, ties, NULLs and errors included.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "query_fixture.h"
#include "sql/storage/key.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

class TopNTest : public QueryFixture {
 protected:
  // The plan over the heap and over the whole sort; both must agree.
  Outcome both_roads(const std::string& sql) {
    auto planned = plan(sql);
    if (!planned) {
      ADD_FAILURE() << sql << ": " << planned.error();
      return {};
    }
    const Outcome top = run_plan(*planned);
    const Outcome sorted = run_plan(*planned, MemoryPolicy{std::uint64_t{1} << 40, nullptr, {}});
    EXPECT_EQ(top, sorted) << sql;
    return top;
  }

  // k: many ties and NULLs; n: the input position; s: text ties.
  void fill() {
    std::vector<std::vector<V>> rows;
    for (int i = 0; i < 200; ++i) {
      const V k = i % 7 == 0 ? V{} : V::integer((i * 37) % 11);
      const V s = i % 5 == 0 ? V{} : V::text(std::string(1, static_cast<char>('a' + (i * 13) % 4)));
      rows.push_back({k, V::integer(i), s, V::float64((i * 7919) % 101 / 4.0)});
    }
    table("t", {{"k", RT::Integer{}}, {"n", RT::Integer{}}, {"s", RT::Text{}}, {"d", RT::Double{}}}, rows);
    table("empty", {{"k", RT::Integer{}}});
  }
};

TEST_P(TopNTest, AgreesWithTheWholeSort) {
  fill();
  const std::vector<std::string> orders = {
      "k", "k DESC", "k NULLS FIRST", "k DESC NULLS FIRST", "s, k", "s DESC NULLS FIRST, k DESC", "d", "k, d DESC",
      "k + n % 3", "n",
  };
  const std::vector<std::string> pages = {
      "LIMIT 0", "LIMIT 1", "LIMIT 5", "LIMIT 30", "LIMIT 199", "LIMIT 200", "LIMIT 1000", "LIMIT 5 OFFSET 3",
      "LIMIT 10 OFFSET 190", "LIMIT 10 OFFSET 200", "LIMIT 0 OFFSET 4", "LIMIT 3 OFFSET 1000",
  };
  for (const auto& order : orders) {
    for (const auto& page : pages) {
      both_roads("SELECT n, k, s FROM t ORDER BY " + order + " " + page);
    }
  }
  // Under a WHERE, a grouping, a FROM subquery and in a correlated subquery.
  both_roads("SELECT n FROM t WHERE k > 3 ORDER BY k DESC LIMIT 7 OFFSET 2");
  both_roads("SELECT k, count(*) AS c FROM t GROUP BY k ORDER BY c, k LIMIT 4");
  both_roads("SELECT n FROM (SELECT n, k FROM t ORDER BY k LIMIT 20) AS q ORDER BY n DESC LIMIT 5");
  both_roads("SELECT n, (SELECT u.n FROM t AS u WHERE u.k = t.k ORDER BY u.d DESC LIMIT 1) FROM t "
             "ORDER BY n LIMIT 12");
  EXPECT_TRUE(both_roads("SELECT k FROM empty ORDER BY k LIMIT 3").rows.empty());
}

// Ties leave in input order, after the rows ordered before them.
TEST_P(TopNTest, TiesKeepInputOrder) {
  table("ties", {{"k", RT::Integer{}}, {"n", RT::Integer{}}},
        {{V::integer(2), V::integer(1)},
         {V::integer(1), V::integer(2)},
         {V{}, V::integer(3)},
         {V::integer(1), V::integer(4)},
         {V::integer(2), V::integer(5)},
         {V::integer(1), V::integer(6)}});
  EXPECT_EQ(both_roads("SELECT n FROM ties ORDER BY k LIMIT 4").rows,
            one_column({V::integer(2), V::integer(4), V::integer(6), V::integer(1)}));
  EXPECT_EQ(both_roads("SELECT n FROM ties ORDER BY k DESC NULLS FIRST LIMIT 3 OFFSET 1").rows,
            one_column({V::integer(1), V::integer(5), V::integer(2)}));
}

// A key that fails fails at the same row on both roads, also when no row
// could be returned.
TEST_P(TopNTest, KeyErrorsStay) {
  table("e", {{"n", RT::Integer{}}}, integers({5, 4, 3, 2, 1}));
  for (const char* sql : {"SELECT n FROM e ORDER BY 10 / (n - 3) LIMIT 2",
                          "SELECT n FROM e ORDER BY 10 / (n - 3) LIMIT 0",
                          "SELECT n FROM e ORDER BY n, 10 / (n - 1) LIMIT 1 OFFSET 2"}) {
    EXPECT_FALSE(both_roads(sql).error.empty()) << sql;
  }
}

// Bare column keys over a table of many blocks, whose workers read
// stretches of the row ids themselves where the store lets scans step
// apart, against the same query on one processor, where the scan-fed heap
// keeps the rows: ties cut by the stretches, stretches without a row,
// damaged rows far past the first stretch, and what a transaction that
// read the table through it conflicts with at its commit.
class StretchTopNTest : public QueryFixture {
 protected:
  static constexpr int kRows = 100'000;

  // k: 301 values and NULLs, so that every key ties across the stretches.
  static std::vector<V> row_of(int i) {
    return {i % 9 == 0 ? V{} : V::integer(i % 301), V::bigint(std::int64_t{i} * 1'000'003 % 7'777),
            i % 11 == 0 ? V{} : V::text("s" + std::to_string(i % 13))};
  }

  static std::vector<std::pair<std::string, RT>> columns() {
    return {{"k", RT::Integer{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}};
  }

  // Table t holds rows 1 to kRows; g rows far apart, with a gap wider than
  // several stretches, so that some stretches hold no row at all.
  void SetUp() override {
    std::vector<std::vector<V>> rows;
    for (int i = 1; i <= kRows; ++i) rows.push_back(row_of(i));
    t_ = table("t", columns(), rows);
    g_ = table("g", columns());
    for (int from = 1; from <= 40'000; from += static_cast<int>(kRowsPerCommit)) {
      SqlTransaction txn(store_.kv().begin(TxnMode::ReadWrite));
      for (int i = from; i < from + static_cast<int>(kRowsPerCommit); ++i) {
        if (i >= 10'000 && i < 25'000) continue;
        const std::uint64_t id = std::uint64_t{static_cast<unsigned>(i)} * 7'919 + static_cast<unsigned>(i % 3);
        EXPECT_TRUE(txn.table(g_).insert(id, row_of(i)).has_value());
      }
      EXPECT_TRUE(std::move(txn).commit().has_value());
    }
    w_ = table("w", {{"x", RT::Integer{}}});
  }

  Outcome run_both(const std::string& sql) {
    const Outcome serial = on_one_processor([&] { return run(sql); });
    const Outcome spread = run(sql);
    EXPECT_EQ(spread, serial) << sql;
    return spread;
  }

  catalog::TableMetadata t_;
  catalog::TableMetadata g_;
  catalog::TableMetadata w_;  // what a reading transaction writes
};

TEST_P(StretchTopNTest, AnswersAsOnOneProcessor) {
  const std::vector<std::string> orders = {"k", "k DESC NULLS FIRST, s", "s, k DESC", "s NULLS FIRST, n, k", "n DESC"};
  const std::vector<std::string> pages = {"LIMIT 1", "LIMIT 100", "LIMIT 2000", "LIMIT 50 OFFSET 30000",
                                          "LIMIT 20 OFFSET 99990", "LIMIT 5 OFFSET 100000"};
  for (const char* from : {"t", "g"}) {
    for (const std::string& order : orders) {
      for (const std::string& page : pages) {
        const Outcome got = run_both(std::string("SELECT k, n, s FROM ") + from + " ORDER BY " + order + " " + page);
        EXPECT_TRUE(got.error.empty()) << got.error;
      }
    }
  }
  // Every row once, in the order of the whole sort.
  const Outcome all = run_both("SELECT n, k FROM t ORDER BY k, s DESC LIMIT 1000000");
  EXPECT_EQ(all.rows.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(run_both("SELECT n FROM g ORDER BY k LIMIT 1000000").rows.size(), 25'000u);
}

// A damaged row fails the run, which the scan-fed heap then meets again.
TEST_P(StretchTopNTest, DamagedRowsPastTheFirstStretchFailAsOnOneProcessor) {
  put_raw(KeyEncoder::row_key(t_.table_id, 90'001), "\x01");
  put_raw(KeyEncoder::row_key(t_.table_id, 60'001), "\x01");
  for (const std::string sql : {"SELECT k FROM t ORDER BY k LIMIT 10", "SELECT k, s FROM t ORDER BY s DESC, k LIMIT 1",
                                "SELECT n FROM t ORDER BY n LIMIT 5 OFFSET 99000"}) {
    const Outcome got = run_both(sql);
    EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << sql << ": " << got.error;
  }
}

// A transaction that took the top rows and then writes conflicts at its
// commit with a commit since its start that changed any row it read: the
// first, the last, and those where stretches meet.
TEST_P(StretchTopNTest, AReadingTransactionConflictsAsWithOneReader) {
  const auto planned = plan("SELECT k, n FROM t ORDER BY k DESC, n LIMIT 10");
  ASSERT_TRUE(planned) << planned.error();
  std::uint64_t written = 0;
  const auto conflicts = [&](std::uint64_t changed) {
    return reader_conflicts(*planned, t_, w_, changed, row_of(static_cast<int>(changed)), ++written);
  };
  for (const std::uint64_t changed : {1u, 2u, 6'250u, 6'251u, 24'999u, 25'000u, 25'001u, 50'000u, 75'000u, 100'000u}) {
    const bool serial = on_one_processor([&] { return conflicts(changed); });
    EXPECT_EQ(conflicts(changed), serial) << "row " << changed;
    EXPECT_TRUE(serial) << "row " << changed;
  }
}

// A transaction that wrote sees its own rows; its scans may not step
// apart, so the calling thread reads the rows for the workers.
TEST_P(StretchTopNTest, ATransactionSeesItsOwnWrites) {
  const auto planned = plan("SELECT k, n FROM t ORDER BY k, n DESC LIMIT 3");
  ASSERT_TRUE(planned) << planned.error();
  SqlTransaction txn(store_.kv().begin(TxnMode::ReadWrite));
  ASSERT_TRUE(txn.table(t_).insert(kRows + 1, {V::integer(-5), V::bigint(1), V{}}).has_value());
  ASSERT_TRUE(txn.table(t_).update(50'000, {V::integer(-5), V::bigint(2), V{}}).has_value());
  ASSERT_TRUE(txn.table(t_).update(3, {V::integer(-6), V::bigint(0), V{}}).has_value());
  const Outcome got = outcome_of(execute_query_with_policy(txn, shared_, *planned, {}));
  EXPECT_EQ(got.rows, (std::vector<std::vector<V>>{
                          {V::integer(-6), V::bigint(0)}, {V::integer(-5), V::bigint(2)}, {V::integer(-5), V::bigint(1)}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, StretchTopNTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

INSTANTIATE_TEST_SUITE_P(Stores, TopNTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
