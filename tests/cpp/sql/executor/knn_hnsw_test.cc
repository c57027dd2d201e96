// Nearest-neighbour queries through an HNSW index: the row count at which
// the index takes over, EXPLAIN's naming of the road, the answers of the
// graph road against the exact one, the filtered search's fallback, and
// the graph road's handling of hits whose rows are gone or whose keys are
// not row ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/vector/hnsw_index.h"
#include "dml_script.h"
#include "sql/executor/hnsw_bridge.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/knn/hnsw_path.h"

namespace quivel_sql::testing {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(KnnHnswThreshold, GrowsWithKAndShrinksWithTheDimension) {
  using V = ResolvedType::Vector;
  const auto vector = [](std::uint32_t d) { return ResolvedType(V{d, ast::VectorMetric::L2}); };
  struct Case {
    std::uint64_t k;
    ResolvedType type;
    std::uint64_t threshold;
  };
  const std::vector<Case> cases = {
      {1, vector(128), 8192},
      {10, vector(128), 8192},
      {10, vector(768), 1365},
      {10, vector(1024), 1024},
      {10, vector(1536), 1024},
      {11, vector(128), 9011},
      {100, vector(768), 13653},
      {10, ResolvedType::Text{}, 8192},
      // A dimension of 0 counts as 1.
      {10, vector(0), 8192 * 128},
      // Both products saturate: (max / 10) * 128 stops at the maximum.
      {kMax, vector(128), kMax / 128},
  };
  for (const Case& c : cases) EXPECT_EQ(knn::hnsw_threshold(c.k, c.type), c.threshold) << c.k;
}

// SQL text of the VECTOR literal of row i: `d` digits drawn from a fixed
// hash of i, so every row has a vector of its own and its nearest rows
// are well apart from the rest.
std::string vector_text(std::size_t i, std::size_t d) {
  std::string out = "[";
  std::uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t c = 0; c < d; ++c) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 29;
    if (c) out += ',';
    out += static_cast<char>('0' + x % 10);
  }
  return out + "]";
}

class KnnHnsw : public DmlScript {
 protected:
  // v(id, e VECTOR(d, L2), tag) with rows 1..count, tag 'odd'/'even' and
  // 'rare' for ids 5, 6 and 7.
  void make_table(std::size_t count, std::size_t d, bool with_index = true) {
    run_ok("CREATE TABLE v (id INTEGER, e VECTOR(" + std::to_string(d) + ", L2), tag TEXT)");
    if (with_index) run_ok("CREATE INDEX vidx ON v (e) USING hnsw WITH (ef_search = 200)");
    insert_rows(1, count, d);
  }
  void insert_rows(std::size_t from, std::size_t to, std::size_t d) {
    constexpr std::size_t kPerStatement = 128;
    for (std::size_t start = from; start <= to; start += kPerStatement) {
      std::string sql = "INSERT INTO v VALUES ";
      for (std::size_t id = start; id <= to && id < start + kPerStatement; ++id) {
        if (id != start) sql += ", ";
        const char* tag = (id >= 5 && id <= 7) ? "rare" : (id % 2 ? "odd" : "even");
        sql += "(" + std::to_string(id) + ", " + vector_text(id, d) + ", '" + tag + "')";
      }
      run_ok(sql);
    }
  }
  std::string explain(std::string_view query) {
    const Rows rows = select("EXPLAIN " + std::string(query));
    for (const std::string& row : rows) {
      for (const char* road : {"HnswSearch", "ExactKnnScan"}) {
        const auto at = row.find(road);
        // The path is the report's first line.
        if (at != std::string::npos) return row.substr(at, row.find('\n', at) - at);
      }
    }
    return "no access path";
  }

