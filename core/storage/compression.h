#pragma once

// Block compression of the SSTable data blocks and columnar segments: the
// setting, the compressor interface and its two codecs (none and zstd).
// LZ4 is a valid setting that no compressor of this build implements.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/binary_record.h"
#include "core/error.h"
#include "core/storage/format.h"

namespace quivel_core {

// The algorithm codes that FormatError's compression variants carry.
inline constexpr std::uint8_t kAlgorithmNone = 0;
inline constexpr std::uint8_t kAlgorithmSnappy = 1;
inline constexpr std::uint8_t kAlgorithmZstd = 2;
inline constexpr std::uint8_t kAlgorithmLz4 = 3;

// Which codec a block store uses; the kind's value is the stored variant index.
struct CompressionV2 {
  enum class Kind : std::uint8_t { None = 0, Lz4 = 1, Zstd = 2 };
  Kind kind = Kind::None;
  std::int32_t level = 0;  // meaningful for Zstd only

  static CompressionV2 none() { return {Kind::None, 0}; }
  static CompressionV2 lz4() { return {Kind::Lz4, 0}; }
  static CompressionV2 zstd(std::int32_t level) { return {Kind::Zstd, level}; }

  friend bool operator==(const CompressionV2&, const CompressionV2&) = default;
};

// None, Lz4 or Zstd(3).
std::string debug_string(CompressionV2 c);

// One codec behind the block readers and writers, so they need not know
// which one a file uses. Implementations keep no state between calls and
// may be shared across threads.
class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual FormatResult<std::string> compress(std::string_view data) const = 0;
  // `uncompressed_len` is the length the block header claims; it is only a
  // hint and is never trusted.
  virtual FormatResult<std::string> decompress(std::string_view data, std::uint32_t uncompressed_len) const = 0;
  virtual CompressionV2 compression_type() const = 0;
};

// Stores blocks as they are.
class NoneCompressor final : public Compressor {
 public:
  FormatResult<std::string> compress(std::string_view data) const override;
  FormatResult<std::string> decompress(std::string_view data, std::uint32_t uncompressed_len) const override;
  CompressionV2 compression_type() const override { return CompressionV2::none(); }
};

// zstd: one frame per compressed block; decompression accepts any sequence
// of frames.
class ZstdCompressor final : public Compressor {
 public:
  // The level is clamped to 1..22.
  explicit ZstdCompressor(std::int32_t level);
  FormatResult<std::string> compress(std::string_view data) const override;
  FormatResult<std::string> decompress(std::string_view data, std::uint32_t uncompressed_len) const override;
  CompressionV2 compression_type() const override { return CompressionV2::zstd(level_); }
  std::int32_t level() const { return level_; }

 private:
  std::int32_t level_;
};

// A compressor for the setting; LZ4 fails with UnsupportedCompression (algorithm 3).
FormatResult<std::unique_ptr<Compressor>> create_compressor(CompressionV2 compression);

// The setting recorded in an SSTable header: its 2-bit compression flag and
// its level byte. Flag 3 (or anything above) is not a known compression.
Result<CompressionV2> compression_from_flag(std::uint8_t flag, std::uint8_t level);

// The stored form in records: u32 variant index, then for zstd the level as i32.
void write_compression(BinaryWriter& out, CompressionV2 c);
RecordResult<CompressionV2> read_compression(BinaryReader& in);

}  // namespace quivel_core
