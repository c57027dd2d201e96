#pragma once

// The bytes a CSV source reads: a file, the process's standard input, or
// an object of the caller's (the binding's Python reader). One interface,
// so that all of them share one CSV reader.

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace quivel_sql::bulk {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `out`; 0 at the end of the data. An error's text
  // is what the reader reports.
  virtual std::expected<std::size_t, std::string> read(char* out, std::size_t n) = 0;
};

// Reads a descriptor, resuming after signals. It closes the descriptor
// only when it owns it: a file does, standard input does not.
class FdByteSource final : public ByteSource {
 public:
  FdByteSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
  FdByteSource(const FdByteSource&) = delete;
  FdByteSource& operator=(const FdByteSource&) = delete;
  ~FdByteSource() override;

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override;

 private:
  int fd_;
  bool owned_;
};

// Bytes held in memory: a stretch of a file read ahead.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override;

 private:
  std::string_view bytes_;
};

// The process's standard input. Statements of several threads may read it;
// each holds it from its first read to its end, so that no two interleave.
class StdinByteSource final : public ByteSource {
 public:
  StdinByteSource();

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override;

 private:
  std::unique_lock<std::mutex> hold_;
  FdByteSource input_;
};

}  // namespace quivel_sql::bulk
