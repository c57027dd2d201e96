// GROUP BY, grouping sets, HAVING, FILTER and plain aggregates through
// Database::execute_sql on a memory and a disk store: the rows a user of
// the embedded database reads, and the large aggregation that runs on
// every usable processor giving what one thread gives. Grouping promises
// no order, so every query whose rows are compared says ORDER BY (by
// names: an ORDER BY 3 sorts by the constant 3).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded_fixture.h"
#include "sql/executor/aggregate/parallel.h"

namespace quivel_embedded::testing {
namespace {

using Rows = std::vector<std::string>;

class EmbeddedGroupingTest : public EmbeddedFixture {
 protected:
  void create() { run("CREATE TABLE t(a INTEGER, b INTEGER, s TEXT, x BIGINT)"); }
  // Rows i = from .. to-1: a = i % 1000, b = i % 7, s NULL, x = i; in
  // scripts of a few thousand rows each.
  void insert_counted(int from, int to) {
    constexpr int kBatch = 5'000;
    for (int start = from; start < to; start += kBatch) {
      std::string sql = "INSERT INTO t VALUES ";
      for (int i = start; i < std::min(to, start + kBatch); ++i) {
        if (i != start) sql += ", ";
        sql += "(" + std::to_string(i % 1000) + ", " + std::to_string(i % 7) + ", NULL, " + std::to_string(i) + ")";
      }
      run(sql);
    }
  }
};

TEST_P(EmbeddedGroupingTest, EmptyTable) {
  create();
  struct Case {
    const char* sql;
    Rows rows;
  };
  const Case cases[] = {
      {"SELECT count(*), sum(x) FROM t", {"0|NULL"}},
      {"SELECT a, count(*) FROM t GROUP BY a", {}},
      {"SELECT count(*) FROM t HAVING count(*) > 0", {}},
      {"SELECT a, count(*), GROUPING(a) FROM t GROUP BY GROUPING SETS ((a), ())", {"NULL|0|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(rows(c.sql), c.rows);
  }
}

TEST_P(EmbeddedGroupingTest, GroupsHavingFilterAndGroupingSets) {
  create();
  run("INSERT INTO t VALUES (1, 10, 'p', 100), (2, 20, 'q', 200), (1, 30, 'r', NULL), (NULL, 40, 's', 400), "
      "(2, NULL, NULL, 500), (NULL, 60, 'u', 600)");
  // What was written is read back the same after a disk store reopens.
  reopen();
  struct Case {
    const char* sql;
    Rows rows;
  };
  const Case cases[] = {
      // NULL keys form one group, sorted last
      {"SELECT a, count(*), sum(x), min(s) FROM t GROUP BY a ORDER BY a",
       {"1|2|100|p", "2|2|700|q", "NULL|2|1000|s"}},
      {"SELECT a, sum(x) FROM t GROUP BY a HAVING sum(x) > 500 ORDER BY a", {"2|700", "NULL|1000"}},
      // a FILTER that is NULL (b is NULL) skips that row for its call only
      {"SELECT count(*) FILTER (WHERE b > 0), count(*), sum(x) FILTER (WHERE a = 2) FROM t", {"5|6|700"}},
      {"SELECT count(DISTINCT a), count(a) FROM t", {"2|4"}},
      {"SELECT a, count(*), GROUPING(a) FROM t GROUP BY GROUPING SETS ((a), ()) ORDER BY GROUPING(a), a",
       {"1|2|0", "2|2|0", "NULL|2|0", "NULL|6|1"}},
      {"SELECT a, b, count(*) AS n FROM t WHERE a IS NOT NULL GROUP BY ROLLUP (a, b) ORDER BY a, b, n",
       {"1|10|1", "1|30|1", "1|NULL|2", "2|20|1", "2|NULL|1", "2|NULL|2", "NULL|NULL|4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(rows(c.sql), c.rows);
  }
}

TEST_P(EmbeddedGroupingTest, AggregateErrorsFailTheScript) {
  create();
  run("INSERT INTO t VALUES (1, 0, 'p', 9223372036854775807), (1, 0, 'q', 1)");
  EXPECT_EQ(error_of("SELECT sum(x) FROM t"), "error[QUIVEL-E999]: evaluation error: integer overflow");
  EXPECT_EQ(error_of("SELECT a, sum(a / b) FROM t GROUP BY a"), "error[QUIVEL-E999]: evaluation error: division by zero");
}

// Enough rows for several workers: the results are the single-threaded
// ones, and now() reads one moment on every worker.
TEST_P(EmbeddedGroupingTest, LargeAggregationOnEveryProcessor) {
  constexpr int kRows = 200'000;
  create();
  insert_counted(0, kRows);
  std::atomic<std::size_t> workers{0};
  quivel_sql::aggregate::ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t, std::size_t, std::size_t) { ++workers; };
  quivel_sql::aggregate::set_parallel_aggregate_hooks(hooks);
  const Rows plain = rows("SELECT min(now()) = max(now()), count(*), sum(x) FROM t");
  const Rows grouped = rows("SELECT a, count(*), sum(x), max(b) FROM t GROUP BY a ORDER BY a");
  quivel_sql::aggregate::set_parallel_aggregate_hooks({});

  EXPECT_EQ(plain, (Rows{"true|200000|" + std::to_string(std::int64_t{kRows} * (kRows - 1) / 2)}));
  ASSERT_EQ(grouped.size(), 1000u);
  // Key 7 holds x = 7, 1007, ..., 199007: 200 rows.
  EXPECT_EQ(grouped[7], "7|200|" + std::to_string(200 * 7 + 1000 * (199 * 200 / 2)) + "|6");
  const auto processors = quivel_sql::aggregate::usable_processors();
  ASSERT_TRUE(processors.has_value());
  EXPECT_EQ(workers.load(), *processors >= 2 ? 2 * *processors : 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, EmbeddedGroupingTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
