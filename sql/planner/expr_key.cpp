#include "sql/planner/expr_key.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/variant_util.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;

// Writes the identity of typed expressions: a tag byte for every variant,
// numbers in base-128 digits and length-prefixed texts, each field in its
// record's order. Every part is self-delimiting, so two trees write the same bytes
// exactly when they are equal field by field; the texts are compared and
// hashed, never shown. Subquery plans, which the planner compares rarely,
// enter as their length-prefixed debug texts.
class KeyWriter {
 public:
  // Writes through a cursor into one buffer per thread, which keeps its
  // size, so a key costs one allocation of its own size and a byte costs
  // a store.
  explicit KeyWriter(SpanMode spans) : spans_(spans), buffer_(scratch()) {
    if (buffer_.size() < kInitialSize) buffer_.resize(kInitialSize);
    begin_ = buffer_.data();
    cursor_ = begin_;
    end_ = begin_ + buffer_.size();
  }
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;

  std::string take() {
    std::string key(begin_, cursor_);
    if (buffer_.size() > kKeptCapacity) std::string().swap(buffer_);
    return key;
  }

  void expr(const TypedExpr& e) {
    kind(e.kind);
    type(e.resolved_type);
    span(e.span);
  }

  void kind(const TypedExprKind& k) {
    byte(static_cast<std::uint8_t>(k.index()));
    std::visit(
        quivel_core::Overloaded{
            [&](const te::Literal& v) { literal(v.value); },
            [&](const te::ColumnRef& v) {
              text(v.table);
              text(v.column);
              number(v.column_index);
            },
            [&](const te::BinaryOp& v) {
              expr(*v.left);
              byte(static_cast<std::uint8_t>(v.op));
              expr(*v.right);
            },
            [&](const te::UnaryOp& v) {
              byte(static_cast<std::uint8_t>(v.op));
              expr(*v.operand);
            },
            [&](const te::Case& v) {
              optional(v.operand);
              byte(0);
              for (const auto& b : v.branches) {
                byte(1);
                expr(b.when);
                expr(b.then);
              }
              byte(0);
              optional(v.else_expr);
            },
            [&](const te::FunctionCall& v) {
              text(v.name);
              list(v.args);
              flag(v.distinct);
              flag(v.star);
              optional(v.filter);
              sort_list(v.order_by);
              flag(v.over.has_value());
              if (v.over) window(*v.over);
            },
            [&](const te::Cast& v) {
              expr(*v.expr);
              type(v.target_type);
            },
            [&](const te::TryCast& v) {
              expr(*v.expr);
              type(v.target_type);
            },
            [&](const te::Between& v) {
              expr(*v.expr);
              expr(*v.low);
              expr(*v.high);
              flag(v.negated);
            },
            [&](const te::Like& v) {
              expr(*v.expr);
              expr(*v.pattern);
              optional(v.escape);
              flag(v.negated);
              byte(static_cast<std::uint8_t>(v.kind));
            },
            [&](const te::InList& v) {
              expr(*v.expr);
              list(v.list);
              flag(v.negated);
            },
            [&](const te::IsNull& v) {
              expr(*v.expr);
              flag(v.negated);
            },
            [&](const te::VectorLiteral& v) {
              number(v.values.size());
              for (double d : v.values) real(d);
            },
            [&](const te::ScalarSubquery& v) { plan(*v.plan); },
            [&](const te::InSubquery& v) {
              expr(*v.expr);
              plan(*v.subquery);
              flag(v.negated);
            },
            [&](const te::Exists& v) {
              plan(*v.subquery);
              flag(v.negated);
            },
            [&](const te::Quantified& v) {
              expr(*v.expr);
              byte(static_cast<std::uint8_t>(v.op));
              byte(static_cast<std::uint8_t>(v.quantifier));
              plan(*v.subquery);
            },
        },
        k);
  }

 private:
  void sort_key(const SortExpr& s) {
    expr(s.expr);
    flag(s.asc);
    flag(s.nulls_first);
  }

