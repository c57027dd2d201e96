#include "core/msgpack/prescan.h"

#include <array>

namespace quivel_core::msgpack {

namespace {

// What a marker byte from 0xc0 up says about the value it starts; the
// markers below, with their length or count in the byte itself, are told
// apart by range in scan_document.
enum class Shape : std::uint8_t {
  Fixed,     // `arg` more bytes (scalars, fixext)
  Sized,     // an `arg`-byte length, then that many bytes (str, bin)
  Ext,       // an `arg`-byte length, then a type byte and that many bytes
  Array,     // an `arg`-byte element count
  Map,       // an `arg`-byte pair count
  Reserved,  // 0xc1
};

struct Marker {
  Shape shape;
  std::uint8_t arg;
};

constexpr std::array<Marker, 256> make_markers() {
  std::array<Marker, 256> t{};
  for (int m = 0xe0; m < 256; ++m) t[static_cast<std::size_t>(m)] = {Shape::Fixed, 0};  // negative fixint
  t[0xc0] = t[0xc2] = t[0xc3] = {Shape::Fixed, 0};
  t[0xc1] = {Shape::Reserved, 0};
  t[0xc4] = t[0xd9] = {Shape::Sized, 1};
  t[0xc5] = t[0xda] = {Shape::Sized, 2};
  t[0xc6] = t[0xdb] = {Shape::Sized, 4};
  t[0xc7] = {Shape::Ext, 1};
  t[0xc8] = {Shape::Ext, 2};
  t[0xc9] = {Shape::Ext, 4};
  t[0xcc] = t[0xd0] = {Shape::Fixed, 1};
  t[0xcd] = t[0xd1] = {Shape::Fixed, 2};
  t[0xca] = t[0xce] = t[0xd2] = {Shape::Fixed, 4};
  t[0xcb] = t[0xcf] = t[0xd3] = {Shape::Fixed, 8};
  t[0xd4] = {Shape::Fixed, 2};
  t[0xd5] = {Shape::Fixed, 3};
  t[0xd6] = {Shape::Fixed, 5};
  t[0xd7] = {Shape::Fixed, 9};
  t[0xd8] = {Shape::Fixed, 17};
  t[0xdc] = {Shape::Array, 2};
  t[0xdd] = {Shape::Array, 4};
  t[0xde] = {Shape::Map, 2};
  t[0xdf] = {Shape::Map, 4};
  return t;
}

constexpr std::array<Marker, 256> kMarkers = make_markers();

class Scanner {
 public:
  explicit Scanner(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()), begin_(p_) {}

  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }

  // The top value and everything inside it, depth first. The values still
  // to read at each enclosing level are kept here rather than on the call
  // stack: documents nest thousands of levels deep.
  std::optional<ScanFailure> scan_document() {
    // Left uninitialised: a level's count is written when a level inside
    // it opens, and clearing 12 KiB would cost more than scanning a small
    // document.
    std::array<std::uint32_t, kScanMaxDepth + 1> enclosing;
    std::size_t depth = 1;     // the level of the next value
    std::uint64_t left = 1;    // values still to read at that level
    std::size_t budget = kScanMaxValues;
    for (;;) {
      while (left == 0) {
        if (--depth == 0) return std::nullopt;
        left = enclosing[depth];
      }
      --left;
      if (budget == 0) return ScanFailure::CollectionLimit;
      --budget;
      if (p_ == end_) return ScanFailure::Truncated;
      const std::uint8_t m = *p_++;
      // The markers of nearly every value, tested by range: a predicted
      // branch lets the next value's load start before this marker is in,
      // where a table look-up would sit on that path.
      if (m <= 0x7f) continue;
      if (m >= 0xa0 && m <= 0xbf) {
        if (!skip(m & 0x1fu)) return ScanFailure::Truncated;
        continue;
      }
      std::uint64_t children = 0;
      if (m <= 0x9f) {
        children = m >= 0x90 ? std::uint64_t{m & 0x0fu} : 2 * std::uint64_t{m & 0x0fu};
      } else if (std::optional<ScanFailure> failure = scan_other(kMarkers[m], children)) {
        return failure;
      }
      if (children > 0) {
        // Its first element is the next value scanned, and the level it
        // stands at is what fails first.
        if (depth == kScanMaxDepth) return ScanFailure::NestingTooDeep;
        enclosing[depth] = static_cast<std::uint32_t>(left);
        ++depth;
        left = children;
      }
    }
  }

  // A value of a marker from 0xc0 up: its bytes passed over, or a container's
  // element count (keys and values, for a map) left in `children`.
  std::optional<ScanFailure> scan_other(Marker k, std::uint64_t& children) {
    switch (k.shape) {
      case Shape::Fixed:
        if (!skip(k.arg)) return ScanFailure::Truncated;
        return std::nullopt;
      case Shape::Sized:
      case Shape::Ext: {
        std::uint64_t n = 0;
        if (!read_length(k.arg, n) || !skip(n + (k.shape == Shape::Ext ? 1 : 0))) return ScanFailure::Truncated;
        return std::nullopt;
      }
      case Shape::Array:
        if (!read_length(k.arg, children)) return ScanFailure::Truncated;
        if (children > kScanMaxArray) return ScanFailure::CollectionLimit;
        return std::nullopt;
      case Shape::Map:
        if (!read_length(k.arg, children)) return ScanFailure::Truncated;
        if (children > kScanMaxMapPairs) return ScanFailure::CollectionLimit;
        children *= 2;
        return std::nullopt;
      case Shape::Reserved:
        return ScanFailure::ReservedMarker;
    }
    return std::nullopt;
  }

 private:
  bool read_length(int size, std::uint64_t& n) {
    if (end_ - p_ < size) return false;
    n = 0;
    for (int i = 0; i < size; ++i) n = (n << 8) | *p_++;
    return true;
  }

  bool skip(std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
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
