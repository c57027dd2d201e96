/*
 * Converts storage-core errors into SQL storage errors and words each case for display. from_kv
 * applies from() to a failed store result, so the core failures picked out there can be told apart
 * by case, while the remaining ones arrive as Kv.
 */
#include "sql/types/storage_error.h"

#include <fmt/format.h>

#include <ostream>

namespace quivel_sql {

using quivel_core::Overloaded;

StorageError StorageError::from(quivel_core::Error e) {
  using quivel_core::Error;
  if (e.is<Error::TxnClosed>()) return TransactionClosed{};
  if (e.is<Error::TxnReadOnly>()) return ReadOnly{};
  if (e.is<Error::TxnConflict>()) return TransactionConflict{};
  // Kept whole, so message() can append the core error's own text after "kv error: ". The move
  // comes last because the tests above still read e.
  return Kv{std::move(e)};
}

std::string StorageError::message() const {
  using E = StorageError;
  // The fixed texts declare std::string as their return type, since std::visit needs one type from
  // all handlers and a bare literal would give const char*.
  return std::visit(
      Overloaded{
          [](const E::PrimaryKeyViolation& e) {
            return fmt::format("primary key violation: table_id={}, row_id={}", e.table_id, e.row_id);
          },
          [](const E::UniqueViolation& e) { return fmt::format("unique constraint violation: index_id={}", e.index_id); },
          [](const E::NullViolation& e) { return fmt::format("null constraint violation: column={}", e.column); },
          [](const E::CorruptedData& e) { return fmt::format("corrupted data: {}", e.reason); },
          [](const E::TypeMismatch& e) { return fmt::format("type mismatch: expected {}, got {}", e.expected, e.got); },
          [](const E::RowNotFound& e) {
            return fmt::format("row not found: table_id={}, row_id={}", e.table_id, e.row_id);
          },
          [](const E::TransactionConflict&) -> std::string { return "transaction conflict"; },
          [](const E::ReadOnly&) -> std::string { return "transaction is read-only"; },
          [](const E::TransactionClosed&) -> std::string { return "transaction closed"; },
          [](const E::InvalidKeyFormat&) -> std::string { return "invalid key format"; },
          [](const E::Kv& e) { return fmt::format("kv error: {}", e.error.message()); },
      },
      variant());
}

std::ostream& operator<<(std::ostream& os, const StorageError& e) { return os << e.message(); }

}  // namespace quivel_sql
