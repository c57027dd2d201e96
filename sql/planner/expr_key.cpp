#include "sql/planner/expr_key.h"

#include "core/variant_util.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {
namespace te = typed_expr;

ast::DebugWriter writer(SpanMode spans) {
  ast::DebugWriter w;
  if (spans == SpanMode::Omit) w.without_spans();
  return w;
}

std::string kind_text(const TypedExprKind& kind, SpanMode spans) {
  ast::DebugWriter w = writer(spans);
  debug(w, kind);
  return w.take();
}

bool same_kind(const TypedExprKind& a, const TypedExprKind& b);

// A nested expression's text holds its type and span beside its kind.
bool same_nested(const TypedExpr& a, const TypedExpr& b) {
  return a.span == b.span && a.resolved_type == b.resolved_type && same_kind(a.kind, b.kind);
}

// CAST and TRY_CAST alike.
template <class Conversion>
bool same_conversion(const Conversion& x, const Conversion& y) {
  return x.target_type == y.target_type && same_nested(*x.expr, *y.expr);
}

// Each kind's text begins with its name, so kinds that differ differ in
// text; the fields compared are all the text holds of each kind.
bool same_kind(const TypedExprKind& a, const TypedExprKind& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      quivel_core::Overloaded{
          [&](const te::Literal& x) { return x.value == std::get<te::Literal>(b).value; },
          [&](const te::ColumnRef& x) {
            const auto& y = std::get<te::ColumnRef>(b);
            return x.column_index == y.column_index && x.table == y.table && x.column == y.column;
          },
          [&](const te::BinaryOp& x) {
            const auto& y = std::get<te::BinaryOp>(b);
            return x.op == y.op && same_nested(*x.left, *y.left) && same_nested(*x.right, *y.right);
          },
          [&](const te::UnaryOp& x) {
            const auto& y = std::get<te::UnaryOp>(b);
            return x.op == y.op && same_nested(*x.operand, *y.operand);
          },
          [&](const te::Cast& x) { return same_conversion(x, std::get<te::Cast>(b)); },
          [&](const te::TryCast& x) { return same_conversion(x, std::get<te::TryCast>(b)); },
          [&](const te::IsNull& x) {
            const auto& y = std::get<te::IsNull>(b);
            return x.negated == y.negated && same_nested(*x.expr, *y.expr);
          },
          [&](const auto&) { return kind_text(a, SpanMode::Keep) == kind_text(b, SpanMode::Keep); },
      },
      a);
}

}  // namespace

std::string expr_key(const TypedExpr& expr, SpanMode spans) { return kind_text(expr.kind, spans); }

std::vector<std::string> expr_keys(std::span<const TypedExpr> exprs, SpanMode spans) {
  std::vector<std::string> keys;
  keys.reserve(exprs.size());
  for (const auto& e : exprs) keys.push_back(expr_key(e, spans));
  return keys;
}

bool same_expr_key(const TypedExpr& a, const TypedExpr& b) { return same_kind(a.kind, b.kind); }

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
