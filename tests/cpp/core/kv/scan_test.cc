#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "core/kv/any.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
using namespace std::string_literals;

std::vector<std::string> prefix_keys(AnyKVTransaction& t, std::string_view prefix) {
  auto scan = t.scan_prefix(prefix);
  EXPECT_TRUE(scan);
  return keys_of((*scan)->collect().value());
}

std::vector<std::string> range_keys(AnyKVTransaction& t, std::string_view start, std::string_view end) {
  auto scan = t.scan_range(start, end);
  EXPECT_TRUE(scan);
  return keys_of((*scan)->collect().value());
}

TEST(ScanTest, PrefixBounds) {
  auto kv = memory_store();
  for (const std::string& k : {"a"s, "ab"s, "ab\xff"s, "ab\xff\x01"s, "ac"s, "\xff"s, "\xff\x01"s, "\xfe"s}) {
    commit_put(kv, k, "v");
  }
  auto t = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(prefix_keys(t, "").size(), 8u);
  EXPECT_EQ(prefix_keys(t, "\xff"s), (std::vector<std::string>{"\xff"s, "\xff\x01"s}));
  EXPECT_EQ(prefix_keys(t, "ab\xff"s), (std::vector<std::string>{"ab\xff"s, "ab\xff\x01"s}));
  EXPECT_EQ(prefix_keys(t, "ab"s), (std::vector<std::string>{"ab"s, "ab\xff"s, "ab\xff\x01"s}));
}

TEST(ScanTest, RangeBoundsAndKeyPrefixes) {
  auto kv = memory_store();
  commit_put(kv, "a", "1");
  commit_put(kv, "a\x00"s, "2");
  commit_put(kv, "b", "3");
  auto t = kv.begin(TxnMode::ReadOnly);
  EXPECT_TRUE(range_keys(t, "a", "a").empty());
  EXPECT_EQ(range_keys(t, "a\x00"s, "c"), (std::vector<std::string>{"a\x00"s, "b"}));
  EXPECT_EQ(prefix_keys(t, "a\x00"s), (std::vector<std::string>{"a\x00"s}));
  EXPECT_EQ(range_keys(t, "a", "b"), (std::vector<std::string>{"a", "a\x00"s}));
}

TEST(ScanTest, PendingWritesMergeOverCommittedData) {
  auto kv = memory_store();
  commit_put(kv, "k1", "c1");
  commit_put(kv, "k2", "c2");
  commit_put(kv, "k3", "c3");
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("k1", "p1"));  // overrides
  ASSERT_TRUE(t.del("k2"));        // hides
  ASSERT_TRUE(t.put("k0", "p0"));  // new before
  ASSERT_TRUE(t.put("k4", "p4"));  // new after
  auto pairs = (*t.scan_prefix("k"))->collect().value();
  EXPECT_EQ(pairs, (std::vector<KVPair>{{"k0", "p0"}, {"k1", "p1"}, {"k3", "c3"}, {"k4", "p4"}}));
}

// The scan steps through the write set from where it last was while the
// set keeps its keys; writes between steps must still show: new keys ahead
// of the position, values changed or deleted in place ahead of it.
TEST(ScanTest, WritesBetweenStepsShowAheadOfThePosition) {
  auto kv = memory_store();
  for (const char* k : {"k1", "k3", "k5", "k7"}) commit_put(kv, k, "stored");
  auto t = kv.begin(TxnMode::ReadWrite);
  for (const char* k : {"k2", "k4", "k6"}) ASSERT_TRUE(t.put(k, "pending"));
  auto scan = t.scan_prefix("k");
  ASSERT_TRUE(scan);
  std::vector<std::string> seen;
  auto step = [&] {
    auto next = (*scan)->next();
    ASSERT_TRUE(next && *next);
    seen.push_back((*next)->key + "=" + (*next)->value);
  };
  step();                               // k1
  step();                               // k2, from the write set
  ASSERT_TRUE(t.put("k0", "behind"));   // a new key behind: never seen
  ASSERT_TRUE(t.put("k35", "new"));     // a new key ahead
  step();                               // k3
  step();                               // k35
  ASSERT_TRUE(t.put("k4", "changed"));  // in place, the next pending entry
  step();                               // k4
  ASSERT_TRUE(t.del("k6"));             // in place, a pending key ahead
  step();                               // k5
  step();                               // k7: k6 is gone
  ASSERT_TRUE(t.put("k8", "new"));      // a new key past the last one
  step();                               // k8
  auto end = (*scan)->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(seen, (std::vector<std::string>{"k1=stored", "k2=pending", "k3=stored", "k35=new", "k4=changed",
                                             "k5=stored", "k7=stored", "k8=new"}));
}

