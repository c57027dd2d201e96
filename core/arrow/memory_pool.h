#pragma once

// The pool a Parquet export's Arrow columns and writer allocate from: the
// C library's heap, not the library's default pool. An export makes and
// drops buffers of a row group's size over and over (the builders, the
// writer's dictionaries and pages); the default pool hands them back to
// the system and maps them anew in huge pages, and where the first touch
// of a page is dear (a virtual machine that backs its memory lazily) an
// export paid more for those faults than for its work: a million rows
// from a row table in 830 against 380 ms, ten million in 4.2 against
// 3.4 s. Loads gain nothing by it: the reader keeps the default pool.

#include <arrow/memory_pool.h>

namespace quivel_core {

inline arrow::MemoryPool* export_memory_pool() { return arrow::system_memory_pool(); }

}  // namespace quivel_core
