#include "core/lsm/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/internal_fault.h"

namespace quivel_core {
namespace {

using namespace std::string_literals;

MemTableEntry put(std::string value, std::uint64_t seq, std::uint64_t op = 0) {
  return MemTableEntry{std::move(value), seq, op};
}
MemTableEntry del(std::uint64_t seq, std::uint64_t op = 0) { return MemTableEntry{std::nullopt, seq, op}; }

std::vector<std::string> keys_of(const std::vector<SSTableEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

// Both kinds of memtable answer reads alike; every read test runs on the
// active memtable and on a frozen copy of the same entries.
class MemTableReadTest : public ::testing::TestWithParam<bool> {
 protected:
  void insert(std::string_view key, MemTableEntry e) { active_.insert_entry(key, std::move(e)); }
  void finish_inserts() {
    if (GetParam()) frozen_ = active_.freeze();
  }
  std::optional<MemTableEntry> get(std::string_view key, std::uint64_t seq) const {
    return frozen_ ? frozen_->get(key, seq) : active_.get(key, seq);
  }
  std::vector<SSTableEntry> scan(const KeyBound& lo, const KeyBound& hi, std::uint64_t seq) const {
    return frozen_ ? frozen_->collect_scan(lo, hi, seq) : active_.collect_scan(lo, hi, seq);
  }

  MemTable active_;
  std::shared_ptr<const ImmutableMemTable> frozen_;
};

INSTANTIATE_TEST_SUITE_P(ActiveAndFrozen, MemTableReadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Frozen" : "Active"; });

TEST(MemTableTest, InternalKeyLayout) {
  EXPECT_EQ(encode_internal_key("ab", 5, 1),
            "ab\x00"s
            "\xff\xff\xff\xff\xff\xff\xff\xfa"
            "\xff\xff\xff\xff\xff\xff\xff\xfe"s);
  EXPECT_EQ(encode_internal_key("", 0, 0), "\x00"s + std::string(16, '\xff'));
  EXPECT_EQ(encode_internal_key("", kMaxSequence, kMaxSequence), std::string(17, '\0'));
  EXPECT_EQ(internal_key_user_key(encode_internal_key("a\0b"s, 3, 4)), "a\0b"s);
  EXPECT_EQ(internal_key_user_key(encode_internal_key("", 3, 4)), "");
}

TEST(MemTableTest, InternalKeyWithoutTrailerIsAFault) {
  try {
    internal_key_user_key(std::string(16, 'x'));
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "internal key has fixed trailer");
  }
}

TEST(MemTableTest, VersionsOrderNewestFirstWithinAKey) {
  InternalKeyLess less;
  // Higher sequence first; at one sequence, higher operation index first.
  EXPECT_TRUE(less(encode_internal_key("k", 9, 0), encode_internal_key("k", 5, 0)));
  EXPECT_TRUE(less(encode_internal_key("k", 5, 2), encode_internal_key("k", 5, 1)));
  // A key orders before every longer key that begins with it, whatever the sequences.
  EXPECT_TRUE(less(encode_internal_key("a", 0xFF00000000000000ULL, 0), encode_internal_key("a\0"s, 1, 0)));
  EXPECT_TRUE(less(encode_internal_key("a", 1, 0), encode_internal_key("a\0"s, kMaxSequence, 0)));
  EXPECT_FALSE(less(encode_internal_key("a\0"s, kMaxSequence, 0), encode_internal_key("a", 0, 0)));
}

TEST_P(MemTableReadTest, ReadSequenceSelectsTheVersion) {
  insert("k", put("v5", 5));
  insert("k", put("v9", 9));
  finish_inserts();
  struct Case {
    std::uint64_t read_seq;
    std::optional<std::string> value;
  };
  const Case cases[] = {{4, std::nullopt}, {5, "v5"}, {7, "v5"}, {8, "v5"}, {9, "v9"}, {10, "v9"}, {kMaxSequence, "v9"}};
  for (const auto& c : cases) {
    auto got = get("k", c.read_seq);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.read_seq;
    if (got) {
      EXPECT_EQ(got->value, c.value) << c.read_seq;
    }
  }
  EXPECT_EQ(get("k", 7), put("v5", 5));
  EXPECT_FALSE(get("j", kMaxSequence).has_value());
  EXPECT_FALSE(get("kk", kMaxSequence).has_value());
}

TEST_P(MemTableReadTest, DeletionHidesOlderValue) {
  insert("k", put("old", 5));
  insert("k", del(9, 2));
  finish_inserts();
  EXPECT_EQ(get("k", 10), del(9, 2));
  EXPECT_EQ(get("k", 8), put("old", 5));
  auto scanned = scan(KeyBound::unbounded(), KeyBound::unbounded(), 10);
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0], (SSTableEntry{"k", std::nullopt, 9, 2}));
}

TEST_P(MemTableReadTest, ExtremeSequencesAndOperationIndexes) {
  insert("k", put("zero", 0));
  insert("k", put("top", kMaxSequence, kMaxSequence));
  insert("k", put("mid-lo", 7, 1));
  insert("k", put("mid-hi", 7, 2));
  finish_inserts();
  EXPECT_EQ(get("k", kMaxSequence)->value, "top");
  EXPECT_EQ(get("k", kMaxSequence - 1)->value, "mid-hi");  // higher index wins at one sequence
  EXPECT_EQ(get("k", 6)->value, "zero");
  EXPECT_EQ(get("k", 0)->value, "zero");
}

TEST_P(MemTableReadTest, EmptyUserKeyIsAnOrdinaryKey) {
  insert("", put("empty", 3));
  insert("\0"s, put("nul", 3));
  finish_inserts();
  EXPECT_EQ(get("", 3)->value, "empty");
  EXPECT_FALSE(get("", 2).has_value());
  EXPECT_EQ(get("\0"s, 3)->value, "nul");
  EXPECT_EQ(keys_of(scan(KeyBound::unbounded(), KeyBound::unbounded(), 3)), (std::vector<std::string>{"", "\0"s}));
  EXPECT_EQ(keys_of(scan(KeyBound::included(""), KeyBound::included(""), 3)), std::vector<std::string>{""});
  EXPECT_EQ(keys_of(scan(KeyBound::excluded(""), KeyBound::unbounded(), 3)), std::vector<std::string>{"\0"s});
}

TEST_P(MemTableReadTest, KeyAndKeyWithTrailingNulStayApart) {
  // Sequences whose inverted top byte is 0 would interleave the two keys
  // under a plain bytewise order of internal keys.
  const std::uint64_t huge = 0xFF00000000000000ULL;
  insert("a", put("a-old", 1));
  insert("a", put("a-new", huge + 5));
  insert("a\0"s, put("a0", huge + 3));
  insert("b", put("b", 2));
  finish_inserts();
  EXPECT_EQ(get("a", kMaxSequence)->value, "a-new");
  EXPECT_EQ(get("a", huge)->value, "a-old");
  EXPECT_EQ(get("a\0"s, kMaxSequence)->value, "a0");
  EXPECT_FALSE(get("a\0"s, huge).has_value());

  const auto all = KeyBound::unbounded();
  EXPECT_EQ(keys_of(scan(all, all, kMaxSequence)), (std::vector<std::string>{"a", "a\0"s, "b"}));
  EXPECT_EQ(keys_of(scan(KeyBound::included("a\0"s), all, kMaxSequence)), (std::vector<std::string>{"a\0"s, "b"}));
  EXPECT_EQ(keys_of(scan(KeyBound::excluded("a"), all, kMaxSequence)), (std::vector<std::string>{"a\0"s, "b"}));
  EXPECT_EQ(keys_of(scan(all, KeyBound::excluded("a\0"s), kMaxSequence)), std::vector<std::string>{"a"});
  EXPECT_EQ(keys_of(scan(all, KeyBound::included("a"), kMaxSequence)), std::vector<std::string>{"a"});
  auto at_huge = scan(all, all, huge);
  ASSERT_EQ(at_huge.size(), 2u);
  EXPECT_EQ(at_huge[0], (SSTableEntry{"a", "a-old", 1, 0}));
  EXPECT_EQ(at_huge[1].key, "b");
}

TEST_P(MemTableReadTest, ScanBoundsAndVisibility) {
  insert("a", put("a", 1));
  insert("b", put("b-future", 20));  // only version newer than the reads below
  insert("c", put("c-old", 2));
  insert("c", put("c-new", 12));
  insert("d", del(3));
  insert("e", put("e", 4));
  finish_inserts();
  using V = std::vector<std::string>;
  struct Case {
    KeyBound lo, hi;
    std::uint64_t seq;
    V want;
  };
  const Case cases[] = {
      {KeyBound::unbounded(), KeyBound::unbounded(), 10, V{"a", "c", "d", "e"}},
      {KeyBound::unbounded(), KeyBound::unbounded(), kMaxSequence, V{"a", "b", "c", "d", "e"}},
      {KeyBound::included("b"), KeyBound::excluded("e"), 10, V{"c", "d"}},
      {KeyBound::excluded("c"), KeyBound::included("e"), 10, V{"d", "e"}},
      {KeyBound::included("c"), KeyBound::included("c"), 10, V{"c"}},
      {KeyBound::excluded("c"), KeyBound::excluded("d"), 10, V{}},
      {KeyBound::included("bb"), KeyBound::unbounded(), 1, V{}},
      {KeyBound::included("f"), KeyBound::unbounded(), kMaxSequence, V{}},
      {KeyBound::unbounded(), KeyBound::excluded("a"), kMaxSequence, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(scan(c.lo, c.hi, c.seq)), c.want) << c.seq;

  auto at10 = scan(KeyBound::unbounded(), KeyBound::unbounded(), 10);
  EXPECT_EQ(at10[1], (SSTableEntry{"c", "c-old", 2, 0}));  // the older version is still found
  EXPECT_EQ(at10[2], (SSTableEntry{"d", std::nullopt, 3, 0}));
}

// A scan into a buffer of earlier entries writes over their strings and
// leaves the slots past its count alone: its entries are collect_scan's,
// a deletion over a value and a value over a deletion included, however
// many slots the buffer already has.
TEST(MemTableTest, ScanIntoABufferGivesTheEntriesOfAScan) {
  MemTable m;
  m.insert_entry("a", put(std::string(40, 'a'), 1));
  m.insert_entry("b", del(2));
  m.insert_entry("c", put("c-old", 3));
  m.insert_entry("c", put("c-new", 9));
  m.insert_entry("d", put("d", 4));
  m.insert_entry("e", del(5));
  const SSTableEntry stale{"zz", std::string(64, 'z'), 77, 7};
  struct Case {
    KeyBound lo;
    std::uint64_t seq;
    std::size_t max_keys;
    std::size_t slots;  // in the buffer before the scan
  };
  const Case cases[] = {
      {KeyBound::unbounded(), kMaxSequence, SIZE_MAX, 0},
      {KeyBound::unbounded(), 5, SIZE_MAX, 2},
      {KeyBound::unbounded(), 5, 3, 8},
      {KeyBound::excluded("b"), kMaxSequence, 2, 1},
      {KeyBound::included("f"), kMaxSequence, 4, 3},
  };
  for (const auto& c : cases) {
    const auto want = m.collect_scan(c.lo, KeyBound::unbounded(), c.seq, c.max_keys);
    // Values where the scan puts deletions and the other way round.
    std::vector<SSTableEntry> buffer(c.slots, stale);
    for (std::size_t i = 1; i < buffer.size(); i += 2) buffer[i].value.reset();
    const std::size_t filled = m.collect_scan_into(c.lo, KeyBound::unbounded(), c.seq, c.max_keys, buffer);
    ASSERT_EQ(filled, want.size()) << c.seq << " " << c.max_keys;
    ASSERT_GE(buffer.size(), std::max(filled, c.slots));
    EXPECT_EQ(std::vector<SSTableEntry>(buffer.begin(), buffer.begin() + filled), want) << c.seq << " " << c.max_keys;
    for (std::size_t i = filled; i < buffer.size(); ++i) EXPECT_EQ(buffer[i].key, "zz");
  }
}

TEST(MemTableTest, SizeAndSequenceCounters) {
  MemTable m;
  EXPECT_EQ(m.approximate_size(), 0u);
  EXPECT_EQ(m.min_seq(), kMaxSequence);
  EXPECT_EQ(m.max_seq(), 0u);
  m.insert_entry("key", put("value", 7));  // 3 + 17 + 5
  EXPECT_EQ(m.approximate_size(), 25u);
  m.insert_entry("key", del(3));  // 3 + 17
  EXPECT_EQ(m.approximate_size(), 45u);
  m.insert_entry("", put("", 11));  // 17
  EXPECT_EQ(m.approximate_size(), 62u);
  EXPECT_EQ(m.min_seq(), 3u);
  EXPECT_EQ(m.max_seq(), 11u);
  EXPECT_EQ(m.entry_count(), 3u);
}

TEST(MemTableTest, SameVersionTwiceIsCountedOnce) {
  MemTable m;
  m.insert_entry("key", put("first-value", 7, 1));
  m.insert_entry("key", put("v2", 7, 1));
  EXPECT_EQ(m.entry_count(), 1u);
  EXPECT_EQ(m.approximate_size(), 3u + 17u + 2u);
  EXPECT_EQ(m.get("key", 7), put("v2", 7, 1));
  m.insert_entry("key", del(7, 1));
  EXPECT_EQ(m.entry_count(), 1u);
  EXPECT_EQ(m.approximate_size(), 20u);
  EXPECT_EQ(m.get("key", 7), del(7, 1));
}

// Values past an arena block are kept in buffers of their own, which a
// version replaced or taken out lets go: the versions left must read back
// whole, whatever the lengths of those before and after them.
TEST(MemTableTest, ReplacedAndErasedValuesLeaveTheOthersWhole) {
  const std::string long_a(40'000, 'a');
  const std::string long_b(30'000, 'b');
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
           {long_a, long_b}, {long_a, "short"}, {"short", long_b}}) {
    MemTable m;
    m.insert_entry("key", put(long_a, 3));
    m.insert_entry("key", put(first, 7, 1));
    m.insert_entry("key", put(second, 7, 1));  // a replay replaces it
    m.insert_entry("other", put(long_b, 7, 2));
    EXPECT_EQ(m.entry_count(), 3u);
    EXPECT_EQ(m.get("key", 7), put(second, 7, 1));
    m.erase_entry("key", 7, 1);
    EXPECT_EQ(m.get("key", 7), put(long_a, 3));
    EXPECT_EQ(m.get("other", 7), put(long_b, 7, 2));
    EXPECT_EQ(m.approximate_size(), 3u + 17u + long_a.size() + 5u + 17u + long_b.size());
    const auto frozen = m.freeze();
    EXPECT_EQ(frozen->get("key", 7), put(long_a, 3));
    EXPECT_EQ(frozen->get("other", 7), put(long_b, 7, 2));
  }
}

// An empty value is a value, not a deletion, and read in place it points
// at bytes: a flush copies it with memcpy, which must not be given null.
TEST(MemTableTest, AnEmptyValueReadInPlacePointsAtBytes) {
  MemTable m;
  m.insert_entry("k", put("", 5));
  MemTable::AscendingReader reader(m);
  const MemTableVersion* active = reader.get("k", 5);
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(active->value.has_value());
  EXPECT_TRUE(active->value->empty());
  EXPECT_NE(active->value->data(), nullptr);
  reader.release();
  const auto frozen = m.freeze();
  AscendingPosition position;
  const MemTableVersion* kept = frozen->get_ascending(position, "k", 5);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(kept->value.has_value());
  EXPECT_NE(kept->value->data(), nullptr);
}

TEST(MemTableTest, FreezeEmptiesTheActiveMemtable) {
  MemTable m;
  m.insert_entry("a", put("1", 4));
  m.insert_entry("b", put("22", 9));
  auto frozen = m.freeze();
  EXPECT_EQ(m.approximate_size(), 0u);
  EXPECT_EQ(m.min_seq(), kMaxSequence);
  EXPECT_EQ(m.max_seq(), 0u);
  EXPECT_EQ(m.entry_count(), 0u);
  EXPECT_FALSE(m.get("a", kMaxSequence).has_value());

  EXPECT_EQ(frozen->approximate_size(), 18u + 1u + 18u + 2u);
  EXPECT_EQ(frozen->min_seq(), 4u);
  EXPECT_EQ(frozen->max_seq(), 9u);
  EXPECT_FALSE(frozen->empty());
  EXPECT_EQ(frozen->get("b", 9)->value, "22");

  // Later writes land in the active memtable only.
  m.insert_entry("a", put("new", 20));
  EXPECT_EQ(frozen->get("a", kMaxSequence)->value, "1");
  EXPECT_EQ(m.min_seq(), 20u);
  EXPECT_EQ(m.max_seq(), 20u);

  auto second = m.freeze();
  auto empty = m.freeze();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->approximate_size(), 0u);
  EXPECT_FALSE(empty->min_seq().has_value());
  EXPECT_FALSE(empty->max_seq().has_value());
  EXPECT_EQ(second->get("a", kMaxSequence)->value, "new");
}

TEST(MemTableTest, FrozenSequenceBoundsFollowTheCounters) {
  // A lone version at the largest sequence leaves the smallest-sequence
  // counter at its "nothing inserted" value, so the frozen table has none.
  MemTable m;
  m.insert_entry("k", put("v", kMaxSequence));
  auto frozen = m.freeze();
  EXPECT_FALSE(frozen->min_seq().has_value());
  EXPECT_EQ(frozen->max_seq(), kMaxSequence);
}

struct NextCase {
  const char* name;
  std::optional<std::string> after;
  std::string start;
  std::optional<std::string> end;
  std::optional<std::string> prefix;
  std::uint64_t seq;
  std::optional<std::string> want_key;
  std::optional<std::string> want_value;
};

TEST(ImmutableMemTableTest, NextVisibleAfter) {
  MemTable m;
  m.insert_entry("a", put("a", 1));
  m.insert_entry("p1", put("p1-old", 2));
  m.insert_entry("p1", put("p1-new", 8));
  m.insert_entry("p2", put("p2-future", 30));
  m.insert_entry("p3", del(5));
  m.insert_entry("q", put("q", 1));
  auto t = m.freeze();
  const std::optional<std::string> none;
  const NextCase cases[] = {
      {"from the start", none, "", none, none, 10, "a", "a"},
      {"after a key", "a", "", none, none, 10, "p1", "p1-new"},
      {"older version at a lower read", "a", "", none, none, 5, "p1", "p1-old"},
      {"skips a key with only future versions", "p1", "", none, none, 10, "p3", std::nullopt},
      {"deletion is returned", "p2", "", none, none, 10, "p3", std::nullopt},
      {"start beyond after", "a", "p2", none, none, 10, "p3", std::nullopt},
      {"after beyond start", "p3", "a", none, none, 10, "q", "q"},
      {"after between keys", "p1x", "", none, none, kMaxSequence, "p2", "p2-future"},
      {"end stops", "p1", "", "p3", none, 10, none, none},
      {"end is exclusive", none, "q", "q", none, 10, none, none},
      {"prefix stops", "p3", "p", none, "p", 10, none, none},
      {"prefix match", none, "p", none, "p", 1, none, none},  // p1, p2, p3 all invisible at 1
      {"prefix match visible", none, "p", none, "p", 2, "p1", "p1-old"},
      {"after the last key", "q", "", none, none, kMaxSequence, none, none},
      {"nothing visible", none, "", none, none, 0, none, none},
  };
  for (const auto& c : cases) {
    auto got = t->next_visible_after(c.after ? std::optional<std::string_view>(*c.after) : std::nullopt, c.start,
                                     c.end ? std::optional<std::string_view>(*c.end) : std::nullopt,
                                     c.prefix ? std::optional<std::string_view>(*c.prefix) : std::nullopt, c.seq);
    ASSERT_EQ(got.has_value(), c.want_key.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->key, *c.want_key) << c.name;
      EXPECT_EQ(got->value, c.want_value) << c.name;
    }
  }
}

