#include "sql/storage/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "core/internal_fault.h"
#include "core/kv/change_journal.h"
#include "core/try.h"
#include "sql/storage/bridge.h"
#include "sql/storage/codec.h"
#include "sql/storage/index.h"
#include "sql/storage/key.h"
#include "storage_test_util.h"

namespace quivel_sql {
namespace {

using quivel_core::KVTransaction;
using quivel_core::Result;
using quivel_core::TxnMode;
using testing::hex;
using testing::people_table;

using RowPut = RangeChangePayload::RowPut;
using RowDelete = RangeChangePayload::RowDelete;
using IndexPut = RangeChangePayload::IndexPut;
using IndexDelete = RangeChangePayload::IndexDelete;

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

const std::string kEpochKey = quivel_core::range_change_epoch_key("local-default");
const std::string kRecordPrefix = std::string(quivel_core::kRangeChangePrefix) + "local-default" + '\0';

std::vector<SqlValue> person(std::int32_t id, std::string name) {
  return {SqlValue::integer(id), SqlValue::text(std::move(name)), SqlValue()};
}

// A transaction that keeps no before-images, as a disk-store transaction
// does, recording what is asked of it.
class NoImagesTxn final : public KVTransaction {
 public:
  explicit NoImagesTxn(KVTransaction& inner) : inner_(inner) {}
  Result<std::optional<std::string>> get(std::string_view key) override {
    gets.emplace_back(key);
    return inner_.get(key);
  }
  Result<void> put(std::string key, std::string value) override { return inner_.put(std::move(key), std::move(value)); }
  Result<void> del(std::string key) override { return inner_.del(std::move(key)); }
  Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    ++scans;
    return inner_.scan_prefix(prefix);
  }
  Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    ++scans;
    return inner_.scan_range(start, end);
  }
  Result<void> commit_self() override { return inner_.commit_self(); }
  Result<void> rollback_self() override { return inner_.rollback_self(); }
  Result<quivel_core::PendingWrites> journal_pending_writes() override { return std::nullopt; }
  Result<void> sequence_at_commit(quivel_core::CommitSequencer sequencer) override {
    return inner_.sequence_at_commit(std::move(sequencer));
  }

  std::vector<std::string> gets;
  int scans = 0;

 private:
  KVTransaction& inner_;
};

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    by_name_.column_indices = {1};
    pets_.name = "pets";
  }

  // Inserts the row and its entry in index 10, as an INSERT statement does.
  void insert(SqlTxn& txn, std::uint64_t row_id, const std::vector<SqlValue>& row,
              const catalog::TableMetadata* table = nullptr) {
    ASSERT_TRUE(txn.table(table ? *table : people_).insert(row_id, row));
    if (!table) {
      ASSERT_TRUE(IndexStorage(by_name_, txn.kv()).insert(row, row_id));
    }
  }

  void remove(SqlTxn& txn, std::uint64_t row_id, const std::vector<SqlValue>& row) {
    ASSERT_TRUE(txn.kv().del(KeyEncoder::row_key(1, row_id)));
    ASSERT_TRUE(IndexStorage(by_name_, txn.kv()).remove(row, row_id));
  }

  Result<std::shared_ptr<const RangeChangeRecord>> stage(KVTransaction& kv) {
    return LocalRangeChangeJournal(index_tables_).stage(kv);
  }

  // Inserts one person in its own transaction, stages it and commits; the
  // record as the commit completed it.
  RangeChangeRecord commit_insert(std::uint64_t row_id, const std::vector<SqlValue>& row) {
    auto txn = bridge_.begin_write();
    EXPECT_TRUE(txn);
    insert(*txn, row_id, row);
    auto record = stage(txn->kv());
    if (!record || !*record) {
      ADD_FAILURE() << "nothing staged: " << error_text(record);
      return {};
    }
    EXPECT_TRUE(std::move(*txn).commit());
    return **record;
  }

  std::vector<RangeChangeRecord> stored_records() {
    auto reader = store_.begin(TxnMode::ReadOnly);
    auto scan = reader.scan_prefix(kRecordPrefix);
    EXPECT_TRUE(scan);
    std::vector<RangeChangeRecord> out;
    const auto pairs = (*scan)->collect().value();
    for (const auto& pair : pairs) {
      auto r = quivel_core::decode_range_change_record(pair.value);
      EXPECT_TRUE(r);
      EXPECT_EQ(pair.key, quivel_core::range_change_key(*r));
      out.push_back(std::move(*r));
    }
    return out;
  }

  std::optional<std::string> stored_epoch() {
    auto reader = store_.begin(TxnMode::ReadOnly);
    return *reader.get(kEpochKey);
  }

  quivel_core::AnyKV store_ = testing::memory_store();
  TxnBridge bridge_{store_};
  catalog::TableMetadata people_ = people_table(1);
  catalog::TableMetadata pets_ = people_table(2);
  catalog::IndexMetadata by_name_ = catalog::IndexMetadata::create(10, "by_name", "people", {"name"});
  IndexTables index_tables_{{10, 1}};
};

