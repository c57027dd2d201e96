// The logical plan model's costs that grow with a plan: a deep copy with
// its destruction and the debug text, on balanced plans of 1,000 and 10,000
// nodes (time and allocations per node, which should stay flat as plans
// grow), and the two EXPLAIN renderings of a 100-node plan.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "allocation_count.h"
#include "sql/planner/explain.h"
#include "sql/planner/logical_plan.h"

namespace {

using namespace quivel_sql;  // NOLINT: bench-local brevity

struct Built {
  LogicalPlan plan;
  std::uint64_t nodes;  // what the size counts: see Count
};

// Copies and debug texts cost per node of either tree, EXPLAIN per plan node.
enum class Count : std::uint8_t { AllNodes, PlanNodes };

ast::Span at(std::uint64_t column) { return ast::Span{{1, column}, {1, column + 1}}; }

// A Filter over a Scan whose predicate compares a column with a constant:
// five nodes, two of them plan nodes.
Built leaf(std::uint64_t i, Count count) {
  TypedExpr predicate = TypedExpr::binary_op(
      TypedExpr{typed_expr::ColumnRef{"t" + std::to_string(i), "a", 0}, ResolvedType::Integer{}, at(i)},
      ast::BinaryOp::Eq,
      TypedExpr{typed_expr::Literal{ast::literal::Number{std::to_string(i)}}, ResolvedType::Integer{}, at(i + 4)},
      ResolvedType::Boolean{}, at(i));
  LogicalPlan scan = logical_plan::Scan{"t" + std::to_string(i), projection::All{{"a", "b"}}};
  return {logical_plan::Filter{std::move(scan), std::move(predicate)}, count == Count::AllNodes ? 5u : 2u};
}

// Joins over `leaves` leaves split them evenly, so depth grows with the
// logarithm of the size and the recursion of copy and rendering stays
// shallow.
Built balanced(std::uint64_t leaves, Count count, std::uint64_t& next) {
  if (leaves <= 1) return leaf(next++, count);
  Built left = balanced(leaves / 2, count, next);
  Built right = balanced(leaves - leaves / 2, count, next);
  const std::uint64_t total = left.nodes + right.nodes + 1;
  return {logical_plan::Join{std::move(left.plan), std::move(right.plan), logical_plan::JoinType::Inner,
                             std::nullopt, std::nullopt},
          total};
}

// The plan nearest `nodes` in size: a leaf and its join cost six nodes, or
// three plan nodes.
Built plan_of(std::uint64_t nodes, Count count = Count::AllNodes) {
  const std::uint64_t per_leaf = count == Count::AllNodes ? 6 : 3;
  std::uint64_t next = 0;
  return balanced((nodes + 1 + per_leaf / 2) / per_leaf, count, next);
}

void per_node(benchmark::State& state, std::uint64_t nodes, std::uint64_t allocations) {
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["allocs_per_node"] = static_cast<double>(allocations) / static_cast<double>(nodes);
  state.counters["time_per_node"] = benchmark::Counter(static_cast<double>(nodes),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_CopyAndDestroy(benchmark::State& state) {
  const Built built = plan_of(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    LogicalPlan copy = built.plan;
    benchmark::DoNotOptimize(copy);
  }
  per_node(state, built.nodes, quivel_bench::allocations_of([&] {
             LogicalPlan copy = built.plan;
             benchmark::DoNotOptimize(copy);
           }));
}
BENCHMARK(BM_CopyAndDestroy)->Arg(1000)->Arg(10000);

void BM_DebugText(benchmark::State& state) {
  const Built built = plan_of(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = built.plan.debug_text();
    benchmark::DoNotOptimize(text);
  }
  per_node(state, built.nodes, quivel_bench::allocations_of([&] {
             std::string text = built.plan.debug_text();
             benchmark::DoNotOptimize(text);
           }));
}
BENCHMARK(BM_DebugText)->Arg(1000)->Arg(10000);

void BM_ExplainText(benchmark::State& state) {
  const Built built = plan_of(static_cast<std::uint64_t>(state.range(0)), Count::PlanNodes);
  for (auto _ : state) {
    std::string text = built.plan.explain_text();
    benchmark::DoNotOptimize(text);
  }
  state.counters["plan_nodes"] = static_cast<double>(built.nodes);
}
BENCHMARK(BM_ExplainText)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ExplainNode(benchmark::State& state) {
  const Built built = plan_of(static_cast<std::uint64_t>(state.range(0)), Count::PlanNodes);
  for (auto _ : state) {
    quivel_core::json::Value node = built.plan.explain_node();
    benchmark::DoNotOptimize(node);
  }
  state.counters["plan_nodes"] = static_cast<double>(built.nodes);
}
BENCHMARK(BM_ExplainNode)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
