// CREATE INDEX through scripts on both stores: the fill over the stored
// rows, unique fills, the name and column checks, the keys an ordered
// index refuses, and the records it leaves.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dml_change_fixture.h"
#include "sql/catalog/keys.h"
#include "sql/executor/create_index.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
namespace lp = logical_plan;

constexpr std::string_view kReserved =
    "invalid index name: {} - Index names starting with '__pk_' are reserved for PRIMARY KEY";

class CreateIndexExecScript : public DmlChangeScript {
 protected:
  std::uint32_t last_index_id() { return shared_->catalog.cache().last_index_id; }
  // The row ids of the committed entries of index `id`.
  std::set<std::uint64_t> entry_row_ids(std::uint32_t id) {
    std::set<std::uint64_t> out;
    for (const auto& key : store_.keys(KeyEncoder::index_prefix(id))) out.insert(index_entry_row_id(key));
    return out;
  }
  std::set<std::uint64_t> entry_row_ids(std::string_view index_name) {
    const auto* index = shared_->catalog.get_index(index_name);
    EXPECT_NE(index, nullptr) << index_name;
    return index ? entry_row_ids(index->index_id) : std::set<std::uint64_t>{};
  }
  // A CREATE INDEX plan for a definition the parser cannot write.
  static LogicalPlan create_plan(std::string name, std::string table, std::string column, bool unique = false) {
    auto index = catalog::IndexMetadata::create(0, std::move(name), std::move(table), {std::move(column)});
    index.unique = unique;
    return lp::CreateIndex{std::move(index), false};
  }
  // INSERT INTO name VALUES (from, from), ..., (to, to).
  void insert_rows(std::string_view name, int from, int to) {
    std::string sql = "INSERT INTO " + std::string(name) + " VALUES ";
    for (int i = from; i <= to; ++i) sql += (i > from ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
    run_ok(sql);
  }
  // The committed entries of `index_name` are exactly those of rows 1 to
  // `rows` holding value_of(row id).
  void expect_entries(std::string_view index_name, int rows, const std::function<SqlValue(int)>& value_of) {
    const auto* index = shared_->catalog.get_index(index_name);
    ASSERT_NE(index, nullptr) << index_name;
    std::vector<std::string> expected;
    for (int id = 1; id <= rows; ++id) expected.push_back(*KeyEncoder::index_key(index->index_id, value_of(id), id));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(store_.keys(KeyEncoder::index_prefix(index->index_id)), expected);
  }
  std::string run_plan(LogicalPlan plan) {
    const auto outcomes = run_plans({std::move(plan)});
    return outcomes.empty() ? "no statement ran" : outcomes.back().error;
  }
};

TEST_P(CreateIndexExecScript, FillReachesRowsAcrossWideGaps) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  fill("t", 10);
  // Row ids 11 to 4999 are never handed out.
  std::string counter;
  append_u64_be(counter, 4999);
  store_.put(KeyEncoder::sequence_key(table_id("t")), counter);
  insert_rows("t", 5000, 5010);
  run_ok("CREATE INDEX t_v ON t (v)");
  std::set<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= 10; ++id) expected.insert(id);
  for (std::uint64_t id = 5000; id <= 5010; ++id) expected.insert(id);
  EXPECT_EQ(entry_row_ids("t_v"), expected);
  EXPECT_EQ(select("SELECT id FROM t WHERE id > 4999 AND id < 5002"), (Rows{"5000", "5001"}));
}

TEST_P(CreateIndexExecScript, FillReadsBatchesOf2048Rows) {
  run_ok("CREATE TABLE t (id INTEGER, v INTEGER)");
  // In parts, so that no commit outgrows the disk store's small log.
  for (int from = 1; from <= 2049; from += 512) insert_rows("t", from, std::min(from + 511, 2049));
  auto [result, scans] = run_counted("CREATE INDEX t_v ON t (v)", "t", [&](LogicalPlan& plan, SqlTxn& txn,
                                                                             const catalog::Catalog&) {
    catalog::CatalogOverlay overlay;
    return execute_create_index_in_txn(shared_->catalog, txn, overlay, plan.get_if<lp::CreateIndex>()->index, false);
  });
  ASSERT_TRUE(result) << result.error().message();
  // 2048 rows and 1, then the empty batch that ends the table.
  EXPECT_EQ(scans, 3);
  EXPECT_EQ(store_.keys(KeyEncoder::index_prefix(last_index_id())).size(), 2049u);
}

