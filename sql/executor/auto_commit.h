#pragma once

// The auto-commit road: one planned statement in a read-write transaction
// of its own, committed when the statement succeeds and rolled back when it
// fails, so that its writes become visible at its commit or not at all.

#include <functional>

#include "core/kv/any.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

using WriteTxnWork = std::function<ExecutorResult<ExecutionResult>(SqlTransaction&)>;

// Begins a read-write transaction, runs `work` in it and commits on
// success, else rolls back. A failing begin, commit or rollback is the
// statement's error (ExecutorError::Storage): a failed rollback hides the
// work's own error, a failed commit discards the work's result.
ExecutorResult<ExecutionResult> run_in_write_txn(const quivel_core::AnyKV& store, const WriteTxnWork& work);

}  // namespace quivel_sql
