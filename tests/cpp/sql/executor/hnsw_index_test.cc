// HNSW indexes kept by SQL on both roads and both stores: CREATE INDEX
// builds the graph and refuses bad definitions, INSERT, UPDATE, DELETE,
// TRUNCATE, DROP INDEX and DROP TABLE keep it in step with the rows, and
// a failed statement or script leaves the graph as it was. The graph is
// read back from the store after each run.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vector/hnsw_index.h"
#include "fts_roads.h"
#include "sql/executor/hnsw_bridge.h"

namespace quivel_sql::testing {
namespace {

using quivel_core::HnswIndex;
using RowIds = std::vector<std::uint64_t>;

constexpr std::string_view kTable = "CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(4, L2), tag TEXT)";
constexpr std::string_view kRows =
    "INSERT INTO v VALUES (1, [1, 0, 0, 0], 'a'), (2, [0, 1, 0, 0], 'b'), (3, [0, 0, 1, 0], 'c')";
constexpr std::string_view kIndex = "CREATE INDEX vidx ON v (e) USING hnsw";

class HnswIndexRoads : public FtsRoads {
 protected:
  void make_table() {
    run_ok(kTable);
    run_ok(kRows);
  }

  // The committed graph of that name, none when the store holds none.
  std::unique_ptr<HnswIndex> graph(std::string_view name) {
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadOnly);
    auto loaded = HnswIndex::load(name, kv);
    if (!loaded) {
      EXPECT_TRUE(loaded.error().is<quivel_core::Error::IndexNotFound>()) << loaded.error().message();
      return nullptr;
    }
    return std::move(*loaded);
  }
  // The row ids up to 20 that hold a live node of the committed graph.
  RowIds live_rows(std::string_view name) {
    const auto found = graph(name);
    EXPECT_NE(found, nullptr) << name;
    if (found == nullptr) return {};
    const quivel_core::HnswGraph copy = found->clone_graph();
    RowIds out;
    for (std::uint64_t id = 1; id <= 20; ++id) {
      const auto node = copy.find(hnsw_bridge::row_key(id));
      if (node && copy.is_live(*node)) out.push_back(id);
    }
    return out;
  }
  // The row the committed graph finds nearest to `query`.
  std::optional<std::uint64_t> nearest(std::string_view name, const std::vector<float>& query) {
    const auto found = graph(name);
    if (found == nullptr) return std::nullopt;
    auto hits = found->search(query, 1, std::nullopt);
    EXPECT_TRUE(hits) << hits.error().message();
    if (!hits || hits->hits.empty()) return std::nullopt;
    return read_u64_be(hits->hits.front().key, 0);
  }
  std::vector<std::string> hnsw_keys() { return store_.keys("hnsw:"); }
};

TEST_P(HnswIndexRoads, CreateIndexBuildsTheGraphOfTheStoredRows) {
  make_table();
  run_ok("CREATE INDEX vidx ON v (e) USING hnsw WITH (m = 8, ef_search = 64)");
  const auto built = graph("vidx");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->config(), (quivel_core::HnswConfig{4, 8, 200, quivel_core::Metric::L2}));
  EXPECT_EQ(live_rows("vidx"), (RowIds{1, 2, 3}));
  EXPECT_EQ(nearest("vidx", {0, 0, 0.9f, 0.1f}), 3u);
  ASSERT_NE(index("vidx"), nullptr);
  EXPECT_EQ(index("vidx")->column_indices, std::vector<std::size_t>{1});
}

TEST_P(HnswIndexRoads, OptionKeysAndValuesAsAccepted) {
  make_table();
  struct Case {
    std::string with;
    std::uint64_t m;
    std::uint64_t ef_construction;
  };
  const std::vector<Case> cases = {
      {"", 16, 200},
      {" WITH (\"M\" = 12, \"EF_SEARCH\" = 5)", 12, 200},
      {" WITH (m = '+32')", 32, 200},
      {" WITH (m = 4, m = 6, ef_construction = 40)", 6, 40},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "g" + std::to_string(i);
    run_ok("CREATE INDEX " + name + " ON v (e) USING hnsw" + cases[i].with);
    const auto built = graph(name);
    ASSERT_NE(built, nullptr) << cases[i].with;
    EXPECT_EQ(built->config().m, cases[i].m) << cases[i].with;
    EXPECT_EQ(built->config().ef_construction, cases[i].ef_construction) << cases[i].with;
  }
}

