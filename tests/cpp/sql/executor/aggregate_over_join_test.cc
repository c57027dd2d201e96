// Joins in queries. An aggregate straight over a join, whose last join
// fills only the columns the aggregate reads, against the same aggregate
// over the join run as a FROM subquery, whose rows are whole; and equality
// joins, whose left rows stream, against the same joins with a condition
// that is no single equality, which the nested loop runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_fixture.h"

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

INSTANTIATE_TEST_SUITE_P(Stores, AggregateOverJoinTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
