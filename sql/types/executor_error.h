#pragma once

// The executor's errors. Evaluation, the statement handlers and the
// constraint checks all fail with an ExecutorError; callers outside the SQL
// engine see it only through SqlError, which converts it by case, so the
// order of the cases is part of the contract. Every case renders with one
// fixed template, nested errors with their own text.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/expected_util.h"
#include "core/variant_error.h"
#include "sql/types/vector.h"
#include "sql/types/planner_error.h"
#include "sql/types/storage_error.h"

namespace quivel_sql {

using vector_ops::VectorError;

// The cases of ConstraintViolation, which its VariantError base holds.
struct ConstraintViolationCases {
  struct NotNull { std::string column; };
  struct PrimaryKey { std::vector<std::string> columns; std::optional<std::string> value; };
  struct Unique { std::string index; std::vector<std::string> columns; std::optional<std::string> value; };
  struct Check { std::string text; };
  struct ForeignKey { std::string text; };

  using Variant = std::variant<NotNull, PrimaryKey, Unique, Check, ForeignKey>;
};

// A violated table constraint. Key values are carried as their display text
// because the violation outlives the row it was found in.
class ConstraintViolation : public quivel_core::VariantError<ConstraintViolationCases> {
 public:
  using VariantError::VariantError;

  using VariantError::variant;
  Variant& variant() { return mutable_variant(); }

  // Column lists read ["a", "b"]; the value reads Some("...") or None.
  std::string message() const;
};

// The cases of EvaluationError, which its VariantError base holds.
struct EvaluationErrorCases {
  struct DivisionByZero {};
  struct IntegerOverflow {};
  struct TypeMismatch { std::string expected; std::string got; };
  struct CannotCast { std::string from; std::string to; std::string reason; };
  struct InvalidColumnReference { std::size_t index; };
  struct UnsupportedExpression { std::string text; };
  struct UnsupportedFunction { std::string name; };
  struct InvalidRegex { std::string pattern; std::string reason; };
  struct InvalidArgument { std::string function; std::string reason; };
  struct Vector { VectorError error; };

  using Variant = std::variant<DivisionByZero, IntegerOverflow, TypeMismatch, CannotCast, InvalidColumnReference,
                               UnsupportedExpression, UnsupportedFunction, InvalidRegex, InvalidArgument, Vector>;
};

// A failure while computing one expression's value; it aborts the whole
// evaluation.
class EvaluationError : public quivel_core::VariantError<EvaluationErrorCases> {
 public:
  using VariantError::VariantError;

  using VariantError::variant;
  Variant& variant() { return mutable_variant(); }

  std::string message() const;
};

// The cases of ExecutorError, which its VariantError base holds.
struct ExecutorErrorCases {
  // Any storage-core error; it displays as "hnsw error: {}" whatever it is,
  // because the vector index was its first producer.
  struct Core { quivel_core::Error error; };
  struct TableNotFound { std::string name; };
  struct TableAlreadyExists { std::string name; };
  struct IndexNotFound { std::string name; };
  struct IndexAlreadyExists { std::string name; };
  struct ColumnNotFound { std::string name; };
  struct ConstraintViolation { ::quivel_sql::ConstraintViolation violation; };
  struct Evaluation { EvaluationError error; };
  struct UnsupportedOperation { std::string text; };
  struct TransactionConflict {};
  struct ReadOnlyTransaction { std::string statement; };
  struct Storage { StorageError error; };
  struct ColumnRequired { std::string name; };
  struct InvalidIndexName { std::string name; std::string reason; };
  struct InvalidOperation { std::string operation; std::string reason; };
  struct ResourceExhausted { std::string text; };
  struct FileNotFound { std::string path; };
  struct PathValidationFailed { std::string path; std::string reason; };
  struct UnsupportedFormat { std::string text; };
  struct SchemaMismatch { std::size_t expected; std::size_t actual; std::string reason; };
  struct InvalidStorageType { std::string text; };
  struct InvalidCompression { std::string text; };
  struct InvalidRowGroupSize { std::string text; };
  struct InvalidRowIdMode { std::string text; };
  struct UnknownTableOption { std::string text; };
  struct DuplicateOption { std::string text; };
  struct Vector { VectorError error; };
  struct BulkLoad { std::string text; };
  struct Columnar { std::string text; };
  struct Planner { PlannerError error; };

  using Variant =
      std::variant<Core, TableNotFound, TableAlreadyExists, IndexNotFound, IndexAlreadyExists, ColumnNotFound,
                   ConstraintViolation, Evaluation, UnsupportedOperation, TransactionConflict, ReadOnlyTransaction,
                   Storage, ColumnRequired, InvalidIndexName, InvalidOperation, ResourceExhausted, FileNotFound,
                   PathValidationFailed, UnsupportedFormat, SchemaMismatch, InvalidStorageType, InvalidCompression,
                   InvalidRowGroupSize, InvalidRowIdMode, UnknownTableOption, DuplicateOption, Vector, BulkLoad,
                   Columnar, Planner>;
};

// index() gives the kind number, 0 to 29.
class ExecutorError : public quivel_core::VariantError<ExecutorErrorCases> {
 public:
  using VariantError::VariantError;

  // Shorthands for the nested cases, so that callers can write
  // `return std::unexpected(ExecutorError::evaluation(EvaluationError::DivisionByZero{}));`.
  static ExecutorError core(quivel_core::Error e) { return Core{std::move(e)}; }
  static ExecutorError storage(StorageError e) { return Storage{std::move(e)}; }
  static ExecutorError planner(PlannerError e) { return Planner{std::move(e)}; }
  static ExecutorError evaluation(EvaluationError e) { return Evaluation{std::move(e)}; }
  static ExecutorError constraint(::quivel_sql::ConstraintViolation v) { return ConstraintViolation{std::move(v)}; }
  static ExecutorError invalid_operation(std::string operation, std::string reason) {
    return InvalidOperation{std::move(operation), std::move(reason)};
  }

  using VariantError::variant;
  Variant& variant() { return mutable_variant(); }

  std::string message() const;
};

// The failure of an operator's memory tracker as the query sees it: a
// refused allocation becomes ResourceExhausted with the bytes asked for and
// the limit; any other core error is carried unchanged.
ExecutorError map_core_memory_error(quivel_core::Error error);

std::ostream& operator<<(std::ostream& os, const ConstraintViolation& e);
std::ostream& operator<<(std::ostream& os, const EvaluationError& e);
std::ostream& operator<<(std::ostream& os, const ExecutorError& e);

template <class T>
using ExecutorResult = std::expected<T, ExecutorError>;

}  // namespace quivel_sql

namespace quivel_sql {

// A storage-core result with its error carried as ExecutorError::Core.
template <class T>
ExecutorResult<T> from_core(quivel_core::Result<T> r) {
  return quivel_core::transform_error(std::move(r), ExecutorError::core);
}

}  // namespace quivel_sql
