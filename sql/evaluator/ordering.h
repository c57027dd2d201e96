#pragma once

// The six comparison operators over an order already found, shared by the
// tree walk and the direct road so that both read an order alike.

#include <compare>

#include "core/internal_fault.h"
#include "sql/ast/expr.h"

namespace quivel_sql::evaluator {

inline bool is_comparison(ast::BinaryOp op) {
  using Op = ast::BinaryOp;
  return op == Op::Eq || op == Op::Neq || op == Op::Lt || op == Op::Gt || op == Op::LtEq || op == Op::GtEq;
}

// Whether `o` satisfies the comparison `op`; an unordered `o` satisfies
// only Neq.
inline bool comparison_holds(ast::BinaryOp op, std::partial_ordering o) {
  using Op = ast::BinaryOp;
  switch (op) {
    case Op::Eq: return o == 0;
    case Op::Neq: return o != 0;
    case Op::Lt: return o < 0;
    case Op::Gt: return o > 0;
    case Op::LtEq: return o <= 0;
    case Op::GtEq: return o >= 0;
    default: quivel_core::internal_fault("comparison with a non-comparison operator");
  }
}

}  // namespace quivel_sql::evaluator
