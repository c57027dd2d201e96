/*
 * Opens a store with small settings and gives each write or point read its own transaction, while
 * prefix scans run in one the caller holds. Failures are recorded as gtest failures.
 */
#pragma once

// What the store's tests share: small settings, a store opened or failing
// the test, and one-line commits and reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lsm/lsm_kv.h"

namespace quivel_core {

// Small files so tests stay small: a 2 x 64 KiB log ring, no container.
inline LsmConfig small_config() {
  LsmConfig c;
  c.wal.segment_size = 64 * 1024;
  c.wal.max_segments = 2;
  c.container = ContainerMode::off();
  c.block_size = 256;
  return c;
}

inline std::shared_ptr<LsmKV> open_store(const std::filesystem::path& dir, const LsmConfig& config = small_config()) {
  auto store = LsmKV::open_with_config(dir, config);
  // Not ASSERT, whose bare return won't compile in a function returning a value; a failed open
  // gives null.
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

inline void put_commit(LsmKV& kv, const std::string& key, const std::string& value) {
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(key, value));
  auto r = t.commit_self();
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_TRUE(r) << r.error().message();
}

inline std::optional<std::string> read(LsmKV& kv, const std::string& key) {
  auto t = kv.begin(TxnMode::ReadOnly);
  auto v = t.get(key);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  // A failed read also gives nullopt, but has already failed the test.
  return v ? *v : std::nullopt;
}

inline std::vector<std::string> scan_keys(LsmTransaction& t, std::string_view prefix) {
  auto scan = t.scan_prefix(prefix);
  EXPECT_TRUE(scan);
  std::vector<std::string> keys;
  const auto pairs = (*scan)->collect().value();
  for (const auto& p : pairs) keys.push_back(p.key);
  return keys;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string key_of(int i) {
  char buf[16];
  // Zero padding makes byte order match numeric order from 0 to 999999: k000007 sorts before
  // k000010, whereas k10 would precede k7.
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

}  // namespace quivel_core
