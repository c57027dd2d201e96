#pragma once

// InlineKey: a B-tree entry's key, up to 23 bytes in place in 24, where a
// std::string takes 32 and keeps only 15. A search compares a key with
// some twenty others, and an index entry's key (an index id, a value and a
// row id, 22 bytes for a whole number) on the heap is a cache miss more at
// each of them, and a heap block more for each entry a bulk write holds.

#include <compare>
#include <cstring>
#include <string>
#include <string_view>

namespace quivel_core {

class alignas(8) InlineKey {
 public:
  InlineKey(std::string_view bytes);  // NOLINT: keys are made from strings
  InlineKey(const InlineKey& other) : InlineKey(other.view()) {}
  // Inline: a B-tree node moves its entries one at a time as it inserts,
  // erases and splits, and each move is a copy of the 24 bytes.
  InlineKey(InlineKey&& other) noexcept : size_(other.size_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.size_ = 0;
  }
  InlineKey& operator=(const InlineKey& other);
  InlineKey& operator=(InlineKey&& other) noexcept {
    if (this == &other) return *this;
    if (on_heap()) delete[] heap_data();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }
  ~InlineKey() {
    if (on_heap()) delete[] heap_data();
  }

  std::string_view view() const {
    return on_heap() ? std::string_view(heap_data(), heap_size()) : std::string_view(bytes_, size_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: read as bytes everywhere
  std::size_t size() const { return on_heap() ? heap_size() : size_; }
  const char* data() const { return on_heap() ? heap_data() : bytes_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }
  // Whether the bytes are in a heap block of their own.
  bool on_heap() const { return size_ == kOnHeap; }

  friend bool operator==(const InlineKey& a, const InlineKey& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineKey& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const InlineKey& a, const InlineKey& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const InlineKey& a, std::string_view b) { return a.view() <=> b; }

 private:
  static constexpr std::size_t kInline = 23;
  static constexpr unsigned char kOnHeap = 0xFF;
  // On the heap, bytes_ holds where the bytes are and how many.
  char* heap_data() const {
    char* data;
    std::memcpy(&data, bytes_, sizeof data);
    return data;
  }
  std::size_t heap_size() const {
    std::size_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
    return size;
  }

  char bytes_[kInline];
  unsigned char size_;  // kOnHeap for a key on the heap
};

}  // namespace quivel_core
