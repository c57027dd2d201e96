#pragma once

// The conditional functions: coalesce, ifnull and iif (lazy, evaluating
// only the arguments they need, with eager forms for callers that hold
// values), nullif, greatest and least. Each returns the value it chose in
// that value's own kind; the evaluator widens it to the call's type.

#include <span>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::conditional {

std::span<const ScalarBinding> bindings();

// The eager form of the conditional function `name`; a name of no
// conditional function is refused.
ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values);

ExecutorResult<SqlValue> eval_coalesce_lazy(std::span<const TypedExpr> args, const EvalContext& ctx);
ExecutorResult<SqlValue> eval_ifnull_lazy(std::span<const TypedExpr> args, const EvalContext& ctx);
ExecutorResult<SqlValue> eval_iif_lazy(std::span<const TypedExpr> args, const EvalContext& ctx);

ExecutorResult<SqlValue> coalesce(std::span<SqlValue> values);
ExecutorResult<SqlValue> ifnull(std::span<SqlValue> values);
ExecutorResult<SqlValue> iif(std::span<SqlValue> values);
// NULL when both are equal numbers (exactly, across Integer, BigInt, Float
// and Double) or equal values of one kind; otherwise the first value.
ExecutorResult<SqlValue> nullif(std::span<SqlValue> values);
// Over Integer, BigInt, Float and Double by exact numeric order, NULLs
// skipped; the earlier of equal values stays.
ExecutorResult<SqlValue> greatest(std::span<SqlValue> values);
ExecutorResult<SqlValue> least(std::span<SqlValue> values);

}  // namespace quivel_sql::evaluator::conditional
