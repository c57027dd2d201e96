#pragma once

// Sorted run files: what a sort that outgrew its memory budget writes, one
// file per run, and merges back at the end. A run is a plain sequence of
// entries, with no header, trailer or checksum, since it never outlives the
// query that wrote it:
//
//   row id u64 | key length u32 | row length u32 | key bytes | row bytes
//
// all integers little-endian. What the key and row bytes hold is the SQL
// engine's business; here they are bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quivel_core::sql {

// Bytes of an entry's fixed part: row id and the two lengths.
inline constexpr std::size_t kRunEntryHeaderBytes = 16;
// Writers and readers move data in blocks of this size.
inline constexpr std::size_t kRunBufferBytes = 8192;

// "sort spill: {detail}", the one failure of the spill path.
Error spill_error(std::string_view detail);
// An I/O failure of the spill path, described by its own text.
Error spill_io_error(const IoError& error);

// A run file on disk, owned: it is removed when its owner drops it, so a
// sort leaves no file behind however it ends. A failure to remove is
// ignored.
class RunFile {
 public:
  explicit RunFile(std::filesystem::path path) : path_(std::move(path)) {}
  RunFile(RunFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  RunFile& operator=(RunFile&& other) noexcept;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();
  std::filesystem::path path_;  // empty once moved from
};

// "sort-run-{nanos}-{counter}.bin": the wall clock in nanoseconds since
// the Unix epoch and a process-wide counter, so that concurrent sorts never
// propose one name.
std::string run_file_name(std::uint64_t nanos, std::uint64_t counter);

// Writes one run, buffered, into a new file of the spill directory.
class RunWriter {
 public:
  // A new file directly inside `dir`, created only if its name is free
  // (another process may use the directory too); up to 16 names are tried.
  static Result<RunWriter> create(const std::filesystem::path& dir);

  RunWriter(RunWriter&& other) noexcept;
  RunWriter& operator=(RunWriter&&) = delete;
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;
  ~RunWriter();

  // One entry; keys and rows longer than a u32 can count are refused.
  Result<void> append(std::uint64_t row_id, std::string_view key, std::string_view row);
  // Writes what is buffered and closes the file; the run is then complete.
  Result<RunFile> finish() &&;

  // Entry bytes appended so far, fixed parts included.
  std::uint64_t bytes_written() const { return written_; }

 private:
  RunWriter(RunFile file, int fd) : file_(std::move(file)), fd_(fd) {}
  Result<void> flush();

  RunFile file_;
  int fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace quivel_core::sql
