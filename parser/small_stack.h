#pragma once

// A stack whose first entries sit in the object itself. The explicit
// stacks of the library's tree walks seldom hold more than a few dozen
// entries, and then allocate nothing; deeper walks spill to the heap.

#include <array>
#include <cstddef>
#include <vector>

namespace quivel_parser {

template <class T, std::size_t InPlace>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push(const T& value) {
    if (size_ < InPlace) {
      in_place_[size_] = value;
    } else {
      spilled_.push_back(value);
    }
    ++size_;
  }

  T pop() {
    --size_;
    if (size_ < InPlace) return in_place_[size_];
    T value = spilled_.back();
    spilled_.pop_back();
    return value;
  }

  // Drops the entries above the first `size`.
  void truncate(std::size_t size) {
    while (size_ > size) (void)pop();
  }

 private:
  std::array<T, InPlace> in_place_;
  std::vector<T> spilled_;
  std::size_t size_ = 0;
};

}  // namespace quivel_parser
