/*
 * Parses one statement at a time and moves a session between Idle, Active and Failed according to
 * the statement's kind. Transaction control changes the session's own fields, while other
 * statements go to the open transaction or, when Idle, straight to the database. A stored
 * transaction and a non-idle state go together: the code that begins one sets both, and reset()
 * clears both. Shared execution runs a list of steps over the same fields, passing transaction
 * statements through execute_sql but handling the commit barrier and later reads itself.
 */
#include "embedded/sql_session.h"

#include <utility>

#include "core/internal_fault.h"
#include "core/variant_util.h"
#include "embedded/database.h"
#include "sql/parser/parser.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace {

namespace ast = quivel_sql::ast;
namespace sk = quivel_sql::ast::statement_kind;
namespace es = quivel_sql::execution_step;
using quivel_sql::ExecutionResult;
using quivel_sql::StepErrorKind;

// Fault texts for open_transaction: the first where the caller has established Active, the second
// where Failed is accepted as well.
constexpr const char* kActiveOwns = "active SQL session owns a transaction";
constexpr const char* kNonIdleOwns = "non-idle SQL session owns a transaction";

ExecutionResult success() { return ExecutionResult(ExecutionResult::Success{}); }

}  // namespace

// Shared by the ends of commit and rollback, and by execute_shared, which begins a transaction
// without a BEGIN and relies on these defaults for its access mode and lock.
void SqlSession::reset() {
  transaction_.reset();
  access_mode_ = ast::TransactionAccessMode::ReadWrite;
  isolation_level_ = ast::TransactionIsolationLevel::RepeatableRead;
  characteristics_locked_ = false;
  state_ = SqlSessionState::Idle;
}

// A missing transaction here means state_ and transaction_ disagree, so it is raised as an
// internal fault and not returned as an SQL error. Callers check the state first.
OwnedEmbeddedTransaction& SqlSession::open_transaction(const char* fault) const {
  if (!transaction_) quivel_core::internal_fault(fault);
  return *transaction_;
}

