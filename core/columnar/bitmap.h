#pragma once

// Bitmap: the null bitmap that travels beside a column. Bit i is bit
// (i mod 8), least significant first, of byte (i div 8); a set bit means the
// row holds a value, a clear bit that it is NULL. Serialized inside every
// encoding as a u32 bit count and then exactly ceil(count / 8) bytes; bits
// of the last byte beyond the count carry nothing and readers ignore them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/columnar/error.h"

namespace quivel_core {
class BinaryWriter;
}

namespace quivel_core::columnar {

class Bitmap {
 public:
  Bitmap() = default;
  // `bytes` must hold exactly ceil(len / 8) bytes.
  Bitmap(std::vector<std::uint8_t> bytes, std::uint32_t len);

  // Bit i set where flag i is true; the bits beyond the flags are zero.
  static Bitmap from_bools(const std::vector<bool>& flags);
  // The serialized form at the start of `in`; bytes after it are not read.
  // The caller advances by serialized_size().
  static ColumnarResult<Bitmap> from_bytes(std::string_view in);

  std::uint32_t len() const { return len_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Whether row i (below len()) holds a value.
  bool is_set(std::size_t i) const { return (bytes_[i >> 3] >> (i & 7)) & 1; }

  std::size_t serialized_size() const { return 4 + bytes_.size(); }
  void write_to(BinaryWriter& out) const;

  friend bool operator==(const Bitmap&, const Bitmap&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t len_ = 0;
};

// The bytes a bitmap of `bits` bits takes after its count.
constexpr std::size_t bitmap_bytes(std::uint64_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

}  // namespace quivel_core::columnar
