#pragma once

// The running test's own directory, with the files a COPY test reads
// written into it by name.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/lsm/temp_dir.h"

namespace quivel_sql::testing {

class ScratchDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return (dir_.path() / name).string(); }
  // The names of the files in it, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(entry.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
  }

  // Writes `bytes` as the file `name` and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const {
    const std::string at = file(name);
    std::ofstream out(at, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return at;
  }

 private:
  quivel_core::TempDir dir_;
};

}  // namespace quivel_sql::testing
