#pragma once

// The commit log of the in-memory store: each commit appends its write set
// as one group of framed records (Begin, one Put or Delete per key in key
// order, Commit). A frame is u32 payload length, u32 CRC-32 of the payload,
// then the payload: the u32 record kind and its fields, little-endian.
// There is no file header. This is not the LSM engine's log ring.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace quivel_core::log::wal {

struct Begin {
  std::uint64_t txn_id;
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct Put {
  std::uint64_t txn_id;
  std::string key;
  std::string value;
  friend bool operator==(const Put&, const Put&) = default;
};
struct Delete {
  std::uint64_t txn_id;
  std::string key;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Commit {
  std::uint64_t txn_id;
  friend bool operator==(const Commit&, const Commit&) = default;
};

// The variant index is the stored kind.
using WalRecord = std::variant<Begin, Put, Delete, Commit>;

inline constexpr std::size_t kFrameHeaderSize = 8;

// Appends the record's frame (header and payload) to `out`.
void append_frame(const WalRecord& record, std::string& out);

// A buffered writer over an open log file; it owns the descriptor. Appends
// only buffer (and write out a full buffer); sync() makes them durable.
class WalWriter {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Opens `path` for appending, creating it when missing.
  static Result<WalWriter> open(const std::filesystem::path& path);
  // Takes ownership of `fd`, an open descriptor positioned at `length`.
  WalWriter(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  WalWriter(WalWriter&& other) noexcept;
  WalWriter& operator=(WalWriter&& other) noexcept;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  ~WalWriter();

  Result<void> append(const WalRecord& record);
  // Writes the buffer to the file.
  Result<void> flush();
  // Flushes, then syncs the file's data to stable storage.
  Result<void> sync();
  // Bytes of the log so far, buffered ones included.
  std::uint64_t length() const { return length_; }
  // Cuts the log back to `length` bytes, dropping a group whose commit
  // failed so that no reader ever takes it for committed.
  Result<void> truncate(std::uint64_t length);

 private:
  int fd_ = -1;
  std::uint64_t length_ = 0;  // bytes in the file plus bytes in buffer_
  std::string buffer_;
};

}  // namespace quivel_core::log::wal