TEST_F(JournalTest, OneRowInsertStagesTheRowThenItsIndexEntry) {
  const auto row = person(1, "ann");
  const RangeChangeRecord record = commit_insert(1, row);
  const std::string row_key = KeyEncoder::row_key(1, 1);
  const std::string index_key = *KeyEncoder::index_key(10, SqlValue::text("ann"), 1);
  const std::vector<RangeChangePayload> payloads = {RowPut{row_key, RowCodec::encode(row)},
                                                    IndexPut{10, index_key, row_key}};
  EXPECT_EQ(record, (RangeChangeRecord{"local-default", 1, 1, std::nullopt, replay_identity(payloads), payloads}));
  EXPECT_EQ(record.replay_identity.size(), 64u);
  EXPECT_EQ(record.replay_identity.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex(*stored_epoch()), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(stored_records(), std::vector<RangeChangeRecord>{record});
}

TEST_F(JournalTest, TheNextRecordTakesTheNextEpoch) {
  const RangeChangeRecord first = commit_insert(1, person(1, "ann"));
  const RangeChangeRecord second = commit_insert(2, person(2, "bob"));
  EXPECT_EQ(second.epoch, 2u);
  EXPECT_EQ(second.previous_epoch, 1u);
  EXPECT_EQ(hex(*stored_epoch()), "00 00 00 00 00 00 00 02");
  EXPECT_EQ(stored_records(), (std::vector<RangeChangeRecord>{first, second}));
}

TEST_F(JournalTest, AnUpdateToTheCurrentValuesStagesNothing) {
  const auto row = person(1, "ann");
  commit_insert(1, row);
  auto txn = *bridge_.begin_write();
  ASSERT_TRUE(txn.table(people_).update(1, row));
  ASSERT_TRUE(IndexStorage(by_name_, txn.kv()).remove(row, 1));
  ASSERT_TRUE(IndexStorage(by_name_, txn.kv()).insert(row, 1));
  auto record = stage(txn.kv());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, nullptr);
  ASSERT_TRUE(std::move(txn).commit());
  EXPECT_EQ(hex(*stored_epoch()), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(stored_records().size(), 1u);
}

TEST_F(JournalTest, ARowInsertedAndRemovedInOneTransactionStagesNothing) {
  auto txn = *bridge_.begin_write();
  insert(txn, 1, person(1, "ann"));
  remove(txn, 1, person(1, "ann"));
  auto record = stage(txn.kv());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, nullptr);
  ASSERT_TRUE(std::move(txn).commit());
  EXPECT_EQ(stored_epoch(), std::nullopt);
}

TEST_F(JournalTest, DeleteStagesTheOldRowAndItsIndexEntry) {
  const auto row = person(1, "ann");
  commit_insert(1, row);
  auto txn = *bridge_.begin_write();
  remove(txn, 1, row);
  auto record = stage(txn.kv());
  ASSERT_TRUE(record && *record);
  const std::string row_key = KeyEncoder::row_key(1, 1);
  EXPECT_EQ((*record)->payloads,
            (std::vector<RangeChangePayload>{
                RowDelete{row_key, RowCodec::encode(row)},
                IndexDelete{10, *KeyEncoder::index_key(10, SqlValue::text("ann"), 1), row_key}}));
  ASSERT_TRUE(std::move(txn).commit());
  EXPECT_EQ((*record)->epoch, 2u);
}

TEST_F(JournalTest, OnlyRowAndIndexKeysAreJournaled) {
  auto txn = *bridge_.begin_write();
  auto id = TableStorage::next_row_id(txn.kv(), 1);  // writes the 0x04 counter
  ASSERT_TRUE(id);
  insert(txn, *id, person(1, "ann"));
  ASSERT_TRUE(txn.kv().put(std::string(1, '\0') + "catalog/x", "record"));
  ASSERT_TRUE(txn.kv().put(std::string("\x03"), "y"));
  auto record = stage(txn.kv());
  ASSERT_TRUE(record && *record);
  ASSERT_EQ((*record)->payloads.size(), 2u);
  EXPECT_NE((*record)->payloads[0].get_if<RowPut>(), nullptr);
  EXPECT_NE((*record)->payloads[1].get_if<IndexPut>(), nullptr);
}

TEST_F(JournalTest, IndexesUnknownWhenTheScopeOpenedAreSkipped) {
  auto txn = *bridge_.begin_write();
  auto late = catalog::IndexMetadata::create(11, "late", "people", {"name"});
  late.column_indices = {1};
  insert(txn, 1, person(1, "ann"));
  ASSERT_TRUE(IndexStorage(late, txn.kv()).insert(person(1, "ann"), 1));
  // Rows are journaled whatever their table.
  insert(txn, 1, person(1, "cat"), &pets_);
  auto record = stage(txn.kv());
  ASSERT_TRUE(record && *record);
  const auto& p = (*record)->payloads;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].get_if<RowPut>()->row_key, KeyEncoder::row_key(1, 1));
  EXPECT_EQ(p[1].get_if<RowPut>()->row_key, KeyEncoder::row_key(2, 1));
  EXPECT_EQ(p[2].get_if<IndexPut>()->index_id, 10u);
}

TEST_F(JournalTest, IdenticalChangesShareTheIdentityNotTheKey) {
  const auto row = person(1, "ann");
  const RangeChangeRecord first = commit_insert(1, row);
  auto txn = *bridge_.begin_write();
  remove(txn, 1, row);
  ASSERT_TRUE(stage(txn.kv()));
  ASSERT_TRUE(std::move(txn).commit());
  const RangeChangeRecord third = commit_insert(1, row);
  EXPECT_EQ(third.payloads, first.payloads);
  EXPECT_EQ(third.replay_identity, first.replay_identity);
  EXPECT_EQ(third.epoch, 3u);
  EXPECT_NE(quivel_core::range_change_key(third), quivel_core::range_change_key(first));
  EXPECT_EQ(stored_records().size(), 3u);
}

TEST_F(JournalTest, BrokenEpochCounters) {
  struct Case {
    std::string stored;
    const char* error;
  };
  const Case cases[] = {
      {std::string(7, '\0'), "kv error: invalid format: invalid range-change epoch state"},
      {std::string(9, '\0'), "kv error: invalid format: invalid range-change epoch state"},
      {std::string(8, '\xff'), "kv error: invalid format: range-change epoch overflow"},
  };
  // The counter is read when the transaction commits, so the commit fails
  // and leaves nothing behind.
  for (const Case& c : cases) {
    auto txn = *bridge_.begin_write();
    ASSERT_TRUE(txn.kv().put(kEpochKey, c.stored));
    insert(txn, 1, person(1, "ann"));
    ASSERT_TRUE(stage(txn.kv()));
    EXPECT_EQ(error_text(std::move(txn).commit()), c.error);
    EXPECT_EQ(stored_epoch(), std::nullopt);
    EXPECT_TRUE(stored_records().empty());
  }
}

