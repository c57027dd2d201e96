#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/kv/any.h"

namespace quivel_core::testing {

inline AnyKV memory_store(std::optional<std::size_t> limit = std::nullopt) {
  auto kv = StorageFactory::create(StorageMode::memory(limit));
  EXPECT_TRUE(kv);
  return std::move(*kv);
}

// A directory for the running test alone, named after it.
inline std::filesystem::path scratch_dir(std::string_view tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::filesystem::temp_directory_path() /
         ("quivel_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" + name);
}

// A disk store with a small log and no container, so tests stay quick.
inline AnyKV small_disk_store(const std::filesystem::path& dir) {
  LsmConfig config;
  config.wal.segment_size = 64 * 1024;
  config.wal.max_segments = 2;
  config.container = ContainerMode::off();
  auto kv = StorageFactory::create(StorageMode::disk(dir, config));
  EXPECT_TRUE(kv) << kv.error().message();
  return std::move(*kv);
}

inline void commit_put(AnyKV& kv, std::string key, std::string value) {
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(std::move(key), std::move(value)));
  ASSERT_TRUE(t.commit_self());
}

inline void commit_delete(AnyKV& kv, std::string key) {
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.del(std::move(key)));
  ASSERT_TRUE(t.commit_self());
}

inline std::vector<std::string> keys_of(const std::vector<KVPair>& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.key);
  return keys;
}

// Keys that sort in numeric order.
inline std::string fmt_key(int i) {
  std::string n = std::to_string(i);
  return "key" + std::string(6 - n.size(), '0') + n;
}

// Bytes that do not compress.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Bytes that compress several times over, as a bulk statement's change
// record does (numbered rows with runs of zero bytes between); `mark`
// changes them.
inline std::string repetitive_bytes(std::size_t size, char mark) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; out.size() < size; ++i) out += mark + std::to_string(i) + std::string(8, '\0');
  out.resize(size);
  return out;
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace quivel_core::testing
