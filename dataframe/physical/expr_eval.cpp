/*
 * Evaluates an expression tree by mutual recursion: `evaluate` decides whether a node may come
 * from the cache, and `evaluate_uncached` computes it, calling `evaluate` again for its children.
 * A repeated subtree is thus found at any depth and across the expressions given to one evaluator.
 * The reuse plan is fixed at construction, while the cache and the node count change with each
 * evaluation, so calls on one evaluator must not overlap. Binary operators pass a lone literal to
 * the kernel as a scalar instead of a full column.
 */
#include "dataframe/physical/expr_eval.h"

#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>

#include <vector>

#include "core/arrow/try.h"
#include "core/try.h"
#include "dataframe/compute.h"
#include "dataframe/physical/concat_str.h"
#include "dataframe/physical/eval_binary.h"
#include "dataframe/physical/eval_function.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

Result<ArrayPtr> column(const arrow::RecordBatch& batch, const std::string& name) {
  // The first field of the name, byte for byte.
  const auto& fields = batch.schema()->fields();
  // With duplicate names the later fields cannot be reached. `column_fingerprint` follows the same
  // rule, so a cached array belongs to the column that would be read here.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return batch.column(static_cast<int>(i));
  }
  return fail(DataFrameError::ColumnNotFound{name});
}

// The literal as an Arrow scalar; none for the null literal.
std::shared_ptr<arrow::Scalar> arrow_scalar(const Scalar& value) {
  // The null pointer doubles as a signal: `broadcast` turns it into a Null-typed array, and
  // `scalar_operand` passes it on as meaning that the operand must be evaluated as an array.
  return std::visit(
      quivel_core::Overloaded{
          [](const Scalar::Null&) -> std::shared_ptr<arrow::Scalar> { return nullptr; },
          [](const Scalar::Boolean& v) -> std::shared_ptr<arrow::Scalar> {
            return std::make_shared<arrow::BooleanScalar>(v.value);
          },
          [](const Scalar::Int64& v) -> std::shared_ptr<arrow::Scalar> {
            return std::make_shared<arrow::Int64Scalar>(v.value);
          },
          [](const Scalar::Float64& v) -> std::shared_ptr<arrow::Scalar> {
            return std::make_shared<arrow::DoubleScalar>(v.value);
          },
          [](const Scalar::Utf8& v) -> std::shared_ptr<arrow::Scalar> {
            return std::make_shared<arrow::StringScalar>(v.value);
          },
      },
      value.variant());
}

// `rows` copies of the literal; a null literal is a Null-typed array.
Result<ArrayPtr> broadcast(const Scalar& value, std::int64_t rows) {
  const std::shared_ptr<arrow::Scalar> scalar = arrow_scalar(value);
  if (!scalar) return ArrayPtr(std::make_shared<arrow::NullArray>(rows));
  QUIVEL_ARROW_TRY_ASSIGN(auto array, arrow::MakeArrayFromScalar(*scalar, rows), DataFrameError::arrow);
  return array;
}

// The operand's literal as a scalar, when a kernel may take it so: a
// literal that is not null. A kernel gives a column and a scalar the answer
// it gives the column and the literal's copies, without making them.
std::shared_ptr<arrow::Scalar> scalar_operand(const Expr& operand) {
  // Looks at the node itself, so a literal wrapped in an alias is evaluated as an array.
  const auto* literal = operand.get_if<Expr::Literal>();
  return literal ? arrow_scalar(literal->value) : nullptr;
}

}  // namespace

BatchExprEvaluator BatchExprEvaluator::for_expressions(const arrow::RecordBatch& batch,
                                                       std::span<const Expr* const> exprs) {
  // Plans against this batch's schema, because the same expression can have another fingerprint
  // under another schema.
  return BatchExprEvaluator(batch, ExpressionReusePlan::for_expressions(exprs, *batch.schema()));
}

bool BatchExprEvaluator::is_cached(const Expr& expr) const {
  // An expression without a fingerprint, such as one that names an unknown column, cannot be in
  // the cache.
  const auto fingerprint = expression_fingerprint(expr, *batch_.schema());
  return fingerprint && cache_.contains(*fingerprint);
}