TEST_F(JournalTest, AReadOnlyTransactionStagesNothing) {
  auto ro = store_.begin(TxnMode::ReadOnly);
  auto record = stage(ro);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, nullptr);
}

TEST_F(JournalTest, ATransactionWithoutAListIsRefused) {
  auto txn = *bridge_.begin_write();
  insert(txn, 1, person(1, "ann"));
  NoImagesTxn no_images(txn.kv());
  EXPECT_EQ(error_text(stage(no_images)),
            "invalid parameter transaction: lists no pending writes for the range-change journal");
  EXPECT_TRUE(no_images.gets.empty());
  EXPECT_EQ(no_images.scans, 0);
}

// Lists one row write and fails its get or put as told.
class ScriptedTxn final : public KVTransaction {
 public:
  Result<std::optional<std::string>> get(std::string_view) override {
    if (get_error) return quivel_core::fail(*get_error);
    return std::nullopt;
  }
  Result<void> put(std::string key, std::string) override {
    puts.push_back(std::move(key));
    if (put_error && puts.size() == fail_put_number) return quivel_core::fail(*put_error);
    return {};
  }
  Result<void> del(std::string) override { return {}; }
  Result<quivel_core::KVScanPtr> scan_prefix(std::string_view) override { return quivel_core::fail(quivel_core::Error::KeyNotFound{}); }
  Result<quivel_core::KVScanPtr> scan_range(std::string_view, std::string_view) override {
    return quivel_core::fail(quivel_core::Error::KeyNotFound{});
  }
  Result<void> commit_self() override { return {}; }
  Result<void> rollback_self() override { return {}; }
  Result<quivel_core::PendingWrites> journal_pending_writes() override {
    return quivel_core::PendingWrites(std::vector<quivel_core::PendingWrite>{{KeyEncoder::row_key(1, 1), std::nullopt, "row"}});
  }

  std::optional<quivel_core::Error> get_error;
  std::optional<quivel_core::Error> put_error;
  std::size_t fail_put_number = 0;
  std::vector<std::string> puts;
};

TEST_F(JournalTest, ReadAndWriteErrorsPassThroughUnchanged) {
  ScriptedTxn closed;
  closed.get_error = quivel_core::Error::TxnClosed{};
  EXPECT_EQ(error_text(stage(closed)), "transaction is closed");
  EXPECT_TRUE(closed.puts.empty());

  // A transaction that cannot defer the epoch writes it at once, the
  // counter first: it sorts ahead of the journal's records.
  ScriptedTxn counter_fails;
  counter_fails.put_error = quivel_core::Error::MemoryLimitExceeded{10, 20};
  counter_fails.fail_put_number = 1;
  EXPECT_EQ(error_text(stage(counter_fails)), "memory limit exceeded: limit=10, requested=20");
  EXPECT_EQ(counter_fails.puts, std::vector<std::string>{kEpochKey});

  ScriptedTxn record_fails;
  record_fails.put_error = quivel_core::Error::TxnReadOnly{};
  record_fails.fail_put_number = 2;
  EXPECT_EQ(error_text(stage(record_fails)), "transaction is read-only");
  EXPECT_EQ(record_fails.puts, (std::vector<std::string>{kEpochKey, std::string(1, '\0') + "quivel/range-change/local-default" +
                                                                        std::string(1, '\0') + std::string(7, '\0') + '\x01' +
                                                                        std::string(7, '\0') + '\x01' + std::string(1, '\0') +
                                                                        replay_identity({RowPut{KeyEncoder::row_key(1, 1), "row"}})}));
}

// The transaction of a store that keeps no before-images gets them from the
// wrapper: staging reads no key but the ones written, scans nothing, and
// yields the same record as the in-memory path.
TEST_F(JournalTest, StagingWithoutOwnBeforeImagesReadsOnlyWrittenKeys) {
  commit_insert(1, person(1, "ann"));
  for (int i = 0; i < 50; ++i) {
    auto seed = *bridge_.begin_write();
    insert(seed, 100 + i, person(100 + i, "p" + std::to_string(i)));
    ASSERT_TRUE(std::move(seed).commit());
  }
  const auto row = person(2, "bob");

  auto expected_txn = *bridge_.begin_write();
  insert(expected_txn, 2, row);
  remove(expected_txn, 1, person(1, "ann"));
  auto expected = stage(expected_txn.kv());
  ASSERT_TRUE(expected && *expected);
  ASSERT_TRUE(std::move(expected_txn).rollback());

  auto kv = store_.begin(TxnMode::ReadWrite);
  NoImagesTxn no_images(kv);
  quivel_core::BeforeImageTransaction wrapped(no_images);
  HnswEntryMap hnsw;
  BorrowedSqlTxn txn(wrapped, hnsw, true);
  insert(txn, 2, row);
  remove(txn, 1, person(1, "ann"));
  EXPECT_EQ(no_images.scans, 0);
  const std::size_t reads_before_stage = no_images.gets.size();
  auto record = stage(wrapped);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->payloads, (*expected)->payloads);
  EXPECT_EQ((*record)->replay_identity, (*expected)->replay_identity);
  EXPECT_EQ(no_images.gets.size(), reads_before_stage);
  EXPECT_EQ(no_images.scans, 0);
  ASSERT_TRUE(kv.commit_self());
  EXPECT_EQ((*record)->epoch, 2u);
  EXPECT_EQ(stored_records().back(), **record);
}