  // The plan of `query` against the committed catalog.
  LogicalPlan planned(std::string_view query) {
    auto parsed = parse(query);
    EXPECT_TRUE(parsed) << parsed.error();
    const catalog::CatalogOverlay none;
    const catalog::TxnCatalogView view(shared_->catalog, none);
    auto plan = Planner(view, evaluator::plan_time_evaluation()).plan(parsed->front());
    EXPECT_TRUE(plan) << plan.error().message();
    return std::move(*plan);
  }
  // The graph road's answer to `query` as row ids, searched directly
  // whatever the table's size.
  ExecutorResult<std::vector<std::uint64_t>> graph_road(std::string_view query) {
    const LogicalPlan plan = planned(query);
    const auto knn = knn::extract_knn_context(plan);
    EXPECT_TRUE(knn.has_value());
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    BorrowedSqlTransaction scope(kv, TxnMode::ReadOnly);
    BorrowedSqlTxn txn = scope.txn();
    const query::ExecutionContext ctx{txn, shared_->catalog, {}};
    const catalog::TableMetadata* table = shared_->catalog.get_table("v");
    const catalog::IndexMetadata* index = knn::find_hnsw_index(shared_->catalog, *table, "e");
    EXPECT_NE(index, nullptr);
    auto entries = knn::execute_hnsw_search(ctx, *table, *index, *knn, 1);
    if (!entries) return std::unexpected(std::move(entries).error());
    std::vector<std::uint64_t> ids;
    for (const auto& entry : *entries) ids.push_back(entry.row_id);
    // The search left its copy of the graph in the transaction's map.
    EXPECT_EQ(scope.hnsw_entries().count("vidx"), 1u);
    return ids;
  }
  // Stages one item under `key` into the committed graph, as a named
  // index's owner could.
  void stage_into_graph(std::string_view key, std::vector<float> vector) {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    auto loaded = quivel_core::HnswIndex::load("vidx", kv);
    ASSERT_TRUE(loaded) << loaded.error().message();
    quivel_core::HnswTransactionState state;
    ASSERT_TRUE((*loaded)->upsert_staged(key, vector, "", state));
    ASSERT_TRUE((*loaded)->commit_staged(kv, state));
    ASSERT_TRUE(kv.commit_self());
  }
};

TEST_P(KnnHnsw, TableExceedsTheThresholdOnlyAboveIt) {
  make_table(5, 4, false);
  auto kv = store_.kv().begin(TxnMode::ReadOnly);
  BorrowedSqlTransaction scope(kv, TxnMode::ReadOnly);
  BorrowedSqlTxn txn = scope.txn();
  const catalog::TableMetadata& table = *shared_->catalog.get_table("v");
  for (const auto& [threshold, exceeds] : std::vector<std::pair<std::uint64_t, bool>>{
           {0, true}, {4, true}, {5, false}, {6, false}, {kMax, false}}) {
    auto answer = knn::table_exceeds_hnsw_threshold(txn, table, threshold);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, exceeds) << threshold;
  }
}

// A read-only transaction's count is kept under its snapshot and answers
// the next one with the same snapshot only: a commit between them, or a
// transaction that may write, counts again.
TEST_P(KnnHnsw, AKeptCountAnswersOnlyTheSameSnapshot) {
  make_table(5, 4, false);
  HnswGraphCache cache;
  const catalog::TableMetadata& table = *shared_->catalog.get_table("v");
  const auto exceeds = [&](quivel_core::AnyKVTransaction& kv, TxnMode mode) {
    BorrowedSqlTransaction scope(kv, mode);
    scope.set_graph_cache(&cache);
    BorrowedSqlTxn txn = scope.txn();
    auto answer = knn::table_exceeds_hnsw_threshold(txn, table, 5);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer.value_or(false);
  };
  auto early = store_.kv().begin(TxnMode::ReadOnly);
  EXPECT_FALSE(exceeds(early, TxnMode::ReadOnly));
  const std::optional<quivel_core::SnapshotStamp> stamp = early.snapshot_stamp();
  ASSERT_TRUE(stamp);
  EXPECT_EQ(cache.holds_more_rows(*stamp, table.table_id, 5), false);
  EXPECT_EQ(cache.holds_more_rows(*stamp, table.table_id, 4), std::nullopt);
  EXPECT_EQ(cache.holds_more_rows(*stamp, table.table_id + 1, 5), std::nullopt);
  // What is kept is what the next transaction at the snapshot is told: a
  // forged count shows it is asked, and not walked past.
  cache.keep_row_count(*stamp, table.table_id, 5, true);
  {
    auto same = store_.kv().begin(TxnMode::ReadOnly);
    EXPECT_TRUE(exceeds(same, TxnMode::ReadOnly));
  }
  {
    auto writer = store_.kv().begin(TxnMode::ReadWrite);
    EXPECT_FALSE(exceeds(writer, TxnMode::ReadWrite));
  }
  cache.keep_row_count(*stamp, table.table_id, 5, false);

  insert_rows(6, 6, 4);
  auto late = store_.kv().begin(TxnMode::ReadOnly);
  EXPECT_TRUE(exceeds(late, TxnMode::ReadOnly));
  EXPECT_FALSE(exceeds(early, TxnMode::ReadOnly));
  {
    auto writer = store_.kv().begin(TxnMode::ReadWrite);
    EXPECT_TRUE(exceeds(writer, TxnMode::ReadWrite));
  }
}

// The whole graph's records go into each commit, more than the small log
// ring of the test's disk store takes at this dimension: memory only.
class KnnHnswLarge : public KnnHnsw {};

