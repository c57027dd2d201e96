#include "sql/executor/query/columnar_filter.h"

#include <algorithm>
#include <compare>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "core/msgpack/describe.h"
#include "core/try.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/ordering.h"
#include "sql/evaluator/pattern.h"
#include "sql/evaluator/unary_op.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/columnar_value.h"

namespace quivel_sql::columnar_scan {

namespace {

namespace te = typed_expr;
namespace bo = evaluator::binary_op;
using ast::BinaryOp;
using evaluator::comparison_holds;
using evaluator::is_comparison;

// A column of the rows, read where it stands; a reference past the row is
// the evaluator's to refuse, row by row.
std::optional<std::size_t> column_of(const TypedExpr& e, std::size_t width) {
  const auto* ref = std::get_if<te::ColumnRef>(&e.kind);
  if (ref == nullptr || ref->column_index >= width) return std::nullopt;
  return static_cast<std::size_t>(ref->column_index);
}

// A literal's value, the same for every row; a literal that does not
// evaluate fails each row, as the evaluator has it.
std::optional<SqlValue> literal_of(const TypedExpr& e) {
  if (!std::holds_alternative<te::Literal>(e.kind) && !std::holds_alternative<te::VectorLiteral>(e.kind)) {
    return std::nullopt;
  }
  auto v = evaluator::evaluate(e, evaluator::EvalContext{{}, evaluator::context::current_statement_timestamp()});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A number as the row road reads it, of a stored cell or a literal: an
// integer (INTEGER, BIGINT) or a double (FLOAT, DOUBLE).
struct Number {
  bool integer = false;
  std::int64_t i = 0;
  double d = 0;
};

std::optional<Number> number_of(const SqlValue& v) {
  if (const auto* x = v.get_if<SqlValue::Integer>()) return Number{true, x->value, 0};
  if (const auto* x = v.get_if<SqlValue::BigInt>()) return Number{true, x->value, 0};
  if (const auto* x = v.get_if<SqlValue::Float>()) return Number{false, 0, x->value};
  if (const auto* x = v.get_if<SqlValue::Double>()) return Number{false, 0, x->value};
  return std::nullopt;
}

// Orders as indices: 0 less, 1 equal, 2 greater, 3 unordered.
constexpr int kUnordered = 3;

int rank(std::partial_ordering o) { return o < 0 ? 0 : o == 0 ? 1 : o > 0 ? 2 : kUnordered; }

// The order of a cell against a literal, as bo::numeric_order has it.
int rank_against(std::int64_t cell, const Number& c) {
  if (c.integer) return (cell > c.i) - (cell < c.i) + 1;
  return rank(bo::integer_double_order(cell, c.d));
}
int rank_against(double cell, const Number& c) {
  if (c.integer) return rank(0 <=> bo::integer_double_order(c.i, cell));
  return cell < c.d ? 0 : cell == c.d ? 1 : cell > c.d ? 2 : kUnordered;
}

}  // namespace

// One node of the predicate, evaluated as the evaluator evaluates its
// expression: operands in the same order, through the same operator
// routines, with the same errors. A value is handed up by address: a
// column's stays in the row, a literal's was computed once, and every
// other node keeps its latest result in its own slot.
struct PreparedFilter::Node {
  enum class Kind : std::uint8_t { Column, Constant, Binary, Unary, IsNull, Between, Evaluate };

  Kind kind = Kind::Evaluate;
  const TypedExpr* expr = nullptr;
  std::size_t column = 0;
  BinaryOp binary = BinaryOp::Eq;
  ast::UnaryOp unary = ast::UnaryOp::Not;
  bool negated = false;
  std::vector<std::unique_ptr<Node>> operands;
  mutable SqlValue slot;  // a Constant's value, or the latest result