// Forwards everything to a transaction that walks its pending writes, but
// lets the journal take one road only: the walk, or the list. `hint`, where
// given, is the number of writes it claims to hold; with `cut_into`, its
// walks may run at once over that many stretches of the writes, and
// otherwise one walk takes them all.
class OneRoadTxn final : public KVTransaction {
 public:
  // With `packs`, keeps packed values where `inner` does.
  OneRoadTxn(KVTransaction& inner, bool walk, std::optional<std::size_t> hint = std::nullopt,
             std::size_t cut_into = 0, bool packs = false)
      : inner_(inner), walk_(walk), hint_(hint), cut_into_(cut_into), packs_(packs) {}
  Result<std::optional<std::string>> get(std::string_view key) override { return inner_.get(key); }
  Result<void> put(std::string key, std::string value) override { return inner_.put(std::move(key), std::move(value)); }
  Result<void> del(std::string key) override { return inner_.del(std::move(key)); }
  Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override { return inner_.scan_prefix(prefix); }
  Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return inner_.scan_range(start, end);
  }
  Result<void> commit_self() override { return inner_.commit_self(); }
  Result<void> rollback_self() override { return inner_.rollback_self(); }
  Result<quivel_core::PendingWrites> journal_pending_writes() override {
    if (walk_) return quivel_core::fail(quivel_core::Error::KeyNotFound{});
    return inner_.journal_pending_writes();
  }
  bool keeps_packed_values(std::size_t bytes) override {
    const bool packed = packs_ && inner_.keeps_packed_values(bytes);
    packed_asked = packed_asked || packed;
    return packed;
  }
  Result<bool> visit_pending_writes_in(const quivel_core::KeyStretch& stretch,
                                       quivel_core::PendingWriteVisitor visit) override {
    if (!walk_) return false;
    auto walked = inner_.visit_pending_writes_in(stretch, visit);
    if (walked && !*walked) ADD_FAILURE() << "the transaction cannot walk its writes";
    return walked;
  }
  std::size_t pending_writes_hint() override { return hint_ ? *hint_ : inner_.pending_writes_hint(); }
  std::vector<std::string> pending_write_cuts(std::size_t /*parts*/) override {
    if (cut_into_ == 0) return {};
    auto cuts = inner_.pending_write_cuts(cut_into_);
    if (cuts.size() + 1 != cut_into_) ADD_FAILURE() << "the transaction cannot cut its writes";
    return cuts;
  }
  Result<void> sequence_at_commit(quivel_core::CommitSequencer sequencer) override {
    return inner_.sequence_at_commit(std::move(sequencer));
  }

  // Whether it told the journal that it keeps packed values.
  bool packed_asked = false;

 private:
  KVTransaction& inner_;
  bool walk_;
  std::optional<std::size_t> hint_;
  std::size_t cut_into_;
  bool packs_;
};

// One transaction's changes staged through the walk of the in-memory
// transaction and through its list store the same bytes: a table with a
// unique and a plain index, rows inserted, updated, rewritten to their
// values, deleted, and inserted then deleted, beside keys outside rows and
// indexes. The walk writes the same whatever room it made first: none, a
// count of writes too small, or one so large that a second walk writes it;
// and so do walks of stretches of the writes at once.
TEST_F(JournalTest, TheWalkAndTheListStoreTheSameRecord) {
  catalog::IndexMetadata by_id = catalog::IndexMetadata::create(11, "by_id", "people", {"id"});
  by_id.column_indices = {0};
  by_id.unique = true;
  const IndexTables tables{{10, 1}, {11, 1}};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quivel-journal-" + std::to_string(::getpid()) + "-TheWalkAndTheListStoreTheSameRecord");
  std::filesystem::remove_all(dir);
  int disk_stores = 0;
  auto stored_by = [&](bool walk, std::optional<std::size_t> hint, std::size_t cut_into = 0, bool disk = false) {
    quivel_core::AnyKV store = testing::memory_store();
    if (disk) {
      auto opened = quivel_core::StorageFactory::create(
          quivel_core::StorageMode::disk(dir / std::to_string(++disk_stores)));
      EXPECT_TRUE(opened) << opened.error().message();
      store = std::move(*opened);
    }
    TxnBridge bridge(store);
    auto put_row = [&](SqlTxn& txn, std::uint64_t id, const std::vector<SqlValue>& row) {
      ASSERT_TRUE(txn.table(people_).insert(id, row));
      ASSERT_TRUE(IndexStorage(by_name_, txn.kv()).insert(row, id));
      ASSERT_TRUE(IndexStorage(by_id, txn.kv()).insert(row, id));
    };
    auto drop_row = [&](SqlTxn& txn, std::uint64_t id, const std::vector<SqlValue>& row) {
      ASSERT_TRUE(txn.kv().del(KeyEncoder::row_key(1, id)));
      ASSERT_TRUE(IndexStorage(by_name_, txn.kv()).remove(row, id));
      ASSERT_TRUE(IndexStorage(by_id, txn.kv()).remove(row, id));
    };
    {
      auto seed = *bridge.begin_write();
      for (std::int32_t id = 1; id <= 6; ++id) put_row(seed, id, person(id, "p" + std::to_string(id)));
      EXPECT_TRUE(std::move(seed).commit());
    }
    auto txn = *bridge.begin_write();
    put_row(txn, 7, person(7, "new"));
    put_row(txn, 9, person(9, "also new"));
    EXPECT_TRUE(txn.table(people_).update(2, person(2, "renamed")));
    EXPECT_TRUE(IndexStorage(by_name_, txn.kv()).remove(person(2, "p2"), 2));
    EXPECT_TRUE(IndexStorage(by_name_, txn.kv()).insert(person(2, "renamed"), 2));
    EXPECT_TRUE(txn.table(people_).update(3, person(3, "p3")));
    EXPECT_TRUE(IndexStorage(by_name_, txn.kv()).remove(person(3, "p3"), 3));
    EXPECT_TRUE(IndexStorage(by_name_, txn.kv()).insert(person(3, "p3"), 3));
    drop_row(txn, 4, person(4, "p4"));
    drop_row(txn, 6, person(6, "p6"));
    put_row(txn, 8, person(8, "fleeting"));
    drop_row(txn, 8, person(8, "fleeting"));
    EXPECT_TRUE(txn.kv().put(std::string(1, '\0') + "catalog/x", "record"));
    EXPECT_TRUE(txn.kv().put(std::string("\x03"), "y"));
    EXPECT_TRUE(TableStorage::next_row_id(txn.kv(), 1));
    OneRoadTxn road(txn.kv(), walk, hint, cut_into);
    auto staged = LocalRangeChangeJournal(tables).stage(road);
    EXPECT_TRUE(staged && *staged) << error_text(staged);
    EXPECT_TRUE(std::move(txn).commit());
    auto reader = store.begin(TxnMode::ReadOnly);
    return (*reader.scan_prefix(kRecordPrefix))->collect().value();
  };
  const auto walked = stored_by(true, std::nullopt);
  const auto listed = stored_by(false, std::nullopt);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked, listed);
  for (const std::size_t hint : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 30}) {
    EXPECT_EQ(stored_by(true, hint), listed) << hint;
  }
  // Stretches that each write their own part, and that leave theirs to a
  // second walk.
  for (const std::size_t hint : {std::size_t{1} << 16, std::size_t{1} << 30}) {
    for (const std::size_t parts : {2, 3, 7}) EXPECT_EQ(stored_by(true, hint, parts), listed) << hint << " " << parts;
  }
  // The disk store's walks, one and at once.
  EXPECT_EQ(stored_by(true, std::nullopt, 0, true), listed);
  EXPECT_EQ(stored_by(true, std::size_t{1} << 16, 3, true), listed);
  std::filesystem::remove_all(dir);
  auto record = quivel_core::decode_range_change_record(walked[0].value);
  ASSERT_TRUE(record);
  // Rows 2, 4, 6, 7 and 9; the renamed row's two name entries, and both
  // entries of each row deleted or added.
  EXPECT_EQ(record->payloads.size(), 5u + 2u + 8u);
}

