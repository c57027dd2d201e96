#pragma once

// Shared execution: an ordered list of steps run in one SQL session
// (statements of a transaction, one commit barrier, reads after the
// commit) and the outcome of every step processed, so that a caller sees
// exactly how far the request got and why it stopped.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/executor/result.h"

namespace quivel_sql {

namespace execution_step {
struct TransactionStatement {
  std::string sql;
};
struct CommitBarrier {};
struct PostCommitRead {
  std::string sql;
};
}  // namespace execution_step

// Kind numbers 0, 1 and 2, the variant's positions.
using ExecutionStepKind =
    std::variant<execution_step::TransactionStatement, execution_step::CommitBarrier, execution_step::PostCommitRead>;

struct ExecutionStep {
  std::string step_id;
  ExecutionStepKind kind;
};

struct SharedExecutionRequest {
  std::string execution_id;
  std::string transaction_id;
  std::vector<ExecutionStep> steps;
};

enum class StepErrorKind : std::uint8_t { Transaction = 0, Commit = 1, PostCommitRead = 2, InvalidOrder = 3 };

// "transaction", "commit", "post_commit_read", "invalid_order".
inline std::string_view step_error_kind_name(StepErrorKind kind) {
  switch (kind) {
    case StepErrorKind::Transaction: return "transaction";
    case StepErrorKind::Commit: return "commit";
    case StepErrorKind::PostCommitRead: return "post_commit_read";
    case StepErrorKind::InvalidOrder: return "invalid_order";
  }
  return "unknown";
}

namespace execution_step {
// The commit barrier's outcome: the request's transaction committed.
struct CommitMetadata {
  std::string transaction_id;
};
struct StepError {
  std::string message;
  StepErrorKind kind = StepErrorKind::Transaction;
};
}  // namespace execution_step

using ExecutionStepOutcome = std::variant<ExecutionResult, execution_step::CommitMetadata, execution_step::StepError>;

struct ExecutionStepResult {
  std::string execution_id;
  std::string transaction_id;
  std::string step_id;
  std::uint64_t step_index = 0;
  ExecutionStepOutcome outcome;
};

// One result per processed step, in step order; processing stops after the
// first step error.
struct SharedExecutionReport {
  std::string execution_id;
  std::string transaction_id;
  std::vector<ExecutionStepResult> results;
};

}  // namespace quivel_sql