Result<ExecutionResult> SqlSession::execute_sql(std::string_view sql) {
  auto parsed = quivel_sql::Parser::parse_sql(sql);
  // Text that does not parse, or that holds no statement or several, returns before any field
  // changes, so an Active transaction stays Active and usable.
  if (!parsed) return fail(quivel_sql::SqlError::from(std::move(parsed).error()));
  if (parsed->size() != 1) return fail(Error::SessionRequiresOneStatement{});
  const quivel_sql::Statement& statement = parsed->front();
  // The state on entry, which the handlers test and a refusal reports, even though they assign
  // state_ themselves.
  const SqlSessionState state = state_;
  auto refused = [&](const char* name) { return fail(Error::InvalidTransition{name, state}); };
  using S = SqlSessionState;

  return std::visit(
      quivel_core::Overloaded{
          [&](const sk::Begin& begin) -> Result<ExecutionResult> {
            if (state != S::Idle) return refused("BEGIN");
            // An omitted level passes. The check precedes the begin, so a refusal leaves the
            // session Idle with nothing opened.
            if (begin.isolation_level && *begin.isolation_level != ast::TransactionIsolationLevel::RepeatableRead) {
              return fail(Error::UnsupportedIsolationLevel{*begin.isolation_level});
            }
            const auto access = begin.access_mode.value_or(ast::TransactionAccessMode::ReadWrite);
            auto begun = database_->begin_owned_embedded_transaction(
                access == ast::TransactionAccessMode::ReadOnly ? quivel_core::TxnMode::ReadOnly
                                                               : quivel_core::TxnMode::ReadWrite);
            if (!begun) return fail(std::move(begun).error());
            transaction_ = std::move(*begun);
            access_mode_ = access;
            isolation_level_ = ast::TransactionIsolationLevel::RepeatableRead;
            // A plain BEGIN leaves the characteristics open to one later SET TRANSACTION. Naming
            // either one locks them, so BEGIN READ ONLY cannot be widened to read-write
            // afterwards.
            characteristics_locked_ = begin.isolation_level.has_value() || begin.access_mode.has_value();
            state_ = S::Active;
            return success();
          },
          [&](const sk::SetTransaction& set) -> Result<ExecutionResult> {
            if (state != S::Active) return refused("SET TRANSACTION");
            if (characteristics_locked_) return fail(Error::CharacteristicsLocked{});
            if (set.isolation_level && *set.isolation_level != ast::TransactionIsolationLevel::RepeatableRead) {
              return fail(Error::UnsupportedIsolationLevel{*set.isolation_level});
            }
            // The KV transaction keeps the mode it began with; the session
            // refuses writes itself.
            if (set.access_mode) access_mode_ = *set.access_mode;
            // Reached only once the checks pass: a refused isolation level leaves the session
            // unlocked for another try, while an accepted SET TRANSACTION makes a second one fail.
            characteristics_locked_ = true;
            return success();
          },
          [&](const sk::Commit&) -> Result<ExecutionResult> {
            if (state != S::Active) return refused("COMMIT");
            if (auto committed = open_transaction(kActiveOwns).commit(); !committed) {
              // The transaction is kept, not reset. From Failed, only ROLLBACK and ROLLBACK TO
              // SAVEPOINT are accepted.
              state_ = S::Failed;
              return fail(std::move(committed).error());
            }
            reset();
            return success();
          },
          [&](const sk::Rollback&) -> Result<ExecutionResult> {
            if (state == S::Idle) return refused("ROLLBACK");
            auto rolled_back = open_transaction(kNonIdleOwns).rollback();
            // Runs before the result is examined, so the session becomes Idle even when the
            // rollback reports an error.
            reset();
            if (!rolled_back) return fail(std::move(rolled_back).error());
            return success();
          },
          [&](const sk::Savepoint& savepoint) -> Result<ExecutionResult> {
            if (state != S::Active) return refused("SAVEPOINT");
            // Set before the call, so a savepoint that fails still locks the characteristics; the
            // state stays Active.
            characteristics_locked_ = true;
            if (auto made = open_transaction(kActiveOwns).create_savepoint(savepoint.name); !made) {
              return fail(std::move(made).error());
            }
            return success();
          },
          [&](const sk::RollbackToSavepoint& savepoint) -> Result<ExecutionResult> {
            if (state == S::Idle) return refused("ROLLBACK TO SAVEPOINT");
            characteristics_locked_ = true;
            if (auto undone = open_transaction(kNonIdleOwns).rollback_to_savepoint(savepoint.name); !undone) {
              return fail(std::move(undone).error());
            }
            // This is the way back from Failed without ending the transaction. If the savepoint
            // rollback fails, the state stays as it was.
            state_ = S::Active;
            return success();
          },
          [&](const sk::ReleaseSavepoint& savepoint) -> Result<ExecutionResult> {
            if (state != S::Active) return refused("RELEASE SAVEPOINT");
            characteristics_locked_ = true;
            if (auto released = open_transaction(kActiveOwns).release_savepoint(savepoint.name); !released) {
              return fail(std::move(released).error());
            }
            return success();
          },
          [&](const auto&) -> Result<ExecutionResult> {
            if (state == S::Failed) return refused("statement");
            if (state == S::Idle) return last_of(database_->execute_sql_multi(sql));
            // Precedes the read-only check, so a refused write locks too. After BEGIN, SET
            // TRANSACTION READ ONLY and a refused INSERT, the session is still Active and
            // read-only.
            characteristics_locked_ = true;
            if (access_mode_ == ast::TransactionAccessMode::ReadOnly && ast::requires_write(statement.kind)) {
              return fail(Error::ReadOnlyTransaction{});
            }
            OwnedEmbeddedTransaction& transaction = open_transaction(kActiveOwns);
            auto result = transaction.execute_sql(sql);
            // A call refused because a stream holds the lease ran nothing;
            // the transaction stays usable, and so does the session.
            if (!result && transaction.failed()) state_ = S::Failed;
            return result;
          },
      },
      statement.kind);
}

es::StepError SqlSession::step_error(StepErrorKind kind, const Error& error) {
  return es::StepError{error.message(), kind};
}

