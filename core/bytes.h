#pragma once

// Byte-string helpers shared by every key layout. Keys and values are
// byte strings held in std::string and ordered bytewise (unsigned).

#include <optional>
#include <string>
#include <string_view>

namespace quivel_core {

// The smallest key above every key that starts with `prefix`: the prefix
// without its trailing 0xFF bytes, its last byte raised by one. None for an
// empty prefix or one of 0xFF bytes only: such a scan has no upper bound.
std::optional<std::string> prefix_successor(std::string_view prefix);

inline bool starts_with(std::string_view key, std::string_view prefix) { return key.starts_with(prefix); }

}  // namespace quivel_core
