#pragma once

// HeldValue: a stored value as the store holds it. The in-memory store
// keeps a long value packed (PackedValue), and a reader of a few parts of
// it (a columnar segment, of which a query reads some row groups) unpacks
// only those parts instead of the whole value, or reads them in place
// where the value is held as it stands; every other value is its bytes.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/kv/packed_value.h"

namespace quivel_core {

class HeldValue {
 public:
  explicit HeldValue(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  explicit HeldValue(std::shared_ptr<const PackedValue> packed) : packed_(std::move(packed)) {}

  // The packed value, where the store keeps it packed; else null.
  const std::shared_ptr<const PackedValue>& packed() const { return packed_; }
  // The bytes, whole: unpacked here where the store keeps them packed.
  std::shared_ptr<const std::string> whole() const {
    if (!packed_) return bytes_;
    auto bytes = std::make_shared<std::string>();
    packed_->unpack(*bytes);
    return bytes;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const PackedValue> packed_;
};

}  // namespace quivel_core
