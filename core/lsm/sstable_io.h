#pragma once

// Whole-buffer file I/O for SSTable files. Reads are positioned (pread), so
// they share no file offset and a reader can serve many threads at once.

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace quivel_core {

// Writes every byte at the file's position, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view data);
// Writes every byte at `offset`, leaving the file position alone.
Result<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset);
// Reads exactly `size` bytes at `offset`; the end of the file before that is an I/O error.
Result<void> pread_exact(int fd, char* buf, std::size_t size, std::uint64_t offset);

}  // namespace quivel_core
