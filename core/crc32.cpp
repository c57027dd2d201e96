#include "core/crc32.h"

#include <libdeflate.h>

namespace quivel_core {

std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

std::uint32_t crc32(std::string_view data) { return crc32_update(0, data); }

}  // namespace quivel_core