// A record large enough to be kept packed is stored as the list's record
// is when the walks write it: the first walk as it lists it, packed at
// once, or a second walk, packing as it writes; in one stretch, and in
// more stretches than threads walk them, each thread packing the stretches
// it takes one after another. Large rows of one table beside small rows
// and index entries of another make stretches of unequal work.
TEST_F(JournalTest, APackedRecordFromTheWalksIsTheListsRecord) {
  auto stored_by = [&](bool walk, std::optional<std::size_t> hint, std::size_t cut_into) {
    quivel_core::AnyKV store = testing::memory_store();
    TxnBridge bridge(store);
    auto txn = *bridge.begin_write();
    for (std::int32_t id = 1; id <= 40; ++id) {
      insert(txn, id, person(id, "p" + std::to_string(id)));
      insert(txn, id, person(id, std::string(std::size_t{64} << 10, static_cast<char>('a' + id % 26))), &pets_);
    }
    OneRoadTxn road(txn.kv(), walk, hint, cut_into, /*packs=*/true);
    auto staged = LocalRangeChangeJournal(index_tables_).stage_stored(road);
    EXPECT_TRUE(staged && *staged) << error_text(staged);
    EXPECT_EQ(road.packed_asked, walk && cut_into != 0) << hint.value_or(0) << " " << cut_into;
    EXPECT_TRUE(std::move(txn).commit());
    auto reader = store.begin(TxnMode::ReadOnly);
    return (*reader.scan_prefix(kRecordPrefix))->collect().value();
  };
  const auto listed = stored_by(false, std::nullopt, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GT(listed[0].value.size(), std::size_t{40} * (64 << 10));
  for (const std::size_t hint : {std::size_t{1} << 16, std::size_t{1} << 30}) {
    for (const std::size_t parts : {2, 30}) EXPECT_EQ(stored_by(true, hint, parts), listed) << hint << " " << parts;
  }
}

// Writers on different tables touch disjoint row and index keys; the epoch
// counter they share is advanced at commit, so both commit and their
// records chain in commit order.
TEST_F(JournalTest, OverlappingWritersOnDifferentTablesBothCommit) {
  catalog::IndexMetadata pets_by_name = catalog::IndexMetadata::create(20, "pets_by_name", "pets", {"name"});
  pets_by_name.column_indices = {1};
  index_tables_[20] = 2;
  commit_insert(1, person(1, "ann"));

  auto a = *bridge_.begin_write();
  auto b = *bridge_.begin_write();
  insert(a, 2, person(2, "bob"));
  ASSERT_TRUE(b.table(pets_).insert(1, person(1, "rex")));
  ASSERT_TRUE(IndexStorage(pets_by_name, b.kv()).insert(person(1, "rex"), 1));
  auto staged_b = stage(b.kv());
  auto staged_a = stage(a.kv());
  ASSERT_TRUE(staged_a && *staged_a && staged_b && *staged_b);
  // b staged first but a commits first, and takes the earlier epoch.
  ASSERT_TRUE(std::move(a).commit());
  ASSERT_TRUE(std::move(b).commit());
  EXPECT_EQ((*staged_a)->epoch, 2u);
  EXPECT_EQ((*staged_a)->previous_epoch, 1u);
  EXPECT_EQ((*staged_b)->epoch, 3u);
  EXPECT_EQ((*staged_b)->previous_epoch, 2u);
  EXPECT_EQ(hex(*stored_epoch()), "00 00 00 00 00 00 00 03");
  const auto records = stored_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], **staged_a);
  EXPECT_EQ(records[2], **staged_b);

  // Writers of the same row still conflict, on the row, and the loser
  // takes no epoch.
  auto c = *bridge_.begin_write();
  auto d = *bridge_.begin_write();
  insert(c, 3, person(3, "cid"));
  insert(d, 3, person(3, "dan"));
  ASSERT_TRUE(stage(c.kv()));
  ASSERT_TRUE(stage(d.kv()));
  ASSERT_TRUE(std::move(c).commit());
  EXPECT_EQ(error_text(std::move(d).commit()), "transaction conflict");
  EXPECT_EQ(hex(*stored_epoch()), "00 00 00 00 00 00 00 04");
  EXPECT_EQ(stored_records().size(), 4u);
}

