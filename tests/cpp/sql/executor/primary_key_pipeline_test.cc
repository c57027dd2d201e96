// The query pipeline's primary-key paths from SQL text through the query
// entries, on both stores: a filter of key = constant over a table reads
// the rows of that key, and WHERE key > c ORDER BY key LIMIT n [OFFSET m]
// reads n + m index entries. Every query runs with the key index visible
// and again with it hidden by the transaction's catalog view, which takes
// the ordinary path; the two must give the same result, and the reads of
// index entries and rows are counted under the transaction.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dml_script.h"
#include "sql/executor/query/execute.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
namespace lp = logical_plan;

// A scan that counts the pairs it hands out under one key prefix.
class CountingScan final : public quivel_core::KVScan {
 public:
  CountingScan(quivel_core::KVScanPtr inner, std::map<std::string, int>& pairs)
      : inner_(std::move(inner)), pairs_(&pairs) {}

  quivel_core::Result<std::optional<quivel_core::KVPair>> next() override {
    auto pair = inner_->next();
    if (pair && *pair) ++(*pairs_)[(*pair)->key.substr(0, 5)];
    return pair;
  }

 private:
  quivel_core::KVScanPtr inner_;
  std::map<std::string, int>* pairs_;
};

// Counts, per 5-byte key prefix (a table's rows, an index's entries), the
// keys read by get and the pairs scans hand out.
class ReadCountingTxn final : public quivel_core::KVTransaction {
 public:
  explicit ReadCountingTxn(quivel_core::KVTransaction& inner) : inner_(&inner) {}

  quivel_core::Result<std::optional<std::string>> get(std::string_view key) override {
    ++reads_[std::string(key.substr(0, 5))];
    return inner_->get(key);
  }
  quivel_core::Result<void> put(std::string key, std::string value) override {
    return inner_->put(std::move(key), std::move(value));
  }
  quivel_core::Result<void> del(std::string key) override { return inner_->del(std::move(key)); }
  quivel_core::Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    return counted(inner_->scan_prefix(prefix));
  }
  quivel_core::Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return counted(inner_->scan_range(start, end));
  }
  quivel_core::Result<void> commit_self() override { return inner_->commit_self(); }
  quivel_core::Result<void> rollback_self() override { return inner_->rollback_self(); }
  quivel_core::Result<quivel_core::PendingWrites> journal_pending_writes() override {
    return inner_->journal_pending_writes();
  }

  int reads(const std::string& prefix) const {
    const auto it = reads_.find(prefix);
    return it == reads_.end() ? 0 : it->second;
  }

 private:
  quivel_core::Result<quivel_core::KVScanPtr> counted(quivel_core::Result<quivel_core::KVScanPtr> scan) {
    if (!scan) return scan;
    return std::make_unique<CountingScan>(std::move(*scan), reads_);
  }

  quivel_core::KVTransaction* inner_;
  std::map<std::string, int> reads_;
};

// A query's rows as text, or its error, with what it read.
struct Counted {
  Rows rows;
  std::string error;
  int index_entries = 0;  // of the table's key index
  int table_rows = 0;     // of the table, by key or by scan

  // The result alone: what the two paths must agree on.
  bool same_result(const Counted& other) const { return rows == other.rows && error == other.error; }
};

std::ostream& operator<<(std::ostream& os, const Counted& c) {
  os << (c.error.empty() ? "" : "error: " + c.error) << " [";
  for (const auto& r : c.rows) os << r << "; ";
  return os << "] index entries " << c.index_entries << ", rows " << c.table_rows;
}

// The texts of t's column s in stored order, and its keys from `from` to 20.
Rows stored_s() {
  Rows out;
  for (int i = 0; i < 20; ++i) out.push_back("s" + std::to_string(i * 7 % 20 + 1));
  return out;
}
Rows keys_from(int from) {
  Rows out;
  for (int id = from; id <= 20; ++id) out.push_back(std::to_string(id));
  return out;
}

