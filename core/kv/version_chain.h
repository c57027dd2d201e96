#pragma once

// VersionChain: one key's committed versions, oldest first, in the 24
// bytes of one. A key holds more than one only while a snapshot can still
// read an older one, so the one is kept in place and a longer chain on the
// heap; an inlined vector of one version takes 32 bytes, and a store of
// millions of keys holds 8 bytes a key more for chains that almost never
// grow. A chain back to one version moves it into place again, which
// allocates nothing and cannot fail.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

namespace quivel_core {

// A committed version; its value's bytes are the store's.
struct CommittedVersion {
  std::uint64_t version;
  const char* data;  // null: deleted at this version
  std::size_t size;

  bool has_value() const { return data != nullptr; }
  std::string_view value() const { return std::string_view(data, size); }
};

class VersionChain {
 public:
  using iterator = CommittedVersion*;
  using const_iterator = const CommittedVersion*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // `only.version` is below every version's limit, which no commit reaches.
  explicit VersionChain(const CommittedVersion& only) : one_(only) {
    if (only.version == kOnHeap) version_past_limit();
  }
  VersionChain(const VersionChain& other);
  VersionChain(VersionChain&& other) noexcept : one_(other.one_) { other.set_empty(); }
  VersionChain& operator=(const VersionChain& other);
  VersionChain& operator=(VersionChain&& other) noexcept;
  ~VersionChain() { free_many(); }

  std::size_t size() const { return in_place() ? 1 : many_.versions == nullptr ? 0 : many_.versions->size(); }
  bool empty() const { return size() == 0; }

  iterator begin() { return in_place() ? &one_ : many_.versions == nullptr ? nullptr : many_.versions->data(); }
  iterator end() { return begin() + size(); }
  const_iterator begin() const { return const_cast<VersionChain*>(this)->begin(); }
  const_iterator end() const { return begin() + size(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  CommittedVersion& operator[](std::size_t i) { return begin()[i]; }
  const CommittedVersion& operator[](std::size_t i) const { return begin()[i]; }
  CommittedVersion& front() { return *begin(); }
  const CommittedVersion& front() const { return *begin(); }
  CommittedVersion& back() { return end()[-1]; }
  const CommittedVersion& back() const { return end()[-1]; }

  // Throws std::bad_alloc and then holds what it held.
  void push_back(const CommittedVersion& v);
  void pop_back() { erase(end() - 1, end()); }
  // Removes the versions of [first, last), which lie in this chain.
  void erase(const_iterator first, const_iterator last);

 private:
  // The first word of either form: a chain on the heap, or none at all.
  static constexpr std::uint64_t kOnHeap = std::numeric_limits<std::uint64_t>::max();

  [[noreturn]] static void version_past_limit();
  bool in_place() const { return one_.version != kOnHeap; }
  void set_empty() {
    many_.tag = kOnHeap;
    many_.versions = nullptr;
  }
  void free_many() {
    if (!in_place()) delete many_.versions;
  }

  // Both forms begin with the version word, which tells them apart.
  union {
    CommittedVersion one_;
    struct {
      std::uint64_t tag;  // kOnHeap
      std::vector<CommittedVersion>* versions;  // null: no version
    } many_;
  };
};

}  // namespace quivel_core