TEST(ImmutableMemTableTest, NextVisibleAfterKeepsKeyAndNulKeyApart) {
  MemTable m;
  m.insert_entry("a", put("a", 0xFF00000000000001ULL));
  m.insert_entry("a\0"s, put("a0", 1));
  auto t = m.freeze();
  auto first = t->next_visible_after(std::nullopt, "", std::nullopt, std::nullopt, kMaxSequence);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "a");
  auto next = t->next_visible_after(std::string_view("a"), "", std::nullopt, std::nullopt, kMaxSequence);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->key, "a\0"s);
  EXPECT_FALSE(t->next_visible_after("a\0"s, "", std::nullopt, std::nullopt, kMaxSequence));
}

// The versions a flush keeps must answer every reader that may still be
// open exactly like the memtable itself did.
class VersionsForFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.insert_entry("k", put("v3", 3));
    m_.insert_entry("k", put("v5", 5));
    m_.insert_entry("k", del(9));
    m_.insert_entry("k", put("v12", 12));
    m_.insert_entry("one", put("only", 4));
    m_.insert_entry("same", put("s-op1", 6, 1));
    m_.insert_entry("same", put("s-op2", 6, 2));
    m_.insert_entry("same", put("s-old", 2));
    t_ = m_.freeze();
  }
  // The versions, copied out of the memtable they point into.
  std::vector<SSTableEntry> flushed(std::uint64_t oldest_read_seq) const {
    std::vector<SSTableEntry> out;
    EXPECT_TRUE(t_->visit_versions_for_flush(oldest_read_seq, [&](const SSTableEntryView& e) {
      out.push_back(e.to_entry());
      return true;
    }));
    return out;
  }
  MemTable m_;
  std::shared_ptr<const ImmutableMemTable> t_;
};

