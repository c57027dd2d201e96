// Lookups the planner makes on every statement: the scalar signature table
// by name (first row, last row, capitals, a miss), the nearest-neighbour
// detector on a matching plan and on one that fails only at its last test,
// and the routing walk of a 10-table join with five subqueries beside a deep
// copy of the same plan, since the embedded interface plans every statement
// twice.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/planner/knn_optimizer.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/routing.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"
#include "sql/scalar/signature.h"

namespace {

using namespace quivel_sql;  // NOLINT: bench-local brevity

ast::Span at(std::uint64_t column) { return ast::Span{{1, column}, {1, column + 1}}; }

TypedExpr column(std::string table, std::string name, std::uint64_t index,
                 ResolvedType type = ResolvedType::Integer{}) {
  return TypedExpr{typed_expr::ColumnRef{std::move(table), std::move(name), index}, std::move(type), at(8)};
}

TypedExpr number(std::uint64_t value) {
  return TypedExpr{typed_expr::Literal{ast::literal::Number{std::to_string(value)}}, ResolvedType::Integer{},
                   at(1)};
}

TypedExpr string_literal(std::string text) {
  return TypedExpr{typed_expr::Literal{ast::literal::String{std::move(text)}}, ResolvedType::Text{}, at(1)};
}

TypedExpr compare(TypedExpr left, ast::BinaryOp op, TypedExpr right) {
  return TypedExpr::binary_op(std::move(left), op, std::move(right), ResolvedType::Boolean{}, at(1));
}

LogicalPlan scan(std::string table, std::vector<std::string> columns) {
  return logical_plan::Scan{std::move(table), projection::All{std::move(columns)}};
}

// ---- scalar::signature ----

constexpr std::size_t kMiss = scalar::kScalarFunctionCount;

// Refuses to time a name that does not land where the case says, so the
// numbers always belong to the row named.
void BM_ScalarSignature(benchmark::State& state, std::string_view name, std::size_t row) {
  const scalar::ScalarSignature* expected = row == kMiss ? nullptr : &scalar::SIGNATURES[row];
  if (scalar::signature(name) != expected) {
    state.SkipWithError("the name does not find the expected row");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    const scalar::ScalarSignature* found = scalar::signature(name);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK_CAPTURE(BM_ScalarSignature, hit_row0_to_tsvector, std::string_view("to_tsvector"), 0);
BENCHMARK_CAPTURE(BM_ScalarSignature, hit_row160_currval, std::string_view("currval"), 160);
BENCHMARK_CAPTURE(BM_ScalarSignature, hit_row160_capitals_CURRVAL, std::string_view("CURRVAL"), 160);
BENCHMARK_CAPTURE(BM_ScalarSignature, miss_no_such_function, std::string_view("no_such_function"), kMiss);

// ---- knn_optimizer::detect_knn_pattern ----

constexpr std::uint32_t kDimension = 128;

// LIMIT 10 over ORDER BY function(items.embedding, [128 values], 'cosine')
// over WHERE items.id > 0 over the scan of items.
LogicalPlan knn_plan(std::string function, bool ascending) {
  const ResolvedType vector_type = ResolvedType::Vector{kDimension, ast::VectorMetric::Cosine};
  std::vector<double> query(kDimension);
  for (std::size_t i = 0; i < query.size(); ++i) query[i] = static_cast<double>(i) * 0.01 - 0.5;

  typed_expr::FunctionCall call;
  call.name = std::move(function);
  call.args.push_back(column("items", "embedding", 1, vector_type));
  call.args.push_back(TypedExpr{typed_expr::VectorLiteral{std::move(query)}, vector_type, at(30)});
  call.args.push_back(string_literal("cosine"));

  std::vector<SortExpr> keys;
  keys.push_back(SortExpr{TypedExpr{std::move(call), ResolvedType::Double{}, at(20)}, ascending, false});

  LogicalPlan filtered =
      logical_plan::Filter{scan("items", {"id", "embedding"}), compare(column("items", "id", 0), ast::BinaryOp::Gt,
                                                                       number(0))};
  LogicalPlan sorted = logical_plan::Sort{std::move(filtered), std::move(keys)};
  return logical_plan::Limit{std::move(sorted), std::uint64_t{10}, std::nullopt, std::nullopt};
}

void run_detect(benchmark::State& state, const LogicalPlan& plan) {
  state.counters["matched"] = knn_optimizer::detect_knn_pattern(plan).has_value() ? 1 : 0;
  for (auto _ : state) {
    std::optional<knn_optimizer::KnnPattern> pattern = knn_optimizer::detect_knn_pattern(plan);
    benchmark::DoNotOptimize(pattern);
  }
}

void BM_Knn_Detect_Match(benchmark::State& state) { run_detect(state, knn_plan("vector_distance", true)); }
BENCHMARK(BM_Knn_Detect_Match);

// Every test passes but the direction: similarity must sort descending.
void BM_Knn_Detect_NearMissAscendingSimilarity(benchmark::State& state) {
  run_detect(state, knn_plan("vector_similarity", true));
}
BENCHMARK(BM_Knn_Detect_NearMissAscendingSimilarity);

// ---- TableReferenceExtractor::extract_plan ----

constexpr std::uint64_t kJoinedTables = 10;

// A subquery of its own table: WHERE s{i}.a = i over the scan of s{i}.
LogicalPlan subquery(std::uint64_t i) {
  const std::string table = "s" + std::to_string(i);
  return logical_plan::Filter{scan(table, {"id", "a"}), compare(column(table, "a", 1), ast::BinaryOp::Eq, number(i))};
}

// t0 joined to t9 on t{i-1}.id = t{i}.id, left-deep; a WHERE over it holding
// EXISTS, IN and a scalar subquery; a projection holding one more scalar
// subquery and one more IN: 15 tables in all.
LogicalPlan routing_plan() {
  LogicalPlan joined = scan("t0", {"id", "a", "b"});
  for (std::uint64_t i = 1; i < kJoinedTables; ++i) {
    const std::string left = "t" + std::to_string(i - 1);
    const std::string right = "t" + std::to_string(i);
    joined = logical_plan::Join{std::move(joined), scan(right, {"id", "a", "b"}), logical_plan::JoinType::Inner,
                                compare(column(left, "id", 3 * (i - 1)), ast::BinaryOp::Eq, column(right, "id", 3 * i)),
                                std::nullopt};
  }

  TypedExpr exists{typed_expr::Exists{subquery(0), false}, ResolvedType::Boolean{}, at(40)};
  TypedExpr in{typed_expr::InSubquery{column("t1", "a", 4), subquery(1), false}, ResolvedType::Boolean{}, at(50)};
  TypedExpr scalar{typed_expr::ScalarSubquery{subquery(2)}, ResolvedType::Integer{}, at(60)};
  TypedExpr predicate = compare(compare(std::move(exists), ast::BinaryOp::And, std::move(in)), ast::BinaryOp::And,
                                compare(column("t2", "b", 8), ast::BinaryOp::Gt, std::move(scalar)));
  LogicalPlan filtered = logical_plan::Filter{std::move(joined), std::move(predicate)};

  projection::Columns columns;
  columns.columns.push_back(ProjectedColumn{column("t0", "id", 0), std::nullopt});
  columns.columns.push_back(ProjectedColumn{
      TypedExpr{typed_expr::ScalarSubquery{subquery(3)}, ResolvedType::Integer{}, at(70)}, std::string("m")});
  columns.columns.push_back(ProjectedColumn{
      TypedExpr{typed_expr::InSubquery{column("t3", "a", 10), subquery(4), true}, ResolvedType::Boolean{}, at(80)},
      std::string("e")});
  return logical_plan::Project{std::move(filtered), std::move(columns)};
}

void BM_Routing_ExtractPlan_10Joins5Subqueries(benchmark::State& state) {
  const LogicalPlan plan = routing_plan();
  for (auto _ : state) {
    std::vector<PlanningDiagnostic> diagnostics;
    std::vector<TableReference> references;
    TableReferenceExtractor::extract_plan(plan, TableAccess::Read, TableReferenceSource::QueryScan, diagnostics,
                                          references);
    benchmark::DoNotOptimize(diagnostics);
    benchmark::DoNotOptimize(references);
  }
  std::vector<PlanningDiagnostic> diagnostics;
  std::vector<TableReference> references;
  TableReferenceExtractor::extract_plan(plan, TableAccess::Read, TableReferenceSource::QueryScan, diagnostics,
                                        references);
  state.counters["references"] = static_cast<double>(references.size());
}
BENCHMARK(BM_Routing_ExtractPlan_10Joins5Subqueries);

// The copy is destroyed inside the loop, as the second planning's copy is.
void BM_Routing_DeepCopy_10Joins5Subqueries(benchmark::State& state) {
  const LogicalPlan plan = routing_plan();
  for (auto _ : state) {
    LogicalPlan copy = plan;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Routing_DeepCopy_10Joins5Subqueries);

}  // namespace
