#include "core/crc32.h"

#include <libdeflate.h>

namespace quivel_core {

std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
  // libdeflate answers a null buffer with the initial value, not `crc`: an
  // empty view that points nowhere would reset the running checksum.
  if (data.empty()) return crc;
  return libdeflate_crc32(crc, data.data(), data.size());
}

std::uint32_t crc32(std::string_view data) { return crc32_update(0, data); }

}  // namespace quivel_core