// Works on the session as it stands, so a transaction already open is continued. Nothing is rolled
// back when a step fails or the list ends without a barrier: the transaction then stays with the
// session for the caller to finish.
quivel_sql::SharedExecutionReport SqlSession::execute_shared(const quivel_sql::SharedExecutionRequest& request) {
  quivel_sql::SharedExecutionReport report{request.execution_id, request.transaction_id, {}};
  bool committed = false;
  for (std::size_t i = 0; i < request.steps.size(); ++i) {
    const quivel_sql::ExecutionStep& step = request.steps[i];
    quivel_sql::ExecutionStepOutcome outcome = std::visit(
        quivel_core::Overloaded{
            [&](const es::TransactionStatement& s) -> quivel_sql::ExecutionStepOutcome {
              if (committed) {
                return es::StepError{"transaction statement follows the commit barrier", StepErrorKind::InvalidOrder};
              }
              // An Idle session gets a read-write transaction implicitly, so a step whose text is
              // BEGIN is refused as already Active. SET TRANSACTION can still be the first step,
              // because the characteristics are unlocked.
              if (state_ == SqlSessionState::Idle) {
                auto begun = database_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
                if (!begun) return step_error(StepErrorKind::Transaction, begun.error());
                // Must come before the assignment, since reset() would drop the new transaction
                // and return the state to Idle.
                reset();
                transaction_ = std::move(*begun);
                state_ = SqlSessionState::Active;
              }
              auto result = execute_sql(s.sql);
              if (!result) return step_error(StepErrorKind::Transaction, result.error());
              return std::move(*result);
            },
            [&](const es::CommitBarrier&) -> quivel_sql::ExecutionStepOutcome {
              if (committed) {
                return es::StepError{"commit barrier follows a successful commit barrier",
                                     StepErrorKind::InvalidOrder};
              }
              // A barrier on an Idle session, for instance as the first step of a new one, is an
              // error and not an empty commit.
              if (state_ != SqlSessionState::Active) {
                return step_error(StepErrorKind::Commit, Error::InvalidTransition{"COMMIT", state_});
              }
              if (auto done = open_transaction(kActiveOwns).commit(); !done) {
                state_ = SqlSessionState::Failed;
                return step_error(StepErrorKind::Commit, done.error());
              }
              reset();
              // From here transaction statements and further barriers are refused, so the session
              // stays Idle for the remaining reads.
              committed = true;
              return es::CommitMetadata{request.transaction_id};
            },
            [&](const es::PostCommitRead& s) -> quivel_sql::ExecutionStepOutcome {
              if (!committed) {
                return es::StepError{"post-commit read precedes a successful commit barrier",
                                     StepErrorKind::InvalidOrder};
              }
              auto parsed = quivel_sql::Parser::parse_sql(s.sql);
              if (!parsed) {
                return step_error(StepErrorKind::PostCommitRead, quivel_sql::SqlError::from(std::move(parsed).error()));
              }
              if (parsed->size() != 1) {
                return step_error(StepErrorKind::PostCommitRead, Error::SessionRequiresOneStatement{});
              }
              // The read below runs outside any session transaction, so a writing statement has to
              // be refused before it gets there.
              if (ast::requires_write(parsed->front().kind)) {
                return step_error(StepErrorKind::PostCommitRead, Error::PostCommitReadRequiresQuery{});
              }
              auto result = last_of(database_->execute_sql_multi(s.sql));
              if (!result) return step_error(StepErrorKind::PostCommitRead, result.error());
              return std::move(*result);
            },
        },
        step.kind);
    // Taken before the outcome is moved into the report. The failing step is still recorded: with
    // five steps and a failure at index 2, the report holds three results.
    const bool stop = std::holds_alternative<es::StepError>(outcome);
    report.results.push_back(quivel_sql::ExecutionStepResult{request.execution_id, request.transaction_id,
                                                             step.step_id, i, std::move(outcome)});
    if (stop) break;
  }
  return report;
}

}  // namespace quivel_embedded