TEST(ScanTest, NthSkipsOnlyLivePairs) {
  auto kv = memory_store();
  for (int i = 0; i < 5; ++i) commit_put(kv, "k" + std::to_string(i), "v");
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.del("k1"));
  auto scan = *t.scan_prefix("k");
  EXPECT_EQ(scan->nth(2).value()->key, "k3");
}

TEST(ScanTest, ScanRecordsReadsOfReadWriteTransactionsOnly) {
  auto kv = memory_store();
  commit_put(kv, "k", "0");
  auto rw = kv.begin(TxnMode::ReadWrite);
  auto ro = kv.begin(TxnMode::ReadOnly);
  (void)(*rw.scan_prefix("k"))->collect().value();
  (void)(*ro.scan_prefix("k"))->collect().value();
  commit_put(kv, "k", "1");
  ASSERT_TRUE(rw.put("x", "y"));
  EXPECT_EQ(error_text(rw.commit_self()), "transaction conflict");
  EXPECT_TRUE(ro.commit_self());
}

// A scan of a range's keys alone gives the keys a scan gives, leaves the
// committed values out, and records what it read as a scan does, so a
// commit that changes a key it passed conflicts with it.
TEST(ScanTest, KeyScansReadAndRecordWhatScansDo) {
  auto kv = memory_store();
  for (int i = 0; i < 300; ++i) commit_put(kv, fmt_key(i), std::string(100, 'v'));
  auto rw = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(rw.put(fmt_key(5) + "+", "pending"));
  auto keys = *rw.scan_range_keys(fmt_key(0), fmt_key(299));
  auto all = *rw.scan_range(fmt_key(0), fmt_key(299));
  std::size_t seen = 0;
  while (true) {
    auto key = keys->next_view();
    auto pair = all->next_view();
    ASSERT_TRUE(key && pair);
    ASSERT_EQ(key->has_value(), pair->has_value());
    if (!*key) break;
    EXPECT_EQ((*key)->key, (*pair)->key);
    EXPECT_EQ((*key)->value, (*key)->key == fmt_key(5) + "+" ? "pending" : "");
    ++seen;
  }
  EXPECT_EQ(seen, 300u);
  keys.reset();
  all.reset();
  commit_put(kv, fmt_key(7), "changed");
  ASSERT_TRUE(rw.put("x", "y"));
  EXPECT_EQ(error_text(rw.commit_self()), "transaction conflict");

  // The keys' scan alone records the range too.
  auto counted = kv.begin(TxnMode::ReadWrite);
  (void)(*counted.scan_range_keys(fmt_key(0), fmt_key(299)))->collect().value();
  commit_put(kv, fmt_key(8), "changed");
  ASSERT_TRUE(counted.put("x", "y"));
  EXPECT_EQ(error_text(counted.commit_self()), "transaction conflict");
}

