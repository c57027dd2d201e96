/*
 * Drives TableStorage over an in-memory store and checks it from two sides: through its own reads
 * and scans, and through the raw keys and row bytes in the transaction beneath it. KeyEncoder and
 * RowCodec supply the expected bytes, and direct puts plant states that inserts would not produce,
 * such as a full id counter, a cut-off row or a malformed key. Most tests work in the fixture's
 * single uncommitted transaction; those about commits, conflicts or other tables' limits open
 * further transactions or stores.
 */
#include "sql/storage/table.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sql/storage/codec.h"
#include "sql/storage/key.h"
#include "storage_test_util.h"

namespace quivel_sql {
namespace {

using testing::error_text;
using testing::people_table;
using testing::hex;

// The last column, note, is NULL, which the table allows because note is neither a key nor marked
// not_null.
std::vector<SqlValue> person(int id, std::string name) {
  return {SqlValue::integer(id), SqlValue::text(std::move(name)), SqlValue()};
}

// A step has three outcomes: an error, an empty optional at the end, or a row. The loop stops at
// the first two, testing for the error before looking inside the result. After an error the ids
// read so far are still returned, with the failure recorded.
std::vector<std::uint64_t> scanned_ids(StorageResult<TableScanIterator> it) {
  EXPECT_TRUE(it);
  std::vector<std::uint64_t> ids;
  while (true) {
    auto row = it->next();
    EXPECT_TRUE(row) << error_text(row);
    if (!row || !*row) break;
    ids.push_back((*row)->row_id);
  }
  return ids;
}

// Members are initialized in declaration order and later ones use earlier ones: store_ begins
// txn_, and table_ is built from meta_ and txn_. Keep that order when adding members. Writes
// through table_ show up in txn_ before a commit, which lets tests inspect raw keys. Each test
// gets a fresh fixture and so an empty store.
class TableStorageTest : public ::testing::Test {
 protected:
  quivel_core::AnyKV store_ = testing::memory_store();
  quivel_core::AnyKVTransaction txn_ = store_.begin(quivel_core::TxnMode::ReadWrite);
  catalog::TableMetadata meta_ = people_table(1);
  TableStorage table_{meta_, txn_};
};

TEST_F(TableStorageTest, InsertGetUpdate) {
  ASSERT_TRUE(table_.insert(1, person(1, "ann")));
  auto stored = txn_.get(KeyEncoder::row_key(1, 1));
  ASSERT_TRUE(stored && *stored);
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**stored, RowCodec::encode(person(1, "ann")));

  auto got = table_.get(1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, person(1, "ann"));
  auto missing = table_.get(2);
  // A row that does not exist is a successful read of an empty optional, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(table_.update(1, person(1, "bob")));
  EXPECT_EQ(**table_.get(1), person(1, "bob"));
}

TEST_F(TableStorageTest, Violations) {
  ASSERT_TRUE(table_.insert(4, person(4, "ann")));
  EXPECT_EQ(error_text(table_.insert(4, person(4, "ann"))), "primary key violation: table_id=1, row_id=4");
  // Updating an absent row fails instead of creating it.
  EXPECT_EQ(error_text(table_.update(5, person(5, "x"))), "row not found: table_id=1, row_id=5");
  EXPECT_EQ(error_text(table_.insert(6, {SqlValue::integer(6), SqlValue(), SqlValue()})),
            "null constraint violation: column=name");
  // A primary-key column forbids NULL without NOT NULL.
  EXPECT_EQ(error_text(table_.insert(6, {SqlValue(), SqlValue::text("x"), SqlValue()})),
            "null constraint violation: column=id");
  // A wrong number of values is reported as a type mismatch whose two sides are column counts.
  auto short_row = table_.insert(6, {SqlValue::integer(6), SqlValue::text("x")});
  ASSERT_FALSE(short_row);
  const auto* m = short_row.error().get_if<StorageError::TypeMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->expected, "3 columns");
  EXPECT_EQ(m->got, "2 columns");
  // Nothing of the failed writes was stored.
  auto rest = txn_.scan_prefix(KeyEncoder::table_prefix(1));
  ASSERT_TRUE(rest);
  // Only row 4 is left, so neither the refused update of row 5 nor the inserts of row 6 left a key
  // behind.
  EXPECT_EQ((*rest)->collect().value().size(), 1u);
}