TEST_P(CreateIndexExecScript, UniqueFillSkipsNullKeysAndRefusesDuplicates) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w INTEGER);"
         "INSERT INTO t VALUES (1, NULL, 7), (2, NULL, 8), (3, 5, 7), (4, 6, NULL)");
  EXPECT_EQ(run_plan(create_plan("t_u", "t", "v", true)), "");
  EXPECT_EQ(entry_row_ids("t_u"), (std::set<std::uint64_t>{3, 4}));
  EXPECT_EQ(error_of("INSERT INTO t VALUES (5, 5, 0)"),
            "constraint violation: UNIQUE constraint violated on index: t_u, columns: [\"v\"], value: None");
  // A non-unique index holds the NULL keys too.
  run_ok("CREATE INDEX t_v ON t (v)");
  EXPECT_EQ(index_keys("t_v"), 4u);

  const std::uint32_t before = last_index_id();
  EXPECT_EQ(run_plan(create_plan("t_w", "t", "w", true)),
            "constraint violation: UNIQUE constraint violated on index: t_w, columns: [\"w\"], value: None");
  EXPECT_EQ(shared_->catalog.get_index("t_w"), nullptr);
  // The id stays drawn; nothing of the failed fill stays.
  EXPECT_EQ(last_index_id(), before + 1);
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(before + 1)).empty());
  EXPECT_TRUE(store_.keys(catalog::index_key("default", "default", "t", "t_w")).empty());
}

TEST_P(CreateIndexExecScript, NameTableAndColumnChecks) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); CREATE TABLE o (a INTEGER);"
         "CREATE INDEX o_a ON o (a); CREATE TABLE gone (a INTEGER)");
  auto late = plan_alone("CREATE INDEX g_a ON gone (a)", catalog::CatalogOverlay{});
  ASSERT_TRUE(late) << late.error();
  run_ok("DROP TABLE gone");
  const std::uint32_t before = last_index_id();
  struct Case {
    LogicalPlan plan;
    std::string error;
  };
  std::vector<Case> cases;
  auto planned = [&](const char* sql) { return plan_alone(sql, catalog::CatalogOverlay{}).value(); };
  cases.push_back({planned("CREATE INDEX __pk_x ON t (v)"), fmt::format(kReserved, "__pk_x")});
  cases.push_back({planned("CREATE INDEX IF NOT EXISTS __pk_t ON t (v)"), fmt::format(kReserved, "__pk_t")});
  cases.push_back({create_plan("__pk_", "t", "v"), fmt::format(kReserved, "__pk_")});
  cases.push_back({planned("CREATE INDEX IF NOT EXISTS o_a ON t (v)"), ""});
  cases.push_back({create_plan("o_a", "t", "v"), "index already exists: o_a"});
  cases.push_back({std::move(*late), "table not found: gone"});
  cases.push_back({create_plan("t_nope", "t", "nope"), "column not found: nope"});
  for (auto& c : cases) {
    const std::string what = c.plan.debug_text();
    EXPECT_EQ(run_plan(std::move(c.plan)), c.error) << what;
  }
  // None of them drew an id or left an index.
  EXPECT_EQ(last_index_id(), before);
  ASSERT_NE(shared_->catalog.get_index("o_a"), nullptr);
  EXPECT_EQ(shared_->catalog.get_index("o_a")->table, "o");
  EXPECT_EQ(catalog::testing::sorted_names(shared_->catalog.get_indexes_for_table("t")),
            std::vector<std::string>{"__pk_t"});
  // "__pk" alone and "__uq_" names are free.
  run_ok("CREATE INDEX __pk ON t (v); CREATE INDEX __uq_x ON t (v)");
}

