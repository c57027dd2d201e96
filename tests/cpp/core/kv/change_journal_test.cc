/*
 * Pins the byte layout of range-change records and their keys, then checks how transactions report
 * pending writes with their before-images. The layout tests compare encoded bytes with bytes
 * written out by hand and decode them again. The later tests send puts and deletions through
 * memory and disk transactions, plain, owned or wrapped in BeforeImageTransaction, and compare the
 * list from journal_pending_writes with what a walk hands over, whole or cut into stretches.
 * NoImagesTxn sits under the wrapper so that the wrapper has to read the images itself.
 */
#include "core/kv/change_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/kv/any.h"
#include "core/kv/owned_memory.h"
#include "kv_test_util.h"
#include "test_bytes.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
using quivel_test::hex;
using quivel_test::unhex;

// The 64 bytes count in the sizes below: they end every record key, and their length shows up as
// 0x40 in the encoded record.
const std::string kIdentity(64, 'a');

// The journal id is 13 bytes long and the single payload has two one-byte strings; the offsets and
// sizes in the tests below rest on both.
RangeChangeRecord record_at(std::uint64_t epoch, std::optional<std::uint64_t> previous) {
  return RangeChangeRecord{"local-default", 1, epoch, previous, kIdentity, {RangeChangePayload::RowPut{"r", "v"}}};
}

