/*
 * Evaluates a list of expressions against each batch and assembles a new batch from the results.
 * One mode outputs just the listed columns, with wildcards spread out; the other starts from the
 * batch's columns and replaces or appends by name. Both strip the outer alias for evaluation, use
 * it only as a name, and hand all expressions to one evaluator per batch before evaluating the
 * first.
 */
#include "dataframe/physical/project.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <string>

#include "core/try.h"
#include "dataframe/make_batch.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/physical/expr_eval.h"

namespace quivel_dataframe::operators {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// The expression under any outermost alias.
const Expr& unaliased(const Expr& expr) {
  // Only one alias is removed, and the result refers into `expr`, which must outlive it.
  const auto* alias = expr.get_if<Expr::Alias>();
  return alias ? *alias->expr : expr;
}

struct Entry {
  std::string name;
  const Expr* expr;
};

Result<BatchPtr> select(const arrow::RecordBatch& batch, const std::vector<Expr>& exprs,
                        std::vector<Expr>& wildcard_columns) {
  // Column references made for a wildcard live as long as the entries.
  wildcard_columns.clear();
  // A full pass of its own, because entries point into this vector and a later push_back could
  // move its elements.
  for (const Expr& expr : exprs) {
    if (!expr.is<Expr::Wildcard>()) continue;
    for (const auto& field : batch.schema()->fields()) wildcard_columns.push_back(Expr::column(field->name()));
  }
  std::vector<Entry> entries;
  // Runs on across wildcards: with columns a and b and two wildcards in the list, the first takes
  // slots 0 and 1, the second 2 and 3.
  std::size_t next_wildcard_column = 0;
  for (const Expr& expr : exprs) {
    if (const auto* column = expr.get_if<Expr::Column>()) {
      entries.push_back({column->name, &expr});
    } else if (const auto* alias = expr.get_if<Expr::Alias>()) {
      entries.push_back({alias->name, &expr});
    } else if (expr.is<Expr::Wildcard>()) {
      for (const auto& field : batch.schema()->fields()) {
        entries.push_back({field->name(), &wildcard_columns[next_wildcard_column++]});
      }
    } else {
      entries.push_back({expr.debug(), &expr});
    }
  }

  std::vector<const Expr*> evaluated;
  evaluated.reserve(entries.size());
  for (const Entry& entry : entries) evaluated.push_back(&unaliased(*entry.expr));
  auto evaluator = BatchExprEvaluator::for_expressions(batch, evaluated);

  arrow::FieldVector fields;
  std::vector<ArrayPtr> columns;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    QUIVEL_TRY_ASSIGN(auto array, evaluator.evaluate(*evaluated[i]));
    // Marked nullable whatever the input field said.
    fields.push_back(arrow::field(entries[i].name, array->type(), true));
    columns.push_back(std::move(array));
  }
  return make_batch(arrow::schema(std::move(fields)), std::move(columns));
}

Result<BatchPtr> with_columns(const arrow::RecordBatch& batch, const std::vector<Expr>& exprs) {
  arrow::FieldVector fields = batch.schema()->fields();
  std::vector<ArrayPtr> columns = batch.columns();

  std::vector<const Expr*> evaluated;
  evaluated.reserve(exprs.size());
  for (const Expr& expr : exprs) evaluated.push_back(&unaliased(expr));
  // Bound to the incoming batch, so each expression sees the old values: with `a + 1` as a, then
  // `a * 2` as b, b is computed from the original a.
  auto evaluator = BatchExprEvaluator::for_expressions(batch, evaluated);

  for (std::size_t i = 0; i < exprs.size(); ++i) {
    std::string name;
    if (const auto* column = exprs[i].get_if<Expr::Column>()) {
      name = column->name;
    } else if (const auto* alias = exprs[i].get_if<Expr::Alias>()) {
      name = alias->name;
    } else {
      // A wildcard ends up here too; the whole batch fails, even after earlier expressions were
      // evaluated.
      return fail(DataFrameError::InvalidOperation{"with_columns requires alias for non-column expressions"});
    }
    QUIVEL_TRY_ASSIGN(auto array, evaluator.evaluate(*evaluated[i]));
    auto field = arrow::field(name, array->type(), true);
    // The first field of the name, including one appended by an earlier
    // expression of this list.
    std::size_t at = 0;
    while (at < fields.size() && fields[at]->name() != name) ++at;
    // Fields and columns change at the same index to stay paired: with a, b, c, a new b stays
    // second and a new d goes last.
    if (at < fields.size()) {
      fields[at] = std::move(field);
      columns[at] = std::move(array);
    } else {
      fields.push_back(std::move(field));
      columns.push_back(std::move(array));
    }
  }
  return make_batch(arrow::schema(std::move(fields)), std::move(columns));
}

}  // namespace

Result<std::vector<BatchPtr>> project_batches(std::vector<BatchPtr> batches, const std::vector<Expr>& exprs,
                                              ProjectionKind kind) {
  return each_batch(std::move(batches), [&](const BatchPtr& batch) -> Result<BatchPtr> {
    if (kind == ProjectionKind::WithColumns) return with_columns(*batch, exprs);
    // Kept here so that it outlives the pointers select takes into it.
    std::vector<Expr> wildcard_columns;
    return select(*batch, exprs, wildcard_columns);
  });
}

}  // namespace quivel_dataframe::operators
