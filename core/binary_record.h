#pragma once

// The fixed-width little-endian record layout of stored records (catalog
// records, row-group statistics, HNSW records, columnar metadata, the
// container manifest): integers at their width, a bool as one byte 0 or 1,
// floats as their IEEE-754 bits, lengths of strings, byte strings and
// sequences as u64, an optional value as a tag byte (0 absent, 1 present)
// before the value, an enumeration as a u32 variant index before its fields.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace quivel_core {

// Why a record did not decode; `message` is the text callers embed in
// their own errors.
struct BinaryRecordError {
  enum class Kind : std::uint8_t {
    EndOfInput,
    InvalidBool,
    InvalidUtf8,
    InvalidTag,
    InvalidValue,
    TrailingBytes,
    RecursionLimit,
  };
  Kind kind;
  std::string message;

  static BinaryRecordError end_of_input();
  static BinaryRecordError invalid_bool(std::uint8_t byte);
  static BinaryRecordError invalid_utf8();
  static BinaryRecordError invalid_tag(std::uint8_t byte);
  // "invalid value: integer `{value}`, expected {expected}"
  static BinaryRecordError invalid_value(std::int64_t value, std::string_view expected);
  static BinaryRecordError invalid_value(std::uint64_t value, std::string_view expected);
  static BinaryRecordError trailing_bytes();
  // Nesting deeper than a reader allows.
  static BinaryRecordError recursion_limit();
};

template <class T>
using RecordResult = std::expected<T, BinaryRecordError>;

class BinaryWriter {
 public:
  BinaryWriter() = default;
  explicit BinaryWriter(std::size_t reserve) { out_.reserve(reserve); }

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void length(std::uint64_t n) { u64(n); }
  // A string or byte string: u64 length, then the bytes.
  void bytes(std::string_view v) {
    u64(v.size());
    out_.append(v);
  }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void variant(std::uint32_t index) { u32(index); }
  void raw(std::string_view v) { out_.append(v); }

  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view in) : in_(in) {}

  // Inline, as a record's every field is read through these: a segment's
  // metadata, read by every query over it, is thousands of them.
  RecordResult<std::uint8_t> u8() { return as<std::uint8_t>(1); }
  RecordResult<std::uint16_t> u16() { return as<std::uint16_t>(2); }
  RecordResult<std::uint32_t> u32() { return as<std::uint32_t>(4); }
  RecordResult<std::uint64_t> u64() { return le(8); }
  RecordResult<std::int32_t> i32() {
    RecordResult<std::uint32_t> v = u32();
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::int32_t>(*v);
  }
  RecordResult<std::int64_t> i64() { return as<std::int64_t>(8); }
  RecordResult<float> f32() {
    RecordResult<std::uint32_t> v = u32();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::bit_cast<float>(*v);
  }
  RecordResult<double> f64() {
    RecordResult<std::uint64_t> v = u64();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::bit_cast<double>(*v);
  }
  RecordResult<bool> boolean();
  // A u64 element count or length.
  RecordResult<std::uint64_t> length() { return u64(); }
  RecordResult<std::string> bytes();
  // As bytes(), and the bytes must be valid UTF-8.
  RecordResult<std::string> string();
  // An optional value's tag: true when the value follows.
  RecordResult<bool> option_tag();
  // A u32 variant index that must be below `count`.
  RecordResult<std::uint32_t> variant(std::uint32_t count);
  RecordResult<std::string_view> raw(std::size_t n);

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Succeeds only when every byte was consumed.
  RecordResult<void> finish() const;

  // How many elements of `element_size` bytes to reserve for a stored
  // count: a corrupt count must fail on end of input, not allocate.
  static std::size_t capped_reserve(std::uint64_t count, std::size_t element_size);

 private:
  // The next `width` bytes (at most 8) as a little-endian number.
  RecordResult<std::uint64_t> le(int width) {
    if (remaining() < static_cast<std::size_t>(width)) return std::unexpected(BinaryRecordError::end_of_input());
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, in_.data() + pos_, static_cast<std::size_t>(width));
    } else {
      for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    }
    pos_ += width;
    return v;
  }
  // The same as a T of that width.
  template <class T>
  RecordResult<T> as(int width) {
    RecordResult<std::uint64_t> v = le(width);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
  std::string_view in_;
  std::size_t pos_ = 0;
};

bool is_valid_utf8(std::string_view s);

}  // namespace quivel_core
