// The expression evaluator per row: the expressions below over 1,000,000
// in-memory rows of t(a INTEGER, d DECIMAL(18,4), n INTEGER, b DOUBLE), n
// NULL in every third row. Each expression is parsed and typed once through the
// front end and the type checker, as a planned statement carries it, then
// evaluated row by row; the counter ns_per_row is the time of one
// evaluation including the value it produces. No peer: the query pipeline
// compares whole queries with SQLite.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "select_item.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/planner/logical_plan.h"

namespace {

using namespace quivel_sql;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kColumns = 4;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "evaluator_bench: %s\n", what.c_str());
  std::exit(1);
}

catalog::TableMetadata table_t() {
  return catalog::TableMetadata::create(
      "t", {catalog::ColumnMetadata::create("a", ResolvedType::Integer{}),
            catalog::ColumnMetadata::create("d", ResolvedType::Decimal{18, 4}),
            catalog::ColumnMetadata::create("n", ResolvedType::Integer{}),
            catalog::ColumnMetadata::create("b", ResolvedType::Double{})});
}

// Row-major: row i is values[i * kColumns, (i + 1) * kColumns).
const std::vector<SqlValue>& rows() {
  static const std::vector<SqlValue> values = [] {
    std::vector<SqlValue> out;
    out.reserve(kRows * kColumns);
    for (std::size_t i = 0; i < kRows; ++i) {
      const auto a = static_cast<std::int32_t>((i * 7919) % 20'000);
      out.push_back(SqlValue::integer(a));
      out.push_back(SqlValue(DecimalValue{static_cast<Int128>(i * 104'729 % 100'000'000), 4}));
      out.push_back(i % 3 == 0 ? SqlValue{} : SqlValue::integer(static_cast<std::int32_t>(i % 1000)));
      out.push_back(SqlValue::float64(static_cast<double>(i % 1000) / 1000.0));
    }
    return out;
  }();
  return values;
}

TypedExpr typed(const std::string& expr) { return quivel_bench::typed_select_item(expr, table_t()); }

void run(benchmark::State& state, const std::string& expr) {
  const TypedExpr e = typed(expr);
  const auto& values = rows();
  const std::int64_t now = evaluator::context::current_statement_timestamp();
  // Every row must evaluate: a failure would time the error path.
  for (std::size_t i = 0; i < kRows; ++i) {
    const evaluator::EvalContext ctx{std::span(values).subspan(i * kColumns, kColumns), now};
    if (auto v = evaluator::evaluate(e, ctx); !v) fail(expr + ": " + v.error().message());
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      const evaluator::EvalContext ctx{std::span(values).subspan(i * kColumns, kColumns), now};
      auto v = evaluator::evaluate(e, ctx);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_arithmetic_comparison(benchmark::State& state) { run(state, "a * 3 + 7 > 30000"); }
void BM_case_four_branches(benchmark::State& state) {
  run(state,
      "CASE WHEN a < 10 THEN 'tiny' WHEN a < 100 THEN 'small' WHEN a < 1000 THEN 'medium' "
      "WHEN a < 10000 THEN 'large' ELSE 'huge' END");
}
void BM_in_ten_constants(benchmark::State& state) {
  run(state, "a IN (3, 17, 42, 99, 123, 256, 511, 777, 999, 1024)");
}
void BM_decimal_18_4(benchmark::State& state) { run(state, "d * 3 + d"); }
void BM_coalesce_greatest(benchmark::State& state) { run(state, "coalesce(n, greatest(a, 2.5))"); }
// The filters and the assignment of the everyday UPDATE, DELETE and SELECT.
void BM_modulo_equals(benchmark::State& state) { run(state, "a % 10 = 3"); }
void BM_less_than(benchmark::State& state) { run(state, "a < 5"); }
void BM_between(benchmark::State& state) { run(state, "a BETWEEN 300 AND 309"); }
void BM_double_plus_one(benchmark::State& state) { run(state, "b + 1"); }
void BM_nullable_and(benchmark::State& state) { run(state, "n > 500 AND a < 10000"); }

BENCHMARK(BM_arithmetic_comparison)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_case_four_branches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_in_ten_constants)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decimal_18_4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_coalesce_greatest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_modulo_equals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_less_than)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_between)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_double_plus_one)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nullable_and)->Unit(benchmark::kMillisecond);

}  // namespace