// A visit of a range's keys gives the keys a keys-only scan that stops at
// the same key gives, and records what that scan records: a commit since
// the transaction began conflicts with the one exactly when it does with
// the other. Over a snapshot that misses later puts and still sees later
// deletions, read-only and read-write, with and without a pending write
// in the range (read-write only), stopping at
// the first key, in the middle and never, and probes before, at and past
// the stretch read.
TEST(ScanTest, KeyVisitsReadAndRecordWhatKeyScansDo) {
  struct Road {
    AnyKV kv = memory_store();
    std::optional<AnyKVTransaction> txn;
  };
  auto prepare = [](Road& road, bool pending, TxnMode mode) {
    for (int i = 0; i < 60; i += 2) commit_put(road.kv, fmt_key(i), "v");
    commit_delete(road.kv, fmt_key(10));
    road.txn.emplace(road.kv.begin(mode));
    commit_put(road.kv, fmt_key(21), "after");  // unseen
    commit_delete(road.kv, fmt_key(30));        // still seen
    if (pending) {
      ASSERT_TRUE(road.txn->put(fmt_key(15), "pending"));
    }
  };
  for (const TxnMode mode : {TxnMode::ReadWrite, TxnMode::ReadOnly}) {
    for (const bool pending : {false, true}) {
      if (pending && mode == TxnMode::ReadOnly) continue;  // it cannot write
      for (const std::size_t stop : {std::size_t{1}, std::size_t{12}, std::size_t{1000}}) {
        for (const int probe : {0, 1, 2, 23, 24, 25, 26, 58, 59}) {
          SCOPED_TRACE(::testing::Message() << "pending " << pending << " stop " << stop << " probe " << probe
                                          << " read-write " << (mode == TxnMode::ReadWrite));
          Road scanned, visited;
          prepare(scanned, pending, mode);
          prepare(visited, pending, mode);
          std::vector<std::string> by_scan, by_visit;
          auto scan = *scanned.txn->scan_range_keys(fmt_key(1), fmt_key(59));
          while (by_scan.size() < stop) {
            auto next = scan->next_view();
            ASSERT_TRUE(next);
            if (!*next) break;
            by_scan.emplace_back((*next)->key);
          }
          scan.reset();
          ASSERT_TRUE(visited.txn->visit_range_keys(fmt_key(1), fmt_key(59), [&](std::string_view key) {
            by_visit.emplace_back(key);
            return by_visit.size() < stop;
          }));
          EXPECT_EQ(by_visit, by_scan);
          std::vector<std::string> outcomes;
          for (Road* road : {&scanned, &visited}) {
            commit_put(road->kv, fmt_key(probe), "probe");
            if (mode == TxnMode::ReadWrite) {
              ASSERT_TRUE(road->txn->put("x", "y"));
            }
            outcomes.push_back(error_text(road->txn->commit_self()));
          }
          EXPECT_EQ(outcomes[1], outcomes[0]);
        }
      }
    }
  }
}

// A scan beside a concurrent committed update sees the row as of its start.
TEST(ScanTest, ConcurrentUpdateDoesNotHideARow) {
  auto kv = memory_store();
  for (int i = 0; i < 3; ++i) commit_put(kv, "row" + std::to_string(i), "old");
  auto t = kv.begin(TxnMode::ReadOnly);
  commit_put(kv, "row1", "new");
  commit_delete(kv, "row2");
  commit_put(kv, "row3", "born");
  auto pairs = (*t.scan_prefix("row"))->collect().value();
  EXPECT_EQ(pairs, (std::vector<KVPair>{{"row0", "old"}, {"row1", "old"}, {"row2", "old"}}));
}

// Scans hold no lock between steps: the same thread commits with one open.
TEST(ScanTest, CommitWhileAScanIsOpenOnTheSameThread) {
  auto kv = memory_store();
  for (int i = 0; i < 100; ++i) commit_put(kv, fmt_key(i), "v");
  auto reader = kv.begin(TxnMode::ReadOnly);
  auto scan = *reader.scan_prefix("key");
  ASSERT_TRUE(scan->next().value());
  for (int i = 0; i < 100; i += 2) commit_delete(kv, fmt_key(i));
  commit_put(kv, "key-new", "v");
  std::size_t seen = 1;
  while (scan->next().value()) ++seen;
  EXPECT_EQ(seen, 100u);
}

