/*
 * Checks how IndexStorage adds, finds and removes entries over an in-memory key-value store. Tests
 * insert rows under row ids through a read-write transaction, then read the ids back by exact
 * value, text prefix or range and compare them in order: by value, then by row id within a value.
 * No test commits, so lookups must see writes still pending in their own transaction. Many
 * failures are matched by their message text, so rewording an error breaks tests here.
 */
#include "sql/storage/index.h"

#include <gtest/gtest.h>

#include <tuple>

#include "sql/storage/key.h"
#include "storage_test_util.h"

namespace quivel_sql {
namespace {

using testing::error_text;

// Indexes built in one test write to the same transaction and are told apart by index id alone, so
// a test that needs a second index must pass an id other than the default 7.
class IndexStorageTest : public ::testing::Test {
 protected:
  IndexStorage index(std::vector<std::size_t> columns, bool unique, std::uint32_t id = 7) {
    return IndexStorage(std::move(columns), txn_, id, unique);
  }
  std::vector<std::uint64_t> all(IndexStorage& idx, const SqlValue& from, bool inclusive) {
    auto it = idx.range_scan(from, inclusive);
    EXPECT_TRUE(it) << error_text(it);
    // The cap of 1000 is far above what a test inserts, so no result is cut short, yet a scan that
    // failed to end would still stop.
    auto ids = collect_at_most(*it, 1000);
    EXPECT_TRUE(ids) << error_text(ids);
    return *ids;
  }

