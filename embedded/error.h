#pragma once

// quivel_embedded::Error: the one error of the embedded database. Every
// fallible call of this layer returns it. It carries the storage core's
// error, a past-read-point error, the unified SQL error and the DataFrame
// layer's error as they are, and names the failures of sessions, prepared
// statements and the process-wide catalog store itself. The Python binding
// codes an exception by its kind, so the order of the kinds is part of the
// contract.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/expected_util.h"
#include "core/variant_error.h"
#include "sql/ast/statement.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

// The state of a SQL session: no transaction, a usable one, or one that only
// a rollback (to a savepoint) can continue.
enum class SqlSessionState : std::uint8_t { Idle = 0, Active = 1, Failed = 2 };

// "Idle", "Active", "Failed": the names error messages use.
std::string_view debug_name(SqlSessionState state);
// "ReadUncommitted", "ReadCommitted", "RepeatableRead", "Serializable".
std::string_view debug_name(quivel_sql::ast::TransactionIsolationLevel level);

// The cases of Error, which its VariantError base holds.
struct ErrorCases {
  struct Core { quivel_core::Error error; };
  struct ReadAt { quivel_core::ReadAtError error; };
  struct Sql { quivel_sql::SqlError error; };
  // The DataFrame layer's failure, by its own message.
  struct DataFrame { std::string message; };
  struct TransactionCompleted {};
  struct TransactionFailed {};
  struct InvalidTransition { std::string statement; SqlSessionState state; };
  struct SessionRequiresOneStatement {};
  struct PostCommitReadRequiresQuery {};
  struct PreparedRequiresOneStatement {};
  struct PreparedFinalized {};
  struct PreparedIndexOutOfRange { std::uint64_t index; std::uint64_t count; };
  struct PreparedParameterUnbound { std::uint64_t index; };
  struct UnsupportedPreparedValue {};
  struct UnsupportedIsolationLevel { quivel_sql::ast::TransactionIsolationLevel level; };
  struct CharacteristicsLocked {};
  struct SavepointNotFound { std::string name; };
  struct CatalogNotFound { std::string catalog; };
  struct CatalogAlreadyExists { std::string catalog; };
  struct CatalogNotEmpty { std::string catalog; };
  struct NamespaceNotFound { std::string catalog; std::string name_space; };
  struct NamespaceAlreadyExists { std::string catalog; std::string name_space; };
  struct NamespaceNotEmpty { std::string catalog; std::string name_space; };
  struct TableNotFound { std::string table; };
  struct TableAlreadyExists { std::string table; };
  struct IndexNotFound { std::string index; };
  struct CannotDeleteDefault { std::string object; };
  struct ManagedTableRequiresSchema {};
  struct ExternalTableRequiresStorageRoot {};
  struct ReadOnlyTransaction {};
  struct InvalidTransactionId { std::string id; };
  struct NotInMemoryColumnarMode {};
  struct UnsupportedDataSourceFormat { std::string format; };
  struct CatalogLockPoisoned {};
  struct ClusterStateLockPoisoned {};

  using Variant =
      std::variant<Core, ReadAt, Sql, DataFrame, TransactionCompleted, TransactionFailed, InvalidTransition,
                   SessionRequiresOneStatement, PostCommitReadRequiresQuery, PreparedRequiresOneStatement,
                   PreparedFinalized, PreparedIndexOutOfRange, PreparedParameterUnbound, UnsupportedPreparedValue,
                   UnsupportedIsolationLevel, CharacteristicsLocked, SavepointNotFound, CatalogNotFound,
                   CatalogAlreadyExists, CatalogNotEmpty, NamespaceNotFound, NamespaceAlreadyExists,
                   NamespaceNotEmpty, TableNotFound, TableAlreadyExists, IndexNotFound, CannotDeleteDefault,
                   ManagedTableRequiresSchema, ExternalTableRequiresStorageRoot, ReadOnlyTransaction,
                   InvalidTransactionId, NotInMemoryColumnarMode, UnsupportedDataSourceFormat, CatalogLockPoisoned,
                   ClusterStateLockPoisoned>;
};

// index() gives the kind's position, 0 to 34.
class Error : public quivel_core::VariantError<ErrorCases, std::uint32_t> {
 public:
  using VariantError::VariantError;
  Error(quivel_core::Error e) : VariantError(Core{std::move(e)}) {}          // NOLINT: wrapping converts
  Error(quivel_core::ReadAtError e) : VariantError(ReadAt{std::move(e)}) {}  // NOLINT
  Error(quivel_sql::SqlError e) : VariantError(Sql{std::move(e)}) {}         // NOLINT

  // The wrapped errors, when this is one.
  const quivel_core::Error* core() const;
  const quivel_sql::SqlError* sql() const;

  // The display text; a wrapped error shows its own, a core one after "core error: ".
  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A storage core result as this layer's: its value as it is, its error
// wrapped as Error::Core.
template <class T>
Result<T> lift(quivel_core::Result<T> r) {
  return quivel_core::transform_error(std::move(r), [](quivel_core::Error e) { return Error(std::move(e)); });
}

}  // namespace quivel_embedded
