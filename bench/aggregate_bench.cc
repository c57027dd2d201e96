// The aggregate accumulators per row: one accumulator of each call folds
// 1,000,000 in-memory values, one update per row as grouping hands them
// over, and gives its result; ns_per_row is the time of one update with
// the finalize spread over the rows. The calls carry the result types the
// planner gives them. The whole GROUP BY is measured beside SQLite with
// the grouping operator.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/executor/aggregate/factory.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace {

using namespace quivel_sql;
namespace af = aggregate_function;

constexpr std::size_t kRows = 1'000'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "aggregate_bench: %s\n", what.c_str());
  std::exit(1);
}

// Every eighth value is NULL, as a nullable column would give them.
template <class F>
std::vector<SqlValue> column(F value_of) {
  std::vector<SqlValue> out;
  out.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) out.push_back(i % 8 == 7 ? SqlValue() : value_of(i));
  return out;
}

const std::vector<SqlValue>& bigints() {
  static const auto values =
      column([](std::size_t i) { return SqlValue::bigint(static_cast<std::int64_t>(i * 2'654'435'761 % 1'000'003)); });
  return values;
}

// DECIMAL(18,2) values up to 10^8.
const std::vector<SqlValue>& decimals() {
  static const auto values = column(
      [](std::size_t i) { return SqlValue(DecimalValue{static_cast<Int128>(i * 104'729 % 10'000'000'000), 2}); });
  return values;
}

const std::vector<SqlValue>& doubles() {
  static const auto values = column([](std::size_t i) { return SqlValue::float64(static_cast<double>(i) * 0.37); });
  return values;
}

// About 100,000 distinct integers.
const std::vector<SqlValue>& keys() {
  static const auto values =
      column([](std::size_t i) { return SqlValue::integer(static_cast<std::int32_t>(i * 7919 % 100'003)); });
  return values;
}

// Eight-letter texts.
const std::vector<SqlValue>& texts() {
  static const auto values = column([](std::size_t i) {
    std::string s(8, 'a');
    for (std::size_t k = 0, n = i; k < 8; ++k, n /= 26) s[k] = static_cast<char>('a' + n % 26);
    return SqlValue::text(std::move(s));
  });
  return values;
}

AggregateExpr call(AggregateFunction function, ResolvedType result_type, bool distinct = false) {
  return AggregateExpr{std::move(function), std::nullopt, {}, distinct, std::move(result_type), std::nullopt, {}};
}

// `values` empty: count(*), one absent input per row.
void run(benchmark::State& state, const AggregateExpr& c, const std::vector<SqlValue>& values) {
  const std::span<const SqlValue> all(values);
  const auto fold = [&] {
    auto acc = aggregate::create_accumulator_for_aggregate(c);
    for (std::size_t i = 0; i < kRows; ++i) {
      const auto done = values.empty() ? acc->update_values({}) : acc->update_values(all.subspan(i, 1));
      if (!done) fail(done.error().message());
    }
    auto result = acc->finalize();
    if (!result) fail(result.error().message());
    return result;
  };
  for (auto _ : state) {
    auto result = fold();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_count_star(benchmark::State& state) { run(state, call(af::Count{}, ResolvedType::BigInt{}), {}); }
void BM_count_bigint(benchmark::State& state) { run(state, call(af::Count{}, ResolvedType::BigInt{}), bigints()); }
void BM_sum_bigint(benchmark::State& state) { run(state, call(af::Sum{}, ResolvedType::BigInt{}), bigints()); }
void BM_sum_decimal_18_2(benchmark::State& state) {
  run(state, call(af::Sum{}, aggregate_expr::sum_result_type(ResolvedType::Decimal{18, 2})), decimals());
}
void BM_avg_double(benchmark::State& state) { run(state, call(af::Avg{}, ResolvedType::Double{}), doubles()); }
void BM_count_distinct_integer(benchmark::State& state) {
  run(state, call(af::Count{}, ResolvedType::BigInt{}, true), keys());
}
void BM_string_agg(benchmark::State& state) {
  run(state, call(af::StringAgg{std::string(",")}, ResolvedType::Text{}), texts());
}

BENCHMARK(BM_count_star)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_count_bigint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sum_bigint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sum_decimal_18_2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avg_double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_count_distinct_integer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_string_agg)->Unit(benchmark::kMillisecond);

}  // namespace