Rows row_texts_of(const ExecutorResult<QueryResult>& r) {
  StatementOutcome out;
  if (r) out.rows = r->rows;
  return row_texts(out);
}

class PrimaryKeyPipelineTest : public DmlScript {
 protected:
  void SetUp() override {
    // Keys 1 to 20 stored in a shuffled order, so that row ids are not keys.
    std::string insert = "INSERT INTO t VALUES ";
    for (int i = 0; i < 20; ++i) {
      const int id = i * 7 % 20 + 1;
      insert += (i ? ", (" : "(") + std::to_string(id) + ", " + (id % 4 == 0 ? "NULL" : std::to_string(id % 3)) +
                ", 's" + std::to_string(id) + "')";
    }
    run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT); " + insert);
  }

  const catalog::TableMetadata& table_of(std::string_view name) { return *shared_->catalog.get_table(name); }

  // The committed row ids of a table, in stored order.
  std::vector<std::uint64_t> row_ids(std::string_view name) {
    std::vector<std::uint64_t> ids;
    for (const auto& pair : store_.scan(KeyEncoder::table_prefix(table_of(name).table_id))) {
      const auto key = KeyEncoder::decode_row_key(pair.key);
      EXPECT_TRUE(key) << name;
      if (key) ids.push_back(key->second);
    }
    return ids;
  }

  // The query over `table` with its key index visible (the shortcuts may
  // apply) or hidden; with it visible the auto-commit setting runs it too,
  // and must agree.
  Counted run_counted(std::string_view sql, std::string_view table, bool shortcuts) {
    catalog::CatalogOverlay overlay;
    const catalog::TableMetadata& t = table_of(table);
    if (!shortcuts) {
      overlay.drop_index(
          catalog::IndexFqn::create(t.catalog_name, t.namespace_name, t.name, "__pk_" + std::string(table)));
    }
    auto plan = plan_alone(sql, overlay);
    EXPECT_TRUE(plan) << sql << ": " << (plan ? "" : plan.error());
    if (!plan) return Counted{{}, "not planned"};
    return run_plan_counted(*plan, t, overlay, shortcuts);
  }

  Counted run_plan_counted(const LogicalPlan& plan, const catalog::TableMetadata& t,
                           const catalog::CatalogOverlay& overlay, bool both_settings) {
    Counted out;
    {
      auto kv = store_.kv().begin(quivel_core::TxnMode::ReadOnly);
      ReadCountingTxn counting(kv);
      HnswEntryMap hnsw;
      BorrowedSqlTxn txn(counting, hnsw, false);
      const catalog::TxnCatalogView view(shared_->catalog, overlay);
      const auto result = query::execute_query(txn, view, plan);
      out.rows = row_texts_of(result);
      out.error = result ? "" : result.error().message();
      const auto* index = view.get_index("__pk_" + t.name);
      out.index_entries = index == nullptr ? 0 : counting.reads(KeyEncoder::index_prefix(index->index_id));
      out.table_rows = counting.reads(KeyEncoder::table_prefix(t.table_id));
    }
    if (both_settings) {
      SqlTransaction owned(store_.kv().begin(quivel_core::TxnMode::ReadWrite));
      const auto result = query::execute_query(owned, shared_->catalog, plan);
      EXPECT_EQ(row_texts_of(result), out.rows) << "the auto-commit setting differs";
      EXPECT_EQ(result ? "" : result.error().message(), out.error) << "the auto-commit setting differs";
    }
    return out;
  }

  // What a query gives and reads through the key index. `entries` and
  // `rows` are the reads with the shortcut; -1 means the ordinary path,
  // which reads no index entry and every row of the table.
  struct Case {
    std::string sql;
    Rows rows;
    int entries;
    int rows_read = -1;
    std::string table = "t";
  };

  void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const Counted on = run_counted(c.sql, c.table, true);
      const Counted off = run_counted(c.sql, c.table, false);
      EXPECT_TRUE(on.same_result(off)) << c.sql << "\n  with the key index: " << on << "\n  without: " << off;
      EXPECT_EQ(on.error, "") << c.sql;
      EXPECT_EQ(on.rows, c.rows) << c.sql;
      const int all_rows = static_cast<int>(row_ids(c.table).size());
      if (c.entries < 0) {
        EXPECT_EQ(on.index_entries, 0) << c.sql << " took a shortcut: " << on;
        EXPECT_EQ(on.table_rows, all_rows) << c.sql;
      } else {
        EXPECT_EQ(on.index_entries, c.entries) << c.sql << ": " << on;
        EXPECT_EQ(on.table_rows, c.rows_read < 0 ? c.entries : c.rows_read) << c.sql << ": " << on;
      }
      EXPECT_EQ(off.index_entries, 0) << c.sql;
      EXPECT_EQ(off.table_rows, all_rows) << c.sql;
    }
  }
};

