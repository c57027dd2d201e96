// Joins in queries. An aggregate straight over a join, whose last join
// fills only the columns the aggregate reads, against the same aggregate
// over the join run as a FROM subquery, whose rows are whole; and equality
// joins, whose left rows stream, against the same joins with a condition
// that is no single equality, which the nested loop runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "query_fixture.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

// Tables a, b and c of (k, n, s): 40, 30 and 20 rows, keys 0 to 4 with
// NULLs among them, and e of the same columns, empty.
class AggregateOverJoinTest : public QueryFixture {
 protected:
  void SetUp() override {
    const auto rows = [](int n, int seed) {
      std::vector<std::vector<V>> out;
      for (int i = 0; i < n; ++i) {
        const int h = (i * 7 + seed) % 13;
        out.push_back({h % 6 == 5 ? V{} : V::integer(h % 5), V::integer(i),
                       V::text("text of row " + std::to_string(i) + " past any inline buffer")});
      }
      return out;
    };
    const std::vector<std::pair<std::string, RT>> columns = {
        {"k", RT::Integer{}}, {"n", RT::Integer{}}, {"s", RT::Text{}}};
    table("a", columns, rows(40, 1));
    table("b", columns, rows(30, 2));
    table("c", columns, rows(20, 3));
    table("e", columns, {});
  }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(AggregateOverJoinTest, AgreesWithWholeRows) {
  struct Join {
    std::string from;
    std::string tables;  // the tables it joins, by their one-letter names
  };
  const std::vector<Join> joins = {
      {"a JOIN b ON a.k = b.k", "ab"},
      {"a LEFT JOIN b ON a.k = b.k", "ab"},
      {"a FULL JOIN b ON a.k = b.k AND a.n < b.n", "ab"},
      {"a JOIN b ON a.k = b.k JOIN c ON c.n = b.n", "abc"},
  };
  // Written over a.k, b.s, ...: the whole-row form reads a_k, b_s, ....
  const std::vector<std::string> queries = {
      "SELECT count(*) FROM {}",
      "SELECT count(*), sum(b.n), max(a.s) FROM {}",
      "SELECT a.k, count(b.s), min(b.s), string_agg(a.s, ',' ORDER BY a.n, b.n) FROM {} GROUP BY a.k "
      "HAVING count(a.s) > 0 ORDER BY a.k",
      "SELECT DISTINCT b.s FROM {} ORDER BY b.s",
      "SELECT count(*) FROM {} WHERE a.n > b.k",
  };
  for (const auto& join : joins) {
    std::string columns;
    for (const char t : join.tables) {
      for (const char* c : {"k", "n", "s"}) {
        if (!columns.empty()) columns += ", ";
        columns += std::string(1, t) + "." + c + " AS " + t + "_" + c;
      }
    }
    for (const auto& query : queries) {
      const std::string direct = replaced(query, "{}", join.from);
      std::string whole = replaced(replaced(query, "a.", "a_"), "b.", "b_");
      whole = replaced(whole, "{}", "(SELECT " + columns + " FROM " + join.from + ") AS q");
      const Outcome got = run(direct);
      EXPECT_TRUE(got.error.empty()) << direct << ": " << got.error;
      EXPECT_EQ(got.rows, run(whole).rows) << direct;
    }
  }
}

TEST_P(AggregateOverJoinTest, StreamedJoinsAgreeWithTheNestedLoop) {
  // `{}` is where the nested-loop form adds a test that holds.
  const std::vector<std::string> froms = {
      "a JOIN b ON a.k = b.k{}",
      "a LEFT JOIN b ON b.k = a.k{}",
      "a RIGHT JOIN b ON a.k = b.k{}",
      "a FULL JOIN b ON a.k = b.k{}",
      "a JOIN b ON a.k = b.k{} JOIN c ON c.n = b.n{}",
      "a LEFT JOIN b ON a.n = b.k{} FULL JOIN c ON c.k = b.n{}",
      "a FULL JOIN e ON a.k = e.k{}",
      "e RIGHT JOIN a ON a.k = e.k{}",
      "b JOIN (SELECT k, n, s FROM a WHERE n > 5) AS a ON a.k = b.k{}",
  };
  const std::vector<std::string> selects = {
      "SELECT * FROM {}",
      "SELECT * FROM {} LIMIT 7",
      "SELECT count(*), sum(a.n), max(a.s) FROM {}",
      "SELECT a.k, count(*), string_agg(a.s, ',') FROM {} GROUP BY a.k",
  };
  for (const auto& from : froms) {
    for (const auto& select : selects) {
      const std::string hashed = replaced(select, "{}", replaced(from, "{}", ""));
      const std::string looped = replaced(select, "{}", replaced(from, "{}", " AND 1 = 1"));
      const Outcome got = run(hashed);
      EXPECT_TRUE(got.error.empty()) << hashed << ": " << got.error;
      EXPECT_FALSE(got.rows.empty()) << hashed;
      EXPECT_EQ(got, run(looped)) << hashed;
    }
  }
}

// Over a left table of more rows than one thread folds, an aggregate whose
// result no order changes folds the join's rows chunk by chunk on workers
// of their own: its answers and its failures are the whole-row form's.
TEST_P(AggregateOverJoinTest, ExactAggregatesOverLargeJoinsAgreeWithWholeRows) {
  const std::vector<std::pair<std::string, RT>> columns = {{"k", RT::Integer{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}};
  std::vector<std::vector<V>> left;
  for (int i = 0; i < 70'000; ++i) {
    left.push_back({i % 11 == 0 ? V{} : V::integer((i * 31) % 600), V::bigint(i - 35'000),
                    V::text("l" + std::to_string(i % 97))});
  }
  std::vector<std::vector<V>> right;
  for (int i = 0; i < 900; ++i) {
    right.push_back({i % 13 == 0 ? V{} : V::integer(i % 450), V::bigint(std::int64_t{i} * 1'000'003),
                     i % 7 == 0 ? V{} : V::text("r" + std::to_string(i))});
  }
  const auto l = table("l", columns, left);
  const auto r = table("r", columns, right);
  std::atomic<std::size_t> workers = 0;
  aggregate::ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t, std::size_t, std::size_t) { ++workers; };
  aggregate::set_parallel_aggregate_hooks(hooks);
  // `select` reads l and r, the join's left and right tables under those
  // names, from `{}`; the whole-row form reads l_k, r_n, ... of the same
  // join.
  struct Case {
    std::string select;
    std::string left;
    std::string join;
    std::string right;
    bool parallel;
  };
  const auto from = [](const Case& c) {
    return c.left + " AS l " + c.join + " " + c.right + " AS r ON l.k = r.k";
  };
  const auto direct = [&](const Case& c) { return replaced(c.select, "{}", from(c)); };
  const auto whole_row = [&](const Case& c) {
    return replaced(replaced(replaced(c.select, "l.", "l_"), "r.", "r_"), "{}",
                    "(SELECT l.k AS l_k, l.n AS l_n, l.s AS l_s, r.k AS r_k, r.n AS r_n, r.s AS r_s FROM " + from(c) +
                        ") AS q");
  };
  const std::vector<Case> cases = {
      {"SELECT count(*), sum(r.n), min(r.n), max(l.n), count(r.s) FROM {}", "l", "JOIN", "r", true},
      {"SELECT count(*), sum(r.n), count(r.k), min(l.k) FROM {}", "l", "LEFT JOIN", "r", true},
      {"SELECT l.k, count(*), sum(l.n), max(r.k) FROM {} GROUP BY l.k HAVING count(*) > 10", "l", "JOIN", "r", true},
      {"SELECT count(*), max(r.n) FROM {}", "r", "JOIN", "l", false},
      {"SELECT count(*), sum(l.n) FROM {}", "l", "JOIN", "e", true},
      {"SELECT count(*), sum(l.n), count(r.k) FROM {}", "l", "LEFT JOIN", "e", true},
      // Not every order sums doubles alike, nor collects texts alike.
      {"SELECT count(*), sum(r.n * 0.5), max(r.s) FROM {}", "l", "JOIN", "r", false},
  };
  const bool threads = aggregate::usable_processors().value_or(1) >= 2;
  for (const Case& c : cases) {
    workers = 0;
    const Outcome got = run(direct(c));
    EXPECT_TRUE(got.error.empty()) << direct(c) << ": " << got.error;
    EXPECT_EQ(got.rows, run(whole_row(c)).rows) << direct(c);
    if (c.parallel && threads) {
      EXPECT_GE(workers.load(), 2u) << direct(c);
    }
  }
  // A damaged row fails both forms alike, on either side.
  put_raw(KeyEncoder::row_key(l.table_id, 50'000), "\x01");
  for (const Case& c : {cases[0], cases[1], cases[3]}) {
    const Outcome got = run(direct(c));
    EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << direct(c) << ": " << got.error;
    EXPECT_EQ(got.error, run(whole_row(c)).error) << direct(c);
  }
  put_raw(KeyEncoder::row_key(r.table_id, 600), "\x01");
  const Outcome got = run(direct(cases[0]));
  EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << got.error;
  EXPECT_EQ(got.error, run(whole_row(cases[0])).error);
  aggregate::set_parallel_aggregate_hooks({});
}

// A right table of many blocks of stored rows, keyed on other threads
// while the blocks after them are read: the answers over keys that fill
// their range and keys that do not, with NULLs and repeats, and the first
// failure in row order, are the whole-row form's.
TEST_P(AggregateOverJoinTest, LargeRightTablesKeyedAsTheyAreReadAgreeWithWholeRows) {
  const std::vector<std::pair<std::string, RT>> columns = {
      {"k", RT::Integer{}}, {"d", RT::BigInt{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}};
  std::vector<std::vector<V>> left;
  for (int i = 0; i < 20'000; ++i) {
    left.push_back({i % 17 == 0 ? V{} : V::integer((i * 7919) % 45'000), V::bigint((i * 31) % 30'000),
                    V::bigint(i), V::text("l" + std::to_string(i % 89))});
  }
  std::vector<std::vector<V>> right;
  for (int i = 0; i < 30'000; ++i) {
    const auto k = static_cast<std::int32_t>(std::int64_t{i} * 104'729 % 40'000);
    right.push_back({i % 19 == 0 ? V{} : V::integer(k), V::bigint(i % 9 == 0 ? i / 2 : i),
                     V::bigint(std::int64_t{i} * 7), V::text("r" + std::to_string(i))});
  }
  table("l", columns, left);
  const auto r = table("r", columns, right);
  const std::vector<std::string> selects = {
      "SELECT count(*), sum(r.n), min(r.k), max(l.n) FROM l JOIN r ON l.k = r.k",
      "SELECT count(*), sum(r.n), count(r.s) FROM l LEFT JOIN r ON l.k = r.k",
      "SELECT count(*), sum(r.n), max(r.d) FROM l JOIN r ON l.d = r.d",
      "SELECT count(*), sum(r.n), count(r.d) FROM l LEFT JOIN r ON l.d = r.d",
  };
  const auto whole_row = [](const std::string& select) {
    const std::size_t from = select.find(" FROM ");
    std::string out = replaced(replaced(select.substr(0, from), "l.", "l_"), "r.", "r_");
    return out + " FROM (SELECT l.k AS l_k, l.d AS l_d, l.n AS l_n, r.k AS r_k, r.d AS r_d, r.n AS r_n, r.s AS r_s" +
           select.substr(from) + ") AS q";
  };
  for (const auto& select : selects) {
    const Outcome got = run(select);
    EXPECT_TRUE(got.error.empty()) << select << ": " << got.error;
    EXPECT_EQ(got.rows, run(whole_row(select)).rows) << select;
  }
  // Two damaged right rows in blocks far apart, of different damage: the
  // first in row order fails the query, whichever block is keyed first.
  put_raw(KeyEncoder::row_key(r.table_id, 25'000), "\x01");
  put_raw(KeyEncoder::row_key(r.table_id, 9'000), std::string("\x04\x00\x00\x02", 4));
  for (const auto& select : selects) {
    const Outcome got = run(select);
    EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << select << ": " << got.error;
    EXPECT_EQ(got.error, run(whole_row(select)).error) << select;
    EXPECT_EQ(got.error.find("column count"), std::string::npos) << select << ": " << got.error;
  }
}

constexpr int kStretchedRows = 100'000;

// Row i of l and of r: keys NULL now and then, r's number keys each held
// by two rows far apart and l's meeting some of them, r's texts one a row
// and l's meeting one of them each or none.
std::vector<V> left_row_of(int i) {
  return {i % 9 == 0 ? V{} : V::integer((i * 7919) % 60'000), V::bigint(std::int64_t{i} * 1'000'003 - 50'000'000'000),
          V::text("r" + std::to_string((i * 3) % 150'000))};
}
std::vector<V> right_row_of(int i) {
  return {i % 11 == 0 ? V{} : V::integer(i % 50'000), V::bigint(std::int64_t{i} * 7 - 420'000),
          V::text("r" + std::to_string(i))};
}

// Tables l and r of (k, n, s), rows 1 to kStretchedRows each: large enough
// that where scans step apart the workers read both sides themselves, a
// stretch of row ids each, the right one's stretches lined up into one
// join table. Every answer and failure is checked against one processor,
// where the calling thread reads every row of both.
class StretchedJoinAggregateTest : public QueryFixture {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, RT>> columns = {
        {"k", RT::Integer{}}, {"n", RT::BigInt{}}, {"s", RT::Text{}}};
    std::vector<std::vector<V>> left;
    std::vector<std::vector<V>> right;
    for (int i = 1; i <= kStretchedRows; ++i) {
      left.push_back(left_row_of(i));
      right.push_back(right_row_of(i));
    }
    l_ = table("l", columns, left);
    r_ = table("r", columns, right);
    w_ = table("w", {{"x", RT::Integer{}}});
    aggregate::ParallelAggregateHooks hooks;
    hooks.worker_started = [this](std::size_t, std::size_t, std::size_t) { ++workers_; };
    aggregate::set_parallel_aggregate_hooks(std::move(hooks));
  }
  void TearDown() override { aggregate::set_parallel_aggregate_hooks({}); }

  Outcome run_both(const std::string& sql) {
    const Outcome serial = on_one_processor([&] { return run(sql); });
    workers_ = 0;
    const Outcome spread = run(sql);
    EXPECT_EQ(spread, serial) << sql;
    // A failure of the right table's rows ends the query before any fold.
    if (spread.error.empty() && aggregate::usable_processors().value_or(1) >= 2) {
      EXPECT_GE(workers_.load(), 2u) << sql;
    }
    return spread;
  }

  catalog::TableMetadata l_;
  catalog::TableMetadata r_;
  catalog::TableMetadata w_;  // what a reading transaction writes
  std::atomic<std::size_t> workers_ = 0;
};

TEST_P(StretchedJoinAggregateTest, AnswersAsOnOneProcessor) {
  const std::vector<std::string> queries = {
      "SELECT count(*), sum(r.n), min(r.k), max(l.n), count(r.s) FROM l JOIN r ON l.k = r.k",
      "SELECT count(*), sum(r.n), count(r.k), min(l.k) FROM l LEFT JOIN r ON r.k = l.k",
      "SELECT count(*), sum(l.n), max(r.n) FROM l JOIN r ON l.s = r.s",
      "SELECT count(*), sum(r.n), count(r.s) FROM l LEFT JOIN r ON l.s = r.s",
      "SELECT r.k, count(*), sum(l.n) FROM l JOIN r ON l.k = r.k GROUP BY r.k HAVING count(*) > 2",
      "SELECT count(*), sum(r.n) FROM r AS l JOIN l AS r ON l.k = r.k",
  };
  for (const std::string& sql : queries) {
    const Outcome got = run_both(sql);
    EXPECT_TRUE(got.error.empty()) << sql << ": " << got.error;
  }
  // Every right row of a key is met, whichever stretches its rows lie in.
  const Outcome pairs = run_both("SELECT count(*) FROM l JOIN r ON l.k = r.k");
  std::vector<std::int64_t> rows_of_key(60'000, 0);
  for (int i = 1; i <= kStretchedRows; ++i) {
    const std::vector<V> row = right_row_of(i);
    if (const auto* k = row[0].get_if<V::Integer>()) ++rows_of_key[static_cast<std::size_t>(k->value)];
  }
  std::int64_t expected = 0;
  for (int i = 1; i <= kStretchedRows; ++i) {
    const std::vector<V> row = left_row_of(i);
    if (const auto* k = row[0].get_if<V::Integer>()) expected += rows_of_key[static_cast<std::size_t>(k->value)];
  }
  EXPECT_EQ(pairs.rows.at(0).at(0), V::bigint(expected));
}

// A fold that fails on one pair far past the first stretch, and damaged
// rows far into either side: the failure is the one the single reader
// meets first.
TEST_P(StretchedJoinAggregateTest, FailuresPastTheFirstStretchAreThoseOfOneProcessor) {
  // r.n is 0 in row 60,000 alone, whose key l rows meet.
  const std::string join = " FROM l JOIN r ON l.k = r.k";
  EXPECT_EQ(run_both("SELECT count(*), sum(10 / r.n)" + join).error, "evaluation error: division by zero");
  const std::vector<std::string> queries = {"SELECT count(*), sum(r.n)" + join,
                                            "SELECT count(*), count(r.s) FROM l LEFT JOIN r ON l.s = r.s"};
  put_raw(KeyEncoder::row_key(r_.table_id, 90'001), "\x01");
  put_raw(KeyEncoder::row_key(r_.table_id, 60'001), std::string("\x04\x00\x00\x02", 4));
  for (const std::string& sql : queries) {
    const Outcome got = run_both(sql);
    EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << sql << ": " << got.error;
  }
  for (const int i : {60'001, 90'001}) put_raw(KeyEncoder::row_key(r_.table_id, i), RowCodec::encode(right_row_of(i)));
  EXPECT_TRUE(run_both(queries[0]).error.empty());
  put_raw(KeyEncoder::row_key(l_.table_id, 80'001), "\x01");
  for (const std::string& sql : queries) {
    const Outcome got = run_both(sql);
    EXPECT_TRUE(got.error.starts_with("storage error: corrupted data")) << sql << ": " << got.error;
  }
}

// A transaction that aggregated the join and then writes conflicts at its
// commit with a commit since its start that changed any row of either
// table, the first, the last, and rows where stretches meet, as the single
// reader's transaction does.
TEST_P(StretchedJoinAggregateTest, AReadingTransactionConflictsAsWithOneReader) {
  const auto planned = plan("SELECT count(*), sum(r.n) FROM l JOIN r ON l.k = r.k");
  ASSERT_TRUE(planned) << planned.error();
  std::uint64_t written = 0;
  for (const bool right : {false, true}) {
    const catalog::TableMetadata& t = right ? r_ : l_;
    const auto conflicts = [&](std::uint64_t changed) {
      const int i = static_cast<int>(changed);
      return reader_conflicts(*planned, t, w_, changed, right ? right_row_of(i) : left_row_of(i), ++written);
    };
    for (const std::uint64_t changed : {1u, 2u, 16'384u, 16'668u, 33'334u, 50'000u, 83'335u, 100'000u}) {
      const bool serial = on_one_processor([&] { return conflicts(changed); });
      workers_ = 0;
      EXPECT_EQ(conflicts(changed), serial) << (right ? "r" : "l") << " row " << changed;
      EXPECT_TRUE(serial) << (right ? "r" : "l") << " row " << changed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StretchedJoinAggregateTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

INSTANTIATE_TEST_SUITE_P(Stores, AggregateOverJoinTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
