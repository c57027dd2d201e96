#include "sql/types/executor_error.h"

#include <fmt/format.h>

#include <ostream>

#include "core/text_format.h"

namespace quivel_sql {

using quivel_core::Overloaded;

namespace {

// Some("...") or None: the key value of a violated key, when it is known.
std::string optional_value_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  quivel_core::append_debug_quoted(*value, out);
  return out + ")";
}

}  // namespace

std::string ConstraintViolation::message() const {
  return std::visit(
      Overloaded{
          [](const NotNull& v) { return fmt::format("NOT NULL constraint violated on column: {}", v.column); },
          [](const PrimaryKey& v) {
            return fmt::format("PRIMARY KEY constraint violated on columns: {}, value: {}",
                               quoted_name_list(v.columns), optional_value_text(v.value));
          },
          [](const Unique& v) {
            return fmt::format("UNIQUE constraint violated on index: {}, columns: {}, value: {}", v.index,
                               quoted_name_list(v.columns), optional_value_text(v.value));
          },
          [](const Check& v) { return fmt::format("CHECK constraint violated: {}", v.text); },
          [](const ForeignKey& v) { return fmt::format("FOREIGN KEY constraint violated: {}", v.text); },
      },
      variant());
}

std::string EvaluationError::message() const {
  return std::visit(
      Overloaded{
          [](const DivisionByZero&) { return std::string("division by zero"); },
          [](const IntegerOverflow&) { return std::string("integer overflow"); },
          [](const TypeMismatch& e) { return fmt::format("type mismatch: expected {}, got {}", e.expected, e.got); },
          [](const CannotCast& e) { return fmt::format("cannot cast {} to {}: {}", e.from, e.to, e.reason); },
          [](const InvalidColumnReference& e) { return fmt::format("invalid column reference: index {}", e.index); },
          [](const UnsupportedExpression& e) { return fmt::format("unsupported expression: {}", e.text); },
          [](const UnsupportedFunction& e) { return fmt::format("unsupported function: {}", e.name); },
          [](const InvalidRegex& e) { return fmt::format("invalid regular expression '{}': {}", e.pattern, e.reason); },
          [](const InvalidArgument& e) { return fmt::format("invalid argument for {}: {}", e.function, e.reason); },
          [](const Vector& e) { return fmt::format("vector error: {}", e.error.message()); },
      },
      variant());
}

std::string ExecutorError::message() const {
  using CV = ExecutorError::ConstraintViolation;
  return std::visit(
      Overloaded{
          [](const Core& e) { return fmt::format("hnsw error: {}", e.error.message()); },
          [](const TableNotFound& e) { return fmt::format("table not found: {}", e.name); },
          [](const TableAlreadyExists& e) { return fmt::format("table already exists: {}", e.name); },
          [](const IndexNotFound& e) { return fmt::format("index not found: {}", e.name); },
          [](const IndexAlreadyExists& e) { return fmt::format("index already exists: {}", e.name); },
          [](const ColumnNotFound& e) { return fmt::format("column not found: {}", e.name); },
          [](const CV& e) { return fmt::format("constraint violation: {}", e.violation.message()); },
          [](const Evaluation& e) { return fmt::format("evaluation error: {}", e.error.message()); },
          [](const UnsupportedOperation& e) { return fmt::format("unsupported operation: {}", e.text); },
          [](const TransactionConflict&) { return std::string("transaction conflict"); },
          [](const ReadOnlyTransaction& e) {
            return fmt::format("read-only transaction: cannot execute {}", e.statement);
          },
          [](const Storage& e) { return fmt::format("storage error: {}", e.error.message()); },
          [](const ColumnRequired& e) { return fmt::format("column required: {}", e.name); },
          [](const InvalidIndexName& e) { return fmt::format("invalid index name: {} - {}", e.name, e.reason); },
          [](const InvalidOperation& e) { return fmt::format("invalid operation: {} - {}", e.operation, e.reason); },
          [](const ResourceExhausted& e) { return fmt::format("resource exhausted: {}", e.text); },
          [](const FileNotFound& e) { return fmt::format("file not found: {}", e.path); },
          [](const PathValidationFailed& e) {
            return fmt::format("path validation failed for '{}': {}", e.path, e.reason);
          },
          [](const UnsupportedFormat& e) { return fmt::format("unsupported format: {}", e.text); },
          [](const SchemaMismatch& e) {
            return fmt::format("schema mismatch: expected {} columns, got {} - {}", e.expected, e.actual, e.reason);
          },
          [](const InvalidStorageType& e) { return fmt::format("invalid storage type: {}", e.text); },
          [](const InvalidCompression& e) { return fmt::format("invalid compression: {}", e.text); },
          [](const InvalidRowGroupSize& e) { return fmt::format("invalid row_group_size: {}", e.text); },
          [](const InvalidRowIdMode& e) { return fmt::format("invalid rowid_mode: {}", e.text); },
          [](const UnknownTableOption& e) { return fmt::format("unknown table option: {}", e.text); },
          [](const DuplicateOption& e) { return fmt::format("duplicate option: {}", e.text); },
          [](const Vector& e) { return fmt::format("vector error: {}", e.error.message()); },
          [](const BulkLoad& e) { return fmt::format("bulk load error: {}", e.text); },
          [](const Columnar& e) { return fmt::format("columnar engine error: {}", e.text); },
          [](const Planner& e) { return fmt::format("planner error: {}", e.error.message()); },
      },
      variant());
}

ExecutorError map_core_memory_error(quivel_core::Error error) {
  if (const auto* e = error.get_if<quivel_core::Error::MemoryLimitExceeded>()) {
    return ExecutorError::ResourceExhausted{
        fmt::format("query memory limit exceeded: {} bytes (limit {})", e->requested, e->limit)};
  }
  return ExecutorError::core(std::move(error));
}

std::ostream& operator<<(std::ostream& os, const ConstraintViolation& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const EvaluationError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const ExecutorError& e) { return os << e.message(); }

}  // namespace quivel_sql
