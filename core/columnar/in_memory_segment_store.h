#pragma once

// InMemorySegmentStore: the columnar segments of a database opened in
// memory, kept by (table id, segment id) within an optional byte limit,
// with counters of what it holds. The database creates it empty at open;
// no road of this build stores a segment in it yet, since bulk loads put
// their segments into the key-value store, in memory or not.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/columnar/column_segment_v2.h"

namespace quivel_core::columnar {

class InMemorySegmentStore {
 public:
  struct Counters {
    std::uint64_t segments = 0;  // segments held
    std::uint64_t bytes = 0;     // their segment bytes

    friend bool operator==(const Counters&, const Counters&) = default;
  };

  explicit InMemorySegmentStore(std::optional<std::uint64_t> memory_limit_bytes)
      : memory_limit_bytes_(memory_limit_bytes) {}

  // None: no limit.
  std::optional<std::uint64_t> memory_limit_bytes() const { return memory_limit_bytes_; }
  const Counters& counters() const { return counters_; }
  std::size_t segment_count() const { return segments_.size(); }

 private:
  std::optional<std::uint64_t> memory_limit_bytes_;
  Counters counters_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, ColumnSegmentV2> segments_;
};

}  // namespace quivel_core::columnar