TEST_F(VersionsForFlushTest, KeepsWhatOpenSnapshotsCanSee) {
  using E = SSTableEntry;
  EXPECT_EQ(flushed(7), (std::vector<E>{{"k", "v12", 12, 0},
                                                       {"k", std::nullopt, 9, 0},
                                                       {"k", "v5", 5, 0},
                                                       {"one", "only", 4, 0},
                                                       {"same", "s-op2", 6, 2}}));
  // A reader exactly at a version's sequence still needs that version, and nothing older.
  EXPECT_EQ(keys_of(flushed(5)), (std::vector<std::string>{"k", "k", "k", "one", "same", "same"}));
  EXPECT_EQ(flushed(9)[1], (E{"k", std::nullopt, 9, 0}));
  EXPECT_EQ(flushed(9).size(), 4u);
  // No open reader: the newest version of each key, as a plain flush writes.
  EXPECT_EQ(flushed(kMaxSequence),
            t_->collect_scan(KeyBound::unbounded(), KeyBound::unbounded(), kMaxSequence));
  // A reader older than every version keeps them all, but for the one that
  // a higher index at the same sequence hides from everybody.
  const auto all = flushed(0);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[5], (E{"same", "s-op2", 6, 2}));
  EXPECT_EQ(all[6], (E{"same", "s-old", 2, 0}));
}