TEST_P(KnnHnswLarge, TheIndexAnswersAboveTheThresholdAndExplainNamesTheRoad) {
  constexpr std::size_t d = 1024;
  make_table(1024, d);
  const std::string query = "SELECT id FROM v ORDER BY vector_distance(e, " + vector_text(300, d) + ", 'l2') LIMIT 10";
  const std::string filtered = "SELECT id FROM v WHERE tag = 'rare' ORDER BY vector_distance(e, " +
                               vector_text(300, d) + ", 'l2') LIMIT 10";
  EXPECT_EQ(explain(query), "ExactKnnScan");
  const Rows exact = select(query);
  insert_rows(1025, 1025, d);
  EXPECT_EQ(explain(query), "HnswSearch index=vidx k=10");
  EXPECT_EQ(explain(filtered), "HnswSearchPostFilter index=vidx k=10 fallback=ExactKnnScan");
  // A stored vector finds its own row first.
  const Rows through_graph = select(query);
  ASSERT_EQ(through_graph.size(), 10u);
  EXPECT_EQ(through_graph.front(), "300");
  EXPECT_EQ(exact.front(), "300");
  // Row 1025 is new; of the other nine, the graph finds nearly all.
  std::size_t shared = 0;
  for (const std::string& id : through_graph) shared += std::count(exact.begin(), exact.end(), id);
  EXPECT_GE(shared, 8u);
  // Three rows pass the filter: the graph cannot give ten, so the exact
  // scan answers with all three in order.
  const Rows rare = select("SELECT id FROM v WHERE tag = 'rare' ORDER BY vector_distance(e, " + vector_text(6, d) +
                           ", 'l2') LIMIT 10");
  ASSERT_EQ(rare.size(), 3u);
  EXPECT_EQ(rare.front(), "6");
  // The same rows in the same order as the pipeline's sort of the whole table.
  const Rows rare_sorted = select("SELECT id FROM v WHERE tag = 'rare' ORDER BY vector_distance(e, " +
                                  vector_text(6, d) + ", 'l2') + 0 LIMIT 10");
  EXPECT_EQ(rare, rare_sorted);
}

TEST_P(KnnHnsw, GraphRoadSkipsHitsWhoseRowsAreGone) {
  make_table(30, 4);
  const std::string query = "SELECT id FROM v ORDER BY vector_distance(e, " + vector_text(3, 4) + ", 'l2') LIMIT 3";
  auto before = graph_road(query);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->size(), 3u);
  // The row goes behind the graph's back; its node stays.
  const catalog::TableMetadata& table = *shared_->catalog.get_table("v");
  {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    ASSERT_TRUE(kv.del(KeyEncoder::row_key(table.table_id, before->front())));
    ASSERT_TRUE(kv.commit_self());
  }
  auto after = graph_road(query);
  ASSERT_TRUE(after) << after.error().message();
  // No fallback without a filter: fewer than k rows.
  EXPECT_EQ(*after, (std::vector<std::uint64_t>{(*before)[1], (*before)[2]}));
}

TEST_P(KnnHnsw, FilteredGraphRoadWidensThenFallsBack) {
  make_table(200, 4);
  const std::string rare = "SELECT id FROM v WHERE tag = 'rare' ORDER BY vector_distance(e, [0, 0, 0, 0], 'l2') LIMIT 5";
  auto fallback = graph_road(rare);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->size(), 3u);
  const std::string even = "SELECT id FROM v WHERE tag = 'even' ORDER BY vector_distance(e, " + vector_text(8, 4) +
                           ", 'l2') LIMIT 5";
  auto widened = graph_road(even);
  ASSERT_TRUE(widened) << widened.error().message();
  ASSERT_EQ(widened->size(), 5u);
  for (std::uint64_t id : *widened) EXPECT_EQ(id % 2, 0u) << id;
}

TEST_P(KnnHnsw, AKeyThatIsNoRowIdFailsTheQuery) {
  make_table(10, 4);
  stage_into_graph(std::string("\x01\x02\x03\xff\x00\x00\x07", 7), {9, 9, 9, 9});
  auto found = graph_road("SELECT id FROM v ORDER BY vector_distance(e, [9, 9, 9, 9], 'l2') LIMIT 2");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "invalid operation: HNSW search - RowID フォーマットが不正です: [1, 2, 3, 255, 0, 0, 7]");
}

INSTANTIATE_TEST_SUITE_P(Backends, KnnHnsw, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);
INSTANTIATE_TEST_SUITE_P(Memory, KnnHnswLarge, ::testing::Values(Backend::Memory), catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::testing
