/*
 * Turns a table function call into a finished vector of rows. The arguments are evaluated once, in
 * order, and the function's kind then picks the code that receives their values. A failing
 * argument ends the call before any row is made.
 */
#include "sql/executor/query/table_function.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/json_table.h"
#include "sql/executor/query/fts_search.h"
#include "sql/executor/query/generate_series.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/subquery.h"

namespace quivel_sql::query {

namespace {

using Kind = TableFunctionKind::Kind;

std::unexpected<ExecutorError> unnest_error(std::string reason) {
  return std::unexpected(ExecutorError::invalid_operation("UNNEST", std::move(reason)));
}

ExecutorResult<std::vector<Row>> json_rows(std::string_view function, std::span<const SqlValue> args) {
  QUIVEL_TRY_ASSIGN(auto lists, evaluator::json::table_rows(function, args));
  std::vector<Row> rows;
  rows.reserve(lists.size());
  // The size is read before the push, so ids start at 0.
  for (auto& values : lists) rows.push_back(Row{rows.size(), std::move(values)});
  return rows;
}

}  // namespace

ExecutorResult<std::vector<Row>> unnest_rows(std::span<const SqlValue> args, bool with_ordinality) {
  if (args.size() != 1) return unnest_error("UNNEST requires exactly one argument");
  const SqlValue& arg = args.front();
  std::vector<Row> rows;
  const auto emit = [&](SqlValue element) {
    Row row{rows.size(), {}};
    row.values.reserve(with_ordinality ? 2 : 1);
    row.values.push_back(std::move(element));
    // The row is not yet in `rows`, so the third element gets id 2 and ordinality 3.
    if (with_ordinality) row.values.push_back(SqlValue::bigint(static_cast<std::int64_t>(rows.size()) + 1));
    rows.push_back(std::move(row));
  };
  // Comes before the kind tests, which would end in the error for a NULL argument.
  if (arg.is_null()) return rows;
  if (const auto* vector = arg.get_if<SqlValue::Vector>()) {
    rows.reserve(vector->value.size());
    for (const float component : vector->value) emit(SqlValue::float32(component));
    return rows;
  }
  if (const auto* array = arg.get_if<SqlValue::Array>()) {
    rows.reserve(array->elements.size());
    // Copied, as the arguments are only borrowed. A NULL element still makes a row.
    for (const SqlValue& element : array->elements) emit(element);
    return rows;
  }
  return unnest_error(fmt::format("UNNEST requires an ARRAY or VECTOR argument, found {}", arg.type_name()));
}

ExecutorResult<std::vector<Row>> execute_table_function(const ExecutionContext& ctx, TableFunctionKind function,
                                                        std::span<const TypedExpr> args, OuterValues outer) {
  // Must live through the loop, which evaluates each argument over its values.
  const Row context = combine_outer_for_eval(Row{}, outer);
  std::vector<SqlValue> values;
  values.reserve(args.size());
  for (const TypedExpr& arg : args) {
    QUIVEL_TRY_ASSIGN(SqlValue value, evaluate_expr_with_subqueries(ctx, arg, context.values));
    values.push_back(std::move(value));
  }
  switch (function.kind()) {
    case Kind::Unnest:
      return unnest_rows(values, false);
    case Kind::UnnestWithOrdinality:
      return unnest_rows(values, true);
    case Kind::GenerateSeries:
      // The evaluated values choose between the two series, so this can be settled only after the
      // loop.
      return is_timestamp_series(values) ? generate_timestamp_series(values) : generate_integer_series(values);
    case Kind::JsonEach:
      return json_rows("JSON_EACH", values);
    case Kind::JsonTree:
      return json_rows("JSON_TREE", values);
    case Kind::FtsSearch:
      return fts_search_rows(ctx.txn, ctx.catalog, values);
  }
  quivel_core::internal_fault("unknown table function kind");
}

}  // namespace quivel_sql::query
