#pragma once

// PackedValue: a long committed value of the in-memory store, kept
// compressed. The values that run to megabytes are a bulk statement's
// change records, which repeat its rows with their framing, are read back
// rarely if ever, and would otherwise hold as much memory as the rows
// themselves. They are compressed in chunks, a round of chunks at a time
// on the processors the process may use, so that the commit that stores
// one waits for a fraction of the work, and read back whole.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_core {

class PackedValue {
 public:
  // Values this long or longer are worth the compression.
  static constexpr std::size_t kPackFrom = std::size_t{1} << 20;

  // `bytes` packed; null where that would save less than an eighth of
  // them, or memory ran short for it.
  static std::unique_ptr<PackedValue> pack(std::string_view bytes);

  // The bytes it stands for.
  std::size_t size() const { return size_; }
  // The bytes it holds.
  std::size_t packed_size() const;
  // Writes the bytes over `out`; throws std::bad_alloc and then leaves
  // `out` holding what it held or less.
  void unpack(std::string& out) const;

 private:
  // Bytes of a chunk, each compressed on its own: a unit of work for a
  // processor, and small enough that a thread's compressor stays in cache.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  std::size_t size_ = 0;
  std::vector<std::string> frames_;  // a compressed chunk each
};

}  // namespace quivel_core