TEST_P(PrimaryKeyPipelineTest, KeyEqualityReadsTheRowsOfTheKey) {
  run_ok("CREATE TABLE two (a INTEGER, b INTEGER, PRIMARY KEY (a, b)); INSERT INTO two VALUES (1, 2), (1, 3);"
         "CREATE TABLE nokey (id INTEGER, v TEXT); INSERT INTO nokey VALUES (1, 'a'), (2, 'b');"
         "CREATE TABLE named (k TEXT PRIMARY KEY, v INTEGER); INSERT INTO named VALUES ('b', 2), ('a', 1), ('c', 3);"
         "CREATE TABLE wide (id BIGINT PRIMARY KEY, v INTEGER);"
         "INSERT INTO wide VALUES (30, 3), (10, 1), (3000000000, 4), (-20, 2)");
  expect_cases({
      {"SELECT s FROM t WHERE id = 7", {"s7"}, 1},
      // An INTEGER constant for a BIGINT key, and one only a BIGINT holds.
      {"SELECT v FROM wide WHERE id = 10", {"1"}, 1, 1, "wide"},
      {"SELECT v FROM wide WHERE 30 = id", {"3"}, 1, 1, "wide"},
      {"SELECT v FROM wide WHERE id = 3000000000", {"4"}, 1, 1, "wide"},
      {"SELECT v FROM wide WHERE id = 10.0", {"1"}, 1, 1, "wide"},
      {"SELECT v FROM wide WHERE id = 20", {}, 0, 0, "wide"},
      {"SELECT id FROM t WHERE id = 3000000000", {}, -1},
      {"SELECT s, x FROM t WHERE 7 = id", {"s7|1"}, 1},
      {"SELECT * FROM t WHERE id = 8", {"8|NULL|s8"}, 1},
      {"SELECT s FROM t WHERE id = CAST('5' AS BIGINT)", {"s5"}, 1},
      {"SELECT s FROM t WHERE id = TRY_CAST('5' AS INTEGER)", {"s5"}, 1},
      {"SELECT s FROM t WHERE id = 5.0", {"s5"}, 1},
      {"SELECT s FROM t WHERE id = 99", {}, 0},
      {"SELECT s FROM t WHERE id = NULL", {}, 0},
      {"SELECT id + 1 AS next FROM t WHERE id = 3", {"4"}, 1},
      // A constant the key's type would change names no key.
      {"SELECT s FROM t WHERE id = 2.5", {}, -1},
      {"SELECT s FROM t WHERE id = 2 + 3", {"s5"}, -1},
      {"SELECT s FROM t WHERE id = id AND id = 4", {"s4"}, -1},
      {"SELECT s FROM t WHERE id = id", stored_s(), -1},
      {"SELECT s FROM t WHERE id = 5 AND x = 2", {"s5"}, -1},
      {"SELECT s FROM t WHERE id = (SELECT 5)", {"s5"}, -1},
      {"SELECT s FROM t WHERE x = 1 AND id > 18", {"s19"}, -1},
      {"SELECT v FROM named WHERE k = 'c'", {"3"}, 1, 1, "named"},
      {"SELECT b FROM two WHERE a = 1", {"2", "3"}, -1, -1, "two"},
      {"SELECT v FROM nokey WHERE id = 2", {"b"}, -1, -1, "nokey"},
  });
}

