#pragma once

// The nodes through which the syntax tree can hold itself again without
// bound: expressions and data types, and the boxes of statements, query
// bodies and FROM items. Every chain of nested nodes passes one of them,
// so they alone decide how deep a copy, a comparison or a release
// recurses on the native stack: a few dozen of their levels, beyond which
// they continue with a list of their own (statement.cpp). A document of
// thousands of levels therefore yields a tree any thread can copy, compare
// and destroy.
//
// The boxes keep quivel_core::Box's interface: the tree's boxes of these
// three types are specialisations of it (expr.h, query.h), so code generic
// over boxes sees no difference.

#include <utility>

namespace quivel_sql::ast {

// An owned heap value, never null but after a move.
template <class T>
class DeepBox {
 public:
  DeepBox(T value);  // NOLINT: implicit like the value it holds
  DeepBox(const DeepBox& other);
  DeepBox(DeepBox&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  DeepBox& operator=(const DeepBox& other);
  DeepBox& operator=(DeepBox&& other) noexcept;
  ~DeepBox();

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }

  bool equals(const DeepBox& other) const;
  friend bool operator==(const DeepBox& a, const DeepBox& b) { return a.equals(b); }

 private:
  T* p_;
};

}  // namespace quivel_sql::ast
