// ORDER BY ... LIMIT ... OFFSET through the bounded heap against the whole
// sort: under a memory limit the builder sorts everything and cuts the
// sorted rows, so the same plan run with and without a limit compares the
// two roads row for row, ties, NULLs and errors included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_fixture.h"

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

INSTANTIATE_TEST_SUITE_P(Stores, TopNTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
