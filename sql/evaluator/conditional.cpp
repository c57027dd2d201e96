/*
 * Implements the conditional functions in two styles: lazy forms evaluate argument expressions as
 * they need them, and eager forms pick among values already computed. kBindings ties both to the
 * function names; eval_named uses only the eager ones. Eager forms move the chosen value out of
 * the caller's span, so its slots must not be read afterwards.
 */
#include "sql/evaluator/conditional.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::evaluator::conditional {

namespace {

std::unexpected<ExecutorError> invalid_arguments(std::string_view name) {
  return fail(EvaluationError::UnsupportedFunction{fmt::format("{}: invalid arguments", name)});
}

// NULL and non-Boolean values count as not true, so iif takes its else argument for them.
bool is_true(const SqlValue& v) {
  const auto* b = v.get_if<SqlValue::Boolean>();
  return b != nullptr && b->value;
}

// The value at `i`, moved out, or NULL when there is none.
SqlValue take(std::span<SqlValue> values, std::size_t i) { return i < values.size() ? std::move(values[i]) : SqlValue{}; }

// greatest keeps the candidate unless it is less than the value, least
// unless it is greater.
ExecutorResult<SqlValue> extreme(std::span<SqlValue> values, std::partial_ordering replaced_when) {
  SqlValue* candidate = nullptr;
  for (SqlValue& v : values) {
    if (v.is_null()) continue;
    if (candidate == nullptr) {
      candidate = &v;
      continue;
    }
    // No order exists for kinds that numeric_order does not compare, and NaN is unordered; both
    // end in the type error.
    const auto order = binary_op::numeric_order(*candidate, v);
    if (!order || *order == std::partial_ordering::unordered) {
      return fail(EvaluationError::TypeMismatch{
          "Comparable numeric values", fmt::format("{} vs {}", candidate->type_name(), v.type_name())});
    }
    // Strict replacement keeps the earlier of equals: in greatest(1, 3, 3.0) the 3 replaces 1, and
    // 3.0 then leaves it in place.
    if (*order == replaced_when) candidate = &v;
  }
  return candidate == nullptr ? SqlValue{} : std::move(*candidate);
}

// Entries without a third member have no lazy form, as those functions need all their arguments.
constexpr ScalarBinding kBindings[] = {
    {"coalesce", &coalesce, &eval_coalesce_lazy},
    {"nullif", &nullif},
    {"ifnull", &ifnull, &eval_ifnull_lazy},
    {"iif", &iif, &eval_iif_lazy},
    {"greatest", &greatest},
    {"least", &least},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values) {
  for (const ScalarBinding& b : kBindings) {
    if (b.name == name) return b.eval(values);
  }
  return fail(EvaluationError::UnsupportedFunction{std::string(name)});
}

ExecutorResult<SqlValue> eval_coalesce_lazy(std::span<const TypedExpr> args, const EvalContext& ctx) {
  for (const TypedExpr& arg : args) {
    auto v = evaluate(arg, ctx);
    // An error ends the search just as a non-NULL value does; later arguments are not evaluated.
    if (!v || !v->is_null()) return v;
  }
  return SqlValue{};
}

ExecutorResult<SqlValue> eval_ifnull_lazy(std::span<const TypedExpr> args, const EvalContext& ctx) {
  if (args.empty()) return invalid_arguments("ifnull");
  auto v = evaluate(args[0], ctx);
  if (!v || !v->is_null()) return v;
  // Checked only once the second argument is needed, after the first gave NULL.
  if (args.size() < 2) return invalid_arguments("ifnull");
  return evaluate(args[1], ctx);
}

ExecutorResult<SqlValue> eval_iif_lazy(std::span<const TypedExpr> args, const EvalContext& ctx) {
  if (args.empty()) return invalid_arguments("iif");
  auto condition = evaluate(args[0], ctx);
  if (!condition) return condition;
  const std::size_t chosen = is_true(*condition) ? 1 : 2;
  // A missing branch is an error here, while the eager iif yields NULL for it.
  if (chosen >= args.size()) return invalid_arguments("iif");
  return evaluate(args[chosen], ctx);
}

ExecutorResult<SqlValue> coalesce(std::span<SqlValue> values) {
  for (SqlValue& v : values) {
    if (!v.is_null()) return std::move(v);
  }
  return SqlValue{};
}

ExecutorResult<SqlValue> ifnull(std::span<SqlValue> values) {
  if (!values.empty() && !values[0].is_null()) return std::move(values[0]);
  return take(values, 1);
}

ExecutorResult<SqlValue> iif(std::span<SqlValue> values) {
  const bool chosen_then = !values.empty() && is_true(values[0]);
  return take(values, chosen_then ? 1 : 2);
}

ExecutorResult<SqlValue> nullif(std::span<SqlValue> values) {
  SqlValue a = take(values, 0);
  const SqlValue b = take(values, 1);
  // With a NULL on either side nothing is equal, so the first value stands: nullif(5, NULL) is 5.
  if (a.is_null() || b.is_null()) return a;
  bool equal = false;
  // Numbers compare across kinds, so 1 and 1.0 give NULL; an unordered NaN counts as unequal.
  // Other kinds fall back to ==.
  if (const auto order = binary_op::numeric_order(a, b)) {
    equal = *order == std::partial_ordering::equivalent;
  } else {
    equal = a == b;
  }
  return equal ? SqlValue{} : std::move(a);
}

ExecutorResult<SqlValue> greatest(std::span<SqlValue> values) { return extreme(values, std::partial_ordering::less); }

ExecutorResult<SqlValue> least(std::span<SqlValue> values) { return extreme(values, std::partial_ordering::greater); }

}  // namespace quivel_sql::evaluator::conditional