  ExecutorResult<const SqlValue*> evaluate(std::span<const SqlValue> row, std::int64_t now) const {
    switch (kind) {
      case Kind::Column: return &row[column];
      case Kind::Constant: return &slot;
      case Kind::Binary: {
        QUIVEL_TRY_ASSIGN(const SqlValue* l, operands[0]->evaluate(row, now));
        QUIVEL_TRY_ASSIGN(const SqlValue* r, operands[1]->evaluate(row, now));
        if (is_comparison(binary)) {
          QUIVEL_TRY_ASSIGN(const bo::Truth t, bo::compare(*l, *r, binary));
          slot = bo::truth_value(t);
        } else if (binary != BinaryOp::StringConcat) {
          QUIVEL_TRY_ASSIGN(slot, bo::eval_binary_values_read(binary, *l, *r, &expr->resolved_type));
        } else {
          QUIVEL_TRY_ASSIGN(slot, bo::eval_binary_values_with_type(binary, *l, *r, &expr->resolved_type));
        }
        return &slot;
      }
      case Kind::Unary: {
        QUIVEL_TRY_ASSIGN(const SqlValue* v, operands[0]->evaluate(row, now));
        QUIVEL_TRY_ASSIGN(slot, evaluator::unary_op::eval_unary(unary, *v));
        return &slot;
      }
      case Kind::IsNull: {
        QUIVEL_TRY_ASSIGN(const SqlValue* v, operands[0]->evaluate(row, now));
        slot = SqlValue::boolean(v->is_null() != negated);
        return &slot;
      }
      case Kind::Between: {
        QUIVEL_TRY_ASSIGN(const SqlValue* v, operands[0]->evaluate(row, now));
        QUIVEL_TRY_ASSIGN(const SqlValue* low, operands[1]->evaluate(row, now));
        QUIVEL_TRY_ASSIGN(const bo::Truth above, bo::compare(*v, *low, BinaryOp::GtEq));
        QUIVEL_TRY_ASSIGN(const SqlValue* high, operands[2]->evaluate(row, now));
        QUIVEL_TRY_ASSIGN(const bo::Truth below, bo::compare(*v, *high, BinaryOp::LtEq));
        QUIVEL_TRY_ASSIGN(slot, evaluator::negate_predicate(bo::truth_value(bo::truth_and(above, below)), negated));
        return &slot;
      }
      case Kind::Evaluate: break;
    }
    QUIVEL_TRY_ASSIGN(slot, evaluator::evaluate(*expr, evaluator::EvalContext{row, now}));
    return &slot;
  }
};

namespace {

using Node = PreparedFilter::Node;

std::unique_ptr<Node> prepare(const TypedExpr& e, std::size_t width) {
  auto node = std::make_unique<Node>();
  node->expr = &e;
  if (std::holds_alternative<te::ColumnRef>(e.kind)) {
    if (const auto column = column_of(e, width)) {
      node->kind = Node::Kind::Column;
      node->column = *column;
    }
  } else if (std::holds_alternative<te::Literal>(e.kind) || std::holds_alternative<te::VectorLiteral>(e.kind)) {
    if (auto v = literal_of(e)) {
      node->kind = Node::Kind::Constant;
      node->slot = std::move(*v);
    }
  } else if (const auto* b = std::get_if<te::BinaryOp>(&e.kind)) {
    node->kind = Node::Kind::Binary;
    node->binary = b->op;
    node->operands.push_back(prepare(*b->left, width));
    node->operands.push_back(prepare(*b->right, width));
  } else if (const auto* u = std::get_if<te::UnaryOp>(&e.kind)) {
    node->kind = Node::Kind::Unary;
    node->unary = u->op;
    node->operands.push_back(prepare(*u->operand, width));
  } else if (const auto* n = std::get_if<te::IsNull>(&e.kind)) {
    node->kind = Node::Kind::IsNull;
    node->negated = n->negated;
    node->operands.push_back(prepare(*n->expr, width));
  } else if (const auto* between = std::get_if<te::Between>(&e.kind)) {
    node->kind = Node::Kind::Between;
    node->negated = between->negated;
    node->operands.push_back(prepare(*between->expr, width));
    node->operands.push_back(prepare(*between->low, width));
    node->operands.push_back(prepare(*between->high, width));
  }
  return node;
}

}  // namespace

// A predicate evaluated over whole decoded columns, one row after another
// per node instead of one node after another per row. Every cell a test
// reads is converted as the row path converts it, and a failure of any
// kind gives up, so that the row path meets it again.
struct PreparedFilter::ColumnTest {
  enum class Kind : std::uint8_t { Compare, IsNull, Between, Like, And, Or };
  // The truth of one row: FALSE, TRUE or NULL.
  enum Truth : std::uint8_t { kFalse = 0, kTrue = 1, kNull = 2 };