// overwrite writes what update writes and checks the row the same way;
// only the read of the key is left to its caller.
TEST_F(TableStorageTest, OverwriteWritesAsUpdateDoes) {
  ASSERT_TRUE(table_.insert(1, person(1, "ann")));
  ASSERT_TRUE(table_.overwrite(1, person(1, "bob")));
  EXPECT_EQ(**txn_.get(KeyEncoder::row_key(1, 1)), RowCodec::encode(person(1, "bob")));
  EXPECT_EQ(error_text(table_.overwrite(1, {SqlValue::integer(1), SqlValue(), SqlValue()})),
            "null constraint violation: column=name");
  EXPECT_EQ(error_text(table_.overwrite(1, {SqlValue::integer(1)})), "type mismatch: expected 3 columns, got 1 columns");
  // The two refused overwrites left the earlier row in place, so the checks come before the write.
  EXPECT_EQ(**table_.get(1), person(1, "bob"));
}

// next_into yields the rows and failures of next, one step for another,
// decoding every row into the one it is given.
TEST_F(TableStorageTest, ScanIntoOneRowMatchesNext) {
  // Names of 21 to 23 characters fill the reused row with long text before row 5 brings a
  // one-character name and a note that is not NULL. Data left over from an earlier row would then
  // show up in the comparison.
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(table_.insert(id, person(id, std::string(20 + id, 'n'))));
  // Keeping nine bytes of the encoded row makes row 4 fail to decode while its key stays valid.
  ASSERT_TRUE(txn_.put(KeyEncoder::row_key(1, 4), RowCodec::encode(person(4, "four")).substr(0, 9)));
  ASSERT_TRUE(table_.insert(5, {SqlValue::integer(5), SqlValue::text("e"), SqlValue::text("a note")}));
  auto fresh = table_.scan();
  auto reused = table_.scan();
  ASSERT_TRUE(fresh && reused);
  TableRow row;
  // Six steps cover three good rows, the failure at row 4, row 5 after it, and the end of the
  // scan.
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    auto want = fresh->next();
    auto got = reused->next_into(row);
    ASSERT_EQ(want.has_value(), got.has_value());
    if (!want) {
      // After a failure only the messages are compared; the contents of row are not relied on
      // until the next successful step.
      EXPECT_EQ(error_text(got), error_text(want));
      continue;
    }
    // next signals the end with an empty optional, next_into with false.
    ASSERT_EQ(want->has_value(), *got);
    if (*got) {
      EXPECT_EQ(**want, row);
    }
  }
}

// The counter stores the last id handed out, as eight bytes with the high byte first. Without a
// counter the first id is 1, and that 1 is what gets stored.
TEST_F(TableStorageTest, NextRowIdCounter) {
  auto first = TableStorage::next_row_id(txn_, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(hex(**txn_.get(KeyEncoder::sequence_key(1))), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(*TableStorage::next_row_id(txn_, 1), 2u);
  EXPECT_EQ(*TableStorage::next_row_id(txn_, 2), 1u);  // counters are per table

  // The counter saturates, and the id it repeats then collides.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Eight FF bytes are the largest 64-bit id, so the counter has nowhere left to go.
  std::string full(8, '\xff');
  ASSERT_TRUE(txn_.put(KeyEncoder::sequence_key(1), full));
  EXPECT_EQ(*TableStorage::next_row_id(txn_, 1), max);
  EXPECT_EQ(*TableStorage::next_row_id(txn_, 1), max);
  ASSERT_TRUE(table_.insert(max, person(1, "a")));
  EXPECT_EQ(error_text(table_.insert(max, person(1, "a"))),
            "primary key violation: table_id=1, row_id=18446744073709551615");
}

// A batch takes the ids that as many single allocations would, and leaves
// the counter where they would, also where the counter saturates.
TEST_F(TableStorageTest, RowIdBatchesMatchSingleAllocations) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Writes the counter as next_row_id stores it, high byte first, so last is the id already used
  // and the next one is last + 1. The ASSERT_TRUE inside leaves only the lambda, not the test.
  auto set_counter = [&](std::uint32_t table, std::uint64_t last) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((last >> shift) & 0xFF);
    ASSERT_TRUE(txn_.put(KeyEncoder::sequence_key(table), bytes));
  };
  struct Case {
    std::optional<std::uint64_t> last;  // none: no counter yet
    std::uint64_t count;
  };
  // From 7, four ids are 8 to 11 and the counter ends at 11. From max - 2, five ids are max - 1
  // and then max four times, so row_id_after must stop at max instead of wrapping to 0. A count of
  // 0 must leave the counter at 9.
  for (const Case& c : {Case{std::nullopt, 3}, Case{7, 1}, Case{7, 4}, Case{max - 2, 5}, Case{max, 2}, Case{9, 0}}) {
    if (c.last) {
      set_counter(5, *c.last);
      set_counter(6, *c.last);
    }
    std::vector<std::uint64_t> singles;
    // Table 5 allocates one by one and table 6 in a batch, both from the same starting counter.
    for (std::uint64_t i = 0; i < c.count; ++i) singles.push_back(*TableStorage::next_row_id(txn_, 5));
    auto first = TableStorage::next_row_ids(txn_, 6, c.count);
    ASSERT_TRUE(first);
    std::vector<std::uint64_t> batch;
    for (std::uint64_t i = 0; i < c.count; ++i) batch.push_back(TableStorage::row_id_after(*first, i));
    EXPECT_EQ(batch, singles) << c.count;
    EXPECT_EQ(*txn_.get(KeyEncoder::sequence_key(6)), *txn_.get(KeyEncoder::sequence_key(5))) << c.count;
    // Removing both counters lets a case without a last value start from none, wherever it stands
    // in the list.
    ASSERT_TRUE(txn_.del(KeyEncoder::sequence_key(5)));
    ASSERT_TRUE(txn_.del(KeyEncoder::sequence_key(6)));
  }
}