// A disk-store transaction lists its writes with their before-images too.
TEST(DiskJournalTest, OneRowInsertOverADiskStore) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quivel-journal-" + std::to_string(::getpid()) + "-OneRowInsertOverADiskStore");
  std::filesystem::remove_all(dir);
  {
    auto store = quivel_core::StorageFactory::create(quivel_core::StorageMode::disk(dir / "db"));
    ASSERT_TRUE(store) << store.error().message();
    auto txn = store->begin(TxnMode::ReadWrite);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(txn.put(KeyEncoder::row_key(1, 100 + i), "r"));
    ASSERT_TRUE(txn.commit_self());

    auto writer = store->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(writer.put(KeyEncoder::row_key(1, 1), "row"));
    ASSERT_TRUE(writer.del(KeyEncoder::row_key(1, 150)));
    auto record = LocalRangeChangeJournal(IndexTables{}).stage(writer);
    ASSERT_TRUE(record && *record) << error_text(record);
    EXPECT_EQ((*record)->payloads, (std::vector<RangeChangePayload>{RowPut{KeyEncoder::row_key(1, 1), "row"},
                                                                    RowDelete{KeyEncoder::row_key(1, 150), "r"}}));
    ASSERT_TRUE(writer.commit_self());
    auto reader = store->begin(TxnMode::ReadOnly);
    EXPECT_EQ(hex(**reader.get(kEpochKey)), "00 00 00 00 00 00 00 01");
  }
  std::filesystem::remove_all(dir);
}

TEST(PayloadBetweenTest, KeysInBothMapsWithEqualValuesAreSkipped) {
  const std::string r1 = KeyEncoder::row_key(1, 1), r2 = KeyEncoder::row_key(1, 2), r3 = KeyEncoder::row_key(1, 3);
  const std::string i1 = *KeyEncoder::index_key(10, SqlValue::integer(5), 1);
  auto p = LocalRangeChangeJournal::payload_between({{10, 1}}, {{r1, "same"}, {r2, "old"}, {i1, ""}},
                                                    {{r1, "same"}, {r2, "new"}, {r3, "added"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<RangeChangePayload>{RowPut{r2, "new"}, RowPut{r3, "added"}, IndexDelete{10, i1, r1}}));
}

TEST(PayloadBetweenTest, MalformedKeys) {
  struct Case {
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {KeyEncoder::row_key(1, 1).substr(0, 12),
       "invalid format: invalid SQL row key in journal: invalid canonical primary row-key encoding"},
      {KeyEncoder::row_key(1, 1) + "x",
       "invalid format: invalid SQL row key in journal: invalid canonical primary row-key encoding"},
      {std::string("\x02\x00\x00\x00\x0a", 5) + std::string(7, '\0'),
       "invalid format: invalid SQL secondary-index key in journal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(LocalRangeChangeJournal::payload_between({{10, 1}}, {}, {{c.key, ""}})), c.error);
  }
  EXPECT_THROW((void)LocalRangeChangeJournal::payload_between({}, {{"\x03", "x"}}, {}), quivel_core::InternalFault);
}

// Lists the writes it is given, in the order given, and keeps what is put;
// the epoch counter reads as `stored_epoch`.
class ListedTxn final : public KVTransaction {
 public:
  explicit ListedTxn(std::vector<quivel_core::PendingWrite> listed) : listed_(std::move(listed)) {}
  Result<std::optional<std::string>> get(std::string_view key) override {
    if (key == kEpochKey && stored_epoch) {
      std::string counter;
      append_u64_be(counter, *stored_epoch);
      return counter;
    }
    return std::nullopt;
  }
  Result<void> put(std::string key, std::string value) override {
    puts.insert_or_assign(std::move(key), std::move(value));
    return {};
  }
  Result<void> del(std::string) override { return {}; }
  Result<quivel_core::KVScanPtr> scan_prefix(std::string_view) override {
    return quivel_core::fail(quivel_core::Error::KeyNotFound{});
  }
  Result<quivel_core::KVScanPtr> scan_range(std::string_view, std::string_view) override {
    return quivel_core::fail(quivel_core::Error::KeyNotFound{});
  }
  Result<void> commit_self() override { return {}; }
  Result<void> rollback_self() override { return {}; }
  Result<quivel_core::PendingWrites> journal_pending_writes() override {
    if (walk) return quivel_core::fail(quivel_core::Error::KeyNotFound{});
    return quivel_core::PendingWrites(listed_);
  }
  // With `walk`, hands the writes over in place instead of listing them,
  // and fails at write `walk_error_at` when there is one.
  Result<bool> visit_pending_writes_in(const quivel_core::KeyStretch& stretch,
                                       quivel_core::PendingWriteVisitor visit) override {
    if (!walk) return false;
    ++walks;
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      const quivel_core::PendingWrite& w = listed_[i];
      if (w.key < stretch.from || (stretch.to && w.key >= *stretch.to)) continue;
      if (walk_error_at == i) return quivel_core::fail(quivel_core::Error::TxnClosed{});
      QUIVEL_TRY(visit(w.key, w.before ? std::optional<std::string_view>(*w.before) : std::nullopt,
                       w.after ? std::optional<std::string_view>(*w.after) : std::nullopt));
    }
    return true;
  }
  std::size_t pending_writes_hint() override { return hint; }
  std::vector<std::string> pending_write_cuts(std::size_t /*parts*/) override { return cuts; }

  std::optional<std::uint64_t> stored_epoch;
  std::map<std::string, std::string> puts;
  bool walk = false;
  std::optional<std::size_t> walk_error_at;
  std::atomic<int> walks = 0;
  // The writes it claims to hold, and the keys it cuts them at for walks
  // at once.
  std::size_t hint = 0;
  std::vector<std::string> cuts;

 private:
  std::vector<quivel_core::PendingWrite> listed_;
};

// The same writes staged from the walk and from the list give the same
// stored bytes: rows put, replaced, deleted and rewritten to their value,
// entries of a known and an unknown index, keys outside rows and indexes,
// with and without a previous epoch.
TEST(ListedWritesTest, TheWalkStagesTheBytesTheListStages) {
  const std::string r1 = KeyEncoder::row_key(1, 1), r2 = KeyEncoder::row_key(1, 2), r3 = KeyEncoder::row_key(1, 3),
                    r4 = KeyEncoder::row_key(2, 4);
  const std::vector<quivel_core::PendingWrite> writes = {
      {std::string(1, '\0') + "catalog/x", std::nullopt, "record"},
      {r1, std::nullopt, "new"},
      {r2, "old", "newer"},
      {r3, "same", "same"},
      {r4, "gone", std::nullopt},
      {*KeyEncoder::index_key(10, SqlValue::integer(5), 1), std::nullopt, ""},
      {*KeyEncoder::index_key(10, SqlValue::integer(6), 4), "", std::nullopt},
      {*KeyEncoder::index_key(12, SqlValue::integer(7), 2), std::nullopt, ""},
      {std::string("\x04\x00\x00\x00\x01"), std::nullopt, "counter"},
  };
  for (const std::optional<std::uint64_t> epoch : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(41)}) {
    ListedTxn listed(writes);
    ListedTxn walked(writes);
    walked.walk = true;
    listed.stored_epoch = walked.stored_epoch = epoch;
    auto from_list = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(listed);
    auto from_walk = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(walked);
    ASSERT_TRUE(from_list && *from_list) << error_text(from_list);
    ASSERT_TRUE(from_walk && *from_walk) << error_text(from_walk);
    EXPECT_EQ(walked.puts, listed.puts);
  }
  // Nothing to journal stages nothing either way.
  const std::vector<quivel_core::PendingWrite> idle = {{r3, "same", "same"}, {"\x04", std::nullopt, "c"}};
  ListedTxn walked(idle);
  walked.walk = true;
  auto staged = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(walked);
  ASSERT_TRUE(staged) << error_text(staged);
  EXPECT_FALSE(*staged);
  EXPECT_TRUE(walked.puts.empty());
}

