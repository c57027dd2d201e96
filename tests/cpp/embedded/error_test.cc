// The embedded error: every kind at its position with its exact display,
// and the wrapped errors showing their own texts.

#include "embedded/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/unified_error.h"

namespace quivel_embedded {
namespace {

using E = Error;
using quivel_sql::ast::TransactionIsolationLevel;

// A row's place in the table is data too: row i must hold the kind whose index() is i.
struct Golden {
  Error error;
  std::string display;
};

// Rows stand in the order of the alternatives of Error::Variant, so a new kind needs its row at
// the matching position and moving one breaks the test. PreparedIndexOutOfRange{0, 2}, for
// example, is row 11, and its display carries both the index asked for and the upper bound.
TEST(EmbeddedErrorTest, EveryKindAtItsPositionWithItsDisplay) {
  // The ReadAt row takes its expected text from the wrapped error's own message(), so it holds
  // that the text passes through without a prefix, not what the wording is. The Core row does
  // spell out its "core error: " prefix.
  const std::vector<Golden> golden = {
      {E::Core{quivel_core::Error::TxnConflict{}}, "core error: transaction conflict"},
      {E::ReadAt{quivel_core::ReadAtError::UnavailableAtEpoch{7, "gone"}},
       quivel_core::ReadAtError(quivel_core::ReadAtError::UnavailableAtEpoch{7, "gone"}).message()},
      {E::Sql{quivel_sql::SqlError(quivel_sql::SqlError::Kind::Execution, "QUIVEL-E020", "column not found: z")},
       "error[QUIVEL-E020]: column not found: z"},
      {E::DataFrame{"schema mismatch: a"}, "schema mismatch: a"},
      {E::TransactionCompleted{}, "transaction is completed"},
      {E::TransactionFailed{}, "transaction is failed and must be rolled back"},
      {E::InvalidTransition{"COMMIT", SqlSessionState::Idle}, "invalid SQL transaction transition: COMMIT while Idle"},
      {E::SessionRequiresOneStatement{}, "SQL session execution requires exactly one statement"},
      {E::PostCommitReadRequiresQuery{}, "post-commit read step requires a query statement"},
      {E::PreparedRequiresOneStatement{}, "prepared statement requires exactly one SQL statement"},
      {E::PreparedFinalized{}, "prepared statement is finalized"},
      {E::PreparedIndexOutOfRange{0, 2}, "prepared parameter index 0 is outside 1..=2"},
      {E::PreparedParameterUnbound{3}, "prepared parameter ?3 is unbound"},
      {E::UnsupportedPreparedValue{}, "unsupported prepared parameter value type"},
      {E::UnsupportedIsolationLevel{TransactionIsolationLevel::Serializable},
       "unsupported SQL transaction isolation level: Serializable"},
      {E::CharacteristicsLocked{}, "SQL transaction characteristics are already locked"},
      {E::SavepointNotFound{"Sp1"}, "savepoint not found: Sp1"},
      {E::CatalogNotFound{"c"}, "カタログが見つかりません: c"},
      {E::CatalogAlreadyExists{"c"}, "カタログは既に存在します: c"},
      {E::CatalogNotEmpty{"c"}, "カタログが空ではありません: c"},
      {E::NamespaceNotFound{"c", "n"}, "ネームスペースが見つかりません: c.n"},
      {E::NamespaceAlreadyExists{"c", "n"}, "ネームスペースは既に存在します: c.n"},
      {E::NamespaceNotEmpty{"c", "n"}, "ネームスペースが空ではありません: c.n"},
      {E::TableNotFound{"t"}, "table not found: t"},
      {E::TableAlreadyExists{"t"}, "テーブルは既に存在します: t"},
      {E::IndexNotFound{"i"}, "インデックスが見つかりません: i"},
      {E::CannotDeleteDefault{"default"}, "default オブジェクトは削除できません: default"},
      {E::ManagedTableRequiresSchema{}, "managed テーブルにはスキーマが必要です"},
      {E::ExternalTableRequiresStorageRoot{}, "external テーブルには storage_root が必要です"},
      {E::ReadOnlyTransaction{}, "トランザクションは読み取り専用です"},
      {E::InvalidTransactionId{"x-1"}, "invalid transaction id: x-1"},
      {E::NotInMemoryColumnarMode{}, "not in in-memory columnar mode"},
      {E::UnsupportedDataSourceFormat{"orc"}, "unsupported data source format: orc"},
      {E::CatalogLockPoisoned{}, "catalog lock poisoned"},
      {E::ClusterStateLockPoisoned{}, "cluster state lock poisoned"},
  };
  // The two counts and the index check in the loop work together: 35 rows with indexes 0 to 34
  // cover 35 alternatives exactly once. A kind added to the variant fails the second count until
  // it has a row here and both numbers are raised.
  ASSERT_EQ(golden.size(), 35u);
  ASSERT_EQ(std::variant_size_v<Error::Variant>, 35u);
  for (std::size_t i = 0; i < golden.size(); ++i) {
    SCOPED_TRACE(i);
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the trace above
    // names the row.
    EXPECT_EQ(golden[i].error.index(), i);
    EXPECT_EQ(golden[i].error.message(), golden[i].display);
  }
}

TEST(EmbeddedErrorTest, WrappingKeepsTheWrappedErrorAndItsCode) {
  // Copy-initialisation from the core error needs an implicit conversion, so this line also stops
  // compiling if that constructor becomes explicit.
  const Error core = quivel_core::Error(quivel_core::Error::InvalidParameter{"key", "reserved"});
  ASSERT_TRUE(core.is<Error::Core>());
  EXPECT_EQ(core.message(), "core error: invalid parameter key: reserved");
  // Stops the test before the next line dereferences the pointer.
  ASSERT_NE(core.core(), nullptr);
  EXPECT_TRUE(core.core()->is<quivel_core::Error::InvalidParameter>());

  // A planner error keeps its QUIVEL- code and gets no core prefix.
  const Error sql = quivel_sql::SqlError::from(
      quivel_sql::PlannerError(quivel_sql::PlannerError::UnsupportedFeature{"BEGIN", "a later issue", {}}));
  ASSERT_TRUE(sql.is<Error::Sql>());
  EXPECT_EQ(sql.sql()->code(), "QUIVEL-F001");
  // rfind with position 0 can match only at the start, so 0 means the message begins with the
  // code. The wording after it is left open.
  EXPECT_EQ(sql.message().rfind("error[QUIVEL-F001]: ", 0), 0u) << sql.message();
}

// Displays embed these names, but the golden rows show only Idle and Serializable; the remaining
// names are held here.
TEST(EmbeddedErrorTest, NameTables) {
  EXPECT_EQ(debug_name(SqlSessionState::Idle), "Idle");
  EXPECT_EQ(debug_name(SqlSessionState::Active), "Active");
  EXPECT_EQ(debug_name(SqlSessionState::Failed), "Failed");
  EXPECT_EQ(debug_name(TransactionIsolationLevel::ReadUncommitted), "ReadUncommitted");
  EXPECT_EQ(debug_name(TransactionIsolationLevel::ReadCommitted), "ReadCommitted");
  EXPECT_EQ(debug_name(TransactionIsolationLevel::RepeatableRead), "RepeatableRead");
  EXPECT_EQ(debug_name(TransactionIsolationLevel::Serializable), "Serializable");
}

}  // namespace
}  // namespace quivel_embedded
