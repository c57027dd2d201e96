#pragma once

// The one way the file readers open a file, so that a file that cannot be
// opened or read is an I/O error naming its path, with the system's error
// number, rather than an Arrow status. Files are mapped into memory, so the
// readers decode straight from the page cache instead of copying the file
// into buffers of their own first.

#include <memory>
#include <string>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace arrow::io {
class MemoryMappedFile;
}

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::io::MemoryMappedFile>> open_readable(const std::string& path);

// The whole file's bytes (a view of the mapping, no copy).
Result<std::shared_ptr<arrow::Buffer>> read_whole_file(arrow::io::MemoryMappedFile& file, const std::string& path);

// Reads at most `size` bytes at the file's position into `out`, advancing
// it; 0 at the end of the file. The mapped pages up to the new position
// leave the process's resident memory (the page cache keeps them, and a
// later read maps them again): a stream that reads a file through once
// would otherwise hold all of it resident, whatever its budget.
Result<std::size_t> read_some(arrow::io::MemoryMappedFile& file, char* out, std::size_t size, const std::string& path);

}  // namespace quivel_dataframe
