// A write set made to run out of memory at each of its allocations in
// turn: every write either lands or throws std::bad_alloc and leaves the
// set as it was, and the set takes the rest afterwards. Keys too long to
// keep in an entry take a heap block of their own; with absl making an
// empty tree's root before the entry, a key whose block could not be had
// left that root behind, which the sanitizers' leak check catches.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "core/kv/write_cursor.h"
#include "failing_allocator.h"

namespace {

using quivel_testing::FailingAllocations;

constexpr std::size_t kKeys = 120;

// Keys in every part of the set, short and long by turns, ascending within
// a part; the first of each part is long, so that a fresh tree's first
// entry is a key on the heap.
std::string key_of(std::size_t i) {
  std::string key(1, static_cast<char>(i % 4));
  key += std::string(i / 4 % 2 == 0 ? 40 : 4, 'k');
  key += std::to_string(1000 + i);
  return key;
}

std::string value_of(std::size_t i) { return "a value too long to keep in a string itself " + std::to_string(i); }

struct Road {
  const char* name;
  // Writes key i; a write of a key present replaces its value.
  void (*write)(quivel_core::WriteSet&, quivel_core::WriteCursor&, std::size_t);
};

const Road kRoads[] = {
    {"CursorAssign",
     [](quivel_core::WriteSet& set, quivel_core::WriteCursor& cursor, std::size_t i) {
       cursor.assign(set, key_of(i), value_of(i));
     }},
    {"CursorAdd",
     [](quivel_core::WriteSet& set, quivel_core::WriteCursor& cursor, std::size_t i) {
       cursor.add(set, key_of(i), value_of(i));
     }},
    {"TryEmplace",
     [](quivel_core::WriteSet& set, quivel_core::WriteCursor&, std::size_t i) {
       set.try_emplace(key_of(i), value_of(i));
     }},
    {"InsertOrAssign",
     [](quivel_core::WriteSet& set, quivel_core::WriteCursor&, std::size_t i) {
       set.insert_or_assign(key_of(i), std::optional<std::string>(value_of(i)));
     }},
};

class WriteSetOutOfMemoryTest
    : public ::testing::TestWithParam<std::tuple<Road, FailingAllocations::Lasting>> {};

TEST_P(WriteSetOutOfMemoryTest, AWriteLandsOrLeavesTheSetAsItWas) {
  const auto& [road, lasting] = GetParam();
  std::uint64_t failures = 0;
  for (std::uint64_t k = 0;; ++k) {
    quivel_core::WriteSet set;
    quivel_core::WriteCursor cursor;
    std::size_t done = 0;
    bool failed = false;
    {
      FailingAllocations failing(k, lasting);
      try {
        for (; done < kKeys; ++done) road.write(set, cursor, done);
      } catch (const std::bad_alloc&) {
      }
      failed = failing.failed();
    }
    ASSERT_EQ(set.size(), done) << "allocation " << k;
    for (std::size_t i = 0; i < kKeys; ++i) ASSERT_EQ(set.contains(key_of(i)), i < done) << "allocation " << k;
    cursor.reset();
    for (std::size_t i = done; i < kKeys; ++i) road.write(set, cursor, i);
    ASSERT_EQ(set.size(), kKeys) << "allocation " << k;
    for (std::size_t i = 0; i < kKeys; ++i) {
      const auto it = set.find(key_of(i));
      ASSERT_NE(it, set.end()) << i;
      EXPECT_EQ(it->second, value_of(i)) << i;
    }
    if (::testing::Test::HasFailure() || !failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 10u);
}

INSTANTIATE_TEST_SUITE_P(Roads, WriteSetOutOfMemoryTest,
                         ::testing::Combine(::testing::ValuesIn(kRoads),
                                            ::testing::Values(FailingAllocations::Lasting::Once,
                                                              FailingAllocations::Lasting::Onward)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == FailingAllocations::Lasting::Once ? "Once" : "Onward");
                         });

}  // namespace