TEST(RangeChangeKeyTest, RecordKeyLayout) {
  const std::string key = range_change_key(record_at(2, 1));
  ASSERT_EQ(key.size(), 116u);  // 1 + 20 + 13 + 1 + 8 + 8 + 1 + 64
  // The explicit length keeps the NUL bytes inside the literal; without it the string would end
  // before its first byte. The generation starts at 35, the epoch at 43 and the second separator
  // at 51.
  EXPECT_EQ(key.substr(0, 35), std::string("\0quivel/range-change/local-default\0", 35));
  EXPECT_EQ(hex(key.substr(35, 8)), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(hex(key.substr(43, 8)), "00 00 00 00 00 00 00 02");
  EXPECT_EQ(key.substr(51), std::string(1, '\0') + kIdentity);
}

// Numbers in the key are big-endian, so comparing bytes compares values. In little-endian, epoch
// 0x100 would begin with 00 and sort before epoch 2. The generation comes first, so generation 2
// with epoch 2 sorts after generation 1 with epoch 0x101.
TEST(RangeChangeKeyTest, KeysSortByGenerationThenEpoch) {
  RangeChangeRecord a = record_at(0x100, 0xFF);
  RangeChangeRecord b = record_at(2, 1);
  b.generation = 2;
  RangeChangeRecord c = record_at(0x101, 0x100);
  EXPECT_LT(range_change_key(record_at(2, 1)), range_change_key(a));
  EXPECT_LT(range_change_key(a), range_change_key(c));
  EXPECT_LT(range_change_key(c), range_change_key(b));
}

TEST(RangeChangeKeyTest, EpochKeyHasNoSeparatorAfterTheJournal) {
  // 1 NUL, 26 bytes of "quivel/range-change/epoch/" and 13 of journal id make 40; a NUL after the
  // id would make 41.
  EXPECT_EQ(range_change_epoch_key("local-default"), std::string("\0quivel/range-change/epoch/local-default", 40));
}

TEST(RangeChangeRecordTest, GoldenValue) {
  const RangeChangeRecord r{"j", 1, 2, 1, "ab",
                            {RangeChangePayload::RowPut{"r", "v"}, RangeChangePayload::IndexPut{7, "ik", "r"}}};
  // Numbers in the value are little-endian, unlike those in the key. Each string follows its
  // eight-byte length, and the previous epoch follows a tag byte of 01. After the payload count,
  // each payload opens with a four-byte kind, 0 for RowPut and 2 for IndexPut, the latter followed
  // by its index number, 7.
  const std::string expected = unhex(
      "01 00 00 00 00 00 00 00 6A"
      "01 00 00 00 00 00 00 00"
      "02 00 00 00 00 00 00 00"
      "01 01 00 00 00 00 00 00 00"
      "02 00 00 00 00 00 00 00 61 62"
      "02 00 00 00 00 00 00 00"
      "00 00 00 00 01 00 00 00 00 00 00 00 72 01 00 00 00 00 00 00 00 76"
      "02 00 00 00 07 00 00 00 02 00 00 00 00 00 00 00 69 6B 01 00 00 00 00 00 00 00 72");
  const std::string value = encode_range_change_record(r);
  EXPECT_EQ(hex(value), hex(expected));
  // 41 + 1 + 2 + 8 for the previous epoch, (20 + 1 + 1) and (20 + 2 + 1 + 4) for the payloads.
  EXPECT_EQ(value.size(), 101u);
  auto back = decode_range_change_record(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(RangeChangeRecordTest, PreviousEpochTag) {
  // The tag byte sits after journal id (8 + 13), generation and epoch.
  const std::string first = encode_range_change_record(record_at(1, std::nullopt));
  const std::string second = encode_range_change_record(record_at(2, 1));
  // A missing previous epoch is the zero tag alone, with no eight bytes held for it, so everything
  // after the tag moves: the identity length is at 38 here but at 46 in the second record.
  EXPECT_EQ(first[37], '\0');
  EXPECT_EQ(hex(second.substr(37, 9)), "01 01 00 00 00 00 00 00 00");
  EXPECT_EQ(second.size(), first.size() + 8);
  EXPECT_EQ(hex(first.substr(38, 8)), "40 00 00 00 00 00 00 00");  // identity length follows at once
}

TEST(RangeChangeRecordTest, EveryPayloadKindRoundTrips) {
  RangeChangeRecord r = record_at(3, 2);
  r.payloads = {RangeChangePayload::RowPut{"a", "1"}, RangeChangePayload::RowDelete{"b", "2"},
                RangeChangePayload::IndexPut{1, "c", "a"}, RangeChangePayload::IndexDelete{0xFFFFFFFF, "d", "b"}};
  const std::string value = encode_range_change_record(r);
  // Each payload has a four-byte kind and two one-byte strings with eight-byte lengths, 4 + 9 + 9
  // = 22. The two index kinds add four bytes each for the index number, which is why 0xFFFFFFFF
  // still fits.
  EXPECT_EQ(value.size(), 41 + 13 + 64 + 8 + 4 * 22 + 2 * 4);
  auto back = decode_range_change_record(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Decoding has to use up the value exactly: one byte too many is refused, and so is one byte too
  // few.
  auto trailing = decode_range_change_record(value + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "Slice had bytes remaining after deserialization");
  EXPECT_FALSE(decode_range_change_record(value.substr(0, value.size() - 1)));
}

TEST(StageRangeChangeTest, PutsTheRecordUnderItsKey) {
  auto kv = memory_store();
  auto t = kv.begin(TxnMode::ReadWrite);
  const RangeChangeRecord r = record_at(1, std::nullopt);
  // Staging only puts the record into the caller's transaction, so the caller has to commit before
  // another transaction can read it under the returned key.
  auto key = change_journal::stage_range_change(t, r);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, range_change_key(r));
  ASSERT_TRUE(t.commit_self());
  auto reader = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(*reader.get(*key), encode_range_change_record(r));
}

TEST(StageRangeChangeTest, PassesThePutErrorOn) {
  auto kv = memory_store();
  auto ro = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(error_text(change_journal::stage_range_change(ro, record_at(1, std::nullopt))),
            "transaction is read-only");
  auto closed = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(closed.rollback_self());
  EXPECT_EQ(error_text(change_journal::stage_range_change(closed, record_at(1, std::nullopt))),
            "transaction is closed");
}

// A transaction that keeps no before-images, as a disk-store transaction
// does, recording what is asked of it.
class NoImagesTxn final : public KVTransaction {
 public:
  // Holds a reference, so the inner transaction has to outlive this one.
  explicit NoImagesTxn(KVTransaction& inner) : inner_(inner) {}
  Result<std::optional<std::string>> get(std::string_view key) override {
    // Recorded before the call goes on, so a read that fails is listed as well.
    gets.emplace_back(key);
    return inner_.get(key);
  }
  Result<void> put(std::string key, std::string value) override { return inner_.put(std::move(key), std::move(value)); }
  Result<void> del(std::string key) override { return inner_.del(std::move(key)); }
  Result<KVScanPtr> scan_prefix(std::string_view prefix) override {
    ++scans;
    return inner_.scan_prefix(prefix);
  }
  Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    ++scans;
    return inner_.scan_range(start, end);
  }
  Result<void> commit_self() override { return inner_.commit_self(); }
  Result<void> rollback_self() override { return inner_.rollback_self(); }
  // nullopt means that no list is kept, which differs from an empty list, the answer of a
  // transaction that keeps one and has written nothing.
  Result<PendingWrites> journal_pending_writes() override { return std::nullopt; }

  std::vector<std::string> gets;
  int scans = 0;

 private:
  KVTransaction& inner_;
};

// Every kind of transaction that answers with a list, over the same writes.
enum class Kind { Plain, OwnedAdapter, Wrapped };

// Runs each test body against three transactions reached through txn_. All begin after "k" was
// committed as "z", so their snapshots hold that value.
class PendingWritesTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    commit_put(kv_, "k", "z");
    switch (GetParam()) {
      case Kind::Plain:
        plain_.emplace(kv_.begin(TxnMode::ReadWrite));
        txn_ = &*plain_;
        break;
      case Kind::OwnedAdapter:
        owned_ = kv_.begin_owned_kv_transaction(TxnMode::ReadWrite);
        // The adapter works on the transaction owned_ holds, so a test can end it through owned_
        // and then ask the adapter.
        adapter_.emplace(AnyKVTransaction::adapter(*owned_));
        txn_ = &*adapter_;
        break;
      case Kind::Wrapped:
        plain_.emplace(kv_.begin(TxnMode::ReadWrite));
        // Three layers: the store's transaction, NoImagesTxn hiding its list, and the wrapper that
        // has to make a list of its own.
        no_images_.emplace(*plain_);
        wrapped_.emplace(*no_images_);
        txn_ = &*wrapped_;
        break;
    }
  }

  // Members are destroyed in reverse order, so each wrapper goes before the transaction it refers
  // to, and the store goes last. Keep this order when adding members.
  AnyKV kv_ = memory_store();
  std::optional<AnyKVTransaction> plain_;
  OwnedKVTransactionPtr owned_;
  std::optional<AnyKVTransaction> adapter_;
  std::optional<NoImagesTxn> no_images_;
  std::optional<BeforeImageTransaction> wrapped_;
  KVTransaction* txn_ = nullptr;
};

