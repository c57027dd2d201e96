#pragma once

// UNION, INTERSECT and EXCEPT over two complete row lists, with and
// without ALL. Rows are the same row when their group-key bytes are equal,
// so NULL meets NULL and values of different kinds never meet (the Integer
// 1 and the BigInt 1 are two rows). UNION puts the left rows before the
// right; INTERSECT and EXCEPT keep left order; without ALL each distinct row
// comes out at its first occurrence. Rows move from the inputs to the
// output. Neither column counts nor types are compared: the planner has.

#include <vector>

#include "sql/types/executor_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {

using ValueRows = std::vector<std::vector<SqlValue>>;

// INTERSECT ALL keeps the first min(m, n) of a row's m left occurrences
// against n right ones, EXCEPT ALL the left occurrences after the first n.
ExecutorResult<ValueRows> execute_set_operation(logical_plan::SetOperator op, bool all, ValueRows left,
                                                ValueRows right);

}  // namespace quivel_sql::query
