// DROP TABLE and TRUNCATE remove a table's columnar records (segments,
// their metadata and statistics, the segment index and streaming objects)
// in the statement's transaction, and only that table's; a transaction
// rolled back keeps them. And the in-memory segment store that databases
// opened in memory hold.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/in_memory_segment_store.h"
#include "core/columnar/key_layout.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_v2_writer.h"
#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded_fixture.h"
#include "sql/columnar/statistics.h"

namespace quivel_embedded::testing {
namespace {

namespace columnar = quivel_core::columnar;
namespace key_layout = quivel_core::columnar::key_layout;
using quivel_core::TxnMode;

// One Int64 column of three rows, uncompressed. If the writer fails, the test is marked as failed
// and an empty segment is returned, so callers always get a value to go on with.
columnar::ColumnSegmentV2 small_segment() {
  columnar::SegmentWriterV2 writer(quivel_core::CompressionV2::none(), 10, 0, columnar::ChecksumScope::Segment);
  std::vector<columnar::Column> columns;
  columns.push_back(columnar::Column::Int64{{1, 2, 3}});
  // The bitmap list has one slot for the one column, left empty because there are no NULLs.
  writer.write_batch(columnar::segment_v2::RecordBatch{
      {columnar::ColumnSchema{"a", columnar::LogicalType::int64(), true, std::nullopt}}, std::move(columns),
      std::vector<std::optional<columnar::Bitmap>>(1), std::nullopt});
  auto segment = std::move(writer).finish();
  EXPECT_TRUE(segment) << segment.error().message();
  return segment ? std::move(*segment) : columnar::ColumnSegmentV2{};
}

class ColumnarDropTest : public EmbeddedFixture {
 protected:
  // Returns 0 for an unknown name, after recording a failure.
  std::uint32_t table_id(std::string_view name) {
    const auto* table = db_->shared_catalog()->catalog.get_table(name);
    EXPECT_NE(table, nullptr) << name;
    return table ? table->table_id : 0;
  }

  // Two segments of the table as a load writes them, and one streaming object.
  void write_columnar_records(std::uint32_t table) {
    const columnar::ColumnSegmentV2 segment = small_segment();
    const std::string statistics = quivel_sql::RowGroupStatistics::encode_list({quivel_sql::RowGroupStatistics{}});
    // The records go straight into the store and not through SQL, and can be seen by other
    // transactions only after the commit at the end.
    auto txn = db_->store().begin(TxnMode::ReadWrite);
    ASSERT_TRUE(columnar::put_segment_records(txn, table, 1, segment, statistics, {}));
    // The last argument goes from empty to {1}, the segment written just before. The index stays a
    // single record for the table, as the count of 8 in two_tables shows.
    ASSERT_TRUE(columnar::put_segment_records(txn, table, 2, segment, statistics, {1}));
    // The streaming key is put together by hand: the table's prefix in the streaming family, then
    // a u64 and a byte. columnar_keys finds it by the prefix alone.
    quivel_core::BinaryWriter object;
    object.raw(key_layout::table_prefix(key_layout::kStreamingFamily, table));
    object.u64(1);
    object.u8(0);
    ASSERT_TRUE(txn.put(object.take(), "header"));
    ASSERT_TRUE(txn.commit_self());
  }

  // Every committed columnar key of the table.
  std::set<std::string> columnar_keys(std::uint32_t table) {
    std::set<std::string> keys;
    auto txn = db_->store().begin(TxnMode::ReadOnly);
    // All five families that the records above use have to be listed: one left out would be missed
    // by the count and by the checks that nothing remains.
    for (const std::uint8_t family : {key_layout::kSegmentFamily, key_layout::kSegmentIndexFamily,
                                      key_layout::kStatisticsFamily, key_layout::kRowGroupStatsFamily,
                                      key_layout::kStreamingFamily}) {
      auto scan = txn.scan_prefix(key_layout::table_prefix(family, table));
      EXPECT_TRUE(scan);
      // The failure is already recorded; going on to the next family avoids dereferencing a result
      // that holds an error.
      if (!scan) continue;
      auto pairs = (*scan)->collect();
      EXPECT_TRUE(pairs);
      if (!pairs) continue;
      for (const auto& pair : *pairs) keys.insert(pair.key);
    }
    return keys;
  }

