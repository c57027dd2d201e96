#pragma once

// A fresh temporary directory for a benchmark program's disk stores. One
// that cannot be made ends the program.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quivel_bench {

// `name` goes into the directory's name: "quivel-{name}-XXXXXX".
inline std::filesystem::path make_scratch_dir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("quivel-" + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s: cannot make a temporary directory\n", name.c_str());
    std::exit(1);
  }
  return pattern;
}

}  // namespace quivel_bench
