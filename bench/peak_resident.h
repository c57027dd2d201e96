#pragma once

// The process's peak resident memory (VmHWM), which a benchmark can start
// over so that it measures one case's growth rather than the largest thing
// the process ever held, and its anonymous share: the peak also counts the
// pages of memory-mapped files the process has touched, which stay
// resident while memory is plentiful.

#include <fstream>
#include <string>
#include <string_view>

namespace quivel_bench {

// The figure of /proc/self/status under `key` (such as "VmHWM:"), in
// bytes; -1 where the system does not tell.
inline double process_status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) * 1024.0;
  }
  return -1;
}

// The peak since the last reset, in bytes; -1 where the system does not tell.
inline double peak_resident_bytes() { return process_status_bytes("VmHWM:"); }

// Resident memory that no file backs, now.
inline double anonymous_resident_bytes() { return process_status_bytes("RssAnon:"); }

// Starts the peak over from the memory resident now.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quivel_bench
