#include "sql/evaluator/evaluator.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "parser/ascii.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/case_expr.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/direct.h"
#include "sql/evaluator/function_call.h"
#include "sql/evaluator/literal.h"
#include "sql/evaluator/ordering.h"
#include "sql/evaluator/pattern.h"
#include "sql/evaluator/predicate.h"
#include "sql/evaluator/unary_op.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/nesting.h"

namespace quivel_sql::evaluator {

namespace {

namespace te = typed_expr;
using RT = ResolvedType;
using V = SqlValue;
using Op = ast::BinaryOp;
using Result = ExecutorResult<SqlValue>;

bool is_plain_numeric(const RT& t) { return t.is_any_of<RT::Integer, RT::BigInt, RT::Float, RT::Double>(); }
bool is_plain_numeric(const V& v) {
  return v.is<V::Integer>() || v.is<V::BigInt>() || v.is<V::Float>() || v.is<V::Double>();
}

// Whether a type is concrete at every level. The typing rules give NULL as
// the element, key, value or field type where the arguments fix none
// (array_value(NULL) is an ARRAY of NULL); such a NULL says "any value".
bool fully_typed(const RT& t) {
  if (t.is<RT::Null>()) return false;
  if (const auto* a = t.get_if<RT::Array>()) return fully_typed(*a->element);
  if (const auto* m = t.get_if<RT::Map>()) return fully_typed(*m->key) && fully_typed(*m->value);
  if (const auto* s = t.get_if<RT::Struct>()) {
    return std::ranges::all_of(s->fields, [](const auto& field) { return fully_typed(field.second); });
  }
  return true;
}

// A nested value in its declared nested type. NULL is no cast target, so
// where the declared type is NULL the value is kept as it came; the CAST
// engine converts every concrete part, and refuses a value whose shape does
// not fit the declared one.
Result conform_nested(SqlValue value, const RT& type, std::size_t depth) {
  if (type.is<RT::Null>()) return value;
  if (value.is_null() || fully_typed(type)) return coerce_value_depth(std::move(value), type, depth);
  if (const auto* a = type.get_if<RT::Array>(); a != nullptr && value.is<V::Array>()) {
    for (auto& element : value.get_if<V::Array>()->elements) {
      QUIVEL_TRY_ASSIGN(element, conform_nested(std::move(element), *a->element, depth + 1));
    }
    return value;
  }
  if (const auto* m = type.get_if<RT::Map>(); m != nullptr && value.is<V::Map>()) {
    for (auto& entry : value.get_if<V::Map>()->entries) {
      QUIVEL_TRY_ASSIGN(entry.key, conform_nested(std::move(entry.key), *m->key, depth + 1));
      QUIVEL_TRY_ASSIGN(entry.value, conform_nested(std::move(entry.value), *m->value, depth + 1));
    }
    return value;
  }
  const auto* st = type.get_if<RT::Struct>();
  auto* s = value.get_if<V::Struct>();
  if (st != nullptr && s != nullptr &&
      std::ranges::equal(s->fields, st->fields, [](const auto& f, const auto& g) { return f.name == g.first; })) {
    for (std::size_t i = 0; i < s->fields.size(); ++i) {
      auto& field = s->fields[i].value;
      QUIVEL_TRY_ASSIGN(field, conform_nested(std::move(field), st->fields[i].second, depth + 1));
    }
    return value;
  }
  return coerce_value_depth(std::move(value), type, depth);
}

// A call's value in the type the checker declared for it: nested results
// take the declared nested type, and a numeric result of another numeric
// kind (the chosen argument of greatest or coalesce, say) is widened to the
// declared one, so that values of one column share one kind.
Result declared_result(SqlValue value, const RT& type) {
  if (type.is_any_of<RT::Array, RT::Map, RT::Struct>()) return conform_nested(std::move(value), type, 0);
  if (is_plain_numeric(type) && is_plain_numeric(value) && value.resolved_type() != type) {
    return coerce_value_depth(std::move(value), type, 0);
  }
  return value;
}

Result scalar_call(const te::FunctionCall& call, const RT& type, const EvalContext& ctx) {
  if (call.over) {
    return std::unexpected(ExecutorError::invalid_operation("evaluate window function as scalar expression",
                                                            "window expressions must be evaluated by the Window operator"));
  }
  if (call.filter || !call.order_by.empty()) {
    return std::unexpected(
        ExecutorError::invalid_operation("evaluate aggregate clause as scalar expression",
                                         "FILTER and aggregate ORDER BY must be evaluated by the Aggregate operator"));
  }
  auto value = function_call::evaluate_function_call(call.name, call.args, call.distinct, call.star, ctx);
  if (!value) return value;
  return declared_result(std::move(*value), type);
}

Result try_cast(const te::TryCast& e, const EvalContext& ctx) {
  auto v = evaluate(*e.expr, ctx);
  if (!v) return v;
  auto cast = coerce_value_depth(std::move(*v), e.target_type, 0);
  if (!cast) {
    const auto* eval = cast.error().get_if<ExecutorError::Evaluation>();
    if (eval != nullptr && eval->error.is<EvaluationError::CannotCast>()) return SqlValue{};
  }
  return cast;
}

Result in_list(const te::InList& e, const EvalContext& ctx) {
  auto v = evaluate(*e.expr, ctx);
  if (!v) return v;
  bool unknown = false;
  for (const auto& item : e.list) {
    auto candidate = evaluate(item, ctx);
    if (!candidate) return candidate;
    auto eq = binary_op::compare(*v, *candidate, Op::Eq);
    if (!eq) return std::unexpected(std::move(eq).error());
    if (*eq == true) return SqlValue::boolean(!e.negated);
    if (!*eq) unknown = true;
  }
  if (unknown) return SqlValue{};
  return SqlValue::boolean(e.negated);
}

Result vector_literal(const te::VectorLiteral& e) {
  std::vector<float> out;
  out.reserve(e.values.size());
  for (const double d : e.values) out.push_back(static_cast<float>(d));
  return SqlValue(V::Vector{std::move(out)});
}

// The operators the direct road may take, and the calls it computes; it
// gains nothing on a leaf, and on any other node it could only ask the
// kept constants, as the walk does.
bool direct_kind(const TypedExprKind& kind) {
  if (const auto* call = std::get_if<te::FunctionCall>(&kind)) return direct::takes_call(*call);
  return std::holds_alternative<te::BinaryOp>(kind) || std::holds_alternative<te::Between>(kind) ||
         std::holds_alternative<te::IsNull>(kind) || std::holds_alternative<te::UnaryOp>(kind) ||
         std::holds_alternative<te::InList>(kind);
}

Result unsupported(const TypedExprKind& kind) {
  return fail(EvaluationError::UnsupportedExpression{debug_text(kind)});
}

// The tree walk over one node, its operands through evaluate(). Kept out
// of line, so that the frame of its many cases is not set up for the
// expressions the direct road decides.
[[gnu::noinline]] Result walk(const TypedExpr& expr, const EvalContext& ctx) {
  if (ctx.constants != nullptr && !std::holds_alternative<te::ColumnRef>(expr.kind)) {
    if (auto kept = ctx.constants->lookup(expr, ctx)) return *std::move(kept);
  }
  return std::visit(
      quivel_core::Overloaded{
          [&](const te::Literal& e) -> Result { return literal::evaluate_literal(e, expr.resolved_type); },
          [&](const te::ColumnRef& e) -> Result {
            if (e.column_index >= ctx.row.size()) {
              return fail(EvaluationError::InvalidColumnReference{static_cast<std::size_t>(e.column_index)});
            }
            return ctx.row[e.column_index];
          },
          [&](const te::BinaryOp& e) -> Result {
            auto left = evaluate(*e.left, ctx);
            if (!left) return left;
            auto right = evaluate(*e.right, ctx);
            if (!right) return right;
            // Comparisons read the operands in place, the commonest operators
            // of filters and CASE.
            if (is_comparison(e.op)) {
              auto t = binary_op::compare(*left, *right, e.op);
              if (!t) return std::unexpected(std::move(t).error());
              return binary_op::truth_value(*t);
            }
            // Every other operator but || reads its operands where they
            // were evaluated.
            if (e.op != Op::StringConcat) {
              return binary_op::eval_binary_values_read(e.op, *left, *right, &expr.resolved_type);
            }
            return binary_op::eval_binary_values_with_type(e.op, std::move(*left), std::move(*right),
                                                           &expr.resolved_type);
          },
          [&](const te::UnaryOp& e) -> Result {
            auto operand = evaluate(*e.operand, ctx);
            if (!operand) return operand;
            return unary_op::eval_unary(e.op, std::move(*operand));
          },
          [&](const te::Case& e) -> Result { return case_expr::evaluate_case(e, ctx); },
          [&](const te::FunctionCall& e) -> Result { return scalar_call(e, expr.resolved_type, ctx); },
          [&](const te::Cast& e) -> Result {
            auto v = evaluate(*e.expr, ctx);
            if (!v) return v;
            return coerce_value_depth(std::move(*v), e.target_type, 0);
          },
          [&](const te::TryCast& e) -> Result { return try_cast(e, ctx); },
          [&](const te::Between& e) -> Result { return evaluate_between(e, ctx); },
          [&](const te::Like& e) -> Result {
            return pattern::evaluate_pattern(*e.expr, *e.pattern, e.escape ? &**e.escape : nullptr, e.negated, e.kind,
                                             ctx);
          },
          [&](const te::InList& e) -> Result { return in_list(e, ctx); },
          [&](const te::IsNull& e) -> Result {
            auto v = evaluate(*e.expr, ctx);
            if (!v) return v;
            return SqlValue::boolean(v->is_null() != e.negated);
          },
          [&](const te::VectorLiteral& e) -> Result { return vector_literal(e); },
          // The query pipeline evaluates subqueries itself.
          [&](const te::ScalarSubquery&) -> Result { return unsupported(expr.kind); },
          [&](const te::InSubquery&) -> Result { return unsupported(expr.kind); },
          [&](const te::Exists&) -> Result { return unsupported(expr.kind); },
          [&](const te::Quantified&) -> Result { return unsupported(expr.kind); },
      },
      expr.kind);
}

}  // namespace

std::unexpected<ExecutorError> value_mismatch(std::string_view expected, const SqlValue& got) {
  return fail(EvaluationError::TypeMismatch{std::string(expected), std::string(got.type_name())});
}

std::unexpected<ExecutorError> invalid_argument(std::string_view function, std::string reason) {
  return fail(EvaluationError::InvalidArgument{quivel_parser::ascii_upper(function), std::move(reason)});
}

ExecutorResult<SqlValue> negate_predicate(SqlValue value, bool negated) {
  if (!negated || value.is_null()) return value;
  if (const auto* b = value.get_if<V::Boolean>()) return SqlValue::boolean(!b->value);
  return std::unexpected(predicate::non_boolean(value));
}

ExecutorResult<SqlValue> evaluate_between(const typed_expr::Between& between, const EvalContext& ctx) {
  auto v = evaluate(*between.expr, ctx);
  if (!v) return v;
  auto low = evaluate(*between.low, ctx);
  if (!low) return low;
  auto c1 = binary_op::compare(*v, *low, Op::GtEq);
  if (!c1) return std::unexpected(std::move(c1).error());
  auto high = evaluate(*between.high, ctx);
  if (!high) return high;
  auto c2 = binary_op::compare(*v, *high, Op::LtEq);
  if (!c2) return std::unexpected(std::move(c2).error());
  return negate_predicate(binary_op::truth_value(binary_op::truth_and(*c1, *c2)), between.negated);
}

ExecutorResult<SqlValue> evaluate(const TypedExpr& expr, const EvalContext& ctx) {
  // A literal with no kept constants is read as the walk reads it, without
  // the walk's dispatch: a bulk VALUES list evaluates little else.
  if (ctx.constants == nullptr) {
    if (const auto* l = std::get_if<te::Literal>(&expr.kind)) {
      return literal::evaluate_literal(*l, expr.resolved_type);
    }
  }
  // Only the kinds that nest are checked: columns and literals are most of
  // what is evaluated.
  const bool leaf = std::holds_alternative<te::ColumnRef>(expr.kind) || std::holds_alternative<te::Literal>(expr.kind);
  if (!leaf && planner::stack_nearly_exhausted()) {
    return std::unexpected(ExecutorError::planner(planner::stack_depth_error()));
  }
  if (direct_kind(expr.kind)) {
    if (auto value = direct::evaluate(expr, ctx)) return *std::move(value);
  }
  return walk(expr, ctx);
}

}  // namespace quivel_sql::evaluator
