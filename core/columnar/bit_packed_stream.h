#pragma once

// The bit-packed stream of the frame-of-reference encodings: count values
// of w bits (0 to 64) in ceil(count * w / 8) bytes. Stream bit j is bit
// (j mod 8), least significant first, of byte (j div 8); value k takes
// bits k * w to k * w + w - 1, its least significant bit first. All w bits
// of every value survive, at every bit offset.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_core {
class BinaryWriter;
}

namespace quivel_core::columnar {

// The bytes a stream of `count` values of `width` bits takes.
constexpr std::uint64_t bit_packed_bytes(std::uint64_t count, unsigned width) { return (count * width + 7) / 8; }

// Appends the low `width` bits (1 to 64) of every value.
void pack_bits(BinaryWriter& out, const std::vector<std::uint64_t>& values, unsigned width);

// The `count` fields of `width` bits (0 to 64) at the start of `stream`,
// each added (wrapping) to `base`; `stream` holds at least
// bit_packed_bytes(count, width) bytes and nothing past them is read.
void unpack_bits(std::string_view stream, std::uint32_t count, unsigned width, std::uint64_t base,
                 std::vector<std::int64_t>& out);

}  // namespace quivel_core::columnar
