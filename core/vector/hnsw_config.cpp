/*
 * Checks an index's settings one after another and returns at the first out of range, with the
 * rejected value in the message.
 */
#include "core/vector/hnsw_config.h"

#include <fmt/format.h>

namespace quivel_core {

Result<void> HnswConfig::validate(const HnswConfig& config) {
  if (config.dimension < 1 || config.dimension > 65535) {
    return fail(Error::InvalidParameter{
        "dimension", fmt::format("must be between 1 and 65535 (got {})", config.dimension)});
  }
  if (config.m < 2 || config.m > 100) {
    return fail(Error::InvalidParameter{"m", fmt::format("must be between 2 and 100 (got {})", config.m)});
  }
  // m is at least 2 by now, so a zero ef_construction fails here; equal values pass.
  if (config.ef_construction < config.m) {
    return fail(Error::InvalidParameter{
        "ef_construction", fmt::format("must be greater than or equal to m (m={}, ef_construction={})", config.m,
                                       config.ef_construction)});
  }
  return {};
}

}  // namespace quivel_core
