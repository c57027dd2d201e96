/*
 * Makes a per-test directory named from the process id and the running test, empties it before use
 * and deletes it on destruction.
 */
#pragma once

// A directory of the running test's own, removed when it goes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quivel_core {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';  // parameterised names
    }
    // Two of these in one test get the same path, so the second wipes the first's files; outside a
    // running test, info is null.
    path_ = std::filesystem::temp_directory_path() / ("quivel_lsm_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quivel_core
