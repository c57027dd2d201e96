#pragma once

// MERGE inside the caller's transaction. Both tables are read whole before
// anything is written, every source row is matched against every target
// row (a nested loop over ON), each target row may be matched by one
// source row only, and the first applicable WHEN clause decides; then the
// updates are checked and written, then the inserts go through INSERT,
// one call per column list.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

ExecutorResult<ExecutionResult> execute_merge(SqlTxn& txn, const catalog::Catalog& catalog, std::string_view target,
                                              std::string_view source, const TypedExpr& on,
                                              const std::vector<MergeClausePlan>& clauses);

// The first clause of the given kind whose condition is absent or TRUE
// over `row`; none when no clause applies.
ExecutorResult<const MergeClausePlan*> applicable_clause(const std::vector<MergeClausePlan>& clauses, bool matched,
                                                        std::span<const SqlValue> row);

}  // namespace quivel_sql
