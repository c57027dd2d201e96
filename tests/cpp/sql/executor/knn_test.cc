#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query_fixture.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/knn/execute.h"
#include "sql/executor/knn/heap_entry.h"
#include "sql/executor/knn/score.h"
#include "sql/storage/key.h"

namespace quivel_sql::knn {
namespace {

using namespace query::testing;
using vector_ops::VectorMetric;

V vec(std::vector<float> v) { return V::Vector{std::move(v)}; }

// v(id INT, e VECTOR(3)) of the given rows.
std::vector<std::vector<V>> id_vector_rows(const std::vector<std::pair<int, V>>& rows) {
  std::vector<std::vector<V>> out;
  for (const auto& [id, e] : rows) out.push_back({V::integer(id), e});
  return out;
}

std::vector<int> first_column_ints(const Outcome& o) {
  std::vector<int> out;
  for (const auto& row : o.rows) {
    const auto* i = row.at(0).get_if<V::Integer>();
    out.push_back(i == nullptr ? -1 : i->value);
  }
  return out;
}

class KnnExactTest : public QueryFixture {
 protected:
  // (1,[1,0,0]), (2,[2,0,0]), (3,[0,5,0]), (4,[3,0,0]) and any extra rows.
  catalog::TableMetadata example(std::vector<std::pair<int, V>> extra = {}) {
    std::vector<std::pair<int, V>> rows = {
        {1, vec({1, 0, 0})}, {2, vec({2, 0, 0})}, {3, vec({0, 5, 0})}, {4, vec({3, 0, 0})}};
    rows.insert(rows.end(), extra.begin(), extra.end());
    return table("v", {{"id", RT::Integer{}}, {"e", RT::Vector{3, VectorMetric::L2}}}, id_vector_rows(rows));
  }

  // The access path EXPLAIN names for a plan, over the view that the
  // query's own transaction plans and runs with.
  std::optional<std::string> explained(const LogicalPlan& plan) {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    BorrowedSqlTransaction scope(kv);
    BorrowedSqlTxn txn = scope.txn(false);
    auto path = explain_knn_path(txn, view_, plan);
    EXPECT_TRUE(path.has_value()) << path.error().message();
    return path.value_or(std::nullopt);
  }

  // w(id, e VECTOR(dims), g) with ids 1, 2, ... and g = id % 3.
  void fill_w(std::uint32_t dims, const std::vector<std::vector<float>>& vectors) {
    std::vector<std::vector<V>> rows;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const int id = static_cast<int>(i) + 1;
      rows.push_back({V::integer(id), vec(vectors[i]), V::integer(id % 3)});
    }
    table("w", {{"id", RT::Integer{}}, {"e", RT::Vector{dims, VectorMetric::Cosine}}, {"g", RT::Integer{}}}, rows);
  }

