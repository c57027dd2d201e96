#pragma once

// The row operations' large working arrays (codes, positions, partitions)
// and the buffers of the arrays they build come from Arrow's memory pool.
// The pool keeps freed pages for the next call, where each fresh page from
// the system allocator would cost a page fault, and faults are a large
// share of the time of an operation over millions of rows.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/stl_allocator.h>
#include <arrow/type_fwd.h>

#include "core/try.h"
#include "dataframe/error.h"

namespace quivel_dataframe {

template <class T>
using ScratchVector = std::vector<T, arrow::stl::allocator<T>>;

// An uninitialised buffer of `bytes`; running out of memory is Arrow.
Result<std::shared_ptr<arrow::Buffer>> allocate_buffer(std::int64_t bytes);

// An array of trivially copyable values from the memory pool, left unset
// where it is made, so that the parts that write it touch its pages
// first, side by side.
template <class T>
class UnsetArray {
 public:
  static_assert(std::is_trivially_copyable_v<T>);
  UnsetArray() = default;
  static Result<UnsetArray> make(std::size_t count) {
    UnsetArray out;
    QUIVEL_TRY_ASSIGN(out.buffer_, allocate_buffer(static_cast<std::int64_t>(count * sizeof(T))));
    out.data_ = reinterpret_cast<T*>(out.buffer_->mutable_data());
    return out;
  }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::shared_ptr<arrow::Buffer> buffer_;
  T* data_ = nullptr;
};

}  // namespace quivel_dataframe