// A flush that cannot write a version stops the walk there.
TEST_F(VersionsForFlushTest, AVisitAnsweringFalseEndsTheWalk) {
  std::vector<SSTableEntry> seen;
  EXPECT_FALSE(t_->visit_versions_for_flush(0, [&](const SSTableEntryView& e) {
    seen.push_back(e.to_entry());
    return seen.size() < 3;
  }));
  const auto all = flushed(0);
  EXPECT_EQ(seen, (std::vector<SSTableEntry>(all.begin(), all.begin() + 3)));
}

TEST_F(VersionsForFlushTest, EveryLaterReaderSeesWhatTheMemtableShowed) {
  for (std::uint64_t oldest = 0; oldest <= 14; ++oldest) {
    const auto kept = flushed(oldest);
    for (std::uint64_t reader = oldest; reader <= 14; ++reader) {
      for (const char* key : {"k", "one", "same"}) {
        std::optional<MemTableEntry> from_kept;
        for (const auto& e : kept) {
          if (e.key == key && e.seq <= reader) {
            from_kept = MemTableEntry{e.value, e.seq, e.op_index};
            break;  // newest first within a key
          }
        }
        EXPECT_EQ(from_kept, t_->get(key, reader)) << "oldest " << oldest << " reader " << reader << " " << key;
      }
    }
  }
}

