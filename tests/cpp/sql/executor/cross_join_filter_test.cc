// A WHERE over a FROM list against the same query written with JOIN ... ON
// and against the plain road over the whole product (the road turned off):
// rows, their order and errors must all be the same.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sql/executor/query/cross_join_filter.h"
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
    table("f", columns, rows(5, 4));
    table("g", columns, rows(4, 5));
  }

  // The comma form on its own road, joined out of order wherever it can
  // be, and on the plain one; all must agree.
  Outcome both_roads(const std::string& sql) {
    const Outcome fast = run(sql);
    set_cross_join_road(CrossJoinRoad::kAlwaysReordered);
    const Outcome reordered = run(sql);
    set_cross_join_road(CrossJoinRoad::kPlain);
    const Outcome plain = run(sql);
    set_cross_join_road(CrossJoinRoad::kFiltered);
    EXPECT_EQ(fast, plain) << sql;
    EXPECT_EQ(reordered, plain) << sql;
    return fast;
  }

  void TearDown() override { set_cross_join_road(CrossJoinRoad::kFiltered); }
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
      // Text keys, three items joined on them.
      {"SELECT a.x, b.x, c.x FROM a, b, c WHERE a.s = b.s AND c.s = b.s AND a.x > 5",
       "SELECT a.x, b.x, c.x FROM a JOIN b ON a.s = b.s JOIN c ON c.s = b.s WHERE a.x > 5"},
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

// A conjunct that may fail moves only when it fails nowhere among the rows
// of the item it reads; where it fails, the product decides whether the
// statement fails, and with which error.
TEST_P(CrossJoinFilterTest, ErrorsStay) {
  struct Case {
    std::string sql;
    std::string error;  // empty: rows
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM a, b WHERE a.k = b.k AND 10 / a.x > 1", "division by zero"},
      // The product is empty: nothing is evaluated.
      {"SELECT * FROM a, e WHERE a.k = e.k AND 10 / a.x > 1", ""},
      {"SELECT * FROM e, a WHERE 10 / a.x > 1", ""},
      // Conjuncts over several items that can fail keep the plain road.
      {"SELECT * FROM a, b WHERE CAST(a.s AS INTEGER) = b.k", "cannot cast"},
      {"SELECT a.x, b.x FROM a, b WHERE a.k = b.k AND 10 / (a.x - b.x) > 1", "division by zero"},
      // AND evaluates both its sides: a conjunct false before the failing
      // one does not keep the failure away; CASE does.
      {"SELECT a.x, b.x FROM a, b WHERE a.x > 0 AND 10 / a.x > 1 AND a.k = b.k", "division by zero"},
      {"SELECT a.x, b.x FROM a, b WHERE CASE WHEN a.x > 0 THEN 10 / a.x ELSE 0 END > 1 AND a.k = b.k", ""},
      // A failure in a conjunct that reads no column, and in a subquery
      // that runs once.
      {"SELECT a.x, b.x FROM a, b WHERE a.k = b.k AND 1 / 0 > 1", "division by zero"},
      {"SELECT a.x, b.x FROM a, b WHERE a.k = b.k AND a.x IN (SELECT 10 / x FROM c)", "division by zero"},
      {"SELECT a.x, b.x FROM a, b WHERE a.k = b.k AND a.x > (SELECT x FROM c)", "returned multiple rows"},
      {"SELECT a.x, e.x FROM a, e WHERE a.x > (SELECT x FROM c)", ""},
  };
  for (const auto& c : cases) {
    const Outcome o = both_roads(c.sql);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "") << c.sql;
    } else {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << c.sql << ": " << o;
    }
  }
}

