#pragma once

// The value of a literal, read by the type the checker gave it: number
// literals keep their text until here, so one text can be an INTEGER in one
// place and a DOUBLE in another.

#include "sql/ast/expr.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::literal {

ExecutorResult<SqlValue> evaluate_literal(const ast::Literal& literal, const ResolvedType& type);

}  // namespace quivel_sql::evaluator::literal
