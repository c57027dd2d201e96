/*
 * Builds bitmaps from flags or serialized bytes and writes them back, with both builders ending in
 * the constructor that checks the byte count against the bit count.
 */
#include "core/columnar/bitmap.h"

#include <fmt/format.h>

#include <limits>

#include "core/binary_record.h"
#include "core/bytes.h"
#include "core/internal_fault.h"

namespace quivel_core::columnar {

// A size mismatch here is a caller's error and faults, while from_bytes returns short input as an
// ordinary error.
Bitmap::Bitmap(std::vector<std::uint8_t> bytes, std::uint32_t len) : bytes_(std::move(bytes)), len_(len) {
  if (bytes_.size() != bitmap_bytes(len_)) {
    internal_fault(fmt::format("bitmap of {} bits given {} bytes", len_, bytes_.size()));
  }
}

Bitmap Bitmap::from_bools(const std::vector<bool>& flags) {
  if (flags.size() > std::numeric_limits<std::uint32_t>::max()) {
    internal_fault(fmt::format("bitmap of {} bits exceeds its u32 count", flags.size()));
  }
  // Starts zeroed because the loop only sets bits: a true flag 9 sets bit 1 of byte 1.
  std::vector<std::uint8_t> bytes(bitmap_bytes(flags.size()), 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) bytes[i >> 3] = static_cast<std::uint8_t>(bytes[i >> 3] | (1u << (i & 7)));
  }
  return Bitmap(std::move(bytes), static_cast<std::uint32_t>(flags.size()));
}

ColumnarResult<Bitmap> Bitmap::from_bytes(std::string_view in) {
  if (in.size() < 4) return invalid_format("bitmap header too short");
  const std::uint32_t len = load_u32(in, 0);
  const std::size_t n = bitmap_bytes(len);
  if (in.size() - 4 < n) return invalid_format("bitmap data truncated");
  // Bits past len in the last byte are kept as read, so they take part in operator==.
  const auto* data = reinterpret_cast<const std::uint8_t*>(in.data()) + 4;
  return Bitmap(std::vector<std::uint8_t>(data, data + n), len);
}

void Bitmap::write_to(BinaryWriter& out) const {
  out.u32(len_);
  out.raw(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

}  // namespace quivel_core::columnar
