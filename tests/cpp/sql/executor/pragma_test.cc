// PRAGMA cache_size, memory_limit and io_stats on the store handle.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../catalog/catalog_test_util.h"
#include "sql/executor/memory.h"
#include "sql/executor/pragma.h"

namespace quivel_sql {
namespace {

using catalog::testing::all_backends;
using catalog::testing::Backend;
using catalog::testing::backend_name;

class PragmaExecStore : public catalog::testing::StoreTest {
 protected:
  std::string error_of(std::string_view name, std::optional<ast::PragmaValue> value) {
    const auto r = execute_pragma(store_.kv(), name, value);
    return r ? "" : r.error().message();
  }
  // nullopt has two meanings here: the store is not the memory one, or it is and has no limit.
  // Callers check the backend first.
  std::optional<std::size_t> memory_limit() {
    const auto* memory = store_.kv().memory();
    return memory ? (*memory)->memory_limit() : std::nullopt;
  }
};

struct LimitCase {
  ast::PragmaValue value;
  std::optional<std::uint64_t> bytes;  // none: refused
  // Compared only when bytes is empty.
  std::string error;
};

TEST(PragmaExecLimit, MemoryLimitText) {
  const std::string invalid = "unsupported operation: invalid memory_limit value";
  // MB counts in thousands and MiB in 1024s: 64 * 1000 * 1000 = 64000000, 64 * 1024 * 1024 =
  // 67108864. Digits that overflow 64 bits by themselves are invalid, but a number that fits and
  // overflows once multiplied is out of range: 17179869184 GiB is 2^34 * 2^30 = 2^64.
  const std::vector<LimitCase> cases = {
      {std::string("64MB"), 64000000, ""},
      {std::string("64MiB"), 67108864, ""},
      {std::string(" 1 GiB "), 1073741824, ""},
      {std::string("64 mb"), 64000000, ""},
      {std::string("+5kb"), 5000, ""},
      {std::string("2 gib"), 2147483648, ""},
      {std::string("0"), 0, ""},
      {std::int64_t{1048576}, 1048576, ""},
      {std::string("18446744073709551615"), 18446744073709551615ull, ""},
      {std::string("64b"), std::nullopt, invalid},
      {std::string("-1"), std::nullopt, invalid},
      {std::int64_t{-1}, std::nullopt, invalid},
      {std::string("1.5gb"), std::nullopt, invalid},
      {std::string(""), std::nullopt, invalid},
      {std::string("kb"), std::nullopt, invalid},
      {std::string("+"), std::nullopt, invalid},
      {std::string("1 000"), std::nullopt, invalid},
      {std::string("18446744073709551616"), std::nullopt, invalid},
      {std::string("18446744073709551615kb"), std::nullopt, "unsupported operation: memory_limit is out of range"},
      {std::string("17179869184gib"), std::nullopt, "unsupported operation: memory_limit is out of range"},
  };
  for (const auto& c : cases) {
    const auto r = parse_memory_limit(c.value);
    // The quotes tell the text '-1' from the integer -1; both are in the table.
    const std::string what = std::holds_alternative<std::string>(c.value)
                                 ? "'" + std::get<std::string>(c.value) + "'"
                                 : std::to_string(std::get<std::int64_t>(c.value));
    if (c.bytes) {
      ASSERT_TRUE(r) << what << ": " << r.error();
      EXPECT_EQ(*r, c.bytes) << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message(), c.error) << what;
    }
  }
  // A missing value parses successfully to "no limit", which is distinct from a limit of 0.
  EXPECT_EQ(parse_memory_limit(std::nullopt).value(), std::nullopt);
}

TEST_P(PragmaExecStore, MemoryLimitSetsAndRemovesTheLimit) {
  EXPECT_EQ(error_of("memory_limit", std::string("64MB")), "");
  if (GetParam() == Backend::Memory) {
    EXPECT_EQ(memory_limit(), 64000000u);
    EXPECT_EQ(error_of("memory_limit", std::string("0")), "");
    EXPECT_EQ(memory_limit(), 0u);
    // A refused value changes nothing.
    EXPECT_EQ(error_of("memory_limit", std::string("1.5gb")), "unsupported operation: invalid memory_limit value");
    EXPECT_EQ(memory_limit(), 0u);
    EXPECT_EQ(error_of("memory_limit", std::nullopt), "");
    EXPECT_EQ(memory_limit(), std::nullopt);
  }
}

// Both stores: the limit becomes every later query's memory budget, so a
// sort past it spills instead of growing without bound.
TEST_P(PragmaExecStore, MemoryLimitBecomesTheQueryBudget) {
  EXPECT_EQ(query_memory_policy(store_.kv(), nullptr).limit, std::nullopt);
  EXPECT_EQ(error_of("memory_limit", std::string("64MB")), "");
  EXPECT_EQ(query_memory_policy(store_.kv(), nullptr).limit, 64000000u);
  EXPECT_EQ(error_of("memory_limit", std::string("kb")), "unsupported operation: invalid memory_limit value");
  EXPECT_EQ(query_memory_policy(store_.kv(), nullptr).limit, 64000000u);
  EXPECT_EQ(error_of("memory_limit", std::nullopt), "");
  EXPECT_EQ(query_memory_policy(store_.kv(), nullptr).limit, std::nullopt);
}

TEST_P(PragmaExecStore, CacheSize) {
  const std::string requires_integer = "unsupported operation: cache_size requires an integer page count";
  const std::string out_of_range = "unsupported operation: cache_size is out of range";
  EXPECT_EQ(error_of("cache_size", std::nullopt), requires_integer);
  // Unlike memory_limit, a text of digits is refused.
  EXPECT_EQ(error_of("cache_size", std::string("10")), requires_integer);
  EXPECT_EQ(error_of("cache_size", std::int64_t{-1}), out_of_range);
  // 2^52 pages at 4096 each, the capacity seen below for one page, would be 2^64, one past the
  // 64-bit maximum. One page fewer is accepted at the end of the test.
  EXPECT_EQ(error_of("cache_size", std::int64_t{4503599627370496}), out_of_range);
  EXPECT_EQ(error_of("cache_size", std::int64_t{1}), "");
  if (const auto* lsm = store_.kv().lsm()) {
    EXPECT_EQ((*lsm)->buffer_pool().capacity(), 4096u);
  }
  EXPECT_EQ(error_of("cache_size", std::int64_t{4503599627370495}), "");
}

TEST_P(PragmaExecStore, IoStatsAndOtherNames) {
  const auto r = execute_pragma(store_.kv(), "io_stats", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const QueryResult* q = r->query();
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->columns.size(), 1u);
  EXPECT_EQ(q->columns.front().name, "io_stats");
  EXPECT_EQ(q->columns.front().type, ResolvedType::Text{});
  ASSERT_EQ(q->rows.size(), 1u);
  const SqlValue& v = q->rows.front().front();
  if (GetParam() == Backend::Memory) {
    // The memory store still returns one row, holding NULL.
    EXPECT_TRUE(v.is_null());
  } else {
    const std::string text = std::get<SqlValue::Text>(v.variant()).value;
    EXPECT_TRUE(text.starts_with(R"({"wal_write_bytes":)")) << text;
    // The commas on both sides pin the whole number as exactly 1, in the middle of the object.
    EXPECT_NE(text.find(R"(,"buffer_pool_hit_rate":1,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("}")) << text;
  }
  EXPECT_EQ(error_of("describe", std::nullopt), "unsupported operation: PRAGMA describe");
}

// Without this the TEST_P bodies would not run; the plain TEST above does not depend on it.
INSTANTIATE_TEST_SUITE_P(Backends, PragmaExecStore, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql
