/*
 * Pins the error texts that SQL execution shows to users, and how an executor error turns into the
 * unified SqlError. The per-kind tests are tables whose row order is part of the check: row i must
 * hold alternative i of the variant, and the table must be as long as the variant. Errors nest, so
 * an expected text is built from the outside in, each wrapper putting its prefix before the text
 * of what it carries. The last test takes the further step through SqlError::from, where some
 * prefixes are dropped and a code, a kind and a position are added.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "sql/types/executor_error.h"
#include "sql/types/planner_error.h"
#include "sql/types/storage_error.h"
#include "sql/unified_error.h"

namespace quivel_sql {
namespace {

using E = ExecutorError;
using CV = ConstraintViolation;
using EV = EvaluationError;
using VE = VectorError;
using K = SqlError::Kind;

// One row of the table: an error and its full text. The kind number is not stored, because the
// row's place in the table stands for it.
struct TextCase {
  ExecutorError error;
  std::string text;
};

// The row number is the kind number: the order is what SqlError and the
// bindings rely on.
TEST(ExecutorErrorTextTest, EveryKindRendersInOrder) {
  // Rows may not be sorted or grouped: a new kind needs its row at the place its alternative has
  // in the variant. Kinds 0 and 9 both speak of a transaction conflict, but the first wraps a core
  // error and so carries a prefix, while the second is the executor's own.
  const std::vector<TextCase> cases = {
      {E::Core{quivel_core::Error::TxnConflict{}}, "hnsw error: transaction conflict"},
      {E::TableNotFound{"t"}, "table not found: t"},
      {E::TableAlreadyExists{"t"}, "table already exists: t"},
      {E::IndexNotFound{"i"}, "index not found: i"},
      {E::IndexAlreadyExists{"i"}, "index already exists: i"},
      {E::ColumnNotFound{"c"}, "column not found: c"},
      {E::ConstraintViolation{CV::Check{"x > 0"}}, "constraint violation: CHECK constraint violated: x > 0"},
      {E::Evaluation{EV::DivisionByZero{}}, "evaluation error: division by zero"},
      {E::UnsupportedOperation{"cache_size is out of range"}, "unsupported operation: cache_size is out of range"},
      {E::TransactionConflict{}, "transaction conflict"},
      {E::ReadOnlyTransaction{"INSERT"}, "read-only transaction: cannot execute INSERT"},
      {E::Storage{StorageError::CorruptedData{"bad row"}}, "storage error: corrupted data: bad row"},
      {E::ColumnRequired{"id"}, "column required: id"},
      {E::InvalidIndexName{"__uq_x", "reserved prefix"}, "invalid index name: __uq_x - reserved prefix"},
      {E::InvalidOperation{"sequence", "truncated"}, "invalid operation: sequence - truncated"},
      {E::ResourceExhausted{"too many rows"}, "resource exhausted: too many rows"},
      {E::FileNotFound{"/tmp/a.csv"}, "file not found: /tmp/a.csv"},
      {E::PathValidationFailed{"../a.csv", "outside the base directory"},
       "path validation failed for '../a.csv': outside the base directory"},
      {E::UnsupportedFormat{"COPY FORMAT json"}, "unsupported format: COPY FORMAT json"},
      {E::SchemaMismatch{3, 2, "short row"}, "schema mismatch: expected 3 columns, got 2 - short row"},
      {E::InvalidStorageType{"Heap"}, "invalid storage type: Heap"},
      {E::InvalidCompression{"gzip"}, "invalid compression: gzip"},
      {E::InvalidRowGroupSize{"12"}, "invalid row_group_size: 12"},
      {E::InvalidRowIdMode{"auto"}, "invalid rowid_mode: auto"},
      {E::UnknownTableOption{"Colour"}, "unknown table option: Colour"},
      {E::DuplicateOption{"STORAGE"}, "duplicate option: STORAGE"},
      {E::Vector{VE::ZeroNormVector{}}, "vector error: zero-norm vector cannot be used for cosine similarity"},
      {E::BulkLoad{"line 4"}, "bulk load error: line 4"},
      {E::Columnar{"row group full"}, "columnar engine error: row group full"},
      {E::Planner{PlannerError::TableNotFound{"t", {3, 7}}},
       "planner error: error[QUIVEL-C001]: table 't' not found at line 3, column 7"},
  };
  // Ties the table to the variant: a new alternative without a row stops the test here. With the
  // index check below, this proves that each kind occurs exactly once, since a repeated row would
  // sit at a place that isn't its index.
  ASSERT_EQ(cases.size(), std::variant_size_v<E::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    // Checked apart from the text, because two alternatives that trade places in the variant would
    // still render the same words while their numbers change.
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

// A core error of any kind keeps the "hnsw error: " prefix.
TEST(ExecutorErrorTextTest, CoreErrorOfAnyKindShowsTheHnswPrefix) {
  // Goes through the core() factory instead of building E::Core directly, so the factory's result
  // is held to the same prefix as the variant's own alternative.
  EXPECT_EQ(ExecutorError::core(quivel_core::Error::InvalidFormat{"short"}).message(),
            "hnsw error: invalid format: short");
}

// A violation on its own, with the text it has before the executor wraps it.
struct ViolationCase {
  ConstraintViolation violation;
  std::string text;
};

TEST(ExecutorErrorTextTest, ConstraintViolationKinds) {
  // Column lists print in brackets with each name quoted, and the key value prints as an optional:
  // PrimaryKey without a value ends in None, Unique with x@y ends in Some("x@y"). The index name,
  // the CHECK text and the foreign key text are printed bare.
  const std::vector<ViolationCase> cases = {
      {CV::NotNull{"name"}, "NOT NULL constraint violated on column: name"},
      {CV::PrimaryKey{{"a", "b"}, std::nullopt},
       R"(PRIMARY KEY constraint violated on columns: ["a", "b"], value: None)"},
      {CV::Unique{"uq_t_email", {"email"}, "x@y"},
       R"(UNIQUE constraint violated on index: uq_t_email, columns: ["email"], value: Some("x@y"))"},
      {CV::Check{"chk_positive"}, "CHECK constraint violated: chk_positive"},
      {CV::ForeignKey{"orders(customer_id)"}, "FOREIGN KEY constraint violated: orders(customer_id)"},
  };
  // Same pairing as for the executor kinds: the length must match the variant and each row must
  // sit at its alternative's index.
  ASSERT_EQ(cases.size(), std::variant_size_v<CV::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].violation.index(), i);
    EXPECT_EQ(cases[i].violation.message(), cases[i].text);
  }
}

// Names and values are escaped, so a quote or a line break inside them
// cannot be mistaken for the list's own punctuation.
TEST(ExecutorErrorTextTest, KeyNamesAndValuesAreEscaped) {
  // The literal on this line is ordinary C++, the expected text a raw string. So the name holds
  // one quote and is expected with a backslash before it, one backslash is expected as two, and
  // the line break is expected as a backslash and the letter n, which keeps the message on one
  // line.
  const ConstraintViolation pk = CV::PrimaryKey{{"we\"ird", "back\\slash"}, "line\nbreak"};
  EXPECT_EQ(pk.message(),
            R"(PRIMARY KEY constraint violated on columns: ["we\"ird", "back\\slash"], value: Some("line\nbreak"))");
  // The edge of both parts: no columns give [], and a value that is present but empty gives
  // Some(""), which must stay distinct from the None of a missing value. The first field is free
  // text, so ON CONFLICT may stand where an index name would.
  const ConstraintViolation empty = CV::Unique{"ON CONFLICT", {}, ""};
  EXPECT_EQ(empty.message(), R"(UNIQUE constraint violated on index: ON CONFLICT, columns: [], value: Some(""))");
}

// The constraint text wrapped in the executor's own kind, as a failed
// INSERT reports it.
TEST(ExecutorErrorTextTest, ViolationInsideTheExecutorKind) {
  // Uses the constraint() factory. The outer prefix is joined to the violation's text without
  // escaping it a second time: the quotes around a, b and 7 come out as they were.
  EXPECT_EQ(ExecutorError::constraint(CV::PrimaryKey{{"a", "b"}, "7"}).message(),
            R"(constraint violation: PRIMARY KEY constraint violated on columns: ["a", "b"], value: Some("7"))");
  // The evaluation() factory follows the same pattern, with its own prefix before the inner text.
  EXPECT_EQ(ExecutorError::evaluation(EV::InvalidColumnReference{3}).message(),
            "evaluation error: invalid column reference: index 3");
}

// A core error, and the number and text of the executor error it must map to.
struct MemoryErrorCase {
  quivel_core::Error core;
  std::size_t kind;  // of the ExecutorError
  std::string text;
};

// Only the tracker's refusal becomes a resource error, counted in bytes
// asked for, then the limit; every other core error keeps its own case, so
// the unified conversion still tells a conflict from an I/O failure.
TEST(ExecutorErrorTextTest, CoreMemoryErrorsMapByCase) {
  // The fields of MemoryLimitExceeded are the limit and then the request, the reverse of the order
  // in the text: {4096, 5000} reads as 5000 bytes (limit 4096). Kind 15 is ResourceExhausted and
  // kind 0 is Core in the first table, so moving alternatives there changes these numbers too. The
  // limit of 0 is printed as a plain number. The last row takes its inner text from the core error
  // itself, so it pins the prefix and not the core wording.
  const std::vector<MemoryErrorCase> cases = {
      {quivel_core::Error::MemoryLimitExceeded{4096, 5000}, 15,
       "resource exhausted: query memory limit exceeded: 5000 bytes (limit 4096)"},
      {quivel_core::Error::MemoryLimitExceeded{0, 1}, 15,
       "resource exhausted: query memory limit exceeded: 1 bytes (limit 0)"},
      {quivel_core::Error::TxnConflict{}, 0, "hnsw error: transaction conflict"},
      {quivel_core::Error::SpillFailed{"sort spill: disk full"}, 0, "hnsw error: spill failed: sort spill: disk full"},
      {quivel_core::Error::SearchResponseTooLarge{10, 20}, 0,
       "hnsw error: " + quivel_core::Error(quivel_core::Error::SearchResponseTooLarge{10, 20}).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ExecutorError e = map_core_memory_error(c.core);
    EXPECT_EQ(e.index(), c.kind);
    EXPECT_EQ(e.message(), c.text);
    // Null for the ResourceExhausted rows, which keep no core error to compare. A row that should
    // be Core but isn't can't slip past this branch, because its kind has already been checked
    // above.
    if (const auto* core = e.get_if<ExecutorError::Core>()) {
      EXPECT_EQ(core->error.index(), c.core.index());
    }
  }
  // Follows one mapped error to the end of the chain: the conflict is still a Core error after
  // mapping, so the unified conversion can give it the code for a conflict instead of a general
  // execution code.
  EXPECT_EQ(SqlError::from(map_core_memory_error(quivel_core::Error::TxnConflict{})).code(), "QUIVEL-S001");
}

// An evaluation error with its bare text, without the prefix the executor puts before it.
struct EvaluationCase {
  EvaluationError error;
  std::string text;
};

TEST(ExecutorErrorTextTest, EvaluationErrorKinds) {
  // A vector error nested here keeps its own "vector error: " prefix, as it does directly under
  // the executor. Wrapped once more by the executor, it therefore shows two prefixes, which the
  // unified table below expects for VE::TypeMismatch.
  const std::vector<EvaluationCase> cases = {
      {EV::DivisionByZero{}, "division by zero"},
      {EV::IntegerOverflow{}, "integer overflow"},
      {EV::TypeMismatch{"Boolean", "Integer"}, "type mismatch: expected Boolean, got Integer"},
      {EV::CannotCast{"Text", "INTEGER", "invalid digit"}, "cannot cast Text to INTEGER: invalid digit"},
      {EV::InvalidColumnReference{7}, "invalid column reference: index 7"},
      {EV::UnsupportedExpression{"Exists"}, "unsupported expression: Exists"},
      {EV::UnsupportedFunction{"ifnull: invalid arguments"}, "unsupported function: ifnull: invalid arguments"},
      {EV::InvalidRegex{"(", "unclosed group"}, "invalid regular expression '(': unclosed group"},
      {EV::InvalidArgument{"JSON_TYPE", "JSON path must begin with '$'"},
       "invalid argument for JSON_TYPE: JSON path must begin with '$'"},
      {EV::Vector{VE::DimensionMismatch{3, 4}},
       "vector error: dimension mismatch: column has 3 dimensions, query has 4"},
  };
  // Guards the numbering of the evaluation kinds, which is separate from the executor's:
  // DivisionByZero is 0 here, while the Evaluation kind that carries it is 7.
  ASSERT_EQ(cases.size(), std::variant_size_v<EV::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

// A vector error with its innermost text, which the evaluation and executor wrappers both build
// on.
struct VectorCase {
  VectorError error;
  std::string text;
};

TEST(ExecutorErrorTextTest, VectorErrorKinds) {
  // ArgumentCountMismatch carries just the count received; the expected 3 is fixed wording.
  // TypeMismatch has no fields at all, unlike the evaluation error of the same name, which prints
  // the two types it is given.
  const std::vector<VectorCase> cases = {
      {VE::ArgumentCountMismatch{2}, "argument count mismatch: expected 3, got 2"},
      {VE::TypeMismatch{}, "type mismatch: first argument must be VECTOR column"},
      {VE::InvalidVectorLiteral{"empty vector literal not allowed"},
       "invalid vector literal: empty vector literal not allowed"},
      {VE::InvalidMetric{"Null", "third argument must be string"},
       "invalid metric 'Null': third argument must be string"},
      {VE::DimensionMismatch{3, 4}, "dimension mismatch: column has 3 dimensions, query has 4"},
      {VE::ZeroNormVector{}, "zero-norm vector cannot be used for cosine similarity"},
  };
  // A vector kind added without a row stops the test before the loop.
  ASSERT_EQ(cases.size(), std::variant_size_v<VE::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

// An executor error and each part of the SqlError it must become.
struct UnifiedCase {
  ExecutorError error;
  K kind;
  std::string code;
  std::string message;
  // An empty position means that none is known, and the display text then has no "at line" ending.
  SourcePosition pos;
  // The code in brackets, then the message; Storage rows also have "storage error: " between the
  // two, which is absent from the message field.
  std::string display;
};

TEST(ExecutorErrorTextUnifiedTest, ConvertsEachKindToItsCode) {
  // Two errors about the same missing table show what the source adds: the planner's has position
  // 3, 7 and the executor's has none, yet code and message agree. Evaluation errors split by case:
  // CannotCast has code E004 and loses the "evaluation error: " prefix, while DivisionByZero falls
  // to E999 and keeps it.
  const std::vector<UnifiedCase> cases = {
      // Carried errors convert as themselves, without the executor's prefix.
      {E::Core{quivel_core::Error::TxnConflict{}}, K::Storage, "QUIVEL-S001", "transaction conflict", {},
       "error[QUIVEL-S001]: storage error: transaction conflict"},
      {E::Core{quivel_core::Error::KeyNotFound{}}, K::Storage, "QUIVEL-S999", "key not found", {},
       "error[QUIVEL-S999]: storage error: key not found"},
      {E::Storage{StorageError::ReadOnly{}}, K::Storage, "QUIVEL-S003", "transaction is read-only", {},
       "error[QUIVEL-S003]: storage error: transaction is read-only"},
      {E::Storage{StorageError::Kv{quivel_core::Error::TxnClosed{}}}, K::Storage, "QUIVEL-S002",
       "transaction is closed", {}, "error[QUIVEL-S002]: storage error: transaction is closed"},
      {E::Storage{StorageError::CorruptedData{"bad row"}}, K::Storage, "QUIVEL-S999", "corrupted data: bad row", {},
       "error[QUIVEL-S999]: storage error: corrupted data: bad row"},
      {E::Planner{PlannerError::TableNotFound{"t", {3, 7}}}, K::Catalog, "QUIVEL-C001", "table 't' not found", {3, 7},
       "error[QUIVEL-C001]: table 't' not found at line 3, column 7"},
      {E::Planner{PlannerError::InvalidPragma{"p", "bad"}}, K::Plan, "QUIVEL-F002", "invalid PRAGMA 'p': bad", {},
       "error[QUIVEL-F002]: invalid PRAGMA 'p': bad"},
      // The executor's own catalog failures never carry a position.
      {E::TableNotFound{"t"}, K::Catalog, "QUIVEL-C001", "table 't' not found", {},
       "error[QUIVEL-C001]: table 't' not found"},
      {E::TableAlreadyExists{"t"}, K::Catalog, "QUIVEL-C002", "table 't' already exists", {},
       "error[QUIVEL-C002]: table 't' already exists"},
      {E::ColumnNotFound{"c"}, K::Catalog, "QUIVEL-C003", "column 'c' not found", {},
       "error[QUIVEL-C003]: column 'c' not found"},
      {E::IndexAlreadyExists{"i"}, K::Catalog, "QUIVEL-C005", "index 'i' already exists", {},
       "error[QUIVEL-C005]: index 'i' already exists"},
      {E::IndexNotFound{"i"}, K::Catalog, "QUIVEL-C006", "index 'i' not found", {},
       "error[QUIVEL-C006]: index 'i' not found"},
      {E::TransactionConflict{}, K::Execution, "QUIVEL-E001", "transaction conflict", {},
       "error[QUIVEL-E001]: transaction conflict"},
      {E::ReadOnlyTransaction{"UPDATE"}, K::Execution, "QUIVEL-E002", "read-only transaction: cannot execute UPDATE",
       {}, "error[QUIVEL-E002]: read-only transaction: cannot execute UPDATE"},
      {E::ResourceExhausted{"too many rows"}, K::Execution, "QUIVEL-E003", "resource exhausted: too many rows", {},
       "error[QUIVEL-E003]: resource exhausted: too many rows"},
      {E::Evaluation{EV::CannotCast{"Text", "INTEGER", "invalid digit"}}, K::Execution, "QUIVEL-E004",
       "cannot cast Text to INTEGER: invalid digit", {},
       "error[QUIVEL-E004]: cannot cast Text to INTEGER: invalid digit"},
      // Everything else is E999 with the executor's full text.
      {E::Evaluation{EV::DivisionByZero{}}, K::Execution, "QUIVEL-E999", "evaluation error: division by zero", {},
       "error[QUIVEL-E999]: evaluation error: division by zero"},
      {E::Evaluation{EV::Vector{VE::TypeMismatch{}}}, K::Execution, "QUIVEL-E999",
       "evaluation error: vector error: type mismatch: first argument must be VECTOR column", {},
       "error[QUIVEL-E999]: evaluation error: vector error: type mismatch: first argument must be VECTOR column"},
      {E::InvalidOperation{"CREATE SEQUENCE", "INCREMENT must not be zero"}, K::Execution, "QUIVEL-E999",
       "invalid operation: CREATE SEQUENCE - INCREMENT must not be zero", {},
       "error[QUIVEL-E999]: invalid operation: CREATE SEQUENCE - INCREMENT must not be zero"},
      {E::ConstraintViolation{CV::NotNull{"id"}}, K::Execution, "QUIVEL-E999",
       "constraint violation: NOT NULL constraint violated on column: id", {},
       "error[QUIVEL-E999]: constraint violation: NOT NULL constraint violated on column: id"},
      {E::ColumnRequired{"id"}, K::Execution, "QUIVEL-E999", "column required: id", {},
       "error[QUIVEL-E999]: column required: id"},
      {E::DuplicateOption{"storage"}, K::Execution, "QUIVEL-E999", "duplicate option: storage", {},
       "error[QUIVEL-E999]: duplicate option: storage"},
  };
  // Rows are independent here and their order has no meaning. One executor kind may take several
  // rows, as Evaluation does, because the code can depend on the error carried inside; that is why
  // no length or index is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // Converted once, and each accessor is then read from the same object, so the parts and the
    // assembled display text must agree with one another.
    const SqlError unified = SqlError::from(c.error);
    EXPECT_EQ(unified.kind(), c.kind);
    EXPECT_EQ(unified.code(), c.code);
    EXPECT_EQ(unified.message(), c.message);
    EXPECT_EQ(unified.position(), c.pos);
    EXPECT_EQ(unified.display(), c.display);
  }
}

}  // namespace
}  // namespace quivel_sql
