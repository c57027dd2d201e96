// Function calls: refused until calls are typed with their clauses.

#include "sql/planner/type_checker.h"

namespace quivel_sql {

TypeChecker::Typed TypeChecker::infer_function_call_type_with_scope(const ast::expr_kind::FunctionCall&,
                                                                    const ScopeContext&, ast::Span span) const {
  return std::unexpected(
      PlannerError::unsupported_feature("function call typing", "future", span.start.line, span.start.column));
}

}  // namespace quivel_sql
