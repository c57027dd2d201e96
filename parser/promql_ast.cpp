/*
 * Gives the PromQL enumerators their fixed spellings for the document writer and tears expression
 * trees down without recursion. The name functions cover their enumerators case by case and fault
 * on any other value, so a corrupt tag never turns into a plausible string. Destruction moves
 * descendants onto one heap list, so a deep expression costs list space rather than call stack.
 */
#include "parser/promql_ast.h"

#include <string>

#include "parser/fault.h"

namespace quivel_parser {

namespace {

// Being noreturn, it lets the name functions end after their switch without a return value.
[[noreturn]] void out_of_range(std::string_view what, int value) {
  internal_fault(std::string(what) + " " + std::to_string(value) + " out of range");
}

}  // namespace

const char* prom_expr_kind_name(PromExprKind kind) {
  switch (kind) {
    case PromExprKind::VectorSelector: return "VectorSelector";
    case PromExprKind::MatrixSelector: return "MatrixSelector";
    case PromExprKind::NumberLiteral: return "NumberLiteral";
    case PromExprKind::StringLiteral: return "StringLiteral";
    case PromExprKind::FunctionCall: return "FunctionCall";
    case PromExprKind::Aggregate: return "Aggregate";
    case PromExprKind::BinaryOp: return "BinaryOp";
    case PromExprKind::UnaryOp: return "UnaryOp";
    case PromExprKind::Paren: return "Paren";
  }
  out_of_range("PromQL expression kind", static_cast<int>(kind));
}

const char* normalized_match_op(PromMatchOp op) {
  switch (op) {
    case PromMatchOp::Equal: return "Equal";
    case PromMatchOp::NotEqual: return "NotEqual";
    case PromMatchOp::Regex: return "Regex";
    case PromMatchOp::NotRegex: return "NotRegex";
  }
  out_of_range("PromQL matcher operator", static_cast<int>(op));
}

const char* normalized_prom_binary_op(PromBinaryOp op) {
  switch (op) {
    case PromBinaryOp::Add: return "Add";
    case PromBinaryOp::Sub: return "Sub";
    case PromBinaryOp::Mul: return "Mul";
    case PromBinaryOp::Div: return "Div";
    case PromBinaryOp::Mod: return "Mod";
    case PromBinaryOp::Pow: return "Pow";
  }
  out_of_range("PromQL binary operator", static_cast<int>(op));
}

const char* normalized_prom_unary_op(PromUnaryOp op) {
  switch (op) {
    case PromUnaryOp::Plus: return "Plus";
    case PromUnaryOp::Minus: return "Minus";
  }
  out_of_range("PromQL unary operator", static_cast<int>(op));
}

// Leaves args empty and the four links null, so a second call on the same node adds nothing.
void PromExpr::release_children(std::vector<PromExprPtr>& into) {
  for (PromExprPtr& arg : args) into.push_back(std::move(arg));
  args.clear();
  // Null links are skipped because the destructor dereferences what it takes off the list.
  for (PromExprPtr* child : {&left, &right, &operand, &inner}) {
    if (*child) into.push_back(std::move(*child));
  }
}

PromExpr::~PromExpr() {
  // Each node taken off the list has already given up its children, so its
  // own destructor finds nothing to recurse into.
  std::vector<PromExprPtr> pending;
  release_children(pending);
  while (!pending.empty()) {
    PromExprPtr node = std::move(pending.back());
    // The slot goes before the children are added; popping afterwards would drop a child instead.
    pending.pop_back();
    node->release_children(pending);
  }
}

}  // namespace quivel_parser