// Ascending reads of a table whose keys hold several versions, deletions,
// keys beside their trailing-NUL twins and stretches wider than a reader
// steps over: each answers what a point read answers.
TEST_P(MemTableReadTest, AscendingReadsAnswerAsPointReads) {
  std::vector<std::string> stored;
  for (int i = 0; i < 600; ++i) {
    std::string key = "k" + std::to_string(1000 + i);
    if (i % 7 == 3) key.push_back('\0');
    stored.push_back(key);
    insert(key, put("a" + std::to_string(i), 2 + i % 5));
    if (i % 3 == 0) insert(key, put("b" + std::to_string(i), 10 + i % 4));
    if (i % 11 == 0) insert(key, del(12));
  }
  finish_inserts();
  struct Case {
    const char* name;
    std::size_t stride;  // every stride-th key is read
    bool with_absent;    // a key that sorts just before each read one, absent, too
  };
  const Case cases[] = {{"every key", 1, false}, {"close keys", 3, true}, {"far keys", 150, true}};
  for (const Case& c : cases) {
    for (const std::uint64_t read_seq : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{11}, kMaxSequence}) {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < stored.size(); i += c.stride) {
        if (c.with_absent) keys.push_back(stored[i].substr(0, stored[i].size() - 1));
        keys.push_back(stored[i]);
      }
      keys.push_back("z");
      std::sort(keys.begin(), keys.end());
      MemTable::AscendingReader reader(active_);
      AscendingPosition position;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == keys.size() / 2) reader.release();  // and read on from the root
        const MemTableVersion* got = frozen_ ? frozen_->get_ascending(position, keys[i], read_seq)
                                             : reader.get(keys[i], read_seq);
        const auto want = get(keys[i], read_seq);
        ASSERT_EQ(got != nullptr, want.has_value()) << c.name << " " << read_seq << " " << keys[i];
        if (got) {
          const MemTableEntry owned{got->value ? std::optional<std::string>(*got->value) : std::nullopt, got->seq,
                                    got->op_index};
          EXPECT_EQ(owned, *want) << c.name << " " << read_seq << " " << keys[i];
        }
      }
    }
  }
}

