#pragma once

// DELETE inside the caller's transaction: always in batches of the table
// (no key shortcut), the USING row matched as UPDATE matches its FROM row;
// each batch's referential actions run before its rows and index entries
// are removed. RETURNING gives the rows as they were.

#include <optional>
#include <string_view>

#include "sql/catalog/catalog.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

ExecutorResult<ExecutionResult> execute_delete_with_returning(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::optional<TypedExpr>& filter,
                                                              const std::optional<JoinedDmlSource>& join_source,
                                                              const std::optional<Projection>& returning);

}  // namespace quivel_sql
