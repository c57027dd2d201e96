// Transaction.get_vector, get_vectors, upsert_vector and search_similar
// over the owned transaction's vector store, and the NumPy helpers they
// share with the HNSW methods. Each engine call runs behind the
// transaction's gate with the interpreter lock released; arguments are
// converted and arrays made with it held.

#include "py/embedded/vector.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/vector/metric.h"
#include "py/embedded/transaction.h"
#include "py/error.h"
#include "py/types/enums.h"
#include "py/types/record.h"
#include "py/types/results.h"

namespace quivel_py {

namespace vector {

namespace {

using error::checked;

// Tells the user that NumPy was not found and to install it with pip; require_numpy raises it in
// place of the import failure.
constexpr char kNumpyMissing[] = "NumPy が見つかりません。`pip install numpy` を実行してください";

// Returns a new reference to the module, with a failed import raised as it stands. The Transaction
// methods below call require_numpy first, so a missing NumPy gets the friendlier message before
// this runs.
nb::object numpy() { return checked(PyImport_ImportModule("numpy")); }

// A buffer of `ndim` dimensions whose items are native float32.
bool is_float32_array(const Py_buffer& buffer, int ndim) {
  // A null format means unsigned bytes under the buffer protocol, so it is refused along with a
  // wrong rank or item size.
  if (buffer.ndim != ndim || buffer.itemsize != sizeof(float) || buffer.format == nullptr) return false;
  const std::string_view format(buffer.format);
  // An explicit byte order counts as native if it matches the host: a little-endian machine takes
  // "<f" and refuses ">f", so a byte-swapped array goes through `astype` instead of being read
  // with its bytes reversed.
  constexpr std::string_view native_order = std::endian::native == std::endian::little ? "<f" : ">f";
  return format == "f" || format == "@f" || format == "=f" || format == native_order;
}

// The array's strided buffer, or none when `value` exports none.
bool get_buffer(PyObject* value, Py_buffer& buffer) {
  // Asks for shape, strides and format but not for writability or contiguity, so read-only arrays
  // and slices are accepted and the callers must honour the strides.
  if (PyObject_GetBuffer(value, &buffer, PyBUF_RECORDS_RO) == 0) return true;
  // The pending exception is dropped because float32_buffer treats a refusal as "try converting"
  // and goes on calling Python, which must not happen with an error set.
  PyErr_Clear();
  return false;
}

// Fills `buffer` with a native float32 array of `ndim` dimensions: the
// array `value` itself when it is one, else what `value.astype(float32)`
// makes of it; anything else is a TypeError with `refusal`.
void float32_buffer(PyObject* value, int ndim, const char* refusal, Py_buffer& buffer) {
  nb::object np = numpy();
  nb::object ndarray = checked(PyObject_GetAttrString(np.ptr(), "ndarray"));
  // On true the buffer stays held and its release passes to whoever owns `buffer`; on false
  // nothing is held, so the same Py_buffer can be filled again by the next attempt.
  const auto take = [&](PyObject* candidate) {
    const int is_array = PyObject_IsInstance(candidate, ndarray.ptr());
    if (is_array < 0) error::throw_current();
    if (is_array != 1 || !get_buffer(candidate, buffer)) return false;
    if (is_float32_array(buffer, ndim)) return true;
    // Without this release the rejected array would stay exported, and the second attempt would
    // overwrite the sole record of that export.
    PyBuffer_Release(&buffer);
    return false;
  };
  if (take(value)) return;
  nb::object float32 = checked(PyObject_GetAttrString(np.ptr(), "float32"));
  // A float64 array of shape (3,) fails the first attempt on its item size of 8, and its float32
  // conversion passes the second.
  nb::object converted = checked(PyObject_CallMethod(value, "astype", "O", float32.ptr()));
  // The filled buffer holds its own reference to the exporting array, so the converted array
  // outlives the local `converted`.
  if (take(converted.ptr())) return;
  // Reached, for example, by a two-dimensional array where one dimension is wanted, since `astype`
  // changes the item type and keeps the shape.
  PyErr_SetString(PyExc_TypeError, refusal);
  error::throw_current();
}

// Owns an engine vector on behalf of the arrays made over it, which find
// its memory through the array interface: a record holding the vector.
using VectorOwner = std::vector<float>;

PyObject* owner_array_interface(PyObject* self, void*) {
  return error::guard([&] {
    VectorOwner& data = record::as<VectorOwner>(self).value;
    constexpr const char* typestr = std::endian::native == std::endian::little ? "<f4" : ">f4";
    // In the data pair, "N" hands over the new address integer while "O" adds a reference to
    // False, the read-only flag, so arrays made over the vector are writable. The address stays
    // valid as long as the record lives and its vector is not resized.
    return checked(Py_BuildValue("{s:(n),s:s,s:(NO),s:i}", "shape", static_cast<Py_ssize_t>(data.size()), "typestr",
                                 typestr, "data", PyLong_FromVoidPtr(data.data()), Py_False, "version", 3))
        .release()
        .ptr();
  });
}

PyGetSetDef owner_getset[] = {
    {"__array_interface__", &owner_array_interface, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Creates the record type on first use and keeps it in a static pointer, so later owners share one
// type.
PyTypeObject* owner_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = record::make_type<VectorOwner>("_quivel.VectorBuffer", nullptr, owner_getset, nullptr);
  return type;
}

}  // namespace

// Turns a failed NumPy import into the binding's own message. The methods call it after checking
// their plain arguments and before the engine call, so a write is not made, nor a result fetched,
// when NumPy cannot be imported.
void require_numpy() {
  PyObject* module = PyImport_ImportModule("numpy");
  if (module == nullptr) {
    PyErr_Clear();
    throw error::to_py_err(kNumpyMissing);
  }
  Py_DECREF(module);
}

// Views the array's memory in place when it is aligned and contiguous, and otherwise gathers the
// items into copy_. If float32_buffer throws, the destructor does not run, which is right because
// no buffer is held then.
VectorArgument::VectorArgument(PyObject* value) {
  float32_buffer(value, 1, "the vector could not be converted to a one-dimensional float32 array", buffer_);
  const auto size = static_cast<std::size_t>(buffer_.shape[0]);
  // An empty array leaves the view as it was initialised; its buffer is still held and is released
  // by the destructor.
  if (size == 0) return;
  const Py_ssize_t stride = buffer_.strides != nullptr ? buffer_.strides[0] : Py_ssize_t{sizeof(float)};
  const auto* base = static_cast<const char*>(buffer_.buf);
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(float) == 0;
  // With a single item the stride is not used to reach anything, so its value does not matter.
  if (aligned && (stride == sizeof(float) || size == 1)) {
    view_ = std::span<const float>(reinterpret_cast<const float*>(base), size);
    return;
  }
  // For a float32 slice `a[::2]` the stride is 8, so items at byte offsets 0, 8 and 16 land in
  // copy_[0], copy_[1] and copy_[2].
  copy_.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The index is made signed because a reversed array has a negative stride, with the base
    // pointing at its first logical item. memcpy is used since the source address may not be
    // aligned for a float.
    std::memcpy(&copy_[i], base + static_cast<Py_ssize_t>(i) * stride, sizeof(float));
  }
  view_ = copy_;
}

// Ends the borrow of the array's memory, so a span taken from view() must not be used after this.
// Needs the interpreter lock, as the release may drop the last reference to the array.
VectorArgument::~VectorArgument() {
  PyBuffer_Release(&buffer_);
}

// Hands the vector to Python without copying its items: `asarray` reads the owner's array
// interface and keeps the owner as the array's base, so the memory is freed once no array refers
// to it.
nb::object owned_vec_to_ndarray(std::vector<float> vector) {
  nb::object owner = nb::steal(record::make<VectorOwner>(owner_type(), std::move(vector)));
  nb::object np = numpy();
  return checked(PyObject_CallMethod(np.ptr(), "asarray", "O", owner.ptr()));
}

// Makes an array that owns its memory, at the cost of one copy; the engine's vector is freed on
// return.
nb::object copied_vec_to_ndarray(std::vector<float> vector) {
  nb::object np = numpy();
  nb::object array = checked(
      PyObject_CallMethod(np.ptr(), "empty", "(nO)", static_cast<Py_ssize_t>(vector.size()),
                          checked(PyObject_GetAttrString(np.ptr(), "float32")).ptr()));
  Py_buffer buffer{};
  if (PyObject_GetBuffer(array.ptr(), &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) error::throw_current();
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!vector.empty()) std::memcpy(buffer.buf, vector.data(), vector.size() * sizeof(float));
  // Released before the array is handed out, so that no export is left open on it.
  PyBuffer_Release(&buffer);
  return array;
}

// Builds one span per row, either straight into the array or into a packed copy, so callers see
// contiguous rows whatever the array's layout.
MatrixArgument::MatrixArgument(PyObject* value) {
  float32_buffer(value, 2, "the vectors could not be converted to a two-dimensional float32 array", buffer_);
  const auto n = static_cast<std::size_t>(buffer_.shape[0]);
  const auto d = static_cast<std::size_t>(buffer_.shape[1]);
  rows_.reserve(n);
  const auto* base = static_cast<const char*>(buffer_.buf);
  const auto row_bytes = static_cast<Py_ssize_t>(d * sizeof(float));
  const Py_ssize_t row_stride = buffer_.strides != nullptr ? buffer_.strides[0] : row_bytes;
  const Py_ssize_t item_stride = buffer_.strides != nullptr ? buffer_.strides[1] : Py_ssize_t{sizeof(float)};
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(float) == 0;
  // The stride along an axis of length one or less is not used to reach a second item, so it is
  // left out of the test. A 1 by 3 array thus passes whatever its row stride is.
  const bool c_order = (d <= 1 || item_stride == sizeof(float)) &&
                       (n <= 1 || row_stride == row_bytes);
  // An array of shape (3, 0) takes this path and gives three empty rows, so the row count survives
  // even without items.
  if (n == 0 || d == 0 || (aligned && c_order)) {
    for (std::size_t i = 0; i < n; ++i) {
      rows_.emplace_back(d == 0 ? nullptr : reinterpret_cast<const float*>(base) + i * d, d);
    }
    return;
  }
  // Sized in full before any row points into it, since a later growth would move the items and
  // leave the spans dangling.
  copy_.resize(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      // In a column-ordered 3 by 2 array the row stride is 4 and the item stride 12, so item (2,
      // 1) is read at byte 20 and written to copy_[5].
      std::memcpy(&copy_[i * d + j],
                  base + static_cast<Py_ssize_t>(i) * row_stride + static_cast<Py_ssize_t>(j) * item_stride,
                  sizeof(float));
    }
  }
  for (std::size_t i = 0; i < n; ++i) rows_.emplace_back(copy_.data() + i * d, d);
}

// Rows may point into the array's own memory, so they must not be used after this release.
MatrixArgument::~MatrixArgument() {
  PyBuffer_Release(&buffer_);
}

// Exactly a `bytes` object (a subclass too).
std::string key_argument(PyObject* value) {
  // Stricter than byte_string, which keys_argument uses: a bytearray is refused here.
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'key': '%.200s' object is not bytes", Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  // The size is passed explicitly, so a key containing zero bytes is kept whole.
  return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
}

// One byte string from bytes, a bytearray or a sequence of 0..=255.
std::string byte_string(PyObject* value, std::string_view label) {
  const record::Bytes bytes = record::from_py<record::Bytes>(value, label);
  return std::string(bytes.begin(), bytes.end());
}

// A sequence of byte strings, not a str.
std::vector<std::string> keys_argument(PyObject* value, const char* name) {
  const std::string label = fmt::format("argument '{}'", name);
  // A str is itself a sequence, so it is refused by name before its characters could be taken for
  // keys.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s: '%.200s' object is not a sequence of byte strings", label.c_str(),
                 Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  // Gives the list or tuple itself, or a new list made from another sequence; `fast` keeps the
  // items alive while they are read as borrowed references.
  nb::object fast = checked(PySequence_Fast(value, "not a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(n));
  // Order and duplicates are kept, so get_vectors can match its results to the keys by position.
  for (Py_ssize_t i = 0; i < n; ++i) keys.push_back(byte_string(PySequence_Fast_GET_ITEM(fast.ptr(), i), label));
  return keys;
}

}  // namespace vector

namespace {

namespace nb = nanobind;
using quivel_embedded::OwnedEmbeddedTransaction;

// Every argument by position or keyword, up to six; absent optional ones
// stay null.
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
           std::initializer_list<PyObject**> out) {
  // The format decides how many of the six pointers are read: "OO|O" uses three and the null rest
  // are ignored. A list longer than six would write past the array.
  PyObject** p[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::size_t i = 0;
  for (PyObject** o : out) p[i++] = o;
  // The objects stored are borrowed from `args` and `kwargs`, so callers use them during the call
  // without releasing them.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), p[0], p[1], p[2], p[3], p[4],
                                   p[5])) {
    error::throw_current();
  }
}

using vector::byte_string;
using vector::key_argument;
using vector::keys_argument;

quivel_core::Metric metric_argument(PyObject* value) {
  const record::Metric metric = record::from_py<record::Metric>(value, "argument 'metric'");
  const std::optional<quivel_core::Metric> known = quivel_core::metric_from_tag(metric.value);
  if (!known) error::internal_fault("a Metric holds an unknown tag");
  return *known;
}

// One call on the engine's vector store behind the transaction's gate; its
// failures are the embedded layer's.
template <class Op>
auto on_vectors(PyTransaction& txn, Op&& op) {
  using T = typename std::invoke_result_t<Op&, OwnedEmbeddedTransaction&>::value_type;
  // `deferred` turns the engine's failure into a plain value while the transaction lock is held;
  // `settle` raises it after run_active has let go of the lock and taken the interpreter lock
  // back. `op` must therefore touch no Python object, which is why the methods convert their
  // arguments first.
  return settle(txn.run_active([&](OwnedEmbeddedTransaction& owned) -> Outcome<T> { return deferred(op(owned)); }));
}

std::string lower_hex(std::string_view bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  // Reading as unsigned char keeps bytes from 0x80 up from being formatted as negative numbers;
  // the bytes 0x0a 0xff give "0aff".
  for (const unsigned char byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

}  // namespace

// Looks up one vector and raises KeyError when the key has none, unlike get_vectors, which puts
// None in its place.
PyObject* transaction_get_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"key", "metric", "zero_copy_return", nullptr};
    PyObject* key_arg = nullptr;
    PyObject* metric_arg = nullptr;
    PyObject* zero_copy_arg = nullptr;
    parse(args, kwargs, "OO|O:get_vector", keywords, {&key_arg, &metric_arg, &zero_copy_arg});
    const std::string key = key_argument(key_arg);
    const quivel_core::Metric metric = metric_argument(metric_arg);
    const bool zero_copy = record::argument_or(zero_copy_arg, "zero_copy_return", true);
    vector::require_numpy();
    std::optional<std::vector<float>> found =
        on_vectors(txn, [&](OwnedEmbeddedTransaction& owned) { return owned.get_vector(key, metric); });
    if (!found) {
      // The key `b"ab"` is reported as "(len=2): 0x6162"; hexadecimal keeps the message readable
      // for arbitrary bytes.
      const std::string message = fmt::format("Vector not found for key (len={}): 0x{}", key.size(), lower_hex(key));
      PyErr_SetString(PyExc_KeyError, message.c_str());
      error::throw_current();
    }
    return vector::vec_to_ndarray(std::move(*found), zero_copy).release().ptr();
  });
}