TEST_P(HnswIndexRoads, CreateIndexRefusalsStoreNothing) {
  make_table();
  run_ok("CREATE TABLE w (id INTEGER, e VECTOR(4))");
  run_ok("INSERT INTO w VALUES (1, [1, 1, 1, 1]), (2, NULL)");
  const std::string not_integer = "hnsw error: invalid parameter m: 整数値に変換できません: ";
  struct Case {
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX x ON v (e) USING hnsw WITH (metric = 'l2')", "hnsw error: unknown option: metric"},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (ef_search = 0)",
       "hnsw error: invalid parameter ef_search: must be greater than zero"},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (ef_search = 'many')",
       "hnsw error: invalid parameter ef_search: 整数値に変換できません: many"},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (m = '-1')", not_integer + "-1"},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (m = '')", not_integer},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (m = '1e3')", not_integer + "1e3"},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (m = '99999999999999999999')", not_integer + "99999999999999999999"},
      {"CREATE INDEX x ON v (e) USING hnsw WITH (m = 1)", "hnsw error: invalid parameter m: must be between 2 and 100 (got 1)"},
      {"CREATE INDEX x ON v (tag) USING hnsw", "hnsw error: invalid column type for tag, expected VECTOR"},
      {"CREATE INDEX \"a:b\" ON v (e) USING hnsw", "hnsw error: invalid parameter name: must not contain ':'"},
      {"CREATE INDEX x ON w (e) USING hnsw",
       "invalid operation: HNSW index - テーブル w の HNSW インデックス対象カラム e に NULL が含まれています (RowID=2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    EXPECT_EQ(index("x"), nullptr) << c.sql;
    EXPECT_EQ(hnsw_keys(), std::vector<std::string>{}) << c.sql;
  }
}

TEST_P(HnswIndexRoads, EmptyTableGetsAnEmptyGraphAndLaterRowsTheirNodes) {
  run_ok(kTable);
  run_ok(kIndex);
  const auto empty = graph("vidx");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->stats().node_count, 0u);
  run_ok(kRows);
  EXPECT_EQ(live_rows("vidx"), (RowIds{1, 2, 3}));
  // A statement that inserts no row leaves the graph as it is.
  run_ok("INSERT INTO v SELECT id + 10, e, tag FROM v WHERE id > 100");
  EXPECT_EQ(live_rows("vidx"), (RowIds{1, 2, 3}));
}

TEST_P(HnswIndexRoads, InsertRefusesWhatTheGraphCannotHold) {
  run_ok(kTable);
  run_ok(kIndex);
  run_ok(kRows);
  // The first row is converted, the second refused, and nothing staged.
  EXPECT_EQ(error_of("INSERT INTO v VALUES (4, [1, 1, 1, 1], 'x'), (5, NULL, 'y')"),
            "invalid operation: HNSW index - テーブル v の HNSW インデックス対象カラム e に NULL が含まれています (RowID=5)");
  EXPECT_EQ(live_rows("vidx"), (RowIds{1, 2, 3}));
}

TEST_P(HnswIndexRoads, AFailingStatementLeavesTheGraphAsBefore) {
  run_ok(kTable);
  run_ok(kIndex);
  run_ok(kRows);
  // The INSERT succeeds and stages row 4; the UPDATE fails.
  const auto outcomes =
      run("INSERT INTO v VALUES (4, [0, 0, 0, 1], 'd'); UPDATE v SET e = NULL WHERE id = 2");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes.back().ok());
  // A script is rolled back whole; on its own the INSERT committed.
  EXPECT_EQ(live_rows("vidx"), road() == Road::Script ? (RowIds{1, 2, 3}) : (RowIds{1, 2, 3, 4}));
  EXPECT_EQ(nearest("vidx", {0, 1, 0, 0}), 2u);
}

TEST_P(HnswIndexRoads, UpdateMovesTheRowAndNullIsRefused) {
  run_ok(kTable);
  run_ok(kIndex);
  run_ok(kRows);
  run_ok("UPDATE v SET e = [0, 0, 0, 5] WHERE id = 1");
  EXPECT_EQ(nearest("vidx", {0, 0, 0, 4}), 1u);
  EXPECT_NE(nearest("vidx", {1, 0, 0, 0}), 1u);
  // A change of another column leaves the node alone.
  run_ok("UPDATE v SET tag = 'z'");
  EXPECT_EQ(live_rows("vidx"), (RowIds{1, 2, 3}));
  EXPECT_EQ(error_of("UPDATE v SET e = NULL WHERE id = 3"),
            "invalid operation: HNSW index - テーブル v の HNSW インデックス対象カラム e に NULL が含まれています (RowID=3)");
  EXPECT_EQ(nearest("vidx", {0, 0, 1, 0}), 3u);
}

TEST_P(HnswIndexRoads, DeleteRemovesTheNodes) {
  run_ok(kTable);
  run_ok(kIndex);
  run_ok(kRows);
  run_ok("DELETE FROM v WHERE id = 2");
  EXPECT_EQ(live_rows("vidx"), (RowIds{1, 3}));
  EXPECT_NE(nearest("vidx", {0, 1, 0, 0}), 2u);
  run_ok("DELETE FROM v");
  EXPECT_EQ(live_rows("vidx"), RowIds{});
}

TEST_P(HnswIndexRoads, TruncateLeavesTheIndexDefinedAndEmpty) {
  run_ok(kTable);
  run_ok("CREATE INDEX vidx ON v (e) USING hnsw WITH (m = 8)");
  run_ok(kRows);
  run_ok("TRUNCATE v");
  ASSERT_NE(index("vidx"), nullptr);
  const auto emptied = graph("vidx");
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(emptied->stats().node_count, 0u);
  EXPECT_EQ(emptied->config().m, 8u);
  // Row ids start at 1 again and the new rows get their nodes.
  run_ok("INSERT INTO v VALUES (7, [0, 0, 0, 1], 'q')");
  EXPECT_EQ(live_rows("vidx"), RowIds{1});
  EXPECT_EQ(nearest("vidx", {0, 0, 0, 1}), 1u);
}