// The before-image is what the snapshot held, not the transaction's own earlier put: "k" goes from
// "z" through "a" to "b" and is listed as "z" to "b". A key put and then deleted, or deleted while
// absent, stays in the list with neither value. The order is by key, not by time of writing.
TEST_P(PendingWritesTest, KeepTheFirstBeforeImageOfEachKey) {
  ASSERT_TRUE(txn_->put("k", "a"));
  ASSERT_TRUE(txn_->put("k", "b"));
  ASSERT_TRUE(txn_->put("n", "1"));
  ASSERT_TRUE(txn_->del("n"));
  ASSERT_TRUE(txn_->del("gone"));
  auto pending = txn_->journal_pending_writes();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, (std::vector<PendingWrite>{
                           {"gone", std::nullopt, std::nullopt},
                           {"k", "z", "b"},
                           {"n", std::nullopt, std::nullopt},
                       }));
}

TEST_P(PendingWritesTest, NoWritesIsAnEmptyList) {
  auto pending = txn_->journal_pending_writes();
  ASSERT_TRUE(pending && *pending);
  EXPECT_TRUE((*pending)->empty());
}

// One write a walk hands over, copied out of the views.
PendingWrite copied(std::string_view key, std::optional<std::string_view> before,
                    std::optional<std::string_view> after) {
  // The copies let the list outlive the callback's views. An absent value stays nullopt and does
  // not become an empty string, which would be a real value.
  return PendingWrite{std::string(key), before ? std::optional<std::string>(*before) : std::nullopt,
                      after ? std::optional<std::string>(*after) : std::nullopt};
}

