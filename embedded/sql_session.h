#pragma once

// SqlSession: SQL text with its own transaction control, one statement per
// call. BEGIN, SET TRANSACTION, COMMIT, ROLLBACK and the savepoint
// statements drive an owned transaction held by the session; every other
// statement runs in that transaction while one is open, and in auto-commit
// on the script road while none is. Shared execution runs a list of steps
// (transaction statements, one commit barrier, reads after the commit) in
// one session and reports every step's outcome.

#include <memory>
#include <string_view>

#include "embedded/error.h"
#include "embedded/owned_transaction.h"
#include "sql/ast/statement.h"
#include "sql/executor/execution_step.h"
#include "sql/executor/result.h"

namespace quivel_embedded {

class Database;

class SqlSession {
 public:
  explicit SqlSession(std::shared_ptr<Database> database) : database_(std::move(database)) {}

  // Exactly one statement, accepted or refused by the session's state.
  Result<quivel_sql::ExecutionResult> execute_sql(std::string_view sql);
  // Never fails as a whole: a step's failure is its outcome, and ends the run.
  quivel_sql::SharedExecutionReport execute_shared(const quivel_sql::SharedExecutionRequest& request);
  // The step-error outcome of an error: its display text and the kind.
  static quivel_sql::execution_step::StepError step_error(quivel_sql::StepErrorKind kind, const Error& error);

  SqlSessionState state() const { return state_; }
  quivel_sql::ast::TransactionAccessMode access_mode() const { return access_mode_; }
  quivel_sql::ast::TransactionIsolationLevel isolation_level() const { return isolation_level_; }
  bool characteristics_locked() const { return characteristics_locked_; }
  // The open transaction, while the state is Active or Failed.
  OwnedEmbeddedTransaction* transaction() const { return transaction_.get(); }

 private:
  // The values of a new session: no transaction, read-write, REPEATABLE READ, unlocked, Idle.
  void reset();
  OwnedEmbeddedTransaction& open_transaction(const char* fault) const;

  std::shared_ptr<Database> database_;
  std::unique_ptr<OwnedEmbeddedTransaction> transaction_;
  quivel_sql::ast::TransactionAccessMode access_mode_ = quivel_sql::ast::TransactionAccessMode::ReadWrite;
  quivel_sql::ast::TransactionIsolationLevel isolation_level_ =
      quivel_sql::ast::TransactionIsolationLevel::RepeatableRead;
  bool characteristics_locked_ = false;
  SqlSessionState state_ = SqlSessionState::Idle;
};

}  // namespace quivel_embedded
