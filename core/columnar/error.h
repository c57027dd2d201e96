#pragma once

// ColumnarError: the one error of the columnar storage (codecs, segment
// formats, segment records and their bridges). Every codec failure is its
// InvalidFormat kind with a fixed message. The storage core carries it
// inside Error::Columnar, where it renders with its own text; the in-memory
// store's flush raises its Io kind for the companion file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/variant_error.h"

namespace quivel_core::columnar {

// The cases of ColumnarError, which its VariantError base holds.
struct ColumnarErrorCases {
  struct ChecksumMismatch {};
  struct UnsupportedFormatVersion { std::uint16_t found; std::uint16_t expected; };
  struct RequiresV08ChunkedLayout {};
  struct UnsupportedCompression { std::string name; };
  struct MemoryLimitExceeded { std::size_t limit; std::size_t requested; };
  struct InvalidFormat { std::string reason; };
  struct NotFound {};
  struct TransactionConflict {};
  struct RowGroupTooLarge { std::uint64_t size; std::uint64_t max; };
  struct NotInMemoryMode {};
  struct TableNotFound { std::string name; };
  struct CorruptedSegment { std::string reason; };
  struct Encoding { std::string reason; };
  struct Io { IoError error; };

  // The order is the kind's number (0 to 13).
  using Variant = std::variant<ChecksumMismatch, UnsupportedFormatVersion, RequiresV08ChunkedLayout,
                               UnsupportedCompression, MemoryLimitExceeded, InvalidFormat, NotFound,
                               TransactionConflict, RowGroupTooLarge, NotInMemoryMode, TableNotFound,
                               CorruptedSegment, Encoding, Io>;
};

class ColumnarError final : public NestedError, public VariantError<ColumnarErrorCases, std::uint32_t> {
 public:
  using VariantError::VariantError;

  // A storage-core failure met by the columnar storage: the kinds with a
  // counterpart keep their payload, every other becomes Encoding with the
  // core error's text.
  static ColumnarError from(Error e);

  std::string message() const override;

  friend bool operator==(const ColumnarError& a, const ColumnarError& b) {
    return a.index() == b.index() && a.message() == b.message();
  }
};

std::ostream& operator<<(std::ostream& os, const ColumnarError& e);

template <class T>
using ColumnarResult = std::expected<T, ColumnarError>;

// The failed result of a malformed chunk or record: InvalidFormat with
// `reason`.
inline std::unexpected<ColumnarError> invalid_format(std::string reason) {
  return std::unexpected<ColumnarError>(ColumnarError::InvalidFormat{std::move(reason)});
}

// The storage-core error that carries `e`.
Error columnar_error(ColumnarError e);

}  // namespace quivel_core::columnar

namespace quivel_core {

// The in-memory store's flush names these from the storage core itself.
using columnar::ColumnarError;
using columnar::columnar_error;

}  // namespace quivel_core
