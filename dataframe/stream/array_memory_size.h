#pragma once

// What an Arrow array holds in memory: the capacity of each of its
// buffers, with its children and its dictionary, recursively. Every charge
// a stream makes for built data is measured this way, so a bound declared
// ahead of building and the size checked afterwards agree. A buffer shared
// by two arrays counts in both, as each array keeps it alive.

#include <cstdint>

#include <arrow/type_fwd.h>

namespace quivel_dataframe {

std::uint64_t array_memory_size(const arrow::ArrayData& data);
std::uint64_t array_memory_size(const arrow::Array& array);
// The sum over the batch's columns.
std::uint64_t batch_memory_size(const arrow::RecordBatch& batch);

}  // namespace quivel_dataframe