// Both transactions advance the same counter key before either commits. The first commit wins and
// the second fails, so two transactions cannot both commit ids taken from one counter value.
TEST_F(TableStorageTest, RowIdAllocationsConflictAcrossTransactions) {
  auto other = store_.begin(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(TableStorage::next_row_id(txn_, 1));
  ASSERT_TRUE(TableStorage::next_row_id(other, 1));
  ASSERT_TRUE(txn_.commit_self());
  auto second = other.commit_self();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "transaction conflict");
}

TEST_F(TableStorageTest, ScansInRowIdOrderAndStayInTheTable) {
  catalog::TableMetadata next_meta = people_table(2);
  TableStorage next_table(next_meta, txn_);
  // Ids go in unsorted, and the scans must return them in key order. The rows share the value 1 in
  // their id column yet are all accepted, because the duplicate check goes by row id and not by
  // column value.
  for (std::uint64_t id : {9, 3, 7, 5, 6, 1}) ASSERT_TRUE(table_.insert(id, person(1, "r")));
  ASSERT_TRUE(next_table.insert(1, person(1, "other")));
  EXPECT_EQ(scanned_ids(table_.scan()), (std::vector<std::uint64_t>{1, 3, 5, 6, 7, 9}));
  // Both ends of the range are included.
  EXPECT_EQ(scanned_ids(table_.range_scan(5, 7)), (std::vector<std::uint64_t>{5, 6, 7}));
  // The row of table 2 sorts directly after the largest possible key of table 1, so a range up to
  // the maximum id must still end at the table boundary.
  EXPECT_EQ(scanned_ids(table_.range_scan(5, std::numeric_limits<std::uint64_t>::max())),
            (std::vector<std::uint64_t>{5, 6, 7, 9}));
  // A range whose start lies above its end is empty, not an error.
  EXPECT_EQ(scanned_ids(table_.range_scan(8, 2)), (std::vector<std::uint64_t>{}));
}

