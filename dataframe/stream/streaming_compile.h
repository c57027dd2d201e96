#pragma once

// Which physical plans stream, and their streaming form. A plan streams
// only when every node can work one batch at a time: CSV and Parquet
// scans, projections and filters of row-local expressions, slices from the
// start and concatenations of such plans. Anything else is refused before
// any data is read or any budget exists, for the outermost node that
// refuses, with the stable texts of that node's kind and of the reason.

#include <cstdint>
#include <variant>
#include <vector>

#include "core/variant_util.h"
#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/physical/plan.h"
#include "dataframe/stream/stream_options.h"
#include "dataframe/stream/streaming_guarantee.h"
#include "dataframe/stream/streaming_operator_kind.h"
#include "dataframe/stream/streaming_plan.h"

namespace quivel_dataframe {

class StreamingAnalysis {
 public:
  struct Streamable { std::vector<StreamingGuarantee> guarantees; };
  struct Unsupported {
    StreamingOperatorKind operator_kind;
    StreamingUnsupportedReason reason;
  };
  // `bounded_algorithm` names the reason: set "bounded_algorithm_required",
  // clear "no_bounded_algorithm".
  struct MaterializationRequired {
    StreamingOperatorKind operator_kind;
    bool bounded_algorithm;
  };
  using Variant = std::variant<Streamable, Unsupported, MaterializationRequired>;

  template <quivel_core::AlternativeOf<Variant> V>
  StreamingAnalysis(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

// A byte limit of 0 refuses every plan (as an in-memory scan without a
// bound); otherwise the nodes decide from the root down.
StreamingAnalysis analyze_streaming(const PhysicalPlan& plan, std::uint64_t byte_limit);

// The analysis, then the translation; a refusal is StreamingUnsupported or
// RequiresMaterialization naming the operator and the reason.
Result<StreamingPhysicalPlan> compile_streaming(const PhysicalPlan& plan, const StreamOptions& options);

// The source of `plan`, appending its operators (input first) to
// `operators`. A node with no batch-at-a-time form, met only when the
// analysis was skipped, fails as RequiresMaterialization
// "physical_plan" / "no_batch_at_a_time_compiler".
Result<StreamingSource> compile_streaming_inner(const PhysicalPlan& plan, std::vector<StreamingOperator>& operators,
                                                const StreamOptions& options);

// Whether `expr` is computed from one row alone: columns, literals and the
// operators, aliases and string concatenations (of two or more inputs)
// over them. Aggregations and functions are not; a wildcard only where
// `allow_wildcard` is set (a projection expands it, a predicate cannot).
bool expression_is_streamable(const Expr& expr, bool allow_wildcard);

}  // namespace quivel_dataframe
