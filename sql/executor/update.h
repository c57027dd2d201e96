#pragma once

// UPDATE inside the caller's transaction. The rows come through the
// primary-key index when the WHERE is exactly key = constant, else in
// batches of the table; every SET value is computed over the old row (and
// the FROM row), unchanged rows are left alone, and each batch's changes
// are checked, passed to the referential actions and then written.

#include <optional>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

ExecutorResult<ExecutionResult> execute_update_with_returning(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::vector<TypedAssignment>& assignments,
                                                              const std::optional<TypedExpr>& filter,
                                                              const std::optional<JoinedDmlSource>& join_source,
                                                              const std::optional<Projection>& returning);

}  // namespace quivel_sql
