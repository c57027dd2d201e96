#pragma once

// WriteSet: a transaction's pending writes, key to value or to a deletion,
// in key order.
//
// One B-tree for each keyspace that a key's first byte names: the store's
// own records below the rows (0x00), rows (0x01), index entries (0x02),
// and the rest. A statement writes a batch of rows, then their index
// entries, batch after batch, and a row inserted one at a time writes its
// key and then its entry's. In one tree every row would go in ahead of all
// the entries written so far, the node it lands in moving its entries over
// one string at a time, and a place remembered in one keyspace would be
// lost at each step to the other, so that every write searched the tree
// from its root. A tree per keyspace takes each keyspace's writes as
// appends, and an insertion into one leaves the places in the others
// valid.
//
// No iterator into it is kept across a write, nor across a move: an
// iterator belongs to the set, where absl's belongs to a node.

#include <absl/types/compare.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/inline_key.h"
#include "core/kv/write_value.h"
#include "core/wide_btree_map.h"

namespace quivel_core {

class PackedValue;

// Bytewise order as a three-way comparison, for the B-trees of keys: one
// comparison per step of a search, and none through a call.
struct BytewiseOrder {
  using is_transparent = void;
  [[gnu::always_inline]] absl::weak_ordering operator()(std::string_view a, std::string_view b) const {
    const int c = compare_bytes(a, b);
    return c < 0 ? absl::weak_ordering::less : c == 0 ? absl::weak_ordering::equivalent : absl::weak_ordering::greater;
  }
};

class WriteSet {
 public:
  // Nodes of some fifty entries keep a statement's appends to one node
  // allocation in fifty and a tree of a million keys four levels deep.
  using Tree = WideBtreeMap<InlineKey, WriteValue, BytewiseOrder, 2048>;
  using key_type = InlineKey;
  using mapped_type = WriteValue;
  using value_type = Tree::value_type;
  using size_type = std::size_t;

  static constexpr int kParts = 4;
  // Every key of a part sorts before every key of the parts after it.
  static int part_of(std::string_view key) {
    return key.empty() ? 0 : std::min<int>(static_cast<unsigned char>(key.front()), kParts - 1);
  }

  template <bool Const>
  class Iterator {
    using Parts = std::conditional_t<Const, const std::array<Tree, kParts>, std::array<Tree, kParts>>;
    using Inner = std::conditional_t<Const, Tree::const_iterator, Tree::iterator>;

