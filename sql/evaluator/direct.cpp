#include "sql/evaluator/direct.h"

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/number_text.h"
#include "sql/evaluator/ordering.h"
#include "sql/evaluator/string/functions.h"

namespace quivel_sql::evaluator::direct {

namespace {

namespace te = typed_expr;
using V = SqlValue;
using K = SqlValue::Kind;
using RT = ResolvedType;
using Op = ast::BinaryOp;

// Deeper trees are left to the walk, which watches the stack.
constexpr int kMaxDepth = 16;

// One value of the kinds Null, Integer, BigInt, Double, Boolean and Text,
// unboxed: Integer, BigInt and Boolean (0 or 1) in `i`, Double in `d`, Text
// borrowed from the row or the tree, which outlive the evaluation. Only
// the member of its kind is read.
struct Plain {
  K kind;
  union {
    std::int64_t i;
    double d;
    struct {
      const char* data;
      std::size_t size;
    } text;
  };
  std::string_view text_view() const { return {text.data, text.size}; }
};

Plain null() {
  Plain p;
  p.kind = K::Null;
  p.i = 0;
  return p;
}
Plain with_integer(K kind, std::int64_t v) {
  Plain p;
  p.kind = kind;
  p.i = v;
  return p;
}
Plain integer(std::int32_t v) { return with_integer(K::Integer, v); }
Plain bigint(std::int64_t v) { return with_integer(K::BigInt, v); }
Plain boolean(bool v) { return with_integer(K::Boolean, v ? 1 : 0); }
Plain float64(double v) {
  Plain p;
  p.kind = K::Double;
  p.d = v;
  return p;
}
Plain text(std::string_view v) {
  Plain p;
  p.kind = K::Text;
  p.text = {v.data(), v.size()};
  return p;
}

bool is_integer(const Plain& p) { return p.kind == K::Integer || p.kind == K::BigInt; }
bool is_numeric(const Plain& p) { return is_integer(p) || p.kind == K::Double; }
double as_double(const Plain& p) { return p.kind == K::Double ? p.d : static_cast<double>(p.i); }

SqlValue boxed(const Plain& p) {
  switch (p.kind) {
    case K::Integer: return SqlValue::integer(static_cast<std::int32_t>(p.i));
    case K::BigInt: return SqlValue::bigint(p.i);
    case K::Double: return SqlValue::float64(p.d);
    case K::Boolean: return SqlValue::boolean(p.i != 0);
    case K::Text: return SqlValue::text(std::string(p.text_view()));
    default: return SqlValue{};
  }
}

// False for a value of any other kind.
bool unboxed(const SqlValue& v, Plain& out) {
  switch (v.kind()) {
    case K::Null: out = null(); return true;
    case K::Integer: out = integer(v.get_if<V::Integer>()->value); return true;
    case K::BigInt: out = bigint(v.get_if<V::BigInt>()->value); return true;
    case K::Double: out = float64(v.get_if<V::Double>()->value); return true;
    case K::Boolean: out = boolean(v.get_if<V::Boolean>()->value); return true;
    case K::Text: out = text(v.get_if<V::Text>()->value); return true;
    default: return false;
  }
}

// The literals the walk reads without failing, as it reads them.
bool literal(const ast::Literal& value, const RT& type, Plain& out) {
  if (std::holds_alternative<ast::literal::Null>(value)) {
    out = null();
    return true;
  }
  if (const auto* n = std::get_if<ast::literal::Number>(&value)) {
    if (type.is<RT::Integer>()) {
      // Up to nine digits fit; int64_text reads them alike.
      const std::string& digits = n->value;
      if (!digits.empty() && digits.size() <= 9) {
        std::int64_t v = 0;
        bool plain = true;
        for (const char c : digits) {
          plain = plain && c >= '0' && c <= '9';
          v = v * 10 + (c - '0');
        }
        if (plain) {
          out = integer(static_cast<std::int32_t>(v));
          return true;
        }
      }
      const auto v = int64_text(n->value);
      if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      out = integer(static_cast<std::int32_t>(*v));
      return true;
    }
    if (type.is<RT::BigInt>()) {
      const auto v = int64_text(n->value);
      if (!v) return false;
      out = bigint(*v);
      return true;
    }
    if (type.is<RT::Double>()) {
      const auto v = double_text(n->value, FloatWords::Refused);
      if (!v || !std::isfinite(*v)) return false;
      out = float64(*v);
      return true;
    }
    return false;
  }
  if (const auto* s = std::get_if<ast::literal::String>(&value)) {
    if (!type.is<RT::Text>()) return false;
    out = text(s->value);
    return true;
  }
  if (const auto* b = std::get_if<ast::literal::Boolean>(&value)) {
    if (!type.is<RT::Boolean>()) return false;
    out = boolean(b->value);
    return true;
  }
  return false;
}

template <class I>
bool integer_arithmetic(Op op, I a, I b, I& out) {
  switch (op) {
    case Op::Add: return !__builtin_add_overflow(a, b, &out);
    case Op::Sub: return !__builtin_sub_overflow(a, b, &out);
    case Op::Mul: return !__builtin_mul_overflow(a, b, &out);
    default:
      if (b == 0 || (a == std::numeric_limits<I>::min() && b == -1)) return false;
      out = op == Op::Div ? a / b : a % b;
      return true;
  }
}

// + - * / and %, NULL first as the walk decides it; integers of one width
// stay in it, mixed integers widen to BigInt, and with a Double on either
// side both are doubles. % takes integers alone.
bool arithmetic(Op op, const Plain& l, const Plain& r, Plain& out) {
  if (l.kind == K::Null || r.kind == K::Null) {
    out = null();
    return true;
  }
  if (l.kind == K::Integer && r.kind == K::Integer) {
    std::int32_t v;
    if (!integer_arithmetic<std::int32_t>(op, static_cast<std::int32_t>(l.i), static_cast<std::int32_t>(r.i), v)) {
      return false;
    }
    out = integer(v);
    return true;
  }
  if (is_integer(l) && is_integer(r)) {
    std::int64_t v;
    if (!integer_arithmetic<std::int64_t>(op, l.i, r.i, v)) return false;
    out = bigint(v);
    return true;
  }
  if (op == Op::Mod || !is_numeric(l) || !is_numeric(r)) return false;
  const double a = as_double(l), b = as_double(r);
  switch (op) {
    case Op::Add: out = float64(a + b); return true;
    case Op::Sub: out = float64(a - b); return true;
    case Op::Mul: out = float64(a * b); return true;
    default:
      if (b == 0.0) return false;
      out = float64(a / b);
      return true;
  }
}

// The six comparisons: NULL on either side gives NULL; numbers by their
// exact values, truths and texts within their kind; anything unordered is
// the walk's mismatch.
bool comparison(Op op, const Plain& l, const Plain& r, Plain& out) {
  if (l.kind == K::Null || r.kind == K::Null) {
    out = null();
    return true;
  }
  std::partial_ordering o = std::partial_ordering::unordered;
  if (is_integer(l) && is_integer(r)) {
    o = l.i <=> r.i;
  } else if (l.kind == K::Double && r.kind == K::Double) {
    o = l.d <=> r.d;
  } else if (is_numeric(l) && is_numeric(r)) {
    // An integer against a double, through the walk's exact order.
    const auto n = binary_op::numeric_order(boxed(l), boxed(r));
    if (!n) return false;
    o = *n;
  } else if (l.kind == r.kind && l.kind == K::Boolean) {
    o = l.i <=> r.i;
  } else if (l.kind == r.kind && l.kind == K::Text) {
    o = l.text_view().compare(r.text_view()) <=> 0;
  }
  if (o == std::partial_ordering::unordered) return false;
  out = boolean(comparison_holds(op, o));
  return true;
}

// A truth operand, or a value of another kind.
enum class Logic { False, True, Null, Other };

Logic logic_operand(const Plain& p) {
  if (p.kind == K::Null) return Logic::Null;
  if (p.kind == K::Boolean) return p.i != 0 ? Logic::True : Logic::False;
  return Logic::Other;
}

// The three-valued AND or OR of two truths: `decisive` (FALSE for AND)
// wins over NULL.
Plain logic(Logic a, Logic b, Logic decisive) {
  if (a == decisive || b == decisive) return boolean(decisive == Logic::True);
  if (a == Logic::Null || b == Logic::Null) return null();
  return boolean(decisive == Logic::False);
}

bool eval(const TypedExpr& expr, const EvalContext& ctx, int depth, Plain& out);

// Most operands are columns and literals: they are read in place, without
// a call of their own.
inline bool operand(const TypedExpr& expr, const EvalContext& ctx, int depth, Plain& out) {
  if (const auto* column = std::get_if<te::ColumnRef>(&expr.kind)) {
    return column->column_index < ctx.row.size() && unboxed(ctx.row[column->column_index], out);
  }
  if (const auto* l = std::get_if<te::Literal>(&expr.kind)) {
    // A double's text is the one literal slower to read than to find among
    // the kept constants; a kept value the reading would refuse is refused.
    if (ctx.constants != nullptr && expr.resolved_type.is<RT::Double>()) {
      if (const auto kept = ctx.constants->lookup(expr, ctx)) {
        return *kept && unboxed(**kept, out) && out.kind == K::Double && std::isfinite(out.d);
      }
    }
    return literal(l->value, expr.resolved_type, out);
  }
  return eval(expr, ctx, depth, out);
}

bool binary(const te::BinaryOp& e, const EvalContext& ctx, int depth, Plain& out) {
  const bool logic_op = e.op == Op::And || e.op == Op::Or;
  const bool arithmetic_op =
      e.op == Op::Add || e.op == Op::Sub || e.op == Op::Mul || e.op == Op::Div || e.op == Op::Mod;
  if (!logic_op && !arithmetic_op && !is_comparison(e.op)) return false;
  Plain l, r;
  if (!operand(*e.left, ctx, depth, l) || !operand(*e.right, ctx, depth, r)) return false;
  if (logic_op) {
    const Logic a = logic_operand(l), b = logic_operand(r);
    if (a == Logic::Other || b == Logic::Other) return false;
    out = logic(a, b, e.op == Op::And ? Logic::False : Logic::True);
    return true;
  }
  return arithmetic_op ? arithmetic(e.op, l, r, out) : comparison(e.op, l, r, out);
}

bool unary(const te::UnaryOp& e, const EvalContext& ctx, int depth, Plain& out) {
  if (e.op == ast::UnaryOp::BitNot) return false;
  Plain v;
  if (!operand(*e.operand, ctx, depth, v)) return false;
  if (v.kind == K::Null) {
    out = v;
    return true;
  }
  if (e.op == ast::UnaryOp::Not) {
    if (v.kind != K::Boolean) return false;
    out = boolean(v.i == 0);
    return true;
  }
  switch (v.kind) {
    case K::Integer:
      if (v.i == std::numeric_limits<std::int32_t>::min()) return false;
      out = integer(static_cast<std::int32_t>(-v.i));
      return true;
    case K::BigInt:
      if (v.i == std::numeric_limits<std::int64_t>::min()) return false;
      out = bigint(-v.i);
      return true;
    case K::Double: out = float64(-v.d); return true;
    default: return false;
  }
}

bool between(const te::Between& e, const EvalContext& ctx, int depth, Plain& out) {
  Plain v, low, high, c1, c2;
  if (!operand(*e.expr, ctx, depth, v) || !operand(*e.low, ctx, depth, low) || !comparison(Op::GtEq, v, low, c1) ||
      !operand(*e.high, ctx, depth, high) || !comparison(Op::LtEq, v, high, c2)) {
    return false;
  }
  const Plain t = logic(logic_operand(c1), logic_operand(c2), Logic::False);
  out = t.kind == K::Boolean && e.negated ? boolean(t.i == 0) : t;
  return true;
}

// The items in order up to the first equal one, as the walk reads them.
bool in_list(const te::InList& e, const EvalContext& ctx, int depth, Plain& out) {
  Plain v;
  if (!operand(*e.expr, ctx, depth, v)) return false;
  bool unknown = false;
  for (const TypedExpr& item : e.list) {
    Plain candidate, eq;
    if (!operand(item, ctx, depth, candidate) || !comparison(Op::Eq, v, candidate, eq)) return false;
    if (eq.kind == K::Null) {
      unknown = true;
    } else if (eq.i != 0) {
      out = boolean(!e.negated);
      return true;
    }
  }
  out = unknown ? null() : boolean(e.negated);
  return true;
}

bool is_null(const te::IsNull& e, const EvalContext& ctx, int depth, Plain& out) {
  bool null_value;
  // A column of any kind tells its NULL without being read.
  if (const auto* column = std::get_if<te::ColumnRef>(&e.expr->kind)) {
    if (column->column_index >= ctx.row.size()) return false;
    null_value = ctx.row[column->column_index].is_null();
  } else {
    Plain v;
    if (!operand(*e.expr, ctx, depth, v)) return false;
    null_value = v.kind == K::Null;
  }
  out = boolean(null_value != e.negated);
  return true;
}

bool lower_case_equal(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// substr as the registry's eager call decides it: every argument evaluated
// first, then NULL for any NULL one, then the text and the integers. The
// result is borrowed from the text operand, which outlives the evaluation;
// a start or count of another kind is the walk's mismatch.
bool substr(const te::FunctionCall& call, const EvalContext& ctx, int depth, Plain& out) {
  Plain args[3];
  const std::size_t n = call.args.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!operand(call.args[i], ctx, depth, args[i])) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (args[i].kind == K::Null) {
      out = null();
      return true;
    }
  }
  if (args[0].kind != K::Text || !is_integer(args[1]) || (n == 3 && !is_integer(args[2]))) return false;
  const auto count = n == 3 ? std::optional<std::int64_t>(args[2].i) : std::nullopt;
  out = text(string::substring(args[0].text_view(), args[1].i, count));
  return true;
}

bool eval(const TypedExpr& expr, const EvalContext& ctx, int depth, Plain& out) {
  if (++depth > kMaxDepth) return false;
  if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind); call != nullptr && takes_call(*call)) {
    return expr.resolved_type.is<RT::Text>() && substr(*call, ctx, depth, out);
  }
  if (const auto* b = std::get_if<te::BinaryOp>(&expr.kind)) return binary(*b, ctx, depth, out);
  if (const auto* b = std::get_if<te::Between>(&expr.kind)) return between(*b, ctx, depth, out);
  if (const auto* n = std::get_if<te::IsNull>(&expr.kind)) return is_null(*n, ctx, depth, out);
  if (const auto* u = std::get_if<te::UnaryOp>(&expr.kind)) return unary(*u, ctx, depth, out);
  if (const auto* in = std::get_if<te::InList>(&expr.kind)) return in_list(*in, ctx, depth, out);
  // Any other node counts when it is a kept constant part; a kept text
  // would be borrowed from a copy, and is left to the walk.
  if (ctx.constants == nullptr) return false;
  const auto kept = ctx.constants->lookup(expr, ctx);
  if (!kept || !*kept || (*kept)->is<V::Text>()) return false;
  return unboxed(**kept, out);
}

}  // namespace

bool takes_call(const te::FunctionCall& call) {
  return (call.args.size() == 2 || call.args.size() == 3) && !call.distinct && !call.star && !call.filter &&
         call.order_by.empty() && !call.over && lower_case_equal(call.name, "substr");
}

std::optional<SqlValue> evaluate(const TypedExpr& expr, const EvalContext& ctx) {
  Plain out;
  if (!operand(expr, ctx, 0, out)) return std::nullopt;
  return boxed(out);
}

}  // namespace quivel_sql::evaluator::direct
