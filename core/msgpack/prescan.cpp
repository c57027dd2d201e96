#include "core/msgpack/prescan.h"

namespace quivel_core::msgpack {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }

  // One value and everything inside it. Recursion is bounded by the depth
  // limit, checked first.
  std::optional<ScanFailure> scan_value(std::size_t depth) {
    if (depth > kScanMaxDepth) return ScanFailure::NestingTooDeep;
    if (values_ >= kScanMaxValues) return ScanFailure::CollectionLimit;
    ++values_;
    if (pos_ >= bytes_.size()) return ScanFailure::Truncated;
    const std::uint8_t m = static_cast<std::uint8_t>(bytes_[pos_++]);
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return std::nullopt;
    if (m == 0xc1) return ScanFailure::ReservedMarker;
    if (m >= 0x80 && m <= 0x8f) return scan_values(2 * std::size_t{m & 0x0fu}, depth);
    if (m >= 0x90 && m <= 0x9f) return scan_values(m & 0x0fu, depth);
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
        return scan_values(n, depth);
      }
      default: {  // 0xde, 0xdf
        std::uint64_t n = 0;
        if (!read_length(m == 0xde ? 2 : 4, n)) return ScanFailure::Truncated;
        if (n > kScanMaxMapPairs) return ScanFailure::CollectionLimit;
        return scan_values(2 * n, depth);
      }
    }
  }

 private:
  std::optional<ScanFailure> scan_values(std::uint64_t n, std::size_t depth) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto failure = scan_value(depth + 1)) return failure;
    }
    return std::nullopt;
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
  if (auto failure = scanner.scan_value(1)) return failure;
  if (scanner.position() != document.size()) return ScanFailure::TrailingBytes;
  return std::nullopt;
}

}  // namespace quivel_core::msgpack