  // Room for `n` more bytes.
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cursor_) >= n) return;
    const std::size_t used = static_cast<std::size_t>(cursor_ - begin_);
    buffer_.resize(std::max(buffer_.size() * 2, used + n));
    begin_ = buffer_.data();
    cursor_ = begin_ + used;
    end_ = begin_ + buffer_.size();
  }

  void byte(std::uint8_t b) {
    reserve(1);
    *cursor_++ = static_cast<char>(b);
  }
  void flag(bool b) { byte(b ? 1 : 0); }

  // Seven bits a byte, lowest first, the high bit marking a further byte:
  // positions, lengths and indexes mostly take one byte, which keeps keys
  // short to hash.
  void number(std::uint64_t v) {
    reserve(10);
    while (v >= 0x80) {
      *cursor_++ = static_cast<char>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    *cursor_++ = static_cast<char>(v);
  }

  void bytes(const void* data, std::size_t n) {
    reserve(n);
    std::memcpy(cursor_, data, n);
    cursor_ += n;
  }

  // Eight bytes in the machine's order: keys are compared within one
  // process, never stored. Every NaN is one value, as its debug text is
  // one text.
  void real(double d) {
    if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    bytes(&d, sizeof d);
  }

  void text(std::string_view s) {
    number(s.size());
    bytes(s.data(), s.size());
  }

  void span(const ast::Span& s) {
    if (spans_ == SpanMode::Omit) return;
    number(s.start.line);
    number(s.start.column);
    number(s.end.line);
    number(s.end.column);
  }

  void type(const ResolvedType& t) {
    using RT = ResolvedType;
    byte(static_cast<std::uint8_t>(t.index()));
    if (const auto* d = t.get_if<RT::Decimal>()) {
      byte(d->precision);
      byte(d->scale);
    } else if (const auto* a = t.get_if<RT::Array>()) {
      type(*a->element);
    } else if (const auto* m = t.get_if<RT::Map>()) {
      type(*m->key);
      type(*m->value);
    } else if (const auto* s = t.get_if<RT::Struct>()) {
      number(s->fields.size());
      for (const auto& [name, field] : s->fields) {
        text(name);
        type(field);
      }
    } else if (const auto* v = t.get_if<RT::Vector>()) {
      number(v->dimension);
      byte(static_cast<std::uint8_t>(v->metric));
    }
  }

  void literal(const ast::Literal& l) {
    byte(static_cast<std::uint8_t>(l.index()));
    std::visit(quivel_core::Overloaded{
                   [&](const ast::literal::Number& v) { text(v.value); },
                   [&](const ast::literal::String& v) { text(v.value); },
                   [&](const ast::literal::Boolean& v) { flag(v.value); },
                   [&](const ast::literal::Null&) {},
                   [&](const ast::literal::Interval& v) { text(v.value); },
               },
               l);
  }

  void optional(const std::optional<TypedExprBox>& e) {
    flag(e.has_value());
    if (e) expr(**e);
  }

  void list(const std::vector<TypedExpr>& exprs) {
    number(exprs.size());
    for (const auto& e : exprs) expr(e);
  }

  void sort_list(const std::vector<SortExpr>& keys) {
    number(keys.size());
    for (const auto& k : keys) sort_key(k);
  }

  void bound(const ast::WindowFrameBound& b) {
    byte(static_cast<std::uint8_t>(b.index()));
    if (const auto* p = std::get_if<ast::frame_bound::Preceding>(&b)) number(p->value);
    if (const auto* f = std::get_if<ast::frame_bound::Following>(&b)) number(f->value);
  }

  void window(const TypedWindowSpec& w) {
    list(w.partition_by);
    sort_list(w.order_by);
    flag(w.frame.has_value());
    if (w.frame) {
      byte(static_cast<std::uint8_t>(w.frame->units));
      bound(w.frame->start_bound);
      bound(w.frame->end_bound);
    }
  }

  void plan(const LogicalPlan& p) {
    ast::DebugWriter w;
    if (spans_ == SpanMode::Omit) w.without_spans();
    debug(w, p);
    text(w.str());
  }

  static constexpr std::size_t kInitialSize = 256;
  static constexpr std::size_t kKeptCapacity = 1 << 16;

  static std::string& scratch() {
    thread_local std::string buffer;
    return buffer;
  }

  SpanMode spans_;
  std::string& buffer_;
  char* begin_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

std::string expr_key(const TypedExpr& expr, SpanMode spans) {
  KeyWriter w(spans);
  w.kind(expr.kind);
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
  KeyWriter w(SpanMode::Omit);
  w.expr(expr);
  return w.take();
}

}  // namespace quivel_sql::planner