TEST_P(PrimaryKeyPipelineTest, KeyOrderedLimitReadsLimitPlusOffsetEntries) {
  run_ok("CREATE TABLE two (a INTEGER, b INTEGER, PRIMARY KEY (a, b)); "
         "INSERT INTO two VALUES (3, 1), (1, 2), (2, 2), (1, 1);"
         "CREATE TABLE named (k TEXT PRIMARY KEY, v INTEGER); INSERT INTO named VALUES ('b', 2), ('a', 1), ('c', 3);"
         "CREATE TABLE wide (id BIGINT PRIMARY KEY, v INTEGER); INSERT INTO wide VALUES (30, 3), (10, 1), (20, 2)");
  expect_cases({
      {"SELECT id FROM t WHERE 5 < id ORDER BY id LIMIT 3 OFFSET 2", {"8", "9", "10"}, 5},
      {"SELECT id FROM t WHERE id > 5 ORDER BY id LIMIT 3", {"6", "7", "8"}, 3},
      {"SELECT s FROM t WHERE id >= 5 ORDER BY id LIMIT 2", {"s5", "s6"}, 2},
      {"SELECT id, s FROM t WHERE 18 <= id ORDER BY id LIMIT 10", {"18|s18", "19|s19", "20|s20"}, 3},
      {"SELECT id FROM t WHERE id > 19 ORDER BY id LIMIT 5 OFFSET 1", {}, 1},
      {"SELECT id FROM t WHERE id > 5 ORDER BY id LIMIT 0", {}, 0},
      {"SELECT * FROM t WHERE id > 2 ORDER BY id ASC NULLS LAST LIMIT 1", {"3|0|s3"}, 1},
      {"SELECT id FROM t WHERE id > 5 ORDER BY id FETCH FIRST 2 ROWS ONLY", {"6", "7"}, 2},
      // A text has no successor in the index's encoding: the bound's own
      // entry is read and passed over.
      {"SELECT k FROM named WHERE k > 'a' ORDER BY k LIMIT 5", {"b", "c"}, 3, 2, "named"},
      {"SELECT k FROM named WHERE k > 'aa' ORDER BY k LIMIT 1", {"b"}, 1, 1, "named"},
      {"SELECT v FROM wide WHERE id >= 15 ORDER BY id LIMIT 1", {"2"}, 1, 1, "wide"},
      {"SELECT v FROM wide WHERE 10 < id ORDER BY id LIMIT 1", {"2"}, 1, 1, "wide"},
      {"SELECT id FROM t WHERE id > 2147483647 ORDER BY id LIMIT 1", {}, 0},
      // The ordinary path.
      {"SELECT id FROM t WHERE id > 5 ORDER BY id DESC LIMIT 3", {"20", "19", "18"}, -1},
      {"SELECT id FROM t WHERE id > 5 ORDER BY id NULLS FIRST LIMIT 3", {"6", "7", "8"}, -1},
      {"SELECT id FROM t WHERE id > 5 ORDER BY id, x LIMIT 3", {"6", "7", "8"}, -1},
      {"SELECT id FROM t WHERE id > 5 ORDER BY x, id LIMIT 2", {"6", "9"}, -1},
      {"SELECT id FROM t WHERE id > 17 ORDER BY id FETCH FIRST 2 ROWS WITH TIES", {"18", "19"}, -1},
      {"SELECT id FROM t WHERE id < 5 ORDER BY id LIMIT 3", {"1", "2", "3"}, -1},
      {"SELECT id FROM t WHERE 5 > id ORDER BY id LIMIT 3", {"1", "2", "3"}, -1},
      {"SELECT id FROM t WHERE id > 5 AND x = 1 ORDER BY id LIMIT 3", {"7", "10", "13"}, -1},
      {"SELECT id FROM t WHERE id > 2.5 ORDER BY id LIMIT 2", {"3", "4"}, -1},
      {"SELECT id FROM t WHERE id > NULL ORDER BY id LIMIT 2", {}, -1},
      {"SELECT id FROM t ORDER BY id LIMIT 2", {"1", "2"}, -1},
      {"SELECT id FROM t WHERE id > 5 ORDER BY id", keys_from(6), -1},
      {"SELECT a, b FROM two WHERE a > 1 ORDER BY a LIMIT 1", {"2|2"}, -1, -1, "two"},
  });
}

