/*
 * Types an expression tree bottom-up: one visit picks an arm by node kind, the arm types its
 * operands by recursing or through a helper for that construct, then wraps the typed operands in a
 * new node with a result type. The four subquery kinds go to a shared routine that runs the
 * caller's planner while watching whether the result can be reused. Errors travel back as
 * unexpected values, so the first one ends the whole walk and no partial tree is returned.
 * Everything a nested level needs comes down through the context argument.
 */
#include "sql/planner/type_checker.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "core/try.h"
#include "sql/planner/nesting.h"
#include "sql/planner/subquery_watch.h"

namespace quivel_sql {

namespace {

namespace ek = ast::expr_kind;
namespace te = typed_expr;
using RT = ResolvedType;

ast::Location at(ast::Span span) { return span.start; }

// Integer when the whole text is a signed 32-bit decimal ("+" allowed),
// Double when it has a point or an exponent, BigInt otherwise: nothing is
// converted here, so a literal too large for any integer is still BigInt.
RT number_type(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return RT::Double{};
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go first: "+5" is
  // parsed as "5" and comes out Integer.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The parse must succeed and use up the text: 2147483647 is Integer, while 2147483648 is out of
  // range and falls to BigInt. The last test keeps "+-5" from passing as -5 once its plus has been
  // dropped.
  const bool whole = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() &&
                     !(digits.front() == '-' && text.front() == '+');
  return whole ? RT(RT::Integer{}) : RT(RT::BigInt{});
}

}  // namespace

ResolvedType literal_type(const ast::Literal& literal) {
  return std::visit(quivel_core::Overloaded{
                        [](const ast::literal::Number& n) -> RT { return number_type(n.value); },
                        [](const ast::literal::String&) -> RT { return RT::Text{}; },
                        [](const ast::literal::Boolean&) -> RT { return RT::Boolean{}; },
                        [](const ast::literal::Null&) -> RT { return RT::Null{}; },
                        [](const ast::literal::Interval&) -> RT { return RT::Interval{}; },
                    },
                    literal);
}

namespace {

// The name is only the stem. The caller appends ":1" for the negated form and ":0" otherwise, so
// IS NOT TRUE calls "__quivel_truth_true:1". These spellings are a contract with the evaluator,
// which finds the functions by name.
std::string_view truth_function(ast::TruthValue value) {
  switch (value) {
    case ast::TruthValue::True: return "__quivel_truth_true";
    case ast::TruthValue::False: return "__quivel_truth_false";
    case ast::TruthValue::Unknown: return "__quivel_truth_unknown";
  }
  // Reached only by a value outside the three enumerators; it keeps the function from ending
  // without a return.
  return "__quivel_truth_unknown";
}

// A call of an internal predicate over flat arguments, typed Boolean.
TypedExpr internal_call(std::string name, std::vector<TypedExpr> args, ast::Span span) {
  te::FunctionCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  return TypedExpr{std::move(call), RT::Boolean{}, span};
}

}  // namespace

TypeChecker::Typed TypeChecker::infer_type_with_scope(const ast::Expr& expr, const ScopeContext& ctx) const {
  // Checked on each entry, before descending, because nested operands come back through this
  // function: very deep nesting then ends in a planner error instead of overflowing the stack.
  if (planner::stack_nearly_exhausted()) return std::unexpected(planner::stack_depth_error());
  const ast::Span span = expr.span;
  return std::visit(
      quivel_core::Overloaded{
          [&](const ek::Literal& e) -> Typed { return TypedExpr{te::Literal{e.literal}, literal_type(e.literal), span}; },
          [&](const ek::ColumnRef& e) -> Typed {
            return infer_column_ref_type_with_scope(ctx.scopes, e.table, e.column, span);
          },
          [&](const ek::BinaryOp& e) -> Typed {
            return infer_binary_op_type_with_scope(*e.left, e.op, *e.right, ctx, span);
          },
          [&](const ek::UnaryOp& e) -> Typed {
            QUIVEL_TRY_ASSIGN(TypedExpr operand, infer_type_with_scope(*e.operand, ctx));
            const RT& t = operand.resolved_type;
            // A copy, because `t` points into `operand`, which is moved into the new node below
            // before the result type is read.
            RT result = t;
            switch (e.op) {
              case ast::UnaryOp::Minus:
                // The operand's type is kept, not widened or narrowed. A minus node over the
                // literal 2147483648 is therefore BigInt, although -2147483648 would fit an
                // Integer. NULL stays NULL.
                if (!t.is_any_of<RT::Integer, RT::BigInt, RT::Float, RT::Double, RT::Decimal, RT::Null>()) {
                  return std::unexpected(PlannerError::InvalidOperator{
                      "unary minus", std::string(t.type_name()), {at(span).line, at(span).column}});
                }
                break;
              case ast::UnaryOp::BitNot:
                if (!t.is_any_of<RT::Integer, RT::BigInt, RT::Null>()) {
                  return std::unexpected(PlannerError::InvalidOperator{
                      "bitwise not", std::string(t.type_name()), {at(span).line, at(span).column}});
                }
                break;
              case ast::UnaryOp::Not:
                if (!t.is_any_of<RT::Boolean, RT::Null>()) {
                  return std::unexpected(
                      PlannerError::type_mismatch("Boolean", t.type_name(), at(span).line, at(span).column));
                }
                // Set explicitly so that NOT over an untyped NULL is Boolean; the two operators
                // above leave such an operand's type as NULL.
                result = RT::Boolean{};
                break;
            }
            return TypedExpr{te::UnaryOp{e.op, std::move(operand)}, std::move(result), span};
          },
          [&](const ek::Case& e) -> Typed {
            return infer_case_type_with_scope(e.operand, e.branches, e.else_expr, ctx, span);
          },
          [&](const ek::FunctionCall& e) -> Typed { return infer_function_call_type_with_scope(e, ctx, span); },
          [&](const ek::Cast& e) -> Typed {
            QUIVEL_TRY_ASSIGN(TypedExpr operand, infer_type_with_scope(*e.expr, ctx));
            // No pairing of source and target type is refused here; the node simply takes the
            // target type.
            return TypedExpr::cast(std::move(operand), RT::from_ast(e.target_type), span);
          },
          [&](const ek::TryCast& e) -> Typed {
            QUIVEL_TRY_ASSIGN(TypedExpr operand, infer_type_with_scope(*e.expr, ctx));
            return TypedExpr::try_cast(std::move(operand), RT::from_ast(e.target_type), span);
          },
          [&](const ek::Between& e) -> Typed {
            return infer_between_type_with_scope(*e.expr, *e.low, *e.high, e.negated, ctx, span);
          },
          [&](const ek::Like& e) -> Typed {
            return infer_like_type_with_scope(*e.expr, *e.pattern, e.escape, e.negated, e.kind, ctx, span);
          },
          [&](const ek::InList& e) -> Typed {
            return infer_in_list_type_with_scope(*e.expr, e.list, e.negated, ctx, span);
          },
          [&](const ek::IsNull& e) -> Typed {
            QUIVEL_TRY_ASSIGN(TypedExpr operand, infer_type_with_scope(*e.expr, ctx));
            return TypedExpr{te::IsNull{std::move(operand), e.negated}, RT::Boolean{}, span};
          },
          [&](const ek::Row&) -> Typed {
            // Rows are accepted only where a predicate takes its operands apart itself, as IS
            // DISTINCT FROM does below through the row pair helper. A row that arrives here as an
            // ordinary operand has no single type to give.
            return std::unexpected(PlannerError::unsupported_feature(
                "standalone row constructor", "v0.8.8 predicate context", at(span).line, at(span).column));
          },
          [&](const ek::TruthPredicate& e) -> Typed {
            QUIVEL_TRY_ASSIGN(TypedExpr operand, infer_type_with_scope(*e.expr, ctx));
            const RT& t = operand.resolved_type;
            if (!t.is_any_of<RT::Boolean, RT::Null>()) {
              // The error points at the operand, not at the start of the whole predicate. It must
              // be built before the operand is moved into the argument list.
              const auto& pos = at(operand.span);
              return std::unexpected(PlannerError::type_mismatch("Boolean", t.type_name(), pos.line, pos.column));
            }
            std::vector<TypedExpr> args;
            args.push_back(std::move(operand));
            return internal_call(fmt::format("{}:{}", truth_function(e.value), e.negated ? 1 : 0), std::move(args),
                                 span);
          },
          [&](const ek::IsDistinctFrom& e) -> Typed {
            QUIVEL_TRY_ASSIGN(RowPair pair,
                              infer_row_pair_with_scope(*e.left, *e.right, ctx, at(span).line, at(span).column));
            // Both rows are flattened into one list, left fields first, and the field count in the
            // name tells where the right row starts. (a, b) IS NOT DISTINCT FROM (c, d) becomes
            // "__quivel_row_distinct:2:1" over a, b, c, d.
            std::vector<TypedExpr> args = std::move(pair.left);
            for (auto& field : pair.right) args.push_back(std::move(field));
            return internal_call(fmt::format("__quivel_row_distinct:{}:{}", pair.fields, e.negated ? 1 : 0),
                                 std::move(args), span);
          },
          [&](const ek::VectorLiteral& e) -> Typed {
            // The number of values becomes part of the type, so a literal of three values is a
            // Vector of dimension 3. The metric is set to Cosine whatever the literal is used for.
            const auto dimension = static_cast<std::uint32_t>(e.values.size());
            return TypedExpr{te::VectorLiteral{e.values}, RT::Vector{dimension, ast::VectorMetric::Cosine}, span};
          },
          [&](const ek::ScalarSubquery&) -> Typed { return infer_subquery(expr.kind, ctx, span); },
          [&](const ek::InSubquery&) -> Typed { return infer_subquery(expr.kind, ctx, span); },
          [&](const ek::Exists&) -> Typed { return infer_subquery(expr.kind, ctx, span); },
          [&](const ek::Quantified&) -> Typed { return infer_subquery(expr.kind, ctx, span); },
          [&](const ek::Parameter& e) -> Typed {
            // The binding substitutes parameter values into the text before
            // parsing, so one reaching here was never bound.
            return std::unexpected(
                PlannerError::invalid_expression(fmt::format("unbound positional parameter ?{}", e.index)));
          },
      },
      expr.kind);
}

// Expects one of the four subquery kinds. The tested operand, where there is one, is typed before
// the subquery is planned, which keeps errors in source order and keeps the operand's own column
// references outside the watch: in `x IN (SELECT ...)`, an outer `x` does not by itself make the
// subquery unreusable.
TypeChecker::Typed TypeChecker::infer_subquery(const ast::ExprKind& kind, const ScopeContext& ctx,
                                               ast::Span span) const {
  const auto& pos = at(span);
  // Whether the subquery planned last may be run once and its rows reused.
  bool reusable = false;
  auto plan = [&](const ast::StatementBox& statement) {
    // The watch must exist before the planner runs and be asked after it, so that it covers
    // exactly this planning. `reusable` is therefore meaningful only once `plan` has returned; if
    // planning failed, the callers return the error and drop it.
    const planner::SubqueryWatch watch(ctx.scopes);
    auto planned = ctx.subquery_planner(*statement, ctx.scopes);
    reusable = watch.reusable();
    return planned;
  };
  if (const auto* e = std::get_if<ek::ScalarSubquery>(&kind)) {
    QUIVEL_TRY_ASSIGN(PlannedSubquery planned, plan(e->subquery));
    // Only the number of columns is checked; the number of rows is not known while typing.
    QUIVEL_TRY_ASSIGN(RT type, single_column_type(planned.columns, pos.line, pos.column));
    return TypedExpr{te::ScalarSubquery{std::move(planned.plan), reusable}, std::move(type), span};
  }
  if (const auto* e = std::get_if<ek::InSubquery>(&kind)) {
    QUIVEL_TRY_ASSIGN(TypedExpr tested, infer_type_with_scope(*e->expr, ctx));
    QUIVEL_TRY_ASSIGN(PlannedSubquery planned, plan(e->subquery));
    QUIVEL_TRY_ASSIGN(RT column, single_column_type(planned.columns, pos.line, pos.column));
    // This only accepts or refuses the pair of types; neither side gets a cast. It has to come
    // before `tested` is moved into the node.
    QUIVEL_TRY(check_comparison_op(tested.resolved_type, column, pos.line, pos.column));
    return TypedExpr{te::InSubquery{std::move(tested), std::move(planned.plan), e->negated, reusable}, RT::Boolean{},
                     span};
  }
  if (const auto* e = std::get_if<ek::Exists>(&kind)) {
    // The output columns are ignored, so EXISTS takes a subquery of any width.
    QUIVEL_TRY_ASSIGN(PlannedSubquery planned, plan(e->subquery));
    return TypedExpr{te::Exists{std::move(planned.plan), e->negated, reusable}, RT::Boolean{}, span};
  }
  // The last kind is assumed, not tested: std::get throws std::bad_variant_access if a caller
  // passes any other.
  const auto& q = std::get<ek::Quantified>(kind);
  QUIVEL_TRY_ASSIGN(TypedExpr tested, infer_type_with_scope(*q.expr, ctx));
  QUIVEL_TRY_ASSIGN(PlannedSubquery planned, plan(q.subquery));
  QUIVEL_TRY_ASSIGN(RT column, single_column_type(planned.columns, pos.line, pos.column));
  // The type this check yields is dropped, since the predicate is Boolean whatever the operand
  // types are.
  QUIVEL_TRY(check_binary_op(q.op, tested.resolved_type, column, pos.line, pos.column));
  return TypedExpr{te::Quantified{std::move(tested), q.op, q.quantifier, std::move(planned.plan), reusable},
                   RT::Boolean{}, span};
}

// Returns a copy of the column's type, leaving the planned subquery intact for the caller to move
// from. The message names what was found, "zero-column subquery" or for instance "3 columns", at
// the position the caller gives.
PlannerResult<ResolvedType> single_column_type(std::span<const catalog::ColumnMetadata> columns, std::uint64_t line,
                                               std::uint64_t column) {
  if (columns.size() == 1) return columns.front().data_type;
  const std::string found =
      columns.empty() ? std::string("zero-column subquery") : fmt::format("{} columns", columns.size());
  return std::unexpected(PlannerError::type_mismatch("one-column subquery", found, line, column));
}

}  // namespace quivel_sql
