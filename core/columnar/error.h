#pragma once

// ColumnarError: the error of the columnar storage. The storage core
// carries it inside Error::Columnar, where it renders with its own text;
// the in-memory store's flush raises its Io kind for the companion file.

#include <memory>
#include <string>
#include <variant>

#include "core/error.h"

namespace quivel_core {

class ColumnarError final : public NestedError {
 public:
  struct Io { IoError error; };
  using Variant = std::variant<Io>;

  explicit ColumnarError(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  std::string message() const override;

 private:
  Variant v_;
};

// The storage-core error that carries `e`.
Error columnar_error(ColumnarError e);

}  // namespace quivel_core
