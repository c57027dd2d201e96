// Hash tables that grow with the data, made to run out of memory at each
// of their allocations in turn: every insert either happens or throws
// std::bad_alloc and leaves the table as it was, and the table goes on
// taking inserts and answers every lookup right afterwards. With absl's
// own inserts, a failed growth left the table claiming a capacity it did
// not hold, and a key that failed to copy left a slot marked full over
// nothing; either table's destruction freed memory it did not own.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "core/hash_table.h"
#include "failing_allocator.h"
#include "sql/executor/aggregate/hash_aggregate.h"

namespace {

using quivel_testing::FailingAllocations;

constexpr std::size_t kKeys = 300;

// Longer than a string keeps inline, so that every key allocates.
std::string key_of(std::size_t i) { return "a key too long to keep inline " + std::to_string(i); }

struct Lasting {
  const char* name;
  FailingAllocations::Lasting lasting;
};

class HashTableOutOfMemoryTest : public ::testing::TestWithParam<Lasting> {
 protected:
  // Runs `insert_all` with allocation k failing, for k = 0, 1, ... until a
  // run meets no failing allocation; `insert_all` returns how many keys it
  // inserted before the failure, and `check` then finishes and checks.
  template <class InsertAll, class Check>
  void sweep(InsertAll insert_all, Check check) {
    std::uint64_t failures = 0;
    for (std::uint64_t k = 0;; ++k) {
      std::size_t done = 0;
      bool failed = false;
      {
        FailingAllocations failing(k, GetParam().lasting);
        done = insert_all();
        failed = failing.failed();
      }
      check(done, k);
      if (::testing::Test::HasFailure() || !failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 10u);
  }
};

TEST_P(HashTableOutOfMemoryTest, SetOfStringsGrowsAside) {
  quivel_core::FlatHashSet<std::string> set;
  sweep(
      [&] {
        set = quivel_core::FlatHashSet<std::string>();
        std::size_t i = 0;
        try {
          for (; i < kKeys; ++i) {
            const std::string key = key_of(i);
            set.insert(key);
          }
        } catch (const std::bad_alloc&) {
        }
        return i;
      },
      [&](std::size_t done, std::uint64_t k) {
        ASSERT_EQ(set.size(), done) << "allocation " << k;
        for (std::size_t i = done; i < kKeys; ++i) set.insert(key_of(i));
        ASSERT_EQ(set.size(), kKeys) << "allocation " << k;
        for (std::size_t i = 0; i < kKeys; ++i) EXPECT_TRUE(set.contains(key_of(i))) << i;
      });
}

TEST_P(HashTableOutOfMemoryTest, MapThatErasesGrowsAside) {
  // Keys come and go as in a cache, leaving tombstones behind.
  quivel_core::FlatHashMap<std::string, std::size_t> map;
  const auto live = [](std::size_t i, std::size_t upto) { return i % 3 != 0 || i + 30 >= upto; };
  sweep(
      [&] {
        map = quivel_core::FlatHashMap<std::string, std::size_t>();
        std::size_t i = 0;
        try {
          for (; i < kKeys; ++i) {
            const std::string key = key_of(i);
            const std::string gone = i >= 30 && (i - 30) % 3 == 0 ? key_of(i - 30) : std::string();
            map.try_emplace(key, i);
            if (!gone.empty()) map.erase(gone);
          }
        } catch (const std::bad_alloc&) {
        }
        return i;
      },
      [&](std::size_t done, std::uint64_t k) {
        for (std::size_t i = 0; i < done; ++i) {
          ASSERT_EQ(map.contains(key_of(i)), live(i, done)) << "allocation " << k << ", key " << i;
        }
        ASSERT_FALSE(map.contains(key_of(done))) << "allocation " << k;
        for (std::size_t i = done; i < kKeys; ++i) {
          map.try_emplace(key_of(i), i);
          if (i >= 30 && (i - 30) % 3 == 0) map.erase(key_of(i - 30));
        }
        for (std::size_t i = 0; i < kKeys; ++i) {
          const auto it = map.find(key_of(i));
          ASSERT_EQ(it != map.end(), live(i, kKeys)) << i;
          if (it != map.end()) {
            EXPECT_EQ(it->second, i);
          }
        }
      });
}

// A copy is whole or is not made at all.
TEST_P(HashTableOutOfMemoryTest, CopyIsWholeOrNothing) {
  quivel_core::FlatHashMap<std::string, std::string> map;
  for (std::size_t i = 0; i < kKeys; ++i) map.try_emplace(key_of(i), key_of(i + kKeys));
  std::optional<quivel_core::FlatHashMap<std::string, std::string>> copy;
  sweep(
      [&] {
        copy.reset();
        try {
          copy.emplace(map);
        } catch (const std::bad_alloc&) {
        }
        return copy ? kKeys : 0;
      },
      [&](std::size_t, std::uint64_t k) {
        if (copy) {
          ASSERT_EQ(*copy, map) << "allocation " << k;
        }
        copy.reset();
      });
}

// The groups of a hash aggregation: a group that could not be recorded is
// not, the groups before it keep their numbers, and the index takes the
// rest afterwards.
TEST_P(HashTableOutOfMemoryTest, GroupIndexRecordsWholeGroupsOnly) {
  using quivel_sql::aggregate::GroupIndex;
  std::optional<GroupIndex> index;
  std::size_t groups = 0;
  // The group of key i, recorded as the next group when it has none.
  const auto record = [&](std::size_t i) {
    const std::string key = key_of(i);
    const auto found = index->find_or_insert(key, GroupIndex::hash_of(key), groups);
    if (found.second) ++groups;
    return found;
  };
  sweep(
      [&] {
        index.emplace();
        groups = 0;
        std::size_t i = 0;
        try {
          for (; i < kKeys; ++i) {
            const auto [group, fresh] = record(i);
            if (!fresh || group != i) ADD_FAILURE() << "key " << i << " found as group " << group;
          }
        } catch (const std::bad_alloc&) {
        }
        return i;
      },
      [&](std::size_t done, std::uint64_t k) {
        for (std::size_t i = 0; i < kKeys; ++i) {
          const auto [group, fresh] = record(i);
          ASSERT_EQ(group, i) << "allocation " << k;
          ASSERT_EQ(fresh, i >= done) << "allocation " << k << ", key " << i;
        }
        for (std::size_t i = 0; i < kKeys; ++i) ASSERT_FALSE(record(i).second) << i;
      });
}

INSTANTIATE_TEST_SUITE_P(Lastings, HashTableOutOfMemoryTest,
                         ::testing::Values(Lasting{"once", FailingAllocations::Lasting::Once},
                                           Lasting{"onward", FailingAllocations::Lasting::Onward}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
