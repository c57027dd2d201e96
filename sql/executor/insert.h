#pragma once

// INSERT inside the caller's transaction: VALUES rows are evaluated and
// brought to their columns' types, query rows are taken as they are; both
// get defaults and identity values, then every row is checked (ON
// CONFLICT, CHECK, FOREIGN KEY) before any new row is written, then the
// rows, then their index entries. A failure leaves earlier writes in the
// transaction for the caller to roll back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/context.h"
#include "sql/executor/insert_target.h"
#include "sql/executor/memory.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// `kept`: the target a plan run again keeps, resolved into when it is not
// the catalog's current one.
ExecutorResult<ExecutionResult> execute_insert_with_plan(SqlTxn& txn, const catalog::Catalog& catalog,
                                                         std::string_view table_name,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<logical_plan::Row>& rows,
                                                         const std::optional<OnConflictPlan>& on_conflict,
                                                         const std::optional<Projection>& returning,
                                                         KeptTarget kept = {});

ExecutorResult<ExecutionResult> execute_insert_rows_with_plan(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::vector<std::string>& columns,
                                                              std::vector<std::vector<SqlValue>> rows,
                                                              const std::optional<OnConflictPlan>& on_conflict,
                                                              const std::optional<Projection>& returning);

// INSERT ... SELECT: a query that reads nothing the insert changes is
// taken in batches as the rows are written, so that its result is never
// held whole; any other runs whole first, as it would read the table as
// the statement changes it. Either way the statement fails as it would
// with the query's whole result in hand.
ExecutorResult<ExecutionResult> execute_insert_select(SqlTxn& txn, const catalog::Catalog& catalog,
                                                      const logical_plan::InsertSelect& insert, MemoryPolicy memory);

// A column's stored DEFAULT, typed over the table and brought to the
// column's type.
ExecutorResult<SqlValue> evaluate_default(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                          const ast::Expr& default_expr, const catalog::ColumnMetadata& column,
                                          const evaluator::EvalContext& ctx);

// Complete rows, one value per table column.
ExecutorResult<ExecutionResult> insert_rows(SqlTxn& txn, const catalog::Catalog& catalog,
                                            const catalog::TableMetadata& table,
                                            std::vector<std::vector<SqlValue>> rows,
                                            const std::optional<OnConflictPlan>& on_conflict,
                                            const std::optional<Projection>& returning);

}  // namespace quivel_sql
