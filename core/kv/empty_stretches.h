#pragma once

// Stretches of keys a transaction's store was found to hold nothing of that
// its snapshot sees. The snapshot never changes, and later commits add only
// what it does not see, so neither do the stretches: a load asks of the
// next row id's key and of its value's index entries, row after row, each
// inside the stretch the first asking found, and is answered without a
// search of the store.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quivel_core {

class EmptyStretches {
 public:
  // Whether [start, end) lies in a stretch noted.
  bool cover(std::string_view start, std::string_view end) const;
  // [from, to), or from `from` on when `to` is none, found empty when
  // [from, asked) was asked of; the oldest of those kept makes way. One no
  // wider than what was asked is not kept: it would answer only that again.
  void note(std::string_view from, std::string_view asked, std::optional<std::string> to);

  // A stretch as [from, to), to none for past the last key.
  using View = std::pair<std::string_view, std::optional<std::string_view>>;
  // The stretches noted, those that overlap or touch joined, in key order,
  // for a walk of ascending keys to step through; they view this object,
  // and hold until the next note.
  std::vector<View> joined() const;

 private:
  struct Stretch {
    std::string from;
    std::optional<std::string> to;
  };
  static constexpr std::size_t kKept = 4;
  std::array<Stretch, kKept> kept_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace quivel_core