  // Every recognised query over w by `query` returns what the pipeline
  // returns once a second ORDER BY key, id, takes it off the path.
  void expect_agreement_with_pipeline(const std::string& query, const std::vector<int>& ks) {
    const std::vector<std::string> keys = {
        "vector_distance(e, " + query + ", 'l2')",     "vector_similarity(e, " + query + ", 'l2') DESC",
        "vector_distance(e, " + query + ", 'cosine')", "vector_similarity(e, " + query + ", 'cosine') DESC",
        "vector_distance(e, " + query + ", 'inner')",  "vector_similarity(e, " + query + ", 'inner') DESC",
    };
    const std::vector<std::string> wheres = {"", " WHERE g = 1", " WHERE id > 250 OR g = 2", " WHERE id < 0"};
    for (const auto& key : keys) {
      for (const auto& where : wheres) {
        for (int k : ks) {
          const std::string head =
              "SELECT id, g, vector_distance(e, " + query + ", 'l2') AS d FROM w" + where + " ORDER BY " + key;
          const std::string limit = " LIMIT " + std::to_string(k);
          SCOPED_TRACE(head + limit);
          auto fast = plan(head + limit);
          ASSERT_TRUE(fast) << fast.error();
          ASSERT_TRUE(extract_knn_context(*fast));
          auto slow = plan(head + ", id" + limit);
          ASSERT_TRUE(slow) << slow.error();
          ASSERT_FALSE(extract_knn_context(*slow));
          const Outcome got = run_plan(*fast);
          ASSERT_EQ(got.error, "");
          EXPECT_EQ(got, run_plan(*slow));
        }
      }
    }
  }
};

// Only Limit over Sort over an optional Filter over Scan, one ascending
// distance or one descending similarity key and no offset past 0 takes the
// path. A NULL vector tells the two roads apart by their errors: the path
// refuses the value, the pipeline's distance function its argument.
TEST_P(KnnExactTest, RecognisesOnlyTheNearestFirstShape) {
  example();
  table("n", {{"id", RT::Integer{}}, {"e", RT::Vector{3, VectorMetric::L2}}},
        id_vector_rows({{1, vec({1, 0, 0})}, {2, V{}}}));
  struct Case {
    std::string rest;  // after SELECT id FROM the table
    bool recognised;
    std::vector<int> ids;
  };
  const std::string d = "vector_distance(e, [1, 0, 0], 'l2')";
  const std::string s = "vector_similarity(e, [1, 0, 0], 'l2')";
  const std::vector<Case> cases = {
      {" ORDER BY " + d + " LIMIT 3", true, {1, 2, 4}},
      {" ORDER BY " + d + " ASC LIMIT 3", true, {1, 2, 4}},
      {" ORDER BY " + s + " DESC LIMIT 3", true, {1, 2, 4}},
      {" ORDER BY vector_distance(e, [1, 0, 0], 'L2') LIMIT 3", true, {1, 2, 4}},
      {" ORDER BY " + d + " LIMIT 3 OFFSET 0", true, {1, 2, 4}},
      {" WHERE id <> 1 ORDER BY " + d + " LIMIT 3", true, {2, 4, 3}},
      {" ORDER BY " + d + " DESC LIMIT 3", false, {3, 4, 2}},
      {" ORDER BY " + s + " LIMIT 3", false, {3, 4, 2}},
      {" ORDER BY " + s + " ASC LIMIT 3", false, {3, 4, 2}},
      {" ORDER BY " + d + " LIMIT 3 OFFSET 1", false, {2, 4, 3}},
      {" ORDER BY " + d + ", id LIMIT 3", false, {1, 2, 4}},
      {" ORDER BY " + d + " NULLS FIRST LIMIT 3", false, {1, 2, 4}},
      {" ORDER BY " + d, false, {1, 2, 4, 3}},
  };
  auto over = [](std::string_view t, const std::string& rest) { return "SELECT id FROM " + std::string(t) + rest; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto planned = plan(over("v", c.rest));
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(extract_knn_context(*planned).has_value(), c.recognised);
    EXPECT_EQ(explained(*planned), c.recognised ? std::optional<std::string>("ExactKnnScan") : std::nullopt);
    const Outcome o = run_plan(*planned);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(first_column_ints(o), c.ids);
    EXPECT_EQ(run(over("n", c.rest)).error,
              c.recognised ? "evaluation error: type mismatch: expected VECTOR, got Null"
                           : "evaluation error: vector error: type mismatch: first argument must be VECTOR column");
  }
}

TEST_P(KnnExactTest, ContextCarriesTheScanProjectionAndFilter) {
  example();
  auto planned =
      plan("SELECT id, e FROM v WHERE id > 1 ORDER BY vector_similarity(e, [0.5, 0, 0], 'inner') DESC LIMIT 7");
  ASSERT_TRUE(planned) << planned.error();
  const auto knn = extract_knn_context(*planned);
  ASSERT_TRUE(knn);
  EXPECT_EQ(knn->pattern.table_name, "v");
  EXPECT_EQ(knn->pattern.column_name, "e");
  EXPECT_EQ(knn->pattern.query_vector, (std::vector<float>{0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(knn->pattern.k, 7u);
  EXPECT_TRUE(knn->pattern.is_similarity);
  EXPECT_TRUE(knn->pattern.descending);
  EXPECT_EQ(knn->pattern.metric, VectorMetric::Inner);
  EXPECT_TRUE(knn->filter.has_value());
  const auto* columns = std::get_if<projection::Columns>(&knn->projection);
  ASSERT_NE(columns, nullptr);
  EXPECT_EQ(columns->columns.size(), 2u);
}

TEST_P(KnnExactTest, NearestRowsByDistanceAndSimilarity) {
  example();
  struct Case {
    std::string order;
    std::string limit;
    std::vector<int> ids;
  };
  const std::vector<Case> cases = {
      {"vector_distance(e, [1, 0, 0], 'l2')", "LIMIT 3", {1, 2, 4}},
      {"vector_similarity(e, [1, 0, 0], 'l2') DESC", "LIMIT 3", {1, 2, 4}},
      {"vector_distance(e, [1, 0, 0], 'l2')", "LIMIT 1", {1}},
      {"vector_distance(e, [1, 0, 0], 'l2')", "LIMIT 10", {1, 2, 4, 3}},
      {"vector_distance(e, [0, 1, 0], 'cosine')", "LIMIT 1", {3}},
      {"vector_similarity(e, [0, 1, 0], 'cosine') DESC", "LIMIT 1", {3}},
      {"vector_distance(e, [-1, 0, 0], 'cosine')", "LIMIT 1", {3}},
      // The largest dot product first, whichever way it is asked for.
      {"vector_similarity(e, [1, 0, 0], 'inner') DESC", "LIMIT 3", {4, 2, 1}},
      {"vector_distance(e, [1, 0, 0], 'inner')", "LIMIT 3", {4, 2, 1}},
  };
  for (const auto& c : cases) {
    const std::string sql = "SELECT id FROM v ORDER BY " + c.order + " " + c.limit;
    SCOPED_TRACE(sql);
    const Outcome o = run(sql);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.columns, std::vector<std::string>{"id"});
    EXPECT_EQ(first_column_ints(o), c.ids);
  }
  // The SELECT list is applied to the rows found, expressions included.
  const Outcome projected =
      run("SELECT e, id * 10 AS tenfold FROM v WHERE id > 1 ORDER BY vector_distance(e, [1, 0, 0], 'l2') LIMIT 2");
  ASSERT_EQ(projected.error, "");
  EXPECT_EQ(projected, (Outcome{{"e", "tenfold"},
                                {{vec({2, 0, 0}), V::integer(20)}, {vec({3, 0, 0}), V::integer(40)}},
                                ""}));
  const Outcome star = run("SELECT * FROM v ORDER BY vector_distance(e, [0, 5, 0], 'l2') LIMIT 1");
  EXPECT_EQ(star, (Outcome{{"id", "e"}, {{V::integer(3), vec({0, 5, 0})}}, ""}));
}

// LIMIT 0 is answered with the columns before any row is read: the first
// row is damaged, and LIMIT 1 reaches it.
TEST_P(KnnExactTest, LimitZeroReadsNoRow) {
  const auto t = example();
  put_raw(KeyEncoder::row_key(t.table_id, 1), "\x01");
  EXPECT_EQ(run("SELECT id, e FROM v ORDER BY vector_distance(e, [1, 0, 0], 'l2') LIMIT 0"),
            (Outcome{{"id", "e"}, {}, ""}));
  EXPECT_EQ(run("SELECT * FROM v WHERE id > 0 ORDER BY vector_similarity(e, [1, 0, 0], 'cosine') DESC LIMIT 0"),
            (Outcome{{"id", "e"}, {}, ""}));
  const Outcome one = run("SELECT id FROM v ORDER BY vector_distance(e, [1, 0, 0], 'l2') LIMIT 1");
  EXPECT_TRUE(one.error.starts_with("storage error: corrupted data")) << one.error;
}

// Over a table without ties.
TEST_P(KnnExactTest, AgreesWithThePipeline) {
  constexpr std::uint32_t kDims = 8;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next_float = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / static_cast<float>(1 << 22);
  };
  std::vector<std::vector<float>> vectors(300);
  for (auto& e : vectors) {
    for (std::uint32_t d = 0; d < kDims; ++d) e.push_back(next_float());
  }
  fill_w(kDims, vectors);
  expect_agreement_with_pipeline("[0.5, -1.25, 2, 0.75, -0.5, 1, 1.5, -2]", {1, 10, 299, 300, 1000});
}

// Over a table of many equal scores the heap keeps the earlier rows and
// returns them first, as the pipeline's stable sort does.
TEST_P(KnnExactTest, TiesComeOutAsInThePipeline) {
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 300; ++i) {
    vectors.push_back({static_cast<float>(1 + i % 2), static_cast<float>(1 + (i / 2) % 2),
                       static_cast<float>(1 + (i / 4) % 3)});
  }
  fill_w(3, vectors);
  expect_agreement_with_pipeline("[1, 2, 1]", {1, 7, 25, 60, 299, 1000});
}

// Subqueries in the filter and the SELECT list are evaluated as the
// pipeline evaluates them.
TEST_P(KnnExactTest, SubqueriesAsInThePipeline) {
  example();
  const std::string order = " ORDER BY vector_distance(e, [1, 0, 0], 'l2')";
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"SELECT id FROM v WHERE id IN (SELECT id FROM v WHERE id > 1)", " LIMIT 2"},
      {"SELECT id, (SELECT id FROM v WHERE id = 3) AS three FROM v", " LIMIT 2"},
  };
  for (const auto& [head, limit] : queries) {
    SCOPED_TRACE(head);
    auto fast = plan(head + order + limit);
    ASSERT_TRUE(fast) << fast.error();
    ASSERT_TRUE(extract_knn_context(*fast));
    auto slow = plan(head + order + ", id" + limit);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(run_plan(*fast), run_plan(*slow));
  }
}

