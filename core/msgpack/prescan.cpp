#include "core/msgpack/prescan.h"

#include <array>

namespace quivel_core::msgpack {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }

  // The top value and everything inside it, depth first. The values still
  // to read at each open level are kept here rather than on the call
  // stack: documents nest thousands of levels deep.
  std::optional<ScanFailure> scan_document() {
    // Left uninitialised: a level's count is written when the level opens,
    // and clearing 12 KiB would cost more than scanning a small document.
    std::array<std::uint32_t, kScanMaxDepth + 1> remaining;
    std::size_t depth = 1;  // the level of the next value
    remaining[0] = 1;
    while (depth > 0) {
      if (remaining[depth - 1] == 0) {
        --depth;
        continue;
      }
      --remaining[depth - 1];
      std::uint64_t children = 0;
      if (auto failure = scan_value(depth, children)) return failure;
      if (children > 0) {
        remaining[depth] = static_cast<std::uint32_t>(children);
        ++depth;
      }
    }
    return std::nullopt;
  }

 private:
  // One value's own bytes at level `depth`; a container leaves its element
  // count (keys and values, for a map) in `children`.
  std::optional<ScanFailure> scan_value(std::size_t depth, std::uint64_t& children) {
    if (depth > kScanMaxDepth) return ScanFailure::NestingTooDeep;
    if (values_ >= kScanMaxValues) return ScanFailure::CollectionLimit;
    ++values_;
    if (pos_ >= bytes_.size()) return ScanFailure::Truncated;
    const std::uint8_t m = static_cast<std::uint8_t>(bytes_[pos_++]);
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return std::nullopt;
    if (m == 0xc1) return ScanFailure::ReservedMarker;
    if (m >= 0x80 && m <= 0x8f) {
      children = 2 * std::uint64_t{m & 0x0fu};
      return std::nullopt;
    }
    if (m >= 0x90 && m <= 0x9f) {
      children = m & 0x0fu;
      return std::nullopt;
    }
    if (m >= 0xa0 && m <= 0xbf) return skip(m & 0x1fu);
    switch (m) {
      case 0xc4:
      case 0xd9:
        return skip_sized(1);
      case 0xc5:
      case 0xda:
        return skip_sized(2);
      case 0xc6:
      case 0xdb:
        return skip_sized(4);
      case 0xc7:
        return skip_ext(1);
      case 0xc8:
        return skip_ext(2);
      case 0xc9:
        return skip_ext(4);
      case 0xcc:
      case 0xd0:
        return skip(1);
      case 0xcd:
      case 0xd1:
        return skip(2);
      case 0xca:
      case 0xce:
      case 0xd2:
        return skip(4);
      case 0xcb:
      case 0xcf:
      case 0xd3:
        return skip(8);
      case 0xd4:
        return skip(2);
      case 0xd5:
        return skip(3);
      case 0xd6:
        return skip(5);
      case 0xd7:
        return skip(9);
      case 0xd8:
        return skip(17);
      case 0xdc:
      case 0xdd: {
        std::uint64_t n = 0;
        if (!read_length(m == 0xdc ? 2 : 4, n)) return ScanFailure::Truncated;
        if (n > kScanMaxArray) return ScanFailure::CollectionLimit;
        children = n;
        return std::nullopt;
      }
      default: {  // 0xde, 0xdf
        std::uint64_t n = 0;
        if (!read_length(m == 0xde ? 2 : 4, n)) return ScanFailure::Truncated;
        if (n > kScanMaxMapPairs) return ScanFailure::CollectionLimit;
        children = 2 * n;
        return std::nullopt;
      }
    }
  }

  bool read_length(int size, std::uint64_t& n) {
    if (bytes_.size() - pos_ < static_cast<std::size_t>(size)) return false;
    n = 0;
    for (int i = 0; i < size; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }

  std::optional<ScanFailure> skip(std::uint64_t n) {
    if (bytes_.size() - pos_ < n) return ScanFailure::Truncated;
    pos_ += static_cast<std::size_t>(n);
    return std::nullopt;
  }

  std::optional<ScanFailure> skip_sized(int length_size) {
    std::uint64_t n = 0;
    if (!read_length(length_size, n)) return ScanFailure::Truncated;
    return skip(n);
  }

  // Length, then the type byte and the data.
  std::optional<ScanFailure> skip_ext(int length_size) {
    std::uint64_t n = 0;
    if (!read_length(length_size, n)) return ScanFailure::Truncated;
    return skip(n + 1);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

std::optional<ScanFailure> prescan(std::string_view document) {
  if (document.size() > kScanMaxBytes) return ScanFailure::PayloadTooLarge;
  Scanner scanner(document);
  if (auto failure = scanner.scan_document()) return failure;
  if (scanner.position() != document.size()) return ScanFailure::TrailingBytes;
  return std::nullopt;
}

}  // namespace quivel_core::msgpack