  // Tables t and u, both with their records; the keys of u.
  std::set<std::string> two_tables() {
    // t also gets an ordinary row, so a count of 0 after TRUNCATE is a real change from 1.
    run("CREATE TABLE t(a INT); CREATE TABLE u(a INT); INSERT INTO t VALUES (1)");
    write_columnar_records(table_id("t"));
    write_columnar_records(table_id("u"));
    // Three records for each of two segments, the index, the object.
    EXPECT_EQ(columnar_keys(table_id("t")).size(), 8u);
    // u's keys are the baseline: statements on t must leave exactly this set.
    return columnar_keys(table_id("u"));
  }
};

TEST_P(ColumnarDropTest, DropTableRemovesItsRecordsOnly) {
  const std::set<std::string> other = two_tables();
  // Read before the drop, while the catalog still knows the name; afterwards the keys can be
  // looked up only by the id.
  const std::uint32_t t = table_id("t");
  run("DROP TABLE t");
  EXPECT_TRUE(columnar_keys(t).empty());
  EXPECT_EQ(columnar_keys(table_id("u")), other);
  // The same two results must hold when read through the reopened database.
  reopen();
  EXPECT_TRUE(columnar_keys(t).empty());
  EXPECT_EQ(columnar_keys(table_id("u")), other);
}

TEST_P(ColumnarDropTest, TruncateRemovesItsRecordsOnly) {
  const std::set<std::string> other = two_tables();
  run("TRUNCATE t");
  // Unlike after DROP, the table stays in the catalog, so its id can be looked up after the
  // statement.
  EXPECT_TRUE(columnar_keys(table_id("t")).empty());
  EXPECT_EQ(columnar_keys(table_id("u")), other);
  EXPECT_EQ(rows("SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

TEST_P(ColumnarDropTest, InAnExplicitTransactionTheyGoAtCommitAndStayOnRollback) {
  for (const char* statement : {"DROP TABLE t", "TRUNCATE t"}) {
    // Both rounds share one database. The first leaves u behind and t dropped, so IF EXISTS is
    // needed to clear what is left before two_tables creates them again.
    run("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS u");
    const std::set<std::string> other = two_tables();
    const std::uint32_t t = table_id("t");
    // The complete set is kept, not just its size, so the check after the rollback shows that the
    // very same keys are still there.
    const std::set<std::string> own = columnar_keys(t);
    {
      auto txn = db_->begin_owned_embedded_transaction(TxnMode::ReadWrite);
      ASSERT_TRUE(txn) << txn.error().message();
      auto ran = (*txn)->execute_sql(statement);
      ASSERT_TRUE(ran) << statement << ": " << ran.error().message();
      ASSERT_TRUE((*txn)->rollback());
    }
    EXPECT_EQ(columnar_keys(t), own) << statement;
    {
      // The same statement again, this time committed. It can run because the rollback left t in
      // place.
      auto txn = db_->begin_owned_embedded_transaction(TxnMode::ReadWrite);
      ASSERT_TRUE(txn) << txn.error().message();
      auto ran = (*txn)->execute_sql(statement);
      ASSERT_TRUE(ran) << statement << ": " << ran.error().message();
      ASSERT_TRUE((*txn)->commit());
    }
    EXPECT_TRUE(columnar_keys(t).empty()) << statement;
    EXPECT_EQ(columnar_keys(table_id("u")), other) << statement;
  }
}

TEST_P(ColumnarDropTest, DatabasesInMemoryHoldAnEmptySegmentStore) {
  const columnar::InMemorySegmentStore* store = db_->segment_store();
  // Databases on disk hold no such store, so the remaining checks apply only to those in memory.
  if (disk()) {
    EXPECT_EQ(store, nullptr);
    return;
  }
  ASSERT_NE(store, nullptr);
  // Only the WithConfig kind has a limit, 64 << 20 = 67,108,864 bytes (64 MiB); the other
  // in-memory kinds must report none.
  const std::optional<std::uint64_t> limit =
      GetParam() == OpenKind::WithConfig ? std::optional<std::uint64_t>(std::uint64_t{64} << 20) : std::nullopt;
  EXPECT_EQ(store->memory_limit_bytes(), limit);
  EXPECT_EQ(store->counters(), columnar::InMemorySegmentStore::Counters{});
  EXPECT_EQ(store->segment_count(), 0u);
}

// Runs each test above once for every kind that all_open_kinds() returns.
INSTANTIATE_TEST_SUITE_P(Opens, ColumnarDropTest, ::testing::ValuesIn(all_open_kinds()), open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