TEST_P(HnswIndexRoads, DropIndexAndDropTableLeaveNoGraphRecords) {
  make_table();
  run_ok(kIndex);
  run_ok("CREATE INDEX other ON v (e) USING hnsw");
  run_ok("DROP INDEX vidx");
  EXPECT_EQ(index("vidx"), nullptr);
  EXPECT_EQ(graph("vidx"), nullptr);
  for (const std::string& key : hnsw_keys()) EXPECT_EQ(key.find("vidx"), std::string::npos) << key;
  EXPECT_NE(graph("other"), nullptr);
  run_ok("DROP TABLE v");
  EXPECT_EQ(hnsw_keys(), std::vector<std::string>{});
}

TEST_P(HnswIndexRoads, DropIndexOfANameWithoutStoredGraph) {
  make_table();
  auto ghost = catalog::IndexMetadata::create(0, "ghost", "v", {"e"});
  ghost.method = ast::IndexMethod::Hnsw;
  register_index(ghost);
  EXPECT_EQ(error_of("DROP INDEX ghost"), "hnsw error: index not found: ghost");
  EXPECT_NE(index("ghost"), nullptr);
  run_ok("DROP INDEX IF EXISTS ghost");
  EXPECT_EQ(index("ghost"), nullptr);
}

// A graph stored under the name without a catalog index, as one made
// outside SQL is, is not replaced by CREATE INDEX.
TEST_P(HnswIndexRoads, CreateIndexOverANamedGraphIsRefused) {
  make_table();
  {
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadWrite);
    auto made = HnswIndex::create("named", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::Cosine});
    ASSERT_TRUE(made);
    const std::vector<float> vector = {1, 2, 3, 4};
    ASSERT_TRUE((*made)->upsert_batch(std::vector<quivel_core::HnswBatchItem>{{"outside", vector, ""}}));
    ASSERT_TRUE((*made)->save(kv));
    ASSERT_TRUE(kv.commit_self());
  }
  const std::vector<std::string> before = hnsw_keys();
  EXPECT_EQ(error_of("CREATE INDEX named ON v (e) USING hnsw"), "index already exists: named");
  run_ok("CREATE INDEX IF NOT EXISTS named ON v (e) USING hnsw");
  EXPECT_EQ(index("named"), nullptr);
  EXPECT_EQ(hnsw_keys(), before);
  EXPECT_EQ(graph("named")->stats().node_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, HnswIndexRoads, ::testing::ValuesIn(all_roads()), road_name);

// What the in-transaction entry does with the graphs a statement staged:
// written into the KV transaction when it succeeded, put back when it
// failed, and the transaction's map emptied either way.
class HnswSettle : public DmlScript {};

TEST_P(HnswSettle, StatementsWriteOrPutBackTheirStagedChanges) {
  run_ok(std::string(kTable) + "; " + std::string(kIndex) + "; " + std::string(kRows));
  auto kv = store_.kv().begin(TxnMode::ReadWrite);
  catalog::CatalogOverlay overlay;
  {
    BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
    Executor exec = executor();
    const auto in_txn = [&](std::string_view sql) {
      auto parsed = parse(sql);
      EXPECT_TRUE(parsed) << parsed.error();
      const catalog::TxnCatalogView view(shared_->catalog, overlay);
      auto planned = Planner(view, evaluator::plan_time_evaluation()).plan(parsed->front());
      EXPECT_TRUE(planned) << planned.error().message();
      return exec.execute_in_txn(std::move(*planned), txn);
    };
    // Row 1 is staged before row 2's NULL fails the statement.
    auto failed = in_txn("UPDATE v SET e = CASE WHEN id = 1 THEN [0, 0, 0, 9] ELSE NULL END WHERE id < 3");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(txn.hnsw_entries().empty());
    auto moved = in_txn("UPDATE v SET e = [0, 0, 0, 7] WHERE id = 3");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(txn.hnsw_entries().empty());
    // The KV transaction holds the written nodes.
    auto seen = HnswIndex::load("vidx", kv);
    ASSERT_TRUE(seen) << seen.error().message();
    auto hits = (*seen)->search(std::vector<float>{0, 0, 0, 8}, 1, std::nullopt);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->hits.size(), 1u);
    EXPECT_EQ(read_u64_be(hits->hits.front().key, 0), 3u);
  }
  ASSERT_TRUE(kv.commit_self());
  auto read = store_.kv().begin(TxnMode::ReadOnly);
  auto committed = HnswIndex::load("vidx", read);
  ASSERT_TRUE(committed);
  // Row 1 kept its vector: the failed statement's staging was put back.
  auto hits = (*committed)->search(std::vector<float>{1, 0, 0, 0}, 1, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->hits.size(), 1u);
  EXPECT_EQ(read_u64_be(hits->hits.front().key, 0), 1u);
  EXPECT_EQ(hits->hits.front().distance, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Backends, HnswSettle, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::testing
