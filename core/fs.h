#pragma once

// File-system helpers shared by every file the engine writes: syncing that
// survives signals, and the one rule for naming temporary and migration
// files beside the file they replace.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.h"

namespace quivel_core {

// The text after the name's last '.', unless that dot starts the name
// (".quivel.lock" has the extension "lock", ".profile" has none).
std::string_view path_extension(std::string_view file_name);
// The name without its extension and that dot.
std::string_view path_stem(std::string_view file_name);
// The path with its extension replaced by `ext`, or `ext` appended after a
// dot when the name has none: "checkpoint.meta" + "tmp" is
// "checkpoint.tmp", "7.sst" + "sst.tmp" is "7.sst.tmp".
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// Told of every successful sync, so a test can model what a power loss
// keeps. Production code never installs one.
class SyncObserver {
 public:
  virtual ~SyncObserver() = default;
  virtual void file_synced(int fd) = 0;
  // `fd` is the directory's, open only for the duration of the call.
  virtual void directory_synced(int fd) = 0;
};

// Installs the observer of every later sync; nullptr removes it. Tests only.
void set_sync_observer(SyncObserver* observer);

// fdatasync, repeated while a signal interrupts it.
Result<void> sync_data(int fd);
// fsync, repeated while a signal interrupts it.
Result<void> sync_all(int fd);
// Asks the system to start writing the range's changed pages to the
// device without waiting for them, so that a sync soon after finds less
// left to write: a log writing hundreds of megabytes for one commit has
// them on their way while it writes the rest. Only a hint; it reports
// nothing, and where the system has no such call it does nothing.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t len);
// Makes the directory's entries (created, renamed, removed files) durable.
Result<void> sync_dir(const std::filesystem::path& dir);
// Creates the directory and its missing ancestors, syncing the parent of
// each one created, so no crash loses a directory whose files were synced.
// An existing directory is left as it is.
Result<void> create_directories_durably(const std::filesystem::path& dir);

// Writes all of `data`, resuming after short writes and signals.
Result<void> write_all(int fd, std::string_view data);
// The whole content of a file; errors name the path.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Replaces the file at `path` by `bytes`: written to `tmp` (created or
// truncated), its data synced, then renamed over `path`, so that a crash
// leaves either the old file or the new one whole. The directory is not
// synced: a caller that needs the rename to last syncs it. The old file
// stays until the rename; a leftover `tmp` is replaced by the next call.
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes);
// The same at a file position, without moving the file offset.
Result<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset);
// Fills `out` with `n` bytes from `offset`; a file that ends first is an I/O error.
Result<void> pread_exact(int fd, char* out, std::size_t n, std::uint64_t offset);

// The error of a failed system call, from errno.
Error io_error_from_errno();
// The same naming the path the call failed on: "{path}: {OS text}".
Error io_error_from_errno(const std::filesystem::path& path);
Error io_error_at(const std::filesystem::path& path, std::error_code code);

// An I/O error of an operation on `path` that does not say which file it
// failed on yet names `path`; any other error is returned as it is. Applied
// where a path is known to an error made below it from a bare descriptor.
Error naming_path(Error e, const std::filesystem::path& path);
template <class T>
Result<T> naming_path(Result<T> r, const std::filesystem::path& path) {
  if (!r) return std::unexpected(naming_path(std::move(r).error(), path));
  return r;
}

// A path as messages show it, a NUL byte written as "\0".
std::string display_path(const std::filesystem::path& path);

// Refuses a path taken from a caller that no system call could use as
// given: an empty one (which would mean the working directory) and one
// holding a NUL byte (which every call would cut there). InvalidParameter
// named `parameter`, before anything is created.
Result<void> check_path_argument(std::string_view parameter, const std::filesystem::path& path);

// Where `path` leads once the symbolic links of its last name are followed,
// one after the other; a relative target counts from its link's directory.
// A path that is no link comes back unchanged, a dangling link gives the
// missing path it names. Parent directories are left as written: a file is
// replaced in place through them.
Result<std::filesystem::path> follow_symlinks(const std::filesystem::path& path);

}  // namespace quivel_core
