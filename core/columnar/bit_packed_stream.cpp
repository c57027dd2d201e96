#include "core/columnar/bit_packed_stream.h"

#include <cstring>

#include "core/binary_record.h"
#include "core/internal_fault.h"

namespace quivel_core::columnar {

namespace {

constexpr std::uint64_t low_bits(unsigned width) { return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1; }

// Up to eight bytes at `pos` as a little-endian word, the bytes past the
// stream's end read as zero.
std::uint64_t load_word(std::string_view stream, std::size_t pos) {
  std::uint64_t word = 0;
  const std::size_t n = stream.size() - pos < 8 ? stream.size() - pos : 8;
  std::memcpy(&word, stream.data() + pos, n);
  return word;
}

}  // namespace

void pack_bits(BinaryWriter& out, const std::vector<std::uint64_t>& values, unsigned width) {
  if (width == 0 || width > 64) internal_fault("bit packing at a width outside 1 to 64");
  const std::uint64_t mask = low_bits(width);
  std::uint64_t acc = 0;  // the bits not yet written, the oldest lowest
  unsigned held = 0;      // how many of them, below 64
  for (const std::uint64_t raw : values) {
    const std::uint64_t v = raw & mask;
    acc |= v << held;
    if (held + width >= 64) {
      out.u64(acc);
      // The bits of v that did not fit; none when it fitted exactly.
      acc = held == 0 ? 0 : v >> (64 - held);
      held = held + width - 64;
    } else {
      held += width;
    }
  }
  for (unsigned written = 0; written < held; written += 8) {
    out.u8(static_cast<std::uint8_t>(acc));
    acc >>= 8;
  }
}

void unpack_bits(std::string_view stream, std::uint32_t count, unsigned width, std::uint64_t base,
                 std::vector<std::int64_t>& out) {
  if (width > 64 || stream.size() < bit_packed_bytes(count, width)) internal_fault("bit unpacking past its stream");
  if (width == 0) {
    out.insert(out.end(), count, static_cast<std::int64_t>(base));
    return;
  }
  stream = stream.substr(0, bit_packed_bytes(count, width));
  const std::uint64_t mask = low_bits(width);
  // Below fast_end a whole word and the byte after it lie inside the stream.
  const std::size_t fast_end = stream.size() >= 9 ? stream.size() - 8 : 0;
  const std::size_t at = out.size();
  out.resize(at + count);
  std::int64_t* to = out.data() + at;
  std::uint64_t bit = 0;
  std::uint32_t k = 0;
  // A field of up to 56 bits never reaches past the word at its first
  // byte, so below fast_end it is that word shifted and masked.
  if (width <= 56) {
    for (; k < count && static_cast<std::size_t>(bit >> 3) < fast_end; ++k, bit += width) {
      std::uint64_t word;
      std::memcpy(&word, stream.data() + (bit >> 3), 8);
      to[k] = static_cast<std::int64_t>(base + ((word >> (bit & 7)) & mask));
    }
  }
  for (; k < count; ++k, bit += width) {
    const std::size_t pos = static_cast<std::size_t>(bit >> 3);
    const unsigned shift = static_cast<unsigned>(bit & 7);
    std::uint64_t word;
    if (pos < fast_end) {
      std::memcpy(&word, stream.data() + pos, 8);
    } else {
      word = load_word(stream, pos);
    }
    std::uint64_t field = word >> shift;
    // A field that reaches into a ninth byte (shift > 0 then, so the shift
    // below stays under 64); that byte lies inside the stream.
    if (shift + width > 64) field |= std::uint64_t{static_cast<std::uint8_t>(stream[pos + 8])} << (64 - shift);
    to[k] = static_cast<std::int64_t>(base + (field & mask));
  }
}

}  // namespace quivel_core::columnar
