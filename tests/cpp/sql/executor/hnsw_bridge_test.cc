// The HNSW bridge's pieces: the settings read from a definition's options,
// ef_search, the indexed column, the vector a row gives, the row key, and
// the refusal of every change in a transaction that may not write, over
// both kinds of SQL transaction.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../catalog/catalog_test_util.h"
#include "core/vector/hnsw_index.h"
#include "sql/executor/hnsw_bridge.h"

namespace quivel_sql {
namespace {

using catalog::ColumnMetadata;
using catalog::IndexMetadata;
using Options = std::vector<IndexMetadata::Option>;

// The defaults give a four-dimensional cosine column, which is where the 4 and Cosine in the
// expected settings below come from. Other arguments let a test show that both values are taken
// from the column.
ColumnMetadata vector_column(std::uint32_t d = 4, ast::VectorMetric metric = ast::VectorMetric::Cosine) {
  return ColumnMetadata::create("e", ResolvedType::Vector{d, metric});
}

// Positions matter to the tests: 1 is the VECTOR column, 2 is a column of the wrong type, and 3
// lies just past the end.
std::vector<ColumnMetadata> table_columns() {
  return {ColumnMetadata::create("id", ResolvedType::Integer{}), vector_column(),
          ColumnMetadata::create("t", ResolvedType::Text{})};
}

// Positions and names are given separately so that a test can make them disagree, for example
// position 3 with the name "e", or one position with no name at all.
IndexMetadata index_over(std::vector<std::size_t> positions, std::vector<std::string> names = {"e"}) {
  IndexMetadata index = IndexMetadata::create(1, "vidx", "v", std::move(names));
  index.method = ast::IndexMethod::Hnsw;
  index.column_indices = std::move(positions);
  return index;
}

// Reduces a result to one comparable string, "ok" on success and the message otherwise, so
// refusals and successes fit the same table of cases. The value itself is dropped.
template <class T>
std::string error_text(const ExecutorResult<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(HnswBridgeConfig, OptionsGiveTheSettings) {
  const std::string not_integer = "hnsw error: invalid parameter {}: 整数値に変換できません: ";
  struct Case {
    Options options;
    std::optional<quivel_core::HnswConfig> config;
    std::string error;
  };
  using quivel_core::Metric;
  // Option names match in any letter case and a leading plus is accepted. When m is repeated the
  // last value wins, so 8 then 12 gives 12. An ef_search of zero is refused even after a valid
  // one, although the settings compared here have no such field. The largest value accepted is
  // 2^64 - 1; one more overflows and is reported like text that is no number.
  const std::vector<Case> cases = {
      {{}, quivel_core::HnswConfig{4, 16, 200, Metric::Cosine}, ""},
      {{{"M", "8"}, {"EF_CONSTRUCTION", "+40"}}, quivel_core::HnswConfig{4, 8, 40, Metric::Cosine}, ""},
      {{{"m", "8"}, {"m", "12"}}, quivel_core::HnswConfig{4, 12, 200, Metric::Cosine}, ""},
      // Ranges are left to the validation of the settings.
      {{{"m", "1"}}, quivel_core::HnswConfig{4, 1, 200, Metric::Cosine}, ""},
      {{{"ef_search", "10"}, {"ef_search", "0"}}, std::nullopt,
       "hnsw error: invalid parameter ef_search: must be greater than zero"},
      {{{"metric", "l2"}}, std::nullopt, "hnsw error: unknown option: metric"},
      {{{"", "1"}}, std::nullopt, "hnsw error: unknown option: "},
      {{{"m", "-1"}}, std::nullopt, "hnsw error: invalid parameter m: 整数値に変換できません: -1"},
      {{{"m", ""}}, std::nullopt, "hnsw error: invalid parameter m: 整数値に変換できません: "},
      {{{"m", "+"}}, std::nullopt, "hnsw error: invalid parameter m: 整数値に変換できません: +"},
      {{{"m", "1e3"}}, std::nullopt, "hnsw error: invalid parameter m: 整数値に変換できません: 1e3"},
      {{{"m", " 8"}}, std::nullopt, "hnsw error: invalid parameter m: 整数値に変換できません:  8"},
      {{{"ef_construction", "18446744073709551616"}}, std::nullopt,
       "hnsw error: invalid parameter ef_construction: 整数値に変換できません: 18446744073709551616"},
      {{{"ef_construction", "18446744073709551615"}},
       quivel_core::HnswConfig{4, 16, 18446744073709551615u, Metric::Cosine}, ""},
  };
  for (const Case& c : cases) {
    const auto config = hnsw_bridge::build_config(c.options, vector_column());
    // A case without settings expects a refusal, so its error text is compared instead.
    if (c.config) {
      ASSERT_TRUE(config) << config.error().message();
      EXPECT_EQ(*config, *c.config);
    } else {
      EXPECT_EQ(error_text(config), c.error);
    }
  }
  // With no options, 16 and 200 are the defaults, while 1024 and L2 follow the column.
  const auto l2 = hnsw_bridge::build_config({}, vector_column(1024, ast::VectorMetric::L2));
  ASSERT_TRUE(l2);
  EXPECT_EQ(*l2, (quivel_core::HnswConfig{1024, 16, 200, Metric::L2}));
  EXPECT_EQ(error_text(hnsw_bridge::build_config({}, ColumnMetadata::create("t", ResolvedType::Text{}))),
            "hnsw error: invalid column type for t, expected VECTOR");
}

TEST(HnswBridgeConfig, SearchTakesTheFirstEfSearch) {
  // The star unwraps the result and leaves an optional: no ef_search is a success holding nothing,
  // which differs from an error.
  EXPECT_EQ(*HnswBridge::search_ef({}), std::nullopt);
  EXPECT_EQ(*HnswBridge::search_ef({{"m", "8"}}), std::nullopt);
  // Here the first of two values counts, 7 and not 9, unlike a repeated m in build_config, where
  // the last one does.
  EXPECT_EQ(*HnswBridge::search_ef({{"EF_SEARCH", "7"}, {"ef_search", "9"}}), 7u);
  EXPECT_EQ(error_text(HnswBridge::search_ef({{"ef_search", "0"}})),
            "hnsw error: invalid parameter ef_search: must be greater than zero");
  EXPECT_EQ(error_text(hnsw_bridge::parse_ef_search("x")),
            "hnsw error: invalid parameter ef_search: 整数値に変換できません: x");
  EXPECT_EQ(*hnsw_bridge::parse_ef_search("+64"), 64u);
}

TEST(HnswBridgeColumns, TheIndexCoversOneVectorColumn) {
  const auto columns = table_columns();
  const auto found = hnsw_bridge::vector_column(columns, index_over({1}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->position, 1u);
  EXPECT_EQ(found->column->name, "e");
  const std::string single = "invalid operation: HNSW index - HNSW インデックスは単一の VECTOR カラムのみサポートします";
  // Two positions and no position get the same refusal.
  EXPECT_EQ(error_text(hnsw_bridge::vector_column(columns, index_over({1, 2}, {"e", "t"}))), single);
  EXPECT_EQ(error_text(hnsw_bridge::vector_column(columns, index_over({}, {}))), single);
  EXPECT_EQ(error_text(hnsw_bridge::vector_column(columns, index_over({3}))), "column not found: e");
  // The single-column check goes by positions, not names: one position without a name passes it
  // and fails only at the lookup, with an empty name in the message.
  EXPECT_EQ(error_text(hnsw_bridge::vector_column(columns, index_over({3}, {}))), "column not found: ");
  EXPECT_EQ(error_text(hnsw_bridge::vector_column(columns, index_over({2}, {"t"}))),
            "hnsw error: invalid column type for t, expected VECTOR");
}

TEST(HnswBridgeColumns, RowValuesAsTheIndexTakesThem) {
  const ColumnMetadata column = vector_column();
  struct Case {
    SqlValue value;
    std::string result;
  };
  // Only the NULL refusal mentions the table and the row id, so 42 shows up in that case alone.
  const std::vector<Case> cases = {
      {SqlValue::Vector{{1, 2, 3, 4}}, "ok"},
      {SqlValue(SqlValue::Null{}),
       "invalid operation: HNSW index - テーブル v の HNSW インデックス対象カラム e に NULL が含まれています (RowID=42)"},
      {SqlValue::Vector{{1, 2, 3}}, "hnsw error: dimension mismatch: expected 4, got 3"},
      {SqlValue::text("x"), "hnsw error: invalid column type for e, expected VECTOR (got Text)"},
  };
  for (const Case& c : cases) {
    const auto vector = hnsw_bridge::required_vector(42, "v", column, c.value);
    EXPECT_EQ(error_text(vector), c.result);
    if (vector) {
      EXPECT_EQ(*vector, (std::vector<float>{1, 2, 3, 4}));
    }
  }
  // A row shorter than the table holds NULL at the missing place.
  const auto columns = table_columns();
  // This holds a pointer into columns, which therefore has to outlive it. The row below has one
  // value, so position 1 is missing and is treated as NULL.
  const hnsw_bridge::VectorColumn at{&columns[1], 1};
  EXPECT_EQ(error_text(hnsw_bridge::required_vector_at(7, "v", at, std::vector<SqlValue>{SqlValue::integer(1)})),
            "invalid operation: HNSW index - テーブル v の HNSW インデックス対象カラム e に NULL が含まれています (RowID=7)");
}

TEST(HnswBridgeColumns, RowKeysAreTheRowIdBigEndian) {
  // The explicit length is needed because a string built from the bare literal would end at its
  // first zero byte. Putting the most significant byte first makes byte order agree with numeric
  // order.
  EXPECT_EQ(hnsw_bridge::row_key(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(hnsw_bridge::row_key(0x0102030405060708u), "\x01\x02\x03\x04\x05\x06\x07\x08");
}

class HnswBridgeTxn : public ::testing::TestWithParam<catalog::testing::Backend> {
 protected:
  // The metadata is built in memory and no catalog entry is written, so the id is set by hand.
  catalog::TableMetadata table() {
    catalog::TableMetadata made = catalog::TableMetadata::create("v", table_columns());
    made.table_id = 7;
    return made;
  }
  std::vector<std::string> hnsw_keys() { return store_.keys("hnsw:"); }

  catalog::testing::TestStore store_{GetParam()};
};

TEST_P(HnswBridgeTxn, EveryChangeIsRefusedInATransactionThatMayNotWrite) {
  auto kv = store_.kv().begin(quivel_core::TxnMode::ReadOnly);
  HnswEntryMap hnsw;
  // The transaction borrows the map, so the test can still inspect it after the calls. The false
  // is what forbids writing.
  BorrowedSqlTxn txn(kv, hnsw, false);
  const std::string read_only = "hnsw error: transaction is read-only";
  // The row is valid, so a refusal can only come from the transaction.
  const std::vector<TableRow> rows = {TableRow{1, {SqlValue::integer(1), SqlValue::Vector{{1, 0, 0, 0}}, SqlValue(SqlValue::Null{})}}};
  EXPECT_EQ(error_text(HnswBridge::create_index(txn, table(), index_over({1}))), read_only);
  EXPECT_EQ(error_text(HnswBridge::on_insert_batch(txn, table(), index_over({1}), rows)), read_only);
  // The true flag tolerates a missing index, yet the call still fails: the write check comes
  // before that tolerance applies.
  EXPECT_EQ(error_text(HnswBridge::drop_index(txn, "vidx", true)), read_only);
  EXPECT_EQ(error_text(hnsw_bridge::drop_stored(txn, "vidx")), read_only);
  // The refused calls left no staged graph behind.
  EXPECT_TRUE(hnsw.empty());
}

// An owned SQL transaction writes what was staged at its commit.
TEST_P(HnswBridgeTxn, CreateStageAndDropThroughAnOwnedTransaction) {
  const std::vector<TableRow> rows = {TableRow{1, {SqlValue::integer(1), SqlValue::Vector{{1, 0, 0, 0}}, SqlValue(SqlValue::Null{})}},
                                      TableRow{2, {SqlValue::integer(2), SqlValue::Vector{{0, 1, 0, 0}}, SqlValue(SqlValue::Null{})}}};
  {
    auto begun = TxnBridge(store_.kv()).begin_write();
    ASSERT_TRUE(begun);
    ASSERT_TRUE(HnswBridge::create_index(*begun, table(), index_over({1})));
    // A bad row stages nothing: the batch is checked whole first.
    std::vector<TableRow> bad = rows;
    // Only the second row is spoiled, so the batch fails after a row that would pass by itself.
    bad[1].values[1] = SqlValue(SqlValue::Null{});
    EXPECT_NE(error_text(HnswBridge::on_insert_batch(*begun, table(), index_over({1}), bad)), "ok");
    bad[1].values[1] = SqlValue::Vector{{1, 2, 3}};
    EXPECT_EQ(error_text(HnswBridge::on_insert_batch(*begun, table(), index_over({1}), bad)),
              "hnsw error: dimension mismatch: expected 4, got 3");
    // The index was created in this same uncommitted transaction, so the batch goes to its staged
    // graph.
    ASSERT_TRUE(HnswBridge::on_insert_batch(*begun, table(), index_over({1}), rows));
    ASSERT_TRUE(std::move(*begun).commit());
  }
  {
    // A new read transaction sees only what the commit wrote: one node for each of the two rows.
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadOnly);
    auto loaded = quivel_core::HnswIndex::load("vidx", kv);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->stats().node_count, 2u);
  }
  auto begun = TxnBridge(store_.kv()).begin_write();
  ASSERT_TRUE(begun);
  ASSERT_TRUE(HnswBridge::drop_index(*begun, "vidx", false));
  // The second drop already sees the first one, before any commit. With true in place of false,
  // the same missing index counts as success.
  EXPECT_EQ(error_text(HnswBridge::drop_index(*begun, "vidx", false)), "hnsw error: index not found: vidx");
  EXPECT_EQ(error_text(HnswBridge::drop_index(*begun, "vidx", true)), "ok");
  ASSERT_TRUE(std::move(*begun).commit());
  // After the commit no key under the prefix remains, neither nodes nor settings.
  EXPECT_EQ(hnsw_keys(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Backends, HnswBridgeTxn, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql
