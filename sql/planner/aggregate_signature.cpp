/*
 * Builds the signatures by which equal aggregate calls are recognised, and the map from signature
 * to position. A signature comes either from loose parts through aggregate_signature or from an
 * AggregateView through signature_of, and a built aggregate takes the second way. The two ways
 * meet only if names, fractions and expressions become text by the same helpers, since the
 * comparison is by text.
 */
#include "sql/planner/aggregate_signature.h"

#include <algorithm>
#include <array>

#include "core/text_format.h"
#include "core/variant_util.h"
#include "parser/ascii.h"
#include "sql/planner/aggregate_descriptor.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace af = aggregate_function;

// Absence stays apart from any key text, so a call without a filter never equals one with a
// filter.
std::optional<std::string> key_of(const TypedExpr* expr) {
  if (expr == nullptr) return std::nullopt;
  return expr_key(*expr);
}

// The last arm takes every kind not listed. A new kind with a parameter needs its own arm, or two
// calls that differ only in that parameter would get equal signatures and share one column. The
// arms must all return the same optional type for std::visit.
std::optional<std::string> parameter_of(const AggregateFunction& function) {
  return std::visit(quivel_core::Overloaded{
                        [](const af::GroupConcat& f) { return f.separator; },
                        [](const af::StringAgg& f) { return f.separator; },
                        [](const af::PercentileDisc& f) { return std::optional(fraction_text(f.fraction)); },
                        [](const af::PercentileCont& f) { return std::optional(fraction_text(f.fraction)); },
                        [](const af::QuantileCont& f) { return std::optional(fraction_text(f.fraction)); },
                        [](const auto&) { return std::optional<std::string>(); },
                    },
                    function);
}

}  // namespace

// A name without a descriptor is still lower-cased, so its spellings in different case compare
// equal.
std::string canonical_aggregate_name(std::string_view name) {
  if (const auto* d = find_aggregate(name)) return std::string(d->canonical);
  return quivel_parser::ascii_lower(name);
}

// A name without a descriptor counts as not order-sensitive.
bool is_order_sensitive_aggregate(std::string_view name) {
  const auto* d = find_aggregate(name);
  return d != nullptr && d->order_sensitive;
}

std::string fraction_text(double fraction) { return quivel_core::format_float_debug(fraction); }

// `first_arg` is keyed as given. For the percentiles signature_of leaves the argument key empty,
// so a caller that needs an equal signature passes null here.
AggregateSignature aggregate_signature(std::string_view name, bool distinct, bool star, const TypedExpr* first_arg,
                                       std::optional<std::string> parameter, const TypedExpr* filter,
                                       std::span<const SortExpr> sort_list) {
  return AggregateSignature{
      .name = canonical_aggregate_name(name),
      .distinct = distinct,
      .star = star,
      .arg_key = key_of(first_arg),
      .extra_arg_keys = {},
      .parameter_key = std::move(parameter),
      .filter_key = key_of(filter),
      .order_key = sort_exprs_key(sort_list),
  };
}

std::vector<std::string> argument_keys(std::span<const TypedExpr> exprs, std::size_t skip) {
  // subspan must not start past the end. Three expressions with a skip of 1 give two keys; a skip
  // of 3 or more gives none.
  if (skip >= exprs.size()) return {};
  return expr_keys(exprs.subspan(skip));
}

// The view points into `aggregate`, which must outlive it.
AggregateView AggregateView::of(const AggregateExpr& aggregate) {
  return AggregateView{aggregate.function,
                       aggregate.distinct,
                       aggregate.arg ? &*aggregate.arg : nullptr,
                       aggregate.extra_args,
                       aggregate.filter ? &*aggregate.filter : nullptr,
                       aggregate.order_by};
}

AggregateSignature signature_of(const AggregateView& aggregate) {
  const auto& f = aggregate.function;
  // The ordered-set kinds consume their sort item, which the order key
  // holds; the percentiles' argument is the fraction, the parameter.
  const bool sort_item_is_arg = std::holds_alternative<af::PercentileDisc>(f) ||
                                std::holds_alternative<af::PercentileCont>(f) ||
                                (std::holds_alternative<af::Mode>(f) && !aggregate.order_by.empty());
  // A percentile_cont of 0.5 ordered by x gets no argument key, the text of 0.5 as parameter and x
  // in the order key. A mode without a sort list keeps its argument key. Only a count without an
  // argument is marked as star.
  return AggregateSignature{
      .name = std::string(canonical_name_of(f)),
      .distinct = aggregate.distinct,
      .star = std::holds_alternative<af::Count>(f) && aggregate.arg == nullptr,
      .arg_key = key_of(sort_item_is_arg ? nullptr : aggregate.arg),
      .extra_arg_keys = expr_keys(aggregate.extra_args),
      .parameter_key = parameter_of(f),
      .filter_key = key_of(aggregate.filter),
      .order_key = sort_exprs_key(aggregate.order_by),
  };
}

AggregateSignature signature_of(const AggregateExpr& aggregate) { return signature_of(AggregateView::of(aggregate)); }

AggregateMap build_aggregate_map(std::span<const AggregateExpr> aggregates) {
  AggregateMap map;
  map.reserve(aggregates.size());
  // The value is the place among the aggregates, without the group keys; the reader of the map
  // adds their count.
  for (std::size_t i = 0; i < aggregates.size(); ++i) map.insert_or_assign(signature_of(aggregates[i]), i);
  return map;
}

}  // namespace quivel_sql::planner
