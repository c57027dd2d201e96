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
#include "sql/types/planner_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/plan_time.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {

// A planned subquery and its output columns.
struct PlannedSubquery {
  LogicalPlan plan;
  std::vector<catalog::ColumnMetadata> columns;
};

// Plans a subquery statement with the given scopes as its outer scopes.
using SubqueryPlanner = std::function<PlannerResult<PlannedSubquery>(const ast::Statement& subquery,
                                                                     std::span<const ScopedTable> outer_scopes)>;

// What every typing operation passes down unchanged: the scopes (the
// block's own at depth 0, then the enclosing blocks') and the planner for
// subqueries.
struct ScopeContext {
  std::span<const ScopedTable> scopes;
  const SubqueryPlanner& subquery_planner;
  // Set where a call's arguments are evaluated over another row than the
  // expression around the call: an aggregate's over its block's input
  // rows, below the Aggregate node, and a window call's (its PARTITION BY
  // and ORDER BY too) over the Window node's input. Unset: the same row.
  const ScopeContext* aggregate_arguments = nullptr;
  const ScopeContext* window_arguments = nullptr;
};

// The typed fields of two row operands of one predicate.
struct RowPair {
  std::vector<TypedExpr> left;
  std::vector<TypedExpr> right;
  std::size_t fields = 0;
};

class TypeChecker {
 public:
  using Typed = PlannerResult<TypedExpr>;
  using TypeResult = PlannerResult<ResolvedType>;
  using CheckResult = PlannerResult<void>;

  // `evaluation` is handed on to the planner of standalone subqueries.
  TypeChecker(const catalog::Catalog& catalog, const PlanTimeEvaluation& evaluation)
      : catalog_(catalog), evaluation_(evaluation) {}

  const catalog::Catalog& catalog() const { return catalog_; }

  // Operands in source order; the first error ends the typing.
  Typed infer_type_with_scope(const ast::Expr& expr, const ScopeContext& ctx) const;
  // DEFAULT and CHECK expressions: typed over `table` alone, their
  // subqueries planned as statements of their own.
  Typed infer_type(const ast::Expr& expr, const catalog::TableMetadata& table) const;
  // Plans every subquery as a statement of its own over this checker's
  // catalog, ignoring the scopes it is given: a DEFAULT or CHECK subquery
  // sees no outer row.
  SubqueryPlanner standalone_subquery_planner() const;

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
  PlannerResult<std::vector<TypedExpr>> infer_row_operand_with_scope(const ast::Expr& operand,
                                                                     const ScopeContext& ctx) const;
  PlannerResult<RowPair> infer_row_pair_with_scope(const ast::Expr& left, const ast::Expr& right,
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

  // The clauses' shape first, then window arity, arguments, the sort list,
  // FILTER, and the result type with or without OVER.
  Typed infer_function_call_type_with_scope(const ast::expr_kind::FunctionCall& call, const ScopeContext& ctx,
                                            ast::Span span) const;
  // The result type of an aggregate or scalar call over typed arguments;
  // `name` is used as given in messages, its lower-cased form decides.
  static TypeResult check_function_call(std::string_view name, std::span<const TypedExpr> args, bool distinct,
                                        bool star, std::uint64_t line, std::uint64_t column);

  // ---- aggregate argument checks ----

  static TypeResult check_avg(std::span<const TypedExpr> args, std::size_t count, bool star, std::uint64_t line,
                              std::uint64_t column);
  static TypeResult check_min_max(std::span<const TypedExpr> args, std::size_t count, bool star, std::uint64_t line,
                                  std::uint64_t column);
  static TypeResult check_json_group_array(std::size_t count, bool star, std::uint64_t line, std::uint64_t column);
  static TypeResult check_json_group_object(std::span<const TypedExpr> args, std::size_t count, bool star,
                                            std::uint64_t line, std::uint64_t column);
  // percentile_disc and percentile_cont over their WITHIN GROUP sort list.
  static TypeResult check_percentile(std::string_view name, std::span<const TypedExpr> args, std::size_t count,
                                     std::span<const SortExpr> within_group, std::uint64_t line,
                                     std::uint64_t column);

  // ---- window calls ----

  // lag and lead: the offset must be an integer, and the value and default
  // are cast to the one type that holds both.
  static TypeResult infer_offset_window_result_type(std::string_view name, std::vector<TypedExpr>& args,
                                                    std::size_t count);

  // ---- HAVING ----

  // HAVING over a grouped block's input, before it is rewritten onto the
  // aggregate row: its columns outside aggregate calls must be group keys
  // (by input position), its GROUPING arguments group-key columns, and
  // its aggregate calls among `aggregates`, the block's collected ones.
  static CheckResult validate_having_expr(const TypedExpr& having, std::span<const TypedExpr> group_keys,
                                          std::span<const AggregateExpr> aggregates);

 private:
  Typed infer_subquery(const ast::ExprKind& kind, const ScopeContext& ctx, ast::Span span) const;

  const catalog::Catalog& catalog_;
  const PlanTimeEvaluation& evaluation_;
};

// ---- aggregate names and checks ----

// One of the 48 aggregate names, ASCII letters compared without case.
// The type of a literal standing alone: a number's by its text (Integer,
// BigInt or Double), TEXT, BOOLEAN, NULL or INTERVAL.
ResolvedType literal_type(const ast::Literal& literal);

bool is_aggregate_name(std::string_view name);
// One of the 33 portable aggregate names, byte for byte.
bool is_portable_aggregate_name(std::string_view name);
PlannerResult<ResolvedType> check_portable_aggregate(std::string_view name, std::span<const TypedExpr> args,
                                                     std::size_t count, bool distinct, bool star, std::uint64_t line,
                                                     std::uint64_t column);
// A number literal or its negation, from 0 to 1.
PlannerResult<double> percentile_fraction_named(std::string_view name, const TypedExpr& fraction);

// ---- window checks ----

PlannerResult<void> validate_exact_window_call(std::string_view name, std::size_t count, std::size_t expected,
                                               bool distinct, bool star);
PlannerResult<void> validate_offset_window_call(std::string_view name, std::size_t count, bool distinct, bool star);
// The type only: a zero or negative literal passes.
PlannerResult<void> validate_positive_integer_argument(std::string_view name, const TypedExpr& arg);
// An explicit ROWS or RANGE frame against the function and the window's
// ORDER BY; `name` lower-cased.
PlannerResult<void> validate_window_frame(std::string_view name, const ast::WindowFrame& frame,
                                          std::span<const SortExpr> order_by);

// A bitwise operation or shift over two integer literals, as one literal;
// none when the operator or the operands do not fold.
std::optional<TypedExpr> fold_integral_binary(const TypedExpr& left, ast::BinaryOp op, const TypedExpr& right,
                                              const ResolvedType& result_type, ast::Span span);

// Casts a CASE result to the CASE's type unless it has it or is NULL.
void coerce_case_result(TypedExpr& result, const ResolvedType& result_type);

// The type of a subquery used as a value, which must have one column.
PlannerResult<ResolvedType> single_column_type(std::span<const catalog::ColumnMetadata> columns, std::uint64_t line,
                                               std::uint64_t column);

}  // namespace quivel_sql
