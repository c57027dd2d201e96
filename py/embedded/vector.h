#pragma once

// The binding's NumPy helpers, shared by every method that takes or returns
// float32 vectors. NumPy is imported at run time only: arguments are read
// through the buffer protocol and returned arrays are made by NumPy itself
// over memory the binding hands it, so the module builds and imports
// without NumPy and only these methods need it.

#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace quivel_py::vector {

namespace nb = nanobind;

// Imports "numpy" afresh and drops it again; QuivelError (QUIVEL-PY999)
// when it cannot be imported.
void require_numpy();

// A one-dimensional float32 vector argument: the memory of an aligned,
// contiguous array read in place (the array held until the argument is
// gone), or an owned copy of the elements in index order. Made and
// destroyed with the interpreter lock held; `view` may be read without it.
class VectorArgument {
 public:
  // A native float32 1-D array as it is, anything else through
  // `astype(numpy.float32)` (whose errors pass unchanged); a result that is
  // no 1-D float32 array is a TypeError.
  explicit VectorArgument(PyObject* value);
  ~VectorArgument();
  VectorArgument(const VectorArgument&) = delete;
  VectorArgument& operator=(const VectorArgument&) = delete;

  std::span<const float> view() const { return view_; }

 private:
  Py_buffer buffer_{};
  std::vector<float> copy_;
  std::span<const float> view_;
};

// A two-dimensional float32 array argument of shape (n, d): a native
// float32 2-D array as it is, anything else through
// `astype(numpy.float32)`, and a result that is no 2-D float32 array is a
// TypeError. An aligned C-contiguous array (or an empty one) is read in
// place; any other layout is copied in index order first, so row i always
// holds the elements at index i of the first axis.
class MatrixArgument {
 public:
  explicit MatrixArgument(PyObject* value);
  ~MatrixArgument();
  MatrixArgument(const MatrixArgument&) = delete;
  MatrixArgument& operator=(const MatrixArgument&) = delete;

  // The n rows of d elements each.
  const std::vector<std::span<const float>>& rows() const { return rows_; }

 private:
  Py_buffer buffer_{};
  std::vector<float> copy_;
  std::vector<std::span<const float>> rows_;
};

// Arguments the vector and HNSW methods share: exactly a `bytes` key; one
// byte string from bytes, a bytearray or a sequence of 0..=255; and a
// sequence (not a str) of byte strings.
std::string key_argument(PyObject* value);
std::string byte_string(PyObject* value, std::string_view label);
std::vector<std::string> keys_argument(PyObject* value, const char* name);

// A writeable 1-D float32 array over the engine's buffer, without copying:
// the array's base is an owner object that frees the buffer with it.
nb::object owned_vec_to_ndarray(std::vector<float> vector);

// A new float32 array holding a copy of the elements; `vector` is freed after.
nb::object copied_vec_to_ndarray(std::vector<float> vector);

// One of the two forms, by the caller's `zero_copy_return`.
inline nb::object vec_to_ndarray(std::vector<float> vector, bool zero_copy) {
  return zero_copy ? owned_vec_to_ndarray(std::move(vector)) : copied_vec_to_ndarray(std::move(vector));
}

}  // namespace quivel_py::vector
