/*
 * Translates a logical plan into a physical one by walking the tree from the root and building
 * each node once its inputs are compiled. Nodes with one input go through a shared helper, while
 * Concat and Join compile theirs directly. A failing input ends the walk. A physical node's tag is
 * worked out from its place in the variant or, for a scan, from its source.
 */
#include "dataframe/physical/plan.h"

#include <utility>

#include "core/try.h"

namespace quivel_dataframe {

// Concat is alternative 1 and gets 3, Implode is alternative 13 and gets 15. The order of the
// alternatives in Variant is therefore part of the numbering, and a kind put in the middle would
// shift the tags after it.
std::uint8_t PhysicalPlan::tag() const {
  if (const auto* scan = std::get_if<Scan>(&v_)) return scan->source.tag();
  // Every kind after the scan sits two places later among the logical tags.
  return static_cast<std::uint8_t>(v_.index() + 2);
}

namespace plan {

namespace {

using L = LogicalPlan;
using P = PhysicalPlan;

// Compiles `input`, handing the result to `build`.
template <class Build>
Result<PhysicalPlan> over(const LogicalPlan& input, Build build) {
  // `build` runs only on success and before this function returns, which lets the callers' lambdas
  // capture the node by reference.
  QUIVEL_TRY_ASSIGN(auto compiled, compile(input));
  return build(P::Box(std::move(compiled)));
}

}  // namespace

Result<PhysicalPlan> compile(const LogicalPlan& plan) {
  // There is no catch-all case, so a logical kind without a handler here does not compile.
  return std::visit(
      quivel_core::Overloaded{
          [](const L::DataFrameScan& n) -> Result<P> { return P::Scan{ScanSource::DataFrame{n.frame.clone()}}; },
          [](const L::CsvScan& n) -> Result<P> { return P::Scan{ScanSource(n)}; },
          [](const L::ParquetScan& n) -> Result<P> { return P::Scan{ScanSource(n)}; },
          [](const L::Concat& n) -> Result<P> {
            std::vector<P> inputs;
            // Inputs keep their order, and a Concat without inputs compiles to one without inputs.
            inputs.reserve(n.inputs.size());
            for (const LogicalPlan& input : n.inputs) {
              QUIVEL_TRY_ASSIGN(auto compiled, compile(input));
              inputs.push_back(std::move(compiled));
            }
            return P::Concat{std::move(inputs), n.schema};
          },
          [](const L::Projection& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::Projection{std::move(in), n.exprs, n.kind}; });
          },
          [](const L::Filter& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::Filter{std::move(in), n.predicate}; });
          },
          [](const L::Aggregate& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::Aggregate{std::move(in), n.group_by, n.aggs}; });
          },
          [](const L::Join& n) -> Result<P> {
            QUIVEL_TRY_ASSIGN(auto left, compile(*n.left));
            QUIVEL_TRY_ASSIGN(auto right, compile(*n.right));
            return P::Join{std::move(left), std::move(right), n.keys, n.how};
          },
          [](const L::Sort& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::Sort{std::move(in), n.options}; });
          },
          [](const L::Slice& n) -> Result<P> {
            // The offset, length and from_end flag pass through unresolved, since no row count is
            // known here.
            return over(*n.input,
                        [&](P::Box in) -> P { return P::Slice{std::move(in), n.offset, n.len, n.from_end}; });
          },
          [](const L::Unique& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::Unique{std::move(in), n.subset}; });
          },
          [](const L::FillNull& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::FillNull{std::move(in), n.strategy}; });
          },
          [](const L::DropNulls& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::DropNulls{std::move(in), n.subset}; });
          },
          [](const L::NullCount& n) -> Result<P> {
            return over(*n.input, [](P::Box in) -> P { return P::NullCount{std::move(in)}; });
          },
          [](const L::Explode& n) -> Result<P> {
            return over(*n.input, [&](P::Box in) -> P { return P::Explode{std::move(in), n.column}; });
          },
          [](const L::Implode& n) -> Result<P> {
            return over(*n.input, [](P::Box in) -> P { return P::Implode{std::move(in)}; });
          },
      },
      plan.variant());
}

}  // namespace plan

}  // namespace quivel_dataframe
