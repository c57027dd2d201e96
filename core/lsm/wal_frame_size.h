#pragma once

// The length of a frame, counted without encoding it: a commit finds out
// whether its batch fits the log before the writer encodes it, once.

#include <cstdint>

#include "core/error.h"
#include "core/lsm/wal_format.h"

namespace quivel_core {

// What entry.encode_frame().size() would be, failing as it would on a
// body too large for a frame.
Result<std::uint64_t> wal_frame_size(const WalEntry& entry);

}  // namespace quivel_core