TEST_P(CreateIndexExecScript, OrderedIndexRefusesKeysItCannotEncode) {
  run_ok("CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSON, tags ARRAY<INTEGER>, d DECIMAL(10,2), e VECTOR(3))");
  const std::uint32_t before = last_index_id();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE INDEX j_doc ON j (doc)", "invalid operation: CREATE INDEX - Quivel does not define a JSON sort order"},
      {"CREATE INDEX j_doc ON j (doc) USING BTREE",
       "invalid operation: CREATE INDEX - Quivel does not define a JSON sort order"},
      {"CREATE INDEX j_tags ON j (tags)",
       "invalid operation: CREATE INDEX - Quivel does not define a nested-value sort order"},
      {"CREATE INDEX j_d ON j (d)", "invalid operation: CREATE INDEX - index keys of type DECIMAL(10,2) are not supported"},
      {"CREATE INDEX j_e ON j (e)",
       "invalid operation: CREATE INDEX - index keys of type VECTOR(3, Cosine) are not supported"},
  };
  for (const auto& [sql, error] : cases) {
    EXPECT_EQ(error_of(sql), error) << sql;
    // The auto-commit road runs the same handler.
    auto plan = plan_alone(sql, catalog::CatalogOverlay{});
    ASSERT_TRUE(plan) << plan.error();
    const auto direct = executor().execute(std::move(*plan));
    ASSERT_FALSE(direct) << sql;
    EXPECT_EQ(direct.error().message(), error) << sql;
  }
  EXPECT_EQ(last_index_id(), before);
  EXPECT_EQ(catalog::testing::sorted_names(shared_->catalog.get_indexes_for_table("j")),
            std::vector<std::string>{"__pk_j"});
  run_ok("INSERT INTO j (id, doc) VALUES (1, CAST('{\"a\": 1}' AS JSON))");
  EXPECT_EQ(select("SELECT id FROM j"), Rows{"1"});
}

TEST_P(CreateIndexExecScript, VectorIndexesGetNoEntriesFullTextIndexesTheirTerms) {
  // The vector index keeps its graph under records of its own, none under
  // the index prefix.
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT, e VECTOR(3));"
         " INSERT INTO t (id, body, e) VALUES (1, 'a b', [1, 0, 0])");
  run_ok("CREATE INDEX t_e ON t (e) USING HNSW; CREATE INDEX t_body ON t (body) USING FTS");
  EXPECT_TRUE(entry_row_ids("t_e").empty());
  // One entry per term of the row: "a" and "b".
  EXPECT_EQ(index_keys("t_body"), 2u);
  EXPECT_EQ(entry_row_ids("t_body"), std::set<std::uint64_t>{1});
  run_ok("DROP INDEX t_e; TRUNCATE t; DROP TABLE t");
}

TEST_P(CreateIndexExecScript, EmptyTableGetsRecordsAndLaterRowsTheirEntries) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  const std::uint32_t table_id_before = shared_->catalog.cache().last_table_id;
  run_ok("CREATE INDEX t_v ON t (v)");
  EXPECT_EQ(index_keys("t_v"), 0u);
  EXPECT_TRUE(store_.get(catalog::index_key("default", "default", "t", "t_v")));
  // The index serves the statements after it in the same script.
  run_ok("CREATE INDEX t_v2 ON t (v); INSERT INTO t VALUES (1, 'x'), (2, NULL)");
  EXPECT_EQ(index_keys("t_v"), 2u);
  EXPECT_EQ(index_keys("t_v2"), 2u);
  reopen();
  const auto* index = shared_->catalog.get_index("t_v2");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->column_indices, std::vector<std::size_t>{1});
  EXPECT_EQ(index->table, "t");
  EXPECT_EQ(shared_->catalog.cache().last_table_id, table_id_before);
  EXPECT_EQ(shared_->catalog.cache().last_index_id, index->index_id);
}