// A record written by the walk that lists it and one that outgrows it and
// is written by a second walk hold the bytes the list's record holds: rows
// put, replaced, deleted and left as they were, and index entries, in
// records of a few bytes and of tens of megabytes.
TEST(ListedWritesTest, SmallAndLargeRecordsFromTheWalkAreTheListsBytes) {
  struct Case {
    std::size_t rows;
    std::size_t value_bytes;
    int walks;
  };
  const Case cases[] = {{4, 3, 1}, {2000, 100, 1}, {300, 100000, 2}};
  for (const Case& c : cases) {
    std::vector<quivel_core::PendingWrite> writes;
    for (std::size_t i = 0; i < c.rows; ++i) {
      const std::string value(c.value_bytes, static_cast<char>('a' + i % 26));
      const std::string row = KeyEncoder::row_key(1, i);
      switch (i % 4) {
        case 0: writes.push_back({row, std::nullopt, value}); break;
        case 1: writes.push_back({row, value, value + "!"}); break;
        case 2: writes.push_back({row, value, std::nullopt}); break;
        default: writes.push_back({row, value, value}); break;
      }
    }
    for (std::size_t i = 0; i < c.rows; ++i) {
      if (i % 3 == 0) continue;
      const auto entry = KeyEncoder::index_key(10, SqlValue::integer(static_cast<std::int64_t>(i)), i);
      ASSERT_TRUE(entry);
      writes.push_back({*entry, i % 3 == 1 ? std::nullopt : std::optional<std::string>(""),
                        i % 3 == 1 ? std::optional<std::string>("") : std::nullopt});
    }
    ListedTxn listed(writes);
    ListedTxn walked(writes);
    walked.walk = true;
    auto from_list = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(listed);
    auto from_walk = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(walked);
    ASSERT_TRUE(from_list && *from_list) << error_text(from_list);
    ASSERT_TRUE(from_walk && *from_walk) << error_text(from_walk);
    EXPECT_EQ(walked.puts, listed.puts) << c.rows;
    EXPECT_EQ(walked.walks, c.walks) << c.rows;
    // Walks of stretches at once, a stretch with no writes among them,
    // with room to write their parts as they list them and without.
    std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (const std::size_t hint : {std::size_t{1} << 16, std::size_t{1} << 30}) {
      ListedTxn parts(writes);
      parts.walk = true;
      parts.hint = hint;
      parts.cuts = {writes[writes.size() / 3].key, writes[writes.size() / 3].key, writes[writes.size() * 2 / 3].key};
      auto from_parts = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(parts);
      ASSERT_TRUE(from_parts && *from_parts) << error_text(from_parts);
      EXPECT_EQ(parts.puts, listed.puts) << c.rows << " " << hint;
    }
  }
}

// A walk fails as the listing would: its own failure comes before the
// error of an invalid key it passed, and an invalid key stages nothing.
TEST(ListedWritesTest, AWalksFailureComesBeforeAnInvalidKeysError) {
  const std::vector<quivel_core::PendingWrite> writes = {
      {KeyEncoder::row_key(1, 0), std::nullopt, "fine"},
      {KeyEncoder::row_key(1, 1) + "x", std::nullopt, "row"},
      {KeyEncoder::row_key(1, 2), std::nullopt, "fine"},
  };
  struct Case {
    std::optional<std::size_t> walk_error_at;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "invalid format: invalid SQL row key in journal: invalid canonical primary row-key encoding"},
      {2, "transaction is closed"},
      {0, "transaction is closed"},
  };
  for (const Case& c : cases) {
    // One walk, and walks at once of a stretch for each write.
    for (const bool cut : {false, true}) {
      ListedTxn walked(writes);
      walked.walk = true;
      walked.walk_error_at = c.walk_error_at;
      if (cut) {
        walked.hint = std::size_t{1} << 16;
        walked.cuts = {writes[1].key, writes[2].key};
      }
      EXPECT_EQ(error_text(LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(walked)), c.error) << cut;
      EXPECT_TRUE(walked.puts.empty());
    }
  }
}

