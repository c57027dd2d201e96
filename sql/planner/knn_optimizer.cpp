#include "sql/planner/knn_optimizer.h"

#include <utility>

#include "parser/ascii.h"

namespace quivel_sql::knn_optimizer {

namespace {

// The Scan that rows are sorted from: the Sort's input itself, or under
// one Filter.
const logical_plan::Scan* scan_below(const LogicalPlan& input) {
  if (const auto* scan = input.get_if<logical_plan::Scan>()) return scan;
  if (const auto* filter = input.get_if<logical_plan::Filter>()) return filter->input->get_if<logical_plan::Scan>();
  return nullptr;
}

}  // namespace

std::optional<KnnPattern> detect_knn_pattern(const LogicalPlan& plan) {
  const auto* limit = plan.get_if<logical_plan::Limit>();
  if (limit == nullptr || !limit->limit || limit->offset.value_or(0) != 0 || limit->ties) return std::nullopt;

  const auto* sort = limit->input->get_if<logical_plan::Sort>();
  if (sort == nullptr || sort->order_by.size() != 1) return std::nullopt;

  const logical_plan::Scan* scan = scan_below(*sort->input);
  if (scan == nullptr) return std::nullopt;

  // With NULLS FIRST the rows without a vector come first, and the index
  // search, which sees only stored vectors, would leave them out.
  const SortExpr& key = sort->order_by.front();
  if (key.nulls_first) return std::nullopt;

  const auto* call = std::get_if<typed_expr::FunctionCall>(&key.expr.kind);
  if (call == nullptr) return std::nullopt;
  bool is_similarity = false;
  if (quivel_parser::equals_ignoring_case(call->name, "vector_similarity")) {
    is_similarity = true;
  } else if (!quivel_parser::equals_ignoring_case(call->name, "vector_distance")) {
    return std::nullopt;
  }
  if (call->args.size() != 3) return std::nullopt;

  auto column = extract_column_name(call->args[0], scan->table);
  if (!column) return std::nullopt;
  auto query = extract_query_vector(call->args[1]);
  if (!query) return std::nullopt;
  auto metric = extract_metric(call->args[2]);
  if (!metric) return std::nullopt;

  // Nearest first: the smallest distance or the largest similarity.
  const bool descending = !key.asc;
  if (descending != is_similarity) return std::nullopt;

  return KnnPattern{scan->table, std::move(*column), std::move(*query), *limit->limit, is_similarity, descending,
                    *metric};
}

std::optional<std::string> extract_column_name(const TypedExpr& expr, std::string_view table) {
  const auto* ref = std::get_if<typed_expr::ColumnRef>(&expr.kind);
  if (ref == nullptr || ref->table != table) return std::nullopt;
  return ref->column;
}

std::optional<std::vector<float>> extract_query_vector(const TypedExpr& expr) {
  const auto* literal = std::get_if<typed_expr::VectorLiteral>(&expr.kind);
  if (literal == nullptr || literal->values.empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(literal->values.size());
  for (double v : literal->values) out.push_back(static_cast<float>(v));
  return out;
}

std::optional<vector_ops::VectorMetric> extract_metric(const TypedExpr& expr) {
  const auto* literal = std::get_if<typed_expr::Literal>(&expr.kind);
  if (literal == nullptr) return std::nullopt;
  const auto* text = std::get_if<ast::literal::String>(&literal->value);
  if (text == nullptr) return std::nullopt;
  auto metric = vector_ops::parse_metric(text->value);
  if (!metric) return std::nullopt;
  return *metric;
}

}  // namespace quivel_sql::knn_optimizer
