/*
 * Encodes and decodes the byte records of the vector store. Writers work out the full size first
 * and append fields in order; readers check that the bytes are there before touching them and
 * report damage as an error. Decoding an entry goes through the in-place view, which does all the
 * checking, and then copies the elements out.
 */
#include "embedded/vector_entry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quivel_embedded {

namespace {

using quivel_core::Error;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Appends the low byte first by shifting, whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(bytes, 4);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::unexpected<Error> invalid(std::string_view reason) { return quivel_core::fail(Error::InvalidFormat{std::string(reason)}); }

}  // namespace

std::string encode_vector_entry(quivel_core::Metric metric, std::string_view metadata, std::span<const float> vector) {
  std::string out;
  // Two elements with 3 bytes of metadata take 9 + 3 + 8 = 20 bytes.
  out.reserve(kVectorEntryHeader + metadata.size() + 4 * vector.size());
  out.push_back(static_cast<char>(quivel_core::metric_tag(metric)));
  put_u32(out, static_cast<std::uint32_t>(vector.size()));
  put_u32(out, static_cast<std::uint32_t>(metadata.size()));
  out.append(metadata);
  // On a little-endian host the floats in memory already have the stored form and are copied as
  // one block.
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(vector.data()), 4 * vector.size());
  } else {
    for (float f : vector) put_u32(out, std::bit_cast<std::uint32_t>(f));
  }
  return out;
}

quivel_core::Result<VectorEntryView> read_vector_entry(std::string_view bytes) {
  // The tag and both lengths are read at fixed offsets below, so the header must be complete
  // first.
  if (bytes.size() < kVectorEntryHeader) return invalid("vector entry too short");
  const auto tag = static_cast<std::uint8_t>(bytes[0]);
  const auto metric = quivel_core::metric_from_tag(tag);
  if (!metric) return quivel_core::fail(Error::UnsupportedMetric{fmt::format("unknown({})", tag)});
  const std::uint32_t count = get_u32(bytes.data() + 1);
  const std::uint32_t metadata_length = get_u32(bytes.data() + 5);
  // Summed in 64 bits: in 32 bits a count of 2^30 would make 4 * count wrap to 0 and pass the size
  // check.
  const std::uint64_t needed = kVectorEntryHeader + std::uint64_t{metadata_length} + 4 * std::uint64_t{count};
  if (bytes.size() < needed) return invalid("vector entry truncated");
  return VectorEntryView{*metric, count, bytes.substr(kVectorEntryHeader, metadata_length),
                         bytes.substr(kVectorEntryHeader + metadata_length, 4 * std::size_t{count})};
}

quivel_core::Result<DecodedVector> decode_vector_entry(std::string_view bytes) {
  auto entry = read_vector_entry(bytes);
  if (!entry) return std::unexpected(std::move(entry).error());
  DecodedVector decoded{std::vector<float>(entry->count), entry->metric};
  if constexpr (std::endian::native == std::endian::little) {
    // The view's elements are exactly 4 * count bytes, which is what the vector was sized for.
    std::memcpy(decoded.vector.data(), entry->elements.data(), entry->elements.size());
  } else {
    for (std::size_t i = 0; i < entry->count; ++i) decoded.vector[i] = entry->element(i);
  }
  return decoded;
}

quivel_core::Result<std::string> encode_index(std::span<const std::string> keys) {
  if (keys.size() > kU32Max) return invalid("too many keys");
  // The first pass checks each key and adds up the size, so nothing is written for a list that is
  // refused. Keys "a" and "bcd" give 4 + 5 + 7 = 16 bytes.
  std::size_t total = 4;
  for (const std::string& key : keys) {
    if (key.size() > kU32Max) return invalid("key too long");
    total += 4 + key.size();
  }
  std::string out;
  out.reserve(total);
  put_u32(out, static_cast<std::uint32_t>(keys.size()));
  for (const std::string& key : keys) {
    put_u32(out, static_cast<std::uint32_t>(key.size()));
    out.append(key);
  }
  return out;
}

quivel_core::Result<std::vector<std::string>> decode_index(std::string_view bytes) {
  if (bytes.size() <= 3) return invalid("index too short");
  const std::uint32_t count = get_u32(bytes.data());
  std::size_t at = 4;
  std::vector<std::string> keys;
  // A damaged count cannot make the reader reserve more keys than the
  // record's bytes could hold.
  keys.reserve(std::min<std::size_t>(count, (bytes.size() - at) / 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    // The position never passes the end, so this subtraction cannot wrap, whereas adding an
    // untrusted length to the position might.
    if (bytes.size() - at < 4) return invalid("index truncated");
    const std::uint32_t length = get_u32(bytes.data() + at);
    at += 4;
    if (bytes.size() - at < length) return invalid("index key truncated");
    keys.emplace_back(bytes.substr(at, length));
    at += length;
  }
  return keys;
}

}  // namespace quivel_embedded