// The failures of scoring, as the query reports them; a row the filter
// drops is never scored.
TEST_P(KnnExactTest, ScoringErrors) {
  example({{5, vec({0, 0, 0})}, {6, V{}}, {7, vec({1, 0})}});
  struct Case {
    std::string where;
    std::string order;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"id = 5", "vector_distance(e, [1, 0, 0], 'cosine')",
       "evaluation error: vector error: zero-norm vector cannot be used for cosine similarity"},
      {"id = 1", "vector_similarity(e, [0, 0, 0], 'cosine') DESC",
       "evaluation error: vector error: zero-norm vector cannot be used for cosine similarity"},
      {"id = 5", "vector_distance(e, [1, 0, 0], 'l2')", ""},
      {"id = 6", "vector_distance(e, [1, 0, 0], 'l2')", "evaluation error: type mismatch: expected VECTOR, got Null"},
      {"id = 7", "vector_distance(e, [1, 0, 0], 'inner')",
       "evaluation error: vector error: dimension mismatch: column has 2 dimensions, query has 3"},
      {"id > 100", "vector_distance(e, [1, 0, 0], 'l2')", ""},
  };
  for (const auto& c : cases) {
    const std::string sql = "SELECT id FROM v WHERE " + c.where + " ORDER BY " + c.order + " LIMIT 2";
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(sql).error, c.error);
  }
}

