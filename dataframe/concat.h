#pragma once

// The eager vertical concatenation of in-memory frames: a collect over a
// Concat of their scans, so it takes at least two frames of equal schemas
// and gives input 0's batches, then input 1's, and so on, unchanged.

#include <vector>

#include "dataframe/dataframe.h"
#include "dataframe/error.h"

namespace quivel_dataframe {

Result<DataFrame> concat(std::vector<DataFrame> frames);

}  // namespace quivel_dataframe
