#pragma once

// The statement loop of every embedded road that runs SQL inside a
// transaction it owns (a script, an owned transaction): each statement is
// planned against the shared catalog seen through the transaction's
// overlay, routed from that plan, and executed in the transaction. Later
// statements therefore see the rows and the DDL of earlier ones.

#include <cstddef>
#include <functional>
#include <span>

#include "embedded/error.h"
#include "embedded/kept_plan.h"
#include "sql/ast/statement.h"
#include "sql/executor/executor.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_embedded {

class Database;

// Brackets the execution of each statement in a transaction that outlives
// it, so that a statement that fails can be undone to its start while the
// statements before it keep their changes.
class StatementScope {
 public:
  virtual ~StatementScope() = default;
  // Before the planned statement executes.
  virtual Result<void> enter(const quivel_sql::Statement& statement) = 0;
  // After it executed: its changes kept when it succeeded, undone when it
  // failed. An error here takes the place of the statement's outcome.
  virtual Result<void> leave(bool succeeded) = 0;
};

// Runs `statements` in order, handing each result to `on_result`; the first
// planning or execution error ends the loop as a SQL error. The statement's
// index in the routing record counts from 0 within `statements`. The caller
// holds no catalog lock. With `reuse`, a lone statement is planned through
// its kept plan while the transaction has changed nothing of the catalog.
Result<void> run_statements(Database& db, std::span<const quivel_sql::Statement> statements,
                            quivel_sql::BorrowedSqlTransaction& txn, quivel_sql::Executor& executor,
                            const std::function<void(quivel_sql::ExecutionResult)>& on_result,
                            StatementScope* scope = nullptr, const PlanReuse* reuse = nullptr);

}  // namespace quivel_embedded
