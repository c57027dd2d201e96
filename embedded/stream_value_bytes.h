#pragma once

// The size a stream's per-row byte limit counts for one value. It is a
// fixed table of its own, so that the limit a caller sets means the same
// thing whatever the engine's memory accounting of values does; the two
// must never be merged.

#include <cstdint>

#include "sql/storage/value.h"

namespace quivel_embedded {

std::uint64_t estimated_value_bytes(const quivel_sql::SqlValue& value);

}  // namespace quivel_embedded
