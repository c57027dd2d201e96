/*
 * Turns an embedded-layer error into text and gives typed access to the errors it wraps. An Error
 * holds one alternative of a variant: message() picks the wording for whichever is held, and
 * core() and sql() hand out the wrapped error when it is of their kind. The debug_name overloads
 * supply the state and isolation-level words that message() puts into its sentences. Nothing here
 * changes an Error or keeps state between calls.
 */
#include "embedded/error.h"

#include <fmt/format.h>

#include <ostream>

namespace quivel_embedded {

std::string_view debug_name(SqlSessionState state) {
  switch (state) {
    case SqlSessionState::Idle: return "Idle";
    case SqlSessionState::Active: return "Active";
    case SqlSessionState::Failed: return "Failed";
  }
  // Reached when the value matches none of the cases, as a cast integer might; without it control
  // would run off the end of a function that must return a value.
  return "Unknown";
}

std::string_view debug_name(quivel_sql::ast::TransactionIsolationLevel level) {
  const auto& names = quivel_sql::ast::EnumInfo<quivel_sql::ast::TransactionIsolationLevel>::names;
  // The level's number is its position in the name table, so the table's order has to follow the
  // enumerator values. The unsigned cast turns a negative number into a huge one, so the single
  // upper bound check below covers both ends.
  const auto i = static_cast<std::size_t>(level);
  return i < names.size() ? names[i] : std::string_view("Unknown");
}

// Null unless the held alternative is Core; a ReadAt carries an error too but is not looked into
// here. The pointer leads into this Error, so it must not outlive it or be used after another
// value is assigned to it.
const quivel_core::Error* Error::core() const {
  const auto* c = get_if<Core>();
  return c ? &c->error : nullptr;
}

// The SQL counterpart of core(), with the same null result and the same limit on the pointer's
// lifetime.
const quivel_sql::SqlError* Error::sql() const {
  const auto* s = get_if<Sql>();
  return s ? &s->error : nullptr;
}

std::string Error::message() const {
  using E = Error;
  // There is no catch-all handler, so a new alternative needs its own lambda here. std::visit
  // wants one return type from all of them, which is why those returning a bare literal spell out
  // std::string: deduction would give const char* instead.
  return std::visit(
      quivel_core::Overloaded{
          [](const E::Core& e) { return fmt::format("core error: {}", e.error.message()); },
          [](const E::ReadAt& e) { return e.error.message(); },
          [](const E::Sql& e) { return e.error.display(); },
          [](const E::DataFrame& e) { return e.message; },
          [](const E::TransactionCompleted&) -> std::string { return "transaction is completed"; },
          [](const E::TransactionFailed&) -> std::string { return "transaction is failed and must be rolled back"; },
          [](const E::InvalidTransition& e) {
            // A COMMIT refused in the Idle state reads "invalid SQL transaction transition: COMMIT
            // while Idle".
            return fmt::format("invalid SQL transaction transition: {} while {}", e.statement, debug_name(e.state));
          },
          [](const E::SessionRequiresOneStatement&) -> std::string {
            return "SQL session execution requires exactly one statement";
          },
          [](const E::PostCommitReadRequiresQuery&) -> std::string {
            return "post-commit read step requires a query statement";
          },
          [](const E::PreparedRequiresOneStatement&) -> std::string {
            return "prepared statement requires exactly one SQL statement";
          },
          [](const E::PreparedFinalized&) -> std::string { return "prepared statement is finalized"; },
          [](const E::PreparedIndexOutOfRange& e) {
            // Positions count from 1 and the upper end is included: index 4 of 3 parameters reads
            // "index 4 is outside 1..=3".
            return fmt::format("prepared parameter index {} is outside 1..={}", e.index, e.count);
          },
          [](const E::PreparedParameterUnbound& e) { return fmt::format("prepared parameter ?{} is unbound", e.index); },
          [](const E::UnsupportedPreparedValue&) -> std::string { return "unsupported prepared parameter value type"; },
          [](const E::UnsupportedIsolationLevel& e) {
            // The type of e.level selects the isolation-level overload of debug_name, so a level
            // beyond the name table prints as Unknown.
            return fmt::format("unsupported SQL transaction isolation level: {}", debug_name(e.level));
          },
          [](const E::CharacteristicsLocked&) -> std::string {
            return "SQL transaction characteristics are already locked";
          },
          [](const E::SavepointNotFound& e) { return fmt::format("savepoint not found: {}", e.name); },
          [](const E::CatalogNotFound& e) { return fmt::format("カタログが見つかりません: {}", e.catalog); },
          [](const E::CatalogAlreadyExists& e) { return fmt::format("カタログは既に存在します: {}", e.catalog); },
          [](const E::CatalogNotEmpty& e) { return fmt::format("カタログが空ではありません: {}", e.catalog); },
          [](const E::NamespaceNotFound& e) {
            // Both names go in unquoted with a dot between them, so catalog main and namespace
            // sales show as main.sales.
            return fmt::format("ネームスペースが見つかりません: {}.{}", e.catalog, e.name_space);
          },
          [](const E::NamespaceAlreadyExists& e) {
            return fmt::format("ネームスペースは既に存在します: {}.{}", e.catalog, e.name_space);
          },
          [](const E::NamespaceNotEmpty& e) {
            return fmt::format("ネームスペースが空ではありません: {}.{}", e.catalog, e.name_space);
          },
          [](const E::TableNotFound& e) { return fmt::format("table not found: {}", e.table); },
          [](const E::TableAlreadyExists& e) { return fmt::format("テーブルは既に存在します: {}", e.table); },
          [](const E::IndexNotFound& e) { return fmt::format("インデックスが見つかりません: {}", e.index); },
          [](const E::CannotDeleteDefault& e) {
            return fmt::format("default オブジェクトは削除できません: {}", e.object);
          },
          [](const E::ManagedTableRequiresSchema&) -> std::string { return "managed テーブルにはスキーマが必要です"; },
          [](const E::ExternalTableRequiresStorageRoot&) -> std::string {
            return "external テーブルには storage_root が必要です";
          },
          [](const E::ReadOnlyTransaction&) -> std::string { return "トランザクションは読み取り専用です"; },
          [](const E::InvalidTransactionId& e) { return fmt::format("invalid transaction id: {}", e.id); },
          [](const E::NotInMemoryColumnarMode&) -> std::string { return "not in in-memory columnar mode"; },
          [](const E::UnsupportedDataSourceFormat& e) {
            return fmt::format("unsupported data source format: {}", e.format);
          },
          [](const E::CatalogLockPoisoned&) -> std::string { return "catalog lock poisoned"; },
          [](const E::ClusterStateLockPoisoned&) -> std::string { return "cluster state lock poisoned"; },
      },
      variant());
}

// Goes through message(), so streamed text and the returned string stay the same.
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace quivel_embedded
