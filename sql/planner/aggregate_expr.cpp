/*
 * Gives the result type of sum and turns built aggregate and window calls into debug text,
 * following the record descriptions and the debug overloads declared in the header.
 */
#include "sql/planner/aggregate_expr.h"

#include <algorithm>

#include "sql/planner/logical_plan.h"

namespace quivel_sql {

ResolvedType aggregate_expr::sum_result_type(const ResolvedType& arg) {
  if (arg.is<ResolvedType::Integer>() || arg.is<ResolvedType::BigInt>()) return ResolvedType::BigInt{};
  if (const auto* d = arg.get_if<ResolvedType::Decimal>()) {
    // Decimal(12, 2) gives Decimal(22, 2); Decimal(35, 4) would reach 45 and stops at 38. The cap
    // comes before the cast, so narrowing to eight bits loses nothing.
    const unsigned widened = std::min(d->precision + 10U, 255U);
    return ResolvedType::Decimal{static_cast<std::uint8_t>(std::min(widened, 38U)), d->scale};
  }
  return ResolvedType::Double{};
}


std::string AggregateExpr::debug_text() const { return ast::debug_string(*this); }
std::string WindowExpr::debug_text() const { return ast::debug_string(*this); }

namespace value_window_function {
// NthValue has no overload here: it holds two values and is described as a record with named
// fields instead.
void debug(ast::DebugWriter& w, const FirstValue& v) { ast::debug_tuple(w, "FirstValue", v.value); }
void debug(ast::DebugWriter& w, const LastValue& v) { ast::debug_tuple(w, "LastValue", v.value); }
}  // namespace value_window_function

namespace window_function {
void debug(ast::DebugWriter& w, const Ntile& v) { ast::debug_tuple(w, "Ntile", v.buckets); }
void debug(ast::DebugWriter& w, const Aggregate& v) { ast::debug_tuple(w, "Aggregate", v.aggregate); }
void debug(ast::DebugWriter& w, const Value& v) { ast::debug_tuple(w, "Value", v.function); }
void debug(ast::DebugWriter& w, const Lag& v) { ast::debug_tuple(w, "Lag", v.function); }
void debug(ast::DebugWriter& w, const Lead& v) { ast::debug_tuple(w, "Lead", v.function); }
}  // namespace window_function

}  // namespace quivel_sql
