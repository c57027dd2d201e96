#pragma once

// The date and time functions: the current instant (now, current_timestamp,
// current_date, current_time), the make_* constructors, date, time and
// datetime with its modifiers, age, date_add and date_sub, extract,
// date_part and date_trunc, to_char, to_date, to_timestamp, strftime,
// julianday and unixepoch. Everything is computed in UTC. The current
// instant is the statement timestamp of the evaluation context, so every
// row of one statement sees the same moment.

#include <span>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::datetime {

std::span<const ScalarBinding> bindings();

// The date and time function `name` (lower case) over evaluated arguments;
// a NULL argument gives NULL before anything else. The functions of the
// current instant read this thread's statement timestamp.
ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values);

// now and current_timestamp: the context's instant, truncated toward the
// past to the optional precision of 0 to 6 fraction digits.
ExecutorResult<SqlValue> eval_now_lazy(std::span<const TypedExpr> args, const EvalContext& ctx);
// The thread's statement timestamp, whatever the arguments.
ExecutorResult<SqlValue> eval_now_values(std::span<SqlValue> values);

}  // namespace quivel_sql::evaluator::datetime
