#pragma once

// The one way the file readers open a file, so that a file that cannot be
// opened or read is an I/O error naming its path, with the system's error
// number, rather than an Arrow status.

#include <memory>
#include <string>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace arrow::io {
class ReadableFile;
}

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::io::ReadableFile>> open_readable(const std::string& path);

// The whole file's bytes.
Result<std::shared_ptr<arrow::Buffer>> read_whole_file(arrow::io::ReadableFile& file, const std::string& path);

}  // namespace quivel_dataframe
