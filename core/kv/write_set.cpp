/*
 * Writes packed values into their entries, then empties the packed list, so has_packed_values()
 * turns false.
 */
#include "core/kv/write_set.h"

#include "core/kv/packed_value.h"

namespace quivel_core {

void WriteSet::unpack_values() {
  for (auto& [key, packed] : packed_) {
    std::string bytes;
    packed->unpack(bytes);
    insert_or_assign(key, std::move(bytes));
  }
  packed_.clear();
}

}  // namespace quivel_core
