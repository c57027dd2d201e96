/*
 * Turns each layer's error type into a SqlError, which pairs a kind and a stable code with a
 * finished message. The from overloads form a chain: an executor or catalog error that merely
 * carries a lower layer's error passes it to the overload for that error, so the innermost failure
 * picks the kind and code. What no specific case claims ends in a code numbered 999, except for
 * planner and parser errors, whose cases are matched exhaustively. The constructor settles which
 * kinds may hold a position, and display relies on that when it builds the printed line.
 */
#include "sql/unified_error.h"

#include <fmt/format.h>

#include <ostream>

namespace quivel_sql {

using quivel_core::Overloaded;

namespace {

}  // namespace

// The code is copied into a string member, so the view passed in has to live only for the duration
// of the call.
SqlError::SqlError(Kind kind, std::string_view code, std::string message, SourcePosition pos)
    : kind_(kind), code_(code), message_(std::move(message)), pos_(pos) {
  // Clearing the position here, whatever the caller passed, keeps the rule in one place for every
  // conversion.
  if (kind_ == Kind::Execution || kind_ == Kind::Storage) pos_ = {};
}

// The code comes from the planner error itself; only the kind and the wording are chosen here. The
// visitor has no catch-all lambda, so a case added to PlannerError does not compile until it gets
// a message.
SqlError SqlError::from(PlannerError e) {
  using E = PlannerError;
  using K = SqlError::Kind;
  const std::string_view code = e.code();
  // An error without a position gets the same default value the constructor uses for an omitted
  // one.
  const SourcePosition pos = e.position().value_or(SourcePosition{});
  // Two builders share the code and position and differ in kind: names of tables, columns and
  // indexes that are missing, taken or ambiguous become Catalog errors, the rest Plan errors.
  auto plan = [&](std::string message) { return SqlError(K::Plan, code, std::move(message), pos); };
  auto catalog = [&](std::string message) { return SqlError(K::Catalog, code, std::move(message), pos); };
  return std::visit(
      Overloaded{
          [&](const E::InvalidPragma& x) { return plan(fmt::format("invalid PRAGMA '{}': {}", x.name, x.reason)); },
          [&](const E::TableNotFound& x) { return catalog(fmt::format("table '{}' not found", x.table)); },
          [&](const E::TableAlreadyExists& x) { return catalog(fmt::format("table '{}' already exists", x.table)); },
          [&](const E::ColumnNotFound& x) {
            return catalog(fmt::format("column '{}' not found in table '{}'", x.column_name, x.table));
          },
          [&](const E::AmbiguousColumn& x) {
            return catalog(
                fmt::format("ambiguous column '{}' found in tables: {}", x.column_name, quoted_name_list(x.tables)));
          },
          [&](const E::IndexAlreadyExists& x) { return catalog(fmt::format("index '{}' already exists", x.index)); },
          [&](const E::IndexNotFound& x) { return catalog(fmt::format("index '{}' not found", x.index)); },
          [&](const E::TableFunctionNotFound& x) {
            // Unlike a missing table or index, a missing table function counts as a Plan error.
            return plan(fmt::format("table function '{}' does not exist", x.name));
          },
          [&](const E::TypeMismatch& x) {
            return plan(fmt::format("type mismatch: expected {}, found {}", x.expected, x.found));
          },
          [&](const E::InvalidOperator& x) {
            return plan(fmt::format("invalid operator '{}' for type '{}'", x.op, x.type_name));
          },
          [&](const E::NullConstraintViolation& x) {
            return plan(fmt::format("null constraint violation for column '{}'", x.column_name));
          },
          [&](const E::VectorDimensionMismatch& x) {
            return plan(fmt::format("vector dimension mismatch: expected {}, found {}", x.expected, x.found));
          },
          [&](const E::InvalidMetric& x) {
            // The valid names are spelled out in the text and repeat what parse_metric accepts, so
            // a new metric has to be added here too.
            return plan(fmt::format("invalid metric '{}' (valid: cosine, l2, inner)", x.metric));
          },
          [&](const E::ColumnValueCountMismatch& x) {
            return plan(fmt::format("column count ({}) does not match value count ({})", x.columns, x.values));
          },
          [&](const E::InvalidExpression& x) { return plan(x.message); },
          [&](const E::SetOperationColumnCountMismatch& x) {
            return plan(fmt::format("set operation column count mismatch: left {}, right {}", x.left, x.right));
          },
          [&](const E::CteColumnCountMismatch& x) {
            return plan(fmt::format(
                "common table expression '{}' declares {} column names but its query returns {} columns", x.name,
                x.declared, x.actual));
          },
          [&](const E::DuplicateCteColumn& x) {
            return plan(fmt::format("common table expression '{}' declares column '{}' more than once", x.name,
                                    x.column_name));
          },
          [&](const E::ValuesRowWidthMismatch& x) {
            // Row 1 sets the width the other rows are held to: row 2 with one value after a first
            // row of two reads "VALUES row 2 has 1 columns but row 1 has 2".
            return plan(fmt::format("VALUES row {} has {} columns but row 1 has {}", x.row, x.found, x.expected));
          },
          [&](const E::AliasColumnCountMismatch& x) {
            return plan(fmt::format("relation alias '{}' declares {} column names but the relation has {} columns",
                                    x.alias, x.declared, x.actual));
          },
          [&](const E::RowFieldCountMismatch& x) {
            return plan(fmt::format("row value has {} fields but its comparison operand has {}", x.left, x.right));
          },
          [&](const E::DistinctOnOrderByMismatch&) {
            return plan("SELECT DISTINCT ON expressions must match initial ORDER BY expressions");
          },
          [&](const E::LateralJoinType& x) {
            return plan(fmt::format("{} JOIN cannot have a LATERAL right side", x.join_type));
          },
          [&](const E::UnsupportedFeature& x) {
            return plan(fmt::format("feature '{}' is not supported (expected in {})", x.feature, x.expected_in));
          },
      },
      e.variant());
}

// Here the codes are literals beside each message, so reordering the cases of ParserError leaves
// them unchanged. As with planner errors, an unhandled case stops the build.
SqlError SqlError::from(ParserError e) {
  using E = ParserError;
  auto parse = [](std::string_view code, std::string message, std::uint64_t line, std::uint64_t column) {
    return SqlError(Kind::Parse, code, std::move(message), SourcePosition{line, column});
  };
  return std::visit(
      Overloaded{
          [&](E::UnexpectedToken& x) {
            return parse("QUIVEL-P001", fmt::format("unexpected token: expected {}, found {}", x.expected, x.found),
                         x.line, x.column);
          },
          [&](E::ExpectedFound& x) {
            return parse("QUIVEL-P002", fmt::format("expected {} but found {}", x.expected, x.found), x.line,
                         x.column);
          },
          [&](E::UnterminatedString& x) {
            return parse("QUIVEL-P003", "unterminated string literal", x.line, x.column);
          },
          [&](E::InvalidNumber& x) {
            return parse("QUIVEL-P004", fmt::format("invalid number literal '{}'", x.text), x.line, x.column);
          },
          [&](E::InvalidVector& x) { return parse("QUIVEL-P005", "invalid vector literal", x.line, x.column); },
          [&](E::RecursionLimitExceeded& x) {
            return parse("QUIVEL-P006", fmt::format("recursion limit exceeded (depth: {})", x.depth), 0, 0);
          },
          [&](E::InternalParserDefect& x) {
            return parse("QUIVEL-P007",
                         fmt::format("internal parser defect (this is a parser bug, not invalid SQL): {}", x.message),
                         0, 0);
          },
      },
      e.variant());
}

// An error holds one case at a time, so at most one of the tests replaces the fallback code. The
// message is the error's own in every case.
SqlError SqlError::from(quivel_core::Error e) {
  using quivel_core::Error;
  std::string_view code = "QUIVEL-S999";
  if (e.is<Error::TxnConflict>()) code = "QUIVEL-S001";
  if (e.is<Error::TxnClosed>()) code = "QUIVEL-S002";
  if (e.is<Error::TxnReadOnly>()) code = "QUIVEL-S003";
  return SqlError(Kind::Storage, code, e.message());
}

// The three transaction cases get the same codes as their counterparts in quivel_core::Error, so a
// caller sees one code whichever type reported the failure.
SqlError SqlError::from(StorageError e) {
  if (e.is<StorageError::TransactionConflict>()) return SqlError(Kind::Storage, "QUIVEL-S001", "transaction conflict");
  if (e.is<StorageError::TransactionClosed>()) return SqlError(Kind::Storage, "QUIVEL-S002", "transaction is closed");
  if (e.is<StorageError::ReadOnly>()) return SqlError(Kind::Storage, "QUIVEL-S003", "transaction is read-only");
  // Unwrapped before the fallback, since the carried error would otherwise lose its specific code
  // to QUIVEL-S999.
  if (const auto* kv = e.get_if<StorageError::Kv>()) return from(kv->error);
  return SqlError(Kind::Storage, "QUIVEL-S999", e.message());
}

SqlError SqlError::from(catalog::CatalogError e) {
  // The result then also has the carried error's kind rather than Catalog, and no "catalog
  // persistence error" prefix.
  if (const auto* kv = e.get_if<catalog::CatalogError::Kv>()) return from(kv->error);
  return SqlError(Kind::Catalog, "QUIVEL-C999", fmt::format("catalog persistence error: {}", e.message()));
}

SqlError SqlError::from(ExecutorError e) {
  using E = ExecutorError;
  auto catalog = [](std::string_view code, std::string message) {
    return SqlError(Kind::Catalog, code, std::move(message));
  };
  auto execution = [](std::string_view code, std::string message) {
    return SqlError(Kind::Execution, code, std::move(message));
  };
  // e is this function's own copy, so the carried error can be moved out; each branch returns at
  // once and e is not read again. A planner error passed on this way keeps its position, which the
  // catalog cases below do not have.
  if (auto* x = std::get_if<E::Core>(&e.variant())) return from(std::move(x->error));
  if (auto* x = std::get_if<E::Storage>(&e.variant())) return from(std::move(x->error));
  if (auto* x = std::get_if<E::Planner>(&e.variant())) return from(std::move(x->error));
  if (auto* x = e.get_if<E::TableNotFound>()) {
    return catalog("QUIVEL-C001", fmt::format("table '{}' not found", x->name));
  }
  if (auto* x = e.get_if<E::TableAlreadyExists>()) {
    return catalog("QUIVEL-C002", fmt::format("table '{}' already exists", x->name));
  }
  if (auto* x = e.get_if<E::ColumnNotFound>()) {
    return catalog("QUIVEL-C003", fmt::format("column '{}' not found", x->name));
  }
  if (auto* x = e.get_if<E::IndexAlreadyExists>()) {
    return catalog("QUIVEL-C005", fmt::format("index '{}' already exists", x->name));
  }
  if (auto* x = e.get_if<E::IndexNotFound>()) {
    return catalog("QUIVEL-C006", fmt::format("index '{}' not found", x->name));
  }
  // A conflict the executor reports itself is an Execution error with this code, while one carried
  // in a storage error stays QUIVEL-S001. Code that recognises conflicts by their code has to know
  // both.
  if (e.is<E::TransactionConflict>()) return execution("QUIVEL-E001", "transaction conflict");
  if (auto* x = e.get_if<E::ReadOnlyTransaction>()) {
    return execution("QUIVEL-E002", fmt::format("read-only transaction: cannot execute {}", x->statement));
  }
  if (auto* x = e.get_if<E::ResourceExhausted>()) {
    return execution("QUIVEL-E003", fmt::format("resource exhausted: {}", x->text));
  }
  // Only a failed cast has its own code. Any other evaluation error, such as a carried
  // VectorError, falls out of this block to QUIVEL-E999 below.
  if (auto* x = e.get_if<E::Evaluation>()) {
    if (auto* cast = x->error.get_if<EvaluationError::CannotCast>()) {
      return execution("QUIVEL-E004", fmt::format("cannot cast {} to {}: {}", cast->from, cast->to, cast->reason));
    }
  }
  return execution("QUIVEL-E999", e.message());
}

std::string SqlError::display() const {
  switch (kind_) {
    case Kind::Execution:
      return fmt::format("error[{}]: {}", code_, message_);
    case Kind::Storage:
      // The prefix exists only in the displayed text; message() returns the storage failure
      // without it.
      return fmt::format("error[{}]: storage error: {}", code_, message_);
    default:
      if (pos_.line != 0 || pos_.column != 0) {
        return fmt::format("error[{}]: {} at line {}, column {}", code_, message_, pos_.line, pos_.column);
      }
      return fmt::format("error[{}]: {}", code_, message_);
  }
}

std::ostream& operator<<(std::ostream& os, const SqlError& e) { return os << e.display(); }

}  // namespace quivel_sql
