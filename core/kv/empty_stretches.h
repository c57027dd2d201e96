#pragma once

// Stretches of keys a transaction's store was found to hold nothing of that
// its snapshot sees. The snapshot never changes, and later commits add only
// what it does not see, so neither do the stretches: a load asks of the
// next row id's key and of its value's index entries, row after row, each
// inside the stretch the first asking found, and is answered without a
// search of the store.

#include <absl/functional/function_ref.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"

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

// Visits `writes` in key order with their before-images: a write inside
// one of the `known` stretches (EmptyStretches::joined) had no value at the
// snapshot and is visited without one; the writes between the stretches go
// to `images`, which reads theirs from the store, in runs. A load's keys,
// all new, are then visited without a search of the store each.
Result<void> visit_known_empty(std::span<const EmptyStretches::View> known, WriteRun writes,
                               PendingWriteVisitor visit, absl::FunctionRef<Result<void>(WriteRun run)> images);

}  // namespace quivel_core
