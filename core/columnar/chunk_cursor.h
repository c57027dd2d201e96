#pragma once

// ChunkCursor: the read position inside one encoded chunk. A decoder asks
// has(n) before it takes n bytes and fails with its own message when they
// are not there, so no read goes past the chunk's end; taking bytes that
// were not checked is a fault of the decoder.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/internal_fault.h"

namespace quivel_core::columnar {

static_assert(std::endian::native == std::endian::little, "chunks are little-endian and copied as they are");

class ChunkCursor {
 public:
  explicit ChunkCursor(std::string_view in, std::size_t pos = 0) : in_(in), pos_(pos) {
    if (pos > in.size()) internal_fault("chunk cursor placed past the chunk's end");
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool has(std::uint64_t n) const { return remaining() >= n; }

  std::string_view take(std::size_t n) {
    if (!has(n)) internal_fault("chunk read past its end");
    std::string_view out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // The rest of the chunk, from the position on.
  std::string_view rest() const { return in_.substr(pos_); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() { return load<std::uint16_t>(); }
  std::uint32_t u32() { return load<std::uint32_t>(); }
  std::uint64_t u64() { return load<std::uint64_t>(); }
  std::int64_t i64() { return static_cast<std::int64_t>(load<std::uint64_t>()); }

 private:
  template <class T>
  T load() {
    T v;
    std::memcpy(&v, take(sizeof(T)).data(), sizeof(T));
    return v;
  }

  std::string_view in_;
  std::size_t pos_;
};

}  // namespace quivel_core::columnar
