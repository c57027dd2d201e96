#pragma once

// The two records of the embedded vector store: a vector entry (metric tag,
// element count, metadata length, metadata, the f32 elements) under the
// caller's key, and the key list under one reserved key, which alone knows
// which keys of the shared key space hold vectors. All integers are u32 and
// floats f32, little-endian; a reader ignores bytes after the fields it
// needs. Elements may sit at any alignment, so they are read one by one.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/vector/metric.h"

namespace quivel_embedded {

// The key of the key list record.
inline constexpr std::string_view kVectorIndexKey = "__quivel_vector_index";

// The fixed part of an entry before its metadata.
inline constexpr std::size_t kVectorEntryHeader = 9;

// An entry read in place: its fields point into the stored bytes.
struct VectorEntryView {
  quivel_core::Metric metric = quivel_core::Metric::Cosine;
  std::uint32_t count = 0;
  std::string_view metadata;
  std::string_view elements;  // 4 * count bytes

  float element(std::size_t i) const {
    std::uint32_t bits;
    std::memcpy(&bits, elements.data() + 4 * i, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
  }
};

struct DecodedVector {
  std::vector<float> vector;
  quivel_core::Metric metric = quivel_core::Metric::Cosine;
};

// The caller has checked that the element count and the metadata length
// fit their u32 fields.
std::string encode_vector_entry(quivel_core::Metric metric, std::string_view metadata, std::span<const float> vector);
// "vector entry too short", "unknown({tag})", "vector entry truncated".
quivel_core::Result<VectorEntryView> read_vector_entry(std::string_view bytes);
// The vector and its metric; the metadata is skipped.
quivel_core::Result<DecodedVector> decode_vector_entry(std::string_view bytes);

// "key too long" for a key beyond u32, "too many keys" for a count beyond it.
quivel_core::Result<std::string> encode_index(std::span<const std::string> keys);
// "index too short", "index truncated", "index key truncated".
quivel_core::Result<std::vector<std::string>> decode_index(std::string_view bytes);

}  // namespace quivel_embedded
