#pragma once

// StorageError: the error of the SQL storage layer (row codec, key
// encoding, transaction bridge, table and index storage). It adds the
// SQL-level failures to the storage-core error, which it wraps otherwise.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/expected_util.h"
#include "core/variant_error.h"

namespace quivel_sql {

// The cases of StorageError, which its VariantError base holds.
struct StorageErrorCases {
  struct PrimaryKeyViolation { std::uint32_t table_id; std::uint64_t row_id; };
  struct UniqueViolation { std::uint32_t index_id; };
  struct NullViolation { std::string column; };
  struct CorruptedData { std::string reason; };
  struct TypeMismatch { std::string expected; std::string got; };
  struct RowNotFound { std::uint32_t table_id; std::uint64_t row_id; };
  struct TransactionConflict {};
  struct ReadOnly {};
  struct TransactionClosed {};
  struct InvalidKeyFormat {};
  struct Kv { quivel_core::Error error; };

  using Variant = std::variant<PrimaryKeyViolation, UniqueViolation, NullViolation, CorruptedData, TypeMismatch,
                               RowNotFound, TransactionConflict, ReadOnly, TransactionClosed, InvalidKeyFormat, Kv>;
};

class StorageError : public quivel_core::VariantError<StorageErrorCases> {
 public:
  using VariantError::VariantError;

  // The three transaction cases keep only the case; everything else is wrapped.
  static StorageError from(quivel_core::Error e);

  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const StorageError& e);

template <class T>
using StorageResult = std::expected<T, StorageError>;

// A store result with its error converted at the boundary.
template <class T>
StorageResult<T> from_kv(quivel_core::Result<T> r) {
  return quivel_core::transform_error(std::move(r), StorageError::from);
}

}  // namespace quivel_sql