// The path is chosen by the catalog the statement's transaction sees: a
// table made inside the transaction, not yet in the shared catalog, is
// named on EXPLAIN's line and answered by the path.
TEST_P(KnnExactTest, ExplainSeesTheTransactionsCatalog) {
  auto made = catalog::TableMetadata::create(
      "fresh", {catalog::ColumnMetadata::create("id", RT::Integer{}),
                catalog::ColumnMetadata::create("e", RT::Vector{2, VectorMetric::L2})});
  made.table_id = 77;
  overlay_.add_table(catalog::TableFqn::from(made), made);
  ASSERT_EQ(shared_.get_table("fresh"), nullptr);
  {
    SqlTransaction fill(store_.kv().begin(TxnMode::ReadWrite));
    ASSERT_TRUE(fill.table(made).insert(1, {V::integer(1), vec({1, 1})}).has_value());
    ASSERT_TRUE(fill.table(made).insert(2, {V::integer(2), vec({0, 1})}).has_value());
    ASSERT_TRUE(std::move(fill).commit().has_value());
  }
  auto planned = plan("SELECT id FROM fresh ORDER BY vector_distance(e, [0, 1], 'l2') LIMIT 1");
  ASSERT_TRUE(planned) << planned.error();

  auto kv = store_.kv().begin(TxnMode::ReadOnly);
  BorrowedSqlTransaction scope(kv);
  BorrowedSqlTxn txn = scope.txn(false);
  const auto path = explain_knn_path(txn, view_, *planned);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, std::optional<std::string>("ExactKnnScan"));
  const auto result = query::execute_query(txn, view_, *planned);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->rows, (std::vector<std::vector<V>>{{V::integer(2)}}));
}

