#pragma once

// CASE in both forms. The first selected branch's THEN is the result; later
// branches and the ELSE are not evaluated.

#include "sql/evaluator/context.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::case_expr {

// Simple form: the operand is evaluated once and compared with each WHEN
// by =, so a NULL operand or WHEN selects nothing. Searched form: each WHEN
// must be Boolean or NULL.
ExecutorResult<SqlValue> evaluate_case(const typed_expr::Case& expr, const EvalContext& ctx);

}  // namespace quivel_sql::evaluator::case_expr
