#include "sql/evaluator/direct.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/internal_fault.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/number_text.h"
#include "sql/evaluator/ordering.h"
#include "sql/evaluator/string/functions.h"
#include "sql/storage/codec.h"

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

bool takes_binary(Op op) {
  return op == Op::And || op == Op::Or || op == Op::Add || op == Op::Sub || op == Op::Mul || op == Op::Div ||
         op == Op::Mod || is_comparison(op);
}

// An operator binary_value takes over its two operands.
bool binary_value(Op op, const Plain& l, const Plain& r, Plain& out) {
  if (op == Op::And || op == Op::Or) {
    const Logic a = logic_operand(l), b = logic_operand(r);
    if (a == Logic::Other || b == Logic::Other) return false;
    out = logic(a, b, op == Op::And ? Logic::False : Logic::True);
    return true;
  }
  return is_comparison(op) ? comparison(op, l, r, out) : arithmetic(op, l, r, out);
}

bool binary(const te::BinaryOp& e, const EvalContext& ctx, int depth, Plain& out) {
  if (!takes_binary(e.op)) return false;
  Plain l, r;
  if (!operand(*e.left, ctx, depth, l) || !operand(*e.right, ctx, depth, r)) return false;
  return binary_value(e.op, l, r, out);
}

// NOT or unary minus of an operand, NULL staying NULL.
bool unary_value(ast::UnaryOp op, const Plain& v, Plain& out) {
  if (v.kind == K::Null) {
    out = v;
    return true;
  }
  if (op == ast::UnaryOp::Not) {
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

bool unary(const te::UnaryOp& e, const EvalContext& ctx, int depth, Plain& out) {
  if (e.op == ast::UnaryOp::BitNot) return false;
  Plain v;
  if (!operand(*e.operand, ctx, depth, v)) return false;
  return unary_value(e.op, v, out);
}

// The kind a CAST to `target` gives where cast_value may decide it; none for
// every other target, left to the walk.
std::optional<K> cast_target(const ResolvedType& target) {
  if (target.is<RT::Integer>()) return K::Integer;
  if (target.is<RT::BigInt>()) return K::BigInt;
  if (target.is<RT::Double>()) return K::Double;
  if (target.is<RT::Text>()) return K::Text;
  return std::nullopt;
}

// A CAST whose value the cast engine gives without a choice: an integer
// to an integer type that holds it, an integer or a finite double to
// DOUBLE, a text to TEXT, a NULL to NULL. Any other (a text read as a
// number, a number written as text, a value out of range) is the walk's,
// which gives its value or its refusal.
bool cast_value(K target, const Plain& v, Plain& out) {
  if (v.kind == K::Null) {
    out = null();
    return true;
  }
  switch (target) {
    case K::Integer:
      if (!is_integer(v) || v.i < std::numeric_limits<std::int32_t>::min() ||
          v.i > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      out = integer(static_cast<std::int32_t>(v.i));
      return true;
    case K::BigInt:
      if (!is_integer(v)) return false;
      out = bigint(v.i);
      return true;
    case K::Double:
      if (is_integer(v)) {
        out = float64(static_cast<double>(v.i));
        return true;
      }
      if (v.kind != K::Double || !std::isfinite(v.d)) return false;
      out = v;
      return true;
    case K::Text:
      if (v.kind != K::Text) return false;
      out = v;
      return true;
    default: return false;
  }
}

bool cast(const te::Cast& e, const EvalContext& ctx, int depth, Plain& out) {
  const std::optional<K> target = cast_target(e.target_type);
  if (!target) return false;
  Plain v;
  return operand(*e.expr, ctx, depth, v) && cast_value(*target, v, out);
}

// `v` BETWEEN `low` AND `high` from its two comparisons.
bool between_value(const Plain& v, const Plain& low, const Plain& high, bool negated, Plain& out) {
  Plain c1, c2;
  if (!comparison(Op::GtEq, v, low, c1) || !comparison(Op::LtEq, v, high, c2)) return false;
  const Plain t = logic(logic_operand(c1), logic_operand(c2), Logic::False);
  out = t.kind == K::Boolean && negated ? boolean(t.i == 0) : t;
  return true;
}

bool between(const te::Between& e, const EvalContext& ctx, int depth, Plain& out) {
  Plain v, low, high;
  if (!operand(*e.expr, ctx, depth, v) || !operand(*e.low, ctx, depth, low) || !operand(*e.high, ctx, depth, high)) {
    return false;
  }
  return between_value(v, low, high, e.negated, out);
}

// One item of an IN list against its value; false where the comparison
// is the walk's. `decided` once an equal item decides the list.
bool in_list_item(const Plain& v, const Plain& item, bool negated, bool& unknown, bool& decided, Plain& out) {
  Plain eq;
  if (!comparison(Op::Eq, v, item, eq)) return false;
  if (eq.kind == K::Null) {
    unknown = true;
  } else if (eq.i != 0) {
    out = boolean(!negated);
    decided = true;
  }
  return true;
}

// The items in order up to the first equal one, as the walk reads them.
bool in_list(const te::InList& e, const EvalContext& ctx, int depth, Plain& out) {
  Plain v;
  if (!operand(*e.expr, ctx, depth, v)) return false;
  bool unknown = false;
  bool decided = false;
  for (const TypedExpr& item : e.list) {
    Plain candidate;
    if (!operand(item, ctx, depth, candidate) || !in_list_item(v, candidate, e.negated, unknown, decided, out)) {
      return false;
    }
    if (decided) return true;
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
bool substr_value(std::span<const Plain> args, Plain& out) {
  for (const Plain& arg : args) {
    if (arg.kind == K::Null) {
      out = null();
      return true;
    }
  }
  const std::size_t n = args.size();
  if (args[0].kind != K::Text || !is_integer(args[1]) || (n == 3 && !is_integer(args[2]))) return false;
  const auto count = n == 3 ? std::optional<std::int64_t>(args[2].i) : std::nullopt;
  out = text(string::substring(args[0].text_view(), args[1].i, count));
  return true;
}

bool substr(const te::FunctionCall& call, const EvalContext& ctx, int depth, Plain& out) {
  Plain args[3];
  const std::size_t n = call.args.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!operand(call.args[i], ctx, depth, args[i])) return false;
  }
  return substr_value(std::span(args, n), out);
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
  if (const auto* c = std::get_if<te::Cast>(&expr.kind)) return cast(*c, ctx, depth, out);
  // Any other node counts when it is a kept constant part; a kept text
  // would be borrowed from a copy, and is left to the walk.
  if (ctx.constants == nullptr) return false;
  const auto kept = ctx.constants->lookup(expr, ctx);
  if (!kept || !*kept || (*kept)->is<V::Text>()) return false;
  return unboxed(**kept, out);
}

}  // namespace

// One step of a stored-row program, over a stack of values.
struct StoredRowProgram::Step {
  // BinaryConstant is a Binary whose right operand is the step's constant,
  // which a filter's comparisons and arithmetic mostly are: it is never
  // pushed, and a step less is dispatched.
  enum class Code : std::uint8_t {
    Column,
    Constant,
    Binary,
    BinaryConstant,
    Unary,
    IsNullColumn,
    IsNull,
    Between,
    InList,
    Substr,
    Cast
  };
  Code code = Code::Constant;
  Op op = Op::Add;
  ast::UnaryOp unary = ast::UnaryOp::Not;
  bool negated = false;
  // Of a column step: its row position as compiled, then its place among
  // the program's columns.
  std::uint32_t slot = 0;
  std::uint32_t items = 0;
  Plain constant = null();
  K target = K::Null;  // of a Cast step
};

namespace {

using Step = StoredRowProgram::Step;
using Code = Step::Code;

// What a program may read and hold at once; a larger one is the tree's.
constexpr std::size_t kMaxStoredColumns = 8;
constexpr std::size_t kMaxStack = 16;

// The steps of `expr` after `steps`, as eval and operand read it with no
// kept constants; false for a node the direct road leaves to the walk.
bool compile_node(const TypedExpr& expr, int depth, std::vector<Step>& steps) {
  Step step;
  if (const auto* column = std::get_if<te::ColumnRef>(&expr.kind)) {
    if (column->column_index > std::numeric_limits<std::uint32_t>::max()) return false;
    step.code = Code::Column;
    step.slot = static_cast<std::uint32_t>(column->column_index);
    steps.push_back(step);
    return true;
  }
  if (const auto* l = std::get_if<te::Literal>(&expr.kind)) {
    if (!literal(l->value, expr.resolved_type, step.constant)) return false;
    step.code = Code::Constant;
    steps.push_back(step);
    return true;
  }
  if (++depth > kMaxDepth) return false;
  if (const auto* b = std::get_if<te::BinaryOp>(&expr.kind)) {
    if (!takes_binary(b->op) || !compile_node(*b->left, depth, steps) || !compile_node(*b->right, depth, steps)) {
      return false;
    }
    step.code = Code::Binary;
    step.op = b->op;
    // The right operand just compiled as a constant moves into the step.
    // The left one has been compiled first: its failures come first, as
    // the walk reads it first.
    if (std::get_if<te::Literal>(&b->right->kind) != nullptr) {
      step.code = Code::BinaryConstant;
      step.constant = steps.back().constant;
      steps.pop_back();
    }
  } else if (const auto* b = std::get_if<te::Between>(&expr.kind)) {
    if (!compile_node(*b->expr, depth, steps) || !compile_node(*b->low, depth, steps) ||
        !compile_node(*b->high, depth, steps)) {
      return false;
    }
    step.code = Code::Between;
    step.negated = b->negated;
  } else if (const auto* n = std::get_if<te::IsNull>(&expr.kind)) {
    step.negated = n->negated;
    if (const auto* column = std::get_if<te::ColumnRef>(&n->expr->kind)) {
      // A column of any kind tells its NULL without being read.
      if (column->column_index > std::numeric_limits<std::uint32_t>::max()) return false;
      step.code = Code::IsNullColumn;
      step.slot = static_cast<std::uint32_t>(column->column_index);
    } else {
      if (!compile_node(*n->expr, depth, steps)) return false;
      step.code = Code::IsNull;
    }
  } else if (const auto* u = std::get_if<te::UnaryOp>(&expr.kind)) {
    if (u->op == ast::UnaryOp::BitNot || !compile_node(*u->operand, depth, steps)) return false;
    step.code = Code::Unary;
    step.unary = u->op;
  } else if (const auto* in = std::get_if<te::InList>(&expr.kind)) {
    if (in->list.size() >= kMaxStack || !compile_node(*in->expr, depth, steps)) return false;
    for (const TypedExpr& item : in->list) {
      if (!compile_node(item, depth, steps)) return false;
    }
    step.code = Code::InList;
    step.negated = in->negated;
    step.items = static_cast<std::uint32_t>(in->list.size());
  } else if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind); call != nullptr && takes_call(*call)) {
    if (!expr.resolved_type.is<RT::Text>()) return false;
    for (const TypedExpr& arg : call->args) {
      if (!compile_node(arg, depth, steps)) return false;
    }
    step.code = Code::Substr;
    step.items = static_cast<std::uint32_t>(call->args.size());
  } else if (const auto* c = std::get_if<te::Cast>(&expr.kind)) {
    const std::optional<K> target = cast_target(c->target_type);
    if (!target || !compile_node(*c->expr, depth, steps)) return false;
    step.code = Code::Cast;
    step.target = *target;
  } else {
    // Every other node, and the kept constants, stay with the tree's
    // evaluation.
    return false;
  }
  steps.push_back(step);
  return true;
}

// A stored column read as operand reads the decoded one.
bool stored_plain(const RowCodec::StoredColumn& column, Plain& out) {
  const std::string_view payload = column.payload();
  switch (column.kind) {
    case K::Null: out = null(); return true;
    case K::Integer: out = integer(static_cast<std::int32_t>(quivel_core::load_u32(payload, 0))); return true;
    case K::BigInt: out = bigint(static_cast<std::int64_t>(quivel_core::load_u64(payload, 0))); return true;
    case K::Double: out = float64(std::bit_cast<double>(quivel_core::load_u64(payload, 0))); return true;
    case K::Boolean: out = boolean(payload[0] != 0); return true;
    case K::Text: out = text(column.payload()); return true;
    default: return false;
  }
}

// `l` `op` `r` into `l`.
inline bool binary_step(Op op, Plain& l, const Plain& r) {
  // Two Integers, the commonest operands of a filter, as arithmetic and
  // comparison take them, without the call.
  if (l.kind == K::Integer && r.kind == K::Integer && op != Op::And && op != Op::Or) {
    if (is_comparison(op)) {
      l = boolean(comparison_holds(op, l.i <=> r.i));
      return true;
    }
    std::int32_t v;
    if (!integer_arithmetic<std::int32_t>(op, static_cast<std::int32_t>(l.i), static_cast<std::int32_t>(r.i), v)) {
      return false;
    }
    l = integer(v);
    return true;
  }
  return binary_value(op, l, r, l);
}

// A program's columns read from a row's stored bytes, decoded in place.
struct StoredColumns {
  RowCodec::StoredColumn stored[kMaxStoredColumns];

  bool read(std::uint32_t slot, Plain& out) const { return stored_plain(stored[slot], out); }
  bool is_null(std::uint32_t slot) const { return stored[slot].kind == K::Null; }
};

// The same from a row of values; every column is inside the row.
struct ValueColumns {
  std::span<const SqlValue> row;
  std::span<const std::uint32_t> columns;

  bool read(std::uint32_t slot, Plain& out) const { return unboxed(row[columns[slot]], out); }
  bool is_null(std::uint32_t slot) const { return row[columns[slot]].is_null(); }
};

// The program over the row's columns, its value left in stack[0]. The
// caller holds the stack and reads the value's fields from it: a copy of
// the whole value, just written field by field, would wait for those
// writes.
template <class Columns>
bool run_steps(std::span<const Step> steps, const Columns& row, std::span<Plain, kMaxStack> stack) {
  std::size_t top = 0;  // the values on the stack
  for (const Step& step : steps) {
    switch (step.code) {
      case Code::Column:
        if (!row.read(step.slot, stack[top])) return false;
        ++top;
        break;
      case Code::Constant: stack[top++] = step.constant; break;
      case Code::Binary:
        --top;
        if (!binary_step(step.op, stack[top - 1], stack[top])) return false;
        break;
      case Code::BinaryConstant:
        if (!binary_step(step.op, stack[top - 1], step.constant)) return false;
        break;
      case Code::Unary:
        if (!unary_value(step.unary, stack[top - 1], stack[top - 1])) return false;
        break;
      case Code::Cast:
        if (!cast_value(step.target, stack[top - 1], stack[top - 1])) return false;
        break;
      case Code::IsNullColumn: stack[top++] = boolean(row.is_null(step.slot) != step.negated); break;
      case Code::IsNull: stack[top - 1] = boolean((stack[top - 1].kind == K::Null) != step.negated); break;
      case Code::Between:
        top -= 2;
        if (!between_value(stack[top - 1], stack[top], stack[top + 1], step.negated, stack[top - 1])) return false;
        break;
      case Code::InList: {
        top -= step.items;
        const Plain v = stack[top - 1];
        bool unknown = false;
        bool decided = false;
        Plain out;
        for (std::size_t i = 0; i < step.items && !decided; ++i) {
          if (!in_list_item(v, stack[top + i], step.negated, unknown, decided, out)) return false;
        }
        stack[top - 1] = decided ? out : unknown ? null() : boolean(step.negated);
        break;
      }
      case Code::Substr:
        top -= step.items - 1;
        if (!substr_value(std::span<const Plain>(&stack[top - 1], step.items), stack[top - 1])) return false;
        break;
    }
  }
  if (top != 1) quivel_core::internal_fault("a stored-row program left other than one value");
  return true;
}

}  // namespace

