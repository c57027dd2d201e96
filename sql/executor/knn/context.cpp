/*
 * Checks node by node that the plan is Limit, Sort, an optional Filter, then Scan, and gathers the
 * pattern, projection and predicate the search needs.
 */
#include "sql/executor/knn/context.h"

#include <utility>

namespace quivel_sql::knn {

std::optional<KnnContext> extract_knn_context(const LogicalPlan& plan) {
  auto pattern = knn_optimizer::detect_knn_pattern(plan);
  if (!pattern) return std::nullopt;
  const auto* limit = plan.get_if<logical_plan::Limit>();
  const auto* sort = limit == nullptr ? nullptr : limit->input->get_if<logical_plan::Sort>();
  if (sort == nullptr) return std::nullopt;

  const LogicalPlan& below = *sort->input;
  if (const auto* scan = below.get_if<logical_plan::Scan>()) {
    // Without a WHERE the filter stays empty, and the searches then score rows without evaluating
    // a predicate.
    return KnnContext{std::move(*pattern), scan->projection, std::nullopt};
  }
  const auto* filter = below.get_if<logical_plan::Filter>();
  if (filter == nullptr) return std::nullopt;
  const auto* scan = filter->input->get_if<logical_plan::Scan>();
  if (scan == nullptr) return std::nullopt;
  return KnnContext{std::move(*pattern), scan->projection, filter->predicate};
}

}  // namespace quivel_sql::knn
