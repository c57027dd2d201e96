#pragma once

// The SSTable file of the in-memory store: a flushed, sorted copy of its
// committed data (no versions). Not the LSM engine's SSTable format.
//
//   header  "QVTS" u16 version=1, 2 zero bytes, u64 entry count   (16 bytes)
//   entries u32 key length, u32 value length, key, value; keys strictly ascending
//   footer  "SSTF" u64 entry count, u32 CRC-32 of all entry bytes  (16 bytes)
//
// Integers are little-endian.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quivel_core {

inline constexpr std::size_t kSstableHeaderSize = 16;
inline constexpr std::size_t kSstableFooterSize = 16;

// Where one key's entry lies in the file.
struct SstableIndexEntry {
  std::string key;
  std::uint64_t offset = 0;  // of the entry's 8-byte header
  std::uint32_t key_len = 0;
  std::uint32_t value_len = 0;
};

// Writes one file front to back; the header's count is rewritten by finish().
class SstableWriter {
 public:
  // Creates or truncates `path` and writes a header with count 0.
  static Result<SstableWriter> create(const std::filesystem::path& path);
  SstableWriter(SstableWriter&& other) noexcept;
  SstableWriter& operator=(SstableWriter&&) = delete;
  SstableWriter(const SstableWriter&) = delete;
  ~SstableWriter();

  // Keys must come in strictly ascending order.
  Result<void> add(std::string_view key, std::string_view value);
  // Writes the footer, syncs, rewrites the header's count and syncs again.
  Result<void> finish();

  std::uint64_t count() const { return count_; }

 private:
  explicit SstableWriter(int fd) : fd_(fd) {}
  Result<void> flush_buffer();

  int fd_ = -1;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t data_len_ = 0;
  std::string last_key_;
  bool has_last_ = false;
  bool finished_ = false;
  std::string buffer_;
};

// A validated file and the index of its keys. Lookups read at an offset and
// share no file position, so one reader serves many threads.
class SstableReader {
 public:
  static Result<SstableReader> open(const std::filesystem::path& path);
  SstableReader(SstableReader&& other) noexcept;
  SstableReader& operator=(SstableReader&&) = delete;
  SstableReader(const SstableReader&) = delete;
  ~SstableReader();

  Result<std::optional<std::string>> get(std::string_view key) const;
  // In file order, hence ascending by key.
  const std::vector<SstableIndexEntry>& index() const { return index_; }

 private:
  SstableReader(int fd, std::vector<SstableIndexEntry> index) : fd_(fd), index_(std::move(index)) {}

  int fd_ = -1;
  std::vector<SstableIndexEntry> index_;
};

}  // namespace quivel_core