StoredRowProgram::StoredRowProgram() = default;
StoredRowProgram::StoredRowProgram(StoredRowProgram&&) noexcept = default;
StoredRowProgram& StoredRowProgram::operator=(StoredRowProgram&&) noexcept = default;
StoredRowProgram::~StoredRowProgram() = default;

std::optional<StoredRowProgram> StoredRowProgram::compile(const TypedExpr& expr) {
  StoredRowProgram program;
  if (!compile_node(expr, 0, program.steps_)) return std::nullopt;
  // The stack's height over the steps, which run_steps holds in place.
  std::size_t height = 0;
  for (const Step& step : program.steps_) {
    switch (step.code) {
      case Code::Column:
      case Code::Constant:
      case Code::IsNullColumn: ++height; break;
      case Code::Binary: --height; break;
      case Code::BinaryConstant: break;
      case Code::Between: height -= 2; break;
      case Code::InList: height -= step.items; break;
      case Code::Substr: height -= step.items - 1; break;
      case Code::Unary:
      case Code::Cast:
      case Code::IsNull: break;
    }
    if (height > kMaxStack) return std::nullopt;
  }
  for (const Step& step : program.steps_) {
    if (step.code == Code::Column || step.code == Code::IsNullColumn) program.columns_.push_back(step.slot);
  }
  std::ranges::sort(program.columns_);
  const auto [first, last] = std::ranges::unique(program.columns_);
  program.columns_.erase(first, last);
  if (program.columns_.size() > kMaxStoredColumns) return std::nullopt;
  for (Step& step : program.steps_) {
    if (step.code == Code::Column || step.code == Code::IsNullColumn) {
      step.slot = static_cast<std::uint32_t>(std::ranges::lower_bound(program.columns_, step.slot) -
                                             program.columns_.begin());
    }
  }
  return program;
}

