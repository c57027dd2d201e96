/*
 * Stores a value's bytes in one of three forms, chosen by length, and hands them out again. Both
 * set() overloads overwrite without freeing, so they run only on a value that owns nothing. take()
 * leaves an empty value, not a deletion.
 */
#include "core/kv/write_value.h"

#include <utility>

namespace quivel_core {

static_assert(sizeof(WriteValue) == 16, "a value takes the room of two words in an entry");

void WriteValue::set(std::string_view bytes) {
  if (keeps_string(bytes.size())) {
    set(std::string(bytes));
    return;
  }
  if (bytes.size() <= kInline) {
    if (!bytes.empty()) std::memcpy(bytes_, bytes.data(), bytes.size());
    tag_ = static_cast<unsigned char>(bytes.size());
    return;
  }
  static_assert(kHeapSizeAt + sizeof(std::uint32_t) <= kInline, "a block's address and length fit in place");
  static_assert(ByteArena::kept_whole(std::size_t{1} << 32), "a block's length fits in four bytes");
  char* b = new char[bytes.size()];
  const auto size = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(b, bytes.data(), bytes.size());
  // With 8-byte pointers, a block of 20 bytes has its address in bytes 0 to 7 of bytes_ and the
  // length 20 in bytes 8 to 11.
  std::memcpy(bytes_, &b, sizeof b);
  std::memcpy(bytes_ + kHeapSizeAt, &size, sizeof size);
  tag_ = kOnHeap;
}

void WriteValue::set(std::string&& bytes) {
  if (!keeps_string(bytes.size())) {
    set(std::string_view(bytes));
    return;
  }
  std::string* kept = new std::string(std::move(bytes));
  std::memcpy(bytes_, &kept, sizeof kept);
  tag_ = kString;
}

WriteValue::WriteValue(const WriteValue& other) : tag_(kDeleted) {
  if (other.has_value()) set(*other);
}

WriteValue& WriteValue::operator=(const WriteValue& other) {
  if (this != &other) *this = WriteValue(other);
  return *this;
}

std::string WriteValue::take() {
  if (tag_ == kString) {
    std::string bytes = std::move(*string());
    delete string();
    tag_ = 0;
    return bytes;
  }
  // Copied before free(), because the view may point into the block being freed.
  std::string bytes(**this);
  free();
  tag_ = 0;
  return bytes;
}

}  // namespace quivel_core
