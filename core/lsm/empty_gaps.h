#pragma once

// Stretches of keys a table file was found to hold nothing in. A load into
// a new table asks, for every row, whether its key and its unique index
// entry are still free; each file of the store spans those keys (it holds
// every keyspace), so each answer read and decoded the file's block where
// they would lie, only to find the next stored key past them. A file never
// changes, so the stretch up to that key stays free for the file's life,
// and the next rows' keys, which follow on, are answered from it. The
// same stretches answer a point read before the file's filter is probed
// (a cache miss in a large file), the commit's reads of its keys' older
// values among them.

#include <absl/functional/function_ref.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quivel_core {

class EmptyGaps {
 public:
  // Whether the file holds no key in [start, end), as a stretch noted
  // before tells; false where none tells.
  bool cover(std::string_view start, std::string_view end) const;
  // A stretch noted free, from and to.
  using Stretch = std::pair<std::string, std::string>;
  // The same for the one key `key`; the stretch that tells goes into
  // `found`, for a reader of keys that follow on to ask first.
  bool cover(std::string_view key, Stretch* found = nullptr) const;
  // Notes that the file holds no key in [from, to), in place of the
  // stretch noted longest ago once all places are taken.
  void note(std::string_view from, std::string_view to);

 private:
  // A few, for the keyspaces a statement checks in turn: a table's rows
  // and each of its unique indexes.
  static constexpr std::size_t kGaps = 4;
  struct Gap {
    std::string from;
    std::string to;  // empty in a place not yet taken
  };
  // Whether a noted stretch `holds`; that stretch goes into `found`.
  bool find(absl::FunctionRef<bool(const Gap&)> holds, Stretch* found) const;
  // Whether a stretch was ever noted: most files never have one, and a
  // lookup in them takes no lock.
  std::atomic<bool> noted_{false};
  mutable std::mutex mutex_;
  std::array<Gap, kGaps> gaps_;
  std::size_t next_ = 0;
};

}  // namespace quivel_core
