/*
 * Decides whether a physical plan can run batch by batch and, if so, flattens it into one source
 * and a list of operators. analyze_streaming walks the plan first and yields guarantees or the
 * first refusal; compile_streaming turns a refusal into an error, or lets compile_streaming_inner
 * walk the plan again to build. Both walks must accept the same nodes: one accepted only by the
 * analysis ends in no_batch_compiler, and one accepted only by the builder stays refused. The
 * inputs of a concat go back through compile_streaming, so each has its own source, operators and
 * guarantees.
 */
#include "dataframe/stream/streaming_compile.h"

#include <optional>
#include <string>
#include <utility>

namespace quivel_dataframe {

namespace {

using K = StreamingOperatorKind;
using R = StreamingUnsupportedReason;
using Analysis = StreamingAnalysis;

constexpr StreamingGuarantee kCsvInputOrder{"stable_input_order", "CSV streaming preserves physical input record order",
                                            K::CsvScan};
constexpr StreamingGuarantee kParquetRowGroupOrder{
    "stable_row_group_order", "Parquet streaming preserves selected row-group and row order", K::ParquetScan};
constexpr StreamingGuarantee kParquetRowGroupBound{
    "row_group_must_fit_resource_bound",
    "A selected row group whose declared upper bound exceeds the resource limit is rejected before page decode",
    K::ParquetScan};

// The false flag says no bounded algorithm exists, which compile_streaming reports as
// "no_bounded_algorithm".
Analysis materialization(K kind) { return Analysis::MaterializationRequired{kind, false}; }

// A file scan streams unless the predicate pushed into it does not.
template <class FileScan>
Analysis analyze_file_scan(const FileScan& scan, std::vector<StreamingGuarantee> guarantees) {
  // Reported as a Filter, not as a scan, because the predicate will run as a filter operator.
  // Wildcards are refused here, as in any other filter.
  if (scan.predicate && !expression_is_streamable(*scan.predicate, false)) {
    return Analysis::Unsupported{K::Filter, R::OperatorNotInstalled};
  }
  return Analysis::Streamable{std::move(guarantees)};
}

// Recurses from the top of the plan towards its scans, so the outermost refusal is the one
// reported: a sort above an unsupported filter yields the sort. Nodes that stream add no
// guarantees of their own; these come from the file scans.
Analysis analyze(const PhysicalPlan& plan, std::uint64_t byte_limit) {
  using P = PhysicalPlan;
  // std::visit needs one return type from all the lambdas, hence the explicit Analysis on those
  // that return a narrower type.
  return std::visit(
      quivel_core::Overloaded{
          [](const P::Scan& scan) -> Analysis {
            return std::visit(
                quivel_core::Overloaded{
                    [](const ScanSource::DataFrame&) -> Analysis {
                      return Analysis::Unsupported{K::DataFrameScan, R::LegacyMaterializedSource};
                    },
                    [](const ScanSource::Csv& csv) { return analyze_file_scan(csv, {kCsvInputOrder}); },
                    [](const ScanSource::Parquet& parquet) {
                      return analyze_file_scan(parquet, {kParquetRowGroupOrder, kParquetRowGroupBound});
                    },
                },
                scan.source.variant());
          },
          [&](const P::Concat& concat) -> Analysis {
            std::vector<StreamingGuarantee> guarantees;
            for (const PhysicalPlan& input : concat.inputs) {
              Analysis inner = analyze(input, byte_limit);
              const auto* streamable = inner.get_if<Analysis::Streamable>();
              // One input that cannot stream refuses the whole concat, with that input's own
              // reason.
              if (!streamable) return inner;
              // Guarantees are appended in input order without removing duplicates, so two CSV
              // inputs list the CSV guarantee twice.
              guarantees.insert(guarantees.end(), streamable->guarantees.begin(), streamable->guarantees.end());
            }
            return Analysis::Streamable{std::move(guarantees)};
          },
          [&](const P::Projection& projection) -> Analysis {
            for (const Expr& expr : projection.exprs) {
              // A projection may contain wildcards, unlike a predicate.
              if (!expression_is_streamable(expr, true)) {
                return Analysis::Unsupported{K::Projection, R::OperatorNotInstalled};
              }
            }
            return analyze(*projection.input, byte_limit);
          },
          [&](const P::Filter& filter) -> Analysis {
            if (!expression_is_streamable(filter.predicate, false)) {
              return Analysis::Unsupported{K::Filter, R::OperatorNotInstalled};
            }
            return analyze(*filter.input, byte_limit);
          },
          [&](const P::Slice& slice) -> Analysis {
            // Counting from the end needs the total number of rows, which is known only once the
            // input has been read.
            if (slice.from_end) return materialization(K::Slice);
            return analyze(*slice.input, byte_limit);
          },
          [](const P::Aggregate&) { return materialization(K::Aggregate); },
          [](const P::Join&) { return materialization(K::Join); },
          [](const P::Sort&) { return materialization(K::Sort); },
          [](const P::Unique&) { return materialization(K::Unique); },
          [](const P::NullCount&) { return materialization(K::NullCount); },
          [](const P::Implode&) { return materialization(K::Implode); },
          [](const P::FillNull&) -> Analysis { return Analysis::Unsupported{K::FillNull, R::GlobalState}; },
          [](const P::DropNulls&) -> Analysis { return Analysis::Unsupported{K::DropNulls, R::GlobalState}; },
          [](const P::Explode&) -> Analysis { return Analysis::Unsupported{K::Explode, R::GlobalState}; },
      },
      plan.variant());
}

// The scan as a streaming source; its predicate, if any, becomes the
// first operator.
template <class FileScan>
StreamingSource scan_source(FileScan scan, std::vector<StreamingOperator>& operators) {
  // The scan was passed by value, so the caller's plan keeps its predicate while this copy gives
  // its own away.
  if (scan.predicate) {
    operators.push_back(StreamingOperator::Filter{*std::move(scan.predicate)});
    // Moving the value out does not empty its holder, and open_scan_source refuses a scan whose
    // predicate is still set.
    scan.predicate.reset();
  }
  return StreamingSource::Scan{ScanSource(std::move(scan))};
}

// The builder's refusal for nodes it has no operator for. Through compile_streaming the analysis
// normally refuses such nodes first, with a more specific error.
DataFrameError no_batch_compiler() {
  return DataFrameError::RequiresMaterialization{"physical_plan", "no_batch_at_a_time_compiler"};
}

}  // namespace

StreamingAnalysis analyze_streaming(const PhysicalPlan& plan, std::uint64_t byte_limit) {
  // Tested before the plan is looked at, so no plan passes with a zero limit.
  if (byte_limit == 0) return Analysis::Unsupported{K::DataFrameScan, R::InsufficientResourceBound};
  return analyze(plan, byte_limit);
}

Result<StreamingPhysicalPlan> compile_streaming(const PhysicalPlan& plan, const StreamOptions& options) {
  Analysis analysis = analyze_streaming(plan, options.resource_limit_bytes);
  if (const auto* refused = analysis.get_if<Analysis::Unsupported>()) {
    return fail(DataFrameError::StreamingUnsupported{std::string(operator_kind_text(refused->operator_kind)),
                                                     std::string(unsupported_reason_text(refused->reason))});
  }
  if (const auto* refused = analysis.get_if<Analysis::MaterializationRequired>()) {
    return fail(DataFrameError::RequiresMaterialization{
        std::string(operator_kind_text(refused->operator_kind)),
        refused->bounded_algorithm ? "bounded_algorithm_required" : "no_bounded_algorithm"});
  }
  // Starts empty and is filled in execution order, from the source upwards.
  std::vector<StreamingOperator> operators;
  auto source = compile_streaming_inner(plan, operators, options);
  if (!source) return fail(std::move(source.error()));
  // The two refusals have returned above, so the analysis holds Streamable and std::get finds it.
  auto guarantees = std::move(std::get<Analysis::Streamable>(analysis.variant()).guarantees);
  return StreamingPhysicalPlan{*std::move(source), std::move(operators), std::move(guarantees)};
}

// Returns the source at the bottom of the plan and appends the operators above it to the caller's
// list. Each node compiles its input before adding itself: a filter over a projection over a CSV
// scan with a predicate gives the scan's filter, the projection, then the outer filter.
Result<StreamingSource> compile_streaming_inner(const PhysicalPlan& plan, std::vector<StreamingOperator>& operators,
                                                const StreamOptions& options) {
  using P = PhysicalPlan;
  // Appended operators are kept only when the whole plan compiles.
  std::size_t kept = operators.size();
  auto result = std::visit(
      quivel_core::Overloaded{
          [&](const P::Scan& scan) -> Result<StreamingSource> {
            if (const auto* csv = scan.source.get_if<ScanSource::Csv>()) return scan_source(*csv, operators);
            if (const auto* parquet = scan.source.get_if<ScanSource::Parquet>()) {
              return scan_source(*parquet, operators);
            }
            return fail(no_batch_compiler());
          },
          [&](const P::Concat& concat) -> Result<StreamingSource> {
            std::vector<StreamingPhysicalPlan> inputs;
            inputs.reserve(concat.inputs.size());
            for (const PhysicalPlan& input : concat.inputs) {
              // A full compile with its own operator list keeps one input's operators from running
              // on the rows of another. Operators above the concat still go to the outer list.
              auto compiled = compile_streaming(input, options);
              if (!compiled) return fail(std::move(compiled.error()));
              inputs.push_back(*std::move(compiled));
            }
            return StreamingSource::Concat{std::move(inputs), concat.schema};
          },
          [&](const P::Projection& projection) -> Result<StreamingSource> {
            auto source = compile_streaming_inner(*projection.input, operators, options);
            // Added only after the input has compiled; adding it earlier would run it before the
            // operators below it.
            if (source) operators.push_back(StreamingOperator::Projection{projection.exprs, projection.kind});
            return source;
          },
          [&](const P::Filter& filter) -> Result<StreamingSource> {
            auto source = compile_streaming_inner(*filter.input, operators, options);
            if (source) operators.push_back(StreamingOperator::Filter{filter.predicate});
            return source;
          },
          [&](const P::Slice& slice) -> Result<StreamingSource> {
            if (slice.from_end) return fail(no_batch_compiler());
            auto source = compile_streaming_inner(*slice.input, operators, options);
            if (source) operators.push_back(StreamingOperator::Slice{slice.offset, slice.len});
            return source;
          },
          [](const auto&) -> Result<StreamingSource> { return fail(no_batch_compiler()); },
      },
      plan.variant());
  // Cuts the list back to its length on entry, so operators the caller had already collected
  // survive a failure.
  if (!result) operators.erase(operators.begin() + static_cast<std::ptrdiff_t>(kept), operators.end());
  return result;
}

// True when each output row can be computed from its own batch alone. The wildcard permission is
// passed down unchanged, so a wildcard nested inside an alias or a binary operation is judged as
// it would be at the top.
bool expression_is_streamable(const Expr& expr, bool allow_wildcard) {
  return std::visit(
      quivel_core::Overloaded{
          [](const Expr::Column&) { return true; },
          [](const Expr::Literal&) { return true; },
          [&](const Expr::BinaryOp& e) {
            // Both sides must qualify; an aggregation on either side makes the whole expression
            // unfit.
            return expression_is_streamable(*e.left, allow_wildcard) &&
                   expression_is_streamable(*e.right, allow_wildcard);
          },
          [&](const Expr::UnaryOp& e) { return expression_is_streamable(*e.expr, allow_wildcard); },
          [&](const Expr::Alias& e) { return expression_is_streamable(*e.expr, allow_wildcard); },
          [&](const Expr::ConcatStr& e) {
            // A concatenation of fewer than two inputs is refused, even when its single input
            // would stream by itself.
            if (e.inputs.size() < 2) return false;
            for (const Expr& input : e.inputs) {
              if (!expression_is_streamable(input, allow_wildcard)) return false;
            }
            return true;
          },
          [](const Expr::Agg&) { return false; },
          [](const Expr::Function&) { return false; },
          [&](const Expr::Wildcard&) { return allow_wildcard; },
      },
      expr.variant());
}

}  // namespace quivel_dataframe
