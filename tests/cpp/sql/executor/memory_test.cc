/*
 * Checks how a query's memory policy follows from its store, and how row values are charged
 * against a policy. query_memory_policy reflects the store's limit at the time of the call, so it
 * is called again after each change of limit. The last test builds a policy by hand and charges a
 * MemoryTracker through add_values until the limit is passed.
 */
#include "sql/executor/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../catalog/catalog_test_util.h"

namespace quivel_sql {
namespace {

using catalog::testing::Backend;
using catalog::testing::TestStore;

TEST(QueryMemoryPolicyTest, TheInMemoryStoresLimitBoundsTheSorts) {
  auto store = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory(4096));
  ASSERT_TRUE(store);
  auto spill = SpillDirectory::private_temporary();
  MemoryPolicy policy = query_memory_policy(*store, spill);
  EXPECT_EQ(policy.limit, std::optional<std::uint64_t>(4096));
  EXPECT_EQ(policy.spill_directory, spill);

  // PRAGMA memory_limit changes what the next query gets.
  (*store->memory())->set_memory_limit(std::nullopt);
  policy = query_memory_policy(*store, spill);
  EXPECT_FALSE(policy.limit);
  // Without a limit the policy carries no spill directory, even though one was passed in.
  EXPECT_EQ(policy.spill_directory, nullptr);
  (*store->memory())->set_memory_limit(100);
  EXPECT_EQ(query_memory_policy(*store, spill).limit, std::optional<std::uint64_t>(100));
}

TEST(QueryMemoryPolicyTest, DiskStoreHasNoLimit) {
  TestStore store(Backend::Disk);
  const MemoryPolicy policy = query_memory_policy(store.kv(), SpillDirectory::private_temporary());
  EXPECT_FALSE(policy.limit);
  EXPECT_EQ(policy.spill_directory, nullptr);
}

TEST(AddValuesTest, CountsEstimatedSizes) {
  MemoryTracker tracker(MemoryPolicy{100, nullptr, {}});
  const std::vector<SqlValue> row = {SqlValue::integer(1), SqlValue::bigint(2), SqlValue::text("abc"), SqlValue{},
                                     SqlValue::array({SqlValue::boolean(true), SqlValue::float64(1)})};
  ASSERT_TRUE(add_values(tracker, row));
  // The array counts as the sum of its elements, 1 + 8, and NULL as nothing, so the row comes to
  // 24.
  EXPECT_EQ(tracker.used(), 4u + 8 + 3 + 0 + 9);
  // 24 + 76 lands exactly on the limit, which is still allowed.
  ASSERT_TRUE(add_values(tracker, std::vector<SqlValue>{SqlValue::text(std::string(76, 'x'))}));
  EXPECT_EQ(tracker.used(), 100u);
  auto over = add_values(tracker, std::vector<SqlValue>{SqlValue::boolean(false)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "memory limit exceeded: limit=100, requested=101");
  // The refused byte stays counted.
  EXPECT_EQ(tracker.used(), 101u);
}

}  // namespace
}  // namespace quivel_sql
