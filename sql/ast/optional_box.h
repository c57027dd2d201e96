#pragma once

// OptionalBox: an optional value kept on the heap, spelled like
// std::optional. Records that are copied and moved often carry a few
// parts that are rarely set yet large inline (a column's default
// expression and sequence options, a call's window, an aggregate's
// FILTER); boxed, an absent part costs a null pointer to copy or move
// instead of its whole size, and the record fits a smaller allocation. A
// present value is deep-copied: copies never share it.

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "sql/ast/debug.h"

namespace quivel_sql::ast {

template <class T>
class OptionalBox {
 public:
  using value_type = T;
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}  // NOLINT: implicit like std::optional's
  template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, OptionalBox> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>> && std::constructible_from<T, U &&>)
  OptionalBox(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit like std::optional's
  OptionalBox(std::optional<T> value) {  // NOLINT: implicit, so that optional results assign
    if (value) p_ = std::make_unique<T>(std::move(*value));
  }
  OptionalBox(const OptionalBox& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

  // Like std::optional's: undefined when empty.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  // A copy as the std::optional the record's readers and writers take.
  std::optional<T> to_optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const OptionalBox& a, std::nullopt_t) { return !a.p_; }
  template <class U>
    requires(!std::same_as<U, OptionalBox> && !std::same_as<U, std::nullopt_t>)
  friend bool operator==(const OptionalBox& a, const U& value) {
    return a.p_ && *a.p_ == value;
  }

 private:
  std::unique_ptr<T> p_;
};

// Rendered as the std::optional it stands for: None or Some(value).
template <class T>
void debug(DebugWriter& w, const OptionalBox<T>& v) {
  debug_optional(w, v ? &*v : nullptr);
}

}  // namespace quivel_sql::ast
