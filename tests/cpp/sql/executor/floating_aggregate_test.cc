// Floating sums and averages grouped straight over a row table, bit for
// bit. A floating sum rounds as its parts are added, so its value is that
// of the chunks the aggregation over the rows read beforehand cuts them
// into for the usable processors, each summed in row order and the sums
// added in chunk order. Every road the grouping may take (the rows
// gathered into typed columns, folded as read, read on the workers first,
// read on the calling thread first) must give exactly those bits, and so
// must a plain serial fold of the same chunks written out here, over
// values of every magnitude and both signs, zeros of both signs, NaNs,
// infinities and NULLs, in many groups and in few.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query_fixture.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/scan_aggregate.h"
#include "sql/storage/key.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

constexpr int kRows = 100'000;
constexpr int kManyGroups = 4'999;

// Row i's d: mostly within a few powers of two of 1, one in five anywhere
// from 1e-300 to 1e300, both signs; zeros of both signs; NULL one row in
// thirteen; NaN, infinities of both signs and their sum in groups k of
// 4990 and above alone.
V value_of(int i, std::mt19937_64& random) {
  if (i % 13 == 0) return V{};
  const int k = i % kManyGroups;
  if (k >= 4'990 && i % 7 == 0) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    switch (k) {
      case 4'990: return V::float64(std::numeric_limits<double>::quiet_NaN());
      case 4'991: return V::float64(inf);
      case 4'992: return V::float64(-inf);
      case 4'993: return V::float64(i % 2 == 0 ? inf : -inf);
      default: break;
    }
  }
  if (i % 101 == 0) return V::float64(i % 2 == 0 ? 0.0 : -0.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double x = unit(random);
  if (random() % 5 == 0) return V::float64(x * std::pow(10.0, static_cast<int>(random() % 601) - 300));
  return V::float64(std::ldexp(x, static_cast<int>(random() % 21) - 10));
}

// A value as a text that tells every double apart by its bits, but for
// NaNs: which NaN an addition of two gives back, or of infinities of both
// signs, is the compiler's choice of operand order, not the fold's.
std::string bits_text(const V& v) {
  if (const auto* d = v.get_if<V::Double>()) {
    if (std::isnan(d->value)) return "double NaN";
    return "double " + std::to_string(std::bit_cast<std::uint64_t>(d->value));
  }
  return v.debug_text();
}

std::vector<std::vector<std::string>> bits_of(const Outcome& o) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : o.rows) {
    std::vector<std::string>& texts = out.emplace_back();
    for (const V& v : row) texts.push_back(bits_text(v));
  }
  return out;
}

// One stored row of table f: its key columns and d.
struct Stored {
  int k;
  int m;
  std::optional<double> d;
};

// A group's sum and average state as the chunks leave it: the sum NULL
// until a chunk with a value adds its sum, the average's sum a chunk's
// sum or 0.0 for a chunk where the group has no value.
struct Expected {
  std::int64_t rows = 0;
  std::int64_t values = 0;
  std::optional<double> sum;
  std::optional<double> average_sum;
};

class FloatingAggregateTest : public QueryFixture {
 protected:
  void SetUp() override {
    std::mt19937_64 random(20'270'103);
    std::vector<std::vector<V>> rows;
    for (int i = 1; i <= kRows; ++i) rows.push_back({V::integer(i % kManyGroups), V::integer(i % 3), value_of(i, random)});
    f_ = table("f", {{"k", RT::Integer{}}, {"m", RT::Integer{}}, {"d", RT::Double{}}}, rows);
    // Holes in the ids, so that the chunks are not spans of equal ids.
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    std::vector<bool> deleted(kRows + 1, false);
    for (int id = 40'001; id <= 52'000; id += 3) {
      ASSERT_TRUE(kv.del(KeyEncoder::row_key(f_.table_id, static_cast<std::uint64_t>(id))));
      deleted[id] = true;
    }
    ASSERT_TRUE(kv.commit_self());
    for (int i = 1; i <= kRows; ++i) {
      if (deleted[i]) continue;
      const auto* d = rows[i - 1][2].get_if<V::Double>();
      stored_.push_back({i % kManyGroups, i % 3, d ? std::optional<double>(d->value) : std::nullopt});
    }
  }
  void TearDown() override { set_table_aggregate_road(TableAggregateRoad::Typed); }