// Fetches the vectors in one engine call under a single hold of the transaction lock, then builds
// the list with the interpreter lock held.
PyObject* transaction_get_vectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"keys", "metric", "zero_copy_return", nullptr};
    PyObject* keys_arg = nullptr;
    PyObject* metric_arg = nullptr;
    PyObject* zero_copy_arg = nullptr;
    parse(args, kwargs, "OO|O:get_vectors", keywords, {&keys_arg, &metric_arg, &zero_copy_arg});
    const std::vector<std::string> keys = keys_argument(keys_arg, "keys");
    const quivel_core::Metric metric = metric_argument(metric_arg);
    const bool zero_copy = record::argument_or(zero_copy_arg, "zero_copy_return", true);
    vector::require_numpy();
    std::vector<std::optional<std::vector<float>>> found =
        on_vectors(txn, [&](OwnedEmbeddedTransaction& owned) { return owned.get_vectors(keys, metric); });
    // The slots start out null. If making an array throws midway, the list is dropped partly
    // filled, which its deallocation allows.
    nb::object list = error::checked(PyList_New(static_cast<Py_ssize_t>(found.size())));
    for (std::size_t i = 0; i < found.size(); ++i) {
      nb::object item = found[i] ? vector::vec_to_ndarray(std::move(*found[i]), zero_copy) : nb::none();
      // PyList_SET_ITEM takes over the reference, hence the release.
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return list.release().ptr();
  });
}