Result<std::shared_ptr<arrow::Array>> BatchExprEvaluator::evaluate(const Expr& expr) {
  // Without repeated subtrees nothing is shared, and no fingerprint need be
  // computed.
  if (plan_.reusable.empty()) return evaluate_uncached(expr);
  auto fingerprint = expression_fingerprint(expr, *batch_.schema());
  // Subtrees outside the plan are computed each time and not stored. For (a + b) * 2 and (a + b) *
  // 3 the plan holds a + b alone: the first expression computes 5 nodes, the second adds its
  // product and its literal, and the count ends at 7 instead of 10.
  if (!fingerprint || !plan_.reusable.contains(*fingerprint)) return evaluate_uncached(expr);
  if (const auto it = cache_.find(*fingerprint); it != cache_.end()) return it->second;
  // Computing the node can add other entries to the cache, so no iterator is kept across this call
  // and the insertion below looks its place up afresh.
  auto array = evaluate_uncached(expr);
  if (array) cache_.insert_or_assign(*std::move(fingerprint), *array);
  return array;
}

Result<std::shared_ptr<arrow::Array>> BatchExprEvaluator::evaluate_uncached(const Expr& expr) {
  // Counted on entry, so a node that fails is counted as well.
  ++computed_nodes_;
  const std::int64_t rows = batch_.num_rows();
  return std::visit(
      quivel_core::Overloaded{
          [&](const Expr::Column& e) { return column(batch_, e.name); },
          [&](const Expr::Literal& e) { return broadcast(e.value, rows); },
          [&](const Expr::BinaryOp& e) -> Result<ArrayPtr> {
            // A null literal gives no scalar here, so it follows the array path and becomes a
            // Null-typed column.
            std::shared_ptr<arrow::Scalar> left_scalar = scalar_operand(*e.left);
            std::shared_ptr<arrow::Scalar> right_scalar = scalar_operand(*e.right);
            // Two literals make the batch's rows from copies, as any other
            // operands would.
            if (left_scalar && right_scalar) left_scalar = right_scalar = nullptr;
            // Turns one side into a Datum: a given scalar is used as it is, and without one the
            // side is evaluated to an array, possibly from the cache.
            const auto operand = [&](const Expr& side, std::shared_ptr<arrow::Scalar> scalar) -> Result<arrow::Datum> {
              if (!scalar) {
                QUIVEL_TRY_ASSIGN(auto array, evaluate(side));
                return arrow::Datum(std::move(array));
              }
              // A scalar operand bypasses `evaluate_uncached`, so it is counted here and the total
              // still includes each literal.
              ++computed_nodes_;
              return arrow::Datum(std::move(scalar));
            };
            // The left side is finished first, and if it fails the right side is not evaluated.
            QUIVEL_TRY_ASSIGN(auto left, operand(*e.left, std::move(left_scalar)));
            QUIVEL_TRY_ASSIGN(auto right, operand(*e.right, std::move(right_scalar)));
            return eval_binary(e.op, left, right);
          },
          [&](const Expr::UnaryOp& e) -> Result<ArrayPtr> {
            auto operand = evaluate(*e.expr);
            if (!operand) return operand;
            // Rejects an operand that is not boolean before the kernel is called; the kernel
            // itself leaves null rows null.
            QUIVEL_TRY(require_boolean(**operand));
            return call_array_kernel("invert", {*operand});
          },
          [&](const Expr::Agg&) -> Result<ArrayPtr> {
            // An aggregate yields one value for many rows, which does not fit the rule that a
            // result has the batch's row count.
            return fail(DataFrameError::InvalidOperation{"aggregation expressions must be evaluated by aggregate operator"});
          },
          [&](const Expr::Function& e) -> Result<ArrayPtr> {
            auto input = evaluate(*e.input);
            if (!input) return input;
            return eval_function(e.function, *input);
          },
          [&](const Expr::ConcatStr& e) -> Result<ArrayPtr> {
            // Tested before any input is evaluated, so a list that is too short is reported even
            // when its one input would fail as well.
            if (e.inputs.size() < 2) {
              return fail(DataFrameError::InvalidOperation{"concat_str requires at least two input expressions"});
            }
            std::vector<ArrayPtr> inputs;
            inputs.reserve(e.inputs.size());
            for (const Expr& input : e.inputs) {
              // Inputs are evaluated in order and the first failure is returned. A repeated input
              // may be the same shared array twice.
              auto array = evaluate(input);
              if (!array) return array;
              inputs.push_back(*std::move(array));
            }
            return concat_str(inputs, e.separator, e.null_behavior);
          },
          [&](const Expr::Alias& e) { return evaluate(*e.expr); },
          [&](const Expr::Wildcard&) -> Result<ArrayPtr> {
            // A wildcard stands for several columns, whereas this function returns exactly one
            // array.
            return fail(DataFrameError::InvalidOperation{"wildcard cannot be evaluated as a standalone expression"});
          },
      },
      expr.variant());
}

}  // namespace quivel_dataframe
