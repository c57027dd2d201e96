#pragma once

// PackedBinary: the values of a Binary column end to end, for a reader
// that only looks at them (the keys an aggregation groups by): value i is
// bytes [offsets[i], offsets[i + 1]), or [i * width, (i + 1) * width) where
// every value has one width, so a row group's values take one buffer and
// at most four bytes a row more, where a Column::Binary takes a string of
// its own a row. The offsets are 32 bits wide: values whose bytes pass
// 4 GiB are not packed.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/columnar/bitmap.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/error.h"

namespace quivel_core::columnar {

class PackedBinary {
 public:
  PackedBinary() = default;
  // Values laid out end to end: `offsets` starts at 0 and ends at the size
  // of `bytes`, never falling.
  PackedBinary(std::vector<std::uint32_t> offsets, std::string bytes);
  // `count` values of `width` bytes each, end to end in `bytes`: they need
  // no offsets.
  static PackedBinary of_width(std::size_t count, std::uint32_t width, std::string bytes);

  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const {
    if (offsets_.empty()) return {bytes_.data() + i * width_, width_};
    return {bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

  // The width every value has, where they were laid out by it.
  std::optional<std::uint32_t> width() const {
    return offsets_.empty() ? std::optional<std::uint32_t>(width_) : std::nullopt;
  }
  const char* data() const { return bytes_.data(); }

  static constexpr std::size_t kMostBytes = std::numeric_limits<std::uint32_t>::max();
  // MemoryLimitExceeded for values of `bytes` bytes in all.
  static std::unexpected<ColumnarError> too_large(std::size_t bytes);

 private:
  std::size_t count_ = 0;
  std::uint32_t width_ = 0;             // of every value, where there are no offsets
  std::vector<std::uint32_t> offsets_;  // count_ + 1 of them, or none
  std::string bytes_;
};

// A decoded Binary chunk, packed: its values and the null bitmap it carried.
struct PackedBinaryChunk {
  PackedBinary values;
  std::optional<Bitmap> nulls;
};

// The values of a Binary chunk, packed. A Plain chunk is read straight
// into the packed form, with decode_plain's checks and failures; any other
// encoding is decoded as decode_chunk decodes it, then packed. Values
// whose bytes pass 4 GiB fail with MemoryLimitExceeded.
ColumnarResult<PackedBinaryChunk> decode_packed_binary(EncodingV2 encoding, std::string_view chunk);

}  // namespace quivel_core::columnar
