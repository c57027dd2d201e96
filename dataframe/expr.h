#pragma once

// The expression tree of the DataFrame engine. Filters, projections and
// grouped aggregation carry these trees in their plans; the evaluator
// computes them over record batches and the optimiser rewrites them. Every
// child is owned by its parent, so copying an expression copies the tree.
//
// The debug rendering is visible to users: it names the output column of an
// unaliased expression and is quoted in messages, so its form is fixed.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/variant_util.h"
#include "dataframe/expr_function.h"
#include "dataframe/scalar.h"

namespace quivel_dataframe {

// Gt comes before Lt and Ge before Le.
enum class Operator : std::uint8_t { Add, Sub, Mul, Div, Eq, Neq, Gt, Lt, Ge, Le, And, Or };
enum class UnaryOperator : std::uint8_t { Not };
enum class AggFunc : std::uint8_t { Sum, Mean, Count, Min, Max };

// The member names, as the debug rendering writes them.
std::string_view operator_name(Operator op);
std::string_view unary_operator_name(UnaryOperator op);
std::string_view agg_func_name(AggFunc func);

// What string concatenation does with a null input.
class ConcatStrNullBehavior {
 public:
  struct Propagate {
    friend bool operator==(const Propagate&, const Propagate&) = default;
  };
  struct Ignore {
    friend bool operator==(const Ignore&, const Ignore&) = default;
  };
  struct Replace {
    std::string replacement;
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  using Variant = std::variant<Propagate, Ignore, Replace>;

  template <quivel_core::AlternativeOf<Variant> V>
  ConcatStrNullBehavior(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  void append_debug(std::string& out) const;
  friend bool operator==(const ConcatStrNullBehavior&, const ConcatStrNullBehavior&) = default;

 private:
  Variant v_;
};

class Expr {
 public:
  using Box = quivel_core::Box<Expr>;

  struct Column {
    std::string name;
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Literal {
    Scalar value;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct BinaryOp {
    Box left;
    Operator op;
    Box right;
    friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
  };
  struct UnaryOp {
    UnaryOperator op;
    Box expr;
    friend bool operator==(const UnaryOp&, const UnaryOp&) = default;
  };
  struct Agg {
    AggFunc func;
    Box expr;
    friend bool operator==(const Agg&, const Agg&) = default;
  };
  struct Function {
    Box input;
    ExprFunction function;
    friend bool operator==(const Function&, const Function&) = default;
  };
  struct ConcatStr {
    std::vector<Expr> inputs;
    std::string separator;
    ConcatStrNullBehavior null_behavior;
    friend bool operator==(const ConcatStr&, const ConcatStr&) = default;
  };
  struct Alias {
    Box expr;
    std::string name;
    friend bool operator==(const Alias&, const Alias&) = default;
  };
  // Every column of the input, in schema order; a projection expands it.
  struct Wildcard {
    friend bool operator==(const Wildcard&, const Wildcard&) = default;
  };

  using Variant = std::variant<Column, Literal, BinaryOp, UnaryOp, Agg, Function, ConcatStr, Alias, Wildcard>;

  template <quivel_core::AlternativeOf<Variant> V>
  Expr(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  static Expr column(std::string name) { return Column{std::move(name)}; }
  static Expr literal(Scalar value) { return Literal{std::move(value)}; }

  // BinaryOp { left: receiver, op: Eq / And, right: other }: neither
  // simplifies, reorders nor checks its operands.
  Expr eq(Expr other) &&;
  Expr and_(Expr other) &&;
  // Alias { expr: receiver, name }.
  Expr alias(std::string_view name) &&;

  // A deep copy: every child, list and text is copied.
  Expr clone() const { return *this; }

  std::uint32_t tag() const { return static_cast<std::uint32_t>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if() { return std::get_if<V>(&v_); }

  // The compact one-line debug rendering, e.g.
  // BinaryOp { left: Column("a"), op: Eq, right: Literal(Int64(1)) }.
  std::string debug() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const Expr&, const Expr&) = default;

 private:
  Variant v_;
};

// Adds the name of every column that `expr` reads to `names` (a wildcard
// and literals add nothing).
void collect_referenced_columns(const Expr& expr, std::unordered_set<std::string>& names);

}  // namespace quivel_dataframe
