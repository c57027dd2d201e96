/*
 * Gathers the SQL statement forms into one variant, StatementKind, and pairs its value with a
 * source span. Beside the data stand description tables, and the deep copy, comparison and release
 * in statement.cpp walk the fields through the record tables instead of through code per kind, so
 * a changed field list has to reach its table too. requires_write picks kinds by type instead, and
 * a kind it does not name counts as a write.
 */
#pragma once

// The statement level of the syntax tree: the envelope, the 28 statement
// kinds, and the payloads that belong to no DDL or DML record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sql/ast/ddl.h"
#include "sql/ast/dml.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"

namespace quivel_sql::ast {

enum class ExplainFormat : std::uint8_t { Text, Json };
enum class TransactionIsolationLevel : std::uint8_t { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
enum class TransactionAccessMode : std::uint8_t { ReadOnly, ReadWrite };

// Names stand in enumerator order: Json has value 1 and sits at names[1]. A missing last name
// still compiles and leaves an empty string there.
template <> struct EnumInfo<ExplainFormat> {
  static constexpr std::array<std::string_view, 2> names = {"Text", "Json"};
};
template <> struct EnumInfo<TransactionIsolationLevel> {
  static constexpr std::array<std::string_view, 4> names = {"ReadUncommitted", "ReadCommitted", "RepeatableRead",
                                                            "Serializable"};
};
template <> struct EnumInfo<TransactionAccessMode> {
  static constexpr std::array<std::string_view, 2> names = {"ReadOnly", "ReadWrite"};
};

// An untagged integer or text.
using PragmaValue = std::variant<std::int64_t, std::string>;
void debug(DebugWriter& w, const PragmaValue& v);

// The variants of StatementKind that carry fields of their own; the others
// carry one DDL, query or DML record.
namespace statement_kind {
struct Explain {
  bool analyze = false;
  ExplainFormat format = ExplainFormat::Text;
  // Boxed because a Statement contains this struct through StatementKind and is still incomplete
  // here. requires_write follows the box without a null test, and only when analyze is set: over
  // an Insert, EXPLAIN ANALYZE gives true and plain EXPLAIN false.
  StatementBox statement;
  QUIVEL_AST_EQ(Explain)
};
// requires_write matches name byte for byte, so "describe" gives false but "DESCRIBE" gives true.
struct Pragma {
  std::string name;
  std::optional<PragmaValue> value;
  QUIVEL_AST_EQ(Pragma)
};
// An empty optional keeps a choice that was not stated apart from the explicit ones.
struct Begin {
  std::optional<TransactionIsolationLevel> isolation_level;
  std::optional<TransactionAccessMode> access_mode;
  QUIVEL_AST_EQ(Begin)
};
struct SetTransaction {
  std::optional<TransactionIsolationLevel> isolation_level;
  std::optional<TransactionAccessMode> access_mode;
  QUIVEL_AST_EQ(SetTransaction)
};
// Holds no deep node, so placeholder() in statement.cpp builds its temporary Statement from it.
struct Commit { QUIVEL_AST_EQ(Commit) };
struct Rollback { QUIVEL_AST_EQ(Rollback) };
struct Savepoint { std::string name; QUIVEL_AST_EQ(Savepoint) };
struct RollbackToSavepoint { std::string name; QUIVEL_AST_EQ(RollbackToSavepoint) };
struct ReleaseSavepoint { std::string name; QUIVEL_AST_EQ(ReleaseSavepoint) };
}  // namespace statement_kind

using StatementKind =
    std::variant<statement_kind::Explain, CreateTable, DropTable, CreateView, DropView, AlterTable, Truncate,
                 CreateIndex, DropIndex, CreateSequence, AlterSequence, DropSequence, CreateContinuousAggregate,
                 statement_kind::Pragma, statement_kind::Begin, statement_kind::SetTransaction,
                 statement_kind::Commit, statement_kind::Rollback, statement_kind::Savepoint,
                 statement_kind::RollbackToSavepoint, statement_kind::ReleaseSavepoint, Select, Values, Insert,
                 Update, Delete, Merge, CopyStatement>;

template <> struct VariantInfo<StatementKind> {
  static constexpr std::string_view name = "StatementKind";
  // Explain and the PRAGMA and transaction kinds carry their fields inline.
  static constexpr std::array<bool, 28> wraps_record = {
      false, true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  false,
      false, false, false, false, false, false, false, true,  true,  true,  true,  true,  true,  true};
  static constexpr std::array<std::string_view, 28> names = {
      "Explain", "CreateTable", "DropTable", "CreateView", "DropView", "AlterTable", "Truncate",
      "CreateIndex", "DropIndex", "CreateSequence", "AlterSequence", "DropSequence", "CreateContinuousAggregate",
      "Pragma", "Begin", "SetTransaction", "Commit", "Rollback", "Savepoint", "RollbackToSavepoint",
      "ReleaseSavepoint", "Select", "Values", "Insert", "Update", "Delete", "Merge", "Copy"};
};

// Whether running the statement may change stored data or catalog state,
// so that it needs a read-write transaction.
bool requires_write(const StatementKind& kind);

// Equality includes the span, so equal kinds at different positions compare unequal.
struct Statement {
  StatementKind kind;
  Span span;
  QUIVEL_AST_EQ(Statement)
};

// fill and same_level in statement.cpp handle kind and span by hand, so a further field must be
// added there as well as here.
template <> struct RecordInfo<Statement> {
  static constexpr std::string_view name = "Statement";
  static constexpr auto fields = std::tuple{required("kind", &Statement::kind), required("span", &Statement::span)};
};

// The alias T lets the arguments name members as &T::name. List fields in declaration order:
// shallow() in statement.cpp brace-initializes the record from this tuple, and a trailing field
// left out would be default-initialized in such a copy.
#define QUIVEL_STATEMENT_RECORD(Type, ...)                       \
  template <> struct RecordInfo<statement_kind::Type> {          \
    using T = statement_kind::Type;                              \
    static constexpr std::string_view name = #Type;              \
    static constexpr auto fields = std::tuple{__VA_ARGS__};      \
  }

QUIVEL_STATEMENT_RECORD(Explain, required("analyze", &T::analyze), required("format", &T::format),
                        required("statement", &T::statement));
QUIVEL_STATEMENT_RECORD(Pragma, required("name", &T::name), optional("value", &T::value));
QUIVEL_STATEMENT_RECORD(Begin, optional("isolation_level", &T::isolation_level),
                        optional("access_mode", &T::access_mode));
QUIVEL_STATEMENT_RECORD(SetTransaction, optional("isolation_level", &T::isolation_level),
                        optional("access_mode", &T::access_mode));
// No arguments give an empty tuple, so the field walks do nothing and two Commit values compare
// equal.
QUIVEL_STATEMENT_RECORD(Commit);
QUIVEL_STATEMENT_RECORD(Rollback);
QUIVEL_STATEMENT_RECORD(Savepoint, required("name", &T::name));
QUIVEL_STATEMENT_RECORD(RollbackToSavepoint, required("name", &T::name));
QUIVEL_STATEMENT_RECORD(ReleaseSavepoint, required("name", &T::name));

#undef QUIVEL_STATEMENT_RECORD

}  // namespace quivel_sql::ast

namespace quivel_sql {
using ast::Statement;
using ast::StatementKind;
}  // namespace quivel_sql