  Kind kind = Kind::Compare;
  std::size_t column = 0;
  BinaryOp op = BinaryOp::Eq;
  bool column_left = true;
  bool negated = false;
  bool case_insensitive = false;
  SqlValue constant;  // a comparison's other side, BETWEEN's low bound
  SqlValue high;
  std::string pattern;
  std::unique_ptr<ColumnTest> left;
  std::unique_ptr<ColumnTest> right;

  static Truth truth_of(bo::Truth t) { return t ? (*t ? kTrue : kFalse) : kNull; }

  // A comparison or BETWEEN of a numeric column with numeric literals, on
  // the stored numbers as the row road would convert them: whether it
  // passed or gave up (at a NaN's unordered compare, as the row road
  // fails there), or none for other kinds, which the cell loop takes.
  std::optional<bool> run_numeric(const quivel_core::columnar::Column& values,
                                  const std::optional<quivel_core::columnar::Bitmap>& nulls, const ResolvedType& type,
                                  std::vector<std::uint8_t>& out) const {
    namespace col = quivel_core::columnar;
    if (kind != Kind::Compare && kind != Kind::Between) return std::nullopt;
    const std::optional<Number> low = number_of(constant);
    const std::optional<Number> top = kind == Kind::Between ? number_of(high) : low;
    if (!low || !top) return std::nullopt;
    if (const auto* c = values.get_if<col::Column::Int64>()) {
      if (type.is<ResolvedType::Integer>()) {
        return over_cells(c->values, nulls, *low, *top, out,
                          [](std::int64_t v) { return std::int64_t{stored_integer(v)}; });
      }
      if (type.is<ResolvedType::BigInt>()) return over_cells(c->values, nulls, *low, *top, out, std::identity{});
      return std::nullopt;
    }
    if (const auto* c = values.get_if<col::Column::Float64>(); c != nullptr && type.is<ResolvedType::Double>()) {
      return over_cells(c->values, nulls, *low, *top, out, std::identity{});
    }
    if (const auto* c = values.get_if<col::Column::Float32>(); c != nullptr && type.is<ResolvedType::Float>()) {
      return over_cells(c->values, nulls, *low, *top, out, [](float v) { return double{v}; });
    }
    return std::nullopt;
  }

  template <class T, class Read>
  bool over_cells(const std::vector<T>& cells, const std::optional<quivel_core::columnar::Bitmap>& nulls,
                  const Number& low, const Number& top, std::vector<std::uint8_t>& out, Read read) const {
    if (cells.size() < out.size()) return false;
    // What each order of the cell against the literal makes of the row.
    std::uint8_t from_low[3] = {}, to_high[3] = {};
    for (int o = 0; o < 3; ++o) {
      const auto order = o == 0 ? std::partial_ordering::less
                         : o == 1 ? std::partial_ordering::equivalent
                                  : std::partial_ordering::greater;
      if (kind == Kind::Between) {
        from_low[o] = comparison_holds(BinaryOp::GtEq, order);
        to_high[o] = comparison_holds(BinaryOp::LtEq, order);
      } else {
        from_low[o] = comparison_holds(op, column_left ? order : 0 <=> order) ? kTrue : kFalse;
      }
    }
    const bool between = kind == Kind::Between;
    const std::uint8_t inside = negated ? kFalse : kTrue, outside = negated ? kTrue : kFalse;
    // Whole numbers against whole literals are always ordered: every cell
    // is ranked in one pass, NULL or not, and the NULLs marked after.
    if constexpr (std::is_same_v<decltype(read(cells[0])), std::int64_t>) {
      if (low.integer && top.integer) {
        // Through locals and unaliased pointers, so that the loop runs on
        // whole vectors of cells.
        const std::size_t n = out.size();
        const T* __restrict in = cells.data();
        std::uint8_t* __restrict to = out.data();
        const std::int64_t lo = low.i, hi = top.i;
        // In arithmetic rather than branches, which the filter's rows
        // would send either way at random.
        if (!between) {
          const int below = from_low[0], up_to = from_low[1] - below, past = from_low[2] - from_low[1];
          for (std::size_t r = 0; r < n; ++r) {
            const std::int64_t v = read(in[r]);
            to[r] = static_cast<std::uint8_t>(below + (v >= lo) * up_to + (v > lo) * past);
          }
        } else {
          // BETWEEN holds from the low literal up to the high one.
          const int swing = inside - outside;
          for (std::size_t r = 0; r < n; ++r) {
            const std::int64_t v = read(in[r]);
            to[r] = static_cast<std::uint8_t>(outside + ((v >= lo) & (v <= hi)) * swing);
          }
        }
        if (nulls) {
          for (std::size_t r = 0; r < out.size(); ++r) {
            if (is_null_cell(nulls, r)) out[r] = kNull;
          }
        }
        return true;
      }
    }
    for (std::size_t r = 0; r < out.size(); ++r) {
      if (is_null_cell(nulls, r)) {
        out[r] = kNull;
        continue;
      }
      const auto cell = read(cells[r]);
      const int a = rank_against(cell, low);
      if (a == kUnordered) return false;
      if (!between) {
        out[r] = from_low[a];
        continue;
      }
      const int b = rank_against(cell, top);
      if (b == kUnordered) return false;
      out[r] = from_low[a] && to_high[b] ? inside : outside;
    }
    return true;
  }

