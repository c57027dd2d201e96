/*
 * Checks the limits that HnswConfig::validate sets on dimension, m and ef_construction, with a
 * table of settings at and just past each limit and the exact message of each refusal.
 */
#include "core/vector/hnsw_config.h"

#include <gtest/gtest.h>

#include <string>

namespace quivel_core {
namespace {

TEST(HnswConfigTest, ValidatesEachSettingInOrderAndReportsTheFirstFailure) {
  struct Case {
    std::uint64_t dimension, m, ef_construction;
    std::string message;  // empty when valid
  };
  // Each case but the last breaks at most one rule, so its message names the rule under test. An
  // ef_construction equal to m (16, 16) is still accepted; 15 is the first value refused.
  const Case cases[] = {
      {0, 16, 200, "invalid parameter dimension: must be between 1 and 65535 (got 0)"},
      {1, 16, 200, ""},
      {65535, 16, 200, ""},
      {65536, 16, 200, "invalid parameter dimension: must be between 1 and 65535 (got 65536)"},
      {8, 1, 200, "invalid parameter m: must be between 2 and 100 (got 1)"},
      {8, 2, 200, ""},
      {8, 100, 200, ""},
      {8, 101, 200, "invalid parameter m: must be between 2 and 100 (got 101)"},
      {8, 16, 16, ""},
      {8, 16, 15, "invalid parameter ef_construction: must be greater than or equal to m (m=16, ef_construction=15)"},
      // Wrong in all three: only the dimension is reported.
      {0, 1, 0, "invalid parameter dimension: must be between 1 and 65535 (got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dimension << " " << c.m << " " << c.ef_construction);
    const auto checked = HnswConfig::validate({c.dimension, c.m, c.ef_construction, Metric::L2});
    if (c.message.empty()) {
      EXPECT_TRUE(checked);
      // An accepted configuration has no error to read, so the checks below are passed over.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is<Error::InvalidParameter>());
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quivel_core
