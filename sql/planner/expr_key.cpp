#include "sql/planner/expr_key.h"

#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {
ast::DebugWriter writer(SpanMode spans) {
  ast::DebugWriter w;
  if (spans == SpanMode::Omit) w.without_spans();
  return w;
}
}  // namespace

std::string expr_key(const TypedExpr& expr, SpanMode spans) {
  ast::DebugWriter w = writer(spans);
  debug(w, expr.kind);
  return w.take();
}

std::vector<std::string> expr_keys(std::span<const TypedExpr> exprs, SpanMode spans) {
  std::vector<std::string> keys;
  keys.reserve(exprs.size());
  for (const auto& e : exprs) keys.push_back(expr_key(e, spans));
  return keys;
}

std::optional<std::string> sort_exprs_key(std::span<const SortExpr> keys) {
  if (keys.empty()) return std::nullopt;
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ',';
    out += expr_key(k.expr);
    out += k.asc ? "|true" : "|false";
    out += k.nulls_first ? "|true" : "|false";
  }
  return out;
}

std::string distinct_on_expr_signature(const TypedExpr& expr) {
  ast::DebugWriter w = writer(SpanMode::Omit);
  debug(w, expr);
  return w.take();
}

}  // namespace quivel_sql::planner
