#pragma once

#include <absl/container/btree_map.h>

#include <memory>
#include <new>
#include <utility>

namespace quivel_core {

// An absl B-tree map whose nodes take `NodeBytes` bytes. absl sizes every
// node at 256 bytes, which holds only four entries of a string key and a
// string value: a map of a bulk load's keys then splits a node every few
// insertions and is as deep as a binary tree. absl offers no public
// knob for the size, so this is its own map over absl's node parameters.
template <class Key, class Value, class Compare, int NodeBytes,
          class Alloc = std::allocator<std::pair<const Key, Value>>>
class WideBtreeMap
    : public absl::container_internal::btree_map_container<absl::container_internal::btree<
          absl::container_internal::map_params<Key, Value, Compare, Alloc, NodeBytes, /*IsMulti=*/false>>> {
  using Base = typename WideBtreeMap::btree_map_container;

 public:
  WideBtreeMap() {}
  using Base::Base;

  // Hands each entry's key and value to `take` by move, in key order, and
  // leaves the map empty: a commit passes on a write set of millions of
  // keys without copying one. The keys are moved out as absl's own node
  // handles reach them; nothing searches the map again before it is
  // cleared.
  template <class Take>
  void drain(Take&& take) {
    try {
      for (auto& entry : *this) {
        take(std::move(*std::launder(const_cast<Key*>(std::addressof(entry.first)))), std::move(entry.second));
      }
    } catch (...) {
      // Keys moved out leave the map out of order: it is emptied either way.
      this->clear();
      throw;
    }
    this->clear();
  }
};

}  // namespace quivel_core
