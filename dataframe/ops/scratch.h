#pragma once

// The row operations' large working arrays (codes, positions, partitions)
// and the buffers of the arrays they build come from Arrow's memory pool.
// The pool keeps freed pages for the next call, where each fresh page from
// the system allocator would cost a page fault, and faults are a large
// share of the time of an operation over millions of rows.

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/stl_allocator.h>
#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

template <class T>
using ScratchVector = std::vector<T, arrow::stl::allocator<T>>;

// An uninitialised buffer of `bytes`; running out of memory is Arrow.
Result<std::shared_ptr<arrow::Buffer>> allocate_buffer(std::int64_t bytes);

}  // namespace quivel_dataframe
