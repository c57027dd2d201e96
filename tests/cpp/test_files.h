#pragma once

// A directory's whole tree as a list of names, for tests that check what
// an operation left behind.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quivel_test {

// Every entry under `dir`, links not followed, relative to it and sorted.
inline std::vector<std::string> tree_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quivel_test
