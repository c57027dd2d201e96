#pragma once

// The identity of one aggregate call of a query block. Two calls that
// compute the same thing are computed once: the Aggregate node holds one
// entry for them and every place that calls them reads its column. Calls
// are the same when their signatures are equal; expressions inside a
// signature are compared by their key texts.


#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_table.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

struct AggregateSignature {
  // canonical_aggregate_name of the call's name.
  std::string name;
  bool distinct = false;
  // COUNT(*) only.
  bool star = false;
  std::optional<std::string> arg_key;
  std::vector<std::string> extra_arg_keys;
  // The separator of the concatenation aggregates, the fraction text of
  // the percentile and quantile aggregates.
  std::optional<std::string> parameter_key;
  std::optional<std::string> filter_key;
  std::optional<std::string> order_key;

  friend bool operator==(const AggregateSignature&, const AggregateSignature&) = default;

  template <class H>
  friend H AbslHashValue(H h, const AggregateSignature& s) {
    return H::combine(std::move(h), s.name, s.distinct, s.star, s.arg_key, s.extra_arg_keys, s.parameter_key,
                      s.filter_key, s.order_key);
  }
};

using AggregateMap = quivel_core::FlatHashMap<AggregateSignature, std::size_t>;

// ASCII-lower-cased, with stddev, variance, min_by and max_by replaced by
// the names of the aggregates they are.
std::string canonical_aggregate_name(std::string_view name);

// Whether the aggregate's result depends on the order of its input, so
// that it keeps its ORDER BY or WITHIN GROUP list; ASCII case ignored.
bool is_order_sensitive_aggregate(std::string_view name);

// The text by which a fraction enters a signature.
std::string fraction_text(double fraction);

// The signature of a call from its parts; `extra_arg_keys` is left empty
// for the caller to fill.
AggregateSignature aggregate_signature(std::string_view name, bool distinct, bool star, const TypedExpr* first_arg,
                                       std::optional<std::string> parameter, const TypedExpr* filter,
                                       std::span<const SortExpr> sort_list);

// The key texts of `exprs` after the first `skip`.
std::vector<std::string> argument_keys(std::span<const TypedExpr> exprs, std::size_t skip);

// The parts of an aggregate that its signature is made of, read in place
// from a built aggregate or from the call it is built from; `arg` is the
// expression it consumes, null for COUNT(*).
struct AggregateView {
  const AggregateFunction& function;
  bool distinct = false;
  const TypedExpr* arg = nullptr;
  std::span<const TypedExpr> extra_args;
  const TypedExpr* filter = nullptr;
  std::span<const SortExpr> order_by;

  static AggregateView of(const AggregateExpr& aggregate);
};

AggregateSignature signature_of(const AggregateView& aggregate);

// The signature of a built aggregate: equal to the one its builder
// returned with it.
AggregateSignature signature_of(const AggregateExpr& aggregate);

// Each aggregate's signature to its position; of equal signatures the
// later position wins.
AggregateMap build_aggregate_map(std::span<const AggregateExpr> aggregates);

}  // namespace quivel_sql::planner