   public:
    using iterator_concept = std::bidirectional_iterator_tag;
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = WriteSet::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iterator() = default;
    // An iterator at `it` of part `part`, which may be that part's end: it
    // then stands at the first entry of the parts after it, so that one
    // position has one iterator.
    Iterator(Parts* parts, int part, Inner it) : parts_(parts), part_(part), it_(it) {
      while (it_ == (*parts_)[part_].end() && part_ < kParts - 1) it_ = (*parts_)[++part_].begin();
    }
    template <bool C = Const, class = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other)  // NOLINT: as a mutable iterator converts to a const one
        : parts_(other.parts_), part_(other.part_), it_(other.it_) {}

    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    Iterator& operator++() {
      ++it_;
      while (it_ == (*parts_)[part_].end() && part_ < kParts - 1) it_ = (*parts_)[++part_].begin();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    Iterator& operator--() {
      while (it_ == (*parts_)[part_].begin()) it_ = (*parts_)[--part_].end();
      --it_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator before = *this;
      --*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.part_ == b.part_ && a.it_ == b.it_; }

   private:
    friend class WriteSet;
    friend class Iterator<!Const>;
    Parts* parts_ = nullptr;
    int part_ = 0;
    Inner it_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  iterator begin() { return iterator(&parts_, 0, parts_[0].begin()); }
  iterator end() { return iterator(&parts_, kParts - 1, parts_[kParts - 1].end()); }
  const_iterator begin() const { return const_iterator(&parts_, 0, parts_[0].begin()); }
  const_iterator end() const { return const_iterator(&parts_, kParts - 1, parts_[kParts - 1].end()); }

  size_type size() const {
    size_type n = 0;
    for (const Tree& tree : parts_) n += tree.size();
    return n;
  }
  bool empty() const {
    return std::ranges::all_of(parts_, [](const Tree& tree) { return tree.empty(); });
  }
  void clear() {
    for (Tree& tree : parts_) tree.clear();
    packed_.clear();
    unpacked_.clear();
  }

  iterator lower_bound(std::string_view key) {
    const int p = part_of(key);
    return iterator(&parts_, p, parts_[p].lower_bound(key));
  }
  const_iterator lower_bound(std::string_view key) const {
    const int p = part_of(key);
    return const_iterator(&parts_, p, parts_[p].lower_bound(key));
  }
  iterator upper_bound(std::string_view key) {
    const int p = part_of(key);
    return iterator(&parts_, p, parts_[p].upper_bound(key));
  }
  const_iterator upper_bound(std::string_view key) const {
    const int p = part_of(key);
    return const_iterator(&parts_, p, parts_[p].upper_bound(key));
  }
  iterator find(std::string_view key) {
    const int p = part_of(key);
    const auto it = parts_[p].find(key);
    return it == parts_[p].end() ? end() : iterator(&parts_, p, it);
  }
  const_iterator find(std::string_view key) const {
    const int p = part_of(key);
    const auto it = parts_[p].find(key);
    return it == parts_[p].end() ? end() : const_iterator(&parts_, p, it);
  }
  bool contains(std::string_view key) const { return parts_[part_of(key)].contains(key); }

  // Each insertion makes its key and its value before it touches the
  // tree: absl makes room for an entry, and gives an empty tree its root,
  // before it builds the entry there, and a long key or value whose heap
  // block cannot be had would leave the room behind. The value is made,
  // and what it is made from given up, whether or not the key is new.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    const int p = part_of(key);
    WriteValue value(std::forward<Args>(args)...);
    auto [it, added] = parts_[p].try_emplace(InlineKey(key), std::move(value));
    return {iterator(&parts_, p, it), added};
  }
  // `hint`: where the key goes if it is new, as for absl's own.
  template <class... Args>
  iterator try_emplace(const_iterator hint, std::string_view key, Args&&... args) {
    const int p = part_of(key);
    Tree& tree = parts_[p];
    const Tree::const_iterator at = hint.part_ == p ? hint.it_ : hint.part_ > p ? tree.cend() : tree.cbegin();
    WriteValue value(std::forward<Args>(args)...);
    return iterator(&parts_, p, tree.try_emplace(at, InlineKey(key), std::move(value)));
  }

  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    const int p = part_of(key);
    WriteValue made(std::forward<V>(value));
    auto [it, added] = parts_[p].insert_or_assign(InlineKey(key), std::move(made));
    return {iterator(&parts_, p, it), added};
  }
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }

  // The entry after the one erased.
  iterator erase(const_iterator at) {
    const int p = at.part_;
    return iterator(&parts_, p, parts_[p].erase(at.it_));
  }
  iterator erase(iterator at) { return erase(const_iterator(at)); }
  iterator erase(const_iterator first, const_iterator last) {
    int p = first.part_;
    Tree::const_iterator from = first.it_;
    for (; p < last.part_; from = parts_[++p].cbegin()) parts_[p].erase(from, parts_[p].cend());
    return iterator(&parts_, p, parts_[p].erase(from, last.it_));
  }
  size_type erase(std::string_view key) {
    const int p = part_of(key);
    const auto it = parts_[p].find(key);
    if (it == parts_[p].end()) return 0;
    parts_[p].erase(it);
    return 1;
  }

  // The tree of one part, for a caller that keeps its own place in each,
  // and the set's iterator at a place of one.
  Tree& part(int p) { return parts_[p]; }
  iterator in_part(int p, Tree::iterator it) { return iterator(&parts_, p, it); }

  // A long value put packed, by a commit's sequencer, last: a bulk
  // statement's change record, which would otherwise be held whole beside
  // the writes it repeats. Its key's entry holds an empty value meanwhile.
  // The in-memory store takes the packed value as it is; every other
  // reader of the writes has them unpacked first.
  void put_packed(std::string_view key, std::shared_ptr<const PackedValue> value) {
    insert_or_assign(key, std::string());
    for (auto& [packed_key, packed] : packed_) {
      if (packed_key == key) {
        packed = std::move(value);
        return;
      }
    }
    packed_.emplace_back(std::string(key), std::move(value));
  }
  bool has_packed_values() const { return !packed_.empty(); }
  const std::vector<std::pair<std::string, std::shared_ptr<const PackedValue>>>& packed_values() const {
    return packed_;
  }
  // The packed value put under `key`, if one is.
  const std::shared_ptr<const PackedValue>* packed_value(std::string_view key) const {
    for (const auto& [packed_key, packed] : packed_) {
      if (packed_key == key) return &packed;
    }
    return nullptr;
  }
  // Writes each packed value's bytes into its entry.
  void unpack_values();

  // The keys whose values the store keeps as they are, however long
  // (KVTransactionBase::keep_unpacked); few, so a list.
  void keep_unpacked(std::string_view key) {
    if (!kept_unpacked(key)) unpacked_.emplace_back(key);
  }
  bool kept_unpacked(std::string_view key) const { return std::ranges::find(unpacked_, key) != unpacked_.end(); }

  friend bool operator==(const WriteSet& a, const WriteSet& b) { return a.parts_ == b.parts_; }

 private:
  std::array<Tree, kParts> parts_;
  std::vector<std::pair<std::string, std::shared_ptr<const PackedValue>>> packed_;
  std::vector<std::string> unpacked_;
};

}  // namespace quivel_core