  // SELECT key, count(*), count(d), sum(d), avg(d) FROM f [WHERE keep]
  // [GROUP BY key], folded here over the chunks of the stored rows for
  // the usable processors: the rows as the query must give them.
  std::vector<std::vector<std::string>> folded_here(int Stored::*key, bool (*keep)(const Stored&)) const {
    const std::size_t total = stored_.size();
    const std::size_t n = aggregate::chunk_count(total, aggregate::usable_processors().value_or(1));
    std::vector<int> order;  // the groups as the rows first meet them
    std::map<int, Expected> merged;
    for (std::size_t c = 0; c < n; ++c) {
      std::map<int, Expected> chunk;
      for (std::size_t r = aggregate::chunk_start(c, n, total); r < aggregate::chunk_start(c + 1, n, total); ++r) {
        const Stored& row = stored_[r];
        if (!keep(row)) continue;
        const int g = key == nullptr ? 0 : row.*key;
        Expected& e = chunk[g];
        if (!merged.contains(g) && e.rows == 0) order.push_back(g);
        ++e.rows;
        if (!row.d) continue;
        ++e.values;
        e.sum = e.sum ? *e.sum + *row.d : *row.d;
      }
      for (const auto& [g, part] : chunk) {
        Expected& e = merged[g];
        e.rows += part.rows;
        e.values += part.values;
        if (part.sum) e.sum = e.sum ? *e.sum + *part.sum : *part.sum;
        const double average_part = part.sum.value_or(0.0);
        e.average_sum = e.average_sum ? *e.average_sum + average_part : average_part;
      }
    }
    std::vector<std::vector<std::string>> out;
    for (const int g : order) {
      const Expected& e = merged.at(g);
      std::vector<std::string>& row = out.emplace_back();
      if (key != nullptr) row.push_back(bits_text(V::integer(g)));
      row.push_back(bits_text(V::bigint(e.rows)));
      row.push_back(bits_text(V::bigint(e.values)));
      row.push_back(bits_text(e.sum ? V::float64(*e.sum) : V{}));
      row.push_back(bits_text(e.values == 0 ? V{} : V::float64(*e.average_sum / static_cast<double>(e.values))));
    }
    return out;
  }

  catalog::TableMetadata f_;
  std::vector<Stored> stored_;  // in id order
};

TEST_P(FloatingAggregateTest, EveryRoadSumsTheChunksOfTheRowsReadFirstBitForBit) {
  struct Case {
    std::string sql;
    int Stored::*key;
    bool (*keep)(const Stored&);
  };
  const std::vector<Case> cases = {
      {"SELECT k, count(*), count(d), sum(d), avg(d) FROM f GROUP BY k", &Stored::k,
       [](const Stored&) { return true; }},
      {"SELECT m, count(*), count(d), sum(d), avg(d) FROM f GROUP BY m", &Stored::m,
       [](const Stored&) { return true; }},
      {"SELECT count(*), count(d), sum(d), avg(d) FROM f", nullptr, [](const Stored&) { return true; }},
      {"SELECT m, count(*), count(d), sum(d), avg(d) FROM f WHERE k < 4990 GROUP BY m", &Stored::m,
       [](const Stored& r) { return r.k < 4'990; }},
      {"SELECT k, count(*), count(d), sum(d), avg(d) FROM f WHERE m = 1 GROUP BY k", &Stored::k,
       [](const Stored& r) { return r.m == 1; }},
  };
  const int usable = static_cast<int>(aggregate::usable_processors().value_or(1));
  for (const int processors : std::set<int>{1, std::min(2, usable), std::min(3, usable), usable}) {
    const quivel_testing::FirstProcessors on(processors);
    for (const Case& c : cases) {
      const auto expected = folded_here(c.key, c.keep);
      ASSERT_FALSE(expected.empty()) << c.sql;
      for (const auto& [road, name] : {std::pair{TableAggregateRoad::ReadOnCaller, "read on the caller"},
                                       std::pair{TableAggregateRoad::ReadOnWorkers, "read on the workers"},
                                       std::pair{TableAggregateRoad::Stretches, "stretches"},
                                       std::pair{TableAggregateRoad::Typed, "typed"}}) {
        set_table_aggregate_road(road);
        const std::uint64_t typed = typed_table_aggregates();
        const Outcome got = run(c.sql);
        ASSERT_TRUE(got.error.empty()) << c.sql << ": " << got.error;
        EXPECT_EQ(bits_of(got), expected) << c.sql << " on " << processors << " processors, road " << name;
        if (road == TableAggregateRoad::Typed && processors >= 2) {
          // The typed road answered it, borrowing a transaction and on its
          // own.
          EXPECT_EQ(typed_table_aggregates() - typed, 2u) << c.sql;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, FloatingAggregateTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::query