// With the largest table id and row id, the key is 01 followed by twelve FF bytes, so neither id
// can be raised by one to form an end bound. The planted key 02 is the first one past the row
// area, and a scan that ran too far would meet it.
TEST(TableStorage, RangeScanToTheEndOfTheLastTable) {
  auto store = testing::memory_store();
  auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
  catalog::TableMetadata meta = people_table(std::numeric_limits<std::uint32_t>::max());
  TableStorage table(meta, txn);
  ASSERT_TRUE(table.insert(std::numeric_limits<std::uint64_t>::max(), person(1, "last")));
  ASSERT_TRUE(txn.put(std::string(1, '\x02'), "index-area key"));
  EXPECT_EQ(scanned_ids(table.range_scan(0, std::numeric_limits<std::uint64_t>::max())),
            (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
}

// The row count stops one row past the limit and sees what the
// transaction sees: committed rows alone (read in place), pending
// insertions and deletions beside them, and a key that is no row key fails
// only once the count reaches it.
TEST(TableStorage, HoldsMoreRowsThanCountsTheRowsTheTransactionSees) {
  // At this limit, limit + 1 would wrap to 0, yet the answer must still be false.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto store = testing::memory_store();
  catalog::TableMetadata meta = people_table(1);
  catalog::TableMetadata next_meta = people_table(2);
  {
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    TableStorage table(meta, txn);
    TableStorage next(next_meta, txn);
    for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(table.insert(id, person(1, "r")));
    // A sixth row under the neighbouring table: counting it would turn the answer for limit 5 to
    // true.
    ASSERT_TRUE(next.insert(1, person(1, "other")));
    ASSERT_TRUE(txn.commit_self());
  }
  struct Case {
    const char* what;
    bool pending;  // row 3 deleted and row 9 inserted in the transaction
    std::vector<std::pair<std::uint64_t, bool>> answers;
  };
  for (const Case& c : {Case{"committed", false, {{0, true}, {4, true}, {5, false}, {kMax, false}}},
                        Case{"pending", true, {{0, true}, {4, true}, {5, false}, {kMax, false}}}}) {
    SCOPED_TRACE(c.what);
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    TableStorage table(meta, txn);
    if (c.pending) {
      // Deleting row 3 and adding row 9 keeps the total at five, so both cases expect the same
      // answers. Missing the deletion would count six and make limit 5 true; missing the insertion
      // would count four and make limit 4 false.
      ASSERT_TRUE(txn.del(KeyEncoder::row_key(1, 3)));
      ASSERT_TRUE(table.insert(9, person(1, "new")));
    }
    for (const auto& [limit, more] : c.answers) {
      auto answer = table.holds_more_rows_than(limit);
      ASSERT_TRUE(answer) << error_text(answer);
      EXPECT_EQ(*answer, more) << limit;
    }
  }
  // Right after row 1, the first row.
  const std::string bad_key = KeyEncoder::row_key(1, 1) + "x";
  // Limit 0 is settled by row 1 alone, so the bad key is not reached and the answer is true. Limit
  // 1 needs a second key, meets the bad one and returns its error.
  auto bad_key_fails_at_the_second_step = [&](quivel_core::AnyKVTransaction& txn) {
    TableStorage table(meta, txn);
    auto first = table.holds_more_rows_than(0);
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_TRUE(*first);
    EXPECT_EQ(error_text(table.holds_more_rows_than(1)), "invalid key format");
  };
  {
    SCOPED_TRACE("pending bad key");
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(bad_key, "x"));
    bad_key_fails_at_the_second_step(txn);
  }
  {
    SCOPED_TRACE("committed bad key");
    auto writer = store.begin(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(writer.put(bad_key, "x"));
    ASSERT_TRUE(writer.commit_self());
    // Here the bad key is committed and the reading transaction has no writes of its own, unlike
    // the block above, where the key is still pending.
    auto txn = store.begin(quivel_core::TxnMode::ReadOnly);
    bad_key_fails_at_the_second_step(txn);
  }
}

TEST_F(TableStorageTest, ScanReportsForeignKeysAndBadRows) {
  ASSERT_TRUE(table_.insert(1, person(1, "a")));
  // The bare prefix begins every row key of table 1 and is shorter, so it sorts before them and
  // the scan meets it first.
  ASSERT_TRUE(txn_.put(KeyEncoder::table_prefix(1), "x"));  // a 5-byte key under the prefix
  auto it = table_.scan();
  ASSERT_TRUE(it);
  EXPECT_EQ(error_text(it->next()), "invalid key format");
  auto row = it->next();  // the iterator goes on after an error
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->row_id, 1u);

  // The key is valid but the value is too short to decode, so get returns an error instead of
  // reporting the row as absent.
  ASSERT_TRUE(txn_.put(KeyEncoder::row_key(1, 2), std::string("\x01", 1)));
  EXPECT_EQ(error_text(table_.get(2)), "corrupted data: missing column count");
}

}  // namespace
}  // namespace quivel_sql
