#pragma once

// SqlError: the one form in which a SQL failure leaves the SQL engine, with
// a stable code ("QUIVEL-" and a family letter and three digits), a message
// and, for errors that point into the SQL text, a line and column.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sql/catalog/error.h"
#include "sql/types/executor_error.h"
#include "sql/parser/error.h"
#include "sql/types/planner_error.h"
#include "sql/types/storage_error.h"

namespace quivel_sql {

class SqlError {
 public:
  enum class Kind : std::uint8_t { Parse = 0, Plan = 1, Execution = 2, Storage = 3, Catalog = 4 };

  SqlError(Kind kind, std::string_view code, std::string message, SourcePosition pos = {});

  static SqlError from(PlannerError e);
  // QUIVEL-P001 to QUIVEL-P007, in the order of the cases; the position is
  // kept where the case has one.
  static SqlError from(ParserError e);
  static SqlError from(quivel_core::Error e);
  static SqlError from(StorageError e);
  // A storage failure inside keeps its storage code; the other cases are
  // QUIVEL-C999 "catalog persistence error: {}".
  static SqlError from(catalog::CatalogError e);
  // Carried core, storage and planner errors convert as themselves; the
  // table, column and index cases become catalog errors without a position;
  // a cast failure is QUIVEL-E004 and the rest of the executor's failures
  // QUIVEL-E001 to E003 or QUIVEL-E999 with the executor's own text.
  static SqlError from(ExecutorError e);

  Kind kind() const { return kind_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // Kept by Parse, Plan and Catalog; Execution and Storage have none.
  SourcePosition position() const { return pos_; }

  // "error[{code}]: {message}", with " at line {}, column {}" when a position
  // is known and "storage error: " before a storage failure's message.
  std::string display() const;

 private:
  Kind kind_;
  std::string code_;
  std::string message_;
  SourcePosition pos_;
};

std::ostream& operator<<(std::ostream& os, const SqlError& e);

template <class T>
using SqlResult = std::expected<T, SqlError>;

}  // namespace quivel_sql