TEST_P(PrimaryKeyPipelineTest, LimitAndOffsetBeyondTheWordTakeTheOrdinaryPath) {
  const catalog::CatalogOverlay none;
  auto plan = plan_alone("SELECT id FROM t WHERE id > 5 ORDER BY id LIMIT 3 OFFSET 2", none);
  ASSERT_TRUE(plan) << plan.error();
  // Under the block's projection, if there is one.
  LogicalPlan* node = &*plan;
  while (auto* p = std::get_if<lp::Project>(&node->variant())) node = &*p->input;
  auto* limit = std::get_if<lp::Limit>(&node->variant());
  ASSERT_NE(limit, nullptr) << plan->debug_text();
  limit->limit = std::numeric_limits<std::uint64_t>::max() - 1;
  const Counted huge = run_plan_counted(*plan, table_of("t"), none, true);
  EXPECT_EQ(huge.rows, keys_from(8));
  EXPECT_EQ(huge.index_entries, 0);
  EXPECT_EQ(huge.table_rows, 20);
  // At the word's end the sum still fits, and the index is read to its end.
  limit->limit = std::numeric_limits<std::uint64_t>::max() - 2;
  const Counted fits = run_plan_counted(*plan, table_of("t"), none, true);
  EXPECT_EQ(fits.rows, huge.rows);
  EXPECT_EQ(fits.index_entries, 15);
}

// Random bounds, limits and offsets: with and without the key index the
// results are the same.
TEST_P(PrimaryKeyPipelineTest, ShortcutsAgreeWithTheOrdinaryPath) {
  const std::vector<std::string> ops = {">", ">=", "<", "<=", "="};
  std::uint32_t seed = 7;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  int shortcuts = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string bound = std::to_string(static_cast<int>(next(24)) - 2);
    const std::string op = ops[next(ops.size())];
    const bool mirrored = next(2) == 0;
    const std::string where = mirrored ? bound + " " + op + " id" : "id " + op + " " + bound;
    std::string sql = "SELECT id, x FROM t WHERE " + where;
    if (next(3) != 0) {
      sql += " ORDER BY id LIMIT " + std::to_string(next(6));
      if (next(2) == 0) sql += " OFFSET " + std::to_string(next(5));
    }
    const Counted on = run_counted(sql, "t", true);
    const Counted off = run_counted(sql, "t", false);
    EXPECT_EQ(on.error, "") << sql;
    EXPECT_TRUE(on.same_result(off)) << sql << "\n  with the key index: " << on << "\n  without: " << off;
    shortcuts += on.index_entries > 0 || on.table_rows < 20;
  }
  EXPECT_GT(shortcuts, 10);
}