namespace {

// The program over a row's stored bytes, or over its values, into `stack`.
bool run_stored(std::span<const Step> steps, std::span<const std::uint32_t> columns, std::string_view row,
                std::span<Plain, kMaxStack> stack) {
  StoredColumns stored;
  return RowCodec::stored_columns(row, columns, std::span(stored.stored, columns.size())) &&
         run_steps(steps, stored, stack);
}

bool run_values(std::span<const Step> steps, std::span<const std::uint32_t> columns, std::span<const SqlValue> row,
                std::span<Plain, kMaxStack> stack) {
  if (!columns.empty() && columns.back() >= row.size()) return false;
  return run_steps(steps, ValueColumns{row, columns}, stack);
}

bool is_true_value(const Plain& p) { return p.kind == K::Boolean && p.i != 0; }

}  // namespace

std::optional<bool> StoredRowProgram::is_true(std::string_view row) const {
  Plain stack[kMaxStack];
  if (!run_stored(steps_, columns_, row, stack)) return std::nullopt;
  return is_true_value(stack[0]);
}

std::optional<SqlValue> StoredRowProgram::value(std::string_view row) const {
  Plain stack[kMaxStack];
  if (!run_stored(steps_, columns_, row, stack)) return std::nullopt;
  return boxed(stack[0]);
}

std::optional<SqlValue> StoredRowProgram::value_of(std::span<const SqlValue> row) const {
  Plain stack[kMaxStack];
  if (!run_values(steps_, columns_, row, stack)) return std::nullopt;
  return boxed(stack[0]);
}

std::optional<bool> StoredRowProgram::is_true_of(std::span<const SqlValue> row) const {
  Plain stack[kMaxStack];
  if (!run_values(steps_, columns_, row, stack)) return std::nullopt;
  return is_true_value(stack[0]);
}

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
