/*
 * Builds a key from bytes, in place up to 23 of them and otherwise in a heap block that the key
 * owns and its destructor frees.
 */
#include "core/inline_key.h"

namespace quivel_core {

InlineKey::InlineKey(std::string_view bytes) {
  static_assert(sizeof(InlineKey) == 24, "a key takes the room of three words in an entry");
  if (bytes.size() <= kInline) {
    if (!bytes.empty()) std::memcpy(bytes_, bytes.data(), bytes.size());
    size_ = static_cast<unsigned char>(bytes.size());
    return;
  }
  char* data = new char[bytes.size()];
  std::memcpy(data, bytes.data(), bytes.size());
  const std::size_t size = bytes.size();
  std::memcpy(bytes_, &data, sizeof data);
  std::memcpy(bytes_ + sizeof data, &size, sizeof size);
  size_ = kOnHeap;
}

InlineKey& InlineKey::operator=(const InlineKey& other) {
  // The copy is complete before this key gives up its bytes, so an allocation that throws leaves
  // it unchanged.
  if (this != &other) *this = InlineKey(other);
  return *this;
}

}  // namespace quivel_core
