#pragma once

#include <absl/container/btree_map.h>

#include <memory>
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
};

}  // namespace quivel_core
