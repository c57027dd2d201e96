// A WHERE over a FROM list against the same query written with JOIN ... ON
// and against the plain road over the whole product, which a conjunct
// holding a subquery keeps the filter on: rows, their order and errors
// must all be the same.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_fixture.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

class CrossJoinFilterTest : public QueryFixture {
 protected:
  void SetUp() override {
    // k: join keys with duplicates and NULLs; x: an integer; s: text; d: a
    // double key that meets integers by value.
    const auto rows = [](int n, int seed) {
      std::vector<std::vector<V>> out;
      for (int i = 0; i < n; ++i) {
        const int h = (i * 7 + seed * 3) % 11;
        out.push_back({h % 5 == 4 ? V{} : V::integer(h % 4), V::integer((i * 5 + seed) % 9),
                       V::text(std::string(1, static_cast<char>('p' + (i + seed) % 3))), V::float64(h % 3)});
      }
      return out;
    };
    const std::vector<std::pair<std::string, RT>> columns = {
        {"k", RT::Integer{}}, {"x", RT::Integer{}}, {"s", RT::Text{}}, {"d", RT::Double{}}};
    table("a", columns, rows(9, 1));
    table("b", columns, rows(8, 2));
    table("c", columns, rows(7, 3));
    table("e", columns);
  }

  // The comma form on its own road and on the plain one; both must agree.
  Outcome both_roads(const std::string& sql) {
    const Outcome fast = run(sql);
    const Outcome plain = run(sql + " AND (SELECT true)");
    EXPECT_EQ(fast, plain) << sql;
    return fast;
  }
};

TEST_P(CrossJoinFilterTest, AgreesWithJoinOn) {
  struct Case {
    std::string comma;
    std::string on;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM a, b WHERE a.k = b.k", "SELECT * FROM a JOIN b ON a.k = b.k WHERE true"},
      {"SELECT * FROM a, b WHERE b.k = a.k AND a.x > 2 AND b.s = 'q'",
       "SELECT * FROM a JOIN b ON b.k = a.k WHERE a.x > 2 AND b.s = 'q'"},
      {"SELECT a.x, b.x, c.x FROM a, b, c WHERE a.k = b.k AND c.x = b.x AND c.s <> 'p'",
       "SELECT a.x, b.x, c.x FROM a JOIN b ON a.k = b.k JOIN c ON c.x = b.x WHERE c.s <> 'p'"},
      // Keys between the first and the last item, a double against an
      // integer, and a second equality that only filters.
      {"SELECT a.x, b.x, c.x FROM a, b, c WHERE c.d = a.k AND a.x = b.x AND b.k = c.k",
       "SELECT a.x, b.x, c.x FROM a JOIN b ON a.x = b.x JOIN c ON c.d = a.k AND b.k = c.k WHERE true"},
      // No equality: a product filtered by comparisons, an OR across
      // items, NOT, BETWEEN and IS NULL.
      {"SELECT a.x, b.x FROM a, b WHERE a.x < b.x AND (a.s = 'p' OR b.s = 'r')",
       "SELECT a.x, b.x FROM a JOIN b ON a.x < b.x AND (a.s = 'p' OR b.s = 'r') WHERE true"},
      {"SELECT a.x, b.k FROM a, b WHERE NOT a.x BETWEEN 2 AND 6 AND b.k IS NULL",
       "SELECT a.x, b.k FROM a CROSS JOIN b WHERE NOT a.x BETWEEN 2 AND 6 AND b.k IS NULL"},
      {"SELECT * FROM a, b, c, a AS a2 WHERE a.k = 3 AND b.x = a.x AND c.k = b.k AND a2.x = c.x",
       "SELECT * FROM a JOIN b ON b.x = a.x JOIN c ON c.k = b.k JOIN a AS a2 ON a2.x = c.x WHERE a.k = 3"},
      // Constant conjuncts, an item with no row, and an item that no
      // conjunct reads.
      {"SELECT a.x, b.x FROM a, b WHERE 1 = 1 AND a.k = b.k",
       "SELECT a.x, b.x FROM a JOIN b ON a.k = b.k WHERE 1 = 1"},
      {"SELECT a.x, b.x FROM a, b WHERE 1 = 0 AND a.k = b.k", "SELECT a.x, b.x FROM a JOIN b ON a.k = b.k WHERE 1 = 0"},
      {"SELECT * FROM a, e WHERE a.k = e.k", "SELECT * FROM a JOIN e ON a.k = e.k WHERE true"},
      {"SELECT a.x, c.s FROM a, b, c WHERE a.k = c.k",
       "SELECT a.x, c.s FROM a CROSS JOIN b JOIN c ON a.k = c.k WHERE true"},
      // Under an aggregate and a FROM subquery.
      {"SELECT count(*), sum(b.x) FROM a, b, c WHERE a.k = b.k AND b.x = c.x",
       "SELECT count(*), sum(b.x) FROM a JOIN b ON a.k = b.k JOIN c ON b.x = c.x WHERE true"},
      {"SELECT q.x, b.x FROM (SELECT k, x FROM a WHERE x > 1) AS q, b WHERE q.k = b.k",
       "SELECT q.x, b.x FROM (SELECT k, x FROM a WHERE x > 1) AS q JOIN b ON q.k = b.k WHERE true"},
      // Outer joins and LATERAL items in the list keep the plain road.
      {"SELECT a.x, b.x, c.x FROM a LEFT JOIN b ON a.k = b.k, c WHERE c.x = a.x",
       "SELECT a.x, b.x, c.x FROM a LEFT JOIN b ON a.k = b.k JOIN c ON c.x = a.x WHERE true"},
      {"SELECT a.x, l.x FROM a, LATERAL (SELECT x FROM b WHERE b.k = a.k) AS l WHERE l.x > a.x",
       "SELECT a.x, l.x FROM a JOIN LATERAL (SELECT x FROM b WHERE b.k = a.k) AS l ON l.x > a.x WHERE true"},
  };
  for (const auto& c : cases) {
    const Outcome comma = both_roads(c.comma);
    EXPECT_TRUE(comma.error.empty()) << c.comma << ": " << comma.error;
    EXPECT_EQ(comma, run(c.on)) << c.comma;
  }
}

// A conjunct that may fail keeps the whole filter on the plain road, so it
// fails over the same product rows; one that cannot fail is safe to move.
TEST_P(CrossJoinFilterTest, ErrorsStay) {
  for (const char* sql : {"SELECT * FROM a, b WHERE a.k = b.k AND 10 / a.x > 1",
                          "SELECT * FROM a, e WHERE a.k = e.k AND 10 / a.x > 1",
                          "SELECT * FROM a, b WHERE CAST(a.s AS INTEGER) = b.k"}) {
    both_roads(sql);
  }
  EXPECT_FALSE(both_roads("SELECT * FROM a, b WHERE a.k = b.k AND 10 / a.x > 1").error.empty());
}

// A correlated subquery's FROM list reads the outer row: the plain road.
TEST_P(CrossJoinFilterTest, CorrelatedListsAgree) {
  EXPECT_EQ(run("SELECT a.x, (SELECT count(*) FROM b, c WHERE b.k = c.k AND b.x = a.x) FROM a"),
            run("SELECT a.x, (SELECT count(*) FROM b JOIN c ON b.k = c.k WHERE b.x = a.x) FROM a"));
}

INSTANTIATE_TEST_SUITE_P(Stores, CrossJoinFilterTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
