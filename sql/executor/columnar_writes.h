#pragma once

// The statements a columnar table refuses. Its rows live in the segments
// that COPY writes, and INSERT, UPDATE, DELETE and MERGE would write or look
// for row keys that its scan never reads: an INSERT would report success
// and its rows would never appear. ALTER TABLE actions that rewrite every
// row (ADD COLUMN, DROP COLUMN, SET DATA TYPE) would leave the stored
// segments behind the new columns. They fail before touching anything.

#include <string_view>

#include "sql/catalog/catalog.h"
#include "sql/planner/logical_plan.h"
#include "sql/types/executor_error.h"

namespace quivel_sql {

// UnsupportedOperation "{statement} on columnar table '{table}' is not
// supported; load rows with COPY" when `plan` is such a statement on a
// columnar table of `catalog`; a table that is not there is left to the
// statement's own handler.
ExecutorResult<void> refuse_columnar_row_writes(const catalog::Catalog& catalog, const LogicalPlan& plan,
                                                std::string_view statement);

}  // namespace quivel_sql