// The record staged from a list of writes is the one payload_between makes
// of the list's before and after maps, in any order of the list, and what
// is stored is that record's encoding, with and without a previous epoch.
TEST(ListedWritesTest, StagedRecordsMatchTheMapsOfTheList) {
  const std::string r1 = KeyEncoder::row_key(1, 1), r2 = KeyEncoder::row_key(1, 2), r3 = KeyEncoder::row_key(1, 3),
                    r4 = KeyEncoder::row_key(2, 4), r5 = KeyEncoder::row_key(1, 5);
  const std::string i1 = *KeyEncoder::index_key(10, SqlValue::integer(5), 1);
  const std::string i2 = *KeyEncoder::index_key(10, SqlValue::integer(6), 2);
  const std::string late = *KeyEncoder::index_key(11, SqlValue::integer(6), 2);
  const std::vector<quivel_core::PendingWrite> writes = {
      {std::string(1, '\0') + "catalog/x", std::nullopt, "record"},
      {r1, std::nullopt, "added"},
      {r2, "old", "new"},
      {r3, "gone", std::nullopt},
      {r4, "same", "same"},
      {r5, std::nullopt, std::nullopt},
      {i1, std::nullopt, ""},
      {i2, "", std::nullopt},
      {late, std::nullopt, ""},
      {std::string("\x04counter"), "1", "2"},
  };
  KeyValueMap before, after;
  for (const auto& w : writes) {
    if (w.key[0] != '\x01' && w.key[0] != '\x02') continue;
    if (w.before) before.emplace(w.key, *w.before);
    if (w.after) after.emplace(w.key, *w.after);
  }
  const auto expected = LocalRangeChangeJournal::payload_between({{10, 1}}, before, after);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 5u);

  std::vector<quivel_core::PendingWrite> reversed(writes.rbegin(), writes.rend());
  for (const auto& list : {writes, reversed}) {
    using Epoch = std::optional<std::uint64_t>;
    for (const Epoch previous : {Epoch(), Epoch(7)}) {
      ListedTxn txn(list);
      txn.stored_epoch = previous;
      auto record = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage(txn);
      ASSERT_TRUE(record && *record) << error_text(record);
      const RangeChangeRecord& r = **record;
      EXPECT_EQ(r.payloads, *expected);
      EXPECT_EQ(r.replay_identity, replay_identity(*expected));
      EXPECT_EQ(r.epoch, previous ? *previous + 1 : 1u);
      EXPECT_EQ(r.previous_epoch, previous);
      ASSERT_EQ(txn.puts.size(), 2u);
      EXPECT_EQ(txn.puts.at(quivel_core::range_change_key(r)), quivel_core::encode_range_change_record(r));

      ListedTxn stored(list);
      stored.stored_epoch = previous;
      auto staged = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(stored);
      ASSERT_TRUE(staged && *staged) << error_text(staged);
      EXPECT_EQ(stored.puts, txn.puts);
    }
  }
}

// Values of every length class a payload's u64 length takes (empty, in a
// string's own room and past it, over a byte and over two bytes of
// length), as puts over old rows, puts over none, deletions and index
// entries: the record stored from a list in key order is the one the
// record encoder writes, byte for byte.
TEST(ListedWritesTest, StoredRecordBytesAtEveryValueLength) {
  std::vector<quivel_core::PendingWrite> writes;
  std::uint64_t row = 0;
  for (const std::size_t length : {0u, 1u, 15u, 16u, 255u, 256u, 70'000u}) {
    const std::string value(length, static_cast<char>('a' + length % 26));
    writes.push_back({KeyEncoder::row_key(1, ++row), std::nullopt, value});
    writes.push_back({KeyEncoder::row_key(1, ++row), "old", value});
    writes.push_back({KeyEncoder::row_key(1, ++row), value, std::nullopt});
    writes.push_back({KeyEncoder::row_key(1, ++row), value, value});
  }
  for (std::uint64_t id = 1; id <= 3; ++id) {
    const std::string entry = *KeyEncoder::index_key(10, SqlValue::text(std::string(20 * id, 'k')), id);
    writes.push_back({entry, id == 2 ? std::optional<std::string>("") : std::nullopt,
                      id == 2 ? std::nullopt : std::optional<std::string>("")});
  }
  std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  ListedTxn txn(writes);
  txn.stored_epoch = 41;
  auto record = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage(txn);
  ASSERT_TRUE(record && *record) << error_text(record);
  const RangeChangeRecord& r = **record;
  EXPECT_EQ(r.payloads.size(), 3u * 7 + 3);
  ASSERT_EQ(txn.puts.size(), 2u);
  EXPECT_EQ(txn.puts.at(quivel_core::range_change_key(r)), quivel_core::encode_range_change_record(r));
  EXPECT_EQ(r.replay_identity, replay_identity(r.payloads));

  ListedTxn stored(writes);
  stored.stored_epoch = 41;
  auto staged = LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(stored);
  ASSERT_TRUE(staged && *staged) << error_text(staged);
  EXPECT_EQ(stored.puts, txn.puts);
}

TEST(ListedWritesTest, TheFirstInvalidKeyFailsAndNothingIsStaged) {
  const std::string bad_row = KeyEncoder::row_key(1, 1) + "x";
  const std::string bad_index = std::string("\x02\x00\x00\x00\x0a", 5);
  const std::vector<quivel_core::PendingWrite> writes = {
      {KeyEncoder::row_key(1, 0), std::nullopt, "fine"},
      {bad_row, std::nullopt, "row"},
      {bad_index, std::nullopt, ""},
  };
  for (const auto& list : {writes, std::vector<quivel_core::PendingWrite>(writes.rbegin(), writes.rend())}) {
    ListedTxn txn(list);
    EXPECT_EQ(error_text(LocalRangeChangeJournal(IndexTables{{10, 1}}).stage_stored(txn)),
              "invalid format: invalid SQL row key in journal: invalid canonical primary row-key encoding");
    EXPECT_TRUE(txn.puts.empty());
  }
}

TEST(ReplayIdentityTest, Golden) {
  EXPECT_EQ(replay_identity({RowPut{KeyEncoder::row_key(1, 1), "v"}}),
            "915455fd9fcc5f1cc7584ec1e75b2a5e9aa5a9d5c2b47770ea44a234f306373e");
  EXPECT_EQ(replay_identity({}), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

}  // namespace
}  // namespace quivel_sql