// Generated WHERE clauses over three to six items in any order, with
// conjuncts of every shape, some of which fail on some rows: the road
// against the plain one, and enough of them with rows to mean something.
TEST_P(CrossJoinFilterTest, GeneratedQueriesAgree) {
  std::mt19937 rng(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::pair<std::string, int>> tables = {{"a", 9}, {"b", 8}, {"c", 7}, {"f", 5}, {"g", 4}};
  const std::vector<std::string> local = {
      "{t}.x = {c}", "{t}.x > {c}", "{t}.k IS NULL", "{t}.k IS NOT NULL", "{t}.x IN ({c}, {d})",
      "{t}.x NOT IN ({c}, {d})", "{t}.s LIKE 'p%'", "{t}.s NOT LIKE '%r'", "abs({t}.x - {c}) < 2",
      "CASE WHEN {t}.x > {c} THEN {t}.k ELSE {t}.x END = {d}", "{t}.x IN (SELECT x FROM a WHERE k = {c})",
      "{t}.x <= (SELECT max(x) FROM b)", "10 / {t}.x > 1", "10 / ({t}.x + 1) >= 1", "length({t}.s) = 1",
      "coalesce({t}.k, {c}) <> {d}", "{t}.d BETWEEN {c} AND {d}", "EXISTS (SELECT 1 FROM c WHERE c.x = {c})"};
  const std::vector<std::string> across = {"{t}.k = {u}.k", "{t}.x = {u}.x", "{t}.d = {u}.k", "{t}.x < {u}.x",
                                           "({t}.s = 'p' OR {u}.s = 'q')", "{t}.k = {u}.x",
                                           "{t}.s = {u}.s"};
  const auto fill = [&](std::string text, const std::string& t, const std::string& u) {
    const std::pair<std::string, std::string> slots[] = {
        {"{t}", t}, {"{u}", u}, {"{c}", std::to_string(pick(9))}, {"{d}", std::to_string(pick(9))}};
    for (const auto& [slot, value] : slots) {
      for (std::size_t at = text.find(slot); at != std::string::npos; at = text.find(slot)) {
        text.replace(at, slot.size(), value);
      }
    }
    return text;
  };
  int with_rows = 0;
  int failed = 0;
  for (int q = 0; q < 160; ++q) {
    const std::size_t count = 3 + pick(4);
    std::vector<std::string> names;
    std::string from;
    // Small tables for long lists, so that the plain road's product stays
    // within about 20,000 rows.
    const double largest = std::pow(20000.0, 1.0 / static_cast<double>(count));
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t t = pick(tables.size());
      while (t + 1 < tables.size() && tables[t].second > largest) ++t;
      names.push_back("t" + std::to_string(i));
      from += (i == 0 ? "" : ", ") + tables[t].first + " AS " + names.back();
    }
    std::vector<std::string> conjuncts;
    // A chain of equalities in a shuffled FROM order, then extra shapes.
    std::vector<std::size_t> chain(count);
    for (std::size_t i = 0; i < count; ++i) chain[i] = i;
    std::ranges::shuffle(chain, rng);
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (pick(5) != 0) conjuncts.push_back(fill(across[pick(3)], names[chain[i]], names[chain[i + 1]]));
    }
    for (std::size_t extra = pick(4); extra > 0; --extra) {
      const std::string& t = names[pick(count)];
      if (pick(4) == 0) {
        conjuncts.push_back(fill(across[pick(across.size())], t, names[pick(count)]));
      } else {
        conjuncts.push_back(fill(local[pick(local.size())], t, t));
      }
    }
    if (conjuncts.empty()) conjuncts.push_back(names[0] + ".x = 1");
    std::ranges::shuffle(conjuncts, rng);
    std::string where;
    for (const auto& c : conjuncts) where += (where.empty() ? "" : " AND ") + c;
    // Aggregates read only some columns of the joined rows, some of them in
    // the rows' order.
    const std::string& t = names[pick(count)];
    const std::string& u = names[pick(count)];
    const std::vector<std::string> selects = {
        "*", "*", "*", "count(*)", "count(*), sum(" + t + ".x)",
        t + ".k, count(*), max(" + u + ".s) FROM_GROUP",
        "count(DISTINCT " + t + ".x), avg(" + u + ".d) FILTER (WHERE " + u + ".k > 0)",
        "string_agg(" + t + ".s, ',' ORDER BY " + u + ".x), min(" + u + ".k)",
        "string_agg(" + t + ".s, ',')", u + ".s, sum(" + t + ".d) FROM_GROUP HAVING count(*) > 1"};
    std::string select = selects[pick(selects.size())];
    std::string group;
    if (const auto at = select.find(" FROM_GROUP"); at != std::string::npos) {
      group = " GROUP BY " + select.substr(0, select.find(',')) + select.substr(at + 11);
      select = select.substr(0, at);
    }
    const Outcome o = both_roads("SELECT " + select + " FROM " + from + " WHERE " + where + group);
    if (!o.error.empty()) {
      ++failed;
    } else if (!o.rows.empty() && select == "*") {
      ++with_rows;
    }
  }
  EXPECT_GT(with_rows, 15);
  EXPECT_GT(failed, 3);
}

// A chain of equalities written out of order is joined along the chain;
// its rows come out in the product's order, under ORDER BY or without.
TEST_P(CrossJoinFilterTest, ChainOutOfOrder) {
  for (const char* sql :
       {"SELECT * FROM c AS t3, a AS t1, f AS t4, b AS t2, g AS t5, c AS t6 WHERE t1.d = t2.k AND t2.d = t3.k AND "
        "t3.d = t4.k AND t4.k = t5.k AND t5.k = t6.k AND t1.x > 2",
        "SELECT t1.x, t6.s FROM c AS t6, f AS t4, a AS t1, g AS t5, b AS t2, c AS t3 WHERE t5.k = t6.k AND "
        "t1.k = t2.k AND t2.x = t3.x AND t3.k = t4.k AND t4.x = t5.x ORDER BY t6.s DESC"}) {
    const Outcome o = both_roads(sql);
    EXPECT_EQ(o.error, "") << sql;
    EXPECT_FALSE(o.rows.empty()) << sql;
  }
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