  bool run(const RowGroupRows& group, std::vector<std::uint8_t>& out) const {
    if (kind == Kind::And || kind == Kind::Or) {
      std::vector<std::uint8_t> other(out.size());
      if (!left->run(group, out) || !right->run(group, other)) return false;
      const std::uint8_t decisive = kind == Kind::And ? kFalse : kTrue;
      for (std::size_t r = 0; r < out.size(); ++r) {
        if (out[r] == decisive || other[r] == decisive) {
          out[r] = decisive;
        } else if (out[r] == kNull || other[r] == kNull) {
          out[r] = kNull;
        }
      }
      return true;
    }
    const auto j = std::ranges::find(group.positions, column);
    if (j == group.positions.end()) return false;
    const auto index = static_cast<std::size_t>(j - group.positions.begin());
    const auto& values = group.batch.columns[index];
    static const std::optional<quivel_core::columnar::Bitmap> kNoBitmap;
    const auto& nulls = index < group.batch.null_bitmaps.size() ? group.batch.null_bitmaps[index] : kNoBitmap;
    const ResolvedType& type = group.columns[column].data_type;
    if (const std::optional<bool> done = run_numeric(values, nulls, type, out)) return *done;
    const auto* binary = values.get_if<quivel_core::columnar::Column::Binary>();
    if (kind == Kind::Like && (binary == nullptr || !type.is<ResolvedType::Text>())) return false;
    for (std::size_t r = 0; r < out.size(); ++r) {
      const bool null = is_null_cell(nulls, r);
      if (kind == Kind::Like) {
        if (null) {
          out[r] = kNull;
          continue;
        }
        if (r >= binary->values.size() || quivel_core::msgpack::check_utf8(binary->values[r])) return false;
        auto matched = evaluator::pattern::sql_pattern_match(binary->values[r], pattern, std::nullopt,
                                                             case_insensitive);
        if (!matched) return false;
        out[r] = *matched != negated ? kTrue : kFalse;
        continue;
      }
      SqlValue cell;
      if (!null) {
        auto converted = value_from_column(values, r, type);
        if (!converted) return false;
        cell = std::move(*converted);
      }
      switch (kind) {
        case Kind::Compare: {
          auto t = column_left ? bo::compare(cell, constant, op) : bo::compare(constant, cell, op);
          if (!t) return false;
          out[r] = truth_of(*t);
          break;
        }
        case Kind::IsNull: out[r] = cell.is_null() != negated ? kTrue : kFalse; break;
        case Kind::Between: {
          auto above = bo::compare(cell, constant, BinaryOp::GtEq);
          if (!above) return false;
          auto below = bo::compare(cell, high, BinaryOp::LtEq);
          if (!below) return false;
          const bo::Truth both = bo::truth_and(*above, *below);
          out[r] = both && negated ? (*both ? kFalse : kTrue) : truth_of(both);
          break;
        }
        default: return false;
      }
    }
    return true;
  }
};

namespace {

using ColumnTest = PreparedFilter::ColumnTest;

std::unique_ptr<ColumnTest> column_test(const TypedExpr& e, std::size_t width) {
  auto test = std::make_unique<ColumnTest>();
  if (const auto* b = std::get_if<te::BinaryOp>(&e.kind)) {
    if (b->op == BinaryOp::And || b->op == BinaryOp::Or) {
      test->kind = b->op == BinaryOp::And ? ColumnTest::Kind::And : ColumnTest::Kind::Or;
      test->left = column_test(*b->left, width);
      test->right = column_test(*b->right, width);
      return test->left && test->right ? std::move(test) : nullptr;
    }
    if (!is_comparison(b->op)) return nullptr;
    const auto left = column_of(*b->left, width);
    const auto right = column_of(*b->right, width);
    auto constant = left ? literal_of(*b->right) : right ? literal_of(*b->left) : std::nullopt;
    if (!constant) return nullptr;
    test->kind = ColumnTest::Kind::Compare;
    test->op = b->op;
    test->column = left ? *left : *right;
    test->column_left = left.has_value();
    test->constant = std::move(*constant);
    return test;
  }
  if (const auto* n = std::get_if<te::IsNull>(&e.kind)) {
    const auto column = column_of(*n->expr, width);
    if (!column) return nullptr;
    test->kind = ColumnTest::Kind::IsNull;
    test->column = *column;
    test->negated = n->negated;
    return test;
  }
  if (const auto* b = std::get_if<te::Between>(&e.kind)) {
    const auto column = column_of(*b->expr, width);
    auto low = literal_of(*b->low);
    auto high = literal_of(*b->high);
    if (!column || !low || !high) return nullptr;
    test->kind = ColumnTest::Kind::Between;
    test->column = *column;
    test->negated = b->negated;
    test->constant = std::move(*low);
    test->high = std::move(*high);
    return test;
  }
  if (const auto* l = std::get_if<te::Like>(&e.kind)) {
    const bool plain = l->kind == ast::PatternMatchKind::Like || l->kind == ast::PatternMatchKind::ILike;
    const auto column = column_of(*l->expr, width);
    auto pattern = literal_of(*l->pattern);
    const auto* text = pattern ? pattern->get_if<SqlValue::Text>() : nullptr;
    if (!plain || l->escape || !column || text == nullptr) return nullptr;
    test->kind = ColumnTest::Kind::Like;
    test->column = *column;
    test->negated = l->negated;
    test->case_insensitive = l->kind == ast::PatternMatchKind::ILike;
    test->pattern = text->value;
    return test;
  }
  return nullptr;
}

}  // namespace

PreparedFilter::PreparedFilter(const TypedExpr& predicate, std::size_t width)
    : root_(prepare(predicate, width)), columnwise_(column_test(predicate, width)) {
  std::set<std::size_t> positions;
  collect_column_indices(predicate, positions);
  columns_.assign(positions.begin(), positions.end());
}

PreparedFilter::~PreparedFilter() = default;
PreparedFilter::PreparedFilter(PreparedFilter&&) noexcept = default;
PreparedFilter& PreparedFilter::operator=(PreparedFilter&&) noexcept = default;

std::optional<std::vector<std::uint8_t>> PreparedFilter::select(const RowGroupRows& group) const {
  if (!columnwise_ || group.batch.columns.empty()) return std::nullopt;
  std::vector<std::uint8_t> truths(group.batch.columns.front().size());
  if (!columnwise_->run(group, truths)) return std::nullopt;
  for (std::uint8_t& t : truths) t = t == ColumnTest::kTrue ? 1 : 0;
  return truths;
}

ExecutorResult<bool> PreparedFilter::keeps(std::span<const SqlValue> row, std::int64_t statement_timestamp) const {
  QUIVEL_TRY_ASSIGN(const SqlValue* v, root_->evaluate(row, statement_timestamp));
  const auto* b = v->get_if<SqlValue::Boolean>();
  return b != nullptr && b->value;
}

}  // namespace quivel_sql::columnar_scan
