#pragma once

// Byte-wise glob matching for key search. A glob is matched directly rather
// than translated into regular-expression text, so no byte of the caller's
// pattern is ever read as regex syntax.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quivel_core {

// A compiled glob: "*" matches any run of bytes, "?" exactly one byte,
// "\" takes the next byte literally; every other byte matches itself. Keys
// are matched whole, byte for byte (no case folding, no Unicode). Matching
// runs the glob's automaton bit-parallel, so its cost is linear in the key
// length whatever the glob, one machine word per 64 glob bytes.
class GlobMatcher {
 public:
  // Fails with InvalidParameter("pattern") on a trailing unconsumed backslash.
  static Result<GlobMatcher> compile(std::string_view glob);

  bool matches(std::string_view key) const;

  // The bytes before the first unescaped wildcard, escapes resolved: every
  // matching key starts with them.
  const std::string& literal_prefix() const { return prefix_; }

 private:
  GlobMatcher() = default;

  std::string prefix_;
  std::size_t tokens_ = 0;  // bytes matched one each; the accepting state is `tokens_`
  std::size_t words_ = 1;   // width of a state set, states 0..tokens_
  // 256 state sets, one per key byte: the states that byte can enter.
  std::vector<std::uint64_t> enter_;
  // The states a star lets consume any byte without moving on.
  std::vector<std::uint64_t> loop_;
};

}  // namespace quivel_core
