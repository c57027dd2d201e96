#pragma once

// The PromQL syntax tree: one node type for every kind, each node owning its
// children. A kind leaves the fields it does not use empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/promql_lexer.h"

namespace quivel_parser {

// The names are the document's variant tags.
enum class PromExprKind : std::uint8_t {
  VectorSelector,
  MatrixSelector,
  NumberLiteral,
  StringLiteral,
  FunctionCall,
  Aggregate,
  BinaryOp,
  UnaryOp,
  Paren,
};

// In token order from ptEq.
enum class PromMatchOp : std::uint8_t { Equal, NotEqual, Regex, NotRegex };
// In token order from ptPlus.
enum class PromBinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Pow };
enum class PromUnaryOp : std::uint8_t { Plus, Minus };
enum class PromGroupingMode : std::uint8_t { None, By, Without };

const char* prom_expr_kind_name(PromExprKind kind);
const char* normalized_match_op(PromMatchOp op);
const char* normalized_prom_binary_op(PromBinaryOp op);
const char* normalized_prom_unary_op(PromUnaryOp op);

struct PromMatcher {
  std::string name;
  PromMatchOp op = PromMatchOp::Equal;
  std::string value;
  PromSpan span;
};

struct PromExpr;
using PromExprPtr = std::unique_ptr<PromExpr>;

struct PromExpr {
  PromExpr(PromExprKind k, const PromSpan& s) : kind(k), span(s) {}
  PromExpr(const PromExpr&) = delete;
  PromExpr& operator=(const PromExpr&) = delete;
  // Iterative: a left-associative chain is as deep as it is long.
  ~PromExpr();

  PromExprKind kind;
  PromSpan span;
  std::string metric;  // VectorSelector; empty without a metric name
  std::vector<PromMatcher> matchers;
  PromDuration range;                   // MatrixSelector
  std::optional<PromDuration> offset;   // VectorSelector, MatrixSelector
  std::string number_text;              // NumberLiteral
  double number_value = 0;
  std::string string_value;             // StringLiteral
  std::string name;                     // FunctionCall, Aggregate
  std::vector<PromExprPtr> args;        // FunctionCall; Aggregate: the one aggregated expression
  PromGroupingMode grouping_mode = PromGroupingMode::None;
  std::vector<std::string> grouping_labels;
  PromBinaryOp binary_operator = PromBinaryOp::Add;
  PromExprPtr left;
  PromExprPtr right;
  PromUnaryOp unary_operator = PromUnaryOp::Plus;
  PromExprPtr operand;
  PromExprPtr inner;  // MatrixSelector: the vector selector; Paren: the expression

 private:
  void release_children(std::vector<PromExprPtr>& into);
};

inline PromExprPtr new_prom_expr(PromExprKind kind, const PromSpan& span) {
  return std::make_unique<PromExpr>(kind, span);
}

}  // namespace quivel_parser