// Scans of transactions started at several versions, each with writes of
// its own, some made while the scan is open, agree step by step with a
// map: every step gives the first key of the transaction's view inside the
// bounds past the position. Keys of 1 to 30 bytes, some ending in 0xFF
// bytes, scanned by prefixes (the empty one and ones of 0xFF bytes among
// them) and by ranges (empty ones among them), across batch boundaries.
TEST(ScanTest, ScansMatchAModelAcrossVersionsAndPendingWrites) {
  using Model = std::map<std::string, std::string>;
  std::mt19937 rng(11);
  const std::string alphabet = std::string("ab") + '\xfe' + '\xff';
  auto random_key = [&](std::size_t max_size) {
    std::string key;
    const std::size_t size = 1 + rng() % max_size;
    for (std::size_t i = 0; i < size; ++i) key += alphabet[rng() % alphabet.size()];
    return key;
  };
  struct Bounds {
    std::optional<std::string> prefix;
    std::string start, end;
    bool admits(const std::string& key) const {
      return prefix ? key.starts_with(*prefix) : key >= start && key < end;
    }
  };
  auto random_bounds = [&] {
    Bounds b;
    if (rng() % 2 == 0) {
      b.prefix = rng() % 5 == 0 ? std::string(rng() % 3, '\xff') : random_key(3);
      if (rng() % 6 == 0) b.prefix = "";
    } else {
      b.start = random_key(4);
      b.end = rng() % 6 == 0 ? b.start : random_key(4);
    }
    return b;
  };

  auto kv = memory_store();
  Model committed;
  struct Open {
    AnyKVTransaction txn;
    bool writes;
    Model view;  // the snapshot with the transaction's own writes over it
  };
  std::deque<Open> open;
  // Writes `value` under `key`, or deletes the key one time in `deletes`,
  // in both the transaction and its model.
  auto write = [&](AnyKVTransaction& txn, Model& model, const std::string& key, unsigned deletes,
                   const std::string& value) {
    if (rng() % deletes == 0) {
      ASSERT_TRUE(txn.del(key));
      model.erase(key);
    } else {
      ASSERT_TRUE(txn.put(key, value));
      model[key] = value;
    }
  };
  for (int round = 0; round < 40; ++round) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 60; ++i) {
      // Few enough keys that most are written again, so keys hold several
      // versions while older transactions stay open.
      const std::string key = random_key(round % 5 == 0 ? 30 : 6);
      write(t, committed, key, 4, "r" + std::to_string(round) + "." + std::to_string(i));
    }
    ASSERT_TRUE(t.commit_self());
    if (round % 4 == 0) {
      const bool writes = round % 8 != 0;
      open.push_back(Open{kv.begin(writes ? TxnMode::ReadWrite : TxnMode::ReadOnly), writes, committed});
    }
    if (open.size() > 4) open.pop_front();

    for (Open& o : open) {
      const bool writes = o.writes;
      for (int i = 0; writes && i < 10; ++i) write(o.txn, o.view, random_key(6), 3, "p" + std::to_string(round));
      const Bounds b = random_bounds();
      // Ranges are scanned for their keys alone now and then: the same
      // keys, the committed ones without their values.
      const bool keys_only = !b.prefix && rng() % 3 == 0;
      auto scan = b.prefix    ? o.txn.scan_prefix(*b.prefix)
                  : keys_only ? o.txn.scan_range_keys(b.start, b.end)
                              : o.txn.scan_range(b.start, b.end);
      ASSERT_TRUE(scan);
      std::optional<std::string> position;
      const std::size_t stop_after = rng() % 3 == 0 ? rng() % 40 : SIZE_MAX;
      for (std::size_t step = 0;; ++step) {
        if (step == stop_after) break;
        // Writes between steps, behind and ahead of the position.
        if (writes && rng() % 8 == 0) write(o.txn, o.view, random_key(6), 2, "s");
        auto it = position ? o.view.upper_bound(*position) : o.view.lower_bound(b.prefix ? *b.prefix : b.start);
        if (it != o.view.end() && !b.admits(it->first)) it = o.view.end();
        auto got = (*scan)->next_view();
        ASSERT_TRUE(got);
        if (it == o.view.end()) {
          ASSERT_FALSE(*got) << "round " << round << " step " << step << ": " << (*got)->key;
          break;
        }
        ASSERT_TRUE(*got) << "round " << round << " step " << step << ": " << it->first;
        ASSERT_EQ((*got)->key, it->first) << "round " << round << " step " << step;
        if (!keys_only || !(*got)->value.empty()) {
          ASSERT_EQ((*got)->value, it->second) << it->first;
        }
        position = it->first;
      }
    }
  }
  for (Open& o : open) EXPECT_TRUE(o.txn.rollback_self());
}

TEST(ScanTest, ScansRunBesideACommittingThread) {
  auto kv = memory_store();
  for (int i = 0; i < 500; ++i) commit_put(kv, fmt_key(i), "0");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 1; !stop; ++round) {
      auto t = kv.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 500; i += 7) ASSERT_TRUE(t.put(fmt_key(i), std::to_string(round)));
      (void)t.commit_self();
    }
  });
  for (int s = 0; s < 50; ++s) {
    auto t = kv.begin(TxnMode::ReadOnly);
    auto pairs = (*t.scan_prefix("key"))->collect().value();
    ASSERT_EQ(pairs.size(), 500u);
    // Every updated row of one snapshot carries the same round.
    std::string round = pairs[0].value;
    for (int i = 0; i < 500; i += 7) ASSERT_EQ(pairs[i].value, round);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace quivel_core
