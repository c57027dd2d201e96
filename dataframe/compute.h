#pragma once

// The compute kernels live in their own library and must be registered once
// per process before the first kernel call. Every user of a kernel passes
// through here first; the first call registers them, later calls return
// that call's outcome.

#include "dataframe/error.h"

namespace quivel_dataframe {

Result<void> ensure_compute_kernels();

}  // namespace quivel_dataframe
