#pragma once

// WriteValue: a pending write's value, or a deletion, in the 16 bytes of
// two words, where a std::optional<std::string> takes 40. A bulk
// statement holds two entries a row (the row and its key's index entry)
// until it commits, and an index entry's value is empty: the 24 bytes
// saved are some 40 % of each entry. A value of up to 15 bytes sits in
// place, as a string's would. A longer one sits in a heap block of its
// length, which stays where it is as the tree moves its entries, as a
// string's bytes do; the length is kept beside the block's address, so a
// walk that sizes a million writes reads none of their blocks. A value
// past the arena's largest block is kept as a string, so that a store
// which keeps long values whole takes it over rather than copying it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_arena.h"
#include "core/internal_fault.h"

namespace quivel_core {

class alignas(8) WriteValue {
 public:
  // Reads a value's bytes through `->`, as through an optional string.
  class Arrow {
   public:
    explicit Arrow(std::string_view bytes) : bytes_(bytes) {}
    const std::string_view* operator->() const { return &bytes_; }

   private:
    std::string_view bytes_;
  };

  // A deletion.
  WriteValue() noexcept : tag_(kDeleted) {}
  WriteValue(std::nullopt_t) noexcept : tag_(kDeleted) {}  // NOLINT: as an optional's nullopt
  WriteValue(std::string_view bytes) { set(bytes); }       // NOLINT: values are made from strings
  WriteValue(const std::string& bytes) : WriteValue(std::string_view(bytes)) {}  // NOLINT
  WriteValue(const char* bytes) : WriteValue(std::string_view(bytes)) {}         // NOLINT
  WriteValue(std::string&& bytes) { set(std::move(bytes)); }                     // NOLINT
  WriteValue(const std::optional<std::string>& value) : tag_(kDeleted) {         // NOLINT
    if (value) set(std::string_view(*value));
  }
  WriteValue(std::optional<std::string>&& value) : tag_(kDeleted) {  // NOLINT
    if (value) set(std::move(*value));
  }
  WriteValue(const WriteValue& other);
  // A B-tree node moves its entries one at a time as it inserts, erases
  // and splits: a move is a copy of the 16 bytes, and the value moved from
  // is left empty, as a string moved from is.
  WriteValue(WriteValue&& other) noexcept : tag_(other.tag_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    if (tag_ != kDeleted) other.tag_ = 0;
  }
  WriteValue& operator=(const WriteValue& other);
  WriteValue& operator=(WriteValue&& other) noexcept {
    if (this == &other) return *this;
    free();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    tag_ = other.tag_;
    if (tag_ != kDeleted) other.tag_ = 0;
    return *this;
  }
  WriteValue& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  ~WriteValue() { free(); }

  bool has_value() const { return tag_ != kDeleted; }
  explicit operator bool() const { return has_value(); }
  // The bytes of a value, not a deletion.
  std::string_view operator*() const {
    switch (tag_) {
      case kOnHeap:
        return std::string_view(block(), heap_size());
      case kString:
        return *string();
      case kDeleted:
        internal_fault("a deletion in a write set was read as a value");
      default:
        return std::string_view(bytes_, tag_);
    }
  }
  Arrow operator->() const { return Arrow(**this); }
  // Makes it a deletion.
  void reset() noexcept {
    free();
    tag_ = kDeleted;
  }

  std::optional<std::string> to_optional() const {
    if (!has_value()) return std::nullopt;
    return std::string(**this);
  }
  // The bytes of a value, moved out where they are a string; the value is
  // left empty.
  std::string take();
  // The value or the deletion, the bytes moved out as take() moves them.
  std::optional<std::string> take_optional() {
    if (!has_value()) return std::nullopt;
    return take();
  }
  // Frees a value's bytes, leaving it empty.
  void drop_bytes() noexcept {
    if (!has_value()) return;
    free();
    tag_ = 0;
  }
  // The string a long value keeps, which stays where it is however the
  // value moves; null for any other value.
  std::string* kept_string() const { return tag_ == kString ? string() : nullptr; }
  // Whether a value of `size` bytes is kept as a string.
  static bool keeps_string(std::size_t size) { return ByteArena::kept_whole(size); }
  // Bytes of the heap that the value holds past its 16.
  std::size_t heap_bytes() const {
    if (tag_ == kOnHeap) return heap_size();
    if (tag_ == kString) return sizeof(std::string) + string()->capacity();
    return 0;
  }

  friend bool operator==(const WriteValue& a, const WriteValue& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const WriteValue& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const WriteValue& a, std::string_view b) { return a.has_value() && *a == b; }
  friend bool operator==(const WriteValue& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const WriteValue& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == std::string_view(*b));
  }

 private:
  static constexpr std::size_t kInline = 15;
  // Where a heap block's length sits in bytes_, past its address.
  static constexpr std::size_t kHeapSizeAt = sizeof(char*);
  static constexpr unsigned char kOnHeap = 0xFF;   // bytes_ holds a heap block
  static constexpr unsigned char kString = 0xFE;   // bytes_ holds a heap string
  static constexpr unsigned char kDeleted = 0xFD;  // a deletion

  void set(std::string_view bytes);
  void set(std::string&& bytes);
  void free() noexcept {
    if (tag_ == kOnHeap) {
      delete[] block();
    } else if (tag_ == kString) {
      delete string();
    }
  }
  char* block() const {
    char* b;
    std::memcpy(&b, bytes_, sizeof b);
    return b;
  }
  std::size_t heap_size() const {
    std::uint32_t size;
    std::memcpy(&size, bytes_ + kHeapSizeAt, sizeof size);
    return size;
  }
  std::string* string() const {
    std::string* s;
    std::memcpy(&s, bytes_, sizeof s);
    return s;
  }

  char bytes_[kInline];
  unsigned char tag_;  // the length of a value in place, or one of the marks above
};

}  // namespace quivel_core
