#pragma once

// CRC-32 (IEEE): every checksum of the engine's own files, the SSTable
// bloom filter's hash and the HNSW level choice.

#include <cstdint>
#include <string_view>

namespace quivel_core {

std::uint32_t crc32(std::string_view data);
// Continues a checksum over more data; crc32_update(0, d) == crc32(d).
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data);

}  // namespace quivel_core