PyObject* transaction_upsert_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"key", "metadata", "vector", "metric", nullptr};
    PyObject* key_arg = nullptr;
    PyObject* metadata_arg = nullptr;
    PyObject* vector_arg = nullptr;
    PyObject* metric_arg = nullptr;
    parse(args, kwargs, "OOOO:upsert_vector", keywords, {&key_arg, &metadata_arg, &vector_arg, &metric_arg});
    const std::string key = key_argument(key_arg);
    const quivel_core::Metric metric = metric_argument(metric_arg);
    vector::require_numpy();
    // None is stored as an empty string, and search_similar leaves empty metadata unset in its
    // results, so the two cannot be told apart afterwards.
    const std::string metadata = metadata_arg == Py_None ? std::string() : byte_string(metadata_arg, "metadata");
    // Declared outside the engine call so that the array's buffer is taken and released with the
    // interpreter lock held, and stays held while the engine reads the span without that lock.
    const vector::VectorArgument vector(vector_arg);
    on_vectors(txn, [&](OwnedEmbeddedTransaction& owned) {
      return owned.upsert_vector(key, metadata, vector.view(), metric);
    });
    return Py_NewRef(Py_None);
  });
}

// Runs the search and, if vectors are wanted, a second engine call for the hits' keys, then joins
// the two results by position.
PyObject* transaction_search_similar(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_transaction(self, [&](PyTransaction& txn) {
    static const char* const keywords[] = {"query",          "metric",           "k", "filter_keys",
                                           "return_vectors", "zero_copy_return", nullptr};
    PyObject* query_arg = nullptr;
    PyObject* metric_arg = nullptr;
    PyObject* k_arg = nullptr;
    PyObject* filter_arg = nullptr;
    PyObject* return_vectors_arg = nullptr;
    PyObject* zero_copy_arg = nullptr;
    parse(args, kwargs, "OOO|OOO:search_similar", keywords,
          {&query_arg, &metric_arg, &k_arg, &filter_arg, &return_vectors_arg, &zero_copy_arg});
    const quivel_core::Metric metric = metric_argument(metric_arg);
    const std::uint64_t k = record::from_py<std::uint64_t>(k_arg, "argument 'k'");
    std::optional<std::vector<std::string>> filter;
    // Omitted and None both mean no filter, while an empty sequence reaches the engine as a filter
    // with no keys.
    if (filter_arg != nullptr && filter_arg != Py_None) filter = keys_argument(filter_arg, "filter_keys");
    const bool return_vectors = record::argument_or(return_vectors_arg, "return_vectors", false);
    const bool zero_copy = record::argument_or(zero_copy_arg, "zero_copy_return", true);
    vector::require_numpy();
    std::vector<quivel_embedded::SearchResult> hits;
    {
      // The inner block releases the query array as soon as the search is done, before the vectors
      // are fetched.
      const vector::VectorArgument query(query_arg);
      hits = on_vectors(txn, [&](OwnedEmbeddedTransaction& owned) {
        std::optional<std::span<const std::string>> keys;
        if (filter) keys = std::span<const std::string>(*filter);
        return owned.search_similar(query.view(), metric, static_cast<std::size_t>(k), keys);
      });
    }
    // Another thread may change the store between the two calls; a hit
    // whose vector is gone by then fails the whole search.
    std::vector<std::optional<std::vector<float>>> vectors;
    if (return_vectors && !hits.empty()) {
      std::vector<std::string> hit_keys;
      hit_keys.reserve(hits.size());
      for (const auto& hit : hits) hit_keys.push_back(hit.key);
      // Passes the transaction's gate a second time, so a commit or rollback on another thread
      // after the search makes this raise "transaction is closed".
      vectors = on_vectors(txn, [&](OwnedEmbeddedTransaction& owned) { return owned.get_vectors(hit_keys, metric); });
      // The loop below pairs hits[i] with vectors[i], so a differing count would give wrong pairs
      // or read past the end.
      if (vectors.size() != hits.size()) error::internal_fault("get_vectors returned another count than asked");
    }
    nb::object list = error::checked(PyList_New(static_cast<Py_ssize_t>(hits.size())));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      types::SearchResultValue value;
      value.key.assign(hits[i].key.begin(), hits[i].key.end());
      value.score = hits[i].score;
      if (!hits[i].metadata.empty()) value.metadata = record::Bytes(hits[i].metadata.begin(), hits[i].metadata.end());
      // `vectors` can be indexed here because it was filled whenever there were hits; without hits
      // the loop does not run.
      if (return_vectors) {
        if (!vectors[i]) throw error::to_py_err("internal error: missing vector for a search result key");
        value.vector = vector::vec_to_ndarray(std::move(*vectors[i]), zero_copy);
      } else {
        value.vector = nb::none();
      }
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), types::new_search_result(std::move(value)));
    }
    return list.release().ptr();
  });
}

}  // namespace quivel_py
