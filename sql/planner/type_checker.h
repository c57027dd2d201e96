#pragma once

// TypeChecker: turns a syntax-tree expression into a typed expression
// against the relations in scope. Column names become input-row positions,
// subqueries become plans through the caller's subquery planner, and a few
// constructs (truth tests, row comparisons, merged join columns) become
// calls of internal functions the evaluator knows by name. Nothing is cast
// implicitly except CASE results; every other rule passes or refuses.
//
// The checker keeps no state and takes no lock: it reads the scopes and
// the catalog view it is given.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/error.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/typed_expr.h"
#include "sql/planner/types.h"

namespace quivel_sql {

// A planned subquery and its output columns.
struct PlannedSubquery {
  LogicalPlan plan;
  std::vector<catalog::ColumnMetadata> columns;
};

// Plans a subquery statement with the given scopes as its outer scopes.
using SubqueryPlanner = std::function<std::expected<PlannedSubquery, PlannerError>(
    const ast::Statement& subquery, std::span<const ScopedTable> outer_scopes)>;

// What every typing operation passes down unchanged: the scopes (the
// block's own at depth 0, then the enclosing blocks') and the planner for
// subqueries.
struct ScopeContext {
  std::span<const ScopedTable> scopes;
  const SubqueryPlanner& subquery_planner;
};

// The typed fields of two row operands of one predicate.
struct RowPair {
  std::vector<TypedExpr> left;
  std::vector<TypedExpr> right;
  std::size_t fields = 0;
};

class TypeChecker {
 public:
  using Typed = std::expected<TypedExpr, PlannerError>;
  using TypeResult = std::expected<ResolvedType, PlannerError>;
  using CheckResult = std::expected<void, PlannerError>;

  explicit TypeChecker(const catalog::Catalog& catalog) : catalog_(catalog) {}

  const catalog::Catalog& catalog() const { return catalog_; }

  // Operands in source order; the first error ends the typing.
  Typed infer_type_with_scope(const ast::Expr& expr, const ScopeContext& ctx) const;

  // ---- column references ----

  // Depth by depth, inner names hiding outer ones; unique within a depth.
  static Typed infer_column_ref_type_with_scope(std::span<const ScopedTable> scopes,
                                                const std::optional<std::string>& qualifier,
                                                std::string_view column, ast::Span span);

  // ---- operators ----

  Typed infer_binary_op_type_with_scope(const ast::Expr& left, ast::BinaryOp op, const ast::Expr& right,
                                        const ScopeContext& ctx, ast::Span span) const;
  static TypeResult check_binary_op(ast::BinaryOp op, const ResolvedType& left, const ResolvedType& right,
                                    std::uint64_t line, std::uint64_t column);
  static CheckResult check_comparison_op(const ResolvedType& left, const ResolvedType& right, std::uint64_t line,
                                         std::uint64_t column);
  // Numeric arithmetic without the decimal rule.
  static TypeResult check_arithmetic_op(const ResolvedType& left, const ResolvedType& right, std::uint64_t line,
                                        std::uint64_t column);

  // ---- predicates and rows ----

  Typed infer_between_type_with_scope(const ast::Expr& expr, const ast::Expr& low, const ast::Expr& high,
                                      bool negated, const ScopeContext& ctx, ast::Span span) const;
  Typed infer_like_type_with_scope(const ast::Expr& expr, const ast::Expr& pattern,
                                   const std::optional<ast::ExprBox>& escape, bool negated,
                                   ast::PatternMatchKind kind, const ScopeContext& ctx, ast::Span span) const;
  Typed infer_in_list_type_with_scope(const ast::Expr& expr, const std::vector<ast::Expr>& list, bool negated,
                                      const ScopeContext& ctx, ast::Span span) const;
  // A row constructor's items, or any other operand as a row of one field.
  std::expected<std::vector<TypedExpr>, PlannerError> infer_row_operand_with_scope(const ast::Expr& operand,
                                                                                   const ScopeContext& ctx) const;
  std::expected<RowPair, PlannerError> infer_row_pair_with_scope(const ast::Expr& left, const ast::Expr& right,
                                                                 const ScopeContext& ctx, std::uint64_t line,
                                                                 std::uint64_t column) const;
  // Pairs at equal positions, over the shorter list.
  static CheckResult check_row_types(std::span<const TypedExpr> left, std::span<const TypedExpr> right,
                                     std::uint64_t line, std::uint64_t column);

  // ---- CASE ----

  Typed infer_case_type_with_scope(const std::optional<ast::ExprBox>& operand,
                                   const std::vector<ast::CaseWhen>& branches,
                                   const std::optional<ast::ExprBox>& else_expr, const ScopeContext& ctx,
                                   ast::Span span) const;
  static TypeResult common_case_result_type(const ResolvedType& running, const ResolvedType& next,
                                            std::uint64_t line, std::uint64_t column);

  // ---- function calls ----

  Typed infer_function_call_type_with_scope(const ast::expr_kind::FunctionCall& call, const ScopeContext& ctx,
                                            ast::Span span) const;

 private:
  Typed infer_subquery(const ast::ExprKind& kind, const ScopeContext& ctx, ast::Span span) const;

  const catalog::Catalog& catalog_;
};

// A bitwise operation or shift over two integer literals, as one literal;
// none when the operator or the operands do not fold.
std::optional<TypedExpr> fold_integral_binary(const TypedExpr& left, ast::BinaryOp op, const TypedExpr& right,
                                              const ResolvedType& result_type, ast::Span span);

// Casts a CASE result to the CASE's type unless it has it or is NULL.
void coerce_case_result(TypedExpr& result, const ResolvedType& result_type);

// The type of a subquery used as a value, which must have one column.
std::expected<ResolvedType, PlannerError> single_column_type(std::span<const catalog::ColumnMetadata> columns,
                                                             std::uint64_t line, std::uint64_t column);

}  // namespace quivel_sql