// One commit's batch holds exactly what inserting its versions one by one
// holds, inserted or merged in beside the table: between stored keys, past
// the end, across the runs the write lock is let go between, and a version
// already there replaced; into a table large or small beside the batch, or
// empty.
TEST(MemTableTest, CommitBatchPlacesWhatSingleInsertsPlace) {
  struct Case {
    const char* name;
    int stored;   // keys stored before, every tenth key of the batch's span
    int batch;    // the batch's keys, every third
    int replays;  // of the batch's first versions stored already, as a replay finds them
  };
  const std::vector<Case> cases = {
      {"between stored keys", 200, 700, 0},
      {"into a small table", 200, 2000, 0},
      {"into an empty table", 0, 700, 0},
      {"over versions already there, into a small table", 20, 2000, 30},
      {"over versions already there", 200, 700, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable single;
    MemTable batch;
    MemTable merged;  // the batch merged in beside the table instead
    const std::uint64_t seq = 9;
    for (int i = 0; i < c.stored; ++i) {
      const std::string key = "r" + std::to_string(10000 + i * 10);
      for (MemTable* m : {&single, &batch, &merged}) m->insert_entry(key, put("old", 3, 1));
    }
    // Past every key of the batch, as the catalog's keys lie past a load's.
    for (MemTable* m : {&single, &batch, &merged}) m->insert_entry("z", put("last", 2, 1));
    WriteSet ops;
    for (int i = 0; i < c.batch; ++i) {
      ops.try_emplace("r" + std::to_string(10000 + i * 3),
                      i % 4 == 0 ? std::nullopt : std::optional<std::string>("new" + std::to_string(i)));
    }
    auto op = ops.begin();
    for (int i = 0; i < c.replays; ++i, ++op) {
      const MemTableEntry earlier{"earlier" + std::to_string(i), seq, static_cast<std::uint64_t>(i) + 1};
      for (MemTable* m : {&single, &batch, &merged}) m->insert_entry(op->first, earlier);
    }
    std::uint64_t index = 0;
    for (const auto& [key, value] : ops) single.insert_entry(key, MemTableEntry{value.to_optional(), seq, ++index});
    std::vector<std::string*> lent;
    const auto everything = [](const MemTable& m, std::uint64_t read_seq) {
      return m.collect_scan(KeyBound::unbounded(), KeyBound::unbounded(), read_seq);
    };
    {
      const auto before = everything(merged, kMaxSequence);
      const std::uint64_t size_before = merged.approximate_size();
      WriteSet copies = ops;
      MemTable::CommitMerge merge(merged, seq);
      auto at = copies.begin();
      for (std::size_t done = 0; done < copies.size(); done += 250) {
        merge.add(at, std::min<std::size_t>(250, copies.size() - done), done + 1, SIZE_MAX, lent);
      }
      EXPECT_TRUE(at == copies.end());
      // Nothing shows until the merge is in place.
      EXPECT_EQ(everything(merged, kMaxSequence), before);
      EXPECT_EQ(merged.approximate_size(), size_before);
      merge.install();
    }
    std::size_t placed = 0;
    auto at = ops.begin();
    batch.insert_commit(at, ops.size(), seq, 1, placed, SIZE_MAX, lent);
    EXPECT_EQ(placed, ops.size());
    EXPECT_TRUE(at == ops.end());
    EXPECT_TRUE(lent.empty());
    for (std::uint64_t read_seq : {kMaxSequence, std::uint64_t{5}, std::uint64_t{2}}) {
      EXPECT_EQ(everything(merged, read_seq), everything(single, read_seq));
    }
    EXPECT_EQ(merged.entry_count(), single.entry_count());
    EXPECT_EQ(merged.approximate_size(), single.approximate_size());
    EXPECT_EQ(merged.min_seq(), single.min_seq());
    EXPECT_EQ(merged.max_seq(), single.max_seq());
    EXPECT_EQ(everything(batch, kMaxSequence), everything(single, kMaxSequence));
    EXPECT_EQ(everything(batch, 5), everything(single, 5));
    EXPECT_EQ(everything(batch, 2), everything(single, 2));
    EXPECT_EQ(batch.entry_count(), single.entry_count());
    EXPECT_EQ(batch.approximate_size(), single.approximate_size());
    EXPECT_EQ(batch.min_seq(), single.min_seq());
    EXPECT_EQ(batch.max_seq(), single.max_seq());
    // Every version, the older ones included, where a walk of them finds it.
    for (int i = 0; i < c.stored; i += 7) {
      const std::string key = "r" + std::to_string(10000 + i * 10);
      EXPECT_EQ(batch.get(key, 5), single.get(key, 5)) << key;
    }

    // The same batch again, as a replay would place it, replaces each version.
    WriteSet again;
    again.try_emplace("r10000", "replayed");
    again.try_emplace("r10003", "replayed");
    const std::uint64_t size = batch.approximate_size();
    at = again.begin();
    batch.insert_commit(at, again.size(), seq, 1, placed, SIZE_MAX, lent);
    EXPECT_EQ(placed, 2u);
    EXPECT_EQ(batch.entry_count(), single.entry_count());
    EXPECT_EQ(batch.get("r10000", seq), put("replayed", seq, 1));
    EXPECT_EQ(batch.get("r10003", seq), put("replayed", seq, 2));
    EXPECT_EQ(batch.approximate_size(), size + 8 + (8 - 4));  // a deletion and "new1" replaced
  }
}

// A commit's long value, which the log is still writing from its own
// bytes, stays the operation's while its version points at it, and the
// table takes the very bytes over once the log has ended; a version taken
// back before that leaves the operation's bytes alone. Both ways a commit
// fills a table: inserted, or merged and put in place.
TEST(MemTableTest, ALentValueIsTakenOverInPlace) {
  constexpr std::size_t kLentFrom = std::size_t{1} << 20;
  for (const bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "inserted");
    MemTable m;
    m.insert_entry("0", put("stored", 1, 1));
    WriteSet ops;
    ops.try_emplace("a", std::string(20, 'a'));
    ops.try_emplace("b", std::string(kLentFrom + 5, 'b'));
    ops.try_emplace("c", std::string(20, 'c'));
    std::string& b_value = *ops.find("b")->second.kept_string();
    const char* const lent_at = b_value.data();
    const auto read_b = [&] {
      MemTable::AscendingReader reader(m);
      const MemTableVersion* b = reader.get("b", 5);
      EXPECT_NE(b, nullptr);
      if (b == nullptr || !b->value) return std::string_view();
      EXPECT_EQ(b->value->data(), lent_at);
      return *b->value;
    };
    std::optional<MemTable::CommitMerge> merge;
    std::vector<std::string*> lent;
    auto at = ops.begin();
    if (merged) {
      merge.emplace(m, 5);
      merge->add(at, ops.size(), 1, kLentFrom, lent);
    } else {
      std::size_t placed = 0;
      m.insert_commit(at, ops.size(), 5, 1, placed, kLentFrom, lent);
      EXPECT_EQ(placed, 3u);
      // Lent: the write still holds the bytes the version points at.
      EXPECT_EQ(b_value.data(), lent_at);
      EXPECT_EQ(read_b(), std::string(kLentFrom + 5, 'b'));
    }
    // The long value alone is listed, and the others are taken from their writes.
    EXPECT_EQ(lent, std::vector<std::string*>{&b_value});
    EXPECT_TRUE(ops.find("a")->second->empty());
    if (merged) {
      merge->install(lent);
    } else {
      m.adopt_lent(lent);
    }
    ops.clear();
    EXPECT_EQ(read_b(), std::string(kLentFrom + 5, 'b'));
    EXPECT_EQ(m.get("a", 5), put(std::string(20, 'a'), 5, 1));
    EXPECT_EQ(m.entry_count(), 4u);
    EXPECT_EQ(m.approximate_size(), (1 + 17 + 6) + 3 * (1 + 17) + 40 + kLentFrom + 5);

    // Taken back before the log ended: the bytes stay the operation's.
    WriteSet again;
    again.try_emplace("d", std::string(kLentFrom, 'd'));
    std::size_t placed = 0;
    at = again.begin();
    lent.clear();
    m.insert_commit(at, again.size(), 6, 1, placed, kLentFrom, lent);
    m.erase_entry("d", 6, 1);
    EXPECT_EQ(*again.begin()->second, std::string(kLentFrom, 'd'));
    EXPECT_FALSE(m.get("d", 6));
    EXPECT_EQ(m.entry_count(), 4u);
  }
}