// The planner refuses to compare an INTEGER key with a text, so these
// plans are made by hand: the text in place of `sql`'s constant, on the
// side it stands. A text that converts to the key's type is looked up (the
// rows read are the key's); one that does not gives no shortcut. Either
// way the filter still runs over the rows read, and the comparison it
// evaluates is what both paths report.
TEST_P(PrimaryKeyPipelineTest, TextConstantsConvertToTheKeysType) {
  struct TextCase {
    std::string sql;
    std::string text;
    int entries;
  };
  const std::vector<TextCase> cases = {
      {"SELECT s FROM t WHERE id = 7", "7", 1},
      {"SELECT s FROM t WHERE 7 = id", "7", 1},
      {"SELECT id FROM t WHERE id > 7 ORDER BY id LIMIT 2", "7", 2},
      {"SELECT s FROM t WHERE id = 7", "abc", -1},
      {"SELECT id FROM t WHERE id > 7 ORDER BY id LIMIT 2", "abc", -1},
  };
  const catalog::CatalogOverlay none;
  for (const TextCase& c : cases) {
    auto plan = plan_alone(c.sql, none);
    ASSERT_TRUE(plan) << plan.error();
    LogicalPlan* node = &*plan;
    lp::Filter* filter = nullptr;
    while (filter == nullptr) {
      const auto children = node->explain_children();
      ASSERT_FALSE(children.empty()) << plan->debug_text();
      filter = std::get_if<lp::Filter>(&node->variant());
      node = const_cast<LogicalPlan*>(children.front());
    }
    auto* cmp = std::get_if<typed_expr::BinaryOp>(&filter->predicate.kind);
    ASSERT_NE(cmp, nullptr) << plan->debug_text();
    TypedExpr& constant = std::holds_alternative<typed_expr::ColumnRef>(cmp->left->kind) ? *cmp->right : *cmp->left;
    constant = TypedExpr{typed_expr::Literal{ast::literal::String{c.text}}, ResolvedType::Text{}, {}};

    const Counted on = run_plan_counted(*plan, table_of("t"), none, true);
    catalog::CatalogOverlay hidden;
    const catalog::TableMetadata& t = table_of("t");
    hidden.drop_index(catalog::IndexFqn::create(t.catalog_name, t.namespace_name, "t", "__pk_t"));
    const Counted off = run_plan_counted(*plan, table_of("t"), hidden, false);
    EXPECT_TRUE(on.same_result(off)) << c.sql << " with '" << c.text << "'\n  with the key index: " << on
                                     << "\n  without: " << off;
    EXPECT_EQ(on.index_entries, std::max(c.entries, 0)) << c.sql << " with '" << c.text << "': " << on;
    // The ordinary path stops at the first refused comparison.
    EXPECT_EQ(on.table_rows, c.entries < 0 ? off.table_rows : c.entries) << c.sql << " with '" << c.text << "': " << on;
  }
}

TEST_P(PrimaryKeyPipelineTest, RowsGoneFromUnderTheirIndexEntriesArePassedOver) {
  // Key 5 was the thirteenth row stored; its index entry stays.
  ASSERT_EQ(select("SELECT id FROM t WHERE s = 's5'"), Rows{"5"});
  store_.del(KeyEncoder::row_key(table_of("t").table_id, row_ids("t")[12]));
  ASSERT_EQ(select("SELECT id FROM t WHERE s = 's5'"), Rows{});
  const Counted point = run_counted("SELECT s FROM t WHERE id = 5", "t", true);
  EXPECT_EQ(point.rows, Rows{});
  EXPECT_EQ(point.index_entries, 1);
  const Counted limited = run_counted("SELECT id FROM t WHERE id >= 4 ORDER BY id LIMIT 3", "t", true);
  // Three entries read; the row of one is gone.
  EXPECT_EQ(limited.rows, (Rows{"4", "6"}));
  EXPECT_EQ(limited.index_entries, 3);
}

TEST_P(PrimaryKeyPipelineTest, KeyIndexMadeInTheSameTransaction) {
  const auto outcomes = script(
      "CREATE TABLE n (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO n VALUES (3, 'c'), (1, 'a'), (2, 'b');"
      "SELECT v FROM n WHERE id = 2; SELECT v FROM n WHERE id > 1 ORDER BY id LIMIT 1");
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(row_texts(outcomes[2]), Rows{"b"});
  EXPECT_EQ(row_texts(outcomes[3]), Rows{"b"});
}

INSTANTIATE_TEST_SUITE_P(Backends, PrimaryKeyPipelineTest, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
