#pragma once

// StorageError: the error of the SQL storage layer (row codec, key
// encoding, transaction bridge, table and index storage). It adds the
// SQL-level failures to the storage-core error, which it wraps otherwise.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>

#include "core/error.h"
#include "core/variant_util.h"

namespace quivel_sql {

class StorageError {
 public:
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

  template <quivel_core::AlternativeOf<Variant> V>
  StorageError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a case value

  // The three transaction cases keep only the case; everything else is wrapped.
  static StorageError from(quivel_core::Error e);

  std::size_t index() const { return v_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  std::string message() const;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const StorageError& e);

template <class T>
using StorageResult = std::expected<T, StorageError>;

// A store result with its error converted at the boundary.
template <class T>
StorageResult<T> from_kv(quivel_core::Result<T> r) {
  if (!r) return std::unexpected(StorageError::from(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quivel_sql
