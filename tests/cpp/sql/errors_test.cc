/*
 * Fixes the texts, codes, kinds and positions of SQL errors. Planner, storage and core errors each
 * render a message of their own, and SqlError::from turns them into one unified form whose
 * display() adds the code and, in some cases, a position or a "storage error: " prefix. The tables
 * pair an error with its expected strings, so the wording is part of what is tested. The unified
 * text often differs from the source error's text, which is why the planner cases state both.
 */
#include <gtest/gtest.h>

#include "sql/types/planner_error.h"
#include "sql/types/storage_error.h"
#include "sql/unified_error.h"

namespace quivel_sql {
namespace {

using P = PlannerError;
using K = SqlError::Kind;
// One position shared by the cases. Line and column differ, so swapping them would show in the
// text.
constexpr SourcePosition at{3, 7};

// display is compared with PlannerError::message(), while code, kind, message and pos are compared
// with the SqlError made from it. The unified message leaves out the code and the position,
// because SqlError keeps these as separate fields.
struct PlannerCase {
  PlannerError error;
  std::string display;  // the planner error's own text
  std::string code;
  K kind;
  std::string message;  // the unified message
  SourcePosition pos;
};

TEST(PlannerErrorTest, EveryCaseRendersAndUnifies) {
  // The order must follow the alternatives of PlannerError::Variant, since the loop compares
  // index() with the place in this list. Some cases break the usual pattern: InvalidPragma has no
  // code in its own text, QUIVEL-C007 is of kind Plan despite its C code, and the invalid
  // expression case loses its "invalid expression: " prefix when unified. Errors that carry no
  // position expect an empty one.
  const std::vector<PlannerCase> cases = {
      {P::InvalidPragma{"cache_size", "must be positive"}, "invalid PRAGMA 'cache_size': must be positive",
       "QUIVEL-F002", K::Plan, "invalid PRAGMA 'cache_size': must be positive", {}},
      {P::TableNotFound{"t", at}, "error[QUIVEL-C001]: table 't' not found at line 3, column 7", "QUIVEL-C001",
       K::Catalog, "table 't' not found", at},
      {P::TableAlreadyExists{"t"}, "error[QUIVEL-C002]: table 't' already exists", "QUIVEL-C002", K::Catalog,
       "table 't' already exists", {}},
      {P::column_not_found("c", "t", 1, 8), "error[QUIVEL-C003]: column 'c' not found in table 't' at line 1, column 8",
       "QUIVEL-C003", K::Catalog, "column 'c' not found in table 't'", {1, 8}},
      {P::AmbiguousColumn{"id", {"a", "b"}, at},
       "error[QUIVEL-C004]: ambiguous column 'id' found in tables: [\"a\", \"b\"] at line 3, column 7", "QUIVEL-C004",
       K::Catalog, "ambiguous column 'id' found in tables: [\"a\", \"b\"]", at},
      {P::IndexAlreadyExists{"i"}, "error[QUIVEL-C005]: index 'i' already exists", "QUIVEL-C005", K::Catalog,
       "index 'i' already exists", {}},
      {P::IndexNotFound{"i"}, "error[QUIVEL-C006]: index 'i' not found", "QUIVEL-C006", K::Catalog,
       "index 'i' not found", {}},
      {P::TableFunctionNotFound{"f", at}, "error[QUIVEL-C007]: table function 'f' does not exist at line 3, column 7",
       "QUIVEL-C007", K::Plan, "table function 'f' does not exist", at},
      {P::type_mismatch("INTEGER", "TEXT", 3, 7),
       "error[QUIVEL-T001]: type mismatch at line 3, column 7: expected INTEGER, found TEXT", "QUIVEL-T001", K::Plan,
       "type mismatch: expected INTEGER, found TEXT", at},
      {P::InvalidOperator{"+", "Text", at}, "error[QUIVEL-T002]: invalid operator '+' for type 'Text' at line 3, column 7",
       "QUIVEL-T002", K::Plan, "invalid operator '+' for type 'Text'", at},
      {P::NullConstraintViolation{"c", at},
       "error[QUIVEL-T003]: null constraint violation for column 'c' at line 3, column 7", "QUIVEL-T003", K::Plan,
       "null constraint violation for column 'c'", at},
      {P::VectorDimensionMismatch{3, 4, at},
       "error[QUIVEL-T004]: vector dimension mismatch at line 3, column 7: expected 3, found 4", "QUIVEL-T004", K::Plan,
       "vector dimension mismatch: expected 3, found 4", at},
      {P::InvalidMetric{"manhattan", at},
       "error[QUIVEL-T005]: invalid metric 'manhattan' at line 3, column 7. Valid options: cosine, l2, inner",
       "QUIVEL-T005", K::Plan, "invalid metric 'manhattan' (valid: cosine, l2, inner)", at},
      {P::ColumnValueCountMismatch{2, 3, at},
       "error[QUIVEL-T006]: column count (2) does not match value count (3) at line 3, column 7", "QUIVEL-T006",
       K::Plan, "column count (2) does not match value count (3)", at},
      {P::invalid_expression("MERGE UPDATE requires WHEN MATCHED and MERGE INSERT requires WHEN NOT MATCHED"),
       "error[QUIVEL-T007]: invalid expression: MERGE UPDATE requires WHEN MATCHED and MERGE INSERT requires WHEN NOT "
       "MATCHED",
       "QUIVEL-T007", K::Plan, "MERGE UPDATE requires WHEN MATCHED and MERGE INSERT requires WHEN NOT MATCHED", {}},
      {P::SetOperationColumnCountMismatch{1, 2, at},
       "error[QUIVEL-T008]: set operation column count mismatch: left 1, right 2 at line 3, column 7", "QUIVEL-T008",
       K::Plan, "set operation column count mismatch: left 1, right 2", at},
      {P::CteColumnCountMismatch{"w", 2, 3, at},
       "error[QUIVEL-T009]: common table expression 'w' declares 2 column names but its query returns 3 columns at "
       "line 3, column 7",
       "QUIVEL-T009", K::Plan, "common table expression 'w' declares 2 column names but its query returns 3 columns",
       at},
      {P::duplicate_cte_column("w", "x", 3, 7),
       "error[QUIVEL-T010]: common table expression 'w' declares column 'x' more than once at line 3, column 7",
       "QUIVEL-T010", K::Plan, "common table expression 'w' declares column 'x' more than once", at},
      {P::ValuesRowWidthMismatch{3, 3, 2, at},
       "error[QUIVEL-T011]: VALUES row 3 has 2 columns but row 1 has 3 at line 3, column 7", "QUIVEL-T011", K::Plan,
       "VALUES row 3 has 2 columns but row 1 has 3", at},
      {P::AliasColumnCountMismatch{"r", 1, 2, at},
       "error[QUIVEL-T012]: relation alias 'r' declares 1 column names but the relation has 2 columns at line 3, "
       "column 7",
       "QUIVEL-T012", K::Plan, "relation alias 'r' declares 1 column names but the relation has 2 columns", at},
      {P::RowFieldCountMismatch{2, 3, at},
       "error[QUIVEL-T013]: row value has 2 fields but its comparison operand has 3 at line 3, column 7", "QUIVEL-T013",
       K::Plan, "row value has 2 fields but its comparison operand has 3", at},
      {P::DistinctOnOrderByMismatch{at},
       "error[QUIVEL-T014]: SELECT DISTINCT ON expressions must match initial ORDER BY expressions at line 3, column 7",
       "QUIVEL-T014", K::Plan, "SELECT DISTINCT ON expressions must match initial ORDER BY expressions", at},
      {P::LateralJoinType{"RIGHT", at},
       "error[QUIVEL-T015]: RIGHT JOIN cannot have a LATERAL right side at line 3, column 7", "QUIVEL-T015", K::Plan,
       "RIGHT JOIN cannot have a LATERAL right side", at},
      {P::unsupported_feature("MERGE DELETE", "a later release", 3, 7),
       "error[QUIVEL-F001]: feature 'MERGE DELETE' is not supported in this version. Expected in a later release",
       "QUIVEL-F001", K::Plan, "feature 'MERGE DELETE' is not supported (expected in a later release)", at},
  };
  // Ties the table to the variant: adding an alternative without a case here stops the test before
  // the loop. Together with the index check below, this means that each alternative is covered
  // exactly once.
  ASSERT_EQ(cases.size(), std::variant_size_v<PlannerError::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // If this fails for a run of cases, an alternative was probably inserted or moved in the
    // variant, and the cases need the same order.
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.message(), c.display);
    SqlError unified = SqlError::from(c.error);
    EXPECT_EQ(unified.code(), c.code) << c.display;
    EXPECT_EQ(unified.kind(), c.kind) << c.display;
    EXPECT_EQ(unified.message(), c.message);
    // The position is carried over even where the planner's own text does not show it, as with the
    // unsupported feature, whose text stops after the release.
    EXPECT_EQ(unified.position(), c.pos) << c.display;
  }
}

TEST(SqlErrorTest, DisplayForms) {
  EXPECT_EQ(SqlError::from(P::column_not_found("c", "t", 1, 8)).display(),
            "error[QUIVEL-C003]: column 'c' not found in table 't' at line 1, column 8");
  // No position was recorded, so the display ends after the message.
  EXPECT_EQ(SqlError::from(P::TableAlreadyExists{"t"}).display(), "error[QUIVEL-C002]: table 't' already exists");
  // The unified display shows the position the planner's own display omits.
  EXPECT_EQ(SqlError::from(P::unsupported_feature("x", "future", 2, 5)).display(),
            "error[QUIVEL-F001]: feature 'x' is not supported (expected in future) at line 2, column 5");
  EXPECT_EQ(SqlError(K::Parse, "QUIVEL-P003", "unterminated string literal", {0, 4}).display(),
            "error[QUIVEL-P003]: unterminated string literal at line 0, column 4");
  EXPECT_EQ(SqlError(K::Parse, "QUIVEL-P006", "recursion limit exceeded (depth: 9)").display(),
            "error[QUIVEL-P006]: recursion limit exceeded (depth: 9)");
  // This error is given the position 4, 4, yet its display does not show it, unlike the Parse and
  // Plan errors above.
  EXPECT_EQ(SqlError(K::Execution, "QUIVEL-E003", "resource exhausted: memory", {4, 4}).display(),
            "error[QUIVEL-E003]: resource exhausted: memory");
  // A Storage error gets "storage error: " between code and message. The prefix belongs to
  // display() only; message() returns the text without it.
  EXPECT_EQ(SqlError::from(quivel_core::Error::TxnConflict{}).display(),
            "error[QUIVEL-S001]: storage error: transaction conflict");
}

TEST(StorageErrorTest, MessagesAndCoreConversion) {
  using S = StorageError;
  using quivel_core::Error;
  // Constructed directly, so this covers the wording alone. The Kv alternative wraps a core error
  // and puts "kv error: " in front of that error's text.
  const std::vector<std::pair<S, std::string>> cases = {
      {S::PrimaryKeyViolation{1, 2}, "primary key violation: table_id=1, row_id=2"},
      {S::UniqueViolation{9}, "unique constraint violation: index_id=9"},
      {S::NullViolation{"c"}, "null constraint violation: column=c"},
      {S::CorruptedData{"short row"}, "corrupted data: short row"},
      {S::TypeMismatch{"Integer", "Text"}, "type mismatch: expected Integer, got Text"},
      {S::RowNotFound{3, 10}, "row not found: table_id=3, row_id=10"},
      {S::TransactionConflict{}, "transaction conflict"},
      {S::ReadOnly{}, "transaction is read-only"},
      {S::TransactionClosed{}, "transaction closed"},
      {S::InvalidKeyFormat{}, "invalid key format"},
      {S::Kv{Error::KeyNotFound{}}, "kv error: key not found"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);

  // Three core transaction errors become alternatives of their own instead of being wrapped in Kv,
  // so callers can test for a conflict with is<>(). The I/O error has no counterpart and stays
  // wrapped, which its "kv error: " prefix shows.
  EXPECT_TRUE(S::from(Error::TxnConflict{}).is<S::TransactionConflict>());
  EXPECT_EQ(S::from(Error::TxnConflict{}).message(), "transaction conflict");
  EXPECT_TRUE(S::from(Error::TxnReadOnly{}).is<S::ReadOnly>());
  EXPECT_TRUE(S::from(Error::TxnClosed{}).is<S::TransactionClosed>());
  EXPECT_EQ(S::from(Error::Io{quivel_core::IoError::other("disk gone")}).message(), "kv error: io error: disk gone");
}

TEST(SqlErrorTest, StorageCodes) {
  using S = StorageError;
  using quivel_core::Error;
  struct Case {
    SqlError error;
    std::string code, message;
  };
  // The same condition must give the same code by whichever path it arrives: a conflict is
  // QUIVEL-S001 as a core error, as a StorageError and inside Kv. Closed transactions also share
  // one text, "transaction is closed", although StorageError itself says "transaction closed".
  // Errors without a code of their own fall to QUIVEL-S999, and a wrapped one drops the "kv error:
  // " prefix.
  const std::vector<Case> cases = {
      {SqlError::from(Error::TxnConflict{}), "QUIVEL-S001", "transaction conflict"},
      {SqlError::from(Error::TxnClosed{}), "QUIVEL-S002", "transaction is closed"},
      {SqlError::from(Error::TxnReadOnly{}), "QUIVEL-S003", "transaction is read-only"},
      {SqlError::from(Error::KeyNotFound{}), "QUIVEL-S999", "key not found"},
      {SqlError::from(S(S::TransactionClosed{})), "QUIVEL-S002", "transaction is closed"},
      {SqlError::from(S(S::ReadOnly{})), "QUIVEL-S003", "transaction is read-only"},
      {SqlError::from(S(S::TransactionConflict{})), "QUIVEL-S001", "transaction conflict"},
      {SqlError::from(S(S::Kv{Error::TxnConflict{}})), "QUIVEL-S001", "transaction conflict"},
      {SqlError::from(S(S::Kv{Error::MemoryLimitExceeded{1, 2}})), "QUIVEL-S999",
       "memory limit exceeded: limit=1, requested=2"},
      {SqlError::from(S(S::UniqueViolation{4})), "QUIVEL-S999", "unique constraint violation: index_id=4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), K::Storage);
    EXPECT_EQ(c.error.code(), c.code) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    // The display is assembled from the expected code and message, which also confirms that no
    // position is appended to these errors.
    EXPECT_EQ(c.error.display(), "error[" + c.code + "]: storage error: " + c.message);
  }
}

}  // namespace
}  // namespace quivel_sql