TEST_P(CreateIndexExecScript, RollbackRemovesEntriesAndRecord) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES (1, 1), (2, 2)");
  const auto outcomes = script("CREATE INDEX t_v ON t (v); SELECT * FROM nope");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].error, "");
  const std::uint32_t drawn = last_index_id();
  EXPECT_EQ(shared_->catalog.get_index("t_v"), nullptr);
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(drawn)).empty());
  EXPECT_TRUE(store_.keys(catalog::index_key("default", "default", "t", "t_v")).empty());
  // The id is not given back.
  run_ok("CREATE INDEX t_v ON t (v)");
  ASSERT_NE(shared_->catalog.get_index("t_v"), nullptr);
  EXPECT_EQ(shared_->catalog.get_index("t_v")->index_id, drawn + 1);
  EXPECT_EQ(index_keys("t_v"), 2u);
}

// Values scattered over the rows, the way a fill meets them, and repeated:
// every row gets exactly its entry, and the index answers for each value.
TEST_P(CreateIndexExecScript, ScatteredFillHoldsEachRowsEntry) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  constexpr int kRows = 4500;
  auto value_of = [](int id) { return (id * 7919) % 1500; };  // each value thrice
  for (int from = 1; from <= kRows; from += 500) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int id = from; id < from + 500; ++id) {
      sql += (id > from ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(value_of(id)) + ")";
    }
    run_ok(sql);
  }
  run_ok("CREATE INDEX t_v ON t (v)");
  expect_entries("t_v", kRows, [&](int id) { return SqlValue::integer(value_of(id)); });
  EXPECT_EQ(select("SELECT id FROM t WHERE v = 1499 ORDER BY id"), (Rows{"1321", "2821", "4321"}));
}

// Text keys of every length from empty to well past what a gathered entry
// holds in itself, prefixes of one another among them, in scattered row
// order: each entry is written with exactly its bytes.
TEST_P(CreateIndexExecScript, FillWritesKeysOfEveryLength) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
  const std::string letters = "zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA";
  auto value_of = [&](int id) {
    const int n = (id * 37) % 48;
    return id % 2 == 0 ? letters.substr(0, n) : std::string(static_cast<std::size_t>(n), 'a' + id % 3);
  };
  constexpr int kRows = 300;
  std::string sql = "INSERT INTO t VALUES ";
  for (int id = 1; id <= kRows; ++id) sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + value_of(id) + "')";
  run_ok(sql);
  run_ok("CREATE INDEX t_s ON t (s)");
  expect_entries("t_s", kRows, [&](int id) { return SqlValue::text(value_of(id)); });
}

TEST_P(CreateIndexExecScript, UniqueFillRefusesDuplicatesBatchesApart) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  for (int from = 1; from <= 3000; from += 500) insert_rows("t", from, from + 499);
  // Row 2900 repeats the value of row 7, a batch of 2048 rows later.
  run_ok("UPDATE t SET v = 7 WHERE id = 2900");
  const std::uint32_t before = last_index_id();
  EXPECT_EQ(run_plan(create_plan("t_u", "t", "v", true)),
            "constraint violation: UNIQUE constraint violated on index: t_u, columns: [\"v\"], value: None");
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(before + 1)).empty());
  run_ok("UPDATE t SET v = 100000 WHERE id = 2900");
  EXPECT_EQ(run_plan(create_plan("t_u", "t", "v", true)), "");
  EXPECT_EQ(index_keys("t_u"), 3000u);
}

// Entries of the new index id already in the store (left by a damaged
// store, say) take part in the unique check as they would row by row.
TEST_P(CreateIndexExecScript, UniqueFillChecksEntriesAlreadyStored) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  insert_rows("t", 1, 5);
  const std::uint32_t next = last_index_id() + 1;
  store_.put(*KeyEncoder::index_key(next, SqlValue::integer(3), 99), "");
  EXPECT_EQ(run_plan(create_plan("t_u", "t", "v", true)),
            "constraint violation: UNIQUE constraint violated on index: t_u, columns: [\"v\"], value: None");
  const std::uint32_t again = last_index_id() + 1;
  store_.put(*KeyEncoder::index_key(again, SqlValue::integer(42), 99), "");
  EXPECT_EQ(run_plan(create_plan("t_u", "t", "v", true)), "");
  EXPECT_EQ(entry_row_ids("t_u"), (std::set<std::uint64_t>{1, 2, 3, 4, 5, 99}));
}

INSTANTIATE_TEST_SUITE_P(Backends, CreateIndexExecScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