  quivel_core::AnyKV store_ = testing::memory_store();
  // Must stay declared after store_: members are initialised in order, and this one begins on the
  // store. It is also destroyed first.
  quivel_core::AnyKVTransaction txn_ = store_.begin(quivel_core::TxnMode::ReadWrite);
};

// The second column defaults to NULL, which an index over column 0 alone does not look at.
std::vector<SqlValue> row(SqlValue a, SqlValue b = SqlValue()) { return {std::move(a), std::move(b)}; }

TEST_F(IndexStorageTest, UniqueIndexSkipsTheRowsOwnEntry) {
  auto idx = index({0}, true);
  ASSERT_TRUE(idx.insert(row(SqlValue::integer(10)), 4));
  EXPECT_TRUE(idx.insert(row(SqlValue::integer(10)), 4));
  // The uniqueness check compares row ids: row 4 may insert its own entry again, but row 5 with
  // the same value is refused and leaves no entry behind.
  EXPECT_EQ(error_text(idx.insert(row(SqlValue::integer(10)), 5)), "unique constraint violation: index_id=7");
  EXPECT_EQ(*idx.lookup(SqlValue::integer(10)), (std::vector<std::uint64_t>{4}));
  // NULL is an ordinary value to the index.
  ASSERT_TRUE(idx.insert(row(SqlValue()), 1));
  // Unlike UNIQUE in standard SQL, a second NULL from another row is a violation.
  EXPECT_FALSE(idx.insert(row(SqlValue()), 2));
}

// Every text that begins with the prefix, the prefix itself and a text
// with a NUL after it among them, value after value; nothing of another
// index, another kind or a text beside the prefix.
TEST_F(IndexStorageTest, TextPrefixLookupsFindEveryTextThatBeginsWithThePrefix) {
  auto idx = index({0}, false);
  auto other = index({0}, false, 8);
  const std::vector<std::pair<std::string, std::uint64_t>> entries = {
      {"ab", 5}, {"ab", 2}, {"abc", 1}, {std::string("ab\0z", 4), 9}, {"abd", 3}, {"aa", 4}, {"b", 6}, {"a", 7}};
  for (const auto& [value, id] : entries) ASSERT_TRUE(idx.insert(row(SqlValue::text(value)), id));
  ASSERT_TRUE(idx.insert(row(SqlValue::integer(1)), 10));
  ASSERT_TRUE(other.insert(row(SqlValue::text("abc")), 11));
  auto found = [&](std::string_view prefix) {
    std::vector<std::uint64_t> ids;
    auto each = idx.lookup_text_prefix(prefix, [&](std::uint64_t id) -> StorageResult<void> {
      ids.push_back(id);
      return {};
    });
    EXPECT_TRUE(each) << error_text(each);
    return ids;
  };
  // Row ids ascend within one value, so "ab" gives 2 then 5 although 5 went in first. The text
  // with the NUL (9) follows, then "abc" (1) and "abd" (3).
  EXPECT_EQ(found("ab"), (std::vector<std::uint64_t>{2, 5, 9, 1, 3}));
  EXPECT_EQ(found("abc"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(found("a"), (std::vector<std::uint64_t>{7, 4, 2, 5, 9, 1, 3}));
  EXPECT_EQ(found(""), (std::vector<std::uint64_t>{7, 4, 2, 5, 9, 1, 3, 6}));
  EXPECT_EQ(found("abe"), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(found("c"), (std::vector<std::uint64_t>{}));
  // An error of the callback ends the lookup with it.
  int calls = 0;
  auto stopped = idx.lookup_text_prefix("ab", [&](std::uint64_t) -> StorageResult<void> {
    ++calls;
    return std::unexpected(StorageError::InvalidKeyFormat{});
  });
  EXPECT_FALSE(stopped);
  // Five entries match "ab", so a single call shows that the rest were not visited.
  EXPECT_EQ(calls, 1);
}

// A lookup handed out until its callback says stop, and one entry asked
// for by value and row.
TEST_F(IndexStorageTest, LookupsThatStopAndEntriesAskedForOneByOne) {
  auto idx = index({0}, false);
  for (const std::uint64_t id : {9, 3, 5, 7}) ASSERT_TRUE(idx.insert(row(SqlValue::text("t")), id));
  ASSERT_TRUE(idx.insert(row(SqlValue::text("t2")), 4));
  // This text and "t2" both begin with "t", yet an exact lookup of "t" must leave out their rows,
  // 6 and 4.
  ASSERT_TRUE(idx.insert(row(SqlValue::text(std::string("t\0", 2))), 6));
  const auto first = [&](std::size_t limit) {
    std::vector<std::uint64_t> ids;
    auto whole = idx.lookup_while(SqlValue::text("t"), [&](std::uint64_t id) {
      // Stops only when an entry arrives beyond the limit. With limit 2 the third entry is refused
      // and the lookup reports false; with limit 4 the four entries fit, no fifth call comes, and
      // it reports true.
      if (ids.size() == limit) return false;
      ids.push_back(id);
      return true;
    });
    EXPECT_TRUE(whole) << error_text(whole);
    return std::pair(ids, whole && *whole);
  };
  EXPECT_EQ(first(2), std::pair(std::vector<std::uint64_t>{3, 5}, false));
  EXPECT_EQ(first(4), std::pair(std::vector<std::uint64_t>{3, 5, 7, 9}, true));
  EXPECT_EQ(first(10), std::pair(std::vector<std::uint64_t>{3, 5, 7, 9}, true));
  // Value and row must match together: row 4 is in the index under "t2", so asking for it under
  // "t" finds nothing.
  for (const auto& [value, id, held] : {std::tuple("t", 5u, true), std::tuple("t", 4u, false), std::tuple("t2", 4u, true),
                                        std::tuple("t2", 5u, false), std::tuple("u", 5u, false)}) {
    auto found = idx.holds_entry(SqlValue::text(value), id);
    ASSERT_TRUE(found) << error_text(found);
    EXPECT_EQ(*found, held) << value << " " << id;
  }
  auto composite = index({0, 1}, false, 9);
  // Expects an error, not the answer "not held", which would be a successful result containing
  // false.
  EXPECT_FALSE(composite.holds_entry(SqlValue::text("t"), 5));
}

TEST_F(IndexStorageTest, TextPrefixesNeverCollide) {
  auto idx = index({0}, true);
  const SqlValue a = SqlValue::text("a");
  const SqlValue a_nul_b = SqlValue::text(std::string("a\0b", 3));
  ASSERT_TRUE(idx.insert(row(a), 1));
  ASSERT_TRUE(idx.insert(row(SqlValue::text("ab")), 2));
  ASSERT_TRUE(idx.insert(row(a_nul_b), 3));  // its key begins with the key prefix of "a"
  EXPECT_EQ(*idx.lookup(a), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(*idx.lookup(a_nul_b), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(error_text(idx.insert(row(a), 9)), "unique constraint violation: index_id=7");
  // An exclusive start passes over "a" only.
  EXPECT_EQ(all(idx, a, false), (std::vector<std::uint64_t>{3, 2}));
  // Byte order puts "a" first, then "a" with a NUL and "b", then "ab", hence rows 1, 3, 2.
  EXPECT_EQ(all(idx, a, true), (std::vector<std::uint64_t>{1, 3, 2}));
}

TEST_F(IndexStorageTest, CompositeUnique) {
  auto idx = index({0, 1}, true);
  ASSERT_TRUE(idx.insert(row(SqlValue::integer(1), SqlValue::integer(2)), 1));
  // Shares its first column with row 1 and is accepted, since only the whole pair of values has to
  // be unique.
  ASSERT_TRUE(idx.insert(row(SqlValue::integer(1), SqlValue::integer(3)), 2));
  EXPECT_EQ(error_text(idx.insert(row(SqlValue::integer(1), SqlValue::integer(2)), 3)),
            "unique constraint violation: index_id=7");
}

TEST_F(IndexStorageTest, DeleteLookupAndShapeErrors) {
  auto idx = index({0}, false);
  for (std::uint64_t id : {3, 1, 2}) ASSERT_TRUE(idx.insert(row(SqlValue::integer(5)), id));
  EXPECT_EQ(*idx.lookup(SqlValue::integer(5)), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_TRUE(idx.remove(row(SqlValue::integer(5)), 2));
  // Removing an absent entry succeeds and changes nothing.
  ASSERT_TRUE(idx.remove(row(SqlValue::integer(5)), 2));  // already gone
  EXPECT_EQ(*idx.lookup(SqlValue::integer(5)), (std::vector<std::uint64_t>{1, 3}));

  auto pair_idx = index({0, 1}, false, 8);
  EXPECT_EQ(error_text(pair_idx.lookup(SqlValue::integer(1))),
            "type mismatch: expected single-column index, got 2 columns");
  EXPECT_EQ(error_text(pair_idx.range_scan(SqlValue::integer(1), true)),
            "type mismatch: expected single-column index, got 2 columns");
  // Column positions count from zero, so position 5 needs a row of at least six columns.
  auto wide = index({0, 5}, false, 9);
  EXPECT_EQ(error_text(wide.insert({SqlValue(), SqlValue(), SqlValue()}, 1)),
            "type mismatch: expected row with >= 6 columns, got 3 columns");
  EXPECT_EQ(error_text(idx.insert(row(DecimalValue{1, 0}), 1)),
            "type mismatch: expected indexable scalar type, got Decimal");

  // A key too short to be an entry is reported, not read as one; a longer
  // key under the value's prefix holds another value.
  const std::string six = *KeyEncoder::index_value_prefix(7, SqlValue::integer(6));
  ASSERT_TRUE(txn_.put(six + "xyz", ""));
  EXPECT_EQ(*idx.lookup(SqlValue::integer(6)), (std::vector<std::uint64_t>{}));
  // Has to come after the lookup above: once this short key is stored, looking up 6 fails as a
  // whole instead of skipping it.
  ASSERT_TRUE(txn_.put(six + "x", ""));
  EXPECT_EQ(error_text(idx.lookup(SqlValue::integer(6))), "invalid key format");
}

TEST_F(IndexStorageTest, RangeScanFromAValue) {
  auto idx = index({0}, false);
  auto other = index({0}, false, 8);
  std::uint64_t id = 1;
  for (int v : {12, 10, 11, 10, 9}) ASSERT_TRUE(idx.insert(row(SqlValue::integer(v)), id++));
  ASSERT_TRUE(other.insert(row(SqlValue::integer(100)), 99));
  // Ids follow insertion order, so 12, 10, 11, 10, 9 are rows 1 to 5. From 10 upwards that gives 2
  // and 4, then 3 for 11 and 1 for 12; row 99 of index 8 stays out.
  EXPECT_EQ(all(idx, SqlValue::integer(10), true), (std::vector<std::uint64_t>{2, 4, 3, 1}));
  EXPECT_EQ(all(idx, SqlValue::integer(10), false), (std::vector<std::uint64_t>{3, 1}));

  auto it = idx.range_scan(SqlValue::integer(0), true);
  ASSERT_TRUE(it);
  EXPECT_EQ(*collect_at_most(*it, 3), (std::vector<std::uint64_t>{5, 2, 4}));
  EXPECT_EQ(*collect_at_most(*it, 0), (std::vector<std::uint64_t>{}));
}

TEST(IndexStorage, LastIndexIdScansToTheEndOfTheIndexArea) {
  auto store = testing::memory_store();
  auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
  // No index id follows UINT32_MAX, and adding one would wrap to 0, so the end of the scan cannot
  // be taken from the next id.
  IndexStorage idx({0}, txn, UINT32_MAX, false);
  ASSERT_TRUE(idx.insert({SqlValue::integer(1)}, 1));
  // Index keys begin with byte 0x02, so this key sorts just past them and would turn up in a scan
  // that ran too far.
  ASSERT_TRUE(txn.put(std::string(1, '\x03'), "outside"));
  // NULL sorts before integers, so starting there covers the whole index.
  auto it = idx.range_scan(SqlValue(), true);
  ASSERT_TRUE(it);
  EXPECT_EQ(*collect_at_most(*it, 10), (std::vector<std::uint64_t>{1}));
}

TEST(IndexStorage, BuiltFromMetadata) {
  auto store = testing::memory_store();
  auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
  auto meta = catalog::IndexMetadata::create(3, "by_name", "people", {"name"});
  // Position 1 is the text column. The two rows below differ in column 0, so their clash shows
  // that the positions, the unique flag and id 3 all came from the metadata.
  meta.column_indices = {1};
  meta.unique = true;
  IndexStorage idx(meta, txn);
  ASSERT_TRUE(idx.insert({SqlValue::integer(1), SqlValue::text("x")}, 1));
  EXPECT_EQ(error_text(idx.insert({SqlValue::integer(2), SqlValue::text("x")}, 2)),
            "unique constraint violation: index_id=3");
}

}  // namespace
}  // namespace quivel_sql