// A columnar table's query takes the exact scan, and EXPLAIN names it;
// a table nothing was loaded into has no rows.
TEST_P(KnnExactTest, ColumnarTablesTakeTheExactScan) {
  auto made = catalog::TableMetadata::create(
      "col", {catalog::ColumnMetadata::create("id", RT::Integer{}),
              catalog::ColumnMetadata::create("e", RT::Vector{2, VectorMetric::L2})});
  made.table_id = 78;
  made.storage_options.storage_type = catalog::StorageType::Columnar;
  ASSERT_TRUE(shared_.create_table(made).has_value());
  auto planned = plan("SELECT id FROM col ORDER BY vector_distance(e, [0, 1], 'l2') LIMIT 1");
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(explained(*planned), std::optional<std::string>("ExactKnnScan"));
  const Outcome out = run_plan(*planned);
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, KnnExactTest, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

knn_optimizer::KnnPattern pattern(std::vector<float> query, VectorMetric metric, bool similarity) {
  return knn_optimizer::KnnPattern{"t", "e", std::move(query), 10, similarity, similarity, metric};
}

// Scores to the bit, against values worked out by hand in 32-bit floats:
// the sums from -0.0, the 32-bit roots and quotient, and 1 - x and the
// negations taken after widening.
TEST(KnnExactScoreTest, ScoresAreExactToTheBit) {
  const std::vector<float> a = {0.1f, 0.2f, 0.3f};
  const std::vector<float> b = {0.4f, 0.5f, 0.6f};
  // 1 + 2^-13 times 1 - 2^-13 rounds to 1 before it is added to -1; fused
  // into one operation it would leave -2^-26.
  const std::vector<float> fa = {-1.0f, 1.0f + 0x1p-13f};
  const std::vector<float> fb = {1.0f, 1.0f - 0x1p-13f};
  struct Case {
    std::vector<float> row;
    std::vector<float> query;
    VectorMetric metric;
    bool similarity;
    double want;
  };
  const std::vector<Case> cases = {
      {a, b, VectorMetric::L2, false, 0x1.0a0b02p-1},
      {a, b, VectorMetric::L2, true, -0x1.0a0b02p-1},
      {a, b, VectorMetric::Inner, true, 0x1.47ae14p-2},
      {a, b, VectorMetric::Inner, false, -0x1.47ae14p-2},
      {a, b, VectorMetric::Cosine, true, 0x1.f302eep-1},
      {a, b, VectorMetric::Cosine, false, 0x1.9fa24p-6},
      {fa, fb, VectorMetric::Inner, true, 0.0},
      {fa, fb, VectorMetric::Inner, false, -0.0},
      // A sum of negative zeros stays negative zero.
      {{-0.0f, 0.0f}, {1.0f, -1.0f}, VectorMetric::Inner, true, -0.0},
      {{-0.0f, 0.0f}, {1.0f, -1.0f}, VectorMetric::Inner, false, 0.0},
      // Equal vectors: the root of +0.0.
      {{2.0f, 3.0f}, {2.0f, 3.0f}, VectorMetric::L2, false, 0.0},
      {{2.0f, 3.0f}, {2.0f, 3.0f}, VectorMetric::L2, true, -0.0},
      {{3.0f, 4.0f}, {0.0f, 0.0f}, VectorMetric::L2, false, 5.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::vector<V> row = {V::integer(1), vec(c.row)};
    const auto got = score_row(row, 1, pattern(c.query, c.metric, c.similarity));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(c.want)) << *got << " vs " << c.want;
  }
  // A NaN element is scored, not refused.
  const std::vector<V> nan_row = {vec({std::numeric_limits<float>::quiet_NaN(), 1.0f})};
  const auto nan = score_row(nan_row, 0, pattern({1.0f, 1.0f}, VectorMetric::Cosine, false));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(KnnExactScoreTest, ScoringErrors) {
  struct Case {
    std::vector<V> row;
    std::size_t position;
    std::vector<float> query;
    VectorMetric metric;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{vec({1, 2})}, 1, {1, 2}, VectorMetric::L2, "evaluation error: invalid column reference: index 1"},
      {{V{}}, 0, {1, 2}, VectorMetric::L2, "evaluation error: type mismatch: expected VECTOR, got Null"},
      {{V::text("[1, 2]")}, 0, {1, 2}, VectorMetric::L2, "evaluation error: type mismatch: expected VECTOR, got Text"},
      {{vec({1, 2, 3})}, 0, {1, 2}, VectorMetric::Inner,
       "evaluation error: vector error: dimension mismatch: column has 3 dimensions, query has 2"},
      {{vec({0, 0})}, 0, {1, 2}, VectorMetric::Cosine,
       "evaluation error: vector error: zero-norm vector cannot be used for cosine similarity"},
      {{vec({1, 2})}, 0, {0, 0}, VectorMetric::Cosine,
       "evaluation error: vector error: zero-norm vector cannot be used for cosine similarity"},
      // Zero vectors have a distance and a dot product all the same.
      {{vec({0, 0})}, 0, {0, 0}, VectorMetric::L2, ""},
      {{vec({0, 0})}, 0, {0, 0}, VectorMetric::Inner, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    for (bool similarity : {false, true}) {
      const auto got = score_row(c.row, c.position, pattern(c.query, c.metric, similarity));
      EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    }
  }
}

// Ordering by the IEEE total order, ties kept in their input order.
TEST(KnnExactOrderTest, OrdersByTotalOrderStably) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> scores = {nan, 1.0, -0.0, 0.0, -inf, 1.0, -nan, 0.5, inf};
  auto entries_of = [&] {
    std::vector<HeapEntry> entries;
    for (std::size_t i = 0; i < scores.size(); ++i) entries.push_back(HeapEntry{{}, i, scores[i]});
    return entries;
  };
  auto ids = [](const std::vector<HeapEntry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.row_id);
    return out;
  };
  auto ascending = entries_of();
  order_entries(ascending, false);
  EXPECT_EQ(ids(ascending), (std::vector<std::uint64_t>{6, 4, 2, 3, 7, 1, 5, 8, 0}));
  auto descending = entries_of();
  order_entries(descending, true);
  EXPECT_EQ(ids(descending), (std::vector<std::uint64_t>{0, 8, 1, 5, 7, 3, 2, 4, 6}));

  // Past the small-list size as well: 50 entries of five scores.
  std::vector<HeapEntry> many;
  for (std::uint64_t i = 0; i < 50; ++i) many.push_back(HeapEntry{{}, i, static_cast<double>((i * 7) % 5)});
  order_entries(many, true);
  for (std::size_t i = 1; i < many.size(); ++i) {
    ASSERT_GE(many[i - 1].score, many[i].score);
    if (many[i - 1].score == many[i].score) {
      EXPECT_LT(many[i - 1].row_id, many[i].row_id);
    }
  }
}

}  // namespace
}  // namespace quivel_sql::knn