TEST(MemTableTest, ConcurrentInsertsAndReads) {
  MemTable m;
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&m, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::uint64_t seq = static_cast<std::uint64_t>(w * kPerWriter + i + 1);
        m.insert_entry("key" + std::to_string(i % 100), put(std::to_string(seq), seq));
      }
    });
  }
  std::thread reader([&m, &done] {
    while (!done.load()) {
      auto got = m.get("key7", kMaxSequence);
      if (got) {
        ASSERT_EQ(*got->value, std::to_string(got->seq));
      }
      (void)m.collect_scan(KeyBound::included("key1"), KeyBound::excluded("key2"), kMaxSequence);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(m.entry_count(), static_cast<std::size_t>(kWriters * kPerWriter));
  EXPECT_EQ(m.min_seq(), 1u);
  EXPECT_EQ(m.max_seq(), static_cast<std::uint64_t>(kWriters * kPerWriter));
  EXPECT_EQ(m.collect_scan(KeyBound::unbounded(), KeyBound::unbounded(), kMaxSequence).size(), 100u);
}

}  // namespace
}  // namespace quivel_core

namespace quivel_core {
namespace {

TEST(MemTableSealTest, SealedEntriesStayReadableInBoth) {
  MemTable m;
  m.insert_entry("a", MemTableEntry{"1", 4, 1});
  auto frozen = m.seal();
  EXPECT_EQ(m.get("a", kMaxSequence)->value, "1");  // a reader still holding it loses nothing
  EXPECT_EQ(frozen->get("a", kMaxSequence)->value, "1");
  EXPECT_EQ(frozen->approximate_size(), m.approximate_size());
  EXPECT_EQ(frozen->min_seq(), 4u);
  EXPECT_THROW(m.insert_entry("b", MemTableEntry{"2", 5, 1}), InternalFault);
}

}  // namespace
}  // namespace quivel_core