// What visit_pending_writes hands over, copied; nullopt where the
// transaction cannot walk its writes.
std::optional<std::vector<PendingWrite>> walked(KVTransaction& txn) {
  std::vector<PendingWrite> out;
  auto r = txn.visit_pending_writes([&](std::string_view key, std::optional<std::string_view> before,
                                        std::optional<std::string_view> after) -> Result<void> {
    out.push_back(copied(key, before, after));
    return {};
  });
  EXPECT_TRUE(r) << error_text(r);
  // An error fails the test, while a successful answer of false means that the transaction has no
  // walk to offer and gives nullopt.
  if (!r || !*r) return std::nullopt;
  return out;
}

// The walk hands over exactly the list, in place: keys written twice,
// deleted after a put, deleted while absent, and committed by another
// transaction after this one began, whose before-image is what the
// snapshot held.
TEST_P(PendingWritesTest, TheWalkHandsOverTheList) {
  // Both commits land after SetUp began the transaction, so the image of "k" is still "z" and
  // "fresh" counts as absent.
  commit_put(kv_, "k", "later");
  commit_put(kv_, "fresh", "x");
  ASSERT_TRUE(txn_->put("k", "a"));
  ASSERT_TRUE(txn_->put("k", "b"));
  ASSERT_TRUE(txn_->put("n", "1"));
  ASSERT_TRUE(txn_->del("n"));
  ASSERT_TRUE(txn_->del("gone"));
  ASSERT_TRUE(txn_->put("fresh", "y"));
  ASSERT_TRUE(txn_->put("", "empty key"));
  const std::vector<PendingWrite> expected = {
      {"", std::nullopt, "empty key"},  {"fresh", std::nullopt, "y"},
      {"gone", std::nullopt, std::nullopt}, {"k", "z", "b"},
      {"n", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(**txn_->journal_pending_writes(), expected);
  EXPECT_EQ(walked(*txn_), expected);
}

// A visitor's error stops the walk there and is the walk's answer.
TEST_P(PendingWritesTest, AVisitorsErrorStopsTheWalk) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(txn_->put(fmt_key(i), "v"));
  std::vector<std::string> seen;
  auto r = txn_->visit_pending_writes(
      [&](std::string_view key, std::optional<std::string_view>, std::optional<std::string_view>) -> Result<void> {
        seen.emplace_back(key);
        // The key is noted before the error is returned, so the second key is in the list and the
        // remaining three are not.
        if (seen.size() == 2) return fail(Error::TxnConflict{});
        return {};
      });
  EXPECT_EQ(error_text(r), "transaction conflict");
  EXPECT_EQ(seen, (std::vector<std::string>{fmt_key(0), fmt_key(1)}));
}

// The stretches `cuts` makes of the pending writes, walked each on a
// thread of its own at once and joined in order; each must hold a write.
std::vector<PendingWrite> walked_at_once(KVTransaction& txn, const std::vector<std::string>& cuts) {
  // Two cuts p and q make three stretches: up to p, p to q, and from q on. The vector has its full
  // size before any thread starts and each thread appends to its own part, so no lock is needed.
  std::vector<std::vector<PendingWrite>> parts(cuts.size() + 1);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // k is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, k] {
      KeyStretch stretch;
      if (k > 0) stretch.from = cuts[k - 1];
      if (k < cuts.size()) stretch.to = cuts[k];
      auto r = txn.visit_pending_writes_in(stretch, [&](std::string_view key, std::optional<std::string_view> before,
                                                        std::optional<std::string_view> after) -> Result<void> {
        parts[k].push_back(copied(key, before, after));
        return {};
      });
      EXPECT_TRUE(r && *r) << error_text(r);
    });
  }
  // Joining comes before the parts are read, and also before the vector goes away, since
  // destroying a thread that is still joinable ends the program.
  for (std::thread& t : threads) t.join();
  std::vector<PendingWrite> joined;
  for (const auto& part : parts) {
    EXPECT_FALSE(part.empty());
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

// Puts, deletions and overwrites of committed keys: 400 pending writes.
void write_a_mix(KVTransaction& txn) {
  for (int i = 0; i < 400; ++i) {
    // Every fifth key is deleted, 80 in all, and the other 320 are put. Over keys committed at
    // multiples of 3, key 0 is a deletion, 3 an overwrite, 1 an insert and 5 a deletion of an
    // absent key.
    ASSERT_TRUE(i % 5 == 0 ? txn.del(fmt_key(i)) : txn.put(fmt_key(i), "new"));
  }
}

// A transaction that cuts its writes into stretches walks them on several
// threads at once, and the stretches in order hand over the one walk. A
// transaction that cannot walk its writes in place cuts nothing.
TEST_P(PendingWritesTest, StretchesWalkedAtOnceHandOverTheWalk) {
  // The transaction began in SetUp, before these commits, so its snapshot lacks the old values.
  for (int i = 0; i < 400; i += 3) commit_put(kv_, fmt_key(i), "old");
  write_a_mix(*txn_);
  const std::optional<std::vector<PendingWrite>> whole = walked(*txn_);
  const std::vector<std::string> cuts = txn_->pending_write_cuts(4);
  if (GetParam() == Kind::Wrapped) {
    EXPECT_TRUE(cuts.empty());
    return;
  }
  ASSERT_TRUE(whole);
  // The argument is the number of stretches, so four stretches need three cuts.
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));
  EXPECT_EQ(walked_at_once(*txn_, cuts), *whole);
  // An owned transaction that ended has no writes left to cut.
  if (GetParam() == Kind::OwnedAdapter) {
    ASSERT_TRUE(owned_->rollback());
    EXPECT_TRUE(txn_->pending_write_cuts(4).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, PendingWritesTest,
                         ::testing::Values(Kind::Plain, Kind::OwnedAdapter, Kind::Wrapped));

// The first write of a key reads its before-image and a second write does not read again: key 5 is
// put twice but fetched once. The other 98 keys are left alone, and no scan is made.
TEST(BeforeImageTransactionTest, ReadsOnlyTheKeysItWritesOnce) {
  auto kv = memory_store();
  for (int i = 0; i < 100; ++i) commit_put(kv, fmt_key(i), "v");
  auto plain = kv.begin(TxnMode::ReadWrite);
  NoImagesTxn inner(plain);
  EXPECT_EQ(*inner.journal_pending_writes(), std::nullopt);
  BeforeImageTransaction t(inner);
  ASSERT_TRUE(t.put(fmt_key(5), "a"));
  ASSERT_TRUE(t.put(fmt_key(5), "b"));
  ASSERT_TRUE(t.del(fmt_key(7)));
  EXPECT_EQ(inner.gets, (std::vector<std::string>{fmt_key(5), fmt_key(7)}));
  EXPECT_EQ(inner.scans, 0);
  EXPECT_EQ(**t.journal_pending_writes(),
            (std::vector<PendingWrite>{{fmt_key(5), "v", "b"}, {fmt_key(7), "v", std::nullopt}}));
  ASSERT_TRUE(t.commit_self());
  auto reader = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(*reader.get(fmt_key(5)), "b");
  EXPECT_EQ(*reader.get(fmt_key(7)), std::nullopt);
}

TEST(BeforeImageTransactionTest, DefersToATransactionThatKeepsItsOwn) {
  auto kv = memory_store();
  commit_put(kv, "k", "z");
  auto plain = kv.begin(TxnMode::ReadWrite);
  // The transaction underneath lists its own images here, and the wrapper's answer has to carry
  // the same "z".
  BeforeImageTransaction t(plain);
  ASSERT_TRUE(t.put("k", "a"));
  EXPECT_EQ(**t.journal_pending_writes(), (std::vector<PendingWrite>{{"k", "z", "a"}}));
}

// Transactions that list no before-images cannot walk them either, and a
// wrapper that adds images walks its own; the disk store walks what it
// lists.
TEST(BeforeImageTransactionTest, WalksWhatItListsWhereverTheImagesAre) {
  auto kv = memory_store();
  commit_put(kv, "k", "z");
  auto plain = kv.begin(TxnMode::ReadWrite);
  NoImagesTxn inner(plain);
  EXPECT_EQ(walked(inner), std::nullopt);
  BeforeImageTransaction t(inner);
  ASSERT_TRUE(t.put("k", "a"));
  ASSERT_TRUE(t.del("m"));
  EXPECT_EQ(walked(t), (std::vector<PendingWrite>{{"k", "z", "a"}, {"m", std::nullopt, std::nullopt}}));

  const auto dir = scratch_dir("walk_disk");
  {
    // The inner block closes the store before its directory is removed.
    AnyKV disk = small_disk_store(dir);
    commit_put(disk, "k", "z");
    auto lsm = disk.begin(TxnMode::ReadWrite);
    // Committed after the disk transaction began, so its image of "k" stays "z".
    commit_put(disk, "k", "later");
    ASSERT_TRUE(lsm.put("k", "a"));
    ASSERT_TRUE(lsm.del("m"));
    EXPECT_EQ(walked(lsm), **lsm.journal_pending_writes());
    EXPECT_EQ(walked(lsm), (std::vector<PendingWrite>{{"k", "z", "a"}, {"m", std::nullopt, std::nullopt}}));
    ASSERT_TRUE(lsm.rollback_self());
    EXPECT_EQ(error_text(lsm.visit_pending_writes([](std::string_view, std::optional<std::string_view>,
                                                     std::optional<std::string_view>) -> Result<void> { return {}; })),
              "transaction is closed");
    // An owned transaction reads its images from its snapshot when asked:
    // a commit after its start is not its image.
    auto owned = disk.begin_owned_kv_transaction(TxnMode::ReadWrite);
    // The owned transaction began while "k" was "later", so that is its image, though the store
    // now holds "newer".
    commit_put(disk, "k", "newer");
    ASSERT_TRUE(owned->put("k", "b"));
    ASSERT_TRUE(owned->put("n", "c"));
    auto adapter = AnyKVTransaction::adapter(*owned);
    EXPECT_EQ(walked(adapter), (std::vector<PendingWrite>{{"k", "later", "b"}, {"n", std::nullopt, "c"}}));
    ASSERT_TRUE(owned->rollback());
    EXPECT_EQ(error_text(owned->journal_pending_writes()), "transaction is closed");
  }
  std::filesystem::remove_all(dir);
}

// The disk store's owned transaction walks its stretches at once too, each
// before-image read from its snapshot.
TEST(BeforeImageTransactionTest, AnOwnedDiskTransactionWalksItsStretchesAtOnce) {
  const auto dir = scratch_dir("walk_owned_disk");
  {
    AnyKV disk = small_disk_store(dir);
    // These commits come before the transaction begins, so here the overwritten keys do have an
    // old value to read.
    for (int i = 0; i < 400; i += 3) commit_put(disk, fmt_key(i), "old");
    auto owned = disk.begin_owned_kv_transaction(TxnMode::ReadWrite);
    auto adapter = AnyKVTransaction::adapter(*owned);
    write_a_mix(adapter);
    commit_put(disk, fmt_key(3), "later");
    const std::optional<std::vector<PendingWrite>> whole = walked(adapter);
    ASSERT_TRUE(whole);
    // Keys 0 to 399 are all pending and in order, so entry 3 is key 3. Its image is "old" despite
    // the commit of "later" above.
    EXPECT_EQ((*whole)[3], (PendingWrite{fmt_key(3), "old", "new"}));
    const std::vector<std::string> cuts = adapter.pending_write_cuts(3);
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(walked_at_once(adapter, cuts), *whole);
    ASSERT_TRUE(owned->rollback());
  }
  std::filesystem::remove_all(dir);
}

// The put is refused by the read-only transaction underneath, and a refused write must not leave
// an entry in the wrapper's list.
TEST(BeforeImageTransactionTest, AFailedWriteListsNothing) {
  auto kv = memory_store();
  auto ro = kv.begin(TxnMode::ReadOnly);
  NoImagesTxn inner(ro);
  BeforeImageTransaction t(inner);
  EXPECT_EQ(error_text(t.put("k", "v")), "transaction is read-only");
  EXPECT_TRUE((*t.journal_pending_writes())->empty());
}

TEST(BeforeImageTransactionTest, AFailedBeforeImageReadStopsTheWrite) {
  auto kv = memory_store();
  auto closed = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(closed.rollback_self());
  NoImagesTxn inner(closed);
  BeforeImageTransaction t(inner);
  EXPECT_EQ(error_text(t.put("k", "v")), "transaction is closed");
  // The recorded get shows that the before-image was asked for on the closed transaction.
  EXPECT_EQ(inner.gets, (std::vector<std::string>{"k"}));
}

}  // namespace
}  // namespace quivel_core
